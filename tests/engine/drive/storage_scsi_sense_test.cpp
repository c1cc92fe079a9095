// Sense mapping, the drive alarm, mount-information updates, write
// protection, mode pages and the OPC resource count.
#include "drive_fixture.h"

#include <array>
#include <cstring>

namespace {
// Checks how SCSI sense data becomes error and I/O codes, and how the drive layer acts on what it
// learns: alarm commands, the mount-information record, protection checks, mode pages and the OPC
// count. Each fixture test sets up the fake drive, calls the storage_scsi object, then inspects
// the fake's command transcript and log. Identity such as product and serial must be set before
// init() reads it. The alarm flag, mode pages and OPC count are kept inside the object, so a test
// that changes model builds a new one. The helper here fills fixed-format sense: key in byte 2,
// ASC in byte 12, ASCQ in byte 13.
std::array<unsigned char, 16> sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  std::array<unsigned char, 16> s{};
  s[0] = 0x70;
  s[2] = key;
  s[7] = 0x0A;
  s[12] = asc;
  s[13] = ascq;
  return s;
}
}  // namespace

TEST(SenseMapping, IoReturnTable) {
  struct Row {
    std::uint8_t key, asc, ascq;
    int result;
    std::uint32_t io;
  };
  // Some rows differ only in ASCQ because the mapping goes that deep: 05/30/10 gives 6 and 741
  // while 05/30/00 gives 1 and 721, and 06/28/00 gives 13 and 728 while 06/28/01 gives 5 and 1.
  // The key is taken as a whole byte: 0x21 cut to its low four bits would be key 1, a success, but
  // the row expects 5 and 1.
  const Row rows[] = {
      {0x00, 0x00, 0x00, 0, 0},     {0x01, 0x17, 0x01, 0, 0},     {0x02, 0x3A, 0x00, 13, 728},
      {0x02, 0x04, 0x01, 13, 728},  {0x03, 0x11, 0x00, 5, 714},   {0x04, 0x44, 0x00, 5, 745},
      {0x05, 0x30, 0x10, 6, 741},   {0x05, 0x30, 0x00, 1, 721},   {0x05, 0x30, 0x02, 1, 721},
      {0x05, 0x31, 0x00, 1, 721},   {0x05, 0x31, 0x01, 1, 721},   {0x05, 0x24, 0x00, 5, 714},
      {0x06, 0x28, 0x00, 13, 728},  {0x06, 0x28, 0x01, 5, 1},     {0x06, 0x29, 0x00, 5, 1},
      {0x07, 0x27, 0x00, 1, 707},   {0x08, 0x00, 0x05, 1, 719},   {0x09, 0x00, 0x00, 5, 1},
      {0x0A, 0x00, 0x00, 5, 1},     {0x0B, 0x47, 0x00, 5, 747},   {0x0C, 0x00, 0x00, 5, 1},
      {0x0E, 0x1D, 0x00, 5, 1},     {0x21, 0x00, 0x00, 5, 1},
  };
  for (const Row& r : rows) {
    auto s = sense(r.key, r.asc, r.ascq);
    // Preset to a value that is in no row, so the rows expecting 0 also show that the I/O code is
    // written on success.
    std::uint32_t io = 0xAAAA;
    EXPECT_EQ(r.result, get_err_from_sensekey_with_ioreturn(s.data(), &io))
        << std::hex << int(r.key) << "/" << int(r.asc) << "/" << int(r.ascq);
    EXPECT_EQ(r.io, io) << std::hex << int(r.key) << "/" << int(r.asc) << "/" << int(r.ascq);
  }
  std::uint32_t io = 0;
  // Null sense is refused with 22, and the I/O code is still set, to 1.
  EXPECT_EQ(22, get_err_from_sensekey_with_ioreturn(nullptr, &io));
  EXPECT_EQ(1u, io);
}

TEST(SenseMapping, PlainAndWriteRules) {
  struct Row {
    std::uint8_t key, asc, ascq;
    int plain, write;
  };
  // The two mappings part at one row: 03/27/00 is 5 in the plain form and 11 for a write. ASC 27h
  // alone is not enough, since 03/27/01 and 07/27/00 stay 5 in both.
  for (Row r : {Row{0, 0, 0, 0, 0}, Row{1, 0x17, 0, 0, 0}, Row{2, 0x3A, 0, 5, 5},
                Row{3, 0x27, 0x00, 5, 11}, Row{3, 0x27, 0x01, 5, 5}, Row{7, 0x27, 0, 5, 5},
                Row{0x11, 0, 0, 5, 5}}) {
    auto s = sense(r.key, r.asc, r.ascq);
    EXPECT_EQ(r.plain, get_err_from_sensekey(s.data())) << int(r.key);
    EXPECT_EQ(r.write, get_err_from_sensekey_for_write(s.data())) << int(r.key);
  }
  EXPECT_EQ(22, get_err_from_sensekey(nullptr));
  EXPECT_EQ(22, get_err_from_sensekey_for_write(nullptr));
}

TEST(MediumClasses, OneClassificationForTheSystem) {
  // An int counter, because a std::uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int t = 0; t < 256; ++t) {
    // The two sets share no code, and a code outside both must be refused by both predicates, so a
    // new medium type has to be added here as well.
    const bool wo = t == 0xE1 || t == 0xE3 || t == 0xE5 || t == 0xE7 || t == 0xF1 || t == 0xF2;
    const bool re = t == 0x53 || t == 0xE2 || t == 0xE4 || t == 0xE6 || t == 0xE8;
    EXPECT_EQ(wo, medium::is_write_once(static_cast<std::uint8_t>(t))) << t;
    EXPECT_EQ(re, medium::is_rewritable(static_cast<std::uint8_t>(t))) << t;
  }
}

class SenseAndProtection : public DriveTest {
 protected:
  // Holds an ASSERT, which on failure leaves only this helper; callers wrap it in
  // ASSERT_NO_FATAL_FAILURE so that the test stops too.
  void start_alarmed_drive();
};

TEST_F(SenseAndProtection, MediumStatusReadMapsItsCheckCondition) {
  std::uint32_t io = 0xAAAA;
  EXPECT_EQ(0, ss_->check_medium_status(&io));
  EXPECT_EQ(0u, io);
  // A fault is an opcode followed by key, ASC and ASCQ. Here READ(10) answers 05/30/10, which the
  // table above maps to 6 and 741.
  fakedrive::add_fault({0x28, 0x05, 0x30, 0x10});
  EXPECT_EQ(6, ss_->check_medium_status(&io));
  EXPECT_EQ(741u, io);
  // A fault added without a repeat count keeps firing, so it is removed before the next one is
  // set.
  fakedrive::clear_faults();
  fakedrive::add_fault({0x28, 0x01, 0x00, 0x00});  // no data wanted: success
  EXPECT_EQ(0, ss_->check_medium_status(&io));
  EXPECT_EQ(0u, io);
  // An object that was given no device number fails with 19, and the I/O code changes from 0 to
  // 714.
  storage_scsi closed;
  EXPECT_EQ(19, closed.check_medium_status(&io));
  EXPECT_EQ(714u, io);
}

TEST_F(SenseAndProtection, AlarmIsReportedOnceWhenEnabled) {
  fakedrive::drive().product = "QMR-T400B";
  fakedrive::drive().serial = "SN0123456789";
  fakedrive::fill_good_attributes(0xE1);
  ASSERT_EQ(0, ss_->init());
  ASSERT_EQ(2, ss_->alarm_state());

  // Disabled by the default setting.
  pxo_report_error_t e{1};
  EXPECT_EQ(0, ss_->report_error(&e));
  EXPECT_TRUE(fakedrive::calls_of(0xDC).empty());
  EXPECT_TRUE(fakelog::contains("(Disabled By Setting), ErrorType:0x01, DriveSNo:SN0123456789"));

  int w = 0;
  // Changed after init() and without a new object: the setting is looked up when an error is
  // reported.
  config_set_uint32(0, "", "Sensitive Alarm Mode", 1, &w);
  EXPECT_EQ(0, ss_->report_error(&e));
  auto sent = fakedrive::calls_of(0xDC);
  ASSERT_EQ(1u, sent.size());
  // Byte 3 is the error type, and the last eight bytes are the end of the serial: SN0123456789
  // gives 23456789.
  std::vector<std::uint8_t> expect = {0xDC, 1, 1, 1};
  for (char c : std::string("23456789")) expect.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(expect, sent[0].cdb);
  EXPECT_TRUE(ss_->alarm_set());
  EXPECT_TRUE(fakelog::contains("(Set Alarm To Drive)"));

  // Once the alarm is set, a further report succeeds without a command, so the count of DCh stays
  // at 1.
  EXPECT_EQ(0, ss_->report_error(&e));
  EXPECT_EQ(1u, fakedrive::calls_of(0xDC).size());
  EXPECT_TRUE(fakelog::contains("(Already Set Alarm)"));

  // Error types 0, 1 and 2 are accepted in these tests; 3 is refused with 22, as is a null
  // pointer.
  pxo_report_error_t bad{3};
  EXPECT_EQ(22, ss_->report_error(&bad));
  EXPECT_EQ(22, ss_->report_error(nullptr));
}

TEST_F(SenseAndProtection, AlarmOnOtherModelsAndShortSerials) {
  fakedrive::drive().product = "QMR-T300A";
  // The model table in the simulator tests gives QMR-T300A an alarm from revision 0795 on and none
  // at 0794, so 0800 qualifies.
  fakedrive::drive().revision = "0800";
  fakedrive::drive().serial = "AB12";
  ASSERT_EQ(0, ss_->init());
  int w = 0;
  config_set_uint32(0, "", "Sensitive Alarm Mode", 1, &w);
  pxo_report_error_t e{2};
  EXPECT_EQ(0, ss_->report_error(&e));
  auto sent = fakedrive::calls_of(0xE6);
  ASSERT_EQ(1u, sent.size());
  // This model takes the alarm through E6h instead of DCh. A serial shorter than eight characters
  // is right-aligned and padded with spaces on the left, so AB12 follows four spaces.
  EXPECT_EQ(bytes({0xE6, 1, 1, 2, ' ', ' ', ' ', ' ', 'A', 'B', '1', '2'}), sent[0].cdb);

  // A failed report leaves the alarm unset.
  fakedrive::reset();
  kel::ResetConfigCache();
  config_set_uint32(0, "", "Sensitive Alarm Mode", 1, &w);
  fakedrive::drive().product = "QMR-T400A";
  // The old object already has its alarm set and would answer without sending anything, so the
  // failure needs a fresh one.
  ss_ = std::make_unique<storage_scsi>();
  ss_->set_device_number("sg0");
  ASSERT_EQ(0, ss_->init());
  fakedrive::add_fault({0xDC, 0x05, 0x24, 0x00});
  EXPECT_EQ(5, ss_->report_error(&e));
  EXPECT_FALSE(ss_->alarm_set());
  EXPECT_TRUE(fakelog::contains("DRIVE CONTROL failed."));
}

TEST_F(SenseAndProtection, UnsupportedDriveOnlyLogs) {
  fakedrive::drive().product = "QMR-T10A";
  ASSERT_EQ(0, ss_->init());
  int w = 0;
  config_set_uint32(0, "", "Sensitive Alarm Mode", 1, &w);
  // The setting is on, yet a model without alarm support gets no command; the report still returns
  // 0.
  pxo_report_error_t e{0};
  EXPECT_EQ(0, ss_->report_error(&e));
  EXPECT_TRUE(fakelog::contains("(Unsupported Drive)"));
  EXPECT_TRUE(fakedrive::calls_of(0xE6).empty());
}

TEST_F(SenseAndProtection, RawMountStatusUpdatesOnlyTheGivenFields) {
  MDCFS_MOUNT_INFORMATION in{0x80000010u, 0x100, 0, 0xE1, 1, 2, 0};
  ASSERT_EQ(0, ss_->set_mount_info(reinterpret_cast<char*>(&in)));
  // All ones means leave the field alone, here for the mount status, medium type and volume
  // status. Reason flags are added to those present: 0x100 with 0x80000 gives 0x80100.
  ASSERT_EQ(0, ss_->set_raw_mount_status_to_mount_info_no_error_report(0xFFFFFFFFu, 0x80000, 2, 0xFF, 0xFF, 0));
  MDCFS_MOUNT_INFORMATION out{};
  ASSERT_EQ(0, ss_->get_mount_info(reinterpret_cast<char*>(&out)));
  EXPECT_EQ(0x80000010u, out.MountStatus);
  EXPECT_EQ(0x80100u, out.WriteProtectReasonFlags);
  EXPECT_EQ(2u, out.AccessMode);
  EXPECT_EQ(0xE1, out.MediumType);
  EXPECT_EQ(1, out.VolumeStatus);
  // Adds one more reason and keeps the others: 0x80100 with 0x4000 gives 0x84100.
  ASSERT_EQ(0, ss_->set_read_only_status_to_mount_info(0x4000, 0));
  ASSERT_EQ(0, ss_->get_mount_info(reinterpret_cast<char*>(&out)));
  EXPECT_EQ(0x84100u, out.WriteProtectReasonFlags);
  // Zero is a value to store, unlike all ones: the volume status goes from 1 to 0.
  ASSERT_EQ(0, ss_->set_raw_mount_status_to_mount_info_no_error_report(0x80000020u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xE3, 0, 0));
  ASSERT_EQ(0, ss_->get_mount_info(reinterpret_cast<char*>(&out)));
  EXPECT_EQ(0x80000020u, out.MountStatus);
  EXPECT_EQ(0xE3, out.MediumType);
  EXPECT_EQ(0, out.VolumeStatus);
  // These updates work on the record in memory and send the drive nothing.
  EXPECT_TRUE(fakedrive::transcript().empty());
}

// A drive of a model that takes alarms, with "Sensitive Alarm Mode" on.
void SenseAndProtection::start_alarmed_drive() {
  fakedrive::drive().product = "QMR-T400B";
  fakedrive::fill_good_attributes(0xE1);
  ASSERT_EQ(0, ss_->init());
  int w = 0;
  config_set_uint32(0, "", "Sensitive Alarm Mode", 1, &w);
}

// A finding whose cause is a command that never reached the drive records
// nothing in the drive layer's mount information and raises no alarm.
TEST_F(SenseAndProtection, AFindingOfACommandThatNeverReachedTheDriveRecordsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_alarmed_drive());
  MDCFS_MOUNT_INFORMATION in{0, 0, 0, 0xE1, 1, 2, 0};
  ASSERT_EQ(0, ss_->set_mount_info(reinterpret_cast<char*>(&in)));
  // The last argument is the error behind the finding. With KEL_EOUTAGE the call returns 0 but
  // drops the update, and AccessMode 2, which otherwise raises the alarm, sends nothing.
  ASSERT_EQ(0, ss_->set_raw_mount_status_to_mount_info(0x80000020u, 0x4000, 2, 0xFF, 0xFF, KEL_EOUTAGE));
  ASSERT_EQ(0, ss_->set_raw_mount_status_to_mount_info_no_error_report(0x80000010u, 0x100, 2, 0xE3, 0, KEL_EOUTAGE));
  ASSERT_EQ(0, ss_->set_read_only_status_to_mount_info(0x1, KEL_EOUTAGE));
  MDCFS_MOUNT_INFORMATION out{};
  ASSERT_EQ(0, ss_->get_mount_info(reinterpret_cast<char*>(&out)));
  EXPECT_EQ(0, std::memcmp(&in, &out, sizeof in)) << "the record is as it was";
  EXPECT_TRUE(fakedrive::calls_of(0xDC).empty());
  // The same flag as in the dropped call, now with KEL_EIO: the cause decides whether it is
  // recorded.
  ASSERT_EQ(0, ss_->set_read_only_status_to_mount_info(0x1, KEL_EIO));
  ASSERT_EQ(0, ss_->get_mount_info(reinterpret_cast<char*>(&out)));
  EXPECT_EQ(0x1u, out.WriteProtectReasonFlags) << "the drive's answer is recorded";
}

TEST_F(SenseAndProtection, RawMountStatusWithAccessTwoRaisesTheAlarm) {
  ASSERT_NO_FATAL_FAILURE(start_alarmed_drive());
  // AccessMode 2 makes this call send the alarm itself, with error type 0; the test never calls
  // report_error.
  ASSERT_EQ(0, ss_->set_raw_mount_status_to_mount_info(0xFFFFFFFFu, 0x80000, 2, 0xFF, 0xFF, 0));
  auto sent = fakedrive::calls_of(0xDC);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(0, sent[0].cdb[3]);  // error type 0
  ASSERT_EQ(0, ss_->set_raw_mount_status_to_mount_info(0xFFFFFFFFu, 0, 0, 0xFF, 0xFF, 0));
  EXPECT_EQ(1u, fakedrive::calls_of(0xDC).size());
}

TEST_F(SenseAndProtection, MediumConditionProperty) {
  std::uint32_t v = 0x80000001u;
  ss_->set_pxo_property("Medium Condition", &v);
  EXPECT_EQ(0x80000001u, ss_->medium_condition());
  // A different value, so a label wrongly taken for the known one would show in the medium
  // condition.
  v = 3;
  ss_->set_pxo_property("Other", &v);
  EXPECT_EQ(0x80000001u, ss_->medium_condition());
  ss_->set_pxo_property(nullptr, &v);
  EXPECT_TRUE(fakelog::contains("invalid parameter. pLabel="));
}

TEST_F(SenseAndProtection, ModePageBits) {
  // Neither 0 nor 1, so the check must write the bit even when it is clear.
  std::uint8_t bit = 9;
  ASSERT_EQ(0, ss_->check_writeprotected(&bit));
  EXPECT_EQ(0, bit);
  fakedrive::drive().medium_wp = true;
  ASSERT_EQ(0, ss_->check_writeprotected(&bit));
  EXPECT_EQ(1, bit);
  EXPECT_TRUE(fakelog::contains("WP bit is valid."));
  ASSERT_EQ(0, ss_->check_writeUnsupport(&bit));
  EXPECT_EQ(0, bit);
  fakedrive::drive().write_unsupported = true;
  ASSERT_EQ(0, ss_->check_writeUnsupport(&bit));
  EXPECT_EQ(1, bit);
  ASSERT_EQ(0, ss_->check_SWPStatus(&bit));
  EXPECT_EQ(0, bit);
  const auto pages = fakedrive::calls_of(0x5A);
  // The last MODE SENSE is the one check_SWPStatus sent: byte 2 asks for page 1Ch and byte 8 is
  // the low byte of the allocation length.
  EXPECT_EQ(0x1C, pages.back().cdb[2]);
  EXPECT_EQ(16, pages.back().cdb[8]);
  fakedrive::add_fault({0x5A, 0x05, 0x24, 0x00});
  EXPECT_EQ(5, ss_->check_writeprotected(&bit));
}

TEST_F(SenseAndProtection, CartridgeOrMemoryProtection) {
  fakedrive::fill_good_attributes(0xE1);
  EXPECT_FALSE(ss_->isProtectFormCMorCartridge());
  fakedrive::drive().cartridge_wp = true;
  EXPECT_TRUE(ss_->isProtectFormCMorCartridge());
  fakedrive::drive().cartridge_wp = false;
  // Attribute 0D03h protects through its first byte with the cartridge switch off; either source
  // is enough.
  fakedrive::drive().attributes[0x0D03].value[0] = 1;
  EXPECT_TRUE(ss_->isProtectFormCMorCartridge());
  // The switch alone protects, whatever the attribute read does.
  fakedrive::drive().cartridge_wp = true;
  fakedrive::drive().attributes.erase(0x0D03);
  EXPECT_TRUE(ss_->isProtectFormCMorCartridge());
  // A protection that cannot be read counts as set: 0D03h unreadable, or
  // MECHANISM STATUS failing with 0D03h clear.
  fakedrive::drive().cartridge_wp = false;
  EXPECT_TRUE(ss_->isProtectFormCMorCartridge());
  // Restores 0D03h, erased above, in its clear state, so the failing MECHANISM STATUS is the only
  // ground left for true.
  fakedrive::fill_good_attributes(0xE1);
  fakedrive::add_fault({0xBD, 0x04, 0x00, 0x00});
  EXPECT_TRUE(ss_->isProtectFormCMorCartridge());
  EXPECT_TRUE(fakelog::contains("Mechanism err 0x5"));
  EXPECT_TRUE(fakelog::contains("write protection unknown, taken as protected"));
}

TEST_F(SenseAndProtection, BlockSizePageIsReadOnce) {
  fakedrive::drive().transfer_units = 6;
  pxo_read_write_block_size_mode_page_t p{};
  ASSERT_EQ(0, ss_->getReadWriteBlockSizeModeSense(&p));
  EXPECT_EQ(0x20, p.reserve_write_block_size);
  EXPECT_EQ(6, p.read_write_block_size);
  ASSERT_EQ(0, ss_->getReadWriteBlockSizeModeSense(&p));
  EXPECT_EQ(1u, fakedrive::calls_of(0x5A).size());
  // The fixture's object already holds the page and would not send the command that is to fail.
  storage_scsi t10a;
  t10a.set_device_number("sg0");
  fakedrive::add_fault({0x5A, 0x05, 0x24, 0x00});
  EXPECT_EQ(5, t10a.getReadWriteBlockSizeModeSense(&p));
  EXPECT_TRUE(fakelog::contains("Connection device may T10A(5)"));
}

TEST_F(SenseAndProtection, RecoveryPageThresholdByModel) {
  for (const char* p : {"QMR-T300A", "QMR-T400B", "QMR-T20B"}) {
    SCOPED_TRACE(p);
    fakedrive::drive().product = p;
    fakedrive::drive().recovery_threshold = 0x123456;
    fakedrive::drive().write_unsupported = true;
    ss_ = std::make_unique<storage_scsi>();
    ss_->set_device_number("sg0");
    identify();
    pxo_read_write_error_recovery_parameters_mode_page_t r{};
    ASSERT_EQ(0, ss_->getReadWriteErrorRecoveryParametersModeSense(&r));
    EXPECT_EQ(1u, r.flag);
    // On QMR-T20B the threshold is reported as 0 although the drive holds 0x123456; the other two
    // models pass the drive's value through.
    EXPECT_EQ(std::string(p) == "QMR-T20B" ? 0u : 0x123456u, r.threshold);
    ASSERT_EQ(0, ss_->getReadWriteErrorRecoveryParametersModeSense(&r));
    EXPECT_EQ(1u, fakedrive::calls_of(0x5A).size());
    EXPECT_EQ(20, fakedrive::calls_of(0x5A)[0].cdb[8]);
  }
}

TEST_F(SenseAndProtection, ModeSelectFailureLogsTheList) {
  fakedrive::add_fault({0x55, 0x05, 0x26, 0x00});
  EXPECT_EQ(5, ss_->setControlMode(true));
  // A failing MODE SELECT is sent three times, and each failure logs the 20-byte list.
  EXPECT_EQ(3u, fakedrive::calls_of(0x55).size());
  EXPECT_EQ(3, fakelog::count("buffer data (len=20):0A 00"));
  // The last send decides.
  fakedrive::clear_faults();
  fakedrive::clear_transcript();
  fakedrive::Fault f{0x55, 0x05, 0x26, 0x00};
  // Two failures, then a success on the third send: the result is 0, so earlier failures are not
  // carried over.
  f.times = 2;
  fakedrive::add_fault(f);
  EXPECT_EQ(0, ss_->setControlMode(true));
  const auto sent = fakedrive::calls_of(0x55);
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ(0, sent[2].data_out[13]);
}

TEST_F(SenseAndProtection, OpcResourceCount) {
  struct Row {
    const char* product;
    std::uint8_t medium;
    bool wu;
    int result;
    std::uint16_t count;
    std::size_t d5;
  };
  // With writing unsupported, QMR-T300B answers 0xFFFF without sending D5h, while QMR-T20B asks
  // the drive regardless and gets 0x0012. Medium 0xE2, a rewritable one, is refused with 22.
  for (Row r : {Row{"QMR-T300B", 0xE1, false, 0, 0x0012, 1}, Row{"QMR-T300B", 0xE1, true, 0, 0xFFFF, 0},
                Row{"QMR-T20B", 0xE1, true, 0, 0x0012, 1}, Row{"QMR-T400A", 0xE2, false, 22, 0, 0}}) {
    SCOPED_TRACE(r.product);
    fakedrive::reset();
    kel::ResetConfigCache();
    fakedrive::drive().product = r.product;
    fakedrive::drive().medium_type = r.medium;
    fakedrive::drive().write_unsupported = r.wu;
    ss_ = std::make_unique<storage_scsi>();
    ss_->set_device_number("sg0");
    ASSERT_EQ(0, ss_->init());
    // Drops the commands of init(), so the D5h count covers the query alone.
    fakedrive::clear_transcript();
    std::uint16_t c = 0;
    EXPECT_EQ(r.result, ss_->get_opc_resource_data(reinterpret_cast<char*>(&c)));
    if (r.result == 0) {
      EXPECT_EQ(r.count, c);
      EXPECT_EQ(r.d5, fakedrive::calls_of(0xD5).size());
      // Cached afterwards.
      fakedrive::clear_transcript();
      // Cleared so that the second answer has to be written again; it comes from the object with
      // no command, 0xFFFF included.
      c = 0;
      EXPECT_EQ(0, ss_->get_opc_resource_data(reinterpret_cast<char*>(&c)));
      EXPECT_EQ(r.count, c);
      EXPECT_TRUE(fakedrive::transcript().empty());
    } else {
      EXPECT_TRUE(fakelog::contains("Invalid media type"));
    }
  }
}

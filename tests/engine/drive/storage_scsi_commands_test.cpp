// Command blocks as the drive receives them, the block read and write paths,
// retries and the information caches.
#include "drive_fixture.h"

#include <cstring>
#include <functional>
#include <numeric>

#include "command_cases.h"

// Drives the storage object through its command methods and compares what the simulated drive
// received, byte for byte where it matters, with what the caller got back. Faults are planted by
// opcode, either as sense data or as a transport failure, and may skip some commands or last a
// given number of times. The drive, its transcript, its faults and the log are shared, so a test
// clears them before it counts commands again. Information read once stays in the object's caches
// until a medium-changing command or an explicit clear drops it, which decides whether a later
// call sends anything.
class CommandBlocks : public DriveTest {
 protected:
  // Commands of `opcode` fail in the transport with `win32`, as one the
  // service answered or, `unreached`, one that never reached the drive.
  static void add_transport_fault(std::uint8_t opcode, int win32, bool unreached) {
    // No repeat count is set, so the fault also meets any retry of the same opcode.
    fakedrive::Fault f;
    f.opcode = opcode;
    f.transport = win32;
    f.unreached = unreached;
    fakedrive::add_fault(f);
  }
  // A drive of the case's model, identified, for the case alone.
  void start_case(const drivecases::CommandCase& c) {
    // The reset drops the previous case's faults and commands. The product name must be set before
    // identifying, since the command form depends on the model, and the new object carries no
    // caches over.
    fakedrive::reset();
    fakedrive::drive().product = c.product;
    fakedrive::fill_good_attributes(0xE1);
    ss_ = std::make_unique<storage_scsi>();
    ss_->set_device_number("sg0");
    identify();
  }
};

TEST_F(CommandBlocks, EveryCommandIsBuiltByteExactly) {
  for (const drivecases::CommandCase& c : drivecases::command_cases()) {
    SCOPED_TRACE(c.name);
    start_case(c);
    EXPECT_EQ(0, c.run(*ss_));
    const auto sent = fakedrive::transcript();
    // Stops the case on a count mismatch, because the loop below indexes both lists with the same
    // `i`.
    ASSERT_EQ(c.sent.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(c.sent[i].cdb, sent[i].cdb) << "command " << i;
      EXPECT_EQ(c.sent[i].direction, sent[i].direction) << "command " << i;
      EXPECT_EQ(c.sent[i].transfer, sent[i].transfer_len) << "command " << i;
      EXPECT_EQ(16, sent[i].sense_len);
    }
    if (!c.data_out.empty()) {
      ASSERT_FALSE(sent.empty());
      // The expected data belongs to the first command sent, even when a case sends several.
      EXPECT_EQ(c.data_out, sent[0].data_out);
    }
  }
}

// A command that never reached the drive fails with the outage, whatever
// the command: no caller takes it for a fault of the drive or the disc.
TEST_F(CommandBlocks, EveryCommandThatNeverReachedTheDriveAnswersTheOutage) {
  for (const drivecases::CommandCase& c : drivecases::command_cases()) {
    SCOPED_TRACE(c.name);
    start_case(c);
    // The case's own last command: those of its set-up reach the drive.
    add_transport_fault(c.sent.back().cdb.front(), 109, true);
    // The answer must be the outage code itself and not the general 5, even for commands that are
    // otherwise retried or have their own error rules.
    EXPECT_EQ(KEL_EOUTAGE, c.run(*ss_));
  }
}

TEST_F(CommandBlocks, DeviceInformationSendsInquiryPagesByModel) {
  struct Row {
    const char* product;
    std::uint8_t page80_allocation;
  };
  for (Row r : {Row{"QMR-T400A", 32}, Row{"QMR-T400B", 32}, Row{"QMR-T300B", 20},
                Row{"QMR-T20A", 20}, Row{"PXO-U2", 20}}) {
    SCOPED_TRACE(r.product);
    // The object is neither replaced nor identified here, so it still knows the previous row's
    // model. The page 80h allocation must therefore follow the product name in the first INQUIRY
    // answer of this very call.
    fakedrive::reset();
    fakedrive::drive().product = r.product;
    pxo_devinfo_t info{};
    ASSERT_EQ(0, ss_->get_devinfo(reinterpret_cast<char*>(&info)));
    const auto sent = fakedrive::transcript();
    ASSERT_EQ(4u, sent.size());
    EXPECT_EQ(bytes({0x12, 0, 0, 0, 0x24, 0, 0, 0, 0, 0, 0, 0}), sent[0].cdb);
    EXPECT_EQ(36u, sent[0].transfer_len);
    // The allocation inside the command varies with the model, 32 for the two T400 models and 20
    // for the others, while the transfer buffer stays at 32 bytes for all of them.
    EXPECT_EQ(bytes({0x12, 1, 0x80, 0, r.page80_allocation, 0, 0, 0, 0, 0, 0, 0}), sent[1].cdb);
    EXPECT_EQ(32u, sent[1].transfer_len);
    EXPECT_EQ(0xBD, sent[2].cdb[0]);
    EXPECT_EQ(bytes({0x12, 1, 0xC1, 0, 0x12, 0, 0, 0, 0, 0, 0, 0}), sent[3].cdb);
  }
}

TEST_F(CommandBlocks, CheckConditionKeyBelowTwoIsSuccessOnlyWithoutData) {
  // 01h is a recovered error: the command did its work.
  fakedrive::add_fault({0x2F, 0x01, 0x17, 0x01});
  pxo_verify_range_t v{0, 1, 0};
  EXPECT_EQ(0, ss_->verify_range(reinterpret_cast<char*>(&v)));
  // 21h: key 1 with a flag bit; byte 2 is taken whole.
  fakedrive::clear_faults();
  // Taken whole, 21h is 33 and not below 2, so the command fails. Masked to its low four bits it
  // would be 1 and pass as recovered.
  fakedrive::add_fault({0x2F, 0x21, 0x17, 0x01});
  EXPECT_EQ(5, ss_->verify_range(reinterpret_cast<char*>(&v)));
  // A data-in command with a recovered error carries no data: failure.
  fakedrive::clear_faults();
  fakedrive::add_fault({0x25, 0x01, 0x17, 0x01});
  // A marker value: after the failed call the caller's variable must be unchanged.
  std::uint32_t size = 0xAAAA;
  EXPECT_EQ(5, ss_->get_block_size(reinterpret_cast<char*>(&size)));
  EXPECT_EQ(0xAAAAu, size);
  fakedrive::clear_faults();
  // Even sense key 0 fails a data-in command, as a check condition means the answer cannot be
  // relied on to hold data.
  fakedrive::add_fault({0x12, 0x00, 0, 0});
  pxo_devinfo_t info{};
  EXPECT_EQ(5, ss_->get_devinfo(reinterpret_cast<char*>(&info)));
  fakedrive::clear_faults();
  fakedrive::add_fault({0x5A, 0x01, 0, 0});
  std::uint8_t page[20];
  EXPECT_EQ(5, ss_->pxo_mode_sense10(0x22, page, 20));
  // The mode sense is tried three times before its 5 is returned, although the sense reports a
  // recovered error.
  EXPECT_EQ(3u, fakedrive::calls_of(0x5A).size());
}

// A failed transfer the service answered: its Win32 code becomes the
// engine's result for its condition, else 5, whatever the code (the host
// statuses through the pipe: storage_scsi_sim_test). One that never reached
// the drive is the outage, whatever the code.
TEST_F(CommandBlocks, TransportFailureBecomesAnEngineResult) {
  struct Row {
    int win32;
    bool unreached;
    // Both disk-full codes, 39 and 112, become 28, the write-protect code 19 becomes 11, the
    // unsupported codes 1 and 50 become 95, and the invalid-parameter code 87 becomes 22. Code 2
    // appears twice: answered it gives 5, unreached it gives the outage, so the flag is weighed
    // before the code.
    int want;
  } rows[] = {{233, false, 5}, {2, false, 5}, {39, false, 28}, {112, false, 28}, {19, false, 11}, {1, false, 95},
              {50, false, 95}, {87, false, 22}, {2, true, KEL_EOUTAGE}, {109, true, KEL_EOUTAGE},
              {1067, true, KEL_EOUTAGE}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.win32 << (r.unreached ? " unreached" : " answered"));
    fakedrive::clear_faults();
    add_transport_fault(0x1B, r.win32, r.unreached);
    char d = 1;
    EXPECT_EQ(r.want, ss_->start_stop_unit(&d));
  }
}

TEST_F(CommandBlocks, NullRecordsAreRefusedWithoutSending) {
  EXPECT_EQ(22, ss_->verify_range(nullptr));
  EXPECT_EQ(22, ss_->mechanism_status(nullptr));
  EXPECT_EQ(22, ss_->read_disc_info(nullptr, false));
  EXPECT_EQ(22, ss_->pxo_read10(nullptr));
  EXPECT_EQ(22, ss_->reserve_write_range(nullptr));
  // The null check comes before any command is built, so a refused call leaves no trace at the
  // drive.
  EXPECT_TRUE(fakedrive::transcript().empty());
  EXPECT_TRUE(fakelog::contains("Invalid parameter. data="));
}

TEST_F(CommandBlocks, NoDeviceNumberGives19) {
  // Unlike `ss_`, this object never got a device number, so opening fails with 19 before a command
  // can go out.
  storage_scsi fresh;
  char d = 0;
  EXPECT_EQ(19, fresh.start_stop_unit(&d));
  EXPECT_TRUE(fakelog::contains("scsi_open failed."));
  EXPECT_TRUE(fakedrive::transcript().empty());
}

TEST_F(CommandBlocks, MechanismStatusSwapsTableLengthAndRefusesNoSlots) {
  pxo_mechanism_status_t m{};
  // Slot 37 does not fit the five low bits of byte 0, so it is split: 37 & 1Fh is 5 in byte 0, and
  // 37 >> 5 is 1 in the low bits of byte 1, next to the flag 1 << 5, which makes 33.
  fakedrive::drive().loaded_slot = 37;
  ASSERT_EQ(0, ss_->mechanism_status(reinterpret_cast<char*>(&m)));
  std::uint16_t len;
  // Copied out as a native 16-bit number, so 4 is seen only if the call has already turned the
  // big-endian length to host order.
  std::memcpy(&len, m.bytes + 6, 2);
  EXPECT_EQ(4, len);
  EXPECT_EQ(37 & 0x1F, m.bytes[0]);
  EXPECT_EQ((1 << 5) | (37 >> 5), m.bytes[1]);
  // A drive reporting no slots is an error of its own, 22, even though the command succeeded.
  fakedrive::drive().slots = 0;
  EXPECT_EQ(22, ss_->mechanism_status(reinterpret_cast<char*>(&m)));
  EXPECT_TRUE(fakelog::contains("MECHANISM STATUS:Num of Slot Avalable is zero"));
}

TEST_F(CommandBlocks, BlockCountIsLastLbaPlusOne) {
  fakedrive::drive().capacity_blocks = 0x12345;
  // The result goes through a `char*`, so the compiler cannot check its width: the block count
  // needs 64 bits, the block size below 32.
  std::uint64_t count = 0;
  ASSERT_EQ(0, ss_->get_block_count(reinterpret_cast<char*>(&count)));
  EXPECT_EQ(0x12345u, count);
  std::uint32_t size = 0;
  ASSERT_EQ(0, ss_->get_block_size(reinterpret_cast<char*>(&size)));
  EXPECT_EQ(2048u, size);
}

TEST_F(CommandBlocks, MaintenanceRecordIsSplit) {
  pxo_mainte_read_error_info_t i{};
  ASSERT_EQ(0, ss_->mainte_read_error_info(&i));
  EXPECT_EQ(0x21, i.alarm_code);
  EXPECT_EQ(0x05, i.alarm_detail1);
  EXPECT_EQ(0x07, i.alarm_detail2);
  EXPECT_EQ(0x0A, i.alarm_detail3);
  EXPECT_EQ(0x04, i.error_level);
  // The time arrives as the bytes 01 02 03 04 and must come out as one host-order number, while
  // the fields above are single bytes.
  EXPECT_EQ(0x01020304u, i.time_occurred);
}

// ------------------------------------------------------------ caches

TEST_F(CommandBlocks, DiscInformationIsCachedPerTypeAndConvertedToHostOrder) {
  pxo_disc_info_t r{};
  // `datatype` is an input: it selects the kind of information to ask for, and with it which view
  // of the record, `SD`, `TRACK` or `POW`, is filled.
  r.datatype = 0;
  ASSERT_EQ(0, ss_->read_disc_info(reinterpret_cast<char*>(&r), false));
  EXPECT_EQ(32, r.SD.DiscInformationLength);
  // The simulated answer holds its own offsets as byte values, so an expected number names its
  // place: 0C0D0E0Fh is the big-endian word at bytes 12 to 15. A wrong offset or a missed swap
  // shows at once.
  EXPECT_EQ(0x0C0D0E0Fu, r.SD.DiscIdentification);
  EXPECT_EQ(0x18191A1Bu, r.SD.DiscBarCode);
  EXPECT_EQ(2, r.raw[2]);  // bytes 2-11 as they are
  r = {};
  r.datatype = 1;
  ASSERT_EQ(0, ss_->read_disc_info(reinterpret_cast<char*>(&r), false));
  EXPECT_EQ(0x0405, r.TRACK.MaximumPossibleNumberOfTheTracks);
  EXPECT_EQ(0x0A0B, r.TRACK.CurrentNumberOfAppendableTracks);
  r = {};
  r.datatype = 2;
  ASSERT_EQ(0, ss_->read_disc_info(reinterpret_cast<char*>(&r), false));
  EXPECT_EQ(0x04050607u, r.POW.RemainingPOWReplacements);
  EXPECT_EQ(0x0C0D0E0Fu, r.POW.RemainingPOWNumberOfRemainingPOWUpdates);
  EXPECT_EQ(3u, fakedrive::calls_of(0x51).size());

  // Cached: nothing sent unless forced.
  for (std::uint32_t t : {0u, 1u, 2u}) {
    r = {};
    r.datatype = t;
    ASSERT_EQ(0, ss_->read_disc_info(reinterpret_cast<char*>(&r), false));
  }
  // Still three: one command per type from the first round, none from the second. The record was
  // zeroed before each call, so the value below came from the cache.
  EXPECT_EQ(3u, fakedrive::calls_of(0x51).size());
  EXPECT_EQ(0x04050607u, r.POW.RemainingPOWReplacements);
  r.datatype = 0;
  ASSERT_EQ(0, ss_->read_disc_info(reinterpret_cast<char*>(&r), true));
  EXPECT_EQ(4u, fakedrive::calls_of(0x51).size());
  // The forced read refreshes the cache instead of just bypassing it, so selector 0 still reports
  // an entry.
  char sel = 0;
  EXPECT_EQ(0, ss_->scsi_cache_check(&sel));
}

TEST_F(CommandBlocks, TrackInformationCachesTracksOneAndTwoOnly) {
  // Two rounds over three tracks: the second request for 1 and for 2 is served from the cache and
  // track 3 is sent both times, which makes 3 + 1 = 4 commands.
  for (std::uint32_t track : {1u, 2u, 3u, 1u, 2u, 3u}) {
    pxo_track_info_t r{};
    r.track_no = track;
    ASSERT_EQ(0, ss_->read_track_info(reinterpret_cast<char*>(&r)));
    EXPECT_EQ(0x4C4D4E4Fu, r.track_info.NextWritableAddress);
    EXPECT_EQ(0x6061u, r.track_info.LogicalTrackNumberM + 0u);
    EXPECT_EQ(0x6263u, r.track_info.SessionNumberM + 0u);
    EXPECT_EQ(0x70717273u, r.track_info.LastLayerJumpAddress);
  }
  EXPECT_EQ(4u, fakedrive::calls_of(0x52).size());  // 1, 2, 3, 3
  EXPECT_TRUE(fakelog::contains("track#1 cached..."));
}

TEST_F(CommandBlocks, MediumChangingCommandsInvalidateTheCaches) {
  // Loads one disc-information entry and one track entry, so that a change can be seen to drop
  // both kinds.
  auto fill = [&] {
    pxo_disc_info_t r{};
    r.datatype = 0;
    ASSERT_EQ(0, ss_->read_disc_info(reinterpret_cast<char*>(&r), false));
    pxo_track_info_t t{};
    t.track_no = 1;
    ASSERT_EQ(0, ss_->read_track_info(reinterpret_cast<char*>(&t)));
  };
  // The check answers 0 for a held entry. Selectors 0 to 2 are the disc information types, 3 and 4
  // are tracks 1 and 2.
  auto cached = [&](int sel) {
    char s = static_cast<char>(sel);
    return ss_->scsi_cache_check(&s) == 0;
  };
  std::vector<std::uint8_t> data(65536, 1);
  pxo_buf bp{};
  bp.blkno = 64;
  bp.count = bp.bufsize = 65536;
  bp.data = data.data();
  // The results of these calls are ignored; what counts is that each one drops the caches. A new
  // command that alters the medium belongs in this list.
  const std::vector<std::pair<const char*, std::function<void()>>> changers = {
      {"write cluster", [&] { ss_->pxo_write10_for_cluster(&bp, 0); }},
      {"write buffer", [&] { ss_->pxo_write10_for_buf(&bp, 0); }},
      {"synchronize", [&] { ss_->synchronize_cache(nullptr); }},
      {"format", [&] { char l[12] = {}; ss_->format_unit(l, false); }},
      {"reserve track", [&] { std::uint32_t v = 0; ss_->reserve_track(reinterpret_cast<char*>(&v)); }},
      {"close", [&] { char d = 0; ss_->close_track_session(&d); }},
      {"C6h", [&] { char d = 0; ss_->increment_dfl_count(&d); }},
      {"device control", [&] { ss_->scsi_cache_clear(); }},
  };
  for (const auto& [name, change] : changers) {
    SCOPED_TRACE(name);
    // Refilled for each entry because the previous change emptied both caches; without it the
    // asserts before `change()` would fail.
    fill();
    ASSERT_TRUE(cached(0));
    ASSERT_TRUE(cached(3));
    change();
    EXPECT_FALSE(cached(0));
    EXPECT_FALSE(cached(3));
  }
  // A read changes nothing.
  fill();
  ASSERT_EQ(0, ss_->pxo_read10(&bp));
  EXPECT_TRUE(cached(0));
}

TEST_F(CommandBlocks, CacheCheckSelectorsAndUpdates) {
  // On a new object nothing is cached, so each of these answers 61. Selector 5 is left out because
  // it has its own rule below.
  for (int sel : {0, 1, 2, 3, 4, 6, 7, 8, 9}) {
    char s = static_cast<char>(sel);
    EXPECT_EQ(61, ss_->scsi_cache_check(&s)) << sel;
  }
  // An unsupported selector is logged and answers 0, the same result as a held entry, so 0 proves
  // a cached entry only for a supported selector.
  char five = 5;
  EXPECT_EQ(0, ss_->scsi_cache_check(&five));
  EXPECT_TRUE(fakelog::contains("scsi_cache_check unsupport scsi_cmd[5]"));

  // An update writes the caller's record straight into the cache. The later read returns 77 and
  // the transcript stays empty, so the drive was never asked.
  pxo_disc_info_t r{};
  r.datatype = 2;
  r.POW.RemainingPOWReplacements = 77;
  ASSERT_EQ(0, ss_->update_disc_info(reinterpret_cast<char*>(&r)));
  char two = 2;
  EXPECT_EQ(0, ss_->scsi_cache_check(&two));
  pxo_disc_info_t back{};
  back.datatype = 2;
  ASSERT_EQ(0, ss_->read_disc_info(reinterpret_cast<char*>(&back), false));
  EXPECT_EQ(77u, back.POW.RemainingPOWReplacements);
  EXPECT_TRUE(fakedrive::transcript().empty());
  // Types 0 to 2 have a cache entry; type 3 has none and is refused with 22.
  r.datatype = 3;
  EXPECT_EQ(22, ss_->update_disc_info(reinterpret_cast<char*>(&r)));

  pxo_track_info_t t{};
  // Track 3 is not cached, so its update is refused, and the refusal must not mark the entry for
  // track 2 as held.
  t.track_no = 3;
  EXPECT_EQ(22, ss_->update_track_info(reinterpret_cast<char*>(&t)));
  char four = 4;
  EXPECT_EQ(61, ss_->scsi_cache_check(&four));
  t.track_no = 2;
  t.track_info.NextWritableAddress = 0x1234;
  ASSERT_EQ(0, ss_->update_track_info(reinterpret_cast<char*>(&t)));
  EXPECT_EQ(0, ss_->scsi_cache_check(&four));
  pxo_track_info_t tb{};
  tb.track_no = 2;
  ASSERT_EQ(0, ss_->read_track_info(reinterpret_cast<char*>(&tb)));
  EXPECT_EQ(0x1234u, tb.track_info.NextWritableAddress);

  std::uint16_t opc = 0xFF42;
  ASSERT_EQ(0, ss_->set_opc_resource_data(&opc));
  char eight = 8;
  EXPECT_EQ(0, ss_->scsi_cache_check(&eight));
  // One clear drops entries of different kinds together, here the OPC data (selector 8) and the
  // type 2 disc information.
  ASSERT_EQ(0, ss_->scsi_cache_clear());
  EXPECT_EQ(61, ss_->scsi_cache_check(&eight));
  EXPECT_EQ(61, ss_->scsi_cache_check(&two));
}

// -------------------------------------------------------- block reads

namespace {
// Writes the block number into every 4-byte word of its block, so data copied from the wrong place
// identifies where it came from.
void fill_image(std::uint32_t first, std::uint32_t count) {
  for (std::uint32_t b = first; b < first + count; ++b) {
    std::vector<std::uint8_t> blk(2048);
    for (std::size_t i = 0; i < blk.size(); i += 4) {
      std::memcpy(&blk[i], &b, 4);
    }
    fakedrive::drive().blocks[b] = blk;
  }
}
// Reads back the number `fill_image` put in the first word, in the same native byte order.
std::uint32_t block_tag(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
}  // namespace

TEST_F(CommandBlocks, ReadIsAlignedToThirtyTwoBlocksAndChunked) {
  fill_image(0, 1024);
  struct Row {
    std::uint16_t units;
    std::uint32_t blkno;
    std::uint32_t bytes;
    // The commands expected at the drive, as first block and block count.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> reads;
  };
  // The range is widened to whole 32-block units and then cut by the transfer size. For block 40
  // and 65536 bytes the range 40 to 71 becomes 32 to 95, which is 64 blocks or two commands with
  // one unit per transfer. With eight units a command carries up to 256 blocks, so 640 KiB, 320
  // blocks, is sent as 256 and 64.
  const std::vector<Row> rows = {
      {1, 64, 65536, {{64, 32}}},
      {1, 70, 4096, {{64, 32}}},                         // inside one unit
      {1, 40, 65536, {{32, 32}, {64, 32}}},              // straddles
      {8, 0, 512 * 1024, {{0, 256}}},                    // one 512 KiB command
      {8, 0, 640 * 1024, {{0, 256}, {256, 64}}},         // rest in a second
      {1, 100, 0, {{96, 32}}},                           // empty range reads one unit
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.blkno);
    fakedrive::drive().transfer_units = r.units;
    fakedrive::drive().product = r.units == 8 ? "QMR-T300B" : "QMR-T10A";
    // The transfer size differs between rows, so a new object is initialised after the drive has
    // been changed; the commands of `init()` are then cleared away.
    ss_ = std::make_unique<storage_scsi>();
    ss_->set_device_number("sg0");
    ASSERT_EQ(0, ss_->init());
    fakedrive::clear_transcript();
    // At least one block long, so that the row asking for 0 bytes still has a byte to inspect.
    std::vector<std::uint8_t> data(std::max<std::uint32_t>(r.bytes, 2048), 0xEE);
    pxo_buf bp{};
    bp.blkno = r.blkno;
    bp.count = bp.bufsize = r.bytes;
    bp.data = data.data();
    ASSERT_EQ(0, ss_->pxo_read10(&bp));
    const auto reads = fakedrive::calls_of(0x28);
    ASSERT_EQ(r.reads.size(), reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
      const auto& c = reads[i].cdb;
      // READ(10) carries the block address big-endian in bytes 2 to 5 and the block count in bytes
      // 7 and 8.
      EXPECT_EQ(r.reads[i].first, (std::uint32_t(c[2]) << 24) | (c[3] << 16) | (c[4] << 8) | c[5]);
      EXPECT_EQ(r.reads[i].second, (c[7] << 8) | c[8]);
      EXPECT_EQ(r.reads[i].second * 2048u, reads[i].transfer_len);
    }
    // The buffer must begin with the block asked for, not with the aligned block the command
    // started at: for block 70 the six blocks 64 to 69 are read but not delivered.
    for (std::uint32_t off = 0; off < r.bytes; off += 2048)
      ASSERT_EQ(r.blkno + off / 2048, block_tag(data.data() + off)) << off;
    if (r.bytes == 0) {
      EXPECT_EQ(0xEE, data[0]);  // nothing wanted, nothing copied
    }
  }
}

TEST_F(CommandBlocks, ReadWithRecoveredErrorFailsAndLeavesTheBufferAlone) {
  // A recovered error passes for commands without data, but a read counts it as a failure. Both
  // ends of the buffer keep their EEh, so nothing is handed over before the command is known to
  // have succeeded.
  fakedrive::add_fault({0x28, 0x01, 0x18, 0x00});
  std::vector<std::uint8_t> data(65536, 0xEE);
  pxo_buf bp{};
  bp.blkno = 32;
  bp.count = bp.bufsize = 65536;
  bp.data = data.data();
  EXPECT_EQ(5, ss_->pxo_read10(&bp));
  EXPECT_EQ(0xEE, data[0]);
  EXPECT_EQ(0xEE, data[65535]);
}

TEST_F(CommandBlocks, ReadFailureEndsTheLoop) {
  fakedrive::drive().product = "QMR-T10A";
  fakedrive::Fault f;
  f.opcode = 0x28;
  f.key = 3;
  f.asc = 0x11;
  // Lets the first command through and fails the second. The request needs four 64 KiB commands,
  // so a count of 2 shows there is neither a retry nor a third chunk.
  f.skip = 1;
  fakedrive::add_fault(f);
  std::vector<std::uint8_t> data(4 * 65536);
  pxo_buf bp{};
  bp.blkno = 0;
  bp.count = bp.bufsize = static_cast<std::uint32_t>(data.size());
  bp.data = data.data();
  EXPECT_EQ(5, ss_->pxo_read10(&bp));
  EXPECT_EQ(2u, fakedrive::calls_of(0x28).size());
}

// -------------------------------------------------------- block writes

namespace {
// The address bytes are joined big-endian; the first is widened to unsigned before the shift by
// 24, which could otherwise overflow a signed int.
std::uint32_t lba_of(const fakedrive::Call& c) {
  return (std::uint32_t(c.cdb[2]) << 24) | (c.cdb[3] << 16) | (c.cdb[4] << 8) | c.cdb[5];
}
std::uint32_t blocks_of(const fakedrive::Call& c) { return (c.cdb[7] << 8) | c.cdb[8]; }
}  // namespace

TEST_F(CommandBlocks, ClusterWriteUsesTheWriteUnitAndCarriesTheControlByte) {
  struct Row {
    const char* product;
    std::size_t bytes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // lba, blocks
  };
  // The model sets the largest write. 1 MiB plus 64 KiB is 544 blocks, which the T400B row splits
  // into 256, 256 and 32 at blocks 128, 384 and 640. The T20B row sends its 96 blocks as one
  // command, while T300A stays at 32 blocks each.
  const std::vector<Row> rows = {
      {"QMR-T20B", 3 * 65536, {{128, 96}}},
      {"QMR-T300B", 512 * 1024, {{128, 256}}},
      {"QMR-T400B", 1024 * 1024 + 65536, {{128, 256}, {384, 256}, {640, 32}}},
      {"QMR-T300A", 2 * 65536, {{128, 32}, {160, 32}}},
      {"QMR-T10A", 65536, {{128, 32}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.product);
    fakedrive::reset();
    fakedrive::drive().product = r.product;
    fakedrive::fill_good_attributes(0xE1);
    ss_ = std::make_unique<storage_scsi>();
    ss_->set_device_number("sg0");
    ASSERT_EQ(0, ss_->init());
    fakedrive::clear_transcript();
    std::vector<std::uint8_t> data(r.bytes);
    std::iota(data.begin(), data.end(), 0);
    pxo_buf bp{};
    bp.blkno = 128;
    bp.count = bp.bufsize = static_cast<std::uint32_t>(r.bytes);
    bp.data = data.data();
    ASSERT_EQ(0, ss_->pxo_write10_for_cluster(&bp, 0x5A));
    const auto writes = fakedrive::calls_of(0x2A);
    ASSERT_EQ(r.writes.size(), writes.size());
    // Running position in the source. Each command's data is compared from here, and at the end it
    // must equal the full size, so the chunks cover the buffer without gap or overlap.
    std::size_t off = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(r.writes[i].first, lba_of(writes[i]));
      EXPECT_EQ(r.writes[i].second, blocks_of(writes[i]));
      // The second argument travels unchanged in the last byte of each command, not just the first
      // one.
      EXPECT_EQ(0x5A, writes[i].cdb[9]);
      ASSERT_EQ(r.writes[i].second * 2048u, writes[i].data_out.size());
      EXPECT_TRUE(std::equal(writes[i].data_out.begin(), writes[i].data_out.end(), data.begin() + off));
      off += writes[i].data_out.size();
    }
    EXPECT_EQ(r.bytes, off);
  }
}

TEST_F(CommandBlocks, RecoveredErrorInTheMiddleOfAWriteDoesNotStopIt) {
  fakedrive::drive().product = "QMR-T10A";
  std::vector<std::uint8_t> data(4 * 65536, 0x33);
  pxo_buf bp{};
  bp.blkno = 0;
  bp.count = bp.bufsize = static_cast<std::uint32_t>(data.size());
  bp.data = data.data();
  // The same rule is checked for both write methods, which have separate loops and error handling.
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "cluster" : "buffer");
    fakedrive::clear_faults();
    fakedrive::clear_transcript();
    // Emptied for each pass, or block 96 written by the cluster pass would satisfy the check after
    // the buffer pass.
    fakedrive::drive().blocks.clear();
    fakedrive::Fault f;
    f.opcode = 0x2A;
    f.key = 0x01;
    f.asc = 0x0C;
    f.ascq = 0x01;
    // Skipping one and lasting one, the fault hits just the second chunk, blocks 32 to 63. The
    // write must still send chunks three and four; block 96 is the first block of the fourth.
    f.skip = 1;
    f.times = 1;
    fakedrive::add_fault(f);
    const int res = which == 0 ? ss_->pxo_write10_for_cluster(&bp, 0) : ss_->pxo_write10_for_buf(&bp, 0);
    EXPECT_EQ(0, res);
    EXPECT_EQ(4u, fakedrive::calls_of(0x2A).size());
    // The chunks after the recovered one reached the medium.
    EXPECT_EQ(1u, fakedrive::drive().blocks.count(96));
  }
}

TEST_F(CommandBlocks, WriteFailuresEndTheLoopWithTheirRule) {
  fakedrive::drive().product = "QMR-T10A";
  std::vector<std::uint8_t> data(4 * 65536, 0x33);
  pxo_buf bp{};
  bp.blkno = 0;
  bp.count = bp.bufsize = static_cast<std::uint32_t>(data.size());
  bp.data = data.data();
  struct Row {
    std::uint8_t key, asc, ascq;
    // The expected results of the two write methods. They part at sense 3/27h, where the buffer
    // write answers 11, the same result a write-protect transport error gives, and the cluster
    // write stays at 5.
    int cluster, buffer;
  };
  for (Row r : {Row{3, 0x27, 0, 5, 11}, Row{3, 0x0C, 0, 5, 5}, Row{5, 0x21, 2, 5, 5}}) {
    for (int which = 0; which < 2; ++which) {
      fakedrive::clear_faults();
      fakedrive::clear_transcript();
      fakedrive::Fault f;
      f.opcode = 0x2A;
      f.key = r.key;
      f.asc = r.asc;
      f.ascq = r.ascq;
      // The second of four chunks fails, so two commands in the transcript mean that the loop
      // ended there without a retry.
      f.skip = 1;
      fakedrive::add_fault(f);
      const int res = which == 0 ? ss_->pxo_write10_for_cluster(&bp, 0) : ss_->pxo_write10_for_buf(&bp, 0);
      EXPECT_EQ(which == 0 ? r.cluster : r.buffer, res) << int(r.key) << "/" << int(r.asc);
      EXPECT_EQ(2u, fakedrive::calls_of(0x2A).size());
    }
  }
  fakedrive::clear_faults();
  fakedrive::Fault t;
  t.opcode = 0x2A;
  // A transport failure with a code that has no result of its own falls back to 5 here too.
  t.transport = 1117;
  fakedrive::add_fault(t);
  EXPECT_EQ(5, ss_->pxo_write10_for_buf(&bp, 0));
}

TEST_F(CommandBlocks, BufferWriteSendsOneChunkPer64KiB) {
  std::vector<std::uint8_t> data(3 * 65536);
  std::iota(data.begin(), data.end(), 7);
  pxo_buf bp{};
  bp.blkno = 0x1000;
  bp.count = bp.bufsize = static_cast<std::uint32_t>(data.size());
  bp.data = data.data();
  // The buffer write goes out in chunks of 32 blocks, so 192 KiB from block 1000h lands at 1000h,
  // 1020h and 1040h.
  ASSERT_EQ(0, ss_->pxo_write10_for_buf(&bp, 0x10));
  const auto writes = fakedrive::calls_of(0x2A);
  ASSERT_EQ(3u, writes.size());
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(0x1000u + 32 * i, lba_of(writes[i]));
    EXPECT_EQ(32u, blocks_of(writes[i]));
    EXPECT_EQ(0x10, writes[i].cdb[9]);
    EXPECT_TRUE(std::equal(writes[i].data_out.begin(), writes[i].data_out.end(), data.begin() + 65536 * i));
  }
  // A completed write also leaves a non-zero access time behind.
  EXPECT_NE(0u, ss_->last_access_usec());
}

// ------------------------------------------------ retries and reserve

TEST_F(CommandBlocks, SynchronizeCacheRetriesTransportFailuresThreeTimes) {
  fakedrive::Fault t;
  // Without a repeat count the fault meets every attempt, so three commands are sent, all fail,
  // and the failure counter reaches 3.
  t.opcode = 0x35;
  t.transport = 121;
  fakedrive::add_fault(t);
  EXPECT_EQ(5, ss_->synchronize_cache(nullptr));
  EXPECT_EQ(3u, fakedrive::calls_of(0x35).size());
  EXPECT_EQ(3u, ss_->sync_fail_count());

  fakedrive::clear_faults();
  fakedrive::clear_transcript();
  // Two failures and then a success: again three commands, but the result is 0. The counter is not
  // reset by success and counts attempts, not calls, hence 3 + 2 = 5.
  t.times = 2;
  fakedrive::add_fault(t);
  EXPECT_EQ(0, ss_->synchronize_cache(nullptr));
  EXPECT_EQ(3u, fakedrive::calls_of(0x35).size());
  EXPECT_EQ(5u, ss_->sync_fail_count());
}

TEST_F(CommandBlocks, SynchronizeCacheCheckConditionFailsAtOnceWhateverTheKey) {
  struct Row {
    std::uint8_t key, asc;
    const char* log;
  };
  // A check condition is an answer from the drive, so it is not retried, and even keys 0 and 1
  // count as failures here, unlike for other commands without data. Key 3 logs a different message
  // from the rest.
  for (Row r : {Row{3, 0x0C, "SEND_CMD_ERROR:cmd(0x35)"}, Row{1, 0x17, "SYNCHRONIZE_CACHE:  SK:0x01"},
                Row{0, 0x00, "SYNCHRONIZE_CACHE:  SK:0x00"}, Row{4, 0x44, "SYNCHRONIZE_CACHE:  SK:0x04"}}) {
    fakedrive::clear_faults();
    fakedrive::clear_transcript();
    // Cleared for each row, so that a message left by an earlier key cannot satisfy the check.
    fakelog::reset();
    fakedrive::add_fault({0x35, r.key, r.asc, 0});
    EXPECT_EQ(5, ss_->synchronize_cache(nullptr));
    EXPECT_EQ(1u, fakedrive::calls_of(0x35).size());
    EXPECT_TRUE(fakelog::contains(r.log)) << r.log;
  }
}

TEST_F(CommandBlocks, ReserveWriteIsOneAttempt) {
  pxo_reserve_write_t rec{0x100, 0x40};
  EXPECT_EQ(0, ss_->reserve_write_range(reinterpret_cast<char*>(&rec)));
  fakedrive::add_fault({0xD2, 3, 0x0C, 0});
  EXPECT_EQ(5, ss_->reserve_write_range(reinterpret_cast<char*>(&rec)));
  EXPECT_TRUE(fakelog::contains("SCSI_CMD(D2:RESERVE_WRITE):failed."));
  fakedrive::clear_faults();
  fakedrive::add_fault({0xD2, 5, 0x21, 0});
  EXPECT_EQ(5, ss_->reserve_write_range(reinterpret_cast<char*>(&rec)));
  EXPECT_TRUE(fakelog::contains("RESERVE_WRITE:  SK:0x5 ASC:0x21"));
  // One success and two failures add up to three commands, so neither failure was retried. The two
  // sense keys return the same 5 and differ in the message logged.
  EXPECT_EQ(3u, fakedrive::calls_of(0xD2).size());
}

TEST_F(CommandBlocks, C6hStopsAtTheFirstSuccess) {
  fakedrive::Fault f;
  f.opcode = 0xC6;
  // The first attempt fails and the second succeeds, which must end the loop: a third command
  // would count the increment twice.
  f.times = 1;
  fakedrive::add_fault(f);
  char d = 0;
  EXPECT_EQ(0, ss_->increment_dfl_count(&d));
  EXPECT_EQ(2u, fakedrive::calls_of(0xC6).size());
  fakedrive::clear_faults();
  fakedrive::clear_transcript();
  // This fault does not run out, so the attempts stop at three and the call answers 5.
  fakedrive::add_fault({0xC6, 3, 0, 0});
  EXPECT_EQ(5, ss_->increment_dfl_count(&d));
  EXPECT_EQ(3u, fakedrive::calls_of(0xC6).size());
}

TEST_F(CommandBlocks, DefectStatusOfAnAddress) {
  // The variable is both input and output: it carries the address to ask about and comes back as
  // the defect address found, or FFFFFFFFh when the drive lists none.
  std::uint32_t lba = 0x100;
  ASSERT_EQ(0, ss_->getPerformance(&lba));  // no descriptor: length 4
  EXPECT_EQ(0xFFFFFFFFu, lba);
  auto& perf = fakedrive::drive().performance;
  // An 8-byte header and one 16-byte descriptor. The length field leaves out its own four bytes,
  // so it is 24 - 4 = 20. The descriptor starts at byte 8 with its big-endian address, here 1234h.
  perf.assign(24, 0);
  perf[3] = 20;
  perf[8] = 0x00; perf[9] = 0x00; perf[10] = 0x12; perf[11] = 0x34;
  perf[18] = 1;
  // Set again because the previous call overwrote it with its answer.
  lba = 0x100;
  ASSERT_EQ(0, ss_->getPerformance(&lba));
  EXPECT_EQ(0x1234u, lba);
  // The descriptor is accepted only if its fields fit together; a first bit offset of 2 makes the
  // call fail with 5 instead of returning the address.
  perf[17] = 2;
  EXPECT_EQ(5, ss_->getPerformance(&lba));
  EXPECT_TRUE(fakelog::contains("Defect Data Mismatch. PerfDataLen=20, FirstBitOffset=2, DS#1=0x1"));
}

TEST_F(CommandBlocks, DefectListPiecesAreTurnedToHostOrder) {
  // Piece 0 of a rewritable disc: 64-byte header, then two entries.
  std::vector<std::uint8_t> a(4 + 64 + 16, 0);
  a[0] = 0;
  // The length counts what follows its own two bytes: 2 more header bytes, the 64-byte piece
  // header and two 8-byte entries, 82 in all.
  a[1] = static_cast<std::uint8_t>(2 + 64 + 16);
  a[3] = 3;  // pieces in all
  a[4 + 4] = 0x11; a[4 + 7] = 0x22;     // header word at record byte 8
  a[4 + 32] = 0xAA; a[4 + 35] = 0xBB;   // word at record byte 36
  const std::uint8_t e1[8] = {0x40, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00, 0x02};
  std::memcpy(&a[4 + 64], e1, 8);
  fakedrive::drive().dfl = a;
  std::vector<std::uint8_t> rec(4 + 128, 0);
  // The first record byte is an input, the medium type, which decides whether entries are
  // expected. The call must leave it as it is, as checked further down.
  rec[0] = 0x53;
  std::uint32_t total = 0, count = 0;
  ASSERT_EQ(0, ss_->get_dfl(rec.data(), 128, 0, &total, &count));
  EXPECT_EQ(3u, total);
  EXPECT_EQ(2u, count);
  std::uint32_t w;
  // Read natively: the drive sent 11 00 00 22, so 11000022h appears only if the header words were
  // swapped. The entries are swapped as whole 64-bit numbers.
  std::memcpy(&w, &rec[8], 4);
  EXPECT_EQ(0x11000022u, w);
  std::memcpy(&w, &rec[36], 4);
  EXPECT_EQ(0xAA0000BBu, w);
  std::uint64_t entry;
  std::memcpy(&entry, &rec[4 + 64], 8);
  EXPECT_EQ(0x4000123400000002ull, entry);
  EXPECT_EQ(0x53, rec[0]);

  // Write-once media carry no entries.
  rec.assign(4 + 128, 0);
  // The drive still returns the same two entries; the medium type alone makes the count 0.
  rec[0] = 0xE1;
  ASSERT_EQ(0, ss_->get_dfl(rec.data(), 128, 0, &total, &count));
  EXPECT_EQ(0u, count);
  // The entry count never exceeds what the record holds.
  rec.assign(4 + 72, 0);
  rec[0] = 0x53;
  ASSERT_EQ(0, ss_->get_dfl(rec.data(), 72, 0, &total, &count));
  EXPECT_EQ(1u, count);
  // The device control asks without an entry count.
  ASSERT_EQ(0, ss_->get_dfl(rec.data(), 72, 0, &total, nullptr));
}

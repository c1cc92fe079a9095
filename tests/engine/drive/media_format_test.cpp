// Format and erase of write-once and rewritable media by the media services,
// through the real pipe client and storage_scsi against the simulated drive.
// The slot images are checked with udfinfo and with the volume rules of this
// system (sequence numbers, partition maps, identifiers, positions).
#include "drive_fixture.h"
#include "support/settles.h"

#include "drive/client_if.h"
#include "drive/scsi_service.h"
#include "drive/scsi_service_re.h"
#include "drive/scsi_service_wo.h"
#include "kel/scsi.h"
#include "kel/pipe_client.h"
#include "sim/harness.h"
#include "udf/udf_records.h"
#include "udf/udf_tag.h"

#include "../../../engine/drive/src/cm_data_internal.h"
#include "support/recorded_disc.h"
#include "support/test_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <functional>
#include <set>
#include <unistd.h>

namespace {

// The clock the media code sees during these tests: 9 December 2026, 10:20:30. tm_mon counts from
// 0, so 11 is December. timegm() reads the fields as UTC, which makes the value independent of the
// machine's time zone.
std::time_t fixed_now() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 9;
  t.tm_hour = 10;
  t.tm_min = 20;
  t.tm_sec = 30;
  return timegm(&t);
}
// -1 is what time() returns on failure; a format or erase must stop on it instead of recording it
// as a date.
std::time_t broken_clock() { return static_cast<std::time_t>(-1); }

// Identifier, checksum and CRC of a descriptor.
bool tag_ok(const void* d, std::uint16_t id) {
  return mdcudfsr_check_udf_tag(d, id) == 1 && mdcudfsr_check_udf_tag_checksum(d) == 1 &&
         mdcudfsr_check_udf_tag_crc(d, 2048) == 1;
}

// The parameter list of FORMAT UNIT: a four-byte header, whose last byte announces 8 bytes, and an
// 8-byte descriptor of zeros. It is returned by value, so a pointer from fmt_list().data() is
// valid only until the end of the statement that uses it.
std::vector<char> fmt_list() { return {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}; }

// Takes a big-endian number from a CDB or from an attribute value, for example the block address
// in bytes 2 to 5 of WRITE(10).
std::uint32_t be32v(const std::uint8_t* p) { return p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

class MediaSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name make the directory unique, so test processes running side by side
    // do not share a registry file.
    dir_ = std::filesystem::temp_directory_path() /
           ("kel_media_" + std::to_string(::getpid()) + "_" +
            kel_test::flat_test_name());
    std::filesystem::create_directories(dir_);
    ::setenv("KEL_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
    // The cached configuration is dropped after KEL_REGISTRY is set, so that settings are read
    // from this test's registry and not from the previous one.
    kel::ResetConfigCache();
    fakelog::reset();
    fakedrive::use_pipe(true);
    media::set_time_source(fixed_now);
  }
  void TearDown() override {
    // Undone in reverse: the clock first, then the simulator while the pipe is still in use, then
    // the pipe and the cached configuration. The directory goes last, and a failure to remove it
    // is ignored.
    media::set_time_source(nullptr);
    stop();
    fakedrive::use_pipe(false);
    kel::ResetConfigCache();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Gives the test a new cartridge and drive, replacing earlier ones, so that one test can call it
  // for many cases. A failed ASSERT in here leaves this function but not the test that called it.
  void start(std::uint8_t medium, std::uint32_t blocks = 0x10000, const std::string& serial = "SER-0001",
             std::uint8_t loaded = 0) {
    stop();
    kelsim::HarnessOptions o;
    o.drive.product = "QMR-T300B";
    o.cartridge.medium_type = medium;
    o.cartridge.disc_blocks = blocks;
    o.cartridge.medium_serial = serial;
    o.cartridge.loaded_slot = loaded;
    sim_ = std::make_unique<kelsim::SimHarness>(o);
    // The cookie belongs to this simulator instance; it is set before the storage object is
    // created and used, and stop() takes it back to 0.
    kel::SetMediumCookie(sim_->cookie());
    ss_ = std::make_unique<storage_scsi>();
    ss_->set_device_number("sg0");
    ss_->set_device_name("/dev/sg-no-such-device");
    ASSERT_EQ(0, ss_->init());
    // N_ is the number of blocks of the new disc. Tests derive end-area addresses from it, so they
    // may use it only after start().
    N_ = sim_->cartridge().disc_blocks();
    // Commands sent while the storage object was set up are forgotten; a test counts just what its
    // own calls send.
    sim_->service().clear_transcript();
  }
  void stop() {
    // Makes a second call harmless: start() calls this before anything exists, and TearDown()
    // calls it again at the end.
    if (!sim_) return;
    // The storage object is destroyed before the simulator that serves it. The wait at the end
    // makes sure the old connection is gone before the next start() opens another.
    ss_.reset();
    sim_.reset();
    kel::SetMediumCookie(0);
    kel_test::settles([] { return !kel::ServiceInterface().isConnected(); });
  }
  // Copies the recorded commands in the order sent, without notices. A negative opcode selects all
  // of them. Commands that failed are in the transcript too, which is how the tests count retries.
  std::vector<kelsim::TranscriptEntry> commands(int opcode = -1) const {
    std::vector<kelsim::TranscriptEntry> out;
    for (auto& e : sim_->service().transcript())
      if (!e.is_notice() && (opcode < 0 || e.opcode() == opcode)) out.push_back(e);
    return out;
  }
  // First LBA of every WRITE(10), in order.
  std::vector<std::uint32_t> writes() const {
    std::vector<std::uint32_t> out;
    // Bytes 2 to 5 of the CDB hold the first block address; the number of blocks written is not
    // part of the result.
    for (auto& e : commands(0x2A)) out.push_back(be32v(e.cdb.data() + 2));
    return out;
  }
  // Reads the cartridge directly and not through the drive, so it adds nothing to the transcript
  // and meets none of the faults a test has set.
  std::vector<std::uint8_t> block(int slot, std::uint32_t lba, std::uint32_t count = 1) {
    std::vector<std::uint8_t> b(count * 2048u);
    EXPECT_EQ(0u, sim_->cartridge().read_blocks(slot, lba, count, b.data()));
    return b;
  }
  void load(int slot) {
    ASSERT_EQ(0u, sim_->drive().load(slot));
    // The storage object remembers what it read from the previous disc; without clearing that, the
    // new slot would be judged by the old data.
    ss_->scsi_cache_clear();
  }
  std::string image(int slot) {
    char path[64];
    std::snprintf(path, sizeof(path), "/slot-%02d.img", slot);
    return sim_->cartridge_directory() + path;
  }
  // Points into the cartridge's own attribute map, null when the attribute is absent. The next
  // start() replaces the cartridge, so the pointer must not be kept across it.
  const kelsim::Attribute* attribute(std::uint16_t id) {
    auto& a = sim_->cartridge().attributes;
    auto it = a.find(id);
    return it == a.end() ? nullptr : &it->second;
  }

  // The system's own rules of an initial volume in the given slot.
  struct Layout {
    // Absolute block addresses of the two descriptor sequences, the integrity sequence and the
    // last anchor. They depend on the medium type, everything else is derived from the slot.
    std::uint32_t main, reserve, integrity, last_anchor;
  };
  // Follows the chain a reader would take: the anchor, both sequences, the partition maps, the
  // metadata file entry and the file set descriptor. Block addresses inside the partition are
  // relative to its start, so 4096 is added before a block is read.
  void check_volume(int slot, const Layout& l, bool rewritable) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    auto a = block(slot, 256);
    ASSERT_TRUE(tag_ok(a.data(), TAG_ID_AVDP));
    const auto* avdp = reinterpret_cast<const anchor_vdp*>(a.data());
    EXPECT_EQ(l.main, avdp->main_vds_ex.loc);
    EXPECT_EQ(l.reserve, avdp->reserve_vds_ex.loc);
    auto last = block(slot, l.last_anchor);
    EXPECT_TRUE(tag_ok(last.data(), TAG_ID_AVDP));
    for (std::uint32_t seq : {l.main, l.reserve}) {
      auto v = block(slot, seq, 6);
      // The order within a sequence: primary volume, implementation use, partition, logical
      // volume, unallocated space and terminating descriptor, one block each.
      const std::uint16_t ids[6] = {1, 4, 5, 6, 7, 8};
      for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(tag_ok(v.data() + 2048 * i, ids[i])) << "descriptor " << i << " at " << seq;
        // A tag names the block it was written to, so the reserve sequence cannot be a plain copy
        // of the main one.
        EXPECT_EQ(seq + i, reinterpret_cast<const desc_tag*>(v.data() + 2048 * i)->tag_loc);
      }
      const auto* pvd = reinterpret_cast<const pri_vol_desc*>(v.data());
      char name[32];
      std::snprintf(name, sizeof(name), "KELFS VOL%02d", slot + 1);
      EXPECT_EQ(0, std::memcmp(pvd->vol_id + 1, name, 11));
      // The compression byte and eleven characters make a used length of 12.
      EXPECT_EQ(12, pvd->vol_id[31]);
      EXPECT_EQ(slot + 1, pvd->vds_num);
      const auto* pd = reinterpret_cast<const part_desc*>(v.data() + 4096);
      // Access type 4 is overwritable in the UDF standard; write-once volumes carry 0 instead.
      EXPECT_EQ(rewritable ? 4u : 0u, pd->access_type);
      EXPECT_EQ(4096u, pd->start_loc);
      const auto* lvd = reinterpret_cast<const logvol_desc*>(v.data() + 6144);
      EXPECT_EQ(static_cast<std::uint32_t>(slot + 2), lvd->n_pm);
      EXPECT_EQ(70u + 6u * slot, lvd->mt_l);
      EXPECT_EQ(l.integrity, lvd->integrity_seq_id.loc);
      const auto* mp = reinterpret_cast<const part_map_metadata*>(v.data() + 6144 + sizeof(logvol_desc));
      EXPECT_EQ(2, mp->type);
      EXPECT_EQ(slot + 1, mp->vol_seq_num);
      EXPECT_EQ(0, std::memcmp(mp->id.id, "*UDF Metadata Partition", 23));
      // The metadata map is first and 64 bytes long; the type 1 maps behind it are counted from
      // volume 1 up to this slot's own volume.
      const auto* t1 = reinterpret_cast<const part_map_type1*>(v.data() + 6144 + sizeof(logvol_desc) + 64);
      for (int i = 0; i <= slot; ++i) {
        EXPECT_EQ(1, t1[i].type);
        EXPECT_EQ(i + 1, t1[i].vol_seq_num);
      }
      // The metadata file entry the map points at, and its extent's file set.
      if (seq == l.main) {
        auto fe = block(slot, 4096 + mp->file_loc);
        ASSERT_TRUE(tag_ok(fe.data(), TAG_ID_EFE));
        const auto* efe = reinterpret_cast<const extended_file_entry*>(fe.data());
        EXPECT_EQ(250, efe->icbtag.file_type);
        // The allocation descriptor is read right behind the fixed part of the entry, which holds
        // as long as the entry carries no extended attributes. Its position is again relative to
        // the partition.
        const auto* ad = reinterpret_cast<const short_ad*>(fe.data() + sizeof(extended_file_entry));
        auto fsd = block(slot, 4096 + ad->pos);
        EXPECT_TRUE(tag_ok(fsd.data(), TAG_ID_FSD));
        auto mirror = block(slot, 4096 + mp->mirror_file_loc);
        // 250 and 251 are the UDF file types of the metadata file and of its mirror.
        EXPECT_EQ(251, reinterpret_cast<const extended_file_entry*>(mirror.data())->icbtag.file_type);
      }
    }
    auto lv = block(slot, l.integrity, 2);
    ASSERT_TRUE(tag_ok(lv.data(), TAG_ID_LVID));
    EXPECT_TRUE(tag_ok(lv.data() + 2048, TAG_ID_TD));
    EXPECT_EQ(static_cast<std::uint32_t>(slot + 2),
              reinterpret_cast<const logvol_integrity_desc*>(lv.data())->num_partitions);
  }
  // The leading :: is needed: the member has the same name as the global helper and would hide it.
  void expect_udfinfo(int slot, const std::vector<std::string>& lines) { ::expect_udfinfo(image(slot), lines); }
  // A blank disc of `type` in slot 0 taken by `wo` through the whole
  // automatic format.
  void format_slot0(scsi_service_wo& wo, std::uint8_t type) {
    // The service is passed in by the caller because the erase tests go on with the same object
    // and what it learned during the format. A failed ASSERT ends just this helper, hence the
    // HasFatalFailure() checks at the callers.
    start(type);
    wo.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
    std::uint32_t steps = 0;
    Boolean msn = 0;
    ASSERT_EQ(0, wo.auto_format(&steps, false, &msn, ss_.get(), false));
  }

  std::filesystem::path dir_;
  std::unique_ptr<kelsim::SimHarness> sim_;
  std::unique_ptr<storage_scsi> ss_;
  std::uint32_t N_ = 0;
  pxo_attribute_data_t cache_{};
  std::uint8_t stamp_[8] = {'2', '0', '2', '6', '1', '2', '0', '9'};
};

// ---------------------------------------------------------------- write-once

struct WoCase {
  std::uint8_t type;
  // Beside the three descriptor positions, big is the number of blocks recorded as one unit at the
  // ends of the layout, and r the blocks the partition leaves free before the end of the disc.
  std::uint32_t main, reserve, integrity, big, r;
};
// E1h and F1h share their descriptor positions and differ in the free end, 288 against 1152
// blocks. F2h records in units of 128 blocks, so its sequences lie 128 apart.
const WoCase kWoCases[] = {
    {0xE1, 288, 304, 320, 32, 288},
    {0xF1, 288, 304, 320, 32, 1152},
    {0xF2, 384, 512, 640, 128, 2560},
};

TEST_F(MediaSim, WriteOnceFullFormatOfSlot0AndOfALaterSlot) {
  for (const WoCase& c : kWoCases) {
    for (int slot : {0, 3}) {
      SCOPED_TRACE(std::to_string(c.type) + " slot " + std::to_string(slot));
      start(c.type, 0x10000, "SER-0001", static_cast<std::uint8_t>(slot));
      scsi_service_wo wo;
      // 0xFFFF as the tag serial number means it is not known yet; the service then gets it from
      // the cartridge. A given number, such as 0x42 in the stride test, is used as it is.
      wo.init(ss_.get(), static_cast<std::uint8_t>(slot), 0xFFFF, stamp_, &cache_);
      std::uint32_t steps = 0;
      Boolean msn = 0;
      ASSERT_EQ(0, wo.auto_format(&steps, false, &msn, ss_.get(), false));
      EXPECT_EQ(1, msn);
      // A counter above 31 means that the format had reached the end area.
      // ProgressCounterTellsWhereTheFormatStopped relies on the same limit.
      EXPECT_GT(steps, 31u);
      check_volume(slot, {c.main, c.reserve, c.integrity, N_ - 1}, false);
      // The last anchor lies in the last write: N - 32, or N - 128 on F2h.
      bool last_written = false;
      // On F2h the last anchor may be found in a write starting at N - 128 or at N - 32; the other
      // types have one possible start, N - 32.
      for (auto lba : writes()) last_written |= lba == N_ - c.big || (c.big == 128 && lba == N_ - 32);
      EXPECT_TRUE(last_written);
      auto pd = block(slot, c.main + 2);
      // For E1h and 65536 blocks this is 65536 - 4096 - 288 = 61152.
      EXPECT_EQ(N_ - 4096 - c.r, reinterpret_cast<const part_desc*>(pd.data())->part_len);
      // Track 2 was reserved at N - X and is padded to the end.
      const auto& disc = sim_->cartridge().disc(slot);
      ASSERT_EQ(2u, disc.tracks.size());
      const std::uint32_t x = c.type == 0xF2 ? 512 : c.type == 0xF1 ? 128 : 288;
      EXPECT_EQ(N_ - x, disc.tracks[1].start);
      // The next writable address equals the end of the disc, so nothing more can be recorded in
      // track 2.
      EXPECT_EQ(N_, disc.tracks[1].nwa);
      char vid[32];
      std::snprintf(vid, sizeof(vid), "vid=KELFS VOL%02d", slot + 1);
      expect_udfinfo(slot, {vid, "label=SER-0001", "integrity=opened", "numdirs=1", "udfwriterev=2.60",
                            "start=256, blocks=1, type=ANCHOR"});
    }
  }
}

TEST_F(MediaSim, WriteOnceFormatWritesTheCartridgeMemoryWithAValidCrc) {
  start(0xE1);
  scsi_service_wo wo;
  wo.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
  std::uint32_t steps = 0;
  Boolean msn = 0;
  ASSERT_EQ(0, wo.auto_format(&steps, false, &msn, ss_.get(), false));
  const std::uint16_t ids[12] = {0x0800, 0x0801, 0x0802, 0x0803, 0x0804, 0x0805,
                                 0x0806, 0x1500, 0x1501, 0x1502, 0x1503, 0x1504};
  for (auto id : ids) EXPECT_NE(nullptr, attribute(id)) << std::hex << id;
  const auto* a = attribute(0x1500);
  ASSERT_NE(nullptr, a);
  ASSERT_EQ(128u, a->value.size());
  // A copy, because calculate_crc takes a pointer to bytes that are not const.
  std::vector<std::uint8_t> v = a->value;
  EXPECT_EQ(0, std::memcmp(v.data(), "KEL", 3));
  const std::uint16_t crc = static_cast<std::uint16_t>(v[126] << 8 | v[127]);
  // Bytes 52 to 55 hold the packed time. The same fixed clock is used for the expected value, so
  // the two can be compared exactly.
  EXPECT_EQ(scsi_service_cm::calculate_crc(v.data(), 126), crc);
  // Packed format time of the recording time, big-endian.
  EXPECT_EQ(media::packed_time(2026, 12, 9, 10, 20, 30), be32v(v.data() + 52));
  const auto* vendor = attribute(0x0800);
  EXPECT_EQ(std::string("TARN    "), std::string(vendor->value.begin(), vendor->value.end()));
  const auto* when = attribute(0x0804);
  // The attribute holds date, hour and minute as twelve digits; the seconds of the clock, 30, are
  // not part of it.
  EXPECT_EQ(std::string("202612091020"), std::string(when->value.begin(), when->value.end()));
  // Each command of a step is logged with the progress counter.
  EXPECT_TRUE(fakelog::contains("completedsteps=6, #05:WRITE_10"));
  EXPECT_TRUE(fakelog::contains("#28:VERIFY"));
  // The tag serial number came from attribute 0007h (1 on a blank cartridge).
  auto anchor = block(0, 256);
  EXPECT_EQ(1, reinterpret_cast<const desc_tag*>(anchor.data())->serial_num);
}

TEST_F(MediaSim, WriteOnceStrideFormatWritesOnlyTheStartOfTheVolume) {
  for (const WoCase& c : kWoCases) {
    SCOPED_TRACE(c.type);
    start(c.type, 0x10000, "SER-0001", 2);
    scsi_service_wo wo;
    wo.init(ss_.get(), 2, 0x0042, stamp_, &cache_);
    // The flag goes together with auto_format_for_stride; sections built under it use the stride
    // form of the volume set identifier.
    wo.set_StrideFormat_flag(true);
    std::uint32_t steps = 0;
    Boolean msn = 0;
    ASSERT_EQ(0, wo.auto_format_for_stride(&steps, false, &msn, ss_.get(), false));
    EXPECT_EQ(1, msn);
    const bool lp = c.type != 0xE1;
    for (auto lba : writes()) {
      // Sections 0-3 only, and on low-padded media the padding of track 1.
      EXPECT_LT(lba, 4352u) << lba;
    }
    const auto w = writes();
    std::set<std::uint32_t> s(w.begin(), w.end());
    EXPECT_TRUE(s.count(0) && s.count(256));
    if (!lp) {
      // On E1h the padding is made of sections of its own, up to the last one at 4352 - 32 = 4320.
      // On the other types track 1 is padded in one run, so these starting addresses are not
      // demanded.
      EXPECT_TRUE(s.count(32) && s.count(224) && s.count(288) && s.count(4320));
    }
    auto a = block(2, 256);
    EXPECT_TRUE(tag_ok(a.data(), TAG_ID_AVDP));
    EXPECT_EQ(0x42, reinterpret_cast<const desc_tag*>(a.data())->serial_num);
    // The place of the main sequence is recorded but still zero: a stride format leaves the volume
    // descriptors for later. For the same reason the disc has one track, with no end area
    // reserved.
    EXPECT_TRUE(block(2, c.main) == std::vector<std::uint8_t>(2048, 0));
    EXPECT_EQ(1u, sim_->cartridge().disc(2).tracks.size());
  }
}

TEST_F(MediaSim, DriveVerifyModeSendsNoVerify) {
  start(0xE1);
  scsi_service_wo wo;
  wo.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
  std::uint32_t steps = 0;
  Boolean msn = 0;
  // The last argument hands verification to the drive. No VERIFY (2Fh) may follow then, neither
  // from the format nor from the erase below.
  ASSERT_EQ(0, wo.auto_format(&steps, false, &msn, ss_.get(), true));
  EXPECT_TRUE(commands(0x2F).empty());
  EXPECT_FALSE(commands(0x2A).empty());
  // MODE SELECT page 20h carries the drive-verify flag.
  const auto pages = sim_->drive().observed().mode_pages_selected;
  ASSERT_TRUE(pages.count(0x20));
  EXPECT_EQ(1, pages.at(0x20)[11]);
  pxo_all_erase_info_t info{};
  sim_->service().clear_transcript();
  ASSERT_EQ(0, wo.all_erase(&info, true));
  EXPECT_TRUE(commands(0x2F).empty());
}

TEST_F(MediaSim, RejectedMediumSerialEndsFormatStrideAndErase) {
  // One serial is rejected for its leading dot, the other for a forbidden character. The cartridge
  // is readable; it is just its serial that stops the work.
  for (const char* serial : {".hidden", "A:B"}) {
    SCOPED_TRACE(serial);
    start(0xE1, 0x10000, serial);
    scsi_service_wo wo;
    wo.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
    std::uint32_t steps = 0;
    // Set to 1 so that the check below proves the call reset it.
    Boolean msn = 1;
    EXPECT_EQ(22, wo.auto_format(&steps, false, &msn, ss_.get(), false));
    EXPECT_EQ(0, msn);
    EXPECT_TRUE(commands(0x2A).empty());
    wo.set_StrideFormat_flag(true);
    msn = 1;
    // The three entry points report the same rejection differently: 22 from the format, -1 from
    // the stride format and 84 from the erase. None of them gets as far as a WRITE(10).
    EXPECT_EQ(-1, wo.auto_format_for_stride(&steps, true, &msn, ss_.get(), false));
    EXPECT_EQ(0, msn);
    pxo_all_erase_info_t info{};
    EXPECT_EQ(84, wo.all_erase(&info, false));
    EXPECT_TRUE(commands(0x2A).empty());
  }
}

TEST_F(MediaSim, FormatUnitLeavingABlankDiscIsAFailure) {
  start(0xE1);
  // The failing command alone does not decide the result. The format looks at the disc afterwards,
  // finds it still blank and gives 5; on a disc that is already formatted the same failure is
  // passed over.
  sim_->drive().add_fault(kelsim::command_fails(0x04, {0x05, 0x24, 0x00}));
  scsi_service_wo wo;
  wo.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
  std::uint32_t steps = 0;
  Boolean msn = 0;
  EXPECT_EQ(5, wo.auto_format(&steps, false, &msn, ss_.get(), false));
  EXPECT_TRUE(commands(0x2A).empty());
  EXPECT_EQ(5, wo.auto_format_for_stride(&steps, false, &msn, ss_.get(), false));
}

// A FORMAT UNIT whose connection the service dropped never reached the
// drive: the format fails as an outage at once, writes nothing and leaves
// the disc blank; once the service serves, the format is taken.
TEST_F(MediaSim, AFormatUnitThatNeverReachedTheDriveIsAnOutage) {
  for (const bool stride : {false, true}) {
    SCOPED_TRACE(stride ? "the stride format" : "the format");
    start(0xE1);
    kelsim::FaultRule drop = kelsim::drop_connection(0x04);
    // The connection is dropped for one FORMAT UNIT only, so the second call below reaches the
    // drive with the same service object.
    drop.times = 1;
    sim_->drive().add_fault(drop);
    scsi_service svc;
    svc.set_storage(ss_.get());
    svc.set_write_once(true);
    svc.wo().init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
    svc.wo().set_StrideFormat_flag(stride);
    Boolean known = 0;
    // An outage has its own code, apart from 5 for a drive that answered and left the disc blank,
    // and must not lead to an attempt at recovery on the disc.
    EXPECT_EQ(KEL_EOUTAGE, svc.auto_format_retry_wo(false, &known, ss_.get(), false));
    EXPECT_TRUE(commands(0x2A).empty());
    EXPECT_EQ(kelsim::DiscStatus::Blank, sim_->cartridge().disc(0).status);
    EXPECT_EQ(0, svc.auto_format_retry_wo(false, &known, ss_.get(), false));
    // Incomplete is the state of a disc that is formatted and can still be recorded.
    EXPECT_EQ(kelsim::DiscStatus::Incomplete, sim_->cartridge().disc(0).status);
  }
}

TEST_F(MediaSim, AlreadyFormattedDiscIsLeftAlone) {
  start(0xE1);
  scsi_service_wo wo;
  wo.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
  std::uint32_t steps = 0;
  Boolean msn = 0;
  ASSERT_EQ(0, wo.auto_format(&steps, false, &msn, ss_.get(), false));
  sim_->service().clear_transcript();
  // The second format reports success although it does nothing: the disc is recognised as
  // formatted before FORMAT UNIT or a write is sent.
  EXPECT_EQ(0, wo.auto_format(&steps, false, &msn, ss_.get(), false));
  EXPECT_TRUE(commands(0x2A).empty());
  EXPECT_TRUE(commands(0x04).empty());
}

TEST_F(MediaSim, ASectionThatNeverGetsWrittenEndsTheFormatAtOnce) {
  start(0xE1);
  // Any write that touches block 256, the place of the first anchor, fails without limit.
  sim_->drive().add_fault(kelsim::write_error(256, 256));
  scsi_service_wo wo;
  wo.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
  std::uint32_t steps = 0;
  Boolean msn = 0;
  EXPECT_NE(0, wo.auto_format(&steps, false, &msn, ss_.get(), false));
  const auto w = writes();
  // A section gets ten attempts at the same address. After the tenth the format gives up, so no
  // address above 256 appears and the counter stays at 31 or below.
  EXPECT_EQ(10, std::count(w.begin(), w.end(), 256u));
  for (auto lba : w) EXPECT_LE(lba, 256u);
  EXPECT_LE(steps, 31u);
}

TEST_F(MediaSim, ProgressCounterTellsWhereTheFormatStopped) {
  // A failure in the end area leaves the counter above 31.
  start(0xE1);
  // Placed after start(), because N_ belongs to the new disc and start() would have replaced the
  // drive together with the fault.
  sim_->drive().add_fault(kelsim::write_error(N_ - 32, N_ - 1));
  scsi_service_wo wo;
  wo.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
  std::uint32_t steps = 0;
  Boolean msn = 0;
  EXPECT_NE(0, wo.auto_format(&steps, false, &msn, ss_.get(), false));
  EXPECT_GT(steps, 31u);
  // A failed FORMAT UNIT on a disc whose track 1 is already past 4351 skips
  // both padding sections and counts 3 for each.
  start(0xE1);
  ASSERT_EQ(0, ss_->format_unit(fmt_list().data(), false));
  std::vector<std::uint8_t> zero(4352 * 2048, 0);
  ASSERT_EQ(0u, sim_->cartridge().write_blocks(0, 0, 4352, zero.data()));
  // The blocks were put on the cartridge directly, past the drive, so the next writable address
  // has to be moved by hand to match.
  sim_->cartridge().disc(0).tracks[0].nwa = 4352;
  // FORMAT UNIT fails, but the disc is already formatted, so the format goes on where track 1
  // stands.
  sim_->drive().add_fault(kelsim::command_fails(0x04, {0x05, 0x2C, 0x00}));
  sim_->service().clear_transcript();
  scsi_service_wo wo2;
  wo2.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
  ASSERT_EQ(0, wo2.auto_format(&steps, false, &msn, ss_.get(), false));
  const auto w = writes();
  // None of the padding starts may appear: the blocks below 4352 are already recorded and do not
  // need padding again.
  for (std::uint32_t pad : {32u, 64u, 224u, 320u + 32u, 4320u}) EXPECT_EQ(0, std::count(w.begin(), w.end(), pad)) << pad;
  check_volume(0, {288, 304, 320, N_ - 1}, false);
}

TEST_F(MediaSim, LastAreaIsReservedOnce) {
  for (const WoCase& c : kWoCases) {
    SCOPED_TRACE(c.type);
    start(c.type);
    // Formats the disc without building a volume, so the call under test finds one open track and
    // no end area.
    ASSERT_EQ(0, ss_->format_unit(fmt_list().data(), false));
    scsi_service_wo wo;
    wo.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
    // The first field is the tag serial number, found again in the anchor as 7. The track_reserved
    // field is filled by the call and tells the next one that track 2 exists.
    pxo_auto_format_last_info_t info{0x0007, 0, 0};
    ASSERT_EQ(0, wo.reserveTrackAndWriteLastAVDP(&info));
    EXPECT_EQ(1u, std::uint32_t{info.track_reserved});  // packed: compared by value
    // The second call succeeds and leaves one RESERVE TRACK (53h) in the transcript; reserving
    // again would ask for a track that is already there.
    ASSERT_EQ(0, wo.reserveTrackAndWriteLastAVDP(&info));
    EXPECT_EQ(1u, commands(0x53).size());
    auto last = block(0, N_ - 1);
    ASSERT_TRUE(tag_ok(last.data(), TAG_ID_AVDP));
    EXPECT_EQ(7, reinterpret_cast<const desc_tag*>(last.data())->serial_num);
    EXPECT_EQ(c.main, reinterpret_cast<const anchor_vdp*>(last.data())->main_vds_ex.loc);
  }
}

TEST_F(MediaSim, TrackPaddingAtItsLimitWritesNothing) {
  start(0xF1);
  ASSERT_EQ(0, ss_->format_unit(fmt_list().data(), false));
  scsi_service_wo wo;
  wo.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
  ASSERT_EQ(0, wo.autoFormatLOWInitTrack(1, 4352));
  // Padding goes out in writes of 32 blocks: 4352 / 32 = 136 commands, announced to the drive by a
  // single reservation of the whole range from 0.
  EXPECT_EQ(4352u / 32, commands(0x2A).size());
  ASSERT_EQ(1u, sim_->drive().observed().reserved_writes.size());
  EXPECT_EQ(std::make_pair(0u, 4352u), sim_->drive().observed().reserved_writes[0]);
  sim_->service().clear_transcript();
  // Track 1 now stands at the limit, so the same call has nothing left to write and reports
  // success.
  ASSERT_EQ(0, wo.autoFormatLOWInitTrack(1, 4352));
  EXPECT_TRUE(commands(0x2A).empty());
}

TEST_F(MediaSim, EraseOfAWrittenWriteOnceDiscLeavesAFreshEmptyVolume) {
  for (const WoCase& c : kWoCases) {
    SCOPED_TRACE(c.type);
    scsi_service_wo wo;
    format_slot0(wo, c.type);
    // format_slot0 uses ASSERT inside a helper; without this check the loop would go on with a
    // disc that was not formatted.
    if (HasFatalFailure()) return;
    // The volume was used: the last unique id is 500.
    auto& v = sim_->cartridge().attributes[0x1500].value;
    // The unique id is a big-endian number in the 1500h value; 01 F4 in bytes 62 and 63 is 500.
    // The erase continues from it, so the new integrity descriptor has 501.
    v[60] = 0, v[61] = 0, v[62] = 0x01, v[63] = 0xF4;
    const std::uint32_t nwa = sim_->cartridge().disc(0).tracks[0].nwa;
    sim_->service().clear_transcript();
    pxo_all_erase_info_t info{};
    ASSERT_EQ(0, wo.all_erase(&info, false));
    // Two areas may be written: the unrecorded part from the next writable address on, and the
    // descriptor area, where the sequences are replaced. For E1h that is blocks 288 to 351. The
    // recognition area and the anchor at 256 stay as they are.
    for (auto lba : writes()) EXPECT_TRUE(lba >= nwa || (lba >= c.main && lba < c.integrity + c.big)) << lba;
    auto lv = block(0, c.integrity);
    const auto* lvid = reinterpret_cast<const logvol_integrity_desc*>(lv.data());
    EXPECT_EQ(1u, lvid->integrity_type);
    EXPECT_EQ(501u, lvid->unique_id);
    check_volume(0, {c.main, c.reserve, c.integrity, N_ - 1}, false);
    // The metadata now lies behind the old one: its 32 blocks of content at
    // the NWA, its entries at the next NWA, past the padding of their
    // recording cluster.
    auto vds = block(0, c.main + 3);
    const auto* mp = reinterpret_cast<const part_map_metadata*>(vds.data() + sizeof(logvol_desc));
    // The content takes 32 blocks, but the entries start one recording unit later: nwa + 32 on E1h
    // and F1h, nwa + 128 on F2h.
    EXPECT_EQ(nwa + c.big - 4096, mp->file_loc);
    expect_udfinfo(0, {"integrity=closed", "vid=KELFS VOL01"});
    // The tag serial number was known from the format: no 0007h read.
    for (auto& e : commands(0x8C)) EXPECT_NE(0x0007, e.cdb[8] << 8 | e.cdb[9]);
    if (c.type == 0xF2) {
      const auto r = sim_->drive().observed().reserved_writes;
      // On F2h the descriptor area is announced to the drive in two pieces: both sequences
      // together, 256 blocks from 384, and the integrity sequence, 128 blocks from 640.
      EXPECT_NE(r.end(), std::find(r.begin(), r.end(), std::make_pair(384u, 256u)));
      EXPECT_NE(r.end(), std::find(r.begin(), r.end(), std::make_pair(640u, 128u)));
    }
  }
}

// The erase writes its new metadata only at a valid next writable address
// of track 1 that leaves 32 blocks before track 2; anything else is refused
// (5) before a block is written.
TEST_F(MediaSim, EraseRefusesAWriteAddressOutsideTrack1) {
  struct Row {
    const char* name;
    int nwa_from_track2;  // track 1's NWA relative to the start of track 2
    std::uint32_t nwa_absolute;  // or this NWA when not 0
  };
  const Row rows[] = {
      {"track 1 full: no valid NWA", 0, 0},
      {"less than 32 blocks left", -16, 0},
      {"inside the recognition area", 0, 100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    start(0xE1);
    scsi_service_wo wo;
    wo.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
    std::uint32_t steps = 0;
    Boolean msn = 0;
    ASSERT_EQ(0, wo.auto_format(&steps, false, &msn, ss_.get(), false));
    auto& tracks = sim_->cartridge().disc(0).tracks;
    ASSERT_EQ(2u, tracks.size());
    // An absolute address wins when given. Otherwise the address is counted from track 2: 0 puts
    // it at the very end of track 1, and -16 leaves 16 blocks where 32 are needed.
    tracks[0].nwa = r.nwa_absolute ? r.nwa_absolute : tracks[1].start + r.nwa_from_track2;
    // The storage object may still hold the track data from the format; it must read the changed
    // address from the drive.
    ss_->scsi_cache_clear();
    sim_->service().clear_transcript();
    pxo_all_erase_info_t info{};
    EXPECT_EQ(5, wo.all_erase(&info, false));
    EXPECT_TRUE(writes().empty());
  }
}

// A caller's NWA for the rewritable erase must leave the recognition area,
// the first anchor and the end area alone.
TEST_F(MediaSim, RewritableEraseRefusesAnNwaOutsideTheVolumeArea) {
  start(0xE2);
  scsi_service_re re;
  re.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
  Boolean ok = 0;
  bool wrote = false;
  ASSERT_EQ(0, re.auto_format(false, &ok, ss_.get(), false, &wrote, false));
  // Values on both sides of the allowed range, 4352 to N - 352. The upper limit leaves two
  // metadata sections of 32 blocks before the 288 blocks at the end. 0xFFFFFFFF would wrap around
  // as soon as a section length is added.
  for (std::uint32_t nwa : {0u, 4351u, N_ - 352 + 1, N_ - 32, 0xFFFFFFFFu}) {
    SCOPED_TRACE(nwa);
    sim_->service().clear_transcript();
    pxo_all_erase_info_t info{};
    EXPECT_EQ(22, re.all_erase(&info, nwa, false));
    EXPECT_TRUE(writes().empty());
  }
  // The refused calls have not moved the service's own address: it still points behind the
  // metadata of the format, 4352 + 64 = 4416.
  EXPECT_EQ(4416u, re.get_nwa());
}

TEST_F(MediaSim, EraseStopsWhenTheNewMetadataNeverGetsWritten) {
  start(0xE1);
  scsi_service_wo wo;
  wo.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
  std::uint32_t steps = 0;
  Boolean msn = 0;
  ASSERT_EQ(0, wo.auto_format(&steps, false, &msn, ss_.get(), false));
  // The main descriptor sequence as the format left it, kept to show that the failed erase did not
  // touch it.
  const auto before = block(0, 288, 16);
  const std::uint32_t nwa = sim_->cartridge().disc(0).tracks[0].nwa;
  // The fault covers a long range from the next writable address on, so moving a retry further
  // along within it does not help either.
  sim_->drive().add_fault(kelsim::write_error(nwa, N_ - 1024));
  sim_->service().clear_transcript();
  pxo_all_erase_info_t info{};
  EXPECT_NE(0, wo.all_erase(&info, false));
  // The old sequences still point at the old, intact metadata.
  EXPECT_EQ(before, block(0, 288, 16));
  // The new metadata comes first and the descriptors last. Since the metadata failed, nothing
  // below the old write address was written, and the volume found afterwards is still the
  // formatted one.
  for (auto lba : writes()) EXPECT_GE(lba, nwa);
  check_volume(0, {288, 304, 320, N_ - 1}, false);
}

TEST_F(MediaSim, FailingClockEndsFormatAndErase) {
  start(0xE1);
  // The clock is read before the disc is changed, so both calls give -1 without a single write.
  // TearDown() puts the normal clock back.
  media::set_time_source(broken_clock);
  scsi_service_wo wo;
  wo.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
  std::uint32_t steps = 0;
  Boolean msn = 0;
  EXPECT_EQ(-1, wo.auto_format(&steps, false, &msn, ss_.get(), false));
  pxo_all_erase_info_t info{};
  EXPECT_EQ(-1, wo.all_erase(&info, false));
  EXPECT_TRUE(commands(0x2A).empty());
}

// ---------------------------------------------------------------- rewritable

TEST_F(MediaSim, RewritableFormatOfSlot0AndOfALaterSlot) {
  for (int slot : {0, 4}) {
    SCOPED_TRACE(slot);
    start(0xE2, 0x10000, "SER-0001", static_cast<std::uint8_t>(slot));
    scsi_service_re re;
    re.init(ss_.get(), static_cast<std::uint8_t>(slot), 0xFFFF, stamp_, &cache_);
    Boolean ok = 0;
    bool wrote = false;
    ASSERT_EQ(0, re.auto_format(false, &ok, ss_.get(), false, &wrote, false));
    EXPECT_EQ(1, ok);
    EXPECT_TRUE(wrote);
    // The order matters: metadata content and entries, the integrity sequence, the reserve
    // sequence with the last anchor, the main sequence with the first anchor, and the recognition
    // sequence at block 0 last. A format that is cut short therefore leaves no descriptor pointing
    // at something unwritten.
    EXPECT_EQ((std::vector<std::uint32_t>{4352, 4384, 320, N_ - 32, 256, 0}), writes());
    // The next free block follows the two metadata sections of 32 blocks: 4352 + 32 + 32.
    EXPECT_EQ(4416u, re.get_nwa());
    check_volume(slot, {272, N_ - 32, 320, N_ - 1}, true);
    auto pd = block(slot, 274);
    EXPECT_EQ(N_ - 4384, reinterpret_cast<const part_desc*>(pd.data())->part_len);
    auto vds = block(slot, 275);
    const auto* mp = reinterpret_cast<const part_map_metadata*>(vds.data() + sizeof(logvol_desc));
    // The entries were written at 4384 and 4400, which are 288 and 304 when counted from the
    // partition start at 4096.
    EXPECT_EQ(288u, mp->file_loc);
    EXPECT_EQ(304u, mp->mirror_file_loc);
    EXPECT_EQ(0xFFFFFFFFu, mp->bitmap_file_loc);
    const auto* a = attribute(0x1500);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(scsi_service_cm::calculate_crc(const_cast<std::uint8_t*>(a->value.data()), 126),
              static_cast<std::uint16_t>(a->value[126] << 8 | a->value[127]));
    char vid[32];
    std::snprintf(vid, sizeof(vid), "vid=KELFS VOL%02d", slot + 1);
    // The revision shown is 2.50 on rewritable media, where the write-once format gives 2.60.
    expect_udfinfo(slot, {vid, "label=SER-0001", "integrity=opened", "udfwriterev=2.50",
                          "start=256, blocks=1, type=ANCHOR"});
  }
}

TEST_F(MediaSim, RewritableDriveVerifyAndStrideFormat) {
  start(0xE2);
  scsi_service_re re;
  re.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
  Boolean ok = 0;
  bool wrote = false;
  ASSERT_EQ(0, re.auto_format(false, &ok, ss_.get(), false, &wrote, true));
  EXPECT_TRUE(commands(0x2F).empty());
  const auto pages = sim_->drive().observed().mode_pages_selected;
  ASSERT_TRUE(pages.count(0x20));
  EXPECT_EQ(1, pages.at(0x20)[11]);
  EXPECT_EQ(1, pages.at(0x20)[10]);
  // A stride-formatted disc is formatted but not written.
  start(0xE2);
  scsi_service_re re2;
  re2.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
  re2.set_StrideFormat_flag(true);
  sim_->cartridge().attributes[0x1500] = {0, std::vector<std::uint8_t>(128, 0)};
  // In stride mode the disc gets its FORMAT UNIT and nothing more; the volume itself is not
  // written at this point.
  ASSERT_EQ(0, re2.auto_format(false, &ok, ss_.get(), false, &wrote, false));
  EXPECT_TRUE(commands(0x2A).empty());
  EXPECT_EQ(1u, commands(0x04).size());
}

// Every kind of rejected serial is "invalid" (22) to the caller of the format
// and of the erase, never the checker's own code (1-4), which a mount would
// pass up as EPERM, ENOENT, ESRCH or EINTR.
TEST_F(MediaSim, RewritableRejectedSerialEndsFormatAndEraseWithInvalid) {
  // The serials cover the checker's codes 1, 3 and 4, and all have to come out as the same 22.
  for (const char* serial : {".hidden", "BAD\x01", "BAD|SERIAL", "A:B"}) {
    SCOPED_TRACE(serial);
    start(0xE2, 0x10000, serial);
    scsi_service_re re;
    re.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
    // Starts as 1 so that a call that forgets to clear it is noticed; the same idea as msn in the
    // write-once test.
    Boolean ok = 1;
    bool wrote = false;
    EXPECT_EQ(22, re.auto_format(false, &ok, ss_.get(), false, &wrote, false));
    EXPECT_EQ(0, ok);
    EXPECT_FALSE(wrote);
    sim_->cartridge().attributes[0x1500] = {0, std::vector<std::uint8_t>(128, 0)};
    pxo_all_erase_info_t info{};
    EXPECT_EQ(22, re.all_erase(&info, 6000, false));
    EXPECT_TRUE(commands(0x2A).empty());
  }
}

TEST_F(MediaSim, RewritableEraseWritesAClosedEmptyVolumeAndLeavesTheStartAlone) {
  start(0xE2);
  scsi_service_re re;
  re.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
  Boolean ok = 0;
  bool wrote = false;
  ASSERT_EQ(0, re.auto_format(false, &ok, ss_.get(), false, &wrote, false));
  auto& v = sim_->cartridge().attributes[0x1500].value;
  // The last unique id is 99, so the volume written by the erase has to carry 100.
  v[60] = 0, v[61] = 0, v[62] = 0, v[63] = 99;
  sim_->service().clear_transcript();
  pxo_all_erase_info_t info{};
  ASSERT_EQ(0, re.all_erase(&info, 6000, false));
  // The same order as in a format, starting at the caller's address, but without block 0: the
  // recognition sequence is still valid and is not written again. No FORMAT UNIT is sent either.
  EXPECT_EQ((std::vector<std::uint32_t>{6000, 6032, 320, N_ - 32, 256}), writes());
  EXPECT_TRUE(commands(0x04).empty());
  const auto* lvid = reinterpret_cast<const logvol_integrity_desc*>(block(0, 320).data());
  auto lv = block(0, 320);
  lvid = reinterpret_cast<const logvol_integrity_desc*>(lv.data());
  EXPECT_EQ(1u, lvid->integrity_type);
  EXPECT_EQ(100u, lvid->unique_id);
  check_volume(0, {272, N_ - 32, 320, N_ - 1}, true);
  auto vds = block(0, 275);
  // The metadata entries follow the 32 blocks of content at 6000, which puts them at 6032.
  EXPECT_EQ(6032u - 4096, reinterpret_cast<const part_map_metadata*>(vds.data() + sizeof(logvol_desc))->file_loc);
  expect_udfinfo(0, {"integrity=closed"});
}

TEST_F(MediaSim, DescriptorAreasAreErasedAndReformatFollowsTheFlag) {
  start(0xE2);
  scsi_service_re re;
  re.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
  Boolean ok = 0;
  bool wrote = false;
  ASSERT_EQ(0, re.auto_format(false, &ok, ss_.get(), false, &wrote, false));
  // Clears three areas of 32 blocks: the recognition sequence, the first anchor with the main
  // sequence, and the end of the disc. The metadata at 4352 stays, but nothing leads to it any
  // more.
  ASSERT_EQ(0, re.EraseDescriptorData());
  const std::vector<std::uint8_t> zero(32 * 2048, 0);
  EXPECT_EQ(zero, block(0, 0, 32));
  EXPECT_EQ(zero, block(0, 256, 32));
  EXPECT_EQ(zero, block(0, N_ - 32, 32));
  EXPECT_NE(zero, block(0, 4352, 32));
  // Without the reformat flag the call refuses with -1, even though the descriptors have just been
  // erased.
  EXPECT_EQ(-1, re.reFormat(nullptr, ss_.get()));
  // With "RE Reformat" set the medium properties are determined again.
  ss_->set_reformat_flg(1);
  sim_->service().clear_transcript();
  EXPECT_EQ(0, re.reFormat(nullptr, ss_.get()));
  EXPECT_FALSE(commands().empty());
  // The service passes the flag on to the storage object, so both views of it have to change
  // together.
  re.set_format_flg(true);
  EXPECT_EQ(1u, ss_->get_reformat_flg());
  EXPECT_TRUE(re.get_reformat_flag());
  re.set_format_flg(false);
  EXPECT_EQ(0u, ss_->get_reformat_flg());
}

TEST_F(MediaSim, RewritableSectionThatNeverGetsWrittenEndsTheFormat) {
  start(0xE2);
  sim_->drive().add_fault(kelsim::write_error(320, 320));
  scsi_service_re re;
  re.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
  Boolean ok = 0;
  bool wrote = false;
  EXPECT_NE(0, re.auto_format(false, &ok, ss_.get(), false, &wrote, false));
  const auto w = writes();
  // Block 320 is tried ten times. The first anchor and the recognition sequence come later in the
  // order and are therefore not written, so the disc does not look like a finished volume.
  EXPECT_EQ(10, std::count(w.begin(), w.end(), 320u));
  EXPECT_EQ(0, std::count(w.begin(), w.end(), 256u));
  EXPECT_EQ(0, std::count(w.begin(), w.end(), 0u));
}

TEST_F(MediaSim, RewritableVerifyFailureMovesTheMetadataPastTheBadArea) {
  start(0xE2);
  kelsim::FaultRule f = kelsim::command_fails(0x2F, {0x03, 0x11, 0x00});
  // The fault hits one VERIFY that starts at 4352, the first attempt at the metadata content.
  f.first_lba = 4352;
  f.last_lba = 4352;
  f.times = 1;
  sim_->drive().add_fault(f);
  scsi_service_re re;
  re.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
  Boolean ok = 0;
  bool wrote = false;
  ASSERT_EQ(0, re.auto_format(false, &ok, ss_.get(), false, &wrote, false));
  // The content moves 32 blocks on, from 4352 to 4384, and the entries follow at 4416 instead of
  // 4384. All later sections keep their fixed addresses.
  EXPECT_EQ((std::vector<std::uint32_t>{4352, 4384, 4416, 320, N_ - 32, 256, 0}), writes());
  auto vds = block(0, 275);
  const auto* mp = reinterpret_cast<const part_map_metadata*>(vds.data() + sizeof(logvol_desc));
  EXPECT_EQ(4416u - 4096u, mp->file_loc);
  EXPECT_EQ(4416u - 4080u, mp->mirror_file_loc);
  auto fe = block(0, 4416);
  // The file entry has to follow the move as well: its extent points at the content in block 4384,
  // not at the failed area.
  EXPECT_EQ(4384u - 4096u, reinterpret_cast<const short_ad*>(fe.data() + sizeof(extended_file_entry))->pos);
  check_volume(0, {272, N_ - 32, 320, N_ - 1}, true);
}

// Ten failed VERIFYs of the metadata content (03/11/00, the drive cannot read
// it back): the format and the erase fail with the VERIFY's error and write
// nothing after that section, so no descriptor points at the unverified
// blocks. The volume a failed erase leaves is the one before it; an erase
// without the fault then writes a good one.
TEST_F(MediaSim, RewritableTenthVerifyFailureFailsFormatAndErase) {
  start(0xE2);
  kelsim::FaultRule f = kelsim::command_fails(0x2F, {0x03, 0x11, 0x00});
  // Exactly as many failures as there are attempts; with nine the tenth attempt would succeed.
  f.times = 10;
  const int id = sim_->drive().add_fault(f);
  scsi_service_re re;
  re.init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
  Boolean ok = 0;
  bool wrote = false;
  EXPECT_EQ(5, re.auto_format(false, &ok, ss_.get(), false, &wrote, false));
  EXPECT_EQ(10, sim_->drive().fault_fired(id));
  std::vector<std::uint32_t> tries;
  // On rewritable media each failed VERIFY moves the next attempt 32 blocks further, so the ten
  // writes run from 4352 to 4640.
  for (std::uint32_t i = 0; i < 10; ++i) tries.push_back(4352u + 32u * i);
  EXPECT_EQ(tries, writes()) << "only the ten tries of the metadata content";
  EXPECT_TRUE(fakelog::contains("retry NG. retry_count=10 err(5)"));

  sim_->drive().clear_faults();
  ASSERT_EQ(0, re.auto_format(false, &ok, ss_.get(), false, &wrote, false));
  check_volume(0, {272, N_ - 32, 320, N_ - 1}, true);
  // The first 512 blocks include the recognition sequence, the first anchor, the main sequence and
  // the integrity sequence; together with the last 32 blocks these are all the descriptors of the
  // volume.
  const std::vector<std::uint8_t> formatted = block(0, 0, 512), end_area = block(0, N_ - 32, 32);

  // The fault was cleared above and is added again, with its own number, so its count of ten
  // starts anew for the erase.
  const int erase_id = sim_->drive().add_fault(f);
  sim_->service().clear_transcript();
  pxo_all_erase_info_t info{};
  EXPECT_EQ(5, re.all_erase(&info, 6000, false));
  EXPECT_EQ(10, sim_->drive().fault_fired(erase_id));
  tries.clear();
  for (std::uint32_t i = 0; i < 10; ++i) tries.push_back(6000u + 32u * i);
  EXPECT_EQ(tries, writes());
  EXPECT_EQ(formatted, block(0, 0, 512)) << "the descriptors of the format are untouched";
  EXPECT_EQ(end_area, block(0, N_ - 32, 32));
  // Still the open volume of the format. An erase that had gone through would show it as closed.
  expect_udfinfo(0, {"integrity=opened"});

  sim_->drive().clear_faults();
  sim_->service().clear_transcript();
  ASSERT_EQ(0, re.all_erase(&info, 6000, false));
  EXPECT_EQ((std::vector<std::uint32_t>{6000, 6032, 320, N_ - 32, 256}), writes());
  auto vds = block(0, 275);
  EXPECT_EQ(6032u - 4096u, reinterpret_cast<const part_map_metadata*>(vds.data() + sizeof(logvol_desc))->file_loc);
  expect_udfinfo(0, {"integrity=closed"});
}

// The two recoveries of a failed format. Once track 2 is reserved, a
// failure of the last anchor (N - 32) is mended by writing the end area
// again, whether the drive verifies (no VERIFY counted) or not: the 288
// blocks before the end, then the area of the last anchor; no second
// FORMAT UNIT or RESERVE TRACK.
TEST_F(MediaSim, RecoveryAfterAFailureInTheEndAreaRewritesOnlyTheEndArea) {
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "drive verify" : "host verify");
    start(0xE1);
    kelsim::FaultRule f = kelsim::write_error(N_ - 32, N_ - 1);
    f.times = 10;  // every attempt of the format's last anchor
    // The fault ends after ten failures, the attempts of the format itself, so the recovery that
    // follows in the same call can write these blocks.
    sim_->drive().add_fault(f);
    scsi_service svc;
    svc.set_storage(ss_.get());
    svc.set_write_once(true);
    svc.wo().init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
    Boolean known = 0;
    ASSERT_EQ(0, svc.auto_format_retry_wo(false, &known, ss_.get(), verify));
    EXPECT_EQ(1, known);
    // The service notes that it formatted the disc itself, also when the recovery was needed to
    // finish.
    EXPECT_TRUE(svc.wo().get_AutoFormatted_flag());
    EXPECT_EQ(1u, commands(0x04).size());  // formatted once
    EXPECT_EQ(1u, commands(0x53).size());  // track 2 reserved once
    // VERIFY commands are absent exactly when the drive does the verifying.
    EXPECT_EQ(verify, commands(0x2F).empty());
    const auto w = writes();
    // The tenth attempt at N - 32 is nine entries after the first one. What follows it in the list
    // comes from the recovery.
    const auto tenth = std::find(w.begin(), w.end(), N_ - 32) + 9;
    ASSERT_LT(tenth - w.begin(), static_cast<long>(w.size()));
    std::vector<std::uint32_t> want;
    // Nine writes of 32 blocks cover the 288 blocks, the last of them starting at N - 32. The
    // anchor area is then written once more with the anchor in it, so N - 32 appears twice in the
    // expected list.
    for (std::uint32_t k = 0; k < 9; ++k) want.push_back(N_ - 288 + 32 * k);
    want.push_back(N_ - 32);
    EXPECT_EQ(want, std::vector<std::uint32_t>(tenth + 1, w.end()));
    auto last = block(0, N_ - 1);
    ASSERT_TRUE(tag_ok(last.data(), TAG_ID_AVDP));
    check_volume(0, {288, 304, 320, N_ - 1}, false);
  }
}

TEST_F(MediaSim, RecoveryAfterAnEarlyFailurePadsTrack1AndFormatsAgain) {
  start(0xE1);
  kelsim::FaultRule f = kelsim::write_error(256, 256);
  f.times = 10;  // every attempt of the first anchor
  sim_->drive().add_fault(f);
  scsi_service svc;
  svc.set_storage(ss_.get());
  svc.set_write_once(true);
  svc.wo().init(ss_.get(), 0, 0xFFFF, stamp_, &cache_);
  Boolean known = 0;
  ASSERT_EQ(0, svc.auto_format_retry_wo(false, &known, ss_.get(), false));
  EXPECT_EQ(1u, commands(0x04).size());  // the second attempt skips FORMAT UNIT
  const auto w = writes();
  // Track 1 was padded from its NWA (256) up to 4352 between the attempts.
  auto at = [&](std::uint32_t lba) { return std::find(w.begin(), w.end(), lba) - w.begin(); };
  EXPECT_LT(at(4320), at(4352));
  // The metadata of the second attempt follows the padding at once.
  EXPECT_EQ(4416u, sim_->cartridge().disc(0).tracks[0].nwa);
  check_volume(0, {288, 304, 320, N_ - 1}, false);
  expect_udfinfo(0, {"vid=KELFS VOL01"});
}

// ---------------------------------------------------------------- what track 1 of a write-once disc holds

// Slot 1 holds the first `blocks` blocks of the complete format of slot 0,
// recorded on a formatted one-track disc, changed by `change` when given.
// Only this system's format cut short may be formatted again; a disc with
// any block another program recorded (or one of this system's changed) is
// reported formatted and foreign, and neither format writes to it: no
// FORMAT UNIT, WRITE, reservation or track, and no padding between the
// two attempts of the automatic format.
TEST_F(MediaSim, OnlyTheSystemsOwnFormatCutShortIsFormattedAgain) {
  using Image = std::vector<std::uint8_t>;
  struct Row {
    const char* what;
    std::uint32_t blocks;  // 0xFFFFFFFF: the whole of track 1
    std::function<void(Image&, const WoCase&)> change;
    bool own;
  };
  // Turns a block number of the disc into a pointer into the image; the image has to reach that
  // far.
  auto at = [](Image& m, std::uint32_t lsn) { return m.data() + std::size_t{lsn} * 2048; };
  auto retag = [&](Image& m, std::uint32_t lsn) {
    // Called after a descriptor is changed on purpose. With a valid CRC and checksum the disc can
    // be rejected just for what the descriptor says, not for being damaged.
    scsi_service_cm::CalcDescriptorCRCAndChecksum(at(m, lsn), 512);
  };
  const std::uint32_t kWhole = 0xFFFFFFFFu;
  const Row rows[] = {
      {"formatted, nothing recorded", 0, {}, true},
      {"the recognition sequence", 32, {}, true},
      {"up to the first anchor", 257, {}, true},
      {"the format area, descriptors not yet written", 4352,
       [&](Image& m, const WoCase& c) {
         // Zeros in the place of all three sequences give the state of a format that stopped
         // before its descriptors were written, which still counts as the system's own.
         for (std::uint32_t b : {c.main, c.reserve, c.integrity}) std::memset(at(m, b), 0, 16 * 2048);
       },
       true},
      {"the format area", 4352, {}, true},
      {"the whole first track", kWhole, {}, true},
      {"a byte before the recognition sequence", kWhole, [&](Image& m, const WoCase&) { at(m, 3)[9] = 1; }, false},
      {"another recognition sequence", kWhole,
       [&](Image& m, const WoCase&) { std::memcpy(at(m, 16) + 1, "CD001", 5); }, false},
      {"a byte of the padding", kWhole, [&](Image& m, const WoCase&) { at(m, 100)[2047] = 0x5A; }, false},
      {"a byte past the descriptor areas", kWhole, [&](Image& m, const WoCase&) { at(m, 4000)[0] = 1; }, false},
      {"an anchor naming other sequences", kWhole,
       [&](Image& m, const WoCase&) {
         // Bytes 20 to 23 of the anchor are the little-endian address of the main sequence. 96 and
         // 0 in the low two bytes make it name block 96.
         at(m, 256)[20] = 96;
         at(m, 256)[21] = 0;
         retag(m, 256);
       },
       false},
      {"a sequence of another implementation", kWhole,
       [&](Image& m, const WoCase& c) {
         // The identifier text begins one byte into the field, behind the flags byte.
         std::memcpy(at(m, c.main) + offsetof(pri_vol_desc, imp_id) + 1, "*Other", 6);
         retag(m, c.main);
       },
       false},
      {"a descriptor whose CRC fails", kWhole, [&](Image& m, const WoCase& c) { at(m, c.main + 3)[300] ^= 1; },
       false},
  };
  for (const WoCase& c : kWoCases) {
    scsi_service_wo full;
    format_slot0(full, c.type);
    if (HasFatalFailure()) return;
    std::uint32_t steps = 0;
    Boolean msn = 0;
    // The next writable address of track 1 is also the number of blocks recorded in it, and so the
    // size of the pattern taken from slot 0.
    const std::uint32_t track1 = sim_->cartridge().disc(0).tracks[0].nwa;
    const Image format = block(0, 0, track1);
    for (const Row& r : rows) {
      SCOPED_TRACE(std::to_string(c.type) + ": " + r.what);
      const std::uint32_t blocks = r.blocks == kWhole ? track1 : r.blocks;
      // A format cut short is a prefix of the complete one, because track 1 is recorded from block
      // 0 upwards.
      Image image(format.begin(), format.begin() + std::size_t{blocks} * 2048);
      if (r.change) r.change(image, c);
      kelsim::Disc& d = sim_->cartridge().disc(1);
      d.formatted = true;
      d.status = kelsim::DiscStatus::Incomplete;
      // A single open track over the whole disc, with nothing recorded in it yet: the state right
      // after FORMAT UNIT. The image is then recorded into this track.
      d.tracks = {kelsim::Track{0, N_, 0, false, false}};
      if (blocks) kel_test::record_blocks(sim_->cartridge(), 1, 0, blocks, image.data());
      if (HasFatalFailure()) return;
      load(1);
      sim_->service().clear_transcript();
      scsi_service svc;
      svc.set_storage(ss_.get());
      svc.set_write_once(true);
      svc.wo().init(ss_.get(), 1, 0xFFFF, stamp_, &cache_);
      // The outputs start with the opposite of what is expected, so a call that succeeds without
      // setting them fails the test.
      bool own = !r.own, formatted = r.own, caperr = false, foreign = r.own;
      ASSERT_EQ(0, svc.wo().track1_holds_own_format(&own));
      EXPECT_EQ(r.own, own);
      ASSERT_EQ(0, svc.isFormatted(&formatted, &caperr, &foreign));
      EXPECT_EQ(!r.own, formatted);
      EXPECT_EQ(!r.own, foreign);
      // The system's own discs are not formatted here; the rest of the loop is about the foreign
      // ones, which have to be refused.
      if (r.own) continue;
      Boolean known = 0;
      // The automatic format would pad track 1 between its two attempts, so the refusal (95) has
      // to come before that recovery begins.
      EXPECT_EQ(95, svc.auto_format_retry_wo(false, &known, ss_.get(), false)) << "automatic format";
      // Both values of the skip argument are tried on the stride and the full format, since
      // neither may get around the check of track 1.
      for (bool skip : {false, true}) {
        svc.wo().set_StrideFormat_flag(true);
        EXPECT_EQ(95, svc.wo().auto_format_for_stride(&steps, skip, &msn, ss_.get(), false)) << "stride " << skip;
        svc.wo().set_StrideFormat_flag(false);
        EXPECT_EQ(95, svc.wo().auto_format(&steps, skip, &msn, ss_.get(), false)) << "format " << skip;
        EXPECT_TRUE(svc.wo().disc_refused());
      }
      for (int op : {0x04, 0x2A, 0x53, 0x5B, 0xD2}) EXPECT_TRUE(commands(op).empty()) << std::hex << op;
      EXPECT_EQ(1u, sim_->cartridge().disc(1).tracks.size());
      // The write address is where the image ended, so not even padding was added to the foreign
      // disc.
      EXPECT_EQ(blocks, sim_->cartridge().disc(1).tracks[0].nwa);
      EXPECT_TRUE(block(1, 0, blocks) == image) << "the disc is left as it was";
    }
  }
}

// ---------------------------------------------------------------- first use

TEST_F(MediaSim, FirstUseThroughMountForLastSlotFormatsSlot0) {
  struct Row {
    std::uint8_t type;
    Layout layout;
    bool rewritable;
  };
  // Runs all four medium types twice, with verification by the host and then by the drive.
  for (int verify = 0; verify < 2; ++verify) {
    const std::uint32_t n = 0x10000;  // the disc size start() gives
    const Row rows[] = {
        {0xE1, {288, 304, 320, n - 1}, false},
        {0xF1, {288, 304, 320, n - 1}, false},
        {0xF2, {384, 512, 640, n - 1}, false},
        {0xE2, {272, n - 32, 320, n - 1}, true},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(r.type);
      start(r.type);
      // The mount goes through the global client object, which has a storage object of its own. It
      // is therefore set up the same way as the one in start().
      pclient_if = new client_if();
      pclient_if->storage()->set_device_number("sg0");
      pclient_if->storage()->set_device_name("/dev/sg-no-such-device");
      ASSERT_EQ(0, pclient_if->storage()->init());
      sim_->service().clear_transcript();
      // EXPECT and not ASSERT, so that a failed mount still reaches the removal of the global
      // client below.
      EXPECT_EQ(0, pclient_if->MountForLastSlot(verify != 0));
      clientif_delete();
      pclient_if = nullptr;
      // The volume is checked on the cartridge after the client is gone, so the result rests on
      // what was recorded and not on anything the client still holds.
      check_volume(0, r.layout, r.rewritable);
      if (verify) {
        EXPECT_TRUE(commands(0x2F).empty());
      }
      expect_udfinfo(0, {"vid=KELFS VOL01", "label=SER-0001", "integrity=opened"});
    }
  }
}

}  // namespace

// Flush of the volume descriptor sequence and the link state on the real
// volume routines over the simulated drive: the disc change, the drive's
// cache sync and verify after each write, and the metadata file position
// kept in the cartridge memory.
#include "engine/udf/real_support.h"

#include "kelvfs/mdcudfsr_cm.h"
#include "sim/harness.h"
#include "udf/udf_anchor_vds.h"
#include "udf/udf_mount.h"
#include "udf/udf_rewritable.h"
#include "udf/udf_tag.h"
#include "udf/udf_vds_flush.h"
#include "udf/udf_vds_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using namespace udf_real;
using udf_test::MediumClass;

// The tests flush, link or unlink the descriptor sequence of a freshly mounted volume and judge
// the result from the sectors on the disc, the order of the drive's commands and the log. The
// mount record in memory supplies what is written, so a test changes fields through m() and
// flushes to see them reach the disc. On the write-once volume the two copies start at blocks 288
// and 304, 16 sectors each. The logical volume descriptor is the fourth sector of a copy, which is
// why the tests read blocks 291 and 307.
class RealFlush : public ::testing::Test {
 protected:
  void SetUp() override { load(MediumClass::WriteOnce); }
  void load(MediumClass cls) {
    // The old volume goes before the new one is built, so that two simulated drives with their
    // clock scopes never exist at once. Pointers taken from m() before a load() are dead after it.
    v.reset();
    v = std::make_unique<RealVolume>(cls);
    v->mount();
  }
  mdcudfsr_mount* m() { return v->m(); }
  // The mount's copy of the cartridge memory names another place than the
  // metadata file's (as a flush whose write of the memory was cut leaves
  // it; the mount brought it up to date).
  void make_memory_stale() {
    // ASSERT_EQ leaves the function with a plain return, so this helper has to stay void.
    std::vector<uint8_t> r(MDCUDFSR_CM_RECORD_SIZE);
    ASSERT_EQ(mdcudfsr_read_attribute(m(), r.data(), MDCUDFSR_CM_RECORD_SIZE, 0, 0, nullptr, 0), 0);
    std::memset(r.data() + kAttributeVuviOffset, 0, 4);
    // The update bit is set only around the copy into the mount's record and taken back
    // afterwards. The mount then holds a zeroed position without an update marked as pending, and
    // an unlink has a reason to write the attribute again.
    m()->attr_update_mask |= ATTRIBUTE_UPDATE_1500H;
    mdcudfsr_update_cm_cache_data(m(), r.data());
    m()->attr_update_mask &= ~ATTRIBUTE_UPDATE_1500H;
  }
  // The partition maps start at byte 440 of the logical volume descriptor and the metadata map is
  // the first of them. The sector returned by read() is a temporary, but it lives until the end of
  // the memcpy statement.
  part_map_metadata map_on_disc(uint32_t lvd_lsn) {
    part_map_metadata pm;
    std::memcpy(&pm, v->read(lvd_lsn).data() + 440, sizeof pm);
    return pm;
  }
  // A copy is valid when its six descriptors stand in this order in consecutive sectors, each tag
  // names the block it was read from, and both the tag checksum and the descriptor CRC hold. The
  // location test catches a copy written with the other copy's tags: the descriptor at 304 must
  // say 304, not 288.
  bool copy_valid(uint32_t loc) {
    const uint16_t ids[] = {1, 4, 5, 6, 7, 8};
    const std::vector<uint8_t> copy = v->read(loc, 6);
    for (uint32_t i = 0; i < 6; ++i) {
      const uint8_t* d = copy.data() + i * kSector;
      desc_tag t;
      std::memcpy(&t, d, sizeof t);
      if (t.id != ids[i] || t.tag_loc != loc + i) return false;
      if (!mdcudfsr_check_udf_tag_checksum(d) || !mdcudfsr_check_udf_tag_crc(d, kSector)) return false;
    }
    return true;
  }
  // The write, sync, verify, reserve and load commands in order.
  std::vector<uint8_t> steps() {
    std::vector<uint8_t> out;
    // Consecutive writes count as one step, because the number of commands a transfer is split
    // into does not matter here. The other commands are kept one by one. Write, write, sync,
    // verify thus gives write, sync, verify, and other commands between two writes do not split
    // the run.
    for (const Command& c : v->commands())
      if (c.op == kWrite10 || c.op == kSyncCache || c.op == kVerify10 || c.op == kReserve || c.op == kLoad)
        if (out.empty() || out.back() != c.op || c.op != kWrite10) out.push_back(c.op);
    return out;
  }
  // (first, last + 1) of the blocks the commands with `op` covered.
  std::pair<uint32_t, uint32_t> span(uint8_t op) {
    // With no matching command the result is (0xFFFFFFFF, 0), which equals no real range. Only the
    // outer bounds are kept, so a gap between two commands does not show, and commands that failed
    // count as well.
    uint32_t lo = 0xFFFFFFFFu, hi = 0;
    for (const Command& c : v->commands())
      if (c.op == op) {
        lo = std::min(lo, c.lba);
        hi = std::max(hi, c.lba + c.blocks);
      }
    return {lo, hi};
  }
  std::unique_ptr<RealVolume> v;
};

TEST_F(RealFlush, WritesBothCopiesInOneImageThenSyncsAndVerifies) {
  uint32_t skipped = 0;
  EXPECT_EQ(mdcudfsr_flush_vds(m(), &skipped, nullptr, 0), 0);
  EXPECT_EQ(skipped, 0u);
  EXPECT_EQ(steps(), (std::vector<uint8_t>{kWrite10, kSyncCache, kVerify10}))
      << "the last written slot is loaded: no disc change";
  // Both copies go out as one range of 32 blocks: 288 to 303 for the main one and 304 to 319 for
  // the reserve one.
  EXPECT_EQ(span(kWrite10), std::make_pair(288u, 320u));
  EXPECT_EQ(span(kVerify10), std::make_pair(288u, 320u));
  EXPECT_TRUE(copy_valid(288));
  EXPECT_TRUE(copy_valid(304));
  logvol_desc lvd;
  std::memcpy(&lvd, v->read(291).data(), sizeof lvd);
  EXPECT_EQ(lvd.n_pm, 2u);
  // The metadata map takes 64 bytes and the type 1 map 6, which makes 70. The descriptor then ends
  // at 440 + 70 = 510, and its CRC covers everything after the 16-byte tag.
  EXPECT_EQ(lvd.mt_l, 70u);
  EXPECT_EQ(lvd.integrity_seq_id.len, 4u * kSector);
  EXPECT_EQ(lvd.tag.desc_crc_len, 510 - 16);
  EXPECT_EQ(map_on_disc(291).file_loc, v->layout.metadata_file_loc);
  // The flushed sequence reads back into the same descriptors.
  auto again = v->record();
  // A new record starts without the descriptors of the first mount, so what it holds after these
  // two calls was parsed from the disc. The anchors are read first because they give the location
  // of the sequence.
  ASSERT_EQ(mdcudfsr_read_avdp(again.get(), nullptr, 1, 0, nullptr), 0);
  ASSERT_EQ(mdcudfsr_read_vds(again.get(), nullptr, 0, 1, 0, nullptr), 0);
  EXPECT_EQ(std::memcmp(&again->vds.pd, &m()->vds.pd, sizeof again->vds.pd), 0);
  EXPECT_EQ(again->vds.pmap.type1_count, 1u);
  EXPECT_EQ(mdcudfsr_check_vds_structure(again.get(), nullptr, nullptr), 0);
}

TEST_F(RealFlush, UnchangedSequenceIsSkippedInCheckMode2) {
  // The first flush makes the disc agree with the mount record; without it the second one might
  // find a real difference. The transcript is cleared so that the write count belongs to the
  // second flush alone.
  ASSERT_EQ(mdcudfsr_flush_vds(m(), nullptr, nullptr, 0), 0);
  v->clear();
  m()->desc_write_check_mode = 2;
  uint32_t skipped = 0;
  EXPECT_EQ(mdcudfsr_flush_vds(m(), &skipped, nullptr, 0), 0);
  EXPECT_EQ(skipped, 1u);
  EXPECT_EQ(v->count(kWrite10), 0u);
  EXPECT_TRUE(logged("flush vds skip \n"));
  // A changed sequence is written.
  m()->vds.pd.part_len -= 1;
  skipped = 0;
  EXPECT_EQ(mdcudfsr_flush_vds(m(), &skipped, nullptr, 0), 0);
  EXPECT_EQ(skipped, 0u);
  EXPECT_NE(v->count(kWrite10), 0u);
}

TEST_F(RealFlush, SoftWriteProtectGoesIntoTheDomainSuffix) {
  // The last argument asks for soft write protection. It shows as the value 2 in the flags byte of
  // the domain identifier's suffix, and a later flush with 0 takes it away again. The reserve copy
  // is read here, at 304 + 3.
  ASSERT_EQ(mdcudfsr_flush_vds(m(), nullptr, nullptr, 1), 0);
  logvol_desc lvd;
  std::memcpy(&lvd, v->read(307).data(), sizeof lvd);
  EXPECT_EQ(lvd.domain_id.id_suffix[2], 2);
  ASSERT_EQ(mdcudfsr_flush_vds(m(), nullptr, nullptr, 0), 0);
  std::memcpy(&lvd, v->read(307).data(), sizeof lvd);
  EXPECT_EQ(lvd.domain_id.id_suffix[2], 0);
}

// F2h's copies lie in write units of their own: each is reserved, written,
// synced and verified before the other is touched.
TEST_F(RealFlush, F2WritesEachCopyInTurnReservedBeforeItsWrite) {
  load(MediumClass::F2);
  ASSERT_EQ(mdcudfsr_flush_vds(m(), nullptr, nullptr, 0), 0);
  EXPECT_EQ(steps(), (std::vector<uint8_t>{kReserve, kWrite10, kSyncCache, kVerify10, kReserve, kWrite10,
                                           kSyncCache, kVerify10}));
  std::vector<std::pair<uint32_t, uint32_t>> reserved, written;
  for (const Command& c : v->commands()) {
    if (c.op == kReserve) reserved.emplace_back(c.lba, 0);
    if (c.op == kWrite10) written.emplace_back(c.lba, c.lba + c.blocks);
  }
  // The reserve commands name the first block of each copy. The second member of the pair is a
  // constant 0, as only the start is compared.
  EXPECT_EQ(reserved, (std::vector<std::pair<uint32_t, uint32_t>>{{384u, 0}, {512u, 0}}));
  // Two units of 128 blocks are covered, 384 to 511 and 512 to 639.
  EXPECT_EQ(span(kWrite10), std::make_pair(384u, 640u));
  EXPECT_EQ(span(kVerify10), std::make_pair(384u, 640u));
  EXPECT_TRUE(copy_valid(384));
  EXPECT_TRUE(copy_valid(512));
}

TEST_F(RealFlush, FailuresOfEachStep) {
  // Each row makes one step of the flush fail and gives the text expected around the returned
  // error, so the log and the return value must carry the same number.
  struct Row {
    const char* name;
    kelsim::FaultRule fault;
    const char* message;  // followed by the error
    const char* end;
    bool slot_change;
  } rows[] = {
      {"write", kelsim::write_error(288, 319), "err=", "\n", false},
      {"sync", kelsim::command_fails(kSyncCache, kelsim::Sense{0x03, 0x0C, 0x00}), "sync chace is failed.(", ")\n",
       false},
      {"verify", kelsim::command_fails(kVerify10, kelsim::Sense{0x03, 0x11, 0x00}), "verify range is failed.(",
       ")\n", false},
      {"slot change", kelsim::command_fails(kLoad, kelsim::Sense{0x02, 0x3A, 0x00}),
       "Failed to load last written slot with status ", ". \n", true},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new volume for each row keeps the fault, the log and the state of the previous row out of
    // this one.
    load(MediumClass::WriteOnce);
    if (r.slot_change) {
      // The volume is mounted with slot 0 loaded, so the flush issues a load only when the current
      // disc is another slot. That slot needs a formatted disc for the change to depend on the
      // fault alone.
      v->blank_disc(1);
      m()->current_disc = 1;
    }
    // The fault strikes once. A flush that tried the step again would succeed and return 0, so the
    // nonzero result also shows that one failure ends it.
    r.fault.times = 1;
    v->sim().drive().add_fault(r.fault);
    const int err = mdcudfsr_flush_vds(m(), nullptr, nullptr, 0);
    EXPECT_NE(err, 0);
    EXPECT_TRUE(logged(r.message + std::to_string(err) + r.end));
  }
}

TEST_F(RealFlush, RefreshAfterRebuildUsesTheVolumeLabel) {
  // This flag makes the flush take the identifiers from the mount's volume label instead of
  // leaving them as they are in the descriptors.
  m()->vds_repaired = 1;
  // The label is an OSTA compressed string: the first byte, 8, announces 8-bit characters, and the
  // last byte of the 128-byte field holds the used length, here 1 + 8 = 9. The terminating zero is
  // not copied.
  const char label[] = "\x08NEWLABEL";
  std::memcpy(m()->logvol_id, label, sizeof label - 1);
  m()->logvol_id[127] = 9;
  ASSERT_EQ(mdcudfsr_flush_vds(m(), nullptr, nullptr, 0), 0);
  logvol_desc lvd;
  std::memcpy(&lvd, v->read(291).data(), sizeof lvd);
  EXPECT_EQ(std::memcmp(lvd.logvol_id, m()->logvol_id, 128), 0);
  // The implementation use descriptor in the second sector repeats the label. Its own data starts
  // at byte 52 and a 64-byte character set comes before the identifier.
  EXPECT_EQ(std::memcmp(v->read(289).data() + 52 + 64, m()->logvol_id, 128), 0);
}

TEST_F(RealFlush, CacheCopyIsKeptWhileTheCacheFileIsOpen) {
  // A nonzero handle stands for the open cache file; no file is opened by this test.
  m()->fsmanage_handle = 4;
  ASSERT_EQ(mdcudfsr_flush_vds(m(), nullptr, nullptr, 0), 0);
  ASSERT_NE(m()->vds_cache_image[0], nullptr);
  // The kept image holds both copies: 32 sectors of 2048 bytes are 0x10000 bytes.
  EXPECT_EQ(std::memcmp(m()->vds_cache_image[0], v->read(288, 32).data(), 0x10000), 0);
}

// ---------------------------------------------------------------- link and unlink

TEST_F(RealFlush, UnlinkThenLinkRoundTrip) {
  // The partition length serves as the location of an unlinked file, since it is the first block
  // past the partition and no file can start there. The real locations are noted now to be
  // compared after the disc has lost them.
  const uint32_t M = v->layout.metadata_file_loc, R = v->layout.mirror_file_loc, len = m()->vds.pd.part_len;
  make_memory_stale();
  ASSERT_EQ(mdcudfsr_unlink_vds(m(), nullptr), 0);
  EXPECT_EQ(map_on_disc(291).file_loc, len);
  EXPECT_EQ(map_on_disc(291).mirror_file_loc, len);
  EXPECT_EQ(map_on_disc(307).file_loc, len);
  EXPECT_EQ(m()->metadata_file_loc, M) << "the mount goes on with the real locations";
  EXPECT_EQ(m()->metadata_mirror_loc, R);
  EXPECT_TRUE(logged("Unlink VDS\n"));
  uint32_t vuvi;
  std::memcpy(&vuvi, v->attribute_record().data() + kAttributeVuviOffset, 4);
  // The cartridge memory keeps the position counted from the start of the disc, in units of 32
  // blocks, in the low 26 bits; the partition starts at block 4096. The upper 6 bits hold the
  // slot, 0 here.
  EXPECT_EQ(vuvi & 0x3FFFFFFu, (M + 4096) / 32);
  EXPECT_EQ(vuvi >> 26, 0u);
  EXPECT_EQ(m()->attr_update_mask & 0x80u, 0u) << "written to the cartridge memory";
  // The list is held in a variable because both iterators compared below must point into the same
  // vector. Were the sequence changed first, a failure in between would leave the position
  // recorded nowhere.
  const auto ops = v->opcodes();
  const auto wa = std::find(ops.begin(), ops.end(), kWriteAttribute);
  ASSERT_NE(wa, ops.end());
  EXPECT_LT(wa, std::find(ops.begin(), ops.end(), kWrite10)) << "the position is kept before the sequence changes";

  ASSERT_EQ(mdcudfsr_link_vds(m(), nullptr), 0);
  EXPECT_EQ(map_on_disc(291).file_loc, M);
  EXPECT_EQ(map_on_disc(291).mirror_file_loc, R);
  char msg[64];
  std::snprintf(msg, sizeof msg, "Link VDS Metadata File Location=0x%08x\n", M);
  EXPECT_TRUE(logged(msg));
}

TEST_F(RealFlush, UnlinkedMediumIsRelinkedAtTheNextMount) {
  m()->current_disc = 0;
  ASSERT_EQ(mdcudfsr_unlink_vds(m(), nullptr), 0);
  auto again = v->record();
  ASSERT_EQ(mdcudfsr_read_avdp(again.get(), nullptr, 1, 0, nullptr), 0);
  ASSERT_EQ(mdcudfsr_read_vds(again.get(), nullptr, 0, 1, 0, nullptr), 0);
  uint32_t relinked = 0;
  // The new record reads partition length as the file location from the disc, so the real position
  // can come only from the cartridge memory that the unlink wrote.
  EXPECT_EQ(mdcudfsr_check_vds_structure_for_mount(again.get(), nullptr, &relinked, nullptr), 0);
  EXPECT_EQ(relinked, 1u);
  EXPECT_EQ(again->metadata_file_loc, v->layout.metadata_file_loc);
  EXPECT_EQ(again->vds.pmap.type2_metadata.mirror_file_loc, v->layout.mirror_file_loc);
}

TEST_F(RealFlush, LinkGivesUpAfterTenFailedFlushes) {
  // No limit is set on this fault, so it meets every attempt. Ten messages for the attempts and
  // one final message carry the same error.
  v->sim().drive().add_fault(kelsim::write_error(288, 319));
  const int err = mdcudfsr_link_vds(m(), nullptr);
  EXPECT_NE(err, 0);
  EXPECT_EQ(count_logged("failed to flush vds.. " + std::to_string(err) + " \n"), 10u);
  EXPECT_TRUE(logged("failed to write vds with status " + std::to_string(err) + ". \n"));
}

// (The UDF code reads the mount's copy of the cartridge memory, which the
// real routine never fails to give; that failure stays with the stand-in.)
TEST_F(RealFlush, AttributeWriteFailureStopsTheLinkBeforeAnyWrite) {
  // With the position already up to date there would be no attribute write for the fault to
  // strike.
  make_memory_stale();
  v->sim().drive().add_fault(kelsim::command_fails(kWriteAttribute, kelsim::Sense{0x03, 0x0C, 0x00}));
  const int err = mdcudfsr_unlink_vds(m(), nullptr);
  EXPECT_NE(err, 0);
  EXPECT_TRUE(logged("Write Attribute is failed err:" + std::to_string(err) + "\n"));
  EXPECT_EQ(v->count(kWrite10), 0u);
  EXPECT_EQ(m()->metadata_file_loc, v->layout.metadata_file_loc);
  EXPECT_EQ(map_on_disc(291).file_loc, v->layout.metadata_file_loc) << "the sequence still names the file";
}

TEST_F(RealFlush, ImageComparisonIgnoresChecksumsAndRecordingTimes) {
  ASSERT_EQ(mdcudfsr_flush_vds(m(), nullptr, nullptr, 0), 0);
  std::vector<uint8_t> image = v->read(288, 32);
  uint32_t identical = 0;
  ASSERT_EQ(mdcudfsr_is_writing_descriptor_exist(m(), image.data(), 288, 32, &identical, nullptr), 0);
  EXPECT_EQ(identical, 1u);
  // A new recording time in the primary volume descriptor is not a difference.
  image[offsetof(pri_vol_desc, time) + 2] ^= 1;
  mdcudfsr_set_udf_tag_crc_and_checksum(image.data(), 512);
  ASSERT_EQ(mdcudfsr_is_writing_descriptor_exist(m(), image.data(), 288, 32, &identical, nullptr), 0);
  EXPECT_EQ(identical, 1u);
  // Any other byte is.
  image[offsetof(pri_vol_desc, vds_num)] ^= 1;
  ASSERT_EQ(mdcudfsr_is_writing_descriptor_exist(m(), image.data(), 288, 32, &identical, nullptr), 0);
  EXPECT_EQ(identical, 0u);
  // The result pointer is required: a null one is refused with 22 (EINVAL).
  EXPECT_EQ(mdcudfsr_is_writing_descriptor_exist(m(), image.data(), 288, 32, nullptr, nullptr), 22);
  v->unreadable(300);
  EXPECT_NE(mdcudfsr_is_writing_descriptor_exist(m(), image.data(), 288, 32, &identical, nullptr), 0);
  EXPECT_TRUE(logged("Failed to read img\n"));
}

TEST_F(RealFlush, FailedComparisonStillWrites) {
  m()->desc_write_check_mode = 2;
  // Block 300 lies behind the six descriptors of the main copy but inside the 32 sectors compared,
  // so the comparison cannot finish. The flush must then treat the disc as different and write.
  v->unreadable(300);
  uint32_t skipped = 0;
  EXPECT_EQ(mdcudfsr_flush_vds(m(), &skipped, nullptr, 0), 0);
  EXPECT_EQ(skipped, 0u);
  bool compare_failed = false;
  for (const LogLine& l : logs())
    if (l.text.rfind("failed to compare buffer with status ", 0) == 0 &&
        l.text.find(". do write") != std::string::npos)
      compare_failed = true;
  EXPECT_TRUE(compare_failed);
  EXPECT_EQ(span(kWrite10), std::make_pair(288u, 320u));
}

TEST_F(RealFlush, EmptyVolumeLabelNeverOverwritesTheIdentifiers) {
  // As in the label test the flag asks for a refresh, but no label is put into the mount record.
  // The identifier at byte 84 (tag 16, sequence number 4, character set 64) must stay as it was.
  m()->vds_repaired = 1;
  const std::vector<uint8_t> lvd = v->read(291);
  const std::vector<uint8_t> before(lvd.begin() + 84, lvd.begin() + 84 + 128);
  ASSERT_EQ(mdcudfsr_flush_vds(m(), nullptr, nullptr, 0), 0);
  const std::vector<uint8_t> after = v->read(291);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin() + 84));
}

TEST_F(RealFlush, NewSlotGetsItsOwnTypeOneMap) {
  // The cartridge moved on to slot 1 while the kept table still has one map:
  // the sequence goes to slot 1's disc, which is loaded first.
  v->blank_disc(1, 4096);
  m()->current_disc = 1;
  ASSERT_EQ(mdcudfsr_flush_vds(m(), nullptr, nullptr, 0), 0);
  EXPECT_EQ(m()->loaded_slot, 1u);
  EXPECT_EQ(steps().front(), kLoad);
  const std::vector<uint8_t> lvd_block = v->read(291);
  logvol_desc lvd;
  std::memcpy(&lvd, lvd_block.data(), sizeof lvd);
  // The type 1 map for slot 1 is added to the two present ones: 64 + 6 + 6 = 76 bytes.
  EXPECT_EQ(lvd.n_pm, 3u);
  EXPECT_EQ(lvd.mt_l, 76u);
  part_map_type1 pm;
  // The new map follows the metadata map and the map of slot 0, hence 440 + 64 + 6.
  std::memcpy(&pm, lvd_block.data() + 440 + 64 + 6, sizeof pm);
  EXPECT_EQ(pm.type, 1);
  EXPECT_EQ(pm.len, 6);
  // Volume sequence numbers count from 1, so slot 1 is volume 2. The unary plus hands the macro a
  // value instead of a reference to the struct's field.
  EXPECT_EQ(+pm.vol_seq_num, 2);
  pri_vol_desc pvd;
  std::memcpy(&pvd, v->read(288).data(), sizeof pvd);
  EXPECT_EQ(+pvd.vds_num, 2);
}

TEST_F(RealFlush, SequenceIsWrittenOnlyAtTheLayoutLocations) {
  // Anchors whose extents name other places than the layout's: the flush
  // refuses to write there, and the volume is read-only.
  struct Row {
    const char* name;
    MediumClass cls;
    int32_t main_shift, reserve_shift;
  } rows[] = {
      {"write-once main", MediumClass::WriteOnce, 32, 0},
      {"write-once reserve", MediumClass::WriteOnce, 0, 64},
      {"F2h reserve", MediumClass::F2, 0, -16},
      {"rewritable main", MediumClass::Rewritable, 16, 0},
      {"rewritable reserve", MediumClass::Rewritable, 0, -32},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    load(r.cls);
    // As laid out, the flush writes.
    const bool re = r.cls == MediumClass::Rewritable;
    // Rewritable media have a flush routine of their own, and the location rule is tested through
    // the one that belongs to the medium.
    auto flush = [&] {
      return re ? mdcudfsr_flush_vds_re(m(), nullptr, nullptr, 0) : mdcudfsr_flush_vds(m(), nullptr, nullptr, 0);
    };
    // This flush must succeed first, so that the refusal below can be due only to the shifted
    // extent.
    ASSERT_EQ(flush(), 0);
    // A row moves one of the two extents and leaves the other in place, as one wrong location is
    // enough to refuse both copies. With -16 the F2h reserve copy moves from 512 to 496.
    m()->avdp.main_vds_ex.loc += r.main_shift;
    m()->avdp.reserve_vds_ex.loc += r.reserve_shift;
    // The successful flush has written and, on F2h, reserved blocks; without this clear the zero
    // counts below would not hold.
    v->clear();
    EXPECT_EQ(flush(), 22);
    EXPECT_EQ(v->count(kWrite10), 0u);
    EXPECT_EQ(v->count(kReserve), 0u);
    EXPECT_EQ(m()->mntinfo.WriteProtectReasonFlags, 0x80000u);
  }
}

}  // namespace

// Volume items, settings and per-file options of the file-system controls,
// on a volume read from the simulated cartridge.
#include "flush_recorder.h"
#include "fsctl_support.h"

#include "drive/client_if.h"
#include "kel/volctrl.h"
#include "kelhost/mount_reads.h"
#include "drive/cm_data.h"
#include "kelhost/kern.h"
#include "kelvfs/mdcudfsr_cm.h"
#include "kelvfs/mdcudfsr_mntinfo.h"
#include "kelvfs/mdcudfsr_sync.h"
#include "kelvnops/mdcudfsr_modes.h"
#include "kelvfs/mdcudfsr_volume_attr.h"
#include "udf/udf_lvid.h"
#include "udf/udf_regid.h"
#include "kelvnops/mdcudfsr_fsctl_volume.h"
#include "kelvnops/mdcudfsr_volume_info.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using namespace fsctl_test;
using vfs_test::logged;

// These tests call the control handlers directly with mnt_ and ctx_, so the dispatcher's checks on
// process and vnode do not run first. Only the mount-record test goes through send(), because what
// it counts are the writes the control causes on the drive.
class VolumeItems : public FsctlVolume {
 protected:
  void SetUp() override {
    FsctlVolume::SetUp();
    start_tree();
  }
  // The cartridge memory as the mount leaves it.
  void init_cm() {
    // The implementation identifier the 1500h value carries.
    mnt_->lvid.num_partitions = 2;
    // In a UDF integrity descriptor the implementation use follows tables sized by the partition
    // count. The count is therefore set to 2 first, and the same 2 is passed to find the
    // identifier behind those tables.
    mdcudfsr_make_regid(mnt_.get(), &mdcudfsr_lvid_imp_use(&mnt_->lvid, 2)->imp_use_id, REGID_IMPLEMENTATION);
    // A 1500h that fails its check is replaced by a fresh one.
    sim_->cartridge().attributes[0x1500] = {0, std::vector<std::uint8_t>(128, 0x11)};
    std::uint8_t rec[MDCUDFSR_CM_RECORD_SIZE] = {};
    mdcudfsr_read_attribute(mnt_.get(), rec, sizeof rec, 1, 1, &ctx_, 1);
    // The reasons start from 0, so nothing left by the steps before can count against the mount
    // while the record is prepared. The helper then requires ro to come back as 0.
    mnt_->mntinfo.WriteProtectReasonFlags = 0;
    int ro = 0;
    // Preparing makes the record due and writing sends it, so the two calls are needed in this
    // order.
    ASSERT_EQ(0, mdcudfsr_prepare_mount_record(mnt_.get(), &ro, &ctx_));
    ASSERT_EQ(0, mdcudfsr_write_mount_record(mnt_.get(), &ctx_));
    ASSERT_EQ(0, ro);
    // Messages from the preparation are dropped, so a later logged() answers for what the test
    // itself caused.
    vfs_test::clear_log();
  }
  // NameLen is counted in bytes: the nine characters of "ARCHIVE01" are 18. The copy is clipped to
  // the size of Name, while len is stored as given, so a case can pair a text with a length that
  // does not match it.
  MDCFS_VOLUME_LABEL label(const std::u16string& text, std::uint8_t len) {
    MDCFS_VOLUME_LABEL l{};
    std::memcpy(l.Name, text.data(), std::min<std::size_t>(text.size() * 2, sizeof l.Name));
    l.NameLen = len;
    return l;
  }
};

TEST_F(VolumeItems, ReservationUpToTheFreeCount) {
  std::uint32_t free_count = 0;
  ASSERT_EQ(0, mdcudfsr_cache_get_free_object_count(mnt_.get(), 0, &free_count));
  ASSERT_GT(free_count, 2u);
  // Files and directories draw on the same free count. Here (free_count - 1) + 1 equals it exactly
  // and is accepted; free_count + 1 below is one too many and answers 28, ENOSPC.
  MDCFS_RESERVE_FILE_CREATION r{free_count - 1, 1};
  EXPECT_EQ(0, mdcudfsr_mdcfsctrl_reserve_file_creation(mnt_.get(), &r, &ctx_));
  EXPECT_EQ(free_count - 1, mnt_->reserved_files);
  EXPECT_EQ(1u, mnt_->reserved_dirs);
  r = {free_count, 1};
  EXPECT_EQ(28, mdcudfsr_mdcfsctrl_reserve_file_creation(mnt_.get(), &r, &ctx_));
  // FFFFFFFFh + 2 is 100000001h. Cut to 32 bits it would be 1, which is below the free count and
  // would be granted.
  r = {0xFFFFFFFFu, 2};  // the sum is taken in 64 bits
  EXPECT_EQ(28, mdcudfsr_mdcfsctrl_reserve_file_creation(mnt_.get(), &r, &ctx_));
  EXPECT_EQ(free_count - 1, mnt_->reserved_files) << "a refusal keeps the reservation";
  EXPECT_EQ(0u, mnt_->udf_obj_creation_flags & 1) << "the creation gate is released";
}

TEST_F(VolumeItems, VersionsAndSizeInformation) {
  // Both fields start at 7, a value neither answer has, so the 0 and the 11 must have been written
  // by the handler.
  MDCFS_VOLUME_FS_VERSION v{7, 7};
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_volume_fs_version(mnt_.get(), &v, &ctx_));
  EXPECT_EQ(0, v.ClientVersion);
  EXPECT_EQ(11, v.EngineVersion);
  // The setter is handed a single byte, not the version record. Its effect is checked by reading
  // the record again.
  std::uint8_t nv = 3;
  mdcudfsr_mdcfsctrl_set_volume_fs_version(mnt_.get(), &nv, &ctx_);
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_volume_fs_version(mnt_.get(), &v, &ctx_));
  EXPECT_EQ(3, v.ClientVersion);

  mnt_->disc_status = 1;  // appendable, as the mount found it
  mnt_->last_track = 1;
  mnt_->partition_blocks = layout_.partition_len;
  mnt_->lvid.integrity_type = 1;
  MDCFS_STATFS_SIZEINFO s{};
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_statfs_sizeinfo(mnt_.get(), &s, &ctx_));
  EXPECT_EQ(2048u, s.BlockSize);
  EXPECT_EQ(0x10000u, s.Reserved1);
  std::uint32_t total = 0, free_blocks = 0;
  // The expected figures come from the engine's own size routine on the same mount, so the test
  // holds the control to that routine and not to fixed block counts.
  ASSERT_EQ(0, mdcudfsr_get_volume_size_info(mnt_.get(), &ctx_, &total, &free_blocks, nullptr, nullptr, 0));
  EXPECT_EQ(total, std::uint64_t{s.TotalBlocks});
  EXPECT_EQ(free_blocks, std::uint64_t{s.FreeBlocks});
  EXPECT_EQ(free_blocks, std::uint64_t{s.Reserved2});
  EXPECT_EQ(22, mdcudfsr_mdcfsctrl_get_statfs_sizeinfo(mnt_.get(), nullptr, &ctx_));
  EXPECT_TRUE(logged("statfs_sizeinfo"));
}

TEST_F(VolumeItems, LabelsTheVolumeRefusesBadNamesAndCutsLongOnes) {
  // The lengths are in bytes, so ".hidden" is 14 and "a:b" is 6. The row "x" has an acceptable
  // text and is refused for its length of 0. The accepted label stands last because it sets
  // metadata_changed, which the loop expects to be 0 before each refused row.
  struct Case {
    std::u16string text;
    std::uint8_t len;
    int result;
  } cases[] = {{u".hidden", 14, 22}, {u"a:b", 6, 22}, {u"a\x01", 4, 22}, {u"x", 0, 22}, {u"ARCHIVE01", 18, 0}};
  ASSERT_EQ(0u, mnt_->metadata_changed);
  for (const auto& c : cases) {
    if (c.result) {
      EXPECT_EQ(0u, mnt_->metadata_changed) << "a refused label leaves nothing to flush";
    }
    MDCFS_VOLUME_LABEL l = label(c.text, c.len);
    EXPECT_EQ(c.result, mdcudfsr_mdcfsctrl_set_logical_volume_identifier(mnt_.get(), &l, &ctx_)) << c.len;
  }
  EXPECT_TRUE(logged("invalid string '.hidden'"));
  EXPECT_TRUE(logged("contains ':'(3a)"));
  // The new label is owed to the disc: the next sync flushes it.
  EXPECT_EQ(1u, mnt_->metadata_changed);
  // The sync is given only mp_, so the engine's mount has to be reachable through mnt_data before
  // the call.
  mp_.mnt_data = mnt_.get();
  mnt_->flush_policy = MDCUDFSR_FLUSH_PARTIAL;
  vfs_test::g_flush_calls.clear();
  EXPECT_EQ(0, mdcudfsr_vfsop_sync(&mp_, 1, &ctx_));
  EXPECT_EQ(1u, vfs_test::g_flush_calls.size()) << "the sync writes the new label";
  // The last byte of a 128-byte UDF identifier field holds the number of bytes used: 1 for the
  // compression id plus 9 characters gives 10.
  EXPECT_EQ(10, mnt_->vds.lvd.logvol_id[127]) << "compression id and nine characters";
  // The name is kept in two descriptors, the logical volume descriptor and the file set
  // descriptor. The label must change both in the same way, or a reader of one would see another
  // name than a reader of the other.
  EXPECT_EQ(0, std::memcmp(mnt_->vds.lvd.logvol_id, mnt_->fsd.logvol_id, 128));

  std::u16string longer(100, u'L');
  // At one byte a character the 128-byte field has room for 126 characters. The length byte of 64,
  // which is 1 + 63, shows that the label is cut well before the field is full.
  MDCFS_VOLUME_LABEL l = label(longer, 200);
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_set_logical_volume_identifier(mnt_.get(), &l, &ctx_));
  EXPECT_EQ(64, mnt_->vds.lvd.logvol_id[127]) << "63 characters kept";
}

TEST_F(VolumeItems, LabelReadsFromTheCartridgeMemoryElseFromTheDescriptor) {
  init_cm();
  MDCFS_VOLUME_LABEL l = label(u"ARCHIVE01", 18);
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_set_logical_volume_identifier(mnt_.get(), &l, &ctx_));
  // The next cartridge-memory update (as at the next mount) writes the label.
  int ro = 0;
  // Setting the label changes the descriptors only; the cartridge memory gets it from this prepare
  // and write. Without them the first read below would not find the new label there.
  ASSERT_EQ(0, mdcudfsr_prepare_mount_record(mnt_.get(), &ro, &ctx_));
  ASSERT_EQ(0, mdcudfsr_write_mount_record(mnt_.get(), &ctx_));
  vfs_test::clear_log();
  MDCFS_VOLUME_LABEL got{};
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_logical_volume_identifier(mnt_.get(), &got, &ctx_));
  EXPECT_EQ(18, got.NameLen);
  EXPECT_EQ(std::u16string(u"ARCHIVE01"), std::u16string(reinterpret_cast<char16_t*>(got.Name), got.NameLen / 2));
  EXPECT_FALSE(logged("could not read Logical Volume ID from CM"));

  // 8Ch is READ ATTRIBUTE. With it failing, the cartridge memory cannot be read, and the handler
  // answers from the descriptor instead of returning the drive's error.
  sim_->drive().add_fault(kelsim::command_fails(0x8C, {0x04, 0x44, 0x00}));
  // The first answer is wiped, so the label checked below must come from the second call.
  got = {};
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_logical_volume_identifier(mnt_.get(), &got, &ctx_));
  EXPECT_TRUE(logged("could not read Logical Volume ID from CM. read from FSD."));
  EXPECT_EQ(18, got.NameLen);
  EXPECT_EQ(std::u16string(u"ARCHIVE01"), std::u16string(reinterpret_cast<char16_t*>(got.Name), got.NameLen / 2));
}

// The cartridge memory's record a mount prepared is written by
// MDCFSCTL_WRITE_MOUNT_RECORD once the mount's caller has read what it
// reads: once, and only while the mount's verdict stays whole and the mount
// is of the newest state; else the control answers 0 and writes nothing.
TEST_F(VolumeItems, TheMountRecordIsWrittenOnceByAWholeMountOfTheNewestStateOnly) {
  struct Case {
    const char* what;
    std::function<void()> since_the_mount;
    long writes;
  };
  // Each row changes the mount between the preparation and the control, then states how many write
  // commands may reach the drive. The loop resets the verdict and the rollback mark but does not
  // lift a read-only hold, so the row that holds the mount stands last.
  const Case cases[] = {
      {"whole", [] {}, 1},
      {"whole, the memory read from the drive since",
       [&] {
         std::uint8_t rec[MDCUDFSR_CM_RECORD_SIZE] = {};
         ASSERT_EQ(0, mdcudfsr_read_attribute(mnt_.get(), rec, sizeof rec, 1, 1, &ctx_, 0));
       },
       1},
      {"a read of the mount failed", [&] { mnt_->verdict->note({288, 32, 0x03, 0x11}); }, 0},
      {"at a rollback point", [&] { mnt_->rollback_present = 1; }, 0},
      {"held read-only after the mount", [&] { ASSERT_EQ(0, send(root_->vp, kel::kFsctlHoldReadOnly, nullptr)); }, 0},
  };
  seed_cm(sim_->cartridge(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A noted failure stays in the verdict, so each row needs a new one; otherwise the failed read
    // of one row would also stop the writes of those after it.
    mnt_->verdict = std::make_shared<mount_reads::Verdict>();
    mnt_->rollback_present = 0;
    int ro = 0;
    ASSERT_EQ(0, mdcudfsr_prepare_mount_record(mnt_.get(), &ro, &ctx_));
    ASSERT_EQ(1, mnt_->mount_record_due);
    // Commands sent by the preparation are taken out of the record here, leaving only what the
    // row's step and the two controls send.
    take_opcodes();
    c.since_the_mount();
    EXPECT_EQ(0, send(root_->vp, kel::kFsctlWriteMountRecord, nullptr));
    // The second request must add nothing. A whole mount therefore still counts one write, and
    // both calls answer 0 whether or not anything was written.
    EXPECT_EQ(0, send(root_->vp, kel::kFsctlWriteMountRecord, nullptr));
    const std::vector<std::uint8_t> sent = take_opcodes();
    // Either opcode, 8Dh (WRITE ATTRIBUTE) or DBh, counts as a write of the record.
    EXPECT_EQ(c.writes, std::count_if(sent.begin(), sent.end(), [](std::uint8_t op) { return op == 0x8D || op == 0xDB; }));
  }
}

TEST_F(VolumeItems, ProtectionFromChange) {
  // The two contexts differ in their pid, and the pid decides the answer: the process that
  // protected the volume may ask again and gets 0, while another one gets 1, EPERM.
  vfs_context me{42}, other{43};
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_protect_volume_from_change(mnt_.get(), nullptr, &me));
  EXPECT_EQ(MDCUDFSR_WRPROT_PROTECTED, mnt_->mntinfo.WriteProtectReasonFlags & MDCUDFSR_WRPROT_PROTECTED);
  EXPECT_TRUE(vfs_flags(&mp_) & MNT_RDONLY);
  // Protecting flushes what is pending before the volume turns read-only, since nothing could be
  // written afterwards. The policy is then 0, so no flush is still owed.
  EXPECT_EQ(1u, vfs_test::g_flush_calls.size());
  EXPECT_EQ(0, mnt_->flush_policy);
  EXPECT_EQ(0, mdcudfsr_mdcfsctrl_protect_volume_from_change(mnt_.get(), nullptr, &me));
  EXPECT_TRUE(logged("Volume is already read only."));
  EXPECT_EQ(1, mdcudfsr_mdcfsctrl_protect_volume_from_change(mnt_.get(), nullptr, &other));
  EXPECT_TRUE(logged("PROTECT_VOLUME_FROM_CHANGE is called but another process protected."));
}

TEST_F(VolumeItems, ProtectionRefusedInPrivilegedModeAndAFailedFlushIsReported) {
  mnt_->privileged_mode = 1;
  EXPECT_EQ(1, mdcudfsr_mdcfsctrl_protect_volume_from_change(mnt_.get(), nullptr, &ctx_));
  EXPECT_TRUE(logged("PROTECT_VOLUME_FROM_CHANGE is called but PRIVILEGED_MODE."));
  mnt_->privileged_mode = 0;
  // With the flush failing, its error is returned, the mount stays writable and no protecting
  // process is recorded. Unwritten metadata is thus not shut in behind a read-only mount, and the
  // request can be made again.
  vfs_test::g_flush_result = 5;
  EXPECT_EQ(5, mdcudfsr_mdcfsctrl_protect_volume_from_change(mnt_.get(), nullptr, &ctx_));
  EXPECT_TRUE(logged("flush_metadata_and_descriptor error. err = 5"));
  EXPECT_FALSE(vfs_flags(&mp_) & MNT_RDONLY);
  EXPECT_EQ(0, mnt_->protecting_pid);
}

TEST_F(VolumeItems, FilterNotificationMakesTheMountReadOnlyAndPublishesIt) {
  mdcudfsr_init_mntinfo(mnt_.get());
  MDCFS_FILTER_MOUNT_INFORMATION n{0, 0x2000};
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_notify_filter_mount_information(mnt_.get(), &n, &ctx_));
  EXPECT_TRUE(vfs_flags(&mp_) & MNT_RDONLY);
  EXPECT_EQ(1, mnt_->filter_notified);
  // The reasons are fetched through the mount-information control, which answers from the drive
  // layer. Finding 2000h there shows that the notification was passed down and not just kept in
  // mnt_.
  MDCFS_MOUNT_INFORMATION drive{};
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_volume_mount_information(mnt_.get(), &drive, &ctx_));
  EXPECT_EQ(0x2000u, drive.WriteProtectReasonFlags & 0x2000u);
}

TEST_F(VolumeItems, FilterNotificationWithoutReasonsKeepsTheMountWritable) {
  mdcudfsr_init_mntinfo(mnt_.get());
  // The reasons are cleared after the initialisation, so the notification is the only thing that
  // could turn the mount read-only, and with reasons of 0 it does not. It is still recorded in
  // filter_notified.
  mnt_->mntinfo.WriteProtectReasonFlags = 0;
  MDCFS_FILTER_MOUNT_INFORMATION n{0, 0};
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_notify_filter_mount_information(mnt_.get(), &n, &ctx_));
  EXPECT_FALSE(vfs_flags(&mp_) & MNT_RDONLY);
  EXPECT_EQ(1, mnt_->filter_notified);
}

TEST_F(VolumeItems, SettingsAndStates) {
  // Both refusals start at 1, so the two calls have something to clear. Passing 1 to either
  // control sets its refusal to 0.
  mnt_->quicklook_refusal = mnt_->mds_refusal = 1;
  std::uint32_t any = 1;
  EXPECT_EQ(0, mdcudfsr_mdcfsctrl_disable_qlicon_setting(mnt_.get(), &any, &ctx_));
  EXPECT_EQ(0, mdcudfsr_mdcfsctrl_prevent_slaccess_setting(mnt_.get(), &any, &ctx_));
  EXPECT_EQ(0, mnt_->quicklook_refusal);
  EXPECT_EQ(0, mnt_->mds_refusal);
  EXPECT_EQ(22, mdcudfsr_mdcfsctrl_disable_qlicon_setting(mnt_.get(), nullptr, &ctx_));
  std::int32_t state = 9;
  mnt_->cachefile_state = 4;
  EXPECT_EQ(0, mdcudfsr_mdcfsctrl_get_cachefile_state(mnt_.get(), &state, &ctx_));
  EXPECT_EQ(4, state);
  // A missing mount is not an error for this control: it answers 0 and reports state -1. A caller
  // has to look at the state and not only at the result.
  EXPECT_EQ(0, mdcudfsr_mdcfsctrl_get_cachefile_state(nullptr, &state, &ctx_));
  EXPECT_EQ(-1, state);
}

TEST_F(VolumeItems, CartridgeStatusFlagIsStoredAndOnAFinalizedDiscWrittenToTheCartridgeMemory) {
  init_cm();
  std::uint32_t on = 1, got = 7;
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_set_cartridge_svg_status(mnt_.get(), &on, &ctx_));
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_cartridge_svg_status(mnt_.get(), &got, &ctx_));
  EXPECT_EQ(1u, got);
  EXPECT_EQ(1, mnt_->svg_status);
  // Commands sent up to here are discarded, so a write attribute found below belongs to the call
  // made on the finalized disc.
  take_opcodes();

  // 1000h is the write-protect reason that marks the disc as finalized. With it set, the flag goes
  // to the cartridge memory at once as well as into svg_status.
  mnt_->mntinfo.WriteProtectReasonFlags = 0x1000;
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_set_cartridge_svg_status(mnt_.get(), &on, &ctx_));
  const auto ops = take_opcodes();
  EXPECT_NE(ops.end(), std::find(ops.begin(), ops.end(), 0x8D)) << "WRITE ATTRIBUTE sent";
  // The record is read back from the drive to show that the byte arrived. It lies
  // MDCUDFSR_CM_SVG_STATUS_AT bytes into the value of attribute 1500h.
  pxo_attribute_data_t cm{};
  ASSERT_EQ(0, mdcudfsr_read_attribute(mnt_.get(), &cm, sizeof cm, 1, 1, &ctx_, 0));
  EXPECT_EQ(1, reinterpret_cast<std::uint8_t*>(&cm)[cm_attr::k1500Value + MDCUDFSR_CM_SVG_STATUS_AT]);
  EXPECT_FALSE(pclient_if->storage()->cartridge_svg_flg()) << "the forced-command switch is off again";

  // The handler reads the attribute before it writes the changed byte back, so a failing read is
  // enough to make the control answer 5, EIO.
  sim_->drive().add_fault(kelsim::command_fails(0x8C, {0x04, 0x44, 0x00}));
  EXPECT_EQ(5, mdcudfsr_mdcfsctrl_set_cartridge_svg_status(mnt_.get(), &on, &ctx_));
  EXPECT_TRUE(logged("Read Attribute is failed err:"));
}

TEST_F(VolumeItems, DefectPositionIsABlockOfThePartitionOrNone) {
  std::uint32_t block = 40;  // write-once: the drive reports no position
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_performance(mnt_.get(), &block, &ctx_));
  EXPECT_EQ(0xFFFFFFFFu, block);
  // Starting the tree again replaces the mount, so mnt_ now stands for a rewritable volume.
  start_tree(udf_test::MediumClass::Rewritable);
  // The argument is both question and answer. The write-once call left FFFFFFFFh in it, so the
  // block has to be set again.
  block = 40;
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_performance(mnt_.get(), &block, &ctx_));
  EXPECT_EQ(40u, block) << "the reported sector less the partition start";
  EXPECT_EQ(22, mdcudfsr_mdcfsctrl_get_performance(mnt_.get(), nullptr, &ctx_));
  EXPECT_TRUE(logged("defect_position"));
}

TEST_F(VolumeItems, PerFileOptions) {
  mdcudfsr_cache_node* f = make("f");
  std::uint32_t v = 0;
  EXPECT_EQ(22, mdcudfsr_mdcfsctrl_set_file_control_option(mnt_.get(), f, &v, &ctx_));
  EXPECT_TRUE(logged("SET FILE CONTROL OPTION is invalid"));
  // Without a proxy the option is refused as invalid, 22. With one the request gets further and
  // stops at the channel, which gives 6, ENXIO.
  proxy_of(f);
  EXPECT_EQ(6, mdcudfsr_mdcfsctrl_set_file_control_option(mnt_.get(), f, &v, &ctx_)) << "the channel is not open";
  EXPECT_EQ(22, mdcudfsr_mdcfsctrl_invalidate_cache(mnt_.get(), f, &v, &ctx_));
  EXPECT_TRUE(logged("( mdcudfsrcnp->attributes & MDCUDFSR_NODE_ATTR_HAS_VIRTUAL )"));

  mdcudfsr_cache_node* d = make("d", true);
  // The value is a visibility: 0 sets the invisible attribute and 1 clears it.
  EXPECT_EQ(0, mdcudfsr_mdcfsctrl_set_file_visibility(mnt_.get(), d, &v, &ctx_));
  EXPECT_TRUE(d->attributes & MDCUDFSR_NODE_ATTR_INVISIBLE);
  v = 1;
  EXPECT_EQ(0, mdcudfsr_mdcfsctrl_set_file_visibility(mnt_.get(), d, &v, &ctx_));
  EXPECT_FALSE(d->attributes & MDCUDFSR_NODE_ATTR_INVISIBLE);
}

TEST_F(VolumeItems, MoveDirectoryBoundsItsNameAndPathThenMoves) {
  mdcudfsr_cache_node* to = make("to", true);
  mdcudfsr_cache_node* d = make("d", true);
  make("child", false, d);
  // The record is a name field of MDCFS_MOVE_NAME_SIZE bytes followed by the path. It is filled
  // with 'x' and runs 40 bytes past the path bound, so neither field has a NUL and the handler
  // must stop at its bounds, not at the end of the text.
  std::vector<char> rec(MDCFS_MOVE_NAME_SIZE + MDCFS_MOVE_PATH_BOUND + 40, 'x');
  EXPECT_EQ(22, mdcudfsr_mdcfsctrl_move_directory(mnt_.get(), d, rec.data(), &ctx_)) << "name without NUL";
  // A NUL in the last byte of the name field makes the name acceptable. The check now reaches the
  // path, and the answer changes from 22 to 36, ENAMETOOLONG.
  rec[MDCFS_MOVE_NAME_SIZE - 1] = 0;
  EXPECT_EQ(36, mdcudfsr_mdcfsctrl_move_directory(mnt_.get(), d, rec.data(), &ctx_)) << "path beyond 976 bytes";
  EXPECT_EQ(root_, d->parent) << "a refused record moves nothing";
  EXPECT_STREQ("d", d->vfs_name);
  // Each copied string brings its own NUL, and the 'x' bytes behind it stay in the record. The
  // handler must read only up to the NUL.
  std::strcpy(rec.data(), "new");
  std::strcpy(rec.data() + MDCFS_MOVE_NAME_SIZE, "/to");
  mdcudfsr_cache_lock_node(d, MDCUDFSR_WAIT_FOREVER);  // as the dispatcher holds it
  EXPECT_EQ(0, mdcudfsr_mdcfsctrl_move_directory(mnt_.get(), d, rec.data(), &ctx_));
  mdcudfsr_cache_unlock_node(d);
  EXPECT_TRUE(logged("node=d -> /to/new"));
  EXPECT_EQ(to, d->parent);
  EXPECT_STREQ("new", d->vfs_name);
  // A move has to update the name index of both parents. An entry left under the old one would let
  // "d" still be found in the root.
  EXPECT_EQ(d, mdcudfsr_name_avl_search(to->name_root, "new", nullptr)) << "indexed by its new name";
  EXPECT_EQ(nullptr, mdcudfsr_name_avl_search(root_->name_root, "d", nullptr));
  EXPECT_EQ(1u, mdcudfsr_cache_nchildren(d)) << "with its child";
}

}  // namespace

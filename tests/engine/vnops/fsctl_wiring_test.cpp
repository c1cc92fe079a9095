// The allocation, parity, list and volume-item controls reached through the
// control dispatcher, with the codes as their senders send them.
#include "fsctl_support.h"

#include "kel/volctrl.h"
#include "kelhost/kern.h"
#include "kelcache/lookup.h"
#include "kelvnops/mdcudfsr_fsctl_allocation.h"
#include "kelvnops/mdcudfsr_fsctl_lists.h"
#include "kelvnops/mdcudfsr_fsctl_volume.h"
#include "kelvfs/mdcudfsr_mntinfo.h"

#include <cstring>
#include <set>

namespace {

using namespace fsctl_test;

// The tests reach the handlers through send(), so the choice of the table row by code and vnode,
// and the access checks, run before the handler does.
class Wiring : public FsctlVolume {
 protected:
  void SetUp() override {
    FsctlVolume::SetUp();
    start_tree();
  }
};

// Each row of the table serves one code on one kind of vnode, with its
// handler.
TEST_F(Wiring, EveryRowServesItsCodeOnOneKindOfVnode) {
  // The key is the pair of code and vnode kind. One code may have a row for each kind, but a
  // second row for the same pair fails the insertion.
  std::set<std::pair<std::uint32_t, int>> seen;
  for (std::size_t i = 0; i < mdcudfsr_fsctl_row_count(); ++i) {
    const mdcudfsr_fsctl_row& r = mdcudfsr_fsctl_rows()[i];
    EXPECT_NE(nullptr, r.handler) << r.name;
    EXPECT_TRUE(seen.insert({r.code, static_cast<int>(r.vnode)}).second) << r.name;
  }
  // The total is pinned, so adding or dropping a row of the table needs this number changed with
  // it.
  EXPECT_EQ(89u, seen.size());
}

TEST_F(Wiring, InterfaceSendersGetTheRecordsTheyRead) {
  vnode_t root = root_->vp;
  mnt_->disc_status = 1;
  mnt_->last_track = 1;
  mnt_->partition_blocks = layout_.partition_len;
  MDCFS_STATFS_SIZEINFO size{};
  ASSERT_EQ(0, send(root, kel::kFsctlGetStatfsSizeInfo, &size));
  EXPECT_EQ(2048u, size.BlockSize);
  EXPECT_EQ(0x10000u, size.Reserved1);
  EXPECT_EQ(std::uint64_t{size.FreeBlocks}, std::uint64_t{size.Reserved2});

  std::int64_t last = 0;
  ASSERT_EQ(0, send(root, kel::kFsctlGetLastFileIndex, &last));
  // next_unique_id is the number the next file will get, so the last one given out is one less.
  EXPECT_EQ(static_cast<std::int64_t>(mnt_->next_unique_id - 1), last);

  MDCFS_MOUNT_INFORMATION mi{};
  mnt_->mntinfo.MountStatus = 0;
  mnt_->mntinfo.WriteProtectReasonFlags = 0x2000;
  // The control answers from the drive layer, so setting the fields of mntinfo alone would not
  // show in the reply.
  mdcudfsr_set_readonly_mount(mnt_.get(), 0, 0x2000, &ctx_, 0);  // published to the drive layer
  ASSERT_EQ(0, send(root, kel::kFsctlGetVolumeMountInformation, &mi));
  EXPECT_EQ(0x2000u, mi.WriteProtectReasonFlags & 0x2000u);

  // The sender passes two plain 32-bit words, files first and directories second. They must line
  // up with the handler's record.
  std::uint32_t reserve[2] = {3, 1};
  EXPECT_EQ(1, send(root, kel::kFsctlReserveFileCreation, reserve)) << "privileged access only";
  privileged();
  ASSERT_EQ(0, send(root, kel::kFsctlReserveFileCreation, reserve));
  EXPECT_EQ(3u, mnt_->reserved_files);
  EXPECT_EQ(1u, mnt_->reserved_dirs);
}

TEST_F(Wiring, AReservationEndsWithThePrivilegedMode) {
  privileged();
  std::uint32_t reserve[2] = {2, 2};
  ASSERT_EQ(0, send(root_->vp, kel::kFsctlReserveFileCreation, reserve));
  EXPECT_EQ(2u, mnt_->reserved_files);
  // Leaving the mode gives the reserved objects back; otherwise they would stay withheld from
  // other processes.
  send(root_->vp, kel::kFsctlExitPrivileged, nullptr);
  EXPECT_EQ(0u, mnt_->reserved_files);
  EXPECT_EQ(0u, mnt_->reserved_dirs);
}

TEST_F(Wiring, RebuildAsTheWriterSendsIt) {
  const Written f = open_for_writer("f");
  ASSERT_NE(nullptr, f.master);
  ASSERT_EQ(1u, pending().size());
  MDCFS_REBUILDING_SPACE_ENTRIES_BUFFER r{};
  r.FileIndex = mdcudfsr_node_unique_id(f.master);
  r.FileSize = 3000;
  r.TotalSpaceCount = 1;
  // Two blocks from block 700 offer 4096 bytes for a file of 3000. The extent is recorded with the
  // file's 3000 bytes, not with the full blocks.
  r.SpaceEntries[0] = {0, 700, 2};
  ASSERT_EQ(0, send(root_->vp, kel::kFsctlRebuildFileAllocation, &r));
  EXPECT_EQ((std::vector<Extent>{{0, 700, 3000, 0}}), extents_of(f.master));
  EXPECT_TRUE(pending().empty());
}

TEST_F(Wiring, FileCodesOnAFileVnodeWithTheirPreChecks) {
  make("f");
  vnode_t vp = vnode_of("f");
  ASSERT_NE(nullptr, vp);
  MDCFS_CUSTOM_FILE_SETTING s{1, 1, 0x7BDE};
  EXPECT_EQ(1, send(vp, 0x800C7080, &s)) << "customize needs privileged access";
  privileged();
  ASSERT_EQ(0, send(vp, 0x800C7080, &s));
  // Blocks 40 and 41 are followed by block 90. The runs do not touch, so they cannot be joined,
  // and the query below must count 2 entries.
  MDCFS_SPACE_ENTRY e[2] = {{0, 40, 2}, {0, 90, 1}};
  MDCFS_SPACE_ENTRIES_BUFFER b{};
  // The record carries the address of the entry array as an integer, so the array has to stay
  // alive for the length of the call.
  b.SpaceEntries = reinterpret_cast<std::uintptr_t>(e);
  b.TotalSpaceCount = 2;
  ASSERT_EQ(0, send(vp, 0x800C7083, &b));
  MDCFS_SPACE_ENTRIES_BUFFER q{};
  ASSERT_EQ(0, send(vp, 0xC10C7082, &q));
  EXPECT_EQ(2u, q.TotalSpaceCount);
  // The row is found by code and vnode kind together. The same code that worked on the file
  // answers 22, EINVAL, on the root.
  EXPECT_EQ(22, send(root_->vp, 0xC10C7082, &q)) << "a file code on the root";
  EXPECT_EQ(22, send(vp, kel::kFsctlGetLastFileIndex, &q)) << "a volume code on a file";
}

TEST_F(Wiring, VisibilityAndMovesAreForThePrivilegedProcessInOrOutOfItsMode) {
  make("d", true);
  vnode_t vp = vnode_of("d");
  std::uint32_t v = 0;
  vfs_context other{43};
  // Only the registration is set and the mode stays off. For these controls being the registered
  // process is enough, while pid 43 gets 1, EPERM.
  mnt_->privileged_pid = static_cast<std::int32_t>(vfs_context_pid(&ctx_));
  EXPECT_EQ(1, send(vp, 0x800070A1, &v, &other));
  ASSERT_EQ(0, send(vp, 0x800070A1, &v)) << "registered, privileged mode off";
  EXPECT_TRUE(mdcudfsr_cache_get_node(vp, 0)->attributes & MDCUDFSR_NODE_ATTR_INVISIBLE);
  mnt_->privileged_mode = 1;
  v = 1;
  ASSERT_EQ(0, send(vp, 0x800070A1, &v));
  EXPECT_FALSE(mdcudfsr_cache_get_node(vp, 0)->attributes & MDCUDFSR_NODE_ATTR_INVISIBLE);
  std::vector<char> rec(MDCFS_MOVE_NAME_SIZE + 8, 0);
  EXPECT_EQ(1, send(vp, 0x800070B0, rec.data(), &other));
}

}  // namespace

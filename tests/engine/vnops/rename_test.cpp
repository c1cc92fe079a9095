// Rename and move on a mounted volume of the simulated drive: the checks,
// the replaced target, the event lines, and the node cache's tree after
// each rename and move.
#include "support/threads.h"
#include "namespace_support.h"

#include "kelagent/mdc_channel.h"
#include "kelhost/kern.h"
#include "support/settles.h"
#include "kelvnops/mdcudfsr_namespace.h"
#include "kelvnops/mdcudfsr_vnops.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ns_test;
using vfs_test::logged;

// Fixture for rename and move. The tests act through the vnode operations and then check the cache
// from several sides with stands and child, because a rename has to keep the folder index, the
// parent link, the stored name and the lookup in agreement.
class Rename : public NsVolume {
 protected:
  void SetUp() override {
    NsVolume::SetUp();
    mdcudfsr_debug_level_set(0);
  }
  // The node `name` of the folder dvp from its name index (null if none).
  mdcudfsr_cache_node* child(vnode_t dvp, const std::string& name) {
    // This asks the folder's index directly and bypasses the lookup operation, so an entry left
    // behind under an old name shows up here.
    return mdcudfsr_name_avl_search(node(dvp)->name_root, name.c_str(), nullptr);
  }
  // The node stands in dvp under `name` (indexed, named and parented so),
  // and the engine's lookup finds it there.
  ::testing::AssertionResult stands(vnode_t vp, vnode_t dvp, const std::string& name) {
    // The checks run from the index to the full lookup and stop at the first mismatch, whose text
    // tells which of the structures was not updated.
    mdcudfsr_cache_node* n = node(vp);
    if (child(dvp, name) != n) return ::testing::AssertionFailure() << name << " is not indexed in its folder";
    if (n->parent != node(dvp)) return ::testing::AssertionFailure() << name << ": another parent";
    // A byte-for-byte comparison, so a rename that changes nothing but the case of a name is seen
    // as well.
    if (name != n->vfs_name) return ::testing::AssertionFailure() << "named " << n->vfs_name;
    if (lookup(dvp, name) != vp) return ::testing::AssertionFailure() << "the lookup of " << name << " misses it";
    return ::testing::AssertionSuccess();
  }
  // Privileged creations in the shadow folder "$".
  void privileged_create_proxies() {
    // The process and the mode are set before the creations and stay set, so the calling test also
    // does its renames as the privileged process.
    mnt_->privileged_pid = pid_;
    mnt_->privileged_mode = 1;
    vnode_t shadow = lookup(rootvp_, "$");
    ASSERT_NE(nullptr, shadow);
    ASSERT_EQ(0, create(shadow, "@@proxy1"));
    ASSERT_EQ(0, create(shadow, ".fuse_hidden1"));
  }
};

TEST_F(Rename, InOneFolderRenamesTheNodeAndLogsIt) {
  vnode_t v = nullptr;
  ASSERT_EQ(0, create(rootvp_, "old.txt", &v));
  ASSERT_EQ(0, rename(rootvp_, "old.txt", rootvp_, "new.txt"));
  // `v` comes from the creation: the rename must keep the same vnode and node and not make a new
  // one.
  EXPECT_TRUE(stands(v, rootvp_, "new.txt"));
  EXPECT_EQ(nullptr, child(rootvp_, "old.txt"));
  EXPECT_EQ(nullptr, lookup(rootvp_, "old.txt"));
  EXPECT_EQ(2, root_->dir_dirty);
  EXPECT_EQ(1, mnt_->lvid_open) << "the integrity session is opened";
  // The line holds both full paths, so the old path must be built before the node takes its new
  // name.
  EXPECT_TRUE(logged("Changing the filename finished. Old file: " + root_path() + "/old.txt -> New file: " +
                     root_path() + "/new.txt"));
}

// The target appeared after the caller's lookup of it: the node cache
// refuses the taken name and both files stay as they were.
TEST_F(Rename, AFailedRenameLogsItsCodeAndChangesNothing) {
  vnode_t a = nullptr, b = nullptr;
  ASSERT_EQ(0, create(rootvp_, "a", &a));
  vnode_t fvp = lookup(rootvp_, "a");
  ASSERT_EQ(0, create(rootvp_, "b", &b));
  componentname fcn{}, tcn{};
  fcn.cn_nameptr = const_cast<char*>("a");
  fcn.cn_namelen = 1;
  tcn.cn_nameptr = const_cast<char*>("b");
  tcn.cn_namelen = 1;
  // The null target says that the name is free, which was true before b was created. The rename
  // hence does not remove b first, and the clash is found when the node is to be indexed under its
  // new name.
  vnop_rename_args r{&vnop_rename_desc, rootvp_, fvp, &fcn, rootvp_, nullptr, &tcn, as(pid_)};
  // The caller gets 17 (EEXIST) while the log line carries the engine's own code, 0x8A000003.
  EXPECT_EQ(17, mdcudfsr_vnop_rename(&r));
  EXPECT_TRUE(logged("Changing the filename failed. Old file: " + root_path() + "/a -> New file: " + root_path() +
                     "/b Error: 0x8A000003"));
  EXPECT_TRUE(stands(a, rootvp_, "a"));
  EXPECT_TRUE(stands(b, rootvp_, "b"));
  // Failure paths must release the folder's lock too; a leftover count would show here.
  EXPECT_EQ(0, root_->lock_count);
}

TEST_F(Rename, MovesAFileAndAFolderWithItsChildrenIntoAnotherFolder) {
  vnode_t src = nullptr, dst = nullptr, moving = nullptr, kid = nullptr, file = nullptr;
  ASSERT_EQ(0, mkdir(rootvp_, "src", &src));
  ASSERT_EQ(0, mkdir(rootvp_, "dst", &dst));
  ASSERT_EQ(0, mkdir(src, "moving", &moving));
  ASSERT_EQ(0, create(moving, "child", &kid));
  ASSERT_EQ(0, create(src, "file", &file));
  // Folder and name change in one call, so the old index entry has to go from src and a new one
  // has to appear in dst.
  ASSERT_EQ(0, rename(src, "file", dst, "file2"));
  EXPECT_TRUE(stands(file, dst, "file2"));
  EXPECT_EQ(nullptr, child(src, "file"));
  ASSERT_EQ(0, rename(src, "moving", dst, "moved")) << "a folder moves although no VFAM agent opened its channel";
  EXPECT_TRUE(stands(moving, dst, "moved"));
  // The child is attached to the moved node itself, so its own parent link and name need no
  // change.
  EXPECT_TRUE(stands(kid, moving, "child")) << "the folder keeps its children";
  EXPECT_EQ(nullptr, child(src, "moving"));
  // Both entries have left src by now, the file and the folder, so its child count must be back to
  // 0.
  EXPECT_EQ(0u, mdcudfsr_cache_nchildren(node(src)));
  EXPECT_EQ(2, node(src)->dir_dirty);
  EXPECT_EQ(2, node(dst)->dir_dirty);
  EXPECT_EQ(0, node(src)->lock_count) << "every lock is released";
  EXPECT_EQ(0, root_->lock_count);
  EXPECT_TRUE(logged("Moving the file finished. Old file: " + root_path() + "/src/moving -> New file: " + root_path() +
                     "/dst/moved"));
}

// With an agent on the VFAM channel a folder's move is sent to it first,
// and its failure is the move's.
TEST_F(Rename, WithTheVfamChannelOpenAFolderMoveAsksTheAgentFirst) {
  vnode_t src = nullptr, dst = nullptr;
  ASSERT_EQ(0, mkdir(rootvp_, "src", &src));
  ASSERT_EQ(0, mkdir(rootvp_, "dst", &dst));
  ASSERT_EQ(0, mkdir(src, "a"));
  ASSERT_EQ(0, mkdir(src, "b"));
  // The channel is set up in the order init, alloc, open and taken down in reverse at the end.
  mdcudfsr_vfamdev_init();
  mnt_->vfamdev = mdcudfsr_vfamdev_alloc(mnt_.get());
  ASSERT_NE(nullptr, mnt_->vfamdev);
  ASSERT_EQ(0, mdcudfsr_vfamdev_open());
  mnt_->vfam_mounted = 1;  // the agent has mounted the volume
  mdc_channel* ch = mnt_->vfamdev;
  // The queue is filled from the mover's thread, so it is looked at under the channel's lock.
  const auto queued = [ch] {
    std::lock_guard<std::mutex> g(ch->dev_lock);
    return !ch->req_queue.empty();
  };
  // The refused move comes first: with 5 (EIO) folder a stays in src, with 0 folder b goes to dst.
  // Separate folders keep the passes independent.
  for (std::int32_t answer : {5, 0}) {
    SCOPED_TRACE(answer);
    const std::string name = answer ? "a" : "b";
    // Fetched before the move, so that the checks below can follow this very node wherever it ends
    // up.
    mdcudfsr_cache_node* moving = child(src, name);
    ASSERT_NE(nullptr, moving);
    int result = -1;
    // The rename waits for the agent's answer. It needs a thread of its own while this one plays
    // the agent, reading the request and writing the answer.
    kel_test::Thread mover([&] { result = rename(src, name, dst, name); });
    if (!kel_test::settles(queued)) {
      // The thread is joined before `result` is read, and before FAIL leaves the scope of the
      // variables it refers to.
      mover.join();
      FAIL() << "no request reached the agent; the move gave " << result;
    }
    std::vector<std::uint8_t> request(1 << 16);
    // The buffer is cut to the bytes actually read, and the size check that follows keeps the copy
    // of the header within them.
    request.resize(mdcudfsr_vfamdev_read(request.data(), request.size()));
    ASSERT_GE(request.size(), sizeof(mdc_req_header_t));
    mdc_req_header_t rq;
    std::memcpy(&rq, request.data(), sizeof rq);
    // The answer repeats the request's sequence and request ids, which tie it to the waiting move;
    // the last field is the result the move returns.
    mdc_ans_header_t ans{rq.seq_id, rq.req_id, 0, 0, answer};
    ASSERT_EQ(sizeof ans, mdcudfsr_vfamdev_write(&ans, sizeof ans));
    mover.join();
    EXPECT_EQ(answer, result);
    EXPECT_EQ(answer ? node(src) : node(dst), moving->parent) << "moved exactly when the agent agreed";
    EXPECT_EQ(answer ? nullptr : moving, child(dst, name));
  }
  mdcudfsr_vfamdev_close();
  mdcudfsr_vfamdev_free(mnt_->vfamdev);
  // The pointer is cleared so that the mount keeps none to the freed channel when the fixture
  // takes it down.
  mnt_->vfamdev = nullptr;
  mdcudfsr_vfamdev_term();
}

TEST_F(Rename, AFolderCannotGoIntoItselfOrBelowItself) {
  vnode_t a = nullptr, b = nullptr;
  ASSERT_EQ(0, mkdir(rootvp_, "a", &a));
  ASSERT_EQ(0, mkdir(a, "b", &b));
  // The target folder b lies inside a. Such a move would make a its own ancestor and cut both off
  // from the root, so it is refused with 22 (EINVAL).
  EXPECT_EQ(22, rename(rootvp_, "a", b, "a"));
  EXPECT_TRUE(stands(a, rootvp_, "a"));
  EXPECT_EQ(nullptr, child(b, "a"));
  EXPECT_EQ(0, root_->lock_count);
}

TEST_F(Rename, DollarNamesInTheRootAre95ElsewhereFine) {
  vnode_t d = nullptr;
  ASSERT_EQ(0, mkdir(rootvp_, "d", &d));
  ASSERT_EQ(0, create(rootvp_, "x"));
  ASSERT_EQ(0, create(d, "y"));
  // 95 is EOPNOTSUPP in Linux numbering. The rule holds for a rename within the root and for a
  // move into it, while the same "$" is accepted in folder d.
  EXPECT_EQ(95, rename(rootvp_, "x", rootvp_, "$"));
  EXPECT_EQ(95, rename(rootvp_, "x", rootvp_, "$$"));
  EXPECT_EQ(95, rename(d, "y", rootvp_, "$"));
  EXPECT_EQ(0, rename(d, "y", d, "$"));
}

TEST_F(Rename, VirtualFilesAreRenamedThroughTheVfamChannelOnly) {
  vnode_t v = nullptr;
  ASSERT_EQ(0, create(rootvp_, "virt", &v));
  // The kind is changed by hand on an ordinary file, and set back at the end so that the teardown
  // meets the kind the file was created with.
  node(v)->kind = MDCUDFSR_NODE_VIRTUAL;
  // A 0 here does not mean that the name changed; the checks after it show the old name still in
  // place.
  EXPECT_EQ(0, rename(rootvp_, "virt", rootvp_, "other")) << "without VFAM data nothing is renamed";
  EXPECT_STREQ("virt", node(v)->vfs_name);
  EXPECT_EQ(nullptr, child(rootvp_, "other"));
  ASSERT_EQ(0, mdcudfsr_cache_alloc_vfam_data(mnt_.get(), node(v)));
  // With VFAM data attached the request goes as far as the channel and fails with 6 (ENXIO). The
  // node must not have been renamed before that.
  EXPECT_EQ(6, rename(rootvp_, "virt", rootvp_, "other")) << "the VFAM channel is not open";
  EXPECT_STREQ("virt", node(v)->vfs_name);
  EXPECT_EQ(node(v), child(rootvp_, "virt"));
  node(v)->kind = MDCUDFSR_NODE_UDF;
}

TEST_F(Rename, ParityFilesAndBusyMastersStay) {
  vnode_t m = nullptr, p = nullptr;
  ASSERT_EQ(0, create(rootvp_, "m", &m));
  ASSERT_EQ(0, create(rootvp_, "m#p", &p));
  // The owner link is what marks m#p as belonging to m. It is cleared again after the check, since
  // both nodes were created as ordinary files.
  node(p)->stream_owner = node(m);
  EXPECT_EQ(95, rename(rootvp_, "m#p", rootvp_, "q"));
  node(p)->stream_owner = nullptr;
  // A master is refused with 16 (EBUSY) while it is open for writing; kind and write_open are both
  // needed for the refusal and both are restored.
  node(m)->kind = MDCUDFSR_NODE_MASTER;
  node(m)->write_open = 1;
  EXPECT_EQ(16, rename(rootvp_, "m", rootvp_, "n"));
  node(m)->write_open = 0;
  node(m)->kind = MDCUDFSR_NODE_UDF;
  EXPECT_TRUE(stands(m, rootvp_, "m"));
  EXPECT_TRUE(stands(p, rootvp_, "m#p"));
  EXPECT_EQ(nullptr, child(rootvp_, "q"));
  EXPECT_EQ(nullptr, child(rootvp_, "n"));
}

TEST_F(Rename, AMoveToLevel64Is95) {
  // A chain of 63 nested folders, d0 to d62. `deep` is the last one, at level 63, so anything put
  // into it would lie at level 64.
  vnode_t deep = folders(rootvp_, 63);
  ASSERT_NE(nullptr, deep);
  vnode_t mid = nullptr;
  ASSERT_EQ(0, mkdir(rootvp_, "sub", &mid));
  ASSERT_EQ(0, create(rootvp_, "f"));
  ASSERT_EQ(0, mkdir(mid, "leaf"));
  vnode_t level62 = rootvp_;
  // 62 steps from the root lead through d0 to d61, so an entry placed in this folder is at level
  // 63, the deepest allowed.
  for (int i = 0; i < 62; ++i) level62 = lookup(level62, "d" + std::to_string(i));
  ASSERT_NE(nullptr, level62);
  EXPECT_EQ(0, rename(rootvp_, "f", level62, "f")) << "to level 63";
  vfs_test::clear_log();
  // The depth of the moved subtree counts, not just that of the folder itself: sub would be at
  // level 63, but leaf inside it at 64.
  EXPECT_EQ(95, rename(rootvp_, "sub", level62, "sub")) << "its child would lie at level 64";
  EXPECT_TRUE(logged("Moving the file failed because the depth of folder hierarchy exceeds the limit. Old file: "));
  EXPECT_FALSE(logged("Moving the file failed. Old file")) << "no second line";
  EXPECT_EQ(95, rename(rootvp_, "sub", deep, "sub")) << "below level 63";
}

TEST_F(Rename, AnExistingTargetFileOrEmptyFolderIsReplaced) {
  vnode_t a = nullptr, b = nullptr, d1 = nullptr, d2 = nullptr;
  ASSERT_EQ(0, create(rootvp_, "a", &a));
  ASSERT_EQ(0, create(rootvp_, "b", &b));
  ASSERT_EQ(0, rename(rootvp_, "a", rootvp_, "b"));
  // The replaced object is marked inactive and not merely dropped from the index, while the vnode
  // held in `b` can still be asked for its node.
  EXPECT_TRUE(mdcudfsr_is_inactive(node(b))) << "the old b was removed";
  EXPECT_FALSE(mdcudfsr_is_inactive(node(a)));
  EXPECT_TRUE(stands(a, rootvp_, "b"));
  EXPECT_EQ(nullptr, child(rootvp_, "a"));
  ASSERT_EQ(0, mkdir(rootvp_, "d1", &d1));
  ASSERT_EQ(0, mkdir(rootvp_, "d2", &d2));
  vnode_t holder = nullptr;
  ASSERT_EQ(0, mkdir(rootvp_, "holder", &holder));
  ASSERT_EQ(0, mkdir(holder, "d2"));
  // The target is looked up before the rename, since afterwards the name d2 in holder leads to the
  // moved folder.
  vnode_t target = lookup(holder, "d2");
  ASSERT_EQ(0, rename(rootvp_, "d2", holder, "d2"));
  EXPECT_TRUE(mdcudfsr_is_inactive(node(target))) << "the empty folder was replaced";
  EXPECT_TRUE(stands(d2, holder, "d2"));
  EXPECT_EQ(0, root_->lock_count);
  EXPECT_EQ(0, node(holder)->lock_count);
  // A target that is the object itself (the same name in other case) is not removed.
  ASSERT_EQ(0, rename(rootvp_, "d1", rootvp_, "D1"));
  // An engine that removed the target first would have deleted the folder it was about to rename.
  EXPECT_FALSE(mdcudfsr_is_inactive(node(d1)));
  EXPECT_TRUE(stands(d1, rootvp_, "D1"));
}

// A target that a handle has open is not replaced: the rename is refused as
// busy and both objects stay as they were; once the handle is closed the
// rename replaces it.
TEST_F(Rename, ATargetOpenThroughAHandleIsNotReplaced) {
  vnode_t a = nullptr, b = nullptr;
  ASSERT_EQ(0, create(rootvp_, "a", &a));
  ASSERT_EQ(0, create(rootvp_, "b", &b));
  vnop_open_args open{&vnop_open_desc, b, FREAD, as(pid_)};
  ASSERT_EQ(0, mdcudfsr_vnop_open(&open));
  // 16 is EBUSY. The open handle must be noticed before the target is removed, so that neither
  // name is touched.
  EXPECT_EQ(16, rename(rootvp_, "a", rootvp_, "b"));
  EXPECT_FALSE(mdcudfsr_is_inactive(node(b)));
  EXPECT_TRUE(stands(a, rootvp_, "a"));
  EXPECT_TRUE(stands(b, rootvp_, "b"));
  EXPECT_EQ(0, root_->lock_count);
  // Closed with the same flag it was opened with. The identical rename then succeeds, which shows
  // that the handle was the sole obstacle.
  vnop_close_args close{&vnop_close_desc, b, FREAD, as(pid_)};
  ASSERT_EQ(0, mdcudfsr_vnop_close(&close));
  ASSERT_EQ(0, rename(rootvp_, "a", rootvp_, "b"));
  EXPECT_TRUE(mdcudfsr_is_inactive(node(b)));
  EXPECT_TRUE(stands(a, rootvp_, "b"));
}

TEST_F(Rename, OnlyProxyNamesMayBeRenamedInOrMovedIntoTheShadowFolder) {
  privileged_create_proxies();
  vnode_t shadow = lookup(rootvp_, "$");
  // Inside the shadow folder the refusal is 22, whereas moving a plain file into it below gives
  // 95; callers see two different codes.
  EXPECT_EQ(22, rename(shadow, ".fuse_hidden1", shadow, "other")) << "not a proxy name";
  EXPECT_EQ(nullptr, child(shadow, "other"));
  // Kept to show that the entry found under the new proxy name is the same node.
  mdcudfsr_cache_node* proxy = child(shadow, "@@proxy1");
  EXPECT_EQ(0, rename(shadow, "@@proxy1", shadow, "@@proxy2"));
  EXPECT_EQ(proxy, child(shadow, "@@proxy2"));
  vnode_t plain = nullptr, x = nullptr;
  ASSERT_EQ(0, create(rootvp_, "plain", &plain));
  ASSERT_EQ(0, create(rootvp_, "@@proxyX", &x));
  EXPECT_EQ(95, rename(rootvp_, "plain", shadow, "plain"));
  EXPECT_TRUE(stands(plain, rootvp_, "plain"));
  // The moved file lies in the root, so it is the name that lets it into the shadow folder and not
  // where it comes from.
  EXPECT_EQ(0, rename(rootvp_, "@@proxyX", shadow, "@@proxyX"));
  EXPECT_EQ(node(x), child(shadow, "@@proxyX"));
  EXPECT_EQ(node(shadow), node(x)->parent);
}

// Each condition is switched on alone and undone before the next, so every code has a single
// cause: 30 (EROFS) for a read-only mount, 1 (EPERM) for the flag 0x40, 16 (EBUSY) for exclusive
// use and 36 (ENAMETOOLONG on Linux) for a name of 200 characters.
TEST_F(Rename, RefusalsBeforeAnyChange) {
  vnode_t a = nullptr;
  ASSERT_EQ(0, create(rootvp_, "a", &a));
  mp_.mnt_flag |= MNT_RDONLY;
  EXPECT_EQ(30, rename(rootvp_, "a", rootvp_, "b"));
  mp_.mnt_flag = 0;
  mnt_->mount_ext_flags |= 0x40;
  EXPECT_EQ(1, rename(rootvp_, "a", rootvp_, "b"));
  mnt_->mount_ext_flags &= ~0x40u;
  limit_to_other();
  vfs_test::clear_log();
  EXPECT_EQ(16, rename(rootvp_, "a", rootvp_, "b"));
  EXPECT_TRUE(logged("The volume is used exclusively. File: " + root_path() + "/a Error: "));
  EXPECT_FALSE(logged("Changing the filename failed.")) << "no path is built yet: the rename line writes nothing";
  unlimit();
  EXPECT_EQ(36, rename(rootvp_, "a", rootvp_, std::string(200, 'n')));
  // One check after all four refusals is enough, because any of them that had changed the tree
  // would still show here.
  EXPECT_TRUE(stands(a, rootvp_, "a"));
  EXPECT_EQ(nullptr, child(rootvp_, "b"));
}

TEST_F(Rename, MoveByPathRefusesATooLongTargetPath) {
  vnode_t a = nullptr;
  ASSERT_EQ(0, create(rootvp_, "a", &a));
  // The node comes back locked, and mdcudfsr_vnop_move expects to be called with that lock. It
  // neither takes it over nor releases it, so the test unlocks the node itself, after a failure as
  // after a success.
  mdcudfsr_cache_node* n = mdcudfsr_cache_get_node(a, 1);
  const std::string path(976, 'p');
  EXPECT_EQ(36, mdcudfsr_vnop_move(mnt_.get(), n, path.c_str(), "a", &ctx_));
  EXPECT_EQ(root_, n->parent);
  EXPECT_EQ(n, child(rootvp_, "a"));
  EXPECT_EQ(1, n->lock_count) << "the caller's lock is kept";
  mdcudfsr_cache_unlock_node(n);
}

TEST_F(Rename, MoveByPathMovesTheHeldNode) {
  vnode_t d = nullptr, a = nullptr;
  ASSERT_EQ(0, mkdir(rootvp_, "dest", &d));
  ASSERT_EQ(0, mkdir(rootvp_, "a", &a));
  mdcudfsr_cache_node* n = mdcudfsr_cache_get_node(a, 1);
  // The path names the target folder from the volume's root, without the mount path seen in the
  // log lines; the new name is passed separately.
  EXPECT_EQ(0, mdcudfsr_vnop_move(mnt_.get(), n, "/dest", "b", &ctx_));
  EXPECT_EQ(node(d), n->parent);
  EXPECT_STREQ("b", n->vfs_name);
  EXPECT_EQ(n, child(d, "b"));
  EXPECT_EQ(nullptr, child(rootvp_, "a"));
  EXPECT_EQ(1, n->lock_count) << "the caller's lock is kept";
  mdcudfsr_cache_unlock_node(n);
  // The move's own locks on the old and the new parent folder must be gone, with just the caller's
  // lock on the node left until the line above.
  EXPECT_EQ(0, root_->lock_count);
  EXPECT_EQ(0, node(d)->lock_count);
}

}  // namespace

// Recovery-required files and salvage information on a small node tree of a
// mount whose cartridge memory lives in the simulated drive.
#include "support/threads.h"
#include "fsctl_support.h"
#include "vfs_support.h"

#include "drive/cm_data.h"
#include "kelcache/cache.h"
#include "kelcache/cache_node.h"
#include "kelvfs/mdcudfsr_cm.h"
#include "kelvnops/mdcudfsr_recovery_list.h"

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vfs_test;

// A cache node with the data it points to. The node holds raw pointers into `data` and into the
// buffer of `name`, so an object must not be copied or moved once add has wired it up.
struct TreeNode {
  mdcudfsr_cache_node node;
  mdcudfsr_udf_data data;
  std::string name;
};

// Fixture with a hand-built tree in place of one read from a disc: the root has id 1, its folder
// Dir 16, Dir/file.bin 17 and the root's file other 18. The tests look nodes up by these ids,
// either through the recovery list or through salvage records that name them.
class RecoveryList : public SimVolume {
 protected:
  void SetUp() override {
    SimVolume::SetUp();
    start();
    // The drive client is stopped while the cartridge memory is filled directly in the simulated
    // cartridge, and started again before the mount reads from it.
    stop_drive_client();
    fsctl_test::seed_cm(sim_->cartridge(), 0);
    start_drive_client();
    std::uint8_t r[MDCUDFSR_CM_RECORD_SIZE];
    // The bytes read are not looked at; the read just has to succeed. GoogleTest skips the test
    // body after a fatal failure in SetUp.
    ASSERT_EQ(0, mdcudfsr_read_attribute(mnt_.get(), r, sizeof r, 1, 1, &ctx_, 1));
    root_ = add(nullptr, "", 1);
    dir_ = add(root_, "Dir", 16);
    file_ = add(dir_, "file.bin", 17);
    other_ = add(root_, "other", 18);
    mnt_->root_node = &root_->node;
    // An int stands in for the vnode: its address is non-null and distinct, but nothing may read
    // it as a real vnode.
    root_->node.vp = reinterpret_cast<vnode_t>(&root_vnode_);  // paths start at the root's vnode
  }
  void TearDown() override {
    // The list is emptied before the base class takes the mount down. The nodes are members of the
    // fixture and still exist at that point.
    mnt_->recovery_count = 0;
    SimVolume::TearDown();
  }
  // Builds a node, hangs it under its parent and keeps it in nodes_. The returned pointer stays
  // valid when the vector grows, because growth moves the unique_ptrs and not the nodes.
  TreeNode* add(TreeNode* parent, const std::string& name, std::uint64_t id) {
    auto n = std::make_unique<TreeNode>();
    n->name = name;
    n->node.vfs_name = n->name.data();
    n->data.efe.unique_id = id;
    n->node.udf_data = &n->data;
    n->node.mdcudfsrmp = mnt_.get();
    if (parent) {
      n->node.parent = &parent->node;
      // A node becomes a folder when it gets its first child, so file.bin and other never carry
      // the flag.
      parent->node.file_char |= UDF_FILE_CHAR_DIR;
      // An insertion can change the top of the AVL tree, so the returned root has to be stored
      // back. The key is the id, which is what a search by unique id needs.
      parent->node.uid_root = mdcudfsr_avl_insert(&parent->node, parent->node.uid_root, &n->node, id, 0);
    }
    nodes_.push_back(std::move(n));
    return nodes_.back().get();
  }
  int reg(std::uint64_t id) { return mdcudfsr_mdcfsctrl_register_recovery_required_file(mnt_.get(), &id, &ctx_); }
  // The salvage list: one record per (parent id, file id, flags).
  void salvage(std::vector<std::uint8_t>& list, std::uint64_t parent, std::uint64_t id, std::uint8_t not_efe = 0) {
    const std::uint32_t s = mnt_->logical_sector_size;
    // A record is a 24-byte header and three sectors, 6168 bytes with sectors of 2048.
    std::vector<std::uint8_t> rec(24 + 3 * s, 0);
    rec[15] = not_efe;
    // Both ids sit 200 bytes into a sector: the parent's in the first one (24 + 200 = 224), the
    // file's in the third, two sectors later.
    std::memcpy(rec.data() + 224, &parent, 8);
    std::memcpy(rec.data() + 224 + 2 * s, &id, 8);
    // The list opens with 8 bytes, the record count and then the total size. They are added with
    // the first record and rewritten after each one.
    if (list.empty()) list.assign(8, 0);
    list.insert(list.end(), rec.begin(), rec.end());
    std::uint32_t n = 0;
    std::memcpy(&n, list.data(), 4);
    ++n;
    // The total includes the 8 opening bytes: one record with 2048-byte sectors makes 6176.
    const std::uint32_t total = static_cast<std::uint32_t>(list.size());
    std::memcpy(list.data(), &n, 4);
    std::memcpy(list.data() + 4, &total, 4);
  }
  // The mount borrows the vector's memory. The vector must not grow while installed, and uninstall
  // has to run before it is destroyed.
  void install(std::vector<std::uint8_t>& list) {
    mnt_->salvage_file_info_list = reinterpret_cast<mdcudfsr_salvage_file_info*>(list.data());
  }
  void uninstall() { mnt_->salvage_file_info_list = nullptr; }

  std::vector<std::unique_ptr<TreeNode>> nodes_;
  int root_vnode_ = 0;
  TreeNode *root_ = nullptr, *dir_ = nullptr, *file_ = nullptr, *other_ = nullptr;
};

TEST_F(RecoveryList, EmptyListAnswersIndexZeroOnly) {
  // The nines show that the call really writes zeros into the count, id and name size.
  mdcfs_file_name_query q{0, 9, 9, 9, 0};
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_recovery_required_file_info(mnt_.get(), &q));
  EXPECT_EQ(0u, q.Count);
  EXPECT_EQ(0u, std::uint64_t{q.UniqueId});
  EXPECT_EQ(0u, q.NameSize);
  q.Index = 1;
  EXPECT_EQ(22, mdcudfsr_mdcfsctrl_get_recovery_required_file_info(mnt_.get(), &q));
}

TEST_F(RecoveryList, RegisteredFileIsListedInTheCartridgeMemory) {
  // 2 is ENOENT: an id must belong to a node of the tree before it can be listed.
  EXPECT_EQ(2, reg(99)) << "not in the tree";
  ASSERT_EQ(0, reg(17));
  // Read straight from the simulated cartridge, so the check proves the entry was written there
  // and not just kept in the mount. The ids are stored as big-endian 32-bit values.
  const auto v = fsctl_test::attribute(sim_->cartridge(), 0x1500);
  EXPECT_EQ(1, v[cm1500::kListCount]);
  EXPECT_EQ(17u, fsctl_test::be32(v.data() + cm1500::kList));

  // With no buffer and size 0 the query still succeeds and returns the size needed: 13 characters
  // and the NUL make 14.
  mdcfs_file_name_query q{0, 0, 0, 0, 0};
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_recovery_required_file_info(mnt_.get(), &q));
  EXPECT_EQ(1u, q.Count);
  EXPECT_EQ(17u, std::uint64_t{q.UniqueId});
  ASSERT_EQ(std::string("/Dir/file.bin").size() + 1, q.NameSize);

  char buf[32];
  // An exact fit, a larger buffer and one that is too small. Size 5 yields "/Dir" and its NUL: the
  // path is cut but still terminated, and the call returns 0.
  for (std::uint32_t size : {q.NameSize, 31u, 5u}) {
    std::memset(buf, '#', sizeof buf);
    mdcfs_file_name_query w{0, 0, 0, size, reinterpret_cast<std::uintptr_t>(buf)};
    ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_recovery_required_file_info(mnt_.get(), &w));
    const std::string whole = "/Dir/file.bin";
    EXPECT_EQ(size >= whole.size() + 1 ? whole : whole.substr(0, size - 1), std::string(buf)) << size;
    // The first byte that must be untouched is at 14 for the two larger sizes and at 5 for the
    // small one.
    EXPECT_EQ('#', buf[std::min<std::size_t>(size, whole.size() + 1)]) << "nothing past the path and its NUL";
  }
}

TEST_F(RecoveryList, ConcurrentUpdatesOfTheListSurvive) {
  // One thread registers file 17 while the other adds `other`. Each update rewrites the same list,
  // so without mutual exclusion one could overwrite the other and leave a count of 1.
  kel_test::Thread t([&] { EXPECT_EQ(0, reg(17)); });
  EXPECT_EQ(0, mdcudfsr_update_recovery_req_file(mnt_.get(), &other_->node, &ctx_));
  t.join();
  EXPECT_EQ(2u, mnt_->recovery_count);
  const auto v = fsctl_test::attribute(sim_->cartridge(), 0x1500);
  EXPECT_EQ(2, v[cm1500::kListCount]) << "both writes kept the other's entry";
}

TEST_F(RecoveryList, SalvageListCopiesOnlyTheList) {
  // Without a list the call succeeds and must replace the 7 and 100 by zeros.
  mdcfs_salvage_file_info_list r{7, 100, 0};
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_salvage_file_info_list(mnt_.get(), &r));
  EXPECT_EQ(0u, r.Count);
  EXPECT_EQ(0u, r.Size);

  std::vector<std::uint8_t> list;
  salvage(list, 16, 17);
  install(list);
  r = {0, 0, 0};
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_salvage_file_info_list(mnt_.get(), &r));
  EXPECT_EQ(1u, r.Count);
  EXPECT_EQ(list.size(), r.Size);
  std::vector<std::uint8_t> buf(list.size() + 64, 0xEE);
  // The size passed in counts the 8 opening bytes although they are not copied, hence buf.size() +
  // 8 for a buffer of buf.size() bytes.
  r = {0, static_cast<std::uint32_t>(buf.size() + 8), reinterpret_cast<std::uintptr_t>(buf.data())};
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_salvage_file_info_list(mnt_.get(), &r));
  EXPECT_EQ(0, std::memcmp(buf.data(), list.data() + 8, list.size() - 8));
  // The copy is list.size() - 8 bytes long, so this is the first byte behind it and must keep its
  // fill.
  EXPECT_EQ(0xEE, buf[list.size() - 8]) << "the record data only";
  uninstall();
}

TEST_F(RecoveryList, SalvageNameOfAFoundFile) {
  std::vector<std::uint8_t> list;
  salvage(list, 1, 18);
  salvage(list, 16, 17);
  // The same ids as the record before, but with the flag set. The missing path at index 2 is
  // therefore due to the flag and not to an unknown file.
  salvage(list, 16, 17, 1);
  install(list);
  char buf[32] = {};
  mdcfs_file_name_query q{1, 0, 0, sizeof buf, reinterpret_cast<std::uintptr_t>(buf)};
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_salvage_filename(mnt_.get(), &q));
  EXPECT_EQ(3u, q.Count);
  EXPECT_EQ(17u, std::uint64_t{q.UniqueId});
  EXPECT_EQ(std::string("/Dir/file.bin"), buf);
  EXPECT_EQ(14u, q.NameSize);
  EXPECT_EQ(0, file_->node.lock_count) << "the node is unlocked again";

  q = {2, 0, 0, sizeof buf, reinterpret_cast<std::uintptr_t>(buf)};
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_salvage_filename(mnt_.get(), &q));
  EXPECT_EQ(0u, q.NameSize) << "not an extended file entry: no path";
  // Three records have indexes 0 to 2, so 3 is the first one refused.
  q.Index = 3;
  EXPECT_EQ(22, mdcudfsr_mdcfsctrl_get_salvage_filename(mnt_.get(), &q));
  uninstall();
}

TEST_F(RecoveryList, SalvageRecordOverrunningTheListIsRefused) {
  // The first two cases raise counts in the record's header beyond the three sectors that follow
  // it; the third leaves the record intact and shortens the list's stated total.
  struct Case {
    const char* what;
    std::uint16_t n1, n2;
    std::uint8_t stream;
    std::uint32_t total_cut;
  } cases[] = {
      {"blocks counted past the end", 40, 0, 0, 0},
      {"stream blocks past the end", 0, 3, 1, 0},
      {"total size cut short", 0, 0, 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> list;
    salvage(list, 16, 17);
    // Offsets are 8 for the list's opening bytes plus the position in the record: the block counts
    // at 20 and 22, the stream flag at 14.
    std::memcpy(list.data() + 8 + 20, &c.n1, 2);
    std::memcpy(list.data() + 8 + 22, &c.n2, 2);
    list[8 + 14] = c.stream;
    // The vector keeps its full length, so the refusal has to come from the stated total. Reading
    // by that total is what keeps the lookup inside the list.
    std::uint32_t total = static_cast<std::uint32_t>(list.size()) - c.total_cut;
    std::memcpy(list.data() + 4, &total, 4);
    install(list);
    char buf[32];
    mdcfs_file_name_query q{0, 0, 0, sizeof buf, reinterpret_cast<std::uintptr_t>(buf)};
    EXPECT_EQ(22, mdcudfsr_mdcfsctrl_get_salvage_filename(mnt_.get(), &q));
    uninstall();
  }
}

}  // namespace

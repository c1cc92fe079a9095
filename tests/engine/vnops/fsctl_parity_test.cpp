// Parity, proxy and dummy-file controls on a volume read from the simulated
// cartridge; parity data is read from the simulated discs.
#include "support/threads.h"
#include "fsctl_support.h"

#include "kelcache/lookup.h"
#include "kelhost/kern.h"
#include "kelvnops/mdcudfsr_fsctl_parity.h"

#include <cstring>
#include <new>
#include <thread>

namespace {

using namespace fsctl_test;
using vfs_test::logged;

// Setup names the parity file after the master, a "#" and this text, so the master "m" gets
// "m#*ECC_Parity_V100_N=2064_K=2048".
constexpr const char* kSuffix = "*ECC_Parity_V100_N=2064_K=2048";

// The tests call the control handlers directly with the mount, a node and the context, not through
// the dispatcher that send() uses, so each test picks the exact node, kind and state a handler
// sees.
class Parity : public FsctlVolume {
 protected:
  void SetUp() override {
    FsctlVolume::SetUp();
    start_tree();
  }
  int setup(mdcudfsr_cache_node* proxy, const char* suffix = kSuffix) {
    MDCFS_SETUP_PARITY r{};
    // The length leaves out the terminator. The copy below stops one byte short of the array, and
    // the zeroed struct supplies the final null.
    r.ParityNameLength = static_cast<std::uint32_t>(std::strlen(suffix));
    std::strncpy(r.ParityName, suffix, sizeof r.ParityName - 1);
    return mdcudfsr_mdcfsctrl_setup_parity(mnt_.get(), proxy, &r, &ctx_);
  }
  // Parity information of a node: extents {lbn, bytes} on slot 0.
  void give_parity_info(mdcudfsr_cache_node* n, std::vector<std::pair<std::uint32_t, std::uint32_t>> extents) {
    // OSMalloc returns raw memory, so the object is constructed in place. The node keeps the
    // pointer, and the tests do not free it themselves.
    void* mem = OSMalloc(sizeof(mdcudfsr_parity_info), nullptr);
    n->parity_info = new (mem) mdcudfsr_parity_info();
    mdcudfsr_extent_list_init(&n->parity_info->extents);
    for (auto [lbn, bytes] : extents) {
      mdcudfsr_extent_entry e{};
      e.extent.len = bytes;
      e.extent.loc.lb_num = lbn;
      // Partition numbers are one above the slot: extents_of() in the fixture subtracts 1 to get
      // the zone, so 1 here means slot 0.
      e.extent.loc.part_num = 1;
      // In this void helper a failed assertion leaves only the helper; the calling test goes on
      // with the extents added so far.
      ASSERT_EQ(0, mdcudfsr_extent_list_add(&n->parity_info->extents, &e, 0));
    }
  }
  // Tries the lock from a second thread, so a lock that the test's own thread left held is seen as
  // another user would see it. The result starts at -1 and is read after the join, and a lock that
  // was obtained is given back at once, so the probe changes nothing.
  static bool free_for_another_thread(mdcudfsr_cache_node* n) {
    int r = -1;
    kel_test::Thread t([&] {
      r = mdcudfsr_cache_lock_node(n, 10);
      if (r == 0) mdcudfsr_cache_unlock_node(n);
    });
    t.join();
    return r == 0;
  }
};

TEST_F(Parity, RealNameOfAProxysMaster) {
  mdcudfsr_cache_node* d = make("dir", true);
  mdcudfsr_cache_node* m = make("file.bin", false, d);
  mdcudfsr_cache_node* p = proxy_of(m);
  MDCFS_REAL_FILENAME r{};
  // With BufferSize 0 and no buffer the call is a size query: it succeeds and puts the needed
  // size, terminator included, into BufferSize.
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_read_pxofilename(mnt_.get(), p, &r, &ctx_));
  const std::uint32_t size = r.BufferSize;
  EXPECT_EQ(mdcudfsr_cache_get_full_path_len(m), size);
  EXPECT_TRUE(free_for_another_thread(m)) << "the size query releases the master";
  std::vector<char> full(size, 'X');
  r = {size, reinterpret_cast<std::uintptr_t>(full.data())};
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_read_pxofilename(mnt_.get(), p, &r, &ctx_));
  EXPECT_EQ(size - 1, std::strlen(full.data()));
  std::vector<char> cut(size, 'X');
  // One byte too few is not an error; the path is cut and still terminated. For a path of 13
  // characters size is 14, the 13 bytes offered take 12 characters and the null, and cut[13] keeps
  // its 'X'.
  r = {size - 1, reinterpret_cast<std::uintptr_t>(cut.data())};
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_read_pxofilename(mnt_.get(), p, &r, &ctx_));
  EXPECT_EQ(std::string(full.data(), size - 2), std::string(cut.data()));
  EXPECT_EQ('X', cut[size - 1]) << "nothing beyond the caller's buffer";
  // The handler wants the proxy, not the master itself. The 4 in the logged line is the master's
  // kind.
  EXPECT_EQ(22, mdcudfsr_mdcfsctrl_get_read_pxofilename(mnt_.get(), m, &r, &ctx_));
  EXPECT_TRUE(logged("Invalid node type[file.bin] :4"));
  EXPECT_TRUE(free_for_another_thread(m));
}

TEST_F(Parity, SetupMakesAHiddenInvisibleParityFileWithAProxy) {
  mdcudfsr_cache_node* m = make("m");
  mdcudfsr_cache_node* p = proxy_of(m);
  ASSERT_EQ(0, setup(p));
  mdcudfsr_cache_node* par = mdcudfsr_cnp(m->parity_node);
  ASSERT_NE(nullptr, par);
  EXPECT_EQ(std::string("m#") + kSuffix, mdcudfsr_node_name(par));
  EXPECT_EQ(mdcudfsr_parent(m), mdcudfsr_parent(par));
  EXPECT_EQ(MDCUDFSR_NODE_MASTER, par->kind);
  EXPECT_EQ(m, par->stream_owner);
  EXPECT_TRUE(par->attributes & MDCUDFSR_NODE_ATTR_INVISIBLE);
  EXPECT_TRUE(par->file_flags & MDCUDFSR_FILE_FLAG_HIDDEN);
  ASSERT_NE(nullptr, par->proxy);
  // The parity proxy's stream owner is the original master, not the parity file it is a proxy of.
  EXPECT_EQ(m, par->proxy->stream_owner);
  // The two parity_node links differ: the master's names the parity file, while the request
  // proxy's names the parity file's proxy.
  EXPECT_EQ(par->proxy, p->parity_node);
  EXPECT_TRUE(free_for_another_thread(par));
  EXPECT_TRUE(free_for_another_thread(m));

  // A second setup, through the proxy of another open, reuses the parity
  // file and makes only a new proxy.
  mdcudfsr_cache_node* first_proxy = par->proxy;
  // proxy_of() makes a new proxy on each call and returns the one the master now names; the
  // earlier proxy p stays alive with its own parity link.
  mdcudfsr_cache_node* p2 = proxy_of(m);
  ASSERT_NE(p, p2);
  ASSERT_EQ(0, setup(p2));
  EXPECT_TRUE(logged("Already Parity file exsit :m#"));
  EXPECT_EQ(par, mdcudfsr_cnp(m->parity_node));
  // The parity file names only its latest proxy. The earlier one is from now on reached through
  // p->parity_node.
  EXPECT_NE(first_proxy, par->proxy);
  EXPECT_EQ(par->proxy, p2->parity_node);
  EXPECT_TRUE(free_for_another_thread(par));
}

TEST_F(Parity, AFailedSetupKeepsAReusedParityFileAndUndoesANewOne) {
  mdcudfsr_cache_node* m = make("m");
  mdcudfsr_cache_node* p = proxy_of(m);
  ASSERT_EQ(0, setup(p));
  mdcudfsr_cache_node* par = mdcudfsr_cnp(m->parity_node);
  mdcudfsr_cache_node* p2 = proxy_of(m);
  mdcudfsr_cache_node* shadow = mnt_->shadow_node;
  // Proxies hang under the shadow node, so p2 has to be made before it is taken away. The checks
  // up to the restore are EXPECTs, which let the test run on and put the pointer back.
  mnt_->shadow_node = nullptr;  // no proxy can be made
  EXPECT_NE(0, setup(p2));
  EXPECT_TRUE(logged("mdcudfsr_mdcfsctrl_setup_parity failed err:"));
  EXPECT_EQ(par, mdcudfsr_cnp(m->parity_node)) << "the existing parity file stays";
  EXPECT_FALSE(mdcudfsr_is_inactive(par));
  EXPECT_EQ(MDCUDFSR_NODE_MASTER, par->kind);
  EXPECT_TRUE(free_for_another_thread(par));

  mdcudfsr_cache_node* m2 = make("m2");
  // The shadow node returns just long enough to make the request proxy for m2, so that the next
  // failure comes from setup and not from proxy_of().
  mnt_->shadow_node = shadow;
  mdcudfsr_cache_node* p3 = proxy_of(m2);
  mnt_->shadow_node = nullptr;
  EXPECT_NE(0, setup(p3));
  // free_tree() finds the shadow node through this pointer at teardown; left null, the node and
  // its proxies would not be released.
  mnt_->shadow_node = shadow;
  EXPECT_EQ(nullptr, m2->parity_node) << "the parity file this call made is undone";
  // Clearing the master's link is not enough: the undone file must also be gone from the parent's
  // name tree.
  EXPECT_EQ(nullptr, mdcudfsr_name_avl_search(root_->name_root, (std::string("m2#") + kSuffix).c_str(), nullptr));
  EXPECT_TRUE(free_for_another_thread(m2));
}

TEST_F(Parity, ReleasingAParityProxyCutsTheLinkOfItsRequestProxyOnly) {
  mdcudfsr_cache_node* m = make("m");
  mdcudfsr_cache_node* p = proxy_of(m);
  ASSERT_EQ(0, setup(p));
  mdcudfsr_cache_node* par = mdcudfsr_cnp(m->parity_node);
  mdcudfsr_cache_node* first = par->proxy;
  mdcudfsr_cache_node* p2 = proxy_of(m);
  ASSERT_EQ(0, setup(p2));
  mdcudfsr_cache_node* second = par->proxy;
  // The older request proxy must still name the older parity proxy here, although the parity file
  // has moved on to the second; otherwise the release below would prove nothing.
  ASSERT_EQ(first, p->parity_node);
  // The first parity proxy goes before the request proxy that names it.
  ASSERT_EQ(0, mdcudfsr_cache_inactivate_node(first, 0));
  mdcudfsr_cache_clean_up_inactive_node(mnt_->shadow_node);
  EXPECT_EQ(nullptr, p->parity_node) << "no link to a released parity proxy";
  EXPECT_EQ(second, p2->parity_node) << "the other open keeps its parity proxy";
  EXPECT_EQ(second, par->proxy);
}

TEST_F(Parity, SetupRefusals) {
  mdcudfsr_cache_node* f = make("f");
  EXPECT_EQ(22, setup(f));
  EXPECT_TRUE(logged("Invalid node type[f] :1"));
  // The start line is logged even for a request that is refused.
  EXPECT_TRUE(logged("[MDCFSCTL_SETUP_PROXY] start"));
  mdcudfsr_cache_node* p = proxy_of(f);
  // The proxy itself stays valid; only the master behind it changes kind, which shows that setup
  // checks both nodes.
  f->kind = MDCUDFSR_NODE_UDF;
  EXPECT_EQ(22, setup(p)) << "the master must be of kind 4";
}

TEST_F(Parity, AltStreamNamesTheParityStream) {
  mdcudfsr_cache_node* m = make("m");
  MDCFS_ALT_STREAM_INFO info{};
  EXPECT_EQ(95, mdcudfsr_mdcfsctrl_get_alt_stream_info(mnt_.get(), m, &info, &ctx_));
  EXPECT_TRUE(logged(" file is not parity [m]"));
  mdcudfsr_cache_node* p = proxy_of(m);
  ASSERT_EQ(0, setup(p));
  // proxy_of() had turned the node into a master. Setting the kind back asks about an ordinary
  // file that still has its parity_node link.
  m->kind = MDCUDFSR_NODE_UDF;
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_alt_stream_info(mnt_.get(), m, &info, &ctx_));
  EXPECT_EQ(1u, info.TotalStreams);
  EXPECT_EQ(0u, info.StreamIndex);
  EXPECT_STREQ(kSuffix, info.Name);
  // NameSize counts the terminator, unlike ParityNameLength in the setup request.
  EXPECT_EQ(std::strlen(kSuffix) + 1, info.NameSize);
}

TEST_F(Parity, AltStreamOfAFileWithParityInformation) {
  // SetUp has already started a write-once volume; this call frees that tree and starts again on
  // the other medium class, so nodes must be made after it.
  start_tree(udf_test::MediumClass::F2);
  mdcudfsr_cache_node* f = make("f");
  give_parity_info(f, {{100, 4096}});
  MDCFS_ALT_STREAM_INFO info{};
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_alt_stream_info(mnt_.get(), f, &info, &ctx_));
  // No setup ran and the parity information holds only extents, so the name reported is the
  // volume's default suffix.
  EXPECT_STREQ(mdcudfsr_cache_default_parity_suffix(mnt_.get()), info.Name);
  mdcudfsr_cache_node* g = make("g");
  EXPECT_EQ(95, mdcudfsr_mdcfsctrl_get_alt_stream_info(mnt_.get(), g, &info, &ctx_));
}

TEST_F(Parity, DummyCreateAndClose) {
  mdcudfsr_cache_node* m = make("m");
  char name[MDCFS_DUMMY_NAME_SIZE + 8] = {};
  // The dummy open makes the file a master and hands out its proxy's name.
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_dummy_create(mnt_.get(), m, name, &ctx_));
  EXPECT_EQ(MDCUDFSR_NODE_MASTER, m->kind);
  EXPECT_EQ(1, m->write_open);
  ASSERT_NE(nullptr, m->proxy);
  EXPECT_STREQ(mdcudfsr_node_name(m->proxy), name);
  // A master is not opened a second time; the refusal is logged.
  EXPECT_EQ(22, mdcudfsr_mdcfsctrl_dummy_create(mnt_.get(), m, name, &ctx_));
  EXPECT_TRUE(logged("failed to mdcudfsr_vnop_dummy_open err:22"));
  // The dummy close makes it a plain file again.
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_dummy_close(mnt_.get(), m, nullptr, &ctx_));
  EXPECT_EQ(MDCUDFSR_NODE_UDF, m->kind);
  EXPECT_EQ(0, m->write_open);
}

TEST_F(Parity, ParityAllocation) {
  mdcudfsr_cache_node* f = make("f");
  MDCFS_PARITY_ALLOCATION r{};
  std::strcpy(r.StreamName, mdcudfsr_cache_default_parity_suffix(mnt_.get()));
  EXPECT_EQ(2, mdcudfsr_mdcfsctrl_get_parity_allocation(mnt_.get(), f, &r, &ctx_));
  EXPECT_TRUE(logged(" There is no parity:[f]"));
  give_parity_info(f, {{100, 0x10000}, {300, 0x8000}, {500, 100}});
  // No entry array is given yet, so this call only reports the count and the total length.
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_parity_allocation(mnt_.get(), f, &r, &ctx_));
  EXPECT_EQ(3u, r.TotalSpaceCount);
  // The total is in bytes and is not rounded up to blocks: 0x10000 + 0x8000 + 100 (0x64) =
  // 0x18064.
  EXPECT_EQ(0x18064u, std::uint64_t{r.TotalLength});
  MDCFS_SPACE_ENTRY e[2] = {};
  r.SpaceEntries = reinterpret_cast<std::uintptr_t>(e);
  r.TotalSpaceCount = 2;
  // Room for two entries against three extents gives an error, yet the entries that fit are filled
  // in. The second is the extent at block 300, with 0x8000 / 2048 = 16 blocks.
  EXPECT_EQ(105, mdcudfsr_mdcfsctrl_get_parity_allocation(mnt_.get(), f, &r, &ctx_));
  EXPECT_EQ(300, e[1].BlockOffset);
  EXPECT_EQ(16, e[1].NumberOfBlocks);
  std::strcpy(r.StreamName, "*other");
  EXPECT_EQ(2, mdcudfsr_mdcfsctrl_get_parity_allocation(mnt_.get(), f, &r, &ctx_));
  f->write_open = 1;
  // StreamName is still "*other", which alone gives 2, so the answer 1 shows that a file open for
  // writing is refused ahead of the name mismatch.
  EXPECT_EQ(1, mdcudfsr_mdcfsctrl_get_parity_allocation(mnt_.get(), f, &r, &ctx_));
}

TEST_F(Parity, ParityDataFromAnOffsetInsideTheSecondUnit) {
  mdcudfsr_cache_node* f = make("f");
  // The extents cover blocks 64 to 127 (0x20000 / 2048 = 64) and 256 to 287 (0x10000 / 2048 = 32),
  // with a gap between them that the read has to jump.
  give_parity_info(f, {{64, 0x20000}, {256, 0x10000}});
  // Every sector of the discs carries its own number.
  const std::uint32_t start = layout_.partition_start;
  std::vector<std::uint8_t> blocks(96 * 2048);
  auto fill = [&](std::uint32_t lbn, std::uint32_t count) {
    // Only the low byte of the block number is stored, so blocks 256 to 287 hold 0 to 31. These
    // values stay distinct from 64 to 127 in the first extent and from the 0xEE that fills the
    // output.
    for (std::uint32_t i = 0; i < count; ++i) std::memset(&blocks[i * 2048], static_cast<int>((lbn + i) & 0xFF), 2048);
    // Extents count blocks from the start of the partition while the cartridge is written by
    // absolute block, hence the added start.
    ASSERT_EQ(0u, sim_->cartridge().write_blocks(0, start + lbn, count, blocks.data()));
  };
  fill(64, 64);
  fill(256, 32);
  MDCFS_PARITY_DATA r{};
  std::strcpy(r.StreamName, mdcudfsr_cache_default_parity_suffix(mnt_.get()));
  std::vector<std::uint8_t> out(0x20000, 0xEE);
  r.Offset = 0x10000 + 2048 * 3 + 5;  // second unit, block 64 + 32 + 3
  // ReadSize goes in as the size wanted and comes back as the bytes delivered.
  r.ReadSize = out.size();
  r.pReadDataBuffer = reinterpret_cast<std::uintptr_t>(out.data());
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_parity_data(mnt_.get(), f, &r, &ctx_));
  // The offset is 65536 + 6144 + 5 = 71685, which leaves 131072 - 71685 = 59387 bytes of the first
  // extent. With the 65536 of the second the read yields 124923 bytes, fewer than the 131072 asked
  // for.
  const std::uint64_t rest_of_first = 0x20000 - (0x10000 + 2048 * 3 + 5);
  EXPECT_EQ(rest_of_first + 0x10000, std::uint64_t{r.ReadSize}) << "the extents end before the size asked for";
  EXPECT_EQ(64 + 32 + 3, out[0]);
  // The read starts 5 bytes into block 99, so that block gives 2043 bytes, indexes 0 to 2042, and
  // index 2043 is the first byte of block 100.
  EXPECT_EQ(64 + 32 + 4, out[2048 - 5]);
  EXPECT_EQ(127, out[rest_of_first - 1]);
  EXPECT_EQ(256 & 0xFF, out[rest_of_first]);
  EXPECT_EQ((256 + 31) & 0xFF, out[rest_of_first + 0x10000 - 1]);
  EXPECT_EQ(0xEE, out[rest_of_first + 0x10000]);
}

TEST_F(Parity, ParityDataSizeBounds) {
  mdcudfsr_cache_node* f = make("f");
  MDCFS_PARITY_DATA r{};
  std::strcpy(r.StreamName, mdcudfsr_cache_default_parity_suffix(mnt_.get()));
  std::vector<std::uint8_t> out(4096);
  r.pReadDataBuffer = reinterpret_cast<std::uintptr_t>(out.data());
  // The size is within bounds, so the refusal comes from the missing parity information.
  r.ReadSize = 16;
  EXPECT_EQ(22, mdcudfsr_mdcfsctrl_get_parity_data(mnt_.get(), f, &r, &ctx_));
  EXPECT_TRUE(logged(" parity_info is not exist"));
  give_parity_info(f, {{64, 4096}});
  for (std::uint64_t size : {std::uint64_t{0}, MDCFS_PARITY_READ_MAX + 1}) {
    r.ReadSize = size;
    EXPECT_EQ(1, mdcudfsr_mdcfsctrl_get_parity_data(mnt_.get(), f, &r, &ctx_)) << size;
  }
  // The buffer holds only 4096 bytes, far below the size asked for, so the extent given above must
  // not be made longer than the buffer.
  r.ReadSize = MDCFS_PARITY_READ_MAX;  // served; the extent ends first
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_parity_data(mnt_.get(), f, &r, &ctx_));
  EXPECT_EQ(4096u, std::uint64_t{r.ReadSize});
}

}  // namespace

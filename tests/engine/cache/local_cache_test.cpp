// Local cache files: names from the medium identifier of the simulated
// cartridge (through the real pipe client and drive layer), the local
// metadata cache file opened, closed and deleted by the real cache agent
// thread, and the zone map of a node.
#include "support.h"
#include "support/settles.h"

#include "drive/client_if.h"
#include "kel/config.h"
#include "kel/pipe_client.h"
#include "kel/scsi.h"
#include "kelagent/fscache_agent.h"
#include "kelagent/mdc_channel.h"
#include "kelhost/kern.h"
#include "sim/harness.h"
#include "udf/udf_extent.h"
#include "support/test_dir.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

using namespace cache_test;
namespace fs = std::filesystem;

namespace {

// Each test gets its own directory, registry file and cache base path. The simulated cartridge and
// the agent are started only by the tests that need them, and both stop helpers return at once
// when their part never ran, so TearDown can call them unconditionally.
class LocalCache : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kel_cache_" + std::to_string(::getpid()) + "_" +
                                        kel_test::flat_test_name());
    fs::create_directories(dir_);
    ::setenv("KEL_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
    // Reset after KEL_REGISTRY has changed and before the first setting is written, so that
    // nothing cached from an earlier test's registry is used.
    kel::ResetConfigCache();
    base_ = dir_ / "KELFS";
    config_set_string(0, nullptr, "Fs Cache File Path", base_.c_str(), nullptr);
  }
  void TearDown() override {
    // The order matters: the agent ends while its volume and directory still exist, and the drive
    // client goes before the simulator it talks to. The directory is removed last, with an error
    // code so that a failed removal does not throw.
    stop_agent();
    clientif_delete();
    stop_sim();
    kel::ResetConfigCache();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The simulated cartridge and the drive client over the pipe.
  void start_sim(const std::string& serial) {
    kelsim::HarnessOptions o;
    o.cartridge.medium_type = 0xE1;
    o.cartridge.disc_blocks = 0x20000;
    o.cartridge.medium_serial = serial;
    sim_ = std::make_unique<kelsim::SimHarness>(o);
    kel::SetMediumCookie(sim_->cookie());
    char dev[] = "sg0", media[] = "notused";
    int finalized = 0, wp = 0, wu = 0;
    premount_operation(dev, media, &finalized, &wp, &wu);
    ASSERT_NE(nullptr, pclient_if);
  }
  void stop_sim() {
    if (!sim_) return;
    // The harness goes first, then its cookie is cleared. The wait for the disconnect keeps the
    // next test from starting on the old connection.
    sim_.reset();
    kel::SetMediumCookie(0);
    kel_test::settles([] { return !kel::ServiceInterface().isConnected(); });
  }

  void start_agent() {
    mdcudfsr_metacache_init();
    // The device has to exist before the agent starts, because the agent opens it;
    // cache_agent_opened, polled below, shows that it has.
    v_.m.metacachedev = mdcudfsr_metacache_alloc(&v_.m);
    ASSERT_NE(nullptr, v_.m.metacachedev);
    argv_ = {"KelDriver", "/dev/sd1A2B", dir_.string()};
    // argp_ points into the strings of argv_. The closing null follows the convention for argv and
    // is not part of the count of 3.
    for (auto& a : argv_) argp_.push_back(a.data());
    argp_.push_back(nullptr);
    ASSERT_NE(0u, FsCacheAgent_main_func(3, argp_.data()));
    ASSERT_TRUE(kel_test::settles([&] { return v_.m.cache_agent_opened != 0; })) << "waited in vain for: v_.m.cache_agent_opened";
    uint32_t cache_err = 0;  // the first answer comes once the agent has its directories
    ASSERT_EQ(0, mdcudfsr_metacache_file_delete(&v_.m, "none", &cache_err));
  }
  void stop_agent() {
    if (!v_.m.metacachedev) return;
    // An opened device is marked, unmounted and waited for in this order. It is freed only after
    // the wait, when the agent has closed it.
    if (mdcudfsr_metacache_is_opened(v_.m.metacachedev)) {
      EXPECT_EQ(0, mdcudfsr_metacache_mark_will_free(v_.m.metacachedev));
      EXPECT_EQ(0, mdcudfsr_metacache_unmount(&v_.m));
      EXPECT_EQ(0, mdcudfsr_metacache_wait_close(v_.m.metacachedev, 5000));
    }
    mdcudfsr_metacache_free(v_.m.metacachedev);
    // The null makes a second call return at once.
    v_.m.metacachedev = nullptr;
  }

  // The buffer is zeroed, so a call that writes nothing yields an empty string. The check is an
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string local_name() {
    char buf[MDCUDFSR_LOCAL_CACHE_NAME_SIZE] = {};
    EXPECT_EQ(0, mdcudfsr_cache_create_local_fs_cache_name(&v_.m, buf, sizeof buf, nullptr));
    return buf;
  }
  std::string efe_name() {
    char buf[MDCUDFSR_LOCAL_CACHE_NAME_SIZE] = {};
    EXPECT_EQ(0, mdcudfsr_cache_create_EFE_cache_name(&v_.m, buf, sizeof buf, nullptr));
    return buf;
  }
  // Local names are relative to this directory. An EFE name starts with "../EFECache/" and so
  // lands in the sibling directory Caches/EFECache.
  fs::path local_dir() const { return base_ / "Caches" / "LocalCache"; }

  fs::path dir_, base_;
  Volume v_;
  std::unique_ptr<kelsim::SimHarness> sim_;
  // Owns the characters that argp_ points to, so it must not be changed once argp_ is filled.
  std::vector<std::string> argv_;
  std::vector<char*> argp_;
};

// The slot takes the top six bits, the shifted location the lower 26. For slot 3 and location
// 0x12340: 0x12340 + 0x1000 = 0x13340, shifted right by 5 gives 0x99A, and with 3 << 26 the text
// is "0c00099a".
std::string zone_text(uint32_t slot, uint32_t metadata_loc) {
  char t[9];
  std::snprintf(t, sizeof t, "%08x", (slot << 26) | (((metadata_loc + 4096) >> 5) & 0x3FFFFFF));
  return t;
}

}  // namespace

TEST_F(LocalCache, NamesFromTheMediumIdentifier) {
  start_sim("ABC");
  // The name carries the time of its making in the volume's time zone.
  v_.m.time_zone_offset = -300;
  // The two readings bracket the making of the name, so the test needs no fixed time.
  timespec before{}, after{};
  nanotime(&before);
  const std::string name = local_name();
  nanotime(&after);
  // Of the 17 digits, the first 14 are date and time down to the second. The last three are
  // checked only for being digits.
  ASSERT_TRUE(std::regex_match(name, std::regex("ABC_[0-9]{17}"))) << name;
  std::tm tm{};
  ASSERT_NE(nullptr, strptime(name.substr(4, 14).c_str(), "%Y%m%d%H%M%S", &tm)) << name;
  // timegm reads the fields as UTC, so the result is the real time shifted by the volume's offset
  // of -300 minutes, or -18000 seconds. mktime would bring in the zone of the test machine.
  const time_t local = timegm(&tm);
  EXPECT_GE(local, before.tv_sec - 300 * 60) << name;
  EXPECT_LE(local, after.tv_sec - 300 * 60) << name;
  v_.m.loaded_slot = 3;
  v_.m.metadata_file_loc = 0x12340;
  // This name holds slot and location instead of a time, so it can be compared whole.
  EXPECT_EQ("../EFECache/ABC_#" + zone_text(3, 0x12340), efe_name());
  EXPECT_FALSE(rec().logged("failed to read attribute[ID:0401H]."));
}

TEST_F(LocalCache, LongIdentifierIsCutByTheNameBuffers) {
  const std::string id = "0123456789ABCDEFGHIJKLMNOPQRSTUV";  // 32 characters
  start_sim(id);
  const std::string local = local_name();
  // 32 characters of identifier, one "_" and 17 digits make exactly 50, so the local name still
  // fits whole.
  EXPECT_EQ(50u, local.size());
  EXPECT_EQ(id + "_", local.substr(0, 33));
  v_.m.loaded_slot = 1;
  v_.m.metadata_file_loc = 0x100;
  const std::string efe = efe_name();
  EXPECT_EQ(50u, efe.size());  // the last zone digits do not fit
  // The prefix takes 12 characters, the identifier 32 and "_#" two, which leaves four of the eight
  // zone digits: "0400" of "04000088".
  EXPECT_EQ("../EFECache/" + id + "_#" + zone_text(1, 0x100).substr(0, 4), efe);
}

// A failed read is logged but is no error to the name makers: the helpers still expect 0, and the
// names simply start at the "_".
TEST_F(LocalCache, UnreadableIdentifierLeavesItEmpty) {
  // No drive client: the attribute cannot be read.
  EXPECT_TRUE(std::regex_match(local_name(), std::regex("_[0-9]{17}")));
  EXPECT_TRUE(rec().logged("failed to read attribute[ID:0401H]."));
  // Location 0 still gives a nonzero zone text, since 4096 is added before the shift: "00000080".
  EXPECT_EQ("../EFECache/_#" + zone_text(0, 0), efe_name());
}

TEST_F(LocalCache, OpenedAndDeletedThroughTheAgent) {
  start_sim("ABC");
  start_agent();
  EXPECT_EQ(0, mdcudfsr_cache_local_fs_cache_del(&v_.m, 0));  // nothing open: nothing touched
  ASSERT_EQ(0, mdcudfsr_cache_local_cache_open(&v_.m, 3, nullptr));
  // Copied now, because the delete below clears the stored name and the file is looked for
  // afterwards.
  const std::string name = v_.m.local_cache_name[0];
  EXPECT_TRUE(std::regex_match(name, std::regex("ABC_[0-9]{17}")));
  EXPECT_GT(v_.m.local_cache_handles[0], 0);
  EXPECT_TRUE(fs::exists(local_dir() / name));

  EXPECT_EQ(0, mdcudfsr_cache_local_fs_cache_del(&v_.m, 0));
  // A handle of -1 together with an empty name is the state of a slot with nothing open.
  EXPECT_EQ(-1, v_.m.local_cache_handles[0]);
  EXPECT_EQ('\0', v_.m.local_cache_name[0][0]);
  EXPECT_FALSE(fs::exists(local_dir() / name));
}

TEST_F(LocalCache, RefusedOpenLeavesTheMountAsItWas) {
  start_sim("../x");  // "../x_<time>" would leave the agent's directory
  start_agent();
  EXPECT_NE(0, mdcudfsr_cache_local_cache_open(&v_.m, 3, nullptr));
  EXPECT_TRUE(rec().logged("mdcudfsr_meta_cache_open error"));
  // The name is not stored before the open has succeeded for good: both fields still say that
  // nothing is open.
  EXPECT_EQ(-1, v_.m.local_cache_handles[0]);
  EXPECT_EQ('\0', v_.m.local_cache_name[0][0]);
}

TEST_F(LocalCache, FailedCloseKeepsTheFileUnlessForced) {
  start_sim("ABC");
  start_agent();
  v_.m.local_cache_handles[0] = 4242;  // a handle the agent does not know
  std::snprintf(v_.m.local_cache_name[0], sizeof v_.m.local_cache_name[0], "stale");
  // Without force, a failed close ends the call early, and handle and name stay so that it can be
  // tried again.
  const int err = mdcudfsr_cache_local_fs_cache_del(&v_.m, 0);
  EXPECT_NE(0, err);
  EXPECT_TRUE(rec().logged("Fs Local Cache Close failed. Status = "));
  EXPECT_EQ(4242, v_.m.local_cache_handles[0]);
  EXPECT_STREQ("stale", v_.m.local_cache_name[0]);
  // With force the same failing close no longer counts: the call returns 0 and clears both fields,
  // although no file named "stale" was ever made.
  EXPECT_EQ(0, mdcudfsr_cache_local_fs_cache_del(&v_.m, 1));
  EXPECT_EQ(-1, v_.m.local_cache_handles[0]);
  EXPECT_EQ('\0', v_.m.local_cache_name[0][0]);
}

// Zone z stands for bit z - 1. The map covers the whole range from the first to the last extent of
// type 0, so zones 2 and 4 also set the bit of zone 3: 0x2 + 0x4 + 0x8 = 0x000E.
TEST(ZoneMap, FromTheFirstToTheLastRecordedExtent) {
  struct Ext {
    uint16_t zone;
    uint32_t type;
  };
  // Extents of a type other than 0 do not count as ends of the range. A directory, or an end
  // outside the four slots, gives an empty map; a last zone below the first leaves just the first,
  // as 3 then 1 gives 0x0004.
  const struct {
    const char* what;
    std::vector<Ext> extents;
    bool dir;
    uint16_t want;
  } cases[] = {
      {"zones 2 and 4", {{2, 0}, {4, 0}}, false, 0x000E},
      {"zone 3 only", {{3, 0}, {3, 0}}, false, 0x0004},
      {"no recorded extent", {{2, 1}, {3, 2}}, false, 0},
      {"no extents", {}, false, 0},
      {"a directory", {{2, 0}}, true, 0},
      {"unrecorded ends are passed over", {{1, 1}, {2, 0}, {3, 0}, {4, 1}}, false, 0x0006},
      {"zone above the slots", {{2, 0}, {5, 0}}, false, 0},
      {"no zone", {{0xFFFF, 0}, {2, 0}}, false, 0},
      {"last before first", {{3, 0}, {1, 0}}, false, 0x0004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Volume v;
    v.m.num_discs = 4;
    mdcudfsr_cache_node* n = v.make(v.root, "f", c.dir);
    for (const Ext& e : c.extents) {
      mdcudfsr_extent_entry x;
      x.extent.len = EXTENT_MAKE(2048, e.type);
      x.extent.loc = lb_addr{10, e.zone};
      ASSERT_EQ(0, mdcudfsr_extent_list_add(&n->udf_data->extents, &x, 0));
    }
    // All bits are set beforehand, so the cases that want 0 prove that the field is written and
    // not merely left alone.
    n->disc_mask = 0xFFFF;
    EXPECT_EQ(c.want, mdcudfsr_cache_update_zoneid_map(n));
    EXPECT_EQ(c.want, n->disc_mask);
  }
}

TEST_F(LocalCache, FailedDeleteIsReportedAndTheNameKeptUnlessForced) {
  start_sim("ABC");
  start_agent();
  for (int force = 0; force < 2; ++force) {
    SCOPED_TRACE(force ? "forced" : "not forced");
    ASSERT_EQ(0, mdcudfsr_cache_local_cache_open(&v_.m, 3, nullptr));
    // The stored name now names a directory that holds a file: the agent
    // cannot delete it.
    const std::string blocked = "blocked" + std::to_string(force);
    // The nested directory keeps the blocked one from being empty, which is what makes the delete
    // fail.
    fs::create_directories(local_dir() / blocked / "inside");
    // Kept because the stored name is overwritten next. The file that was really opened must then
    // be removed by hand at the end of the round.
    const std::string opened = v_.m.local_cache_name[0];
    std::snprintf(v_.m.local_cache_name[0], sizeof v_.m.local_cache_name[0], "%s", blocked.c_str());
    // Cleared in each round, so that the second one cannot pass on a message logged by the first.
    rec().logs.clear();
    EXPECT_EQ(5, mdcudfsr_cache_local_fs_cache_del(&v_.m, force));
    EXPECT_TRUE(rec().logged("Fs Local Cache Delete err. err = 5 cache_err = 0"));
    EXPECT_EQ(-1, v_.m.local_cache_handles[0]);  // closed all the same
    // Force changes only what becomes of the name; the error 5 is returned either way. The second
    // round can open again over the kept name because the handle is already -1.
    EXPECT_EQ(force ? "" : blocked, std::string(v_.m.local_cache_name[0]));
    EXPECT_TRUE(fs::exists(local_dir() / blocked));
    fs::remove(local_dir() / opened);
  }
}

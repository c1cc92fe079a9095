// A rewritable (E2h) disc whose integrity descriptor's cluster the drive
// cannot read once the volume is mounted: the engine writes the descriptor
// whole at each close and never reads it back, so every change succeeds
// and says no "Error"; the drive's failed reads, if any, go to the trace.
// A new engine, the cluster readable again, shows every change.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace e2e {
namespace {

constexpr std::uint16_t kTagLvid = 9;
constexpr std::uint32_t kClusterBlocks = 32;
constexpr std::uint32_t kSearchedBlocks = 4096;

class UnreadableIntegrity : public Scenario, public ::testing::WithParamInterface<bool> {
 protected:
  // The first block of the loaded disc's cluster that holds the integrity
  // descriptor (the engine stopped or settled).
  std::uint32_t descriptor_cluster() {
    const int slot = cartridge().loaded_slot;
    for (std::uint32_t lsn = 0; lsn < kSearchedBlocks; ++lsn)
      if (tag_of_block(cartridge(), slot, lsn) == kTagLvid) return lsn / kClusterBlocks * kClusterBlocks;
    ADD_FAILURE() << "no integrity descriptor in the first " << kSearchedBlocks << " blocks of slot " << slot;
    return 0;
  }
  // The request just asked said no Error.
  void expect_no_error(const std::string& what) {
    for (const EngineElement& e : engine_->elements())
      if (e.name == "Error" && e.attribute("SequenceNumber") == std::to_string(last_sequence()))
        ADD_FAILURE() << what << " said: " << e.text;
  }
};

TEST_P(UnreadableIntegrity, EveryChangeSucceedsAndSaysNothing) {
  ScenarioOptions o;
  o.medium_type = 0xE2;
  o.product = "QMR-T300A";
  make_sim(o);
  dwords_ = {{"Packed Write Mode", GetParam() ? 1u : 0u}};
  start_checked(true);
  mkdir("/k");
  archive_file("/k/a0", 40000, 1);
  archive_file("/k/gone", 3000, 2);
  sync("SyncTime");
  const std::uint32_t cluster = descriptor_cluster();
  ASSERT_FALSE(HasFailure());
  const int fault = sim_->drive().add_fault(kelsim::read_error(cluster, cluster + kClusterBlocks - 1));

  mkdir("/n");
  expect_no_error("CreateDirectory");
  archive_file("/n/b1", 300000, 3);
  expect_no_error("Archive");
  ask_one("Rename", "KelVolume",
          {{"Name", "/k/a0"}, {"NewName", "/n/a1"}, {"OldGeneration", "0"}, {"OldVersion", "0"},
           {"NewGeneration", "0"}, {"NewVersion", "0"}, {"KernelInterface", "0"}, {"BlockNumber", "0"}});
  expect_no_error("Rename");
  ask_one("Delete", "KelVolume",
          {{"Name", "/k/gone"}, {"Generation", "0"}, {"Version", "0"}, {"KernelInterface", "0"}, {"BlockNumber", "0"}});
  expect_no_error("Delete");
  archived_.erase("/k/gone");
  archived_["/n/a1"] = archived_["/k/a0"];
  archived_.erase("/k/a0");
  sync("SyncTime");
  expect_no_error("Sync");
  EXPECT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"), 0u);
  const std::vector<EngineElement> end = send_unmount();
  ASSERT_FALSE(end.empty()) << engine_->describe();
  EXPECT_EQ(end.back().name, "Shutdown") << engine_->describe();
  expect_no_error("UnmountVolume");
  EXPECT_EQ(engine_->wait_exit(), 0) << engine_->describe();
  engine_.reset();
  EXPECT_GT(sim_->drive().fault_fired(fault), 0) << "no change read the descriptor's cluster";
  sim_->drive().remove_fault(fault);

  start_checked(true);
  EXPECT_EQ(listing("/"), (std::set<std::string>{"k", "n"}));
  EXPECT_EQ(listing("/k"), (std::set<std::string>{}));
  EXPECT_EQ(listing("/n"), (std::set<std::string>{"a1", "b1"}));
  for (const auto& [name, bytes] : archived_) expect_restores(name);
}

INSTANTIATE_TEST_SUITE_P(E2, UnreadableIntegrity, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Packed" : "Unpacked"; });

}  // namespace
}  // namespace e2e

// A request that gets over a fault says nothing of it to the host: a Sync
// whose SYNCHRONIZE CACHE meets a power cut (the drive loses what it
// cached, and its service answers the command with 1117) writes again,
// answers KelSync and carries no "Error"; the drive's answer and the
// engine's lines of it go to the trace. Every SYNCHRONIZE CACHE of a Sync
// is cut in turn, one Sync each; then a new engine restores every file.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <string>

namespace e2e {
namespace {

constexpr std::uint8_t kSynchronizeCache = 0x35;

class GotOverFault : public MediumScenario {};

TEST_P(GotOverFault, ASyncThatGotOverAPowerCutAtItsSynchronizeCacheSaysNothingOfIt) {
  start_checked(true);
  mkdir("/g");
  int cuts = 0;
  for (int k = 0; k < 64; ++k) {
    archive_file("/g/f" + std::to_string(k), 70000 + 1000 * static_cast<std::size_t>(k), k + 1);
    kelsim::FaultRule cut = kelsim::power_cut_at(kSynchronizeCache);
    cut.skip = k;
    cut.times = 1;
    const int id = sim_->drive().add_fault(cut);
    const std::size_t from = engine_->element_count();
    const EngineElement answer = sync("SyncTime");
    const bool fired = sim_->drive().fault_fired(id) > 0;
    sim_->drive().remove_fault(id);
    EXPECT_EQ(answer.name, "KelSync") << "cut at SYNCHRONIZE CACHE " << k << ": " << answer.raw;
    for (const EngineElement& e : engine_->elements(from))
      EXPECT_NE(e.name, "Error") << "a Sync that got over a cut at SYNCHRONIZE CACHE " << k << " said: " << e.text;
    if (!fired) break;
    ++cuts;
  }
  EXPECT_GT(cuts, 0) << "no Sync sent a SYNCHRONIZE CACHE";
  EXPECT_LT(cuts, 64) << "the Syncs never ran out of SYNCHRONIZE CACHE commands to cut";
  unmount();
  empty_cache();
  start();
  ask("Check");
  for (int k = 0; k <= cuts; ++k) expect_restores("/g/f" + std::to_string(k));
  unmount();
}

INSTANTIATE_TEST_SUITE_P(Media, GotOverFault, ::testing::ValuesIn(kEveryMediumSetup),
                         [](const ::testing::TestParamInfo<MediumSetup>& i) {
                           return medium_setup_name(i.param, false);
                         });

}  // namespace
}  // namespace e2e

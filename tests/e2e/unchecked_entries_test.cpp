// A mount over metadata file entries that the drive reads whole but that
// hold zeros, as a disc whose blocks were overwritten or never recorded
// gives them: the Check answers that the volume is not mounted and says
// why in one listed "Error" naming the blocks and what the mount read
// there, and nothing else a host reads; nothing is written; once the
// entries read as they were, a new engine mounts the newest state,
// writable.
#include "kel/host_messages.h"
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace e2e {
namespace {

constexpr std::uint32_t kMirrorDistance = 16;  // the mirror's entry follows the metadata file's
constexpr std::uint32_t kInvalidParameter = 0x80070057;

const std::regex kWords(
    "The mount could not take blocks ([0-9]+) to ([0-9]+) of the disc \\(the metadata file's entries, the newest "
    "state's place\\): they read, but do not check as what the volume records there; the newest state could not "
    "be mounted \\(HRESULT 0x80070057\\) and nothing was written; .+");

class UncheckedEntries : public Scenario, public ::testing::WithParamInterface<MediumSetup> {
 protected:
  void SetUp() override {
    ScenarioOptions o;
    o.medium_type = GetParam().type;
    o.product = GetParam().product;
    make_sim(o);
    dwords_ = {{"Packed Write Mode", GetParam().packed ? 1u : 0u}};
    start_checked(true);
    mkdir("/k");
    archive_file("/k/a0", 40000, 1);
    sync("SyncTime");
    newest_ = tree_with("k");
    EngineElement newest_point;
    for (const EngineElement& e : rollback_info())
      if (number(e, "MetaDataFE_LSN") != 0) newest_point = e;
    unmount();
    ASSERT_FALSE(newest_point.name.empty()) << "no rollback point names the metadata file's entry";
    slot_ = static_cast<int>(number(newest_point, "SlotNumber"));
    entry_ = static_cast<std::uint32_t>(number(newest_point, "MetaDataFE_LSN"));
  }

  // A new engine on an emptied cache asked "Check".
  std::vector<EngineElement> check() {
    empty_cache();
    mark_ = sim_->service().transcript().size();
    start();
    elements_ = engine_->element_count();
    std::vector<EngineElement> answers = ask("Check");
    check_sequence_ = last_sequence();
    return answers;
  }

  std::set<std::string> newest_;
  int slot_ = 0;
  std::uint32_t entry_ = 0;
  std::size_t mark_ = 0, elements_ = 0;
  std::uint64_t check_sequence_ = 0;
};

TEST_P(UncheckedEntries, TheCheckSaysWhichBlocksDoNotCheckAndWritesNothing) {
  std::uint8_t kept[2][kelsim::kBlockSize];
  const std::uint8_t zeros[kelsim::kBlockSize] = {};
  for (int i = 0; i < 2; ++i) {
    const std::uint32_t at = entry_ + static_cast<std::uint32_t>(i) * kMirrorDistance;
    ASSERT_EQ(cartridge().read_blocks(slot_, at, 1, kept[i]), 0u);
    ASSERT_EQ(cartridge().write_blocks(slot_, at, 1, zeros), 0u);
  }
  const std::vector<EngineElement> answers = check();
  ASSERT_FALSE(answers.empty()) << engine_->describe();
  EXPECT_EQ(answers.back().name, "HRESULT") << answers.back().raw;
  EXPECT_EQ(answers.back().attribute("HRESULT"), std::to_string(static_cast<std::int32_t>(kInvalidParameter)))
      << answers.back().raw;
  std::size_t said = 0;
  std::string errors;
  for (const EngineElement& e : engine_->elements(elements_)) {
    if (e.name != "Error" && e.name != "Warning") continue;
    if (e.name == "Error") errors += "\n  " + e.text;
    EXPECT_NE(kel::HostMessageOf(e.name, e.text), nullptr) << "not a row of the host's messages: " << e.text;
    std::smatch w;
    if (e.name != "Error" || !std::regex_match(e.text, w, kWords)) continue;
    ++said;
    EXPECT_EQ(std::stoul(w[1]), entry_) << e.text;
    EXPECT_EQ(std::stoul(w[2]), entry_) << e.text;
  }
  EXPECT_EQ(said, 1u) << "the Check's Errors:" << errors;
  kill_engine();
  const auto& t = sim_->service().transcript();
  for (std::size_t i = mark_; i < t.size(); ++i)
    EXPECT_FALSE(writes_medium(t[i])) << "a failed mount wrote: " << t[i].line();
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(cartridge().write_blocks(slot_, entry_ + static_cast<std::uint32_t>(i) * kMirrorDistance, 1, kept[i]),
              0u);
  const std::vector<EngineElement> whole = check();
  ASSERT_EQ(whole.back().name, "KelVolume") << engine_->describe();
  EXPECT_EQ(number(whole.back(), "WriteProtectReason"), 0u) << whole.back().raw;
  EXPECT_EQ(tree_with("k"), newest_);
  unmount();
}

INSTANTIATE_TEST_SUITE_P(Media, UncheckedEntries, ::testing::ValuesIn(kEveryMediumSetup),
                         [](const ::testing::TestParamInfo<MediumSetup>& i) {
                           return medium_setup_name(i.param, false);
                         });

}  // namespace
}  // namespace e2e

// The flush policy a file's close asks for ("Default Fs Flush Policy"),
// with packed writing on and off, through the real KelDriver over a
// simulated cartridge: the volume goes on taking changes under each, and
// what was answered reads back, in this engine and in a new one.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kKiB = 1024;

struct FlushCase {
  std::uint8_t medium_type;
  std::uint32_t policy;  // "Default Fs Flush Policy"
  bool packed;           // "Packed Write Mode"
};

void PrintTo(const FlushCase& c, std::ostream* os) {
  char b[64];
  std::snprintf(b, sizeof b, "%02Xh, flush policy %u, %s", c.medium_type, c.policy, c.packed ? "packed" : "unpacked");
  *os << b;
}

std::string case_name(const ::testing::TestParamInfo<FlushCase>& info) {
  const FlushCase& c = info.param;
  char b[48];
  std::snprintf(b, sizeof b, "%02X_Policy%u_%s", c.medium_type, c.policy, c.packed ? "Packed" : "Unpacked");
  return b;
}

class FlushPolicy : public e2e::Scenario, public ::testing::WithParamInterface<FlushCase> {
 protected:
  void SetUp() override {
    e2e::ScenarioOptions o;
    o.medium_type = GetParam().medium_type;
    o.slots = 1;
    make_sim(o);
    dwords_ = {{"Packed Write Mode", GetParam().packed ? 1u : 0u}, {"Default Fs Flush Policy", GetParam().policy}};
  }

  void expect_every_file_restores() {
    for (const auto& [name, data] : archived_) expect_restores(name);
  }

  // The engine's messages so far: a setting above 1 is named once in a
  // "Warning" as taken for 1, and no close asked the engine for a policy
  // that is not a close's (the full flush that ends the volume's editing,
  // the erase, the rollbacks).
  void expect_only_close_policies_ran() {
    std::size_t told = 0;
    for (const auto& e : engine_->elements()) {
      if (e.text.find("\"Default Fs Flush Policy\"") != std::string::npos) {
        EXPECT_EQ(e.name, "Warning") << e.raw;
        ++told;
      }
      for (const char* start : {"full_flush__start", "initialize__start", "backtrack__start",
                                "backtrack_to_initial__start", "Illegal Flush Plicy"})
        EXPECT_EQ(e.text.find(start), std::string::npos) << e.raw;
    }
    EXPECT_EQ(told, GetParam().policy > 1 ? 1u : 0u);
  }
};

// Three Archives with a folder made between them, a Sync, and every file
// restored with its bytes; the same engine then takes another file and
// ends cleanly. A new engine under the same settings lists and restores
// them and takes a change of its own; udfinfo passes on the disc, and an
// engine with the default settings finds the whole tree. A setting above 1
// is taken as 1: the volume is never stopped, erased or rolled back by a
// close, and a file without packed writing is on the disc at its answer.
TEST_P(FlushPolicy, TheVolumeTakesEveryChangeAndReadsBackInANewEngine) {
  start_checked();
  archive_file("/f/one.bin", 300 * kKiB, 1);
  archive_file("/f/two.bin", 70 * kKiB, 2);
  mkdir("/f/sub");
  archive_file("/f/sub/three.bin", 130 * kKiB, 3);
  sync("SyncTime");
  EXPECT_EQ(listing("/f"), (std::set<std::string>{"one.bin", "two.bin", "sub"}));
  expect_every_file_restores();
  archive_file("/f/four.bin", 40 * kKiB, 4);
  sync("SyncTime");
  expect_only_close_policies_ran();
  unmount();

  start_checked(true);
  EXPECT_EQ(listing("/f"), (std::set<std::string>{"one.bin", "two.bin", "four.bin", "sub"}));
  expect_every_file_restores();
  archive_file("/f/sub/five.bin", 90 * kKiB, 5);
  sync("SyncTime");
  expect_every_file_restores();
  expect_only_close_policies_ran();

  std::set<std::string> in_f{"one.bin", "two.bin", "four.bin", "sub"};
  // Without packed writing, a file is on the disc at its answer under every
  // policy a close takes but 0: a kill before any Sync keeps it.
  if (!GetParam().packed && GetParam().policy != 0) {
    archive_file("/f/six.bin", 50 * kKiB, 6);
    kill_engine();
    start_checked(true);
    in_f.insert("six.bin");
    EXPECT_EQ(listing("/f"), in_f);
    expect_restores("/f/six.bin");
  }

  std::vector<std::string> files;
  for (const auto& [name, data] : archived_) files.push_back(name);
  expect_sound_cartridge({{"/f", in_f}, {"/f/sub", {"three.bin", "five.bin"}}}, files);
}

INSTANTIATE_TEST_SUITE_P(Settings, FlushPolicy,
                         ::testing::Values(FlushCase{0xE1, 2, false}, FlushCase{0xE1, 2, true},
                                           FlushCase{0xE2, 2, false}, FlushCase{0xE2, 2, true},
                                           FlushCase{0xE1, 0, false}, FlushCase{0xE1, 0, true},
                                           FlushCase{0xE1, 1, false}, FlushCase{0xE1, 1, true},
                                           FlushCase{0xE2, 3, false}, FlushCase{0xE2, 4, false},
                                           FlushCase{0xE2, 5, true}, FlushCase{0xE1, 6, false},
                                           FlushCase{0xE1, 255, true}),
                         case_name);

}  // namespace

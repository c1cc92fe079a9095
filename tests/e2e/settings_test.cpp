// Settings through the real KelDriver: the Warnings at the engine's start
// about values not taken as they stand, and "Parity Mode" at a Format that
// empties a rewritable volume.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {
namespace {

class Settings : public Scenario {
 protected:
  // The engine's Warnings so far that contain `text`.
  std::vector<EngineElement> warnings_with(const std::string& text) {
    std::vector<EngineElement> found;
    for (const auto& e : engine_->elements())
      if (e.name == "Warning" && e.text.find(text) != std::string::npos) found.push_back(e);
    return found;
  }
};

// A text where a number belongs, a buffer size above the writer's largest
// and a trace folder that does not exist: each is told once, in a Warning
// the engine sends at its start (before any request), and the engine takes
// what the Warning says: packed writing stays on, and no folder is made.
TEST_F(Settings, ValuesNotTakenAsTheyStandAreToldOnceAtTheStart) {
  make_sim(ScenarioOptions{});
  const std::string missing = cache_ + "-no-such-folder";
  dwords_ = {{"Write Buffer MB", 256}, {"Debug File Trace Level", 6}};
  strings_ = {{"Packed Write Mode", "0"}, {"Debug File Directory Path", missing}};
  start();
  check_mounts();
  const auto archived = archive_file("/a.bin", 300000, 1);
  sync("SyncTime");
  const struct {
    const char* text;
  } told[] = {
      {"\"Packed Write Mode\" holds the text \"0\" where a number belongs (write it as dword:...): it is not read, and "
       "the engine takes its default, 1"},
      {"\"Write Buffer MB\" 256 is above 128, the most a writer's buffer takes (four of them fill the writer's 512 "
       "MiB): each buffer takes 128 MiB"},
      {"cannot take trace files (No such file or directory): no trace file is written (the engine makes no folder)"},
  };
  for (const auto& t : told) {
    const auto found = warnings_with(t.text);
    ASSERT_EQ(found.size(), 1u) << t.text << "\n" << engine_->describe();
    EXPECT_EQ(found[0].attribute("SequenceNumber"), "0") << found[0].raw;
  }
  EXPECT_EQ(warnings_with("\"Debug File Directory Path\" \"" + missing + "\"").size(), 1u);
  bool packed = false;
  for (const auto& e : archived.answers)
    if (e.name == "KelFragment" && e.attribute("isPackedWrite") == "1") packed = true;
  EXPECT_TRUE(packed) << "packed writing is taken as on";
  EXPECT_FALSE(std::filesystem::exists(missing));
  unmount();
}

// The same values of the right kind and within bounds: no Warning.
TEST_F(Settings, ValuesTakenAsTheyStandAreNotTold) {
  make_sim(ScenarioOptions{});
  dwords_ = {{"Packed Write Mode", 0}, {"Write Buffer MB", 128}, {"Debug File Trace Level", 6}};
  strings_ = {{"Debug File Directory Path", cache_}};
  start();
  check_mounts();
  for (const char* text : {" where a number belongs", "Write Buffer MB", "cannot take trace files"})
    EXPECT_TRUE(warnings_with(text).empty()) << text;
  unmount();
}

// "Parity Mode" at a Format that empties a rewritable volume holding a file:
// 0 gives a volume without parity (VolumeType 1, ParityRatio 0), 1 (the
// default) one with parity; a new engine finds the same.
class ParityMode : public Scenario, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(ParityMode, AFormatThatEmptiesARewritableVolumeGivesTheVolumeTypeItAsks) {
  const bool parity = GetParam() != 0;
  ScenarioOptions o;
  o.medium_type = 0xE2;
  make_sim(o);
  start_checked();
  archive_file("/f.bin", 300000, 1);
  sync("SyncTime");
  unmount();
  start_with({{"Parity Mode", GetParam()}});
  check_mounts();
  const EngineElement formatted = ask_one("Format", "KelVolume", {{"VolumeID", "V"}, {"Replica", "1"}});
  unmount();
  start_with({});
  const EngineElement later = ask_one("Check", "KelVolume");
  for (const EngineElement* v : {&formatted, &later}) {
    EXPECT_EQ(v->attribute("VolumeType"), parity ? "0" : "1") << v->raw;
    EXPECT_EQ(v->attribute("ParityRatio"), parity ? "128" : "0") << v->raw;
    EXPECT_EQ(v->attribute("FileCount"), "1") << "the metadata file only: " << v->raw;
  }
  unmount();
}

INSTANTIATE_TEST_SUITE_P(Settings, ParityMode, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& i) {
                           return i.param ? std::string("On") : std::string("Off");
                         });

}  // namespace
}  // namespace e2e

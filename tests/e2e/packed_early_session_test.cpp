// A packed session written before any Sync (it reached "Packed Write Max
// File Num" files), then a kill: what a new engine finds of the files it
// held, through the real KelDriver over a simulated cartridge.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using e2e::MediumSetup;

constexpr std::size_t kKiB = 1024;

std::string setup_name(const ::testing::TestParamInfo<MediumSetup>& info) {
  return e2e::medium_setup_name(info.param, false);
}

class EarlyPackedSession : public e2e::MediumScenario {
 protected:
  void SetUp() override {
    MediumScenario::SetUp();
    dwords_.push_back({"Packed Write Max File Num", 2});
  }

  // Each listed name of a folder with its generation and version.
  std::map<std::string, std::string> listed_pairs(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : ask("ReadDirectory", {{"Name", folder}}))
      if (e.name == "KelDirent" && !e.attribute("ObjectName").empty())
        out[e.attribute("ObjectName")] = e.attribute("Generation") + "/" + e.attribute("Version");
    return out;
  }
};

// Three files archived with their generations and versions, no Sync, and
// a kill: the session the first two filled was written without a Sync, so
// a new engine lists them whole, but their pairs waited for the Sync (the
// metadata files are written only by one): they are listed with
// Generation and Version 4294967295, and a Restore naming any pair is
// served. The third file waited in the next session and is not listed.
// Before the kill the engine lists every pair as archived.
TEST_P(EarlyPackedSession, ItsFilesOutliveAKillWithoutTheirPairs) {
  start_checked();
  struct File {
    const char* name;
    std::size_t bytes;
    std::uint32_t generation, version;
  };
  for (const File& f : {File{"/k/a.bin", 150 * kKiB, 7, 3}, File{"/k/b.bin", 90 * kKiB, 8, 4},
                        File{"/k/c.bin", 40 * kKiB, 9, 5}}) {
    std::string data(f.bytes, '\0');
    for (std::size_t i = 0; i < f.bytes; ++i) data[i] = static_cast<char>((i * 7 + f.generation) & 0xFF);
    const auto r = archive_data(f.name, data, f.generation, f.version);
    ASSERT_TRUE(r.ok) << f.name << ": " << (r.last() ? r.last()->raw : r.error);
    EXPECT_EQ(r.answers.front().attribute("isPackedWrite"), "1");
  }
  EXPECT_EQ(listed_pairs("/k"),
            (std::map<std::string, std::string>{{"a.bin", "7/3"}, {"b.bin", "8/4"}, {"c.bin", "9/5"}}));
  kill_engine();
  archived_.erase("/k/c.bin");
  start_checked(true);
  const std::string none = "4294967295/4294967295";
  EXPECT_EQ(listed_pairs("/k"), (std::map<std::string, std::string>{{"a.bin", none}, {"b.bin", none}}));
  EXPECT_EQ(listed_sizes("/k")["a.bin"], 150 * kKiB);
  expect_restores_as("/k/a.bin", 7, 3);
  expect_restores_as("/k/a.bin", 1, 1);
  expect_restores_as("/k/b.bin", 8, 4);
  unmount();
  expect_udfinfo_on_written_slots();
}

INSTANTIATE_TEST_SUITE_P(Media, EarlyPackedSession,
                         ::testing::Values(MediumSetup{0xE1, "QMR-T300A", true}, MediumSetup{0xE2, "QMR-T300A", true}),
                         setup_name);

}  // namespace

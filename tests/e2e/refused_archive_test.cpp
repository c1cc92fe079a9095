// What an Archive that finds the disc full costs and leaves, and what a
// kill leaves of answered Archives before and after a Sync, through the
// real KelDriver over a simulated cartridge.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using e2e::EngineElement;
using e2e::MediumSetup;
using e2e::number;

constexpr const char* kDiscFull = "-2147024784";  // 0x80070070
// One disc of 0x88000 blocks: about 39 MiB of room for files.
constexpr std::uint32_t kSmallDisc = 0x88000;
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

std::string setup_name(const ::testing::TestParamInfo<MediumSetup>& info) {
  return e2e::medium_setup_name(info.param, false);
}

// The volume's figures a refusal must leave as they were.
struct Cost {
  std::uint64_t next_writable = 0;
  std::size_t rollback_points = 0;
  bool operator==(const Cost&) const = default;
};

class RefusedArchive : public e2e::Scenario, public ::testing::WithParamInterface<MediumSetup> {
 protected:
  void SetUp() override {
    e2e::ScenarioOptions o;
    o.medium_type = GetParam().type;
    o.product = GetParam().product;
    o.slots = 1;
    o.disc_blocks = kSmallDisc;
    make_sim(o);
    dwords_ = {{"Packed Write Mode", GetParam().packed ? 1u : 0u}};
  }

  Cost cost() {
    const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
    return {number(v, "NextWritableBlock"), rollback_info().size()};
  }

  // Names and sizes of a folder's entries (without the listing's closing
  // entry, whose name is empty).
  std::map<std::string, std::uint64_t> files_in(const std::string& folder) {
    auto sizes = listed_sizes(folder);
    sizes.erase("");
    return sizes;
  }

  // The "Error" messages the engine wrote since element `from`.
  std::vector<std::string> errors_since(std::size_t from) const {
    std::vector<std::string> out;
    for (const auto& e : engine_->elements(from))
      if (e.name == "Error") out.push_back(e.text);
    return out;
  }
};

// A file larger than the room left is refused with "disc full" before
// anything of it reaches the disc: no block and no rollback point spent,
// no message that reads like an internal fault, the files archived before
// it still waiting for the Sync as before, and the volume takes a file that
// fits afterwards. A new engine finds every file but the refused one.
TEST_P(RefusedArchive, AFileTheVolumeCannotHoldCostsNothingAndLeavesNothing) {
  start_checked();
  archive_file("/a/before.bin", 300 * kKiB, 1);
  // With packed writing before.bin waits in the session's first buffer,
  // which the writer lands only when it fills or the session ends: a
  // refusal, which comes before the file is made, does neither, so that
  // the next writable block stays put whatever the writer's pace.
  const Cost before = cost();
  const std::size_t from = engine_->element_count();
  for (int i = 0; i < 3; ++i) {
    const auto r = try_archive_file("/a/large-" + std::to_string(i) + ".bin", 48 * kMiB, 2 + i);
    archived_.erase("/a/large-" + std::to_string(i) + ".bin");
    ASSERT_FALSE(r.ok);
    ASSERT_NE(r.last(), nullptr);
    EXPECT_EQ(r.last()->attribute("HRESULT"), kDiscFull) << r.last()->raw;
  }
  EXPECT_EQ(cost(), before) << "a refused Archive wrote to the disc";
  for (const auto& text : errors_since(from))
    EXPECT_EQ(text.find("mdcudfsrcnp"), std::string::npos) << text;
  EXPECT_EQ(files_in("/a"), (std::map<std::string, std::uint64_t>{{"before.bin", 300 * kKiB}}));
  archive_file("/a/after.bin", 200 * kKiB, 9);
  sync("SyncTime");
  kill_engine();
  start_checked(true);
  EXPECT_EQ(files_in("/a"),
            (std::map<std::string, std::uint64_t>{{"after.bin", 200 * kKiB}, {"before.bin", 300 * kKiB}}));
  for (const auto& [name, data] : archived_) expect_restores(name);
  unmount();
  expect_udfinfo_on_written_slots();
}

INSTANTIATE_TEST_SUITE_P(Media, RefusedArchive,
                         ::testing::Values(MediumSetup{0xE1, "QMR-T300A", true}, MediumSetup{0xE1, "QMR-T300A", false},
                                           MediumSetup{0xE2, "QMR-T300A", true},
                                           MediumSetup{0xE2, "QMR-T300A", false}),
                         setup_name);

// ---------------------------------------------------------------- a kill after answered Archives

struct KillCase {
  MediumSetup medium;
  bool synced;  // a Sync answered KelSync between the Archives and the kill
};

std::string kill_case_name(const ::testing::TestParamInfo<KillCase>& info) {
  return e2e::medium_setup_name(info.param.medium, false) + (info.param.synced ? "_Synced" : "_NotSynced");
}

class KillAfterArchives : public e2e::Scenario, public ::testing::WithParamInterface<KillCase> {
 protected:
  void SetUp() override {
    e2e::ScenarioOptions o;
    o.medium_type = GetParam().medium.type;
    o.product = GetParam().medium.product;
    o.slots = 1;
    make_sim(o);
    dwords_ = {{"Packed Write Mode", GetParam().medium.packed ? 1u : 0u}};
  }

  // Archives `bytes` bytes under `name` with a generation and version.
  void archive_versioned(const std::string& name, std::size_t bytes, std::uint32_t generation,
                         std::uint32_t version) {
    std::string data(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 13 + bytes) & 0xFF);
    const auto r = archive_data(name, data, generation, version);
    ASSERT_TRUE(r.ok) << name << ": " << (r.last() ? r.last()->raw : r.error);
    // The answer promises what the mode promises: packed, nothing yet.
    EXPECT_EQ(r.answers.front().attribute("isPackedWrite"), GetParam().medium.packed ? "1" : "0");
  }

  // The generation a folder's listing gives `leaf` ("" when not listed).
  std::string listed_generation(const std::string& folder, const std::string& leaf) {
    for (const auto& e : ask("ReadDirectory", {{"Name", folder}}))
      if (e.name == "KelDirent" && e.attribute("ObjectName") == leaf) return e.attribute("Generation");
    return "";
  }
};

// What a new engine finds after a kill that follows answered Archives (a
// file that holds data, an empty file, both with a generation and version)
// with and without a Sync between them, packed writing on and off:
//  - after an answered Sync, everything, with the generations;
//  - without a Sync and with packed writing (the default), nothing of the
//    files: their session waits for the Sync;
//  - without a Sync and without packed writing, the file that holds data,
//    without its generation and version (they wait for the Sync): a Restore
//    naming any pair is served.
TEST_P(KillAfterArchives, ANewEngineFindsWhatTheModeAndTheSyncPromise) {
  start_checked();
  archive_versioned("/k/data.bin", 150 * kKiB, 7, 3);
  archive_versioned("/k/empty.bin", 0, 5, 2);
  if (GetParam().synced) sync("SyncTime");
  kill_engine();
  start_checked(true);
  std::map<std::string, std::uint64_t> files;
  for (const auto& e : ask("ReadDirectory", {{"Name", "/"}}))
    if (e.name == "KelDirent" && e.attribute("ObjectName") == "k") files = listed_sizes("/k");
  files.erase("");
  if (GetParam().synced) {
    EXPECT_EQ(files, (std::map<std::string, std::uint64_t>{{"data.bin", 150 * kKiB}, {"empty.bin", 0}}));
    EXPECT_EQ(listed_generation("/k", "data.bin"), "7");
    EXPECT_EQ(listed_generation("/k", "empty.bin"), "5");
    expect_restores_as("/k/data.bin", 7, 3);
    const std::string other_pair = restore_answer("/k/data.bin", 1, 1);
    EXPECT_EQ(other_pair,
              "<HRESULT SequenceNumber=\"" + std::to_string(sequence_) + "\" HRESULT=\"-2147024894\"></HRESULT>")
        << "a pair other than the stored one is not served";
  } else if (GetParam().medium.packed) {
    EXPECT_TRUE(files.empty()) << files.size() << " files listed";
  } else {
    EXPECT_EQ(files.count("data.bin"), 1u);
    EXPECT_EQ(files["data.bin"], 150 * kKiB);
    EXPECT_EQ(listed_generation("/k", "data.bin"), "4294967295");
    // With no pair stored, any pair is served.
    expect_restores_as("/k/data.bin", 7, 3);
    expect_restores_as("/k/data.bin", 1, 1);
  }
  unmount();
  expect_udfinfo_on_written_slots();
}

std::vector<KillCase> kill_cases() {
  std::vector<KillCase> out;
  for (const MediumSetup& m : {MediumSetup{0xE1, "QMR-T300A", true}, MediumSetup{0xE1, "QMR-T300A", false},
                               MediumSetup{0xE2, "QMR-T300A", true}, MediumSetup{0xE2, "QMR-T300A", false}})
    for (bool synced : {false, true}) out.push_back({m, synced});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Media, KillAfterArchives, ::testing::ValuesIn(kill_cases()), kill_case_name);

}  // namespace

// A Sync sent while the host service is stopped, through the real KelDriver
// with the default settings (packed writing on) on a blank one-disc
// cartridge: the Sync fails as a drive fault and says nothing of room (the
// volume has plenty). Where the packed session's end asks the drive for the
// disc's track (the engine does when it holds no answer of it), that read
// fails too: the Sync names the archived files it lost, the failure
// write-protects the volume for the rest of the engine's run, and once the
// service is back every change is refused and says that the volume is
// write-protected, with the reason GetVolumeInfo reports and the README
// lists. Where the end fails before (the engine holds the track), the Sync
// names the files as waiting, their data held: the volume stays writable
// and the next Sync writes them. A new engine writes again.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>

namespace e2e {
namespace {

const std::string kDriveFault = std::to_string(std::int32_t(0x8007045D));

std::string hex_code(std::uint64_t code) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08llX", static_cast<unsigned long long>(code));
  return b;
}

// The README's table of the reasons a volume is write-protected: a line
// "| 0xC0002F44 | ..." for each code.
bool readme_lists_reason(const std::string& code) {
  std::ifstream in(std::string(KEL_SOURCE_DIR) + "/README.md");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("| " + code + " |", 0) == 0) return true;
  return false;
}

class StoppedService : public Scenario {
 protected:
  // A blank one-disc cartridge of 0x88000 blocks, the engine's defaults.
  void SetUp() override {
    ScenarioOptions o;
    o.slots = 1;
    o.disc_blocks = 0x88000;
    make_sim(o);
    start_checked(true);
  }
  std::vector<EngineElement> try_sync() {
    return ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
  }
  // The texts of the "Error" and "Warning" messages of one request.
  std::vector<std::string> messages_of(std::uint64_t seq) {
    std::vector<std::string> out;
    for (const auto& e : engine_->elements())
      if ((e.name == "Error" || e.name == "Warning") && e.attribute("SequenceNumber") == std::to_string(seq))
        out.push_back(e.text);
    return out;
  }
  // The files a failed Sync kept waiting: the volume takes writes, the next
  // Sync writes them with the rest, and a new engine lists and restores
  // every file.
  void expect_the_waiting_files_written_by_the_next_sync() {
    EXPECT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"), 0u);
    EXPECT_EQ(sync("SyncTime").name, "KelSync");
    EXPECT_TRUE(protection_told(last_sequence()).empty());
    unmount();
    start_checked(true);
    EXPECT_EQ(listing("/a"), (std::set<std::string>{"one.bin", "two.bin"}));
    expect_new_file_and_every_file_after_a_new_mount("/a/again.bin", 300000, 6);
  }
  // The messages of one request that say the volume is write-protected.
  std::vector<std::string> protection_told(std::uint64_t seq) {
    std::vector<std::string> out;
    for (const std::string& m : messages_of(seq))
      if (m.rfind("The volume is write-protected", 0) == 0) out.push_back(m);
    return out;
  }
};

TEST_F(StoppedService, ASyncWithoutTheServiceBlamesNoRoomAndEveryLaterChangeNamesTheProtection) {
  mkdir("/e");
  archive_file("/k/kept.bin", 100000, 1);
  sync("SyncTime");
  archive_file("/a/one.bin", 300000, 2);
  archive_file("/a/two.bin", 300000, 3);
  sim_->service().stop();
  const auto failed = try_sync();
  const std::uint64_t failed_seq = last_sequence();
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().name, "HRESULT") << failed.back().raw;
  EXPECT_EQ(failed.back().attribute("HRESULT"), kDriveFault) << failed.back().raw;
  std::set<std::string> lost, waiting;
  for (const std::string& m : messages_of(failed_seq)) {
    std::string lower = m;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_EQ(lower.find("room"), std::string::npos) << "a drive that is gone is no want of room: " << m;
    const std::string named = "Archived file lost, archive it again: ";
    if (m.rfind(named, 0) == 0) lost.insert(m.substr(named.size()));
    const std::string held = "Archived file waits to be written by the next Sync: ";
    if (m.rfind(held, 0) == 0) waiting.insert(m.substr(held.size()));
  }
  restart_service();
  if (waiting == (std::set<std::string>{"/a/one.bin", "/a/two.bin"})) {
    EXPECT_TRUE(lost.empty());
    expect_the_waiting_files_written_by_the_next_sync();
    return;
  }
  EXPECT_EQ(lost, (std::set<std::string>{"/a/one.bin", "/a/two.bin"}));
  archived_.erase("/a/one.bin");
  archived_.erase("/a/two.bin");

  const EngineElement info = ask_one("GetVolumeInfo", "KelVolume");
  const std::string code = hex_code(number(info, "WriteProtectReason"));
  EXPECT_NE(number(info, "WriteProtectReason"), 0u) << info.raw;
  EXPECT_TRUE(readme_lists_reason(code)) << code << " is not in the README's table of reasons";
  const std::string told = "The volume is write-protected after a drive fault until this engine ends (WriteProtectReason " +
                           code + ": ";
  // The failed Sync left the volume so: its answer says it too.
  const auto said_first = protection_told(failed_seq);
  ASSERT_EQ(said_first.size(), 1u) << engine_->describe();
  EXPECT_EQ(said_first[0].rfind(told, 0), 0u) << said_first[0];
  // The changes a host may ask once the service is back.
  const Attributes at = {{"KernelInterface", "0"}, {"BlockNumber", "0"}};
  auto with = [&](Attributes a) {
    a.insert(a.end(), at.begin(), at.end());
    return a;
  };
  const struct {
    const char* what;
    std::function<std::vector<EngineElement>()> ask;
    std::uint32_t hresult;
  } changes[] = {
      {"Sync", [&] { return try_sync(); }, 0x80070013},
      {"Archive into a folder of the volume",
       [&] { return try_archive_file("/k/new.bin", 100000, 4).answers; },
       0x80010137},
      {"Archive into a new folder",
       [&] { return try_archive_file("/n/new.bin", 100000, 5).answers; },
       0x80070013},
      {"CreateDirectory",
       [&] { return ask("CreateDirectory", with({{"Name", "/d"}})); },
       0x80070013},
      {"Rename",
       [&] {
         return ask("Rename", with({{"Name", "/k/kept.bin"},
                                    {"NewName", "/k/renamed.bin"},
                                    {"OldGeneration", "0"},
                                    {"OldVersion", "0"},
                                    {"NewGeneration", "1"},
                                    {"NewVersion", "1"}}));
       },
       0x80070013},
      {"Delete",
       [&] { return ask("Delete", with({{"Name", "/k/kept.bin"}, {"Generation", "0"}, {"Version", "0"}})); },
       0x80070013},
      {"RenameDirectory",
       [&] { return ask("RenameDirectory", with({{"Name", "/e"}, {"NewName", "/f"}})); },
       0x80070013},
      {"DeleteDirectory",
       [&] { return ask("DeleteDirectory", with({{"Name", "/e"}})); },
       0x80070013},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    const auto answers = c.ask();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().name, "HRESULT") << answers.back().raw;
    EXPECT_EQ(answers.back().attribute("HRESULT"), std::to_string(std::int32_t(c.hresult))) << answers.back().raw;
    const auto said = protection_told(last_sequence());
    ASSERT_EQ(said.size(), 1u) << engine_->describe();
    EXPECT_EQ(said[0].rfind(told, 0), 0u) << said[0];
  }
  archived_.erase("/k/new.bin");
  archived_.erase("/n/new.bin");
  unmount();
  // A new engine writes again and keeps what the last good Sync wrote.
  start_checked(true);
  EXPECT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"), 0u);
  EXPECT_EQ(listing("/"), (std::set<std::string>{"e", "k"}));
  expect_new_file_and_every_file_after_a_new_mount("/a/again.bin", 300000, 6);
}

}  // namespace
}  // namespace e2e

// Packed files answered since the last KelSync keep their names in the
// words of a Sync or an unmount that a stop of the host service cuts, after
// the host renamed, deleted or archived them again, through the real
// KelDriver on a one-disc cartridge (E1h and E2h). The volume's names
// compare without regard to the case of the ASCII letters: a folder renamed
// as "/K/D" moves "/k/d/one.bin". Each row changes the two files answered
// (/k/d/one.bin, /k/d/two.bin), then the service stops before the request:
// - a Sync names each answered file that is still there as waiting, under
//   the name it holds now, and none that went; once the service is back,
//   the next Sync answers KelSync and a new engine lists each under that
//   name with its pair;
// - an unmount names each of them lost (its save cannot reach the disc),
//   and a new engine lists none of them with its pair unnamed.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace e2e {
namespace {

const std::string kWaits = "Archived file waits to be written by the next Sync: ";
const std::string kLost = "Archived file lost, archive it again: ";
const std::string kOutage = std::to_string(static_cast<std::int32_t>(0x8007045D));

// A change of the answered files, and the files answered once it is made:
// name -> "generation/version".
struct Change {
  const char* name;
  const char* opcode;  // nullptr: an Archive of `path` again
  Attributes attributes;
  std::map<std::string, std::string> answered;
};

const Change kChanges[] = {
    {"RenameDirectoryInOtherCase", "RenameDirectory", {{"Name", "/K/D"}, {"NewName", "/k/r"}},
     {{"/k/r/one.bin", "2/102"}, {"/k/r/two.bin", "3/103"}}},
    {"RenameInOtherCase", "Rename",
     {{"Name", "/K/D/ONE.bin"}, {"NewName", "/k/d/uno.bin"}, {"OldGeneration", "2"}, {"OldVersion", "102"},
      {"NewGeneration", "4"}, {"NewVersion", "104"}},
     {{"/k/d/uno.bin", "4/104"}, {"/k/d/two.bin", "3/103"}}},
    {"Delete", "Delete", {{"Name", "/k/d/one.bin"}, {"Generation", "2"}, {"Version", "102"}},
     {{"/k/d/two.bin", "3/103"}}},
    {"ArchiveAgainInOtherCase", nullptr, {{"Name", "/K/D/ONE.BIN"}},
     {{"/K/D/ONE.BIN", "5/105"}, {"/k/d/two.bin", "3/103"}}},
};

std::string content(int n, std::size_t bytes) {
  std::string data(bytes, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + n * 7 + i / 4096) & 0xFF);
  return data;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

using Row = std::tuple<MediumSetup, int, bool>;  // medium, change, unmount (else Sync)

class WaitingFilesRenamed : public Scenario, public ::testing::WithParamInterface<Row> {
 protected:
  const Change& change() const { return kChanges[std::get<1>(GetParam())]; }
  bool unmounts() const { return std::get<2>(GetParam()); }

  // One file synced, two answered, then the row's change.
  void files_changed() {
    make_one_disc_sim(std::get<0>(GetParam()));
    start_checked(true);
    ASSERT_TRUE(archive_data("/k/kept.bin", content(1, 100000), 1, 101).ok);
    sync("SyncTime");
    ASSERT_TRUE(archive_data("/k/d/one.bin", content(2, 300000), 2, 102).ok);
    ASSERT_TRUE(archive_data("/k/d/two.bin", content(3, 40000), 3, 103).ok);
    if (change().opcode) {
      Attributes a = change().attributes;
      a.insert(a.end(), {{"KernelInterface", "0"}, {"BlockNumber", "0"}});
      const auto answers = ask(change().opcode, a);
      ASSERT_FALSE(answers.empty());
      ASSERT_EQ(answers.back().name, "KelVolume") << answers.back().raw << "\n" << engine_->describe();
    } else {
      const auto r = archive_data(change().attributes[0].second, content(5, 70000), 5, 105);
      ASSERT_TRUE(r.ok) << (r.last() ? r.last()->raw : r.error);
    }
  }

  // The paths request `seq` named with `words`; one named twice fails.
  std::set<std::string> named(std::uint64_t seq, const std::string& words) {
    std::set<std::string> out;
    for (const auto& e : engine_->elements()) {
      if (e.name != "Error" || e.attribute("SequenceNumber") != std::to_string(seq) || e.text.rfind(words, 0) != 0)
        continue;
      EXPECT_TRUE(out.insert(e.text.substr(words.size())).second) << "named twice: " << e.text;
    }
    return out;
  }

  // What a new engine lists under /k, the files of its folders too, each
  // as "generation/version", the names in lower case.
  std::map<std::string, std::string> listed() {
    std::map<std::string, std::string> out;
    std::vector<std::string> folders{"/k"};
    for (std::size_t i = 0; i < folders.size(); ++i)
      for (const EngineElement& e : ask("ReadDirectory", {{"Name", folders[i]}})) {
        const std::string name = kelsim::unescape_name(e.attribute("ObjectName"));
        if (name.empty()) continue;
        if (e.attribute("Type") == "1") folders.push_back(folders[i] + "/" + name);
        else out[lower(folders[i] + "/" + name)] = e.attribute("Generation") + "/" + e.attribute("Version");
      }
    return out;
  }

  std::set<std::string> answered_names() const {
    std::set<std::string> out;
    for (const auto& [name, pair] : change().answered) out.insert(name);
    return out;
  }
};

TEST_P(WaitingFilesRenamed, TheCutRequestNamesEachAnsweredFileUnderTheNameItHoldsNow) {
  ASSERT_NO_FATAL_FAILURE(files_changed());
  sim_->service().stop();
  settle();
  const std::uint64_t seq = ++sequence_;
  const auto answers = engine_->request(
      kelsim::request_line(seq, unmounts() ? "UnmountVolume" : "Sync",
                           unmounts() ? Attributes{}
                                      : Attributes{{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"},
                                                   {"Generation", "0"}}),
      [this](const EngineElement& e) { return unmounts() ? e.name == "Shutdown" : e.name == "HRESULT"; });
  ASSERT_FALSE(answers.empty()) << engine_->describe();
  expect_errors_listed(seq);
  EXPECT_EQ(named(seq, unmounts() ? kLost : kWaits), answered_names()) << engine_->describe();
  EXPECT_EQ(named(seq, unmounts() ? kWaits : kLost), std::set<std::string>{}) << engine_->describe();
  if (unmounts()) {
    EXPECT_EQ(engine_->wait_exit(), 0) << engine_->describe();
  } else {
    EXPECT_EQ(answers.back().attribute("HRESULT"), kOutage) << answers.back().raw;
  }
  restart_service();
  std::map<std::string, std::string> expected{{"/k/kept.bin", "1/101"}};
  if (!unmounts()) {
    EXPECT_EQ(sync("SyncTime").name, "KelSync") << engine_->describe();
    for (const auto& [name, pair] : change().answered) expected[lower(name)] = pair;
    kill_engine();
  } else {
    engine_.reset();
  }
  start_checked(true);
  const std::map<std::string, std::string> now = listed();
  if (!unmounts()) {
    EXPECT_EQ(now, expected) << "each answered file under the name it holds now, with its pair";
  } else {
    // Nothing the host was not told of is missing: the synced file keeps
    // its pair, and each answered file was named lost.
    EXPECT_EQ(now.count("/k/kept.bin") ? now.at("/k/kept.bin") : "", "1/101");
  }
  kill_engine();
}

std::string row_name(const ::testing::TestParamInfo<Row>& i) {
  return medium_setup_name(std::get<0>(i.param), false) + "_" + kChanges[std::get<1>(i.param)].name +
         (std::get<2>(i.param) ? "_Unmount" : "_Sync");
}

INSTANTIATE_TEST_SUITE_P(Media, WaitingFilesRenamed,
                         ::testing::Combine(::testing::Values(MediumSetup{0xE1, "QMR-T300B", true},
                                                              MediumSetup{0xE2, "QMR-T300B", true}),
                                            ::testing::Range(0, static_cast<int>(std::size(kChanges))),
                                            ::testing::Bool()),
                         row_name);

}  // namespace
}  // namespace e2e

// A packed UnmountVolume the host service's stop cuts at each of its drive
// commands in turn, through the real KelDriver on a one-disc cartridge (E1h
// and E2h), with the writer's buffer at 1 MiB so that files larger than it
// put part of their data on the disc before the unmount. The unmount ends
// the engine: whatever it answers, a new engine once the service is back
// judges it. Each file answered since the last KelSync that the new engine
// does not list, or lists without the generation and version it was
// answered with, was named lost ("Archived file lost, archive it again:
// PATH") by the unmount, and the count it says is the number it named; a
// file it names lost it names once. Every Error it says is listed.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace e2e {
namespace {

const std::string kLost = "Archived file lost, archive it again: ";

// The files answered since the last KelSync: name, bytes (two over the
// writer's buffer), the pair (n, n + 100).
struct Answered {
  const char* name;
  std::size_t bytes;
};
const Answered kAnswered[] = {
    {"/w/a.bin", 1536 * 1024}, {"/w/b.bin", 6}, {"/w/c.bin", 3u << 20}, {"/w/d.bin", 200000}, {"/w/e.bin", 17},
};

std::string content(int n, std::size_t bytes) {
  std::string data(bytes, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + n * 7 + i / 4096) & 0xFF);
  return data;
}

std::string pair_of(int n) { return std::to_string(n) + "/" + std::to_string(n + 100); }

class CutPackedUnmount : public Scenario, public ::testing::WithParamInterface<MediumSetup> {
 protected:
  // A new cartridge with one file synced and the answered files waiting.
  void files_answered() {
    archived_.clear();
    make_one_disc_sim(GetParam());
    dwords_.push_back({"Write Buffer MB", 1u});
    start_checked(true);
    ASSERT_TRUE(archive_data("/k/kept.bin", content(0, 100000), 1, 101).ok);
    sync("SyncTime");
    int n = 2;
    for (const Answered& a : kAnswered) {
      const kelsim::ExchangeResult r = archive_data(a.name, content(n, a.bytes), n, n + 100);
      ASSERT_TRUE(r.ok) << a.name << ": " << (r.last() ? r.last()->raw : r.error);
      ++n;
    }
  }

  // The unmount's Error texts, each listed; the files it named lost (a
  // name said twice fails) and the counts of its count lines.
  std::set<std::string> named_lost(std::uint64_t seq, unsigned* counted) {
    std::set<std::string> lost;
    *counted = 0;
    bool none_lost_said = false;
    expect_errors_listed(seq);
    for (const auto& e : engine_->elements()) {
      if (e.name != "Error" || e.attribute("SequenceNumber") != std::to_string(seq)) continue;
      none_lost_said = none_lost_said || e.text.find("no archived file was lost") != std::string::npos;
      if (e.text.rfind(kLost, 0) == 0) {
        EXPECT_TRUE(lost.insert(e.text.substr(kLost.size())).second) << "named twice: " << e.text;
      }
      unsigned n = 0;
      if (std::sscanf(e.text.c_str(), "The packed session ended with error %*u: %u archived files", &n) == 1 ||
          std::sscanf(e.text.c_str(), "Unmount lost %u archived files", &n) == 1)
        *counted += n;
    }
    EXPECT_FALSE(none_lost_said && !lost.empty()) << "an answer that names files lost says none was";
    return lost;
  }

  // What a new engine lists in /k and /w, each as "generation/version".
  std::map<std::string, std::string> listed_pairs() {
    std::map<std::string, std::string> out;
    for (const char* folder : {"/k", "/w"})
      for (const EngineElement& e : ask("ReadDirectory", {{"Name", folder}}))
        if (const std::string name = kelsim::unescape_name(e.attribute("ObjectName")); !name.empty())
          out[std::string(folder) + "/" + name] = e.attribute("Generation") + "/" + e.attribute("Version");
    return out;
  }

  // The unmount held at its drive command `index` while the service
  // stops, judged by a new engine. False when the unmount sent fewer
  // commands.
  bool cut_at(int index) {
    files_answered();
    if (HasFatalFailure()) return false;
    kelsim::FaultRule hold = kelsim::delay_answer(24ull * 3600 * 1000);
    hold.skip = index;
    hold.times = 1;
    const int rule = sim_->drive().add_fault(hold);
    const std::uint64_t seq = ++sequence_;
    TranscriptEntry held;
    std::vector<EngineElement> answers;
    settle();
    stop_service_at_hold(
        [&] {
          answers = engine_->request(kelsim::request_line(seq, "UnmountVolume"),
                                     [](const EngineElement& e) { return e.name == "Shutdown"; });
        },
        &held);
    sim_->drive().remove_fault(rule);
    if (held.cdb.empty()) return false;
    char what[80];
    std::snprintf(what, sizeof what, "the stop held opcode %02X, the unmount's command %d", held.cdb[0], index);
    SCOPED_TRACE(what);
    EXPECT_TRUE(!answers.empty() && answers.back().name == "Shutdown") << engine_->describe();
    EXPECT_EQ(engine_->wait_exit(), 0) << engine_->describe();
    unsigned counted = 0;
    const std::set<std::string> lost = named_lost(seq, &counted);
    EXPECT_EQ(counted, lost.size()) << "the count lines count the files named\n" << engine_->describe();
    const std::string said = engine_->describe();
    engine_.reset();
    restart_service();
    start_checked(true);
    const std::map<std::string, std::string> listed = listed_pairs();
    EXPECT_EQ(listed.count("/k/kept.bin") ? listed.at("/k/kept.bin") : "", "1/101") << "the synced file";
    int n = 2;
    for (const Answered& a : kAnswered) {
      const auto at = listed.find(a.name);
      const bool kept = at != listed.end() && at->second == pair_of(n);
      EXPECT_TRUE(kept || lost.count(a.name))
          << a.name << (at == listed.end() ? " is not listed" : " is listed as " + at->second)
          << " and was not named lost\n" << said;
      if (kept && !lost.count(a.name)) expect_restores_as(a.name, n, n + 100);
      ++n;
    }
    kill_engine();
    return true;
  }
};

TEST_P(CutPackedUnmount, EveryFileANewEngineDoesNotListWithItsPairWasNamedLost) {
  int index = 0;
  while (cut_at(index) && !HasFatalFailure()) ++index;
  EXPECT_GT(index, 4) << "the unmount sent too few commands to cut";
}

INSTANTIATE_TEST_SUITE_P(Media, CutPackedUnmount,
                         ::testing::Values(MediumSetup{0xE1, "QMR-T300B", true}, MediumSetup{0xE2, "QMR-T300B", true}),
                         medium_setup_test_name);

}  // namespace
}  // namespace e2e

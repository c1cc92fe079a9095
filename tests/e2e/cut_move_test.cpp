// The move to the next disc with packed writing, through the real
// KelDriver, its write of the cartridge memory on the new disc cut: the
// service drops that WRITE ATTRIBUTE's connection once. The request that
// makes the move is a write-once cartridge's Sync, or an Archive on either
// medium (a rewritable cartridge's Sync: RewritableSpill). The request
// that met the drop answers as its row says (a write-once move asks the
// write again itself), the host sends a failed one again, and the volume
// goes on on the next disc: nothing is protected, the Syncs after it
// answer KelSync (nothing of the writer's session or privileged mode of a
// mount the cut let go stands in their way), and a new engine lists and
// restores every file.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace e2e {
namespace {

constexpr std::size_t kMiB = 1u << 20;

class CutMove : public Scenario {
 protected:
  // /a (8 MiB: the next disc's room below "Disc Span Threshold" takes the
  // small files and a Sync's metadata) archived and synced on slot 0 of a
  // two-disc cartridge; then an engine started with the threshold `below`
  // blocks before the next writable block /a left (after it, where
  // `below` is negative): at it, the next Sync goes on to slot 1; below it,
  // the next file.
  void start_at_the_threshold(std::uint8_t medium, std::int64_t below,
                              std::vector<std::pair<std::string, std::uint32_t>> more = {}) {
    ScenarioOptions o;
    o.medium_type = medium;
    o.slots = 2;
    make_sim(o);
    dwords_.clear();
    start_checked();
    EXPECT_TRUE(archive_file("/a", 8 * kMiB + 3, 1).ok);
    sync("SyncTime");
    const std::uint64_t nwa = number(ask_one("GetVolumeInfo", "KelVolume"), "NextWritableBlock");
    sync("SyncPreDeallocate");
    unmount();
    dwords_ = {{"Disc Span Threshold", static_cast<std::uint32_t>(static_cast<std::int64_t>(nwa) - below)}};
    dwords_.insert(dwords_.end(), more.begin(), more.end());
    start_checked();
  }
};

TEST_F(CutMove, AMoveWhoseCartridgeMemoryWriteOnTheNextDiscLostItsConnectionGoesOn) {
  const struct {
    const char* what;
    std::uint8_t medium;
    std::uint32_t below;  // 0: the Sync moves; 1: the Archive
    const char* answer;   // the answer of the request that met the drop
  } cases[] = {
      {"write-once, the Sync's move", 0xE1, 0, "KelSync"},
      {"write-once, an Archive's move", 0xE1, 1, "KelArchive"},
      {"rewritable, an Archive's move", 0xE2, 1, "HRESULT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_at_the_threshold(c.medium, c.below);
    EXPECT_EQ(go_on_to_slot_one_through_a_drop(0x8D), c.answer);
  }
}

// Packed files answered since the last KelSync, the writer's buffer at
// 1 MiB, on a rewritable cartridge: the Archive after which the volume
// goes on to the next disc loses the connection of the move's write of the
// cartridge memory on the next disc, and answers its file with the words
// of the cut move; the next Archive goes on to the next disc before it
// places its file and loses the same write's connection: it fails with
// the outage and names each file answered since the last KelSync as
// waiting for the next Sync, which writes them; a new engine lists each
// with the pair it was answered with and restores it.
TEST_F(CutMove, AnArchiveWhoseMoveAnOutageCutNamesEachFileAnsweredSinceTheLastSyncAsWaiting) {
  start_at_the_threshold(0xE2, -1000, {{"Write Buffer MB", 1u}});
  kelsim::FaultRule drop = kelsim::drop_connection(0x8D);
  drop.slot = 1;
  drop.times = 2;
  const int id = sim_->drive().add_fault(drop);
  std::map<std::string, std::pair<int, std::string>> answered;  // name -> n, "generation/version"
  std::uint64_t cut = 0;
  for (int n = 2; n < 100 && cut == 0; ++n) {
    const std::string name = "/w" + std::to_string(n);
    const auto r = archive_data(name, std::string(kMiB, static_cast<char>(n)), n, n + 100);
    if (r.ok) {
      answered[name] = {n, std::to_string(n) + "/" + std::to_string(n + 100)};
      continue;
    }
    archived_.erase(name);
    cut = last_sequence();
  }
  ASSERT_NE(cut, 0u) << "no Archive failed at its move to the next disc";
  EXPECT_EQ(sim_->drive().fault_fired(id), 2);
  const std::string waits = "Archived file waits to be written by the next Sync: ";
  std::set<std::string> named, expected;
  for (const auto& e : engine_->elements())
    if (e.name == "Error" && e.attribute("SequenceNumber") == std::to_string(cut) && e.text.rfind(waits, 0) == 0)
      named.insert(e.text.substr(waits.size()));
  for (const auto& [name, pair] : answered) expected.insert(name);
  EXPECT_EQ(named, expected) << engine_->describe();
  expect_errors_listed(cut);
  sync("SyncTime");
  unmount();
  start_checked(true);
  std::map<std::string, std::string> listed, pairs;
  for (const auto& e : ask("ReadDirectory", {{"Name", "/"}}))
    if (const std::string name = kelsim::unescape_name(e.attribute("ObjectName")); !name.empty() && name != "a")
      listed["/" + name] = e.attribute("Generation") + "/" + e.attribute("Version");
  for (const auto& [name, told] : answered) pairs[name] = told.second;
  EXPECT_EQ(listed, pairs);
  for (const auto& [name, told] : answered)
    expect_restores_as(name, static_cast<std::uint32_t>(told.first), static_cast<std::uint32_t>(told.first + 100));
  unmount();
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Files answered since the last KelSync wait in a packed session (two of
// them larger than the writer's buffer, two in a folder); then files of
// 1 MiB (8 MiB with the engine's own buffer) are archived until one goes
// on to the next disc in the middle of its data, the host service stopped
// at the command `hold` catches there, before the volume's entries reach
// the next disc or, on a write-once disc, at a data write after them. The cut Archive names every file answered before it
// waiting and none lost; the host starts the service again and sends the
// failed Archive again, which is taken; the Sync after it answers KelSync
// and names nothing lost; a new engine on an emptied cache lists every
// file with the pair it was answered with and restores it.
class CutMoveWithFilesWaiting : public CutMove {
 protected:
  struct Hold {
    const char* what;
    std::uint8_t medium;
    std::uint32_t buffer_mb;  // "Write Buffer MB"; 0: the engine's own (32 MiB)
    std::uint8_t opcode;
    int slot;
    int skip;
  };

  void fill_and_cut(const Hold& h) {
    // The files waiting go over the writer's buffer; the next disc begins
    // past the room they take.
    const std::size_t big = (h.buffer_mb ? 3 : 40) * kMiB;
    const std::int64_t room = static_cast<std::int64_t>(2 * big / 2048) + 1000;
    if (h.buffer_mb)
      start_at_the_threshold(h.medium, -room, {{"Write Buffer MB", h.buffer_mb}});
    else
      start_at_the_threshold(h.medium, -room);
    mkdir("/W");
    file_bytes_ = (h.buffer_mb ? 1 : 8) * kMiB;
    const std::vector<std::pair<std::string, std::size_t>> waiting = {
        {"/w1", big + 5}, {"/w2", 200000}, {"/W/w3", big + 7}, {"/W/w4", 100000}};
    int n = 2;
    for (const auto& [name, size] : waiting) {
      ASSERT_TRUE(archive_data(name, std::string(size, static_cast<char>(n)), n, n + 100).ok) << engine_->describe();
      pairs_[name] = n++;
    }
    kelsim::FaultRule hold = kelsim::delay_answer(24ull * 3600 * 1000, h.opcode);
    hold.slot = h.slot;
    hold.skip = h.skip;
    hold.times = 1;
    const int id = sim_->drive().add_fault(hold);
    for (; n < 400 && cut_ == 0; ++n) {
      const std::string name = "/m" + std::to_string(n);
      kelsim::ExchangeResult r;
      const auto archive = [&] { r = archive_data(name, std::string(file_bytes_, static_cast<char>(n)), n, n + 100); };
      if (!stop_service_at_hold(archive)) {
        ASSERT_TRUE(r.ok) << name << "\n" << engine_->describe();
        pairs_[name] = n;
        continue;
      }
      cut_ = last_sequence();
      cut_name_ = name;
      cut_pair_ = n;
      EXPECT_FALSE(r.ok) << engine_->describe();
    }
    sim_->drive().remove_fault(id);
    ASSERT_NE(cut_, 0u) << "no Archive reached the held command";
  }

  std::vector<std::string> errors_of(std::uint64_t seq) const {
    std::vector<std::string> out;
    for (const auto& e : engine_->elements())
      if (e.name == "Error" && e.attribute("SequenceNumber") == std::to_string(seq)) out.push_back(e.text);
    return out;
  }

  // The files the volume lists, "/NAME" and "/W/NAME", with their pairs.
  std::map<std::string, std::string> listed_pairs() {
    std::map<std::string, std::string> out;
    for (const std::string folder : {"/", "/W"})
      for (const auto& e : ask("ReadDirectory", {{"Name", folder}})) {
        const std::string name = kelsim::unescape_name(e.attribute("ObjectName"));
        if (e.name != "KelDirent" || name.empty() || name == "a" || name == "W") continue;
        out[(folder == "/" ? "/" : "/W/") + name] = e.attribute("Generation") + "/" + e.attribute("Version");
      }
    return out;
  }

  std::size_t file_bytes_ = kMiB;
  std::map<std::string, int> pairs_;  // every file answered: name -> generation (its version is 100 more)
  std::uint64_t cut_ = 0;
  std::string cut_name_;
  int cut_pair_ = 0;
};

TEST_F(CutMoveWithFilesWaiting, AStopBeforeTheEntriesReachTheNextDiscLosesNoAnsweredFileAndNamesEachWaiting) {
  const Hold holds[] = {
      {"E1h, the load of the next disc", 0xE1, 1, 0xA6, -1, 0},
      {"E1h, the first data write on the next disc", 0xE1, 1, 0x2A, 1, 0},
      {"E1h, a later data write on the next disc", 0xE1, 1, 0x2A, 1, 6},
      {"E1h, the default buffer, the load of the next disc", 0xE1, 0, 0xA6, -1, 0},
      {"E1h, the default buffer, a later data write on the next disc", 0xE1, 0, 0x2A, 1, 6},
      {"E2h, the load of the next disc", 0xE2, 1, 0xA6, -1, 0},
      {"E2h, the default buffer, the load of the next disc", 0xE2, 0, 0xA6, -1, 0},
  };
  for (const Hold& h : holds) {
    SCOPED_TRACE(h.what);
    pairs_.clear();
    cut_ = 0;
    fill_and_cut(h);
    if (HasFatalFailure()) return;
    const std::string waits = "Archived file waits to be written by the next Sync: ";
    std::set<std::string> named, answered;
    for (const std::string& e : errors_of(cut_)) {
      EXPECT_EQ(e.find("lost"), std::string::npos) << e;
      if (e.rfind(waits, 0) == 0) named.insert(e.substr(waits.size()));
    }
    for (const auto& [name, pair] : pairs_) answered.insert(name);
    EXPECT_EQ(named, answered) << engine_->describe();
    expect_errors_listed(cut_);
    restart_service();
    const auto again =
        archive_data(cut_name_, std::string(file_bytes_, static_cast<char>(cut_pair_)), cut_pair_, cut_pair_ + 100);
    EXPECT_TRUE(again.ok) << engine_->describe();
    if (again.ok) pairs_[cut_name_] = cut_pair_;
    const auto synced = ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
    ASSERT_FALSE(synced.empty());
    EXPECT_EQ(synced.back().name, "KelSync") << engine_->describe();
    for (const std::string& e : errors_of(last_sequence())) EXPECT_EQ(e.find("lost"), std::string::npos) << e;
    kill_engine();
    start_checked(true);
    std::map<std::string, std::string> expected;
    for (const auto& [name, g] : pairs_) expected[name] = std::to_string(g) + "/" + std::to_string(g + 100);
    EXPECT_EQ(listed_pairs(), expected);
    for (const auto& [name, g] : pairs_)
      expect_restores_as(name, static_cast<std::uint32_t>(g), static_cast<std::uint32_t>(g + 100));
    kill_engine();
  }
}

}  // namespace
}  // namespace e2e

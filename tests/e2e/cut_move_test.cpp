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

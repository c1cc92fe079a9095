// The rules that move a write-once volume to the next slot of its cartridge
// while the disc still has room, through the real KelDriver: the next
// writable block passing "Disc Span Threshold", and the drive's write
// resources running out (four calibrations left on the disc). Each runs
// with the writer in its ordinary mode and in new-write mode (a non-zero
// error-reporting threshold in the drive's mode page 01h), where the
// writer's data is synchronised before the new track is made. On the last
// slot nothing moves on: the archive answers "disc full" and no slot is
// loaded.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace e2e {
namespace {

constexpr std::size_t kMiB = 1u << 20;
constexpr std::uint32_t kNewWriteWindow = 0x8000;
constexpr std::uint64_t kDiscFull = 0x80070070;
// The blocks a file of 3 MiB takes: 1536 of data and a parity stream of
// 1 MiB (a stripe's parity for the part of a stripe it fills).
constexpr std::uint64_t kThreeMiBOnDisc = 1536 + 512;
constexpr std::uint8_t kFormatUnit = 0x04, kReserveTrack = 0x53;
constexpr const char* kSyncBeforeNewTrack = "===== SyncCache before CREATE_NEW_TRACK";

enum class Rule { SpanThreshold, WriteResources };

struct RuleCase {
  const char* name;
  Rule rule;
  bool new_write;
  std::uint32_t packed;  // "Packed Write Mode"
  // The slot the volume is on after /B and /C are synced: slot 1, or with
  // the threshold and without packed writing the last slot (past the
  // threshold every disc counts as full: /C on slot 1 passes it, and the
  // Sync's own files go on to slot 2).
  std::uint64_t track = 1;
  // The slot after /D's Sync: the Sync goes on to the next slot when /D
  // took its slot past the threshold (0: the same as track).
  std::uint64_t track_after_d = 0;
};
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class SpillRules : public Scenario, public ::testing::WithParamInterface<RuleCase> {
 protected:
  std::string use_traces() {
    const std::string traces = sim_->directory() + "/traces";
    std::filesystem::create_directories(traces);
    strings_ = {{"Debug File Directory Path", traces}};
    return traces;
  }
  // /A archived and flushed; then the rule is set up (the threshold at the
  // next writable block /A left, or four calibrations left on slot 0's
  // disc) and the engine started again.
  void archive_a_and_set_up(const RuleCase& c) {
    ScenarioOptions o;
    if (c.new_write) o.error_reporting_threshold = kNewWriteWindow;
    make_sim(o);
    traces_ = use_traces();
    dwords_ = {{"Packed Write Mode", c.packed}, {"Debug File Trace Level", 9}};
    start();
    check_mounts();
    ASSERT_TRUE(archive_file("/A", 1 * kMiB, 1).ok);
    sync("SyncTime");
    const std::uint64_t nwa = number(ask_one("GetVolumeInfo", "KelVolume"), "NextWritableBlock");
    unmount();
    if (c.rule == Rule::SpanThreshold) {
      threshold_ = nwa;
      dwords_.push_back({"Disc Span Threshold", static_cast<std::uint32_t>(nwa)});
    } else {
      kelsim::Cartridge& k = cartridge();
      k.disc(0).opc_used = static_cast<std::uint16_t>(k.opc_count - 4);
      ASSERT_EQ(0u, save_cartridge());
    }
    start();
    check_mounts();
  }
  // The request that loaded slot `slot` after transcript entry `mark`:
  // A6h, then FORMAT UNIT and RESERVE TRACK; the cartridge memory names the
  // slot the last written one (0D00h).
  std::uint64_t expect_new_track(std::size_t mark, int slot) {
    const auto t = sim_->service().transcript();
    const auto load = std::find_if(t.begin() + static_cast<std::ptrdiff_t>(mark), t.end(),
                                   [&](const TranscriptEntry& e) { return loaded_slot_of(e) == slot; });
    EXPECT_NE(load, t.end()) << "slot " << slot << " was never loaded";
    if (load == t.end()) return 0;
    const auto in_request = commands_of({load, t.end()}, load->sequence);
    std::vector<std::uint8_t> order;
    for (const auto& e : in_request)
      if (e.opcode() == kFormatUnit || e.opcode() == kReserveTrack) order.push_back(e.opcode());
    EXPECT_EQ(order, (std::vector<std::uint8_t>{kFormatUnit, kReserveTrack})) << load->line();
    EXPECT_GE(last_written_slot(cartridge()), slot);
    return load->sequence;
  }
  // The writer's account of the first new track, in its order: why, the
  // synchronisation of new-write mode, the disc change, the new track.
  void expect_new_track_traced(const RuleCase& c) {
    const auto lines = trace_lines(traces_, "CREATE_NEW_TRACK");
    std::vector<std::string> want = {c.rule == Rule::SpanThreshold ? "CREATE_NEW_TRACK(NWA is over discSpanThld)"
                                                                   : "CREATE_NEW_TRACK(write resource empty)."};
    if (c.new_write) want.push_back(kSyncBeforeNewTrack);
    want.push_back("Disc Change for CREATE_NEW_TRACK Slot(0)=>(1)");
    want.push_back("MDCFSCTL_CREATE_NEW_TRACK");
    ASSERT_GE(lines.size(), want.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_NE(lines[i].find(want[i]), std::string::npos) << i << ": " << lines[i];
    for (const auto& l : lines) {
      EXPECT_EQ(l.find("current disc is full"), std::string::npos) << l;
      if (!c.new_write) { EXPECT_EQ(l.find(kSyncBeforeNewTrack), std::string::npos) << l; }
    }
  }

  std::string traces_;
  std::uint64_t threshold_ = 0;
};

// /A on slot 0; the rule set up; /B and /C archived and flushed, then /D.
// The threshold equal to the next writable block still takes /B on slot 0;
// the request whose writes passed it moves the volume on before it answers
// (without packed writing /B's Archive, with it the Sync that ends the
// session), so that /C's place is known on slot 1. Four calibrations left
// move /B on before its place is named, and the new disc has its own.
TEST_P(SpillRules, TheVolumeGoesOnOnTheNextSlot) {
  const RuleCase& c = GetParam();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(archive_a_and_set_up(c));
  if (c.rule == Rule::SpanThreshold) {
    // Neither later disc hands out a block past the threshold: the room
    // told counts no more of them.
    const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
    EXPECT_LE(number(v, "FreeBlocks"), 2 * threshold_) << "the threshold is " << threshold_ << ": " << v.raw;
  }
  const std::size_t mark = sim_->service().transcript().size();
  ASSERT_TRUE(archive_file("/B", 3 * kMiB, 2).ok);
  const std::uint64_t b = last_sequence();
  ASSERT_TRUE(archive_file("/C", 3 * kMiB, 3).ok);
  const std::uint64_t c_seq = last_sequence();
  sync("SyncTime");
  const std::uint64_t spilled_in = expect_new_track(mark, 1);
  if (c.rule == Rule::SpanThreshold) EXPECT_EQ(spilled_in, c.packed ? c_seq + 1 : b);
  else EXPECT_EQ(spilled_in, b);
  expect_new_track_traced(c);
  // Past the threshold every disc counts as full: when the Sync's own
  // files took the volume on to the last slot, whose room ends at the
  // threshold too (with what a Sync writes kept before it), /D is refused
  // there at no cost.
  std::set<std::string> names{"A", "B", "C"};
  EXPECT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "CurrentTrackId"), c.track);
  const auto d_answer = try_archive_file("/D", 1 * kMiB, 4);
  if (c.track == 2) {
    ASSERT_NE(d_answer.last(), nullptr) << d_answer.error;
    EXPECT_EQ(d_answer.last()->attribute("HRESULT"), std::to_string(static_cast<std::int32_t>(kDiscFull)))
        << d_answer.last()->raw;
    archived_.erase("/D");
  } else {
    ASSERT_TRUE(d_answer.ok) << (d_answer.last() ? d_answer.last()->raw : d_answer.error);
    names.insert("D");
  }
  sync("SyncTime");
  EXPECT_EQ(slots_of("A"), (std::set<std::uint64_t>{0}));
  EXPECT_EQ(slots_of("B"), (std::set<std::uint64_t>{c.rule == Rule::SpanThreshold ? 0u : 1u}));
  EXPECT_EQ(slots_of("C"), (std::set<std::uint64_t>{c.packed && c.rule == Rule::SpanThreshold ? 0u : 1u}));
  if (names.count("D")) {
    EXPECT_EQ(slots_of("D"), (std::set<std::uint64_t>{c.track}));
  }
  const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
  EXPECT_EQ(number(v, "CurrentTrackId"), c.track_after_d ? c.track_after_d : c.track) << v.raw;
  EXPECT_EQ(static_cast<std::uint64_t>(last_written_slot(cartridge())), number(v, "CurrentTrackId"));
  std::vector<std::string> files;
  for (const auto& n : names) files.push_back("/" + n);
  for (const auto& name : files) expect_restores(name);
  unmount();
  expect_sound_cartridge({{"/", names}}, files);
  std::printf("[ time ] spill rule %s: %lld ms\n", c.name,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count()));
}

// On the last slot nothing moves on: its room ends at the threshold, with
// what the Sync after the last file writes kept before it (the store's own
// files go through the writer, which hands out no space past the
// threshold). Archives are answered while they fit; the first that does
// not answers "disc full" at no cost and loads no slot; every Sync is
// answered, every file archived before is kept, and the refused file is
// not left behind.
// The threshold brings the volume to its last slot quickly; the archives
// are written without packed writing.
class LastSlot : public SpillRules {};

TEST_P(LastSlot, AnswersDiscFull) {
  const RuleCase& c = GetParam();
  RuleCase unpacked = c;
  unpacked.packed = 0;
  ASSERT_NO_FATAL_FAILURE(archive_a_and_set_up(unpacked));
  std::vector<std::string> kept = {"/A"};
  bool refused = false;
  for (int n = 0; n < 8 && !refused; ++n) {
    const std::string name = "/F" + std::to_string(n);
    const std::size_t mark = sim_->service().transcript().size();
    const EngineElement before = ask_one("GetVolumeInfo", "KelVolume");
    const auto res = try_archive_file(name, 3 * kMiB, 10 + n);
    if (res.ok) {
      kept.push_back(name);
      EXPECT_EQ(sync("SyncTime").name, "KelSync") << "after " << name;
      continue;
    }
    refused = true;
    archived_.erase(name);
    ASSERT_NE(res.last(), nullptr) << res.error;
    ASSERT_EQ(res.last()->name, "HRESULT") << res.last()->raw;
    EXPECT_EQ(static_cast<std::uint32_t>(std::stoll(res.last()->attribute("HRESULT"))), kDiscFull) << res.last()->raw;
    // The figure told before it promised less than the file takes (its
    // data and parity), and the refusal took nothing of it.
    EXPECT_LT(number(before, "FreeBlocks"), kThreeMiBOnDisc) << "refused with that room told: " << before.raw;
    EXPECT_EQ(ask_one("GetVolumeInfo", "KelVolume").attribute("FreeBlocks"), before.attribute("FreeBlocks"));
    const auto t = sim_->service().transcript();
    EXPECT_TRUE(std::none_of(t.begin() + static_cast<std::ptrdiff_t>(mark), t.end(), is_slot_load))
        << "the refused archive loaded a slot";
    EXPECT_EQ(listing("/").count(name.substr(1)), 0u) << name << " left behind";
  }
  ASSERT_TRUE(refused) << "eight archives never filled the last slot";
  EXPECT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "CurrentTrackId"), 2u);
  EXPECT_EQ(sync("SyncTime").name, "KelSync");
  for (const auto& name : kept) expect_restores(name);
  std::set<std::string> names;
  for (const auto& name : kept) names.insert(name.substr(1));
  unmount();
  expect_sound_cartridge({{"/", names}}, kept);
}

const RuleCase kRules[] = {
    {"SpanThreshold", Rule::SpanThreshold, false, 0, 2},
    {"SpanThresholdNewWrite", Rule::SpanThreshold, true, 1, 1, 2},
    {"WriteResources", Rule::WriteResources, false, 1},
    {"WriteResourcesNewWrite", Rule::WriteResources, true, 0},
};
std::string name_of(const ::testing::TestParamInfo<RuleCase>& i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Rules, SpillRules, ::testing::ValuesIn(kRules), name_of);
INSTANTIATE_TEST_SUITE_P(Rules, LastSlot, ::testing::Values(kRules[0], kRules[1]), name_of);

}  // namespace
}  // namespace e2e

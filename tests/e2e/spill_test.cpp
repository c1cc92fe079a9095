// A volume that grows from disc to disc of a write-once cartridge, through
// the real KelDriver: archives fill slot 0 and the volume goes on on slot 1;
// files of both slots restore, before and after a restart.
//
// The writer leaves 0x80000 blocks free at the end of a disc that is not the
// last: a disc of 0xAA000 blocks takes about ten files of 32 MiB. The free
// figure the host is told follows the requests: each answered file takes its
// stated cost off it at once, whatever the writer's pace. The move to slot 1
// is made by the Archive whose writes passed the place where the writer
// starts no new data on slot 0 (with packed writing: whose session's data
// reached a stripe that would start there, or that only the measure before
// a refusal let in), before it answers: its LOAD, FORMAT UNIT and RESERVE
// TRACK all within that Archive, and the next file's place on slot 1. The
// first measure on slot 1 gives back the first blocks of slot 0 and what
// the files took of slot 0 past the room the volume counts there.
#include "scenario_support.h"
#include "sim/opcodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace e2e {
namespace {

constexpr std::uint32_t kDiscBlocks = 0xAA000;
// Slot 0 takes about twelve files; a packed writer's ring may hold a few
// more when slot 1 is found written.
constexpr int kMaxArchives = 20;
constexpr std::size_t kFileBytes = 32u << 20;
// Files that lie wholly on slot 0, at the least, before the volume goes on.
constexpr int kSlot0Files = 8;
constexpr std::uint64_t kUnit = 32;               // blocks of a recording unit on E1h
constexpr std::uint64_t kStripeParityBlocks = 512;  // 1 MiB
constexpr std::uint64_t kCloseFlush = 1024 + 64;  // the most a flush at a file's close is kept for

struct SpillCase {
  std::uint32_t packed;  // "Packed Write Mode"
  std::uint8_t slots;
};
void PrintTo(const SpillCase& c, std::ostream* os) {
  *os << (c.packed ? "packed" : "unpacked") << ", " << int{c.slots} << " slots";
}

class Spill : public Scenario, public ::testing::WithParamInterface<SpillCase> {
 protected:
  std::string local(const std::string& name) { return sim_->directory() + "/" + name; }
  // A local file of kFileBytes whose bytes depend on its number.
  std::string make_file(int n) {
    const std::string path = local("in-" + std::to_string(n));
    std::string data(kFileBytes, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + n * 7) & 0xFF);
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  static std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  kelsim::ExchangeResult archive(int n) {
    kelsim::ArchiveRequest r;
    r.name = "/f" + std::to_string(n);
    return engine_->archive(++sequence_, make_file(n), r);
  }
  // The move to slot 1 takes, in this order, its LOAD, a FORMAT UNIT and a
  // RESERVE TRACK, all within the Archive `spilled_seq` after which slot 1
  // was found written, before its answer.
  void expect_move_within(const std::vector<kelsim::TranscriptEntry>& t, std::size_t from, std::uint64_t spilled_seq) {
    std::vector<std::size_t> move;  // the LOAD, then the first FORMAT UNIT and RESERVE TRACK after it
    for (std::size_t i = from; i < t.size() && move.size() < 3; ++i) {
      const bool next_of_move = move.empty() ? loaded_slot_of(t[i]) == 1
                                             : t[i].opcode() == (move.size() == 1 ? kelsim::op::kFormatUnit
                                                                                  : kelsim::op::kReserveTrack);
      if (next_of_move) {
        move.push_back(i);
      } else if (!move.empty()) {
        ASSERT_LT(loaded_slot_of(t[i]), 0) << "another disc loaded within the move: " << t[i].line();
      }
    }
    ASSERT_EQ(move.size(), 3u) << "slot 1 is not loaded, then formatted, then reserved";
    for (std::size_t k : move)
      EXPECT_TRUE(t[k].sequence == spilled_seq && t[k].phase != kelsim::kPhaseEndOfRequest)
          << "the move is not within the Archive that passed slot 0's share (" << spilled_seq << "): " << t[k].line();
  }
  EngineElement told() { return ask_one("GetVolumeInfo", "KelVolume"); }
  // Each answered file took its stated cost off the free figure (without
  // packed writing with the flush at its close), to within a stripe's parity
  // and a unit (the figure is the largest file the room takes, parity
  // counted), and added it to UsedBlocks; TotalBlocks, one figure for the
  // volume's life, never moves. The free figure never rises but with the
  // Archive that moved the volume on to slot 1: the measure on the new disc
  // gives back slot 0's first blocks and what the files took of slot 0 past
  // its counted room (a stripe's data at most, and one file).
  static void expect_each_file_takes_its_cost(const std::vector<EngineElement>& figures) {
    const std::uint64_t cost = stated_cost(kFileBytes), flush = GetParam().packed ? 0 : kCloseFlush;
    constexpr std::uint64_t kGivenBackAtTheMove = 8192 + 65536 + kStripeParityBlocks;
    for (std::size_t i = 1; i < figures.size(); ++i) {
      const EngineElement &was = figures[i - 1], &is = figures[i];
      const std::uint64_t free0 = number(was, "FreeBlocks"), free = number(is, "FreeBlocks");
      const bool moved = number(is, "CurrentTrackId") != number(was, "CurrentTrackId");
      EXPECT_EQ(number(is, "TotalBlocks"), number(was, "TotalBlocks")) << "file " << i - 1 << ":\n" << was.raw << "\n"
                                                                      << is.raw;
      EXPECT_EQ(number(is, "UsedBlocks"), number(is, "TotalBlocks") - free) << is.raw;
      if (moved) {
        EXPECT_LE(free, free0 + kGivenBackAtTheMove) << "file " << i - 1 << ":\n" << was.raw << "\n" << is.raw;
        continue;
      }
      EXPECT_LE(free, free0) << "file " << i - 1 << ":\n" << was.raw << "\n" << is.raw;
      const std::uint64_t fell = free0 - free;
      EXPECT_LE(fell, cost + flush + kUnit) << "file " << i - 1 << ":\n" << was.raw << "\n" << is.raw;
      EXPECT_GE(fell + kStripeParityBlocks + kUnit, cost) << "file " << i - 1 << ":\n" << was.raw << "\n" << is.raw;
    }
  }
  // After the Sync, the writer holding nothing: the figure fell over the
  // archives by no more than the blocks written on slots 0 and 1 since the
  // first figure (from slot 0's next writable block `start_used` then), and
  // since the move by about what slot 1 holds: nine tenths of it at least
  // (it holds the new track's metadata too).
  void expect_free_fell_with_the_disc(const std::vector<EngineElement>& figures, std::uint32_t start_used) {
    const CartridgeView disc = view_of(sim_->drive());
    const std::uint64_t written = disc.used_blocks(0) - start_used + disc.used_blocks(1);
    const std::uint64_t fell = number(figures.front(), "FreeBlocks") - number(figures.back(), "FreeBlocks");
    EXPECT_LE(fell, written + 64) << figures.front().raw << "\n" << figures.back().raw;
    const auto move = std::find_if(figures.begin(), figures.end(),
                                   [](const EngineElement& e) { return number(e, "CurrentTrackId") == 1; });
    ASSERT_NE(move, figures.end());
    const std::uint64_t since = number(*move, "FreeBlocks") - number(figures.back(), "FreeBlocks");
    EXPECT_LE(since, disc.used_blocks(1) + 64) << move->raw << "\n" << figures.back().raw;
  }
  // After the Sync, the writer holding nothing: the files lie in their order
  // on slot 0, the first kSlot0Files wholly there; file `spilled`, which
  // passed slot 0's share, starts on slot 0 (a packed one whose session's
  // stripe moved on may end on slot 1).
  void expect_files_in_order_on_the_slots(int spilled) {
    std::uint64_t at = 0;
    for (int n = 0; n <= spilled; ++n) {
      const std::set<std::uint64_t> slots = slots_of("f" + std::to_string(n));
      ASSERT_FALSE(slots.empty()) << "/f" << n;
      EXPECT_GE(*slots.begin(), at) << "/f" << n << " lies before the file archived before it";
      EXPECT_EQ(*slots.begin(), 0u) << "/f" << n << ": the volume left slot 0 too early";
      if (n < kSlot0Files) {
        EXPECT_EQ(slots, std::set<std::uint64_t>{0}) << "/f" << n;
      }
      at = *slots.rbegin();
    }
    if (!GetParam().packed) {
      EXPECT_EQ(at, 0u) << "/f" << spilled << " does not end on slot 0";
    }
  }
  void expect_restores(int n) {
    kelsim::RestoreRequest r;
    r.name = "/f" + std::to_string(n);
    const std::string out = local("out-" + std::to_string(n));
    const auto res = engine_->restore(++sequence_, r, out);
    ASSERT_TRUE(res.ok) << r.name << " " << res.error << "\n" << engine_->describe();
    EXPECT_EQ(read_all(out), read_all(local("in-" + std::to_string(n)))) << r.name;
  }
};

TEST_P(Spill, WriteOnceArchivesGoOnOnTheNextSlotAndRestoreFromBoth) {
  const auto t0 = std::chrono::steady_clock::now();
  ScenarioOptions o;
  o.disc_blocks = kDiscBlocks;
  o.slots = GetParam().slots;
  make_sim(o);
  dwords_ = {{"Packed Write Mode", GetParam().packed}};
  start();
  check_mounts();
  // The figures before the first file and after each archive.
  std::vector<EngineElement> figures{told()};
  const std::uint32_t start_used = view_of(sim_->drive()).used_blocks(0);
  std::vector<std::uint64_t> archive_seq;
  // Archive until slot 1 is found written: the Archive that passed slot 0's
  // share moved the volume on.
  int spilled = -1;
  const std::size_t loop_mark = sim_->service().transcript().size();
  for (int n = 0; n <= kMaxArchives && spilled < 0; ++n) {
    const auto r = archive(n);
    ASSERT_TRUE(r.ok) << "archive " << n << ": " << (r.last() ? r.last()->raw : r.error) << "\n"
                      << engine_->describe();
    archive_seq.push_back(sequence_);
    if (n > 0 && last_written_slot(cartridge()) == 1) spilled = n;
    figures.push_back(told());
  }
  if (spilled < 0) {
    FAIL() << "no spill: after " << kMaxArchives << " archives of " << (kFileBytes >> 20) << " MiB on a disc of "
           << kDiscBlocks << " blocks the volume is still on slot 0 (0D00h " << last_written_slot(cartridge())
           << "); the volume reports " << figures.back().raw << ": the volume never asks for the next slot";
  }
  expect_each_file_takes_its_cost(figures);
  sync("SyncTime");
  expect_free_fell_with_the_disc(figures, start_used);
  const EngineElement v = told();
  EXPECT_EQ(number(v, "CurrentTrackId"), 1u) << v.raw;
  EXPECT_EQ(number(v, "MaximumTrackId"), GetParam().slots) << v.raw;
  EXPECT_EQ(number(v, "TotalBlocks"), number(figures.front(), "TotalBlocks")) << "after the Sync: " << v.raw;
  expect_files_in_order_on_the_slots(spilled);
  // The new track: slot 1 loaded, formatted and reserved by the Archive
  // that passed slot 0's share.
  expect_move_within(sim_->service().transcript(), loop_mark, archive_seq.at(static_cast<std::size_t>(spilled)));
  // Restores alternating between the slots; the volume stays on slot 1.
  expect_restores(0);
  expect_restores(spilled);
  expect_restores(0);
  EXPECT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "CurrentTrackId"), 1u);
  const auto next = archive(100);
  ASSERT_TRUE(next.ok);
  EXPECT_GE(next.block, cartridge().disc_blocks()) << "the next archive lies on slot 1";
  sync("SyncPreDeallocate");
  unmount();
  for (bool emptied : {false, true}) {
    if (emptied) empty_cache();
    start();
    check_mounts();
    for (int n : {0, spilled, 100}) expect_restores(n);
    unmount();
  }
  expect_udfinfo_on_written_slots();
  // The drive reported every disc change as a real one does (02/04/01 while
  // the disc spins up, then 06/28/00 once) and its power-on (06/29/00): the
  // engine met each with TEST UNIT READY alone, and every request above
  // still succeeded.
  int changes = 0, power_on = 0, loads = 0;
  for (const auto& e : sim_->service().transcript()) {
    if (e.cdb.empty()) continue;
    loads += e.opcode() == kelsim::op::kLoadUnload;
    const bool attention = e.check_condition && e.sense.key == 6;
    const bool becoming = e.check_condition && e.sense == kelsim::Sense{2, 4, 1};
    if (attention || becoming) {
      EXPECT_EQ(0x00, e.opcode()) << e.line();
    }
    changes += e.check_condition && e.sense == kelsim::Sense{6, 0x28, 0};
    power_on += e.check_condition && e.sense == kelsim::Sense{6, 0x29, 0};
  }
  EXPECT_EQ(1, power_on);
  EXPECT_GE(changes, 3) << "the move to slot 1 and the restores that alternate between the slots";
  EXPECT_LE(changes, loads);
  std::printf("[ time ] spill on write-once: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count()));
}

std::string name_of(const ::testing::TestParamInfo<SpillCase>& i) {
  return std::string(i.param.packed ? "Packed" : "Unpacked") + std::to_string(i.param.slots) + "Slots";
}

INSTANTIATE_TEST_SUITE_P(PackedWriting, Spill,
                         ::testing::Values(SpillCase{0, 3}, SpillCase{1, 3}, SpillCase{1, 2}), name_of);

}  // namespace
}  // namespace e2e

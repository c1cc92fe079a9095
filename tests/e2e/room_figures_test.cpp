// The room a host is told, through the real KelDriver over cartridges of
// one and two discs of the README's recipe: the same requests give the same
// figures and the same refusals whatever the writer's pace (a second run
// answers every WRITE(10) late, so that the writer lands the packed
// session's buffers behind the requests), TotalBlocks never moves, each
// answered file takes what the README says off FreeBlocks and adds it to
// UsedBlocks (but where a move to the next disc gives room back), the
// README's rule gives the count of files that fit (also for sizes its table
// does not list), its table of the one-disc cartridge and its worked
// examples give the figures after Check and the counts, a file is refused
// only on the last disc and is refused again after a Sync, the Sync and
// the unmount leave the volume closed, and the other requests take what
// the README's cost list says.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace e2e {
namespace {

constexpr std::uint32_t kRecipeDisc = 0x88000;
constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * kKiB;
constexpr std::uint64_t kUnit = 32;       // blocks of a recording unit on E1h and E2h
constexpr std::uint64_t kCloseFlush = 1024 + 64;  // the most a flush at a file's close is kept for
constexpr std::uint64_t kEntries = 2 * 2;  // two blocks for each of a file's two objects
constexpr std::uint64_t kStripeParity = kMiB;
constexpr int kMaxFiles = 1500;
// The first blocks of a disc, which the volume's own figures leave out.
constexpr std::uint64_t kUncountedStart = 8192;

struct RoomCase {
  const char* name;
  std::uint8_t type;
  bool packed;
  // The sizes archived in turn, each dropped once it is refused; none: one
  // file just under the room told, then a 6-byte one.
  std::vector<std::uint64_t> sizes;
  std::uint8_t slots = 1;
  int batch = 0;  // a Sync after every `batch` files answered (0: none)
  std::uint64_t told = 0;  // the count the README's worked examples give (0: none)
};
void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.name; }

struct Figures {
  std::uint64_t total = 0, free = 0, used = 0;
  bool operator==(const Figures&) const = default;
};

// The flush at a file's close without packed writing, as the README states
// it for the recipe cartridge.
std::uint64_t CloseFlush(std::uint8_t type) { return type == 0xE2 ? 192 : 64; }

// The README's rule: the files of `bytes` bytes that fit in `free` blocks
// told after a measure, the volume having given `index` object numbers
// (LastFileIndex) when the first of them comes and its writes having
// reached `next` (NextWritableBlock). The room behind the figure is the
// figure and its file's parity; each file takes its data, parity and
// entries (without packed writing, its data, parity and close's flush,
// which move NextWritableBlock by as much) and the room keeps 32 blocks
// more (64 without packed writing) from the file that finds 528 object
// numbers given, and again every 512, and without packed writing 32 more
// from the file that finds the writes at block 8192 or past; a file fits
// while its data and parity fit in what is left.
std::uint64_t FilesByRule(const RoomCase& c, std::uint64_t free, std::uint64_t index, std::uint64_t next,
                          std::uint64_t bytes) {
  std::uint64_t room = free + std::min<std::uint64_t>(free, kStripeParity / 2048);
  const std::uint64_t need = stated_cost(bytes) - kEntries;
  const std::uint64_t each = c.packed ? need + kEntries : need + CloseFlush(c.type);
  std::uint64_t files = 0;
  bool past_start = false;
  for (std::uint64_t kept_at = 528; room >= need && files < kMaxFiles; ++files, index += 2, next += each) {
    if (index >= kept_at) room -= std::min<std::uint64_t>(room, c.packed ? 32 : 64), kept_at += 512;
    if (!c.packed && !past_start && next >= kUncountedStart) room -= std::min(room, kUnit), past_start = true;
    if (room < need) break;
    room -= std::min(room, each);
  }
  return files;
}

// The README's table of the recipe cartridge: its rows by their first
// cell, each with the leading number of its four cells (E1h packed, E1h
// without, E2h packed, E2h without).
std::map<std::string, std::vector<std::uint64_t>> ReadmeRecipeTable() {
  std::ifstream in(std::string(KEL_SOURCE_DIR) + "/README.md");
  std::map<std::string, std::vector<std::uint64_t>> rows;
  bool in_table = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| | E1h, packed writing | E1h, without |", 0) == 0) in_table = true;
    else if (in_table && line.rfind("|", 0) != 0) break;
    if (!in_table || line.rfind("|---", 0) == 0) continue;
    std::vector<std::string> cells;
    for (std::size_t at = 1, end; (end = line.find(" |", at)) != std::string::npos; at = end + 2)
      cells.push_back(line.substr(at + 1, end - at - 1));
    if (cells.size() != 5) continue;
    for (std::size_t i = 1; i < 5; ++i) rows[cells[0]].push_back(std::strtoull(cells[i].c_str(), nullptr, 10));
  }
  return rows;
}

std::size_t TableColumn(const RoomCase& c) { return (c.type == 0xE2 ? 2 : 0) + (c.packed ? 0 : 1); }

// The table's row of a count of files of one size ("" : none).
std::string TableRowOf(std::uint64_t bytes) {
  if (bytes == 6 || bytes == 64 * kKiB) return "files of 6 bytes or 64 KiB that fit";
  if (bytes == kMiB) return "files of 1 MiB";
  if (bytes == 4 * kMiB) return "files of 4 MiB";
  return "";
}

// The costs the README gives of a file of 6 bytes, 64 KiB, 1 MiB, 4 MiB
// and 100 MiB are the stated ones each answered file above takes.
TEST(RoomCosts, TheReadmesFiguresAreTheStatedCosts) {
  const std::pair<std::uint64_t, std::uint64_t> costs[] = {
      {6, 64 + 4}, {64 * kKiB, 64 + 4}, {kMiB, 1028}, {4 * kMiB, 2564}, {100 * kMiB, 51716}};
  for (const auto& [bytes, blocks] : costs) EXPECT_EQ(stated_cost(bytes), blocks) << bytes;
}

class RoomFigures : public Scenario, public ::testing::WithParamInterface<RoomCase> {
 protected:
  Figures figures() {
    const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
    track_ = number(v, "CurrentTrackId");
    return {number(v, "TotalBlocks"), number(v, "FreeBlocks"), number(v, "UsedBlocks")};
  }

  static std::string line(const char* what, const Figures& f) {
    char text[160];
    std::snprintf(text, sizeof text, "%s: total %llu free %llu used %llu", what,
                  static_cast<unsigned long long>(f.total), static_cast<unsigned long long>(f.free),
                  static_cast<unsigned long long>(f.used));
    return text;
  }

  // Room given back between two figures: only once the writes went on to a
  // later disc than the one the last idle measure found, or by the measure
  // an Archive takes before the last disc when the count would refuse its
  // file (`remeasured`); and no more than the README allows. The volume's
  // disc is read only where the figure grew, so that a writer landing
  // early never decides it.
  void given_back(const std::string& where, const Figures& before, const Figures& after, bool remeasured) {
    constexpr std::uint64_t kGivenBackAtAMove = 8192 + 2 * 32768 + 2 * 512 + kUnit;
    const bool before_last = idle_track_ + 1 < GetParam().slots;
    EXPECT_TRUE(track_ > idle_track_ || (remeasured && before_last))
        << where << ": FreeBlocks fell by less than the README's bound, or grew, on disc " << track_
        << " with no move to give room back: " << line("before", before) << ", " << line("after", after);
    EXPECT_LE(after.free, before.free + kGivenBackAtAMove) << where;
    idle_track_ = track_;
  }

  // One Archive; its answer and the figures after it go to the trace. An
  // answered file takes its stated cost off FreeBlocks and adds it to
  // UsedBlocks (to within a stripe's parity and a unit, or the figure falls
  // to 0: the figure is the largest file the volume takes, parity counted)
  // but where a move to the next disc gave room back; a refused one was
  // too large for the figure before it and costs nothing. TotalBlocks never
  // moves.
  bool archive(const std::string& name, std::uint64_t bytes, std::vector<std::string>* trace) {
    const Figures before = figures();
    std::string data(bytes, '\0');
    for (std::uint64_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 31 + bytes + i / 4096) & 0xFF);
    const bool ok = archive_data(name, data, 7, 8).ok;
    const Figures after = figures();
    trace->push_back(line((name + (ok ? " answered" : " refused")).c_str(), after));
    EXPECT_EQ(after.total, total_) << name << ": TotalBlocks moved";
    EXPECT_EQ(after.used + after.free, after.total) << name;
    if (!ok) {
      archived_.erase(name);
      EXPECT_GT(bytes, before.free * 2048) << name << " refused while the volume told " << line("", before);
      if (after != before) given_back(name + " refused", before, after, true);
      return false;
    }
    const std::uint64_t cost = stated_cost(bytes);
    const std::uint64_t fell = before.free - std::min(before.free, after.free);
    const std::uint64_t flush = GetParam().packed ? 0 : kCloseFlush;
    const std::string figures = line("before", before) + ", " + line("after", after);
    // The room keeps 32 blocks more at every 512 object numbers (from 528
    // on): the file whose Archive meets such a step lowers the figure by
    // that too.
    const std::uint64_t object_step = 32;
    EXPECT_LE(fell, cost + flush + kUnit + object_step) << name << ": " << figures;
    if (after.free != 0 && fell + kStripeParity / 2048 + kUnit < cost)
      given_back(name, before, after, bytes > before.free * 2048);
    return true;
  }

  // A Sync: it takes what it writes, and gives room back only as a move to
  // the next disc does.
  void sync_between(const std::string& what, std::vector<std::string>* trace) {
    const Figures before = figures();
    EXPECT_EQ(sync("SyncTime").name, "KelSync") << what;
    const Figures after = figures();
    trace->push_back(line(what.c_str(), after));
    EXPECT_EQ(after.total, total_) << what << ": TotalBlocks moved";
    if (after.free > before.free) given_back(what, before, after, false);
    idle_track_ = track_;
  }

  // The fill: the row's sizes in turn, each dropped once refused (or one
  // just under the room told, then a 6-byte one), a Sync after each batch,
  // a Sync, each refused file again and the unmount; with `check_volume`
  // every answered file is restored and udfinfo judges the volume. The
  // trace of figures and answers.
  std::vector<std::string> fill(std::uint64_t write_delay_ms, bool check_volume) {
    const RoomCase& c = GetParam();
    ScenarioOptions o;
    o.medium_type = c.type;
    o.slots = c.slots;
    o.disc_blocks = kRecipeDisc;
    make_sim(o);
    dwords_ = {{"Packed Write Mode", c.packed ? 1u : 0u}};
    start_checked();
    if (write_delay_ms) sim_->drive().add_fault(kelsim::delay_answer(write_delay_ms, 0x2A));
    const Figures start = figures();
    total_ = start.total, idle_track_ = track_;
    const EngineElement told = ask_one("GetVolumeInfo", "KelVolume");
    start_index_ = number(told, "LastFileIndex");
    start_next_ = number(told, "NextWritableBlock");
    std::vector<std::string> trace{line("start", start)};
    std::vector<std::pair<std::string, std::uint64_t>> refused;
    answered_ = 0;
    const auto one = [&](const std::string& name, std::uint64_t bytes) {
      if (!archive(name, bytes, &trace)) return refused.emplace_back(name, bytes), false;
      if (c.batch && ++answered_ % c.batch == 0) sync_between("a Sync between batches", &trace);
      return true;
    };
    if (c.sizes.empty()) {
      EXPECT_TRUE(one("/r/under", start.free * 2048 - 4 * kKiB));
      one("/r/small", 6);
    } else {
      std::vector<std::uint64_t> sizes = c.sizes;
      for (std::size_t n = 0, turn = 0; n < kMaxFiles && !sizes.empty(); ++n) {
        const std::uint64_t bytes = sizes[turn % sizes.size()];
        if (one("/r/f" + std::to_string(n), bytes)) ++turn;
        else sizes.erase(std::find(sizes.begin(), sizes.end(), bytes));
      }
    }
    sync_between("after the Sync", &trace);
    EXPECT_EQ(track_, c.slots - 1u) << "a file was refused before the last disc";
    EXPECT_FALSE(refused.empty()) << "no file was refused";
    for (const auto& [name, bytes] : refused) EXPECT_FALSE(archive(name, bytes, &trace)) << name << " taken after the Sync";
    sim_->drive().clear_faults();
    if (check_volume)
      for (const auto& [name, bytes] : archived_) expect_restores_as(name, 7, 8);
    unmount();
    if (check_volume) expect_udfinfo_on_written_slots({"integrity=closed"});
    engine_.reset();
    archived_.clear();
    return trace;
  }

  std::uint64_t total_ = 0, track_ = 0, idle_track_ = 0, start_index_ = 0, start_next_ = 0;
  int answered_ = 0;
};

TEST_P(RoomFigures, TheSameRequestsGiveTheSameFiguresAndEveryFileTakesItsStatedCost) {
  const std::vector<std::string> first = fill(0, true);
  const std::vector<std::string> late = fill(2, false);
  EXPECT_EQ(first, late) << "the figures moved with the writer's pace";
  const auto answered = std::count_if(first.begin(), first.end(),
                                      [](const std::string& l) { return l.find(" answered:") != std::string::npos; });
  const RoomCase& c = GetParam();
  // On one disc with no Sync between, the README's rule gives the count
  // from the figure told after Check; on two discs it gives those that fit
  // before the move, which gives room back.
  std::uint64_t total = 0, free = 0;
  std::sscanf(first.front().c_str(), "start: total %llu free %llu", reinterpret_cast<unsigned long long*>(&total),
              reinterpret_cast<unsigned long long*>(&free));
  if (c.sizes.size() == 1 && c.batch == 0) {
    const std::uint64_t rule = FilesByRule(c, free, start_index_ + 1, start_next_, c.sizes[0]);
    if (c.slots == 1) EXPECT_EQ(static_cast<std::uint64_t>(answered), rule) << "the README's rule";
    else EXPECT_GE(static_cast<std::uint64_t>(answered), rule) << "the README's rule";
  }
  if (c.told != 0) {
    EXPECT_EQ(static_cast<std::uint64_t>(answered), c.told) << "the README's worked example";
  }
  // The README's table of the one-disc cartridge: its figures after Check
  // and its counts.
  if (c.slots == 1) {
    const auto table = ReadmeRecipeTable();
    const std::size_t column = TableColumn(c);
    ASSERT_EQ(table.count("`TotalBlocks`") + table.count("`FreeBlocks` after `Check`"), 2u) << "no table in the README";
    EXPECT_EQ(total, table.at("`TotalBlocks`")[column]);
    EXPECT_EQ(free, table.at("`FreeBlocks` after `Check`")[column]);
    const std::string row = c.sizes.size() == 1 && c.batch == 0 ? TableRowOf(c.sizes[0]) : "";
    if (!row.empty()) {
      ASSERT_EQ(table.count(row), 1u) << row;
      EXPECT_EQ(static_cast<std::uint64_t>(answered), table.at(row)[column]) << "the README's table: " << row;
    }
  }
  std::printf("[ room ] %s: %s; %lld files answered; %s\n", c.name, first.front().c_str(),
              static_cast<long long>(answered), first.back().c_str());
}

RoomCase Row(const char* name, std::uint8_t type, bool packed, std::vector<std::uint64_t> sizes,
             std::uint8_t slots = 1, int batch = 0) {
  return {name, type, packed, std::move(sizes), slots, batch};
}

// A row whose count the README's worked examples give.
RoomCase Told(const char* name, std::uint8_t type, bool packed, std::uint64_t bytes, std::uint64_t count) {
  RoomCase c = Row(name, type, packed, {bytes});
  c.told = count;
  return c;
}

const std::vector<std::uint64_t> kMixed = {4 * kMiB, kMiB, 300000, 64 * kKiB, 6};

INSTANTIATE_TEST_SUITE_P(
    Recipe, RoomFigures,
    ::testing::Values(Row("E1_Packed_6B", 0xE1, true, {6}), Row("E1_Unpacked_6B", 0xE1, false, {6}),
                      Row("E2_Packed_6B", 0xE2, true, {6}), Row("E2_Unpacked_6B", 0xE2, false, {6}),
                      Row("E1_Packed_64KiB", 0xE1, true, {64 * kKiB}), Row("E1_Unpacked_64KiB", 0xE1, false, {64 * kKiB}),
                      Row("E2_Packed_64KiB", 0xE2, true, {64 * kKiB}), Row("E2_Unpacked_64KiB", 0xE2, false, {64 * kKiB}),
                      Told("E1_Packed_300000B", 0xE1, true, 300000, 57), Told("E1_Unpacked_300000B", 0xE1, false, 300000, 45),
                      Row("E1_Packed_1MiB", 0xE1, true, {kMiB}), Row("E1_Unpacked_1MiB", 0xE1, false, {kMiB}),
                      Row("E2_Packed_1MiB", 0xE2, true, {kMiB}), Row("E2_Unpacked_1MiB", 0xE2, false, {kMiB}),
                      Row("E1_Packed_2MiB", 0xE1, true, {2 * kMiB}), Row("E1_Unpacked_2MiB", 0xE1, false, {2 * kMiB}),
                      Row("E2_Packed_300000B", 0xE2, true, {300000}), Row("E2_Unpacked_300000B", 0xE2, false, {300000}),
                      Row("E2_Packed_2MiB", 0xE2, true, {2 * kMiB}), Row("E2_Unpacked_2MiB", 0xE2, false, {2 * kMiB}),
                      Row("E1_Packed_3000000B", 0xE1, true, {3000000}), Row("E1_Unpacked_3000000B", 0xE1, false, {3000000}),
                      Row("E2_Packed_3000000B", 0xE2, true, {3000000}), Row("E2_Unpacked_3000000B", 0xE2, false, {3000000}),
                      Row("E1_Packed_10MiB", 0xE1, true, {10 * kMiB}), Row("E1_Unpacked_10MiB", 0xE1, false, {10 * kMiB}),
                      Row("E2_Packed_10MiB", 0xE2, true, {10 * kMiB}), Told("E2_Unpacked_10MiB", 0xE2, false, 10 * kMiB, 2),
                      Row("E1_Packed_4MiB", 0xE1, true, {4 * kMiB}), Row("E1_Unpacked_4MiB", 0xE1, false, {4 * kMiB}),
                      Row("E2_Packed_4MiB", 0xE2, true, {4 * kMiB}), Row("E2_Unpacked_4MiB", 0xE2, false, {4 * kMiB}),
                      Row("E1_Packed_JustUnder", 0xE1, true, {}), Row("E1_Unpacked_JustUnder", 0xE1, false, {}),
                      Row("E2_Packed_JustUnder", 0xE2, true, {}), Row("E2_Unpacked_JustUnder", 0xE2, false, {}),
                      Row("E1_TwoDiscs_Packed_6B", 0xE1, true, {6}, 2),
                      Row("E1_TwoDiscs_Packed_4MiB", 0xE1, true, {4 * kMiB}, 2),
                      Row("E1_TwoDiscs_Unpacked_4MiB", 0xE1, false, {4 * kMiB}, 2),
                      Row("E2_TwoDiscs_Packed_4MiB", 0xE2, true, {4 * kMiB}, 2),
                      Row("E1_TwoDiscs_Packed_4MiB_SyncEvery5", 0xE1, true, {4 * kMiB}, 2, 5),
                      Row("E1_TwoDiscs_Packed_Mixed", 0xE1, true, kMixed, 2),
                      Row("E1_TwoDiscs_Unpacked_Mixed", 0xE1, false, kMixed, 2),
                      Row("E1_TwoDiscs_Packed_Mixed_SyncEvery7", 0xE1, true, kMixed, 2, 7),
                      Row("E1_TwoDiscs_Unpacked_Mixed_SyncEvery7", 0xE1, false, kMixed, 2, 7)),
    [](const ::testing::TestParamInfo<RoomCase>& i) { return std::string(i.param.name); });

// What the requests other than Archive take, as the README's cost list
// names them: each folder made takes its entry's 2 blocks (the figure, in
// whole units, falls by a unit at most); a Rename or Delete takes nothing
// at once, and the Sync after it takes what it writes again; a Sync with
// nothing to write takes nothing; a Rename that ends a packed session takes
// that session's flush at once.
class OtherRequests : public Scenario, public ::testing::WithParamInterface<bool> {
 protected:
  std::uint64_t free_now() { return number(ask_one("GetVolumeInfo", "KelVolume"), "FreeBlocks"); }
  void rename(const std::string& from, const std::string& to) {
    ask_one("Rename", "KelVolume",
            {{"Name", from}, {"NewName", to}, {"OldGeneration", "0"}, {"OldVersion", "0"}, {"NewGeneration", "0"},
             {"NewVersion", "0"}, {"KernelInterface", "0"}, {"BlockNumber", "0"}});
  }
};

TEST_P(OtherRequests, TakeWhatTheCostListSays) {
  ScenarioOptions o;
  o.slots = 1;
  o.disc_blocks = kRecipeDisc;
  make_sim(o);
  dwords_ = {{"Packed Write Mode", GetParam() ? 1u : 0u}};
  start_checked();
  std::vector<std::pair<std::string, std::uint64_t>> seen{{"start", free_now()}};
  const auto step = [&](const std::string& what, const std::function<void()>& request) {
    request();
    seen.emplace_back(what, free_now());
    std::printf("[ other ] %s: %llu\n", what.c_str(), static_cast<unsigned long long>(seen.back().second));
    return static_cast<std::int64_t>(seen[seen.size() - 2].second) - static_cast<std::int64_t>(seen.back().second);
  };
  EXPECT_EQ(step("CreateDirectory", [&] { mkdir("/a"); }), static_cast<std::int64_t>(kUnit));
  step("Archive", [&] { archive_file("/a/f", 6, 1); });
  step("Sync", [&] { sync("SyncTime"); });
  EXPECT_EQ(step("Rename", [&] { rename("/a/f", "/a/g"); }), 0);
  EXPECT_GT(step("Sync after the Rename", [&] { sync("SyncTime"); }), 0);
  EXPECT_EQ(step("Sync with nothing to write", [&] { sync("SyncTime"); }), 0);
  EXPECT_EQ(step("Delete", [&] {
              ask_one("Delete", "KelVolume", {{"Name", "/a/g"}, {"Generation", "0"}, {"Version", "0"},
                                              {"KernelInterface", "0"}, {"BlockNumber", "0"}});
            }),
            0);
  EXPECT_GT(step("Sync after the Delete", [&] { sync("SyncTime"); }), 0);
  step("Archive", [&] { archive_file("/a/h", 6, 2); });
  const std::int64_t ended = step("Rename that ends the session", [&] { rename("/a/h", "/a/i"); });
  EXPECT_GE(ended, 0);
  EXPECT_LE(ended, GetParam() ? 64 + static_cast<std::int64_t>(kUnit) : 0);
  unmount();
}

INSTANTIATE_TEST_SUITE_P(E1, OtherRequests, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Packed" : "Unpacked"; });

}  // namespace
}  // namespace e2e

// Where a file lies, through the real KelDriver on the README's recipe
// cartridge of two discs (0x88000 blocks each): files of 4 MiB archived
// until the volume refuses one, with packed writing on and off, with and
// without a Sync between batches. The block the Archive's KelFragment names
// ("the block the file starts at") and the extents its KelArchive gives
// are where the file lies once the Sync wrote it; the fill reaches the
// count the README gives and goes on to the second disc; TotalBlocks never
// moves. The refusal on the last disc costs nothing: FreeBlocks is the same
// after it, and a file of that size is taken. A new engine restores every
// file and udfinfo accepts both slots.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace e2e {
namespace {

constexpr std::uint32_t kRecipeDisc = 0x88000;
constexpr std::size_t kFileBytes = 4u << 20;
constexpr int kMaxFiles = 40;

struct FillCase {
  std::string name;
  std::uint8_t type;
  bool packed;
  int batch;  // a Sync after every `batch` files answered (0: none)
  int files;  // the files of 4 MiB the README says fit
  int once = 0;  // one Sync only, after this many files answered (0: none)
};
void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

// The README's table of files of 4 MiB on two recipe discs: a row for each
// cadence of Syncs ("none", "after every N files", "once, after the Nth
// file"), a column for each medium and packing ("E1h, packed writing",
// "E2h, without"); each cell a case.
std::vector<FillCase> readme_fills() {
  std::vector<FillCase> out;
  const auto rows = readme_table("| Syncs, files of 4 MiB on two discs |");
  const std::vector<std::string> header = {"E1h, packed writing", "E2h, packed writing", "E1h, without",
                                           "E2h, without"};
  for (const auto& row : rows) {
    if (row.size() != header.size() + 1) continue;
    FillCase c{};
    const std::string& syncs = row[0];
    if (std::sscanf(syncs.c_str(), "after every %d files", &c.batch) != 1 &&
        std::sscanf(syncs.c_str(), "once, after the %dth file", &c.once) != 1 && syncs != "none")
      continue;
    std::string cadence = c.batch ? "_SyncEvery" + std::to_string(c.batch)
                                  : c.once ? "_SyncOnceAfter" + std::to_string(c.once) : "";
    for (std::size_t i = 0; i < header.size(); ++i) {
      c.type = header[i][1] == '2' ? 0xE2 : 0xE1;
      c.packed = header[i].find("packed") != std::string::npos;
      c.files = std::atoi(row[i + 1].c_str());
      c.name = std::string(c.type == 0xE2 ? "E2" : "E1") + (c.packed ? "_Packed" : "_Unpacked") + cadence;
      out.push_back(c);
    }
  }
  return out;
}

// The table's header names the columns in this order, and it has the rows
// the cases come from.
TEST(FillTable, TheReadmesTableOfFillsHasItsColumnsAndRows) {
  const auto rows = readme_table("| Syncs, files of 4 MiB on two discs |");
  EXPECT_GE(rows.size(), 5u) << "the README's table of fills";
  std::ifstream in(std::string(KEL_SOURCE_DIR) + "/README.md");
  bool found = false;
  for (std::string line; std::getline(in, line);)
    found = found || line == "| Syncs, files of 4 MiB on two discs | E1h, packed writing | E2h, packed writing | "
                             "E1h, without | E2h, without |";
  EXPECT_TRUE(found) << "the README's table of fills names its columns otherwise";
  EXPECT_EQ(readme_fills().size(), 4 * rows.size()) << "a row without a cadence or a count in each column";
}

// What the host was told of one answered file.
struct Told {
  std::uint64_t fragment = 0;  // the KelFragment's BlockNumber
  std::string extents;         // the KelArchive's extents (extents_of)
  std::string object;          // its ObjectID
  std::uint32_t version = 0;   // the pair it was archived with: 1 and this
};

class FilePlace : public Scenario, public ::testing::WithParamInterface<FillCase> {
 protected:
  kelsim::ExchangeResult archive(const std::string& name, std::size_t bytes, int seed) {
    std::string data(bytes, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + seed * 7 + i / 4096) & 0xFF);
    auto res = archive_data(name, data, 1, static_cast<std::uint32_t>(seed));
    if (res.ok) {
      told_[name] = {res.block, extents_of(*res.last()), res.last()->attribute("ObjectID"),
                     static_cast<std::uint32_t>(seed)};
    } else {
      archived_.erase(name);
    }
    return res;
  }
  EngineElement figures() {
    const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
    EXPECT_EQ(number(v, "TotalBlocks"), total_) << "TotalBlocks moved: " << v.raw;
    EXPECT_EQ(number(v, "UsedBlocks") + number(v, "FreeBlocks"), number(v, "TotalBlocks")) << v.raw;
    return v;
  }
  // After a Sync: each file told lies where it was told.
  void expect_every_place_as_told() {
    std::map<std::string, EngineElement> listed;
    for (const auto& e : ask("ReadDirectory", {{"Name", "/"}}))
      if (e.name == "KelDirent" && !e.attribute("ObjectName").empty())
        listed["/" + kelsim::unescape_name(e.attribute("ObjectName"))] = e;
    for (const auto& [name, t] : told_) {
      ASSERT_EQ(listed.count(name), 1u) << name << " is not listed";
      const EngineElement& e = listed[name];
      ASSERT_EQ(e.attribute("ObjectID"), t.object) << name;
      const std::uint64_t at = number(e, "SpaceEntries.0.BlockNumber");
      EXPECT_EQ(t.fragment, at) << name << ": KelFragment named " << t.fragment << ", the file lies at " << at;
      EXPECT_EQ(t.extents, extents_of(e)) << name << ": the extents its KelArchive named, and where it lies";
    }
  }
  std::map<std::string, Told> told_;
  std::uint64_t total_ = 0;
};

TEST_P(FilePlace, EveryToldPlaceIsWhereTheFileLiesAndARefusalCostsNothing) {
  const FillCase& c = GetParam();
  ScenarioOptions o;
  o.medium_type = c.type;
  o.slots = 2;
  o.disc_blocks = kRecipeDisc;
  make_sim(o);
  dwords_ = {{"Packed Write Mode", c.packed ? 1u : 0u}};
  start_checked(true);
  total_ = number(ask_one("GetVolumeInfo", "KelVolume"), "TotalBlocks");
  int answered = 0;
  std::string refused;
  for (int n = 0; n < kMaxFiles && refused.empty(); ++n) {
    const std::string name = "/f" + std::to_string(n);
    const EngineElement before = figures();
    const auto res = archive(name, kFileBytes, n);
    if (!res.ok) {
      refused = name;
      ASSERT_NE(res.last(), nullptr) << res.error;
      EXPECT_EQ(res.last()->attribute("HRESULT"), std::to_string(std::int32_t(0x80070070))) << res.last()->raw;
      // Nothing ended, nothing written: the same figures.
      const EngineElement after = figures();
      EXPECT_EQ(after.attribute("FreeBlocks"), before.attribute("FreeBlocks")) << "the refusal cost room";
      EXPECT_EQ(number(after, "CurrentTrackId"), 1u) << "a file was refused before the last disc";
      break;
    }
    ++answered;
    if ((c.batch && answered % c.batch == 0) || (c.once && answered == c.once)) sync("SyncTime");
  }
  ASSERT_FALSE(refused.empty()) << "no file was refused";
  EXPECT_EQ(answered, c.files) << "the files of 4 MiB that fit";
  // A file of the size FreeBlocks tells is taken after the refusal; with
  // none left (the last file took the last unit) a file of 6 bytes is
  // refused as disc full.
  const std::uint64_t free = number(figures(), "FreeBlocks");
  if (free > 0) {
    ASSERT_TRUE(archive("/last", free * 2048, 99).ok) << "a file of FreeBlocks was refused";
  } else {
    const auto res = archive("/last", 6, 99);
    ASSERT_NE(res.last(), nullptr) << res.error;
    EXPECT_EQ(res.last()->attribute("HRESULT"), std::to_string(std::int32_t(0x80070070))) << res.last()->raw;
    EXPECT_EQ(number(figures(), "FreeBlocks"), 0u);
  }
  EXPECT_EQ(sync("SyncTime").name, "KelSync");
  expect_every_place_as_told();
  EXPECT_EQ(number(figures(), "CurrentTrackId"), 1u);
  unmount();
  expect_udfinfo_on_written_slots({"integrity=closed"});
  start_checked(true);
  for (const auto& [name, t] : told_) expect_restores_as(name, 1, t.version);
  unmount();
}

INSTANTIATE_TEST_SUITE_P(Recipe, FilePlace, ::testing::ValuesIn(readme_fills()),
                         [](const ::testing::TestParamInfo<FillCase>& i) { return i.param.name; });

// The README's rule of where a packed fill of 4 MiB files lies on the two
// recipe discs, read from its own words ("Room on a disc"): the blocks
// each file takes, where the first starts and what a Sync takes on the
// first disc (by medium), the block a new session must start below, the
// block a file must end by, and what the second disc takes.
struct FirstDiscRule {
  std::uint64_t file = 0, start[2] = {}, sync[2] = {}, below = 0, end = 0;
  int second = 0, second_e2 = 0, often = 0;  // 6 on E2h when the host syncs every `often` files or more often
};

std::string readme_flat() {
  std::ifstream in(std::string(KEL_SOURCE_DIR) + "/README.md");
  const std::string all{std::istreambuf_iterator<char>(in), {}};
  return std::regex_replace(all, std::regex("\\s+"), " ");
}

// The figures of `pattern`'s groups in the README (none: a test failure).
std::vector<std::uint64_t> readme_figures(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) {
    ADD_FAILURE() << "the README does not say: " << pattern;
    return std::vector<std::uint64_t>(8, 0);
  }
  std::vector<std::uint64_t> out;
  for (std::size_t i = 1; i < m.size(); ++i) out.push_back(std::strtoull(m[i].str().c_str(), nullptr, 10));
  return out;
}

FirstDiscRule readme_first_disc_rule() {
  const std::string t = readme_flat();
  FirstDiscRule r;
  r.file = readme_figures(t, "the files lie one after another, ([0-9]+) blocks of data and parity each")[0];
  const auto start = readme_figures(t, "the `NextWritableBlock` the `Check` tells \\(([0-9]+) on E1h, ([0-9]+) on E2h\\)");
  const auto sync = readme_figures(t, "each Sync on the first disc takes ([0-9]+) blocks there on E1h and ([0-9]+) on E2h");
  r.start[0] = start[0], r.start[1] = start[1], r.sync[0] = sync[0], r.sync[1] = sync[1];
  r.below = readme_figures(t, "`NextWritableBlock`, which must be below block ([0-9]+)")[0];
  r.end = readme_figures(t, "its data and parity end by block ([0-9]+)")[0];
  const auto second =
      readme_figures(t, "The second disc then takes ([0-9]+) files, ([0-9]+) on E2h when the host syncs every ([0-9]+) files or more often");
  r.second = static_cast<int>(second[0]), r.second_e2 = static_cast<int>(second[1]), r.often = static_cast<int>(second[2]);
  return r;
}

struct Cadence {
  const char* name;
  std::uint8_t type;
  int every = 0;  // a Sync after every `every` files answered
  int once = 0;   // one Sync, after this many files answered
  bool syncs_after(int answered) const { return (every && answered % every == 0) || (once && answered == once); }
};
void PrintTo(const Cadence& c, std::ostream* os) { *os << c.name; }

// The files the rule puts on the first disc: each lies on it while it joins
// the session open, or starts a new one below the rule's block, and ends
// by the rule's last block.
int FirstDiscFiles(const FirstDiscRule& r, const Cadence& c, std::vector<std::uint64_t>* places) {
  const int e2 = c.type == 0xE2 ? 1 : 0;
  std::uint64_t next = r.start[e2];
  bool open = false;
  int n = 0;
  for (; n < kMaxFiles; ++n) {
    if ((!open && next >= r.below) || next + r.file > r.end) break;
    places->push_back(next);
    next += r.file;
    open = true;
    if (c.syncs_after(n + 1)) next += r.sync[e2], open = false;
  }
  return n;
}

class FirstDisc : public Scenario, public ::testing::WithParamInterface<Cadence> {};

// Files of 4 MiB with packed writing on two recipe discs, the host's Syncs
// by the row's cadence, until one is refused: each file the README's rule
// puts on the first disc starts at the block the rule reckons, every other
// lies on the second disc, and the second disc takes what the README says.
TEST_P(FirstDisc, TheReadmesRuleGivesWhereEachFileLies) {
  const Cadence& c = GetParam();
  const FirstDiscRule rule = readme_first_disc_rule();
  ASSERT_GT(rule.file, 0u);
  std::vector<std::uint64_t> places;
  const int first = FirstDiscFiles(rule, c, &places);
  const bool often = c.type == 0xE2 && c.every != 0 && c.every <= rule.often;
  const int files = first + (often ? rule.second_e2 : rule.second);
  ScenarioOptions o;
  o.medium_type = c.type;
  o.slots = 2;
  o.disc_blocks = kRecipeDisc;
  make_sim(o);
  dwords_ = {{"Packed Write Mode", 1u}};
  start_checked(true);
  int answered = 0, on_first = 0;
  std::string told;
  for (; answered < kMaxFiles; ++answered) {
    const auto res = archive_data("/f" + std::to_string(answered), std::string(kFileBytes, char('a' + answered % 26)),
                                  1, 1);
    if (!res.ok) break;
    told += " " + std::to_string(res.block);
    if (res.block < kRecipeDisc) {
      ASSERT_LT(static_cast<std::size_t>(on_first), places.size()) << "a file more on the first disc:" << told;
      EXPECT_EQ(res.block, places[on_first]) << "file " << answered + 1 << told;
      ++on_first;
    }
    if (c.syncs_after(answered + 1)) told += " [Sync " + sync("SyncTime").attribute("NextWritableBlock") + "]";
  }
  EXPECT_EQ(on_first, first) << "the files on the first disc:" << told;
  EXPECT_EQ(answered, files) << "the files of 4 MiB that fit:" << told;
  unmount();
}

const Cadence kCadences[] = {
    {"E1_None", 0xE1},           {"E2_None", 0xE2},           {"E1_Once1", 0xE1, 0, 1},   {"E2_Once1", 0xE2, 0, 1},
    {"E1_Once4", 0xE1, 0, 4},    {"E2_Once4", 0xE2, 0, 4},    {"E1_Once6", 0xE1, 0, 6},   {"E2_Once6", 0xE2, 0, 6},
    {"E1_Once8", 0xE1, 0, 8},    {"E2_Once8", 0xE2, 0, 8},    {"E1_Once10", 0xE1, 0, 10}, {"E2_Once10", 0xE2, 0, 10},
    {"E1_Once11", 0xE1, 0, 11},  {"E2_Once11", 0xE2, 0, 11},  {"E1_Once12", 0xE1, 0, 12}, {"E2_Once12", 0xE2, 0, 12},
    {"E1_Every3", 0xE1, 3},      {"E2_Every3", 0xE2, 3},      {"E1_Every5", 0xE1, 5},     {"E2_Every5", 0xE2, 5},
    {"E1_Every7", 0xE1, 7},      {"E2_Every7", 0xE2, 7},
};

INSTANTIATE_TEST_SUITE_P(Packed, FirstDisc, ::testing::ValuesIn(kCadences),
                         [](const ::testing::TestParamInfo<Cadence>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e

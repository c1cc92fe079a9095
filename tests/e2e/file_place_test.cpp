// Where a file lies, through the real KelDriver on the README's recipe
// cartridge of two discs (0x88000 blocks each): files of 4 MiB archived
// until the volume refuses one, with packed writing on and off, with and
// without a Sync between batches. The block the Archive's KelFragment names
// ("the block the file starts at") and the extents its KelArchive gives
// are where the file lies once the Sync wrote it; the fill reaches the
// count the README gives and goes on to the second disc; TotalBlocks never
// moves. The refusal on the last disc costs nothing: FreeBlocks is the same
// after it, and a file of that size is taken. A new engine restores every
// file and udfinfo accepts both slots. The README's rule of where each
// packed file lies on the two discs, reckoned from the figure the Check
// tells, holds at every cadence of Syncs, as a new engine reads it back.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <set>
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
// recipe discs, read from its own words ("Room on a disc"): the figures the
// Check tells (the disc's frame) and how the volume's frame of KelFragment
// and KelSync counts from them; where the first file starts, the blocks
// each file takes and what a Sync takes (by medium); the block a new
// session on the first disc starts at the latest and the block a file
// there must end by; where the second disc's files start after an Archive
// or a Sync went on, and the block a file there must end by.
struct TwoDiscRule {
  std::uint64_t told_next[2] = {}, partition_start = 0, per_track = 0;  // what the Check tells
  std::uint64_t frame_start = 0;  // the first file starts at this + the Check's NextWritableBlock
  std::uint64_t file = 0, sync[2] = {}, latest = 0, end = 0;
  // A Sync's writes: the packed session's end (a unit more for a session
  // of `long_session` files or more), then the save, which the KelSync's
  // BlockNumber tells the block before.
  std::uint64_t session_end[2] = {}, unit = 0, long_session = 0, save[2] = {};
  std::uint64_t session_end_of(int e2, int files) const {
    return session_end[e2] + (static_cast<std::uint64_t>(files) >= long_session ? unit : 0);
  }
  // The second disc: its first block free, up to which the move writes
  // on a volume of `few_files` files or fewer, and the block past it the
  // move's writes end at on one of `many_files` or more.
  std::uint64_t first_free = 0, few_files = 0, many_files = 0, move_end = 0;
  std::uint64_t after_archive = 0, after_sync[2] = {}, second_save[2] = {}, second_sync[2] = {}, second_end = 0;
  std::uint64_t moved_to(int files) const {
    const auto n = static_cast<std::uint64_t>(files);
    if (n >= many_files) return move_end;
    if (n <= few_files) return first_free;
    ADD_FAILURE() << "the README says not where the move's writes end on a volume of " << files << " files";
    return 0;
  }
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

TwoDiscRule readme_two_disc_rule() {
  const std::string t = readme_flat();
  TwoDiscRule r;
  const auto told = readme_figures(t, "On an empty recipe disc \\(below\\) `Check` tells `NextWritableBlock` "
                                      "([0-9]+) on E1h and ([0-9]+) on E2h, `PartitionStart` ([0-9]+) and "
                                      "`NumberOfBlocksPerTrack` ([0-9]+)");
  r.told_next[0] = told[0], r.told_next[1] = told[1], r.partition_start = told[2], r.per_track = told[3];
  const auto from = readme_figures(t, "from the `NextWritableBlock` n the `Check` tells \\(([0-9]+) on E1h, ([0-9]+) "
                                      "on E2h\\): the first file starts at block ([0-9]+) \\+ n");
  EXPECT_EQ(from[0], r.told_next[0]) << "the README tells two figures of the Check on E1h";
  EXPECT_EQ(from[1], r.told_next[1]) << "the README tells two figures of the Check on E2h";
  r.frame_start = from[2];
  const auto each = readme_figures(t, "the files lie one after another, ([0-9]+) blocks of data and parity each, and "
                                      "each Sync takes ([0-9]+) blocks after them on E1h and ([0-9]+) on E2h");
  r.file = each[0], r.sync[0] = each[1], r.sync[1] = each[2];
  const auto parts = readme_figures(t, "first the end of the packed session that holds the files, ([0-9]+) blocks on "
                                       "E1h and ([0-9]+) on E2h \\(a unit of ([0-9]+) more when it holds ([0-9]+) "
                                       "files or more\\), then the save, ([0-9]+) and ([0-9]+) blocks: its "
                                       "`KelSync`'s `BlockNumber` tells the block between them");
  r.session_end[0] = parts[0], r.session_end[1] = parts[1], r.unit = parts[2], r.long_session = parts[3];
  r.save[0] = parts[4], r.save[1] = parts[5];
  for (int e2 : {0, 1}) EXPECT_EQ(r.session_end[e2] + r.save[e2], r.sync[e2]) << "the README's parts of a Sync";
  r.latest = readme_figures(t, "`NextWritableBlock`, which must be block ([0-9]+) or lower")[0];
  r.end = readme_figures(t, "2\\. its data and parity end by block ([0-9]+)\\.")[0];
  const auto free = readme_figures(t, "The second disc's first block free is its block ([0-9]+) \\+ ([0-9]+) \\(([0-9]+) "
                                      "in the volume's frame\\): the move to it writes the volume's file entries before "
                                      "that block, and on a volume of ([0-9]+) files or more, as in these fills, a unit "
                                      "past it too, up to block ([0-9]+) \\(on one of ([0-9]+) files or fewer, "
                                      "none\\)\\.");
  r.first_free = free[2], r.many_files = free[3], r.move_end = free[4], r.few_files = free[5];
  EXPECT_EQ(free[0], r.partition_start) << "the second disc's first block free";
  EXPECT_EQ(free[1], r.told_next[0]) << "the second disc's first block free";
  EXPECT_EQ(r.first_free, r.per_track + r.partition_start + r.told_next[0]) << "the frames of the first block free";
  const auto second = readme_figures(
      t, "The files lie one after another there from block ([0-9]+) when an `Archive` went on \\(the file that "
         "failed rule 2, or the file only the measure before the last disc lets in, below\\), or from block ([0-9]+) "
         "on E1h and ([0-9]+) on E2h when a Sync went on before its save \\(the Sync that failed rule 1 with its "
         "`BlockNumber` past block ([0-9]+): after the last file the first disc takes the session's end, up to the "
         "block its `BlockNumber` tells, and a flush; the save goes on to the second disc, where it takes ([0-9]+) "
         "blocks on E1h, ([0-9]+) on E2h, from where the move's writes end\\), each Sync there again taking ([0-9]+) "
         "blocks on E1h and ([0-9]+) on E2h\\.");
  r.after_archive = second[0], r.after_sync[0] = second[1], r.after_sync[1] = second[2];
  r.second_save[0] = second[4], r.second_save[1] = second[5], r.second_sync[0] = second[6], r.second_sync[1] = second[7];
  EXPECT_EQ(second[3], r.latest) << "the README's block a Sync's save goes on past";
  EXPECT_EQ(r.after_archive, r.move_end) << "the README's fills go on with a volume of many files";
  for (int e2 : {0, 1}) EXPECT_EQ(r.after_sync[e2], r.move_end + r.second_save[e2]) << "the save on the second disc";
  r.second_end = readme_figures(t, "A file lies on the second disc when its data and parity end by block ([0-9]+)")[0];
  const auto late = readme_figures(t, "\\(A Sync whose `BlockNumber` is block ([0-9]+) or lower and whose save ends "
                                      "past it writes the save on the first disc and goes on after it: the next file "
                                      "starts where the move's writes end, at block ([0-9]+), or ([0-9]+) on a volume "
                                      "of ([0-9]+) files or fewer; files of 4 MiB alone never come to it\\.\\)");
  EXPECT_EQ(late[0], r.latest) << "the README's two figures of rule 1's latest block";
  EXPECT_EQ(late[1], r.move_end) << "the README's two figures of where the move's writes end";
  EXPECT_EQ(late[2], r.first_free) << "the README's two figures of the second disc's first block free";
  EXPECT_EQ(late[3], r.few_files) << "the README's two figures of a volume of few files";
  EXPECT_LT(r.few_files, r.many_files) << "the README's volumes of few and many files";
  return r;
}

struct Cadence {
  const char* name;
  std::uint8_t type;
  int every = 0;  // a Sync after every `every` files answered
  int once = 0;   // one Sync, after this many files answered
  std::uint64_t after = 0;  // a Sync after file n (counted from 1) for each bit n set
  bool syncs_after(int answered) const {
    return (every && answered % every == 0) || (once && answered == once) ||
           (answered < 64 && (after >> answered & 1u));
  }
};
void PrintTo(const Cadence& c, std::ostream* os) { *os << c.name; }

// What the rule reckons for a cadence: each file's block in the volume's
// frame and its disc, and the BlockNumber and NextWritableBlock each
// KelSync tells (by the count of files answered before it); the Syncs
// that go on before their save.
struct Reckoned {
  std::vector<std::uint64_t> places;
  std::vector<int> discs;
  std::map<int, std::uint64_t> saves, syncs;
  std::set<int> saves_moved;
  int on(int disc) const { return static_cast<int>(std::count(discs.begin(), discs.end(), disc)); }
};

// Where the README's rule puts the next file after a Sync on the first disc
// whose save starts at `save` (its KelSync's BlockNumber), on a volume of
// `files` files: past the rule's latest block the save goes on to the
// second disc, after the move's writes; by that block or lower and ending
// past it the Sync goes on after it, the next file where the move's writes
// end; else the next file follows the save.
std::uint64_t AfterFirstDiscSave(const TwoDiscRule& r, int e2, std::uint64_t save, int files) {
  if (save > r.latest) return r.moved_to(files) + r.second_save[e2];
  return save + r.save[e2] > r.latest ? r.moved_to(files) : save + r.save[e2];
}

// The README's rule, from the NextWritableBlock `check_next` the Check told:
// on the first disc a file lies while it joins the session open, or starts
// a new one no later than the rule's block, and ends by the rule's last
// block; a Sync past that block, or the file past the last one, takes the
// volume on: a Sync whose save starts past the block before its save, one
// whose save ends past it after it. On the second disc a file lies while
// it ends by its last block, from where the rule says the request that
// went on leaves it. Each Sync follows files of the session it ends.
Reckoned ReckonTwoDiscs(const TwoDiscRule& r, const Cadence& c, std::uint64_t check_next) {
  const int e2 = c.type == 0xE2 ? 1 : 0;
  Reckoned k;
  std::uint64_t next = r.frame_start + check_next;
  int disc = 0, session = 0;  // the files in the packed session open
  for (int n = 1; n <= kMaxFiles; ++n) {
    if (disc == 0 && next + r.file > r.end) disc = 1, next = r.after_archive, session = 0;
    if (disc == 1 && next + r.file > r.second_end) break;
    k.places.push_back(next), k.discs.push_back(disc);
    next += r.file;
    ++session;
    if (!c.syncs_after(n)) continue;
    const std::uint64_t save = next + r.session_end_of(e2, session);
    session = 0;
    if (disc == 0 && save > r.latest) k.saves_moved.insert(n);
    next = disc == 0 ? AfterFirstDiscSave(r, e2, save, n) : next + r.second_sync[e2];
    if (next > r.latest) disc = 1;
    k.saves[n] = save;
    k.syncs[n] = next;
  }
  return k;
}

// A scenario on the recipe cartridge of two discs that reads the places
// back through a new engine.
class ReadBack : public Scenario {
 protected:
  void start_on_two_discs(std::uint8_t type) {
    ScenarioOptions o;
    o.medium_type = type;
    o.slots = 2;
    o.disc_blocks = kRecipeDisc;
    make_sim(o);
    dwords_ = {{"Packed Write Mode", 1u}};
    empty_cache();
    start();
  }
  // The places the volume lists after a new engine mounted it from the
  // discs: each file's first block, by name.
  std::map<std::string, std::uint64_t> places_read_back() {
    unmount();
    start_checked(true);
    std::map<std::string, std::uint64_t> out;
    for (const auto& e : ask("ReadDirectory", {{"Name", "/"}}))
      if (e.name == "KelDirent" && !e.attribute("ObjectName").empty())
        out["/" + kelsim::unescape_name(e.attribute("ObjectName"))] = number(e, "SpaceEntries.0.BlockNumber");
    return out;
  }
  // The disc's block at `place` (the volume's frame).
  std::vector<std::uint8_t> disc_block(std::uint64_t place, std::uint64_t per_track) {
    std::vector<std::uint8_t> b(2048);
    EXPECT_EQ(cartridge().read_blocks(static_cast<int>(place / per_track), static_cast<std::uint32_t>(place % per_track),
                                      1, b.data()),
              0u)
        << "block " << place;
    return b;
  }
  // The block holds `byte` throughout: the first block of a file of it.
  void expect_on_disc(std::uint64_t place, std::uint64_t per_track, char byte) {
    const auto b = disc_block(place, per_track);
    EXPECT_EQ(std::count(b.begin(), b.end(), static_cast<std::uint8_t>(byte)), 2048)
        << "block " << place << " of the volume holds no first block of the file";
  }
  // The save starts at the block: the metadata store's file, whose first
  // block begins with its signature.
  void expect_save_at(std::uint64_t place, std::uint64_t per_track) {
    const auto b = disc_block(place, per_track);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "QVMF") << "the save does not start at block " << place;
  }
};

class TwoDiscs : public ReadBack, public ::testing::WithParamInterface<Cadence> {};

// Files of 4 MiB with packed writing on two recipe discs, the host's Syncs
// by the row's cadence, until one is refused: the Check tells the figures
// the README gives, each file starts at the block the README's rule
// reckons from the Check's NextWritableBlock, on the disc it reckons, each
// KelSync tells the NextWritableBlock it reckons, and the count on each
// disc is the rule's, as a new engine reads the volume back from the discs.
TEST_P(TwoDiscs, TheReadmesRuleGivesWhereEachFileLies) {
  const Cadence& c = GetParam();
  const TwoDiscRule rule = readme_two_disc_rule();
  ASSERT_GT(rule.file, 0u);
  start_on_two_discs(c.type);
  const EngineElement check = ask_one("Check", "KelVolume");
  const std::uint64_t per_track = number(check, "NumberOfBlocksPerTrack");
  EXPECT_EQ(number(check, "NextWritableBlock"), rule.told_next[c.type == 0xE2 ? 1 : 0]) << check.raw;
  EXPECT_EQ(number(check, "PartitionStart"), rule.partition_start) << check.raw;
  EXPECT_EQ(per_track, rule.per_track) << check.raw;
  ASSERT_GT(per_track, 0u);
  const Reckoned k = ReckonTwoDiscs(rule, c, number(check, "NextWritableBlock"));
  int answered = 0;
  std::string told;
  for (; answered < kMaxFiles; ++answered) {
    const auto res = archive_data("/f" + std::to_string(answered), std::string(kFileBytes, char('a' + answered % 26)),
                                  1, 1);
    if (!res.ok) break;
    told += " " + std::to_string(res.block);
    if (static_cast<std::size_t>(answered) < k.places.size()) {
      EXPECT_EQ(res.block, k.places[answered]) << "file " << answered + 1 << ":" << told;
    }
    if (!c.syncs_after(answered + 1)) continue;
    const EngineElement s = sync("SyncTime");
    told += " [Sync " + s.attribute("BlockNumber") + " " + s.attribute("NextWritableBlock") + "]";
    const int n = answered + 1;
    if (!k.syncs.count(n)) continue;
    EXPECT_EQ(number(s, "NextWritableBlock"), k.syncs.at(n)) << "the Sync after file " << n;
    // A save that goes on starts where the move's writes end; the
    // BlockNumber of its Sync is the first disc's, unless the volume went
    // on before it, with the file only the measure lets in.
    const std::uint64_t save = number(s, "BlockNumber");
    if (k.saves_moved.count(n)) {
      expect_save_at(k.syncs.at(n) - rule.second_save[c.type == 0xE2 ? 1 : 0], per_track);
      continue;
    }
    EXPECT_EQ(save, k.saves.at(n)) << "the Sync after file " << n;
    expect_save_at(save, per_track);
  }
  archived_.erase("/f" + std::to_string(answered));
  EXPECT_EQ(answered, static_cast<int>(k.places.size())) << "the files of 4 MiB that fit:" << told;
  sync("SyncTime");
  const auto read = places_read_back();
  int on[2] = {0, 0};
  for (int n = 0; n < answered; ++n) {
    const std::string name = "/f" + std::to_string(n);
    ASSERT_EQ(read.count(name), 1u) << name << " is not on the volume";
    const std::uint64_t at = read.at(name);
    ++on[std::min<std::uint64_t>(at / per_track, 1)];
    if (static_cast<std::size_t>(n) < k.places.size()) {
      EXPECT_EQ(at, k.places[n]) << name << " lies elsewhere than the rule reckons";
      EXPECT_EQ(static_cast<int>(at / per_track), k.discs[n]) << name;
    }
  }
  EXPECT_EQ(on[0], k.on(0)) << "the files on the first disc:" << told;
  EXPECT_EQ(on[1], k.on(1)) << "the files on the second disc:" << told;
  unmount();
}

// The counts the README reckons for a Sync after every 2 files and after
// every file on E1h are its rule's, from the figure it says the Check
// tells (the rows E1_Every2 and E1_Every1 above hold the rule to the
// engine).
TEST(TwoDiscRule, TheReadmesCountsForFrequentSyncsAreItsRules) {
  const TwoDiscRule rule = readme_two_disc_rule();
  const auto told = readme_figures(readme_flat(),
                                   "On E1h a Sync after every 2 files leaves three Syncs among the second disc's first "
                                   "six files \\(([0-9]+) files on the first disc, ([0-9]+) on the second, ([0-9]+) in "
                                   "all\\), and so does a Sync after every file \\(([0-9]+) and ([0-9]+)\\)");
  const Reckoned two = ReckonTwoDiscs(rule, {"E1_Every2", 0xE1, 2}, rule.told_next[0]);
  EXPECT_EQ(static_cast<std::uint64_t>(two.on(0)), told[0]);
  EXPECT_EQ(static_cast<std::uint64_t>(two.on(1)), told[1]);
  EXPECT_EQ(two.places.size(), told[2]);
  const Reckoned one = ReckonTwoDiscs(rule, {"E1_Every1", 0xE1, 1}, rule.told_next[0]);
  EXPECT_EQ(static_cast<std::uint64_t>(one.on(0)), told[3]);
  EXPECT_EQ(static_cast<std::uint64_t>(one.on(1)), told[4]);
}

// Rule 1's latest block, read from the README: one large file whose data
// and parity, with the packed session's end after them, reach the block
// the Sync's save starts at (its BlockNumber), on either side of the
// latest block, on a volume of that file alone, or of files of 4 MiB
// before it, as many as the README's largest volume of few files or its
// smallest of many. A save that ends by that block leaves the next file of
// 4 MiB there, on the first disc; one that starts by it and ends past it is
// written there and the Sync goes on after it, the next file where the
// README says the move's writes end; one that starts past it goes on to
// the second disc itself, after the move's writes. The next file starts
// where the README says, as a new engine lists it and as the discs hold it,
// the save's first block at the BlockNumber or on the second disc.
enum class Volume { OneFile, Few, Many };
struct LatestCase {
  const char* name;
  std::uint8_t type;
  bool by_its_end;       // `offset` places the save's end (else its start) past the latest block
  std::uint64_t offset;
  Volume volume;
};
void PrintTo(const LatestCase& c, std::ostream* os) { *os << c.name; }

class LatestSession : public ReadBack, public ::testing::WithParamInterface<LatestCase> {};

TEST_P(LatestSession, WhereTheSyncsSaveStartsDecidesTheNextFilesDisc) {
  const TwoDiscRule rule = readme_two_disc_rule();
  const LatestCase& c = GetParam();
  const int e2 = c.type == 0xE2 ? 1 : 0;
  const int files = static_cast<int>(c.volume == Volume::OneFile ? 1
                                     : c.volume == Volume::Few  ? rule.few_files
                                                                : rule.many_files);
  ASSERT_GE(files, 1);
  start_on_two_discs(c.type);
  const EngineElement check = ask_one("Check", "KelVolume");
  const std::uint64_t per_track = number(check, "NumberOfBlocksPerTrack");
  ASSERT_GT(per_track, 0u);
  std::uint64_t first = rule.frame_start + number(check, "NextWritableBlock");
  for (int n = 1; n < files; ++n, first += rule.file)
    ASSERT_TRUE(archive_data("/f" + std::to_string(n), std::string(kFileBytes, 'f'), 1, 1).ok);
  // A file of 1 MiB or more past its last whole stripe takes a stripe's
  // parity, as a file of 4 MiB does.
  const std::uint64_t parity = rule.file - kFileBytes / 2048;
  const std::uint64_t save = rule.latest + c.offset - (c.by_its_end ? rule.save[e2] : 0);
  const std::uint64_t ends = save - rule.session_end_of(e2, files);
  ASSERT_GT(ends, first + parity);
  const auto big = archive_data("/big", std::string((ends - first - parity) * 2048, 'b'), 1, 1);
  ASSERT_TRUE(big.ok);
  EXPECT_EQ(big.block, first);
  const EngineElement s = sync("SyncTime");
  const std::uint64_t next = AfterFirstDiscSave(rule, e2, save, files);
  EXPECT_EQ(number(s, "BlockNumber"), save) << s.raw;
  EXPECT_EQ(number(s, "NextWritableBlock"), next) << s.raw;
  expect_save_at(save > rule.latest ? next - rule.second_save[e2] : save, per_track);
  const auto after = archive_data("/next", std::string(kFileBytes, 'n'), 1, 1);
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.block, next);
  sync("SyncTime");
  const auto read = places_read_back();
  EXPECT_EQ(read.count("/big") ? read.at("/big") : 0, first);
  EXPECT_EQ(read.count("/next") ? read.at("/next") : 0, next);
  expect_on_disc(first, per_track, 'b');
  expect_on_disc(next, per_track, 'n');
  unmount();
}

// The README's example of a Sync that goes on before its save though the
// file before it ends by rule 1's latest block: the engine puts the files
// where it says (the last file before the Sync, the KelSync's BlockNumber,
// the next file after it), as a new engine lists them and the second disc
// holds the save and then the next file, and the README's rule reckons the
// same.
class SaveGoesOn : public ReadBack {};

TEST_F(SaveGoesOn, TheReadmesExampleIsWhereTheEngineWrites) {
  const TwoDiscRule rule = readme_two_disc_rule();
  const auto told = readme_figures(readme_flat(),
                                   "on E([12])h with a Sync after each of the first ([0-9]+) files and after the "
                                   "([0-9]+)th, the ([0-9]+)th file ends at block ([0-9]+), the Sync after it tells "
                                   "`BlockNumber` ([0-9]+), and the ([0-9]+)th file starts at block ([0-9]+)\\.");
  const int last = static_cast<int>(told[2]);
  ASSERT_EQ(told[3], told[2]) << "the example's file before the Sync";
  ASSERT_EQ(told[6], told[2] + 1) << "the example's file after the Sync";
  ASSERT_TRUE(last > 0 && last < 30);
  Cadence c{"example", static_cast<std::uint8_t>(told[0] == 2 ? 0xE2 : 0xE1)};
  for (std::uint64_t n = 1; n <= told[1]; ++n) c.after |= 1ull << n;
  c.after |= 1ull << last;
  start_on_two_discs(c.type);
  const EngineElement check = ask_one("Check", "KelVolume");
  const std::uint64_t per_track = number(check, "NumberOfBlocksPerTrack");
  ASSERT_GT(per_track, 0u);
  const Reckoned k = ReckonTwoDiscs(rule, c, number(check, "NextWritableBlock"));
  ASSERT_GT(k.places.size(), static_cast<std::size_t>(last));
  EXPECT_EQ(k.places[last - 1] + rule.file, told[4]) << "the rule's end of the file before the Sync";
  EXPECT_EQ(k.saves.count(last) ? k.saves.at(last) : 0, told[5]) << "the rule's BlockNumber";
  EXPECT_EQ(k.saves_moved.count(last), 1u) << "the rule sends the save on to the second disc";
  EXPECT_EQ(k.places[last], told[7]) << "the rule's place of the file after the Sync";
  std::uint64_t before = 0;
  for (int n = 1; n <= last; ++n) {
    const auto res = archive_data("/f" + std::to_string(n), std::string(kFileBytes, char('a' + n)), 1, 1);
    ASSERT_TRUE(res.ok) << "file " << n;
    before = res.block;
    if (!c.syncs_after(n)) continue;
    const EngineElement s = sync("SyncTime");
    if (n == last) {
      EXPECT_EQ(number(s, "BlockNumber"), told[5]) << s.raw;
      expect_save_at(told[7] - rule.second_save[c.type == 0xE2 ? 1 : 0], per_track);
    }
  }
  EXPECT_EQ(before + rule.file, told[4]) << "where the file before the Sync ends";
  const auto after = archive_data("/next", std::string(kFileBytes, 'n'), 1, 1);
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.block, told[7]);
  sync("SyncTime");
  const auto read = places_read_back();
  EXPECT_EQ(read.count("/next") ? read.at("/next") : 0, told[7]);
  expect_on_disc(told[7], per_track, 'n');
  unmount();
}

// Every cadence on both media: none; a Sync after every 1, 2, 3, 4, 5 or 7
// files; one Sync after the 1st, 2nd, 4th, 6th, 8th, 9th, 10th, 11th,
// 12th, 13th, 14th or 18th file (the second disc's second, an Archive
// having gone on to it).
std::vector<Cadence> AllCadences() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const char* m : {"E1", "E2"}) {
      n.push_back(std::string(m) + "_None");
      for (int every : {1, 2, 3, 4, 5, 7}) n.push_back(std::string(m) + "_Every" + std::to_string(every));
      for (int once : {1, 2, 4, 6, 8, 9, 10, 11, 12, 13, 14, 18})
        n.push_back(std::string(m) + "_Once" + std::to_string(once));
    }
    return n;
  }();
  std::vector<Cadence> out;
  for (const std::string& n : names) {
    Cadence c{n.c_str(), static_cast<std::uint8_t>(n[1] == '2' ? 0xE2 : 0xE1)};
    if (n.find("Every") != std::string::npos) c.every = std::atoi(n.c_str() + n.find("Every") + 5);
    if (n.find("Once") != std::string::npos) c.once = std::atoi(n.c_str() + n.find("Once") + 4);
    out.push_back(c);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Packed, TwoDiscs, ::testing::ValuesIn(AllCadences()),
                         [](const ::testing::TestParamInfo<Cadence>& i) { return std::string(i.param.name); });

const LatestCase kLatest[] = {
    {"E1_SaveEndsAtTheLatest", 0xE1, true, 0, Volume::OneFile},
    {"E1_SaveEndsAUnitPast", 0xE1, true, 32, Volume::OneFile},
    {"E1_SaveStartsAtTheLatest", 0xE1, false, 0, Volume::OneFile},
    {"E1_SaveStartsAtTheLatestFewFiles", 0xE1, false, 0, Volume::Few},
    {"E1_SaveStartsAtTheLatestManyFiles", 0xE1, false, 0, Volume::Many},
    {"E1_SaveStartsAUnitPast", 0xE1, false, 32, Volume::OneFile},
    {"E1_SaveStartsAUnitPastFewFiles", 0xE1, false, 32, Volume::Few},
    {"E1_SaveStartsAUnitPastManyFiles", 0xE1, false, 32, Volume::Many},
    {"E2_SaveEndsAtTheLatest", 0xE2, true, 0, Volume::OneFile},
    {"E2_SaveEndsAUnitPast", 0xE2, true, 32, Volume::OneFile},
    {"E2_SaveStartsAtTheLatest", 0xE2, false, 0, Volume::OneFile},
    {"E2_SaveStartsAtTheLatestFewFiles", 0xE2, false, 0, Volume::Few},
    {"E2_SaveStartsAtTheLatestManyFiles", 0xE2, false, 0, Volume::Many},
    {"E2_SaveStartsAUnitPast", 0xE2, false, 32, Volume::OneFile},
    {"E2_SaveStartsAUnitPastFewFiles", 0xE2, false, 32, Volume::Few},
    {"E2_SaveStartsAUnitPastManyFiles", 0xE2, false, 32, Volume::Many}};
INSTANTIATE_TEST_SUITE_P(Packed, LatestSession, ::testing::ValuesIn(kLatest),
                         [](const ::testing::TestParamInfo<LatestCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e

// The files answered since the last KelSync, through the real KelDriver on
// every medium, packed writing on and off, on the roads that leave the
// mounted state or fail to write it. Each road ends with UnmountVolume, and
// a new engine on the same cartridge, its cache emptied, lists every file an
// Archive's KelArchive or a Rename's KelVolume answered with the pair of its
// newest answer and restores it whole, unless an answer named it ("Archived
// file lost, archive it again: PATH" or "Archived file waits to be written
// by the next Sync: PATH", the wait not ended by a KelSync since). The roads:
// - a RollbackMount to the point the last KelSync left, after a Rename, a
//   new folder and new files: it saves them first, as the unmount does;
//   then back to the newest state, or the unmount sent at the point, which
//   writes nothing;
// - a packed Sync whose second write of the cartridge memory meets a power
//   cut: the protection comes part-way, and the Sync names the files of its
//   session lost (never beside "no archived file was lost"); an unpacked
//   one's second write is its last, after its records: it answers KelSync;
//   the unmount names nothing again and writes nothing;
// - damage of the metadata store met by a ReadDirectory after three files
//   were archived: the volume is held, and the three are named lost once,
//   by the listing or the unmount; neither writes anything;
// - a Rename of a folder, then the host service stopped at each of the
//   first commands of a Sync (the files named waiting under their new
//   names, written by the Sync once the service is back) or of the unmount
//   (named lost under their new names);
// - with packed writing (its rows only), a Rename that ends the session of
//   two files, then a Sync whose first write of the cartridge memory meets a
//   power cut: all three named waiting with their count, and written by the
//   next Sync.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace e2e {
namespace {

using Pair = std::pair<std::uint32_t, std::uint32_t>;

const std::string kLost = "Archived file lost, archive it again: ";
const std::string kWaits = "Archived file waits to be written by the next Sync: ";
const std::string kNoneLost = "no archived file was lost";
const std::string kOutage = std::to_string(std::int32_t(0x8007045D));
constexpr std::uint32_t kHeldForDamage = 0xC0002F4F;
constexpr std::uint32_t kMemoryFault = 0xC0002F4C;
constexpr std::uint32_t kAtRollbackPoint = 0x80002F4D;
const Attributes kSyncTime{{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}};

std::string content(int n, std::size_t bytes) {
  std::string data(bytes, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + n * 7 + i / 4096) & 0xFF);
  return data;
}

std::string pair_text(const Pair& p) { return std::to_string(p.first) + "/" + std::to_string(p.second); }

std::uint8_t write_attribute_of(const MediumSetup& m) { return std::string(m.product) == "QMR-T400A" ? 0xDB : 0x8D; }

// What one request's Errors named: the paths lost and waiting, the numbers
// its count lines gave, whether it said that no file was lost, and its
// lines of the files it could not write.
struct Named {
  std::set<std::string> lost, waiting;
  unsigned lost_counted = 0, waiting_counted = 0;
  bool none_lost_said = false;
  std::vector<std::string> could_not_write;
};

// The number a count line says after the files its request named: the
// group of `line` that matched, 0 when it is no such line.
unsigned counted(const std::string& text, const std::regex& line) {
  std::smatch m;
  if (!std::regex_search(text, m, line)) return 0;
  for (std::size_t i = 1; i < m.size(); ++i)
    if (m[i].matched) return static_cast<unsigned>(std::stoul(m[i]));
  return 0;
}

Named named_in(const std::vector<EngineElement>& said, std::uint64_t seq) {
  static const std::regex lost_count(
      "^Unmount lost ([0-9]+) archived files|: ([0-9]+) archived files were lost|^([0-9]+) archived files answered "
      "since the last Sync are lost");
  static const std::regex waiting_count(": ([0-9]+) archived files wait");
  static const std::regex could_not("^The request could not write the changes answered since the last Sync");
  Named out;
  for (const EngineElement& e : said) {
    if (e.name != "Error" || e.attribute("SequenceNumber") != std::to_string(seq)) continue;
    const std::string& t = e.text;
    if (t.rfind(kLost, 0) == 0) {
      EXPECT_TRUE(out.lost.insert(t.substr(kLost.size())).second) << "named twice: " << t;
    }
    if (t.rfind(kWaits, 0) == 0) {
      EXPECT_TRUE(out.waiting.insert(t.substr(kWaits.size())).second) << "named twice: " << t;
    }
    out.lost_counted += counted(t, lost_count);
    out.waiting_counted += counted(t, waiting_count);
    out.none_lost_said |= t.find(kNoneLost) != std::string::npos;
    if (std::regex_search(t, could_not)) out.could_not_write.push_back(t);
  }
  return out;
}

// The roads, a row each over every medium setup.
struct Road {
  enum class Kind {
    RollbackAndBack,
    UnmountAtPoint,
    MemoryCut,
    Damage,
    FolderSyncStopped,
    FolderUnmountStopped,
    RenameThenMemoryCut
  };
  const char* name;
  Kind kind;
  bool packed_only = false;
};

using Row = std::tuple<MediumSetup, int>;

class AnsweredRecord : public Scenario, public ::testing::WithParamInterface<Row> {
 protected:
  const MediumSetup& medium() const { return std::get<0>(GetParam()); }
  bool packed() const { return medium().packed; }

  void SetUp() override { fresh_cartridge(); }

  // A new cartridge of the row's medium (three discs), nothing answered.
  void fresh_cartridge() {
    ScenarioOptions o;
    o.medium_type = medium().type;
    o.product = medium().product;
    make_sim(o);
    dwords_ = {{"Packed Write Mode", packed() ? 1u : 0u}};
    archived_.clear();
    told_.clear();
    synced_told_.clear();
    answered_.clear();
  }

  // ---------------------------------------------------------------- the host's record

  // Each file answered, under the name it holds now: the pair of its
  // newest answer, and whether an answer named it lost, or waiting with no
  // KelSync since.
  struct Answered {
    Pair pair;
    bool lost = false, waiting = false;
  };
  std::map<std::string, Answered> answered_;

  void archive(const std::string& name, int seed, std::size_t bytes, Pair pair) {
    const kelsim::ExchangeResult r = archive_data(name, content(seed, bytes), pair.first, pair.second);
    ASSERT_TRUE(r.ok) << name << ": " << (r.last() ? r.last()->raw : r.error) << "\n" << engine_->describe();
    answered_[name] = {pair};
  }

  // A Rename answered KelVolume: `from` (a file, or a folder with no pair)
  // is `to` with the new pair.
  void send_rename(const std::string& from, const std::string& to, Pair old_pair, Pair new_pair) {
    const auto number_of = [](std::uint32_t n) { return std::to_string(n); };
    const EngineElement answer =
        ask_one("Rename", "KelVolume",
                {{"Name", from}, {"NewName", to}, {"OldGeneration", number_of(old_pair.first)},
                 {"OldVersion", number_of(old_pair.second)}, {"NewGeneration", number_of(new_pair.first)},
                 {"NewVersion", number_of(new_pair.second)}, {"KernelInterface", "0"}, {"BlockNumber", "0"}});
    ASSERT_EQ(answer.name, "KelVolume");
  }

  void rename(const std::string& from, const std::string& to, Pair old_pair, Pair new_pair) {
    ASSERT_NO_FATAL_FAILURE(send_rename(from, to, old_pair, new_pair));
    archived_[to] = archived_[from];
    archived_.erase(from);
    answered_.erase(from);
    answered_[to] = {new_pair};
  }

  // A Rename of a folder: the files below it move with it.
  void rename_folder(const std::string& from, const std::string& to) {
    ASSERT_NO_FATAL_FAILURE(send_rename(from, to, {0, 0}, {9, 9}));
    moved_below(&answered_, from, to);
    moved_below(&archived_, from, to);
  }
  template <typename T>
  static void moved_below(std::map<std::string, T>* files, const std::string& from, const std::string& to) {
    std::map<std::string, T> moved;
    for (auto& [name, value] : *files)
      moved[name.rfind(from + "/", 0) == 0 ? to + name.substr(from.size()) : name] = std::move(value);
    *files = std::move(moved);
  }

  // A Sync answered KelSync: what waited is on the disc.
  void synced() {
    ASSERT_EQ(sync("SyncTime").name, "KelSync");
    for (auto& [name, a] : answered_) a.waiting = false;
  }

  // What request `seq` named, taken into the record; its Errors listed,
  // its counts those of the files it named, and no file lost beside the
  // words that none was.
  // A Sync whose cartridge-memory write after `skip` good ones meets a
  // power cut; its answers to *answers.
  void sync_with_memory_write_cut(int skip, std::vector<EngineElement>* answers) {
    kelsim::FaultRule cut = kelsim::power_cut_at(write_attribute_of(medium()));
    cut.sequence = last_sequence() + 1;
    cut.skip = skip;
    cut.times = 1;
    settle();
    const int fault = sim_->drive().add_fault(cut);
    *answers = try_sync();
    ASSERT_EQ(sim_->drive().fault_fired(fault), 1) << "the Sync wrote the cartridge memory " << skip << " times or fewer";
    sim_->drive().remove_fault(fault);
    ASSERT_FALSE(answers->empty());
  }
  Named note(std::uint64_t seq) {
    const Named n = named_in(engine_->elements(), seq);
    expect_errors_listed(seq);
    EXPECT_EQ(n.lost_counted, n.lost.size()) << "the count lines count the files named lost\n" << engine_->describe();
    EXPECT_EQ(n.waiting_counted, n.waiting.size()) << "the count lines count the files named waiting\n"
                                                   << engine_->describe();
    EXPECT_FALSE(n.none_lost_said && !n.lost.empty()) << "a file named lost beside the words that none was\n"
                                                      << engine_->describe();
    for (const auto* names : {&n.lost, &n.waiting})
      for (const std::string& name : *names)
        EXPECT_EQ(answered_.count(name), 1u) << "named a file that no answer left under that name: " << name;
    for (const std::string& name : n.lost) answered_[name].lost = true;
    for (const std::string& name : n.waiting) answered_[name].waiting = true;
    return n;
  }

  // The unmount, its answers (KelSuccess or HRESULT) and what it named;
  // the engine ends.
  Named unmount_noted(std::string* answer = nullptr) {
    const std::vector<EngineElement> answers = send_unmount();
    const std::uint64_t seq = last_sequence();
    EXPECT_TRUE(!answers.empty() && answers.back().name == "Shutdown") << engine_->describe();
    if (answer) *answer = answers.size() >= 2 ? answers[answers.size() - 2].name : "nothing";
    const Named n = note(seq);
    EXPECT_EQ(engine_->wait_exit(), 0) << engine_->describe();
    engine_.reset();
    return n;
  }

  // ---------------------------------------------------------------- the new engine's view

  // Every file a new engine lists, each path with "generation/version".
  std::map<std::string, std::string> listed_files() {
    std::map<std::string, std::string> out;
    std::vector<std::string> folders{"/"};
    for (std::size_t i = 0; i < folders.size(); ++i)
      for (const EngineElement& e : ask("ReadDirectory", {{"Name", kelsim::escape_name(folders[i])}})) {
        const std::string name = kelsim::unescape_name(e.attribute("ObjectName"));
        if (e.name != "KelDirent" || name.empty()) continue;
        const std::string path = (folders[i] == "/" ? "" : folders[i]) + "/" + name;
        if (e.attribute("Type") == "1") folders.push_back(path);
        else out[path] = e.attribute("Generation") + "/" + e.attribute("Version");
      }
    return out;
  }

  // The engine ended: a new one with an emptied cache lists every file
  // answered that no answer named with its newest pair, and restores it
  // whole. The paths it lists, for the road's own checks.
  std::map<std::string, std::string> expect_answered_files_kept() {
    EXPECT_FALSE(engine_) << "the engine of the road still runs";
    start_checked(true);
    const std::map<std::string, std::string> listed = listed_files();
    for (const auto& [name, a] : answered_) {
      if (a.lost || a.waiting) continue;
      const auto at = listed.find(name);
      const bool kept = at != listed.end() && at->second == pair_text(a.pair);
      EXPECT_TRUE(kept) << name << (at == listed.end() ? " is not listed" : " is listed with " + at->second)
                        << "; its newest answer was " << pair_text(a.pair) << " and no answer named it";
      if (kept) expect_restores_as(name, a.pair.first, a.pair.second);
    }
    return listed;
  }

  // No answer named a file.
  void expect_none_named() {
    for (const auto& [name, a] : answered_) EXPECT_FALSE(a.lost || a.waiting) << name << " was named";
  }

  std::vector<EngineElement> try_sync() { return ask("Sync", kSyncTime); }

  std::uint64_t protection() { return number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"); }

  // The roads.
  void run(Road::Kind road);
  void rollback_road(bool back_to_newest);
  void memory_cut_holds();
  void damage_met_later();
  void folder_renamed_sync_stopped();
  void folder_renamed_unmount_stopped();
  void rename_ends_session_memory_cut();

  // Parts of them.
  std::vector<std::uint32_t> point_the_sync_left(const EngineElement& sync_answer);
  std::string store_damage_cartridge(std::uint32_t* block);
  void folder_files_renamed();
};

// ---------------------------------------------------------------- a RollbackMount

// The listed point that lies within the flush the KelSync `sync_answer`
// answered: slot, MetaDataFE_LSN, FsdLsn.
std::vector<std::uint32_t> AnsweredRecord::point_the_sync_left(const EngineElement& sync_answer) {
  const std::uint64_t from = number(sync_answer, "BlockNumber"), to = number(sync_answer, "NextWritableBlock");
  for (const EngineElement& p : rollback_info()) {
    const std::uint64_t slot = number(p, "SlotNumber"), fe = number(p, "MetaDataFE_LSN");
    const std::uint64_t block = slot * cartridge().disc_blocks() + fe;
    if (fe != 0 && block >= from && block < to)
      return {static_cast<std::uint32_t>(slot), static_cast<std::uint32_t>(fe),
              static_cast<std::uint32_t>(number(p, "FsdLsn"))};
  }
  ADD_FAILURE() << "no listed point lies within the Sync's flush " << sync_answer.raw;
  return {};
}

// /a.txt synced; a Rename of it with a new pair, a folder and new files
// answered; a RollbackMount to the point the KelSync left, which shows the
// tree as that Sync left it; then back to the newest state and a Sync, or
// the unmount at the point, which writes nothing.
void AnsweredRecord::rollback_road(bool back_to_newest) {
  start_checked(true);
  ASSERT_NO_FATAL_FAILURE(archive("/a.txt", 1, 30000, {1, 1}));
  const EngineElement synced_at = sync("SyncTime");
  ASSERT_EQ(synced_at.name, "KelSync");
  ASSERT_NO_FATAL_FAILURE(rename("/a.txt", "/d/a2.txt", {1, 1}, {1, 2}));
  mkdir("/newdir");
  ASSERT_NO_FATAL_FAILURE(archive("/w.txt", 2, 20000, {1, 1}));
  if (packed()) {
    ASSERT_NO_FATAL_FAILURE(archive("/p/x1.bin", 3, 50000, {2, 1}));
    ASSERT_NO_FATAL_FAILURE(archive("/p/x2.bin", 4, 7000, {2, 2}));
  }
  const std::vector<std::uint32_t> point = point_the_sync_left(synced_at);
  ASSERT_EQ(point.size(), 3u);
  const EngineElement at_point = rollback_mount(point[0], point[1], point[2]);
  note(last_sequence());
  EXPECT_EQ(number(at_point, "WriteProtectReason"), kAtRollbackPoint) << at_point.raw;
  EXPECT_EQ(listing("/"), std::set<std::string>{"a.txt"}) << "the tree the KelSync left";
  if (back_to_newest) {
    rollback_mount(0, 0, 0);
    note(last_sequence());
    ASSERT_NO_FATAL_FAILURE(synced());
  }
  const std::size_t mark = sim_->service().transcript().size();
  std::string answer;
  unmount_noted(&answer);
  EXPECT_EQ(answer, "KelSuccess");
  if (!back_to_newest) {
    EXPECT_EQ(writes_since(mark), "") << "the unmount at a rollback point wrote";
  }
  expect_none_named();
  const std::map<std::string, std::string> listed = expect_answered_files_kept();
  EXPECT_EQ(listed.count("/a.txt"), 0u) << "the file renamed is listed under its old name";
  EXPECT_EQ(listing("/").count("newdir"), 1u) << "the folder made is gone";
  unmount();
}

// ---------------------------------------------------------------- a cut write of the cartridge memory

// /k/a0 and /k/a1 synced, /k/b0 and /k/b1 answered, then a Sync whose
// second write of the cartridge memory meets a power cut. With packed
// writing it comes before the Sync's records are whole: the volume is held
// and the Sync names both files lost; without, it is the Sync's last write,
// after its records: the Sync answers KelSync and names none.
void AnsweredRecord::memory_cut_holds() {
  start_checked(true);
  ASSERT_NO_FATAL_FAILURE(archive("/k/a0", 1, 40000, {4, 1}));
  ASSERT_NO_FATAL_FAILURE(archive("/k/a1", 2, 9000, {4, 2}));
  ASSERT_NO_FATAL_FAILURE(synced());
  ASSERT_NO_FATAL_FAILURE(archive("/k/b0", 3, 60000, {1, 1}));
  ASSERT_NO_FATAL_FAILURE(archive("/k/b1", 4, 5000, {1, 1}));
  std::vector<EngineElement> answers;
  ASSERT_NO_FATAL_FAILURE(sync_with_memory_write_cut(1, &answers));
  const Named sync_named = note(last_sequence());
  const std::set<std::string> both{"/k/b0", "/k/b1"};
  EXPECT_EQ(answers.back().name, packed() ? "HRESULT" : "KelSync") << answers.back().raw << "\n"
                                                                   << engine_->describe();
  EXPECT_EQ(sync_named.lost, packed() ? both : std::set<std::string>{}) << engine_->describe();
  EXPECT_EQ(sync_named.waiting, std::set<std::string>{}) << engine_->describe();
  EXPECT_EQ(protection(), kMemoryFault);
  const std::size_t mark = sim_->service().transcript().size();
  const Named at_unmount = unmount_noted();
  EXPECT_EQ(at_unmount.lost, std::set<std::string>{}) << "the unmount named a file again";
  EXPECT_EQ(at_unmount.waiting, std::set<std::string>{});
  EXPECT_EQ(writes_since(mark), "") << "the unmount wrote to a volume held after a drive fault";
  expect_answered_files_kept();
  unmount();
}

// ---------------------------------------------------------------- damage met later

// A volume of four objects to a metadata file with twelve files synced in
// /d, kept; the first block a listing of /d reads after a new engine's
// Check (a store file the Check did not read) to *block.
std::string AnsweredRecord::store_damage_cartridge(std::uint32_t* block) {
  dwords_.push_back({"Objects Per MetaData File", 4});
  start_checked(true);
  ask_one("Format", "KelVolume", {{"VolumeID", "LATE"}, {"Replica", "1"}});
  for (int i = 0; i < 12; ++i) {
    archive("/d/f" + std::to_string(i), 10 + i, 4000 + 67 * i, {5, static_cast<std::uint32_t>(i + 1)});
    if (HasFatalFailure()) return {};
  }
  synced();
  unmount();
  const std::string kept = keep_cartridge();
  serve_copy(medium().type, medium().product, kept);
  start_checked(true);
  listing("/d");
  *block = 0;
  for (const TranscriptEntry& c : commands_of(sim_->service().transcript(), last_sequence()))
    if (c.opcode() == 0x28 && *block == 0) *block = kelsim::get_be32(&c.cdb[2]);
  unmount();
  return kept;
}

// With that block unreadable, a new engine's Check mounts the volume
// writable; three files are archived and one restored, and the listing of
// /d meets the damage and holds the volume. The three are named lost once,
// by the listing or by the unmount; neither writes anything.
void AnsweredRecord::damage_met_later() {
  std::uint32_t block = 0;
  const std::string kept = store_damage_cartridge(&block);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(block, 0u) << "the listing read no store file the Check had not read";
  serve_copy(medium().type, medium().product, kept);
  int fault = -1;
  const std::vector<EngineElement> checked = check_with_unreadable_block(cartridge().loaded_slot, block, &fault);
  ASSERT_FALSE(checked.empty());
  ASSERT_EQ(checked.back().name, "KelVolume") << checked.back().raw;
  ASSERT_EQ(number(checked.back(), "WriteProtectReason"), 0u) << "the Check read the damaged store file";
  const std::set<std::string> three{"/n/x0", "/n/x1", "/n/x2"};
  std::uint32_t version = 0;
  for (const std::string& name : three) {
    ++version;
    ASSERT_NO_FATAL_FAILURE(archive(name, 30 + static_cast<int>(version), 20000, {6, version}));
  }
  expect_restores_as("/n/x1", 6, 2);
  const std::size_t mark = sim_->service().transcript().size();
  ask("ReadDirectory", {{"Name", "/d"}});
  const Named listed_named = note(last_sequence());
  EXPECT_EQ(protection(), kHeldForDamage) << "the listing did not meet the damage";
  const Named unmount_named = unmount_noted();
  EXPECT_EQ(writes_since(mark), "") << "the listing that met the damage, or the unmount after it, wrote";
  std::set<std::string> all = listed_named.lost;
  for (const std::string& name : unmount_named.lost)
    EXPECT_TRUE(all.insert(name).second) << name << " named lost by the listing and again by the unmount";
  EXPECT_EQ(all, three) << "the files answered are named lost once, by the listing or the unmount";
  EXPECT_EQ(listed_named.waiting, std::set<std::string>{});
  EXPECT_EQ(unmount_named.waiting, std::set<std::string>{});
  sim_->drive().remove_fault(fault);
  expect_answered_files_kept();
  unmount();
}

// ---------------------------------------------------------------- a folder renamed, then the service stopped

const std::set<std::string> kRenamedFiles{"/k/r/one.bin", "/k/r/two.bin"};

// /k/kept.bin synced; /k/d/one.bin and /k/d/two.bin answered, then /k/d
// renamed /k/r by a Rename.
void AnsweredRecord::folder_files_renamed() {
  start_checked(true);
  ASSERT_NO_FATAL_FAILURE(archive("/k/kept.bin", 1, 30000, {1, 101}));
  ASSERT_NO_FATAL_FAILURE(synced());
  ASSERT_NO_FATAL_FAILURE(archive("/k/d/one.bin", 2, 120000, {2, 102}));
  ASSERT_NO_FATAL_FAILURE(archive("/k/d/two.bin", 3, 8000, {3, 103}));
  ASSERT_NO_FATAL_FAILURE(rename_folder("/k/d", "/k/r"));
}

// The service stopped at each of the Sync's commands 0 to 3 in turn: each
// Sync answers the outage and names both files waiting under their new
// names; once the service is back a Sync writes them.
void AnsweredRecord::folder_renamed_sync_stopped() {
  ASSERT_NO_FATAL_FAILURE(folder_files_renamed());
  for (int at = 0; at < 4; ++at) {
    SCOPED_TRACE("the service stopped at the Sync's command " + std::to_string(at));
    kelsim::FaultRule hold = kelsim::delay_answer(24ull * 3600 * 1000);
    hold.skip = at;
    TranscriptEntry held;
    const std::vector<EngineElement> answers = ask_with_service_stopped_at(hold, "Sync", kSyncTime, &held);
    ASSERT_FALSE(held.cdb.empty()) << "the Sync sent fewer commands";
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().attribute("HRESULT"), kOutage) << answers.back().raw;
    const Named n = note(last_sequence());
    EXPECT_EQ(n.waiting, kRenamedFiles) << engine_->describe();
    EXPECT_EQ(n.lost, std::set<std::string>{}) << engine_->describe();
    ASSERT_NO_FATAL_FAILURE(restart_service());
  }
  ASSERT_NO_FATAL_FAILURE(synced());
  std::string answer;
  unmount_noted(&answer);
  EXPECT_EQ(answer, "KelSuccess");
  expect_answered_files_kept();
  unmount();
}

// The service stopped at each of the unmount's first commands, a new
// cartridge each time: the unmount names both files lost under their new
// names.
void AnsweredRecord::folder_renamed_unmount_stopped() {
  for (int at = 0; at < 3; ++at) {
    SCOPED_TRACE("the service stopped at the unmount's command " + std::to_string(at));
    if (at > 0) fresh_cartridge();
    ASSERT_NO_FATAL_FAILURE(folder_files_renamed());
    kelsim::FaultRule hold = kelsim::delay_answer(24ull * 3600 * 1000);
    hold.skip = at;
    hold.times = 1;
    told_places_hold();
    settle();
    const int rule = sim_->drive().add_fault(hold);
    const std::uint64_t seq = ++sequence_;
    std::vector<EngineElement> answers;
    TranscriptEntry held;
    stop_service_at_hold(
        [&] {
          answers = engine_->request(kelsim::request_line(seq, "UnmountVolume"),
                                     [](const EngineElement& e) { return e.name == "Shutdown"; });
        },
        &held);
    sim_->drive().remove_fault(rule);
    ASSERT_FALSE(held.cdb.empty()) << "the unmount sent fewer commands";
    EXPECT_TRUE(!answers.empty() && answers.back().name == "Shutdown") << engine_->describe();
    const Named n = note(last_sequence());
    EXPECT_EQ(n.lost, kRenamedFiles) << engine_->describe();
    EXPECT_EQ(n.waiting, std::set<std::string>{});
    EXPECT_EQ(engine_->wait_exit(), 0) << engine_->describe();
    engine_.reset();
    ASSERT_NO_FATAL_FAILURE(restart_service());
    expect_answered_files_kept();
    unmount();
  }
}

// ---------------------------------------------------------------- a Rename ends the session, then a cut Sync

// /k/a0 synced, /k/b0 and /k/b1 answered into the packed session, which
// the Rename of /k/a0 to /k/a9 ends; then a Sync whose first write of the
// cartridge memory meets a power cut fails and names all three waiting,
// with their count; the next Sync writes them.
void AnsweredRecord::rename_ends_session_memory_cut() {
  start_checked(true);
  ASSERT_NO_FATAL_FAILURE(archive("/k/a0", 1, 30000, {1, 1}));
  ASSERT_NO_FATAL_FAILURE(synced());
  ASSERT_NO_FATAL_FAILURE(archive("/k/b0", 2, 70000, {2, 1}));
  ASSERT_NO_FATAL_FAILURE(archive("/k/b1", 3, 6000, {2, 2}));
  ASSERT_NO_FATAL_FAILURE(rename("/k/a0", "/k/a9", {1, 1}, {1, 2}));
  std::vector<EngineElement> answers;
  ASSERT_NO_FATAL_FAILURE(sync_with_memory_write_cut(0, &answers));
  EXPECT_EQ(answers.back().attribute("HRESULT"), kOutage) << answers.back().raw;
  const Named n = note(last_sequence());
  EXPECT_EQ(n.waiting, (std::set<std::string>{"/k/a9", "/k/b0", "/k/b1"})) << engine_->describe();
  EXPECT_EQ(n.lost, std::set<std::string>{});
  ASSERT_EQ(n.could_not_write.size(), 1u) << engine_->describe();
  EXPECT_TRUE(reads_as("The request could not write the changes answered since the last Sync (error 1117): N "
                       "archived files wait to be written by the next Sync.",
                       n.could_not_write[0]))
      << n.could_not_write[0];
  EXPECT_EQ(protection(), 0u);
  ASSERT_NO_FATAL_FAILURE(synced());
  std::string answer;
  unmount_noted(&answer);
  EXPECT_EQ(answer, "KelSuccess");
  expect_answered_files_kept();
  unmount();
}

// ---------------------------------------------------------------- the table

const Road kRoads[] = {
    {"RollbackMountAndBack", Road::Kind::RollbackAndBack},
    {"UnmountAtRollbackPoint", Road::Kind::UnmountAtPoint},
    {"MemoryCutHoldsTheVolume", Road::Kind::MemoryCut},
    {"StoreDamageMetByAListing", Road::Kind::Damage},
    {"FolderRenamedSyncStopped", Road::Kind::FolderSyncStopped},
    {"FolderRenamedUnmountStopped", Road::Kind::FolderUnmountStopped},
    // Without packed writing no session holds the files for the Rename to end.
    {"RenameEndsSessionMemoryCut", Road::Kind::RenameThenMemoryCut, true},
};

void AnsweredRecord::run(Road::Kind road) {
  switch (road) {
    case Road::Kind::RollbackAndBack: return rollback_road(true);
    case Road::Kind::UnmountAtPoint: return rollback_road(false);
    case Road::Kind::MemoryCut: return memory_cut_holds();
    case Road::Kind::Damage: return damage_met_later();
    case Road::Kind::FolderSyncStopped: return folder_renamed_sync_stopped();
    case Road::Kind::FolderUnmountStopped: return folder_renamed_unmount_stopped();
    case Road::Kind::RenameThenMemoryCut: return rename_ends_session_memory_cut();
  }
}

TEST_P(AnsweredRecord, EveryAnsweredFileIsListedWithItsNewestPairUnlessNamed) {
  run(kRoads[std::get<1>(GetParam())].kind);
}

std::string row_name(const ::testing::TestParamInfo<Row>& i) {
  return medium_setup_name(std::get<0>(i.param), false) + "_" + kRoads[std::get<1>(i.param)].name;
}

// Every road on every medium setup, a packed road where packed writing is on.
std::vector<Row> rows() {
  std::vector<Row> out;
  for (const MediumSetup& m : kEveryMediumSetup)
    for (int road = 0; road < static_cast<int>(std::size(kRoads)); ++road)
      if (m.packed || !kRoads[road].packed_only) out.emplace_back(m, road);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Media, AnsweredRecord, ::testing::ValuesIn(rows()), row_name);

}  // namespace
}  // namespace e2e

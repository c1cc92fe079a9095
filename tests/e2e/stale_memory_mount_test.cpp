// The drive loses power at one command of a Sync, through the real
// KelDriver; the engine is then killed. Cut at the cartridge memory's
// write, the Sync leaves the disc with its newest state and a cartridge
// memory that still names the state before it. Every later mount shows the
// newest state the disc records (a Sync answered KelSync: the state it
// wrote) or answers a listed failure: with the cache the killed engine
// left, with the cache emptied, and with each block a mount reads
// unreadable in turn, from either cache (READ(10) answers 03/11/00 every
// time). A mount that met the block says so once in the listed words
// before its answer, the lines that led there sent as Trace; it writes
// nothing, and one that shows the newest state is read-only (but for the
// E2h integrity descriptor's own cluster, which the mount makes anew).
// The next mount with the block readable again, the cache as the damaged
// mount left it, shows the newest state. Once a mount from the disc read
// the volume whole, a stale cartridge memory is brought up to the newest
// state: the next mount finds nothing to bring up.
//
// The rows of a medium: the Sync is run once without a cut and its drive
// commands counted; the cut comes before each of its cartridge-memory
// writes, and before every fifth of its other commands and its last one
// (every command of a Sync on every medium outlasts the suite's time).
// The blocks made unreadable: the first block of each read of a mount with
// the cache emptied, then of one with the cache the killed engine left (the
// drive reads whole clusters, so the blocks of one read fail the same
// command); KEL_E2E_FULL_SWEEP takes every command of the Sync.
#include "scenario_support.h"

#include "sim/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace e2e {
namespace {

namespace fs = std::filesystem;

using Names = std::set<std::string>;

// "/k" as the Sync before left it, and as each change after it leaves it:
// without packed writing an Archive records its file when it closes, so
// the disc may hold any of them once the Sync is cut.
const std::vector<Names> kStates{{"a0", "a1"}, {"a0", "a1", "b0"}, {"a0", "a1", "b0", "b1"},
                                 {"a0", "a1", "b0", "b1", "d2"}};
const Names kAfter = kStates.back();  // "/k" as the cut Sync writes it

std::ptrdiff_t index_of(const Names& n) {
  const auto it = std::find(kStates.begin(), kStates.end(), n);
  return it == kStates.end() ? -1 : it - kStates.begin();
}

// A mount shows `seen`, the disc from the disc alone showing `newest`:
// the same state, or a later one whose entries a cut flush recorded whole
// past the integrity descriptor it did not get to write (a mount whose
// integrity descriptor could not be read looks for them), never an older.
void expect_not_older(const Names& seen, const Names& newest, const std::string& who) {
  EXPECT_GE(index_of(seen), index_of(newest)) << who << " shows an older state than the disc records";
  EXPECT_NE(index_of(seen), -1) << who << " shows no state";
}
constexpr char kHealed[] = "The cartridge memory named an older state";
constexpr std::uint64_t kReadOnly = 0xC0002F4F;

bool writes_cartridge_memory(const TranscriptEntry& e) {
  return !e.is_notice() && (e.opcode() == 0x8D || e.opcode() == 0xDB);
}

// The cartridge memory's place of the newest state and the volume's next
// unique id (attribute 1500h, big-endian, value offsets 56 and 60).
struct MemoryState {
  std::uint32_t position = 0, unique_id = 0;
  bool operator==(const MemoryState&) const = default;
};
std::string describe(const MemoryState& m) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", m.position);
  return std::string("position 0x") + b + ", unique id " + std::to_string(m.unique_id);
}

bool full_sweep() { return std::getenv("KEL_E2E_FULL_SWEEP") != nullptr; }

class StaleMemoryMount : public MediumScenario {
 protected:
  // "/k" with a0 and a1, synced; the engine unmounted.
  void SetUp() override {
    MediumScenario::SetUp();
    start_checked(true);
    mkdir("/k");
    archive_file("/k/a0", 40000, 1);
    archive_file("/k/a1", 50000, 2);
    sync("SyncTime");
    unmount();
    base_ = keep_cartridge();
  }

  // A new drive serves a copy of `source`.
  void serve(const std::string& source) { serve_copy(GetParam().type, GetParam().product, source); }

  MemoryState memory() {
    const auto it = cartridge().attributes.find(0x1500);
    if (it == cartridge().attributes.end() || it->second.value.size() < 64) return {};
    const auto& v = it->second.value;
    auto be32 = [&](std::size_t at) {
      return std::uint32_t{v[at]} << 24 | std::uint32_t{v[at + 1]} << 16 | std::uint32_t{v[at + 2]} << 8 | v[at + 3];
    };
    return {be32(56), be32(60)};
  }

  // On the base cartridge: b0, b1 and the folder /k/d2, then a Sync with
  // the drive set to lose power before its command `at` (none: no cut);
  // the engine is killed after it. Whether the Sync answered KelSync; its
  // commands to *commands.
  bool cut_sync(std::optional<std::size_t> at, std::vector<TranscriptEntry>* commands) {
    serve(base_);
    start_checked(true);
    archive_file("/k/b0", 30000, 3);
    archive_file("/k/b1", 20000, 4);
    mkdir("/k/d2");
    const int id = power_cut_before(at);
    const std::vector<EngineElement> answers =
        ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
    if (at) {
      EXPECT_EQ(sim_->drive().fault_fired(id), 1) << "the Sync ended before its command " << *at;
      sim_->drive().remove_fault(id);
    }
    if (commands) *commands = commands_of(sim_->service().transcript(), last_sequence());
    kill_engine();
    return !answers.empty() && answers.back().name == "KelSync";
  }

  // The cut commands: see the file's head.
  static std::vector<std::size_t> rows(const std::vector<TranscriptEntry>& sync) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < sync.size(); ++i)
      if (full_sweep() || writes_cartridge_memory(sync[i]) || i % 5 == 0 || i + 1 == sync.size()) out.push_back(i);
    return out;
  }

  // A new engine on the served cartridge, the cache emptied or not: the
  // Check's answers; the blocks its mount read to *read.
  std::vector<EngineElement> check(bool emptied, std::vector<BlocksRead>* read = nullptr) {
    if (emptied) empty_cache();
    const int slot = cartridge().loaded_slot;
    const std::size_t mark = sim_->service().transcript().size();
    start();
    mark_ = mark;
    std::vector<EngineElement> answers = ask("Check");
    check_elements_ = engine_->element_count();
    if (read) *read = reads_since(sim_->service().transcript(), mark, slot);
    return answers;
  }

  // Where the last check()'s mount (not the engine's start) met a read
  // that failed; the transcript's end when it met none.
  std::size_t failed_read_of_the_check() {
    const auto& t = sim_->service().transcript();
    for (std::size_t i = mark_; i < t.size(); ++i)
      if (t[i].opcode() == 0x28 && t[i].check_condition && t[i].sequence != 0) return i;
    return t.size();
  }

  // The commands since the last check()'s mount met a failed read that
  // wrote (what it wrote before, from what it had read whole, is its own).
  std::vector<std::string> written_since_check() {
    std::vector<std::string> out;
    const auto& t = sim_->service().transcript();
    for (std::size_t i = failed_read_of_the_check(); i < t.size(); ++i)
      if (writes_medium(t[i])) out.push_back(t[i].line());
    return out;
  }

  // The cut's cartridge and the cache the killed engine left, kept.
  void keep_cut(std::string* cartridge, std::string* cache) {
    *cartridge = keep_cartridge();
    *cache = *cartridge + "-cache";
    kept_cartridges_.push_back(*cache);
    fs::remove_all(*cache);
    fs::copy(cache_, *cache, fs::copy_options::recursive);
  }

  void restore_cache(const std::string& from) {
    fs::remove_all(cache_);
    fs::copy(from, cache_, fs::copy_options::recursive);
  }

  // A mount with the first block of `read` unreadable, the cache emptied
  // (`cache` null) or as `cache` holds it: "/k" as `newest`, or a failure
  // said in one listed Error and nothing written. True when it wrote (the
  // cartridge is then served anew).
  bool mount_damaged(const BlocksRead& read, const Names& newest, const std::string* cache) {
    kelsim::FaultRule r = kelsim::read_error(read.first, read.first);
    r.slot = read.slot;
    const int id = sim_->drive().add_fault(r);
    if (cache) restore_cache(*cache);
    const std::vector<EngineElement> answers = check(cache == nullptr);
    const bool met = sim_->drive().fault_fired(id) > 0;
    const std::vector<std::string> written = written_since_check();
    EXPECT_FALSE(answers.empty());
    std::vector<EngineElement> said = engine_->elements(0);
    said.resize(std::min(said.size(), check_elements_));
    const std::string how = expect_words(said, met);
    // The engine's start may meet the block where the mount (from the
    // cache) does not: the words say whether the mount met it. One that
    // did is read-only or failed, and wrote nothing once its read failed.
    const bool read_only = how.rfind("the volume is mounted read-only", 0) == 0;
    // What the mount met is said with the Check's answer; the listing after
    // it may read a damaged file's data, which is no mount's.
    if (!answers.empty() && answers.back().name == "KelVolume") {
      EXPECT_EQ(number(answers.back(), "WriteProtectReason"), read_only ? kReadOnly : 0u) << how;
      expect_not_older(listing("/k"), newest, "a mount with an unreadable block");
    } else if (!answers.empty()) {
      EXPECT_EQ(answers.back().name, "HRESULT") << answers.back().raw;
    }
    if (read_only || (!answers.empty() && answers.back().name == "HRESULT")) {
      EXPECT_TRUE(written.empty()) << "a damaged mount wrote: " << written.front();
    }
    kill_engine();
    sim_->drive().remove_fault(id);
    return !written.empty();
  }

  // On the cut's cartridge `cut`, the first block of each read of `read`
  // unreadable in turn, the cache emptied or as `cache` holds it
  // (mount_damaged).
  void mount_each_damaged(const std::string& cut, const std::vector<BlocksRead>& read, const std::string* cache,
                          const Names& newest) {
    std::set<std::pair<int, std::uint32_t>> done;
    bool wrote = true;
    for (const BlocksRead& r : read) {
      if (!done.insert({r.slot, r.first}).second) continue;
      SCOPED_TRACE("block " + std::to_string(r.first) + " of slot " + std::to_string(r.slot) +
                   " unreadable, the cache " + (cache ? "kept" : "emptied"));
      if (wrote) serve(cut);
      wrote = mount_damaged(r, newest, cache);
      if (HasFatalFailure()) return;
    }
  }

  // A mount whose read met the unreadable block says so once in the listed
  // words, its other Errors sent as Trace; one that met none says nothing.
  // `elements`: what the engine wrote from its start to the Check's end.
  // What the words say of the volume ("" when none was said).
  std::string expect_words(const std::vector<EngineElement>& elements, bool met) {
    static const std::regex kWords(
        "The mount could not read blocks [0-9]+ to [0-9]+ of the disc \\(.+\\): (.+)");
    std::vector<std::string> errors;
    std::size_t said = 0;
    std::string how;
    std::smatch m;
    for (const EngineElement& e : elements) {
      // A new engine after a killed one says it found the volume left open;
      // on F2h one says each name it looks up for itself (a healthy run's).
      if (e.name != "Error" || e.text.find("This volume was left open by an engine") != std::string::npos ||
          e.text.find("mdcudfsrcnp->vfs_name:") != std::string::npos)
        continue;
      errors.push_back(e.text);
      if (std::regex_match(e.text, m, kWords)) ++said, how = m[1];
    }
    std::string all;
    for (const std::string& e : errors) all += "\n  " + e;
    EXPECT_EQ(said, met ? 1u : 0u) << "the mount's Errors:" << all;
    EXPECT_EQ(errors.size(), said) << "Errors not listed:" << all;
    return how;
  }

  // Whether the engine's Check sent a Warning holding `text`.
  bool said_warning(const std::string& text) {
    const std::vector<EngineElement> all = engine_->elements(0);
    for (std::size_t i = 0; i < all.size() && i < check_elements_; ++i)
      if (all[i].name == "Warning" && all[i].text.find(text) != std::string::npos) return true;
    return false;
  }

  std::string base_;
  std::size_t mark_ = 0;
  std::size_t check_elements_ = 0;  // what the engine wrote to the end of the Check
};

TEST(StaleMemoryWords, TheReadmeListsTheWordsOfAnUnreadableBlock) {
  std::ifstream in(std::string(KEL_SOURCE_DIR) + "/README.md");
  bool found = false;
  for (std::string line; std::getline(in, line);)
    found = found || line.rfind("| `The mount could not read blocks N to N of the disc (...): ...` | ", 0) == 0;
  EXPECT_TRUE(found);
}

TEST_P(StaleMemoryMount, EveryMountAfterACutSyncShowsTheNewestStateOrAnswersAListedFailure) {
  std::vector<TranscriptEntry> sync;
  ASSERT_TRUE(cut_sync(std::nullopt, &sync));
  ASSERT_FALSE(sync.empty());
  for (std::size_t at : rows(sync)) {
    SCOPED_TRACE("power cut before command " + std::to_string(at) + " of the Sync: " + sync[at].line());
    const bool answered = cut_sync(at, nullptr);
    const MemoryState left = memory();
    std::string cut, cut_cache;
    keep_cut(&cut, &cut_cache);
    // The newest state the disc records, mounted from the disc alone.
    serve(cut);
    std::vector<BlocksRead> read;
    ASSERT_EQ(check(true, &read).back().name, "KelVolume") << engine_->describe();
    const Names newest = listing("/k");
    kill_engine();
    if (answered) {
      EXPECT_EQ(newest, kAfter) << "a Sync answered KelSync is lost";
    } else {
      EXPECT_NE(std::find(kStates.begin(), kStates.end(), newest), kStates.end()) << "the disc records no state";
    }
    // With the cache the killed engine left.
    serve(cut);
    restore_cache(cut_cache);
    std::vector<BlocksRead> read_kept;
    EXPECT_EQ(check(false, &read_kept).back().name, "KelVolume") << engine_->describe();
    EXPECT_EQ(listing("/k"), newest) << "the cache shows another state than the disc";
    kill_engine();
    // Each read's first block unreadable in turn, the memory as the cut
    // left it: the cache emptied, then as the killed engine left it.
    mount_each_damaged(cut, read, nullptr, newest);
    if (HasFatalFailure()) return;
    mount_each_damaged(cut, read_kept, &cut_cache, newest);
    if (HasFatalFailure()) return;
    // The block readable again, the cache as the last damaged mount left it.
    EXPECT_EQ(check(false).back().name, "KelVolume") << engine_->describe();
    expect_not_older(listing("/k"), newest, "the mount after the damaged one");
    kill_engine();
    // A mount from the disc read it whole: a stale memory now names the
    // newest state, and the next mount finds it so.
    serve(cut);
    EXPECT_EQ(check(true).back().name, "KelVolume");
    const bool healed = said_warning(kHealed);
    kill_engine();
    if (healed) {
      EXPECT_NE(memory(), left) << describe(memory()) << " as the cut left it";
    }
    EXPECT_EQ(check(true).back().name, "KelVolume");
    EXPECT_FALSE(said_warning(kHealed)) << "the memory was stale again: " << describe(memory());
    expect_not_older(listing("/k"), newest, "the mount after the healing one");
    kill_engine();
    if (HasFailure()) return;
    fs::remove_all(cut);
    fs::remove_all(cut_cache);
  }
}

INSTANTIATE_TEST_SUITE_P(Media, StaleMemoryMount, ::testing::ValuesIn(kEveryMediumSetup), medium_setup_test_name);

}  // namespace
}  // namespace e2e

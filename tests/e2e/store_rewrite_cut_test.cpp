// The generations and versions a KelSync answered through a Sync cut while
// it rewrites the metadata store: a store of four objects a file, eighteen
// files over three Syncs, then changes in several of its files and a Sync
// cut at one of its commands (a power cut of the drive, a dropped
// connection, or the drive's 04/44/00), then a request that writes the
// volume's name space (an Archive, a Rename, a Sync or the unmount), then a
// kill. A new engine, with the cache kept and then emptied, lists every
// file no change touched after the last KelSync with the pair that KelSync
// answered, and restores it whole.
#include "scenario_support.h"

#include "kel/handler.h"
#include "support/test_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

namespace e2e {
namespace {

constexpr std::uint32_t kObjectsPerStoreFile = 4;
constexpr int kFiles = 18;

using Pair = std::pair<std::uint32_t, std::uint32_t>;

enum class Fault { PowerCut, DroppedConnection, HardwareError };
enum class Then { Archive, Rename, Sync, Unmount, Update, Delete, Folder, Restore };
constexpr Fault kFaults[] = {Fault::PowerCut, Fault::DroppedConnection, Fault::HardwareError};
constexpr Then kThens[] = {Then::Archive, Then::Rename, Then::Sync,   Then::Unmount,
                           Then::Update,  Then::Delete, Then::Folder, Then::Restore};

const char* fault_name(Fault f) {
  switch (f) {
    case Fault::PowerCut: return "a power cut";
    case Fault::DroppedConnection: return "a dropped connection";
    case Fault::HardwareError: return "04/44/00";
  }
  return "?";
}

const char* then_name(Then t) {
  switch (t) {
    case Then::Archive: return "an Archive";
    case Then::Rename: return "a Rename";
    case Then::Sync: return "a Sync";
    case Then::Unmount: return "the unmount";
    case Then::Update: return "an Archive over a synced file";
    case Then::Delete: return "a Delete";
    case Then::Folder: return "a CreateDirectory";
    case Then::Restore: return "a Restore";
  }
  return "?";
}

// The rule of `fault` from the `at`-th command (0-based) of request `seq` to
// its end: a single fault the engine gets over by asking again.
kelsim::FaultRule rule_of(Fault fault, std::size_t at, std::uint64_t seq) {
  kelsim::FaultRule r = fault == Fault::PowerCut            ? kelsim::power_cut_at(std::nullopt, 0)
                        : fault == Fault::DroppedConnection ? kelsim::drop_connection()
                                                            : kelsim::FaultRule{};
  if (fault == Fault::HardwareError) r.sense = {0x04, 0x44, 0x00};
  r.sequence = seq;
  r.skip = static_cast<int>(at);
  r.times = -1;
  return r;
}

std::string file_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "/k/f%02d", i);
  return name;
}

std::string content_of(int i) { return std::string(3000 + 97 * static_cast<std::size_t>(i), static_cast<char>('a' + i)); }

class StoreRewriteCut : public MediumScenario {
 protected:
  void SetUp() override {
    MediumScenario::SetUp();
    dwords_.push_back({"Objects Per MetaData File", kObjectsPerStoreFile});
    prepare();
  }

  // The cartridge every cut starts from: /k/f00 to /k/f17, each archived
  // with its own pair, over three Syncs; the pairs each KelSync answered.
  void prepare() {
    start_checked(true);
    for (int i = 0; i < kFiles; ++i) {
      const Pair pair{1, static_cast<std::uint32_t>(10 + i)};
      ASSERT_TRUE(archive_data(file_name(i), content_of(i), pair.first, pair.second).ok) << engine_->describe();
      answered_[file_name(i)] = pair;
      if (i % 6 == 5) {
        sync("SyncTime");
        synced_ = answered_;
      }
    }
    unmount();
    cartridge_ = keep_cartridge();
    base_archived_ = archived_;
  }

  // Changes in several store files, each answered: f03 archived again,
  // f10 renamed with a new pair, f14 deleted, f18 archived, f05 renamed
  // with a new pair (the Sync's writer then reads the disc's state afresh
  // before it writes the store).
  void change_the_store() {
    ASSERT_TRUE(archive_data("/k/f03", "again", 2, 3).ok) << engine_->describe();
    ask_one("Rename", "KelVolume",
            {{"Name", "/k/f10"}, {"NewName", "/k/g10"}, {"OldGeneration", "1"}, {"OldVersion", "20"},
             {"NewGeneration", "2"}, {"NewVersion", "20"}, {"KernelInterface", "0"}, {"BlockNumber", "0"}});
    ask_one("Delete", "KelVolume",
            {{"Name", "/k/f14"}, {"Generation", "1"}, {"Version", "24"}, {"KernelInterface", "0"},
             {"BlockNumber", "0"}});
    ASSERT_TRUE(archive_data("/k/f18", content_of(18), 1, 28).ok) << engine_->describe();
    ask_one("Rename", "KelVolume",
            {{"Name", "/k/f05"}, {"NewName", "/k/h05"}, {"OldGeneration", "1"}, {"OldVersion", "15"},
             {"NewGeneration", "2"}, {"NewVersion", "15"}, {"KernelInterface", "0"}, {"BlockNumber", "0"}});
  }

  std::vector<EngineElement> try_sync() {
    return ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
  }

  // The request after the cut Sync, its answer unjudged: the drive is
  // well again, but a power cut's reset may fail it.
  void then(Then t) {
    switch (t) {
      case Then::Archive: archive_data("/k/x0", content_of(1), 3, 1); return;
      case Then::Rename:
        ask("Rename", {{"Name", "/k/f18"}, {"NewName", "/k/g18"}, {"OldGeneration", "1"}, {"OldVersion", "28"},
                       {"NewGeneration", "1"}, {"NewVersion", "29"}, {"KernelInterface", "0"}, {"BlockNumber", "0"}});
        return;
      case Then::Sync: try_sync(); return;
      case Then::Unmount: send_unmount(); return;
      case Then::Update: archive_data("/k/f17", content_of(17), 1, 30); return;
      case Then::Delete:
        ask("Delete", {{"Name", "/k/f16"}, {"Generation", "1"}, {"Version", "26"}, {"KernelInterface", "0"},
                       {"BlockNumber", "0"}});
        return;
      case Then::Folder: ask("CreateDirectory", {{"Name", "/k/d"}, {"KernelInterface", "0"}, {"BlockNumber", "0"}}); return;
      case Then::Restore: restore_answer("/k/f03", 2, 3); return;
    }
  }

  // Every file no change touched after the last KelSync is listed by a new
  // engine with the pair that KelSync answered, and restores whole.
  void expect_synced_pairs(const std::string& cache) {
    SCOPED_TRACE("a new engine, its cache " + cache);
    std::map<std::string, Pair> listed;
    for (const auto& e : ask("ReadDirectory", {{"Name", "/k"}}))
      if (e.name == "KelDirent")
        listed["/k/" + kelsim::unescape_name(e.attribute("ObjectName"))] = {
            static_cast<std::uint32_t>(number(e, "Generation")), static_cast<std::uint32_t>(number(e, "Version"))};
    for (const auto& [name, pair] : synced_) {
      // Changed since, or by the request after the cut.
      if (name == "/k/f03" || name == "/k/f05" || name == "/k/f10" || name == "/k/f14" || name == "/k/f16" ||
          name == "/k/f17")
        continue;
      ASSERT_TRUE(listed.count(name)) << name << " is gone\n" << engine_->describe();
      EXPECT_EQ(listed[name], pair) << name << ": the pair its KelSync answered is lost";
      if (listed[name] == pair) expect_restores_as(name, pair.first, pair.second);
    }
  }

  // A fresh engine on the prepared cartridge, the store changed.
  void start_changed() {
    archived_ = base_archived_;
    ScenarioOptions o;
    o.medium_type = GetParam().type;
    o.product = GetParam().product;
    o.cartridge_source = cartridge_;
    make_sim(o);
    start_checked(true);
    change_the_store();
  }

  // The phase of each command of the Sync, met with no fault.
  std::vector<std::uint32_t> sync_phases() {
    start_changed();
    sync("SyncTime");
    std::vector<std::uint32_t> phases;
    for (const TranscriptEntry& c : commands_of(sim_->service().transcript(), last_sequence()))
      phases.push_back(c.phase);
    kill_engine();
    return phases;
  }

  // One cut: false when the Sync ended before its `at`-th command (the
  // fault never fired).
  bool cut_at(std::size_t at, Fault fault, Then next) {
    SCOPED_TRACE(std::string(fault_name(fault)) + " from command " + std::to_string(at) + " of the Sync, then " +
                 then_name(next) + " and a kill");
    start_changed();
    if (HasFatalFailure()) return false;
    const int id = sim_->drive().add_fault(rule_of(fault, at, last_sequence() + 1));
    try_sync();
    const bool fired = sim_->drive().fault_fired(id) > 0;
    sim_->drive().remove_fault(id);
    if (!fired) {
      kill_engine();
      return false;
    }
    then(next);
    // The unmount ends the engine; any other request leaves it to be killed.
    if (next == Then::Unmount) {
      EXPECT_EQ(engine_->wait_exit(), 0);
      engine_.reset();
    }
    kill_engine();
    start_checked(false);
    expect_synced_pairs("kept");
    kill_engine();
    start_checked(true);
    expect_synced_pairs("emptied");
    kill_engine();
    return true;
  }

  std::map<std::string, Pair> answered_, synced_;
  std::map<std::string, std::string> base_archived_;
  std::string cartridge_;
};

// Each fault from every command of the Sync on: where the command writes
// the store's files, each request after it; elsewhere one, taken in turn.
TEST_P(StoreRewriteCut, APairAKelSyncAnsweredIsNeverLost) {
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::uint32_t> phases = sync_phases();
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t store_writes =
      static_cast<std::size_t>(std::count(phases.begin(), phases.end(), kel::kPhaseMetaDataWrite));
  ASSERT_GT(store_writes, 0u) << "the Sync wrote no store file";
  for (std::size_t f = 0; f < std::size(kFaults); ++f) {
    for (std::size_t at = 0; at < phases.size(); ++at) {
      for (std::size_t t = 0; t < std::size(kThens); ++t) {
        const bool every = phases[at] == kel::kPhaseMetaDataWrite;
        if (!every && t != (at + f) % std::size(kThens)) continue;
        const bool fired = cut_at(at, kFaults[f], kThens[t]);
        if (HasFatalFailure()) return;
        EXPECT_TRUE(fired) << "the Sync sent fewer commands than with no fault";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Media, StoreRewriteCut, ::testing::ValuesIn(kEveryMediumSetup), medium_setup_test_name);

}  // namespace
}  // namespace e2e

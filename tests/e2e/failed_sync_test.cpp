// A change whose durability waits for a Sync, then a Sync that the drive's
// power cut breaks at one of its commands, the engine living on; then a
// second Sync, a kill and a new engine on an emptied cache folder. Every
// change that a Sync after it answered with "KelSync" is on the disc: the
// new engine shows it. A change no Sync answered for may be there or not,
// but what is listed restores whole.
#include "scenario_support.h"

#include "support/test_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>

namespace e2e {
namespace {

// The changes that are only on the disc once a Sync has written them.
enum class Change {
  EmptyFile,          // an empty file's close postpones its flush to the Sync
  VersionedFile,      // a small file: its generation and version wait in the metadata files
  Folder,             // CreateDirectory
  RenameVersioned,    // Rename, storing a new generation and version
  Replace,            // an Archive over a synced file: the new copy takes its name at the end
  Delete,             // Delete of a synced file
  RenameFolder,       // RenameDirectory
  DeleteFolder,       // DeleteDirectory
};

const char* change_name(Change c) {
  switch (c) {
    case Change::EmptyFile: return "EmptyFile";
    case Change::VersionedFile: return "VersionedFile";
    case Change::Folder: return "Folder";
    case Change::RenameVersioned: return "RenameVersioned";
    case Change::Replace: return "Replace";
    case Change::Delete: return "Delete";
    case Change::RenameFolder: return "RenameFolder";
    case Change::DeleteFolder: return "DeleteFolder";
  }
  return "?";
}

using SweepParam = std::tuple<MediumSetup, Change>;

// The modification time the new files are archived with (100 ns since
// 1601), and the same in the seconds since 1970 a listing gives.
constexpr std::uint64_t kModified = 133000000000000000ull;
constexpr const char* kModifiedListed = "1655526400.0";
// The size of the copy an Archive puts over the synced "/k/old".
constexpr std::size_t kReplacedSize = 5000;

class SyncAfterFailedSync : public Scenario, public ::testing::WithParamInterface<SweepParam> {
 protected:
  void SetUp() override {
    prepare();
    ASSERT_FALSE(HasFatalFailure());
  }

  const MediumSetup& medium() const { return std::get<0>(GetParam()); }
  Change change() const { return std::get<1>(GetParam()); }

  // The cartridge every cut starts from: "/k" holds a synced file "old" and
  // a synced folder "dir0".
  void prepare() {
    start_on(std::string());
    start_checked();
    archive_file("/k/old", 40000, 1);
    mkdir("/k/dir0");
    sync("SyncTime");
    unmount();
    ASSERT_EQ(0u, kelsim::copy_directory_sparse(sim_->cartridge_directory(), base_.path() + "/cartridge"));
    synced_ = archived_;
  }
  void start_on(const std::string& source) {
    ScenarioOptions o;
    o.medium_type = medium().type;
    o.product = medium().product;
    o.cartridge_source = source;
    make_sim(o);
    dwords_ = {{"Packed Write Mode", medium().packed ? 1u : 0u}};
  }

  std::vector<EngineElement> try_sync() {
    return ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
  }
  static bool answered(const std::vector<EngineElement>& a) { return !a.empty() && a.back().name == "KelSync"; }
  static std::string last_of(const std::vector<EngineElement>& a) {
    return a.empty() ? std::string("nothing") : a.back().raw;
  }

  // The change's request; whether it was answered as the host expects.
  bool make_change();
  // The tree after the change (`made`) or as the last good Sync left it;
  // files listed restore whole.
  void expect_tree(bool made);
  // Whether the engine shows the change made.
  bool change_seen();
  // The change, then the first Sync after it with the drive's `fault`
  // armed; false when the fault never fired (the Sync ended before it).
  bool fault_at(const kelsim::FaultRule& fault);
  std::string listed_version(const std::string& name);
  // The answer's element name ("nothing" when none came).
  std::string answer_to(const std::string& opcode, Attributes attributes);
  kelsim::ExchangeResult archive_versioned(const std::string& name, std::size_t bytes);
  static std::pair<std::uint32_t, std::uint32_t> version_of(const std::string& name);
  void expect_restores_whole(const std::string& name, const std::string& bytes);

  std::map<std::string, std::string> synced_;
  kel_test::ScopedTempDir base_{"kel_failed_sync_"};
};

std::string SyncAfterFailedSync::answer_to(const std::string& opcode, Attributes attributes) {
  attributes.push_back({"KernelInterface", "0"});
  attributes.push_back({"BlockNumber", "0"});
  const std::vector<EngineElement> a = ask(opcode, attributes);
  return a.empty() ? std::string("nothing") : a.back().name;
}

kelsim::ExchangeResult SyncAfterFailedSync::archive_versioned(const std::string& name, std::size_t bytes) {
  kelsim::ArchiveRequest r;
  r.name = name;
  std::tie(r.generation, r.version) = version_of(name);
  r.modification_time = kModified;
  r.creation_time = kModified - 10000000;
  const std::string data(bytes, 'v');
  const std::string local = sim_->directory() + "/archive-in";
  std::ofstream(local, std::ios::binary | std::ios::trunc) << data;
  archived_[r.name] = data;
  settle();
  return engine_->archive(++sequence_, local, r);
}

bool SyncAfterFailedSync::make_change() {
  switch (change()) {
    case Change::EmptyFile:
      return archive_versioned("/k/e", 0).ok;
    case Change::VersionedFile:
      return archive_versioned("/k/v", 3000).ok;
    case Change::Folder:
      return answer_to("CreateDirectory", {{"Name", "/k/d"}}) == "KelVolume";
    case Change::Replace:
      return archive_versioned("/k/old", kReplacedSize).ok;
    case Change::RenameVersioned:
      archived_["/k/new"] = archived_["/k/old"];
      archived_.erase("/k/old");
      return answer_to("Rename", {{"Name", "/k/old"},
                                  {"NewName", "/k/new"},
                                  {"OldGeneration", "0"},
                                  {"OldVersion", "0"},
                                  {"NewGeneration", "5"},
                                  {"NewVersion", "6"}}) == "KelVolume";
    case Change::Delete:
      archived_.erase("/k/old");
      return answer_to("Delete", {{"Name", "/k/old"}, {"Generation", "0"}, {"Version", "0"}}) == "KelVolume";
    case Change::RenameFolder:
      return answer_to("RenameDirectory", {{"Name", "/k/dir0"}, {"NewName", "/k/dir1"}}) == "KelVolume";
    case Change::DeleteFolder:
      return answer_to("DeleteDirectory", {{"Name", "/k/dir0"}}) == "KelVolume";
  }
  return false;
}

// The generation and version a file was archived or renamed with.
std::pair<std::uint32_t, std::uint32_t> SyncAfterFailedSync::version_of(const std::string& name) {
  if (name == "/k/v") return {7, 9};
  if (name == "/k/new") return {5, 6};
  return {0, 0};
}

void SyncAfterFailedSync::expect_restores_whole(const std::string& name, const std::string& bytes) {
  kelsim::RestoreRequest r;
  r.name = name;
  std::tie(r.generation, r.version) = version_of(name);
  const std::string local = sim_->directory() + "/restore-out";
  settle();
  const kelsim::ExchangeResult res = engine_->restore(++sequence_, r, local);
  ASSERT_TRUE(res.ok) << "Restore " << name << ": " << (res.last() ? res.last()->raw : res.error) << "\n"
                      << engine_->describe();
  std::ifstream in(local, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == bytes) << name << " is not byte-identical";
}

// What a listing of "/k" gives `name`: "generation/version modified".
std::string SyncAfterFailedSync::listed_version(const std::string& name) {
  for (const auto& e : ask("ReadDirectory", {{"Name", "/k"}}))
    if (kelsim::unescape_name(e.attribute("ObjectName")) == name)
      return e.attribute("Generation") + "/" + e.attribute("Version") + " " + e.attribute("ModificationTime");
  return "unlisted";
}

bool SyncAfterFailedSync::change_seen() {
  const std::set<std::string> k = listing("/k");
  switch (change()) {
    case Change::EmptyFile: return k.count("e") > 0 && listed_version("e") == std::string("0/0 ") + kModifiedListed;
    case Change::VersionedFile: return k.count("v") > 0 && listed_version("v") == std::string("7/9 ") + kModifiedListed;
    case Change::Folder: return k.count("d") > 0;
    case Change::RenameVersioned: return k.count("new") > 0 && listed_version("new").rfind("5/6 ", 0) == 0;
    case Change::Replace: return k.count("old") > 0 && listed_version("old") == std::string("0/0 ") + kModifiedListed;
    case Change::Delete: return k.count("old") == 0;
    case Change::RenameFolder: return k.count("dir1") > 0;
    case Change::DeleteFolder: return k.count("dir0") == 0;
  }
  return false;
}

void SyncAfterFailedSync::expect_tree(bool made) {
  const bool seen = change_seen();
  if (made) {
    EXPECT_TRUE(seen) << change_name(change()) << ": a change a Sync answered for is gone\n" << engine_->describe();
  }
  // Whatever is listed restores whole: the change made or not.
  const std::set<std::string> k = listing("/k");
  const std::map<std::string, std::string>& files = seen ? archived_ : synced_;
  for (const auto& [name, bytes] : files)
    if (k.count(name.substr(3))) expect_restores_whole(name, bytes);
  // A file never half there: a rename leaves exactly one of its names.
  if (change() == Change::RenameVersioned) {
    EXPECT_NE(k.count("old"), k.count("new")) << "the file is under exactly one of its names";
  }
  if (change() == Change::RenameFolder) {
    EXPECT_NE(k.count("dir0"), k.count("dir1")) << "the folder is under exactly one of its names";
  }
}

bool SyncAfterFailedSync::fault_at(const kelsim::FaultRule& fault) {
  archived_ = synced_;
  start_on(base_.path() + "/cartridge");
  start_checked(true);
  const bool change_answered = make_change();
  EXPECT_TRUE(change_answered) << change_name(change()) << "\n" << engine_->describe();
  if (!change_answered) return false;
  const int id = sim_->drive().add_fault(fault);
  const std::vector<EngineElement> first = try_sync();
  const bool fired = sim_->drive().fault_fired(id) > 0;
  sim_->drive().remove_fault(id);
  // The drive reports its reset on the first command after the cut, which
  // may fail the Sync after it too.
  std::vector<EngineElement> second = try_sync();
  if (!answered(second)) second = try_sync();
  SCOPED_TRACE("the Syncs answered " + last_of(first) + " then " + last_of(second));
  const bool made = answered(first) || answered(second);
  const EngineElement info = ask_one("GetVolumeInfo", "KelVolume");
  if (number(info, "WriteProtectReason") == 0) {
    EXPECT_TRUE(answered(second)) << "a writable volume takes a Sync once the drive is well\n" << engine_->describe();
  }
  expect_tree(made);
  kill_engine();
  start_checked(true);
  expect_tree(made);
  unmount();
  expect_udfinfo_on_written_slots();
  return fired;
}

TEST_P(SyncAfterFailedSync, EveryChangeASyncAnsweredForIsOnTheDiscAfterACutInsideTheSyncBeforeIt) {
  std::size_t at = 0;
  for (;; ++at) {
    // Nothing of the drive's cache reached the medium, or a cluster did.
    const std::uint32_t keep = at % 2 ? 32 : 0;
    SCOPED_TRACE("power cut before command " + std::to_string(at) + " of the Sync, " + std::to_string(keep) +
                 " cached blocks kept");
    kelsim::FaultRule cut = kelsim::power_cut_at(std::nullopt, keep);
    cut.skip = static_cast<int>(at);
    cut.times = 1;
    if (!fault_at(cut) || HasFatalFailure()) break;
  }
  EXPECT_GT(at, 0u) << "no cut fired: the Sync sent no drive command";
}

// The drive fails the ask for the track's next writable address at one
// point of the Sync, and the two asks after it: a step between the writes
// of the node pass and the entries that name them fails, the volume staying
// writable. Write-once media only: a rewritable disc's flush asks for no
// track's address.
class SyncAfterFailedTrackRead : public SyncAfterFailedSync {};

TEST_P(SyncAfterFailedTrackRead, EveryChangeASyncAnsweredForIsOnTheDisc) {
  std::size_t at = 0;
  for (;; ++at) {
    SCOPED_TRACE("READ TRACK INFORMATION " + std::to_string(at) + " of the Sync and the two after it fail");
    kelsim::FaultRule fails = kelsim::command_fails(0x52, {0x04, 0x44, 0x00});
    fails.skip = static_cast<int>(at);
    fails.times = 3;
    if (!fault_at(fails) || HasFatalFailure()) break;
  }
  EXPECT_GT(at, 0u) << "the Sync never asked for the track's next writable address";
}

std::string sweep_name(const ::testing::TestParamInfo<SweepParam>& i) {
  return medium_setup_name(std::get<0>(i.param), false) + "_" + change_name(std::get<1>(i.param));
}

INSTANTIATE_TEST_SUITE_P(
    Media, SyncAfterFailedSync,
    ::testing::Combine(::testing::Values(MediumSetup{0xE1, "QMR-T300A", false}, MediumSetup{0xE1, "QMR-T300A", true},
                                         MediumSetup{0xE2, "QMR-T300A", false}, MediumSetup{0xE2, "QMR-T300A", true},
                                         MediumSetup{0xF2, "QMR-T400A", false}, MediumSetup{0xF2, "QMR-T400A", true}),
                       ::testing::Values(Change::EmptyFile, Change::VersionedFile, Change::Folder,
                                         Change::RenameVersioned, Change::Replace, Change::Delete,
                                         Change::RenameFolder,
                                         Change::DeleteFolder)),
    sweep_name);

INSTANTIATE_TEST_SUITE_P(
    Media, SyncAfterFailedTrackRead,
    ::testing::Combine(::testing::Values(MediumSetup{0xE1, "QMR-T300A", false}, MediumSetup{0xE1, "QMR-T300A", true},
                                         MediumSetup{0xF2, "QMR-T400A", false}, MediumSetup{0xF2, "QMR-T400A", true}),
                       ::testing::Values(Change::EmptyFile, Change::Folder, Change::Delete)),
    sweep_name);

}  // namespace
}  // namespace e2e

// Hostile requests through the real KelDriver, on a volume that several
// Syncs wrote: every request that names the engine's own folder, in any
// spelling, and every RollbackMount to a point the medium does not list,
// gets exactly one answer, changes nothing, and leaves the engine serving
// the next request (GetVolumeInfo, Check, a change and its Sync). A volume
// mounted at a listed point says that it takes no change, in its figures
// and in the words of each refusal, and the return to the newest state
// gives the writable volume back with the figures it had.
#include "foreign_volume.h"
#include "scenario_support.h"
#include "support/recorded_disc.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace e2e {
namespace {

constexpr std::uint32_t kAccessDenied = 0x80070005;
constexpr std::uint32_t kNotFound = 0x80070002;
constexpr std::uint32_t kInvalidParameter = 0x80070057;
constexpr std::uint32_t kWriteProtected = 0x80070013;
constexpr std::uint32_t kCannotMake = 0x80010137;
constexpr std::uint64_t kAtRollbackPoint = 0x80002F4D;
const std::string kRollbackProtection =
    "The volume is write-protected (WriteProtectReason 0x80002F4D: the volume is mounted at a rollback point): "
    "the change is not written.";

std::string hresult_of(std::uint64_t seq, std::uint32_t code) {
  return "<HRESULT SequenceNumber=\"" + std::to_string(seq) + "\" HRESULT=\"" +
         std::to_string(static_cast<std::int32_t>(code)) + "\"></HRESULT>";
}

// The figures a request that changes nothing leaves as they were.
const char* const kFigures[] = {"TotalBlocks",    "FreeBlocks",    "UsedBlocks",       "ObjectCount",
                                "FileCount",      "DirectoryCount", "NextWritableBlock", "CurrentTrackId",
                                "WriteProtectReason"};

// A request that takes a name, with the name where it goes.
struct FolderRequest {
  const char* what;
  std::function<std::string(std::uint64_t, const std::string&)> line;
};

class HostileRequests : public MediumScenario {
 protected:
  // On the mounted volume, a file and a folder, and three Syncs behind
  // them: the volume lists rollback points of their flushes beside the
  // format's.
  void volume_after_syncs() {
    ASSERT_TRUE(archive_file("/f/a", 70000, 1).ok);
    first_sync_ = sync("SyncTime");
    mkdir("/d");
    second_sync_ = sync("SyncTime");
    ASSERT_TRUE(archive_file("/f/b", 30000, 2).ok);
    sync("SyncTime");
    tree_ = {"d", "f"};
    figures_ = ask_one("GetVolumeInfo", "KelVolume");
  }

  // Sends the request line that `line` makes for the next sequence number,
  // then a GetVolumeInfo, and reads up to the GetVolumeInfo's answer: the
  // request's own answers in order (none, if it never answered), and the
  // GetVolumeInfo's to *next.
  std::vector<EngineElement> answers_before_next(const std::function<std::string(std::uint64_t)>& line,
                                                 EngineElement* next) {
    settle();
    const std::uint64_t seq = ++sequence_, probe = ++sequence_;
    std::vector<EngineElement> own;
    EXPECT_TRUE(engine_->send(line(seq)));
    EXPECT_TRUE(engine_->send(kelsim::request_line(probe, "GetVolumeInfo")));
    for (EngineElement e; engine_->next(&e);) {
      if (e.attribute("SequenceNumber") == std::to_string(seq)) own.push_back(e);
      if (e.attribute("SequenceNumber") == std::to_string(probe) && ends_request(e)) {
        *next = e;
        return own;
      }
    }
    ADD_FAILURE() << "no answer to GetVolumeInfo\n" << engine_->describe();
    return own;
  }

  // The texts of the "Error" messages of request seq.
  std::vector<std::string> errors_of(std::uint64_t seq) const {
    std::vector<std::string> out;
    for (const auto& e : engine_->elements())
      if (e.name == "Error" && e.attribute("SequenceNumber") == std::to_string(seq)) out.push_back(e.text);
    return out;
  }

  // The drive commands of request seq (the end-of-request notice left out).
  std::vector<TranscriptEntry> commands(std::uint64_t seq) {
    return commands_of(sim_->service().transcript(), seq);
  }

  void expect_figures_kept(const EngineElement& now, const EngineElement& before) {
    EXPECT_EQ(now.name, "KelVolume") << now.raw;
    for (const char* key : kFigures) EXPECT_EQ(now.attribute(key), before.attribute(key)) << key;
  }

  // After a refused request: Check is served, a new folder is made and
  // synced, and the root lists the tree with it; the figures are read again
  // for the next row.
  void expect_serving(const std::string& folder) {
    check_mounts();
    mkdir(folder);
    sync("SyncTime");
    tree_.insert(folder.substr(1));
    EXPECT_EQ(listing("/"), tree_);
    EXPECT_EQ(listing("/f"), (std::set<std::string>{"a", "b"}));
    figures_ = ask_one("GetVolumeInfo", "KelVolume");
  }

  // See the routine's definition below the requests it takes.
  void expect_each_refused_by_name(const std::vector<FolderRequest>& requests, const char* path,
                                   const std::string& folders);

  std::set<std::string> tree_;
  int made_ = 0;  // folders expect_serving made
  EngineElement figures_;
  EngineElement first_sync_, second_sync_;
};

std::string setup_name(const ::testing::TestParamInfo<MediumSetup>& info) {
  return medium_setup_name(info.param, false);
}

// ---------------------------------------------------------------- the engine's own folder

Attributes changed(Attributes a) {
  a.insert(a.end(), {{"KernelInterface", "0"}, {"BlockNumber", "0"}});
  return a;
}

std::string name_of(const std::string& path) { return kelsim::escape_name(path); }

// Every request that takes a name, with the engine's own folder (or a name
// in it) where the name goes.
std::vector<FolderRequest> folder_requests() {
  using L = std::function<std::string(std::uint64_t, const std::string&)>;
  auto plain = [](const char* opcode, std::function<Attributes(const std::string&)> attributes) -> L {
    return [opcode, attributes](std::uint64_t seq, const std::string& p) {
      return kelsim::request_line(seq, opcode, attributes(p));
    };
  };
  return {
      {"ReadDirectory", plain("ReadDirectory", [](const std::string& p) { return Attributes{{"Name", name_of(p)}}; })},
      {"Restore",
       [](std::uint64_t seq, const std::string& p) {
         kelsim::RestoreRequest r;
         r.name = p;
         return kelsim::restore_line(seq, r);
       }},
      {"Verify",
       [](std::uint64_t seq, const std::string& p) {
         kelsim::RestoreRequest r;
         r.name = p;
         r.verify = true;
         return kelsim::restore_line(seq, r);
       }},
      {"UpdateArchiveInfo",
       plain("UpdateArchiveInfo", [](const std::string& p) { return Attributes{{"Name", name_of(p)}}; })},
      {"Rename out of it", plain("Rename",
                                 [](const std::string& p) {
                                   return changed({{"Name", name_of(p)},
                                                   {"NewName", name_of("/stolen")},
                                                   {"OldGeneration", "0"},
                                                   {"OldVersion", "0"},
                                                   {"NewGeneration", "1"},
                                                   {"NewVersion", "1"}});
                                 })},
      {"Rename into it", plain("Rename",
                               [](const std::string& p) {
                                 return changed({{"Name", name_of("/f/a")},
                                                 {"NewName", name_of(p + "/a")},
                                                 {"OldGeneration", "0"},
                                                 {"OldVersion", "0"},
                                                 {"NewGeneration", "1"},
                                                 {"NewVersion", "1"}});
                               })},
      {"Delete", plain("Delete",
                       [](const std::string& p) {
                         return changed({{"Name", name_of(p)}, {"Generation", "0"}, {"Version", "0"}});
                       })},
      {"CreateDirectory of it",
       plain("CreateDirectory", [](const std::string& p) { return changed({{"Name", name_of(p)}}); })},
      {"CreateDirectory in it",
       plain("CreateDirectory", [](const std::string& p) { return changed({{"Name", name_of(p + "/evil")}}); })},
      {"RenameDirectory out of it",
       plain("RenameDirectory",
             [](const std::string& p) { return changed({{"Name", name_of(p)}, {"NewName", name_of("/stolen")}}); })},
      {"RenameDirectory into it",
       plain("RenameDirectory",
             [](const std::string& p) { return changed({{"Name", name_of("/d")}, {"NewName", name_of(p + "/d")}}); })},
      {"DeleteDirectory", plain("DeleteDirectory", [](const std::string& p) { return changed({{"Name", name_of(p)}}); })},
      {"Archive",
       [](std::uint64_t seq, const std::string& p) {
         kelsim::ArchiveRequest r;
         r.name = p + "/x";
         r.generation = r.version = 1;
         return kelsim::archive_line(seq, r);
       }},
  };
}

// Each request with `path` where its name goes answers access denied,
// alone, before any drive command; the GetVolumeInfo sent right behind it
// answers the figures as they were; Check, a new folder (named from
// `folders` and a count) and its Sync are served.
void HostileRequests::expect_each_refused_by_name(const std::vector<FolderRequest>& requests, const char* path,
                                                  const std::string& folders) {
  for (const FolderRequest& r : requests) {
    SCOPED_TRACE(std::string(r.what) + " " + path);
    EngineElement next;
    const auto own = answers_before_next([&](std::uint64_t seq) { return r.line(seq, path); }, &next);
    const std::uint64_t seq = sequence_ - 1;
    ASSERT_EQ(own.size(), 1u) << engine_->describe();
    EXPECT_EQ(own[0].raw, hresult_of(seq, kAccessDenied));
    EXPECT_TRUE(commands(seq).empty()) << commands(seq).front().line();
    expect_figures_kept(next, figures_);
    expect_serving(folders + std::to_string(made_++));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The folder in several letter cases and spellings, and a file in it.
const char* const kOwnFolder[] = {"/$QuorvelData", "/$quorveldata", "//$QUORVELDATA/",
                                  "/$qUORVELdATA/QVMetaData000000.dat"};

// Each request naming the engine's folder answers access denied, alone,
// before any drive command; the GetVolumeInfo sent right behind it answers
// the figures as they were; Check, a new folder and its Sync are served,
// and the volume lists the host's tree only. First on the fresh volume,
// before any Sync made the folder's files; then after three Syncs. A new
// engine then lists and restores the same.
TEST_P(HostileRequests, TheEnginesOwnFolderIsRefusedWithOneAnswerByEveryRequest) {
  const std::vector<FolderRequest> requests = folder_requests();
  start_checked();
  const EngineElement fresh = ask_one("GetVolumeInfo", "KelVolume");
  for (const char* path : kOwnFolder) {
    // ReadDirectory and Restore: a lookup answered not found before.
    for (const FolderRequest& r : {requests[0], requests[1]}) {
      SCOPED_TRACE(std::string("fresh volume: ") + r.what + " " + path);
      EngineElement next;
      const auto own = answers_before_next([&](std::uint64_t seq) { return r.line(seq, path); }, &next);
      ASSERT_EQ(own.size(), 1u) << engine_->describe();
      EXPECT_EQ(own[0].raw, hresult_of(sequence_ - 1, kAccessDenied));
      expect_figures_kept(next, fresh);
    }
  }
  EXPECT_TRUE(listing("/").empty());

  ASSERT_NO_FATAL_FAILURE(volume_after_syncs());
  for (const char* path : kOwnFolder) {
    ASSERT_NO_FATAL_FAILURE(expect_each_refused_by_name(requests, path, "/n"));
  }
  unmount();
  std::vector<std::pair<std::string, std::set<std::string>>> expected{{"/", tree_}, {"/f", {"a", "b"}}};
  expect_sound_cartridge(expected, {"/f/a", "/f/b"});
}

// The writer's own folder "$" (where the packed session keeps its proxy)
// is the engine's too: every request naming it, or a name in it, answers
// access denied alone, before any drive command, and the engine serves on.
// The proxy is no host's file under the root either: while a packed
// session holds a file, UpdateArchiveInfo and Restore of "/@@proxy" find
// nothing there. The volume then keeps the host's tree only.
TEST_P(HostileRequests, TheWritersOwnFolderAndProxyAreNoObjectsOfTheHost) {
  const std::vector<FolderRequest> requests = folder_requests();
  start_checked();
  ASSERT_NO_FATAL_FAILURE(volume_after_syncs());
  for (const char* path : {"/$", "//$/@@proxy"}) {
    ASSERT_NO_FATAL_FAILURE(expect_each_refused_by_name(requests, path, "/w"));
  }
  ASSERT_TRUE(archive_file("/f/c", 50000, 3).ok);
  for (const char* path : {"/@@proxy", "/@@PROXY"}) {
    SCOPED_TRACE(path);
    const auto update = ask("UpdateArchiveInfo", {{"Name", name_of(path)}});
    ASSERT_FALSE(update.empty());
    EXPECT_EQ(update.back().raw, hresult_of(last_sequence(), kNotFound)) << engine_->describe();
    const std::string restored = restore_answer(path, 0, 0);
    EXPECT_EQ(restored, hresult_of(last_sequence(), kNotFound));
  }
  sync("SyncTime");
  unmount();
  std::vector<std::pair<std::string, std::set<std::string>>> expected{{"/", tree_}, {"/f", {"a", "b", "c"}}};
  expect_sound_cartridge(expected, {"/f/a", "/f/b", "/f/c"});
}

// ---------------------------------------------------------------- rollback points

struct Point {
  std::uint32_t slot, fe, fsd;
};

std::vector<Point> points_of(const std::vector<EngineElement>& info) {
  std::vector<Point> out;
  for (const auto& e : info)
    out.push_back({static_cast<std::uint32_t>(number(e, "SlotNumber")),
                   static_cast<std::uint32_t>(number(e, "MetaDataFE_LSN")),
                   static_cast<std::uint32_t>(number(e, "FsdLsn"))});
  return out;
}

std::string rollback_line(std::uint64_t seq, const Point& p) {
  return kelsim::request_line(seq, "RollbackMount",
                              {{"SlotNumber", std::to_string(p.slot)},
                               {"MetaDataFE_LSN", std::to_string(p.fe)},
                               {"FsdLsn", std::to_string(p.fsd)}});
}

// A RollbackMount to a point the medium does not list (a stale or mistyped
// one, huge values, a blank slot's, a slot number whose low byte is a
// listed slot's, zeros in some fields but not all three) is refused with an invalid parameter and an "Error" that
// says the point is not listed, before anything is let go: its only drive
// commands are the listing's (phase 3), and no internal line of a mount
// that read garbage reaches the host. The volume stays mounted as it was
// (the GetVolumeInfo right behind it tells the same figures, writable),
// serves Check, a change and its Sync, and the newest state is mounted
// again by RollbackMount 0/0/0.
TEST_P(HostileRequests, ARollbackMountToAPointNotListedLeavesTheVolumeAsItWas) {
  start_checked();
  ASSERT_NO_FATAL_FAILURE(volume_after_syncs());
  const std::vector<Point> listed = points_of(rollback_info());
  ASSERT_GE(listed.size(), 5u) << "the format's point, three Syncs' and the closing zeros";
  const Point newest = listed[listed.size() - 2];
  const struct {
    const char* what;
    Point point;
  } rows[] = {
      {"a block past the volume", {0, 999999, newest.fsd}},
      {"huge values", {4294967295u, 4294967295u, 4294967295u}},
      {"next to the newest point", {newest.slot, newest.fe + 1, newest.fsd}},
      {"another descriptor block", {newest.slot, newest.fe, newest.fsd + 16}},
      {"a blank slot", {2, newest.fe, newest.fsd}},
      {"a slot beyond a byte", {newest.slot + 256, newest.fe, newest.fsd}},
      {"a zero descriptor block", {0, 999999, 0}},
      {"a zero entry block", {1, 0, newest.fsd}},
      {"a slot with two zeros", {7, 0, 0}},
  };
  int made = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row's Sync adds a point: the listing as the host has it now.
    const std::size_t points = rollback_info().size() - 1;
    EngineElement next;
    const auto own = answers_before_next([&](std::uint64_t seq) { return rollback_line(seq, r.point); }, &next);
    const std::uint64_t seq = sequence_ - 1;
    ASSERT_EQ(own.size(), 1u) << engine_->describe();
    EXPECT_EQ(own[0].raw, hresult_of(seq, kInvalidParameter));
    const std::string said = "RollbackMount to slot " + std::to_string(r.point.slot) + ", MetaDataFE_LSN " +
                             std::to_string(r.point.fe) + ", FsdLsn " + std::to_string(r.point.fsd) +
                             " refused: the point is not listed among the rollback points of the medium "
                             "(GetRollbackInfo lists " + std::to_string(points) +
                             "); the volume is left as it was.";
    int told = 0;
    for (const std::string& text : errors_of(seq)) {
      told += text == said;
      for (const char* internal : {"could not uncompress unicode", "force unmount", "mount failed"})
        EXPECT_EQ(text.find(internal), std::string::npos) << text;
    }
    EXPECT_EQ(told, 1) << engine_->describe();
    for (const auto& c : commands(seq)) EXPECT_EQ(c.phase, 3u) << c.line();
    expect_figures_kept(next, figures_);
    EXPECT_EQ(number(next, "WriteProtectReason"), 0u) << next.raw;
    expect_serving("/r" + std::to_string(made++));
    if (::testing::Test::HasFatalFailure()) return;
  }
  const EngineElement back = rollback_mount(0, 0, 0);
  expect_figures_kept(back, figures_);
  EXPECT_EQ(listing("/"), tree_);
  unmount();
  std::vector<std::pair<std::string, std::set<std::string>>> expected{{"/", tree_}, {"/f", {"a", "b"}}};
  expect_sound_cartridge(expected, {"/f/a", "/f/b"});
}

// At a listed earlier point (the first Sync's: /f/a only) the volume tells
// that it takes no change: WriteProtectReason 0x80002F4D, FreeBlocks and
// AvailableBlocks 0, UsedBlocks the whole TotalBlocks. Every change is
// refused with the code a write-protected volume answers and an "Error"
// that names the protection; a Sync with nothing to write answers KelSync
// and writes nothing. A later point mounts from there, as protected.
// RollbackMount 0/0/0 gives the newest state back, writable, with the
// figures it had before, and it takes a change.
TEST_P(HostileRequests, AVolumeAtARollbackPointSaysItTakesNoChangeAndTheWayBackWrites) {
  start_checked();
  ASSERT_NO_FATAL_FAILURE(volume_after_syncs());
  const EngineElement before = figures_;
  EXPECT_EQ(number(before, "WriteProtectReason"), 0u) << before.raw;
  ASSERT_GT(number(before, "FreeBlocks"), 0u) << before.raw;
  // The points the first and the second Sync wrote: in their frames of
  // blocks.
  const std::vector<Point> listed = points_of(rollback_info());
  auto point_of = [&](const EngineElement& s) {
    return std::find_if(listed.begin(), listed.end() - 1, [&](const Point& p) {
      const std::uint64_t block = std::uint64_t{p.slot} * cartridge().disc_blocks() + p.fe;
      return block >= number(s, "BlockNumber") && block < number(s, "NextWritableBlock");
    });
  };
  ASSERT_NE(point_of(first_sync_), listed.end() - 1) << first_sync_.raw;
  ASSERT_NE(point_of(second_sync_), listed.end() - 1) << second_sync_.raw;
  const Point first_sync = *point_of(first_sync_), second_sync = *point_of(second_sync_);
  for (const EngineElement& v : {rollback_mount(first_sync.slot, first_sync.fe, first_sync.fsd),
                                 ask_one("GetVolumeInfo", "KelVolume"), ask_one("Check", "KelVolume")}) {
    EXPECT_EQ(number(v, "WriteProtectReason"), kAtRollbackPoint) << v.raw;
    EXPECT_EQ(number(v, "FreeBlocks"), 0u) << v.raw;
    EXPECT_EQ(number(v, "AvailableBlocks"), 0u) << v.raw;
    EXPECT_EQ(v.attribute("TotalBlocks"), before.attribute("TotalBlocks")) << v.raw;
    EXPECT_EQ(v.attribute("UsedBlocks"), v.attribute("TotalBlocks")) << v.raw;
  }
  EXPECT_EQ(listing("/"), (std::set<std::string>{"f"}));
  EXPECT_EQ(listing("/f"), (std::set<std::string>{"a"}));
  expect_restores("/f/a");

  const struct {
    const char* what;
    std::function<std::vector<EngineElement>()> ask;
    std::uint32_t code;
  } changes[] = {
      {"CreateDirectory", [&] { return ask("CreateDirectory", changed({{"Name", name_of("/x")}})); }, kWriteProtected},
      {"Archive into a folder of the state", [&] { return try_archive_file("/f/new", 3000, 5).answers; }, kCannotMake},
      {"Archive into a new folder", [&] { return try_archive_file("/g/new", 3000, 6).answers; }, kCannotMake},
      {"Rename",
       [&] {
         return ask("Rename", changed({{"Name", name_of("/f/a")},
                                       {"NewName", name_of("/f/z")},
                                       {"OldGeneration", "0"},
                                       {"OldVersion", "0"},
                                       {"NewGeneration", "1"},
                                       {"NewVersion", "2"}}));
       },
       kWriteProtected},
      {"Delete",
       [&] { return ask("Delete", changed({{"Name", name_of("/f/a")}, {"Generation", "0"}, {"Version", "0"}})); },
       kWriteProtected},
      {"RenameDirectory",
       [&] { return ask("RenameDirectory", changed({{"Name", name_of("/f")}, {"NewName", name_of("/e")}})); },
       kWriteProtected},
      {"DeleteDirectory", [&] { return ask("DeleteDirectory", changed({{"Name", name_of("/f")}})); },
       kWriteProtected},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    const auto answers = c.ask();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().raw, hresult_of(sequence_, c.code));
    const auto said = errors_of(sequence_);
    EXPECT_EQ(std::count(said.begin(), said.end(), kRollbackProtection), 1) << engine_->describe();
    for (const auto& e : commands(sequence_)) EXPECT_NE(e.opcode(), 0x2A) << e.line();
  }
  archived_.erase("/f/new");
  archived_.erase("/g/new");
  sync("SyncTime");
  for (const auto& e : commands(sequence_)) EXPECT_NE(e.opcode(), 0x2A) << "a Sync at a rollback point wrote";
  EXPECT_EQ(listing("/"), (std::set<std::string>{"f"}));
  EXPECT_EQ(listing("/f"), (std::set<std::string>{"a"}));
  // From one point to another: the later state, just as protected.
  const EngineElement later = rollback_mount(second_sync.slot, second_sync.fe, second_sync.fsd);
  EXPECT_EQ(number(later, "WriteProtectReason"), kAtRollbackPoint) << later.raw;
  EXPECT_EQ(number(later, "FreeBlocks"), 0u) << later.raw;
  EXPECT_EQ(listing("/"), (std::set<std::string>{"d", "f"}));
  EXPECT_EQ(listing("/f"), (std::set<std::string>{"a"}));

  const EngineElement back = rollback_mount(0, 0, 0);
  expect_figures_kept(back, before);
  expect_figures_kept(ask_one("GetVolumeInfo", "KelVolume"), before);
  EXPECT_EQ(listing("/"), (std::set<std::string>{"d", "f"}));
  EXPECT_EQ(listing("/f"), (std::set<std::string>{"a", "b"}));
  tree_ = {"d", "f"};
  expect_serving("/after");
  ASSERT_TRUE(archive_file("/f/c", 20000, 7).ok);
  sync("SyncTime");
  unmount();
  expect_sound_cartridge({{"/", {"after", "d", "f"}}, {"/f", {"a", "b", "c"}}}, {"/f/a", "/f/b", "/f/c"});
}

INSTANTIATE_TEST_SUITE_P(Media, HostileRequests,
                         ::testing::Values(MediumSetup{0xE1, "QMR-T300A", true}, MediumSetup{0xE2, "QMR-T300A", true},
                                           MediumSetup{0xE1, "QMR-T300A", false}),
                         setup_name);

// ---------------------------------------------------------------- requests that fail from the start

class FailedFromTheStart : public Scenario {};

// A first disc another program recorded: Check fails, and so does every
// request after it that needs the volume, each with one answer (the
// engine's folder is refused before any mount is tried); the engine ends
// cleanly on UnmountVolume, and nothing was written to the disc.
TEST_F(FailedFromTheStart, AfterACheckRefusedOnAForeignDiscEachRequestGetsOneAnswer) {
  if (::access(kMkudffs, X_OK) != 0) GTEST_SKIP() << kMkudffs << " is missing (package udftools)";
  constexpr std::uint32_t kImageBlocks = 4096;
  const std::string image = std::filesystem::temp_directory_path() / ("kel-hostile-" + std::to_string(::getpid()));
  ASSERT_TRUE(make_foreign_image(image, "bdr", "0x0250", kImageBlocks));
  std::vector<std::uint8_t> volume;
  {
    std::ifstream f(image, std::ios::binary);
    volume.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove(image);
  ASSERT_EQ(volume.size(), std::size_t{kImageBlocks} * kelsim::kBlockSize);
  ScenarioOptions o;
  o.disc_blocks = 0x90000;
  make_sim(o);
  kel_test::record_blocks(cartridge(), 0, 0, kImageBlocks, volume.data());
  ASSERT_EQ(0u, save_cartridge());
  start();
  const std::size_t mark = sim_->service().transcript().size();
  const struct {
    const char* opcode;
    Attributes attributes;
    std::uint32_t code;
  } requests[] = {
      {"Check", {}, kInvalidParameter},
      {"GetVolumeInfo", {}, kInvalidParameter},
      {"ReadDirectory", {{"Name", name_of("/")}}, kInvalidParameter},
      {"ReadDirectory", {{"Name", name_of("/$QuorvelData")}}, kAccessDenied},
      {"CreateDirectory", changed({{"Name", name_of("/x")}}), kInvalidParameter},
      {"RollbackMount", {{"SlotNumber", "0"}, {"MetaDataFE_LSN", "0"}, {"FsdLsn", "0"}}, kInvalidParameter},
      {"Check", {}, kInvalidParameter},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.opcode);
    const auto answers = ask(r.opcode, r.attributes);
    ASSERT_EQ(answers.size(), 1u) << engine_->describe();
    EXPECT_EQ(answers[0].raw, hresult_of(sequence_, r.code));
  }
  unmount();
  const auto t = sim_->service().transcript();
  for (std::size_t i = mark; i < t.size(); ++i)
    EXPECT_FALSE(!t[i].is_notice() && writes_disc(t[i])) << "sent to the disc: " << t[i].line();
  std::vector<std::uint8_t> now(volume.size());
  ASSERT_EQ(0u, cartridge().read_blocks(0, 0, kImageBlocks, now.data()));
  EXPECT_TRUE(now == volume) << "the foreign volume is left as it was";
}

// A Format refused before it begins (a volume identifier longer than the
// metadata keeps) answers an invalid parameter and changes nothing: the
// engine serves the next request, the volume lists what it held, a change
// after it is taken, and a new engine lists and restores everything.
TEST_F(FailedFromTheStart, AFormatRefusedForItsIdentifierLeavesTheEngineServingAndTheVolumeAsItWas) {
  make_sim({});
  dwords_ = {{"Packed Write Mode", 1}};
  start_checked();
  ASSERT_TRUE(archive_file("/f/a", 70000, 1).ok);
  sync("SyncTime");
  const auto answers = ask("Format", {{"VolumeID", std::string(40, 'V')}, {"Replica", "1"}});
  ASSERT_EQ(answers.size(), 1u) << engine_->describe();
  EXPECT_EQ(answers[0].raw, hresult_of(last_sequence(), kInvalidParameter));
  EXPECT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"), 0u);
  EXPECT_EQ(listing("/f"), (std::set<std::string>{"a"}));
  ASSERT_TRUE(archive_file("/f/b", 70000, 2).ok);
  sync("SyncTime");
  unmount();
  expect_sound_cartridge({{"/", {"f"}}, {"/f", {"a", "b"}}}, {"/f/a", "/f/b"});
}

}  // namespace
}  // namespace e2e

// An Archive cut by an outage, through the real KelDriver: the host
// service stops as the host hands over a fragment of a 4 MiB Archive, with
// files answered before it (synced, and with packed writing waiting for a
// Sync), or as the engine's first request. The Archive answers 0x8007045D
// and leaves nothing of itself (FreeBlocks are as before it): no "Error"
// of it or of a later request names it lost or waiting, speaks of room or
// of a protection, and none is an internal check's condition. Once
// the service is back the same engine takes the file archived again with a
// new version, the next Sync answers KelSync, udfinfo passes on the discs
// after the unmount, and a new engine lists every file with its pair and
// restores its bytes.
//
// An update of a packed file whose first copy still waits in its session
// answers KelArchive with no Error.
//
// A drive fault meets the end of a packed session that holds an answered
// file: each fault gives one answer, one protection and one fate of the
// file (written by the next Sync, said to wait for it, named lost, or
// listed with the unknown pair after an unmount that could not write the
// pairs), and a new engine lists and restores the files as that fate says.
// A file said to wait is written by a Sync of the same engine, and a
// failed request on a volume the fault write-protected names the
// protection.
#include "scenario_support.h"

#include "kel/write_protect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace e2e {
namespace {

constexpr std::uint32_t kPiece = 1u << 20;
constexpr std::size_t kBigFile = 4u << 20;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// An internal check's condition as the engine wrote it ("****[vn_enter:20]
// mdcudfsrcnp && ..."): no message a host reads is one.
bool is_check_text(const std::string& text) {
  const auto source = text.find("****[");
  const auto end = source == std::string::npos ? source : text.find("] ", source);
  if (end == std::string::npos) return false;
  const std::string said = text.substr(end + 2);
  // The lookup's line on F2h volumes ("pid %d mdcudfsrcnp->vfs_name:%s name
  // %s") names a field, not a condition.
  if (said.rfind("pid ", 0) == 0 && said.find(" mdcudfsrcnp->vfs_name:") != std::string::npos) return false;
  for (const char* op : {"->", "&&", "||", "!=", "=="})
    if (said.find(op) != std::string::npos) return true;
  return false;
}

struct Row {
  MediumSetup medium;
  int fragment;  // the service stops as the host hands this fragment over (1-based)
  // Answered files wait in the packed session when the cut comes; else a
  // Sync wrote them first and the cut file is the session's only one.
  bool waiting = true;
  // Without packed writing: the pairs of the files answered since the last
  // Sync wait for the next one when the cut comes (else a Sync wrote them).
  bool pairs_waiting = false;
  // The cut Archive is the engine's first request after its Check.
  bool first = false;
  // The cut file's bytes.
  std::size_t bytes = kBigFile;
};

std::string row_text(const Row& r) {
  return medium_setup_name(r.medium, false) + "_Fragment" + std::to_string(r.fragment) +
         (r.waiting ? "" : "_NoneWaiting") + (r.pairs_waiting ? "_PairsWaiting" : "") + (r.first ? "_First" : "") +
         (r.bytes != kBigFile ? "_Of" + std::to_string(r.bytes >> 20) + "MiB" : "");
}
std::string row_name(const ::testing::TestParamInfo<Row>& info) { return row_text(info.param); }
void PrintTo(const Row& r, std::ostream* os) { *os << row_text(r); }

// The helpers of the cut Archives and the faults below.
class CutScenario : public Scenario {
 protected:
  void start_on_new_cartridge(const MediumSetup& m) {
    ScenarioOptions o;
    o.medium_type = m.type;
    o.product = m.product;
    o.slots = 1;
    make_sim(o);
    dwords_ = {{"Packed Write Mode", m.packed ? 1u : 0u}};
    start_checked(true);
  }
  // Archives `bytes` bytes under `name` with the pair, the host stopping
  // the service as it hands over fragment `stop_at` (0: never).
  kelsim::ExchangeResult archive(const std::string& name, std::size_t bytes, int seed, std::uint32_t version,
                                 int stop_at = 0) {
    std::string data(bytes, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + seed * 7 + i / 4096) & 0xFF);
    const std::string local = sim_->directory() + "/archive-in";
    std::ofstream(local, std::ios::binary | std::ios::trunc) << data;
    archived_[name] = data;
    kelsim::ArchiveRequest r;
    r.name = name;
    r.generation = 1;
    r.version = version;
    r.io_size = kPiece;
    r.progress = [&, stopped = false](std::uint64_t moved) mutable {
      if (stop_at == 0 || stopped || moved < std::uint64_t{kPiece} * stop_at) return;
      stopped = true;
      sim_->service().stop();
    };
    settle();
    return engine_->archive(++sequence_, local, r);
  }
  // The texts of the "Error" messages from element `from` on (to `to`).
  std::vector<std::string> errors_since(std::size_t from, std::size_t to = SIZE_MAX) {
    std::vector<std::string> out;
    const auto all = engine_->elements(from);
    for (std::size_t i = 0; i < all.size() && from + i < to; ++i)
      if (all[i].name == "Error") out.push_back(all[i].text);
    return out;
  }
  // No "Error" says that a file was lost, that the cut file waits or that
  // room is short, and none is an internal check's text.
  void expect_no_false_words(std::size_t from, const std::string& cut) {
    for (const std::string& m : errors_since(from)) {
      const std::string l = lower(m);
      const bool none_lost = l.find("no archived file was lost") != std::string::npos;
      EXPECT_TRUE(none_lost || l.find("lost") == std::string::npos) << m;
      EXPECT_EQ(l.find("room"), std::string::npos) << m;
      EXPECT_EQ(l.find("disc full"), std::string::npos) << m;
      EXPECT_FALSE(l.find("wait") != std::string::npos && m.find(cut) != std::string::npos) << m;
      EXPECT_FALSE(is_check_text(m)) << m;
    }
  }
  // UnmountVolume on a volume the fault write-protected: the engine ends
  // (what the unmount answers is not this test's). The engine's messages
  // to the last, the unmount's too.
  std::vector<EngineElement> end_engine() {
    const auto answers = engine_->request(kelsim::request_line(++sequence_, "UnmountVolume"),
                                          [](const EngineElement& e) { return e.name == "Shutdown"; });
    EXPECT_FALSE(answers.empty()) << engine_->describe();
    if (!answers.empty()) {
      EXPECT_EQ(answers.back().name, "Shutdown") << engine_->describe();
    }
    engine_->wait_exit();
    auto all = engine_->elements();
    engine_.reset();
    return all;
  }
  // The folder's files as "generation/version".
  std::map<std::string, std::string> pairs(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : ask("ReadDirectory", {{"Name", kelsim::escape_name(folder)}}))
      if (e.name == "KelDirent" && !e.attribute("ObjectName").empty())
        out[kelsim::unescape_name(e.attribute("ObjectName"))] = e.attribute("Generation") + "/" + e.attribute("Version");
    return out;
  }
};

class FailedArchive : public CutScenario, public ::testing::WithParamInterface<Row> {};

TEST_P(FailedArchive, TheFileArchivedAgainAfterTheServiceIsBackIsTakenSyncedAndListedWithItsNewPair) {
  start_on_new_cartridge(GetParam().medium);
  std::map<std::string, std::string> listed{{"f05.bin", "1/2"}};
  if (!GetParam().first) {
    ASSERT_TRUE(archive("/s/f01.bin", 300000, 1, 1).ok) << engine_->describe();
    sync("SyncTime");
    ASSERT_TRUE(archive("/s/f02.bin", 300000, 2, 1).ok) << engine_->describe();
    ASSERT_TRUE(archive("/s/f03.bin", 300000, 3, 1).ok) << engine_->describe();
    // Without packed writing only their pairs wait.
    if (GetParam().medium.packed ? !GetParam().waiting : !GetParam().pairs_waiting) sync("SyncTime");
    for (const char* name : {"f01.bin", "f02.bin", "f03.bin"}) listed[name] = "1/1";
  }
  const std::uint64_t free_before = number(ask_one("GetVolumeInfo", "KelVolume"), "FreeBlocks");

  const std::size_t mark = engine_->element_count();
  const auto cut = archive("/s/f05.bin", GetParam().bytes, 5, 1, GetParam().fragment);
  ASSERT_FALSE(sim_->service().running()) << "the service stopped during the Archive";
  ASSERT_NE(cut.last(), nullptr) << cut.error << "\n" << engine_->describe();
  EXPECT_EQ(cut.last()->name, "HRESULT") << cut.last()->raw;
  EXPECT_EQ(cut.last()->attribute("HRESULT"), std::to_string(std::int32_t(0x8007045D))) << engine_->describe();
  restart_service();
  // An outage protects nothing: the volume takes writes, and the same
  // engine takes the file archived again.
  const EngineElement after = ask_one("GetVolumeInfo", "KelVolume");
  EXPECT_EQ(number(after, "WriteProtectReason"), 0u) << engine_->describe();
  EXPECT_EQ(number(after, "FreeBlocks"), free_before) << "the failed Archive was charged";
  for (const std::string& m : errors_since(mark))
    EXPECT_EQ(m.rfind("The volume is write-protected", 0), std::string::npos) << m;

  const auto again = archive("/s/f05.bin", GetParam().bytes, 5, 2);
  EXPECT_TRUE(again.ok) << (again.last() ? again.last()->raw : again.error) << "\n" << engine_->describe();
  EXPECT_EQ(sync("SyncTime").name, "KelSync");
  expect_no_false_words(mark, "/s/f05.bin");
  unmount();
  expect_udfinfo_on_written_slots();

  start_checked(true);
  EXPECT_EQ(pairs("/s"), listed);
  for (const auto& [name, bytes] : archived_) expect_restores_as(name, 1, name == "/s/f05.bin" ? 2 : 1);
  unmount();
}

// Every row answers the outage (0x8007045D), leaves the volume writable
// and FreeBlocks as it was: with packed files waiting in the session or
// none, with or without packed writing, with pairs waiting for the Sync or
// not, and as an engine's first request.
std::vector<Row> rows() {
  std::vector<Row> out;
  for (const std::uint8_t type : {0xE1, 0xE2})
    for (const bool packed : {true, false})
      for (const int fragment : {2, 4}) out.push_back({{type, "QMR-T300A", packed}, fragment});
  for (const std::uint8_t type : {0xE1, 0xE2}) {
    out.push_back({{type, "QMR-T300A", true}, 2, false, false});
    out.push_back({{type, "QMR-T300A", false}, 2, true, true});
  }
  // The first request of an engine on F2h, whose recording units are four
  // clusters: the figure before it is the one after it.
  for (const bool packed : {true, false}) out.push_back({{0xF2, "QMR-T400A", packed}, 2, true, false, true});
  // A file larger than the writer's buffer: the writer meets the stop once
  // the host's data is all taken.
  for (const std::uint8_t type : {0xE1, 0xE2})
    out.push_back({{type, "QMR-T300A", true}, 8, true, false, false, std::size_t{40} << 20});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Media, FailedArchive, ::testing::ValuesIn(rows()), row_name);

// A packed file waits in its session; an Archive of a new copy under its
// name answers KelArchive, with no Error, and the Sync writes the new copy.
class UpdateOfAWaitingFile : public FailedArchive {};

TEST_P(UpdateOfAWaitingFile, IsAnsweredWithoutAnError) {
  start_on_new_cartridge(GetParam().medium);
  ASSERT_TRUE(archive("/w/b.bin", 5000, 1, 1).ok) << engine_->describe();
  const std::size_t mark = engine_->element_count();
  const auto update = archive("/w/b.bin", 7000, 2, 2);
  EXPECT_TRUE(update.ok) << (update.last() ? update.last()->raw : update.error);
  EXPECT_EQ(errors_since(mark), std::vector<std::string>{});
  sync("SyncTime");
  unmount();
  start_checked(true);
  EXPECT_EQ(pairs("/w"), (std::map<std::string, std::string>{{"b.bin", "1/2"}}));
  expect_restores_as("/w/b.bin", 1, 2);
  unmount();
}

INSTANTIATE_TEST_SUITE_P(Media, UpdateOfAWaitingFile,
                         ::testing::Values(Row{{0xE1, "QMR-T300A", true}, 0}, Row{{0xE2, "QMR-T300A", true}, 0}),
                         row_name);

// A drive fault meets the end of a packed session that holds an answered
// file, in an update of a synced file or in a Sync: a write of the
// cartridge memory fails once (the session's flush, or the flush as the
// writer leaves its privileged mode), every SYNCHRONIZE CACHE fails after
// the first, or every WRITE(10) fails. Each row names what the request
// answers, the protection it leaves and what becomes of the waiting file.
enum class Fate {
  // The volume stays writable, no message names the file, and the next
  // Sync writes it.
  Kept,
  // The volume stays writable, the failed Sync names the file as waiting,
  // and the next Sync writes it.
  Waits,
  // The volume is write-protected: the failed Sync, or after a failed
  // update the next Sync, names the file lost, and a new engine does not
  // list it.
  Lost,
  // The volume is write-protected: the request that met the fault names
  // the file lost (its pair cannot be written), and the unmount says it
  // could not write what was answered since the last Sync; the file's data
  // reached the disc, and a new engine lists it with the unknown pair and
  // restores it.
  Unpaired,
};

struct FaultRow {
  std::uint8_t type;
  std::uint8_t opcode;
  int times;  // -1: every one
  int skip;
  bool sync;               // the fault meets a Sync, else an update
  std::uint32_t hresult;   // the request's answer
  std::uint64_t reason;    // the WriteProtectReason it leaves
  Fate fate;               // of the answered file that waited in the session
};

std::string fault_row_text(const FaultRow& r) {
  char b[64];
  std::snprintf(b, sizeof b, "E%X_%02X_%s%d_%s", r.type & 0xFu, r.opcode, r.times < 0 ? "AllAfter" : "OnceAfter",
                r.skip, r.sync ? "Sync" : "Update");
  return b;
}
std::string fault_row_name(const ::testing::TestParamInfo<FaultRow>& i) { return fault_row_text(i.param); }
void PrintTo(const FaultRow& r, std::ostream* os) { *os << fault_row_text(r); }

constexpr const char* kWaitsPrefix = "Archived file waits to be written by the next Sync: ";
constexpr const char* kLostPrefix = "Archived file lost, archive it again: ";
const std::string kUnknownPair = "4294967295/4294967295";

class FaultOnAWaitingFile : public CutScenario, public ::testing::WithParamInterface<FaultRow> {
 protected:
  std::vector<EngineElement> send_sync() {
    return ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
  }
  static bool answers_kelsync(const std::vector<EngineElement>& r) { return !r.empty() && r.back().name == "KelSync"; }
  // The request under the fault; its last answer.
  EngineElement faulted_request() {
    kelsim::FaultRule rule = kelsim::command_fails(GetParam().opcode, kelsim::Sense{3, 0x0C, 0});
    rule.times = GetParam().times;
    rule.skip = GetParam().skip;
    const int id = sim_->drive().add_fault(rule);
    EngineElement answer;
    if (GetParam().sync) {
      const auto r = send_sync();
      if (!r.empty()) answer = r.back();
    } else {
      const auto r = archive("/s/a.bin", 200000, 3, 2);
      if (r.last()) answer = *r.last();
    }
    sim_->drive().remove_fault(id);
    return answer;
  }
  // The files the "Error" messages of `all` from `from` to `to` name after
  // `text`, each once.
  static std::set<std::string> named(const std::vector<EngineElement>& all, std::size_t from, const std::string& text,
                                     std::size_t to = SIZE_MAX) {
    std::set<std::string> out;
    for (std::size_t i = from; i < std::min(to, all.size()); ++i)
      if (all[i].name == "Error" && all[i].text.rfind(text, 0) == 0) {
        EXPECT_TRUE(out.insert(all[i].text.substr(text.size())).second) << all[i].text << ": named twice";
      }
    return out;
  }
  static bool said(const std::vector<EngineElement>& all, std::size_t from, const std::string& text) {
    return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end(),
                       [&](const EngineElement& e) { return e.name == "Error" && e.text.rfind(text, 0) == 0; });
  }
  // How many "Error" messages from `from` to `to` say the volume is
  // write-protected.
  int protection_told(std::size_t from, std::size_t to) {
    const auto told = errors_since(from, to);
    return static_cast<int>(std::count_if(told.begin(), told.end(), [](const std::string& m) {
      return m.rfind("The volume is write-protected", 0) == 0;
    }));
  }
  // The Sync the host sends with the drive good again: a writable volume
  // takes it, a protected one refuses it. Whether it answered KelSync.
  bool syncs_after_the_fault(std::uint64_t reason) {
    const bool synced = answers_kelsync(send_sync());
    EXPECT_EQ(synced, reason == 0) << "a writable volume takes the first Sync, a protected one none\n"
                                   << engine_->describe();
    return synced;
  }
  // The files named waiting and lost from `mark` on: the row's file where
  // its fate says so, by the request the README names (a loss after a
  // failed update by the next Sync).
  void expect_named_as_the_row_says(std::size_t mark, std::size_t request_end) {
    const auto all = engine_->elements();
    const std::set<std::string> w{"/s/w.bin"}, none;
    const Fate fate = GetParam().fate;
    EXPECT_EQ(named(all, mark, kWaitsPrefix, request_end), fate == Fate::Waits ? w : none);
    EXPECT_EQ(named(all, request_end, kWaitsPrefix), none);
    // A file whose pair the held volume cannot write is named lost by the
    // request whose fault held it.
    const bool lost_here = fate == Fate::Unpaired;
    const std::size_t names_lost = GetParam().sync || lost_here ? mark : request_end;
    EXPECT_EQ(named(all, names_lost, kLostPrefix), fate == Fate::Lost || lost_here ? w : none)
        << engine_->describe();
    if (!GetParam().sync) {
      EXPECT_EQ(named(all, mark, kLostPrefix, request_end), lost_here ? w : none)
          << "a failed update named a loss other than its own hold's";
    }
  }
  // What a new engine lists in "/s": the first copy of a.bin, and w.bin
  // as its fate says.
  std::map<std::string, std::string> listed_for_the_row() const {
    std::map<std::string, std::string> out{{"a.bin", "1/1"}};
    const Fate fate = GetParam().fate;
    if (fate == Fate::Kept || fate == Fate::Waits) out["w.bin"] = "1/1";
    if (fate == Fate::Unpaired) out["w.bin"] = kUnknownPair;
    return out;
  }
};

TEST_P(FaultOnAWaitingFile, TheWaitingFileFaresAsTheRowSaysAndAProtectionIsSaid) {
  const FaultRow& row = GetParam();
  start_on_new_cartridge({row.type, "QMR-T300A", true});
  ASSERT_TRUE(archive("/s/a.bin", 300000, 1, 1).ok) << engine_->describe();
  const std::string first_copy = archived_["/s/a.bin"];
  sync("SyncTime");
  ASSERT_TRUE(archive("/s/w.bin", 300000, 2, 1).ok) << engine_->describe();
  const std::size_t mark = engine_->element_count();
  const EngineElement answer = faulted_request();
  const std::size_t request_end = engine_->element_count();
  // Every row's request fails: an update leaves the first copy.
  EXPECT_EQ(answer.name, "HRESULT") << answer.raw << "\n" << engine_->describe();
  EXPECT_EQ(answer.attribute("HRESULT"), std::to_string(std::int32_t(row.hresult))) << answer.raw;
  archived_["/s/a.bin"] = first_copy;

  // A failed request on a volume a drive fault now protects says so, once.
  const std::uint64_t reason = number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason");
  EXPECT_EQ(reason, row.reason) << engine_->describe();
  EXPECT_EQ(protection_told(mark, request_end), reason != 0 ? 1 : 0) << engine_->describe();
  const bool synced = syncs_after_the_fault(reason);
  expect_named_as_the_row_says(mark, request_end);
  // A file said to wait is written by a Sync of this engine.
  if (!named(engine_->elements(), mark, kWaitsPrefix).empty()) {
    EXPECT_TRUE(synced) << "a file said to wait on a volume no Sync writes";
  }
  const std::set<std::string> lost_by_syncs = named(engine_->elements(), mark, kLostPrefix);
  const std::vector<EngineElement> all = end_engine();
  const std::set<std::string> lost = named(all, mark, kLostPrefix);
  EXPECT_EQ(lost, lost_by_syncs) << "the engine's end named a loss no Sync named";
  const bool pairs_unsaved = said(all, mark, "Unmount could not write the changes answered since the last Sync");
  EXPECT_EQ(pairs_unsaved, row.reason != 0) << "the unmount of a protected volume, and only that, writes no pair";
  expect_udfinfo_on_written_slots();

  start_checked(true);
  const auto listed = pairs("/s");
  EXPECT_EQ(listed, listed_for_the_row());
  expect_restores_as("/s/a.bin", 1, 1);
  if (listed.count("w.bin")) expect_restores_as("/s/w.bin", 1, 1);
  unmount();
}

constexpr std::uint32_t kDriveFault = 0x8007045D, kOpenFailed = 0x8007006E, kCannotMake = 0x80010137,
                        kWriteProtected = 0x80070013;
constexpr std::uint64_t kDriveError = 0xC0002F44, kCartridgeMemory = 0xC0002F4C;

std::vector<FaultRow> fault_rows() {
  std::vector<FaultRow> out;
  for (const std::uint8_t type : {0xE1, 0xE2})
    for (const bool sync : {false, true}) {
      // The session's first write of the cartridge memory, the record that
      // goes with the link of the descriptors, fails once before the
      // records are whole: on every medium the request fails, the volume
      // stays writable and the next Sync writes the file; a Sync names it
      // waiting.
      out.push_back({type, 0x8D, 1, 0, sync, kDriveFault, 0, sync ? Fate::Waits : Fate::Kept});
      // Its second write fails once after the file's data is on the disc:
      // the cartridge memory protects the volume; an update answers that
      // the file cannot be made, a Sync that the medium is protected.
      out.push_back({type, 0x8D, 1, 1, sync, sync ? kWriteProtected : kCannotMake, kCartridgeMemory, Fate::Unpaired});
      out.push_back({type, 0x35, -1, 1, sync, kDriveFault, kDriveError, Fate::Lost});
      // Every WRITE(10) fails: the file's data is held, the volume writable.
      out.push_back({type, 0x2A, -1, 0, sync, kOpenFailed, 0, sync ? Fate::Waits : Fate::Kept});
    }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Media, FaultOnAWaitingFile, ::testing::ValuesIn(fault_rows()), fault_row_name);

// A write the drive fails once while a Sync writes the packed session: the
// writer writes it again, and every file lies where its KelArchive told
// (the Sync and the unmount compare every extent); a new engine restores
// each file whole.
class OneFailedWriteInASync : public CutScenario, public ::testing::WithParamInterface<MediumSetup> {};

TEST_P(OneFailedWriteInASync, EveryFileLiesWhereItWasTold) {
  start_on_new_cartridge(GetParam());
  const auto file = [this](const std::string& name, int seed) {
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
    return archive_data(name, data, 1, 1);
  };
  ASSERT_TRUE(file("/s/a.bin", 1).ok);
  sync("SyncTime");
  for (int n = 2; n <= 4; ++n) ASSERT_TRUE(file("/s/f" + std::to_string(n) + ".bin", n).ok);
  kelsim::FaultRule rule = kelsim::command_fails(0x2A, kelsim::Sense{3, 0x0C, 0});
  rule.times = 1;
  const int id = sim_->drive().add_fault(rule);
  const EngineElement s = sync("SyncTime");
  EXPECT_EQ(sim_->drive().fault_fired(id), 1) << "the Sync wrote nothing";
  sim_->drive().remove_fault(id);
  EXPECT_EQ(s.name, "KelSync") << engine_->describe();
  EXPECT_EQ(told_places_hold(), 3u) << "the places of the three files the Sync wrote";
  EXPECT_EQ(sync("SyncTime").name, "KelSync");
  unmount();
  start_checked(true);
  for (const char* name : {"/s/a.bin", "/s/f2.bin", "/s/f3.bin", "/s/f4.bin"}) expect_restores_as(name, 1, 1);
  unmount();
}

INSTANTIATE_TEST_SUITE_P(Media, OneFailedWriteInASync,
                         ::testing::Values(MediumSetup{0xE1, "QMR-T300A", true}, MediumSetup{0xE2, "QMR-T300A", true}),
                         [](const ::testing::TestParamInfo<MediumSetup>& i) {
                           return medium_setup_name(i.param, false);
                         });

// Without packed writing an Archive is answered once its close recorded
// the file; the drive loses power at the close's write of the cartridge
// memory once the file's records are on the disc. The memory's fault
// protects the volume, but the change is done: the Archive answers
// KelArchive with the protection's words, and a new engine lists the file
// where it was told and restores it. Where the close finds the disc's write
// resources spent, its flush goes on to the next disc, the file's records
// first: the protection refuses the move, not the change.
struct CloseCutRow {
  const char* name;
  int opc_left;  // calibrations left on the disc (0: as made)
};
void PrintTo(const CloseCutRow& r, std::ostream* os) { *os << r.name; }

class CartridgeMemoryCutAtTheClose : public CutScenario, public ::testing::WithParamInterface<CloseCutRow> {};

TEST_P(CartridgeMemoryCutAtTheClose, TheArchiveAnswersItsFileWithTheProtection) {
  ScenarioOptions o;
  o.medium_type = 0xE1;
  o.product = "QMR-T300B";
  o.slots = 2;
  make_sim(o);
  dwords_ = {{"Packed Write Mode", 0u}};
  start_checked(true);
  ASSERT_TRUE(archive("/a.bin", 100000, 1, 1).ok) << engine_->describe();
  sync("SyncTime");
  unmount();
  if (GetParam().opc_left) {
    kelsim::Cartridge& k = cartridge();
    k.disc(0).opc_used = static_cast<std::uint16_t>(k.opc_count - GetParam().opc_left);
    ASSERT_EQ(0u, save_cartridge());
  }
  start_checked();
  kelsim::FaultRule cut = kelsim::power_cut_at(0x8D, 0);
  cut.skip = 1;
  cut.times = 1;
  const int rule = sim_->drive().add_fault(cut);
  const std::size_t mark = engine_->element_count();
  const auto b = archive("/b.bin", 681, 2, 1);
  ASSERT_EQ(sim_->drive().fault_fired(rule), 1) << "the power cut never came";
  EXPECT_TRUE(b.ok) << (b.last() ? b.last()->raw : b.error) << "\n" << engine_->describe();
  const std::vector<std::string> said = errors_since(mark);
  EXPECT_TRUE(std::any_of(said.begin(), said.end(), [](const std::string& m) {
    return m.rfind("The volume is write-protected after a drive fault until this engine ends (WriteProtectReason "
                   "0xC0002F4C", 0) == 0;
  })) << engine_->describe();
  EXPECT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"), 0xC0002F4Cu);
  const std::string told = b.last() ? extents_of(*b.last()) : std::string();
  // The protected volume takes no pair: the unmount says so, and a new
  // engine lists the file with the unknown pair (no packed writing).
  const std::vector<EngineElement> all = end_engine();
  EXPECT_TRUE(std::any_of(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end(), [](const EngineElement& e) {
    return e.name == "Error" && e.text.find("Unmount could not write the changes answered since the last Sync") == 0;
  }));
  start_checked();
  EXPECT_EQ(pairs("/"),
            (std::map<std::string, std::string>{{"a.bin", "1/1"}, {"b.bin", "4294967295/4294967295"}}));
  EXPECT_EQ(extents_of(dirent("b.bin")), told) << "told, and where it lies";
  expect_restores_as("/a.bin", 1, 1);
  expect_restores_as("/b.bin", 1, 1);
  unmount();
  expect_udfinfo_on_written_slots();
}

// 7 calibrations left: the writer takes the disc (it leaves one with 4),
// every flush goes on to the next (8).
INSTANTIATE_TEST_SUITE_P(Roads, CartridgeMemoryCutAtTheClose,
                         ::testing::Values(CloseCutRow{"CloseFlush", 0}, CloseCutRow{"MoveAtTheClose", 7}),
                         [](const ::testing::TestParamInfo<CloseCutRow>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e

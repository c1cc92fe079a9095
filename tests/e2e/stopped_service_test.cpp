// A Sync and the host service, through the real KelDriver with the default
// settings (packed writing on) on a blank one-disc cartridge: a stopped
// service is an outage, not a drive fault. A Sync sent while the service
// is stopped, or cut as its first WRITE(10) runs, fails with 0x8007045D
// and says nothing of room (the volume has plenty); it names the files as
// waiting, their data held, the volume stays writable and, once the
// service is back, the next Sync writes them. A drive that answers the
// Sync's writes with failures (with sense, or the host service with a
// status of its own) is a drive fault: the Sync names the archived files it
// lost, the failure write-protects the volume for the rest of the engine's
// run, and every later change is refused and says that the volume is
// write-protected, with the reason GetVolumeInfo reports and the README
// lists. A new engine writes again.
//
// Then one table of stops: the service stopped between Archives, in an
// Archive's fragments (the third, or the first of the first file after a
// Sync), just before and during a Sync (its first write cut, or run and
// unanswered, or once the packed session's data is on the disc), and
// before an unmount, with packed writing on and off, on
// E1h and E2h, and packed on F2h; and, packed, in the fragments of an
// Archive larger than the writer's buffer, with files waiting; and on F2h,
// packed and not, a Sync whose flush's first RESERVE WRITE ran unanswered. Each answer is the one the README's table
// of stops gives for it and says what happened (no loss, wait or want of
// room that is not so, no protection), the host goes on once the service is
// back, and a new engine lists every file with its pair where its
// KelArchive told.
// Last, a full volume write-protected by a drive fault refuses an Archive
// for the protection, not for room.
#include "scenario_support.h"
#include "support/readme_messages.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

namespace e2e {
namespace {

constexpr std::int32_t kDriveFaultCode = std::int32_t(0x8007045D);
const std::string kDriveFault = std::to_string(kDriveFaultCode);

std::string hex_code(std::uint64_t code) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08llX", static_cast<unsigned long long>(code));
  return b;
}

// The README's table of the reasons a volume is write-protected: a line
// "| 0xC0002F44 | ..." for each code.
bool readme_lists_reason(const std::string& code) {
  std::ifstream in(std::string(KEL_SOURCE_DIR) + "/README.md");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("| " + code + " |", 0) == 0) return true;
  return false;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return text;
}

// The helpers of every scenario here.
class ServiceScenario : public Scenario {
 protected:
  // A blank one-disc cartridge of 0x88000 blocks.
  void make_one_disc(std::uint8_t type = 0xE1, const char* product = "QMR-T300A") {
    ScenarioOptions o;
    o.medium_type = type;
    o.product = product;
    o.slots = 1;
    // F2h keeps 0x20000 clusters of 32 blocks of the last disc.
    o.disc_blocks = type == 0xF2 ? 0x40A000 : 0x88000;
    make_sim(o);
  }
  std::vector<EngineElement> try_sync() {
    return ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
  }
  // The texts of the "Error" and "Warning" messages of one request.
  std::vector<std::string> messages_of(std::uint64_t seq) {
    std::vector<std::string> out;
    for (const auto& e : engine_->elements())
      if ((e.name == "Error" || e.name == "Warning") && e.attribute("SequenceNumber") == std::to_string(seq))
        out.push_back(e.text);
    return out;
  }
  // The messages of one request that say the volume is write-protected.
  std::vector<std::string> protection_told(std::uint64_t seq) {
    std::vector<std::string> out;
    for (const std::string& m : messages_of(seq))
      if (m.rfind("The volume is write-protected", 0) == 0) out.push_back(m);
    return out;
  }
  // Each change a host may ask of a volume a drive fault protects (one
  // holding /e, /k/kept.bin) is refused and says the protection (`told`):
  // an Archive with 0x80010137 (into a folder of the volume or one it would
  // make), every other change with `other`.
  void expect_every_change_refused_for(const std::string& told, std::uint32_t other);
  // A Sync whose first command of `opcode` (a WRITE(10), or the
  // SYNCHRONIZE CACHE that puts the packed session's data on the disc) runs
  // on the drive; from its answer on, every command the engine sends finds
  // its connection to the service closed, as when the service stops then.
  // The Sync's answers.
  std::vector<EngineElement> sync_cut_after_its_first(std::uint8_t opcode);
  // A Sync whose first command of `opcode` (a WRITE(10); with
  // `main_thread`, of the engine's main thread, not its writer's) runs on
  // the drive and whose answer never comes: the service stops while the
  // drive holds it. The Sync's answers.
  std::vector<EngineElement> sync_with_its_first_unanswered(std::uint8_t opcode = 0x2A, bool main_thread = false);
};

std::vector<EngineElement> ServiceScenario::sync_cut_after_its_first(std::uint8_t opcode) {
  add_fault_at_next_command(opcode, kelsim::drop_connection());
  const std::vector<EngineElement> answers = try_sync();
  const int cut = stop_waiting_for_sync();
  EXPECT_GE(cut, 0) << "the Sync wrote nothing";
  if (cut >= 0) sim_->drive().remove_fault(cut);
  return answers;
}

std::vector<EngineElement> ServiceScenario::sync_with_its_first_unanswered(std::uint8_t opcode, bool main_thread) {
  kelsim::FaultRule hold = kelsim::delay_answer(24ull * 3600 * 1000, opcode);
  hold.times = 1;
  if (main_thread) hold.sender = static_cast<std::uint64_t>(engine_->pid());
  const int rule = sim_->drive().add_fault(hold);
  std::vector<EngineElement> answers;
  const bool held = stop_service_at_hold([&] { answers = try_sync(); });
  sim_->drive().remove_fault(rule);
  EXPECT_TRUE(held) << "the Sync sent no command " << hex_code(opcode);
  if (!held) sim_->service().stop();
  return answers;
}

class StoppedService : public ServiceScenario {
 protected:
  // The engine's defaults.
  void SetUp() override {
    make_one_disc();
    start_checked(true);
  }
  // /e made, /k/kept.bin archived and synced, then /a/one.bin and
  // /a/two.bin archived: they wait in the packed session.
  void archive_files_after_a_sync() {
    mkdir("/e");
    archive_file("/k/kept.bin", 100000, 1);
    sync("SyncTime");
    archive_file("/a/one.bin", 300000, 2);
    archive_file("/a/two.bin", 300000, 3);
  }
  // The files a request's messages name lost and waiting; none of them
  // blames room.
  struct Named {
    std::set<std::string> lost, waiting;
  };
  Named named_by(std::uint64_t seq) {
    Named out;
    for (const std::string& m : messages_of(seq)) {
      EXPECT_EQ(lower(m).find("room"), std::string::npos) << "a drive that is gone is no want of room: " << m;
      const std::string lost = "Archived file lost, archive it again: ";
      if (m.rfind(lost, 0) == 0) out.lost.insert(m.substr(lost.size()));
      const std::string held = "Archived file waits to be written by the next Sync: ";
      if (m.rfind(held, 0) == 0) out.waiting.insert(m.substr(held.size()));
    }
    return out;
  }
  // The files a failed Sync kept waiting: the volume takes writes, the next
  // Sync writes them with the rest, and a new engine lists and restores
  // every file.
  void expect_the_waiting_files_written_by_the_next_sync() {
    EXPECT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"), 0u);
    EXPECT_EQ(sync("SyncTime").name, "KelSync");
    EXPECT_TRUE(protection_told(last_sequence()).empty());
    unmount();
    start_checked(true);
    EXPECT_EQ(listing("/a"), (std::set<std::string>{"one.bin", "two.bin"}));
    expect_new_file_and_every_file_after_a_new_mount("/a/again.bin", 300000, 6);
  }
  // A Sync the outage failed (its answers `failed`): 0x8007045D, the two
  // files named waiting and none lost, no protection; once the service is
  // back the next Sync writes them.
  void expect_the_files_kept_waiting_and_written_once_back(const std::vector<EngineElement>& failed) {
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back().name, "HRESULT") << failed.back().raw;
    EXPECT_EQ(failed.back().attribute("HRESULT"), kDriveFault) << failed.back().raw;
    const Named named = named_by(last_sequence());
    EXPECT_EQ(named.waiting, (std::set<std::string>{"/a/one.bin", "/a/two.bin"})) << engine_->describe();
    EXPECT_EQ(named.lost, std::set<std::string>{});
    EXPECT_TRUE(protection_told(last_sequence()).empty()) << engine_->describe();
    restart_service();
    expect_the_waiting_files_written_by_the_next_sync();
  }
};

void ServiceScenario::expect_every_change_refused_for(const std::string& told, std::uint32_t other) {
  const Attributes at = {{"KernelInterface", "0"}, {"BlockNumber", "0"}};
  auto with = [&](Attributes a) {
    a.insert(a.end(), at.begin(), at.end());
    return a;
  };
  const struct {
    const char* what;
    std::function<std::vector<EngineElement>()> ask;
    std::uint32_t hresult;
  } changes[] = {
      {"Sync", [&] { return try_sync(); }, other},
      {"Archive into a folder of the volume", [&] { return try_archive_file("/k/new.bin", 100000, 4).answers; },
       0x80010137},
      {"Archive into a new folder", [&] { return try_archive_file("/n/new.bin", 100000, 5).answers; }, 0x80010137},
      {"CreateDirectory", [&] { return ask("CreateDirectory", with({{"Name", "/d"}})); }, other},
      {"Rename",
       [&] {
         return ask("Rename", with({{"Name", "/k/kept.bin"},
                                    {"NewName", "/k/renamed.bin"},
                                    {"OldGeneration", "0"},
                                    {"OldVersion", "0"},
                                    {"NewGeneration", "1"},
                                    {"NewVersion", "1"}}));
       },
       other},
      {"Delete", [&] { return ask("Delete", with({{"Name", "/k/kept.bin"}, {"Generation", "0"}, {"Version", "0"}})); },
       other},
      {"RenameDirectory", [&] { return ask("RenameDirectory", with({{"Name", "/e"}, {"NewName", "/f"}})); },
       other},
      {"DeleteDirectory", [&] { return ask("DeleteDirectory", with({{"Name", "/e"}})); }, other},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    const auto answers = c.ask();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().name, "HRESULT") << answers.back().raw;
    EXPECT_EQ(answers.back().attribute("HRESULT"), std::to_string(std::int32_t(c.hresult))) << answers.back().raw;
    const auto said = protection_told(last_sequence());
    ASSERT_EQ(said.size(), 1u) << engine_->describe();
    EXPECT_EQ(said[0].rfind(told, 0), 0u) << said[0];
  }
  archived_.erase("/k/new.bin");
  archived_.erase("/n/new.bin");
}

TEST_F(StoppedService, ASyncWithoutTheServiceBlamesNoRoomAndKeepsTheFilesWaiting) {
  archive_files_after_a_sync();
  sim_->service().stop();
  const auto failed = try_sync();
  expect_the_files_kept_waiting_and_written_once_back(failed);
}

TEST_F(StoppedService, ASyncCutAtItsFirstWriteKeepsTheFilesWaitingAndTheNextSyncWritesThem) {
  archive_files_after_a_sync();
  const auto failed = sync_cut_after_its_first(0x2A);
  expect_the_files_kept_waiting_and_written_once_back(failed);
}

// Without packed writing a Sync writes only the volume's own records: a
// drive that answers every write with a failure write-protects the volume
// (0xC0002F44) for the rest of the engine's run. The failure is the drive's
// answer whether the drive answered it with sense (a medium error) or the
// host service with a status of its own for the command (no such device,
// as its Win32 code or as the NTSTATUS that maps to it): the command
// reached the service, which answered. Such a status is said once, in the
// service's words, as the Sync's "Error" (later ones go to the trace), and
// never as a stopped service.
struct SyncWriteFault {
  const char* name;
  kelsim::FaultRule rule;
  const char* words;  // the "Error" said of the Sync's failed transfers (none: a sense)
};

const SyncWriteFault kSyncWriteFaults[] = {
    {"MediumError", kelsim::write_error(0, 0xFFFFFFFFu), nullptr},
    {"NoSuchDeviceStatus", kelsim::transport_status(2, 0x2A),
     "SCSI transfer: the host service answered opcode 2A with error 2"},
    {"NoSuchDeviceNtStatus", kelsim::transport_status(static_cast<std::int32_t>(0xC000000Eu), 0x2A),
     "SCSI transfer: the host service answered opcode 2A with error 2"},
};

class DriveFaultSync : public ServiceScenario, public ::testing::WithParamInterface<int> {
 protected:
  const SyncWriteFault& fault() const { return kSyncWriteFaults[GetParam()]; }
  // The request's words of its transfers: each "Error" and "Trace" that
  // begins "SCSI transfer".
  void expect_transfer_words(std::uint64_t seq) const {
    int errors = 0;
    for (const auto& e : engine_->elements()) {
      if (e.attribute("SequenceNumber") != std::to_string(seq) || (e.name != "Error" && e.name != "Trace")) continue;
      EXPECT_EQ(e.text.find("no host service"), std::string::npos) << "the service answered: " << e.text;
      if (e.text.rfind("SCSI transfer", 0) != 0) continue;
      if (fault().words) {
        EXPECT_EQ(e.text, fault().words);
      }
      if (e.name == "Error") ++errors;
    }
    EXPECT_EQ(errors, fault().words ? 1 : 0) << engine_->describe();
  }
};

TEST_P(DriveFaultSync, ADriveThatFailsASyncsWritesProtectsAndEveryLaterChangeNamesTheProtection) {
  make_one_disc();
  dwords_ = {{"Packed Write Mode", 0u}};
  start_checked(true);
  mkdir("/e");
  archive_file("/k/kept.bin", 100000, 1);
  sync("SyncTime");
  mkdir("/m");
  const int rule = sim_->drive().add_fault(fault().rule);
  const auto failed = try_sync();
  sim_->drive().remove_fault(rule);
  const std::uint64_t failed_seq = last_sequence();
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().name, "HRESULT") << failed.back().raw;
  expect_transfer_words(failed_seq);
  const EngineElement info = ask_one("GetVolumeInfo", "KelVolume");
  EXPECT_EQ(number(info, "WriteProtectReason"), 0xC0002F44u) << info.raw;
  const std::string code = hex_code(number(info, "WriteProtectReason"));
  EXPECT_TRUE(readme_lists_reason(code)) << code << " is not in the README's table of reasons";
  const std::string told = "The volume is write-protected after a drive fault until this engine ends (WriteProtectReason " +
                           code + ": ";
  // The failed Sync left the volume so: its answer says it too.
  const auto said_first = protection_told(failed_seq);
  ASSERT_EQ(said_first.size(), 1u) << engine_->describe();
  EXPECT_EQ(said_first[0].rfind(told, 0), 0u) << said_first[0];
  expect_every_change_refused_for(told, 0x80070013);
  unmount();
  // A new engine writes again and keeps what the last good Sync wrote.
  start_checked(true);
  EXPECT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"), 0u);
  EXPECT_EQ(listing("/"), (std::set<std::string>{"e", "k"}));
  expect_new_file_and_every_file_after_a_new_mount("/a/again.bin", 300000, 6);
}

INSTANTIATE_TEST_SUITE_P(Faults, DriveFaultSync, ::testing::Range(0, static_cast<int>(std::size(kSyncWriteFaults))),
                         [](const auto& i) { return std::string(kSyncWriteFaults[i.param].name); });

// A request says each fault it met, from its own commands' results: a
// packed Sync whose writer's SYNCHRONIZE CACHE loses its connection once
// (the writer reads back and sends it again: an outage the Sync gets over)
// and whose main thread's writes the service then answers with a status of
// its own (a drive fault) fails, and says both in the service's words, each
// once, with the protection the drive fault set.
TEST_F(ServiceScenario, AnOutageTheSyncGotOverAndADriveFaultAfterItAreEachSaidOnce) {
  make_one_disc();
  dwords_ = {{"Packed Write Mode", 1u}};
  start_checked(true);
  archive_file("/k/kept.bin", 100000, 1);
  sync("SyncTime");
  archive_file("/w/one.bin", 200000, 2);
  archive_file("/w/two.bin", 300000, 3);
  const auto main_thread = static_cast<std::uint64_t>(engine_->pid());
  kelsim::FaultRule drop = kelsim::drop_connection(0x35);
  drop.times = 1;
  drop.sender = main_thread;
  drop.other_senders = true;
  kelsim::FaultRule refuse = kelsim::transport_status(2, 0x2A);
  refuse.sender = main_thread;
  const int dropped = sim_->drive().add_fault(drop);
  const int refused = sim_->drive().add_fault(refuse);
  const auto failed = try_sync();
  const std::uint64_t seq = last_sequence();
  EXPECT_EQ(sim_->drive().fault_fired(dropped), 1) << "the writer's sync met no drop";
  EXPECT_GT(sim_->drive().fault_fired(refused), 0) << "the Sync's own writes met no status";
  sim_->drive().remove_fault(refused);
  sim_->drive().remove_fault(dropped);
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().name, "HRESULT") << failed.back().raw;
  std::map<std::string, int> said;
  for (const std::string& m : messages_of(seq))
    if (m.rfind("SCSI transfer", 0) == 0) ++said[m];
  const std::map<std::string, int> each_once{{"SCSI transfer failed: opcode 35, error 109", 1},
                                             {"SCSI transfer: the host service answered opcode 2A with error 2", 1}};
  EXPECT_EQ(said, each_once) << engine_->describe();
  const auto told = protection_told(seq);
  ASSERT_EQ(told.size(), 1u) << engine_->describe();
  EXPECT_EQ(told[0].rfind("The volume is write-protected after a drive fault until this engine ends "
                          "(WriteProtectReason 0xC0002F44: ", 0), 0u) << told[0];
}

// A Sync whose last write of the cartridge memory, after its flush, meets
// a power cut has saved everything: it answers KelSync, and says in that
// answer the protection the drive fault set, as the same cut at its first
// write of the memory does in its failure.
class MemoryWriteCutSync : public ServiceScenario, public ::testing::WithParamInterface<MediumSetup> {
 protected:
  std::uint8_t write_attribute() const { return std::string(GetParam().product) == "QMR-T400A" ? 0xDB : 0x8D; }
  // A new cartridge, a file synced and one answered; then the Sync, cut
  // before its write of the memory number `cut` (none: no cut). The
  // Sync's answers; its writes of the memory to *writes.
  std::vector<EngineElement> sync_cut_at(std::optional<int> cut, int* writes) {
    make_one_disc(GetParam().type, GetParam().product);
    dwords_ = {{"Packed Write Mode", GetParam().packed ? 1u : 0u}};
    start_checked(true);
    archive_file("/k/kept.bin", 100000, 1);
    sync("SyncTime");
    archive_file("/k/new.bin", 200000, 2);
    int rule = -1;
    if (cut) {
      kelsim::FaultRule power = kelsim::power_cut_at(write_attribute(), 0);
      power.skip = *cut;
      power.times = 1;
      settle();
      rule = sim_->drive().add_fault(power);
    }
    auto answers = try_sync();
    *writes = 0;
    for (const TranscriptEntry& e : commands_of(sim_->service().transcript(), last_sequence()))
      *writes += !e.is_notice() && e.opcode() == write_attribute();
    if (cut) {
      EXPECT_EQ(sim_->drive().fault_fired(rule), 1) << "the Sync wrote the memory fewer than " << *cut + 1 << " times";
    }
    return answers;
  }
};

TEST_P(MemoryWriteCutSync, ASyncWhoseMemoryWriteFailsAfterItsFlushSaysTheProtectionInItsAnswer) {
  int writes = 0;
  sync_cut_at(std::nullopt, &writes);
  ASSERT_GT(writes, 0) << "the Sync wrote no cartridge memory";
  kill_engine();
  const auto answers = sync_cut_at(writes - 1, &writes);
  const std::uint64_t seq = last_sequence();
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().name, "KelSync") << answers.back().raw;
  const auto told = protection_told(seq);
  ASSERT_EQ(told.size(), 1u) << engine_->describe();
  const std::string words = "The volume is write-protected after a drive fault until this engine ends "
                            "(WriteProtectReason 0xC0002F4C: ";
  EXPECT_EQ(told[0].rfind(words, 0), 0u) << told[0];
  EXPECT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"), 0xC0002F4Cu);
  kill_engine();
}

INSTANTIATE_TEST_SUITE_P(Media, MemoryWriteCutSync,
                         ::testing::Values(MediumSetup{0xE1, "QMR-T300A", true}, MediumSetup{0xE1, "QMR-T300A", false},
                                           MediumSetup{0xE2, "QMR-T300A", true}, MediumSetup{0xE2, "QMR-T300A", false},
                                           MediumSetup{0xF2, "QMR-T400A", true}, MediumSetup{0xF2, "QMR-T400A", false}),
                         medium_setup_test_name);

// ---------------------------------------------------------------- one table of stops

// Where the host service stops, once two files are synced and three more
// answered.
enum class StopAt {
  BetweenArchives,  // before a sixth Archive
  BeforeSync,       // before the Sync
  DuringSync,       // once the Sync's first WRITE(10) ran on the drive and was answered
  WriteUnanswered,  // once the Sync's first WRITE(10) ran on the drive, before its answer
  // Once the first RESERVE WRITE (D2h) of the Sync's flush (the engine's
  // main thread) ran on the drive, before its answer: F2h media reserve
  // each range before they write it.
  ReserveUnanswered,
  SessionOnDisc,    // once the Sync's first good SYNCHRONIZE CACHE (the packed session's data) was answered
  BeforeUnmount,    // before UnmountVolume
  SyncedUnmount,    // before UnmountVolume, once a Sync wrote the three
  ThirdFragment,    // in a sixth Archive, as its third fragment is handed over
  FirstFragment,    // once a Sync wrote the three, in a sixth Archive as its first fragment is handed over
  // With the writer's buffers of 1 MiB ("Write Buffer MB" 1), the fifth
  // file of one byte and a sixth of 3 MiB, larger than a buffer: in the
  // sixth Archive as its third, or its fortieth, fragment of 64 KiB is
  // handed over (the session's data then passes the first buffer, or the
  // whole ring).
  BigThirdFragment,
  BigFortiethFragment,
};

constexpr StopAt kEveryStop[] = {
    StopAt::BetweenArchives, StopAt::BeforeSync,    StopAt::DuringSync,    StopAt::WriteUnanswered,
    StopAt::ReserveUnanswered, StopAt::SessionOnDisc, StopAt::BeforeUnmount, StopAt::SyncedUnmount,
    StopAt::ThirdFragment,   StopAt::FirstFragment, StopAt::BigThirdFragment, StopAt::BigFortiethFragment};

bool big_file(StopAt s) { return s == StopAt::BigThirdFragment || s == StopAt::BigFortiethFragment; }

const char* stop_name(StopAt s) {
  switch (s) {
    case StopAt::BetweenArchives: return "BetweenArchives";
    case StopAt::BeforeSync: return "BeforeSync";
    case StopAt::DuringSync: return "DuringSync";
    case StopAt::WriteUnanswered: return "WriteUnanswered";
    case StopAt::ReserveUnanswered: return "ReserveUnanswered";
    case StopAt::SessionOnDisc: return "SessionOnDisc";
    case StopAt::BeforeUnmount: return "BeforeUnmount";
    case StopAt::SyncedUnmount: return "SyncedUnmount";
    case StopAt::ThirdFragment: return "ThirdFragment";
    case StopAt::FirstFragment: return "FirstFragment";
    case StopAt::BigThirdFragment: return "BigThirdFragment";
    case StopAt::BigFortiethFragment: return "BigFortiethFragment";
  }
  return "?";
}

using StopParam = std::tuple<MediumSetup, StopAt>;

// What the README's row for a stop promises, read from its terms (its
// codes, the names in backquotes, its figures), not from its prose.
struct RowSays {
  std::string row;          // the row's first cell
  std::string code;         // the HRESULT of the answer ("0x8007045D"), or
  std::string element;      // the answer's element ("KelSuccess")
  bool shutdown = false;    // then `Shutdown`
  bool errors_said = false;  // "Error" messages say what was not written
  bool lost = false;        // files are named lost (with packed writing)
  std::string waiting;      // the message that names a file waiting (`...: PATH`), if any
  int protection = -1;      // the `WriteProtectReason` the row gives (-1: none)
  bool free_told = false;   // the row tells `FreeBlocks`
  bool next_sync = false;   // once the service is back, the next Sync answers `KelSync`
  bool pairs_lost = false;  // a new engine lists files with the pair 4294967295 (or not at all)
};

// The texts a cell puts in backquotes, in order.
std::vector<std::string> quoted(const std::string& cell) {
  std::vector<std::string> out;
  for (std::size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at + 1)) {
    const std::size_t end = cell.find('`', at + 1);
    if (end == std::string::npos) break;
    out.push_back(cell.substr(at + 1, end - at - 1));
    at = end;
  }
  return out;
}

bool quotes(const std::string& cell, const std::string& name) {
  const auto q = quoted(cell);
  return std::find(q.begin(), q.end(), name) != q.end();
}

// Whether a cell names a loss: "lost" in a clause (from the last ';', ':'
// or '.' before it) that does not deny it ("none", "no ").
bool names_a_loss(const std::string& cell) {
  for (std::size_t at = cell.find("lost"); at != std::string::npos; at = cell.find("lost", at + 1)) {
    const std::size_t from = cell.find_last_of(";:.", at);
    const std::string clause = cell.substr(from == std::string::npos ? 0 : from + 1, at - (from == std::string::npos ? 0 : from + 1));
    if (clause.find("none") == std::string::npos && clause.find("no ") == std::string::npos) return true;
  }
  return false;
}

// The number a cell gives after `name` (-1: the cell names none).
int figure_after(const std::string& cell, const std::string& name) {
  const std::size_t at = cell.find("`" + name + "`");
  if (at == std::string::npos) return -1;
  const std::size_t digit = cell.find_first_of("0123456789", at + name.size() + 2);
  return digit == std::string::npos ? -1 : std::atoi(cell.c_str() + digit);
}

struct ReadmeStop {
  std::string stopped, answer, after;
};

RowSays read_row(const ReadmeStop& r) {
  RowSays s;
  s.row = r.stopped;
  const std::size_t hex = r.answer.find("0x8007");
  if (hex != std::string::npos) s.code = r.answer.substr(hex, 10);
  const auto terms = quoted(r.answer);
  if (s.code.empty() && !terms.empty()) s.element = terms.front();
  s.shutdown = quotes(r.answer, "Shutdown");
  s.errors_said = r.answer.find("\"Error\"") != std::string::npos;
  s.lost = names_a_loss(r.answer);
  for (const std::string& t : terms)
    if (t.size() > 6 && t.compare(t.size() - 6, 6, ": PATH") == 0) s.waiting = t.substr(0, t.size() - 4);
  s.protection = figure_after(r.answer, "WriteProtectReason");
  s.free_told = quotes(r.answer, "FreeBlocks");
  s.next_sync = quotes(r.after, "KelSync");
  s.pairs_lost = r.after.find("4294967295") != std::string::npos;
  return s;
}

// The README row a stop of this table is: its first cell, whole.
const char* readme_row_of(StopAt s) {
  if (s == StopAt::BeforeUnmount) return "before or during `UnmountVolume`, files answered since the last `KelSync`";
  if (s == StopAt::SyncedUnmount) return "before `UnmountVolume`, nothing answered since the last `KelSync`";
  return kOutageRow;
}

// The README's row for a stop; a failure when the table has none.
RowSays readme_says(StopAt s) {
  const std::vector<std::string> row = readme_stop_row(readme_row_of(s));
  return read_row({row[0], row[1], row[2]});
}

const std::string kLostPrefix = "Archived file lost, archive it again: ";
const std::string kUnmountNotWritten = "Unmount could not write the changes answered since the last Sync (error ";

// What the messages of a failed request named.
struct Told {
  std::set<std::string> lost, waiting;
  bool unmount_not_written = false;
  // The error a packed session's end named: the request answers it.
  unsigned session_error = 0;
  // Whether the count of waiting files said the session could not end.
  bool could_not_end = false;
  // Every "Error" message of the request.
  std::vector<std::string> errors;
};

struct HostFiles;

class StoppedServiceTable : public ServiceScenario, public ::testing::WithParamInterface<StopParam> {
 protected:
  void SetUp() override {
    make_one_disc(medium().type, medium().product);
    dwords_ = {{"Packed Write Mode", medium().packed ? 1u : 0u}};
    if (big_file(stop())) dwords_.push_back({"Write Buffer MB", 1u});
    start_checked(true);
  }
  const MediumSetup& medium() const { return std::get<0>(GetParam()); }
  StopAt stop() const { return std::get<1>(GetParam()); }

  // File n: its name, bytes of its own (300,000; with a big sixth file the
  // fifth holds one byte and the sixth 3 MiB) and the pair (n, n + 100).
  static std::string file(int n) { return "/s/f" + std::to_string(n) + ".bin"; }
  std::size_t bytes_of(int n) const {
    if (big_file(stop()) && n == 5) return 1;
    if (big_file(stop()) && n == 6) return 3u << 20;
    return 300000;
  }
  // With `stop_after` pieces of 64 KiB handed over, the service stops
  // while the engine takes the last of them.
  kelsim::ExchangeResult archive_n(int n, int stop_after = 0) {
    std::string data(bytes_of(n), '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + n * 7 + i / 4096) & 0xFF);
    std::function<void(std::uint64_t)> stop;
    if (stop_after > 0)
      stop = [this, at = std::uint64_t(stop_after) * 65536](std::uint64_t moved) {
        if (moved == at) sim_->service().stop();
      };
    const auto r = archive_data(file(n), data, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n + 100),
                                stop_after > 0 ? 65536u : 1u << 20, std::move(stop));
    if (!r.ok) archived_.erase(file(n));
    if (r.ok && r.last()) answered_[n] = *r.last();
    return r;
  }
  void expect_archived(int n) {
    const auto r = archive_n(n);
    EXPECT_TRUE(r.ok) << file(n) << ": " << (r.last() ? r.last()->raw : r.error) << "\n" << engine_->describe();
  }
  // The row's request with the service stopped at its point; its answers.
  std::vector<EngineElement> request_with_service_stopped();
  // The request's messages: none blames room; a loss or a wait is named only
  // with the files it names.
  Told judge_messages(std::uint64_t seq);
  // UnmountVolume answered "Shutdown" and the engine ended with 0: the
  // answer before "Shutdown", and what its messages named.
  EngineElement unmount_told(Told* told);
  // A new engine lists exactly `files` in "/s", each with its pair, and
  // restores each whole.
  void expect_listed_with_pairs(const std::set<int>& files);
  // The files named lost are archived again.
  void lose_named(const std::set<std::string>& names, HostFiles* files);
  // After an unmount that wrote nothing: what the host archives again, with
  // a new engine.
  void after_failed_unmount(HostFiles* files);
  // What the row's request names, by where the service stopped: a packed
  // session's end fails with 1117 in a Sync or an unmount the service left;
  // before or during a Sync it keeps the three files answered since the
  // last Sync waiting; before an unmount, the engine's last end, it loses
  // them; an unmount that cannot reach the disc says it did not write the
  // changes.
  void expect_told_as_the_row_says(const Told& told) const;
  // The blocks the stop took off the room: on a write-once disc, those it
  // holds now past where it took its next block `before` that no answered
  // file's data or parity takes (each lies where its KelArchive told, its
  // parity after its data), in whole recording units.
  std::uint64_t taken_by_the_stop(const CartridgeView& before) const;
  // Each file's last KelArchive.
  std::map<int, EngineElement> answered_;
};

std::vector<EngineElement> StoppedServiceTable::request_with_service_stopped() {
  if (stop() == StopAt::DuringSync) return sync_cut_after_its_first(0x2A);
  if (stop() == StopAt::SessionOnDisc) return sync_cut_after_its_first(0x35);
  if (stop() == StopAt::WriteUnanswered) return sync_with_its_first_unanswered();
  if (stop() == StopAt::ReserveUnanswered) return sync_with_its_first_unanswered(0xD2, true);
  if (stop() == StopAt::SyncedUnmount) sync("SyncTime");
  if (stop() == StopAt::ThirdFragment) return archive_n(6, 3).answers;
  if (stop() == StopAt::FirstFragment) return archive_n(6, 1).answers;
  if (stop() == StopAt::BigThirdFragment) return archive_n(6, 3).answers;
  if (stop() == StopAt::BigFortiethFragment) return archive_n(6, 40).answers;
  // The rest stop the service before the request.
  sim_->service().stop();
  if (stop() == StopAt::BetweenArchives) return archive_n(6).answers;
  if (stop() == StopAt::BeforeSync) return try_sync();
  settle();
  return engine_->request(kelsim::request_line(++sequence_, "UnmountVolume"),
                          [](const EngineElement& e) { return e.name == "Shutdown"; });
}

void StoppedServiceTable::expect_told_as_the_row_says(const Told& told) const {
  const RowSays row = readme_says(stop());
  const bool packed = medium().packed;
  const bool in_sync = stop() == StopAt::BeforeSync || stop() == StopAt::DuringSync ||
                       stop() == StopAt::WriteUnanswered || stop() == StopAt::ReserveUnanswered ||
                       stop() == StopAt::SessionOnDisc;
  const bool ends_session = packed && (in_sync || stop() == StopAt::BeforeUnmount);
  // Every file answered since the last KelSync is named, packed or not.
  const bool kept = in_sync && !row.waiting.empty();
  const bool lost = row.lost;
  const std::set<std::string> three{file(3), file(4), file(5)}, none;
  EXPECT_EQ(told.session_error, ends_session ? 1117u : 0u) << engine_->describe();
  EXPECT_EQ(told.waiting, kept ? three : none) << row.row;
  EXPECT_EQ(told.lost, lost ? three : none) << row.row;
  EXPECT_EQ(told.unmount_not_written, row.errors_said) << row.row;
  // The session ended, its data on the disc: only what records the files
  // was cut.
  if (stop() == StopAt::SessionOnDisc) {
    EXPECT_FALSE(told.could_not_end) << "an ended session said it could not end";
  }
}

Told StoppedServiceTable::judge_messages(std::uint64_t seq) {
  static const std::vector<readme_messages::Row> listed =
      readme_messages::rows(readme_messages::file_text(std::string(KEL_SOURCE_DIR) + "/README.md"));
  Told told;
  // The words that name a waiting file are the README row's.
  const std::string waiting = readme_says(stop()).waiting;
  for (const auto& e : engine_->elements())
    if (e.name == "Error" && e.attribute("SequenceNumber") == std::to_string(seq)) {
      told.errors.push_back(e.text);
      EXPECT_NE(readme_messages::listed_row(listed, readme_messages::said_of(e.text)), nullptr)
          << "request " << seq << " said an Error the README's Messages tables do not list: " << e.text;
    }
  const std::vector<std::string> messages = messages_of(seq);
  for (const std::string& m : messages) {
    EXPECT_EQ(lower(m).find("room"), std::string::npos) << "a drive that is gone is no want of room: " << m;
    if (m.rfind(kLostPrefix, 0) == 0) told.lost.insert(m.substr(kLostPrefix.size()));
    if (!waiting.empty() && m.rfind(waiting, 0) == 0) told.waiting.insert(m.substr(waiting.size()));
    if (m.rfind(kUnmountNotWritten, 0) == 0) told.unmount_not_written = true;
    unsigned code = 0;
    if (std::sscanf(m.c_str(), "The packed session ended with error %u:", &code) == 1 ||
        (told.could_not_end = std::sscanf(m.c_str(), "The packed session could not end (error %u)", &code) == 1) ||
        std::sscanf(m.c_str(), "The files of the packed session were not recorded (error %u)", &code) == 1)
      told.session_error = code;
  }
  for (const std::string& m : messages) {
    const std::string text = lower(m);
    EXPECT_TRUE(!told.lost.empty() || text.find("lost") == std::string::npos) << "nothing was lost: " << m;
    EXPECT_TRUE(!told.waiting.empty() || text.find("wait") == std::string::npos) << "nothing waits: " << m;
  }
  return told;
}

EngineElement StoppedServiceTable::unmount_told(Told* told) {
  const auto answers = send_unmount();
  *told = judge_messages(sequence_);
  EXPECT_EQ(engine_->wait_exit(), 0) << engine_->describe();
  EngineElement answer;
  if (answers.size() >= 2 && answers.back().name == "Shutdown") answer = answers[answers.size() - 2];
  else ADD_FAILURE() << "UnmountVolume ended without \"Shutdown\"\n" << engine_->describe();
  engine_.reset();
  return answer;
}

std::uint64_t StoppedServiceTable::taken_by_the_stop(const CartridgeView& before) const {
  if (!before.write_once) return 0;
  const std::uint64_t unit = medium().type == 0xF2 ? 128 : 32;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> files;  // [first, end) of each file's data and parity
  for (const auto& [n, e] : answered_) {
    std::uint64_t first = UINT64_MAX;
    for (std::uint64_t i = 0; i < number(e, "SpaceEntries.Count"); ++i)
      first = std::min(first, number(e, "SpaceEntries." + std::to_string(i) + ".BlockNumber"));
    if (first != UINT64_MAX) files.push_back({first, first + stated_cost(bytes_of(n), unit) - 4});
  }
  std::uint64_t blocks = 0;
  const std::uint64_t now = view_of(sim_->drive()).used_blocks(0);
  for (std::uint64_t b = before.used_blocks(0); b < now; ++b)
    blocks += std::none_of(files.begin(), files.end(), [b](const auto& f) { return b >= f.first && b < f.second; });
  return (blocks + unit - 1) / unit * unit;
}

void StoppedServiceTable::expect_listed_with_pairs(const std::set<int>& files) {
  start_checked(true);
  std::map<std::string, std::string> listed, expected, places, told;
  for (const EngineElement& e : ask("ReadDirectory", {{"Name", "/s"}}))
    if (const std::string name = kelsim::unescape_name(e.attribute("ObjectName")); !name.empty()) {
      listed[name] = e.attribute("Generation") + "/" + e.attribute("Version");
      places[name] = e.attribute("SpaceEntries.0.BlockNumber");
    }
  for (int n : files) {
    expected["f" + std::to_string(n) + ".bin"] = std::to_string(n) + "/" + std::to_string(n + 100);
    told["f" + std::to_string(n) + ".bin"] = answered_[n].attribute("SpaceEntries.0.BlockNumber");
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(places, told) << "each file lies where its KelArchive told";
  for (int n : files) expect_restores_as(file(n), static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n + 100));
  unmount();
}

// The files the host counts as archived, and those it archives again.
struct HostFiles {
  std::set<int> kept, again;
  // Files named lost (or not written) go from kept to again.
  void lose(int n) {
    kept.erase(n);
    again.insert(n);
  }
};

void StoppedServiceTable::lose_named(const std::set<std::string>& names, HostFiles* files) {
  for (int n = 1; n <= 6; ++n)
    if (names.count(file(n))) {
      EXPECT_GE(n, 3) << file(n) << " was synced before the service stopped";
      files->lose(n);
    }
}

void StoppedServiceTable::after_failed_unmount(HostFiles* files) {
  // The disc still reads; the host archives again what it answered since
  // the last Sync.
  expect_udfinfo_on_written_slots();
  for (int n : {3, 4, 5}) files->lose(n);
  start_checked(true);
  std::map<std::string, std::string> listed, expected{{"f1.bin", "1/101"}, {"f2.bin", "2/102"}};
  for (const EngineElement& e : ask("ReadDirectory", {{"Name", "/s"}}))
    if (const std::string name = kelsim::unescape_name(e.attribute("ObjectName")); !name.empty())
      listed[name] = e.attribute("Generation") + "/" + e.attribute("Version");
  if (!medium().packed)
    for (int n : {3, 4, 5}) expected["f" + std::to_string(n) + ".bin"] = "4294967295/4294967295";
  EXPECT_EQ(listed, expected);
}

// The row's answer and next steps are those the README's table of stops
// gives for it, read from its words.
TEST_P(StoppedServiceTable, TheAnswerSaysWhatHappenedAndTheHostGoesOnOnceTheServiceIsBack) {
  const RowSays row = readme_says(stop());
  ASSERT_TRUE(!row.code.empty() || !row.element.empty()) << "the README's row tells no answer: " << row.row;
  for (int n : {1, 2}) expect_archived(n);
  sync("SyncTime");
  for (int n : {3, 4, 5}) expect_archived(n);
  ASSERT_FALSE(HasFailure());
  HostFiles files{{1, 2, 3, 4, 5}, {}};
  if (stop() == StopAt::BetweenArchives || stop() == StopAt::ThirdFragment || stop() == StopAt::FirstFragment ||
      big_file(stop()))
    files.again.insert(6);
  if (stop() == StopAt::FirstFragment) sync("SyncTime");
  const std::uint64_t free_before = number(ask_one("GetVolumeInfo", "KelVolume"), "FreeBlocks");
  const CartridgeView disc_before = view_of(sim_->drive());
  const std::vector<EngineElement> answers = request_with_service_stopped();
  const std::uint64_t seq = last_sequence();
  ASSERT_NO_FATAL_FAILURE(restart_service());
  const bool unmounted = stop() == StopAt::BeforeUnmount || stop() == StopAt::SyncedUnmount;
  ASSERT_GE(answers.size(), unmounted ? 2u : 1u) << engine_->describe();
  const EngineElement& answer = answers[answers.size() - (unmounted ? 2 : 1)];
  const Told told = judge_messages(seq);
  expect_told_as_the_row_says(told);
  if (!row.code.empty()) {
    EXPECT_EQ(answer.name, "HRESULT") << row.row << "\n" << answer.raw << "\n" << engine_->describe();
    const auto hr = static_cast<std::uint32_t>(std::strtoll(answer.attribute("HRESULT").c_str(), nullptr, 10));
    EXPECT_EQ(hex_code(hr), row.code)
        << row.row << "\n" << answer.raw << "\n" << engine_->describe();
  } else {
    EXPECT_EQ(answer.name, row.element) << row.row << "\n" << answer.raw << "\n" << engine_->describe();
    // A success says no failure: the row shows no "Error".
    EXPECT_EQ(told.errors, std::vector<std::string>{}) << row.row;
  }
  lose_named(told.lost, &files);
  if (unmounted) {
    EXPECT_EQ(row.shutdown, answers.back().name == "Shutdown") << row.row;
    EXPECT_EQ(engine_->wait_exit(), 0) << engine_->describe();
    engine_.reset();
    if (!row.pairs_lost) {
      // Everything was on the disc, the volume closed.
      expect_udfinfo_on_written_slots({"integrity=closed"});
      expect_listed_with_pairs(files.kept);
      return;
    }
    after_failed_unmount(&files);
  } else {
    // An outage protects nothing: the volume takes writes. It charges
    // nothing either: FreeBlocks are as before the request, less what a
    // write that ran took on a write-once disc beside the answered files.
    ASSERT_GE(row.protection, 0) << "the README's row gives no WriteProtectReason: " << row.row;
    ASSERT_TRUE(row.free_told) << "the README's row tells no FreeBlocks: " << row.row;
    const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
    EXPECT_EQ(number(v, "WriteProtectReason"), std::uint64_t(row.protection)) << engine_->describe();
    EXPECT_TRUE(protection_told(seq).empty()) << engine_->describe();
    EXPECT_EQ(number(v, "FreeBlocks"), free_before - taken_by_the_stop(disc_before))
        << "FreeBlocks is not the room before the request less what the stop took";
    ASSERT_TRUE(row.next_sync) << "the README's row tells no `KelSync` once the service is back: " << row.row;
  }
  // The host goes on: the files it archives again are taken at the first
  // try, the Sync answers "KelSync", the unmount "KelSuccess", and the
  // volume is closed.
  for (int n : files.again) {
    expect_archived(n);
    files.kept.insert(n);
  }
  EXPECT_EQ(sync("SyncTime").name, "KelSync");
  Told at_unmount;
  const EngineElement closed = unmount_told(&at_unmount);
  EXPECT_EQ(closed.name, "KelSuccess") << closed.raw;
  expect_udfinfo_on_written_slots({"integrity=closed"});
  expect_listed_with_pairs(files.kept);
}

// Every row of the README's table of stops is run: by the table above, or
// (the move to the next disc) by the fill whose Archive the stop cuts at
// the move (PlaceFaults, rows "..._Stop_Move").
TEST(StopsTable, EveryRowOfTheReadmesTableIsRun) {
  const auto rows = readme_table("| The service stopped | The answer | Once the service is back |");
  ASSERT_FALSE(rows.empty()) << "the README has no table of stops";
  std::set<std::string> run{kMoveRow};
  for (StopAt s : kEveryStop) run.insert(readme_row_of(s));
  std::set<std::string> first_cells;
  for (const auto& r : rows) {
    first_cells.insert(r.at(0));
    EXPECT_EQ(run.count(r.at(0)), 1u) << "no test runs the README's row \"" << r.at(0) << "\"";
  }
  for (const std::string& stop : run)
    EXPECT_EQ(first_cells.count(stop), 1u) << "the README's table of stops has no row \"" << stop << "\"";
}

std::string table_name(const ::testing::TestParamInfo<StopParam>& i) {
  return medium_setup_name(std::get<0>(i.param), false) + "_" + stop_name(std::get<1>(i.param));
}

INSTANTIATE_TEST_SUITE_P(
    Media, StoppedServiceTable,
    ::testing::Combine(::testing::Values(MediumSetup{0xE1, "QMR-T300A", false}, MediumSetup{0xE1, "QMR-T300A", true},
                                         MediumSetup{0xE2, "QMR-T300A", false}, MediumSetup{0xE2, "QMR-T300A", true},
                                         MediumSetup{0xF2, "QMR-T400A", true}),
                       ::testing::Values(StopAt::BetweenArchives, StopAt::BeforeSync, StopAt::DuringSync,
                                         StopAt::WriteUnanswered, StopAt::SessionOnDisc, StopAt::BeforeUnmount,
                                         StopAt::SyncedUnmount, StopAt::ThirdFragment, StopAt::FirstFragment)),
    table_name);

// A file larger than the writer's buffer, cut with files waiting in the
// packed session: the session keeps them past the ring's bytes.
INSTANTIATE_TEST_SUITE_P(
    PackedMedia, StoppedServiceTable,
    ::testing::Combine(::testing::Values(MediumSetup{0xE1, "QMR-T300A", true}, MediumSetup{0xE2, "QMR-T300A", true},
                                         MediumSetup{0xF2, "QMR-T400A", true}),
                       ::testing::Values(StopAt::BigThirdFragment, StopAt::BigFortiethFragment)),
    table_name);

// A Sync on F2h media cut as its flush's first RESERVE WRITE ran, packed
// writing on and off: the outage protects nothing and loses nothing.
INSTANTIATE_TEST_SUITE_P(
    ReservingMedia, StoppedServiceTable,
    ::testing::Combine(::testing::Values(MediumSetup{0xF2, "QMR-T400A", true}, MediumSetup{0xF2, "QMR-T400A", false}),
                       ::testing::Values(StopAt::ReserveUnanswered)),
    table_name);

// ---------------------------------------------------------------- a cut Sync on a rewritable disc

// The host's Sync after files of 4 MiB on a cartridge of recipe discs of
// E2h, the service stopped while the drive holds the answer of one of its
// commands. On a rewritable disc the blocks the cut writes took are no room
// taken: once the service is back FreeBlocks is what it was before the
// Sync, and the Sync sent again leaves the volume as the same Sync leaves
// it with no stop (FreeBlocks, the disc that takes the writes and its next
// writable block). A stop that came once the Sync had recorded its
// metadata store's file (its SYNCHRONIZE CACHE cut, the end of its packed
// session kept) or all its work (its last query of the room cut) leaves
// what it recorded taken: FreeBlocks is then already the figure of the
// Sync with no stop. A stop once the save after that file had recorded its
// entries (in its bitmaps, its descriptors or the integrity descriptor's
// close) costs nothing more either: the Sync sent again writes the save
// where the cut one began it, not past it. Every file lies where its
// KelArchive told, and a new engine lists and restores each.
enum class SyncCut {
  FirstWrite,      // its first WRITE(10)
  StoreFileSync,   // the SYNCHRONIZE CACHE after the metadata store's file
  LastQuery,       // its last READ DISC STRUCTURE, the room measured after it
  SaveBitmap,      // the save's first READ(10): the bitmap's block, read before it is written
  SaveDescriptor,  // the first WRITE(10) after the save's first WRITE ATTRIBUTE: a descriptor
  SessionClose,    // its last WRITE(10): the integrity descriptor closed
};
struct CutSyncRoad {
  const char* name;
  bool packed;
  std::uint8_t slots;
  int files;  // archived before the Sync
  SyncCut cut = SyncCut::FirstWrite;
};
void PrintTo(const CutSyncRoad& r, std::ostream* os) { *os << r.name; }

const CutSyncRoad kCutSyncRoads[] = {
    // The first Sync on the second disc: its first write is the metadata
    // store's file.
    {"Unpacked_SecondDisc", false, 2, 11},
    {"Packed_SecondDisc", true, 2, 18},
    {"Unpacked_OneDisc", false, 1, 3},
    {"Packed_OneDisc_StoreFileSync", true, 1, 5, SyncCut::StoreFileSync},
    {"Packed_OneDisc_LastQuery", true, 1, 5, SyncCut::LastQuery},
    // The save after the metadata store's file, cut once its entries were
    // recorded: in its bitmaps, its descriptors or the integrity
    // descriptor's close.
    {"Packed_TwoDiscs_SaveBitmap", true, 2, 5, SyncCut::SaveBitmap},
    {"Packed_TwoDiscs_SaveDescriptor", true, 2, 5, SyncCut::SaveDescriptor},
    {"Packed_TwoDiscs_SessionClose", true, 2, 5, SyncCut::SessionClose},
    {"Unpacked_OneDisc_SaveBitmap", false, 1, 3, SyncCut::SaveBitmap},
};

// The command a cut holds, counted among the commands of its operation code
// that the same Sync with no stop sent (`twin`, the commands of the request
// of its first WRITE(10)): its code and how many of that code come before
// it (-1: none such).
std::pair<std::uint8_t, int> held_command(SyncCut cut, const std::vector<kelsim::TranscriptEntry>& twin) {
  const auto write = std::find_if(twin.begin(), twin.end(), [](const auto& e) { return e.opcode() == 0x2A; });
  std::vector<std::uint8_t> codes;
  for (const auto& e : twin)
    if (write != twin.end() && e.sequence == write->sequence && !e.cdb.empty()) codes.push_back(e.opcode());
  const auto count_before = [&](std::size_t at) {
    return static_cast<int>(std::count(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(at), codes[at]));
  };
  using At = std::vector<std::uint8_t>::const_iterator;
  const auto held = [&](std::uint8_t code, At at) -> std::pair<std::uint8_t, int> {
    if (at == codes.cend()) return {code, -1};
    return {code, count_before(static_cast<std::size_t>(at - codes.cbegin()))};
  };
  const auto last_of = [&](std::uint8_t code) {
    const auto last = std::find(codes.rbegin(), codes.rend(), code);
    return last == codes.rend() ? codes.cend() : codes.cbegin() + (codes.rend() - last - 1);
  };
  const auto next_of = [&](std::uint8_t code, At after) {
    return after == codes.cend() ? after : std::find(after + 1, codes.cend(), code);
  };
  // With packed writing the save of the metadata after the store's file
  // comes after the last RESERVE TRACK; without, it is the whole Sync.
  const At reserve = last_of(0xD2);
  const At save = reserve != codes.cend() || codes.empty() ? reserve : codes.cbegin();
  const auto in_save = [&](std::uint8_t code) {
    if (save == codes.cend() || *save == code) return save;
    return next_of(code, save);
  };
  switch (cut) {
    case SyncCut::LastQuery: return held(0xAD, last_of(0xAD));
    case SyncCut::SaveBitmap: return held(0x28, in_save(0x28));
    case SyncCut::SaveDescriptor: return held(0x2A, next_of(0x2A, in_save(0x8D)));
    case SyncCut::SessionClose: return held(0x2A, last_of(0x2A));
    default: return reserve == codes.cend() ? held(0x35, reserve) : held(0x35, next_of(0x35, reserve));
  }
}

class CutSyncOnRewritable : public ServiceScenario, public ::testing::WithParamInterface<CutSyncRoad> {
 protected:
  const CutSyncRoad& road() const { return GetParam(); }
  struct Figures {
    std::uint64_t free = 0, track = 0, next = 0;
  };
  Figures figures() {
    const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
    return {number(v, "FreeBlocks"), number(v, "CurrentTrackId"), number(v, "NextWritableBlock")};
  }
  // A fresh cartridge with the road's files archived.
  void fill() {
    ScenarioOptions o;
    o.medium_type = 0xE2;
    o.slots = road().slots;
    o.disc_blocks = 0x88000;
    make_sim(o);
    archived_.clear();
    told_.clear();
    synced_told_.clear();
    dwords_ = {{"Packed Write Mode", road().packed ? 1u : 0u}};
    start_checked(true);
    for (int n = 0; n < road().files; ++n) archive_file("/f" + std::to_string(n), 4u << 20, n);
  }
  // The Sync with the road's cut, placed by the drive commands of the same
  // Sync with no stop.
  std::vector<EngineElement> cut_sync(const std::vector<kelsim::TranscriptEntry>& twin) {
    if (road().cut == SyncCut::FirstWrite) return sync_with_its_first_unanswered();
    const auto [opcode, before] = held_command(road().cut, twin);
    EXPECT_GE(before, 0) << "the Sync with no stop sent no such command";
    kelsim::FaultRule hold = kelsim::delay_answer(24ull * 3600 * 1000, opcode);
    hold.times = 1;
    hold.skip = std::max(before, 0);
    const int rule = sim_->drive().add_fault(hold);
    std::vector<EngineElement> answers;
    kelsim::TranscriptEntry held;
    EXPECT_TRUE(stop_service_at_hold([&] { answers = try_sync(); }, &held)) << "the Sync did not reach the cut";
    sim_->drive().remove_fault(rule);
    EXPECT_EQ(held.opcode(), opcode);
    return answers;
  }
};

TEST_P(CutSyncOnRewritable, TheSyncSentAgainCostsWhatTheSyncWithoutTheStopCosts) {
  ASSERT_NO_FATAL_FAILURE(fill());
  settle();
  sim_->service().clear_transcript();
  ASSERT_EQ(sync("SyncTime").name, "KelSync");
  const std::vector<kelsim::TranscriptEntry> twin = sim_->service().transcript();
  const Figures uncut = figures();
  unmount();
  ASSERT_NO_FATAL_FAILURE(fill());
  const Figures before = figures();
  const auto failed = cut_sync(twin);
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().attribute("HRESULT"), kDriveFault) << failed.back().raw;
  ASSERT_NO_FATAL_FAILURE(restart_service());
  const Figures back = figures();
  ASSERT_EQ(sync("SyncTime").name, "KelSync");
  const Figures again = figures();
  if (road().cut == SyncCut::FirstWrite) {
    EXPECT_EQ(back.free, before.free) << "the cut Sync was charged";
    EXPECT_EQ(again.free, uncut.free);
  } else {
    // What the cut Sync recorded stays taken, no more than the Sync with
    // no stop takes; the figure the measure after the stop found may keep
    // less aside than the count after the Sync with no stop.
    EXPECT_GE(back.free, uncut.free) << "the cut Sync was charged more than the Sync with no stop costs";
    EXPECT_GE(again.free, uncut.free);
  }
  EXPECT_EQ(again.track, uncut.track);
  EXPECT_EQ(again.next, uncut.next) << "the Sync sent again wrote elsewhere than the Sync with no stop";
  unmount();
  expect_udfinfo_on_written_slots({"integrity=closed"});
  start_checked(true);
  EXPECT_EQ(listing("/").size(), archived_.size());
  for (const auto& [name, bytes] : archived_) expect_restores(name);
  unmount();
}

INSTANTIATE_TEST_SUITE_P(E2, CutSyncOnRewritable, ::testing::ValuesIn(kCutSyncRoads),
                         [](const ::testing::TestParamInfo<CutSyncRoad>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- a full, write-protected volume

// A one-disc cartridge filled until it reports no free block, without
// packed writing; then a folder made, and a Sync through which every write
// fails: the volume is write-protected after a drive fault (0xC0002F44).
// An Archive then names the protection and answers its code, before any
// room is measured: 0x80010137, into a folder of the volume or one it
// would make. A new engine keeps what was synced.
class ProtectedVolume : public ServiceScenario {};

TEST_F(ProtectedVolume, AFullVolumeWriteProtectedByADriveFaultRefusesAnArchiveForTheProtection) {
  make_one_disc();
  dwords_ = {{"Packed Write Mode", 0u}};
  start_checked(true);
  mkdir("/k");
  sync("SyncTime");
  for (int n = 0; n < 8; ++n) {
    const std::uint64_t free = number(ask_one("GetVolumeInfo", "KelVolume"), "FreeBlocks");
    if (free == 0) break;
    archive_file("/k/fill" + std::to_string(n) + ".bin",
                 static_cast<std::size_t>(std::min<std::uint64_t>(free * 2048, 16u << 20)), n);
  }
  ASSERT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "FreeBlocks"), 0u) << "the volume is full";
  sync("SyncTime");
  mkdir("/m");
  const int fault = sim_->drive().add_fault(kelsim::write_error(0, 0xFFFFFFFFu));
  const auto failed = try_sync();
  sim_->drive().remove_fault(fault);
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().name, "HRESULT") << failed.back().raw;
  EXPECT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"), 0xC0002F44u);
  const std::string told = "The volume is write-protected after a drive fault until this engine ends "
                           "(WriteProtectReason 0xC0002F44: ";
  const struct {
    const char* what;
    std::string name;
    std::uint32_t hresult;
  } archives[] = {
      {"into a folder of the volume", "/k/more.bin", 0x80010137},
      {"that makes a folder", "/n/more.bin", 0x80010137},
  };
  for (const auto& a : archives) {
    SCOPED_TRACE(a.what);
    const auto r = try_archive_file(a.name, 100000, 9);
    archived_.erase(a.name);
    ASSERT_FALSE(r.answers.empty());
    EXPECT_EQ(r.answers.back().name, "HRESULT") << r.answers.back().raw;
    EXPECT_EQ(r.answers.back().attribute("HRESULT"), std::to_string(std::int32_t(a.hresult))) << r.answers.back().raw;
    const auto said = protection_told(last_sequence());
    ASSERT_EQ(said.size(), 1u) << engine_->describe();
    EXPECT_EQ(said[0].rfind(told, 0), 0u) << said[0];
    for (const std::string& m : messages_of(last_sequence()))
      EXPECT_EQ(lower(m).find("disc full"), std::string::npos) << m;
  }
  unmount();
  // A new engine keeps what was synced; the refused files are nowhere.
  start_checked(true);
  EXPECT_NE(number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"), 0xC0002F44u);
  std::set<std::string> names;
  for (const auto& [path, bytes] : archived_) {
    names.insert(path.substr(3));
    expect_restores(path);
  }
  EXPECT_EQ(listing("/k"), names);
  EXPECT_EQ(listing("/").count("n"), 0u);
  unmount();
  expect_udfinfo_on_written_slots();
}

}  // namespace
}  // namespace e2e

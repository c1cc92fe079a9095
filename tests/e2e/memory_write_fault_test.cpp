// A Sync whose first write of the cartridge memory (WRITE ATTRIBUTE, DBh on
// the QMR-T400A) fails, through the real KelDriver on every medium, packed
// writing on and off. A failure the drive answered (its check condition, or
// the host service's error 1117 in its place when the drive lost its power
// before the command) is a drive fault: the Sync answers 0x8007045D and
// says once that the volume is write-protected until the engine ends for
// its cartridge memory (WriteProtectReason 0xC0002F4C), the next change is
// refused with the same words, and with packed writing the file waiting in
// the session is named lost. A write that never reached the drive (its
// connection dropped) protects nothing and loses nothing: the next change
// is taken; without packed writing the Sync answers 0x8007045D, and with it
// the Sync gets over the outage by ending its session once more (its answer
// is KelSync). Every medium answers alike. The host then goes on
// as the answers tell it (a new engine after the protection, each file
// named lost archived again): a Sync answers KelSync, and a new engine with
// an emptied cache lists every file and restores it byte for byte, its
// cartridge memory naming the newest state.
#include "scenario_support.h"
#include "support/readme_messages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace e2e {
namespace {

const std::string kDriveFault = std::to_string(std::int32_t(0x8007045D));
const std::string kWriteProtected = std::to_string(std::int32_t(0x80070013));
constexpr std::uint64_t kMemoryFault = 0xC0002F4C;

struct MemoryFault {
  const char* name;
  kelsim::FaultRule (*rule)(std::uint8_t opcode);
  bool drive_answered;  // a drive fault; else an outage
};

kelsim::FaultRule once(kelsim::FaultRule r) {
  r.times = 1;
  return r;
}

const MemoryFault kFaults[] = {
    {"PowerCut", [](std::uint8_t op) { return once(kelsim::power_cut_at(op)); }, true},
    {"CheckCondition", [](std::uint8_t op) { return once(kelsim::command_fails(op, {0x04, 0x44, 0x00})); }, true},
    {"DroppedConnection", [](std::uint8_t op) { return once(kelsim::drop_connection(op)); }, false},
};

// What the host met: the Sync's answer and the README rows of its Errors
// (in order), the paths it named lost, the WriteProtectReason codes its
// Errors named; the volume's WriteProtectReason after it; the same for a
// CreateDirectory sent next.
struct Outcome {
  std::string sync_answer;
  std::vector<std::string> sync_rows;
  std::set<std::string> lost;
  std::vector<std::string> sync_reasons;
  std::uint64_t reason = 0;
  std::string change_answer;
  std::vector<std::string> change_rows;
  std::vector<std::string> change_reasons;
};

std::string describe(const Outcome& o) {
  std::string s = "Sync " + o.sync_answer + " [";
  for (const auto& r : o.sync_rows) s += "\n    " + r;
  s += "], WriteProtectReason " + std::to_string(o.reason) + ", CreateDirectory " + o.change_answer + " [";
  for (const auto& r : o.change_rows) s += "\n    " + r;
  return s + "]";
}

void PrintTo(const MemoryFault& f, std::ostream* os) { *os << f.name; }

class CartridgeMemoryWriteFault : public Scenario, public ::testing::WithParamInterface<MemoryFault> {
 protected:
  // The answer's name, or its HRESULT; the README rows, reasons and lost
  // paths the request's Errors said into the out parameters.
  std::string judged(const std::vector<EngineElement>& answers, std::vector<std::string>* rows,
                     std::vector<std::string>* reasons, std::set<std::string>* lost = nullptr) {
    static const std::vector<readme_messages::Row> listed =
        readme_messages::rows(readme_messages::file_text(std::string(KEL_SOURCE_DIR) + "/README.md"));
    static const std::regex reason("WriteProtectReason (0x[0-9A-F]+)");
    static const std::regex lost_path("^Archived file lost, archive it again: (.*)$");
    for (const auto& e : engine_->elements()) {
      if (e.name != "Error" || e.attribute("SequenceNumber") != std::to_string(last_sequence())) continue;
      const auto* row = readme_messages::listed_row(listed, readme_messages::said_of(e.text));
      rows->push_back(row ? row->text : "no row: " + e.text);
      std::smatch m;
      if (std::regex_search(e.text, m, reason)) reasons->push_back(m[1]);
      if (lost && std::regex_match(e.text, m, lost_path)) lost->insert(m[1]);
    }
    if (answers.empty()) return "no answer";
    return answers.back().name == "HRESULT" ? answers.back().attribute("HRESULT") : answers.back().name;
  }

  // A new cartridge of the medium: "/k" with a0 synced, a1 archived since;
  // then the Sync with the fault at its first write of the cartridge
  // memory, and a CreateDirectory of "/c".
  Outcome run(const MediumSetup& m) {
    ScenarioOptions o;
    o.medium_type = m.type;
    o.product = m.product;
    make_sim(o);
    dwords_ = {{"Packed Write Mode", m.packed ? 1u : 0u}};
    archived_.clear();
    told_.clear();
    synced_told_.clear();
    start_checked(true);
    mkdir("/k");
    archive_file("/k/a0", 40000, 1);
    sync("SyncTime");
    archive_file("/k/a1", 50000, 2);
    settle();
    const std::uint8_t write_attribute = std::string(m.product) == "QMR-T400A" ? 0xDB : 0x8D;
    const int fault = sim_->drive().add_fault(GetParam().rule(write_attribute));
    Outcome out;
    out.sync_answer =
        judged(ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}}),
               &out.sync_rows, &out.sync_reasons, &out.lost);
    EXPECT_EQ(sim_->drive().fault_fired(fault), 1) << "the Sync wrote the cartridge memory";
    sim_->drive().remove_fault(fault);
    out.reason = number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason");
    out.change_answer = judged(ask("CreateDirectory", {{"Name", "/c"}, {"KernelInterface", "0"}, {"BlockNumber", "0"}}),
                               &out.change_rows, &out.change_reasons);
    return out;
  }

  // The next successful Sync, after a new engine where the volume was
  // protected, each file named lost archived again; then a new engine with
  // an emptied cache lists the tree and restores every file.
  void go_on(const Outcome& o) {
    const bool protected_volume = o.reason != 0;
    if (protected_volume) {
      unmount();
      start_checked(true);
      for (const std::string& path : o.lost) archive_file(path, 60000, 3);
    }
    sync("SyncTime");
    unmount();
    start_checked(true);
    // The Sync wrote the cartridge memory too: the mount finds it naming
    // the newest state.
    for (const auto& e : engine_->elements())
      EXPECT_EQ(e.text.find("The cartridge memory named an older state"), std::string::npos) << e.raw;
    EXPECT_EQ(listing("/k"), (std::set<std::string>{"a0", "a1"}));
    EXPECT_EQ(listing("/").count("c"), protected_volume ? 0u : 1u);
    for (const auto& [name, bytes] : archived_) expect_restores(name);
    unmount();
  }
};

TEST_P(CartridgeMemoryWriteFault, EveryMediumAnswersAlikeAndTheNextSyncKeepsEveryFile) {
  const MemoryFault& fault = GetParam();
  std::vector<std::pair<MediumSetup, Outcome>> met;
  for (const MediumSetup& m : kEveryMediumSetup) {
    SCOPED_TRACE(medium_setup_name(m, true));
    const Outcome o = run(m);
    SCOPED_TRACE(describe(o));
    if (fault.drive_answered) {
      EXPECT_EQ(o.sync_answer, kDriveFault);
      EXPECT_EQ(o.sync_reasons, std::vector<std::string>{"0xC0002F4C"}) << "the Sync says the protection once";
      EXPECT_EQ(o.reason, kMemoryFault);
      EXPECT_EQ(o.change_answer, kWriteProtected);
      EXPECT_EQ(o.change_reasons, std::vector<std::string>{"0xC0002F4C"});
      EXPECT_EQ(o.lost, m.packed ? std::set<std::string>{"/k/a1"} : std::set<std::string>{});
    } else {
      EXPECT_EQ(o.sync_answer, m.packed ? "KelSync" : kDriveFault);
      EXPECT_TRUE(o.sync_reasons.empty());
      EXPECT_EQ(o.reason, 0u);
      EXPECT_EQ(o.change_answer, "KelVolume");
      EXPECT_TRUE(o.lost.empty());
    }
    for (const auto& [other, was] : met) {
      SCOPED_TRACE("beside " + medium_setup_name(other, true) + ": " + describe(was));
      EXPECT_EQ(o.reason, was.reason);
      EXPECT_EQ(o.sync_reasons, was.sync_reasons);
      EXPECT_EQ(o.change_answer, was.change_answer);
      EXPECT_EQ(o.change_rows, was.change_rows);
      if (other.packed != m.packed) continue;
      EXPECT_EQ(o.sync_answer, was.sync_answer);
      EXPECT_EQ(o.sync_rows, was.sync_rows);
    }
    met.emplace_back(m, o);
    go_on(o);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, CartridgeMemoryWriteFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<MemoryFault>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e

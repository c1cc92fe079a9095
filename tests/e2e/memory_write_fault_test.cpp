// A Sync whose first or last write of the cartridge memory (WRITE
// ATTRIBUTE, DBh on the QMR-T400A) fails, through the real KelDriver on
// every medium, packed writing on and off. The rule is the write's, the
// same on every medium:
// - the first is written before the Sync's records are whole (the record
//   that goes with the link of the descriptors, or the mark of the session
//   the Sync opens): whether the drive failed it (its check condition, or
//   the host service's error 1117 when the drive lost its power) or it
//   never reached the drive (its connection dropped), nothing is
//   protected and the next change is taken. The Sync fails with 0x8007045D,
//   a packed one naming its file waiting, but for a packed Sync that got
//   over the outage, its own save writing the records again;
// - the last is written after the records: the drive's failure
//   write-protects the volume until the engine ends (WriteProtectReason
//   0xC0002F4C), said once by the Sync, which answers KelSync (its records
//   are on the disc), and the next change is refused with the same words;
//   one that never reached the drive fails the Sync with 0x8007045D, a
//   packed Sync naming its file waiting.
// Setups with the same packing say the same rows. The host then goes on as
// the answers tell it (a new engine after the protection): a new engine
// lists what each KelSync answered, a Sync answers KelSync, and a new
// engine with an emptied cache lists every file and restores it byte for
// byte, its cartridge memory naming the newest state. The answer and the
// protection are read from the README's table of the rule, which must have
// its two rows as they are.
#include "scenario_support.h"
#include "support/readme_messages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {
namespace {

const std::string kWriteProtected = std::to_string(std::int32_t(0x80070013));

// The README's table of what a failed write of the cartridge memory leaves
// (under "The exchange"): its rows' second cells, in order.
std::vector<std::string> rule_rows() {
  const std::string readme = readme_messages::file_text(std::string(KEL_SOURCE_DIR) + "/README.md");
  const std::string head = "| the write | what the failure leaves |\n|---|---|\n";
  const std::size_t at = readme.find(head);
  std::vector<std::string> out;
  if (at == std::string::npos) return out;
  std::istringstream lines(readme.substr(at + head.size()));
  for (std::string line; std::getline(lines, line) && line.rfind("| ", 0) == 0;) {
    const std::size_t cut = line.find(" | ");
    out.push_back(cut == std::string::npos ? line : line.substr(cut + 3));
  }
  return out;
}

// The first code of `text` written 0x and eight hex digits, or "".
std::string first_code(const std::string& text) {
  static const std::regex code("0x[0-9A-F]{8}");
  std::smatch m;
  return std::regex_search(text, m, code) ? m.str() : "";
}

// What the README's two rows give: the answer of a request whose write
// before its records failed, and the protection a write after them leaves.
struct Rule {
  std::string drive_fault;          // the answer, as the engine writes an HRESULT
  std::string memory_fault;         // the WriteProtectReason, as the README writes it
  std::uint64_t memory_reason = 0;  // and as GetVolumeInfo tells it
};

Rule readme_rule() {
  const std::vector<std::string> rows = rule_rows();
  EXPECT_EQ(rows.size(), 2u) << "the README's rule has a row for the writes before a request's records and one "
                                "for every other write";
  Rule rule;
  if (rows.size() != 2) return rule;
  EXPECT_EQ(rows[0].rfind("the request fails with 0x8007045D and nothing is protected: the next change is taken, "
                          "and the next Sync writes the records. A Sync names each file answered since the last "
                          "`KelSync` waiting, packed or not",
                          0),
            0u)
      << rows[0];
  EXPECT_EQ(rows[1].rfind("the volume is write-protected until the engine ends (`WriteProtectReason` 0xC0002F4C), "
                          "said once by the request. A Sync whose records are on the disc answers `KelSync` all the "
                          "same",
                          0),
            0u)
      << rows[1];
  rule.drive_fault = std::to_string(std::int32_t(std::stoul(first_code(rows[0]), nullptr, 16)));
  rule.memory_fault = first_code(rows[1]);
  rule.memory_reason = std::stoull(rule.memory_fault, nullptr, 16);
  return rule;
}

enum class Which { First, Last };
enum class Kind { DriveAnswered, Outage };

struct MemoryFault {
  const char* name;
  Which which;
  Kind kind;
  kelsim::FaultRule (*rule)(std::uint8_t opcode);
};

kelsim::FaultRule power_cut(std::uint8_t op) { return kelsim::power_cut_at(op); }
kelsim::FaultRule check_condition(std::uint8_t op) { return kelsim::command_fails(op, {0x04, 0x44, 0x00}); }
kelsim::FaultRule dropped(std::uint8_t op) { return kelsim::drop_connection(op); }

const MemoryFault kFaults[] = {
    {"FirstPowerCut", Which::First, Kind::DriveAnswered, power_cut},
    {"FirstCheckCondition", Which::First, Kind::DriveAnswered, check_condition},
    {"FirstDroppedConnection", Which::First, Kind::Outage, dropped},
    {"LastPowerCut", Which::Last, Kind::DriveAnswered, power_cut},
    {"LastCheckCondition", Which::Last, Kind::DriveAnswered, check_condition},
    {"LastDroppedConnection", Which::Last, Kind::Outage, dropped},
};

// What the host met: the Sync's answer and the README rows of its Errors
// (in order), the paths it named lost and waiting, the WriteProtectReason codes its
// Errors named; the volume's WriteProtectReason after it; the same for a
// CreateDirectory sent next.
struct Outcome {
  std::string sync_answer;
  std::vector<std::string> sync_rows;
  std::set<std::string> lost;
  std::set<std::string> waiting;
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

std::uint8_t write_attribute_of(const MediumSetup& m) { return std::string(m.product) == "QMR-T400A" ? 0xDB : 0x8D; }

class CartridgeMemoryWriteFault : public Scenario, public ::testing::WithParamInterface<MemoryFault> {
 protected:
  // The answer's name, or its HRESULT; the README rows, reasons and the
  // paths named lost and waiting the request's Errors said into the out
  // parameters.
  std::string judged(const std::vector<EngineElement>& answers, std::vector<std::string>* rows,
                     std::vector<std::string>* reasons, std::set<std::string>* lost = nullptr,
                     std::set<std::string>* waiting = nullptr) {
    static const std::vector<readme_messages::Row> listed =
        readme_messages::rows(readme_messages::file_text(std::string(KEL_SOURCE_DIR) + "/README.md"));
    static const std::regex reason("WriteProtectReason (0x[0-9A-F]+)");
    static const std::regex lost_path("^Archived file lost, archive it again: (.*)$");
    static const std::regex waiting_path("^Archived file waits to be written by the next Sync: (.*)$");
    for (const auto& e : engine_->elements()) {
      if (e.name != "Error" || e.attribute("SequenceNumber") != std::to_string(last_sequence())) continue;
      const auto* row = readme_messages::listed_row(listed, readme_messages::said_of(e.text));
      rows->push_back(row ? row->text : "no row: " + e.text);
      std::smatch m;
      if (std::regex_search(e.text, m, reason)) reasons->push_back(m[1]);
      if (lost && std::regex_match(e.text, m, lost_path)) lost->insert(m[1]);
      if (waiting && std::regex_match(e.text, m, waiting_path)) waiting->insert(m[1]);
    }
    if (answers.empty()) return "no answer";
    return answers.back().name == "HRESULT" ? answers.back().attribute("HRESULT") : answers.back().name;
  }

  // A new cartridge of the medium: "/k" with a0 synced, a1 archived since,
  // the engine ready for the Sync.
  void prepare(const MediumSetup& m) {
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
  }

  EngineElement sync_asked() {
    const auto answers =
        ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
    return answers.empty() ? EngineElement{} : answers.back();
  }

  // How many writes of the cartridge memory the Sync sends on the prepared
  // cartridge, counted on one without a fault.
  int writes_of_sync(const MediumSetup& m) {
    prepare(m);
    EXPECT_EQ(sync_asked().name, "KelSync");
    int n = 0;
    for (const auto& e : commands_of(sim_->service().transcript(), last_sequence()))
      n += e.cdb[0] == write_attribute_of(m);
    unmount();
    return n;
  }

  // The Sync with the fault at its first or last write of the cartridge
  // memory, and a CreateDirectory of "/c".
  Outcome run(const MediumSetup& m) {
    const int writes = writes_of_sync(m);
    EXPECT_GE(writes, 2) << "the Sync writes the cartridge memory before and after its records";
    prepare(m);
    kelsim::FaultRule rule = GetParam().rule(write_attribute_of(m));
    rule.times = 1;
    rule.skip = GetParam().which == Which::First ? 0 : writes - 1;
    const int fault = sim_->drive().add_fault(rule);
    Outcome out;
    out.sync_answer =
        judged(ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}}),
               &out.sync_rows, &out.sync_reasons, &out.lost, &out.waiting);
    EXPECT_EQ(sim_->drive().fault_fired(fault), 1) << "the Sync sent the write the fault was set at";
    sim_->drive().remove_fault(fault);
    out.reason = number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason");
    out.change_answer = judged(ask("CreateDirectory", {{"Name", "/c"}, {"KernelInterface", "0"}, {"BlockNumber", "0"}}),
                               &out.change_rows, &out.change_reasons);
    return out;
  }

  // The next successful Sync, after a new engine where the volume was
  // protected; then a new engine with an emptied cache lists the tree and
  // restores every file.
  void go_on(const Outcome& o) {
    const bool protected_volume = o.reason != 0;
    const bool synced = o.sync_answer == "KelSync";
    if (protected_volume || synced) {
      unmount();
      start_checked(true);
    }
    // A KelSync put every change answered before it on the disc.
    if (synced) {
      EXPECT_EQ(listing("/k"), (std::set<std::string>{"a0", "a1"}));
      expect_restores("/k/a1");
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

  void expect_rule(const MediumSetup& m, const Outcome& o) {
    static const Rule rule = readme_rule();
    const MemoryFault& fault = GetParam();
    const bool protects = fault.kind == Kind::DriveAnswered && fault.which == Which::Last;
    if (protects) {
      EXPECT_EQ(o.sync_answer, "KelSync") << "the Sync's records are on the disc";
      EXPECT_EQ(o.sync_reasons, std::vector<std::string>{rule.memory_fault}) << "the Sync says the protection once";
      EXPECT_EQ(o.reason, rule.memory_reason);
      EXPECT_EQ(o.change_answer, kWriteProtected);
      EXPECT_EQ(o.change_reasons, std::vector<std::string>{rule.memory_fault});
    } else {
      // A packed Sync gets over an outage at its first write: its own save
      // writes the records again. Any other failure leaves the Sync
      // unanswered in success, its files waiting.
      const bool got_over = fault.kind == Kind::Outage && m.packed && fault.which == Which::First;
      EXPECT_EQ(o.sync_answer, got_over ? "KelSync" : rule.drive_fault);
      EXPECT_TRUE(o.sync_reasons.empty());
      EXPECT_EQ(o.reason, 0u);
      EXPECT_EQ(o.change_answer, "KelVolume");
      EXPECT_TRUE(o.change_rows.empty());
    }
    EXPECT_TRUE(o.lost.empty()) << "no file is lost: the Sync's files wait, or are on the disc";
    // A Sync that failed names the file answered since the last KelSync.
    const bool failed = o.sync_answer == rule.drive_fault;
    EXPECT_EQ(o.waiting, failed ? std::set<std::string>{"/k/a1"} : std::set<std::string>{});
  }
};

TEST_P(CartridgeMemoryWriteFault, EveryMediumAnswersAlikeAndTheNextSyncKeepsEveryFile) {
  std::vector<std::pair<MediumSetup, Outcome>> met;
  for (const MediumSetup& m : kEveryMediumSetup) {
    SCOPED_TRACE(medium_setup_name(m, true));
    const Outcome o = run(m);
    SCOPED_TRACE(describe(o));
    expect_rule(m, o);
    for (const auto& [other, was] : met) {
      if (other.packed != m.packed) continue;
      SCOPED_TRACE("beside " + medium_setup_name(other, true) + ": " + describe(was));
      EXPECT_EQ(o.sync_answer, was.sync_answer);
      EXPECT_EQ(o.sync_rows, was.sync_rows);
      EXPECT_EQ(o.change_rows, was.change_rows);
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

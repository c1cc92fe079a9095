// The folder and name requests (Rename, Delete, CreateDirectory,
// RenameDirectory, DeleteDirectory) that meet an outage, through the real
// KelDriver on a one-disc cartridge, E1h and E2h, packed writing on and off:
// the host service stopped before the request (two files synced, two
// answered and waiting), or one connection dropped at one of the request's
// drive commands, each of them in turn as the simulated service lists them
// for the request taken without a fault. Each request answers as the
// README's table of stops says for a stop before or during a request that
// changes the volume: 0x8007045D, nothing of it kept (the tree as it was,
// WriteProtectReason 0, FreeBlocks as before but for what a write that ran
// took on a write-once disc); sent again once the service answers it is
// taken, and a Sync and a new engine keep it.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>

namespace e2e {
namespace {

// One request of the table and the tree it leaves once taken. The tree
// before it: /d1, /d2 and /s with f1.bin and f2.bin (and, where the service
// stops, f3.bin and f4.bin answered since the last Sync).
struct NameRequest {
  const char* opcode;
  Attributes attributes;
  std::set<std::string> root;       // "/" once taken
  std::set<std::string> moved_out;  // names of "/s" it takes away
  std::set<std::string> moved_in;   // and those it brings
};

const std::set<std::string> kRoot{"d1", "d2", "s"};

const NameRequest kRequests[] = {
    {"Rename",
     {{"Name", "/s/f1.bin"}, {"NewName", "/s/r1.bin"}, {"OldGeneration", "0"}, {"OldVersion", "0"},
      {"NewGeneration", "1"}, {"NewVersion", "1"}},
     kRoot, {"f1.bin"}, {"r1.bin"}},
    {"Delete", {{"Name", "/s/f2.bin"}, {"Generation", "0"}, {"Version", "0"}}, kRoot, {"f2.bin"}, {}},
    {"CreateDirectory", {{"Name", "/n"}}, {"d1", "d2", "n", "s"}, {}, {}},
    {"RenameDirectory", {{"Name", "/d1"}, {"NewName", "/d3"}}, {"d2", "d3", "s"}, {}, {}},
    {"DeleteDirectory", {{"Name", "/d2"}}, {"d1", "s"}, {}, {}},
};

using Row = std::tuple<MediumSetup, int>;

// The volume as a host sees it, and what a write-once disc took.
struct Seen {
  std::set<std::string> root, files;
  std::uint64_t free_blocks = 0, protect = 0, disc_used = 0;
};

class NameRequestOutage : public Scenario, public ::testing::WithParamInterface<Row> {
 protected:
  const MediumSetup& medium() const { return std::get<0>(GetParam()); }
  const NameRequest& request() const { return kRequests[std::get<1>(GetParam())]; }

  // A one-disc cartridge (as a copy of `source` when given), the engine
  // started on it with an emptied cache and mounted.
  void start_on(const std::string& source = {}) {
    make_one_disc_sim(medium(), source);
    start_checked(true);
  }
  // The tree before the request, synced.
  void make_tree() {
    mkdir("/d1");
    mkdir("/d2");
    archive_file("/s/f1.bin", 100000, 1);
    archive_file("/s/f2.bin", 100000, 2);
    sync("SyncTime");
  }
  std::vector<EngineElement> send_request() {
    Attributes a = request().attributes;
    a.insert(a.end(), {{"KernelInterface", "0"}, {"BlockNumber", "0"}});
    return ask(request().opcode, a);
  }
  Seen seen() {
    Seen s;
    s.root = listing("/");
    s.files = listing("/s");
    const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
    s.free_blocks = number(v, "FreeBlocks");
    s.protect = number(v, "WriteProtectReason");
    const CartridgeView disc = view_of(sim_->drive());
    s.disc_used = disc.write_once ? disc.used_blocks(0) : 0;
    return s;
  }
  // The tree the request leaves once taken, from the tree before it.
  Seen taken_from(Seen s) const {
    s.root = request().root;
    for (const std::string& n : request().moved_out) s.files.erase(n);
    s.files.insert(request().moved_in.begin(), request().moved_in.end());
    return s;
  }
  // The request answered the outage and kept nothing of itself.
  void expect_outage_answered_and_nothing_kept(const std::vector<EngineElement>& answers, const Seen& before);
  // Sent again it is taken; a Sync keeps it, and so does a new engine.
  void expect_taken_and_kept(const Seen& before);
};

void NameRequestOutage::expect_outage_answered_and_nothing_kept(const std::vector<EngineElement>& answers,
                                                                const Seen& before) {
  const std::vector<std::string> row = readme_stop_row(kOutageRow);
  ASSERT_NE(row[0].find("a folder or name request"), std::string::npos) << row[0];
  ASSERT_NE(row[1].find("nothing of the request is kept"), std::string::npos) << row[1];
  const std::size_t hex = row[1].find("0x8007");
  ASSERT_NE(hex, std::string::npos) << row[1];
  ASSERT_FALSE(answers.empty()) << engine_->describe();
  EXPECT_EQ(answers.back().name, "HRESULT") << answers.back().raw << "\n" << engine_->describe();
  const auto hr = static_cast<std::uint32_t>(std::strtoll(answers.back().attribute("HRESULT").c_str(), nullptr, 10));
  EXPECT_EQ(hr, std::strtoul(row[1].substr(hex, 10).c_str(), nullptr, 16)) << answers.back().raw;
  const Seen after = seen();
  EXPECT_EQ(after.root, before.root) << "the tree keeps nothing of the request";
  EXPECT_EQ(after.files, before.files) << "the tree keeps nothing of the request";
  EXPECT_EQ(after.protect, 0u) << "an outage protects nothing";
  // A write that ran before the cut stays on a write-once disc.
  EXPECT_LE(after.free_blocks, before.free_blocks);
  EXPECT_GE(after.free_blocks + (after.disc_used - before.disc_used), before.free_blocks)
      << "the failed request was charged";
}

void NameRequestOutage::expect_taken_and_kept(const Seen& before) {
  const std::vector<EngineElement> again = send_request();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().name, "KelVolume") << again.back().raw << "\n" << engine_->describe();
  const Seen want = taken_from(before);
  EXPECT_EQ(sync("SyncTime").name, "KelSync");
  unmount();
  start_checked(true);
  EXPECT_EQ(listing("/"), want.root);
  EXPECT_EQ(listing("/s"), want.files);
  EXPECT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"), 0u);
  unmount();
}

// The service stopped before the request, with two files answered since
// the last Sync: the request fails whichever drive command it met first,
// and the files answered wait to be written by the next Sync.
TEST_P(NameRequestOutage, WithTheServiceStoppedTheRequestKeepsNothingAndIsTakenOnceItIsBack) {
  start_on();
  make_tree();
  archive_file("/s/f3.bin", 100000, 3);
  archive_file("/s/f4.bin", 100000, 4);
  const Seen before = seen();
  sim_->service().stop();
  const std::vector<EngineElement> answers = send_request();
  ASSERT_NO_FATAL_FAILURE(restart_service());
  expect_outage_answered_and_nothing_kept(answers, before);
  expect_taken_and_kept(before);
}

// One connection dropped at each drive command the request sends after a
// Sync (the session it opens, the reads of the volume's state), the service
// serving again at once.
TEST_P(NameRequestOutage, AConnectionDroppedAtAnyOfItsCommandsKeepsNothingAndTheRequestIsTakenAgain) {
  start_on();
  make_tree();
  unmount();
  const std::string source = keep_cartridge();
  start_on(source);
  const std::vector<EngineElement> clean = send_request();
  ASSERT_TRUE(!clean.empty() && clean.back().name == "KelVolume") << engine_->describe();
  const std::size_t commands = commands_of(sim_->service().transcript(), last_sequence()).size();
  ASSERT_GT(commands, 0u) << "the request sends no drive command after a Sync";
  for (std::size_t at = 0; at < commands; ++at) {
    SCOPED_TRACE("connection dropped at command " + std::to_string(at) + " of " + std::to_string(commands));
    start_on(source);
    const Seen before = seen();
    kelsim::FaultRule drop = kelsim::drop_connection();
    drop.times = 1;
    drop.skip = static_cast<int>(at);
    const int fault = sim_->drive().add_fault(drop);
    settle();
    const std::vector<EngineElement> answers = send_request();
    ASSERT_EQ(sim_->drive().fault_fired(fault), 1) << "the request sent fewer commands than without the fault";
    expect_outage_answered_and_nothing_kept(answers, before);
    expect_taken_and_kept(before);
    if (HasFatalFailure()) return;
  }
}

std::string row_name(const ::testing::TestParamInfo<Row>& i) {
  return medium_setup_name(std::get<0>(i.param), false) + "_" + kRequests[std::get<1>(i.param)].opcode;
}

INSTANTIATE_TEST_SUITE_P(Media, NameRequestOutage,
                         ::testing::Combine(::testing::Values(MediumSetup{0xE1, "QMR-T300A", false},
                                                              MediumSetup{0xE1, "QMR-T300A", true},
                                                              MediumSetup{0xE2, "QMR-T300A", false},
                                                              MediumSetup{0xE2, "QMR-T300A", true}),
                                            ::testing::Range(0, static_cast<int>(std::size(kRequests)))),
                         row_name);

}  // namespace
}  // namespace e2e

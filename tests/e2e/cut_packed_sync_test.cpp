// A packed Sync the host service's stop cuts at any of its drive commands,
// through the real KelDriver on a one-disc cartridge (E1h and E2h): the
// Sync fails with the outage and names each file answered since the last
// KelSync as waiting ("Archived file waits to be written by the next Sync:
// PATH"), whatever command the stop met (a write of the session's data,
// its sync, a READ DISC or TRACK INFORMATION, a MECHANISM STATUS, a write
// of the cartridge memory). Once the service is back, the next Sync
// answers KelSync without a word of a failed end or of the outage, and
// each file lies where its KelArchive told, every extent.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace e2e {
namespace {

const Attributes kSyncTime{{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}};
const std::vector<std::string> kWaiting{"/one.bin", "/two.bin"};
const std::string kOutage = std::to_string(static_cast<std::int32_t>(0x8007045D));

class CutPackedSync : public Scenario, public ::testing::WithParamInterface<MediumSetup> {
 protected:
  // A new cartridge with a file synced and the waiting files answered.
  void files_waiting() {
    make_one_disc_sim(GetParam());
    start_checked(true);
    archive_file("/k/kept.bin", 100000, 1);
    sync("SyncTime");
    told_.clear();
    int seed = 2;
    for (const std::string& name : kWaiting) {
      const kelsim::ExchangeResult r = archive_file(name, 150000 * seed, seed);
      ASSERT_TRUE(r.ok && r.last()) << name;
      told_[name] = extents_of(*r.last());
      ++seed;
    }
  }

  // The "Error" texts of the request.
  std::vector<std::string> errors_of(std::uint64_t seq) const {
    std::vector<std::string> out;
    for (const auto& e : engine_->elements())
      if (e.name == "Error" && e.attribute("SequenceNumber") == std::to_string(seq)) out.push_back(e.text);
    return out;
  }

  // The Sync held at its drive command `index` while the service stops;
  // what it told of the waiting files, then the next Sync once the service
  // is back. False when the Sync sent fewer commands.
  bool cut_at(int index) {
    files_waiting();
    kelsim::FaultRule hold = kelsim::delay_answer(24ull * 3600 * 1000);
    hold.skip = index;
    TranscriptEntry held;
    const auto answers = ask_with_service_stopped_at(hold, "Sync", kSyncTime, &held);
    if (held.cdb.empty()) return false;
    char what[80];
    std::snprintf(what, sizeof what, "the stop held opcode %02X, the Sync's command %d", held.cdb[0], index);
    SCOPED_TRACE(what);
    EXPECT_FALSE(answers.empty());
    if (answers.empty()) return true;
    EXPECT_EQ(answers.back().name, "HRESULT") << answers.back().raw;
    EXPECT_EQ(answers.back().attribute("HRESULT"), kOutage) << answers.back().raw;
    std::set<std::string> named;
    const std::string waits = "Archived file waits to be written by the next Sync: ";
    for (const std::string& e : errors_of(last_sequence()))
      if (e.rfind(waits, 0) == 0) named.insert(e.substr(waits.size()));
    EXPECT_EQ(named, std::set<std::string>(kWaiting.begin(), kWaiting.end())) << engine_->describe();
    restart_service();
    const auto next = ask("Sync", kSyncTime);
    EXPECT_TRUE(!next.empty() && next.back().name == "KelSync") << engine_->describe();
    for (const std::string& e : errors_of(last_sequence())) {
      EXPECT_EQ(e.find("The end of the packed session failed"), std::string::npos) << e;
      EXPECT_EQ(e.rfind("SCSI transfer", 0), std::string::npos) << e;
    }
    for (const auto& [name, extents] : told_)
      EXPECT_EQ(extents_of(dirent(name.substr(1))), extents) << name << ": told, and where it lies";
    kill_engine();
    return true;
  }

  std::map<std::string, std::string> told_;
};

TEST_P(CutPackedSync, TheCutSyncNamesEachWaitingFileAndTheNextSyncWritesThemWhereTold) {
  int index = 0;
  while (cut_at(index) && !HasFatalFailure()) ++index;
  EXPECT_GT(index, 4) << "the Sync sent too few commands to cut";
}

INSTANTIATE_TEST_SUITE_P(Media, CutPackedSync,
                         ::testing::Values(MediumSetup{0xE1, "QMR-T300B", true}, MediumSetup{0xE2, "QMR-T300B", true}),
                         medium_setup_test_name);

}  // namespace
}  // namespace e2e

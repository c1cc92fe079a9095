// A mount one of whose READ ATTRIBUTE (8Ch) commands never reached the
// drive, through the real KelDriver on a written and closed one-disc
// cartridge, E1h and E2h: the host service drops one connection and serves
// again at once. The engine's start is no request: what it could not read
// of the cartridge memory, the first mount reads; a Check whose own mount
// met the drop answers 0x8007045D and records nothing. Either way no
// write-protect reason is set: the next request mounts the volume, it takes
// a folder, a file and a Sync, and a new engine lists everything.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <tuple>

namespace e2e {
namespace {

const std::string kOutage = std::to_string(std::int32_t(0x8007045D));

// The cartridge-memory attribute a READ ATTRIBUTE asks for first.
std::uint16_t attribute_of(const TranscriptEntry& e) {
  return e.cdb.size() > 9 ? static_cast<std::uint16_t>(e.cdb[8] << 8 | e.cdb[9]) : 0;
}
bool is_read_attribute(const TranscriptEntry& e) { return !e.is_notice() && e.opcode() == 0x8C; }

// One READ ATTRIBUTE of the engine's start (sequence 0) or of the Check:
// the `occurrence`-th one there of its attribute.
struct Read {
  bool at_start;
  std::uint16_t attribute;
  int occurrence;
};

class MountOutage : public Scenario, public ::testing::WithParamInterface<MediumSetup> {
 protected:
  // The written cartridge: /d and /s/f1.bin, synced, the engine unmounted.
  void SetUp() override {
    fresh_sim({});
    start_checked(true);
    mkdir("/d");
    archive_file("/s/f1.bin", 100000, 1);
    sync("SyncTime");
    unmount();
    source_ = keep_cartridge();
  }
  void fresh_sim(const std::string& source) {
    make_one_disc_sim(GetParam(), source);
    dwords_.insert(dwords_.end(), settings_.begin(), settings_.end());
  }
  // The engine started on a copy of the written cartridge with one
  // connection dropped at the `index`-th READ ATTRIBUTE from its start;
  // the Check's answers, and the command dropped to *dropped.
  std::vector<EngineElement> check_with_drop(std::size_t index, TranscriptEntry* dropped) {
    fresh_sim(source_);
    kelsim::FaultRule drop = kelsim::drop_connection(0x8C);
    drop.times = 1;
    drop.skip = static_cast<int>(index);
    sim_->drive().add_fault(drop);
    empty_cache();
    start();
    const std::vector<EngineElement> answers = ask("Check");
    for (const TranscriptEntry& e : sim_->service().transcript())
      if (is_read_attribute(e) && !e.answered) *dropped = e;
    return answers;
  }
  // The place of a read among the READ ATTRIBUTEs of an engine's start and
  // first Check, found from a start without a fault; -1 when there is none.
  int index_of(const Read& r) {
    fresh_sim(source_);
    empty_cache();
    start();
    ask_one("Check", "KelVolume");
    const std::uint64_t check = last_sequence();
    kill_engine();
    int index = 0, seen = 0;
    for (const TranscriptEntry& e : sim_->service().transcript()) {
      if (!is_read_attribute(e)) continue;
      if (e.sequence == (r.at_start ? 0 : check) && attribute_of(e) == r.attribute && seen++ == r.occurrence)
        return index;
      ++index;
    }
    return -1;
  }
  // No reason protects the volume: the next request answers it mounted,
  // it takes a change and a Sync, and a new engine lists every file.
  void expect_mounted_writable_and_whole() {
    const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
    EXPECT_EQ(number(v, "WriteProtectReason"), 0u) << v.raw << "\n" << engine_->describe();
    mkdir("/m");
    archive_file("/s/f2.bin", 100000, 2);
    EXPECT_EQ(sync("SyncTime").name, "KelSync");
    unmount();
    start_checked(true);
    EXPECT_EQ(listing("/"), (std::set<std::string>{"d", "m", "s"}));
    EXPECT_EQ(listing("/s"), (std::set<std::string>{"f1.bin", "f2.bin"}));
    for (const auto& [path, bytes] : archived_) expect_restores(path);
    unmount();
  }

  std::string source_;
  // Registry words of the engines after SetUp's.
  std::vector<std::pair<std::string, std::uint32_t>> settings_;
};

// The mount's search for the disc written last reads the slots (0D00h) a
// second time in the Check.
constexpr Read kLastWrittenSearch{false, 0x0D00, 1};

// The reads whose failure set a write-protect reason or left the volume
// unmountable: the start's check of the cartridge (its medium type, its
// slots, its 1500h record) and the mount's search for the disc written
// last. The start is no request: the Check mounts as if nothing was
// dropped. The Check's own read fails it.
const struct {
  const char* name;
  Read read;
  bool check_fails;
} kReads[] = {
    {"the start's medium type (0408h)", {true, 0x0408, 0}, false},
    {"the start's slots (0D00h)", {true, 0x0D00, 0}, false},
    {"the start's 1500h record", {true, 0x1500, 0}, false},
    {"the mount's medium type (0408h)", {false, 0x0408, 0}, true},
    {"the mount's search for the disc written last (0D00h)", kLastWrittenSearch, true},
};

TEST_P(MountOutage, AReadOfTheCartridgeMemoryThatNeverReachedTheDriveProtectsNothing) {
  for (const auto& r : kReads) {
    SCOPED_TRACE(r.name);
    const int index = index_of(r.read);
    ASSERT_GE(index, 0) << "the engine's start and Check read no such attribute";
    TranscriptEntry dropped;
    const std::vector<EngineElement> answers = check_with_drop(static_cast<std::size_t>(index), &dropped);
    ASSERT_EQ(attribute_of(dropped), r.read.attribute) << "the drop met another read: " << dropped.line();
    ASSERT_FALSE(answers.empty()) << engine_->describe();
    if (r.check_fails) {
      EXPECT_EQ(answers.back().name, "HRESULT") << answers.back().raw << "\n" << engine_->describe();
      EXPECT_EQ(answers.back().attribute("HRESULT"), kOutage) << answers.back().raw;
    } else {
      EXPECT_EQ(answers.back().name, "KelVolume") << answers.back().raw << "\n" << engine_->describe();
      EXPECT_EQ(number(answers.back(), "WriteProtectReason"), 0u) << answers.back().raw;
    }
    expect_mounted_writable_and_whole();
    if (HasFatalFailure()) return;
  }
}

// With "Rollback Mount On Error" a mount that fails is tried again at the
// rollback points; one that met an outage is not: the Check answers the
// outage and the next request mounts the newest state.
TEST_P(MountOutage, AMountThatMetAnOutageTakesNoRollbackPoint) {
  settings_ = {{"Rollback Mount On Error", 1}};
  const int index = index_of(kLastWrittenSearch);
  ASSERT_GE(index, 0);
  TranscriptEntry dropped;
  const std::vector<EngineElement> answers = check_with_drop(static_cast<std::size_t>(index), &dropped);
  ASSERT_FALSE(answers.empty()) << engine_->describe();
  EXPECT_EQ(answers.back().attribute("HRESULT"), kOutage) << answers.back().raw << "\n" << engine_->describe();
  expect_mounted_writable_and_whole();
}

// Every READ ATTRIBUTE of the engine's start and of its first Check in
// turn: whatever the Check answers, the volume is left as it was.
TEST_P(MountOutage, NoReadOfTheStartOrTheFirstCheckThatNeverReachedTheDriveLeavesAReason) {
  for (std::size_t index = 0;; ++index) {
    SCOPED_TRACE("READ ATTRIBUTE " + std::to_string(index) + " dropped");
    TranscriptEntry dropped;
    const std::vector<EngineElement> answers = check_with_drop(index, &dropped);
    if (dropped.cdb.empty()) break;  // the start and the Check read no more
    ASSERT_FALSE(answers.empty()) << engine_->describe();
    expect_mounted_writable_and_whole();
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Media, MountOutage,
                         ::testing::Values(MediumSetup{0xE1, "QMR-T300A", false},
                                           MediumSetup{0xE2, "QMR-T300A", false}),
                         [](const auto& i) { return medium_setup_name(i.param, false); });

}  // namespace
}  // namespace e2e

// Each mount judges only its own reads, through the real KelDriver. A mount
// that met a block the drive could not read writes nothing to the disc or
// the cartridge memory, and ends read-only (WriteProtectReason 0xC0002F4F,
// as its words say) or failed; whatever it published ends with it, so that
// the next mount of the same engine, the block readable again, shows the
// volume writable (and a failed read is never taken for a drive fault). The
// volume's own files read by the request after the mount count as the
// mount's reads: a mount over an unreadable store writes nothing either,
// nor does a mount at a rollback point, and a Format refuses a volume its
// mount could not read whole.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace e2e {
namespace {

constexpr std::uint32_t kReadOnly = 0xC0002F4F;
constexpr std::uint32_t kPhaseMetaData = 5;  // the request's load of the volume's own files
// E1h: the first descriptor sequence (main and reserve in one disc
// cluster) and the integrity descriptor.
constexpr std::uint32_t kDescriptors = 288, kIntegrity = 320;

class MountVerdict : public MediumScenario {
 protected:
  // A volume with a synced file under "/v"; its newest rollback point; the
  // cartridge kept, the engine ended.
  void SetUp() override {
    MediumScenario::SetUp();
    start_checked(true);
    mkdir("/v");
    archive_file("/v/a", 20000, 1);
    sync("SyncTime");
    for (const EngineElement& e : rollback_info())
      if (number(e, "MetaDataFE_LSN") != 0) newest_point_ = e;
    unmount();
    base_ = keep_cartridge();
  }

  // A new engine on the cartridge as SetUp left it, the cache emptied.
  void start_on_base() {
    serve_copy(GetParam().type, GetParam().product, base_);
    empty_cache();
    start();
  }

  int unreadable(int slot, std::uint32_t first, std::uint32_t last) {
    kelsim::FaultRule r = kelsim::read_error(first, last);
    r.slot = slot;
    return sim_->drive().add_fault(r);
  }

  // A Check: its answers, and the Errors it said to *errors.
  std::vector<EngineElement> check(std::vector<std::string>* errors = nullptr) {
    const std::size_t from = engine_->elements().size();
    auto answers = ask("Check");
    if (errors)
      for (const EngineElement& e : engine_->elements(from))
        if (e.name == "Error") errors->push_back(e.text);
    return answers;
  }

  // The Check answers the volume writable, and a change is written.
  void expect_writable_check() {
    const auto answers = check();
    ASSERT_FALSE(answers.empty()) << engine_->describe();
    ASSERT_EQ(answers.back().name, "KelVolume") << answers.back().raw;
    EXPECT_EQ(number(answers.back(), "WriteProtectReason"), 0u) << answers.back().raw;
    mkdir("/v/after");
  }

  // The first block the Check's load of the volume's own files reads from
  // the disc (slot, block).
  std::pair<int, std::uint32_t> a_block_of_the_store() {
    start_on_base();
    const int slot = cartridge().loaded_slot;
    const std::size_t mark = sim_->service().transcript().size();
    check_mounts();
    std::vector<TranscriptEntry> loads;
    const auto& t = sim_->service().transcript();
    for (std::size_t i = mark; i < t.size(); ++i)
      if (t[i].opcode() != 0x28 || t[i].phase == kPhaseMetaData) loads.push_back(t[i]);
    unmount();
    const std::vector<BlocksRead> reads = reads_since(loads, 0, slot);
    if (!reads.empty()) return {reads.front().slot, reads.front().first};
    ADD_FAILURE() << "the Check read none of the volume's own files from the disc";
    return {-1, 0};
  }

  // A new engine whose Check meets an unreadable block of the store: the
  // volume held read-only. The transcript's size before the Check.
  std::size_t check_over_an_unreadable_store() {
    const auto [slot, block] = a_block_of_the_store();
    start_on_base();
    unreadable(slot, block, block);
    const std::size_t mark = sim_->service().transcript().size();
    const auto answers = check();
    EXPECT_FALSE(answers.empty()) << engine_->describe();
    if (!answers.empty()) {
      EXPECT_EQ(number(answers.back(), "WriteProtectReason"), kReadOnly) << answers.back().raw;
    }
    return mark;
  }

  EngineElement newest_point_;
  std::string base_;
};

// Two damaged mounts in one engine: the first fails on the descriptor
// sequence; the second, with that sequence readable, judges only its own
// reads: writable when it reads all, read-only in its own words when the
// integrity descriptor does not read (never a drive fault's protection).
class MountVerdictOnE1 : public MountVerdict {};

TEST_P(MountVerdictOnE1, TheNextMountOfTheEngineJudgesOnlyItsOwnReads) {
  static const std::regex kWords("The mount could not read blocks [0-9]+ to [0-9]+ of the disc \\(.+\\): (.+)");
  struct Row {
    const char* what;
    std::optional<std::uint32_t> unreadable_next;
  };
  const Row rows[] = {{"all readable again", std::nullopt}, {"the integrity descriptor unreadable", kIntegrity}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    start_on_base();
    const int first = unreadable(0, kDescriptors, kDescriptors);
    const auto failed = check();
    ASSERT_FALSE(failed.empty()) << engine_->describe();
    ASSERT_EQ(failed.back().name, "HRESULT") << "the descriptor sequence unreadable mounted: " << failed.back().raw;
    sim_->drive().remove_fault(first);
    if (!row.unreadable_next) {
      expect_writable_check();
    } else {
      const int next = unreadable(0, *row.unreadable_next, *row.unreadable_next);
      std::vector<std::string> errors;
      const auto answers = check(&errors);
      ASSERT_FALSE(answers.empty()) << engine_->describe();
      ASSERT_EQ(answers.back().name, "KelVolume") << answers.back().raw;
      EXPECT_EQ(number(answers.back(), "WriteProtectReason"), kReadOnly) << answers.back().raw;
      std::size_t said = 0;
      for (const std::string& e : errors) {
        std::smatch m;
        if (!std::regex_match(e, m, kWords)) continue;
        ++said;
        EXPECT_EQ(m[1].str().rfind("the volume is mounted read-only (WriteProtectReason 0xC0002F4F)", 0), 0u) << e;
      }
      EXPECT_EQ(said, 1u);
      sim_->drive().remove_fault(next);
    }
    unmount();
  }
}

// A Format whose own mount met a block it could not read (the integrity
// descriptor) deletes nothing: refused as write-protected before any
// deletion, no command written.
TEST_P(MountVerdictOnE1, AFormatRefusesAVolumeItsMountCouldNotReadWhole) {
  constexpr std::int32_t kWriteProtected = static_cast<std::int32_t>(0x80070013u);
  start_on_base();
  unreadable(0, kIntegrity, kIntegrity);
  const std::size_t mark = sim_->service().transcript().size();
  const auto answers = ask("Format", {{"VolumeID", "AFTER-DAMAGE"}, {"Replica", "1"}});
  ASSERT_FALSE(answers.empty()) << engine_->describe();
  ASSERT_EQ(answers.back().name, "HRESULT") << answers.back().raw;
  EXPECT_EQ(answers.back().attribute("HRESULT"), std::to_string(kWriteProtected)) << answers.back().raw;
  // The loop ends after a failed Format.
  EXPECT_EQ(engine_->wait_exit(), 0);
  engine_.reset();
  EXPECT_EQ(writes_since(mark), "") << "the Format of a volume its mount could not read whole wrote";
}

// A failed Check (the newest metadata entries and their mirror unreadable),
// then the listing of rollback points the host asks for: the next Check,
// the disc readable again, shows the volume writable.
TEST_P(MountVerdict, AFailedCheckAndTheRollbackListingLeaveTheNextCheckWritable) {
  ASSERT_FALSE(newest_point_.name.empty()) << "no rollback point listed";
  const auto fe = static_cast<std::uint32_t>(number(newest_point_, "MetaDataFE_LSN"));
  start_on_base();
  const int id = unreadable(static_cast<int>(number(newest_point_, "SlotNumber")), fe, fe + 16);
  const auto failed = check();
  ASSERT_FALSE(failed.empty()) << engine_->describe();
  ASSERT_EQ(failed.back().name, "HRESULT") << failed.back().raw;
  ask("GetRollbackInfo");
  sim_->drive().remove_fault(id);
  expect_writable_check();
  unmount();
}

// The store of the volume unreadable: the Check's mount, its load of the
// store and the refused change write nothing, the cartridge memory's
// record included; neither do RollbackMount at a point and back to the
// newest state, nor the unmount.
TEST_P(MountVerdict, AMountOverAnUnreadableStoreAndTheRollbackMountsAfterItWriteNothing) {
  ASSERT_FALSE(newest_point_.name.empty()) << "no rollback point listed";
  const std::size_t mark = check_over_an_unreadable_store();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(writes_since(mark), "") << "the mount over an unreadable store wrote";
  ask("CreateDirectory", {{"Name", kelsim::escape_name("/v/refused")}, {"KernelInterface", "0"}, {"BlockNumber", "0"}});
  const std::size_t before_rollback = sim_->service().transcript().size();
  ask("RollbackMount", {{"SlotNumber", std::to_string(number(newest_point_, "SlotNumber"))},
                        {"MetaDataFE_LSN", std::to_string(number(newest_point_, "MetaDataFE_LSN"))},
                        {"FsdLsn", std::to_string(number(newest_point_, "FsdLsn"))}});
  ask("RollbackMount", {{"SlotNumber", "0"}, {"MetaDataFE_LSN", "0"}, {"FsdLsn", "0"}});
  EXPECT_EQ(writes_since(before_rollback), "") << "a RollbackMount after the damaged mount wrote";
  unmount();
  EXPECT_EQ(writes_since(mark), "");
}

constexpr MediumSetup kE1[] = {{0xE1, "QMR-T300A", false}};
constexpr MediumSetup kEveryMedium[] = {
    {0xE1, "QMR-T300A", false}, {0xE2, "QMR-T300A", false}, {0xF2, "QMR-T400A", false}};
INSTANTIATE_TEST_SUITE_P(Media, MountVerdictOnE1, ::testing::ValuesIn(kE1), medium_setup_test_name);
INSTANTIATE_TEST_SUITE_P(Media, MountVerdict, ::testing::ValuesIn(kEveryMedium), medium_setup_test_name);

}  // namespace
}  // namespace e2e

// A Check, or a RollbackMount of the newest state, whose own write of the
// cartridge memory's mount record the drive fails (04/44/00 to the WRITE
// ATTRIBUTE, DBh on the QMR-T400A), through the real KelDriver on every
// medium, packed writing on and off: the failure protects the volume until
// the engine ends (0xC0002F4C), and the request that met it answers that
// protection in its KelVolume and says it once in the protection's words,
// as the GetVolumeInfo after it tells it; it never answers the volume
// writable.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2e {
namespace {

constexpr std::uint32_t kMemoryProtection = 0xC0002F4C;

class MountRecordFault : public MediumScenario {
 protected:
  std::uint8_t write_attribute() const { return std::string(GetParam().product) == "QMR-T400A" ? 0xDB : 0x8D; }

  // A volume with one synced file, then a new engine whose first write of
  // the cartridge memory the drive fails; the request's answers.
  std::vector<EngineElement> mount_with_failed_record(const std::string& opcode, const Attributes& attributes) {
    start_checked(true);
    archive_file("/f", 5000, 1);
    sync("SyncTime");
    unmount();
    kill_engine();
    empty_cache();
    start();
    kelsim::FaultRule fails = kelsim::command_fails(write_attribute(), {0x04, 0x44, 0x00});
    fails.times = 1;
    const int id = sim_->drive().add_fault(fails);
    auto answers = ask(opcode, attributes);
    EXPECT_EQ(sim_->drive().fault_fired(id), 1) << "the mount wrote no mount record";
    sim_->drive().remove_fault(id);
    return answers;
  }

  void expect_protection_answered(const std::vector<EngineElement>& answers) {
    ASSERT_FALSE(answers.empty());
    const EngineElement& volume = answers.back();
    ASSERT_EQ(volume.name, "KelVolume") << engine_->describe();
    EXPECT_EQ(number(volume, "WriteProtectReason"), kMemoryProtection) << volume.raw;
    int said = 0;
    for (const auto& e : engine_->elements())
      if (e.name == "Error" && e.attribute("SequenceNumber") == std::to_string(last_sequence()) &&
          e.text.find("WriteProtectReason 0xC0002F4C") != std::string::npos)
        ++said;
    EXPECT_EQ(said, 1) << engine_->describe();
    expect_errors_listed(last_sequence());
    EXPECT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"), kMemoryProtection);
  }
};

TEST_P(MountRecordFault, ACheckWhoseMountRecordFailsAnswersTheProtection) {
  expect_protection_answered(mount_with_failed_record("Check", {}));
}

TEST_P(MountRecordFault, ARollbackMountOfTheNewestStateWhoseMountRecordFailsAnswersTheProtection) {
  expect_protection_answered(mount_with_failed_record(
      "RollbackMount", {{"SlotNumber", "0"}, {"MetaDataFE_LSN", "0"}, {"FsdLsn", "0"}}));
}

// "Rec Inhibit" on a formatted volume: the Check's mount and a RollbackMount
// of the newest state answer the volume with the setting's reason and send
// no command that writes a disc or the cartridge memory, and every request
// kind after them answers as the README's table for a volume that takes no
// change says, writing nothing (a Format refused, the engine serving on).
TEST_P(MountRecordFault, RecInhibitMountsWithoutAWriteAndEveryRequestKindIsHeld) {
  constexpr std::uint32_t kRecInhibit = 0x80002F4E;
  start_checked(true);
  archive_file("/f", 5000, 1);
  sync("SyncTime");
  unmount();
  kill_engine();
  dwords_.push_back({"Rec Inhibit", 1u});
  empty_cache();
  const std::size_t mark = sim_->service().transcript().size();
  start();
  EXPECT_EQ(number(ask_one("Check", "KelVolume"), "WriteProtectReason"), kRecInhibit);
  EXPECT_EQ(number(rollback_mount(0, 0, 0), "WriteProtectReason"), kRecInhibit);
  EXPECT_EQ(writes_since(mark), "") << "a mount with \"Rec Inhibit\" on wrote";
  expect_every_request_kind_held(kRecInhibit, "The volume is write-protected (WriteProtectReason 0x80002F4E: the "
                                              "setting \"Rec Inhibit\" is on): the change is not written.");
}

INSTANTIATE_TEST_SUITE_P(Media, MountRecordFault, ::testing::ValuesIn(kEveryMediumSetup), medium_setup_test_name);

}  // namespace
}  // namespace e2e

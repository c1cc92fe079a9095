// Operation codes of the simulated drive's commands: the drive's command
// table is keyed by them, and tests name the commands of a transcript by
// them (TranscriptEntry::opcode()).
#pragma once

#include <cstdint>

namespace kelsim {

// Operation codes the drive knows (SPC, MMC, and the changer's own).
namespace op {
constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kFormatUnit = 0x04;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kStartStopUnit = 0x1B;
constexpr std::uint8_t kPreventAllowRemoval = 0x1E;
constexpr std::uint8_t kReadFormatCapacities = 0x23;
constexpr std::uint8_t kReadCapacity = 0x25;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;
constexpr std::uint8_t kVerify10 = 0x2F;
constexpr std::uint8_t kSynchronizeCache = 0x35;
constexpr std::uint8_t kGetEventStatus = 0x4A;
constexpr std::uint8_t kReadDiscInformation = 0x51;
constexpr std::uint8_t kReadTrackInformation = 0x52;
constexpr std::uint8_t kReserveTrack = 0x53;
constexpr std::uint8_t kModeSelect10 = 0x55;
constexpr std::uint8_t kModeSense10 = 0x5A;
constexpr std::uint8_t kCloseTrackSession = 0x5B;
constexpr std::uint8_t kReadAttribute = 0x8C;
constexpr std::uint8_t kWriteAttribute = 0x8D;
constexpr std::uint8_t kLoadUnload = 0xA6;
constexpr std::uint8_t kGetPerformance = 0xAC;
constexpr std::uint8_t kReadDiscStructure = 0xAD;
constexpr std::uint8_t kMechanismStatus = 0xBD;
constexpr std::uint8_t kMaintenanceRead = 0xC3;
constexpr std::uint8_t kDefectListIncrement = 0xC6;
constexpr std::uint8_t kSetClock = 0xCF;
constexpr std::uint8_t kReserveWrite = 0xD2;
constexpr std::uint8_t kOpcInformation = 0xD5;
constexpr std::uint8_t kVendorReadAttribute = 0xDA;
constexpr std::uint8_t kVendorWriteAttribute = 0xDB;
constexpr std::uint8_t kAlarmReport = 0xDC;
constexpr std::uint8_t kOlderAlarmReport = 0xE6;
}  // namespace op

}  // namespace kelsim

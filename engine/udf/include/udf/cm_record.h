// Layout of the 472-byte cartridge-memory attribute record and of the
// 1500h value it holds: the one place its offsets are named, for the drive
// layer that reads and writes it and for the volume code that checks the
// volume against it.
#pragma once

#include <cstdint>

// Layout of the attribute record (offsets from the start of the record,
// header included).
namespace cm_attr {
constexpr int kCount = 12;
// Attribute identifiers, bit i of a selection mask selects kIds[i].
constexpr std::uint16_t kIds[kCount] = {0x0800, 0x0801, 0x0802, 0x0803, 0x0804, 0x0805,
                                        0x0806, 0x1500, 0x1501, 0x1502, 0x1503, 0x1504};
constexpr std::uint8_t kFormats[kCount] = {1, 1, 1, 2, 1, 0, 1, 0, 0, 0, 0, 0};
constexpr std::uint16_t kLengths[kCount] = {8, 32, 8, 160, 12, 1, 32, 128, 8, 8, 4, 4};
// Offset of each attribute's 5-byte header in the record.
constexpr std::uint32_t kOffsets[kCount] = {4, 17, 54, 67, 232, 249, 255, 292, 425, 438, 451, 460};
// An attribute's header (identifier u16, format byte, length u16).
constexpr std::uint32_t kHeader = 5;
// Offset of attribute i's value in the record.
constexpr std::uint32_t value_at(int i) { return kOffsets[i] + kHeader; }
constexpr std::uint32_t kGroupA = 288;
constexpr std::uint32_t kGroupB = 180;
constexpr std::uint32_t kBoth = 468;
constexpr std::uint32_t kMaskAll = 0xFFF;
// Index of the 1500h attribute, and the offset of its value in the record.
constexpr int k1500 = 7;
constexpr std::uint32_t k1500Value = value_at(k1500);
// Offset of the value in a READ ATTRIBUTE answer of one attribute: the
// answer's u32 length, then the attribute's header.
constexpr std::uint32_t kValueInAnswer = 4 + kHeader;
// Offset of the attribute (its header) in such an answer.
constexpr std::uint32_t kAttributeInAnswer = 4;
// The 1500h attribute whole: its header and its value.
constexpr std::uint32_t k1500Bytes = kHeader + kLengths[k1500];
// The allocation of a READ ATTRIBUTE of 1500h alone: the answer's u32
// length and the attribute, in whole 4-byte words.
constexpr std::uint32_t k1500Answer = (kAttributeInAnswer + k1500Bytes + 3) / 4 * 4;
static_assert(k1500Bytes == 133 && k1500Answer == 140, "1500h: 133 bytes, read in an answer of 140");
static_assert(k1500Value == 297, "the 1500h value starts at record offset 297");
}  // namespace cm_attr

// Bit of the mount's attribute update mask for attribute 1500h (bit i of
// the mask selects cm_attr::kIds[i]).
constexpr std::uint32_t ATTRIBUTE_UPDATE_1500H = 1u << cm_attr::k1500;
static_assert(ATTRIBUTE_UPDATE_1500H == 0x080);

// Fields of the 1500h value (offsets in the 128-byte value).
namespace cm1500 {
constexpr int kSignature = 0;          // "KEL"
constexpr int kVersion = 3;            // 1
constexpr int kLength = 7;             // 120
constexpr int kEntity = 8;             // implementation entity identifier
constexpr int kRollbackVsn = 42;       // u16
constexpr int kRollbackAddress = 44;   // u64: low FSD LSN, high metadata FE LSN
constexpr int kVolumeSetNumber = 52;   // u32 packed format time
constexpr int kPosition = 56;          // u32: ((location x 2 + 0x2000) >> 6) | (slot << 26)
constexpr int kLastUniqueId = 60;      // u32
constexpr int kListCount = 67;         // u8: entries of the recovery-required list, 0-14
constexpr int kList = 68;              // 14 u32: low 32 bits of the files' unique ids
constexpr int kListMax = 14;
constexpr int kCrc = 126;              // u16 over bytes 0-125
// Offset in the attribute record of a field of the value.
constexpr std::uint32_t in_record(int field) { return cm_attr::k1500Value + static_cast<std::uint32_t>(field); }
}  // namespace cm1500

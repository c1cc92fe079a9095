// The write-protect reasons of a mounted volume: each reason flag of the
// mount information, the status code that FsInfo reports for it
// ("WriteProtectReason" of a "KelVolume" answer) and what it means. The
// engine reports the code and the interface library names the reason in
// the message of a refused change, from this one table.
#pragma once

#include <cstdint>

namespace kel {

struct WriteProtectReason {
  std::uint32_t flag;
  std::uint32_t code;
  // What the reason means, a phrase in lower case.
  const char* meaning;
  // Set by a drive fault while the volume is mounted; the protection lasts
  // until the engine ends, and a new engine's mount decides again.
  bool drive_fault;
};

// In the order that picks the code when several flags are set: the first
// row whose flag is set names them.
inline constexpr WriteProtectReason kWriteProtectReasons[] = {
    {0x1, 0xC0002F44,
     "a drive error: a write of the volume's own records, a new track or a disc load failed through its retries",
     true},
    {0x2, 0xC0002F45, "the drive model is not supported for writing", false},
    {0x100, 0xC0002F46,
     "the drive could not read the disc's track information, or it tells a damaged track or no valid next "
     "writable address",
     true},
    {0x200, 0xC0002F47, "this drive cannot write the medium", false},
    {0x400, 0x80002F48, "the cartridge's write-protect switch is set", false},
    {0x1000, 0xC0002F4A, "the disc is finalized", false},
    {0x2000, 0x80002F4B, "the cartridge memory's write-protect setting is on", false},
    {0x4000, 0xC0002F4C, "the cartridge memory could not be read or written", true},
    {0x20000, 0x80002F4D, "the volume is mounted at a rollback point", false},
    {0x40000, 0x80002F4E, "the setting \"Rec Inhibit\" is on", false},
    {0x80000, 0xC0002F4F,
     "the engine allows only reading: the volume's structures forbid writing, a mount could not read them whole, "
     "or the drive's slot information could not be read",
     false},
    {0x100000, 0xC0002F50, "a drive utility protects the volume from change", false},
    {0x800, 0xC0002F49, "the last disc's room or write resources are spent", false},
};

// Any flag the table does not hold.
inline constexpr WriteProtectReason kOtherWriteProtectReason = {0, 0xC0002F76, "a reason of another kind", false};

// The reason that names the flags; null when none is set.
constexpr const WriteProtectReason* WriteProtectReasonOf(std::uint32_t flags) {
  for (const WriteProtectReason& r : kWriteProtectReasons)
    if (flags & r.flag) return &r;
  return flags ? &kOtherWriteProtectReason : nullptr;
}

}  // namespace kel

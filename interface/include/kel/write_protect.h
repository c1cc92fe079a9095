// The write-protect reasons of a mounted volume: each reason flag of the
// mount information, the status code that FsInfo reports for it
// ("WriteProtectReason" of a "KelVolume" answer) and what it means. The
// engine reports the code and the interface library names the reason in
// the message of a refused change, from this one table.
#pragma once

#include "kel/mdcfs.h"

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
    {WRPROT_DRIVE_ERROR, 0xC0002F44,
     "a drive error: a write of the volume's own records, a new track or a disc load failed through its retries",
     true},
    {WRPROT_MODEL_UNSUPPORTED, 0xC0002F45, "the drive model is not supported for writing", false},
    {WRPROT_CACHE_FAILED, 0xC0002F46,
     "the drive could not read the disc's track information, or it tells a damaged track or no valid next "
     "writable address",
     true},
    {WRPROT_IMPLEMENTATION, 0xC0002F47, "this drive cannot write the medium", false},
    {WRPROT_CARTRIDGE_SWITCH, 0x80002F48, "the cartridge's write-protect switch is set", false},
    {WRPROT_FINALIZED, 0xC0002F4A, "the disc is finalized", false},
    {WRPROT_CM_PROTECTED, 0x80002F4B, "the cartridge memory's write-protect setting is on", false},
    {WRPROT_SERIAL_UNREADABLE, 0xC0002F4C, "the cartridge memory could not be read or written", true},
    {WRPROT_ROLLBACK, 0x80002F4D, "the volume is mounted at a rollback point", false},
    {WRPROT_REC_INHIBIT, 0x80002F4E, "the setting \"Rec Inhibit\" is on", false},
    {WRPROT_READONLY, 0xC0002F4F,
     "the engine allows only reading: the volume's structures forbid writing, a mount could not read them whole, "
     "or the drive's slot information could not be read",
     false},
    {WRPROT_NO_COUNTING, 0xC0002F50, "a drive utility protects the volume from change", false},
    {WRPROT_WORN_OUT, 0xC0002F49, "the last disc's room or write resources are spent", false},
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

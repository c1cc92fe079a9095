// Medium types: one classification for the whole system.
//
// The type is the byte a drive reports in the header of MODE SENSE(10) page
// 01h (kept in the drive's configuration as "Medium Type" and in the mount
// information). The engine, the interface library and the drive utility
// library ask the predicates below instead of comparing numbers; only this
// file spells the codes out. Header only, with no link dependency, so that
// each library that reaches the interface's headers (the engine folders, the
// user-data writer, the drive utility library) takes it as it is.
#pragma once

#include <cstdint>

namespace medium {

// ---- the types

constexpr std::uint8_t kUnknown = 0xE0;  // no type could be read

// The E and F series, the discs this system records. Capacities are those of
// one disc; "R" is write-once, "RE" rewritable.
constexpr std::uint8_t kWriteOnce23 = 0xE1;     // R 23 GB, one layer ("SL-R")
constexpr std::uint8_t kRewritable23 = 0xE2;    // RE 23 GB, one layer ("SL-RE")
constexpr std::uint8_t kWriteOnce50 = 0xE3;     // R 50 GB, two layers ("DL-R")
constexpr std::uint8_t kRewritable50 = 0xE4;    // RE 50 GB, two layers ("DL-RE")
constexpr std::uint8_t kWriteOnce100 = 0xE5;    // R 100 GB, low-padded (below)
constexpr std::uint8_t kRewritable100 = 0xE6;   // RE 100 GB, three layers ("TL-RE"): its disc definition
                                                // structure is 100 bytes (68 on the others), its defect
                                                // list header 128 (64), its layer addresses fixed
constexpr std::uint8_t kWriteOnce128 = 0xE7;    // R 128 GB
constexpr std::uint8_t kRewritableE8 = 0xE8;    // rewritable, without a capacity text in the event log
constexpr std::uint8_t kArchive300 = 0xF1;      // ADR 300 GB: two-sided archive disc ("AD_TL-R"), low-padded
constexpr std::uint8_t kArchive500 = 0xF2;      // ADR 500 GB: two-sided archive disc of the third generation
                                                // ("AD2_TL-R"), low-padded, 128-block recording unit, parity
                                                // 516/512

// Codes of other series that the drive may report. The event log names the
// first three as the 23 GB and 50 GB rewritable and the 128 GB write-once
// disc; 53h is also one of the rewritable types.
constexpr std::uint8_t kOtherRewritable23 = 0x53;
constexpr std::uint8_t kOtherRewritable50 = 0x57;
constexpr std::uint8_t kOtherWriteOnce128 = 0xD2;

// ---- what sets them apart

// Write-once: E1h, E3h, E5h, E7h, F1h, F2h (the drive layer's write-once flag).
constexpr bool is_write_once(std::uint32_t t) {
  return t == kWriteOnce23 || t == kWriteOnce50 || t == kWriteOnce100 || t == kWriteOnce128 ||
         t == kArchive300 || t == kArchive500;
}

// Rewritable: 53h, E2h, E4h, E6h, E8h (the drive layer's rewritable types and
// the mount's rewritable flag, which selects the rewritable UDF routines).
constexpr bool is_rewritable(std::uint32_t t) {
  return t == kOtherRewritable23 || t == kRewritable23 || t == kRewritable50 || t == kRewritable100 ||
         t == kRewritableE8;
}

// A type the engine mounts a volume of: write-once or rewritable.
constexpr bool is_supported(std::uint32_t t) { return is_write_once(t) || is_rewritable(t); }

// E1h-E8h, F1h, F2h: the E and F series. A type the drive layer keeps in its
// configuration is trusted only within them; any other is asked of the drive.
constexpr bool in_e_or_f_series(std::uint32_t t) { return (t >= 0xE1 && t <= 0xE8) || t == 0xF1 || t == 0xF2; }

// The rewritable family: the rewritable types with 57h, C3h and D3h. The
// operations of rewritable media alone (the defect counters and summaries,
// the spare bitmap, the rewritable anchor and sequence readers, the
// rewritable flushes, the slot rollback) accept these; the mount's
// rewritable flag takes only is_rewritable().
constexpr bool in_rewritable_family(std::uint32_t t) {
  return is_rewritable(t) || t == kOtherRewritable50 || t == 0xC3 || t == 0xD3;
}

// C2h and D2h: write-once codes of other series. Their defect lists have no
// entries; the drive layer goes on with them but marks the type undefined.
constexpr bool other_write_once(std::uint32_t t) { return t == 0xC2 || t == kOtherWriteOnce128; }

// Codes 00h and 50h-5Bh of an earlier series, known to the drive layer by
// their handling alone.
// 00h and 50h: no medium properties to learn.
constexpr bool no_medium_properties(std::uint32_t t) { return t == 0x00 || t == 0x50; }
// 51h-53h, 55h-57h, 59h-5Bh: taken as rewritable codes as they are.
constexpr bool earlier_rewritable(std::uint32_t t) {
  return (t >= 0x51 && t <= 0x53) || (t >= 0x55 && t <= 0x57) || (t >= 0x59 && t <= 0x5B);
}
// 00h, 50h, 59h-5Bh: medium condition 80000000h, the disc not usable.
constexpr bool earlier_unusable(std::uint32_t t) { return no_medium_properties(t) || (t >= 0x59 && t <= 0x5B); }
// 51h, 52h, 55h, 56h: medium condition 2, read only.
constexpr bool earlier_read_only(std::uint32_t t) { return t == 0x51 || t == 0x52 || t == 0x55 || t == 0x56; }
// 55h-57h: two layers; the first ends at 194E7Eh when the disc information
// does not say (17B48Ah on the others).
constexpr bool earlier_two_layer(std::uint32_t t) { return t >= 0x55 && t <= 0x57; }

// Layers the defect list of a rewritable disc maps addresses over: one on
// 00h, 50h-53h and E2h, two on 55h-57h and E4h, three on the others.
constexpr int defect_list_layers(std::uint32_t t) {
  if (t == 0x00 || (t >= 0x50 && t <= 0x53) || t == kRewritable23) return 1;
  if (earlier_two_layer(t) || t == kRewritable50) return 2;
  return 3;
}

// Low-padded media: E5h, F1h, F2h. The drive pads the unrecorded low area of
// track 1 (up to block 4352) and the rest of track 2 itself, so a format
// writes no padding sections there; the volume keeps a larger area at the
// disc's end (reserved_tail_blocks). These media also come 11 to a
// cartridge, verify every write in the drive and keep no volume type in the
// drive's configuration.
constexpr bool low_padded(std::uint32_t t) { return t == kWriteOnce100 || t == kArchive300 || t == kArchive500; }
// Cartridge type 2 holding 11 discs (the others: type 1, 12 discs).
constexpr bool eleven_disc_cartridge(std::uint32_t t) { return low_padded(t); }
// The drive verifies every write itself, whatever the verify setting.
constexpr bool drive_verifies_writes(std::uint32_t t) { return low_padded(t); }

// Archive discs ("ADR"): F1h, F2h. Two-sided (a defect list per side),
// larger volumes: more objects, larger files, more metadata allocation
// descriptors, larger margins before a disc counts as full. The third-
// generation drives record no other type.
constexpr bool is_archive_disc(std::uint32_t t) { return t == kArchive300 || t == kArchive500; }

// Recording unit (RUB) in blocks of 2048 bytes: 128 (256 KiB) on F2h, 32
// (64 KiB) on the others. Every structure of an F2h volume takes whole
// units: its descriptor sequences sit at 384 and 512 and its integrity
// sequence at 640 (288, 304 and 320 on the others), its last anchor's area
// is 128 blocks.
constexpr std::uint32_t rub_blocks(std::uint32_t t) { return t == kArchive500 ? 128 : 32; }
constexpr bool large_rub(std::uint32_t t) { return rub_blocks(t) == 128; }

// The volume's size figures. A slot's figures count from the track's block
// kTrackStartBlocks on and leave its next kUncountedStartBlocks out of the
// capacity: while the next writable address lies among them the free figure
// stays at the capacity, and it falls block for block once writes pass
// them. A volume with parity counts kParityVolumeDataBlocks of every
// kParityVolumeBlocks blocks of its figures, in whole 32-block clusters.
constexpr std::uint32_t kTrackStartBlocks = 4096;
constexpr std::uint32_t kUncountedStartBlocks = 8192;
constexpr std::uint32_t kParityVolumeBlocks = 2064;
constexpr std::uint32_t kParityVolumeDataBlocks = 2048;

// The drive takes a write on F2h only into a range reserved first (D2h).
constexpr bool reserves_before_write(std::uint32_t t) { return t == kArchive500; }

// Parity of F2h volumes: 516 total and 512 data symbols of 128 blocks
// ("*ECC_Parity_V100_N=516_K=512"); the others 2064 and 2048 of 32 blocks.
// A file on F2h keeps its parity as parity information, taken from its
// parity file, which no other program may open.
constexpr bool parity_516_512(std::uint32_t t) { return t == kArchive500; }

// Blocks after the partition at the disc's end (track 2 and the reserve
// structures): 2560 on F2h, 1152 on F1h and E5h, 288 on the others.
constexpr std::uint32_t reserved_tail_blocks(std::uint32_t t) {
  return t == kArchive500 ? 2560 : low_padded(t) ? 1152 : 288;
}

// ---- objects (files and directories) a volume holds: two limits
//
// The node cache's maximum (object_limit: the free objects, the walks over
// the tree) and the mount's limits (mount_object_limits: whether a volume
// mounts writable, read-only or not at all) differ on purpose: the mount
// decides by each medium's own limits, which on a volume type other than 0
// stay 480000 on F1h and 60000 on 53h (the cache's maximum is 240000 there),
// and it knows media of other series that the cache counts as 60000.

// The node cache's maximum: 800000 on F2h, 480000 on F1h, 60000 on the
// others; 240000 on every type when the volume type (the high nibble of the
// volume type byte) is not 0.
constexpr std::uint32_t kObjectLimitOtherVolumeType = 240000;
constexpr std::uint32_t object_limit(std::uint32_t t, bool other_volume_type) {
  if (other_volume_type) return kObjectLimitOtherVolumeType;
  return t == kArchive500 ? 800000 : t == kArchive300 ? 480000 : 60000;
}

// The mount's limits: a volume of up to `writable` objects mounts writable,
// of up to `mountable` read-only; more do not mount.
struct MountObjectLimits {
  std::uint32_t writable;
  std::uint32_t mountable;
};
// No limits (a type the mount does not know: it refuses the volume).
constexpr MountObjectLimits kNoMountObjectLimits{0, 0};
constexpr MountObjectLimits mount_object_limits(std::uint32_t t, bool other_volume_type) {
  if (t == 0x51 || t == 0x52) return {5000, 8000};
  if (earlier_two_layer(t) || (t >= 0x59 && t <= 0x5B)) return {6000, 8000};
  if (t == kOtherWriteOnce128) return {20000, 20000};
  // The two that keep their limit on every volume type.
  if (t == kOtherRewritable23) return {60000, 60000};
  if (t == kArchive300) return {480000, 480000};
  // E1h-E8h and F2h: the node cache's maximum.
  if (is_supported(t)) return {object_limit(t, other_volume_type), object_limit(t, other_volume_type)};
  return kNoMountObjectLimits;
}

}  // namespace medium

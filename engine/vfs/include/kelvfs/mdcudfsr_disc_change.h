// Loading another disc of the cartridge, with the rate guard that protects
// the changer mechanism.
#pragma once

#include "kelhost/kern_types.h"

#include <cstdint>

struct mdcudfsr_mount;

// Slot 0x99 keeps the current disc; 0xFF is the last written slot. 0, 1 when
// this change tripped the emergency guard, 22, or the drive's error.
int mdcudfsr_disc_change(mdcudfsr_mount* mnt, uint32_t slot_code, int invalidate, vfs_context_t ctx,
                         int on_mount);
// After a command that never reached the drive (a load the host service's
// outage cut may have run) the drive is asked which disc it holds before
// the disc the engine takes for loaded is used: 0, or the query's error.
int mdcudfsr_learn_loaded_slot(mdcudfsr_mount* mnt, vfs_context_t ctx);
// Before the drive is asked about the disc that takes the writes: after an
// outage that disc is loaded again, under the slot lock (a load the outage
// cut may have left another in the drive, on its way to ready, and the
// drive layer's defect map is the loaded disc's). 0, or the load's error.
int mdcudfsr_load_current_after_outage(mdcudfsr_mount* mnt, vfs_context_t ctx);
// The end area of the write-once disc the drive holds, which a cut move
// left unfinished (track 2 reserved, not recorded to its end), from what
// the disc holds, the last anchor with the first one's tag serial number:
// 0; KEL_ENOENT where the disc holds no such end area; or the drive's error.
int mdcudfsr_finish_last_area(mdcudfsr_mount* mnt, std::uint16_t tag_serial, vfs_context_t ctx);
// How many commands of the mount's drive never reached it (0 when the drive
// cannot tell).
std::uint64_t mdcudfsr_drive_outages(mdcudfsr_mount* mnt, vfs_context_t ctx);
// The counting step; 1 when it started the system guard.
int mdcudfsr_check_disc_change_num(mdcudfsr_mount* mnt, vfs_context_t ctx);
void mdcudfsr_system_guard_disc_change(mdcudfsr_mount* mnt, vfs_context_t ctx);
// The drive's write verify (reallocation control); *failed set when the
// setting itself failed.
int mdcudfsr_devsupio_set_reallocation(mdcudfsr_mount* mnt, vfs_context_t ctx, int* failed);

// The mount information record of the mounted volume (MDCFS_MOUNT_INFORMATION
// inside the mount record): its state changes, publishing it to the drive
// layer and reporting errors to the drive.
#pragma once

#include "kel/mdcfs.h"
#include "kelhost/kern_types.h"

#include <cstdint>

struct mdcudfsr_mount;

// Mount status values.
constexpr std::uint32_t MNTSTATUS_MOUNTED = 0;
constexpr std::uint32_t MNTSTATUS_DRIVER_ERROR = 0x80000001u;
constexpr std::uint32_t MNTSTATUS_DRIVE_ERROR = 0x80000002u;
constexpr std::uint32_t MNTSTATUS_SYSTEM_GUARD = 0x80000003u;
constexpr std::uint32_t MNTSTATUS_EMPTY = 0x80000010u;
constexpr std::uint32_t MNTSTATUS_INVALID_MEDIUM = 0x80000020u;
constexpr std::uint32_t MNTSTATUS_UNREADABLE = 0x80000030u;
constexpr std::uint32_t MNTSTATUS_OBJECT_LIMIT = 0x80000100u;
constexpr std::uint32_t MNTSTATUS_UNKNOWN_VOLUME = 0x80000200u;
constexpr std::uint32_t MNTSTATUS_CACHE_FAILED = 0x80000400u;
constexpr std::uint32_t MNTSTATUS_AD_LENGTH = 0x80000500u;
// Statuses the engine accepts but never sets itself, each with its text in
// the event log; none of them leaves the volume mountable.
constexpr std::uint32_t MNTSTATUS_UNRECOVERABLE = 0x80000300u;             // an inconsistency beyond recovery
constexpr std::uint32_t MNTSTATUS_FORMAT_UNSUPPORTED = 0x80010000u;        // recording format not supported
constexpr std::uint32_t MNTSTATUS_FILE_CORRUPT_NO_RECOVERY = 0x80020000u;  // a required file corrupt, its recovery
                                                                            // not supported
constexpr std::uint32_t MNTSTATUS_FILE_CORRUPT_UNRECOVERABLE = 0x80030000u;  // a required file corrupt beyond recovery
constexpr std::uint32_t MNTSTATUS_FILES_INCONSISTENT = 0x80040000u;  // required files disagree; the volume needs
                                                                      // recovering
constexpr std::uint32_t MNTINFO_UNSET = 0xFFFFFFFFu;

// Access modes: the volume is mountable. The other mode the engine sets, 2
// (mounted raw: no file system is offered), is MNTINFO_ACCESS_REFUSED of the
// UDF code (udf/udf_mount.h).
constexpr std::uint32_t MNTINFO_ACCESS_MOUNTABLE = 0;

// The write-protect reasons: WRPROT_* of kel/mdcfs.h.

// The keep argument of mdcudfsr_set_mntinfo_wrprot_reason: the reasons are
// OR-ed in (replaced while the reasons are unset), or replace them. The how
// of mdcudfsr_write_wrprot_reasons: OR-ed in, replace, or cleared.
constexpr int MNTINFO_REASONS_ADD = 1;
constexpr int MNTINFO_REASONS_REPLACE = 0;
constexpr int MNTINFO_REASONS_CLEAR = 2;
// The overwrite argument of mdcudfsr_update_mntinfo_mntstatus: whether a
// later non-zero status may replace the one stored.
constexpr int MNTINFO_STATUS_REPLACEABLE = 1;
constexpr int MNTINFO_STATUS_KEPT = 0;

// Error types of mdcudfsr_report_error: a fault of the volume (its mount,
// a disc change, a track or the cartridge memory), of a write, of a read.
constexpr int MNTINFO_REPORT_VOLUME = 0;
constexpr int MNTINFO_REPORT_WRITE = 1;
constexpr int MNTINFO_REPORT_READ = 2;

void mdcudfsr_init_mntinfo(mdcudfsr_mount* mnt);
// Every routine below that sets a write-protect reason or a mount state
// takes its cause: the result of the failed command the finding comes from,
// or KEL_CAUSE_FINDING where it comes from what the drive answered or the
// volume's structures hold. A command that never reached the drive (KEL_EOUTAGE,
// drive/outage.h) tells nothing of the drive or the disc: nothing is set,
// and a mount it met fails with it (mdcudfsr_mount_met_outage).
bool mdcudfsr_outage_cause(mdcudfsr_mount* mnt, int cause);
// Whether the mount in hand met a command that never reached the drive.
bool mdcudfsr_mount_met_outage(const mdcudfsr_mount* mnt);
// The one write of the mount's write-protect reasons: `bits` OR-ed in
// (MNTINFO_REASONS_ADD, an unset set too), replacing them
// (MNTINFO_REASONS_REPLACE) or cleared (MNTINFO_REASONS_CLEAR); nothing
// else of the mount information changes. cause as above.
void mdcudfsr_write_wrprot_reasons(mdcudfsr_mount* mnt, int how, uint32_t bits, int cause);
// keep MNTINFO_REASONS_ADD or MNTINFO_REASONS_REPLACE.
void mdcudfsr_set_mntinfo_wrprot_reason(mdcudfsr_mount* mnt, uint32_t reasons, int keep, vfs_context_t ctx,
                                        int cause);
// The status to store for a mount status; may add a reason and set the access mode.
uint32_t mdcudfsr_update_mntinfo(mdcudfsr_mount* mnt, uint32_t mount_status, vfs_context_t ctx);
void mdcudfsr_update_mntinfo_mntstatus(mdcudfsr_mount* mnt, uint32_t mount_status, int overwrite, vfs_context_t ctx);
// The state a mount's error gives (the error is its cause).
void mdcudfsr_update_mntinfo_with_error(mdcudfsr_mount* mnt, int error, vfs_context_t ctx);
// Stores all three and asks for an error report to the drive.
void mdcudfsr_set_mntinfo_state(mdcudfsr_mount* mnt, uint32_t access_state, uint32_t mount_status,
                                uint32_t wrprot_reasons, int cause);
void mdcudfsr_set_mntinfo_state_silent(mdcudfsr_mount* mnt, uint32_t access_state, uint32_t mount_status,
                                       uint32_t wrprot_reasons, int cause);
// Publishes the record to the drive layer when the rules allow; 0 or the device control's error.
int mdcudfsr_send_mntinfo(mdcudfsr_mount* mnt, vfs_context_t ctx);
// Whether the mount in hand may write: false once its verdict is damaged
// (kelhost/mount_reads.h, mdcudfsr_mount::verdict).
bool mdcudfsr_mount_may_write(const mdcudfsr_mount* mnt);
// A mount that did not read the newest state whole is held read-only
// (WRPROT_READONLY, MNTSTATUS_UNREADABLE, MNT_RDONLY): every change is
// refused until a mount reads the volume whole. Whether it is damaged.
bool mdcudfsr_hold_read_only_if_damaged(mdcudfsr_mount* mnt, vfs_context_t ctx);
// Damage found after the mount (the volume's own files did not read): the
// mount's verdict holds it, and the volume is held read-only as above.
// Once or more: the same protection.
void mdcudfsr_hold_read_only(mdcudfsr_mount* mnt, vfs_context_t ctx);
int mdcudfsr_mntinfo_is_readonly(mdcudfsr_mount* mnt);
int mdcudfsr_mntinfo_is_mountable(mdcudfsr_mount* mnt);
// The answer to a change refused because the volume is read-only: KEL_EIO
// (an I/O error, which a remount clears) when a drive error protected it
// (WRPROT_DRIVE_ERROR, as a failed flush sets), else KEL_EROFS.
int mdcudfsr_readonly_error(const mdcudfsr_mount* mnt);
// An error type MNTINFO_REPORT_* goes to the drive; another type is logged only.
void mdcudfsr_report_error(mdcudfsr_mount* mnt, int kind, vfs_context_t ctx);
// Switches the mount to read-only: reasons added, status set, MNT_RDONLY set,
// the record sent at once; nothing for an outage's cause.
void mdcudfsr_set_readonly_mount(mdcudfsr_mount* mnt, uint32_t mount_status, int flag, vfs_context_t ctx, int cause);
// The same whatever the cause: for a state the engine cannot take back.
void mdcudfsr_protect_mount(mdcudfsr_mount* mnt, uint32_t mount_status, int flag, vfs_context_t ctx);

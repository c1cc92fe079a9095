// The mount information record: state changes, publishing and error reports.
#include "kel/engine_errno.h"
#include "kelvfs/mdcudfsr_mntinfo.h"
#include "kelhost/mount_reads.h"

#include "drive/device_control.h"
#include "drive/outage.h"
#include "kelhost/kern.h"
#include "kelvfs/mdcudfsr_event_log.h"
#include "kelvfs/mdcudfsr_mount.h"
#include "udf/udf_mount.h"
#include "vfs_log.h"

namespace {

// Keeps a mount's record of status, access mode and write-protect reasons, and hands copies of it
// to the device. Errors enter through mdcudfsr_update_mntinfo_with_error, which turns them into a
// status and reason bits; other callers set the state directly. Setters that take a cause first
// ask mdcudfsr_outage_cause and leave the record alone when the command never reached the drive.
// Changing the record does not publish it: mdcudfsr_send_mntinfo does that under conditions,
// mdcudfsr_protect_mount at once. A damaged read verdict also ends in mdcudfsr_protect_mount.
bool status_unset_or_mounted(std::uint32_t s) { return s == MNTSTATUS_MOUNTED || s == MNTINFO_UNSET; }

void remember_state(mdcudfsr_mount* mnt) { mnt->mntinfo_prev = mnt->mntinfo; }

// Differences in the medium and volume fields do not count as a change, although the snapshot
// holds the whole record.
bool state_changed(const mdcudfsr_mount* mnt) {
  const auto& a = mnt->mntinfo;
  const auto& b = mnt->mntinfo_prev;
  return a.MountStatus != b.MountStatus || a.WriteProtectReasonFlags != b.WriteProtectReasonFlags ||
         a.AccessMode != b.AccessMode;
}

}  // namespace

// True tells the caller to leave the record as it is. The answer depends on the cause alone, so it
// also holds for a null mount.
bool mdcudfsr_outage_cause(mdcudfsr_mount* mnt, int cause) {
  if (!drive_outage::is_outage(cause)) return false;
  VFS_LOG(KEL_LOG_NOTI, "no write-protect reason or mount state set: the command never reached the drive\n");
  // Only an outage during the mount is remembered; the end of the mount reads this flag and then
  // fails without publishing. After completion an outage just skips the update.
  if (mnt && !mnt->mount_completed) mnt->mount_outage = 1;
  return true;
}

bool mdcudfsr_mount_met_outage(const mdcudfsr_mount* mnt) { return mnt && mnt->mount_outage; }

void mdcudfsr_write_wrprot_reasons(mdcudfsr_mount* mnt, int how, uint32_t bits, int cause) {
  if (!mnt || mdcudfsr_outage_cause(mnt, cause)) return;
  auto& reasons = mnt->mntinfo.WriteProtectReasonFlags;
  // With reasons 0x6 and bits 0x2, adding leaves 0x6, clearing leaves 0x4 and replacing leaves
  // 0x2. Adding merges into whatever is stored, so callers here test for MNTINFO_UNSET first.
  if (how == MNTINFO_REASONS_ADD) reasons |= bits;
  else if (how == MNTINFO_REASONS_CLEAR) reasons &= ~bits;
  else reasons = bits;
}

void mdcudfsr_init_mntinfo(mdcudfsr_mount* mnt) {
  VFS_ENTER();
  if (!mnt) return;
  mnt->mntinfo.MountStatus = MNTSTATUS_MOUNTED;
  mdcudfsr_write_wrprot_reasons(mnt, MNTINFO_REASONS_REPLACE, 0, KEL_CAUSE_FINDING);
  mnt->mntinfo.AccessMode = MNTINFO_ACCESS_MOUNTABLE;
  mnt->mntinfo_overwrite = MNTINFO_STATUS_REPLACEABLE;
  // No status and no reasons before; the medium and volume fields as now.
  remember_state(mnt);
  VFS_EXIT(0);
}

void mdcudfsr_set_mntinfo_wrprot_reason(mdcudfsr_mount* mnt, uint32_t reasons, int keep, vfs_context_t ctx,
                                        int cause) {
  VFS_ENTER();
  if (!mnt || mdcudfsr_outage_cause(mnt, cause)) return;
  auto& mi = mnt->mntinfo;
  // A stored failure keeps its access mode; only an unset or mounted status lets the mode go back
  // to mountable.
  if (status_unset_or_mounted(mi.MountStatus)) mi.AccessMode = MNTINFO_ACCESS_MOUNTABLE;
  // Unset reasons are a marker, not a set of bits, so the new reasons replace it even when the
  // caller asks to keep the old ones.
  if (keep && mi.WriteProtectReasonFlags != MNTINFO_UNSET) {
    mdcudfsr_write_wrprot_reasons(mnt, MNTINFO_REASONS_ADD, reasons, cause);
    if (!mnt->mounting && state_changed(mnt)) mdcudfsr_log_state(mnt, ctx);
  } else {
    mdcudfsr_write_wrprot_reasons(mnt, MNTINFO_REASONS_REPLACE, reasons, cause);
  }
  // Must come after the comparison above: with the snapshot taken first, state_changed would find
  // no difference and nothing would be logged.
  remember_state(mnt);
  VFS_EXIT(0);
}

// Sets the access mode and reasons that go with a status and returns the status to store, which
// differs from the argument when that is unrecognised. The caller stores it, and must pass a mount
// that is not null.
uint32_t mdcudfsr_update_mntinfo(mdcudfsr_mount* mnt, uint32_t mount_status, vfs_context_t ctx) {
  VFS_ENTER();
  auto& mi = mnt->mntinfo;
  switch (mount_status) {
    case MNTSTATUS_MOUNTED:
      mi.AccessMode = MNTINFO_ACCESS_MOUNTABLE;
      break;
    case MNTSTATUS_INVALID_MEDIUM:
      mdcudfsr_set_mntinfo_wrprot_reason(mnt, WRPROT_IMPLEMENTATION, MNTINFO_REASONS_ADD, ctx, KEL_CAUSE_FINDING);
      mi.AccessMode = MNTINFO_ACCESS_MOUNTABLE;
      break;
    case MNTSTATUS_UNRECOVERABLE: case MNTSTATUS_CACHE_FAILED: case MNTSTATUS_AD_LENGTH:
    case MNTSTATUS_FILE_CORRUPT_NO_RECOVERY: case MNTSTATUS_FILES_INCONSISTENT:
      mdcudfsr_set_mntinfo_wrprot_reason(mnt, WRPROT_READONLY, MNTINFO_REASONS_ADD, ctx, KEL_CAUSE_FINDING);
      // Has to follow the reason call, which sets the mode to mountable while the old status is
      // still unset or mounted.
      mi.AccessMode = MNTINFO_ACCESS_REFUSED;
      break;
    case MNTSTATUS_DRIVER_ERROR: case MNTSTATUS_DRIVE_ERROR: case MNTSTATUS_EMPTY: case MNTSTATUS_UNREADABLE:
    case MNTSTATUS_OBJECT_LIMIT: case MNTSTATUS_UNKNOWN_VOLUME: case MNTSTATUS_FORMAT_UNSUPPORTED:
    case MNTSTATUS_FILE_CORRUPT_UNRECOVERABLE:
      mi.AccessMode = MNTINFO_ACCESS_REFUSED;
      break;
    default:
      VFS_LOG(KEL_LOG_WARN, "unrecognised mount status (%d), defaulting to 'driver error'\n",
              static_cast<int>(mount_status));
      mount_status = MNTSTATUS_DRIVER_ERROR;
      break;
  }
  VFS_EXIT(0);
  return mount_status;
}

void mdcudfsr_update_mntinfo_mntstatus(mdcudfsr_mount* mnt, uint32_t mount_status, int overwrite,
                                       vfs_context_t ctx) {
  VFS_ENTER();
  if (!mnt) return;
  // An unset or mounted status gives way to anything. A stored failure gives way only to another
  // failure, and only if it was stored as replaceable: after a replaceable drive error, KEL_EOK
  // changes nothing, but KEL_ENOENT makes it an unknown volume.
  if (status_unset_or_mounted(mnt->mntinfo.MountStatus) ||
      (mount_status != MNTSTATUS_MOUNTED && mnt->mntinfo_overwrite)) {
    const uint32_t stored = mdcudfsr_update_mntinfo(mnt, mount_status, ctx);
    // Belongs to the status being stored now and decides whether the next failure may replace it.
    mnt->mntinfo_overwrite = overwrite;
    mnt->mntinfo.MountStatus = stored;
  }
  VFS_EXIT(0);
}

void mdcudfsr_update_mntinfo_with_error(mdcudfsr_mount* mnt, int error, vfs_context_t ctx) {
  VFS_ENTER();
  if (!mnt || mdcudfsr_outage_cause(mnt, error)) return;
  std::uint32_t status = MNTINFO_UNSET;  // unset: no status change
  std::uint32_t reasons = 0;
  switch (error) {
    case KEL_EOK: status = MNTSTATUS_MOUNTED; break;
    case KEL_ENOENT: case KEL_EINVAL: status = MNTSTATUS_UNKNOWN_VOLUME; reasons = WRPROT_READONLY; break;
    case KEL_EROFS: reasons = WRPROT_READONLY; break;
    case KEL_EIO: status = MNTSTATUS_DRIVE_ERROR; reasons = WRPROT_DRIVE_ERROR; break;
    case KEL_ENOMEM: case KEL_ENOTSUP: status = MNTSTATUS_DRIVER_ERROR; reasons = WRPROT_READONLY; break;
    case KEL_EFBIG: break;
    default:
      VFS_LOG(KEL_LOG_WARN, "unrecognised error (%d), defaulting to 'unknown volume'\n", error);
      status = MNTSTATUS_UNKNOWN_VOLUME;
      break;
  }
  // For KEL_EIO on a mounted record, this stores the drive error and refuses access; the reason
  // call below then adds WRPROT_DRIVE_ERROR and leaves access refused, as the status is no longer
  // mounted. KEL_EROFS adds only a reason, and KEL_EFBIG changes nothing.
  if (status != MNTINFO_UNSET) mdcudfsr_update_mntinfo_mntstatus(mnt, status, MNTINFO_STATUS_REPLACEABLE, ctx);
  if (reasons) mdcudfsr_set_mntinfo_wrprot_reason(mnt, reasons, MNTINFO_REASONS_ADD, ctx, error);
  VFS_EXIT(0);
}

// Overwrites all three fields whatever failure is stored, bypassing the replaceable rule, and
// requests no error report.
void mdcudfsr_set_mntinfo_state_silent(mdcudfsr_mount* mnt, uint32_t access_state, uint32_t mount_status,
                                       uint32_t wrprot_reasons, int cause) {
  if (!mnt || mdcudfsr_outage_cause(mnt, cause)) return;
  mnt->mntinfo.AccessMode = access_state;
  mnt->mntinfo.MountStatus = mount_status;
  mdcudfsr_write_wrprot_reasons(mnt, MNTINFO_REASONS_REPLACE, wrprot_reasons, cause);
}

void mdcudfsr_set_mntinfo_state(mdcudfsr_mount* mnt, uint32_t access_state, uint32_t mount_status,
                                uint32_t wrprot_reasons, int cause) {
  if (!mnt || mdcudfsr_outage_cause(mnt, cause)) return;
  mdcudfsr_set_mntinfo_state_silent(mnt, access_state, mount_status, wrprot_reasons, cause);
  // A mount that gives up reads this to decide whether to report the error to the device.
  mnt->pending_error_report = 1;
}

int mdcudfsr_send_mntinfo(mdcudfsr_mount* mnt, vfs_context_t ctx) {
  VFS_ENTER();
  if (!mnt) return KEL_EINVAL;
  const bool exempt = (mnt->mount_ext_flags & MDCUDFSR_MNT_AGENT_STOPPED) != 0;
  int err = 0;
  // Sends until the mount has completed and, unless exempt, the filter is notified. Later only
  // reasons exactly equal to WRPROT_WORN_OUT are sent, so a further bit beside it stops that; a
  // skipped send returns 0.
  if (!mnt->mount_completed || (!exempt && !mnt->filter_notified) ||
      mnt->mntinfo.WriteProtectReasonFlags == WRPROT_WORN_OUT) {
    // The call takes a writable buffer, so it gets a copy and cannot alter the record itself.
    MDCFS_MOUNT_INFORMATION copy = mnt->mntinfo;
    err = VNOP_IOCTL(mnt->devvp, PXOIOSETMOUNTINFO, reinterpret_cast<char*>(&copy), 0, ctx);
  }
  VFS_EXIT(err);
  return err;
}

int mdcudfsr_mntinfo_is_readonly(mdcudfsr_mount* mnt) {
  VFS_ENTER();
  // Unset reasons answer 0 even if the mount carries MNT_RDONLY; otherwise that flag decides, not
  // the reason bits.
  if (!mnt || mnt->mntinfo.WriteProtectReasonFlags == MNTINFO_UNSET) return 0;
  return (vfs_flags(mnt->mp) & MNT_RDONLY) ? 1 : 0;
}

int mdcudfsr_readonly_error(const mdcudfsr_mount* mnt) {
  const std::uint32_t reasons = mnt ? mnt->mntinfo.WriteProtectReasonFlags : 0;
  // The unset marker is ruled out before the bit test so that its value is not read as a drive
  // error. A null mount yields KEL_EROFS.
  return reasons != MNTINFO_UNSET && (reasons & WRPROT_DRIVE_ERROR) ? KEL_EIO : KEL_EROFS;
}

int mdcudfsr_mntinfo_is_mountable(mdcudfsr_mount* mnt) {
  VFS_ENTER();
  return mnt && mnt->mntinfo.AccessMode == MNTINFO_ACCESS_MOUNTABLE ? 1 : 0;
}

void mdcudfsr_report_error(mdcudfsr_mount* mnt, int kind, vfs_context_t ctx) {
  VFS_ENTER();
  if (!mnt) return;
  // Checked before the cast to one byte, which would turn 0x101 into 0x01.
  if (kind < MNTINFO_REPORT_VOLUME || kind > MNTINFO_REPORT_READ) {
    VFS_LOG(KEL_LOG_ERR, "Unknown error info [0x%02x]", static_cast<unsigned>(kind));
    return;
  }
  std::uint8_t type = static_cast<std::uint8_t>(kind);
  const int err = VNOP_IOCTL(mnt->devvp, PXOIOCREPORTERROR, reinterpret_cast<char*>(&type), 0, ctx);
  VFS_EXIT(err);
}

void mdcudfsr_set_readonly_mount(mdcudfsr_mount* mnt, uint32_t mount_status, int flag, vfs_context_t ctx,
                                 int cause) {
  if (!mnt) {
    VFS_LOG(KEL_LOG_ERR, "%s\n", "mdcudfsrmp");
    return;
  }
  // mdcudfsr_protect_mount takes no cause and protects whatever happened, so an outage has to be
  // filtered out here.
  if (mdcudfsr_outage_cause(mnt, cause)) return;
  mdcudfsr_protect_mount(mnt, mount_status, flag, ctx);
}

// A mount without a verdict may write; only a verdict that reports damage forbids it.
bool mdcudfsr_mount_may_write(const mdcudfsr_mount* mnt) { return !mnt->verdict || !mnt->verdict->damaged(); }

void mdcudfsr_hold_read_only(mdcudfsr_mount* mnt, vfs_context_t ctx) {
  // An existing verdict is kept rather than replaced, so its other holders go on looking at the
  // same object.
  if (!mnt->verdict) mnt->verdict = std::make_shared<mount_reads::Verdict>();
  mnt->verdict->hold();
  mdcudfsr_hold_read_only_if_damaged(mnt, ctx);
}

bool mdcudfsr_hold_read_only_if_damaged(mdcudfsr_mount* mnt, vfs_context_t ctx) {
  if (mdcudfsr_mount_may_write(mnt)) return false;
  const std::uint32_t reasons = mnt->mntinfo.WriteProtectReasonFlags;
  // Both the reason and the status must match. This keeps repeated calls from logging and
  // publishing again, while a mount protected for another cause still becomes unreadable.
  if (reasons != MNTINFO_UNSET && (reasons & WRPROT_READONLY) && mnt->mntinfo.MountStatus == MNTSTATUS_UNREADABLE)
    return true;  // held already
  VFS_LOG(KEL_LOG_WARN, "a read of the mount failed: the volume is mounted read-only and nothing is written\n");
  mdcudfsr_protect_mount(mnt, MNTSTATUS_UNREADABLE, static_cast<int>(WRPROT_READONLY), ctx);
  return true;
}

// Makes the mount read-only and publishes that at once, without the conditions of
// mdcudfsr_send_mntinfo. The status is stored over any earlier failure, but the access mode is
// untouched, so a mountable volume can stay mounted for reading.
void mdcudfsr_protect_mount(mdcudfsr_mount* mnt, uint32_t mount_status, int flag, vfs_context_t ctx) {
  if (!mnt) return;
  const auto reasons = static_cast<std::uint32_t>(flag);
  VFS_LOG(KEL_LOG_WARN, "write-protected: reasons 0x%x, mount status 0x%x\n", reasons, mount_status);
  // Must run before MNT_RDONLY is set below, since the flag limits the alarm code to the change
  // from writable to read-only.
  if (!(vfs_flags(mnt->mp) & MNT_RDONLY)) mdcudfsr_print_alarmcode(mnt->devvp, ctx);
  auto& mi = mnt->mntinfo;
  mdcudfsr_write_wrprot_reasons(
      mnt, mi.WriteProtectReasonFlags == MNTINFO_UNSET ? MNTINFO_REASONS_REPLACE : MNTINFO_REASONS_ADD, reasons,
      KEL_CAUSE_FINDING);
  mi.MountStatus = mount_status;
  vfs_setflags(mnt->mp, MNT_RDONLY);
  MDCFS_MOUNT_INFORMATION copy = mi;
  VNOP_IOCTL(mnt->devvp, PXOIOSETMOUNTINFO, reinterpret_cast<char*>(&copy), 0, ctx);
}

// Volume recognition sequence: check at mount and repair.
#include "udf/udf_vrs.h"
#include "kel/engine_errno.h"
#include "kelhost/mount_reads.h"
#include "udf/udf_mount.h"
#include "udf_io.h"
#include "udf_log.h"

#include <cstring>

namespace {

// Checks, repairs and writes the three sectors of the volume recognition sequence at sector 16,
// with one run-length template used both to fill a buffer and to compare what was read. A check
// loads the slot, reads the sectors and records its finding in the mount information; a sequence
// that cannot be read is handed to the repair, one that reads back wrong is only reported. Disc
// changes and transfers run under slot_mutex, which is not recursive, so the check releases it
// before it calls the repair.
constexpr uint32_t kSector = 2048;
constexpr uint16_t kEnd = 0xFFFF;
// An entry below 256 is one byte of that value; 256 or more is that many zeros.
constexpr uint16_t kTemplate[] = {
    0, 'B', 'E', 'A', '0', '1', 1, 2041,  // sector 16
    0, 'N', 'S', 'R', '0', '3', 1, 2041,  // sector 17
    0, 'T', 'E', 'A', '0', '1', 1, 2041,  // sector 18
    kEnd,
};

// True only on a rollback mount whose loaded slot is neither the last-written marker nor the
// current disc; the repair then leaves the medium alone.
bool other_slot_on_rollback(const mdcudfsr_mount* mnt) {
  return (mnt->mount_ext_flags & (MNT_EXT_ROLLBACK_REQUESTED | MNT_EXT_ROLLBACK_MOUNT)) != 0 &&
         mnt->loaded_slot != SLOT_LAST_WRITTEN && mnt->loaded_slot != mnt->current_disc;
}

}  // namespace

// The destination needs 6144 bytes: each template row gives 1 + 5 + 1 + 2041 = 2048, one sector.
void mdcudfsr_vrs_fill_template(uint8_t* dst) {
  size_t pos = 0;
  for (const uint16_t* e = kTemplate; *e != kEnd; ++e) {
    if (*e < 256) {
      dst[pos++] = static_cast<uint8_t>(*e);
    } else {
      std::memset(dst + pos, 0, *e);
      pos += *e;
    }
  }
}

int mdcudfsr_vrs_matches_template(const uint8_t* src) {
  size_t pos = 0;
  for (const uint16_t* e = kTemplate; *e != kEnd; ++e) {
    if (*e < 256) {
      if (src[pos++] != *e) return 0;
    } else {
      for (uint16_t i = 0; i < *e; ++i)
        if (src[pos++] != 0) return 0;
    }
  }
  return 1;
}

// A return of 0 covers a repaired sequence as well as a skipped repair. Reservation, write and
// sync failures share one counter, so there are at most kMaxWriteRetry + 1 attempts in all.
int mdcudfsr_repair_vrs(mdcudfsr_mount* mnt, vfs_context_t ctx) {
  using namespace udf_io;
  if (other_slot_on_rollback(mnt)) return 0;
  if (mount_reads::damaged()) return 0;  // a mount that did not read the volume whole writes nothing
  const uint32_t size = unit_size(mnt);
  std::unique_lock<std::mutex> lk(mnt->slot_mutex);
  int err = mdcudfsr_disc_change(mnt, SLOT_LAST_WRITTEN, 0, ctx, 1);
  if (err) {
    UDF_LOG(ERR, "Failed to load last written slot with status %d. \n", err);
    return err;
  }
  uint32_t failed = 0;
  buf_t bp = nullptr;
  for (;;) {
    // The write takes the buffer with it, so a retry after a write or sync failure fills a new
    // one; after a failed reservation the filled buffer is still held and is used again.
    if (!bp) {
      bp = buf_getblk(mnt->devvp, 0, static_cast<int>(size), 0, 0, kBufOpMetadata);
      if (!bp) return KEL_EIO;
      std::memset(buf_bytes(bp), 0, size);
      mdcudfsr_vrs_fill_template(buf_bytes(bp) + 16 * mnt->logical_sector_size);
    }
    if (reserves_before_write(mnt)) {
      ReserveRange r{0, kUnitLarge / mnt->logical_sector_size};
      err = VNOP_IOCTL(mnt->devvp, kIoctlReserveWriteRange, reinterpret_cast<char*>(&r), 0, ctx);
      if (err) {
        UDF_LOG(ERR, "reserve write failed. status=%d\n", err);
        (void)mdcudfsr_sync_drive_cache(mnt, ctx);
        if (++failed <= kMaxWriteRetry) continue;
        lk.unlock();
        buf_brelse(bp);
        return err;
      }
    }
    err = buf_bwrite(bp);
    bp = nullptr;
    if (!err) {
      const int serr = mdcudfsr_sync_drive_cache(mnt, ctx);
      if (!serr) return 0;
      UDF_LOG(ERR, "Failed to sync cache err = %d. \n", serr);
      if (++failed <= kMaxWriteRetry) continue;
      return serr;
    }
    UDF_LOG(ERR, "Failed to write. err = %d. \n", err);
    // The cache is synced after a failed write too, and a sync error then replaces the write error
    // as the result.
    const int serr = mdcudfsr_sync_drive_cache(mnt, ctx);
    if (serr) {
      UDF_LOG(ERR, "Failed to sync cache err = %d. \n", serr);
      if (++failed <= kMaxWriteRetry) continue;
      return serr;
    }
    if (++failed <= kMaxWriteRetry) continue;
    return err;
  }
}

namespace {

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// The check of both medium classes; on rewritable media an all-zero
// sequence is reported as an unformatted medium (9).
int check_vrs(mdcudfsr_mount* mnt, vfs_context_t ctx, bool rewritable) {
  UDF_TRACE_ENTRY();
  int result = 0;
  buf_t bp = nullptr;
  {
    std::unique_lock<std::mutex> lk(mnt->slot_mutex);
    result = mdcudfsr_disc_change(mnt, SLOT_KEEP_LOADED, 1, ctx, 1);
    if (result) {
      UDF_LOG(ERR, "Failed to load last written slot with status %d. \n", result);
    } else {
      const int rerr = buf_meta_bread(mnt->devvp, 16, static_cast<int>(3 * kSector), nullptr, &bp);
      lk.unlock();
      if (rerr == KEL_EOUTAGE) {
        // A read that never reached the drive: nothing is judged or repaired.
        if (bp) buf_brelse(bp);
        return rerr;
      }
      if (rerr) {
        if (bp) buf_brelse(bp);
        bp = nullptr;
        const int rep = mdcudfsr_repair_vrs(mnt, ctx);
        // Even a successful repair gives KEL_ENOENT, so this mount still ends as unreadable and
        // write-protected; only a later check reads the repaired sectors.
        if (rep == 0) {
          result = KEL_ENOENT;
        } else {
          UDF_LOG(WARN, "mdcudfsr_repair_vrs() returned: %d\n", rep);
          result = rep;
        }
      } else {
        const uint8_t* data = udf_io::buf_bytes(bp);
        result = mdcudfsr_vrs_matches_template(data) ? 0 : KEL_EINVAL;
        if (result && rewritable && all_zero(data, 3 * kSector)) result = KEL_EBADF;
        buf_brelse(bp);
      }
    }
  }
  // An unreadable sequence adds a write-protect reason and keeps the access mode; the other
  // findings refuse access.
  if (result == KEL_ENOENT) {
    UDF_LOGM(ERR, KELC, "cannot read VRS. \n");
    mnt->mntinfo.MountStatus = MNTINFO_STRUCTURE_UNREADABLE;
    mdcudfsr_write_wrprot_reasons(mnt, MNTINFO_REASONS_ADD, WRPROT_READONLY, KEL_CAUSE_FINDING);
  } else if (result == KEL_EBADF) {
    UDF_LOGM(ERR, KELC, "Unformatted VRS. \n");
    mdcudfsr_set_mntinfo_state(mnt, MNTINFO_ACCESS_REFUSED, MNTINFO_NOT_FORMATTED, WRPROT_READONLY, KEL_CAUSE_FINDING);
  } else if (result != 0) {
    UDF_LOGM(ERR, KELC, "Invalid VRS. \n");
    mdcudfsr_set_mntinfo_state(mnt, MNTINFO_ACCESS_REFUSED, MNTINFO_ANCHOR_INVALID, WRPROT_READONLY, result);
  }
  return result;
}

}  // namespace

int mdcudfsr_check_vrs(mdcudfsr_mount* mnt, vfs_context_t ctx) { return check_vrs(mnt, ctx, false); }
int mdcudfsr_check_vrs_RE(mdcudfsr_mount* mnt, vfs_context_t ctx) { return check_vrs(mnt, ctx, true); }

// Writes the whole first unit, zeros with the template at sector 16 (byte 32768 with 2048-byte
// sectors), in a single attempt without the repair's retries; the result is that of the write.
int mdcudfsr_flush_vrs_RE(mdcudfsr_mount* mnt, vfs_context_t ctx) {
  using namespace udf_io;
  std::lock_guard<std::mutex> lk(mnt->slot_mutex);
  int err = mdcudfsr_disc_change(mnt, SLOT_LAST_WRITTEN, 1, ctx, 1);
  if (err) {
    UDF_LOG(ERR, "Failed to load last written slot with status %d. \n", err);
    return err;
  }
  buf_t bp = buf_getblk(mnt->devvp, 0, static_cast<int>(kUnit), 0, 0, kBufOpMetadata);
  if (!bp) {
    UDF_LOGM(ERR, KELC, "%s\n", "wbp");
    return KEL_EIO;
  }
  std::memset(buf_bytes(bp), 0, kUnit);
  mdcudfsr_vrs_fill_template(buf_bytes(bp) + 16 * mnt->logical_sector_size);
  err = buf_bwrite(bp);
  if (err) UDF_LOG(ERR, "buf_bwrite is failed err=%d\n", err);
  (void)mdcudfsr_sync_drive_cache(mnt, ctx);
  return err;
}

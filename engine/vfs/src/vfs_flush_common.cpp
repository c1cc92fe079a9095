// Steps shared by the metadata and descriptor flushes.
#include "kel/engine_errno.h"
#include "vfs_flush_internal.h"

#include "drive/device_control.h"
#include "drive/outage.h"
#include "kelcache/cache.h"
#include "kelcache/cache_counts.h"
#include "kelhost/kern.h"
#include "kelhost/vnode.h"
#include "kelvfs/mdcudfsr_clusters.h"
#include "kelvfs/mdcudfsr_cm.h"
#include "kelvfs/mdcudfsr_disc_change.h"
#include "kelvfs/mdcudfsr_mntinfo.h"
#include "kelvfs/mdcudfsr_mount.h"
#include "kelvfs/mdcudfsr_session.h"
#include "kelvfs/mdcudfsr_sync.h"
#include "kelvfs/mdcudfsr_time.h"
#include "kelvfs/mdcudfsr_volume_attr.h"
#include "kelvnops/mdcudfsr_track_info.h"
#include "kelvnops/mdcudfsr_verify.h"
#include "udf/cm_record.h"
#include "udf/udf_lvid.h"
#include "udf/udf_names.h"
#include "udf/udf_write_efe.h"
#include "vfs_log.h"

#include <cstring>
#include <memory>
#include <vector>

namespace vfs_flush {

namespace {

// Offsets of the cartridge-memory record (values converted to host order).
constexpr std::size_t kLabel = cm_attr::value_at(3);
constexpr std::size_t kLabelBytes = cm_attr::kLengths[3];
constexpr std::size_t kPosition = cm1500::in_record(cm1500::kPosition);
constexpr std::size_t kUniqueId = cm1500::in_record(cm1500::kLastUniqueId);
constexpr std::size_t kCapacity = cm_attr::value_at(8);
constexpr std::size_t kFree = cm_attr::value_at(9);
constexpr std::size_t kFiles = cm_attr::value_at(10);
constexpr std::size_t kDirs = cm_attr::value_at(11);

// Stores the value only if it differs from the record and marks the attribute as changed. For the
// attributes at indexes 8 to 11 the bit is 1 shifted by the index: 8 gives 0x100 and 11 gives
// 0x800.
template <class T>
void update(std::uint8_t* rec, std::size_t off, T value, std::uint32_t bit, mdcudfsr_mount* mnt) {
  T old{};
  // Copied by bytes, because the field's offset in the record need not be aligned for T.
  std::memcpy(&old, rec + off, sizeof old);
  if (old == value) return;
  std::memcpy(rec + off, &value, sizeof value);
  mnt->attr_update_mask |= bit;
}

// The label as UCS-2, zero-padded; 12 or 22 on a failed conversion.
int update_label(mdcudfsr_mount* mnt, std::uint8_t* rec) {
  // The identifier is a 128-byte field whose last byte holds the used length and whose first byte
  // holds the compression ID, 8 or 16.
  const std::uint8_t* id = mnt->vds.lvd.logvol_id;
  const std::uint32_t len = id[127];
  if (len > 127) return KEL_EINVAL;
  // A length of 0 is valid and skips this test; the label then becomes all zeros.
  if (len && id[0] != 8 && id[0] != 16) {
    VFS_LOG(KEL_LOG_ERR, "could not uncompress unicode - invalid compressionID=%d", id[0]);
    return KEL_EINVAL;
  }
  std::vector<std::uint16_t> text(len + 1, 0);
  const std::uint32_t chars = len ? mdcudfsr_cs0_to_unicode(len, id, text.data()) : 0;
  std::uint8_t label[kLabelBytes] = {};
  std::memcpy(label, text.data(), std::min<std::size_t>(chars * 2u, kLabelBytes));
  if (std::memcmp(rec + kLabel, label, kLabelBytes) != 0) {
    std::memcpy(rec + kLabel, label, kLabelBytes);
    // Bit 3 for the attribute at index 3, set only when the label bytes really differ.
    mnt->attr_update_mask |= 0x8;
  }
  return 0;
}

}  // namespace

void begin(Frame& f) {
  nanotime(&f.start);
  f.readonly = (vfs_flags(f.mnt->mp) & MNT_RDONLY) != 0;
  // Kept so that early_exit can put the state back. While the flush runs the state is 2; finish
  // leaves 0 on success and turns a remaining 2 into 1 on failure.
  f.found_state = f.mnt->flush_state;
  f.mnt->flush_state = 2;
}

// Apart from its log line this only reads, so it can be asked before begin without leaving a state
// to undo.
int refusal(const Frame& f) {
  if (!f.mnt->root_node) return KEL_EINVAL;
  if (!f.mnt->mount_again) return 0;
  VFS_LOG(KEL_LOG_NOTI, "no flush: the mount's move to the next disc was cut; the volume is mounted again first\n");
  return KEL_EOUTAGE;
}

// Ends a flush that wrote nothing: flush_state returns to what begin found, and the pending time
// is untouched. The error is passed through, so callers return the call directly.
int early_exit(Frame& f, int err) {
  mdcudfsr_cache_local_fs_cache_del(f.mnt, 0);
  // Exits happen both before and after the nodes are locked; the flag tells which, and clearing it
  // prevents a second unlock.
  if (f.locked) mdcudfsr_cache_unlock_all_nodes(f.mnt);
  f.locked = false;
  f.mnt->flush_state = f.found_state;
  VFS_EXIT(err);
  return err;
}

bool finish(Frame& f, int err) {
  mdcudfsr_cache_local_fs_cache_del(f.mnt, 0);
  // On failure only a state still at 2 becomes 1; another value set while the flush ran is kept.
  if (err == 0)
    f.mnt->flush_state = 0;
  else if (f.mnt->flush_state == 2)
    f.mnt->flush_state = 1;
  // Only a flush that wrote and linked everything leaves nothing pending:
  // after a failure, or a metadata part left out, what it was to record is
  // still unsaved, and the next sync must find it so (a time of 0 tells it
  // nothing is pending).
  const bool done = err == 0 && !f.mnt->entries_owed;
  // If the variant's pass wrote blocks but the entries were then skipped, err is 0 and
  // entries_owed is 1, so done is false. A time that is already set is kept, so it goes on showing
  // when the changes first became pending.
  if (done)
    f.mnt->last_partial_flush_time = 0;
  else if (f.mnt->last_partial_flush_time == 0)
    mdcudfsr_update_vol_last_partial_flush_time(f.mnt);
  if (f.locked) mdcudfsr_cache_unlock_all_nodes(f.mnt);
  f.locked = false;
  return done;
}

void readonly_switch(mdcudfsr_mount* mnt, int err, vfs_context_t ctx) {
  // An error put down to an outage must not make the mount read-only.
  if (mdcudfsr_outage_cause(mnt, err)) return;
  VFS_LOG(KEL_LOG_WARN, "Metadata flush failed. set readonly. status = %d \n", err);
  mdcudfsr_set_readonly_mount(mnt, 0x80000002u, WRPROT_DRIVE_ERROR, ctx, err);
  mdcudfsr_report_error(mnt, 0, ctx);
}

int visit_vnodes(Frame& f) {
  int count = 0;
  const int err = mdcudfsr_visit_vnodes(f.mnt, f.ctx, f.readonly ? 0 : 1, 1, &count);
  if (err)
    VFS_LOGK(KEL_LOG_ERR, "err=%d\n", err);
  else
    VFS_LOG(KEL_LOG_INFO, "vnode_iterate count %d\n", count);
  return err;
}

int lock_nodes(Frame& f, int flags) {
  // With the wait flag the limit is the largest 32-bit value; without it the limit is 500, and a
  // busy node makes the flush give up instead of blocking.
  const int err = mdcudfsr_cache_lock_all_nodes(f.mnt, (flags & MDCUDFSR_FLUSHF_WAIT) ? 0xFFFFFFFFu : 500u);
  if (err) {
    VFS_LOG(KEL_LOG_INFO, "mdcudfsr_cache_lock_all_nodes() seems to be timed out.status=%d\n", err);
    return err;
  }
  // Set only on success, so early_exit and finish never release locks that were not taken.
  f.locked = true;
  return 0;
}

int read_nwa(mdcudfsr_mount* mnt, vfs_context_t ctx, int on_mount, uint32_t* nwa) {
  std::uint8_t sel = INFO_TRACK;
  int err = 0;
  // A zero result means the track information can be read without changing the disc. Otherwise the
  // last written slot is loaded first.
  if (VNOP_IOCTL(mnt->devvp, PXOIOCACHECHECK, reinterpret_cast<char*>(&sel), 0, ctx) != 0) {
    // Held through the track read as well, so another holder of the mutex can't change the disc
    // between the two.
    std::lock_guard<std::mutex> lk(mnt->slot_mutex);
    err = mdcudfsr_disc_change(mnt, SLOT_LAST_WRITTEN, 0, ctx, on_mount);
    if (err) {
      VFS_LOG(KEL_LOG_ERR, "Failed to load last written slot with status %d. \n", err);
      return err;
    }
    err = mdcudfsr_read_track_information(mnt, 1, nwa, nullptr, nullptr, ctx, 0);
  } else {
    err = mdcudfsr_read_track_information(mnt, 1, nwa, nullptr, nullptr, ctx, 0);
  }
  if (err) VFS_LOGK(KEL_LOG_WARN, "failed to read track info with status %d. \n", err);
  return err;
}

// Gives 0 both for a full track and for a failed query. Callers take either as a reason to stop
// retrying.
uint32_t remaining_sectors(mdcudfsr_mount* mnt, vfs_context_t ctx, int on_mount) {
  uint32_t remaining = 0;
  const int err = mdcudfsr_ask_loaded(mnt, INFO_TRACK, ctx, on_mount, [&] {
    return mnt->is_rewritable ? mdcudfsr_read_track_information_re(mnt, 1, nullptr, &remaining, nullptr)
                              : mdcudfsr_read_track_information(mnt, 1, nullptr, &remaining, nullptr, ctx, 1);
  });
  if (err) {
    VFS_LOG(KEL_LOG_ERR, "read_track_information fail %d \n", err);
    return 0;
  }
  if (remaining == 0) VFS_LOG(KEL_LOG_ERR, "remain_sector_size = 0 \n");
  return remaining;
}

// Rewritable media grow the metadata file at its own write address. The
// mount sets only the volume's next writable address, so the metadata one
// starts there, and the entries and bitmaps that follow the pass go behind
// the blocks it wrote.
static void metadata_nwa_from_volume(mdcudfsr_mount* mnt) {
  // Raises the address but never lowers it: 500 against a volume address of 800 becomes 800, while
  // 900 stays.
  if (mnt->is_rewritable && mnt->metadata_nwa < mnt->next_writable_address)
    mnt->metadata_nwa = mnt->next_writable_address;
}
// The way back after a successful pass: if metadata grew past the volume's address, that address
// follows, so later writes land behind the new blocks.
static void volume_nwa_from_metadata(mdcudfsr_mount* mnt) {
  if (mnt->is_rewritable && mnt->next_writable_address < mnt->metadata_nwa)
    mnt->next_writable_address = mnt->metadata_nwa;
}

// The attempts of one node-cache pass.
static int node_cache_attempts(mdcudfsr_mount* mnt, vfs_context_t ctx, int* wrote, int option, int last, bool full,
                               int on_mount) {
  int err = 0;
  metadata_nwa_from_volume(mnt);
  for (int attempt = 0; attempt < kFlushAttempts; ++attempt) {
    int retryable = 0;
    // The full flush has no wrote argument, so a caller of the full pass learns nothing about
    // blocks written.
    err = full ? mdcudfsr_cache_flush_full(mnt, ctx, nullptr, option, &retryable, last)
               : mdcudfsr_cache_flush(mnt, ctx, wrote, nullptr, option, &retryable, last);
    if (!err) {
      VFS_LOGK(KEL_LOG_WARN, "success to metadata extent with status %d. retry:%d\n", 0, attempt);
      volume_nwa_from_metadata(mnt);
      return 0;
    }
    // Only errors marked retryable by the cache are tried again, and only while the track has
    // room.
    if (!retryable) {
      VFS_LOGK(KEL_LOG_NOTI, "failed to metadata extent with status %d. retry:%d\n", err, attempt);
      return err;
    }
    if (remaining_sectors(mnt, ctx, on_mount) == 0) return err;
    VFS_LOGK(KEL_LOG_WARN, "failed to metadata extent with status %d. retry:%d\n", err, attempt);
  }
  return err;
}

void choose_full_layout(mdcudfsr_mount* mnt) {
  // The full layout is used under policy 2, or when an earlier full pass failed and left its
  // rewrite owed.
  mnt->flushAllMetadata = mnt->flush_policy == 2 || mnt->full_rewrite_owed ? 1 : 0;
}

int node_cache_pass(mdcudfsr_mount* mnt, vfs_context_t ctx, int* wrote, int option, int last, bool full,
                    int on_mount) {
  const int err = node_cache_attempts(mnt, ctx, wrote, option, last, full, on_mount);
  // Left alone by a partial pass, so a debt from an earlier flush is not cleared by a flush that
  // did not rewrite everything.
  if (mnt->flushAllMetadata) mnt->full_rewrite_owed = err ? 1 : 0;
  // The blocks written are named by no metadata entry until the entries
  // are recorded: a flush that fails before then leaves them owed.
  if (!err && wrote && *wrote) mnt->entries_owed = 1;
  return err;
}

// Turns the drive's absolute address into two partition-relative locations, the mirror 16 blocks
// after the main entry. With a start of 256 and an address of 1000 they are 744 and 760.
int place_entries(mdcudfsr_mount* mnt, uint32_t nwa, uint32_t* main_loc, uint32_t* mirror_loc) {
  const uint32_t start = mnt->part[MDCUDFSR_PARTITION_PHYSICAL].start_sector;
  // If both sizes are 0, the end of the partition is not checked. Otherwise testing the mirror is
  // enough, as the main entry lies before it: mirror 760 needs at least 761 blocks.
  const std::uint64_t blocks = mnt->partition_blocks ? mnt->partition_blocks : mnt->vds.pd.part_len;
  *main_loc = nwa >= start ? nwa - start : MDCUDFSR_INVALID_LBN;
  *mirror_loc = nwa + 16u >= start && nwa <= 0xFFFFFFFFu - 16u ? nwa + 16u - start : MDCUDFSR_INVALID_LBN;
  // Both entries must lie inside the partition, or they would be written
  // before it or past its end.
  if (*main_loc == MDCUDFSR_INVALID_LBN || *mirror_loc == MDCUDFSR_INVALID_LBN ||
      (blocks && *mirror_loc >= blocks)) {
    VFS_LOG(KEL_LOG_ERR, "invalid metadata entry location NWA=0x%x start=0x%x\n", nwa, start);
    return KEL_EINVAL;
  }
  return 0;
}

// Brings both entries up to date from their extent lists and hands them on for writing. The
// mount's two locations must already be the new ones. On failure, which tells the caller whether
// the main entry (0) or the mirror (1) failed.
int stage_entries(mdcudfsr_mount* mnt, vfs_context_t ctx, const uint32_t prev[2], int* which) {
  const uint32_t lbs = mnt->logical_block_size ? mnt->logical_block_size : 2048;
  timespec now{};
  nanotime(&now);
  for (int i = 0; i < 2; ++i) {
    mdcudfsr_partition_entry& e = mnt->part[i];
    const std::uint64_t sum = mdcudfsr_extent_list_get_selected_length(&e.list, 0);
    e.efe.inf_len = e.efe.object_size = sum;
    e.length = sum;
    // Rounded up to whole blocks: 5000 bytes at 2048 give (5000 + 2047) / 2048 = 3.
    e.efe.logblks_rec = (sum + lbs - 1) / lbs;
    mdcudfsr_timespec2udftime_local(mnt, &now, &e.efe.mtime);
    e.efe.atime = e.efe.attrtime = e.efe.mtime;
    const uint32_t loc = i == 0 ? mnt->metadata_file_loc : mnt->metadata_mirror_loc;
    // Rewritable media write the entry at its sector directly.
    const uint32_t sector =
        mnt->is_rewritable ? loc + mnt->part[MDCUDFSR_PARTITION_PHYSICAL].start_sector : 0xFFFFFFFFu;
    // A previous location that is invalid is passed as -1, meaning none.
    mdcudfsr_efe_write w{2, loc, loc, 0xFFFF, &e.efe, nullptr, &e.list, nullptr, sector, nullptr,
                         prev[i] == MDCUDFSR_INVALID_LBN ? -1 : static_cast<int64_t>(prev[i]), i};
    const int err = mdcudfsr_flush_extended_file_entry(mnt, &w, ctx);
    if (err) {
      *which = i;
      return err;
    }
    // Updated only once the write was accepted, so a failed entry keeps its old block number.
    e.efe_block = loc;
  }
  return 0;
}

// The mutex is released between the sync and the verification, so the slot could change in the
// meantime. That is why the disc change is asked for again in the second part.
int sync_and_verify(mdcudfsr_mount* mnt, vfs_context_t ctx, int on_mount, uint32_t lsn) {
  {
    std::lock_guard<std::mutex> lk(mnt->slot_mutex);
    int err = mdcudfsr_disc_change(mnt, SLOT_LAST_WRITTEN, 0, ctx, on_mount);
    if (!err) err = mdcudfsr_sync_drive_cache(mnt, ctx);
    if (err) {
      VFS_LOG(KEL_LOG_WARN, "failed to sync cache with status %d. \n", err);
      return err;
    }
  }
  std::lock_guard<std::mutex> lk(mnt->slot_mutex);
  int err = mdcudfsr_disc_change(mnt, SLOT_LAST_WRITTEN, 0, ctx, on_mount);
  // The 32 sectors start at the main entry and so include the mirror, which begins 16 sectors
  // later.
  if (!err) err = mdcudfsr_verify_range(mnt->devvp, lsn, 32, ctx, mnt);
  if (err)
    VFS_LOG(KEL_LOG_WARN, "failed to verify range with status %d. Lsn=%d,LenSects=%d\n", err, static_cast<int>(lsn),
            32);
  return err;
}

// Clears the debt and brings the volume descriptors held in memory into line with the new
// metadata. It has to happen before body goes on to write_vds.
void entries_recorded(mdcudfsr_mount* mnt) {
  mnt->entries_owed = 0;
  mnt->vds.pd.phd.unalloc_space_bitmap = short_ad{0, 0};
  mnt->vds.pmap.type2_metadata.alloc_unit_size = mnt->part[MDCUDFSR_PARTITION_METADATA].alloc_unit_size;
}

// Puts back the two locations only. entries_owed stays set, so finish still reports the flush as
// pending.
void entries_not_recorded(mdcudfsr_mount* mnt, const uint32_t saved[2]) {
  mnt->metadata_file_loc = saved[0];
  mnt->metadata_mirror_loc = saved[1];
}

// Reads the cartridge-memory record, changes the fields that differ and writes it back. A failed
// read or write fails the flush only if it is an outage; other errors are logged. A label that
// can't be converted ends it before the write.
int refresh_attributes(mdcudfsr_mount* mnt, vfs_context_t ctx, int on_mount, int* write_err) {
  *write_err = 0;
  std::vector<std::uint8_t> rec(MDCUDFSR_CM_RECORD_SIZE, 0);
  int err = mdcudfsr_read_attribute(mnt, rec.data(), MDCUDFSR_CM_RECORD_SIZE, 1, 0, ctx, on_mount);
  if (err) {
    VFS_LOG(KEL_LOG_ERR, "READ ATTRIBUTE failed on metadata flush err = %d\n", err);
    return drive_outage::is_outage(err) ? err : 0;
  }
  err = update_label(mnt, rec.data());
  if (err) return err;
  uint32_t files = 0, dirs = 0;
  mdcudfsr_cache_get_object_count(mnt, 1, &files, &dirs);
  update<std::uint32_t>(rec.data(), kFiles, files, 0x400, mnt);
  update<std::uint32_t>(rec.data(), kDirs, dirs, 0x800, mnt);
  uint32_t total = 0, free_blocks = 0;
  // If the sizes can't be read, the record keeps its old capacity and free space, and the
  // remaining fields are still refreshed.
  if (mdcudfsr_get_volume_size_info(mnt, ctx, &total, &free_blocks, nullptr, nullptr, on_mount) == 0) {
    // Kept in 64 bits so that the products don't wrap: 3,000,000 blocks of 2048 are 6,144,000,000
    // bytes, more than 32 bits hold.
    const std::uint64_t bs = mnt->logical_block_size;
    update<std::uint64_t>(rec.data(), kCapacity, total * bs, 0x100, mnt);
    update<std::uint64_t>(rec.data(), kFree, free_blocks * bs, 0x200, mnt);
  }
  // The shift leaves 26 bits for the location, so it can't run into the disc number above it.
  // Location 0x1000 on disc 1 gives (0x2000 + 0x2000) >> 6 = 0x100, and with the disc 0x04000100.
  const uint32_t position = ((mnt->metadata_file_loc * 2u + 0x2000u) >> 6) | (mnt->current_disc << 26);
  update<std::uint32_t>(rec.data(), kPosition, position, 0x80, mnt);
  // Only the low 32 bits of the ID are stored. It shares bit 0x80 with the position, so a change
  // in either marks the same attribute.
  update<std::uint32_t>(rec.data(), kUniqueId, static_cast<uint32_t>(mnt->next_unique_id), 0x80, mnt);
  *write_err = mdcudfsr_write_attribute(mnt, rec.data(), MDCUDFSR_CM_RECORD_SIZE, 1, ctx, on_mount);
  if (*write_err) VFS_LOG(KEL_LOG_ERR, "WRITE ATTRIBUTE failed on metadata flush err = %d\n", *write_err);
  // A record that never reached the drive leaves the cartridge memory as an
  // older flush wrote it: the flush fails with the outage, so that no
  // request answers its success.
  return drive_outage::is_outage(*write_err) ? *write_err : 0;
}

bool open_flush(mdcudfsr_mount* mnt, vfs_context_t ctx) {
  // The low bit of the integrity type marks a closed descriptor.
  if (mdcudfsr_get_lvid_integrity_type(mnt) & 1) {
    VFS_LOG(KEL_LOG_INFO, "LVID is already closed.\n");
    return false;
  }
  // A failure here is only logged; the flush goes on and its later writes decide the result.
  const int err = mdcudfsr_update_session(mnt, ctx, 4);
  if (err) VFS_LOG(KEL_LOG_ERR, "failed to update lvid with Status=%d\n", err);
  VFS_LOGK(KEL_LOG_WARN, "Metadata and Descriptor Flush Start\n");
  // Drops what the cluster buffers still hold, so that this flush starts staging from empty ones.
  mdcudfsr_clear_all_clusters(mnt);
  return true;
}

// False on the last disc (disc 2 of 3 gives 3 >= 3) and while a move is running. The second test
// stops a flush started by a move from starting another move.
bool may_move_track(const mdcudfsr_mount* mnt) {
  if (mnt->current_disc + 1 >= mnt->num_discs) return false;
  if (!mnt->track_move_running) return true;
  VFS_LOG(KEL_LOG_WARN, "flush inside a move to the next track stays on slot %d\n",
          static_cast<int>(mnt->current_disc));
  return false;
}

int move_track(mdcudfsr_mount* mnt, vfs_context_t ctx, bool write_next) {
  // Set around the call so that a flush run inside it sees the move in may_move_track, and cleared
  // whatever the result, or later flushes could never move again.
  mnt->track_move_running = 1;
  const int err = write_next ? mdcudfsr_mdcfsctrl_write_next_track(mnt, ctx)
                             : mdcudfsr_mdcfsctrl_mount_next_track(mnt, ctx, nullptr);
  mnt->track_move_running = 0;
  return err;
}

void log_elapsed(const Frame& f) {
  timespec end{};
  nanotime(&end);
  long sec = end.tv_sec - f.start.tv_sec;
  long nsec = end.tv_nsec - f.start.tv_nsec;
  // Borrows a second when the nanoseconds go negative: from 10.9 s to 12.1 s the differences are 2
  // and -800,000,000, which become 1 s and 200,000,000 ns.
  if (nsec < 0) {
    --sec;
    nsec += 1000000000L;
  }
  VFS_LOG(KEL_LOG_DEBG, "( uint32_t )end.tv_sec=%u\n", static_cast<uint32_t>(sec));
  VFS_LOG(KEL_LOG_DEBG, "( uint32_t )end.tv_nsec=%u\n", static_cast<uint32_t>(nsec));
}

}  // namespace vfs_flush

// Write clusters: writing staged clusters to the disc, one cluster for a
// descriptor or all of them in ascending order in reserved, synced and
// verified batches.
#include "kel/medium.h"
#include "kel/engine_errno.h"
#include "kelvfs/mdcudfsr_clusters.h"

#include "drive/device_control.h"
#include "drive/storage_scsi_records.h"
#include "kelagent/metacache.h"
#include "kelvfs/mdcudfsr_disc_change.h"
#include "kelvfs/mdcudfsr_mount.h"
#include "kelvnops/mdcudfsr_track_info.h"
#include "kelvnops/mdcudfsr_verify.h"
#include "udf/udf_neighbour_calls.h"
#include "vfs_log.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Moves staged clusters from the local cache file to the disc. Both flush calls end in
// mdcudfsr_flush_cluster_entry, which builds a block buffer from the staged image, writes it with
// the last written slot loaded, and removes the entry whether or not the write succeeded. Flushing
// everything sorts the entries and takes them in batches, each one written, synced and verified
// before the next begins; an error in a batch discards whatever is still staged. On low-padded
// media the drive's next writable address is compared and the range reserved before writing. Slot
// changes and drive access during writing and verifying are serialised by slot_mutex.
bool checks_nwa(const mdcudfsr_mount* mnt) {
  return medium::low_padded(mnt->medium_type);
}

// A drive status taken as the result of a step: a negative one is a failure
// (5) too, never success.
int as_failure(int status) { return status < 0 ? KEL_EIO : status; }

// prev is the address of the pointer that leads to this entry, either the list head or the
// previous entry's next, so the first entry needs no special case. When the last entry goes,
// cluster_last must step back, or the next append would write into a destroyed entry. The entry
// itself is not freed.
void unlink_entry(mdcudfsr_mount* mnt, cluster_entry* e) {
  *e->prev = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    mnt->cluster_last = e->prev;
  --mnt->cluster_count;
}

// The block buffer of a cluster: the whole image when every sector is dirty,
// else zeros with the dirty sectors at their places.
int get_cluster_buf(mdcudfsr_mount* mnt, const cluster_entry* e, buf_t* out) {
  const std::uint32_t s = mnt->cluster_sectors, z = mnt->logical_sector_size;
  // The block number counts sectors: cluster 5 with 32 sectors per cluster starts at 160.
  buf_t bp = buf_getblk(mnt->devvp, static_cast<daddr64_t>(e->cluster) * s, MDCUDFSR_CLUSTER_BYTES, 0, 0, 2);
  if (!bp) VFS_LOG(KEL_LOG_ERR, "buf_getblk returned null pointer\n");
  // The image is allocated only when there is a block buffer, so a missing image stands for either
  // failure and both take the error path below.
  std::unique_ptr<std::uint8_t[]> image(bp ? new (std::nothrow) std::uint8_t[MDCUDFSR_CLUSTER_BYTES] : nullptr);
  if (bp && !image) VFS_LOG(KEL_LOG_ERR, "failed to allocate memory for Cluster buffer\n");
  std::uint32_t len = 0, cache_err = 0;
  int err = image ? mdcudfsr_metacache_file_read(mnt, mnt->local_cache_handles[0], e->staging_offset,
                                                 MDCUDFSR_CLUSTER_BYTES, image.get(), &len, &cache_err)
                  : KEL_EIO;
  // A short read counts as a failure, since the missing part could belong to a dirty sector.
  if (image && (err || cache_err || len != MDCUDFSR_CLUSTER_BYTES)) {
    VFS_LOG(KEL_LOG_ERR, "Read Cluster buffer failed from Fs Local Cache. err = %d cache_err = %d\n", err,
            cache_err);
    err = KEL_EIO;
  }
  if (err) {
    if (bp) buf_brelse(bp);
    VFS_LOGK(KEL_LOG_ERR, "Failed to get cluster buffer.\n");
    return KEL_EIO;
  }
  auto* dst = reinterpret_cast<std::uint8_t*>(buf_dataptr(bp));
  // Shifting a 32-bit value by 32 is undefined, so a full mask is chosen by hand. With 16 sectors
  // the mask is 0xFFFF.
  const std::uint32_t all = s >= 32 ? 0xFFFFFFFFu : (1u << s) - 1;
  if (e->dirty == all) {
    std::memcpy(dst, image.get(), MDCUDFSR_CLUSTER_BYTES);
  } else {
    // Sectors that were not staged go out as zeros, whatever the cache file holds for them. A
    // dirty mask of 0x5 copies sectors 0 and 2 only.
    std::memset(dst, 0, MDCUDFSR_CLUSTER_BYTES);
    for (std::uint32_t i = 0; i < s; ++i)
      if (e->dirty & (1u << i)) std::memcpy(dst + i * z, image.get() + i * z, z);
  }
  *out = bp;
  return 0;
}

// Loads the last written slot under the slot mutex held by the caller.
int load_last_written(mdcudfsr_mount* mnt, vfs_context_t ctx) {
  const int err = mdcudfsr_disc_change(mnt, SLOT_LAST_WRITTEN, 0, ctx, 0);
  if (err) VFS_LOG(KEL_LOG_ERR, "Failed to load last written slot with status %d. \n", err);
  return err;
}

// Takes over bp: it is released here when the slot cannot be loaded, and otherwise handed to the
// write. The mutex spans loading and writing, so no other holder can change the slot in between.
int write_loaded(mdcudfsr_mount* mnt, buf_t bp, vfs_context_t ctx) {
  std::lock_guard<std::mutex> lk(mnt->slot_mutex);
  const int err = load_last_written(mnt, ctx);
  if (err) {
    buf_brelse(bp);
    return err;
  }
  const int werr = buf_bwrite(bp);
  (void)VNOP_IOCTL(mnt->devvp, PXOIOCACHECLEAR, nullptr, 0, ctx);
  // Runs only after a failed write, and its own result is dropped so that the write error is the
  // one reported.
  if (werr) (void)mdcudfsr_sync_drive_cache(mnt, ctx);
  return as_failure(werr);
}

// The drive's next writable address must be `expected`; then the range is reserved.
int check_and_reserve(mdcudfsr_mount* mnt, std::uint32_t expected, std::uint32_t blocks, vfs_context_t ctx,
                      bool reserve_failure_ends) {
  std::uint32_t nwa = 0;
  int err = mdcudfsr_read_track_information(mnt, 1, &nwa, nullptr, nullptr, ctx, 1);
  if (err) {
    VFS_LOG(KEL_LOG_ERR, "read_track_information fail %d \n", err);
    return as_failure(err);
  }
  // Writing must continue exactly where the drive stands; a mismatch is refused before anything is
  // reserved.
  if (nwa != expected) {
    VFS_LOG(KEL_LOG_ERR, "NWA(%x) is invalid. Expected is %x.\n", nwa, expected);
    return KEL_EFAULT;
  }
  pxo_reserve_write_t r{expected, blocks};
  err = VNOP_IOCTL(mnt->devvp, PXOIOCRESERVEWRITERANGE, reinterpret_cast<char*>(&r), 0, ctx);
  if (!err) return 0;
  VFS_LOG(KEL_LOG_ERR, "reserve write failed. status=%d\n", err);
  (void)mdcudfsr_sync_drive_cache(mnt, ctx);
  // A single-cluster flush goes on without the reservation, while a batch write ends here. Track
  // information errors and an address mismatch end both.
  if (!reserve_failure_ends) {
    VFS_LOG(KEL_LOG_ERR, "err=%d\n", err);
    return 0;
  }
  return as_failure(err);
}

// Sync, then verify the batch's blocks in pieces of at most 0x4000; each
// under the slot mutex with the last written slot loaded.
int sync_and_verify(mdcudfsr_mount* mnt, std::uint32_t start, std::uint32_t blocks, vfs_context_t ctx,
                    int* verify_failed) {
  {
    // The inner scope releases the mutex after the sync, so others may use the drive before
    // verification starts.
    std::lock_guard<std::mutex> lk(mnt->slot_mutex);
    int err = load_last_written(mnt, ctx);
    if (err) return as_failure(err);
    err = mdcudfsr_sync_drive_cache(mnt, ctx);
    if (err) {
      *verify_failed = 1;
      VFS_LOG(KEL_LOG_ERR, "Failed to sync cache with status %d. \n", err);
      return as_failure(err);
    }
  }
  // The slot may have changed while the mutex was free, so it is loaded again. This lock then
  // covers all pieces.
  std::lock_guard<std::mutex> lk(mnt->slot_mutex);
  int err = load_last_written(mnt, ctx);
  if (err) return as_failure(err);
  for (std::uint32_t done = 0; done < blocks;) {
    // A batch of 0x5000 blocks is verified as 0x4000 and then 0x1000.
    const std::uint32_t piece = std::min(blocks - done, MDCUDFSR_VERIFY_PIECE);
    err = mdcudfsr_verify_range(mnt->devvp, start + done, piece, ctx, mnt);
    if (err) {
      VFS_LOG(KEL_LOG_ERR, "Failed to verify range with status %d. \n", err);
      *verify_failed = 1;
      return as_failure(err);
    }
    done += piece;
  }
  return 0;
}

// Writes one batch of sorted entries at `start`; 0 or the largest error.
int write_batch(mdcudfsr_mount* mnt, cluster_entry* const* batch, std::uint32_t n, std::uint32_t start,
                std::uint32_t blocks, int buffer_flag, vfs_context_t ctx) {
  if (checks_nwa(mnt)) {
    const int err = check_and_reserve(mnt, start, blocks, ctx, true);
    if (err) return err;
  }
  int worst = 0;
  // One failing entry does not stop the rest. Each call destroys its entry, so the batch's
  // pointers must not be used afterwards. Errors 5 and 14 in one batch give 14.
  for (std::uint32_t i = 0; i < n; ++i) {
    const int err = mdcudfsr_flush_cluster_entry(mnt, batch[i], buffer_flag, ctx);
    if (err) {
      VFS_LOG(KEL_LOG_ERR, "flush returned: %d\n", err);
      worst = std::max(worst, as_failure(err));
    }
  }
  return worst;
}

// The entries in ascending cluster order; 22 when the list and its count disagree.
int sorted_entries(mdcudfsr_mount* mnt, std::vector<cluster_entry*>& out) {
  for (cluster_entry* e = mnt->cluster_head; e; e = e->next) {
    VFS_LOG(KEL_LOG_DEBG, "cl: %d\n", e->cluster);
    out.push_back(e);
  }
  if (out.size() != mnt->cluster_count) {
    VFS_LOG(KEL_LOG_ERR, "number of elements disagrees with cluster buffer list entry count\n");
    // Clearing the list frees the entries already collected in out, so the caller must not use
    // them after this error.
    mdcudfsr_clear_all_clusters(mnt);
    return KEL_EINVAL;
  }
  // Both heap calls need the same ordering, and sort_heap then leaves the lowest cluster first.
  std::make_heap(out.begin(), out.end(),
                 [](const cluster_entry* a, const cluster_entry* b) { return mdcudfsr_compare_cluster_entry(a, b) < 0; });
  std::sort_heap(out.begin(), out.end(),
                 [](const cluster_entry* a, const cluster_entry* b) { return mdcudfsr_compare_cluster_entry(a, b) < 0; });
  return 0;
}

}  // namespace

int mdcudfsr_flush_cluster_entry(mdcudfsr_mount* mnt, cluster_entry* e, int buffer_flag, vfs_context_t ctx) {
  // The disc gets the images the cache file holds: a held one goes back first.
  int err = mdcudfsr_cluster_hold_end(mnt);
  // An entry with no dirty sector is not written, only removed.
  if (!err && e->dirty) {
    buf_t bp = nullptr;
    err = get_cluster_buf(mnt, e, &bp);
    if (!err) {
      if (buffer_flag == 1) buf_setflags(bp, 0x4);
      err = write_loaded(mnt, bp, ctx);
    }
  }
  // The entry goes even after an error, so a failed cluster cannot be flushed again and the caller
  // must drop its pointer.
  unlink_entry(mnt, e);
  if (err) {
    VFS_LOG(KEL_LOG_ERR, "err=%d", err);
    VFS_LOG(KEL_LOG_ERR, "cluster entry: cl=%d dirty=0x%08x\n\n", e->cluster, e->dirty);
  }
  mdcudfsr_cluster_entry_destroy(e);
  return err;
}

int mdcudfsr_flush_cluster_buffer(mdcudfsr_mount* mnt, uint32_t lsn, int buffer_flag, vfs_context_t ctx) {
  if (!mnt || mnt->cluster_sectors == 0) return KEL_EINVAL;
  const std::uint32_t s = mnt->cluster_sectors;
  // Rounds down to the cluster's first sector: lsn 100 with 32 sectors gives 96, which is cluster
  // 3.
  const std::uint32_t c = lsn - lsn % s;
  cluster_entry* e = mdcudfsr_cluster_buffer_find(mnt->cluster_head, static_cast<std::int32_t>(c / s));
  if (!e) {
    VFS_LOG(KEL_LOG_ERR, "cluster buffer not prepared in advance (starting lsn=%d)\n", static_cast<int>(c));
    return KEL_EINVAL;
  }
  if (checks_nwa(mnt)) {
    // A failure at this point returns with the entry still staged, unlike an error in the flush
    // below.
    const int err = check_and_reserve(mnt, c, 32, ctx, false);
    if (err) return err;
  }
  const int err = mdcudfsr_flush_cluster_entry(mnt, e, buffer_flag, ctx);
  if (err) VFS_LOGK(KEL_LOG_ERR, "err=%d\n", err);
  return err;
}

int mdcudfsr_flush_all_clusters(mdcudfsr_mount* mnt, int buffer_flag, vfs_context_t ctx,
                                const mdcudfsr_cluster_track* track, int* verify_failed, uint32_t* blocks_written) {
  if (!mnt || !track || mnt->logical_block_size == 0 || mnt->logical_block_size > MDCUDFSR_CLUSTER_BYTES) return KEL_EINVAL;
  // Stands in when the caller passes no flag. The flag is only ever set to 1 here, so the caller
  // has to clear it beforehand.
  int failed_sink = 0;
  int* vf = verify_failed ? verify_failed : &failed_sink;
  if (mnt->cluster_count == 0) {
    VFS_LOG(KEL_LOG_ERR, "cle_array buffer size is err\n");
    return KEL_EINVAL;
  }
  std::vector<cluster_entry*> cle;
  int err = mdcudfsr_cluster_hold_end(mnt);
  if (!err) err = sorted_entries(mnt, cle);
  if (err) return err;
  const std::uint32_t per_cluster = MDCUDFSR_CLUSTER_BYTES / mnt->logical_block_size;
  std::uint32_t written = 0, under_way = 0;
  for (std::size_t first = 0; first < cle.size() && !err; first += MDCUDFSR_CLUSTER_BATCH) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(MDCUDFSR_CLUSTER_BATCH, cle.size() - first));
    under_way = n * per_cluster;
    // The start is counted, not taken from the entries, so the sorted clusters must run without a
    // gap from start_lsn. With 32 blocks per cluster, a first batch of 4 puts the second at
    // start_lsn + 128.
    const std::uint32_t start = track->start_lsn + written;
    err = write_batch(mnt, cle.data() + first, n, start, under_way, buffer_flag, ctx);
    if (err) {
      *vf = 1;
      VFS_LOG(KEL_LOG_ERR, "cluster flush failed. status=%d\n", err);
      break;
    }
    err = sync_and_verify(mnt, start, under_way, ctx, vf);
    if (!err) {
      // Blocks move to the written total only once they are verified.
      written += under_way;
      under_way = 0;
    }
  }
  // A failed batch is counted in full: if the second of two 128-block batches fails, the answer is
  // 256. After success under_way is 0.
  if (blocks_written) *blocks_written = written + under_way;
  // Entries of later batches are discarded as well, so nothing remains staged for another attempt.
  if (err) mdcudfsr_clear_all_clusters(mnt);
  return err;
}

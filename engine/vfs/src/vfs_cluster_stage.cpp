// Write clusters: the entry list and the staging of data and zeros into the
// cluster images kept in the local cache file.
#include "kel/engine_errno.h"
#include "kelvfs/mdcudfsr_clusters.h"

#include "kelagent/metacache.h"
#include "kelvfs/mdcudfsr_mount.h"
#include "udf/udf_efe.h"
#include "udf/udf_names.h"
#include "vfs_log.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// The cluster image of an entry, read from or written to the cache file.
int image_io(mdcudfsr_mount* mnt, const cluster_entry* e, std::uint8_t* image, bool write) {
  std::uint32_t len = 0, cache_err = 0;
  // All images share this one cache file; an entry's staging_offset alone separates its image from
  // the others.
  const std::int32_t h = mnt->local_cache_handles[0];
  int err = write ? mdcudfsr_metacache_file_write(mnt, h, e->staging_offset, MDCUDFSR_CLUSTER_BYTES, image, &len,
                                                  &cache_err)
                  : mdcudfsr_metacache_file_read(mnt, h, e->staging_offset, MDCUDFSR_CLUSTER_BYTES, image, &len,
                                                 &cache_err);
  if (!err && cache_err) err = KEL_EIO;
  // Only a short write is an error. The range of a new entry may not have been written yet, so a
  // read can come back short; what the image then holds in sectors not marked dirty does not reach
  // the disc.
  if (!err && len != MDCUDFSR_CLUSTER_BYTES && write) err = KEL_EIO;
  if (err) {
    if (write)
      VFS_LOG(KEL_LOG_ERR, "mdcudfsr_metacache_file_write error %d cache_err %d\n", err, cache_err);
    else
      VFS_LOG(KEL_LOG_ERR, "Read Cluster buffer failed from Fs Local Cache. err = %d cache_err = %d\n", err,
              cache_err);
  }
  return err;
}

// The entry of the cluster that starts at `first_lsn`, made when missing.
int entry_for(mdcudfsr_mount* mnt, std::uint32_t first_lsn, int sync, cluster_entry** out) {
  // Entries are keyed by cluster number, not sector: first sector 96 with 32 sectors per cluster
  // is cluster 3.
  const auto cl = static_cast<std::int32_t>(first_lsn / mnt->cluster_sectors);
  *out = mdcudfsr_cluster_buffer_find(mnt->cluster_head, cl);
  // An entry that already exists keeps the sync value it was created with; the argument matters
  // only for a new one.
  if (*out) return 0;
  const int err = mdcudfsr_cluster_buffer_create(mnt, first_lsn, cl, sync, out);
  if (err) VFS_LOG(KEL_LOG_ERR, "cluster buffer create failed (error=%d)\n", err);
  return err;
}

// Zero-filled, so a short read leaves zeros behind it. Answers null when memory runs out, which
// image_for turns into KEL_ENOMEM.
std::unique_ptr<std::uint8_t[]> work_buffer() {
  std::unique_ptr<std::uint8_t[]> b(new (std::nothrow) std::uint8_t[MDCUDFSR_CLUSTER_BYTES]());
  if (!b) VFS_LOG(KEL_LOG_ERR, "failed to allocate memory for Cluster buffer\n");
  return b;
}

// Copies `sectors` sectors of data (the last one possibly short) into the
// image of one cluster at sector index `first`.
void copy_sectors(mdcudfsr_mount* mnt, cluster_entry* e, std::uint8_t* image, std::uint32_t first,
                  std::uint32_t sectors, const std::uint8_t* data, std::uint32_t bytes) {
  const std::uint32_t z = mnt->logical_sector_size;
  for (std::uint32_t k = 0; k < sectors; ++k) {
    // first + k must stay below 32, the width of the dirty mask; the callers ensure it by cutting
    // each piece at the cluster's end.
    const std::uint32_t bit = 1u << (first + k);
    if (e->dirty & bit)
      VFS_LOG(KEL_LOG_DEBG, "sector(bit=0x%08x) at lsn=%d (in cluster=%d) already dirty, overwriting\n", bit,
              static_cast<int>(e->cluster * mnt->cluster_sectors + first + k), e->cluster);
    e->dirty |= bit;
    // With 2048-byte sectors and 5000 bytes, the third sector gets 5000 - 4096 = 904 bytes.
    const std::uint32_t n = bytes - k * z < z ? bytes - k * z : z;
    std::uint8_t* dst = image + static_cast<std::size_t>(first + k) * z;
    std::memcpy(dst, data + static_cast<std::size_t>(k) * z, n);
    // The sector is marked dirty as a whole, so its remainder is cleared lest older staged bytes
    // go to the disc with it.
    if (n < z) std::memset(dst + n, 0, z - n);
  }
}

// The image of the entry's cluster to stage into: the held one (read when
// the hold moves to this cluster, after the one it held is written back),
// or, without a hold, `own` read for this call alone.
int image_for(mdcudfsr_mount* mnt, cluster_entry* e, std::unique_ptr<std::uint8_t[]>& own, std::uint8_t** image) {
  if (mnt->held_image) {
    *image = mnt->held_image.get();
    // Repeated writes to one cluster cost no file access while it is held, which is the gain of a
    // hold.
    if (mnt->held_cluster == e) return 0;
    if (mnt->held_cluster) {
      cluster_entry* was = mnt->held_cluster;
      // Cleared before the write-back, so if that fails the hold names no cluster and the next use
      // reads its image afresh.
      mnt->held_cluster = nullptr;
      if (const int err = image_io(mnt, was, *image, true)) return err;
    }
    if (const int err = image_io(mnt, e, *image, false)) return err;
    // Set only after a successful read, so the hold does not claim a cluster whose image is not in
    // the buffer.
    mnt->held_cluster = e;
    return 0;
  }
  // The caller owns this buffer and must keep it until image_done has written it back.
  own = work_buffer();
  if (!own) return KEL_ENOMEM;
  *image = own.get();
  return image_io(mnt, e, *image, false);
}

// The staged image back to the cache file, unless a hold keeps it.
int image_done(mdcudfsr_mount* mnt, const cluster_entry* e, std::uint8_t* image) {
  // Under a hold the write is put off until the hold moves to another cluster or ends, so an error
  // can surface in a later call.
  return mnt->held_image ? 0 : image_io(mnt, e, image, true);
}

// Upper limit for a gathered run of adjacent mirror blocks, 1 MiB, before it is written out.
constexpr std::size_t kMirrorPiece = 0x100000;

// Writes `bytes` at `offset` of the management cache file; a failure drops it.
void write_mirror(mdcudfsr_mount* mnt, std::uint64_t offset, const std::uint8_t* data, std::uint32_t bytes,
                  vfs_context_t ctx) {
  // A handle of -1 means there is no management cache file, and the mirror write is skipped.
  if (mnt->fsmanage_handle == -1) return;
  std::uint32_t done = 0, cache_err = 0;
  const int err = mdcudfsr_metacache_file_write(mnt, mnt->fsmanage_handle, offset, bytes, data, &done, &cache_err);
  if (!err && !cache_err) return;
  VFS_LOG(KEL_LOG_ERR, " Failed to write fs manage cache. err = %d cache_err = %d\n", err, cache_err);
  // The caller is not told of the failure. Dropping the cache keeps a copy that lacks this write
  // from staying in use.
  mdcudfsr_drop_fsmanage_cache(mnt, ctx);
}

// The gathered mirror blocks to the management cache file.
void write_held_mirror(mdcudfsr_mount* mnt) {
  if (mnt->held_mirror.empty()) return;
  // The run goes out with the context of the block added last, as mdcudfsr_mirror_block replaces
  // the stored one each time.
  write_mirror(mnt, mnt->held_mirror_offset, mnt->held_mirror.data(),
               static_cast<std::uint32_t>(mnt->held_mirror.size()), mnt->held_mirror_ctx);
  // Emptied whether or not the write succeeded, so a failed run is not tried again.
  mnt->held_mirror.clear();
}

// The cluster list is set up and sectors [lsn, lsn + sectors) are addressable.
bool staging_ready(const mdcudfsr_mount* mnt, std::uint32_t lsn, std::uint64_t sectors) {
  // The dirty mask has 32 bits, hence the limit on sectors. The sector size times the count must
  // equal the image size exactly, because the copy loops index the image by sector.
  if (!mnt || mnt->cluster_sectors == 0 || mnt->cluster_sectors > 32 ||
      mnt->logical_sector_size * mnt->cluster_sectors != MDCUDFSR_CLUSTER_BYTES)
    return false;
  // Added in 64 bits so that the test itself cannot wrap. The extra cluster leaves room for the
  // loops' step to the next cluster start: lsn 0xFFFFFFF0 with one sector and 32 per cluster is
  // refused.
  if (static_cast<std::uint64_t>(lsn) + sectors + mnt->cluster_sectors > 0xFFFFFFFFull) {
    VFS_LOG(KEL_LOG_ERR, "sector range out of bounds. lsn=%u sectors=%llu\n", lsn,
            static_cast<unsigned long long>(sectors));
    return false;
  }
  return true;
}

}  // namespace

// Searches linearly, so each lookup grows with the number of staged clusters. Answers null when
// the cluster has no entry.
cluster_entry* mdcudfsr_cluster_buffer_find(cluster_entry* head, std::int32_t cluster) {
  for (cluster_entry* e = head; e; e = e->next)
    if (e->cluster == cluster) return e;
  return nullptr;
}

// Appends without looking for a duplicate, so the caller must have searched first, as entry_for
// does. The entry's image is not written to the cache file here.
int mdcudfsr_cluster_buffer_create(mdcudfsr_mount* mnt, std::uint32_t first_lsn, std::int32_t cluster, int sync,
                                   cluster_entry** out) {
  auto* e = new (std::nothrow) cluster_entry;
  if (!e) {
    VFS_LOG(KEL_LOG_ERR, "out of memory for cluster entry\n");
    return KEL_ENOSPC;
  }
  e->cluster = cluster;
  e->sync = sync;
  // Each entry gets a range of its own, since the offset is advanced by one cluster size below.
  e->staging_offset = mnt->cluster_next_offset;
  // cluster_last holds the address of the pointer that ends the list, the head itself while it is
  // empty. The entry must be stored through it before it moves on to the new entry's next.
  e->prev = mnt->cluster_last;
  *mnt->cluster_last = e;
  mnt->cluster_last = &e->next;
  ++mnt->cluster_count;
  VFS_LOG(KEL_LOG_DEBG, "cluster entry: cl=%d lsn=%d sync=%d\n", cluster, static_cast<int>(first_lsn), sync);
  mnt->cluster_next_offset += MDCUDFSR_CLUSTER_BYTES;
  *out = e;
  return 0;
}

// Frees the memory only; the entry must already be out of the list, or its neighbours would point
// to freed memory.
void mdcudfsr_cluster_entry_destroy(cluster_entry* e) { delete e; }

int mdcudfsr_compare_cluster_entry(const cluster_entry* a, const cluster_entry* b) {
  // Subtracting in 64 bits avoids overflow: 2147483647 against -1 gives 2147483648, which does not
  // fit an int and is reported as 1.
  const std::int64_t d = static_cast<std::int64_t>(a->cluster) - b->cluster;
  if (d < INT32_MIN) {
    VFS_LOG(KEL_LOG_ERR, "underflow!\n");
    return -1;
  }
  if (d > INT32_MAX) {
    VFS_LOG(KEL_LOG_ERR, "overflow!\n");
    return 1;
  }
  return static_cast<int>(d);
}

int mdcudfsr_cluster_hold_begin(mdcudfsr_mount* mnt) {
  // Holds do not nest: a second begin keeps the current image and its cluster, and a single end
  // finishes both.
  if (mnt->held_image) return 0;
  mnt->held_image.reset(new (std::nothrow) std::uint8_t[MDCUDFSR_CLUSTER_BYTES]);
  mnt->held_cluster = nullptr;
  if (mnt->held_image) return 0;
  VFS_LOG(KEL_LOG_ERR, "failed to allocate memory for Cluster buffer\n");
  return KEL_ENOMEM;
}

void mdcudfsr_mirror_block(mdcudfsr_mount* mnt, std::uint64_t offset, const std::uint8_t* block, std::uint32_t bytes,
                           vfs_context_t ctx) {
  // Without a hold the block goes straight to the management cache file.
  if (!mnt->held_image) return write_mirror(mnt, offset, block, bytes, ctx);
  std::vector<std::uint8_t>& run = mnt->held_mirror;
  // Only adjacent blocks are joined. After 0x800 bytes at 0x10000, a block at 0x10800 extends the
  // run, while one at 0x11000 first writes the run out and starts another.
  if (!run.empty() && (offset != mnt->held_mirror_offset + run.size() || run.size() + bytes > kMirrorPiece))
    write_held_mirror(mnt);
  if (run.empty()) mnt->held_mirror_offset = offset;
  mnt->held_mirror_ctx = ctx;
  run.insert(run.end(), block, block + bytes);
}

// Must run before the cache file's images are read for the disc, since the held image may be newer
// than the file. The gathered mirror blocks are written even when no image is held.
int mdcudfsr_cluster_hold_end(mdcudfsr_mount* mnt) {
  write_held_mirror(mnt);
  if (!mnt->held_image) return 0;
  cluster_entry* e = mnt->held_cluster;
  // Moving the image to a local ends the hold even if the write-back fails; the buffer is freed on
  // return, so the caller has only the error.
  const std::unique_ptr<std::uint8_t[]> image = std::move(mnt->held_image);
  mnt->held_cluster = nullptr;
  return e ? image_io(mnt, e, image.get(), true) : 0;
}

// Drops all staged data without writing it to the disc. Gathered mirror blocks are still sent to
// the management cache file, but the held image is discarded.
int mdcudfsr_clear_all_clusters(mdcudfsr_mount* mnt) {
  write_held_mirror(mnt);
  mnt->held_cluster = nullptr;
  mnt->held_image.reset();
  while (cluster_entry* e = mnt->cluster_head) {
    mnt->cluster_head = e->next;
    delete e;
  }
  // The old value pointed into an entry just deleted, so it must return to the head before the
  // next append.
  mnt->cluster_last = &mnt->cluster_head;
  mnt->cluster_count = 0;
  return 0;
}

int mdcudfsr_write_logical_blocks(mdcudfsr_mount* mnt, uint16_t part_ref, uint32_t lbn, const void* buffer,
                                  uint32_t bytes, vfs_context_t ctx) {
  if (!mnt) return KEL_EINVAL;
  // While this state is 1 the call reports success and stages nothing.
  if (mnt->metadata_allocating == 1) return 0;
  // Only the first block is translated and the rest follow in consecutive sectors, so the whole
  // range has to be contiguous on the disc.
  const std::uint32_t lsn = mdcudfsr_lbn2lsn(mnt, part_ref, lbn, nullptr);
  VFS_LOG(KEL_LOG_DEBG, "partition:%d :: lbn:%d -> lsn:%d (bytesize:%d)\n", part_ref, static_cast<int>(lbn),
          static_cast<int>(lsn), static_cast<int>(bytes));
  if (lsn == MDCUDFSR_INVALID_LSN) {
    VFS_LOG(KEL_LOG_ERR, "%s\n", "lsn != INVALID_LSN");
    return KEL_EINVAL;
  }
  const int err = mdcudfsr_write_cluster_buffer(mnt, ctx, 1, lsn, buffer, bytes);
  if (err) VFS_LOG(KEL_LOG_ERR, "failed to write cluster buffer.lsn=%d, err=%d\n", static_cast<int>(lsn), err);
  return err;
}

int mdcudfsr_write_cluster_buffer(mdcudfsr_mount* mnt, vfs_context_t, int sync, uint32_t lsn, const void* buffer,
                                  uint32_t bytes) {
  if (bytes == 0) return 0;
  // Counting 512-byte units gives an upper bound for larger sectors: 4096 bytes count as 9, though
  // two sectors of 2048 bytes hold them.
  if (!buffer || !staging_ready(mnt, lsn, bytes / 512 + 1)) return KEL_EINVAL;
  const std::uint32_t s = mnt->cluster_sectors, z = mnt->logical_sector_size;
  const auto* data = static_cast<const std::uint8_t*>(buffer);
  while (bytes) {
    const std::uint32_t c = lsn - lsn % s;
    const std::uint32_t want = bytes / z + (bytes % z ? 1 : 0);
    // The piece ends with the data or the cluster. At lsn 94 with 32 sectors, c is 64 and 2
    // sectors are left, so 5000 bytes in 2048-byte sectors go as 2 sectors and then 1.
    const std::uint32_t n = want < s + c - lsn ? want : s + c - lsn;
    VFS_LOG(KEL_LOG_DEBG, "start=%d lsn=%d sectors=%d\n", static_cast<int>(c), static_cast<int>(lsn),
            static_cast<int>(n));
    cluster_entry* e = nullptr;
    int err = entry_for(mnt, c, sync, &e);
    // An error partway leaves the clusters handled before it staged.
    if (err) return err;
    std::unique_ptr<std::uint8_t[]> own;
    std::uint8_t* image = nullptr;
    if ((err = image_for(mnt, e, own, &image)) != 0) return err;
    VFS_LOG(KEL_LOG_DEBG, "cluster entry: cl=%d dirty=0x%08x\n", e->cluster, e->dirty);
    // A full piece takes n * z bytes; the last one takes what remains, such as 904 of 5000 after
    // 4096.
    const std::uint32_t here = n * z < bytes ? n * z : bytes;
    copy_sectors(mnt, e, image, lsn - c, n, data, here);
    if ((err = image_done(mnt, e, image)) != 0) return err;
    VFS_LOG(KEL_LOG_DEBG, "cluster entry: cl=%d dirty=0x%08x\n", e->cluster, e->dirty);
    data += here;
    bytes -= here;
    // Each later piece starts on a cluster boundary, so its first sector index is 0.
    lsn = c + s;
  }
  return 0;
}

// count is in sectors. The zeros are staged as data: the sectors become dirty and replace anything
// staged there earlier.
int mdcudfsr_zero_write_cluster_buffer(mdcudfsr_mount* mnt, vfs_context_t, int sync, uint32_t lsn, uint32_t count) {
  if (count == 0) return 0;
  if (!staging_ready(mnt, lsn, count)) return KEL_EINVAL;
  const std::uint32_t s = mnt->cluster_sectors, z = mnt->logical_sector_size;
  while (count) {
    const std::uint32_t c = lsn - lsn % s;
    const std::uint32_t m = count < s + c - lsn ? count : s + c - lsn;
    VFS_LOG(KEL_LOG_DEBG, "start=%d lsn=%d sectors=%d\n", static_cast<int>(c), static_cast<int>(lsn),
            static_cast<int>(m));
    cluster_entry* e = nullptr;
    int err = entry_for(mnt, c, sync, &e);
    if (err) return err;
    std::unique_ptr<std::uint8_t[]> own;
    std::uint8_t* image = nullptr;
    if ((err = image_for(mnt, e, own, &image)) != 0) return err;
    const std::uint32_t first = lsn - c;
    VFS_LOG(KEL_LOG_DEBG, "cluster entry: cl=%d start=%d lsn=%d dirty=0x%08x sectors=%d\n", e->cluster,
            static_cast<int>(c), static_cast<int>(lsn), e->dirty, static_cast<int>(m));
    // A shift by 32 is undefined, so a whole cluster gets the full mask; first is then 0. Two
    // sectors from index 30 give 0x3 shifted by 30, 0xC0000000.
    const std::uint32_t bits = (m >= 32 ? 0xFFFFFFFFu : ((1u << m) - 1)) << first;
    if (e->dirty & bits)
      VFS_LOG(KEL_LOG_DEBG, "sector (in cluster=%d) dirty(0x%08x) new(0x%08x), overwriting\n", e->cluster, e->dirty,
              bits);
    e->dirty |= bits;
    // Clears exactly the sectors just marked, leaving data staged in the cluster's other sectors
    // alone.
    std::memset(image + static_cast<std::size_t>(first) * z, 0, static_cast<std::size_t>(m) * z);
    if ((err = image_done(mnt, e, image)) != 0) return err;
    VFS_LOG(KEL_LOG_DEBG, "cluster entry: cl=%d dirty=0x%08x\n", e->cluster, e->dirty);
    count -= m;
    lsn = c + s;
  }
  return 0;
}

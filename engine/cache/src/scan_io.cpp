// Reads of the local copy of the metadata file: whole blocks, a node's
// content (in extents or inside its entry), file identifier descriptors,
// and the checkEFE bitmap the readers clear.
#include "cache_internal.h"
#include "kel/engine_errno.h"
#include "scan_internal.h"

#include "kelagent/metacache.h"
#include "udf/udf_efe.h"
#include "udf/udf_mount.h"
#include "udf/udf_neighbour_calls.h"
#include "udf/udf_tag.h"

#include <algorithm>
#include <cstring>

namespace kelcache {

namespace {

// One exchange: up to len bytes of the copy at file offset `at`.
int read_copy(mdcudfsr_mount* m, int alt, uint64_t at, uint32_t len, void* dst, uint32_t* got, uint32_t* cache_err) {
  // `at` is an offset in the chosen file, so for alt the caller has already added the image's
  // place in the management cache file.
  const int32_t handle = alt ? m->fsmanage_handle : m->local_cache_handles[0];
  *got = 0;
  *cache_err = 0;
  return mdcudfsr_metacache_file_read(m, handle, at, len, dst, got, cache_err);
}

}  // namespace

// Success needs both a 0 return and a 0 in *cache_err, because a cache error can come back with a
// return of 0. Callers test the two together.
int scan_read(mdcudfsr_mount* m, int alt, uint64_t offset, uint32_t len, void* dst, uint32_t* cache_err) {
  // In the management cache file the metadata image starts at MDC_METADATA_OFFSET, not at 0.
  const uint64_t at = alt ? offset + MDC_METADATA_OFFSET : offset;
  // Outside a scan, or for a read longer than a run can be, the exchange is made directly.
  if (m->scan_runs && len <= mdcudfsr_scan_runs::kLongest) return m->scan_runs->read(alt, at, len, dst, cache_err);
  uint32_t got = 0;
  int err = read_copy(m, alt, at, len, dst, &got, cache_err);
  if (!err && !*cache_err && got < len) err = KEL_EIO;  // a short copy is no copy
  return err;
}

// ctx is not used, which is why callers without one may pass nullptr.
void set_damaged(mdcudfsr_mount* m, vfs_context_t ctx) {
  (void)ctx;
  mdcudfsr_set_mntinfo_state(m, 0, MNTINFO_ENTRY_DAMAGED, WRPROT_READONLY, KEL_CAUSE_FINDING);
}
void set_invalid(mdcudfsr_mount* m) {
  mdcudfsr_set_mntinfo_state(m, 2, MNTSTATUS_OBJECT_LIMIT, WRPROT_READONLY, KEL_CAUSE_FINDING);
}
void set_status_direct(mdcudfsr_mount* m, uint32_t status) {
  m->mntinfo.MountStatus = status;
  mdcudfsr_write_wrprot_reasons(m, MNTINFO_REASONS_ADD, WRPROT_READONLY, KEL_CAUSE_FINDING);
}
// No mount status is passed here; callers that want one write MountStatus themselves afterwards.
void set_wrprot(mdcudfsr_mount* m, vfs_context_t ctx) {
  mdcudfsr_set_mntinfo_wrprot_reason(m, WRPROT_READONLY, MNTINFO_REASONS_ADD, ctx, KEL_CAUSE_FINDING);
}

bool check_efe_mode(const mdcudfsr_mount* m) {
  // All bits of the mask must be set; some of them are not enough.
  return (m->mount_ext_flags & MDCUDFSR_CHECK_EFE_FLAGS) == MDCUDFSR_CHECK_EFE_FLAGS;
}

void check_efe_clear(mdcudfsr_mount* m, uint32_t lbn, uint32_t blocks) {
  uint8_t* map = m->check_efe_bitmap;
  if (!map) return;
  uint32_t bits = 0;
  // The number of blocks the map covers is stored at byte 4 of its header; blocks beyond it are
  // ignored.
  std::memcpy(&bits, map + 4, 4);
  // Counts in 64 bits so that a range ending at the top of the 32-bit block numbers does not wrap.
  // Block 10 clears bit 2 of the second map byte.
  for (uint64_t b = lbn; b < uint64_t(lbn) + blocks && b < bits; ++b)
    map[MDCUDFSR_CHECK_EFE_HEADER + b / 8] &= static_cast<uint8_t>(~(1u << (b % 8)));
}

}  // namespace kelcache

using namespace kelcache;

// The mount holds one such pointer, so only one scan of a mount may run at a time.
mdcudfsr_scan_runs::mdcudfsr_scan_runs(mdcudfsr_mount* m) : m_(m) { m_->scan_runs = this; }

mdcudfsr_scan_runs::~mdcudfsr_scan_runs() {
  // Answers still outstanding are given up before the runs that would take them disappear.
  for (Run& r : runs_) mdcudfsr_metacache_file_read_drop(m_, &r.ahead);
  m_->scan_runs = nullptr;
}

// The read must lie wholly inside one run; pieces of two runs are not joined. With 65536 bytes
// from 0, a read of 600 at 65000 is not held, as only 536 remain. Testing the distance against
// valid first keeps the subtraction from going below zero.
mdcudfsr_scan_runs::Run* mdcudfsr_scan_runs::holding(int alt, uint64_t at, uint32_t len) {
  for (Run& r : runs_)
    if (r.alt == alt && at >= r.start && at - r.start <= r.valid && len <= r.valid - (at - r.start)) return &r;
  return nullptr;
}

// The run a read at `start` continues (read whole and ending there) grows;
// otherwise the least recently used run starts short.
mdcudfsr_scan_runs::Run* mdcudfsr_scan_runs::to_fill(int alt, uint64_t start, uint32_t* size, bool* continues) {
  Run* oldest = &runs_[0];
  for (Run& r : runs_) {
    // A run that came back shorter than asked is not continued. Sequential reads from 0 get 64
    // KiB, then 128 KiB at 65536, then 256 KiB, up to the limit.
    if (r.alt == alt && r.valid == r.asked && r.start + r.valid == start) {
      *size = std::min(2 * r.asked, kLongest);
      *continues = true;
      return &r;
    }
    // Runs never filled have used 0 and are therefore taken first.
    if (r.used < oldest->used) oldest = &r;
  }
  *size = kShortest;
  *continues = false;
  return oldest;
}

int mdcudfsr_scan_runs::fill(Run* r, int alt, uint64_t start, uint32_t size, uint32_t* got, uint32_t* cache_err) {
  const int32_t handle = alt ? m_->fsmanage_handle : m_->local_cache_handles[0];
  r->bytes.resize(size);
  // The pending answer is taken only when file, offset and length all match exactly; otherwise it
  // is dropped and the bytes are read now. The test needs the run's old alt, so read() must not
  // reset it before calling this.
  if (r->ahead.sent && r->alt == alt && r->ahead.handle == handle && r->ahead.offset == start &&
      r->ahead.length == size) {
    *got = 0;
    *cache_err = 0;
    return mdcudfsr_metacache_file_read_end(m_, &r->ahead, r->bytes.data(), got, cache_err);
  }
  mdcudfsr_metacache_file_read_drop(m_, &r->ahead);
  return read_copy(m_, alt, start, size, r->bytes.data(), got, cache_err);
}

int mdcudfsr_scan_runs::read(int alt, uint64_t at, uint32_t len, void* dst, uint32_t* cache_err) {
  *cache_err = 0;
  Run* r = holding(alt, at, len);
  if (!r) {
    // Runs begin on a block, so reads within a block never straddle two.
    const uint32_t bs = m_->logical_block_size ? m_->logical_block_size : 2048;
    // With 2048-byte blocks, a read of 100 bytes at 5000 starts its run at 4096 and needs 1004
    // bytes of it.
    const uint64_t start = at - at % bs;
    const uint64_t need = at + len - start;
    uint32_t size = 0;
    bool continues = false;
    r = to_fill(alt, start, &size, &continues);
    size = static_cast<uint32_t>(std::min<uint64_t>(kLongest, std::max<uint64_t>(size, (need + bs - 1) / bs * bs)));
    uint32_t got = 0;
    ++fills_;
    const int err = fill(r, alt, start, size, &got, cache_err);
    // The old bytes may be overwritten by now, so the run must not match again unless the fill
    // succeeded.
    r->alt = -1;  // empty until the fill succeeds
    if (err || *cache_err) return err;
    r->start = start;
    r->valid = got;
    r->asked = size;
    // If the run proves too short for this read it keeps 0 here and is among the first to be
    // refilled.
    r->used = 0;
    r->alt = alt;
    if (got < need) return KEL_EIO;  // a short copy is no copy
    // Asks ahead only once a run has continued another and came back full, so a single jump or the
    // end of the file costs no extra request.
    if (continues && got == size) {
      // The run after this one, as the next continuing read would ask for it.
      const uint32_t next = std::min(2 * size, kLongest);
      const int32_t handle = alt ? m_->fsmanage_handle : m_->local_cache_handles[0];
      // Failing to ask ahead is no error: the request is cleared and the next fill reads directly.
      if (mdcudfsr_metacache_file_read_begin(m_, handle, start + got, next, &r->ahead) != 0) r->ahead = {};
    }
  }
  r->used = ++clock_;
  std::memcpy(dst, r->bytes.data() + (at - r->start), len);
  return 0;
}

// In-entry content: the bytes after the extended attributes.
int mdcudfsr_cache_read_file_mem_in_icb(mdcudfsr_mount* m, mdcudfsr_udf_data* d, uint64_t offset, uint8_t* dst,
                                        uint32_t* len, int alt) {
  const extended_file_entry& e = d->efe;
  if ((e.icbtag.flags & 7) != UDF_AD_IN_ICB) {
    CACHE_LOG(ERR, "(mdcudfsrcnp->udf_data->efe.icbtag.flags & UDF_ICB_TAG_FLAG_AD_MASK)!=UDF_ICB_TAG_FLAG_AD_IN_ICB. "
                   "flags=%d\n", e.icbtag.flags);
    *len = 0;
    return 0;
  }
  // Cut to the recorded content: with l_ad 120, asking for 40 bytes at 100 delivers 20.
  const uint64_t end = std::min<uint64_t>(e.l_ad, offset + *len);
  if (offset >= end) {
    *len = 0;
    return 0;
  }
  const uint32_t n = static_cast<uint32_t>(end - offset);
  const uint64_t at = uint64_t(d->efe_loc) * m->logical_block_size + sizeof(extended_file_entry) + e.l_ea + offset;
  uint32_t cache_err = 0;
  const int err = scan_read(m, alt, at, n, dst, &cache_err);
  if (err || cache_err) {
    CACHE_LOG(ERR, "Read FID data failed from Fs Local Cache. err = %d cache_err = %d\n", err, cache_err);
    *len = 0;
    return KEL_EINVAL;
  }
  *len = n;
  return 0;
}

// Returns 0 with a smaller *len when the information length or the mapped extents end early, so
// callers must compare *len with what they asked for.
int mdcudfsr_cache_read_file_mem(uint64_t metadata_size, mdcudfsr_cache_node* node, uint64_t offset, uint8_t* dst,
                                 uint32_t* len, int alt) {
  mdcudfsr_mount* m = node->mdcudfsrmp;
  mdcudfsr_udf_data* d = node->udf_data;
  CACHE_LOG(INFO, "offset=%d size=%d", static_cast<int>(offset), static_cast<int>(*len));
  if ((d->efe.icbtag.flags & 7) == UDF_AD_IN_ICB) return mdcudfsr_cache_read_file_mem_in_icb(m, d, offset, dst, len, alt);
  const uint64_t want = offset < d->efe.inf_len ? std::min<uint64_t>(*len, d->efe.inf_len - offset) : 0;
  *len = 0;
  if (!d->extents.first || want == 0) return 0;
  const uint32_t bs = m->logical_block_size;
  uint8_t* block = static_cast<uint8_t*>(cache_alloc(bs));
  if (!block) {
    CACHE_LOG(ERR, "failed to allocate memory for FID buffer\n");
    return KEL_ENOMEM;
  }
  int err = 0;
  uint64_t done = 0;
  while (done < want) {
    const uint64_t pos = offset + done;
    const uint32_t in_block = static_cast<uint32_t>(pos % bs);
    uint64_t left = 0;
    // The lookup is made for the start of the block, and the offset within it is added back when
    // reading.
    const uint32_t lbn = mdcudfsr_offset2lbn(m, &d->extents, pos - in_block, &left);
    if (lbn == MDCUDFSR_INVALID_LBN) break;  // unmapped: the read ends there
    // Each pass stays within one block: 100 bytes at 2000 with 2048-byte blocks are read as 48 and
    // then 52.
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(bs - in_block, want - done));
    // An extent may point anywhere, so the end of the piece is checked in 64 bits before the read.
    if (metadata_size < uint64_t(lbn) * bs + in_block + piece) {
      CACHE_LOGK(ERR, "Read File location over Metadata buffer. LBN=%d, BP=%d, buf_off = %d, len=%d, metadata size=%d\n",
                 lbn, in_block, static_cast<int>(done), piece, static_cast<int>(metadata_size));
      err = KEL_EINVAL;
      break;
    }
    uint32_t cache_err = 0;
    const int rerr = scan_read(m, alt, uint64_t(lbn) * bs + in_block, piece, block, &cache_err);
    if (rerr || cache_err) {
      CACHE_LOG(ERR, "Read FID data failed from Fs Local Cache. err = %d cache_err = %d\n", rerr, cache_err);
      err = KEL_EINVAL;
      break;
    }
    check_efe_clear(m, lbn, 1);
    std::memcpy(dst + done, block, piece);
    done += piece;
  }
  cache_free(block, bs);
  *len = static_cast<uint32_t>(done);
  return err;
}

// Reads the fixed part first, since only it tells how long the rest is. KEL_EBADF means this FID
// is damaged and scan_dir passes over it; KEL_EINVAL ends the scan.
int mdcudfsr_cache_get_fid(mdcudfsr_mount* m, uint64_t metadata_size, mdcudfsr_cache_node* dir, uint64_t offset,
                           uint8_t* fid_buf, int alt) {
  uint32_t len = sizeof(fileid_desc);
  int err = mdcudfsr_cache_read_file_mem(metadata_size, dir, offset, fid_buf, &len, alt);
  if (err || len < sizeof(fileid_desc)) {
    CACHE_LOG(WARN, "Failed to mdcudfsr_cache_read_file_mem. read_size=%d err=%d\n", len, err);
    set_damaged(m, nullptr);
    return KEL_EBADF;
  }
  fileid_desc head;
  std::memcpy(&head, fid_buf, sizeof head);
  if (head.tag.id != 257) {
    CACHE_LOG(WARN, "Tag id(%d) is not FID.\n", head.tag.id);
    set_damaged(m, nullptr);
    return KEL_EBADF;
  }
  if (head.l_iu) CACHE_LOG(INFO, "FID Length of Implementation(%d) is invalid.\n", head.l_iu);
  const uint32_t size = (sizeof(fileid_desc) + head.l_iu + head.l_fi + 3u) & ~3u;
  // Must come before the second read, which writes up to size bytes into the caller's buffer.
  if (size > MDCUDFSR_FID_BUF_SIZE) {
    CACHE_LOG(ERR, "FID size is too big. l_fi=%d l_iu=%d\n", head.l_fi, head.l_iu);
    set_invalid(m);
    return KEL_EINVAL;
  }
  uint32_t rest = size - sizeof(fileid_desc);
  err = mdcudfsr_cache_read_file_mem(metadata_size, dir, offset + sizeof(fileid_desc), fid_buf + sizeof(fileid_desc),
                                     &rest, alt);
  if (err || rest < size - sizeof(fileid_desc)) {
    CACHE_LOG(ERR, "Failed to read remain part of FID with status %d\n", err ? err : KEL_EIO);
    set_invalid(m);
    return KEL_EINVAL;
  }
  // Both checks cover the bytes as recorded, so they have to precede the conversion to host order.
  if (!mdcudfsr_check_udf_tag_crc(fid_buf, size) || !mdcudfsr_check_udf_tag_checksum(fid_buf)) {
    CACHE_LOG(WARN, "FID CRC is invalid.\n");
    set_damaged(m, nullptr);
    return KEL_EBADF;
  }
  mdcudfsr_swap_le2host_fileid_desc(reinterpret_cast<fileid_desc*>(fid_buf));
  return 0;
}

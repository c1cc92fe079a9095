// Space bitmaps (see udf_bitmap.h).
#include "kel/medium.h"
#include "udf/udf_bitmap.h"
#include "kel/engine_errno.h"
#include "udf/udf_dump.h"
#include "udf/udf_efe.h"
#include "udf/udf_metadata.h"
#include "udf/udf_mount.h"
#include "udf/udf_names.h"
#include "udf/udf_tag.h"
#include "udf_io.h"
#include "udf_log.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace udf_io;

namespace {

// Builds, reads back and writes the UDF space bitmaps, in which a set bit stands for a free block.
// An update allocates a bitmap with every block free, clears the bits of what the mounted tree and
// the volume structures occupy, lets the next writable address be moved past defects, then writes
// and verifies the descriptor there. One path covers the physical partition of the current disc,
// the other the metadata partition, and both leave their free counts in mnt->free_space. The read
// side checks the descriptor header and compares its bit count with the partition size. Disc
// access runs under mnt->slot_mutex, and next_writable_address advances only after a verified
// write.
constexpr uint32_t kSbdHeader = sizeof(space_bitmap_desc);
constexpr uint32_t kVerifyStep = 0x4000;

// Besides answering, this puts the mount into an access-refused, read-only state when the medium
// is outside the rewritable family. Callers therefore test it before touching anything else and
// simply return KEL_EINVAL.
bool unsupported(mdcudfsr_mount* mnt) {
  if (mdcudfsr_sbmp_medium_supported(mnt)) return false;
  mdcudfsr_set_mntinfo_state(mnt, MNTINFO_ACCESS_REFUSED, MNTINFO_ANCHOR_INVALID, WRPROT_READONLY, KEL_CAUSE_FINDING);
  return true;
}

// Rounds up, so a partly used block counts as a whole one: 2049 bytes in 2048-byte blocks give
// (2049 + 2047) / 2048 = 2. The sum is formed in 64 bits and only the quotient is narrowed.
uint32_t ceil_div(uint64_t a, uint32_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// Blocks the descriptor is written as: whole 64 KiB units.
uint32_t write_blocks(const mdcudfsr_mount* mnt, uint32_t desc_len) {
  // Adding 31 and clearing the low five bits rounds up to a multiple of 32 blocks. With 2048-byte
  // blocks, a 70000-byte descriptor needs 35 blocks, and (35 + 31) & ~31 gives 64, which is two
  // units.
  return (ceil_div(desc_len, mnt->logical_block_size) + 31) & ~31u;
}

// Takes a length in bytes and rounds it up, so the partly filled last block of an extent is marked
// as used too.
void mark_blocks_of(mdcudfsr_bitmap* bm, uint32_t lbn, uint32_t bytes, uint32_t b) {
  mdcudfsr_bitmap_mark(bm, lbn, ceil_div(bytes, b));
}

}  // namespace

// The byte array sits directly behind the struct in one allocation, so a single free releases
// both. For 20 bits it takes 3 bytes; bits 20 to 23 are set as well but never counted, since
// free_count starts at 20 and marking stops at num_bits. Returns null when memory runs out.
mdcudfsr_bitmap* mdcudfsr_bitmap_alloc(uint32_t bits) {
  const uint32_t n = (bits + 7) / 8;
  auto* bm = static_cast<mdcudfsr_bitmap*>(std::malloc(sizeof(mdcudfsr_bitmap) + n));
  if (!bm) return nullptr;
  bm->num_bits = bits;
  bm->free_count = bits;
  bm->num_bytes = n;
  std::memset(bm->bytes, 0xFF, n);
  return bm;
}

void mdcudfsr_bitmap_free(mdcudfsr_bitmap* bm) { std::free(bm); }

// Clears the bits of a run of blocks. A null bitmap or an invalid first block is ignored, and a
// run that goes past the end is cut off at num_bits, so callers need not clip. The 64-bit counter
// keeps first + count from wrapping.
void mdcudfsr_bitmap_mark(mdcudfsr_bitmap* bm, uint32_t first, uint64_t count) {
  if (!bm || first == MDCUDFSR_INVALID_LBN) return;
  for (uint64_t b = first; b < uint64_t{first} + count && b < bm->num_bits; ++b) {
    uint8_t& byte = bm->bytes[b / 8];
    const uint8_t bit = static_cast<uint8_t>(1u << (b % 8));
    // free_count drops only when a bit goes from set to clear. Extents that overlap or are marked
    // twice therefore do not lower it twice, and it stays equal to the number of free blocks.
    if (byte & bit) {
      byte &= static_cast<uint8_t>(~bit);
      --bm->free_count;
    }
  }
}

bool mdcudfsr_sbmp_medium_supported(const mdcudfsr_mount* mnt) { return medium::in_rewritable_family(mnt->medium_type); }

// Reads the first unit of the bitmap behind the extent list and checks its header. The two outputs
// are written on success alone, so callers set them beforehand. The bitmap bits themselves are not
// handed back.
int mdcudfsr_sbmp_read_sbd(mdcudfsr_mount* mnt, const mdcudfsr_extent_list* list, vfs_context_t, uint32_t* num_bits,
                           uint32_t* num_bytes) {
  if (unsupported(mnt)) return KEL_EINVAL;
  uint64_t avail = 0;
  const uint32_t lsn = mdcudfsr_offset2lsn(mnt, list, 0, &avail);
  if (lsn == MDCUDFSR_INVALID_LSN) {
    UDF_LOGM(ERR, KELC, "%s\n", "lsn != INVALID_LSN");
    return KEL_EINVAL;
  }
  if (mdcudfsr_debug_level_check(0, 1, 0))
    UDF_LOG(WARN, "(tid=%08x) %s:%d PMBLOX first lsn=%d (0x%08x)\n", static_cast<uint32_t>(udf_log::tid()),
            __func__, __LINE__, lsn, lsn);
  buf_t bp = nullptr;
  int err;
  {
    // The lock covers just the read; the checks below work on the buffer, which is held until
    // buf_brelse.
    std::lock_guard<std::mutex> lk(mnt->slot_mutex);
    err = buf_meta_bread(mnt->devvp, lsn, static_cast<int>(kUnit), nullptr, &bp);
  }
  if (err) {
    UDF_LOGM(ERR, KELC, "err=%d\n", err);
    if (bp) buf_brelse(bp);
    return err;
  }
  const uint8_t* raw = buf_bytes(bp);
  space_bitmap_desc sbd;
  std::memcpy(&sbd, raw, sizeof sbd);
  // Only the copy goes to host order. The tag and CRC checks below take raw, which still has the
  // byte order of the medium, while the dumps take the copy and so pass 0 for convert.
  mdcudfsr_swap_le2host_space_bitmap_desc(&sbd);
  int result = 0;
  if (!mdcudfsr_check_udf_tag(raw, TAG_ID_SBD)) {
    UDF_LOG(ERR, "SBD tag is invalid.\n");
    __mdcudfsr_dump_space_bitmap_desc(0, &sbd, "&sbd", 0);
    result = KEL_EINVAL;
  } else {
    // The CRC may run over no more bytes than avail reports and no more than the one unit that was
    // read.
    const uint32_t a = static_cast<uint32_t>(avail < kUnit ? avail : kUnit);
    // The 16 is the size of the tag, which precedes the bytes the CRC covers. A CRC area that
    // reaches the limit is not checked: with a = 2048, a length of 2032 already gives 2048 and
    // ends in a warning, and the descriptor is still accepted.
    if (uint32_t{sbd.tag.desc_crc_len} + 16 >= a) {
      UDF_LOG(WARN, "SBD CRC length is too big.\n");
    } else if (!mdcudfsr_check_udf_tag_crc(raw, a)) {
      UDF_LOG(ERR, "SBD CRC is invalid.\n");
      __mdcudfsr_dump_space_bitmap_desc(0, &sbd, "&sbd", 0);
      result = KEL_EINVAL;
    }
  }
  if (!result) {
    *num_bits = sbd.num_of_bits;
    *num_bytes = sbd.num_of_bytes;
  }
  buf_brelse(bp);
  return result;
}

// Checks the unallocated space bitmap named in the partition header. It is advisory: a damaged
// descriptor or a wrong bit count is logged but does not fail the call.
int mdcudfsr_read_usb(mdcudfsr_mount* mnt, vfs_context_t ctx) {
  if (unsupported(mnt)) return KEL_EINVAL;
  const short_ad usb = mnt->vds.pd.phd.unalloc_space_bitmap;
  // Position 0 means that no bitmap is recorded, which is not an error.
  if (usb.pos == 0) return 0;
  mdcudfsr_extent_list list;
  mdcudfsr_extent_list_init(&list);
  mdcudfsr_extent_entry e;
  e.extent.len = usb.len;
  e.extent.loc = lb_addr{usb.pos, MDCUDFSR_PARTITION_PHYSICAL};
  int err = 0;
  if (mdcudfsr_extent_list_add(&list, &e, 0) == 0) {
    uint32_t bits = 0, bytes = 0;
    const uint32_t blocks = ceil_div(mnt->part[2].length, mnt->logical_block_size);
    err = mdcudfsr_sbmp_read_sbd(mnt, &list, ctx, &bits, &bytes);
    if (err == 0 && bits != blocks)
      UDF_LOG(WARN, "USB BitSize not equal. PartitionBlocks = 0x%08x USB BitSize = 0x%08x\n", blocks, bits);
  }
  mdcudfsr_extent_list_free(&list);
  // KEL_EOUTAGE is the one read error passed on; every other one is turned into success, so a bad
  // bitmap does not stop the caller.
  return err == KEL_EOUTAGE ? err : 0;
}

// Like mdcudfsr_read_usb, but the bitmap is a file here: its extended file entry is read first,
// and the extents collected from that entry lead to the descriptor.
int mdcudfsr_read_metadata_bmp(mdcudfsr_mount* mnt, vfs_context_t ctx) {
  if (unsupported(mnt)) return KEL_EINVAL;
  const uint32_t loc = mnt->vds.pmap.type2_metadata.bitmap_file_loc;
  if (loc == 0 || loc == MDCUDFSR_INVALID_LBN) return 0;
  uint8_t* cluster = nullptr;
  uint32_t offset = 0;
  mdcudfsr_extent_list list;
  mdcudfsr_extent_list_init(&list);
  int err = mdcudfsr_read_cluster_with_lbn(mnt, ctx, &cluster, mdcudfsr_lbn_addr{loc, MDCUDFSR_PARTITION_PHYSICAL}, 0,
                                           nullptr, 0, &offset);
  extended_file_entry efe{};
  if (!err)
    err = mdcudfsr_read_extended_file_entry(mnt, cluster + offset, mnt->logical_block_size,
                                            MDCUDFSR_PARTITION_PHYSICAL, &efe, &list, nullptr, 1);
  if (err) {
    UDF_LOG(WARN, "Failed read Metadata Bitmap FE\n");
  } else {
    // Kept for mdcudfsr_update_usb, which marks the block of this entry as used. The copy is made
    // before the bitmap is read, so it stays even if that read fails.
    mnt->metadata_bitmap_efe = efe;
    uint32_t bits = 0, bytes = 0;
    // part[1] supplies the length when part[0] has none; mdcudfsr_update_metadata_bitmap sizes its
    // bitmap by the same rule, and the two must agree.
    const uint64_t len = mnt->part[0].length ? mnt->part[0].length : mnt->part[1].length;
    const uint32_t blocks = ceil_div(len, mnt->logical_block_size);
    err = mdcudfsr_sbmp_read_sbd(mnt, &list, ctx, &bits, &bytes);
    if (err == 0 && bits != blocks)
      UDF_LOG(WARN, "Metadata Bitmap BitSize not equal. PartitionBlocks = 0x%08x USB BitSize = 0x%08x\n", blocks,
              bits);
  }
  mdcudfsr_extent_list_free(&list);
  return err == KEL_EOUTAGE ? err : 0;
}

// Marks what one node occupies in the metadata partition: its file entry, its allocation extent
// blocks, its stream directory and, for a directory, its contents. The data of other files is left
// to mdcudfsr_make_bitmap_for_file. Inactive nodes and nodes without udf_data add nothing and
// count as success.
int mdcudfsr_create_bitmap_mark_efe(mdcudfsr_mount* mnt, mdcudfsr_udf_node_fields* n, mdcudfsr_bitmap* bm) {
  if (unsupported(mnt)) return KEL_EINVAL;
  if (n->status == MDCUDFSR_NODE_INACTIVE) {
    UDF_LOG(WARN, "inactive node %s\n", mdcudfsr_node_name(n));
    return 0;
  }
  if (!bm || !n->udf_data) return 0;
  const mdcudfsr_udf_data* d = n->udf_data;
  mdcudfsr_bitmap_mark(bm, d->efe_loc, 1);
  if (d->aed_info)
    for (uint32_t i = 0; i < d->aed_info->count; ++i) mdcudfsr_bitmap_mark(bm, d->aed_info->values[i], 1);
  if (d->efe.stream_directory_icb.len) mdcudfsr_bitmap_mark(bm, d->std_loc, 1);
  if (d->efe.icbtag.file_type == UDF_FILE_TYPE_DIRECTORY) {
    // The low three bits of the ICB flags tell how the contents are described. Short and long
    // descriptors lead to extents that need marking; contents embedded in the entry lie in the
    // block already marked through efe_loc. Any other value stops the caller's walk with 255.
    const uint16_t ad = d->efe.icbtag.flags & 7u;
    if (ad == UDF_AD_SHORT || ad == UDF_AD_LONG) {
      for (const mdcudfsr_extent_entry* e = d->extents.first; e; e = e->next)
        mark_blocks_of(bm, e->extent.loc.lb_num, EXTENT_LENGTH(e->extent.len), mnt->logical_block_size);
    } else if (ad != UDF_AD_IN_ICB) {
      UDF_LOG(ERR, " Directory Invalid FILE TYPE file_type:%d\n", UDF_FILE_TYPE_DIRECTORY);
      return 255;
    }
  }
  return 0;
}

// Marks the data extents of all active files below node that lie on the current disc. Directories
// contribute nothing but their children, as their own blocks are marked by
// mdcudfsr_create_bitmap_mark_efe. An explicit stack replaces recursion, so deep trees do not use
// up the call stack.
int mdcudfsr_make_bitmap_for_file(mdcudfsr_mount* mnt, mdcudfsr_udf_node_fields* node, mdcudfsr_bitmap* bm,
                                  bool skip_masters) {
  if (unsupported(mnt)) return KEL_EINVAL;
  // Partition number 0 is the metadata partition, so the discs are shifted by one: extents on disc
  // 0 carry part_num 1.
  const uint16_t disc = static_cast<uint16_t>(mnt->current_disc + 1);
  std::vector<mdcudfsr_udf_node_fields*> stack{node};
  while (!stack.empty()) {
    mdcudfsr_udf_node_fields* n = stack.back();
    stack.pop_back();
    if (!n || n->status == MDCUDFSR_NODE_INACTIVE) continue;
    if (mdcudfsr_node_file_type(n) == UDF_FILE_TYPE_DIRECTORY) {
      // Children are pushed from last to first, so the first one is popped first.
      for (mdcudfsr_udf_node_fields* c = n->uid_last; c; c = c->uid_prev) stack.push_back(c);
      continue;
    }
    if (!n->udf_data || (skip_masters && n->kind == MDCUDFSR_NODE_MASTER)) continue;
    for (const mdcudfsr_extent_entry* e = n->udf_data->extents.first; e; e = e->next) {
      const uint32_t type = EXTENT_FLAGS(e->extent.len);
      // An extent that is allocated but not yet recorded also occupies its blocks, so both types
      // count. Extents on other discs are passed over.
      if ((type == EXTENT_FLAGS_RECORDED || type == EXTENT_FLAGS_NOT_RECORDED) && e->extent.loc.part_num == disc)
        mark_blocks_of(bm, e->extent.loc.lb_num, EXTENT_LENGTH(e->extent.len), mnt->logical_block_size);
    }
  }
  return 0;
}

// Writes header and bitmap at block first of the physical partition, syncs the drive cache and
// reads the range back. The two optional outputs are filled before any write, so they hold values
// even when the call fails.
int mdcudfsr_bitmap_flush(mdcudfsr_mount* mnt, const mdcudfsr_bitmap* bm, uint32_t first, uint32_t* desc_length,
                          uint32_t* desc_first, vfs_context_t ctx) {
  if (unsupported(mnt)) return KEL_EINVAL;
  const uint32_t b = mnt->logical_block_size;
  const uint32_t len = kSbdHeader + bm->num_bytes;
  if (desc_length) *desc_length = len;
  if (desc_first) *desc_first = first;
  space_bitmap_desc hdr{};
  mdcudfsr_init_udf_tag(mnt, &hdr.tag, TAG_ID_SBD, first);
  hdr.num_of_bits = bm->num_bits;
  hdr.num_of_bytes = bm->num_bytes;
  // The header must be in medium order before the CRC and checksum are computed, because they are
  // taken over the bytes as stored. Just the header is passed to that step, not the bitmap.
  mdcudfsr_swap_host2le_space_bitmap_desc(&hdr);
  uint8_t hbytes[kSbdHeader];
  std::memcpy(hbytes, &hdr, sizeof hdr);
  mdcudfsr_set_udf_tag_crc_and_checksum(hbytes, kSbdHeader);

  const uint32_t w = write_blocks(mnt, len);
  const uint32_t per_chunk = kUnit / b;
  int err = 0;
  // Held from the disc change to the end of verification, so that no other holder of the lock can
  // switch the slot between the write and the check.
  std::unique_lock<std::mutex> lk(mnt->slot_mutex);
  err = mdcudfsr_disc_change(mnt, SLOT_LAST_WRITTEN, 0, ctx, 0);
  if (err) {
    UDF_LOG(ERR, "Failed to load last written slot with status %d. \n", err);
    return err;
  }
  const uint32_t first_lsn = mdcudfsr_lbn2lsn(mnt, MDCUDFSR_PARTITION_PHYSICAL, first, nullptr);
  // Each pass writes one unit. With 2048-byte blocks per_chunk is 32, so w = 64 takes two passes,
  // at first and first + 32.
  for (uint32_t c = 0; c * per_chunk < w && !err; ++c) {
    const uint32_t lsn = mdcudfsr_lbn2lsn(mnt, MDCUDFSR_PARTITION_PHYSICAL, first + c * per_chunk, nullptr);
    if (lsn == MDCUDFSR_INVALID_LSN) {
      err = KEL_EINVAL;
      break;
    }
    buf_t bp = buf_getblk(mnt->devvp, lsn, static_cast<int>(kUnit), 0, 0, kBufOpMetadata);
    if (!bp) {
      UDF_LOG(ERR, "buf_getblk not buffer\n");
      return KEL_EIO;
    }
    uint8_t* p = buf_bytes(bp);
    // Whatever lies behind the descriptor goes out as zeros. For a 70000-byte descriptor the
    // second unit holds 70000 - 65536 = 4464 bytes of bitmap and zeros after them.
    std::memset(p, 0, kUnit);
    // Bytes [c * 64 KiB, (c + 1) * 64 KiB) of header + bitmap.
    const uint64_t from = uint64_t{c} * kUnit;
    for (uint64_t i = 0; i < kUnit; ++i) {
      const uint64_t at = from + i;
      if (at >= len) break;
      p[i] = at < kSbdHeader ? hbytes[at] : bm->bytes[at - kSbdHeader];
    }
    err = buf_bwrite(bp);
    if (err) {
      UDF_LOG(ERR, "PBLOX buf_bwrite is failed.(%d)", err);
      mdcudfsr_sync_drive_cache(mnt, ctx);
    }
  }
  if (!err) {
    err = mdcudfsr_sync_drive_cache(mnt, ctx);
    if (err) UDF_LOG(ERR, "sync chace is failed.(%d)\n", err);
  }
  // Verification goes in steps of at most kVerifyStep blocks: w = 20000 is checked as 16384 and
  // then 3616. It comes after the cache sync, and counts on the blocks following first_lsn without
  // a gap.
  for (uint32_t done = 0; !err && done < w; done += kVerifyStep) {
    const uint32_t n = w - done < kVerifyStep ? w - done : kVerifyStep;
    err = mdcudfsr_verify_range(mnt->devvp, first_lsn + done, n, ctx, mnt);
    if (err) UDF_LOG(ERR, "verify range is failed.(%d)\n", err);
  }
  if (!err) {
    // The address moves by the padded size w, not by the descriptor length, so the next write
    // starts behind the zero padding. After an error it stays where it was.
    mnt->next_writable_address += w;
    return 0;
  }
  // The defect counter is asked for without the slot lock. Its own result is ignored, so the
  // caller sees the error that stopped the write.
  lk.unlock();
  uint32_t counter = 0;
  mdcudfsr_mdcfsctrl_get_defect_report_counter(mnt, ctx, &counter, 1);
  UDF_LOG(ERR, "err and update defect bitmap.\n");
  return err;
}

namespace {

// Checks the range at the next writable address and writes the bitmap there.
int place_and_flush(mdcudfsr_mount* mnt, mdcudfsr_bitmap* bm, vfs_context_t ctx, uint32_t* blocks_written,
                    uint32_t* desc_length, uint32_t* desc_first, const char* moved_message, bool mark_own) {
  const uint32_t b = mnt->logical_block_size;
  const uint32_t len = kSbdHeader + bm->num_bytes;
  const uint32_t w = write_blocks(mnt, len);
  uint32_t changed = 0;
  // Any failed search (22, or the drive's answer without a defect map)
  // leaves an address nobody checked: nothing is written there.
  if (const int err = mdcudfsr_find_defect_and_change_NWA(mnt, ctx, mnt->next_writable_address, w, &changed)) {
    UDF_LOG(ERR, "Failed to find defect or change NWA. \n");
    return err;
  }
  if (changed) UDF_LOG(WARN, moved_message, mnt->next_writable_address.load());
  const uint32_t start = mnt->part[2].start_sector;
  // The address is only read after the defect search, which may have moved it. It is absolute,
  // while the bitmap counts from the start of the partition: 5000 with a start of 1000 gives block
  // 4000.
  const uint32_t first =
      mnt->next_writable_address >= start ? mnt->next_writable_address - start : MDCUDFSR_INVALID_LBN;
  // Has to happen before the flush, or the bitmap on the medium would show its own blocks as free.
  // It is wanted only if the bitmap describes the partition it is written to.
  if (mark_own) mdcudfsr_bitmap_mark(bm, first, ceil_div(len, b));
  if (blocks_written) *blocks_written = w;
  const int err = mdcudfsr_bitmap_flush(mnt, bm, first, desc_length, desc_first, ctx);
  if (err) UDF_LOGM(ERR, KELC, "err=%d\n", err);
  return err;
}

}  // namespace

// Rebuilds the bitmap of the physical partition from the mounted state and writes it. mbmp is
// marked as given, so the extent it names must already have been placed when this is called.
int mdcudfsr_update_usb(mdcudfsr_mount* mnt, short_ad mbmp, vfs_context_t ctx, uint32_t* blocks_written,
                        bool skip_masters) {
  if (unsupported(mnt)) return KEL_EINVAL;
  // The free space table has an entry per disc after the metadata partition.
  if (mnt->current_disc + 1 > MDCUDFSR_MAX_TYPE1_MAPS) {
    UDF_LOG(ERR, "last written slot %u has no free space entry.\n", mnt->current_disc);
    return KEL_EINVAL;
  }
  const uint32_t b = mnt->logical_block_size;
  mdcudfsr_bitmap* bm = mdcudfsr_bitmap_alloc(ceil_div(mnt->part[2].length, b));
  if (!bm) {
    UDF_LOG(ERR, "can't allocate memory\n");
    return KEL_ENOMEM;
  }
  // One block for the file entry plus max_metadata_ads blocks after it: a value of 3 marks 4
  // blocks from efe_block on.
  mdcudfsr_bitmap_mark(bm, mnt->part[0].efe_block, 1 + uint64_t{mnt->max_metadata_ads});
  mdcudfsr_bitmap_mark(bm, mnt->part[1].efe_block, 1 + uint64_t{mnt->max_metadata_ads});
  for (const mdcudfsr_extent_entry* e = mnt->part[0].list.first; e; e = e->next)
    mdcudfsr_bitmap_mark(bm, e->extent.loc.lb_num, EXTENT_LENGTH(e->extent.len) / b);
  // The saved entry counts only if its tag says that one is really there; otherwise there is no
  // block to mark.
  if (mnt->metadata_bitmap_efe.tag.id == TAG_ID_EFE) mdcudfsr_bitmap_mark(bm, mnt->metadata_bitmap_efe.tag.tag_loc, 1);
  mark_blocks_of(bm, mbmp.pos, mbmp.len, b);
  if (mnt->udf_root) {
    const int err = mdcudfsr_make_bitmap_for_file(mnt, mnt->udf_root, bm, skip_masters);
    if (err) UDF_LOG(ERR, "mdcudfsr_make_bitmap_for_file failed:%d\n", err);
  }
  uint32_t desc_len = 0, desc_first = 0;
  const int err = place_and_flush(mnt, bm, ctx, blocks_written, &desc_len, &desc_first,
                                  "Hit defect and change NWA for USB New NWA is 0x%x\n", true);
  // The partition header in memory is switched to the new bitmap only once it has been written and
  // verified, so a failure leaves it pointing at the previous one. The length is kept in whole
  // blocks: 70000 bytes become 35 * 2048 = 71680.
  if (!err) {
    mnt->free_space[mnt->current_disc + 1] = bm->free_count;
    mnt->vds.pd.phd.unalloc_space_bitmap.len = ceil_div(desc_len, b) * b;
    mnt->vds.pd.phd.unalloc_space_bitmap.pos = desc_first;
  }
  mdcudfsr_bitmap_free(bm);
  return err;
}

// Rebuilds the bitmap of the metadata partition. The bitmap itself is written to the physical
// partition, which is why it does not mark its own blocks. Without a mounted root just the file
// set descriptor is marked and the bitmap is still written.
int mdcudfsr_update_metadata_bitmap(mdcudfsr_mount* mnt, uint32_t* desc_length, uint32_t* desc_first,
                                    vfs_context_t ctx, uint32_t* blocks_written, bool skip_masters) {
  if (unsupported(mnt)) return KEL_EINVAL;
  const uint32_t b = mnt->logical_block_size;
  const uint64_t len = mnt->part[0].length ? mnt->part[0].length : mnt->part[1].length;
  mdcudfsr_bitmap* bm = mdcudfsr_bitmap_alloc(ceil_div(len, b));
  if (!bm) {
    UDF_LOG(ERR, "can't allocate memory\n");
    return KEL_ENOMEM;
  }
  mark_blocks_of(bm, mnt->vds.lvd.fsd_loc.loc.lb_num, mnt->vds.lvd.fsd_loc.len, b);
  int err = 0;
  if (mnt->udf_root) {
    std::vector<mdcudfsr_udf_node_fields*> stack;
    const uint32_t limit = mdcudfsr_dirstack_limit(mnt);
    // The root is nobody's child in the walk below, so it is marked here.
    err = mdcudfsr_create_bitmap_mark_efe(mnt, mnt->udf_root, bm);
    if (!err) stack.push_back(mnt->udf_root);
    while (!err && !stack.empty()) {
      mdcudfsr_udf_node_fields* dir = stack.back();
      stack.pop_back();
      for (mdcudfsr_udf_node_fields* c = dir->uid_first; c && !err; c = c->uid_next) {
        // A skipped master leaves no mark at all, so the blocks of its file entry show as free.
        if (skip_masters && c->kind == MDCUDFSR_NODE_MASTER) continue;
        err = mdcudfsr_create_bitmap_mark_efe(mnt, c, bm);
        if (!err && mdcudfsr_node_file_type(c) == UDF_FILE_TYPE_DIRECTORY && c->status != MDCUDFSR_NODE_INACTIVE) {
          // Bounds the directories waiting to be visited, not the depth of the tree: with a limit
          // of 4 a fifth waiting directory ends the walk. Nothing is written then, as an
          // incomplete bitmap would show used blocks as free.
          if (stack.size() + 1 > limit) {
            UDF_LOG(ERR, "dirstack insert error\n");
            err = KEL_EINVAL;
          } else {
            stack.push_back(c);
          }
        }
      }
    }
    if (err) UDF_LOG(ERR, "bitmap mark error\n");
  }
  if (!err)
    err = place_and_flush(mnt, bm, ctx, blocks_written, desc_length, desc_first,
                          "Hit defect and change NWA for metadata bitmap New NWA is 0x%x\n", false);
  if (!err) mnt->free_space[0] = bm->free_count;
  mdcudfsr_bitmap_free(bm);
  return err;
}

// Clears the bits of the whole blocks within a byte range. Offset 4096 and length 6144 with
// 2048-byte blocks clear bits 2, 3 and 4, turning 0xFF into 0xE3. A length that is no multiple of
// the block size is rounded down, so the rest stays set. No lock is taken here.
int mdcudfsr_update_metadata_bitmap_for_read_cache(mdcudfsr_mount* mnt, uint8_t* bitmap, uint64_t offset,
                                                   uint32_t length) {
  const uint32_t b = mnt->logical_block_size;
  if (!bitmap || b == 0) return 0;
  const uint64_t first = offset / b;
  const uint64_t count = length / b;
  const uint64_t limit = mnt->read_cache_bitmap_blocks;
  // The read cache bitmap covers `limit` blocks; 0: none.
  for (uint64_t i = first; i < first + count; ++i) {
    if (i >= limit) break;
    bitmap[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
  }
  return 0;
}

// The newest metadata file entries of a write-once volume whose descriptor
// sequence was relinked from the cartridge memory.
//
// Each flush records the metadata file and mirror entries at the track's
// next writable address and names, in an attribute of each, the entry it
// follows; the cartridge memory learns the new place only at the flush's
// end, after the integrity descriptor. A flush whose write of the cartridge
// memory failed (a power cut there) leaves entries on the disc past the
// recorded pair, and an integrity descriptor whose next unique id is not
// the one the memory recorded with that pair. Only then is the track read
// from the recorded pair to its next writable address: a pair is taken
// when both entries, and their allocation extent descriptors, pass the
// tag, CRC and checksum checks, lie where their tags say, name only
// recorded blocks below that address, and follow an entry already taken.
// A track is recorded in order, so an entry below the address has every
// block written before it.
#include "udf/udf_vds_rules.h"

#include "kel/engine_errno.h"

#include "udf/udf_efe.h"
#include "udf/udf_mount.h"
#include "udf/udf_node.h"
#include "udf/udf_regid.h"
#include "udf/udf_tag.h"
#include "udf_io.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace {

constexpr uint32_t kMirrorDistance = 16;
constexpr uint32_t kReadBlocks = 32;        // blocks read at a time while scanning
constexpr uint32_t kMaxAeds = 15;           // as the partition set-up follows

// The arguments of the calls below that are flags.
constexpr int kTagChecked = 1;         // read_extended_file_entry: no checks of a node's entry (no_check)
constexpr int kKeepBuffers = 0;        // disc_change: the buffered blocks stay (invalidate)
constexpr int kOnMount = 1;            // disc_change, read_attribute: failures handled as at a mount
constexpr int kTrack1 = 1;             // read_track_information: the first track
constexpr int kNoReadOnlyOnFailure = 0;  // read_track_information: a failure leaves the volume writable
constexpr int kHostOrderValues = 1;    // read_attribute: the values converted to host order
constexpr int kFromCache = 0;          // read_attribute: the record as the cache holds it

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

struct Scan {
  mdcudfsr_mount* mnt;
  vfs_context_t ctx;
  uint32_t start;  // the partition's first sector
  uint32_t end;    // partition blocks below the track's next writable address
  uint32_t bs;
  // A read failed: an entry there, or one that follows it, may be the
  // newest, so no older one may be taken for it.
  mutable int unreadable = 0;
};

// `count` blocks from partition block `lbn` on; false when unreadable.
bool read_blocks(const Scan& s, uint32_t lbn, uint32_t count, uint8_t* out) {
  std::lock_guard<std::mutex> lk(s.mnt->slot_mutex);
  buf_t bp = nullptr;
  const int err = buf_meta_bread(s.mnt->devvp, s.start + lbn, static_cast<int>(count * s.bs), nullptr, &bp);
  if (!err) std::memcpy(out, udf_io::buf_bytes(bp), static_cast<size_t>(count) * s.bs);
  if (bp) buf_brelse(bp);
  if (err && !s.unreadable) s.unreadable = err;
  return err == 0;
}

// A whole descriptor of `id` whose tag names `lbn`, checked without a word
// to the log (most blocks scanned are data).
bool tagged(const Scan& s, const uint8_t* block, uint16_t id, uint32_t lbn) {
  return le16(block + offsetof(desc_tag, id)) == id && le32(block + offsetof(desc_tag, tag_loc)) == lbn &&
         mdcudfsr_check_udf_tag_checksum(block) && mdcudfsr_check_udf_tag_crc(block, s.bs);
}

// The entry an entry's attribute says it follows; false when it has none.
bool previous_entry(const Scan& s, const uint8_t* block, const extended_file_entry& efe, uint32_t* prev) {
  const uint32_t base = sizeof(extended_file_entry);
  if (efe.l_ea < sizeof(ea_header_desc) || efe.l_ea > s.bs - base) return false;
  const uint8_t* area = block + base;
  regid want{};
  mdcudfsr_make_regid(s.mnt, &want, REGID_PREVLOC);
  constexpr uint32_t kIdAt = offsetof(impl_use_ea, impl_id) + offsetof(regid, id);
  for (uint32_t at = le32(area + offsetof(ea_header_desc, impl_attr_loc));
       at >= sizeof(ea_header_desc) && at <= efe.l_ea - UDF_EA_HEAD_LENGTH;) {
    const uint8_t* attribute = area + at;
    const uint32_t type = le32(attribute + offsetof(impl_use_ea, attr_type));
    const uint32_t length = le32(attribute + offsetof(impl_use_ea, attr_length));
    if (length < UDF_EA_HEAD_LENGTH || length > efe.l_ea - at) return false;
    if (type == UDF_EA_TYPE_IMPL_USE && length >= sizeof(prevloc_ea) &&
        std::memcmp(attribute + kIdAt, want.id, sizeof want.id) == 0) {
      *prev = le32(attribute + offsetof(prevloc_ea, prev_loc));
      return true;
    }
    at += length;
  }
  return false;
}

// Every recorded extent lies below the track's next writable address.
bool extents_written(const Scan& s, const mdcudfsr_extent_list& list) {
  for (const mdcudfsr_extent_entry* x = list.first; x; x = x->next) {
    if (EXTENT_FLAGS(x->extent.len) >= EXTENT_FLAGS_NOT_ALLOCATED_NOT_ROCORDED) continue;
    const uint64_t first = x->extent.loc.lb_num, blocks = (EXTENT_LENGTH(x->extent.len) + s.bs - 1) / s.bs;
    if (first > s.end || blocks > s.end - first) return false;
  }
  return true;
}

// The allocation extent descriptors the list continues into, each checked.
bool follow_aeds(const Scan& s, mdcudfsr_extent_list* list, uint32_t ad_type) {
  std::vector<uint8_t> block(s.bs);
  for (uint32_t n = 0; list->last && EXTENT_FLAGS(list->last->extent.len) == EXTENT_FLAGS_NEXT_EXTENT; ++n) {
    const uint32_t lbn = list->last->extent.loc.lb_num;
    if (n == kMaxAeds || lbn >= s.end || !read_blocks(s, lbn, 1, block.data()) ||
        !tagged(s, block.data(), TAG_ID_AED, lbn))
      return false;
    uint32_t unrecorded = 0;
    if (mdcudfsr_read_allocation_extent_descriptor(s.mnt, block.data(), s.bs, s.bs, MDCUDFSR_PARTITION_PHYSICAL,
                                                   ad_type, list, &unrecorded) != 0)
      return false;
  }
  return true;
}

// A whole entry of `type` at `lbn` (its block given when read already)
// following one of `taken`.
bool whole_entry(const Scan& s, uint32_t lbn, const uint8_t* given, uint8_t type, const std::set<uint32_t>& taken) {
  std::vector<uint8_t> block(s.bs);
  if (given) std::memcpy(block.data(), given, s.bs);
  else if (lbn >= s.end || !read_blocks(s, lbn, 1, block.data())) return false;
  if (!tagged(s, block.data(), TAG_ID_EFE, lbn)) return false;
  extended_file_entry efe{};
  mdcudfsr_extent_list list;
  mdcudfsr_extent_list_init(&list);
  uint32_t unrecorded = 0, prev = 0;
  bool whole = mdcudfsr_read_extended_file_entry(s.mnt, block.data(), s.bs, MDCUDFSR_PARTITION_PHYSICAL, &efe,
                                                 &list, &unrecorded, kTagChecked) == 0 &&
               efe.icbtag.file_type == type && efe.l_ad != 0 && previous_entry(s, block.data(), efe, &prev) &&
               taken.count(prev) && follow_aeds(s, &list, efe.icbtag.flags & UDF_AD_TYPE_BITS) &&
               extents_written(s, list);
  mdcudfsr_extent_list_remove_all(&list);
  return whole;
}

// The track's next writable address in partition blocks (0: unknown).
uint32_t written_end(const Scan& s) {
  uint32_t nwa = 0;
  {
    std::lock_guard<std::mutex> lk(s.mnt->slot_mutex);
    if (mdcudfsr_disc_change(s.mnt, SLOT_LAST_WRITTEN, kKeepBuffers, s.ctx, kOnMount) != 0) return 0;
  }
  if (mdcudfsr_read_track_information(s.mnt, kTrack1, &nwa, nullptr, nullptr, s.ctx, kNoReadOnlyOnFailure) != 0 ||
      nwa <= s.start)
    return 0;
  const uint64_t blocks = uint64_t{nwa} - s.start;
  return static_cast<uint32_t>(std::min<uint64_t>(blocks, s.mnt->vds.pd.part_len));
}

// Whether the integrity descriptor records a later state than the
// cartridge memory: each flush writes the descriptor, then the memory,
// both with the volume's next unique id.
bool later_state_recorded(mdcudfsr_mount* mnt, vfs_context_t ctx) {
  uint8_t record[MDCUDFSR_ATTRIBUTE_RECORD_SIZE] = {};
  if (mdcudfsr_read_attribute(mnt, record, sizeof record, kHostOrderValues, kFromCache, ctx, kOnMount) != 0)
    return false;
  return mdcudfsr_memory_behind_disc(mnt, record);
}

// The newest main entry of the chain from `from` on (`from` when none).
uint32_t newest_main_entry(const Scan& s, uint32_t from) {
  std::set<uint32_t> taken{from}, taken_mirrors{from + kMirrorDistance};
  uint32_t newest = from;
  std::vector<uint8_t> chunk(static_cast<size_t>(kReadBlocks) * s.bs);
  for (uint32_t lbn = from + 1; lbn < s.end;) {
    const uint32_t count = std::min(kReadBlocks, s.end - lbn);
    if (!read_blocks(s, lbn, count, chunk.data())) break;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* block = chunk.data() + static_cast<size_t>(i) * s.bs;
      const uint32_t at = lbn + i;
      if (!tagged(s, block, TAG_ID_EFE, at) || !whole_entry(s, at, block, UDF_FILE_TYPE_METADATA, taken) ||
          !whole_entry(s, at + kMirrorDistance, nullptr, UDF_FILE_TYPE_METADATA_MIRROR, taken_mirrors))
        continue;
      taken.insert(at);
      taken_mirrors.insert(at + kMirrorDistance);
      newest = at;
    }
    lbn += count;
  }
  return newest;
}

}  // namespace

int mdcudfsr_relink_to_newest_metadata(mdcudfsr_mount* mnt, vfs_context_t ctx) {
  if (!mnt || mnt->is_rewritable || !later_state_recorded(mnt, ctx)) return 0;
  auto& md = mnt->vds.pmap.type2_metadata;
  const uint32_t bs = mnt->logical_block_size ? mnt->logical_block_size : 2048;
  Scan s{mnt, ctx, mnt->vds.pd.start_loc, 0, bs};
  s.end = written_end(s);
  if (md.file_loc >= s.end || md.mirror_file_loc != md.file_loc + kMirrorDistance) return 0;
  const uint32_t newest = newest_main_entry(s, md.file_loc);
  if (s.unreadable) {
    UDF_LOGM(ERR, KELC, "The metadata recorded past the cartridge memory's could not be read (error %d).\n",
             s.unreadable);
    return KEL_EIO;
  }
  if (newest == md.file_loc) return 0;
  UDF_LOGM(WARN, KELC, "Metadata recorded past the cartridge memory's. FE Location=0x%x (was 0x%x)\n",
           newest + s.start, md.file_loc + s.start);
  md.file_loc = newest;
  md.mirror_file_loc = newest + kMirrorDistance;
  mnt->metadata_file_loc = md.file_loc;
  mnt->metadata_mirror_loc = md.mirror_file_loc;
  return 1;
}

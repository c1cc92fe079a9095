// Names between CS0 and UTF-8, block-to-sector translation, heap sort, the
// hexadecimal time parser and the children-by-unique-id lists.
#include "udf/udf_names.h"
#include "kel/engine_errno.h"
#include "udf/udf_mount.h"

#include "udf_log.h"

#include <cstdlib>
#include <cstring>

// Converts names between the disc's CS0 form and UTF-8, with a temporary array of 16-bit units as
// the middle step in both directions. Separate helpers turn a partition-relative block into a
// sector, sort an array in place, read hexadecimal digits and keep a parent's children in
// ascending unique-id order. The list links live in the nodes themselves, so a child can be in
// just one such list at a time.
uint32_t mdcudfsr_cs0_to_unicode(uint32_t n, const uint8_t* cs0, uint16_t* out) {
  // 0xFFFFFFFF marks failure, for empty input or an id other than 8 or 16. A lone id byte is valid
  // and gives 0 units.
  if (n == 0) return 0xFFFFFFFFu;
  const uint8_t id = cs0[0];
  if (id != 8 && id != 16) return 0xFFFFFFFFu;
  uint32_t units = 0;
  for (uint32_t i = 1; i < n;) {
    uint16_t u = 0;
    if (id == 16) {
      u = static_cast<uint16_t>(cs0[i] << 8);
      // A trailing odd byte becomes the high half of a last unit: after id 16, the bytes 04 10 05
      // give 0x0410 and 0x0500.
      if (i + 1 < n) u |= cs0[i + 1];
      i += 2;
    } else {
      u = cs0[i++];
    }
    out[units++] = u;
  }
  return units;
}

// Returns the bytes written, id included: 0x41 0x42 under id 8 become 08 41 42, so 3. Id 8 drops
// the high byte of a unit, so the caller must pick 16 once a unit exceeds 0xFF, and must size out
// beforehand.
int32_t mdcudfsr_unicode_to_cs0(uint32_t units, uint8_t id, const uint16_t* in, uint8_t* out) {
  if (id != 8 && id != 16) return -1;
  out[0] = id;
  uint32_t k = 1;
  for (uint32_t i = 0; i < units; ++i) {
    if (id == 16) out[k++] = static_cast<uint8_t>(in[i] >> 8);
    out[k++] = static_cast<uint8_t>(in[i]);
  }
  return static_cast<int32_t>(k);
}

int mdcudfsr_unicode_udf2utf8(const uint8_t* cs0, uint32_t n, uint8_t* out, uint64_t* length) {
  // n bytes of CS0 hold at most n - 1 units, so two bytes for each input byte is enough; the extra
  // 2 keep the request non-zero when n is 0.
  auto* units = static_cast<uint16_t*>(std::malloc(2u * n + 2));
  if (!units) {
    UDF_LOGM(ERR, KELC, "can't allocate unicode string.len=%d\n", 2 * n);
    return KEL_ENOMEM;
  }
  const uint32_t count = mdcudfsr_cs0_to_unicode(n, cs0, units);
  if (count == 0xFFFFFFFFu) {
    UDF_LOG(ERR, "could not uncompress unicode - invalid compressionID=%d", n ? cs0[0] : 0);
    std::free(units);
    return KEL_EINVAL;
  }
  size_t produced = 0;
  // The encoder counts its input in bytes, hence twice the unit count. *length brings the capacity
  // in and takes the produced size out, even when err is set.
  const int err = utf8_encodestr(units, 2u * count, out, &produced, static_cast<uint32_t>(*length), 0, 0);
  *length = produced;
  std::free(units);
  return err;
}

namespace {

// Picks the narrowest id that holds the whole name: one unit of 0x100 or more moves all of it to
// two bytes per unit. *length is the capacity on entry and the encoded size on success; a negative
// count is treated as an empty name.
int units_to_cs0(const uint16_t* units, int32_t count, uint8_t* out, uint32_t* length) {
  const uint32_t u = count > 0 ? static_cast<uint32_t>(count) : 0;
  UDF_LOG(DEBG, "( uint32_t )ucslen=%u\n", u);
  UDF_LOG(DEBG, "UCS2 String(%d): ", u);
  uint8_t id = 8;
  for (uint32_t i = 0; i < u; ++i) {
    UDF_LOG(DEBG, "%04x ", units[i]);
    if (units[i] >= 0x100) id = 16;
  }
  UDF_LOG(DEBG, "\n");
  UDF_LOG(DEBG, "comp_id=%u\n", id);
  // The id byte needs room too, so equality already fails. With a capacity of 255, 254 units fit
  // under id 8 and 127 under id 16.
  if (id == 8 && u >= *length) {
    UDF_LOGM(ERR, KELC, "%s\n", "*dst_len >= number_of_chars + 1");
    return KEL_ENAMELIMIT;
  }
  if (id == 16 && 2ull * u >= *length) {
    UDF_LOGM(ERR, KELC, "%s\n", "*dst_len >= number_of_chars * 2 + 1");
    return KEL_ENAMELIMIT;
  }
  *length = static_cast<uint32_t>(mdcudfsr_unicode_to_cs0(u, id, units, out));
  UDF_LOG(DEBG, "*dst_len=%u\n", *length);
  UDF_LOG(DEBG, "CompressUnicode(%d): ", *length);
  for (uint32_t i = 0; i < *length; ++i) UDF_LOG(DEBG, "%02x ", out[i]);
  UDF_LOG(DEBG, "\n");
  return 0;
}

}  // namespace

int mdcudfsr_unicode_utf82udf(const uint8_t* utf8, uint32_t n, uint8_t* out, uint32_t* length) {
  auto* units = static_cast<uint16_t*>(std::malloc(2u * n + 2));
  if (!units) {
    UDF_LOGM(ERR, KELC, "can't allocate unicode strind.len=%d\n", n);
    return KEL_ENOMEM;
  }
  size_t produced = 0;
  // UTF-8 never decodes to more 16-bit units than it has bytes, so 2 * n bytes of output suffice.
  // produced is in bytes and is halved below to get units.
  const int err = utf8_decodestr(utf8, n, units, &produced, 2u * n, 0, 0);
  if (err) {
    UDF_LOGM(ERR, KELC, "src=%-.*s", static_cast<int>(n), reinterpret_cast<const char*>(utf8));
    std::free(units);
    return err;
  }
  const int r = units_to_cs0(units, static_cast<int32_t>(produced / 2), out, length);
  std::free(units);
  return r;
}

int mdcudfsr_unicode_utf162udf(const uint16_t* units, int32_t count, uint8_t* out, uint32_t* length) {
  return units_to_cs0(units, count, out, length);
}

// Returns how many of the partition's blocks the disc can hold, with *cut set when that is fewer
// than recorded. A disc size of 0 counts as unknown and cuts nothing. With 1000 sectors, a start
// of 300 and 800 blocks, the result is 700. Subtracting start from the disc size, rather than
// adding the length to it, avoids 32-bit overflow.
uint32_t mdcudfsr_partition_blocks_on_disc(const mdcudfsr_mount* mnt, bool* cut) {
  const uint32_t start = mnt->vds.pd.start_loc, disc = mnt->num_sectors, blocks = mnt->vds.pd.part_len;
  *cut = disc && (start >= disc || blocks > disc - start);
  if (!*cut) return blocks;
  return start < disc ? disc - start : 0;
}

// Physical blocks are offset directly, while blocks of the metadata file or its mirror first go
// through that file's extent list to find the physical block. *avail, when asked for, gets the
// bytes usable from that position, and stays 0 on failure.
uint32_t mdcudfsr_lbn2lsn(const mdcudfsr_mount* mnt, uint16_t p, uint32_t lbn, uint64_t* avail) {
  if (avail) *avail = 0;
  // Only the metadata file (0), its mirror (1) and the physical partition (2)
  // are partitions of the mount.
  if (p > MDCUDFSR_PARTITION_PHYSICAL || mnt->part[p].length == 0) {
    UDF_LOG(ERR, "parition is invalid. part_rnum=%d\n", p);
    return MDCUDFSR_INVALID_LSN;
  }
  const uint32_t b = mnt->logical_block_size;
  uint64_t pos = 0;
  if (p == MDCUDFSR_PARTITION_PHYSICAL) {
    // Widened before multiplying, since block 0x200000 of 2048 bytes already passes 32 bits.
    pos = static_cast<uint64_t>(lbn) * b;
    if (pos >= mnt->part[p].length) {
      UDF_LOG(ERR, "lbn(0x%x) is out of partition. part_len=%llu\n", lbn,
              static_cast<unsigned long long>(mnt->part[p].length));
      return MDCUDFSR_INVALID_LSN;
    }
    if (avail) *avail = mnt->part[p].length - pos;
  } else {
    uint64_t left = 0;
    const uint32_t phys = mdcudfsr_offset2lbn(mnt, &mnt->part[p].list, static_cast<uint64_t>(lbn) * b, &left);
    if (phys == MDCUDFSR_INVALID_LBN) return MDCUDFSR_INVALID_LSN;
    if (avail) *avail = left;
    pos = static_cast<uint64_t>(phys) * b;
  }
  // pos is now a byte offset in the physical partition for both paths. With 2048-byte sectors and
  // a start sector of 288, offset 20480 gives 298.
  return static_cast<uint32_t>(pos / mnt->logical_sector_size + mnt->part[MDCUDFSR_PARTITION_PHYSICAL].start_sector);
}

namespace {

// Moves element i down until neither child compares greater, which restores the max-heap over the
// first n elements. Both subtrees of i must already be heaps, and tmp must hold one element of s
// bytes.
void sift(uint8_t* a, uint32_t i, uint32_t n, uint32_t s, int (*f)(const void*, const void*), uint8_t* tmp) {
  for (;;) {
    const uint32_t c1 = 2 * i + 1, c2 = 2 * i + 2;
    if (c1 >= n) return;
    uint32_t c = c1;
    if (c2 < n && f(a + c1 * static_cast<size_t>(s), a + c2 * static_cast<size_t>(s)) < 0) c = c2;
    if (f(a + i * static_cast<size_t>(s), a + c * static_cast<size_t>(s)) < 0) {
      std::memcpy(tmp, a + i * static_cast<size_t>(s), s);
      std::memcpy(a + i * static_cast<size_t>(s), a + c * static_cast<size_t>(s), s);
      std::memcpy(a + c * static_cast<size_t>(s), tmp, s);
      i = c;
    } else {
      return;
    }
  }
}

}  // namespace

void mdcudfsr_heap_sort(void* base, uint32_t n, uint32_t s, int (*f)(const void*, const void*)) {
  if (n == 0 || s == 0) return;
  auto* a = static_cast<uint8_t*>(base);
  // One element on the stack, rounded up to 16 bytes; nothing is allocated.
  const uint32_t rounded = (s + 15) & ~15u;
  auto* tmp = static_cast<uint8_t*>(__builtin_alloca(rounded));
  // Building runs from the middle back to the root so that children are heaps before their parent
  // is sifted. The counter is signed and 64-bit so that it can pass below 0 and end the loop.
  for (int64_t i = n / 2; i >= 0; --i) sift(a, static_cast<uint32_t>(i), n, s, f, tmp);
  // The largest remaining element moves to the end and leaves the heap, giving ascending order.
  // Equal elements may change their relative order.
  for (uint32_t end = n - 1; end > 0; --end) {
    std::memcpy(tmp, a, s);
    std::memcpy(a, a + end * static_cast<size_t>(s), s);
    std::memcpy(a + end * static_cast<size_t>(s), tmp, s);
    sift(a, 0, end, s, f, tmp);
  }
}

// Eight digits at most, so the value fits 32 bits: "1A" with k = 2 gives 26. Bad input returns 0
// just as a real zero does, and a terminator before k digits counts as bad input.
uint32_t mdcudfsr_timevalue_ascii2int(const char* t, uint32_t k) {
  if (!t || k > 8) return 0;
  uint32_t v = 0;
  for (uint32_t i = 0; i < k; ++i) {
    const char c = t[i];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else
      return 0;
    v = v * 16 + d;
  }
  return v;
}

namespace {

bool check_pair(const mdcudfsr_udf_node_fields* parent, const mdcudfsr_udf_node_fields* child) {
  if (!parent) {
    UDF_LOGM(ERR, KELC, "%s\n", "parent");
    return false;
  }
  if (!child) {
    UDF_LOGM(ERR, KELC, "%s\n", "mdcudfsrcnp");
    return false;
  }
  return true;
}

// Changes an end of the parent's list only if child really is that end, so a child with null links
// that is not in the list leaves it as it was. child->parent is kept.
void unlink_child(mdcudfsr_udf_node_fields* parent, mdcudfsr_udf_node_fields* child) {
  if (child->uid_prev)
    child->uid_prev->uid_next = child->uid_next;
  else if (parent->uid_first == child)
    parent->uid_first = child->uid_next;
  if (child->uid_next)
    child->uid_next->uid_prev = child->uid_prev;
  else if (parent->uid_last == child)
    parent->uid_last = child->uid_prev;
  child->uid_next = child->uid_prev = nullptr;
}

// Searches back from the tail, so a child with the highest id is placed without a walk. Among
// equal ids the new child goes first: adding 8 to 5, 8, 8 puts it right after 5. The child must
// not be linked elsewhere, because its links are overwritten.
void insert_child(mdcudfsr_udf_node_fields* parent, mdcudfsr_udf_node_fields* child) {
  const uint64_t id = mdcudfsr_node_unique_id(child);
  mdcudfsr_udf_node_fields* pos = parent->uid_last;
  while (pos && mdcudfsr_node_unique_id(pos) >= id) pos = pos->uid_prev;
  child->uid_prev = pos;
  child->uid_next = pos ? pos->uid_next : parent->uid_first;
  if (child->uid_next)
    child->uid_next->uid_prev = child;
  else
    parent->uid_last = child;
  if (pos)
    pos->uid_next = child;
  else
    parent->uid_first = child;
  child->parent = parent;
}

}  // namespace

int mdcudfsr_insert_list_by_unique_id(mdcudfsr_udf_node_fields* parent, mdcudfsr_udf_node_fields* child) {
  UDF_TRACE_ENTRY();
  if (!check_pair(parent, child)) return KEL_EINVAL;
  insert_child(parent, child);
  UDF_TRACE_EXIT_ERR(0);
  return 0;
}

int mdcudfsr_remove_list_by_unique_id(mdcudfsr_udf_node_fields* parent, mdcudfsr_udf_node_fields* child) {
  UDF_TRACE_ENTRY();
  if (!check_pair(parent, child)) return KEL_EINVAL;
  unlink_child(parent, child);
  UDF_TRACE_EXIT_ERR(0);
  return 0;
}

int mdcudfsr_reinsert_list_by_unique_id(mdcudfsr_udf_node_fields* parent, mdcudfsr_udf_node_fields* child) {
  UDF_TRACE_ENTRY();
  if (!check_pair(parent, child)) return KEL_EINVAL;
  // The old parent may differ from the new one, so the child leaves the list it is in before its
  // links are overwritten. Both arguments were checked first, so a null parent leaves it in place.
  if (child->parent) unlink_child(child->parent, child);
  const int err = mdcudfsr_insert_list_by_unique_id(parent, child);
  if (err) UDF_LOG(ERR, "failed insert list by unique id err:%d\n", err);
  UDF_TRACE_EXIT_ERR(err);
  return err;
}

// The merge of salvaged files: the entries of the EFE cache file are
// checked, and the file each describes (with its parity stream) is linked
// back into the tree under the directory and name it had; the entries taken
// form the mount's salvage list.
#include "cache_internal.h"
#include "cache_neighbours.h"
#include "kelcache/cache_salvage.h"
#include "kel/engine_errno.h"
#include "scan_internal.h"

#include "kelagent/metacache.h"
#include "udf/udf_byte_order.h"
#include "udf/udf_efe.h"
#include "udf/udf_names.h"
#include "udf/udf_tag.h"

#include <cstring>
#include <vector>

using namespace kelcache;

namespace {

constexpr uint32_t kHeader = sizeof(mdcudfsr_efe_cache_header);
constexpr uint32_t kInfo = sizeof(mdcudfsr_salvage_file_info);
// Both bounds are inclusive in check_entry: ids 0 and 1 are refused, 2 is the lowest accepted, and
// 0x7FFFFFFFFFFFFFFF and above are refused.
constexpr uint64_t kFirstId = 2, kLastId = 0x7FFFFFFFFFFFFFFEull;

// The state of one merge. open_and_read fills data and allocates list, merge_all walks data and
// appends the entries taken to list, and mdcudfsr_unreferenced_file_determination frees list on
// success and failure alike. The bytes in data stay in on-disc order throughout, since they are
// what goes into the list.
struct Merge {
  mdcudfsr_mount* m;
  vfs_context_t ctx;
  uint32_t b = 0;
  std::vector<uint8_t> data{};  // the entries
  uint8_t* list = nullptr;
  uint32_t list_size = 0;
  // length starts past the list header, which merge_all can write only when count and length are
  // final.
  uint32_t count = 0, length = sizeof(mdcudfsr_salvage_list_header);
};

// One entry of the data part: its header and blocks.
struct Entry {
  // Block 0 is the parent directory's entry, block 1 holds the file identifier at fid_offset,
  // block 2 is the file's own entry, and its allocation extent descriptors start at block 3. With
  // has_stream, the stream directory's entry, the stream's entry and the stream's descriptors
  // follow. For aed_count 2 and stream_aed_count 1 that gives descriptors in 3 and 4, the stream
  // directory in 5, the stream in 6 and its descriptor in 7.
  mdcudfsr_salvage_file_info info{};
  // Points into Merge::data and owns nothing, so data must not be resized while an Entry is in
  // use.
  const uint8_t* blocks = nullptr;
  // Counts the info header as well as the blocks, which is why take subtracts kInfo when it copies
  // the blocks.
  uint32_t length = 0;
  const uint8_t* block(uint32_t i, uint32_t b) const { return blocks + uint64_t{i} * b; }
};

uint64_t entry_uid(const uint8_t* block) {
  extended_file_entry e{};
  // The swap is done on a local copy because the block itself may later be copied into the salvage
  // list and must keep its on-disc byte order.
  std::memcpy(&e, block, sizeof e);
  mdcudfsr_swap_le2host_extended_file_entry(&e);
  return e.unique_id;
}

// The entry's checks: every block carries the tag it must, the file
// identifier lies wholly in block 1, and the file's id is one a node may have.
int check_entry(const Merge& g, const Entry& e) {
  const uint32_t b = g.b;
  const uint32_t off = e.info.fid_offset;
  // The fixed part must lie inside the block before the length bytes at 19, 36 and 37 can be read
  // from it.
  if (off + sizeof(fileid_desc) > b) return KEL_EINVAL;
  const uint8_t* f = e.block(1, b) + off;
  // The fixed 38 bytes, the implementation use length and the name length, rounded up to a
  // multiple of 4. With no implementation use and a 9-byte name: 38 + 0 + 9 + 3 = 50, masked to
  // 48. merge_entry and link_file read the identifier without testing its bounds again, so they
  // depend on this check.
  const uint32_t fid_len = (38u + (f[36] | f[37] << 8) + f[19] + 3) & ~3u;
  if (off + fid_len > b) return KEL_EINVAL;
  int err = mdcudfsr_check_udf_tag_and_checksum(g.m, e.block(0, b), 266, b);
  // The identifier starts inside its block, so only the b - off bytes left there may be covered by
  // the check.
  if (!err) err = mdcudfsr_check_udf_tag_and_checksum(g.m, f, 257, b - off);
  if (!err) err = mdcudfsr_check_udf_tag_and_checksum(g.m, e.block(2, b), 266, b);
  for (uint32_t i = 0; !err && i < e.info.aed_count; ++i)
    err = mdcudfsr_check_udf_tag_and_checksum(g.m, e.block(3 + i, b), 258, b);
  if (!err && e.info.has_stream) {
    // s is the stream directory's block, the first one after the file's descriptors; merge_stream
    // computes the same index.
    const uint32_t s = 3 + e.info.aed_count;
    err = mdcudfsr_check_udf_tag_and_checksum(g.m, e.block(s, b), 266, b);
    if (!err) err = mdcudfsr_check_udf_tag_and_checksum(g.m, e.block(s + 1, b), 266, b);
    for (uint32_t i = 0; !err && i < e.info.stream_aed_count; ++i)
      err = mdcudfsr_check_udf_tag_and_checksum(g.m, e.block(s + 2 + i, b), 258, b);
  }
  const uint64_t uid = entry_uid(e.block(2, b));
  if (!err && (uid < kFirstId || uid > kLastId)) err = KEL_EINVAL;
  return err;
}

mdcudfsr_cache_node* find_by_uid(mdcudfsr_mount* m, uint64_t uid) {
  mdcudfsr_cache_node* root = m->root_node;
  // A walk over the tree for each call, made up to twice per entry: once for the parent, once to
  // see whether the file's id is already present. Nodes without udf_data are passed over.
  for (mdcudfsr_cache_node* n = root; n; n = mdcudfsr_cache_get_next_node(m, n, root, 1))
    if (n->udf_data && mdcudfsr_node_unique_id(n) == uid) return n;
  return nullptr;
}

// Reads the allocation extent descriptors of `count` blocks from `first`
// into the node's list, recording them.
int read_aeds(Merge& g, mdcudfsr_cache_node* n, const uint8_t* first, uint32_t count) {
  mdcudfsr_udf_data* d = n->udf_data;
  // A block is consumed only while the last extent is of type 3, a pointer to a further
  // descriptor. The loop ends without error when the chain ends or the blocks run out.
  for (uint32_t i = 0; i < count && d->extents.last && EXTENT_FLAGS(d->extents.last->extent.len) == 3; ++i) {
    if (!d->aed_info && !(d->aed_info = mdcudfsr_aed_info_alloc())) {
      CACHE_LOG(ERR, "%s\n", "child_node->udf_data->aed_info");
      return KEL_ENOMEM;
    }
    // The descriptor's own disc address is in the last extent, so it is recorded before the parse
    // below gets to change the list. The contents come from the cache file's block, not from that
    // address.
    mdcudfsr_aed_info* grown = mdcudfsr_aed_info_add(d->aed_info, d->extents.last->extent.loc.lb_num);
    if (!grown) {
      CACHE_LOG(ERR, "%s\n", "mdcudfsraip");
      return KEL_ENOMEM;
    }
    // Stored only after the null test, so that on failure the node still holds its earlier record.
    d->aed_info = grown;
    uint32_t type2 = 0;
    const int err = mdcudfsr_read_allocation_extent_descriptor_for_salvage(
        first + uint64_t{i} * g.b, g.b, g.m->logical_sector_size, 0, d->efe.icbtag.flags & 7, &d->extents, &type2);
    if (type2) CACHE_LOG(INFO, "EFE contains type2 extent(s) - ignored for disk recovery\n");
    // KEL_EROFS does not count as a failure here; the descriptor is accepted and the loop goes on.
    if (err && err != KEL_EROFS) {
      CACHE_LOGK(ERR, "err=%d\n", err);
      return err;
    }
  }
  return 0;
}

// Copies the entry into the list behind the entries already there.
void take(Merge& g, const Entry& e, const uint8_t* header) {
  // list has room for the whole data part plus the list header, and each entry is taken at most
  // once, so entries bounded by merge_all fit.
  if (g.length + e.length > g.list_size) return;
  // Copied from the raw header, not from e.info: merge_entry may have set byte 15 there after
  // e.info was filled.
  std::memcpy(g.list + g.length, header, kInfo);
  std::memcpy(g.list + g.length + kInfo, e.blocks, e.length - kInfo);
  ++g.count;
  g.length += e.length;
}

// The parity stream of a merged file. Only this parity node is
// dropped when its stream is unusable; the file stays merged.
int merge_stream(Merge& g, mdcudfsr_cache_node* parent, mdcudfsr_cache_node* file, const Entry& e) {
  const uint32_t b = g.b, s = 3 + e.info.aed_count;
  extended_file_entry sd{};
  mdcudfsr_read_extended_file_entry_for_salvage(e.block(s, b), b, 0, &sd, nullptr, nullptr, 1);
  // Only a stream directory whose identifiers are embedded in its own entry is accepted. The sum
  // is made in 64 bits so that large l_ea and l_ad values cannot wrap past the test.
  if ((sd.icbtag.flags & 7) != UDF_AD_IN_ICB || uint64_t{216} + sd.l_ea + sd.l_ad > b) {
    CACHE_LOG(ERR, "streamDir not inner FID err:%d\n", KEL_EINVAL);
    return KEL_EINVAL;
  }
  const uint8_t* data = e.block(s, b) + 216 + sd.l_ea;
  for (uint32_t p = 0; p + sizeof(fileid_desc) <= sd.l_ad;) {
    const uint8_t* f = data + p;
    const uint32_t len = (38u + (f[36] | f[37] << 8) + f[19] + 3) & ~3u;
    if (p + len > sd.l_ad) return KEL_EINVAL;
    p += len;
    // Identifiers with either bit set are passed over. The first one without them is taken as the
    // parity stream, and the loop does not go on to a second.
    if (f[18] & 0x0C) continue;
    fileid_desc host{};
    std::memcpy(&host, f, sizeof host);
    mdcudfsr_swap_le2host_fileid_desc(&host);
    // The name reader gets a copy with the fixed part in host order, so the bytes in Merge::data
    // are left as recorded.
    std::vector<uint8_t> fid(f, f + len);
    std::memcpy(fid.data(), &host, sizeof host);
    char* stream = nullptr;
    uint8_t* raw = nullptr;
    uint64_t raw_len = 0;
    int err = mdcudfsr_cache_get_udf_filename_ex(reinterpret_cast<const fileid_desc*>(fid.data()), &stream, &raw,
                                                 &raw_len);
    if (err && err != KEL_EROFS) return err;
    cache_free(raw, f[19] ? f[19] : 1);
    char pname[1024];
    // The stream becomes a sibling of its file: for a file "clip" with a stream "par" the node is
    // named "clip#par".
    std::snprintf(pname, sizeof pname, "%s#%s", name_of(file), stream ? stream : "");
    cache_free(stream, MDCUDFSR_VFS_NAME_SIZE);
    CACHE_LOG(INFO, "parity name:%s\n", pname);
    mdcudfsr_cache_node* pn = mdcudfsr_cache_alloc_node(g.m, parent, pname, 0, 0, 0, MDCUDFSR_NODE_UDF);
    if (!pn) return KEL_ENOMEM;
    // Must be set before the node is initialised: mdcudfsr_cache_init_node_for_salvage tests
    // stream_owner to choose the object id.
    pn->stream_owner = file;
    file->parity_node = pn;
    const uint8_t* sf = e.block(s + 1, b);
    err = mdcudfsr_cache_init_node_for_salvage(g.m, pn, host.icb.loc.lb_num, g.ctx, sf);
    if (!err) err = read_aeds(g, pn, e.block(s + 2, b), e.info.stream_aed_count);
    const bool stream_bit = pn->udf_data->efe.icbtag.flags & UDF_ICB_FLAG_STREAM;
    if (!err && !stream_bit) CACHE_LOG(ERR, "Named Stream Invalid flags %d\n", pn->udf_data->efe.icbtag.flags);
    if (!err && mdcudfsr_node_file_type(pn) == UDF_FILE_TYPE_DIRECTORY) CACHE_LOG(ERR, "node cache init error\n");
    if (err || !stream_bit || mdcudfsr_node_file_type(pn) == UDF_FILE_TYPE_DIRECTORY) {
      // Both links are cleared before the node is freed, so that the file keeps no pointer to it.
      // Except for KEL_ENOMEM the result is 0, and the merge goes on with the file alone.
      file->parity_node = nullptr;
      pn->stream_owner = nullptr;
      mdcudfsr_cache_free_node(pn);
      return err == KEL_ENOMEM ? KEL_ENOMEM : 0;
    }
    mdcudfsr_mdcfsctrl_set_file_visibility(pn, 0);
    pn->file_flags |= MDCUDFSR_FILE_FLAG_HIDDEN;
    if ((err = mdcudfsr_cache_add_child(parent, pn, 0, 1)) != 0) {
      file->parity_node = nullptr;
      pn->stream_owner = nullptr;
      mdcudfsr_cache_free_node(pn);
      CACHE_LOG(ERR, "File name is duplicated in a direcotry.\n");
      return KEL_EINVAL;
    }
    CACHE_LOG(INFO, "parity cache node success:%s\n", pname);
    return 0;
  }
  return 0;
}

// The file's node (and its parity stream) under its parent. 0, or the error that ends the merge.
int link_file(Merge& g, mdcudfsr_cache_node* parent, const Entry& e, const fileid_desc& fid, char* name, uint8_t* raw,
              uint64_t raw_len) {
  mdcudfsr_cache_node* n = mdcudfsr_cache_alloc_node(g.m, parent, name, 0, fid.file_char, 0, MDCUDFSR_NODE_UDF);
  if (!n) {
    cache_free(raw, static_cast<uint32_t>(raw_len ? raw_len : 1));
    return 0;
  }
  // The raw name belongs to the node from here on, so the later error paths free just the node.
  // name stays with merge_entry, which frees it whatever this method returns.
  n->udf_data->udf_name = raw;
  n->udf_data->udf_name_len = raw_len;
  if (fid.l_iu) {
    // The implementation use bytes follow the fixed part directly; check_entry has made sure that
    // they end inside the block.
    const uint8_t* iu = e.block(1, g.b) + e.info.fid_offset + sizeof(fileid_desc);
    if (!(n->udf_data->fid_imp_use.imp_use = static_cast<uint8_t*>(cache_alloc(fid.l_iu)))) {
      CACHE_LOGK(ERR, "failed to allocate fid_imp_use.imp_use.l_iu=%d\n", fid.l_iu);
      mdcudfsr_cache_free_node(n);
      return KEL_ENOMEM;
    }
    n->udf_data->fid_imp_use.l_iu = fid.l_iu;
    std::memcpy(n->udf_data->fid_imp_use.imp_use, iu, fid.l_iu);
  }
  // This has to come before read_aeds, which needs the extent list and the descriptor type that
  // the entry supplies.
  int err = mdcudfsr_cache_init_node_for_salvage(g.m, n, fid.icb.loc.lb_num, g.ctx, e.block(2, g.b));
  if (err) CACHE_LOG(ERR, "node cache init error\n");
  if (!err) err = read_aeds(g, n, e.block(3, g.b), e.info.aed_count);
  if (err) {
    mdcudfsr_cache_free_node(n);
    return err;
  }
  if (!mdcudfsr_is_dir(n)) scan_take_discs(g.m, n);
  if (mdcudfsr_cache_add_child(parent, n, 1, 1) != 0) {
    mdcudfsr_cache_free_node(n);
    CACHE_LOG(ERR, "File name is duplicated in a direcotry.\n");
    return KEL_EINVAL;
  }
  // The node is in the tree by now, so a failure here is logged and the node is kept.
  if (const int lerr = mdcudfsr_insert_list_by_unique_id(parent, n)) CACHE_LOG(ERR, "filed insert unique id list err:%d\n", lerr);
  n->uid_key = mdcudfsr_node_unique_id(n);
  // An insertion can rebalance the tree and change its root, so the returned root is stored back.
  parent->uid_root = mdcudfsr_avl_insert(parent, parent->uid_root, n, n->uid_key, 1);
  return e.info.has_stream ? merge_stream(g, parent, n, e) : 0;
}

// Merges one entry of the data part; 0 also when the entry is skipped.
int merge_entry(Merge& g, uint32_t index, const Entry& e, uint8_t* header) {
  int err = check_entry(g, e);
  if (err) {
    CACHE_LOGK(WARN, "SalvageFileInfo[%d] is Invalid. err=%d\n", static_cast<int>(index), err);
    return 0;
  }
  // The parent is found by the unique id in block 0, not by a path. If no directory in the tree
  // has that id, the entry is skipped and the merge goes on.
  mdcudfsr_cache_node* parent = find_by_uid(g.m, entry_uid(e.block(0, g.b)));
  if (!parent || !mdcudfsr_is_dir(parent)) {
    CACHE_LOG(WARN, "parentDir is not exist.\n");
    return 0;
  }
  const uint8_t* f = e.block(1, g.b) + e.info.fid_offset;
  const uint32_t fid_len = (38u + (f[36] | f[37] << 8) + f[19] + 3) & ~3u;
  std::vector<uint8_t> fid(f, f + fid_len);
  fileid_desc host{};
  std::memcpy(&host, f, sizeof host);
  mdcudfsr_swap_le2host_fileid_desc(&host);
  std::memcpy(fid.data(), &host, sizeof host);
  char* name = nullptr;
  uint8_t* raw = nullptr;
  uint64_t raw_len = 0;
  err = mdcudfsr_cache_get_udf_filename_ex(reinterpret_cast<const fileid_desc*>(fid.data()), &name, &raw, &raw_len);
  if (err && err != KEL_EROFS) {
    CACHE_LOGK(ERR, "err=%d\n", err);
    return err;
  }
  // True for a missing or empty name, "." and "..", but not for names such as ".a" or "..a".
  const bool dots = !name || !name[0] || (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])));
  int result = 0;
  if (dots) {
    CACHE_LOG(WARN, "new_vfs_name is invalid. do Read Only.\n");
    set_wrprot(g.m, g.ctx);
    g.m->mntinfo.MountStatus = 0x80000100;
    // Such a file is not linked into the tree, yet its entry still goes into the salvage list,
    // marked by this byte. The write changes Merge::data, which is possible because the checksum
    // was tested earlier.
    header[15] = 1;
    cache_free(raw, static_cast<uint32_t>(raw_len ? raw_len : 1));
  } else if (!mdcudfsr_cache_unique_filename(&parent->name_root, name)) {
    cache_free(raw, static_cast<uint32_t>(raw_len ? raw_len : 1));
    cache_free(name, MDCUDFSR_VFS_NAME_SIZE);
    return 0;
  } else if (find_by_uid(g.m, entry_uid(e.block(2, g.b)))) {
    // This also catches a second entry in the cache file with the id of a file linked earlier in
    // the same merge.
    CACHE_LOG(WARN, "taget uniqueID is already exist.\n");
    cache_free(raw, static_cast<uint32_t>(raw_len ? raw_len : 1));
    cache_free(name, MDCUDFSR_VFS_NAME_SIZE);
    return 0;
  } else if ((result = link_file(g, parent, e, host, name, raw, raw_len)) != 0) {
    cache_free(name, MDCUDFSR_VFS_NAME_SIZE);
    return result;
  }
  cache_free(name, MDCUDFSR_VFS_NAME_SIZE);
  take(g, e, header);
  return 0;
}

// Merges every entry of the data part, then writes the list's header.
int merge_all(Merge& g, uint32_t count) {
  uint64_t off = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The info header must lie wholly in the data before it is copied. Running out of data ends
    // the loop without an error, and the entries taken so far are kept.
    if (off + kInfo > g.data.size()) {
      CACHE_LOG(WARN, "EFECacheFile TotalLength may be an invalid value.\n");
      break;
    }
    uint8_t* header = g.data.data() + off;
    Entry e;
    std::memcpy(&e.info, header, kInfo);
    // With aed_count 2, a stream and stream_aed_count 1 this is 2 + 3 + 2 + 1 = 8 blocks, or 16384
    // bytes at a block size of 2048, plus kInfo. The size test after it is what keeps the block
    // indices used in check_entry and merge_stream inside the data.
    const uint64_t blocks = uint64_t{e.info.aed_count} + 3 + (e.info.has_stream ? 2u + e.info.stream_aed_count : 0u);
    const uint64_t len = kInfo + blocks * g.b;
    if (off + len > g.data.size()) {
      CACHE_LOG(WARN, "EFECacheFile TotalLength may be an invalid value.\n");
      break;
    }
    e.blocks = header + kInfo;
    e.length = static_cast<uint32_t>(len);
    if (const int err = merge_entry(g, i, e, header)) return err;
    // Skipped entries return 0 as well, so the offset moves on past them.
    off += len;
  }
  const mdcudfsr_salvage_list_header h{g.count, g.length};
  std::memcpy(g.list, &h, sizeof h);
  return 0;
}

// Opens and reads the file, its header and its data part; 0 with *handle -1
// when there is nothing to merge.
int open_and_read(Merge& g, int32_t* handle, mdcudfsr_efe_cache_header* h) {
  char name[MDCUDFSR_LOCAL_CACHE_NAME_SIZE] = {};
  mdcudfsr_cache_create_EFE_cache_name(g.m, name, sizeof name, g.ctx);
  uint32_t cache_err = 0, got = 0;
  *handle = -1;
  int err = mdcudfsr_metacache_efefile_open(g.m, name, 1, handle, &cache_err);
  if (err || cache_err) {
    CACHE_LOG(WARN, "mdcudfsr_meta_cache_open error %d\n", err ? err : static_cast<int>(cache_err));
    if (*handle >= 0) mdcudfsr_metacache_file_close(g.m, *handle);
    *handle = -1;
    // A cache file that cannot be opened is no error for the mount: the caller sees the handle -1
    // and merges nothing.
    return 0;
  }
  err = mdcudfsr_metacache_file_read(g.m, *handle, 0, kHeader, h, &got, &cache_err);
  if (err || cache_err || got == 0) {
    if (got == 0 && !err && !cache_err) CACHE_LOG(WARN, "EFE Cache file is no data.\n");
    else CACHE_LOG(WARN, "Read EFE Cache. err = %d cache_err = %d\n", err, cache_err);
    mdcudfsr_metacache_file_close(g.m, *handle);
    *handle = -1;
    return 0;
  }
  // length includes the header, so the lower bound keeps the subtraction below from wrapping, and
  // the upper bound of 1 GiB keeps the 32-bit sums in range. From here on errors return with the
  // file open; the caller closes it.
  if (got < kHeader || h->length < kHeader || h->length > 0x40000000u) return KEL_EINVAL;
  const uint32_t data_len = h->length - kHeader;
  g.data.assign(data_len, 0);
  // Sized for the case that every entry is taken.
  g.list_size = data_len + static_cast<uint32_t>(sizeof(mdcudfsr_salvage_list_header));
  g.list = static_cast<uint8_t*>(cache_alloc(g.list_size));
  if (!g.list) {
    CACHE_LOG(ERR, "failed to allocate memory for salvage_file_info buffer\n");
    return KEL_ENOMEM;
  }
  std::memset(g.list, 0, g.list_size);
  if (data_len) {
    err = mdcudfsr_metacache_file_read(g.m, *handle, kHeader, data_len, g.data.data(), &got, &cache_err);
    if (err || cache_err || got != data_len) {
      CACHE_LOG(ERR, "Read EFE Cache. err = %d cache_err = %d\n", err, cache_err);
      return err ? err : KEL_EINVAL;
    }
  }
  // The checksum covers the data part alone. The header's count is not part of it, but merge_all
  // stops at the end of the data whatever count says.
  if (mdcudfsr_crc32(g.data.data(), data_len) != h->crc) {
    CACHE_LOG(ERR, "crc32 is invalid\n");
    return KEL_EINVAL;
  }
  return 0;
}

}  // namespace

// Fills a node from a recorded entry, for merged files and parity streams alike. icb_block is the
// address from the file identifier, kept as the entry's location. KEL_EROFS from the parse still
// gives 0; on other errors the node is half filled and the callers free it.
int mdcudfsr_cache_init_node_for_salvage(mdcudfsr_mount* m, mdcudfsr_cache_node* n, uint32_t icb_block,
                                         vfs_context_t, const uint8_t* entry) {
  mdcudfsr_udf_data* d = n->udf_data;
  n->kind = MDCUDFSR_NODE_UDF;
  n->status = MDCUDFSR_NODE_ACTIVE;
  n->cache_flags = 0;
  d->efe_loc = icb_block;
  d->ad_writable = 1;
  // The old descriptor record and extents are dropped first, so that the list holds just what this
  // entry and the later read_aeds supply.
  mdcudfsr_free_aed_info(d->aed_info);
  d->aed_info = nullptr;
  d->std_loc = d->replace_std_loc = MDCUDFSR_INVALID_LBN;
  mdcudfsr_extent_list_remove_all(&d->extents);
  uint32_t type2 = 0;
  const int err =
      mdcudfsr_read_extended_file_entry_for_salvage(entry, m->logical_sector_size, 0, &d->efe, &d->extents, &type2, 0);
  if (err && err != KEL_EROFS) {
    CACHE_LOG(ERR, "node cache init error\n");
    return err;
  }
  extended_file_entry& e = d->efe;
  // The flag is set when even one of these bits is clear. The mask shares no bit with 0x421, so
  // the execute changes below do not affect this test.
  if ((e.perm & 0x6B5A) != 0x6B5A) n->file_flags |= 0x0002;
  const uint8_t type = e.icbtag.file_type;
  // Types 4 and 13 get all three execute bits. Types 5 and 249 keep them only as a full set: 0x421
  // stays, while 0x401 has one missing and is cleared to 0.
  if (type == 4 || type == 13) {
    e.perm |= 0x421;
  } else if ((type == 5 || type == 249) && (e.perm & 0x421) != 0x421) {
    e.perm &= ~0x421u;
    CACHE_LOG(INFO, "[%s]all execute permission is turned off \n", name_of(n));
  }
  n->recorded_length = e.inf_len;
  if (n == m->root_node) n->objid = MDCUDFSR_OBJID_ROOT;
  else if (n->stream_owner) n->objid = MDCUDFSR_OBJID_STREAM_BASE + m->stream_node_count++;
  else n->objid = e.unique_id;
  if (e.unique_id >= m->max_unique_id) m->max_unique_id = e.unique_id;
  return 0;
}

// Entry point of the merge. Without a usable cache file it returns 0 and changes nothing. If the
// merge fails, the mount keeps the salvage list it had.
int mdcudfsr_unreferenced_file_determination(mdcudfsr_mount* m, vfs_context_t ctx) {
  if (!m || !m->root_node || !m->logical_block_size) return KEL_EINVAL;
  Merge g{.m = m, .ctx = ctx, .b = m->logical_block_size};
  int32_t handle = -1;
  mdcudfsr_efe_cache_header h{};
  int err = open_and_read(g, &handle, &h);
  if (!err && handle >= 0) err = merge_all(g, h.count);
  if (!err && handle >= 0) {
    // The list keeps exactly the entries taken.
    auto* list = static_cast<uint8_t*>(cache_alloc(g.length));
    if (!list) {
      CACHE_LOG(ERR, "failed to allocate memory for salvage_file_info buffer\n");
      err = KEL_ENOMEM;
    } else {
      // list_size is the capacity and length the bytes used, so the copy drops the room of skipped
      // entries. The old list is freed only once the new buffer exists, which leaves the mount
      // with its list when memory runs out.
      std::memcpy(list, g.list, g.length);
      mdcudfsr_free_salvage_list(m);
      // The mount owns the buffer now. Despite the pointer's type it begins with the list header,
      // and the first entry follows that.
      m->salvage_file_info_list = reinterpret_cast<mdcudfsr_salvage_file_info*>(list);
    }
  }
  if (g.list) cache_free(g.list, g.list_size);
  if (handle >= 0) mdcudfsr_metacache_file_close(m, handle);
  return err;
}

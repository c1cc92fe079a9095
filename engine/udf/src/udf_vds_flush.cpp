// Volume descriptor sequence: in-memory rebuild, flush and link state.
#include "udf/udf_vds_flush.h"
#include "kel/engine_errno.h"
#include "udf/cm_record.h"
#include "udf/udf_mount.h"
#include "udf/udf_regid.h"
#include "udf/udf_rewritable.h"
#include "udf/udf_tag.h"
#include "udf/udf_vds_rules.h"
#include "udf_io.h"
#include "udf_log.h"
#include "udf_vds_parse.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

using namespace udf_io;

namespace {

constexpr const char kOstaCharset[] = "OSTA Compressed Unicode";

void set_charspec(charspec* c) {
  std::memset(c, 0, sizeof *c);
  c->type = 0;
  // The terminator is not copied; the bytes behind the name stay zero from the memset.
  std::memcpy(c->inf, kOstaCharset, sizeof kOstaCharset - 1);
}

// An 8-bit compressed d-string: compression id 8, the text, and the used
// length (compression byte included) in the last byte.
void set_dstring(uint8_t* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  size_t n = std::strlen(text);
  // Two bytes are taken by the compression id and the length, so longer text is cut. "KELFS VOL01"
  // has 11 characters and stores 12 in the last byte.
  if (n > size - 2) n = size - 2;
  field[0] = 8;
  std::memcpy(field + 1, text, n);
  field[size - 1] = static_cast<uint8_t>(n + 1);
}

uint32_t reserved_tail(uint32_t medium_type) { return medium::reserved_tail_blocks(medium_type); }

// The partition length serves as the "unlinked" location: blocks count from 0, so it is one past
// the last block and cannot be a real place.
bool is_unlinked_marker(const mdcudfsr_mount* mnt, uint32_t loc) { return loc == mnt->vds.pd.part_len; }

// Puts a host-order descriptor of `size` bytes at `dst`, tagged `id` at `loc`,
// converted to medium order with CRC over `crc_len` bytes.
template <class T, class Swap>
void emit(mdcudfsr_mount* mnt, uint8_t* dst, T desc, uint16_t id, uint32_t loc, uint32_t crc_len, Swap swap) {
  // The descriptor comes in by value, so the kept one stays in host order. The swap has to precede
  // the CRC, which must cover the bytes as they go to the medium.
  mdcudfsr_init_udf_tag(mnt, &desc.tag, id, loc);
  swap(&desc);
  std::memcpy(dst, &desc, sizeof desc);
  mdcudfsr_set_udf_tag_crc_and_checksum(dst, crc_len);
}

}  // namespace

// ---------------------------------------------------------------- in-memory rebuild

namespace {

// What names a rebuilt volume: the serial number the cartridge memory keeps
// (attribute 1500h) and its text serial (attribute 0401h) when it has one.
struct RepairIdentity {
  uint32_t serial = 0;
  // One byte more than the 32 of the attribute, so the text stays terminated even when all 32 are
  // used.
  char text[33] = {};
  bool have_text = false;
};

// The text serial, trailing blanks cut; an unreadable one is reported in
// *serial_unreadable and the rebuild goes on without it. A read that never
// reached the drive ends the rebuild: 0 or KEL_EOUTAGE.
int read_text_serial(mdcudfsr_mount* mnt, uint32_t* serial_unreadable, vfs_context_t ctx, RepairIdentity& id) {
  uint8_t raw[32] = {};
  const int err = VNOP_IOCTL(mnt->devvp, kIoctlReadAttr0401, reinterpret_cast<char*>(raw), 0, ctx);
  // Only an outage stops the rebuild here; other errors are noted and the serial number alone
  // names the volume.
  if (err == KEL_EOUTAGE) return err;
  if (err) {
    UDF_LOG(ERR, "failed to read attribute[ID:0401H].\n");
    if (serial_unreadable) *serial_unreadable = 1;
    return 0;
  }
  std::memcpy(id.text, raw, 32);
  for (int i = 31; i >= 0 && (id.text[i] == ' ' || id.text[i] == '\0'); --i) id.text[i] = '\0';
  // Text of nothing but blanks or zeros is trimmed to empty and counts as no text serial.
  id.have_text = id.text[0] != '\0';
  return 0;
}

// The serial number from the attribute block; an unreadable one refuses the
// mount (22).
int read_serial_number(mdcudfsr_mount* mnt, vfs_context_t ctx, uint32_t* serial) {
  // Asks the drive for the attribute block and takes the serial from answer bytes 61 to 64, most
  // significant first: 12 34 56 78 gives 0x12345678. `*serial` is written only on success.
  uint8_t* answer = zalloc(cm_attr::k1500Answer);
  if (!answer) {
    UDF_LOG(ERR, "can't allocate memory\n");
    return KEL_ENOMEM;
  }
#pragma pack(push, 1)
  // Packed, because the fields must follow each other without padding: 2 + 2 + 1 + 8 = 13 bytes.
  // The answer buffer is passed as an integer address.
  struct {
    uint16_t attribute;
    uint16_t length;
    uint8_t zero;
    uint64_t buffer;
  } param{cm_attr::kIds[cm_attr::k1500], cm_attr::k1500Answer, 0, reinterpret_cast<uintptr_t>(answer)};
#pragma pack(pop)
  static_assert(sizeof(param) == 13, "read-attribute parameter block is 13 bytes");
  const int aerr = VNOP_IOCTL(mnt->devvp, kIoctlReadAttrBlock, reinterpret_cast<char*>(&param), 0, ctx);
  if (aerr) {
    UDF_LOG(ERR, "Read Attribute is failed err:%d\n", aerr);
    zfree(answer);
    // The refusal is recorded in the mount's state before returning, with read-only added to the
    // reasons already there.
    mdcudfsr_set_mntinfo_state(mnt, MNTINFO_ACCESS_REFUSED, MNTINFO_STRUCTURE_UNREADABLE,
                               mnt->mntinfo.WriteProtectReasonFlags | WRPROT_READONLY, aerr);
    // An outage keeps its own code so that callers can tell it from an unreadable attribute.
    return aerr == KEL_EOUTAGE ? aerr : KEL_EINVAL;
  }
  *serial = (uint32_t{answer[61]} << 24) | (uint32_t{answer[62]} << 16) | (uint32_t{answer[63]} << 8) | answer[64];
  zfree(answer);
  return 0;
}

// The primary volume descriptor of disc n: "KELFS VOLnn", the volume set
// named by serial and text, recorded now.
void rebuild_pvd(mdcudfsr_mount* mnt, uint32_t n, const RepairIdentity& id) {
  timespec now{};
  nanotime(&now);
  timestamp rec_time{};
  mdcudfsr_timespec2udftime(mnt, &now, &rec_time, 1);
  char buf[160];
  auto& pvd = mnt->vds.pvd;
  std::memset(&pvd, 0, sizeof pvd);
  // Disc numbers count from 0 but volume numbers from 1, so disc 0 becomes "KELFS VOL01".
  std::snprintf(buf, sizeof buf, "%s%02d", "KELFS VOL", static_cast<int>(n + 1));
  set_dstring(pvd.vol_id, sizeof pvd.vol_id, buf);
  pvd.vds_num = static_cast<uint16_t>(n + 1);
  pvd.ichg_lvl = 3;
  pvd.max_ichg_lvl = 3;
  pvd.charset_list = 1;
  pvd.max_charset_list = 1;
  // Fixed-width fields: eight hex digits, eight characters of name, then the text serial padded to
  // 32. Serial 0x1234 without text gives "00001234KELFS   ".
  if (id.have_text)
    std::snprintf(buf, sizeof buf, "%08lX%-8.8s%-32s", static_cast<unsigned long>(id.serial), "KELFS   ", id.text);
  else
    std::snprintf(buf, sizeof buf, "%08lX%-8.8s", static_cast<unsigned long>(id.serial), "KELFS   ");
  set_dstring(pvd.volset_id, sizeof pvd.volset_id, buf);
  set_charspec(&pvd.desc_charset);
  set_charspec(&pvd.explanatory_charset);
  pvd.time = rec_time;
  mdcudfsr_make_regid(mnt, &pvd.app_id, REGID_APPLICATION);
  mdcudfsr_make_regid(mnt, &pvd.imp_id, REGID_IMPLEMENTATION);
  pvd.flags = 1;
}

// The logical volume identifier: the text serial, else "_" and the serial number.
void logical_volume_id(const RepairIdentity& id, uint8_t (&lvid)[128]) {
  if (id.have_text) {
    set_dstring(lvid, sizeof lvid, id.text);
    return;
  }
  char buf[160];
  // Padded to eight hex digits: serial 0x1A2B gives "_00001A2B".
  std::snprintf(buf, sizeof buf, "_%08lX", static_cast<unsigned long>(id.serial));
  set_dstring(lvid, sizeof lvid, buf);
}

// Carries the same volume identifier as the logical volume descriptor, inside the
// implementation-use area. mdcudfsr_build_vds_copy later refreshes both places together, so they
// must not drift apart.
void rebuild_iuvd(mdcudfsr_mount* mnt, const uint8_t (&lvid)[128]) {
  auto& iuvd = mnt->vds.iuvd;
  std::memset(&iuvd, 0, sizeof iuvd);
  iuvd.seq_num = 1;
  mdcudfsr_make_regid(mnt, &iuvd.imp_id, REGID_LV_INFO);
  logvol_info info{};
  set_charspec(&info.lvi_charset);
  std::memcpy(info.logvol_id, lvid, sizeof lvid);
  mdcudfsr_make_regid(mnt, &info.imp_id, REGID_IMPLEMENTATION);
  std::memcpy(iuvd.imp_use, &info, sizeof info);
}

// The partition from block 4096 up to the medium's reserved tail.
void rebuild_pd(mdcudfsr_mount* mnt) {
  auto& pd = mnt->vds.pd;
  std::memset(&pd, 0, sizeof pd);
  pd.seq_num = 2;
  pd.flags = 1;
  pd.part_num = 0;
  std::memcpy(pd.contents.id, "+NSR03", 6);
  pd.access_type = 0;
  pd.start_loc = 4096;
  // With 1,000,000 sectors and a tail of 1,000 this gives 994,904. The subtraction is unsigned, so
  // the medium must hold more than tail plus 4096 sectors. The result also becomes the unlinked
  // marker.
  pd.part_len = mnt->num_sectors - reserved_tail(mnt->medium_type) - 4096;
  mdcudfsr_make_regid(mnt, &pd.imp_id, REGID_IMPLEMENTATION);
}

// The metadata partition map (at the recorded metadata file when there is
// one) and one type-1 map per disc up to n.
void rebuild_maps(mdcudfsr_mount* mnt, uint32_t n) {
  auto& v = mnt->vds;
  auto& md = v.pmap.type2_metadata;
  std::memset(&md, 0, sizeof md);
  md.type = 2;
  md.len = 64;
  mdcudfsr_make_regid(mnt, &md.id, REGID_METADATA_PART);
  md.vol_seq_num = static_cast<uint16_t>(n + 1);
  md.part_num = 0;
  // Map locations count from the partition start at block 4096, and the mirror lies 16 blocks
  // after the file. A recorded block 4384 gives 288 and 304, the same as the defaults.
  // mdcudfsr_repair_vds replaces both with the unlinked marker at its end.
  md.file_loc = mnt->recorded_vuvi_fe_loc ? mnt->recorded_vuvi_fe_loc - 4096 : 288;
  md.mirror_file_loc = mnt->recorded_vuvi_fe_loc ? mnt->recorded_vuvi_fe_loc - 4080 : 304;
  // All ones means that there is no metadata bitmap file.
  md.bitmap_file_loc = 0xFFFFFFFFu;
  md.alloc_unit_size = 1;
  md.align_unit_size = 1;
  std::memset(v.pmap.type1, 0, sizeof v.pmap.type1);
  // Each map is type 1, 6 bytes long, for volume i + 1 and partition 0. For n = 2 the volumes are
  // 1, 2 and 3. The caller has already checked that n + 1 maps fit.
  for (uint32_t i = 0; i <= n; ++i) v.pmap.type1[i] = part_map_type1{1, 6, static_cast<uint16_t>(i + 1), 0};
  v.pmap.type1_count = n + 1;
}

void rebuild_lvd(mdcudfsr_mount* mnt, uint32_t n, const uint8_t (&lvid)[128]) {
  auto& lvd = mnt->vds.lvd;
  std::memset(&lvd, 0, sizeof lvd);
  lvd.seq_num = 3;
  set_charspec(&lvd.desc_charset);
  std::memcpy(lvd.logvol_id, lvid, sizeof lvid);
  lvd.lb_size = mnt->logical_sector_size;
  mdcudfsr_make_regid(mnt, &lvd.domain_id, REGID_DOMAIN);
  lvd.fsd_loc.len = 2 * mnt->logical_sector_size;
  // One metadata map plus n + 1 type-1 maps.
  lvd.n_pm = n + 2;
  // The table length in bytes: 64 for the metadata map and 6 for each type-1 map, so n = 2 gives
  // 64 + 18 = 82.
  lvd.mt_l = 6 * n + 70;
  mdcudfsr_make_regid(mnt, &lvd.imp_id, REGID_IMPLEMENTATION);
  lvd.integrity_seq_id.len = 0x10000;
  lvd.integrity_seq_id.loc = large_rub(mnt) ? 640 : 320;
  rebuild_maps(mnt, n);
}

// The five descriptors tagged at the rebuilt sequence's place, with their CRCs.
void tag_rebuilt_sequence(mdcudfsr_mount* mnt) {
  auto& v = mnt->vds;
  const uint32_t base = large_rub(mnt) ? UDF_REBUILD_VDS_LOC_F2 : UDF_REBUILD_VDS_LOC;
  mdcudfsr_init_udf_tag(mnt, &v.pvd.tag, TAG_ID_PVD, base);
  mdcudfsr_set_udf_tag_crc_and_checksum(&v.pvd, 512);
  mdcudfsr_init_udf_tag(mnt, &v.iuvd.tag, TAG_ID_IUVD, base + 1);
  mdcudfsr_set_udf_tag_crc_and_checksum(&v.iuvd, 512);
  mdcudfsr_init_udf_tag(mnt, &v.pd.tag, TAG_ID_PD, base + 2);
  mdcudfsr_set_udf_tag_crc_and_checksum(&v.pd, 512);
  mdcudfsr_init_udf_tag(mnt, &v.lvd.tag, TAG_ID_LVD, base + 3);
  // Only the fixed 440 bytes are covered, since the partition maps are kept apart in memory.
  // mdcudfsr_build_vds_copy computes a CRC that includes them for the medium.
  mdcudfsr_set_udf_tag_crc_and_checksum(&v.lvd, 440);
  mdcudfsr_init_udf_tag(mnt, &v.usd.tag, TAG_ID_USD, base + 4);
  mdcudfsr_set_udf_tag_crc_and_checksum(v.usd_block, 512);
}

}  // namespace

// Replaces the descriptors in memory and writes nothing to the medium. Everything that can fail
// comes first, so an error leaves the kept descriptors as they were. The partition descriptor has
// to be rebuilt before the end, where its length is used as the unlinked marker.
int mdcudfsr_repair_vds(mdcudfsr_mount* mnt, uint32_t* serial_unreadable, vfs_context_t ctx) {
  const uint32_t n = mnt->current_disc;
  // Disc n needs n + 1 type-1 maps, one for each disc from 0.
  if (n + 1 > MDCUDFSR_MAX_TYPE1_MAPS) {
    UDF_LOG(ERR, "last written slot %u has no partition map room.\n", n);
    return KEL_EINVAL;
  }
  RepairIdentity id;
  if (const int err = read_text_serial(mnt, serial_unreadable, ctx, id)) return err;
  if (const int err = read_serial_number(mnt, ctx, &id.serial)) return err;
  rebuild_pvd(mnt, n, id);
  uint8_t lvid[128];
  logical_volume_id(id, lvid);
  rebuild_iuvd(mnt, lvid);
  rebuild_pd(mnt);
  rebuild_lvd(mnt, n, lvid);
  auto& v = mnt->vds;
  // A zeroed block lists no unallocated extents.
  std::memset(v.usd_block, 0, sizeof v.usd_block);
  v.usd.seq_num = 4;
  tag_rebuilt_sequence(mnt);
  // The rebuilt sequence is unlinked from its metadata files.
  auto& md = v.pmap.type2_metadata;
  // Map and working locations get the marker together, so the link state agrees with itself until
  // real locations are set.
  md.file_loc = v.pd.part_len;
  md.mirror_file_loc = v.pd.part_len;
  mnt->metadata_file_loc = v.pd.part_len;
  mnt->metadata_mirror_loc = v.pd.part_len;
  return 0;
}

// ---------------------------------------------------------------- building a copy

void mdcudfsr_build_vds_copy(mdcudfsr_mount* mnt, uint8_t* dst, uint32_t loc, int soft_write_protect,
                             int refresh_ids) {
  // Lays out six descriptors, one per logical sector, tagged `loc` to `loc + 5`. Bytes between
  // descriptors are not cleared here although some fall under a CRC, so the caller hands in a
  // zeroed buffer.
  const uint32_t ss = mnt->logical_sector_size;
  auto& v = mnt->vds;
  // An empty label never overwrites the identifiers.
  const bool have_label = std::any_of(mnt->logvol_id, mnt->logvol_id + sizeof mnt->logvol_id,
                                      [](uint8_t b) { return b != 0; });
  // This changes the kept descriptors too, not just the copy being built, so later copies carry
  // the label without a refresh.
  if (refresh_ids && have_label) {
    std::memcpy(v.iuvd.imp_use + offsetof(logvol_info, logvol_id), mnt->logvol_id, sizeof mnt->logvol_id);
    std::memcpy(v.lvd.logvol_id, mnt->logvol_id, sizeof mnt->logvol_id);
  }
  // A local copy, so that the current disc's number goes to the medium while the kept descriptor
  // holds its own.
  pri_vol_desc pvd = v.pvd;
  pvd.vds_num = static_cast<uint16_t>(mnt->current_disc + 1);
  emit(mnt, dst, pvd, TAG_ID_PVD, loc, 512, mdcudfsr_swap_host2le_pri_vol_desc);
  emit(mnt, dst + ss, v.iuvd, TAG_ID_IUVD, loc + 1, 512, mdcudfsr_swap_host2le_imp_use_vol_desc);
  emit(mnt, dst + 2 * ss, v.pd, TAG_ID_PD, loc + 2, 512, mdcudfsr_swap_host2le_part_desc);

  // Logical volume descriptor with the metadata map and the type-1 maps.
  mdcudfsr_print_vds_link_status(mnt);
  v.pmap.type2_metadata.file_loc = mnt->metadata_file_loc;
  v.pmap.type2_metadata.mirror_file_loc = mnt->metadata_mirror_loc;
  // Disc 0 gives two maps: the metadata map and one type-1 map. The cap keeps the count to what
  // the type-1 table can hold, plus the metadata map.
  const uint32_t n_pm = std::min<uint32_t>(mnt->current_disc + 2, MDCUDFSR_MAX_TYPE1_MAPS + 1);
  uint8_t* s = dst + 3 * ss;
  // Built by hand rather than through emit, because the maps have to stand behind the descriptor
  // before the CRC is taken.
  logvol_desc lvd = v.lvd;
  lvd.n_pm = n_pm;
  lvd.mt_l = static_cast<uint32_t>(sizeof(part_map_metadata) + sizeof(part_map_type1) * (n_pm - 1));
  lvd.integrity_seq_id.len = 4 * ss;
  // Set in the local copy only; the kept descriptor still holds the state that
  // mdcudfsr_update_vds_link reads.
  lvd.domain_id.id_suffix[2] = soft_write_protect ? 2 : 0;
  mdcudfsr_init_udf_tag(mnt, &lvd.tag, TAG_ID_LVD, loc + 3);
  mdcudfsr_swap_host2le_logvol_desc(&lvd);
  std::memcpy(s, &lvd, sizeof lvd);
  part_map_metadata md = v.pmap.type2_metadata;
  mdcudfsr_swap_host2le_part_map_metadata(&md);
  std::memcpy(s + sizeof lvd, &md, sizeof md);
  for (uint32_t i = 0; i + 1 < n_pm; ++i) {
    // A slot beyond the kept table gets its own map.
    part_map_type1 m = i < v.pmap.type1_count ? v.pmap.type1[i]
                                               : part_map_type1{1, 6, static_cast<uint16_t>(i + 1), 0};
    mdcudfsr_swap_host2le_part_map_type1(&m);
    std::memcpy(s + sizeof lvd + sizeof md + i * sizeof m, &m, sizeof m);
  }
  // Descriptor, metadata map and type-1 maps: 440 + 64 + 6 * (n_pm - 1) = 498 + 6 * n_pm, which is
  // 510 for two maps.
  mdcudfsr_set_udf_tag_crc_and_checksum(s, 498 + 6 * n_pm);

  // Unallocated space descriptor, its count bounded to the block.
  uint8_t* u = dst + 4 * ss;
  std::memcpy(u, v.usd_block, std::min<uint32_t>(ss, UDF_USD_BLOCK_SIZE));
  auto* usd = reinterpret_cast<unalloc_space_desc*>(u);
  usd->num_alloc_desc = std::min(usd->num_alloc_desc, UDF_USD_MAX_EXTENTS);
  // The count is bounded and the length worked out while the descriptor is in host order; after
  // the swap the count could no longer be used directly. Three extents add 24 bytes to the fixed
  // part.
  const uint32_t usd_len = static_cast<uint32_t>(sizeof(unalloc_space_desc) + 8 * usd->num_alloc_desc);
  mdcudfsr_init_udf_tag(mnt, &usd->tag, TAG_ID_USD, loc + 4);
  mdcudfsr_swap_host2le_unalloc_space_desc(usd);
  mdcudfsr_set_udf_tag_crc_and_checksum(u, usd_len);

  // Terminating descriptor.
  desc_tag td;
  // Only the tag is stored; the rest of the 512 bytes under the CRC is whatever the buffer already
  // holds.
  mdcudfsr_init_udf_tag(mnt, &td, TAG_ID_TD, loc + 5);
  mdcudfsr_swap_host2le_desc_tag(&td);
  std::memcpy(dst + 5 * ss, &td, sizeof td);
  mdcudfsr_set_udf_tag_crc_and_checksum(dst + 5 * ss, 512);
}

// ---------------------------------------------------------------- flush

bool udf_vds::vds_already_written(mdcudfsr_mount* mnt, const uint8_t* image, uint32_t loc, uint32_t size,
                                  vfs_context_t ctx) {
  // The comparison with the medium is made in mode 2 only; in other modes the caller goes on to
  // write.
  if (mnt->desc_write_check_mode != 2) return false;
  uint32_t identical = 0;
  const int cerr = mdcudfsr_is_writing_descriptor_exist(mnt, image, loc, size / mnt->logical_block_size, &identical, ctx);
  if (cerr) {
    // A failed comparison counts as "not written", which costs at most a needless write.
    UDF_LOGM(WARN, KELC, "failed to compare buffer with status %d. do write", cerr);
    return false;
  }
  return identical != 0;
}

namespace {

// The two copies kept for the cache file: the first half of each; the
// cache file is dropped when there is no room for them.
void keep_vds_cache_image(mdcudfsr_mount* mnt, const uint8_t* image, uint32_t reserve_off, vfs_context_t ctx) {
  // A negative handle means there is no cache file to keep an image for.
  if (mnt->fsmanage_handle < 0) return;
  if (!mnt->vds_cache_image[0]) mnt->vds_cache_image[0] = zalloc(kUnit);
  if (mnt->vds_cache_image[0]) {
    // The main copy goes into the first half of the buffer and the reserve copy into the second.
    // The buffer is allocated once and reused by later flushes.
    std::memcpy(mnt->vds_cache_image[0], image, kUnit / 2);
    std::memcpy(mnt->vds_cache_image[0] + kUnit / 2, image + reserve_off, kUnit / 2);
  } else {
    udf_vds::drop_fsmanage_cache(mnt, ctx);
  }
}

}  // namespace

int udf_vds::write_copies_in_turn(mdcudfsr_mount* mnt, const SequenceCopy (&copy)[2], int first, bool verify,
                                  vfs_context_t ctx) {
  // vds_copy_unconfirmed is 0 when no copy is in doubt, else the copy's index plus 1. After a
  // failure on copy 1 it holds 2, so the next call starts with copy 1 again, whatever `first`
  // says, and leaves the good copy 0 alone until copy 1 is confirmed.
  const int start = mnt->vds_copy_unconfirmed ? static_cast<int>(mnt->vds_copy_unconfirmed) - 1 : first;
  for (const int i : {start, 1 - start}) {
    const SequenceCopy& c = copy[i];
    // Set before the write and cleared only after write, sync and any verify have succeeded. An
    // early return thus leaves the doubtful copy marked and the other one untouched.
    mnt->vds_copy_unconfirmed = static_cast<uint32_t>(i + 1);
    int err = write_on_last_written(mnt, c.data, c.loc, c.size, ctx, udf_log::KELC, "err=%d\n");
    if (!err) err = sync_last_written(mnt, ctx);
    if (!err && verify) err = verify_on_last_written(mnt, c.loc, c.size, ctx);
    if (err) return err;
    mnt->vds_copy_unconfirmed = 0;
  }
  return 0;
}

// Builds the main and reserve copies in one image and writes them to the last written disc.
// Returns 0 both when they were written and when the medium already held them; `*skipped` is set
// to 1 only in the second case and otherwise left alone, so the caller clears it first.
int mdcudfsr_flush_vds(mdcudfsr_mount* mnt, uint32_t* skipped, vfs_context_t ctx, int soft_write_protect) {
  if (const int lerr = udf_vds::check_vds_layout(mnt, ctx)) return lerr;
  const uint32_t size = large_rub(mnt) ? kVdsImageLarge : kUnit;
  // Distance between the copies in bytes. With 4096-byte sectors, 16 sectors are 64 KiB and 128
  // are 512 KiB. The single write further down puts the whole image at `h`, so it counts on `r`
  // lying exactly this far behind.
  const uint32_t reserve_off = (large_rub(mnt) ? 128u : 16u) * mnt->logical_sector_size;
  std::unique_ptr<uint8_t, void (*)(void*)> image(zalloc(size), zfree);
  if (!image) {
    UDF_LOGM(ERR, KELC, "can't allocate buf.\n");
    return KEL_ENOMEM;
  }
  const uint32_t h = mnt->avdp.main_vds_ex.loc;
  const uint32_t r = mnt->avdp.reserve_vds_ex.loc;
  // After a rollback request or a repair the kept identifiers are replaced by the mount's label.
  const int refresh = (mnt->mount_ext_flags & MNT_EXT_ROLLBACK_REQUESTED) || mnt->vds_repaired;
  mdcudfsr_build_vds_copy(mnt, image.get(), h, soft_write_protect, refresh);
  mdcudfsr_build_vds_copy(mnt, image.get() + reserve_off, r, soft_write_protect, refresh);
  if (udf_vds::vds_already_written(mnt, image.get(), h, size, ctx)) {
    UDF_LOG(WARN, "flush vds skip \n");
    if (skipped) *skipped = 1;
    return 0;
  }
  // Taken before the write, so the kept image shows what is about to go out even if the write then
  // fails.
  keep_vds_cache_image(mnt, image.get(), reserve_off, ctx);
  // A failed sync loses what the drive's cache holds: copies in write units
  // of their own are written in turn, so that one write cannot lose both.
  // Copies sharing a unit are written together (a torn pair is rebuilt at
  // mount).
  if (reserve_off % kUnit == 0)
    return udf_vds::write_copies_in_turn(
        mnt, {{image.get(), h, reserve_off}, {image.get() + reserve_off, r, size - reserve_off}}, 0, true, ctx);
  // Both copies go out in one write, then the sync empties the drive's cache, and the verify comes
  // last so that it checks data already synced.
  if (const int err = write_on_last_written(mnt, image.get(), h, size, ctx, udf_log::KELC, "err=%d\n")) return err;
  if (const int err = sync_last_written(mnt, ctx)) return err;
  return verify_on_last_written(mnt, h, size, ctx);
}

// ---------------------------------------------------------------- link state

void mdcudfsr_print_vds_link_status(mdcudfsr_mount* mnt) {
  // Compares the map as last built with the working locations and logs a change of state; it
  // alters nothing. A side counts as unlinked only when both file and mirror carry the marker.
  const auto& md = mnt->vds.pmap.type2_metadata;
  const bool map_unlinked = is_unlinked_marker(mnt, md.file_loc) && is_unlinked_marker(mnt, md.mirror_file_loc);
  const bool work_unlinked =
      is_unlinked_marker(mnt, mnt->metadata_file_loc) && is_unlinked_marker(mnt, mnt->metadata_mirror_loc);
  if (map_unlinked && !work_unlinked)
    UDF_LOGM(WARN, KELC, "Link VDS Metadata File Location=0x%08x\n", mnt->metadata_file_loc);
  else if (!map_unlinked && work_unlinked)
    UDF_LOGM(WARN, KELC, "Unlink VDS\n");
}

// Records the metadata file's location in the cartridge memory, then flushes the descriptor
// sequence with real locations (`link` set) or with the marker. `*record_failed` separates the two
// kinds of error: true means the record could not be read or written and the sequence was not
// touched.
int mdcudfsr_update_vds_link(mdcudfsr_mount* mnt, vfs_context_t ctx, int link, bool* record_failed) {
  const uint32_t saved_file = mnt->metadata_file_loc;
  const uint32_t saved_mirror = mnt->metadata_mirror_loc;
  auto& md = mnt->vds.pmap.type2_metadata;
  auto& usb = mnt->vds.pd.phd.unalloc_space_bitmap;
  const uint32_t saved_bitmap = md.bitmap_file_loc;
  const uint32_t saved_usb = usb.pos;

  if (record_failed) *record_failed = false;
  uint8_t record[MDCUDFSR_ATTRIBUTE_RECORD_SIZE] = {};
  int err = mdcudfsr_read_attribute(mnt, record, sizeof record, 1, 0, ctx, 1);
  if (err) {
    UDF_LOGM(ERR, KELC, "Read Attribute is failed err:%d\n", err);
    if (record_failed) *record_failed = true;
    return err;
  }
  // Encoded from the saved location, so the cartridge memory keeps the real place even while the
  // sequence on the medium is being unlinked.
  const uint32_t vuvi = mdcudfsr_vuvi_encode(mnt->current_disc, saved_file);
  uint32_t stored;
  std::memcpy(&stored, record + kAttributeVuviOffset, sizeof stored);
  // The update mask is raised only when the value changes, but the record is written back in
  // either case.
  if (stored != vuvi) {
    std::memcpy(record + kAttributeVuviOffset, &vuvi, sizeof vuvi);
    mnt->attr_update_mask |= ATTRIBUTE_UPDATE_1500H;
  }
  // A failed write of the record is left to the caller: it protects nothing.
  err = mdcudfsr_write_attribute(mnt, record, sizeof record, 1, ctx, MDCUDFSR_CM_FAILURE_TO_CALLER);
  if (err) {
    UDF_LOGM(ERR, KELC, "Write Attribute is failed err:%d\n", err);
    if (record_failed) *record_failed = true;
    return err;
  }
  const uint32_t marker = mnt->vds.pd.part_len;
  // The flush takes its locations from the mount, so the marker is put there for the duration of
  // the flush. Rewritable media also carry the marker in both bitmap locations.
  if (!link) {
    mnt->metadata_file_loc = marker;
    mnt->metadata_mirror_loc = marker;
    if (mnt->is_rewritable) {
      md.bitmap_file_loc = marker;
      usb.pos = marker;
    }
  }
  // The soft write-protect state of the volume stays as it is.
  const int soft = (mnt->vds.lvd.domain_id.id_suffix[2] & 2) ? 1 : 0;
  // One first try plus kMaxWriteRetry repeats; a limit of 3 would mean four attempts. Where the
  // copies are written in turn, each repeat begins with the copy left in doubt.
  for (uint32_t attempt = 0; attempt <= kMaxWriteRetry; ++attempt) {
    uint32_t skipped = 0;
    err = mnt->is_rewritable ? mdcudfsr_flush_vds_re(mnt, &skipped, ctx, soft) : mdcudfsr_flush_vds(mnt, &skipped, ctx, soft);
    if (!err) break;
    UDF_LOGM(WARN, KELC, "failed to flush vds.. %d \n", err);
  }
  // Restored whether or not the flush succeeded, because the mount goes on using the real
  // locations. The file and mirror entries of the map keep the marker, which lets the next build
  // notice and log the change to linked.
  if (!link) {
    mnt->metadata_file_loc = saved_file;
    mnt->metadata_mirror_loc = saved_mirror;
    if (mnt->is_rewritable) {
      md.bitmap_file_loc = saved_bitmap;
      usb.pos = saved_usb;
    }
  }
  if (err) {
    UDF_LOG(WARN, "failed to write vds with status %d. \n", err);
    return err;
  }
  return 0;
}

// Call this with the working locations already at their real values, since they are written out as
// they stand.
int mdcudfsr_link_vds(mdcudfsr_mount* mnt, vfs_context_t ctx, bool* record_failed) {
  return mdcudfsr_update_vds_link(mnt, ctx, 1, record_failed);
}
int mdcudfsr_unlink_vds(mdcudfsr_mount* mnt, vfs_context_t ctx) { return mdcudfsr_update_vds_link(mnt, ctx, 0); }

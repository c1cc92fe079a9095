// Initial UDF volumes of write-once and rewritable media: one section of the
// volume at a time, built into the caller's write buffer.
#include "cm_data_internal.h"
#include "drive/scsi_service_re.h"
#include "drive/scsi_service_wo.h"

#include "udf/udf_regid.h"

#include <bit>
#include <cstdio>
#include <string>

using namespace drvlog;

// The builders below assign 16- and 32-bit values straight through struct pointers laid over the
// sector buffer, without the put_le helpers, so a big-endian build has to stop here instead of
// recording swapped fields.
static_assert(std::endian::native == std::endian::little,
              "the descriptors are filled in host order, which must be the medium's");

namespace {

constexpr std::uint32_t kSector = 2048;

// Everything a section needs besides its own position.
struct VolumeContext {
  bool rewritable = false;
  // Counted from 0, while the disc records slot + 1 as the volume sequence number. It also sets
  // how many partition maps lvd writes and how many table entries lvid writes.
  std::uint8_t slot = 0;
  std::uint16_t tag_serial = 0;
  // Passed to make_reg_id for every identifier. Byte 0 is the storage's volume type setting, or 0
  // when that is unavailable; byte 1 is 1 for write-once and 0 for rewritable volumes.
  char regctx[2] = {0, 0};
  timestamp rec{};
  std::uint8_t lvid[128] = {};     // logical volume identifier (dstring)
  std::uint8_t volset[128] = {};   // volume set identifier (dstring)
  // Length in blocks of the partition that starts at LSN 4096. pd and lvid both record it, so the
  // two descriptors agree.
  std::uint32_t part_len = 0;
};

// Fills the identifying part of a tag and leaves checksum and CRC to finish, which has to run
// after the last body field is set. The location is counted in the space the descriptor lives in:
// a disc LSN for volume descriptors, a block of the partition for the metadata file entries, a
// block of the metadata partition for the file set and root directory.
void set_tag(void* d, std::uint16_t id, std::uint32_t loc, std::uint16_t serial) {
  auto* t = static_cast<desc_tag*>(d);
  t->id = id;
  t->descriptor_ver = 3;
  t->serial_num = serial;
  t->tag_loc = loc;
}

// The length counts the descriptor from the first byte of its tag. For usd that is 24: a 16-byte
// tag plus two 4-byte fields.
void finish(void* d, std::uint16_t length) { scsi_service_cm::CalcDescriptorCRCAndChecksum(d, length); }

void osta_charspec(charspec* c) {
  c->type = 0;
  std::memset(c->inf, 0, sizeof(c->inf));
  std::memcpy(c->inf, "OSTA Compressed Unicode", 23);
}

// dstring of 8-bit characters: compression 8, text, used length in the last byte.
void dstring(std::uint8_t* field, std::size_t size, const char* text, std::size_t len) {
  std::memset(field, 0, size);
  // Two bytes of the field are spoken for, the compression code in front and the length at the
  // end, so a 32-byte field takes at most 30 characters. Longer text is cut without an error.
  if (len > size - 2) len = size - 2;
  field[0] = 8;
  std::memcpy(field + 1, text, len);
  // The length includes the compression byte: "KELFS" has 5 characters and records 6.
  field[size - 1] = static_cast<std::uint8_t>(len + 1);
}

void reg(const VolumeContext& v, regid* out, int kind, int key) { make_reg_id(v.regctx, out, kind, key); }

void vrs(std::uint8_t* b) {
  const char* ids[3] = {"BEA01", "NSR03", "TEA01"};
  for (int i = 0; i < 3; ++i) {
    // The three recognition descriptors sit one 2048-byte sector apart from byte 32768, which is
    // sector 16 when the buffer stands for the start of the disc.
    std::uint8_t* p = b + 0x8000 + 0x800 * i;
    p[0] = 0;
    std::memcpy(p + 1, ids[i], 5);
    p[6] = 1;
  }
}

void avdp(const VolumeContext& v, std::uint8_t* p, std::uint32_t loc, std::uint32_t main, std::uint32_t reserve) {
  auto* a = reinterpret_cast<anchor_vdp*>(p);
  set_tag(a, TAG_ID_AVDP, loc, v.tag_serial);
  // Both extents are 0x8000 bytes, or 16 blocks. sequence fills the first six, and the others stay
  // as the buffer was.
  a->main_vds_ex = {0x8000, main};
  a->reserve_vds_ex = {0x8000, reserve};
  finish(a, 512);
}

void pvd(const VolumeContext& v, std::uint8_t* p, std::uint32_t loc) {
  auto* d = reinterpret_cast<pri_vol_desc*>(p);
  set_tag(d, TAG_ID_PVD, loc, v.tag_serial);
  d->seq_num = 0;
  d->pdv_num = 0;
  char name[16];
  // Slot 0 gives "KELFS VOL01". Even slot 255 needs only 12 characters and the terminator, so the
  // 16-byte buffer never truncates and n is the true text length.
  const int n = std::snprintf(name, sizeof(name), "%s%02d", "KELFS VOL", v.slot + 1);
  dstring(d->vol_id, sizeof(d->vol_id), name, static_cast<std::size_t>(n));
  d->vds_num = static_cast<std::uint16_t>(v.slot + 1);
  d->max_vol_seq = 0;
  d->ichg_lvl = 3;
  d->max_ichg_lvl = 3;
  d->charset_list = 1;
  d->max_charset_list = 1;
  std::memcpy(d->volset_id, v.volset, sizeof(d->volset_id));
  osta_charspec(&d->desc_charset);
  osta_charspec(&d->explanatory_charset);
  reg(v, &d->app_id, REGKIND_PLAIN, 1);
  d->time = v.rec;
  reg(v, &d->imp_id, REGKIND_IMPLEMENTATION, 1);
  d->prev_vds_lov = 0;
  d->flags = 1;
  finish(d, 512);
}

void iuvd(const VolumeContext& v, std::uint8_t* p, std::uint32_t loc) {
  auto* d = reinterpret_cast<imp_use_vol_desc*>(p);
  set_tag(d, TAG_ID_IUVD, loc, v.tag_serial);
  d->seq_num = 1;
  reg(v, &d->imp_id, REGKIND_UDF, 4);
  auto* info = reinterpret_cast<logvol_info*>(d->imp_use);
  osta_charspec(&info->lvi_charset);
  // The same identifier goes into the logical volume descriptor and the file set descriptor. All
  // three copy v.lvid, so change it in the context and not in one builder.
  std::memcpy(info->logvol_id, v.lvid, 128);
  reg(v, &info->imp_id, REGKIND_IMPLEMENTATION, 4);
  finish(d, 512);
}

void pd(const VolumeContext& v, std::uint8_t* p, std::uint32_t loc) {
  auto* d = reinterpret_cast<part_desc*>(p);
  set_tag(d, TAG_ID_PD, loc, v.tag_serial);
  d->seq_num = 2;
  d->flags = 1;
  d->part_num = 0;
  reg(v, &d->contents, REGKIND_PLAIN, 5);
  // Access type 4 means overwritable. Write-once media record 0, which UDF 2.60 uses for
  // pseudo-overwritable partitions.
  d->access_type = v.rewritable ? 4 : 0;
  // This start is the 4096 that the section builders subtract to turn an LSN into a partition
  // block; moving it means changing those subtractions and both partition length calculations too.
  d->start_loc = 4096;
  d->part_len = v.part_len;
  reg(v, &d->imp_id, REGKIND_IMPLEMENTATION, 5);
  finish(d, 512);
}

// meta and mirror are partition-relative blocks of the two metadata file entries, whereas loc and
// integrity are disc LSNs.
void lvd(const VolumeContext& v, std::uint8_t* p, std::uint32_t loc, std::uint32_t meta, std::uint32_t mirror,
         std::uint32_t integrity) {
  auto* d = reinterpret_cast<logvol_desc*>(p);
  set_tag(d, TAG_ID_LVD, loc, v.tag_serial);
  d->seq_num = 3;
  osta_charspec(&d->desc_charset);
  std::memcpy(d->logvol_id, v.lvid, 128);
  d->lb_size = kSector;
  reg(v, &d->domain_id, REGKIND_DOMAIN, 6);
  d->fsd_loc.len = 4096;
  // Block 0 of partition reference 0. References count the maps below in order, so the metadata
  // map has to stay first for this to reach the file set descriptor; the 4096 bytes cover that
  // descriptor and its terminator.
  d->fsd_loc.loc = {0, 0};
  // One 64-byte metadata map and slot + 1 maps of 6 bytes each. Slot 0 gives 70 bytes and 2 maps,
  // slot 2 gives 82 bytes and 4 maps.
  d->mt_l = 70u + 6u * v.slot;
  d->n_pm = v.slot + 2u;
  reg(v, &d->imp_id, REGKIND_IMPLEMENTATION, 6);
  d->integrity_seq_id = {0x10000, integrity};
  auto* m = reinterpret_cast<part_map_metadata*>(p + sizeof(logvol_desc));
  m->type = 2;
  m->len = 64;
  reg(v, &m->id, REGKIND_UDF, 6);
  m->vol_seq_num = static_cast<std::uint16_t>(v.slot + 1);
  m->part_num = 0;
  m->file_loc = meta;
  m->mirror_file_loc = mirror;
  // No metadata bitmap file on either medium class: recorded as FFFFFFFFh
  // (UDF 2.50 2.2.10); 0 would name a real block of the metadata partition.
  m->bitmap_file_loc = 0xFFFFFFFFu;
  m->alloc_unit_size = 1;
  m->align_unit_size = 1;
  // Flag bit 0 would declare a duplicated metadata extent. It stays clear because metadata_fes
  // points the main and the mirror entry at the same extent.
  m->flags = 0;
  auto* t1 = reinterpret_cast<part_map_type1*>(p + sizeof(logvol_desc) + sizeof(part_map_metadata));
  // One map for each volume up to and including this one, so a volume in slot 2 lists volumes 1, 2
  // and 3, each with its partition 0.
  for (int i = 0; i <= v.slot; ++i) {
    t1[i].type = 1;
    t1[i].len = 6;
    t1[i].vol_seq_num = static_cast<std::uint16_t>(i + 1);
    t1[i].part_num = 0;
  }
  // The CRC has to reach the end of the last map: 440 bytes of fixed part, 64 of metadata map and
  // 6 * (slot + 1), which is 510 for slot 0.
  finish(d, static_cast<std::uint16_t>(510 + 6 * v.slot));
}

void usd(const VolumeContext& v, std::uint8_t* p, std::uint32_t loc) {
  auto* d = reinterpret_cast<unalloc_space_desc*>(p);
  set_tag(d, TAG_ID_USD, loc, v.tag_serial);
  d->seq_num = 4;
  d->num_alloc_desc = 0;
  finish(d, 24);
}

// Terminates three kinds of run: the volume descriptor sequence, the integrity sequence and the
// file set descriptor sequence. The caller gives the location in the matching address space.
void td(const VolumeContext& v, std::uint8_t* p, std::uint32_t loc) {
  set_tag(p, TAG_ID_TD, loc, v.tag_serial);
  finish(p, 512);
}

// The six descriptors of one volume descriptor sequence, 2048 bytes apart.
void sequence(const VolumeContext& v, std::uint8_t* p, std::uint32_t first, std::uint32_t meta,
              std::uint32_t mirror, std::uint32_t integrity) {
  // Each descriptor takes one block, so the buffer offset and the tag location have to advance
  // together: 0x800 bytes for every LSN.
  pvd(v, p, first);
  iuvd(v, p + 0x800, first + 1);
  pd(v, p + 0x1000, first + 2);
  lvd(v, p + 0x1800, first + 3, meta, mirror, integrity);
  usd(v, p + 0x2000, first + 4);
  td(v, p + 0x2800, first + 5);
}

void lvid(const VolumeContext& v, std::uint8_t* p, std::uint32_t loc, bool open, std::uint32_t next_uid) {
  auto* d = reinterpret_cast<logvol_integrity_desc*>(p);
  // Has to equal the map count lvd records, since the tables below hold one entry for each
  // partition map in the same order.
  const std::uint32_t n = v.slot + 2u;
  set_tag(d, TAG_ID_LVID, loc, v.tag_serial);
  d->recording_date_time = v.rec;
  d->integrity_type = open ? 0 : 1;
  d->next_integrity_ext = {0, 0};
  // A caller passing 0 has no next unique ID of its own, and 28 is recorded in its place.
  d->unique_id = next_uid ? next_uid : 28;
  d->num_partitions = n;
  d->length_imp_use = 46;
  auto* tables = reinterpret_cast<std::uint32_t*>(p + sizeof(logvol_integrity_desc));
  // The free space table comes first, and FFFFFFFFh marks each amount as not specified.
  for (std::uint32_t i = 0; i < n; ++i) tables[i] = 0xFFFFFFFFu;
  // The size table follows the free space table. Its first entry is the metadata partition, 32
  // blocks or 64 KiB, matching the length in metadata_fe; the others take the partition length.
  // Slot 0 thus yields two unspecified entries, then 32, then part_len.
  tables[n] = 32;
  for (std::uint32_t i = 1; i < n; ++i) tables[n + i] = v.part_len;
  // Implementation use begins behind both tables, 4 bytes per partition in each, hence 8 * n.
  auto* iu = reinterpret_cast<imp_use_logvol_integrity_desc*>(p + sizeof(logvol_integrity_desc) + 8 * n);
  reg(v, &iu->imp_use_id, REGKIND_IMPLEMENTATION, 9);
  iu->num_files = 0;
  // The root directory counts as the one directory of an otherwise empty volume.
  iu->num_dirs = 1;
  iu->min_udf_read_rev = 0x0250;
  iu->min_udf_write_rev = v.rewritable ? 0x0250 : 0x0260;
  iu->max_udf_write_rev = v.rewritable ? 0x0250 : 0x0260;
  // 80 bytes of fixed part, 8 * n of tables and 46 of implementation use; slot 0 has n = 2 and
  // gives 142.
  finish(d, static_cast<std::uint16_t>(126 + 8 * n));
}

// File set descriptor, terminating descriptor and root directory at
// metadata blocks 0, 1 and 2.
void metadata_extent(const VolumeContext& v, std::uint8_t* b) {
  auto* f = reinterpret_cast<fileset_desc*>(b);
  // Tag locations in this extent are metadata partition blocks 0, 1 and 2, not LSNs, so the
  // contents do not depend on where on the disc the extent is written.
  set_tag(f, TAG_ID_FSD, 0, v.tag_serial);
  f->time = v.rec;
  f->ichg_lvl = 3;
  f->max_ichg_lvl = 3;
  f->charset_list = 1;
  f->max_charset_list = 1;
  osta_charspec(&f->logvol_id_charset);
  std::memcpy(f->logvol_id, v.lvid, 128);
  osta_charspec(&f->fileset_charset);
  dstring(f->fileset_id, sizeof(f->fileset_id), "KELFS", 5);
  f->rootdir_icb.len = kSector;
  f->rootdir_icb.loc = {2, 0};
  reg(v, &f->domain_id, REGKIND_DOMAIN, 256);
  finish(f, 512);

  td(v, b + 0x800, 1);

  std::uint8_t* r = b + 0x1000;
  auto* e = reinterpret_cast<extended_file_entry*>(r);
  set_tag(e, TAG_ID_EFE, 2, v.tag_serial);
  e->icbtag.strat_type = 4;
  e->icbtag.max_num_entries = 1;
  e->icbtag.file_type = 4;
  // The value 3 says the directory data is embedded in the entry itself. That is why no blocks are
  // recorded and the 40 bytes of information equal the length of the allocation descriptor area.
  e->icbtag.flags = 3;
  e->uid = 0xFFFFFFFFu;
  e->gid = 0xFFFFFFFFu;
  e->perm = 0x7FFF;
  e->link_cnt = 1;
  e->inf_len = 40;
  e->object_size = 40;
  e->logblks_rec = 0;
  e->atime = e->mtime = e->ctime = e->attrtime = v.rec;
  e->ckpoint = 1;
  reg(v, &e->imp_id, REGKIND_IMPLEMENTATION, 266);
  e->unique_id = 0;
  e->l_ea = 0;
  e->l_ad = 40;
  auto* fid = reinterpret_cast<fileid_desc*>(r + sizeof(extended_file_entry));
  set_tag(fid, TAG_ID_FID, 2, v.tag_serial);
  fid->file_num = 1;
  // Bits 1 and 3: a directory that is the parent entry. It has no name, and its ICB leads back to
  // block 2 because the root is its own parent.
  fid->file_char = 0x0A;
  fid->l_fi = 0;
  fid->icb.len = kSector;
  fid->icb.loc = {2, 0};
  fid->l_iu = 0;
  // The identifier has to be finished before the entry around it, as the entry's CRC also covers
  // these 40 embedded bytes, 216 + 40 = 256. In the other order the entry's CRC would be stale.
  finish(fid, 40);
  finish(e, 256);
}

// Metadata file entry (file type 250) or its mirror (251).
void metadata_fe(const VolumeContext& v, std::uint8_t* p, std::uint32_t loc, std::uint8_t type,
                 std::uint32_t extent_pos) {
  auto* e = reinterpret_cast<extended_file_entry*>(p);
  set_tag(e, TAG_ID_EFE, loc, v.tag_serial);
  e->icbtag.strat_type = 4;
  e->icbtag.max_num_entries = 1;
  e->icbtag.file_type = type;
  e->icbtag.flags = 0;
  e->uid = 0xFFFFFFFFu;
  e->gid = 0xFFFFFFFFu;
  e->perm = 0x7FFF;
  e->link_cnt = 0;
  e->inf_len = 65536;
  e->object_size = 65536;
  // 65536 bytes in blocks of 2048. This count, the two lengths above and the allocation descriptor
  // below describe the same extent and have to change together.
  e->logblks_rec = 32;
  e->atime = e->mtime = e->ctime = e->attrtime = v.rec;
  e->ckpoint = 1;
  reg(v, &e->imp_id, REGKIND_IMPLEMENTATION, 266);
  e->l_ad = 8;
  auto* ad = reinterpret_cast<short_ad*>(p + sizeof(extended_file_entry));
  ad->len = 65536;
  // Relative to the partition start, like every short allocation descriptor, not an LSN.
  ad->pos = extent_pos;
  finish(e, 224);
}

timestamp record_time(const setup_buffer_info_t& s) {
  timestamp t{};
  t.type_tz = s.type_and_timezone;
  t.year = static_cast<std::uint16_t>(s.year);
  t.month = s.month;
  t.day = s.day;
  t.hour = s.hour;
  t.minute = s.minute;
  t.second = s.second;
  t.centisec = s.centiseconds;
  t.hund_usec = s.hundreds_of_microseconds;
  t.usec = s.microseconds;
  return t;
}

std::uint32_t record_packed(const setup_buffer_info_t& s) {
  return media::packed_time(s.year, s.month, s.day, s.hour, s.minute, s.second);
}

// Trailing blanks and NULs removed; empty when the serial is empty.
std::string trimmed_serial(const char (&serial)[32]) {
  // The array may be full with no NUL, so the scan stops at 32. Text after the first NUL is
  // dropped before the blanks are trimmed.
  std::size_t n = 0;
  while (n < 32 && serial[n] != '\0') ++n;
  while (n > 0 && (serial[n - 1] == ' ' || serial[n - 1] == '\0')) --n;
  return std::string(serial, n);
}

void logical_volume_id(VolumeContext& v, const std::string& trimmed, std::uint32_t packed) {
  // A serial made of blanks alone trims to nothing and also takes the time-based name, an
  // underscore and eight hex digits: 0x5A21 becomes "_00005A21".
  if (!trimmed.empty()) {
    dstring(v.lvid, sizeof(v.lvid), trimmed.data(), trimmed.size());
  } else {
    char text[16];
    const int n = std::snprintf(text, sizeof(text), "_%08lX", static_cast<unsigned long>(packed));
    dstring(v.lvid, sizeof(v.lvid), text, static_cast<std::size_t>(n));
  }
}

void volume_set_id(VolumeContext& v, bool stride, const char (&serial)[32], const char (&stamp)[8],
                   std::uint32_t volume_set_number, std::uint32_t packed) {
  // One byte longer than the sources, which need not end in NUL, so that the %s conversions below
  // always find a terminator.
  char ser[33] = {};
  std::memcpy(ser, serial, 32);
  char st[9] = {};
  std::memcpy(st, stamp, 8);
  const bool present = serial[0] != '\0';
  char text[128] = {};
  int n;
  // Without stride the text starts with the packed time in hex: 0x1234 and no serial give
  // "00001234KELFS   ". With stride it starts with the volume set number, or with the format
  // timestamp when that number is 0. A serial is right-aligned in 32 columns, for 48 characters in
  // all.
  if (!stride) {
    n = present ? std::snprintf(text, sizeof(text), "%08lX%-8.8s%32s", static_cast<unsigned long>(packed), "KELFS   ", ser)
                : std::snprintf(text, sizeof(text), "%08lX%-8.8s", static_cast<unsigned long>(packed), "KELFS   ");
  } else if (present) {
    n = volume_set_number
            ? std::snprintf(text, sizeof(text), "%08lX%-8.8s%32s", static_cast<unsigned long>(volume_set_number),
                            "KELFS   ", ser)
            : std::snprintf(text, sizeof(text), "%-8.8s%-8.8s%32s", st, "KELFS   ", ser);
  } else {
    // With no serial the volume set number is not used, even when it is nonzero.
    n = std::snprintf(text, sizeof(text), "%-8.8s%-8.8s", st, "KELFS   ");
  }
  dstring(v.volset, sizeof(v.volset), text, static_cast<std::size_t>(n));
}

// The metadata file's entry and its mirror's, in the two halves of the unit.
void metadata_fes(const VolumeContext& v, const setup_buffer_info_t& s) {
  // Subtracting 4096 gives partition blocks, so both LSNs have to be at least 4096 or the unsigned
  // result wraps. The mirror lies 0x8000 bytes or 16 blocks further, hence 4080: buffer LSN 4384
  // gives 288 and 304.
  metadata_fe(v, s.buffer, s.buffer_lsn - 4096, 0xFA, s.metadata_content_lsn - 4096);
  metadata_fe(v, s.buffer + 0x8000, s.buffer_lsn - 4080, 0xFB, s.metadata_content_lsn - 4096);
}

// The integrity sequence at `loc`: the descriptor and its terminator.
void integrity_sequence(const VolumeContext& v, std::uint8_t* b, std::uint32_t loc, Boolean openIntegrity,
                        UInt32 nextUniqueId) {
  lvid(v, b, loc, openIntegrity, nextUniqueId);
  td(v, b + 0x800, loc + 1);
}

// Whether the set-up record's buffer holds its write-once section: 64 KiB,
// more for the sequences and the last anchor with the large recording unit.
// A section that would not fit is never written past the caller's buffer.
bool write_once_buffer_holds(const setup_buffer_info_t& s, bool large_rub) {
  std::uint32_t need = 0x10000u;
  // The reserve sequence starts at 0x40000 and its six blocks take 0x3000 more.
  if (large_rub && s.type == wo_section::kSequences) need = 0x43000u;
  // The anchor occupies the last 2048 bytes of a 256 KiB piece, from 0x3F800 up to 0x40000.
  if (large_rub && s.type == wo_section::kLastAnchor) need = 0x40000u;
  if (s.buffer_size >= 65536 && s.buffer_size >= need) return true;
  DRV_LOG(ERR_, "fail BufferSize 0x%x\n", s.buffer_size);
  return false;
}

// One section of a write-once volume (wo_section) into the set-up record's
// buffer; the padding sections are the zeros the buffer already holds.
void write_once_section(const VolumeContext& v, const setup_buffer_info_t& s, std::uint8_t medium_type,
                        UInt32 metadataLsn, Boolean openIntegrity, UInt32 nextUniqueId) {
  const media::DescriptorAreas at = media::descriptor_areas(medium_type);
  const bool large_rub = medium::large_rub(medium_type);
  std::uint8_t* b = s.buffer;
  switch (s.type) {
    case wo_section::kRecognition:
      vrs(b);
      break;
    case wo_section::kFirstAnchor:
      avdp(v, b, 256, at.main, at.reserve);
      break;
    case wo_section::kMetadataContent:
      metadata_extent(v, b);
      break;
    case wo_section::kMetadataEntries:
      metadata_fes(v, s);
      break;
    case wo_section::kSequences: {
      // The partition blocks of the metadata file entry and its mirror, 16 blocks apart. An LSN of
      // 0 selects 288 and 304, the same blocks that LSN 4384 gives.
      const std::uint32_t m1 = metadataLsn ? metadataLsn - 4096 : 288;
      const std::uint32_t m2 = metadataLsn ? metadataLsn - 4080 : 304;
      const std::uint32_t r1 = metadataLsn ? m1 : at.main;
      const std::uint32_t r2 = metadataLsn ? m2 : at.reserve;
      sequence(v, b, at.main, m1, m2, at.integrity);
      // The offset is the distance between the two areas: 512 - 384 = 128 blocks is 0x40000 bytes,
      // 304 - 288 = 16 blocks is 0x8000. It has to follow any change in descriptor_areas.
      sequence(v, b + (large_rub ? 0x40000 : 0x8000), at.reserve, r1, r2, at.integrity);
      break;
    }
    case wo_section::kIntegrity:
      integrity_sequence(v, b, at.integrity, openIntegrity, nextUniqueId);
      break;
    case wo_section::kLastAnchor:
      // The block count is the disc's total here, so the last LSN is one less. The anchor goes
      // into the last sector of a 128-block or 32-block piece.
      avdp(v, b + (large_rub ? 0x3F800 : 0xF800), s.block_count - 1, at.main, at.reserve);
      break;
    default:
      break;
  }
}

// One section of a rewritable volume (re_section) into the set-up record's
// buffer; the record's block count is the disc's last block.
void rewritable_section(const VolumeContext& v, const setup_buffer_info_t& s, UInt32 metadataLsn,
                        Boolean openIntegrity, UInt32 nextUniqueId) {
  const std::uint32_t last_block = s.block_count;
  // The closing section is 32 blocks long and ends on the last block. With last block 10000 the
  // reserve sequence starts at 9969, and the anchor at offset 0xF800, block 31 of the section,
  // lands on 10000.
  const std::uint32_t reserve_lsn = last_block - 31;
  const std::uint32_t m1 = metadataLsn ? metadataLsn - 4096 : 288;
  const std::uint32_t m2 = metadataLsn ? metadataLsn - 4080 : 304;
  std::uint8_t* b = s.buffer;
  switch (s.type) {
    case re_section::kMetadataContent:
      metadata_extent(v, b);
      break;
    case re_section::kMetadataEntries:
      metadata_fes(v, s);
      break;
    case re_section::kIntegrity:
      integrity_sequence(v, b, 320, openIntegrity, nextUniqueId);
      break;
    case re_section::kReserveAndLastAnchor:
      sequence(v, b, reserve_lsn, m1, m2, 320);
      avdp(v, b + 0xF800, last_block, 272, reserve_lsn);
      break;
    case re_section::kFirstAnchorAndMain:
      avdp(v, b, 256, 272, reserve_lsn);
      // The buffer starts at LSN 256, so 0x8000 bytes or 16 blocks further is LSN 272, the main
      // sequence address both anchors record.
      sequence(v, b + 0x8000, 272, m1, m2, 320);
      break;
    case re_section::kRecognition:
      vrs(b);
      break;
    default:
      break;
  }
}

}  // namespace

// Returns 1 when the buffer is ready and 0 on failure. It checks its inputs, clears the buffer,
// collects the volume-wide values in a VolumeContext and lets write_once_section build the one
// section named by the record's type.
Boolean scsi_service_wo::autoFormatSetUpWriteBuffer(void* setup, UInt32 metadataLsn, pxo_all_erase_info_t*,
                                                    UInt32 volumeSetNumber, UInt32 nextUniqueId,
                                                    Boolean openIntegrity) {
  DRV_TRACE_FN();
  if (setup == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. pparam=0x%p\n", setup);
    return 0;
  }
  auto* s = static_cast<setup_buffer_info_t*>(setup);
  if (m_storage_scsi == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. m_storage_scsi=0x%p\n", static_cast<void*>(m_storage_scsi));
    return 0;
  }
  std::uint8_t type = 0;
  if (errno_t e = m_storage_scsi->get_medium_type(reinterpret_cast<caddr_t>(&type))) {
    DRV_LOG(ERR_, "get_medium_type failed. err(%d)\n", e);
    return 0;
  }
  if (s->buffer == nullptr || s->buffer_size == 0) {
    DRV_LOG(ERR_, "fail Buffer , %p 0x%x\n", static_cast<void*>(s->buffer), s->buffer_size);
    return 0;
  }
  // The builders skip fields that are zero, so the clearing has to come before them. With
  // clear_64k_only set, bytes past 64 KiB keep what the caller had there.
  std::memset(s->buffer, 0, s->clear_64k_only ? std::min<std::uint32_t>(65536, s->buffer_size) : s->buffer_size);
  std::string trimmed;
  if ((s->type == wo_section::kMetadataContent || s->type == wo_section::kSequences) && m_medium_serial_number[0] != '\0')
    trimmed = trimmed_serial(m_medium_serial_number);
  if (m_medium_serial_number[0] == '\0') {
    // Read only when there is no serial. This comes before the padding test, so a failure here
    // fails a padding section too.
    if (errno_t e = m_storage_scsi->get_config_MediumUniqueID(reinterpret_cast<UInt8*>(m_medium_unique_id), 32)) {
      DRV_LOG(ERR_, "get_config_MediumUniqueID failed. err=%d\n", e);
      return 0;
    }
  }
  // Padding and unknown types succeed with just the cleared buffer, and skip the size check.
  if (s->type >= wo_section::kCount || wo_section::is_padding(s->type)) return 1;
  if (!write_once_buffer_holds(*s, medium::large_rub(type))) return 0;

  VolumeContext v;
  v.rewritable = false;
  v.slot = m_slot_number;
  v.tag_serial = m_tag_serial_number;
  Boolean failed = false;
  v.regctx[0] = static_cast<char>(m_storage_scsi->get_volume_type_config(&failed));
  // A failed query and the value FFh both count as no setting and become 0.
  if (failed || static_cast<std::uint8_t>(v.regctx[0]) == 0xFF) v.regctx[0] = 0;
  v.regctx[1] = 1;
  v.rec = record_time(*s);
  const std::uint32_t packed = record_packed(*s);
  const std::uint32_t disc_blocks = s->block_count;
  const std::uint32_t tail = medium::reserved_tail_blocks(type);
  // The partition runs from LSN 4096 to the reserved tail. With 100000 blocks and a tail of 288 it
  // has 95616; a disc too small gives 0 instead of wrapping.
  v.part_len = disc_blocks > 4096 + tail ? disc_blocks - 4096 - tail : 0;
  logical_volume_id(v, trimmed, packed);
  volume_set_id(v, m_stride_format != 0, m_medium_serial_number, m_format_timestamp, volumeSetNumber, packed);
  write_once_section(v, *s, type, metadataLsn, openIntegrity, nextUniqueId);
  return 1;
}

// Works like the write-once method, but with one layout for all media, so it needs no medium type
// and can run without the storage.
Boolean scsi_service_re::autoFormatSetUpWriteBuffer(void* setup, UInt32 metadataLsn, UInt32, UInt32, UInt32,
                                                    UInt8* logicalVolumeIdentifier, pxo_all_erase_info_t*,
                                                    UInt32 volumeSetNumber, UInt32 nextUniqueId,
                                                    Boolean openIntegrity) {
  DRV_TRACE_FN();
  if (setup == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. pparam=0x%p\n", setup);
    return 0;
  }
  auto* s = static_cast<setup_buffer_info_t*>(setup);
  if (s->buffer == nullptr || s->buffer_size == 0) {
    DRV_LOG(ERR_, "fail Buffer , %p 0x%x\n", static_cast<void*>(s->buffer), s->buffer_size);
    DRV_LOG(ERR_, "invalid param");
    return 0;
  }
  std::memset(s->buffer, 0, s->clear_64k_only ? std::min<std::uint32_t>(65536, s->buffer_size) : s->buffer_size);
  std::string trimmed;
  if ((s->type == re_section::kMetadataContent || s->type == re_section::kReserveAndLastAnchor ||
       s->type == re_section::kFirstAnchorAndMain) &&
      m_medium_serial_number[0] != '\0')
    trimmed = trimmed_serial(m_medium_serial_number);
  // Indexed by the section type, so the order has to follow the re_section values. The range check
  // below has to stay ahead of the lookup.
  static const char* const names[6] = {"[%d]Metadata Extent", "[%d]Metadata FE/Metadata Mirror FE", "[%d]LVIS",
                                       "[%d]RVDS/AVDP2", "[%d]AVDP1/MVDS", "[%d]VRS"};
  if (s->type >= re_section::kCount) {
    DRV_LOG(INFO, "[%d]UNKNOWN", static_cast<int>(s->type));
    return 1;
  }
  DRV_LOG(INFO, names[s->type], static_cast<int>(s->type));
  // 64 KiB is enough for each section here: the furthest write is the last anchor, which ends
  // exactly at 0x10000.
  if (s->buffer_size < 65536) {
    DRV_LOG(ERR_, "fail BufferSize 0x%x\n", s->buffer_size);
    return 0;
  }

  VolumeContext v;
  v.rewritable = true;
  v.slot = m_slot_number;
  v.tag_serial = m_tag_serial_number;
  if (m_storage_scsi != nullptr) {
    Boolean failed = false;
    v.regctx[0] = static_cast<char>(m_storage_scsi->get_volume_type_config(&failed));
    if (failed || static_cast<std::uint8_t>(v.regctx[0]) == 0xFF) v.regctx[0] = 0;
  }
  v.regctx[1] = 0;
  v.rec = record_time(*s);
  const std::uint32_t packed = record_packed(*s);
  const std::uint32_t last_block = s->block_count;
  // The record holds the last block's number, so the total is one more. 4384 is the partition
  // start 4096 plus 288 blocks kept free at the end: last block 99999 gives 95616.
  v.part_len = last_block + 1 > 4384 ? last_block + 1 - 4384 : 0;
  // A given identifier replaces the serial and the time-based name. All 128 bytes are copied
  // unchanged, so it has to be a complete dstring field, with its compression code and length
  // byte.
  if (logicalVolumeIdentifier != nullptr)
    std::memcpy(v.lvid, logicalVolumeIdentifier, sizeof(v.lvid));
  else
    logical_volume_id(v, trimmed, packed);
  volume_set_id(v, m_stride_format != 0, m_medium_serial_number, m_format_timestamp, volumeSetNumber, packed);
  rewritable_section(v, *s, metadataLsn, openIntegrity, nextUniqueId);
  return 1;
}

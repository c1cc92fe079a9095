// The part of the media services common to write-once and rewritable media:
// set-up, descriptor checksums, buffers, the medium serial number and the
// cartridge-memory attribute record.
#include "cm_data_internal.h"

#include "udf/udf_regid.h"

#include <cstdlib>

using namespace drvlog;
using drvint::be16;
using drvint::be32;
using drvint::put_be16;
using drvint::put_be32;

namespace media {

namespace {
std::time_t default_time() { return std::time(nullptr); }
// This is never null, because set_time_source() puts default_time back when given a null pointer,
// so now_utc() calls it without a check.
time_source_fn g_time_source = default_time;
}  // namespace

void set_time_source(time_source_fn fn) { g_time_source = fn ? fn : default_time; }

// Returns false when the time source reports -1 or gmtime_r() cannot represent the value. *out
// holds a usable time only after true.
bool now_utc(std::tm* out) {
  const std::time_t t = g_time_source();
  if (t == static_cast<std::time_t>(-1)) return false;
  return gmtime_r(&t, out) != nullptr;
}

// Packs a date into 32 bits, from the top: 7 bits of years since 1980, 4 of month, 5 of day, 5 of
// hour, 6 of minute and 5 of seconds halved. 2024-03-05 10:20:30 has year 44 and half-seconds 15
// and gives 0x5865528F. Odd seconds round down, so 30 and 31 pack alike.
std::uint32_t packed_time(int year, int month, int day, int hour, int minute, int second) {
  // Years before 1980 are clamped to 0 here; a negative difference would otherwise turn into a
  // large unsigned number. The 7-bit mask below wraps years after 2107.
  const std::uint32_t y = year >= 1980 ? static_cast<std::uint32_t>(year - 1980) : 0;
  return (y & 0x7F) << 25 | (static_cast<std::uint32_t>(month) & 0xF) << 21 |
         (static_cast<std::uint32_t>(day) & 0x1F) << 16 | (static_cast<std::uint32_t>(hour) & 0x1F) << 11 |
         (static_cast<std::uint32_t>(minute) & 0x3F) << 5 | (static_cast<std::uint32_t>(second / 2) & 0x1F);
}

timestamp udf_time(const std::tm& t) {
  timestamp ts{};
  // In a UDF timestamp the top four bits hold the type, here 1 for local time, and the low twelve
  // the offset from UTC in minutes, here 0. The fields of t are therefore taken as UTC, which is
  // what now_utc() yields.
  ts.type_tz = 0x1000;
  // std::tm counts years from 1900 and months from 0, while the timestamp holds the full year and
  // months from 1. The fields not set here stay zero from the initialisation above.
  ts.year = static_cast<std::uint16_t>(t.tm_year + 1900);
  ts.month = static_cast<std::uint8_t>(t.tm_mon + 1);
  ts.day = static_cast<std::uint8_t>(t.tm_mday);
  ts.hour = static_cast<std::uint8_t>(t.tm_hour);
  ts.minute = static_cast<std::uint8_t>(t.tm_min);
  ts.second = static_cast<std::uint8_t>(t.tm_sec);
  return ts;
}

}  // namespace media

namespace {

std::uint32_t swap32(std::uint32_t v) { return __builtin_bswap32(v); }

// These helpers reverse bytes in place through a byte pointer, so the fields of the packed record
// need no alignment. Applying one twice restores the value.
void swap16_at(std::uint8_t* p) { std::swap(p[0], p[1]); }
void swap32_at(std::uint8_t* p) {
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}
void swap64_at(std::uint8_t* p) {
  for (int i = 0; i < 4; ++i) std::swap(p[i], p[7 - i]);
}

// Swaps the identifier and length of the attribute header at p.
void swap_header(std::uint8_t* p) {
  // The format at p + 2 is a single byte between the two 16-bit fields and has no byte order to
  // change.
  swap16_at(p);
  swap16_at(p + 3);
}

// Length (header and value) of attribute i.
std::uint32_t attr_size(int i) { return 5u + cm_attr::kLengths[i]; }

}  // namespace

scsi_service_cm::scsi_service_cm() = default;

void scsi_service_cm::init(storage_scsi* pscsi, std::uint8_t slot, UInt16 tagSerial,
                           std::uint8_t* ts, pxo_attribute_data_t* attributeData) {
  // All three pointers are checked before anything is stored, so a rejected call leaves the object
  // as it was.
  if (pscsi == nullptr || ts == nullptr || attributeData == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. pscsi=0x%p, timestamp=0x%p, attribute_data=0x%p\n",
            static_cast<void*>(pscsi), static_cast<void*>(ts), static_cast<void*>(attributeData));
    return;
  }
  m_storage_scsi = pscsi;
  m_slot_number = slot;
  m_tag_serial_number = tagSerial;
  // The timestamp is copied, so ts must supply sizeof(m_format_timestamp) bytes but need not
  // outlive the call. The storage and the attribute record are kept as pointers and must stay
  // valid while this object uses them; writeAttributeFromStride() also updates the record through
  // its pointer.
  std::memcpy(m_format_timestamp, ts, sizeof(m_format_timestamp));
  m_CmAttributeData = attributeData;
}

void scsi_service_cm::set_storage_scsi(storage_scsi* pscsi) {
  // Fills in a missing storage pointer but does not replace one already set, whether by init() or
  // by an earlier call.
  if (m_storage_scsi == nullptr) m_storage_scsi = pscsi;
}

// A CRC-16 with polynomial 0x1021, most significant bit first, starting from 0 and with no final
// inversion. The single byte 0x01 gives 0x1021, and n = 0 gives 0. Invalid arguments also return
// 0, so the result alone does not tell them apart.
std::uint16_t scsi_service_cm::calculate_crc(std::uint8_t* s, int n) {
  if (s == nullptr || n < 0) {
    DRV_LOG(ERR_, "Invalid parameter. s=0x%p, n=%d\n", static_cast<void*>(s), n);
    return 0;
  }
  // The table is built once, on the first call, and the language makes that initialisation
  // thread-safe. Entry i is the remainder after shifting byte i through eight steps, which lets
  // the loop below take a whole byte at a time.
  static const auto table = [] {
    struct T {
      std::uint16_t v[256];
    } t{};
    for (int i = 0; i < 256; ++i) {
      std::uint16_t c = static_cast<std::uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b) c = static_cast<std::uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
      t.v[i] = c;
    }
    return t;
  }();
  std::uint16_t crc = 0;
  for (int i = 0; i < n; ++i)
    crc = static_cast<std::uint16_t>((crc << 8) ^ table.v[((crc >> 8) ^ s[i]) & 0xFF]);
  return crc;
}

std::uint8_t scsi_service_cm::calculate_checksum(std::uint8_t* s, int n) {
  if (s == nullptr || n < 0) {
    DRV_LOG(ERR_, "Invalid parameter. s=0x%p, n=%d\n", static_cast<void*>(s), n);
    return 0;
  }
  // The sum is kept modulo 256: bytes 0xFF and 0x02 give 0x01.
  std::uint8_t sum = 0;
  for (int i = 0; i < n; ++i) sum = static_cast<std::uint8_t>(sum + s[i]);
  return sum;
}

std::uint16_t scsi_service_cm::calculate_checksum_ex(std::uint8_t* s, int n) {
  if (s == nullptr || n < 0) {
    DRV_LOG(ERR_, "Invalid parameter. s=0x%p, n=%d\n", static_cast<void*>(s), n);
    return 0;
  }
  // Same sum as calculate_checksum() but kept modulo 65536, so 0xFF and 0x02 give 0x0101.
  std::uint16_t sum = 0;
  for (int i = 0; i < n; ++i) sum = static_cast<std::uint16_t>(sum + s[i]);
  return sum;
}

// Fills in the 16-byte tag in front of a descriptor, where length counts tag and body together:
// 512 gives a body of 496 bytes. The body must be final before the call. A length below 16 counts
// as an empty body, yet the tag is still written, so 16 bytes must exist in any case.
void scsi_service_cm::CalcDescriptorCRCAndChecksum(void* descriptor, UInt16 length) {
  if (descriptor == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. pparam=0x%p\n", descriptor);
    return;
  }
  auto* d = static_cast<std::uint8_t*>(descriptor);
  const int body = length >= 16 ? length - 16 : 0;
  media::put_le16(d + 10, static_cast<std::uint32_t>(body));
  media::put_le16(d + 8, calculate_crc(d + 16, body));
  // The checksum covers the tag including the CRC and its length, so it comes last. Its own byte
  // is zeroed first, or the old checksum would be added into the new one.
  d[4] = 0;
  d[4] = calculate_checksum(d, 16);
}

errno_t scsi_service_cm::mem_alloc_free(char** buf, std::size_t size) {
  if (buf == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. buf=0x%p\n", static_cast<void*>(buf));
    return KEL_EINVAL;
  }
  // One call serves to allocate, replace and release. *buf must be null or come from the malloc
  // family, and its old contents are not carried over. Size 0 just frees; otherwise the new block
  // is zero-filled. *buf is null after a failure, so no stale pointer remains.
  std::free(*buf);
  *buf = nullptr;
  if (size == 0) return 0;
  *buf = static_cast<char*>(std::calloc(1, size));
  if (*buf == nullptr) {
    DRV_LOG(ERR_, "error no memory. err=%d\n", KEL_ENOMEM);
    return KEL_ENOMEM;
  }
  return 0;
}

errno_t scsi_service_cm::checkMediumSerialNumStr(char* str, UInt32 length) {
  if (str == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. str=0x%p\n", static_cast<void*>(str));
    return KEL_EINVAL;
  }
  // The text need not end in NUL: never print past its length.
  const int shown = static_cast<int>(length);
  // The result tells why the text is refused: 1 for a leading dot, 2 for empty text, 3 for a
  // control character, 4 for a forbidden character. The length is tested before str[0] is read,
  // and the first offending character decides.
  if (length > 0 && str[0] == '.') {
    DRV_LOG(ERR_, "invalid string '%.*s'\n", shown, str);
    return 1;
  }
  if (length == 0 || str[0] == '\0') {
    DRV_LOG(ERR_, "invalid string '%.*s'\n", shown, str);
    return 2;
  }
  for (UInt32 i = 0; i < length && str[i] != '\0'; ++i) {
    // As a signed char, bytes from 0x80 up would be negative and be refused as control characters;
    // unsigned, they pass.
    const unsigned char c = static_cast<unsigned char>(str[i]);
    int res = 0;
    if (c < 0x20)
      res = 3;
    else if (c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
             c == '\\' || c == '|' || c == 0x7F)
      res = 4;
    if (res) {
      DRV_LOG(ERR_, "string '%.*s' contains '%c'(%0x)\n", shown, str, c, c);
      return res;
    }
  }
  return 0;
}

errno_t scsi_service_cm::getMediumSerialNum(UInt8* out) {
  if (out == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. str=0x%p\n", static_cast<void*>(out));
    return KEL_EINVAL;
  }
  // A serial number accepted by read_medium_serial() is answered from memory. Otherwise the medium
  // is read on each call, and that text is neither checked nor kept. out needs room for 32 bytes,
  // and no terminating NUL is added.
  if (m_medium_serial_number[0] != '\0') {
    std::memcpy(out, m_medium_serial_number, 32);
    return 0;
  }
  if (m_storage_scsi == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. m_storage_scsi=0x%p\n", static_cast<void*>(m_storage_scsi));
    return KEL_EINVAL;
  }
  // The value starts at byte 9, after a 4-byte length and the 5-byte attribute header of
  // identifier, format and value length. With 32 bytes of text that makes 41, which fits the 44
  // bytes here.
  std::uint8_t buf[44] = {};
  errno_t res = m_storage_scsi->get_read_attribute(0x0401, buf, sizeof(buf));
  if (res != 0) {
    DRV_LOG(WARN, "fail ReadAttribute[0401h:MEDIUM SERIAL NUMBER] \n");
    return res;
  }
  std::memcpy(out, buf + 9, 32);
  return 0;
}

// Reports two things separately: the return value says whether the read worked, *check what
// checkMediumSerialNumStr() made of the text. A refused text still returns 0, and a failed read
// leaves *check at 0, so callers need both.
errno_t scsi_service_cm::read_medium_serial(errno_t* check) {
  *check = 0;
  std::memset(m_medium_serial_number, 0, sizeof(m_medium_serial_number));
  if (m_storage_scsi == nullptr) return KEL_EINVAL;
  std::uint8_t buf[44] = {};
  if (errno_t e = m_storage_scsi->get_read_attribute(0x0401, buf, sizeof(buf))) return e;
  std::memcpy(m_medium_serial_number, buf + 9, 32);
  *check = checkMediumSerialNumStr(m_medium_serial_number, 32);
  // An empty first byte marks the number as not held, so after a refusal getMediumSerialNum() goes
  // back to the medium.
  if (*check != 0) std::memset(m_medium_serial_number, 0, sizeof(m_medium_serial_number));
  return 0;
}

void scsi_service_cm::make_1500h_entity(regid* out) const {
  char ctx[2] = {0, 1};
  if (m_storage_scsi != nullptr) {
    Boolean failed = false;
    const std::uint8_t vt = m_storage_scsi->get_volume_type_config(&failed);
    // A failed query and the value 0xFF both fall back to type 0, the same as when there is no
    // storage.
    ctx[0] = static_cast<char>(failed || vt == 0xFF ? 0 : vt);
  }
  make_reg_id(ctx, out, REGKIND_IMPLEMENTATION, 9);
}

errno_t scsi_service_cm::initializeCMData(pxo_attribute_data_t* record, timestamp formatTime) {
  if (record == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. WriteAttribute=0x%p\n", static_cast<void*>(record));
    return KEL_EINVAL;
  }
  std::tm now{};
  // The clock is read before the record is cleared, so a failure here leaves the caller's record
  // untouched.
  if (!media::now_utc(&now)) {
    DRV_LOG(ERR_, "time() fialed err=%d", -1);
    return -1;
  }
  std::memset(record, 0, sizeof(*record));
  record->length = cm_attr::kBoth;
  auto* base = reinterpret_cast<std::uint8_t*>(record);
  for (int i = 0; i < cm_attr::kCount; ++i) {
    std::uint8_t* h = base + cm_attr::kOffsets[i];
    // Numbers are stored little-endian at this stage; convEndianForCMData() turns the record into
    // wire order. The CRC of the 1500h value is not set here.
    media::put_le16(h, cm_attr::kIds[i]);
    h[2] = cm_attr::kFormats[i];
    media::put_le16(h + 3, cm_attr::kLengths[i]);
  }
  // Pads the field with spaces and copies the text without its NUL. The text must not be longer
  // than the attribute's length, since the copy is not cut.
  auto text = [&](int i, const char* s) {
    std::uint8_t* v = base + cm_attr::kOffsets[i] + 5;
    std::memset(v, ' ', cm_attr::kLengths[i]);
    std::memcpy(v, s, std::strlen(s));
  };
  text(0, "TARN");
  text(1, "Velmaro Software");
  text(2, "1.0.0");
  char when[64];
  // The remainders hold each part to its digits, giving exactly 12 characters for a normal date:
  // 2024-03-05 10:20 becomes "202403051020". The copy below takes those 12 and leaves out the NUL.
  std::snprintf(when, sizeof(when), "%04d%02d%02d%02d%02d", (now.tm_year + 1900) % 10000, (now.tm_mon + 1) % 100,
                now.tm_mday % 100, now.tm_hour % 100, now.tm_min % 100);
  std::memcpy(base + cm_attr::kOffsets[4] + 5, when, 12);
  base[cm_attr::kOffsets[5] + 5] = 0x80;
  std::uint8_t* v = base + cm_attr::k1500Value;
  std::memcpy(v + cm1500::kSignature, "KEL", 3);
  v[cm1500::kVersion] = 1;
  v[cm1500::kLength] = 120;
  regid id{};
  make_1500h_entity(&id);
  std::memcpy(v + cm1500::kEntity, &id, sizeof(id));
  // The volume set number comes from the format time passed in, not from the clock read above, so
  // the same formatTime always gives the same number.
  media::put_le32(v + cm1500::kVolumeSetNumber,
                  media::packed_time(formatTime.year, formatTime.month, formatTime.day, formatTime.hour,
                                     formatTime.minute, formatTime.second));
  return 0;
}

errno_t scsi_service_cm::convEndianForCMData(pxo_attribute_data_t* record) {
  if (record == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. WriteAttribute=0x%p\n", static_cast<void*>(record));
    return KEL_EINVAL;
  }
  // The conversion works in both directions. The length identifies the record's layout, and it is
  // tried as stored and then byte-swapped, so the caller need not say which order the record is
  // in. A second call undoes the first.
  std::uint32_t kind = record->length;
  auto known = [](std::uint32_t k) { return k == cm_attr::kGroupA || k == cm_attr::kGroupB || k == cm_attr::kBoth; };
  if (!known(kind)) kind = swap32(kind);
  // The length is swapped even when the layout is unknown. In that case nothing else changes and
  // the result is still 0, with a warning that logs the length as it came in.
  record->length = swap32(record->length);
  if (!known(kind)) {
    DRV_LOG(WARN, "attrtype=%d\n", static_cast<int>(swap32(record->length)));
    return 0;
  }
  auto* base = reinterpret_cast<std::uint8_t*>(record);
  if (kind == cm_attr::kGroupA || kind == cm_attr::kBoth) {
    for (int i = 0; i < 7; ++i) swap_header(base + cm_attr::kOffsets[i]);
    std::uint8_t* label = base + cm_attr::kOffsets[3] + 5;
    // The label is converted as 80 two-byte units, 160 bytes in all.
    for (int u = 0; u < 80; ++u) swap16_at(label + 2 * u);
  }
  if (kind == cm_attr::kGroupB || kind == cm_attr::kBoth) {
    // Group B follows the header directly when it stands alone.
    const std::uint32_t shift = kind == cm_attr::kGroupB ? cm_attr::kOffsets[7] - 4 : 0;
    // For a group B record alone the shift places attribute 7 at base + 4, right behind the length
    // field; with both groups present the usual offsets apply.
    auto at = [&](int i) { return base + cm_attr::kOffsets[i] - shift; };
    for (int i = 7; i < 12; ++i) swap_header(at(i));
    std::uint8_t* v = at(7) + 5;
    swap16_at(v + 42);
    swap64_at(v + 44);
    swap32_at(v + 52);
    swap32_at(v + 56);
    swap32_at(v + 60);
    // Fourteen 4-byte fields fill bytes 68 to 123. Bytes of this value that no swap here names
    // keep their order.
    for (int k = 0; k < 14; ++k) swap32_at(v + 68 + 4 * k);
    swap16_at(v + 126);
    swap64_at(at(8) + 5);
    swap64_at(at(9) + 5);
    swap32_at(at(10) + 5);
    swap32_at(at(11) + 5);
  }
  return 0;
}

UInt32 scsi_service_cm::calcAttrListDataSize(UInt32 mask) {
  // Counts headers and values but not the 4-byte length in front of the list, which the caller
  // adds. Mask bits at or above kCount are ignored.
  UInt32 n = 0;
  for (int i = 0; i < cm_attr::kCount; ++i)
    if (mask & (1u << i)) n += attr_size(i);
  return n;
}

void scsi_service_cm::makeAttrListDataForCMWA(UInt32 mask, UInt8* paramData, UInt32 size,
                                              pxo_attribute_data_t* record) {
  if (paramData == nullptr || record == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. ParamData=0x%p, attr_data=0x%p\n", static_cast<void*>(paramData),
            static_cast<void*>(record));
    return;
  }
  if (size < 4) return;
  // The leading count excludes its own four bytes but includes any padding at the end. Attributes
  // are copied as they stand, so the record must already be in wire order, and bytes after the
  // last one are not touched: the caller supplies a zeroed list.
  put_be32(paramData, size - 4);
  const auto* base = reinterpret_cast<const std::uint8_t*>(record);
  UInt32 pos = 4;
  for (int i = 0; i < cm_attr::kCount; ++i) {
    if (!(mask & (1u << i))) continue;
    const UInt32 n = attr_size(i);
    if (pos + n > size) break;  // never past the caller's list
    std::memcpy(paramData + pos, base + cm_attr::kOffsets[i], n);
    pos += n;
  }
}

void scsi_service_cm::updateCMCacheData(UInt32 mask, pxo_attribute_data_t* written,
                                        pxo_attribute_data_t* cache) {
  if (written == nullptr || cache == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter, writed_data=0x%p, fsd_attr_data_p=0x%p\n", static_cast<void*>(written),
            static_cast<void*>(cache));
    return;
  }
  // The length is taken over whatever the mask says, while attributes outside the mask keep their
  // cached values. Both records must be in the same byte order.
  cache->length = written->length;
  auto* from = reinterpret_cast<const std::uint8_t*>(written);
  auto* to = reinterpret_cast<std::uint8_t*>(cache);
  for (int i = 0; i < cm_attr::kCount; ++i)
    if (mask & (1u << i)) std::memcpy(to + cm_attr::kOffsets[i], from + cm_attr::kOffsets[i], attr_size(i));
}

errno_t scsi_service_cm::writeAttributeFromStride(timestamp) {
  if (m_CmAttributeData == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. m_CmAttributeData=0x%p\n", static_cast<void*>(m_CmAttributeData));
    return 0;
  }
  if (m_storage_scsi == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. m_storage_scsi=0x%p\n", static_cast<void*>(m_storage_scsi));
    return KEL_EINVAL;
  }
  // The repair is made on a copy, so the cached record keeps its old contents if a conversion, the
  // allocation or the write fails.
  pxo_attribute_data_t copy;
  std::memcpy(&copy, m_CmAttributeData, sizeof(copy));
  errno_t res = convEndianForCMData(&copy);
  if (res != 0) {
    DRV_LOG(ERR_, "convEndianForCMData failed. err=%d\n", res);
    return res;
  }
  // Each header field found wrong is corrected and sets the 1500h bit. If all are right the mask
  // stays 0 and the medium is not written.
  UInt32 mask = 0;
  std::uint8_t* v = reinterpret_cast<std::uint8_t*>(&copy) + cm_attr::k1500Value;
  if (std::memcmp(v + cm1500::kSignature, "KEL", 3) != 0) {
    std::memcpy(v + cm1500::kSignature, "KEL", 3);
    mask |= ATTRIBUTE_UPDATE_1500H;
  }
  if (v[cm1500::kVersion] != 1) {
    v[cm1500::kVersion] = 1;
    mask |= ATTRIBUTE_UPDATE_1500H;
  }
  if (v[cm1500::kLength] != 120) {
    v[cm1500::kLength] = 120;
    mask |= ATTRIBUTE_UPDATE_1500H;
  }
  regid id{};
  make_1500h_entity(&id);
  if (std::memcmp(v + cm1500::kEntity, &id, sizeof(id)) != 0) {
    std::memcpy(v + cm1500::kEntity, &id, sizeof(id));
    mask |= ATTRIBUTE_UPDATE_1500H;
  }
  // Back to the cached record's order before the CRC is computed, because that CRC covers the
  // bytes as they are sent.
  res = convEndianForCMData(&copy);
  if (res != 0) {
    DRV_LOG(ERR_, "convEndianForCMData failed. err=%d\n", res);
    return res;
  }
  if (mask == 0) return 0;
  // The repaired header changes the value: its CRC follows it.
  put_be16(v + cm1500::kCrc, calculate_crc(v, 126));
  // The attributes are rounded up to a multiple of four, then four bytes are added for the count:
  // 133 bytes become 136, and the list takes 140.
  const UInt32 size = (calcAttrListDataSize(mask) + 3) / 4 * 4 + 4;
  auto* list = static_cast<UInt8*>(std::calloc(1, size));
  if (list == nullptr) {
    DRV_LOG(ERR_, "write attribute memory alloc failed.\n");
    return KEL_ENOMEM;
  }
  makeAttrListDataForCMWA(mask, list, size, &copy);
  res = m_storage_scsi->pxo_write_attribute(reinterpret_cast<caddr_t>(list));
  // The cache takes over the repaired attributes once the write has succeeded, so it does not run
  // ahead of the medium.
  if (res != 0)
    DRV_LOG(ERR_, "WRITE ATTRIBUTE Error. Result = %d\n", res);
  else
    updateCMCacheData(mask, &copy, m_CmAttributeData);
  std::free(list);
  return res;
}

// Sets the CRC of the 1500h value of a record in wire order.
void cm_set_1500h_crc_wire(pxo_attribute_data_t* record) {
  std::uint8_t* v = reinterpret_cast<std::uint8_t*>(record) + cm_attr::k1500Value;
  // The CRC covers the first 126 bytes of the value, so this has to follow any other change to
  // them.
  put_be16(v + cm1500::kCrc, scsi_service_cm::calculate_crc(v, 126));
}

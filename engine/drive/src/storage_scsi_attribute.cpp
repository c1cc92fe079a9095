// storage_scsi: cartridge-memory attributes (READ/WRITE ATTRIBUTE and the
// vendor forms), the 1500h volume information and the cartridge checks.
#include "drive/storage_scsi.h"
#include "drive/outage.h"
#include "udf/cm_record.h"
#include "storage_scsi_internal.h"
#include "storage_scsi_log.h"

#include <cstring>
#include <vector>

using drvint::be32;
using drvint::put_be16;
using drvint::put_be32;

namespace {
// The two T400 models take the 12-byte DAh/DBh attribute commands, with their own field positions;
// the other models get the 16-byte 8Ch/8Dh forms.
bool is_t400(DriveModel m) { return m == DriveModel::kT400A || m == DriveModel::kT400B; }

// Table entry of a most-significant-bit-first CRC-16 with polynomial 1021h: the index enters at
// the top byte and is shifted out over eight rounds. For i = 1 the bit reaches 8000h after seven
// shifts, and the eighth folds in the polynomial, giving 1021h.
std::uint16_t crc_table_entry(int i) {
  std::uint16_t c = static_cast<std::uint16_t>(i << 8);
  for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? static_cast<std::uint16_t>((c << 1) ^ 0x1021) : static_cast<std::uint16_t>(c << 1);
  return c;
}

struct CrcTable {
  std::uint16_t v[256];
  CrcTable() {
    for (int i = 0; i < 256; ++i) v[i] = crc_table_entry(i);
  }
};
const CrcTable& crc_table() {
  // A function-local static is built at the first call, and the language makes that construction
  // happen once even when threads race for it.
  static const CrcTable t;
  return t;
}

// Implementation identifiers of the two volume types (value bytes 8-31).
void implementation_id(std::uint8_t out[24], int volume_type) {
  // Clearing first matters because the identifier is compared over its full 24 bytes: byte 0,
  // bytes 12-19 and bytes 21-23 must be zero. The text fills bytes 1-11 and the volume type sits
  // in byte 20.
  std::memset(out, 0, 24);
  std::memcpy(out + 1, "*Tarn KELFS", 11);
  out[20] = static_cast<std::uint8_t>(volume_type);
}
}  // namespace

// CRC over n bytes with a start value of 0 and no final inversion. Bad parameters also return 0,
// which a caller can't tell from a real CRC of 0. A run of zero bytes gives 0 too, so a blank
// 1500h value passes the CRC comparison and is turned down by check_1500h_content instead.
std::uint16_t calculate_crc(const std::uint8_t* s, int n) {
  if (s == nullptr || n < 0) {
    DRV_LOG(ERR_, "invalid parameter. s=0x%p, n=%d\n", static_cast<const void*>(s), n);
    return 0;
  }
  const auto& t = crc_table();
  std::uint16_t crc = 0;
  for (int i = 0; i < n; ++i)
    crc = static_cast<std::uint16_t>((crc << 8) ^ t.v[((crc >> 8) ^ s[i]) & 0xFF]);
  return crc;
}

// Common read path of the attributes: builds the command block for the model, sends it through
// send_read and lets data_rule judge the answer. buf must hold len bytes. Both block forms carry
// the same id, length and five-bit service action, at different offsets.
errno_t storage_scsi::read_attribute_raw(std::uint16_t id, std::uint8_t service_action,
                                         std::uint8_t* buf, std::uint16_t len) {
  DRV_TRACE_FN();
  unsigned char cdb[16] = {};
  int cdb_len;
  if (is_t400(m_model)) {
    cdb[0] = 0xDA;
    cdb[1] = service_action & 0x1F;
    put_be16(cdb + 4, id);
    put_be16(cdb + 8, len);
    cdb_len = 12;
  } else {
    cdb[0] = 0x8C;
    cdb[1] = service_action & 0x1F;
    put_be16(cdb + 8, id);
    // The 16-bit length goes into the low half of the four-byte allocation length field at bytes
    // 10-13; the high half stays zero.
    put_be16(cdb + 12, len);
    cdb_len = 16;
  }
  Sense s;
  // An error of send_read itself ends the call here, before the sense record is consulted.
  if (int e = send_read(cdb, cdb_len, len, buf, s)) return e;
  int res = drvint::data_rule(s.result, s.status, s.bytes);
  if (res != 0)
    DRV_LOG(ERR_, "READ ATTRIBUTE failed. err(%d), masked_status(%d)\n", s.result, s.status);
  return res;
}

// attr points to a pxo_attribute_request_t, whose buffer must hold allocation_length bytes. The
// answer goes into that buffer, and the request record itself is not changed.
errno_t storage_scsi::pxo_read_attribute_scsi(caddr_t attr, Boolean*) {
  DRV_TRACE_FN();
  if (attr == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(attr));
    return KEL_EINVAL;
  }
  pxo_attribute_request_t rec;
  // Copied rather than cast, so the caller's record need not be aligned.
  std::memcpy(&rec, attr, sizeof(rec));
  if (rec.buffer == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. attr->buffer=0x%p\n", static_cast<void*>(rec.buffer));
    return KEL_EINVAL;
  }
  return read_attribute_raw(rec.attribute_id, rec.service_action, rec.buffer,
                            rec.allocation_length);
}

// Builds the request record for callers that have just an id and a buffer. It uses the plain read,
// so a 1500h answer is not checked or recorded here; isCorrespondFormat relies on that to do its
// own evaluation. The length is carried in 16 bits, so len must not exceed 65535.
errno_t storage_scsi::get_read_attribute(std::uint16_t id, std::uint8_t* buf, std::uint32_t len) {
  DRV_TRACE_FN();
  if (buf == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. buf=0x%p\n", static_cast<void*>(buf));
    return KEL_EINVAL;
  }
  pxo_attribute_request_t rec{id, static_cast<std::uint16_t>(len), 0, buf};
  return pxo_read_attribute_scsi(reinterpret_cast<caddr_t>(&rec));
}

// Plain read plus, for 1500h, the check of its content. That check stores the state and volume
// type, and it can turn a read that worked into KEL_EIO. When the read itself fails, the stored
// state stays as it was.
errno_t storage_scsi::pxo_read_attribute(caddr_t attr) {
  DRV_TRACE_FN();
  errno_t res = pxo_read_attribute_scsi(attr);
  if (res != 0) {
    DRV_LOG(ERR_, "pxo_read_attribute_scsi failed. err=%d\n", res);
    return res;
  }
  pxo_attribute_request_t rec;
  std::memcpy(&rec, attr, sizeof(rec));
  if (rec.attribute_id == 0x1500) return check_1500H_CRC_result(attr, 0);
  return 0;
}

// Same read without the 1500h check, so the recorded state and volume type are left alone.
errno_t storage_scsi::pxo_read_attribute_ForCM(caddr_t attr, Boolean*) {
  DRV_TRACE_FN();
  errno_t res = pxo_read_attribute_scsi(attr);
  if (res != 0) DRV_LOG(ERR_, "pxo_read_attribute_scsi failed. err=%d\n", res);
  return res;
}

// Sends a ready-made parameter list of size bytes, and list must hold that many. The size goes
// into the four-byte list length at byte 6 of the 12-byte form or byte 10 of the 16-byte form.
errno_t storage_scsi::set_write_attribute(caddr_t list, unsigned int size) {
  DRV_TRACE_FN();
  if (list == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(list));
    return KEL_EINVAL;
  }
  unsigned char cdb[16] = {};
  int cdb_len;
  if (is_t400(m_model)) {
    cdb[0] = 0xDB;
    put_be32(cdb + 6, size);
    cdb_len = 12;
  } else {
    cdb[0] = 0x8D;
    put_be32(cdb + 10, size);
    cdb_len = 16;
  }
  Sense s;
  if (int e = send(cdb, cdb_len, drvint::kDirOut, size, reinterpret_cast<unsigned char*>(list), s))
    return e;
  // Logging looks at the raw result and status, while the return value is left to common_rule.
  if (s.result != 0 || s.status != 0)
    DRV_LOG(ERR_, "WRITE ATTRIBUTE failed. err(%d), masked_status(%d)\n", s.result, s.status);
  return drvint::common_rule(s.result, s.status, s.bytes);
}

errno_t storage_scsi::pxo_write_attribute_scsi(caddr_t list) {
  DRV_TRACE_FN();
  if (list == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(list));
    return KEL_EINVAL;
  }
  const std::uint32_t param_len = be32(reinterpret_cast<const unsigned char*>(list));
  // The list opens with a big-endian count of the bytes that follow it, so the four count bytes
  // are added: the list of media_protect says 8 and 12 bytes are sent.
  const std::uint32_t size = param_len + 4;
  DRV_LOG(DEBG, "attr->param_data_len[%d(0x%08X)]\n", static_cast<int>(param_len), param_len);
  DRV_LOG(DEBG, "paramlistlen[%d(0x%08X)]\n", static_cast<int>(size), size);
  return set_write_attribute(list, size);
}

// On a write-protected medium this returns 0 without sending anything unless
// m_force_write_attribute is set, so a result of 0 does not prove that the attribute was written.
errno_t storage_scsi::pxo_write_attribute(caddr_t list) {
  DRV_TRACE_FN();
  if (m_MediumIsWriteProtected && !m_force_write_attribute) {
    DRV_LOG(WARN, "pxo_write_attribute do nothing. m_MediumIsWriteProtected=%d!\n",
            m_MediumIsWriteProtected ? 1 : 0);
    return 0;
  }
  return pxo_write_attribute_scsi(list);
}

errno_t storage_scsi::media_protect(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  // One attribute in list form: a length of 8, the id 0D03h, a flag byte, a value length of 1, the
  // value at byte 9 and two zero bytes. The 8 counts everything from byte 4 to byte 11.
  unsigned char list[12] = {0x00, 0x00, 0x00, 0x08, 0x0D, 0x03, 0x00, 0x00, 0x01, 0, 0, 0};
  list[9] = static_cast<unsigned char>(data[0]);
  DRV_LOG(INFO, "isProtect[%d]\n", list[9]);
  // Goes past the write-protect test of pxo_write_attribute, so protection can also be lifted
  // while m_MediumIsWriteProtected is set.
  errno_t res = pxo_write_attribute_scsi(reinterpret_cast<caddr_t>(list));
  DRV_LOG(INFO, "result[0x%08x]\n", static_cast<unsigned>(res));
  return res;
}

errno_t storage_scsi::isCMWriteProtect(Boolean* on) {
  DRV_TRACE_FN();
  if (on == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(on));
    return KEL_EINVAL;
  }
  // The answer holds a 4-byte length, a 5-byte attribute header and then the value, which is why
  // the flag is read from byte 9. A failed read reports the protection as off along with the
  // error, so the result must be looked at first.
  std::uint8_t ans[12] = {};
  pxo_attribute_request_t rec{0x0D03, 12, 0, ans};
  errno_t res = pxo_read_attribute(reinterpret_cast<caddr_t>(&rec));
  if (res != 0) {
    DRV_LOG(ERR_, "READ ATTRIBUTE Error. Result = %d\n", res);
    *on = false;
    return res;
  }
  *on = ans[9] != 0;
  DRV_LOG(INFO, *on ? "CM Write Protect On\n" : "CM Write Protect Off\n");
  return 0;
}

// Content rules of a CRC-valid 1500h value. Returns 0 (state 5) or KEL_EIO (state 4).
errno_t storage_scsi::check_1500h_content(const std::uint8_t* value, std::uint8_t* state,
                                          std::uint8_t* vtype, bool log_invalid) {
  DRV_TRACE_FN();
  std::uint8_t id0[24], id1[24];
  implementation_id(id0, 0);
  implementation_id(id1, 1);
  // The value must open with KEL, have 1 in byte 3 and 120 in byte 7 before either identifier is
  // compared. On a mismatch *vtype is not written, so a caller's 0xFF mark survives and the
  // earlier volume type is kept.
  const bool header_ok =
      std::memcmp(value, "KEL", 3) == 0 && value[3] == 1 && value[7] == 120;
  if (header_ok && std::memcmp(value + 8, id0, 24) == 0) {
    *state = 5;
    *vtype = 0;
    return 0;
  }
  if (header_ok && std::memcmp(value + 8, id1, 24) == 0) {
    *state = 5;
    *vtype = 1;
    return 0;
  }
  if (log_invalid) {
    char fmt[4] = {};
    std::memcpy(fmt, value, 3);
    char idtext[25] = {};
    // Bytes outside printable ASCII become dots, so the identifier can be logged as a string; the
    // 25th byte of the array ends it.
    for (int i = 0; i < 24; ++i) idtext[i] = value[8 + i] >= 0x20 && value[8 + i] < 0x7F ? static_cast<char>(value[8 + i]) : '.';
    DRV_LOG(ERR_, "Attribute[1500h:VENDOR UNUQUE VOLUME INFORMATION] is invalid.\n");
    DRV_LOG(ERR_,
            "FORMAT VERSION = %3s, FORMAT VERSION = %d, LENGTH OF IMPLEMANTATION = %d "
            "IMPLEMANTATION ID = %s\n",
            fmt, value[3], value[7], idtext);
  }
  *state = 4;
  return KEL_EIO;
}

// Rates a 1500h answer and stores the rating. State 1 means no usable answer, 2 a CRC mismatch, 4
// unsupported content and 5 a good record. State 4 alone returns KEL_EIO; states 1 and 2 return 0
// so that the mount can go on.
errno_t storage_scsi::check_1500H_CRC_result(caddr_t attr, errno_t err) {
  DRV_TRACE_FN();
  std::uint8_t state = 0;
  // 0xFF marks a volume type that was not determined; the stored type is then not overwritten.
  std::uint8_t vtype = 0xFF;
  errno_t res = 0;
  if (err != 0 || attr == nullptr) {
    state = 1;
  } else {
    pxo_attribute_request_t rec;
    std::memcpy(&rec, attr, sizeof(rec));
    // The request must have room for the answer up to the end of a 128-byte value, otherwise the
    // checks below would read past the caller's buffer.
    if (rec.buffer == nullptr || rec.allocation_length < cm_attr::kValueInAnswer + 128) {
      state = 1;
    } else {
      const std::uint8_t* value = rec.buffer + cm_attr::kValueInAnswer;
      const std::uint16_t crc = calculate_crc(value, cm1500::kCrc);
      // The CRC is stored big-endian directly behind the bytes it covers.
      const std::uint16_t stored = static_cast<std::uint16_t>((value[cm1500::kCrc] << 8) | value[cm1500::kCrc + 1]);
      if (crc != stored) {
        DRV_LOG(WARN,
                "PDSD_MEM_ATTR_PARAM_1500H_CM check CRC Status... but mount process continue...");
        // With a bad CRC a type is still chosen: an exact type 0 identifier gives 0 and anything
        // else gives 1.
        std::uint8_t id0[24];
        implementation_id(id0, 0);
        state = 2;
        vtype = std::memcmp(value + 8, id0, 24) == 0 ? 0 : 1;
      } else {
        res = check_1500h_content(value, &state, &vtype, true);
      }
    }
  }
  m_fail_state_1500h = state;
  if (vtype != 0xFF) m_volume_type_1500h = vtype;
  {
    std::lock_guard<std::mutex> lk(m_config_mutex);
    m_config.fail_1500h = state;
    if (vtype != 0xFF) m_config.volume_type = vtype;
    // A failure to save the configuration is logged and does not change the result of the check.
    if (errno_t e = set_config_locked()) DRV_LOG(ERR_, "set_config failed. err=%d\n", e);
  }
  return res;
}

// Reports the 1500h state from the configuration in data[0]. If the configuration can't be loaded
// the byte is FFh and the result is still 0, so callers have to test the byte; FFh is none of the
// states stored here.
errno_t storage_scsi::report_1500H_CRC_result(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  std::lock_guard<std::mutex> lk(m_config_mutex);
  if (get_config_locked() != 0) {
    data[0] = static_cast<char>(0xFF);
    return 0;
  }
  data[0] = static_cast<char>(m_config.fail_1500h);
  return 0;
}

errno_t storage_scsi::isCorrespondFormat(pxo_1500h_cm_record_t* dst, Boolean* out) {
  DRV_TRACE_FN();
  if (out == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(out));
    return KEL_EINVAL;
  }
  // *out tells the caller that a readable record holds a format this
  // system does not support; it stays clear on every other path.
  *out = false;
  std::uint8_t ans[cm_attr::k1500Answer] = {};
  // Read without the check in pxo_read_attribute, since the state is worked out and stored once
  // below.
  errno_t res = get_read_attribute(cm_attr::kIds[cm_attr::k1500], ans, sizeof(ans));
  // A read that never reached the drive tells nothing of the record: no
  // state of it is kept.
  if (drive_outage::is_outage(res)) return res;
  std::uint8_t state;
  std::uint8_t vtype = 0xFF;
  errno_t result = 0;
  if (res != 0) {
    // The mount start needs to know the record could not be read.
    DRV_LOG(ERR_, "failed ReadAttribute[ID:1500h] \n");
    state = 1;
    result = res;
  } else {
    const std::uint8_t* value = ans + cm_attr::kValueInAnswer;
    const std::uint16_t crc = calculate_crc(value, cm1500::kCrc);
    const std::uint16_t stored = static_cast<std::uint16_t>((value[cm1500::kCrc] << 8) | value[cm1500::kCrc + 1]);
    if (crc != stored) {
      DRV_LOG(WARN,
              "PDSD_MEM_ATTR_PARAM_1500H_CM check CRC Status... but mount process continue...");
      // A CRC mismatch is recorded but leaves the result at 0 and *out clear, so the mount goes
      // on.
      state = 2;
    } else {
      result = check_1500h_content(value, &state, &vtype, true);
      if (result != 0) *out = true;
      // A record with this byte pattern is let through whatever the content check said: the result
      // and *out are cleared and the state becomes 1. Byte 39 may be 0 to 31, so 31 matches and 32
      // does not.
      if (value[32] == 3 && value[33] == 1 && value[37] == 16 && value[38] == 16 &&
          value[39] <= 31) {
        DRV_LOG(NOTI, "Mac Ver1.0.0 or 1.0.1 Mounting Continue\n");
        state = 1;
        result = 0;
        *out = false;
      }
    }
    // Filled after any successful read, even with a bad CRC; after a failed read dst is left
    // untouched.
    if (dst != nullptr) {
      // The attribute header (5 bytes) followed by the value.
      std::memcpy(dst, ans + 4, sizeof(*dst));
    }
  }
  m_fail_state_1500h = state;
  if (vtype != 0xFF) m_volume_type_1500h = vtype;
  {
    std::lock_guard<std::mutex> lk(m_config_mutex);
    m_config.fail_1500h = state;
    if (vtype != 0xFF) m_config.volume_type = vtype;
    if (errno_t e = set_config_locked()) DRV_LOG(ERR_, "set_config failed. err=%d\n", e);
  }
  return result;
}

namespace {

// Attributes 0408h-0409h, the medium type and its information: KEL_EIO
// (readable) when they name another kind of medium; a read failure marks
// the medium unreadable and the check failed, but for one that never
// reached the drive, which ends the check with its own result.
errno_t check_type_attributes(storage_scsi& s, Boolean* unreadable, UInt8* type, UInt16* typeinfo, bool* failed) {
  // Both attributes come in one answer: 4 length bytes, then a 5-byte header and 1 value byte for
  // 0408h, then a 5-byte header and 2 value bytes for 0409h. The values are therefore at byte 9
  // and bytes 15-16.
  std::uint8_t ans[20] = {};
  if (const errno_t e = s.get_read_attribute(0x0408, ans, sizeof(ans))) {
    if (drive_outage::is_outage(e)) return e;
    DRV_LOG(ERR_, "failed ReadAttribute[ID:0408h-0409h]\n");
    *unreadable = true;
    *failed = true;
    return 0;
  }
  *type = ans[9];
  // Copied in the drive's byte order, without conversion to the host's.
  std::memcpy(typeinfo, ans + 15, 2);
  // The top bit of the type byte is ignored: 80h passes and 01h is refused.
  if ((ans[9] & 0x7F) != 0 || ans[15] != 0 || ans[16] != 0) {
    DRV_LOG(ERR_, "Attribute[0408h/0409h] is invalid. Data = 0x%x/0x%x\n", ans[9], (ans[15] << 8) | ans[16]);
    *unreadable = false;
    return KEL_EIO;
  }
  return 0;
}

// Attributes 0D00h-0D02h of the slots: KEL_EIO (readable) for a last written
// slot beyond the cartridge; a read failure marks the medium unreadable and
// the check failed, as for the type attributes.
errno_t check_slot_attributes(storage_scsi& s, Boolean* unreadable, Boolean* slotread, bool* failed) {
  std::uint8_t ans[28] = {};
  if (const errno_t e = s.get_read_attribute(0x0D00, ans, sizeof(ans))) {
    if (drive_outage::is_outage(e)) return e;
    DRV_LOG(ERR_, "failed ReadAttribute[ID:0D00h-0D02h] \n");
    *unreadable = true;
    *failed = true;
    return 0;
  }
  *slotread = true;
  // Slots count from 0, so 11 is the last of twelve and a value of 12 is refused.
  if (ans[9] > 11) {
    DRV_LOG(ERR_, "Attribute[0D00h:LAST WRITTEN SLOT] is invalid. Data = 0x%x\n", ans[9]);
    *unreadable = false;
    return KEL_EIO;
  }
  return 0;
}

// Attributes 1100h-1102h of the cartridge: its type, packaging policy and
// disc count must be those of the medium type (*type_err: the medium type
// could not be read and was taken as unknown). The read's error (the medium
// then unreadable), or KEL_EIO.
errno_t check_cartridge_attributes(storage_scsi& s, Boolean* unreadable, errno_t* type_err) {
  std::uint8_t ans[24] = {};
  // Unlike the two checks before it, any read error ends the whole check here, an outage included.
  if (errno_t res = s.get_read_attribute(0x1100, ans, sizeof(ans))) {
    DRV_LOG(ERR_, "failed ReadAttribute[ID:1100h-1102h]\n");
    *unreadable = true;
    return res;
  }
  char t = 0;
  *type_err = s.get_medium_type(&t);
  std::uint8_t mtype = static_cast<std::uint8_t>(t);
  if (*type_err != 0) {
    DRV_LOG(WARN, "get_medium_type failed, but set default(%d). result(%d)\n", medium::kUnknown, *type_err);
    mtype = medium::kUnknown;
  }
  // The medium type decides both expected values: an eleven-disc cartridge must report type 2 and
  // 11 discs, any other type 1 and 12 discs. The three values lie six bytes apart, at 9, 15 and
  // 21.
  const bool eleven_discs = medium::eleven_disc_cartridge(mtype);
  if (ans[9] != (eleven_discs ? 2 : 1)) {
    DRV_LOG(ERR_, "Attribute[1100h:CARTIRDGE TYPE] is invalid. Data = 0x%x\n", ans[9]);
  } else if (ans[15] != 1) {
    DRV_LOG(ERR_, "Attribute[1101h:DISC PACKAGING POLICY OF CARTIRDGE] is invalid. Data = 0x%x\n", ans[15]);
  } else if (ans[21] != (eleven_discs ? 11 : 12)) {
    DRV_LOG(ERR_, "Attribute[1102h:NUMBER OF DISCS IN CARTRIDGE] is invalid. Data = 0x%x\n", ans[21]);
  } else {
    return 0;
  }
  *unreadable = false;
  return KEL_EIO;
}

}  // namespace

// Runs the type, slot and cartridge checks in that order. A failed read in the first two is
// remembered and the next check still runs, so that a definite mismatch found later wins: it
// clears *unreadable and returns KEL_EIO. *type and *typeinfo are not written when their read
// fails.
errno_t storage_scsi::isCorrespondMedia(Boolean* unreadable, UInt8* type, UInt16* typeinfo,
                                        Boolean* slotread) {
  DRV_TRACE_FN();
  if (unreadable == nullptr || type == nullptr || typeinfo == nullptr || slotread == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(unreadable));
    return KEL_EINVAL;
  }
  *unreadable = false;
  *slotread = false;
  bool earlier_failure = false;
  if (errno_t e = check_type_attributes(*this, unreadable, type, typeinfo, &earlier_failure)) return e;
  if (errno_t e = check_slot_attributes(*this, unreadable, slotread, &earlier_failure)) return e;
  errno_t type_err = 0;
  if (errno_t e = check_cartridge_attributes(*this, unreadable, &type_err)) return e;
  // The cartridge attributes fit, but an earlier read failed: *unreadable is still set and the
  // medium is not accepted.
  if (earlier_failure) return KEL_EIO;
  // Everything matched; what may remain is the error of a medium type that could not be read.
  return type_err;
}

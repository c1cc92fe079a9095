// storage_scsi: sense mapping, the drive alarm, mount information, write
// protection, mode pages and the OPC resource query.
#include "drive/storage_scsi.h"
#include "drive/outage.h"
#include "storage_scsi_internal.h"
#include "storage_scsi_log.h"

#include <cstdio>
#include <cstring>
#include <string>

using drvint::be16;
using drvint::put_be32;

// Keys 0 (no sense) and 1 (recovered error) count as success, and a larger byte 2 becomes KEL_EIO.
// A null sense is the caller's mistake, so it gives KEL_EINVAL rather than a drive error.
int get_err_from_sensekey(const unsigned char* sense) {
  if (sense == nullptr) return KEL_EINVAL;
  return sense[2] < 2 ? 0 : KEL_EIO;
}

int get_err_from_sensekey_for_write(const unsigned char* sense) {
  if (sense == nullptr) return KEL_EINVAL;
  if (sense[2] < 2) return 0;
  // Told apart before the general case so that the caller sees write protection: 03/27/00 gives
  // KEL_EWRPROTECT, while 03/0C/00 falls through to KEL_EIO.
  if (sense[2] == 3 && sense[12] == 0x27 && sense[13] == 0x00) return KEL_EWRPROTECT;
  return KEL_EIO;
}

// Gives two views of one sense, the returned error and a separate code through ioreturn, which may
// be null. Sense 02/3A/00 returns KEL_ENOTREADY and stores 728.
int get_err_from_sensekey_with_ioreturn(const unsigned char* sense, std::uint32_t* ioreturn) {
  std::uint32_t io = 1;
  int res;
  if (sense == nullptr) {
    if (ioreturn) *ioreturn = 1;
    return KEL_EINVAL;
  }
  const unsigned key = sense[2];
  const unsigned asc = sense[12];
  const unsigned ascq = sense[13];
  switch (key) {
    case 0x00: case 0x01: res = 0; io = 0; break;
    case 0x02: res = KEL_ENOTREADY; io = 728; break;
    case 0x03: res = KEL_EIO; io = 714; break;
    case 0x04: res = KEL_EIO; io = 745; break;
    case 0x05:
      // The exact pair must be tested before the broader 30h below, or 05/30/10 would come back as
      // KEL_EPERM with 721 instead of KEL_ENXIO with 741.
      if (asc == 0x30 && ascq == 0x10) {
        res = KEL_ENXIO;  // unformatted medium
        io = 741;
        DRV_LOG(NOTI, "kIOReturnUnformattedMedia\n");
      } else if (asc == 0x30 || asc == 0x31) {
        res = KEL_EPERM;
        io = 721;
      } else {
        res = KEL_EIO;
        io = 714;
      }
      break;
    case 0x06:
      // A medium change (06/28/00) gives the same pair as key 2, not ready. Another unit
      // attention, such as 06/29/00, gives KEL_EIO with 1.
      if (asc == 0x28 && ascq == 0x00) {
        res = KEL_ENOTREADY;
        io = 728;
      } else {
        res = KEL_EIO;
        io = 1;
      }
      break;
    case 0x07: res = KEL_EPERM; io = 707; break;
    case 0x08: res = KEL_EPERM; io = 719; break;
    case 0x0B: res = KEL_EIO; io = 747; break;
    default: res = KEL_EIO; io = 1; break;  // 09h, 0Ah and above 0Bh
  }
  if (ioreturn) *ioreturn = io;
  return res;
}

// ------------------------------------------------------------------ alarm

errno_t storage_scsi::report_error(pxo_report_error_t* e) {
  // The identity of cartridge, drive and slot is collected first, so that it is logged whatever is
  // decided afterwards. The three refusals below then return 0, and a caller cannot tell them from
  // an alarm that was sent.
  DRV_TRACE_FN();
  if (e == nullptr || e->error_type > 2) {
    DRV_LOG(ERR_, "invalid param.\n");
    return KEL_EINVAL;
  }
  const std::uint8_t type = e->error_type;
  // One byte more than the 32 requested keeps a terminating zero, because the ID is printed as a
  // string.
  std::uint8_t uid[33] = {};
  if (errno_t r = getMediumUniqueID(uid, 32)) {
    DRV_LOG(ERR_, "get Media Unique ID failed. err=%d\n", r);
    std::memset(uid, 0, sizeof(uid));
  }
  // Cuts padding from the end only; blanks inside the ID stay. "AB12" followed by 28 spaces is
  // logged as "AB12".
  for (int i = 31; i >= 0 && (uid[i] == ' ' || uid[i] == 0); --i) uid[i] = 0;
  char serial[18] = {};
  if (!get_product_id(serial)) {
    DRV_LOG(ERR_, "get Product ID failed. err=%d\n", KEL_EIO);
    serial[0] = 0;
  }
  pxo_slot_info_t slot{};
  if (errno_t r = get_slot_info(reinterpret_cast<caddr_t>(&slot)))
    DRV_LOG(ERR_, "get Slot Number failed. err=%d\n", r);
  const char* media_id = reinterpret_cast<const char*>(uid);
  const int slot_no = static_cast<int>(slot.current_slot);
  if (m_alarm_state == 0) {
    DRV_LOG(ERR_,
            "Driver detect an error. (Unsupported Drive), ErrorType:0x%02x, DriveSNo:%s, "
            "MediaID:%s, ErrorSlotNo:%d\n",
            type, serial, media_id, slot_no);
    return 0;
  }
  // State 2 needs a nonzero "Sensitive Alarm Mode", which defaults to 0, so without that setting
  // no alarm is sent. Other nonzero states skip this test.
  if (m_alarm_state == 2 &&
      getGnrcConfigValue32(drvint::kUtilityConf, "Sensitive Alarm Mode", 0) == 0) {
    DRV_LOG(ERR_,
            "Driver detect an error. (Disabled By Setting), ErrorType:0x%02x, DriveSNo:%s, "
            "MediaID:%s, ErrorSlotNo:%d\n",
            type, serial, media_id, slot_no);
    return 0;
  }
  if (m_alarm_set) {
    DRV_LOG(ERR_,
            "Driver detect an error. (Already Set Alarm), ErrorType:0x%02x, DriveSNo:%s, "
            "MediaID:%s, ErrorSlotNo:%d\n",
            type, serial, media_id, slot_no);
    return 0;
  }
  DRV_LOG(ERR_,
          "Driver detect an error. (Set Alarm To Drive), ErrorType:0x%02x, DriveSNo:%s, "
          "MediaID:%s, ErrorSlotNo:%d\n",
          type, serial, media_id, slot_no);
  unsigned char cdb[12] = {};
  cdb[0] = (m_model == DriveModel::kT400A || m_model == DriveModel::kT400B) ? 0xDC : 0xE6;
  cdb[1] = 0x01;
  cdb[2] = 0x01;
  cdb[3] = type;
  // Bytes 4 to 11 take the last eight characters of the serial, right-aligned over spaces: "A123"
  // becomes four spaces and "A123", "0012345678" becomes "12345678", and an unread serial becomes
  // eight spaces.
  std::memset(cdb + 4, ' ', 8);
  const std::size_t len = std::strlen(serial);
  const std::size_t take = len < 8 ? len : 8;
  std::memcpy(cdb + 4 + (8 - take), serial + (len - take), take);
  Sense s;
  if (int r = send(cdb, 12, drvint::kDirNone, 0, nullptr, s)) return r;
  int res = drvint::common_rule(s.result, s.status, s.bytes);
  if (s.result != 0 || s.status != 0)
    DRV_LOG(ERR_, "DRIVE CONTROL failed. err(%d), masked_status(%d)\n", s.result, s.status);
  // Set only when the command succeeded, so that after a failure the next report tries again.
  if (res == 0) m_alarm_set = true;
  return res;
}

// ------------------------------------------------------ mount information

errno_t storage_scsi::set_mount_status_common(std::uint32_t status, std::uint32_t reasons,
                                              std::uint32_t access, std::uint8_t type,
                                              std::uint8_t volume, bool report, errno_t cause) {
  // Merges the arguments into the stored mount information: 0xFFFFFFFF, or 0xFF for the two byte
  // fields, leaves a field alone. get_mount_info and set_mount_info lock m_config_mutex
  // themselves, so the caller must not hold it.
  DRV_TRACE_FN();
  // A command that never reached the drive tells nothing of the medium: the
  // mount information keeps what the drive's answers made it.
  if (drive_outage::is_outage(cause)) {
    DRV_LOG(NOTI, "mount status 0x%08X, reasons 0x%08X, access %u not recorded: the command never reached the drive\n",
            status, reasons, access);
    return 0;
  }
  MDCFS_MOUNT_INFORMATION mi{};
  errno_t res = get_mount_info(reinterpret_cast<caddr_t>(&mi));
  if (res != 0) {
    DRV_LOG(ERR_, "get_mount_info failed. err=%d\n", res);
    return res;
  }
  if (status != 0xFFFFFFFFu) mi.MountStatus = status;
  // This is only a proposal: set_mount_info decides whether the enlarged set replaces the old
  // reasons or the old ones stand.
  if (reasons != 0xFFFFFFFFu) write_reasons(mi, Reasons::kAdd, reasons);
  if (access != 0xFFFFFFFFu) mi.AccessMode = access;
  if (type != 0xFF) mi.MediumType = type;
  if (volume != 0xFF) mi.VolumeStatus = volume;
  // Tests the argument, not mi.AccessMode: a call that leaves the mode alone raises no alarm even
  // if the mode is already 2. The alarm's result is dropped so that its failure does not stop the
  // store below.
  if (report && access == 2) {
    pxo_report_error_t e{0};
    (void)report_error(&e);
  }
  res = set_mount_info(reinterpret_cast<caddr_t>(&mi));
  if (res != 0) DRV_LOG(ERR_, "set_mount_info failed. err=%d\n", res);
  return res;
}

// Takes no lock and works on the structure handed in, a local copy or the mirror. From 0x900, kAdd
// with 0x20000 gives 0x20900, kClear with 0x100 gives 0x800, and kReplace with 0x100 gives 0x100.
void storage_scsi::write_reasons(MDCFS_MOUNT_INFORMATION& mi, Reasons how, std::uint32_t bits) {
  switch (how) {
    case Reasons::kAdd: mi.WriteProtectReasonFlags |= bits; break;
    case Reasons::kReplace: mi.WriteProtectReasonFlags = bits; break;
    case Reasons::kClear: mi.WriteProtectReasonFlags &= ~bits; break;
  }
}

// The caller holds m_config_mutex. Only the mirror in memory changes; to make it last, the caller
// stores it afterwards, as notify_unmount does with store_mount_state_locked.
void storage_scsi::write_reasons_locked(Reasons how, std::uint32_t bits, errno_t cause) {
  if (drive_outage::is_outage(cause)) {
    DRV_LOG(NOTI, "write-protect reasons 0x%08X not recorded: the command never reached the drive\n", bits);
    return;
  }
  write_reasons(m_config.mount, how, bits);
}

errno_t storage_scsi::set_raw_mount_status_to_mount_info(std::uint32_t status,
                                                         std::uint32_t reasons,
                                                         std::uint32_t error, std::uint8_t a,
                                                         std::uint8_t b, errno_t cause) {
  DRV_TRACE_FN();
  // `error` lands in AccessMode, `a` in MediumType and `b` in VolumeStatus. With reporting on, an
  // `error` of 2 also leads to report_error.
  return set_mount_status_common(status, reasons, error, a, b, true, cause);
}

errno_t storage_scsi::set_raw_mount_status_to_mount_info_no_error_report(
    std::uint32_t status, std::uint32_t reasons, std::uint32_t error, std::uint8_t a,
    std::uint8_t b, errno_t cause) {
  DRV_TRACE_FN();
  return set_mount_status_common(status, reasons, error, a, b, false, cause);
}

errno_t storage_scsi::set_read_only_status_to_mount_info(std::uint32_t reasons, errno_t cause) {
  DRV_TRACE_FN();
  // The "leave alone" values in the other places mean that only the reasons are touched; status,
  // access mode, medium type and volume status stay as stored.
  return set_mount_status_common(0xFFFFFFFFu, reasons, 0xFFFFFFFFu, 0xFF, 0xFF, false, cause);
}

void storage_scsi::set_pxo_property(const char* label, UInt32* data) {
  DRV_TRACE_FN();
  if (label == nullptr || data == nullptr) {
    DRV_LOG(ERR_, "invalid parameter. pLabel=0x%p, data=0x%p\n", static_cast<const void*>(label),
            static_cast<void*>(data));
    return;
  }
  // Another label is ignored without a log line. The value reaches the mirror in memory; this call
  // stores nothing.
  if (std::strcmp(label, "Medium Condition") == 0) {
    std::lock_guard<std::mutex> lk(m_config_mutex);
    m_config.medium_condition = *data;
  }
}

// ------------------------------------------------ write protection, pages

errno_t storage_scsi::check_writeprotected(std::uint8_t* wp) {
  DRV_TRACE_FN();
  if (wp == nullptr) return KEL_EINVAL;
  std::uint8_t ans[18] = {};
  // Byte 3 of a MODE SENSE(10) answer is the header's device-specific parameter, with WP in bit 7:
  // 0x80 gives 1 and 0x40 gives 0. On a failed query *wp keeps its old value, so check the result
  // first.
  errno_t res = pxo_mode_sense10(0x01, ans, sizeof(ans));
  if (res != 0) return res;
  *wp = (ans[3] >> 7) & 1;
  DRV_LOG(INFO, *wp ? "WP bit is valid.\n" : "WP bit is invalid.\n");
  return 0;
}

errno_t storage_scsi::check_writeUnsupport(std::uint8_t* wu) {
  DRV_TRACE_FN();
  if (wu == nullptr) return KEL_EINVAL;
  std::uint8_t ans[18] = {};
  // Reads the same header byte as check_writeprotected, but bit 6: 0x40 gives 1.
  // get_opc_resource_data relies on this to decide whether to ask the drive for a count.
  errno_t res = pxo_mode_sense10(0x01, ans, sizeof(ans));
  if (res != 0) return res;
  *wu = (ans[3] >> 6) & 1;
  DRV_LOG(INFO, *wu ? "WU bit is valid.\n" : "WU bit is invalid.\n");
  return 0;
}

errno_t storage_scsi::check_SWPStatus(std::uint8_t* swp) {
  DRV_TRACE_FN();
  if (swp == nullptr) return KEL_EINVAL;
  std::uint8_t ans[16] = {};
  errno_t res = pxo_mode_sense10(0x1C, ans, sizeof(ans));
  if (res != 0) return res;
  *swp = ans[12] & 1;
  DRV_LOG(INFO, *swp ? "SWP bit is valid.\n" : "SWP bit is invalid.\n");
  return 0;
}

// The user's protection of the cartridge: its switch (MECHANISM STATUS) or
// the cartridge memory's flag (attribute 0D03h); either one alone protects.
// A protection that cannot be read counts as set: whoever asks is about to
// change the cartridge, which a failed read must never allow.
bool storage_scsi::isProtectFormCMorCartridge() {
  DRV_TRACE_FN();
  pxo_mechanism_status_t ms{};
  // A failure does not end the check here, because the attribute read below can still prove the
  // protection on its own.
  const errno_t mech = mechanism_status(reinterpret_cast<caddr_t>(&ms));
  if (mech != 0) {
    DRV_LOG(ERR_, "Mechanism err 0x%x\n", static_cast<unsigned>(mech));
  } else if (ms.bytes[9] & 1) {
    DRV_LOG(NOTI, "Cartridge write protect\n");
    return true;
  }
  std::uint8_t ans[12] = {};
  const errno_t attr = get_read_attribute(0x0D03, ans, sizeof(ans));
  if (attr == 0 && ans[9] != 0) {
    DRV_LOG(NOTI, "CM write protect\n");
    return true;
  }
  if (mech != 0 || attr != 0) {
    DRV_LOG(WARN, "write protection unknown, taken as protected. mechanism(%d) attribute 0D03h(%d)\n", mech, attr);
    return true;
  }
  return false;
}

errno_t storage_scsi::getReadWriteBlockSizeModeSense(pxo_read_write_block_size_mode_page_t* page) {
  DRV_TRACE_FN();
  if (page == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(page));
    return KEL_EINVAL;
  }
  // FFFFh marks the page as not read yet. A failed query leaves the mark, so the next call asks
  // again; after a good one, calls are served from the member.
  if (m_block_size_page.read_write_block_size == 0xFFFF) {
    std::uint8_t ans[20] = {};
    errno_t res = pxo_mode_sense10(0x22, ans, sizeof(ans));
    if (res != 0) {
      DRV_LOG(NOTI, "Connection device may T10A(%d)\n", res);
      return res;
    }
    m_block_size_page.reserve_write_block_size = be16(ans + 12);
    m_block_size_page.second_block_size = be16(ans + 14);
    m_block_size_page.read_write_block_size = be16(ans + 16);
  }
  *page = m_block_size_page;
  return 0;
}

errno_t storage_scsi::getReadWriteErrorRecoveryParametersModeSense(
    pxo_read_write_error_recovery_parameters_mode_page_t* page) {
  DRV_TRACE_FN();
  if (page == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(page));
    return KEL_EINVAL;
  }
  if (!m_recovery_page_valid) {
    std::uint8_t ans[20] = {};
    errno_t res = pxo_mode_sense10(0x01, ans, sizeof(ans));
    if (res != 0) return res;
    m_recovery_page.flag = (ans[3] >> 6) & 1;
    const bool wide = m_model == DriveModel::kT300A || m_model == DriveModel::kT300B ||
                      m_model == DriveModel::kT400A || m_model == DriveModel::kT400B;
    // The threshold is a 24-bit big-endian number: bytes 01 02 03 give 0x010203, or 66051. Models
    // outside these four get 0.
    m_recovery_page.threshold =
        wide ? (static_cast<std::uint32_t>(ans[17]) << 16) | (ans[18] << 8) | ans[19] : 0;
    m_recovery_page_valid = true;
  }
  *page = m_recovery_page;
  return 0;
}

errno_t storage_scsi::mode_select_three_times(unsigned char* list, int cdb_len, std::uint16_t len) {
  // Sends the same list three times even when an attempt is refused, and returns the outcome of
  // the last one. Only a failure of send itself, such as no device, ends the loop early.
  DRV_TRACE_FN();
  int res = 0;
  for (int i = 0; i < 3; ++i) {
    unsigned char cdb[12] = {0x55, 0x10};
    // Only the low length byte is filled and byte 7 stays 0, so a list must be shorter than 256
    // bytes; the callers here pass 20 and 28.
    cdb[8] = static_cast<unsigned char>(len);
    Sense s;
    if (int e = send(cdb, cdb_len, drvint::kDirOut, len, list, s)) return e;
    res = drvint::common_rule(s.result, s.status, s.bytes);
    if (s.status == 1) {
      std::string hex;
      char b[4];
      for (int k = 0; k < len; ++k) {
        std::snprintf(b, sizeof(b), "%02X ", list[k]);
        hex += b;
      }
      DRV_LOG(ERR_, "buffer data (len=%d):%s\n", len, hex.c_str());
    }
  }
  return res;
}

errno_t storage_scsi::dtaCtrlModePageUseModeSelectSet(Boolean* blIsSetFlgMSN,
                                                      std::uint8_t ucSetMSNData,
                                                      Boolean* blIsSetFlgWP, Boolean* bSetWPData) {
  DRV_TRACE_FN();
  if (blIsSetFlgMSN == nullptr || blIsSetFlgWP == nullptr || bSetWPData == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(blIsSetFlgMSN));
    return KEL_EINVAL;
  }
  // The 20 bytes are the 8-byte MODE SELECT(10) header, the page code and page length at 8 and 9,
  // and ten page bytes (0Ah).
  unsigned char list[20] = {};
  list[1] = 0x0C;
  list[8] = 0x21;
  list[9] = 0x0A;
  // Bit 1 announces the MSN value in byte 12 and bit 0 the WP value in byte 11: both flags set
  // give 3, MSN alone gives 2.
  list[10] = static_cast<unsigned char>(((*blIsSetFlgMSN ? 1 : 0) << 1) | (*blIsSetFlgWP ? 1 : 0));
  list[11] = *bSetWPData ? 1 : 0;
  list[12] = ucSetMSNData;
  DRV_LOG(INFO, "MSNW_WP:%08x bSetWPData:%08x ucSetMSNData:%08x", list[10], list[11], list[12]);
  return mode_select_three_times(list, 12, 20);
}

errno_t storage_scsi::set_realloc_control(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  pxo_realloc_control_t rec;
  std::memcpy(&rec, data, sizeof(rec));
  unsigned char list[28] = {};
  list[1] = 0x14;
  list[8] = 0x20;
  list[9] = 0x12;
  list[10] = rec.fvwre;
  list[11] = rec.fvwrd;
  // The page takes inclusive end addresses: start 0x1000 with count 0x100 ends at 0x10FF. A count
  // of 0 sends end 0, since the subtraction would otherwise place the end before the start.
  const std::uint32_t end1 = rec.count1 ? rec.start1 + rec.count1 - 1 : 0;
  const std::uint32_t end2 = rec.count2 ? rec.start2 + rec.count2 - 1 : 0;
  put_be32(list + 12, rec.start1);
  put_be32(list + 16, end1);
  put_be32(list + 20, rec.start2);
  put_be32(list + 24, end2);
  errno_t res = mode_select_three_times(list, 10, 28);
  if (rec.fvwrd == 1)
    DRV_LOG(INFO, "Mode Select(20h): Verify=On FVWRE=%d FVWRD=%d StartLSN=%08X EndLSN=%08X \n",
            rec.fvwre, rec.fvwrd, rec.start1, end1);
  else
    DRV_LOG(INFO, "Mode Select(20h): Verify=Off FVWRE=%d FVWRD=%d StartLSN=%08X EndLSN=%08X \n",
            rec.fvwre, rec.fvwrd, rec.start1, end1);
  return res;
}

errno_t storage_scsi::setControlMode(bool on) {
  DRV_TRACE_FN();
  unsigned char list[20] = {};
  list[0] = 0x0A;
  list[8] = 0x0A;
  list[9] = 0x0A;
  // The value sent is inverted: `on` writes 0 and off writes 1.
  list[13] = on ? 0 : 1;
  return mode_select_three_times(list, 10, 20);
}

// ------------------------------------------------------------- OPC

errno_t storage_scsi::get_opc_resource_data(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  // Held until the return, drive command included, so that two threads cannot both find the count
  // absent and both allocate it.
  const auto lk = lock_caches();
  if (!m_write_once) {
    DRV_LOG(ERR_, "Invalid media type %d\n", m_medium_type);
    return KEL_EINVAL;
  }
  if (m_cache_get_opc_info) {
    std::memcpy(data, m_cache_get_opc_info, 2);
    return 0;
  }
  std::uint16_t count;
  const bool wide = m_model == DriveModel::kT300A || m_model == DriveModel::kT300B ||
                    m_model == DriveModel::kT400A || m_model == DriveModel::kT400B;
  std::uint8_t wu = 0;
  if (wide) {
    errno_t res = check_writeUnsupport(&wu);
    if (res != 0) {
      DRV_LOG(ERR_, "check_writeUnsupport err.(%d)\n", res);
      return res;
    }
  }
  if (wu) {
    // With the WU bit set the drive is not asked; the highest 16-bit value stands in for the count
    // and is kept like a real answer.
    count = 0xFFFF;
    DRV_LOG(INFO, "dummy data set.(0x%x%x)\n", 0xFF, 0xFF);
  } else {
    unsigned char cdb[12] = {0xD5};
    unsigned char ans[16] = {};
    Sense s;
    if (int e = send(cdb, 12, drvint::kDirIn, 16, ans, s)) return e;
    int res = drvint::data_rule(s.result, s.status, s.bytes);
    if (res != 0) {
      DRV_LOG(ERR_, "GET OPC RESOURCE failed. err(%d), masked_status(%d)\n", s.result, s.status);
      return res;
    }
    // The count is the answer's big-endian word at bytes 0-1, as the drive
    // utility library reads it. A count forced to FF00h or more would keep
    // every "few calibrations left" rule (engine and writer) from ever
    // holding.
    count = static_cast<std::uint16_t>(ans[0] << 8 | ans[1]);
    DRV_LOG(INFO, "*opcCount=0x%04x\n", count);
  }
  // Reached only after success, so a failed query leaves nothing kept and the next call asks
  // again. The count is kept and handed out in host byte order.
  m_cache_get_opc_info = new std::uint16_t(count);
  std::memcpy(data, &count, 2);
  return 0;
}

// Pre-mount checks before the request loop, the mount start against the
// cartridge memory and the mount of the disc written last.
#include "drive/client_if.h"
#include "drive/outage.h"

#include "kel/engine_errno.h"
#include "storage_scsi_log.h"
#include "udf/cm_record.h"

#include <cstring>
#include <ctime>
#include <sys/time.h>

namespace {

// Takes a cartridge from drive start to a mount decision. The pre-mount entry identifies the
// drive, judges the medium's condition, compares the cartridge memory with the medium and reports
// write protection, write support and finalization. The later mount searches for the slot written
// last and then accepts its volume, sets it raw or formats a blank disc. Four member flags carry
// state between the steps: m_start_unchecked, m_judge_again, m_1500h_unread and m_format_cut. An
// outage, a command that never reached the drive, is kept apart from the drive's own answers so
// that a later mount can repeat the step it cut.
void medium_condition_unknown(storage_scsi* s) {
  UInt32 v = 0xFFFF;
  s->set_pxo_property("Medium Condition", &v);
}

// A raw mount: its status recorded, the medium's condition unknown. cause:
// the result of the failed command it comes from (KEL_CAUSE_FINDING: the
// drive's answer); a command that never reached the drive records nothing.
void raw_mount(storage_scsi* s, std::uint32_t status, std::uint32_t reasons, std::uint32_t error, std::uint8_t a,
               std::uint8_t b, errno_t cause) {
  (void)s->set_raw_mount_status_to_mount_info(status, reasons, error, a, b, cause);
  if (!drive_outage::is_outage(cause)) medium_condition_unknown(s);
}

// No default volume type is configured: the automatic format stops, the
// volume is mounted raw. 123.
int refuse_format_without_volume_type(storage_scsi* s, std::uint8_t type) {
  const std::time_t now = std::time(nullptr);
  // time() reports failure as -1. Only the timed log line is then left out; the raw mount and the
  // result below still follow.
  if (now == static_cast<std::time_t>(-1)) {
    DRV_LOG(ERR_, "time() fialed.");
  } else {
    std::tm tmv{};
    gmtime_r(&now, &tmv);
    DRV_LOG(WARN, "{KELUDFS_LOG}[%d]{%04d:%02d:%02d}[%02d:%02d:%02d:%03d.%03d]%s\n", 3, tmv.tm_year + 1900,
            tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, 0, 0,
            "getDefaultVolumeType failed. The auto format stopped.");
  }
  DRV_LOG(INFO, "auto_format_retry---, Result(%d)\n", KEL_EIO);
  raw_mount(s, 0x80000010u, WRPROT_READONLY, 2, type, 0xFF, KEL_CAUSE_FINDING);
  // KEL_EBLANK is also what format_blank_disc returns for its other two refusals before a format
  // is tried.
  return KEL_EBLANK;
}

}  // namespace

// Entry point that needs all five pointers: with one of them null it logs them and returns -1
// before the drive is touched. The client object is created on the first call and kept for later
// ones; the member function of the same name does the work.
int premount_operation(char* devicename, char* devmedia, int* isFinalized, int* isWriteProtected,
                       int* isWriteUnspported) {
  if (devicename == nullptr || devmedia == nullptr || isFinalized == nullptr || isWriteProtected == nullptr ||
      isWriteUnspported == nullptr) {
    KEL_LOG_AS("int premount_operation(char*, char*, int*, int*, int*)", drvlog::ERR_, KEL_MOD_DRV, KEL_MARK_NOTE,
               "Invalid argument. devicename=%p, devmedia=%p, isFinalized=%p, isWriteProtected=%p, "
               "isWriteUnspported=%p\n",
               static_cast<void*>(devicename), static_cast<void*>(devmedia), static_cast<void*>(isFinalized),
               static_cast<void*>(isWriteProtected), static_cast<void*>(isWriteUnspported));
    return -1;
  }
  if (pclient_if == nullptr) pclient_if = new client_if();
  return pclient_if->premount_operation(devicename, devmedia, isFinalized, isWriteProtected, isWriteUnspported);
}

namespace {
// A condition judged on a medium whose first blocks did not read.
bool unread(std::uint32_t condition) { return condition == 0x80000001u || condition == 0xFFFFFFFFu; }
}  // namespace

// Falls back to type 0 when the type cannot be read, so that callers have a value for raw_mount
// and medium::is_write_once. They cannot tell this default from a real 0; only the warning shows
// it.
std::uint8_t client_if::medium_type_or_default() {
  char type = 0;
  errno_t r = storage()->get_medium_type(&type);
  if (r != 0) {
    DRV_LOG(WARN, "get_medium_type failed, but set default(%d). result(%d)\n", 0, r);
    return 0;
  }
  return static_cast<std::uint8_t>(type);
}

// Failures of init and of the two write checks end the call at once and leave the remaining
// outputs unset. A failed medium reset or MountStart does not: its result is kept and returned
// after the outputs have been filled.
int client_if::premount_operation(char* devicename, char* devmedia, int* isFinalized, int* isWriteProtected,
                                  int* isWriteUnspported) {
  storage_scsi* s = storage();
  DRV_ENTRY();
  int result = 0;
  // The two write flags may be null here and are then skipped; isFinalized is written without a
  // further check.
  if (devicename == nullptr || devmedia == nullptr || isFinalized == nullptr) {
    DRV_LOG(ERR_, "invalid param.\n");
    result = KEL_EINVAL;
    DRV_LOG(INFO, "Result(%d)", result);
    return result;
  }
  DRV_LOG(INFO, "devicename=%s\n", devicename);
  s->set_device_number(devicename);
  s->set_device_name(devmedia);
  errno_t e = s->init();
  if (e != 0) {
    DRV_LOG(ERR_, "init failed. err=%d\n", e);
    return e;
  }
  // Sixteen characters and a terminator. The last byte is forced to 0 below, so the log name ends
  // inside the buffer even if all 17 bytes were filled.
  char serial[17] = {};
  if (!s->get_product_id(serial)) std::strcpy(serial, "UNKNOWN");
  serial[16] = '\0';
  LogSetProgramName(serial);
  (void)s->setControlMode(false);
  // If the reset fails, neither the condition check nor MountStart runs, and m_judge_again and
  // m_start_unchecked keep their former values.
  result = s->reset_medium_properties();
  if (result != 0) {
    DRV_LOG(WARN, "reset_medium_properties result(%d)\n", result);
  } else {
    e = s->util_check_medium_condition();
    if (e != 0) DRV_LOG(WARN, "check_medium_condition result(%d)\n", e);
    // A condition of 0x80000001 or 0xFFFFFFFF makes the next MountForLastSlot reset and judge the
    // medium once more.
    m_judge_again = unread(s->medium_condition());
    result = MountStart();
    if (result != 0) DRV_LOG(WARN, "MountStart. result(%d)\n", result);
    // No request is in hand: the engine starts, and the first mount asks
    // the cartridge memory again.
    m_start_unchecked = drive_outage::is_outage(result);
    if (m_start_unchecked) result = 0;
  }
  std::uint8_t wp = 0;
  e = s->check_writeprotected(&wp);
  if (e != 0) {
    DRV_LOG(INFO, "check_writeprotected failed.(%d)\n", e);
    return e;
  }
  if (isWriteProtected) {
    *isWriteProtected = wp ? 1 : 0;
    if (wp)
      DRV_LOG(INFO, "WP bit is valid. isWriteProtected=%d\n", *isWriteProtected);
    else
      DRV_LOG(INFO, "WP bit is invalid. isWriteProtected=%d\n", *isWriteProtected);
  }
  std::uint8_t wu = 0;
  e = s->check_writeUnsupport(&wu);
  if (e != 0) {
    DRV_LOG(ERR_, "check_writeUnsupport failed.(%d)\n", e);
    return e;
  }
  if (isWriteUnspported) {
    *isWriteUnspported = wu ? 1 : 0;
    if (wu)
      DRV_LOG(INFO, "WU bit is valid. isWriteUnspported=%d\n", *isWriteUnspported);
    else
      DRV_LOG(INFO, "WU bit is invalid. isWriteUnspported=%d\n", *isWriteUnspported);
  }
  std::uint32_t msln = 0;
  // A disc whose descriptors cannot be read also counts as not finalized. msln is passed because
  // isLVIDFinalized refuses a null pointer; its value is not needed here.
  const bool finalized = m_service.isLVIDFinalized(&msln);
  *isFinalized = finalized ? 1 : 0;
  DRV_LOG(INFO, finalized ? "Media Status:Finalized\n" : "Media Status:not Finalized\n");
  DRV_LOG(INFO, "Result(%d)", result);
  return result;
}

// Checks the medium first, then the format record, and looks for a rollback only on a rewritable
// medium whose type_value and type_info are both 0. Outages return at once, before a mount status
// is recorded for them. 0 lets the mount go on.
int client_if::MountStart() {
  storage_scsi* s = storage();
  // Cleared on each start, so that a mark left by an earlier run cannot make mount_last_slot
  // refuse a volume.
  m_1500h_unread = false;
  const std::uint8_t type = medium_type_or_default();
  Boolean unreadable = false;
  UInt8 type_value = 0;
  UInt16 type_info = 0;
  Boolean slot_read = false;
  errno_t r = s->isCorrespondMedia(&unreadable, &type_value, &type_info, &slot_read);
  if (drive_outage::is_outage(r)) return r;
  if (r != 0) {
    // With unreadable clear, the medium was identified and does not fit, which ends the start.
    // With it set, a raw status is recorded but the format check still runs.
    if (!unreadable) {
      DRV_LOG(ERR_, "Unsupported Media. err=%d\n", r);
      raw_mount(s, 0x80000020u, WRPROT_CACHE_FAILED, 2, type, 0, r);
      DRV_LOG(ERR_, "Result(%d)", KEL_ENOTSUP);
      return KEL_ENOTSUP;
    }
    raw_mount(s, 0x80000030u, WRPROT_SERIAL_UNREADABLE, 0xFFFFFFFFu, 0xFF, 0xFF, r);
  }
  // Zeroed so that a record which was never filled shows rollback slot 0, which resume_rollback
  // takes as nothing to resume.
  pxo_1500h_cm_record_t rec;
  std::memset(&rec, 0, sizeof(rec));
  Boolean format_flag = false;
  // Holds the format check's error while a rollback is looked for; it becomes the result if there
  // is none to resume.
  errno_t kept = 0;
  const bool write_once = medium::is_write_once(type);
  r = s->isCorrespondFormat(&rec, &format_flag);
  if (drive_outage::is_outage(r)) return r;
  if (r != 0) {
    if (unreadable) {
      (void)s->set_read_only_status_to_mount_info(WRPROT_SERIAL_UNREADABLE, r);
      DRV_LOG(INFO, "isReadOnly..mount\n");
      if (write_once || type_value != 0) {
        DRV_LOG(ERR_, "Result(%d)", r);
        return r;
      }
      kept = r;
    } else if (format_flag == 1) {
      DRV_LOG(ERR_, "Unsupported Format. err=%d\n", r);
      raw_mount(s, 0x80000100u, WRPROT_READONLY, 0xFFFFFFFFu, type, 0, r);
      DRV_LOG(ERR_, "Result(%d)", KEL_ENOTSUP);
      return KEL_ENOTSUP;
    } else {
      // Only the record failed to read, so the start succeeds and the flag leaves the decision to
      // mount_last_slot: a formatted disc is refused there, a blank one may still be formatted.
      m_1500h_unread = true;
      DRV_LOG(WARN, "Fail to read the 1500H, but processing continues...\n");
      DRV_LOG(INFO, "Result(%d)", 0);
      return 0;
    }
  } else if (write_once || type_value != 0) {
    DRV_LOG(INFO, "Result(%d)", 0);
    return 0;
  }
  const int result = type_info == 0 ? resume_rollback(rec, type, kept) : kept;
  if (result != 0)
    DRV_LOG(ERR_, "Result(%d)", result);
  else
    DRV_LOG(INFO, "Result(%d)", result);
  return result;
}

// Picks up a rollback noted in the 1500H record. The caller's pending result comes back unchanged
// when the slot is 0 or the CRC does not match; otherwise a protected cartridge is set raw, or the
// backtrack starts and its result replaces the pending one.
int client_if::resume_rollback(const pxo_1500h_cm_record_t& rec, std::uint8_t type, int result) {
  storage_scsi* s = storage();
  const std::uint8_t* value = reinterpret_cast<const std::uint8_t*>(&rec.value);
  std::uint16_t slot;
  std::uint64_t address;
  // Copied out because the offsets need not be aligned for 16-bit and 64-bit access. Both fields
  // are taken in host byte order, while the CRC below is stored high byte first: 0x12 0x34 gives
  // 0x1234.
  std::memcpy(&slot, value + cm1500::kRollbackVsn, sizeof(slot));
  std::memcpy(&address, value + cm1500::kRollbackAddress, sizeof(address));
  DRV_LOG(WARN, "backtrack restart slot:%d adr:0x%llx\n", slot, static_cast<unsigned long long>(address));
  const std::uint16_t crc = calculate_crc(value, cm1500::kCrc);
  const std::uint16_t stored = static_cast<std::uint16_t>((value[cm1500::kCrc] << 8) | value[cm1500::kCrc + 1]);
  if (slot == 0 || crc != stored) return result;
  if (s->isProtectFormCMorCartridge()) {
    DRV_LOG(WARN, "raw mount...rollback. result=%d\n", result);
    raw_mount(s, 0x80000500u, 0xFFFFFFFFu, 2, type, 0, KEL_CAUSE_FINDING);
    return KEL_ENOTSUP;
  }
  pxo_backtrack_request_t req{};
  // A recorded address selects policy 4, address 0 selects policy 5. An address of all ones is
  // non-zero, so it gets policy 4 and skip_target as well.
  req.policy = address != 0 ? 4 : 5;
  req.skip_target = address == 0xFFFFFFFFFFFFFFFFull ? 1 : 0;
  req.clear_rollback = 0;
  return m_service.startBackTrack(reinterpret_cast<caddr_t>(&req), s);
}

// A medium whose first blocks did not read, or whose last mount failed, is
// judged again before a mount: a failed mount leaves no verdict behind. 0,
// or the outage that cut the judgement.
int client_if::judge_unread_medium_again() {
  if (!m_judge_again) return 0;
  storage_scsi* s = storage();
  const errno_t r = s->reset_medium_properties();
  if (drive_outage::is_outage(r)) return r;
  // If the reset failed for another reason than an outage, no new check is made, and the condition
  // still held decides whether the next mount judges again.
  if (r == 0) (void)s->util_check_medium_condition();
  m_judge_again = unread(s->medium_condition());
  return 0;
}

// Makes up first for what was left open: a MountStart cut by an outage, then a second judgement of
// an unread medium. The search then loads the slot; its failures become a raw status and a result,
// its success goes on to mount_last_slot.
int client_if::MountForLastSlot(bool driveVerify) {
  storage_scsi* s = storage();
  DRV_ENTRY();
  if (m_start_unchecked) {
    const int started = MountStart();
    if (drive_outage::is_outage(started)) return started;
    // Cleared only once MountStart got an answer. After another outage it stays set and the next
    // mount tries again.
    m_start_unchecked = false;
    if (started != 0) return started;
  }
  if (const int judged = judge_unread_medium_again(); judged != 0) return judged;
  const std::uint8_t type = medium_type_or_default();
  Boolean unreadable = false;
  UInt8 type_value = 0;
  UInt16 type_info = 0;
  Boolean slot_read = false;
  const errno_t media = s->isCorrespondMedia(&unreadable, &type_value, &type_info, &slot_read);
  if (drive_outage::is_outage(media)) return media;
  m_service.set_StrideFormat_flg(s, false);
  std::uint8_t last_slot = 0;
  Boolean unknown_media = false;
  errno_t r = m_service.last_written_disc_search(s, &last_slot, &unknown_media);
  MDCFS_MOUNT_INFORMATION mi{};
  (void)s->get_mount_info(reinterpret_cast<caddr_t>(&mi));
  int result = 0;
  // Asked before r, because the search itself may have set the mount raw; the reason recorded then
  // must not be replaced by one of the statuses below.
  if (mi.AccessMode == 2) {
    DRV_LOG(WARN, "raw mount...lastwrittendiscsearch\n");
    result = KEL_ENOTSUP;
  } else if (r != 0) {
    if (drive_outage::is_outage(r)) {
      DRV_LOG(ERR_, "Disc load failed: the command never reached the drive. err=%d\n", r);
      result = r;
    } else if (unknown_media) {
      raw_mount(s, 0x80000020u, WRPROT_IMPLEMENTATION, 2, type, 0, r);
      DRV_LOG(ERR_, "Disc load failed. media not present. err=%d\n", r);
      result = KEL_ENOTSUP;
    } else {
      raw_mount(s, 0x80000002u, WRPROT_DRIVE_ERROR, 2, type, 0, r);
      DRV_LOG(ERR_, "Disc load failed. drive failure. err=%d\n", r);
      result = KEL_ENODEV;
    }
  } else {
    result = mount_last_slot(mi, type, last_slot, slot_read != 0, driveVerify);
  }
  DRV_LOG(INFO, "Result(%d)", result);
  return result;
}

// Decides about the loaded disc in a fixed order: read-only reasons first, then foreign volumes,
// errors, a format that was cut, and last a blank disc, which is formatted only in slot 0.
int client_if::mount_last_slot(MDCFS_MOUNT_INFORMATION& mi, std::uint8_t type, std::uint8_t last_slot,
                               bool slot_read, bool driveVerify) {
  storage_scsi* s = storage();
  std::uint8_t cap[12] = {};
  if (errno_t e = s->read_format_capacity(reinterpret_cast<caddr_t>(cap))) {
    DRV_LOG(ERR_, "read_format_capacity failed. err(%d)\n", e);
    return e;
  }
  (void)s->get_mount_info(reinterpret_cast<caddr_t>(&mi));
  if (!slot_read && (mi.WriteProtectReasonFlags & (WRPROT_ROLLBACK | WRPROT_DRIVE_ERROR)) == 0) {
    Boolean set_msn = true, set_wp = false, wp = false;
    (void)s->dtaCtrlModePageUseModeSelectSet(&set_msn, last_slot, &set_wp, &wp);
  }
  if (mi.WriteProtectReasonFlags & WRPROT_READONLY) {
    (void)s->set_raw_mount_status_to_mount_info(0x80000500u, 0xFFFFFFFFu, 0, 0xFF, 0xFF, KEL_CAUSE_FINDING);
    DRV_LOG(ERR_, "Slot:%d load success. Readonly mount.\n", last_slot);
    return 0;
  }
  DRV_LOG(INFO, "LastWrittenSlot slot     :%d\n", last_slot);
  DRV_LOG(INFO, "DescriptorCode:%d\n", cap[8] & 3);
  bool formatted = false, cap_err = false, foreign = false;
  errno_t f = m_service.isFormatted(&formatted, &cap_err, &foreign);
  if (foreign) {
    // Never formatted over unasked, never written: not mounted.
    DRV_LOG(ERR_, "Slot:%d holds a volume this system did not format. Not mounted.\n", last_slot);
    raw_mount(s, 0x80000200u, WRPROT_IMPLEMENTATION, 2, type, 0, f);
    return KEL_ENOTSUP;
  }
  // The check could not decide, so the disc is taken as formatted and is not formatted as a blank
  // one. The error ends the mount unless the 1500H record was unread too; then the branch below
  // settles it.
  if (f != 0) {
    formatted = true;
    if (!m_1500h_unread || drive_outage::is_outage(f)) return f;
  }
  if (formatted) {
    // Tested before m_1500h_unread: a format that was cut may not have reached the record, and the
    // disc would be refused for this engine's own unfinished work.
    if (m_format_cut) return finish_cut_format(mi, type, driveVerify);
    if (m_1500h_unread) {
      m_1500h_unread = false;
      DRV_LOG(ERR_, "Unsupported Format. err=%d\n", f);
      raw_mount(s, 0x80000200u, WRPROT_IMPLEMENTATION, 2, type, 0, f);
      return KEL_ENOTSUP;
    }
    return 0;
  }
  // A blank disc as last written slot 3, say, contradicts the cartridge, so it is set raw instead
  // of formatted.
  if (last_slot != 0) {
    DRV_LOG(ERR_, "Disc is not fomatted, but LastWrittenSlot(%d) is not zero. set RAW.\n", last_slot);
    raw_mount(s, 0x80000001u, WRPROT_READONLY, 2, type, 0, KEL_CAUSE_FINDING);
    DRV_LOG(ERR_, "System error.Slot %d. Bad Media \n", last_slot);
    return KEL_ENODEV;
  }
  return format_blank_disc(mi, type, driveVerify);
}

int client_if::format_blank_disc(MDCFS_MOUNT_INFORMATION& mi, std::uint8_t type, bool driveVerify) {
  storage_scsi* s = storage();
  errno_t e = s->get_mount_info(reinterpret_cast<caddr_t>(&mi));
  if (e != 0) DRV_LOG(ERR_, "get_mount_info failed, but continue. result=%d\n", e);
  // If the mount information could not be read, the flags in mi may be old; they are not consulted
  // and the format goes on.
  if (e == 0 && mi.WriteProtectReasonFlags != 0) {
    DRV_LOG(ERR_, "Media is unformatted.But WriteProtectReasonFlags is on.\n");
    (void)s->set_raw_mount_status_to_mount_info_no_error_report(0x80000010u, WRPROT_CACHE_FAILED, 2, type, 0, e);
    medium_condition_unknown(s);
    return KEL_EBLANK;
  }
  std::uint8_t wu = 0;
  e = s->check_writeUnsupport(&wu);
  if (e != 0) {
    DRV_LOG(ERR_, "check_writeUnsupport err.(%d)\n", e);
    return e;
  }
  if (wu) {
    (void)s->set_raw_mount_status_to_mount_info_no_error_report(
        0x80000010u, WRPROT_CACHE_FAILED | WRPROT_IMPLEMENTATION, 2, type, 0, e);
    medium_condition_unknown(s);
    DRV_LOG(ERR_, "Disc load failed. media not support. err=%d\n", e);
    return KEL_EBLANK;
  }
  DRV_LOG(INFO, "auto_format_retry+++\n");
  Boolean no_default = false;
  (void)s->get_volume_type_config(&no_default);
  if (no_default) return refuse_format_without_volume_type(s, type);
  Boolean serial_known = false;
  e = medium::is_write_once(type) ? m_service.auto_format_retry_wo(false, &serial_known, s, driveVerify)
                                  : m_service.auto_format_retry_re(false, &serial_known, s, false, driveVerify);
  DRV_LOG(INFO, "auto_format_retry---, Result(%d)\n", e);
  return format_result(e, serial_known != 0, type);
}

// A rewritable disc goes through the whole blank-disc path again, since its blocks can be written
// anew. A write-once disc has to be continued from what it already holds.
int client_if::finish_cut_format(MDCFS_MOUNT_INFORMATION& mi, std::uint8_t type, bool driveVerify) {
  DRV_LOG(WARN, "this engine's format of the disc was cut by an outage: it is finished from what the disc holds\n");
  if (!medium::is_write_once(type)) return format_blank_disc(mi, type, driveVerify);
  return format_result(m_service.finish_cut_format_wo(storage(), driveVerify), true, type);
}

int client_if::format_result(int e, bool serial_known, std::uint8_t type) {
  storage_scsi* s = storage();
  // A command that never reached the drive cut the format: what it wrote
  // is this engine's own, and the next mount finishes it.
  m_format_cut = drive_outage::is_outage(e);
  if (e == 0) {
    // The format wrote a fresh 1500h record: the disc is this system's.
    m_1500h_unread = false;
    return 0;
  }
  // The mount answers a blank disc that could not be formatted as any
  // volume it cannot take; the cause is told once, before what follows
  // from it.
  if (!m_format_cut)
    DRV_LOG(ERR_, "The blank disc could not be formatted: the drive failed to write it (error %d), so the volume "
                  "is not mounted.\n", e);
  if (serial_known)
    (void)s->set_raw_mount_status_to_mount_info(0x80000001u, WRPROT_READONLY, 2, type, 0, e);
  else
    (void)s->set_raw_mount_status_to_mount_info(0x80000020u, WRPROT_SERIAL_UNREADABLE, 2, type, 0xFF, e);
  DRV_LOG(NOTI, "Auto format failed. err=%d\n", e);
  // After an outage the condition stays as it was, since the drive said nothing about the medium.
  if (!m_format_cut) medium_condition_unknown(s);
  return e;
}

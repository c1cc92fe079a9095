// storage_scsi: finding and identifying the drive, the medium's properties
// and the device start-up.
#include "drive/storage_scsi.h"
#include "drive/outage.h"
#include "storage_scsi_internal.h"
#include "storage_scsi_log.h"

#include "platform/sync.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using drvint::be16;
using drvint::be32;
using drvint::kDirIn;
using drvint::kDirNone;

namespace {
// The mount status of a mount that ended raw on a failed file-system cache,
// and the write-protect reasons that outcome adds.
constexpr std::uint32_t kMountStatusCacheFailed = 0x80000400u;
constexpr std::uint32_t kCacheFailureReasons = WRPROT_READONLY | WRPROT_CACHE_FAILED;

// One known model. model_from_product compares compare_len characters from the start, so text
// behind the model name does not matter; scsi_dev_search looks for the name anywhere in the
// product field.
struct ModelRow {
  const char* name;
  std::size_t compare_len;
  DriveModel model;
};
const ModelRow kModels[] = {
    {"PXO-U2", 6, DriveModel::kPxoU2},     {"QMR-T10A", 8, DriveModel::kT10A},
    {"QMR-T20A", 8, DriveModel::kT20A},    {"QMR-T20B", 8, DriveModel::kT20B},
    {"QMR-T300A", 9, DriveModel::kT300A},  {"QMR-T300B", 9, DriveModel::kT300B},
    {"QMR-T400A", 9, DriveModel::kT400A},  {"QMR-T400B", 9, DriveModel::kT400B},
};

// Decides how many bytes get_devinfo_locked requests of the serial number page.
bool is_t400(DriveModel m) { return m == DriveModel::kT400A || m == DriveModel::kT400B; }

// Copies a blank-padded INQUIRY field, without its trailing blanks.
void copy_trimmed(char* dst, const unsigned char* src, std::size_t n) {
  // Writes no terminator: dst must be zeroed beforehand and have a byte more than n to be usable
  // as a string. A field of blanks copies nothing.
  std::size_t len = n;
  while (len > 0 && (src[len - 1] == ' ' || src[len - 1] == '\0')) --len;
  std::memcpy(dst, src, len);
}
}  // namespace

DriveModel model_from_product(const char* product) {
  if (product == nullptr) return DriveModel::kNone;
  for (const auto& m : kModels)
    if (std::strncmp(product, m.name, m.compare_len) == 0) return m.model;
  return DriveModel::kNone;
}

// ------------------------------------------------------------ INQUIRY

int storage_scsi::scsi_dev_search(int fd, int loopcnt) {
  // Probes a candidate device through the caller's descriptor. Returns 0 and takes loopcnt as the
  // device number on a match, -1 when the device answered as something else, or the error of the
  // command.
  DRV_TRACE_FN();
  if (fd < 0 || loopcnt < 0) {
    DRV_LOG(ERR_, "Invalid parameter. fd=%d, loopcnt=%d\n", fd, loopcnt);
    return -1;
  }
  unsigned char cdb[12] = {0x12};
  // The allocation length, 36 bytes, the same as the transfer length given below.
  cdb[4] = 0x24;
  unsigned char ans[37] = {};
  unsigned char sense[16] = {};
  unsigned char status = 0;
  int res = scsi_ioctl(fd, 12, cdb, kDirIn, 36, ans, sizeof(sense), sense, &status);
  res = drvint::data_rule(res, status, sense);
  if (res != 0) {
    DRV_LOG(ERR_, "INQUIRY failed. err(%d), masked_status(%d)\n", res, status);
    return res;
  }
  // Both copies are one byte longer than their INQUIRY field, so they end in a zero byte and
  // strstr stays inside them.
  char vendor[9] = {};
  char product[17] = {};
  std::memcpy(vendor, ans + 8, 8);
  std::memcpy(product, ans + 16, 16);
  if (std::strstr(vendor, "TARN") == nullptr) return -1;
  for (const auto& m : kModels) {
    if (std::strstr(product, m.name) != nullptr) {
      m_devnum = loopcnt;
      return 0;
    }
  }
  return -1;
}

// Failures come back on two ways: the return value tells that the command could not be sent, *rule
// how the drive's answer was judged. A return of 0 is therefore not yet success, and *rule is not
// written when send fails.
errno_t storage_scsi::inquiry(unsigned char evpd, unsigned char page, unsigned char length, unsigned char* out,
                              std::uint32_t transfer, const char* label, int* rule) {
  unsigned char cdb[12] = {0x12, evpd, page};
  cdb[4] = length;
  Sense s;
  if (int e = send(cdb, 12, kDirIn, transfer, out, s)) return e;
  *rule = drvint::data_rule(s.result, s.status, s.bytes);
  if (*rule != 0) DRV_LOG(ERR_, "%s failed. err(%d), masked_status(%d)\n", label, s.result, s.status);
  return 0;
}

// Replaces what is remembered of drive and disc. The caller holds the cache lock. A null uid means
// no disc is loaded and drops the remembered serial, so that the previous disc's is not handed
// out.
void storage_scsi::keep_identity(const unsigned char* inq, DriveModel model, const std::uint8_t* uid) {
  std::memset(m_product, 0, sizeof(m_product));
  copy_trimmed(m_product, inq + 16, 16);
  m_model = model;
  std::memset(m_serial_cache, 0, sizeof(m_serial_cache));
  // getMediumUniqueID uses the cached serial on the strength of this flag.
  m_serial_cache_valid = uid != nullptr;
  delete[] m_cache_inquiry;
  m_cache_inquiry = nullptr;
  if (uid != nullptr) {
    std::memcpy(m_serial_cache, uid, 14);
    // Owned by this object and freed by the next call, so a pointer to it must not be kept across
    // a refresh.
    m_cache_inquiry = new std::uint8_t[14];
    std::memcpy(m_cache_inquiry, uid, 14);
  }
}

namespace {

// The drive's serial number: the printable bytes of the unit serial number
// page.
void serial_from_page80(const unsigned char* page80, char serial[17]) {
  // Skips the 4-byte page header and closes up the 16 bytes behind it, dropping blanks and control
  // bytes: "  A1 2" becomes "A12". The caller zeroes serial, since no terminator is written.
  int n = 0;
  for (int i = 4; i < 20; ++i)
    if (page80[i] > 0x20) serial[n++] = static_cast<char>(page80[i]);
}

void fill_devinfo(pxo_devinfo_t* info, const unsigned char* inq, const char* serial, const std::uint8_t* uid) {
  // The clearing also supplies the terminators that copy_trimmed leaves out, and leaves drive_data
  // zero when no disc is loaded.
  std::memset(info, 0, sizeof(*info));
  copy_trimmed(info->vendor, inq + 8, 8);
  copy_trimmed(info->product, inq + 16, 16);
  copy_trimmed(info->revision, inq + 32, 4);
  std::memcpy(info->serial, serial, 16);
  if (uid != nullptr) std::memcpy(info->drive_data, uid, 14);
}

}  // namespace

// Needs the lock of lock_caches() held. It asks for the INQUIRY data, the serial number page, the
// mechanism status and, with a disc loaded, page C1h, and keeps the identity only after the last
// of them succeeded; a failure on the way leaves the earlier identity in place. With a null info
// it just refreshes that identity.
errno_t storage_scsi::get_devinfo_locked(pxo_devinfo_t* info) {
  DRV_TRACE_FN();
  int rule = 0;
  unsigned char inq[37] = {};
  if (errno_t e = inquiry(0, 0, 0x24, inq, 36, "INQUIRY", &rule)) return e;
  if (rule != 0) return rule;
  char product[17] = {};
  std::memcpy(product, inq + 16, 16);
  const DriveModel model = model_from_product(product);
  unsigned char page80[32] = {};
  // The buffer is zeroed and 32 bytes long, so a 20-byte answer leaves zeros that
  // serial_from_page80 drops.
  if (errno_t e = inquiry(0x01, 0x80, is_t400(model) ? 32 : 20, page80, 32, "INQUIRY(80h)", &rule)) return e;
  // An outage keeps its own code, so that callers can tell an unreachable drive from one that
  // refused the page.
  if (rule != 0) return drive_outage::is_outage(rule) ? rule : KEL_EIO;
  char serial[17] = {};
  serial_from_page80(page80, serial);
  pxo_mechanism_status_t ms{};
  if (int e = mechanism_status(reinterpret_cast<caddr_t>(&ms))) return e;
  // A loaded disc: the drive's data of page C1h.
  std::uint8_t uid[14] = {};
  bool have_uid = false;
  if (ms.state() == 1) {
    unsigned char c1[18] = {};
    if (errno_t e = inquiry(0x01, 0xC1, 0x12, c1, 18, "INQUIRY(C1h)", &rule)) return e;
    if (rule != 0) return rule;
    // The 14 bytes of data follow the page's 4-byte header.
    std::memcpy(uid, c1 + 4, 14);
    have_uid = true;
  }
  keep_identity(inq, model, have_uid ? uid : nullptr);
  if (info != nullptr) fill_devinfo(info, inq, serial, have_uid ? uid : nullptr);
  return 0;
}

errno_t storage_scsi::get_devinfo(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  // Held over the commands and the update of the cached identity. get_devinfo_locked expects it,
  // and getMediumUniqueID takes the same lock.
  const auto lk = lock_caches();
  pxo_devinfo_t info;
  errno_t res = get_devinfo_locked(&info);
  // The caller's buffer, which must hold a whole pxo_devinfo_t, is left untouched on failure.
  if (res == 0) std::memcpy(data, &info, sizeof(info));
  return res;
}

errno_t storage_scsi::check_product_name() {
  DRV_TRACE_FN();
  pxo_devinfo_t info;
  errno_t res = get_devinfo(reinterpret_cast<caddr_t>(&info));
  if (res != 0) {
    DRV_LOG(ERR_, "get_devinfo failed. err[%d]\n", res);
    return res;
  }
  // Judges m_product, which the get_devinfo call above has just renewed; the order matters.
  if (model_from_product(m_product) == DriveModel::kNone) {
    DRV_LOG(ERR_, "check_product_name failed. Prod.ID=%s\n", m_product);
    return KEL_EPERM;
  }
  return 0;
}

// serial needs room for 17 bytes. The result is also false when the number was read but could not
// be stored in the configuration; serial is filled by then.
bool storage_scsi::get_product_id(char* serial) {
  DRV_TRACE_FN();
  if (serial == nullptr) return false;
  pxo_devinfo_t info;
  if (get_devinfo(reinterpret_cast<caddr_t>(&info)) != 0) return false;
  // The field in info is 16 bytes and may be full, so a longer zeroed copy provides the
  // terminator.
  char s[17] = {};
  std::memcpy(s, info.serial, 16);
  std::memcpy(serial, s, 17);
  DRV_LOG(INFO, "ProductSerialNumer=%s\n", s);
  std::lock_guard<std::mutex> lk(m_config_mutex);
  std::memcpy(m_config.product_serial, s, 17);
  return set_config_locked() == 0;
}

// Asks the drive afresh and leaves the cached serial alone. With a disc loaded 14 bytes are
// written and the rest of id stays as it was; without one, all len bytes are zeroed and the call
// succeeds.
errno_t storage_scsi::getMediumUniqueIdFromINQUIRY(UInt8* id, UInt32 len) {
  DRV_TRACE_FN();
  if (id == nullptr || len <= 13) {
    DRV_LOG(ERR_, "Invalid parameter. id=0x%p, len=%u\n", static_cast<void*>(id), len);
    return KEL_EINVAL;
  }
  pxo_mechanism_status_t ms{};
  if (int e = mechanism_status(reinterpret_cast<caddr_t>(&ms))) return e;
  if (ms.state() != 1) {
    std::memset(id, 0, len);
    return 0;
  }
  unsigned char cdb[12] = {0x12, 0x01, 0xC1};
  cdb[4] = 0x12;
  unsigned char c1[18] = {};
  Sense s;
  if (int e = send(cdb, 12, kDirIn, 18, c1, s)) return e;
  int res = drvint::data_rule(s.result, s.status, s.bytes);
  if (res != 0) {
    DRV_LOG(ERR_, "INQUIRY(C1h) failed. err(%d), masked_status(%d)\n", s.result, s.status);
    return res;
  }
  std::memcpy(id, c1 + 4, 14);
  return 0;
}

// Tries three sources in turn: the medium serial number attribute with 32 bytes, the serial cached
// by the last get_devinfo, and page C1h read anew. The latter two give 14 bytes with zeros behind
// them. Without a disc the id is zero and the call still succeeds.
errno_t storage_scsi::getMediumUniqueID(UInt8* id, UInt32 len) {
  DRV_TRACE_FN();
  if (id == nullptr || len < 32) {
    DRV_LOG(ERR_, "Invalid parameter. id=0x%p, len=%u\n", static_cast<void*>(id), len);
    return KEL_EINVAL;
  }
  const auto lk = lock_caches();
  std::uint8_t ans[44] = {};
  if (read_attribute_raw(0x0401, 0, ans, sizeof(ans)) == 0) {
    std::memcpy(id, ans + 9, 32);
    return 0;
  }
  DRV_LOG(WARN, "fail ReadAttribute[0401h:MEDIUM SERIAL NUMBER] \n");
  // Valid if the last refresh of the identity found a loaded disc; this saves asking the drive
  // again.
  if (m_serial_cache_valid) {
    std::memset(id, 0, len);
    std::memcpy(id, m_serial_cache, 14);
    return 0;
  }
  pxo_mechanism_status_t ms{};
  if (int e = mechanism_status(reinterpret_cast<caddr_t>(&ms))) return e;
  if (ms.state() == 1) {
    // The cache mutex is held: read the device information without it.
    pxo_devinfo_t info;
    errno_t res = get_devinfo_locked(&info);
    if (res != 0) {
      DRV_LOG(ERR_, "Media Unique ID failed. %d\n", res);
      // The cause is logged and replaced by KEL_EIO, while an error of mechanism_status above is
      // passed on as it is.
      return KEL_EIO;
    }
    std::memset(id, 0, len);
    std::memcpy(id, info.drive_data, 14);
    char text[15] = {};
    std::memcpy(text, info.drive_data, 14);
    DRV_LOG(INFO, "Media Unique ID:%s\n", text);
    return 0;
  }
  std::memset(id, 0, len);
  return 0;
}

// Merges the drive's answers with the stored configuration. The record is filled even when the
// attribute read fails, and that read's error is the return value, so a caller may use the data
// along with an error.
errno_t storage_scsi::get_slot_info(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  pxo_slot_info_t rec{};
  pxo_mechanism_status_t ms{};
  std::uint8_t slot_count = 0;
  std::uint32_t current;
  if (mechanism_status(reinterpret_cast<caddr_t>(&ms)) == 0) {
    slot_count = ms.slot_count();
    if (ms.state() == 1)
      current = ms.loaded_slot();
    else
      current = 255;
  } else {
    // Without an answer from the mechanism the slot last noted in the configuration stands in, and
    // slot_count stays 0.
    std::lock_guard<std::mutex> lk(m_config_mutex);
    current = m_config.current_slot;
    DRV_LOG(WARN, "mechanism_status failed. set slotnum[%d]\n", static_cast<int>(current));
  }
  rec.current_slot = current;
  std::uint8_t ans[12] = {};
  // Done before the configuration mutex is taken, so that other threads need not wait on this
  // drive command for the mirror.
  errno_t res = get_read_attribute(0x0D00, ans, sizeof(ans));
  // The mirror is shared with the other engine threads.
  std::lock_guard<std::mutex> lk(m_config_mutex);
  const std::uint8_t stored_lws = m_config.last_written_slot;
  const std::uint8_t stored_cur = m_config.current_slot;
  if (res == 0) {
    const std::uint8_t attr = ans[9];
    rec.last_written_slot_cm = attr;
    // The disc's value is adopted unless it differs from the stored one while the stored last
    // written slot is also the stored current slot. Stored 3 and current 3 with attribute 2 keeps
    // 3; stored 3 and current 5 with attribute 4 takes 4 and updates the mirror.
    // last_written_slot_cm reports the attribute unchanged in both cases.
    if (attr == stored_lws || stored_lws != stored_cur) {
      m_config.last_written_slot = attr;
      rec.last_written_slot = attr;
      rec.last_written_slot_drive = attr;
    } else {
      rec.last_written_slot = stored_lws;
      rec.last_written_slot_drive = stored_lws;
    }
  } else {
    rec.last_written_slot = stored_lws;
    rec.last_written_slot_drive = stored_lws;
    // 255 marks the attribute as unknown; it is the value also used for "no slot".
    rec.last_written_slot_cm = 255;
    // Warns when the stored number is a real slot of this drive. With slot_count 0 after a failed
    // mechanism_status nothing is logged.
    if (stored_lws < slot_count)
      DRV_LOG(WARN, "ReadAttribute failed. Return lastWrittenSlot is %d \n", stored_lws);
  }
  std::memcpy(data, &rec, sizeof(rec));
  return res;
}

// Prefers the type kept in the device's configuration section and asks the drive when that holds
// none of the known series. data receives a single byte.
errno_t storage_scsi::get_medium_type(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  std::uint8_t type = 0;
  {
    // The block ends the lock before the drive is asked below.
    std::lock_guard<std::mutex> lk(m_config_mutex);
    int h = config_open_sgdev(drvint::section_name(m_devnum).c_str());
    if (h != 0) {
      int size = 1;
      // A result below 1 means the value was not read; type 0 then leads to the query of the
      // drive.
      if (config_get_uint8(h, "Medium Type", &size, &type) < 1) type = 0;
      config_close(h);
    }
  }
  if (medium::in_e_or_f_series(type)) {
    data[0] = static_cast<char>(type);
    return 0;
  }
  DRV_LOG(WARN, "MediaType unknown(0x%x). retry\n", type);
  return get_medium_type_scsi(data);
}

void storage_scsi::set_device_number(const char* name) {
  if (name == nullptr || std::strlen(name) < 2) return;
  // Skips the two letters of the device name: "sg3" gives 3.
  m_devnum = std::atoi(name + 2);
}

void storage_scsi::set_device_name(const char* name) {
  if (name == nullptr) return;
  std::memset(m_devname, 0, sizeof(m_devname));
  const std::size_t len = std::strlen(name);
  // Drops a leading "/dev/": "/dev/sg3" is kept as "sg3". Names of up to five characters are taken
  // whole.
  const char* from = len > 5 ? name + 5 : name;
  std::strncpy(m_devname, from, 64);
}

void storage_scsi::get_device_name(char* name) const {
  // Copies the whole buffer with its terminator, so name must have room for 65 bytes.
  if (name != nullptr) std::memcpy(name, m_devname, 65);
}

errno_t storage_scsi::setDeviceNameForFsCacheAgent(UInt8*, UInt32) { return 0; }

// --------------------------------------------------------- TEST UNIT READY

errno_t storage_scsi::test_unit_ready(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  // data is just checked for null; nothing is read from it or written to it.
  return test_unit_ready_once(nullptr, nullptr);
}

// One TEST UNIT READY. *attention tells whether the drive answered a unit
// attention (sense key 6), which it reports once per event, *becoming_ready
// whether it answered that its disc is on its way to ready (02/04/01).
errno_t storage_scsi::test_unit_ready_once(bool* attention, bool* becoming_ready) {
  // Both flags are cleared before the command goes out, so they are defined even when it could not
  // be sent.
  unsigned char cdb[12] = {0x00};
  Sense s;
  if (attention) *attention = false;
  if (becoming_ready) *becoming_ready = false;
  if (int e = send(cdb, 12, kDirNone, 0, nullptr, s)) return e;
  // Masked status 1 is CHECK CONDITION. It is looked at before s.result, so that the sense data
  // decides the error.
  if (s.status == 1) {
    // Fixed-format sense data: the key is in the low half of byte 2, the additional code and its
    // qualifier in bytes 12 and 13.
    const unsigned key = s.bytes[2] & 0x0F;
    if (attention) *attention = key == 6;
    if (becoming_ready) *becoming_ready = key == 2 && s.bytes[12] == 0x04 && s.bytes[13] == 0x01;
    std::uint32_t io = 0;
    return get_err_from_sensekey_with_ioreturn(s.bytes, &io);
  }
  if (s.result != 0) return s.result;
  return s.status == 0 ? 0 : KEL_EIO;
}

errno_t storage_scsi::check_test_unit_ready() {
  DRV_TRACE_FN();
  // A drive reports a unit attention once, on its first command after the
  // event (power-on or reset 06/29/00, a disc change 06/28/00): no failure,
  // it is asked again at once, a few times at most.
  int attentions = 0;
  for (int tries = 1;; ++tries) {
    bool attention = false;
    errno_t res = test_unit_ready_once(&attention, nullptr);
    // Once the allowed attentions are used up, the answer is treated like any other result below.
    if (res != 0 && attention && ++attentions <= kReadyAttentions) {
      DRV_LOG(NOTI, "TEST_UNIT_READY unit attention, asked again\n");
      // Cancels the loop's increment, so an attention does not use up one of the timed tries.
      --tries;
      continue;
    }
    // Success and errors other than "not ready" end the wait at once; waiting would not change
    // them.
    if (res != KEL_ENOTREADY) return res;
    if (tries == 3) std::fputs("Checking for media ...\n", stderr);
    if (tries == 30) std::fputs("Checking for media ... Please wait.\n", stderr);
    // Gives up on the 59th try, after 58 pauses of a second.
    if (tries >= 59) return KEL_ENOTREADY;
    Sleep(1000);
  }
}

// After a load the drive spins the new disc up, answering 02/04/01 to the
// commands that need it, and then reports the change once with a unit
// attention (06/28/00). The load waits for that here, so that the commands
// that follow it find the disc ready: a unit attention is asked again at
// once; a disc becoming ready is asked again at once the first time (a disc
// that was nearly ready costs no poll), then every kLoadPollMs up to
// kLoadReadyMs. Any other answer ends the wait and is left for those
// commands to meet, but a TEST UNIT READY that never reached the drive
// fails the load as an outage: whether the disc is ready is not known, and
// a command sent on could meet a disc on its way to ready, a drive fault.
errno_t storage_scsi::wait_ready_after_load() {
  int attentions = 0;
  bool asked_again = false;
  // waited adds up the pauses alone; the time the commands take is not counted against
  // kLoadReadyMs.
  for (std::uint32_t waited = 0;;) {
    bool attention = false, becoming_ready = false;
    const errno_t res = test_unit_ready_once(&attention, &becoming_ready);
    if (res == 0) return 0;
    // An attention beyond the limit has sense key 6 and so is not "becoming ready": it ends the
    // wait below.
    if (attention && ++attentions <= kReadyAttentions) continue;
    if (drive_outage::is_outage(res) || !becoming_ready || waited >= kLoadReadyMs) {
      DRV_LOG(NOTI, "TEST_UNIT_READY after load res[%d]\n", res);
      return drive_outage::is_outage(res) ? res : 0;
    }
    if (!asked_again) {
      asked_again = true;
      continue;
    }
    Sleep(kLoadPollMs);
    waited += kLoadPollMs;
  }
}

// Emulates a few commands by the operation code in data[8], so data must have at least 9 bytes.
// 0x04 sends no format itself but has the medium judged again, and its result is dropped; 0x23 and
// 0xA6 are accepted without action.
errno_t storage_scsi::scsi_passthrough(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  const std::uint8_t op = static_cast<std::uint8_t>(data[8]);
  switch (op) {
    case 0x00:
      return test_unit_ready(data);
    case 0x04:
      (void)reset_medium_properties();
      return 0;
    case 0x23:
    case 0xA6:
      return 0;
    default:
      DRV_LOG(ERR_, "unsupported pass-through operation %02X\n", op);
      return KEL_EBADIOCTL;
  }
}

// --------------------------------------------------------------- start-up

errno_t storage_scsi::read_os_transfer_limit(std::uint16_t* units) {
  // Gives the kernel's limit per request in units of 64 KiB: a max_sectors_kb of 512 gives 8. On
  // failure *units is left alone and the caller picks its own default.
  DRV_TRACE_FN();
  char path[256];
  std::snprintf(path, sizeof(path), "/sys/block/%s/queue/max_sectors_kb", m_devname);
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) {
    DRV_LOG(NOTI, "os transfer size ng : open NG path %s\n", path);
    return KEL_EIO;
  }
  char buf[32] = {};
  const bool ok = std::fgets(buf, sizeof(buf), f) != nullptr;
  std::fclose(f);
  if (!ok) {
    DRV_LOG(NOTI, "os transfer size ng : read NG path %s\n", path);
    return KEL_EIO;
  }
  // strtoul reports an overflow through errno and does not clear it, so it is reset first; end ==
  // buf means there were no digits.
  errno = 0;
  char* end = nullptr;
  unsigned long kb = std::strtoul(buf, &end, 10);
  if (errno != 0 || end == buf) {
    DRV_LOG(NOTI, "os transfer size ng : strtoul err read_buff %s\n", buf);
    return KEL_EIO;
  }
  const std::uint16_t q = static_cast<std::uint16_t>(kb / 64);
  // A limit below 64 KiB comes out as 0 units and counts as unknown.
  if (kb == 0 || q == 0) {
    DRV_LOG(NOTI, "os transfer size ng : max_sectors_kb %u\n", static_cast<unsigned>(kb));
    return KEL_EIO;
  }
  *units = q;
  return 0;
}

// Waits for the medium: 0 once the drive is ready.
errno_t storage_scsi::wait_for_medium() {
  const errno_t res = check_test_unit_ready();
  // check_test_unit_ready returns "not ready" after its last try, so here it means that time ran
  // out.
  if (res == KEL_ENOTREADY) {
    DRV_LOG(ERR_, "TEST_UNIT_READY retry over[%d]\n", res);
    return KEL_ETIMEDOUT;
  }
  if (res != 0) DRV_LOG(ERR_, "TEST_UNIT_READY res[%d]\n", res);
  return res;
}

// The drive's clock set, and what was known of the previous medium forgotten.
void storage_scsi::reset_medium_state() {
  // A clock that cannot be set is logged and does not stop the start-up.
  if (errno_t e = setCurrentTime()) DRV_LOG(ERR_, "setCurrentTime fail %d/n", e);
  set_sg_num(m_devnum);
  m_write_once = false;
  m_medium_type = medium::kUnknown;
  // Cleared before read_write_protection runs, which sets the two protection flags when it finds a
  // cause and does not clear m_cartridge_write_protect itself.
  m_MediumIsWriteProtected = false;
  m_cartridge_write_protect = false;
  {
    std::lock_guard<std::mutex> lk(m_config_mutex);
    m_config.medium_condition = 0;
    // 255 stands for no loaded disc, as in get_slot_info. The change is made in the mirror here;
    // init calls set_config at its end.
    m_config.current_slot = 255;
  }
  drive_state_changed();
  (void)get_disc_change_threshold();
}

// The medium type from the mode parameter header, asked up to three times
// until a write-once or rewritable type answers.
void storage_scsi::read_medium_type() {
  std::uint8_t type = medium::kUnknown;
  for (int count = 0; count < 3; ++count) {
    // MODE SENSE(10): twelve bytes are reserved, ten are sent. Byte 2 of the answer's header is
    // the medium type.
    unsigned char cdb[12] = {0x5A, 0, 0x01};
    cdb[8] = 0x12;
    unsigned char ans[18] = {};
    Sense s;
    int r = send(cdb, 10, kDirIn, 18, ans, s);
    if (r == 0) r = drvint::data_rule(s.result, s.status, s.bytes);
    if (r != 0) {
      DRV_LOG(ERR_, "MODE_SENSE_10 failed.(%d), masked_status(%d) count(%d)\n", s.result,
              s.status, count);
      // Forgets an unrecognised type from an earlier round, so a failed last try ends as unknown.
      type = medium::kUnknown;
      Sleep(1000);
      continue;
    }
    type = ans[2];
    // Another type is asked again without a pause; after the third answer it is kept as it came.
    if (medium::is_write_once(type) || medium::is_rewritable(type)) break;
  }
  m_write_once = medium::is_write_once(type);
  m_medium_type = type;
  {
    std::lock_guard<std::mutex> lk(m_config_mutex);
    m_config.mount.MediumType = type;
  }
  if (type == medium::kUnknown)
    DRV_LOG(NOTI, "MediumType Unknown.\n");
  else
    DRV_LOG(NOTI, "MediumType[%02X]\n", type);
}

// The write protection of the medium and of the cartridge; the error of
// the mechanism status.
errno_t storage_scsi::read_write_protection() {
  std::uint8_t wp = 0;
  // A failed query leaves the flag as reset_medium_state set it, false. The mechanism status
  // below, in contrast, is required.
  if (check_writeprotected(&wp) == 0) m_MediumIsWriteProtected = wp != 0;
  pxo_mechanism_status_t ms{};
  const errno_t res = mechanism_status(reinterpret_cast<caddr_t>(&ms));
  if (res != 0) {
    DRV_LOG(ERR_, "MechanismStatus ret = 0x%x\n", static_cast<unsigned>(res));
    return res;
  }
  if (ms.bytes[9] & 1) {
    DRV_LOG(NOTI, "Cartridge write protect\n");
    m_cartridge_write_protect = true;
    // Closed reasons make update_medium_state replace the recorded ones; with the flag above set
    // it then chooses WRPROT_CARTRIDGE_SWITCH.
    m_reasons_open = false;
  }
  return 0;
}

// The read and write transfer size, in the units of the drive's block size
// mode page: 1 on the T10A and T20A; else the page's size bounded by what
// the system transfers at once (8 on the larger models, else 1, when that
// limit is unknown), never 0.
errno_t storage_scsi::read_transfer_units(std::uint16_t* units) {
  *units = 1;
  // m_model comes from get_devinfo, so the identity must have been read before.
  if (m_model == DriveModel::kT10A || m_model == DriveModel::kT20A) return 0;
  pxo_read_write_block_size_mode_page_t page{};
  if (errno_t res = getReadWriteBlockSizeModeSense(&page)) {
    DRV_LOG(ERR_, "MODE_SENSE_10 NG cannot get READ/WRITE Block Size. err=%d\n", res);
    return KEL_EPERM;
  }
  std::uint16_t u = page.read_write_block_size;
  std::uint16_t os_units = 0;
  if (read_os_transfer_limit(&os_units) == 0) {
    // The smaller of both counts: a page value of 16 with a system limit of 8 gives 8.
    if (os_units < u) u = os_units;
  } else {
    const bool big = m_model == DriveModel::kT20B || m_model == DriveModel::kT300B ||
                     m_model == DriveModel::kT400B;
    u = big ? 8 : 1;
  }
  *units = u == 0 ? 1 : u;
  return 0;
}

// Whether the drive reports errors by condition: by model and firmware
// revision.
void storage_scsi::decide_alarm_support(const pxo_devinfo_t& info) {
  // Starts from "not supported", which also holds for the models not listed below. m_model must
  // already be known.
  m_alarm_state = 0;
  char rev[5] = {};
  std::memcpy(rev, info.revision, 4);
  // Takes the four revision characters as a decimal number: on a T20B "1652" is supported and
  // "1651" is not. Text without leading digits gives 0.
  const long revision = std::strtol(rev, nullptr, 10);
  if (revision > 9999) {
    DRV_LOG(WARN, "Product Revision is invalid [%ld]\n", revision);
    return;
  }
  bool supported = false;
  switch (m_model) {
    case DriveModel::kT20A:
    case DriveModel::kT20B: supported = revision > 1651; break;
    case DriveModel::kT300A:
    case DriveModel::kT300B: supported = revision > 794; break;
    case DriveModel::kT400A:
    case DriveModel::kT400B: supported = true; break;
    default: break;
  }
  if (supported) {
    m_alarm_state = 2;
    DRV_LOG(NOTI, "Report error by condition.(setting)\n");
  }
}

// The per-device configuration file, created with its defaults; -1 when it
// cannot be.
errno_t storage_scsi::create_device_config() {
  // Fails on a null handle or on defaults that cannot be set; the handle is closed on both ways
  // out once it was opened.
  const std::string section = drvint::section_name(m_devnum);
  int h = config_create(section.c_str());
  if (h == 0) {
    DRV_LOG(ERR_, "qmr_%s.conf file create failed.\n", section.c_str());
    return -1;
  }
  if (config_set_default(h) != 0) {
    DRV_LOG(ERR_, "qmr_%s.conf file set default failed.\n", section.c_str());
    config_close(h);
    return -1;
  }
  config_close(h);
  return 0;
}

// The order counts: the medium must be ready before it is asked, old state is cleared before new
// findings are noted, and the model must be known before the transfer size and the alarm support
// are chosen. The configuration file has to exist before set_config runs at the end.
errno_t storage_scsi::init() {
  DRV_ENTRY();
  if (errno_t res = wait_for_medium()) return res;
  reset_medium_state();
  read_medium_type();
  if (errno_t res = read_write_protection()) return res;
  // A drive that could not be asked fails with its own cause; one that
  // answered is refused when it is no model the engine knows.
  const errno_t product = check_product_name();
  // update_medium_state reads this later and records an unsupported model as the reason for write
  // protection.
  m_product_supported = product == 0;
  if (product == KEL_EPERM) DRV_LOG(ERR_, "Product ID is not supported\n");
  if (product != 0) return product;
  pxo_devinfo_t info;
  if (errno_t res = get_devinfo(reinterpret_cast<caddr_t>(&info))) {
    DRV_LOG(ERR_, "get_devinfo failed. err[%d]\n", res);
    return res;
  }
  std::uint16_t units = 1;
  if (errno_t res = read_transfer_units(&units)) return res;
  // Reading and writing use the same size.
  m_ReadBlockSize = units;
  m_WriteBlockSize = units;
  DRV_LOG(NOTI, "READ/WRITE Block m_ReadBlockSize=%d m_WriteBlockSize=%d\n", m_ReadBlockSize,
          m_WriteBlockSize);
  decide_alarm_support(info);
  if (errno_t res = create_device_config()) return res;
  const errno_t res = set_config();
  DRV_EXIT();
  return res;
}

// ------------------------------------------------------ medium properties

errno_t storage_scsi::determin_medium_properties(bool* undefined) {
  // Settles the medium type, notes the disc's unique id and then loads the layer addresses, or
  // clears them when no disc is in the drive. *undefined tells update_medium_state that the type
  // was not a properly known one.
  DRV_TRACE_FN();
  bool undef = false;
  char t = 0;
  errno_t res = get_medium_type(&t);
  std::uint8_t type = static_cast<std::uint8_t>(t);
  if (res != 0) type = medium::kUnknown;
  if (!medium::is_write_once(type)) {
    // These types end here with success, and the members below keep their values.
    if (medium::no_medium_properties(type)) {
      if (undefined) *undefined = false;
      return 0;
    }
    if (medium::other_write_once(type)) {
      undef = true;
    } else if (!medium::is_rewritable(type) && !medium::earlier_rewritable(type)) {
      DRV_LOG(WARN, "Undefined MediumType(%08x)\n", type);
      undef = true;
      // An unlisted type is handled as this rewritable one from here on, while *undefined keeps
      // the doubt.
      type = medium::kOtherRewritable23;
    }
  }
  m_medium_type = type;
  m_write_once = medium::is_write_once(type);
  if (undefined) *undefined = undef;
  std::uint8_t uid[32] = {};
  // Not fatal: the configuration then keeps the id it had.
  if (errno_t e = getMediumUniqueID(uid, sizeof(uid)))
    DRV_LOG(ERR_, "get Media Unique ID failed. err=%d\n", e);
  else {
    std::lock_guard<std::mutex> lk(m_config_mutex);
    std::memcpy(m_config.medium_unique_id, uid, 32);
  }
  pxo_mechanism_status_t ms{};
  res = mechanism_status(reinterpret_cast<caddr_t>(&ms));
  if (res == 0 && ms.state() == 1) return updateMediaInformation();
  scsi_cache_clear();
  // No disc is loaded, so the addresses are void. A non-zero error here also keeps
  // updateMediaInformation from taking its early return with the next disc.
  m_dds_error = 0x10000000u;
  m_di_error = 0x10000000u;
  std::memset(m_FAA, 0, sizeof(m_FAA));
  std::memset(m_LAA, 0, sizeof(m_LAA));
  std::memset(m_dds, 0, sizeof(m_dds));
  return 0;
}

// Loads the first and last addresses of the layers and then the DDS, which the defect map is built
// on. Write-once types need neither and succeed at once.
errno_t storage_scsi::updateMediaInformation() {
  DRV_TRACE_FN();
  char t = 0;
  errno_t res = get_medium_type(&t);
  if (res != 0) {
    DRV_LOG(ERR_, "get_medium_type failed. Result=%d\n", res);
    return res;
  }
  const std::uint8_t type = static_cast<std::uint8_t>(t);
  if (medium::is_write_once(type)) return 0;
  // Two zero errors mean that an earlier call has loaded everything; determin_medium_properties
  // sets them when the disc is gone.
  if (m_dds_error == 0 && m_di_error == 0) return 0;
  if (type == medium::kRewritable100) {
    // This type has fixed addresses for its three layers, so the disc information is not read.
    m_FAA[0] = 0x20000;  m_LAA[0] = 0x21137E;
    m_FAA[1] = 0x5EED80; m_LAA[1] = 0x7DFFFE;
    m_FAA[2] = 0x820000; m_LAA[2] = 0xA1137E;
  } else {
    std::uint8_t di[224] = {};
    for (int retry = 0; retry < 3; ++retry) {
      res = readDI(di, sizeof(di));
      if (res == 0) break;
      DRV_LOG(WARN, "readDI. res=%d retry[%d]\n", res, retry);
      // Pauses between the tries, not after the last one.
      if (retry < 2) Sleep(1000);
    }
    if (res != 0) {
      DRV_LOG(ERR_, "read DI failed. err=%d\n", res);
      // Kept so that the next call reads again instead of returning early.
      m_di_error = static_cast<std::uint32_t>(res);
      return res;
    }
    m_di_error = 0;
    // The "DI" mark tells a filled unit. The second unit starts 112 bytes after the first, with
    // its big-endian addresses at the same offsets, 16 and 20. A missing mark is no error: fixed
    // addresses serve instead.
    if (di[0] == 'D' && di[1] == 'I') {
      m_FAA[0] = be32(di + 16);
      m_LAA[0] = be32(di + 20);
    } else {
      DRV_LOG(WARN, "Disc information for layer 0 is invalid,\n");
      m_FAA[0] = 0x20000;
      m_LAA[0] = medium::earlier_two_layer(type) ? 0x194E7E : 0x17B48A;
    }
    if (di[4] >= 2 && di[112] == 'D' && di[113] == 'I') {
      m_FAA[1] = be32(di + 112 + 16);
      m_LAA[1] = be32(di + 112 + 20);
    } else {
      DRV_LOG(WARN, "Disc information for layer 1 is invalid,\n");
      m_FAA[1] = 0x26B180;
      m_LAA[1] = 0x3DFFFE;
    }
  }
  std::uint8_t dds[100] = {};
  // The buffer passes the medium type in, as it does in convertPSNtoLSN.
  dds[0] = type;
  res = get_dds(reinterpret_cast<caddr_t>(dds));
  if (res == 0) {
    DRV_LOG(INFO, "get DDS success\n");
    return 0;
  }
  // This error value means the disc has no defect structures yet, which is a normal state and
  // reported as success.
  if (m_dds_error == 0x10000000u) {
    DRV_LOG(NOTI, "Defect Unformatted Media. Result=%d\n", res);
    return 0;
  }
  DRV_LOG(ERR_, "get DDS failed. err=%d\n", res);
  return res;
}

errno_t storage_scsi::reset_medium_properties() {
  DRV_TRACE_FN();
  bool undefined = false;
  // Comes first because update_medium_state judges by the type stored here. On an error the mount
  // state is left as it was.
  errno_t res = determin_medium_properties(&undefined);
  if (res != 0) return res;
  return update_medium_state(undefined);
}

// A write-once disc with nothing recorded at its start (a blank disc, or a
// formatted one whose first track is still blank) has no block 0 to read: a
// drive fails that read although the medium is sound.
bool storage_scsi::write_once_start_unrecorded() {
  // Asks READ DISC INFORMATION first, where a disc status of 0 in the low two bits of byte 2 means
  // empty, then READ TRACK INFORMATION for track 1, where bit 6 of byte 6 means blank. If the
  // commands fail the answer is false, and the caller goes on to try block 0.
  unsigned char di_cdb[12] = {0x51};
  di_cdb[8] = 32;
  unsigned char di[32] = {};
  Sense s;
  if (send(di_cdb, 12, kDirIn, sizeof di, di, s) == 0 && s.result == 0 && s.status == 0 && (di[2] & 3) == 0)
    return true;
  unsigned char ti_cdb[12] = {0x52, 0x01, 0, 0, 0, 1};
  ti_cdb[8] = 52;
  unsigned char ti[52] = {};
  Sense t;
  return send(ti_cdb, 12, kDirIn, sizeof ti, ti, t) == 0 && t.result == 0 && t.status == 0 && (ti[6] & 0x40) != 0;
}

// Judges the condition of the medium, resets the mount information and settles the write-protect
// reasons. util_check_medium_condition later turns the condition stored here into a mount status.
errno_t storage_scsi::update_medium_state(bool undefined_type) {
  DRV_TRACE_FN();
  const std::uint8_t type = m_medium_type;
  std::uint32_t condition;
  // A sound medium is not saved right away; the set_config_locked at the end stores it with the
  // rest.
  bool store_condition = true;
  if (medium::earlier_unusable(type)) {
    condition = 0x80000000u;
  } else if (medium::earlier_read_only(type)) {
    condition = 2;
    std::lock_guard<std::mutex> lk(m_config_mutex);
    // With the reasons closed, condition 2 leads below to WRPROT_CACHE_FAILED, unless the
    // cartridge switch takes precedence.
    m_reasons_open = false;
  } else if (medium::is_write_once(type) && write_once_start_unrecorded()) {
    // Nothing to read at block 0 is no fault of the medium.
    condition = 0;
    store_condition = false;
  } else {
    std::uint32_t io = 0;
    // A read that never reached the drive tells nothing of the medium: its
    // condition is not judged.
    if (const errno_t e = check_medium_status(&io); drive_outage::is_outage(e)) return e;
    switch (io) {
      case 0: condition = 0; store_condition = false; break;
      case 721: condition = 0x80000001u; break;
      case 741: condition = 1; break;
      default: condition = 0xFFFFFFFFu; break;
    }
  }
  {
    std::lock_guard<std::mutex> lk(m_config_mutex);
    m_config.medium_condition = condition;
    if (store_condition) {
      if (errno_t e = set_config_locked()) DRV_LOG(ERR_, "set_config failed. err=%d\n", e);
    }
  }
  // Preset to false, because the result of the query is ignored. It runs between the two locked
  // sections, without the configuration mutex.
  Boolean cm_protect = false;
  (void)isCMWriteProtect(&cm_protect);
  std::lock_guard<std::mutex> lk(m_config_mutex);
  MDCFS_MOUNT_INFORMATION& mi = m_config.mount;
  // A mount that ended raw on a failed file-system cache deleted that cache:
  // the reasons its outcome added (defect 100h, restriction 80000h) ended
  // with it. The medium's own reasons are judged below and after this.
  if (mi.MountStatus == kMountStatusCacheFailed)
    write_reasons_locked(Reasons::kClear, kCacheFailureReasons, KEL_CAUSE_FINDING);
  // Must follow the test above, which still needs the status of the previous mount.
  mi.MountStatus = 0;
  mi.AccessMode = 0;
  // A write-once disc keeps its media_status; for the others condition 1 gives 0 and the rest give
  // 1.
  if (!medium::is_write_once(type)) m_config.media_status = condition == 1 ? 0 : 1;
  mi.VolumeStatus = 0;
  mi.VolumeTypeAndInformationVersion = 2;
  mi.MediumType = type;
  // Closed reasons are replaced by a single one: the cartridge switch first, then the read-only
  // condition, else a drive error.
  if (!m_reasons_open) {
    const std::uint32_t found = m_cartridge_write_protect ? WRPROT_CARTRIDGE_SWITCH
                                : condition == 2          ? WRPROT_CACHE_FAILED
                                                          : WRPROT_DRIVE_ERROR;
    write_reasons_locked(Reasons::kReplace, found, KEL_CAUSE_FINDING);
  }
  // Added after the replacement above, which would otherwise wipe it out.
  if (cm_protect) write_reasons_locked(Reasons::kAdd, WRPROT_CM_PROTECTED, KEL_CAUSE_FINDING);
  if (!m_product_supported) {
    // Comes last because it replaces what was gathered so far: on an unsupported model no other
    // reason counts.
    write_reasons_locked(Reasons::kReplace, WRPROT_MODEL_UNSUPPORTED, KEL_CAUSE_FINDING);
    m_reasons_open = false;
  }
  // Set after the reasons were written, so it takes effect with the next call, not with this one.
  if (undefined_type) m_reasons_open = false;
  errno_t res = set_config_locked();
  if (res != 0) DRV_LOG(ERR_, "set_config failed. err=%d\n", res);
  return res;
}

std::uint32_t storage_scsi::medium_condition() {
  std::lock_guard<std::mutex> lk(m_config_mutex);
  return m_config.medium_condition;
}

// Translates the stored condition into mount status, access mode and reasons. Condition 1 limits
// the access mode and still returns 0; the three high codes make the medium inaccessible.
errno_t storage_scsi::util_check_medium_condition() {
  DRV_TRACE_FN();
  std::lock_guard<std::mutex> lk(m_config_mutex);
  MDCFS_MOUNT_INFORMATION& mi = m_config.mount;
  errno_t res = 0;
  switch (m_config.medium_condition) {
    case 1:
      mi.MountStatus = 0x80000010u;
      mi.AccessMode = 2;
      break;
    case 0x80000000u:
      mi.MountStatus = 0x80000020u;
      write_reasons_locked(Reasons::kAdd, WRPROT_CACHE_FAILED, KEL_CAUSE_FINDING);
      mi.AccessMode = 2;
      res = KEL_ENOTACCESSIBLE;
      break;
    case 0x80000001u:
      mi.MountStatus = 0x80000030u;
      write_reasons_locked(Reasons::kAdd, WRPROT_READONLY, KEL_CAUSE_FINDING);
      mi.AccessMode = 2;
      res = KEL_ENOTACCESSIBLE;
      break;
    case 0xFFFFFFFFu:
      mi.MountStatus = 0x80000001u;
      write_reasons_locked(Reasons::kAdd, WRPROT_READONLY, KEL_CAUSE_FINDING);
      mi.AccessMode = 2;
      res = KEL_ENOTACCESSIBLE;
      break;
    case 0:
      break;
    default:
      DRV_LOG(WARN, "MediaCondition[0x%08x]\n", m_config.medium_condition);
      break;
  }
  // Overrides the result from above: with recording inhibited the caller gets KEL_EROFS even for a
  // medium found inaccessible.
  if (m_config.rec_inhibit != 0) {
    write_reasons_locked(Reasons::kAdd, WRPROT_REC_INHIBIT, KEL_CAUSE_FINDING);
    res = KEL_EROFS;
  }
  // Saved in the error cases; after condition 1 the changes stay in the mirror for the time being.
  if (res != 0) {
    errno_t e = set_config_locked();
    DRV_LOG(INFO, "set_config() Result[%d]\n", e);
  }
  return res;
}

// ------------------------------------------------------ configuration accessors

void storage_scsi::set_reformat_flg(std::uint32_t v) {
  DRV_TRACE_FN();
  std::lock_guard<std::mutex> lk(m_config_mutex);
  m_config.re_reformat = v;
  // The caller is not told of a failed save; the mirror holds the new value regardless.
  if (errno_t e = set_config_locked()) DRV_LOG(ERR_, "set_config failed. err=%d\n", e);
}

errno_t storage_scsi::set_before_access_mode(std::uint32_t* v) {
  DRV_TRACE_FN();
  if (v == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(v));
    return KEL_EINVAL;
  }
  std::lock_guard<std::mutex> lk(m_config_mutex);
  // Changed in the mirror before saving, so it stays in force there when the save fails and the
  // error is returned.
  m_config.before_access_mode = *v;
  errno_t e = set_config_locked();
  if (e) DRV_LOG(ERR_, "set_config failed. err=%d\n", e);
  return e;
}

errno_t storage_scsi::get_before_access_mode(std::uint32_t* v) {
  DRV_TRACE_FN();
  if (v == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(v));
    return KEL_EINVAL;
  }
  std::lock_guard<std::mutex> lk(m_config_mutex);
  // Refreshes the mirror first. On an error *v still receives the mirror's value, so the return
  // code must be checked.
  errno_t e = get_config_locked();
  *v = m_config.before_access_mode;
  return e;
}

std::uint8_t storage_scsi::get_volume_type_config(Boolean* failed) {
  DRV_TRACE_FN();
  if (failed) *failed = false;
  // 0xFF means not read yet. After a successful read the value is answered from here, without the
  // lock or the configuration file; a failed read leaves 0xFF, so the next call tries again.
  if (m_volume_type_1500h != 0xFF) return m_volume_type_1500h;
  std::lock_guard<std::mutex> lk(m_config_mutex);
  if (get_config_locked() != 0) {
    if (failed) *failed = true;
    return 0xFF;
  }
  m_volume_type_1500h = m_config.volume_type;
  return m_volume_type_1500h;
}

void storage_scsi::config_lock(bool lock) {
  // Lets a caller hold the configuration over several steps. The mutex is not recursive: between
  // the two calls that thread must not use methods that lock it themselves, such as
  // medium_condition, and it must be the one to unlock.
  if (lock) m_config_mutex.lock();
  else m_config_mutex.unlock();
}

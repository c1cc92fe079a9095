// storage_scsi: the command blocks of the drive and their answers.
#include "drive/storage_scsi.h"
#include "drive/outage.h"
#include "storage_scsi_internal.h"
#include "storage_scsi_log.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

using drvint::be16;
using drvint::be32;
using drvint::put_be16;
using drvint::put_be32;
using drvint::kDirIn;
using drvint::kDirNone;
using drvint::kDirOut;

// Returns KEL_EINVAL from the enclosing function when the pointer is null, so it belongs ahead of
// any step that would need undoing. The argument is evaluated again for the log line, so it must
// have no side effects.
#define CHECK_PARAM(p)                                                              \
  do {                                                                              \
    if ((p) == nullptr) {                                                           \
      DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<const void*>(p)); \
      return KEL_EINVAL;                                                            \
    }                                                                               \
  } while (0)

// ------------------------------------------------------ information reads

errno_t storage_scsi::read_disc_info(caddr_t data, bool force) {
  DRV_TRACE_FN();
  CHECK_PARAM(data);
  // Held until the return, command included, so looking up, filling and copying a cached record is
  // one step for everyone who takes this lock.
  const auto lk = lock_caches();
  pxo_disc_info_t rec;
  std::memcpy(&rec, data, sizeof(rec));
  // The low three bits of the first byte choose the kind: 0 for SD, 1 for TRACK, 2 for POW. The
  // answer later overwrites that byte, so a caller that reuses the record must set it again.
  const std::uint32_t type = static_cast<std::uint8_t>(data[0]) & 7;
  if (type > 2) {
    DRV_LOG(ERR_, "Invalid parameter. datatype=%u\n", type);
    return KEL_EINVAL;
  }
  // force skips the lookup, but the fresh answer still replaces the cached record below.
  if (!force) {
    if (type == 0 && m_cache_disc_info_sd) {
      DRV_LOG(DEBG, "information sd cache...\n");
      rec.SD = *m_cache_disc_info_sd;
      std::memcpy(data, &rec, sizeof(rec));
      return 0;
    }
    if (type == 1 && m_cache_disc_info_track) {
      DRV_LOG(DEBG, "information track cache...\n");
      rec.TRACK = *m_cache_disc_info_track;
      std::memcpy(data, &rec, sizeof(rec));
      return 0;
    }
    if (type == 2 && m_cache_disc_info_pow) {
      DRV_LOG(DEBG, "information pow cache...\n");
      rec.POW = *m_cache_disc_info_pow;
      std::memcpy(data, &rec, sizeof(rec));
      return 0;
    }
  } else {
    DRV_LOG(DEBG, "Forces sending scsi commands\n");
  }
  unsigned char cdb[12] = {0x51};
  cdb[1] = static_cast<unsigned char>(type);
  // Allocation length of 32 bytes, the same amount that is read below.
  cdb[8] = 0x20;
  unsigned char ans[33] = {};
  Sense s;
  if (int e = send(cdb, 12, kDirIn, 32, ans, s)) return e;
  int res = drvint::data_rule(s.result, s.status, s.bytes);
  // A failed read leaves both the caller's record and the cached one as they were.
  if (res != 0) {
    DRV_LOG(ERR_, "READ DISC INFORMATION failed. err(%d), masked_status(%d)\n", s.result, s.status);
    return res;
  }
  std::memset(rec.raw, 0, sizeof(rec.raw));
  if (type == 0) {
    // The whole answer is copied first, which brings over the single-byte fields; the multi-byte
    // ones are then overwritten in host byte order.
    std::memcpy(rec.raw, ans, 32);
    rec.SD.DiscInformationLength = be16(ans);
    rec.SD.DiscIdentification = be32(ans + 12);
    rec.SD.Lead_inStartAddress = be32(ans + 16);
    rec.SD.Lead_outStartAddress = be32(ans + 20);
    rec.SD.DiscBarCode = be32(ans + 24);
    // Allocated at the first use and then reused, so a forced read updates the same object.
    if (!m_cache_disc_info_sd) m_cache_disc_info_sd = new pxo_disc_info_sd_t;
    *m_cache_disc_info_sd = rec.SD;
    DRV_LOG(DEBG, "DiscIdentification=0x%08x Lead_inStartAddress=0x%08x Lead_outStartAddress=0x%08x DiscBarCode=0x%08x\n",
            rec.SD.DiscIdentification, rec.SD.Lead_inStartAddress, rec.SD.Lead_outStartAddress,
            rec.SD.DiscBarCode);
  } else if (type == 1) {
    rec.TRACK.DiscInformationLength = be16(ans);
    rec.TRACK.MaximumPossibleNumberOfTheTracks = be16(ans + 4);
    rec.TRACK.NumberOfTheAssignedTracks = be16(ans + 6);
    rec.TRACK.MaximumPossibleNumberOfAppendableTracks = be16(ans + 8);
    rec.TRACK.CurrentNumberOfAppendableTracks = be16(ans + 10);
    if (!m_cache_disc_info_track) m_cache_disc_info_track = new pxo_disc_info_track_t;
    *m_cache_disc_info_track = rec.TRACK;
  } else {
    rec.POW.DiscInformationLength = be16(ans);
    rec.POW.RemainingPOWReplacements = be32(ans + 4);
    rec.POW.RemainingPOWReallocationMapEntries = be32(ans + 8);
    rec.POW.RemainingPOWNumberOfRemainingPOWUpdates = be32(ans + 12);
    if (!m_cache_disc_info_pow) m_cache_disc_info_pow = new pxo_disc_info_pow_t;
    *m_cache_disc_info_pow = rec.POW;
  }
  std::memcpy(data, &rec, sizeof(rec));
  return 0;
}

// Reads the track named in track_no. Tracks 1 and 2 are answered from their caches when filled;
// other tracks go to the drive each time. The cached next writable address goes stale with a
// write, which is why the write methods clear the caches.
errno_t storage_scsi::read_track_info(caddr_t data) {
  DRV_TRACE_FN();
  CHECK_PARAM(data);
  const auto lk = lock_caches();
  pxo_track_info_t rec;
  std::memcpy(&rec, data, sizeof(rec));
  const std::uint32_t track = rec.track_no;
  if (track == 1 && m_cache_track_info_track1) {
    DRV_LOG(DEBG, "track#1 cached...\n");
    rec.track_info = *m_cache_track_info_track1;
    std::memcpy(data, &rec, sizeof(rec));
    return 0;
  }
  if (track == 2 && m_cache_track_info_track2) {
    DRV_LOG(DEBG, "track#2 cached...\n");
    rec.track_info = *m_cache_track_info_track2;
    std::memcpy(data, &rec, sizeof(rec));
    return 0;
  }
  DRV_LOG(DEBG, "Track#%d normal operation...\n", static_cast<int>(track));
  // Byte 1 set to 01h makes bytes 2-5 a track number; never_recorded sends 00h there to look up a
  // track by block address.
  unsigned char cdb[12] = {0x52, 0x01};
  put_be32(cdb + 2, track);
  cdb[8] = 52;  // allocation length: the whole answer read below
  unsigned char ans[52] = {};
  Sense s;
  if (int e = send(cdb, 12, kDirIn, 52, ans, s)) return e;
  int res = drvint::data_rule(s.result, s.status, s.bytes);
  if (res != 0) {
    DRV_LOG(ERR_, "READ TRACK INFORMATION failed. err(%d), masked_status(%d)\n", s.result,
            s.status);
    return res;
  }
  pxo_track_info_data_t& t = rec.track_info;
  std::memset(&t, 0, sizeof(t));
  t.DataLength = be16(ans);
  // Bytes 2-7 and 36-39 are single-byte fields and flags, so they are kept as they came, without
  // byte swapping.
  std::memcpy(t.bytes2_7, ans + 2, 6);
  t.LogicalTrackStartAddress = be32(ans + 8);
  t.NextWritableAddress = be32(ans + 12);
  t.FreeBlocks = be32(ans + 16);
  t.FixedPacketSize = be32(ans + 20);
  t.LogicalTrackSize = be32(ans + 24);
  t.LastRecordedAddress = be32(ans + 28);
  t.LogicalTrackNumberM = be16(ans + 32);
  t.SessionNumberM = be16(ans + 34);
  std::memcpy(t.bytes36_39, ans + 36, 4);
  t.ReadCompatibilityLBA = be32(ans + 40);
  t.NextLayerJumpAddress = be32(ans + 44);
  t.LastLayerJumpAddress = be32(ans + 48);
  if (track == 1 || track == 2) {
    // A reference to the cache pointer itself, so the allocation below lands in the member for
    // track 1 or track 2.
    auto*& slot = track == 1 ? m_cache_track_info_track1 : m_cache_track_info_track2;
    if (!slot) slot = new pxo_track_info_data_t;
    *slot = t;
  }
  drvint::log_track_info(t);
  std::memcpy(data, &rec, sizeof(rec));
  DRV_LOG(INFO, "NWA=%d(0x%X)", static_cast<int>(t.NextWritableAddress), t.NextWritableAddress);
  return 0;
}

// Asks the drive for the medium type and stores it in the caller's byte, the member and the
// configuration. On failure the unknown type is stored in all three places and the error returned,
// so data[0] is filled either way.
errno_t storage_scsi::get_medium_type_scsi(caddr_t data) {
  DRV_TRACE_FN();
  CHECK_PARAM(data);
  unsigned char cdb[12] = {0x5A, 0, 0x01};
  // 12h is 18 bytes, the size of the answer buffer. The command block sent is 10 bytes long,
  // although the array has 12.
  cdb[8] = 0x12;
  unsigned char ans[18] = {};
  Sense s;
  int res = send(cdb, 10, kDirIn, 18, ans, s);
  if (res == 0) res = drvint::data_rule(s.result, s.status, s.bytes);
  std::uint8_t type;
  if (res != 0) {
    DRV_LOG(ERR_, "MODE_SENSE_10 failed. err(%d), masked_status(%d)\n", s.result, s.status);
    type = medium::kUnknown;
  } else {
    // Byte 2 of the mode parameter header holds the medium type. m_write_once follows a successful
    // read and keeps its earlier value after a failed one.
    type = ans[2];
    m_write_once = medium::is_write_once(type);
  }
  if (type == medium::kUnknown) DRV_LOG(NOTI, "MediumType Unknown.\n");
  data[0] = static_cast<char>(type);
  m_medium_type = type;
  {
    std::lock_guard<std::mutex> lk(m_config_mutex);
    m_config.mount.MediumType = type;
    int e = set_config_locked();
    // An error of the drive takes precedence; a failed save is returned when the read itself
    // worked.
    if (res == 0) res = e;
  }
  return res;
}

// ------------------------------------------------------ simple commands

// No-data command: the record is not read and may be null.
errno_t storage_scsi::close_track_session(caddr_t) {
  DRV_TRACE_FN();
  unsigned char cdb[12] = {0x5B, 0, 0x06};
  Sense s;
  if (int e = send(cdb, 12, kDirNone, 0, nullptr, s)) return e;
  int res = drvint::common_rule(s.result, s.status, s.bytes);
  if (s.result != 0 || s.status != 0)
    DRV_LOG(ERR_, "CLOSE TRACK/SESSION failed. err(%d), masked_status(%d)\n", s.result, s.status);
  // Closing changes the track and disc information, so the cached copies are dropped once the
  // command has succeeded.
  if (res == 0) scsi_cache_clear();
  return res;
}

// Has the drive verify blocks without moving any data to the host. The start address is 32 bits
// wide and the block count 16 bits.
errno_t storage_scsi::verify_range(caddr_t data) {
  DRV_TRACE_FN();
  CHECK_PARAM(data);
  pxo_verify_range_t rec;
  std::memcpy(&rec, data, sizeof(rec));
  unsigned char cdb[12] = {0x2F};
  put_be32(cdb + 2, rec.lsn);
  put_be16(cdb + 7, rec.blocks);
  Sense s;
  if (int e = send(cdb, 12, kDirNone, 0, nullptr, s)) return e;
  if (s.result != 0 || s.status != 0)
    DRV_LOG(ERR_, "VERIFY failed. err(%d), masked_status(%d)\n", s.result, s.status);
  return drvint::common_rule(s.result, s.status, s.bytes);
}

errno_t storage_scsi::start_stop_unit(caddr_t data) {
  DRV_TRACE_FN();
  CHECK_PARAM(data);
  unsigned char cdb[12] = {0x1B};
  // Bit 0 is start and bit 1 is load/eject: 0 stops, 1 starts, 2 ejects and 3 loads. The immediate
  // bit in byte 1 stays clear.
  cdb[4] = static_cast<unsigned char>(data[0] & 3);
  Sense s;
  if (int e = send(cdb, 12, kDirNone, 0, nullptr, s)) return e;
  if (s.result != 0 || s.status != 0)
    DRV_LOG(ERR_, "START STOP UNIT failed. err(%d), masked_status(%d)\n", s.result, s.status);
  return drvint::common_rule(s.result, s.status, s.bytes);
}

errno_t storage_scsi::mechanism_status(caddr_t data) {
  DRV_TRACE_FN();
  CHECK_PARAM(data);
  unsigned char cdb[12] = {0xBD};
  // Allocation length of 12 bytes, which covers the header and one slot entry.
  cdb[9] = 0x0C;
  unsigned char ans[12] = {};
  Sense s;
  // A read: asked again when it meets the drive's reset (a service that
  // serves again after a stop).
  if (int e = send_read(cdb, 12, 12, ans, s)) return e;
  int res = drvint::data_rule(s.result, s.status, s.bytes);
  if (res != 0) {
    DRV_LOG(ERR_, "MECHANISM STATUS failed. err(%d), masked_status(%d)\n", s.result, s.status);
    return res;
  }
  // The slot table length in bytes 6-7 is turned into host order in place; the other bytes are
  // passed on as they came.
  const std::uint16_t table_len = be16(ans + 6);
  std::memcpy(ans + 6, &table_len, 2);
  // Copied before the slot count is tested, so the caller has the 12 bytes even when the result is
  // KEL_EINVAL.
  std::memcpy(data, ans, 12);
  if (ans[5] == 0) {
    DRV_LOG(ERR_, "MECHANISM STATUS:Num of Slot Avalable is zero\n");
    return KEL_EINVAL;
  }
  return 0;
}

// Returns the block length, the second word of the READ CAPACITY answer, as a 32-bit host value;
// data must have room for four bytes.
errno_t storage_scsi::get_block_size(caddr_t data) {
  DRV_TRACE_FN();
  CHECK_PARAM(data);
  unsigned char cdb[12] = {0x25};
  unsigned char ans[8] = {};
  Sense s;
  if (int e = send(cdb, 12, kDirIn, 8, ans, s)) return e;
  int res = drvint::data_rule(s.result, s.status, s.bytes);
  if (res != 0) {
    DRV_LOG(ERR_, "READ CAPACITY failed. err(%d), masked_status(%d)\n", s.result, s.status);
    return res;
  }
  const std::uint32_t size = be32(ans + 4);
  std::memcpy(data, &size, 4);
  return 0;
}

// Uses the same command as get_block_size but takes its first word. data must have room for eight
// bytes, since the count is stored as a 64-bit value.
errno_t storage_scsi::get_block_count(caddr_t data) {
  DRV_TRACE_FN();
  CHECK_PARAM(data);
  unsigned char cdb[12] = {0x25};
  unsigned char ans[8] = {};
  Sense s;
  if (int e = send(cdb, 12, kDirIn, 8, ans, s)) return e;
  int res = drvint::data_rule(s.result, s.status, s.bytes);
  if (res != 0) {
    DRV_LOG(ERR_, "READ CAPACITY failed. err(%d), masked_status(%d)\n", s.result, s.status);
    return res;
  }
  // The drive reports the address of the last block, so one is added. Widening comes first:
  // FFFFFFFFh gives 4294967296 instead of wrapping to 0.
  const std::uint64_t count = static_cast<std::uint64_t>(be32(ans)) + 1;
  std::memcpy(data, &count, 8);
  return 0;
}

errno_t storage_scsi::next_slot_load(caddr_t data) {
  DRV_TRACE_FN();
  CHECK_PARAM(data);
  const std::uint8_t slot = static_cast<std::uint8_t>(data[0]);
  unsigned char cdb[12] = {0xA6};
  // 03h sets both the load and the start bit, so the disc of the slot in byte 8 is loaded rather
  // than unloaded.
  cdb[4] = 0x03;
  cdb[8] = slot;
  Sense s;
  if (int e = send(cdb, 12, kDirNone, 0, nullptr, s)) return e;
  int res = drvint::common_rule(s.result, s.status, s.bytes);
  if (s.result != 0 || s.status != 0)
    DRV_LOG(ERR_,
            "!!NOTICE!! SLOT_LOAD_ERROR SEND_CMD_ERROR:cmd(0x%02X) err(0x%08X) "
            "masked_status(0x%08X)\n",
            cdb[0], static_cast<unsigned>(s.result), static_cast<unsigned>(s.status));
  // After a load the cached information belongs to the previous disc, so it is dropped before the
  // wait for the drive. The result of that wait becomes the result of the call.
  if (res == 0) {
    DRV_LOG(INFO, "load %dslot success.", slot);
    scsi_cache_clear();
    res = wait_ready_after_load();
  }
  return res;
}

// Sends the caller's 12-byte parameter list. flag changes the low three bits of byte 1 from 1 to
// 7; bit 4, which announces the parameter data, is set both ways.
errno_t storage_scsi::format_unit(caddr_t data, bool flag) {
  DRV_TRACE_FN();
  CHECK_PARAM(data);
  unsigned char cdb[12] = {0x04};
  cdb[1] = flag ? 0x17 : 0x11;
  Sense s;
  int e = send(cdb, 12, kDirOut, 12, reinterpret_cast<unsigned char*>(data), s);
  // Cleared before the outcome is looked at, because a format that failed halfway may already have
  // changed the disc.
  scsi_cache_clear();
  if (e) return e;
  if (s.result != 0 || s.status != 0)
    DRV_LOG(ERR_, "FORMAT UNIT failed. err(%d), masked_status(%d)\n", s.result, s.status);
  return drvint::common_rule(s.result, s.status, s.bytes);
}

errno_t storage_scsi::reserve_track(caddr_t data) {
  DRV_TRACE_FN();
  CHECK_PARAM(data);
  std::uint32_t v;
  // The caller passes a 32-bit value in host order, which goes big-endian into bytes 2-5.
  std::memcpy(&v, data, 4);
  unsigned char cdb[12] = {0x53, 0x01};
  put_be32(cdb + 2, v);
  Sense s;
  int e = send(cdb, 12, kDirNone, 0, nullptr, s);
  // As with a format, the caches are dropped whatever the outcome, since they describe the track
  // layout this command changes.
  scsi_cache_clear();
  if (e) return e;
  if (s.result != 0 || s.status != 0)
    DRV_LOG(ERR_, "RESERVE TRACK failed. err(%d), masked_status(%d)\n", s.result, s.status);
  return drvint::common_rule(s.result, s.status, s.bytes);
}

// Returns the first 12 bytes of the capacity list. Multi-byte fields stay in the drive's
// big-endian order, so the caller has to convert them.
errno_t storage_scsi::read_format_capacity(caddr_t data) {
  DRV_TRACE_FN();
  CHECK_PARAM(data);
  unsigned char cdb[12] = {0x23};
  cdb[8] = 0x0C;
  unsigned char ans[12] = {};
  Sense s;
  if (int e = send(cdb, 12, kDirIn, 12, ans, s)) return e;
  int res = drvint::data_rule(s.result, s.status, s.bytes);
  if (res != 0) {
    DRV_LOG(ERR_, "READ FORMAT CAPACITIES failed. err(%d), masked_status(%d)\n", s.result,
            s.status);
    return res;
  }
  std::memcpy(data, ans, 12);
  return 0;
}

errno_t storage_scsi::prevent_allow_medium_removal(caddr_t data) {
  DRV_TRACE_FN();
  CHECK_PARAM(data);
  unsigned char cdb[12] = {0x1E};
  // Bit 0 alone counts: 1 locks the medium in and 0 releases it. A value of 2 would therefore
  // release it.
  cdb[4] = static_cast<unsigned char>(data[0] & 1);
  Sense s;
  if (int e = send(cdb, 12, kDirNone, 0, nullptr, s)) return e;
  if (s.result != 0 || s.status != 0)
    DRV_LOG(ERR_, "PREVENT ALLOW MEDIUM REMOVAL failed. err(%d), masked_status(%d)\n", s.result,
            s.status);
  return drvint::common_rule(s.result, s.status, s.bytes);
}

errno_t storage_scsi::readDI(std::uint8_t* di, UInt32 len) {
  DRV_TRACE_FN();
  CHECK_PARAM(di);
  const auto lk = lock_caches();
  // The whole structure is fetched once and kept; later calls of any length are served from it
  // until the cache is dropped.
  if (m_cache_read_struct_DI == nullptr) {
    // Owned by the smart pointer until the answer is known to be good, so the early returns free
    // it and a failed read leaves the cache empty.
    std::unique_ptr<std::uint8_t[]> ans(new (std::nothrow) std::uint8_t[4100]());
    if (!ans) return KEL_ENOMEM;
    unsigned char cdb[12] = {0xAD, 0x01};
    cdb[7] = 0x00;
    // 1004h is 4100 bytes: the 4-byte header and 4096 bytes of disc information.
    put_be16(cdb + 8, 0x1004);
    Sense s;
    if (int e = send(cdb, 12, kDirIn, 4100, ans.get(), s)) return e;
    int res = drvint::data_rule(s.result, s.status, s.bytes);
    if (res != 0) {
      DRV_LOG(ERR_, "READ DISC STRUCTURE(DI) failed. err(%d), masked_status(%d)\n", s.result,
              s.status);
      return res;
    }
    m_cache_read_struct_DI = ans.release();
  }
  // The disc information units follow the 4-byte structure header.
  std::memcpy(di, m_cache_read_struct_DI + 4, std::min<UInt32>(len, 4096));
  return 0;
}

errno_t storage_scsi::get_dds(caddr_t data) {
  DRV_TRACE_FN();
  CHECK_PARAM(data);
  const auto lk = lock_caches();
  // The caller passes the medium type in the first byte, and that byte also sets how much is
  // returned: 100 bytes for kRewritable100 and 68 for the others. data must be that large.
  const std::uint8_t type = static_cast<std::uint8_t>(data[0]);
  const std::size_t size = type == medium::kRewritable100 ? 100 : 68;
  if (m_cache_read_struct_DDS == nullptr) {
    unsigned char ans[104] = {};
    unsigned char cdb[12] = {0xAD, 0x01};
    cdb[7] = 0x08;
    // 68h is 104 bytes, the full size of the answer buffer.
    cdb[9] = 0x68;
    Sense s;
    if (int e = send(cdb, 12, kDirIn, 104, ans, s)) return e;
    // Masked status 1 is CHECK CONDITION, so the sense bytes are valid here. The unformatted case
    // gets its own mark in m_dds_error, while other errors are stored there as they are; the
    // result is nonzero in both cases.
    if (s.status == 1) {
      std::uint32_t io = 0;
      int res = get_err_from_sensekey_with_ioreturn(s.bytes, &io);
      if (io == 741) {
        DRV_LOG(ERR_, "READ_DISC_STRUCTURE. Result(%d) kIOReturnUnformattedMedia\n", res);
        m_dds_error = 0x10000000u;
      } else {
        m_dds_error = static_cast<std::uint32_t>(res ? res : KEL_EIO);
      }
      // The data buffer was not filled.
      return res ? res : KEL_EIO;
    }
    if (s.result != 0 || s.status != 0) {
      DRV_LOG(ERR_, "READ DISC STRUCTURE(DDS) failed. err(%d), masked_status(%d)\n", s.result,
              s.status);
      m_dds_error = static_cast<std::uint32_t>(s.result ? s.result : KEL_EIO);
      return s.result ? s.result : KEL_EIO;
    }
    // Offsets in the record equal those in the answer. The first four bytes stay zero in place of
    // the structure header.
    std::uint8_t rec[100] = {};
    std::memcpy(rec + 4, ans + 4, 96);
    // These offsets hold 32-bit fields, which are converted to host order before caching, so a
    // later hit needs no conversion.
    for (int off : {8, 20, 28, 36, 40, 44, 48, 52, 60}) {
      const std::uint32_t v = be32(ans + off);
      std::memcpy(rec + off, &v, 4);
    }
    m_cache_read_struct_DDS = new std::uint8_t[100];
    std::memcpy(m_cache_read_struct_DDS, rec, 100);
  }
  // Starts at byte 1 so that the caller's medium type in byte 0 survives.
  std::memcpy(data + 1, m_cache_read_struct_DDS + 1, size - 1);
  // The member copy takes the full 100 bytes, even when the caller gets 68, and its first byte is
  // set to the medium type.
  std::memcpy(m_dds, m_cache_read_struct_DDS, 100);
  m_dds[0] = type;
  m_dds_error = 0;
  return 0;
}

// Reads one part of the defect list. dfl[0] carries the medium type on entry, and the buffer needs
// length + 4 bytes because the data is placed behind a 4-byte header area. Part 0 begins with a
// list header and the others hold entries from the start.
errno_t storage_scsi::get_dfl(std::uint8_t* dfl, UInt32 length, UInt32 index, UInt32* total,
                              UInt32* count, bool) {
  DRV_TRACE_FN();
  // With the 4 header bytes added, the total must fit the 16-bit allocation length: FFFBh + 4 is
  // FFFFh, the largest value it can hold.
  if (dfl == nullptr || length > 0xFFFB) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p, length=%u\n", static_cast<void*>(dfl), length);
    return KEL_EINVAL;
  }
  std::vector<std::uint8_t> ans;
  try {
    ans.assign(length + 4, 0);
  } catch (const std::bad_alloc&) {
    DRV_LOG(ERR_, "DFL data buffer alloc failed. err=%d\n", KEL_ENOMEM);
    return KEL_ENOMEM;
  }
  unsigned char cdb[12] = {0xAD, 0x01};
  // The address field carries the index of the wanted part instead of a block address.
  put_be32(cdb + 2, index);
  cdb[7] = 0x12;
  put_be16(cdb + 8, length + 4);
  Sense s;
  if (int e = send(cdb, 12, kDirIn, length + 4, ans.data(), s)) return e;
  int res = drvint::data_rule(s.result, s.status, s.bytes);
  if (res != 0) {
    DRV_LOG(ERR_, "READ DISC STRUCTURE(DFL) failed. err(%d), masked_status(%d)\n", s.result,
            s.status);
    return res;
  }
  const std::uint8_t type = dfl[0];
  std::memcpy(dfl + 4, ans.data() + 4, length);
  const bool e6 = type == medium::kRewritable100;
  // For these media no entries are converted and *count is returned as 0.
  const bool no_entries = medium::is_write_once(type) || medium::other_write_once(type);
  if (index == 0) {
    auto to_host = [&](std::size_t off) {
      // A header word that would reach past the data read is left alone, so a short length can't
      // cause an access beyond dfl.
      if (off + 4 > length + 4) return;
      const std::uint32_t v = be32(dfl + off);
      std::memcpy(dfl + off, &v, 4);
    };
    to_host(8);
    // Offsets include the 4-byte header area. Without entries the words at 16 to 24 are converted,
    // otherwise those at 16 to 36; kRewritable100 has more at 68 to 88.
    const std::size_t last = no_entries ? 24 : 36;
    for (std::size_t off = 16; off <= last; off += 4) to_host(off);
    if (e6)
      for (std::size_t off = 68; off <= 88; off += 4) to_host(off);
  }
  std::uint32_t entries = 0;
  if (!no_entries) {
    const std::uint16_t len_field = be16(ans.data());
    // The length field counts the bytes after itself, two of which still belong to the header; the
    // rest is divided into 8-byte entries. A field of 2050 gives 2048 / 8 = 256.
    std::int64_t n = len_field >= 2 ? (len_field - 2) / 8 : 0;
    const std::size_t header = index == 0 ? (e6 ? 128 : 64) : 0;
    // In part 0 the list header takes the place of entries: 64 bytes are 8 entries, so 256 becomes
    // 248. A short answer could go below zero and is set to 0.
    n -= static_cast<std::int64_t>(header / 8);
    if (n < 0) n = 0;
    // Also limited by what the caller asked for, so a larger length reported by the drive can't
    // lead the loop out of the buffer. With length 2048 and a 64-byte header the limit is 248.
    n = std::min<std::int64_t>(n, (length >= header ? length - header : 0) / 8);
    entries = static_cast<std::uint32_t>(n);
    for (std::uint32_t i = 0; i < entries; ++i) {
      std::uint8_t* e = dfl + 4 + header + 8 * i;
      // Each entry becomes one 64-bit host value with the first four bytes as its upper half; on a
      // little-endian host the bytes of the entry end up reversed.
      const std::uint64_t v = (static_cast<std::uint64_t>(be32(e)) << 32) | be32(e + 4);
      std::memcpy(e, &v, 8);
    }
  }
  // The number of parts comes from the last byte of the structure header, so it is at most 255.
  // Both output pointers may be null.
  if (total) *total = ans[3];
  if (count) *count = entries;
  return 0;
}

// Looks for a defect from *lba on and returns its address in *lba. FFFFFFFFh with result 0 means
// that none was reported. On an error *lba keeps the start address that was passed in.
errno_t storage_scsi::getPerformance(UInt32* lba) {
  DRV_TRACE_FN();
  CHECK_PARAM(lba);
  // Room for the 8-byte header and one 2048-byte descriptor, matching the single descriptor asked
  // for in byte 9.
  std::vector<std::uint8_t> ans(2056, 0);
  unsigned char cdb[12] = {0xAC};
  put_be32(cdb + 2, *lba);
  cdb[9] = 0x01;
  cdb[10] = 0x02;
  Sense s;
  if (int e = send(cdb, 12, kDirIn, 2056, ans.data(), s)) return e;
  int res = drvint::data_rule(s.result, s.status, s.bytes);
  if (res != 0) {
    DRV_LOG(ERR_, "GET_PERFORMANCE failed. err(%d), masked_status(%d)\n", s.result, s.status);
    return res;
  }
  const std::uint32_t perf_len = be32(ans.data());
  // The length does not count its own four bytes, so 4 means that just the rest of the header
  // follows and no descriptor.
  if (perf_len == 4) {
    *lba = 0xFFFFFFFFu;
    return 0;
  }
  const unsigned first_bit_offset = ans[17] & 7;
  // The descriptor begins at byte 8. Its status bits must start at bit 0 and its first status byte
  // must be exactly 1, so that the marked block is the descriptor's start address and can be
  // returned without further arithmetic.
  if (first_bit_offset != 0 || ans[18] != 1) {
    DRV_LOG(ERR_, "Defect Data Mismatch. PerfDataLen=%d, FirstBitOffset=%d, DS#1=0x%x\n",
            static_cast<int>(perf_len), first_bit_offset, ans[18]);
    return KEL_EIO;
  }
  *lba = be32(ans.data() + 8);
  return 0;
}

// No-data command: the record is not read and may be null.
errno_t storage_scsi::increment_dfl_count(caddr_t) {
  DRV_TRACE_FN();
  int res = 0;
  // Up to three attempts while common_rule reports an error. An error of send itself ends the loop
  // at once, and after three failures the last error is returned.
  for (int attempt = 0; attempt < 3; ++attempt) {
    unsigned char cdb[12] = {0xC6, 0x12};
    Sense s;
    int e = send(cdb, 12, kDirNone, 0, nullptr, s);
    // Dropped after each attempt, failed ones included, so no cached list data outlives a command
    // that may have taken effect.
    scsi_cache_clear();
    stamp_access();
    if (e) return e;
    res = drvint::common_rule(s.result, s.status, s.bytes);
    if (res == 0) break;
    DRV_LOG(ERR_, "C6h failed. err(%d), masked_status(%d) retry(%d)\n", s.result, s.status,
            attempt);
  }
  return res;
}

// Reads the drive's 16-byte error record and unpacks its first eight bytes. info is cleared after
// a good answer, so a failed command leaves it unchanged.
errno_t storage_scsi::mainte_read_error_info(pxo_mainte_read_error_info_t* info) {
  DRV_TRACE_FN();
  CHECK_PARAM(info);
  unsigned char cdb[12] = {0xC3};
  unsigned char ans[16] = {};
  Sense s;
  if (int e = send(cdb, 12, kDirIn, 16, ans, s)) return e;
  int res = drvint::data_rule(s.result, s.status, s.bytes);
  if (res != 0) {
    DRV_LOG(ERR_, "MAINTENANCE READ failed. err(%d), masked_status(%d)\n", s.result, s.status);
    return res;
  }
  std::memset(info, 0, sizeof(*info));
  info->alarm_code = ans[0];
  info->alarm_detail1 = ans[1] & 0x0F;
  // Byte 2 holds two details, one in each half: 5Ah gives 5 for the second and 0Ah for the third.
  info->alarm_detail2 = ans[2] >> 4;
  info->alarm_detail3 = ans[2] & 0x0F;
  info->error_level = ans[3];
  info->time_occurred = be32(ans + 4);
  return 0;
}

errno_t storage_scsi::blink_access_led_once() {
  DRV_TRACE_FN();
  unsigned char cdb[12] = {0x4A};
  cdb[8] = 0x10;
  cdb[9] = 0x40;
  unsigned char ans[16] = {};
  Sense s;
  if (int e = send(cdb, 12, kDirIn, 16, ans, s)) return e;
  // The 16-byte answer is thrown away; the caller learns just whether the command worked.
  return drvint::data_rule(s.result, s.status, s.bytes);
}

// Reads a mode page, header included, with up to three attempts into the same buffer. size goes
// into a 16-bit field, so it must not exceed 65535. An error of send itself is returned without
// another attempt.
errno_t storage_scsi::pxo_mode_sense10(std::uint8_t page, std::uint8_t* buf, std::size_t size) {
  DRV_TRACE_FN();
  CHECK_PARAM(buf);
  int res = 0;
  for (int retry = 0; retry < 3; ++retry) {
    unsigned char cdb[12] = {0x5A};
    cdb[2] = page;
    put_be16(cdb + 7, static_cast<std::uint32_t>(size));
    Sense s;
    if (int e = send(cdb, 10, kDirIn, static_cast<std::uint32_t>(size), buf, s)) return e;
    res = drvint::data_rule(s.result, s.status, s.bytes);
    if (res == 0) return 0;
    DRV_LOG(ERR_, "MODE_SENSE_10 PageCode(%02x) RETRY(%d) failed.(%d), masked_status(%d)\n",
            page, retry, s.result, s.status);
  }
  return res;
}

// Reserves count blocks from start for writing. The caller's record is copied, so it need not be
// aligned, and both values go out big-endian.
errno_t storage_scsi::reserve_write_range(caddr_t data) {
  DRV_TRACE_FN();
  CHECK_PARAM(data);
  pxo_reserve_write_t rec;
  std::memcpy(&rec, data, sizeof(rec));
  unsigned char cdb[12] = {0xD2};
  put_be32(cdb + 4, rec.start);
  put_be32(cdb + 8, rec.count);
  Sense s;
  int e = send(cdb, 12, kDirNone, 0, nullptr, s);
  stamp_access();
  if (e) return e;
  if (s.result == 0 && s.status == 0) return 0;
  // Without CHECK CONDITION the sense bytes say nothing, so the transport result is returned, or
  // KEL_EIO if there is none.
  if (s.status != 1) {
    DRV_LOG(ERR_, "SendCommand failed.\n");
    // A reservation that never reached the drive is the outage.
    return s.result ? s.result : KEL_EIO;
  }
  // Sense key 3 with ASC 0Ch is a write error on the medium. It is logged in its own form, but the
  // result is KEL_EIO either way.
  if ((s.bytes[2] & 0x0F) == 3 && s.bytes[12] == 0x0C)
    DRV_LOG(ERR_, "SCSI_CMD(%02X:RESERVE_WRITE):failed. err(%d)\n", cdb[0], KEL_EIO);
  else
    DRV_LOG(ERR_, "RESERVE_WRITE:  SK:0x%x ASC:0x%x\n", s.bytes[2], s.bytes[12]);
  return KEL_EIO;
}

errno_t storage_scsi::synchronize_cache(caddr_t) {
  DRV_TRACE_FN();
  // This sync settles the writes taken before it: recorded, or reported
  // lost by its failure. A reset lost what the cache held: the writes
  // since the last sync never reached the medium, whatever the drive
  // answers now.
  m_cached_writes = false;
  // exchange reads and clears the mark in one atomic step, so a loss is reported by one sync and
  // the next one goes to the drive again.
  if (m_cache_lost.exchange(false)) {
    ++m_sync_fail_cnt;
    scsi_cache_clear();
    DRV_LOG(ERR_, "SYNCHRONIZE CACHE: the writes since the last one were lost in a reset of the drive\n");
    return KEL_EIO;
  }
  int res = 0;
  // Another attempt is made just for failures without sense data that are not an outage; a send
  // error, an outage or a CHECK CONDITION ends the loop at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    unsigned char cdb[12] = {0x35};
    Sense s;
    int e = send(cdb, 12, kDirNone, 0, nullptr, s);
    scsi_cache_clear();
    stamp_access();
    if (e) {
      ++m_sync_fail_cnt;
      return e;
    }
    if (s.result == 0 && s.status == 0) return 0;
    // Counts failed attempts rather than failed calls: a sync that fails three times adds 3.
    ++m_sync_fail_cnt;
    // No sync is asked again through an outage.
    if (drive_outage::is_outage(s.result)) return s.result;
    if (s.status == 1) {
      if ((s.bytes[2] & 0x0F) == 3 && s.bytes[12] == 0x0C)
        DRV_LOG(ERR_, "SEND_CMD_ERROR:cmd(0x%02X) err(0x%08X)\n", cdb[0], KEL_EIO);
      else
        DRV_LOG(ERR_, "SYNCHRONIZE_CACHE:  SK:0x%02X ASC:0x%02X\n", s.bytes[2], s.bytes[12]);
      return KEL_EIO;
    }
    res = s.result ? s.result : KEL_EIO;
    DRV_LOG(ERR_, "SYNCHRONIZE CACHE failed. err(%d), masked_status(%d) retry(%d)\n", s.result,
            s.status, attempt);
  }
  return res;
}

// ------------------------------------------------------ block read/write

unsigned char* storage_scsi::read_staging(std::size_t bytes) {
  // The buffer grows and is reused, and its old content is not carried over when it grows.
  // pxo_read10 holds m_read_staging_mutex from before this call until it has finished with the
  // memory.
  if (m_read_staging_bytes >= bytes) return m_read_staging.get();
  m_read_staging.reset(new (std::nothrow) unsigned char[bytes]);
  // After a failed allocation the size is set to 0, so the next call tries again instead of
  // returning a null buffer as large enough.
  m_read_staging_bytes = m_read_staging ? bytes : 0;
  return m_read_staging.get();
}

// Reads whole 32-block clusters around the request. Steps that lie inside it go straight into
// bp->data; those at the edges go through the staging buffer, and just the wanted part is copied.
// Four blocks from block 40 are read as blocks 32 to 63.
errno_t storage_scsi::pxo_read10(buf_t bp) {
  DRV_TRACE_FN();
  CHECK_PARAM(bp);
  if (bp->data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. bp->data=0x%p\n", static_cast<void*>(bp->data));
    return KEL_EINVAL;
  }
  // Step size in clusters. The minimum of 1 keeps a setting of 0 from making steps of no blocks,
  // with which the loop would not end.
  const std::uint32_t U = std::max<std::uint32_t>(1, m_ReadBlockSize);
  const std::uint32_t blk = bp->blkno;
  const std::uint64_t want_bytes = bp->count;
  const std::uint64_t want_end_byte = static_cast<std::uint64_t>(blk) * 2048 + want_bytes;
  std::uint64_t start = blk & ~31u;
  std::uint64_t end = ((static_cast<std::uint64_t>(blk) + want_bytes / 2048 + 31) / 32) * 32;
  // A request of less than one block at an aligned address rounds to an empty range; one cluster
  // is read for it.
  if (end == start) end = start + 32;
  if (end < start) {
    DRV_LOG(ERR_, "Invalid range. start=%llu end=%llu\n", static_cast<unsigned long long>(start),
            static_cast<unsigned long long>(end));
    return 0;
  }
  // The lock is prepared but not taken, so reads that need no staging don't wait for each other.
  std::unique_lock<std::mutex> staged(m_read_staging_mutex, std::defer_lock);
  int res = 0;
  // Both marks are reset here so that they describe this call and not an earlier use of the
  // buffer.
  bp->unrecovered = 0;
  bp->absent = 0;
  for (std::uint64_t cur = start; cur < end;) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(U * 32u, end - cur));
    const std::uint64_t step_first = cur * 2048;
    const std::uint64_t step_end = (cur + n) * 2048;
    const std::uint64_t buf_first = static_cast<std::uint64_t>(blk) * 2048;
    // Direct when the step neither starts before the request nor ends behind it. For block 0 and
    // 65536 bytes the single 32-block step qualifies; for block 40 the step from 32 does not.
    const bool direct = cur >= blk && step_end <= want_end_byte;
    // Taken at the first edge step and kept until the return, because other readers share the same
    // staging memory.
    if (!direct && !staged.owns_lock()) staged.lock();
    unsigned char* staging = direct ? nullptr : read_staging(static_cast<std::size_t>(U) * 65536);
    if (!direct && staging == nullptr) return KEL_ENOMEM;
    unsigned char* target = direct ? bp->data + (step_first - buf_first) : staging;
    unsigned char cdb[12] = {0x28};
    put_be32(cdb + 2, static_cast<std::uint32_t>(cur));
    put_be16(cdb + 7, n);
    Sense s;
    if (int e = send_read(cdb, 12, n * 2048u, target, s)) return e;
    stamp_access();
    res = drvint::data_rule(s.result, s.status, s.bytes);
    // A failing step ends the read. Data of earlier steps is already in bp->data, and the two
    // marks tell the caller what kind of failure it was.
    if (res != 0) {
      if (s.absent)
        DRV_LOG(NOTI, "READ(10) of blocks the disc never recorded: lba=%u blocks=%u\n", static_cast<unsigned>(cur), n);
      else
        DRV_LOG(ERR_, "READ(10) failed. err(%d), masked_status(%d) lba=%u blocks=%u\n", s.result, s.status,
                static_cast<unsigned>(cur), n);
      bp->unrecovered = drvint::unrecovered_read(s.status, s.bytes) ? 1 : 0;
      bp->absent = s.absent ? 1 : 0;
      break;
    }
    if (!direct) {
      // Overlap of step and request in bytes. For four blocks from block 40 it runs from 81920 to
      // 90112, so 8192 bytes are taken from offset 16384 of the staging buffer.
      const std::uint64_t from = std::max(step_first, buf_first);
      const std::uint64_t to = std::min(step_end, want_end_byte);
      if (to > from)
        std::memcpy(bp->data + (from - buf_first), staging + (from - step_first),
                    static_cast<std::size_t>(to - from));
    }
    cur += n;
  }
  return res;
}

bool storage_scsi::never_recorded(std::uint32_t lba) {
  // On rewritable media the next writable address can't tell what has been recorded, so the
  // question is answered with no.
  if (!m_write_once) return false;
  unsigned char cdb[12] = {0x52, 0x00};  // READ TRACK INFORMATION of the track holding `lba`
  put_be32(cdb + 2, lba);
  cdb[8] = 52;
  unsigned char ti[52] = {};
  Sense s;
  // If the drive can't answer, the block is not declared blank, and a read error on it keeps its
  // ordinary meaning.
  if (send(cdb, 12, kDirIn, sizeof ti, ti, s) != 0 || s.status != 0) return false;
  const bool blank = (ti[6] & 0x40) != 0, nwa_valid = (ti[7] & 0x01) != 0;
  // Either the whole track is blank, or the drive marks its next writable address as valid and the
  // block is at or behind it. With an address of 1000, block 1000 counts as unrecorded and block
  // 999 does not.
  return blank || (nwa_valid && lba >= drvint::be32(ti + 12));
}

errno_t storage_scsi::check_medium_status(std::uint32_t* ioreturn) {
  DRV_TRACE_FN();
  CHECK_PARAM(ioreturn);
  // Blocks 0 to 31 are read as a probe and the data is thrown away; what counts is how the drive
  // answers.
  std::vector<unsigned char> buf(65536);
  unsigned char cdb[12] = {0x28};
  cdb[8] = 0x20;
  Sense s;
  // Any error of send is reported as KEL_ENODEV, whatever its own value was.
  if (send(cdb, 12, kDirIn, 65536, buf.data(), s) != 0) {
    *ioreturn = 714;
    return KEL_ENODEV;
  }
  stamp_access();
  int res = 0;
  *ioreturn = 0;
  // With CHECK CONDITION both the result and *ioreturn come from the sense bytes; other failures
  // carry the transport result, or KEL_EIO if there is none.
  if (s.status == 1) {
    res = get_err_from_sensekey_with_ioreturn(s.bytes, ioreturn);
  } else if (s.result != 0 || s.status != 0) {
    res = s.result ? s.result : KEL_EIO;
    *ioreturn = 714;
  }
  if (s.result != 0 || s.status != 0)
    DRV_LOG(ERR_, "SCSI_CMD(%02X): result(%d) masked_status(%d)\n", cdb[0], res, s.status);
  return res;
}

// Writes bp->bufsize bytes from blkno in chunks of m_WriteBlockSize clusters, with ctl as the
// control byte of each command. It stops at the first chunk that fails, so earlier chunks may
// already be written when an error is returned.
errno_t storage_scsi::pxo_write10_for_cluster(buf_t bp, unsigned char ctl) {
  DRV_TRACE_FN();
  CHECK_PARAM(bp);
  if (bp->data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. bp->data=0x%p\n", static_cast<void*>(bp->data));
    return KEL_EINVAL;
  }
  if (bp->bufsize == 0 || bp->bufsize % 2048 != 0) {
    // A block count of bufsize / 2048 would drop the tail of the data.
    DRV_LOG(ERR_, "Invalid parameter. bp->bufsize=%u is not a whole number of blocks\n", bp->bufsize);
    return KEL_EINVAL;
  }
  // At least 1, since the chunk size is used as a divisor below.
  const std::uint32_t W = std::max<std::uint32_t>(1, m_WriteBlockSize);
  const std::uint64_t unit = static_cast<std::uint64_t>(W) * 65536;
  const std::uint32_t blk = bp->blkno;
  const std::uint64_t bytes = bp->bufsize;
  const std::uint64_t start = blk & ~31u;
  const std::uint64_t end = ((static_cast<std::uint64_t>(blk) + bytes / 2048 + 31) / 32) * 32;
  // Number of chunks if the range were widened to whole clusters; it serves the log alone. For
  // block 16, 65536 bytes and one cluster per chunk the range is 0 to 64, so 2 are expected while
  // 1 is written.
  const std::uint64_t expected = end == start ? 1 : (end - start + W * 32u - 1) / (W * 32u);
  const std::uint64_t used = (bytes + unit - 1) / unit;
  if (expected != used)
    DRV_LOG(WARN, "write count differs. expected=%llu used=%llu\n",
            static_cast<unsigned long long>(expected), static_cast<unsigned long long>(used));
  if (blk % 32 != 0) DRV_LOG(WARN, "block number is not aligned. blkno=%u\n", blk);
  int res = 0;
  for (std::uint64_t k = 0; k < used; ++k) {
    const std::uint64_t off = k * unit;
    // The last chunk may be shorter than the others; it is still a whole number of blocks because
    // of the test of bufsize above.
    const std::uint64_t len = std::min(unit, bytes - off);
    const std::uint32_t lba = static_cast<std::uint32_t>(blk + k * W * 32u);
    const std::uint32_t blocks = static_cast<std::uint32_t>(len / 2048);
    unsigned char cdb[12] = {0x2A};
    put_be32(cdb + 2, lba);
    put_be16(cdb + 7, blocks);
    cdb[9] = ctl;
    Sense s;
    if (int e = send(cdb, 12, kDirOut, static_cast<std::uint32_t>(len), bp->data + off, s)) {
      // Leaves the loop rather than the function, so the caches are still cleared and the access
      // is stamped below.
      res = e;
      break;
    }
    if (s.result == 0 && s.status == 0) continue;
    if (s.status == 1 && s.bytes[2] < 2) {
      // Recovered: the chunk was written; go on with the rest.
      DRV_LOG(NOTI, "WRITE(10) recovered. SK(%02X) lba=%u\n", s.bytes[2], lba);
      continue;
    }
    res = drvint::common_rule(s.result, s.status, s.bytes);
    DRV_LOG(ERR_,
            "WRITE(10) failed. err(%d), masked_status(%d) start=%llu write=%u end=%llu step=%llu "
            "count=%llu/%llu data=0x%p\n",
            s.result, s.status, static_cast<unsigned long long>(start), lba,
            static_cast<unsigned long long>(end), static_cast<unsigned long long>(k),
            static_cast<unsigned long long>(used), static_cast<unsigned long long>(expected),
            static_cast<void*>(bp->data + off));
    break;
  }
  // Done after a failure as well, since chunks written before it have already moved the next
  // writable address.
  scsi_cache_clear();
  stamp_access();
  return res;
}

// Writes in fixed chunks of 65536 bytes, or 32 blocks, whatever m_WriteBlockSize says. The sense
// data is judged by get_err_from_sensekey_for_write, where pxo_write10_for_cluster looks at the
// sense key itself.
errno_t storage_scsi::pxo_write10_for_buf(buf_t bp, unsigned char ctl) {
  DRV_TRACE_FN();
  CHECK_PARAM(bp);
  if (bp->data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. bp->data=0x%p\n", static_cast<void*>(bp->data));
    return KEL_EINVAL;
  }
  const std::uint16_t chunks = static_cast<std::uint16_t>(bp->bufsize / 65536);
  int res = 0;
  for (std::uint32_t i = 0; i < chunks; ++i) {
    unsigned char cdb[12] = {0x2A};
    // Each chunk advances the address by 32 blocks and the data by 65536 bytes: chunk 2 of a write
    // at block 64 goes to block 128 from offset 131072.
    put_be32(cdb + 2, bp->blkno + 32 * i);
    put_be16(cdb + 7, 32);
    cdb[9] = ctl;
    Sense s;
    if (int e = send(cdb, 12, kDirOut, 65536, bp->data + 65536ull * i, s)) {
      res = e;
      break;
    }
    if (s.result == 0 && s.status == 0) continue;
    if (s.status == 1) {
      res = get_err_from_sensekey_for_write(s.bytes);
      // A sense that maps to 0 means the drive recovered and the chunk counts as written, so res
      // is 0 again and the loop goes on.
      if (res == 0) {
        DRV_LOG(NOTI, "WRITE(10) recovered. SK(%02X) chunk=%u\n", s.bytes[2], i);
        continue;
      }
    } else {
      res = s.result ? s.result : KEL_EIO;
    }
    DRV_LOG(ERR_, "WRITE(10) failed. err(%d), masked_status(%d) lba=%u chunk=%u/%u\n", s.result,
            s.status, bp->blkno + 32 * i, i, chunks);
    break;
  }
  // Reached from success and from each break, so the cached track information is dropped after a
  // partial write too.
  scsi_cache_clear();
  stamp_access();
  return res;
}

/*
 * Sends volume-wide requests to the engine's Fsctl entry and returns its result as a VolumeResult.
 * The public methods choose the control code and prepare the record, request() adds the error
 * trace, and fsctl() finds the engine. Small inputs travel as local copies and single numbers come
 * back on success only, while the track, write-resource and mount records are filled in place.
 * Failures are not kept in the object, so the caller has to test each result.
 */
#include "AnnulusFileIO/RUVO.h"

#include "kel/entry.h"
#include "kel/errors.h"
#include "AnnulusFileIO/WriterTrace.h"
#include "kel/volctrl.h"

namespace AnnulusFileIO {

namespace {

// Given back when there is no engine or no Fsctl entry, so callers meet one kind of failure only.
constexpr int kNoDevice = 19;

// The record is passed on as it is; requests without data send null.
int fsctl(unsigned code, void* record) {
  const FileSystemOperations* o = kel::CurrentOperations();
  if (!o || !o->Fsctl) return kNoDevice;
  return o->Fsctl(code, record);
}

using AnnulusFileIO::trace;

}  // namespace

// Openness is tested against kInvalidHandle. 0 is a handle that counts as open, so a test against
// 0 would be wrong.
RUVOVolume::RUVOVolume(std::uintptr_t handle, bool owns_handle)
    : m_handle(handle), m_ownsHandle(owns_handle ? 1 : 0) {}

// The handle is never a system handle here (volume requests go to the
// engine's root; 0 only marks the volume open), so there is nothing to close.
RUVOVolume::~RUVOVolume() { m_handle = kInvalidHandle; }

// Zero is success; anything else is traced and returned unchanged. The line is the caller's, so
// the trace points to the method that asked. error_format needs one place for a 32-bit value.
VolumeResult RUVOVolume::request(unsigned code, void* record, const char16_t* method,
                                 const char16_t* error_format, int line) {
  const int r = fsctl(code, record);
  if (r != 0) trace(2, method, line, error_format, static_cast<std::uint32_t>(r));
  return {r};
}

// A volume that is not open is refused with KEL_ENODEV before the engine is reached.
VolumeResult RUVOVolume::syncDriveCache() {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::RUVOVolume::syncDriveCache";
  if (m_handle == kInvalidHandle) {
    trace(2, kMethod, __LINE__, u"ERROR: RUVOVolume::syncDriveCache : not open\n");
    return {KEL_ENODEV};
  }
  return request(kFsctlSyncDriveCache, nullptr, kMethod,
                 u"ERROR: RUVOVolume::syncDriveCache : MDCFSCTL_SYNC_DRIVE_CACHE error m_dwErrorCode = %08x\n",
                 __LINE__);
}

VolumeResult RUVOVolume::getDefectReportCounter(std::uint32_t& counter) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::RUVOVolume::getDefectReportCounter";
  if (m_handle == kInvalidHandle) {
    trace(2, kMethod, __LINE__, u"ERROR: RUVOVolume::getDefectReportCounter : not open\n");
    return {KEL_ENODEV};
  }
  // The engine writes into this local, and it is copied out on success only, so a failure leaves
  // the caller's counter as it was.
  std::uint32_t value = 0xFFFFFFFF;
  const VolumeResult r = request(kFsctlGetDefectReportCounter, &value, kMethod,
                                 u"ERROR: RUVOVolume::getDefectReportCounter : MDCFSCTL_GET_DEFECT_REPORT_COUNTER "
                                 u"error m_dwErrorCode = %08x\n",
                                 __LINE__);
  if (r) counter = value;
  return r;
}

// Has its counterpart in exitExclusiveMode. The object does not remember that the mode was entered
// and the destructor does not leave it, so the caller has to see to the exit on each of its paths.
VolumeResult RUVOVolume::enterExclusiveMode() {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::RUVOVolume::enterExclusiveMode";
  trace(1, kMethod, __LINE__, u"MDCFSCTL_ENTER_EXCLUSIVE_IO_MODE");
  return request(kFsctlEnterExclusiveIoMode, nullptr, kMethod,
                 u"ERROR: RUVOVolume::enterExclusiveMode : MDCFSCTL_ENTER_EXCLUSIVE_IO_MODE error "
                 u"m_dwErrorCode = %08x\n",
                 __LINE__);
}

VolumeResult RUVOVolume::exitExclusiveMode() {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::RUVOVolume::exitExclusiveMode";
  trace(1, kMethod, __LINE__, u"MDCFSCTL_EXIT_EXCLUSIVE_IO_MODE");
  return request(kFsctlExitExclusiveIoMode, nullptr, kMethod,
                 u"ERROR: RUVOVolume::exitExclusiveMode : MDCFSCTL_EXIT_EXCLUSIVE_IO_MODE error "
                 u"m_dwErrorCode = %08x\n",
                 __LINE__);
}

VolumeResult RUVOVolume::markVolumeDirty(std::uint8_t flush_policy) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::RUVOVolume::markVolumeDirty";
  // On other media nothing is sent or traced, and a default result is returned.
  if (!RuvoCtrlVolume::isRMedia()) return {};
  trace(1, kMethod, __LINE__, u"MDCFSCTL_MARK_VOLUME_DIRTY FsFlushPolicy=%u\n", flush_policy);
  // Widened to a full 32-bit word, since the address is what the engine gets: behind the 8-bit
  // parameter it could read bytes that do not belong to it.
  std::uint32_t record = flush_policy;
  return request(kFsctlMarkVolumeDirty, &record, kMethod,
                 u"ERROR: MDCFSCTL_MARK_VOLUME_DIRTY error m_dwErrorCode = %08x\n", __LINE__);
}

VolumeResult RUVOVolume::reserveWriteRange(const MDCFS_SPACE_ENTRY& range) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::RUVOVolume::reserveWriteRange";
  trace(1, kMethod, __LINE__,
        u"MDCFSCTL_RESERVE_WRITE_RANGE zoneId=%u, blockOffset=0x%08X numberOfBlocks=0x%08X \n",
        ZoneOf(range), OffsetOf(range), BlocksOf(range));
  // range is const and the request takes a writable record, so a copy goes out and the caller's
  // entry cannot change.
  MDCFS_SPACE_ENTRY record = range;
  return request(kFsctlReserveWriteRange, &record, kMethod,
                 u"ERROR: MDCFSCTL_RESERVE_WRITE_RANGE error m_dwErrorCode = %08x\n", __LINE__);
}

VolumeResult RUVOVolume::verifyRange(const MDCFS_SPACE_ENTRY& range) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::RUVOVolume::verifyRange";
  trace(1, kMethod, __LINE__,
        u"MDCFSCTL_VERIFY_RANGE zoneId=%u, blockOffset=%u numberOfBlocks=%u \n", ZoneOf(range),
        OffsetOf(range), BlocksOf(range));
  // A copy again; whatever the engine writes into it is dropped, so the result is the whole
  // answer.
  MDCFS_SPACE_ENTRY record = range;
  return request(kFsctlVerifyRange, &record, kMethod,
                 u"ERROR: MDCFSCTL_VERIFY_RANGE error m_dwErrorCode = %08x\n", __LINE__);
}

// Filled in place, so the content counts only after success. USBManager's cache update therefore
// reads into a local record and takes it over once both track requests have worked.
VolumeResult RUVOVolume::getVolumeTrackInformation(MDCFS_VOLUME_TRACK_INFORMATION& info) {
  return request(kFsctlGetVolumeTrackInformation, &info,
                 u"AnnulusFileIO::RUVOVolume::getVolumeTrackInformation",
                 u"ERROR: MDCFSCTL_GET_VOLUME_TRACK_INFORMATION error m_dwErrorCode = %08x\n",
                 __LINE__);
}

// Belongs with getVolumeTrackInformation: USBManager asks for the two in turn and reports a
// failure if either one fails.
VolumeResult RUVOVolume::getVolumeTrackWriteResourceInformation(MDCFS_TRACK_WRITE_RESOURCE_INFORMATION& info) {
  return request(kFsctlGetTrackWriteResourceInformation, &info,
                 u"AnnulusFileIO::RUVOVolume::getVolumeTrackWriteResourceInformation",
                 u"ERROR: MDCFSCTL_GET_VOLUME_TRACK_WRITE_RESOURCE_INFORMATION error m_dwErrorCode = "
                 u"%08x\n",
                 __LINE__);
}

// Success does not say which track is current now. Track information read earlier is out of date
// after it, so USBManager reads it again and compares the TrackId.
VolumeResult RUVOVolume::createNewTrack() {
  return request(kFsctlCreateNewTrack, nullptr, u"AnnulusFileIO::RUVOVolume::createNewTrack",
                 u"ERROR: RUVOVolume::createNewTrack : MDCFSCTL_CREATE_NEW_TRACK error m_dwErrorCode = "
                 u"%08x\n",
                 __LINE__);
}

// Also filled in place. The free-space calculation in USBManager takes VolumeStatus from it and
// goes on without it when the request fails.
VolumeResult RUVOVolume::getVolumeMountInformation(MDCFS_MOUNT_INFORMATION& info) {
  return request(kel::kFsctlGetVolumeMountInformation, &info,
                 u"AnnulusFileIO::RUVOVolume::getVolumeMountInformation",
                 u"ERROR: MDCFSCTL_GET_VOLUME_MOUNT_INFORMATION error m_dwErrorCode = %08x\n",
                 __LINE__);
}

// One word serves both directions: first_block goes in and the engine's answer comes back in its
// place. error_block is written on success only.
VolumeResult RUVOVolume::getPerformance(std::uint32_t first_block, std::uint32_t& error_block) {
  std::uint32_t record = first_block;
  const VolumeResult r = request(kFsctlGetPerformance, &record, u"AnnulusFileIO::RUVOVolume::getPerformance",
                                 u"ERROR: MDCFSCTL_GET_PERFORMANCE error m_dwErrorCode = %08x\n", __LINE__);
  if (r) error_block = record;
  return r;
}

}  // namespace AnnulusFileIO

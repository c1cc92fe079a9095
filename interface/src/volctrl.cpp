/*
 * Keeps the writer's view of a volume: process-wide settings, loaded from the engine's write
 * policy and mount information, and the control requests that query the volume or change its
 * state. Requests go through the engine's Fsctl slot, and many failures come back as a StepResult
 * pairing a step code with the engine's own result. OBase ties these together for one writer: it
 * loads the policy, checks the medium, enters privileged mode and, for new files, reserves a file
 * creation, keeping the outcome as its status. The stat and open functions at the end use the same
 * operations table.
 */
#include "kel/volctrl.h"

#include "kel/entry.h"
#include "kel/errors.h"
#include "kel/kel_trace.h"
#include "kel/medium.h"
#include "platform/codepage.h"

#include <cstring>
#include <atomic>
#include <mutex>
#include <string>

// Static settings, at their load-time values.
std::uint32_t RuvoCtrlVolume::m_maxWriteRetryR = 0;
bool RuvoCtrlVolume::m_isSerializedNRTFilesModified = false;
bool RuvoCtrlVolume::m_verifyOnWrite = false;
std::atomic<bool> RuvoCtrlVolume::m_generateParity{false};
std::uint32_t RuvoCtrlVolume::m_discSpanThld = 0;
std::u16string RuvoCtrlVolume::m_cacheFolderPath;
bool RuvoCtrlVolume::m_isDiscSpanInhibit = false;
std::uint8_t RuvoCtrlVolume::m_dfltFsFlshPlcy = 0;
std::uint32_t RuvoCtrlVolume::m_pckdWrtMaxFNum = 0;
std::uint32_t RuvoCtrlVolume::m_pckdWrtEndSects = 0;
bool RuvoCtrlVolume::m_disableLocalCache = false;
std::uint32_t RuvoCtrlVolume::m_writeBufferMb = 0;
bool RuvoCtrlVolume::m_packedWriteMode = false;
std::atomic<bool> RuvoCtrlVolume::m_isNewAllocatedVolume{true};
std::uint32_t RuvoCtrlVolume::m_writeClusterBlocks = 66048;
std::uint32_t RuvoCtrlVolume::m_parityInClusterBlocks = 512;
std::uint32_t RuvoCtrlVolume::m_discFullMarginBlocks = 524288;
std::uint32_t RuvoCtrlVolume::m_discFullMarginBlocksForLastDisc = 524288;
std::atomic<std::uint32_t> RuvoCtrlVolume::m_optimalReadWriteBlocks{128};
std::atomic<std::uint32_t> RuvoCtrlVolume::m_reserveWriteBlocks{32768};
std::uint32_t RuvoCtrlVolume::m_errorReportingWindowBlocks = 0;
std::atomic<bool> RuvoCtrlVolume::m_bNewWrite{false};
std::atomic<std::uint32_t> RuvoCtrlVolume::m_RSVNum{0};
std::atomic<std::uint32_t> RuvoCtrlVolume::m_bufferNum{0};
std::atomic<std::uint8_t> RuvoCtrlVolume::m_mediumType{0};
std::atomic<std::uint64_t> RuvoCtrlVolume::m_mediaCapacity{0};
std::atomic<std::uint64_t> RuvoCtrlVolume::m_freeSpace{0};

namespace {

// Whether the last checkRMedia could read the mount information; true until one fails.
std::atomic<bool> g_mediumKnown{true};
// The last R-medium answer, used when privileged mode is entered without a fresh check.
std::atomic<bool> g_rMedium{true};
std::mutex g_policyMutex;
// Set once a policy has been stored; guarded by g_policyMutex.
bool g_policyRead = false;

// 2048 data and 16 parity symbols make 2064; with 32 blocks of 2048 bytes to a symbol, the parity
// takes 1048576 bytes and the data 134217728.
constexpr kel::ParityConstants kBuiltInParity{2064, 2048, 16, 32ll * 16 * 2048, 32ll * 2048 * 2048,
                                              32};
kel::ParityConstants g_parity = kBuiltInParity;

// One control request through the Fsctl slot; the engine's result.
int fsctl(unsigned code, void* data) {
  const FileSystemOperations* ops = kel::CurrentOperations();
  if (!ops || !ops->Fsctl) return KEL_ENODEV;
  return ops->Fsctl(code, data);
}

// A volume request's step result: `code` with the engine's result when the
// request failed, else success.
kel::StepResult Failed(std::uint32_t code, int engine_result) {
  // Zero gives the empty result, which tests false; 5 gives {code, 5}, so the caller learns both
  // the step and the engine's reason.
  if (engine_result == 0) return {};
  return {code, static_cast<std::uint32_t>(engine_result)};
}

bool validMediumType(std::uint8_t t) {
  // The supported types but E8h, and D2h.
  return (medium::is_supported(t) && t != medium::kRewritableE8) || t == medium::kOtherWriteOnce128;
}

}  // namespace

namespace kel {

ParityConstants& WriterParityConstants() { return g_parity; }

// Rebuilds the shared table from the cluster settings as they stand, so a policy has to be loaded
// before this call to count. The load-time values give 66048 >> 7 = 516 symbols in all and 512 >>
// 7 = 4 of parity, leaving 512 of data. A symbol of 128 blocks is 262144 bytes (the shift by 18),
// so parity takes 1048576 bytes and data 134217728.
void ApplyF2hParityConstants() {
  ParityConstants& p = g_parity;
  p.ParitySymbols = static_cast<std::int64_t>(RuvoCtrlVolume::getParityInClusterBlocks() >> 7);
  p.TotalSymbols = static_cast<std::int64_t>(RuvoCtrlVolume::getWriteClusterBlocks() >> 7);
  p.DataSymbols = p.TotalSymbols - p.ParitySymbols;
  p.BlocksPerSymbol = 128;
  p.ParitySymbolsBytes = p.ParitySymbols << 18;
  p.DataSymbolsBytes = p.DataSymbols << 18;
}

}  // namespace kel

RuvoCtrlVolume::RuvoCtrlVolume(const std::u16string& volume_path) : m_volumePath(volume_path) {}

// Leaves privileged mode only if this object entered it; the result of the request is dropped.
RuvoCtrlVolume::~RuvoCtrlVolume() {
  if (m_privileged) exitPrivilegedMode();
}

bool RuvoCtrlVolume::isRMedia() { return g_rMedium.load(); }

// Repeats the load-time values above, so a change to one must be made in both places. Clearing
// g_policyRead makes the next setWritePolictInformation ask the engine again.
void RuvoCtrlVolume::resetForTesting() {
  m_maxWriteRetryR = 0;
  m_isSerializedNRTFilesModified = false;
  m_verifyOnWrite = false;
  m_generateParity = false;
  m_discSpanThld = 0;
  m_cacheFolderPath.clear();
  m_isDiscSpanInhibit = false;
  m_dfltFsFlshPlcy = 0;
  m_pckdWrtMaxFNum = 0;
  m_pckdWrtEndSects = 0;
  m_disableLocalCache = false;
  m_writeBufferMb = 0;
  m_packedWriteMode = false;
  m_isNewAllocatedVolume = true;
  m_writeClusterBlocks = 66048;
  m_parityInClusterBlocks = 512;
  m_discFullMarginBlocks = 524288;
  m_discFullMarginBlocksForLastDisc = 524288;
  m_optimalReadWriteBlocks = 128;
  m_reserveWriteBlocks = 32768;
  m_errorReportingWindowBlocks = 0;
  m_bNewWrite = false;
  m_RSVNum = 0;
  m_bufferNum = 0;
  m_mediumType = 0;
  m_mediaCapacity = 0;
  m_freeSpace = 0;
  g_mediumKnown = true;
  g_rMedium = true;
  {
    std::lock_guard<std::mutex> lk(g_policyMutex);
    g_policyRead = false;
  }
  g_parity = kBuiltInParity;
}

void RuvoCtrlVolume::setRMediaForTesting(bool r_media) { g_rMedium = r_media; }

kel::StepResult RuvoCtrlVolume::getVolumeMountInformation(MDCFS_MOUNT_INFORMATION& info) {
  return Failed(kel::kVolMountInfoFailed, fsctl(kel::kFsctlGetVolumeMountInformation, &info));
}

// Boils the mount record down to what the writer decides by. A volume that fails the tests below
// is still a success here, with volumeStatus 0, so callers must look at that field; m_mediumType
// then keeps its earlier value.
kel::StepResult RuvoCtrlVolume::getVolumeMountInformation(MountInfo& mi) {
  MDCFS_MOUNT_INFORMATION info{};
  if (const kel::StepResult e = getVolumeMountInformation(info)) return e;
  mi.writeProtected = info.WriteProtectReasonFlags != 0 ? 1 : 0;
  mi.rMedium = 1;
  mi.volumeType = static_cast<std::uint8_t>(info.VolumeTypeAndInformationVersion >> 4);
  // In the status byte the top bit must be set and the low four bits must be 1: 81h passes and
  // gives status 1, while 01h and 82h fail.
  const bool valid = info.MountStatus == 0 && info.WriteProtectReasonFlags == 0 &&
                     info.AccessMode == 0 && validMediumType(info.MediumType) &&
                     (info.VolumeStatus & 0x80) != 0 && (info.VolumeStatus & 0x0F) == 1;
  if (valid) {
    mi.volumeStatus = static_cast<std::uint8_t>(info.VolumeStatus & 0x0F);
    m_mediumType = info.MediumType;
  } else {
    KelTrace(0, 2, 0, __FILE__, u"RuvoCtrlVolume::getVolumeMountInformation", __LINE__,
             u"invalid volume !! MountStatus=0x%08X WriteProtectReasonFlags=0x%08X "
             u"AccessMode=0x%08X MediumType=0x%02X VolumeStatus=0x%02X ",
             info.MountStatus, info.WriteProtectReasonFlags, info.AccessMode, info.MediumType,
             info.VolumeStatus);
    mi.volumeStatus = 0;
  }
  return 0;
}

kel::StepResult RuvoCtrlVolume::getWritePolicyInformation(MDCFS_WRITE_POLICY_INFORMATION& info) {
  return Failed(kel::kVolQueryFailed, fsctl(kel::kFsctlGetWritePolicyInformation, &info));
}

// Loads the write policy once for the process; after that, calls return success without a request.
// The lock is held across the request, so a caller arriving meanwhile waits for the load in
// progress instead of starting its own.
kel::StepResult RuvoCtrlVolume::setWritePolictInformation() {
  std::lock_guard<std::mutex> lk(g_policyMutex);
  if (g_policyRead) return 0;
  MDCFS_WRITE_POLICY_INFORMATION p{};
  // A failed read leaves the settings as they are and is tried again by the
  // next caller.
  if (const kel::StepResult e = getWritePolicyInformation(p)) return e;
  const std::uint64_t window = p.ErrorReportingWindowBlocks;
  const std::uint64_t reserve = p.ReserveWriteBlocks;
  const bool new_write = window != 0 && reserve != 0;
  // Rounded up, so that the pieces cover the whole window: 100000 blocks with a reserve of 32768
  // need 4 pieces, and m_bufferNum becomes 6.
  const std::uint64_t rsv = new_write ? (window + reserve - 1) / reserve : 0;
  // The buffer count (reserve pieces + 2) must fit its 32-bit setting; a
  // policy beyond that is refused like one that cannot be read (the
  // engine answered no usable record).
  if (rsv + 2 > 0xFFFFFFFFull) return {kel::kVolQueryFailed, static_cast<std::uint32_t>(KEL_EFAULT)};
  // Stored only after the last refusal, so a refused policy changes no setting.
  m_writeClusterBlocks = p.WriteClusterBlocks;
  m_parityInClusterBlocks = p.ParityInClusterBlocks;
  m_discFullMarginBlocks = p.DiscFullMarginBlocks;
  m_discFullMarginBlocksForLastDisc = p.DiscFullMarginBlocksForLastDisc;
  m_optimalReadWriteBlocks = p.OptimalReadWriteBlocks;
  m_reserveWriteBlocks = p.ReserveWriteBlocks;
  m_errorReportingWindowBlocks = p.ErrorReportingWindowBlocks;
  if (new_write) {
    m_bNewWrite = true;
    m_RSVNum = static_cast<std::uint32_t>(rsv);
    m_bufferNum = m_RSVNum + 2;
  } else {
    // A window without reserve blocks cannot be divided; it counts as none.
    m_bNewWrite = false;
    m_RSVNum = 0;
    m_bufferNum = 4;
  }
  g_policyRead = true;
  return 0;
}

// Reads the mount information afresh and records the answer for the process. On failure it returns
// no value, fills failed if given, and leaves g_rMedium at the last good answer.
std::optional<bool> RuvoCtrlVolume::checkRMedia(kel::StepResult* failed) {
  MountInfo mi{};
  // The medium counts as known while its mount information can be read.
  if (const kel::StepResult e = getVolumeMountInformation(mi)) {
    g_mediumKnown = false;
    if (failed) *failed = e;
    return std::nullopt;
  }
  g_mediumKnown = true;
  const bool r = mi.rMedium != 0;
  g_rMedium = r;
  KelTrace(0, 2, 0, __FILE__, u"RuvoCtrlVolume::checkRMedia", __LINE__, u"Media type = %s",
           r ? u"R Media" : u"RE Media");
  return r;
}

kel::StepResult RuvoCtrlVolume::enterPrivilegedModeImpl(bool check) {
  bool r = g_rMedium.load();
  // With check, a write-protected or otherwise unusable volume is refused before the mode is
  // requested, and parity generation is switched on just for volume type 0. Without it, the last
  // known medium serves, and only for the trace.
  if (check) {
    MountInfo mi{};
    if (const kel::StepResult e = getVolumeMountInformation(mi)) return e;
    if (mi.writeProtected) return kel::kVolWriteProtected;
    // A volume whose mount information does not let the writer write
    // (getVolumeMountInformation) is refused as the read-only volume it is
    // to the writer.
    if (mi.volumeStatus == 0) return {kel::kVolQueryFailed, static_cast<std::uint32_t>(KEL_EROFS)};
    r = mi.rMedium != 0;
    g_rMedium = r;
    m_generateParity = mi.volumeType == 0;
  }
  KelTrace(0, 2, 0, __FILE__, u"RuvoCtrlVolume::enterPrivilegedModeImpl", __LINE__,
           u"Media type = %s", r ? u"R Media" : u"RE Media");
  // The enter request is sent only if the prepare request succeeded, and m_privileged is set only
  // after both, since the destructor goes by it.
  int res = fsctl(kel::kFsctlPrivilegePrepare, nullptr);
  if (res == 0) res = fsctl(kel::kFsctlEnterPrivileged, nullptr);
  if (res == 0) m_privileged = 1;
  return Failed(kel::kVolEnterFailed, res);
}

std::uint32_t RuvoCtrlVolume::exitPrivilegedMode() {
  // Cleared before the request, so the destructor does not repeat an exit that failed.
  m_privileged = 0;
  return static_cast<std::uint32_t>(fsctl(kel::kFsctlExitPrivileged, nullptr));
}

kel::StepResult RuvoCtrlVolume::reserveFileCreartion(int files, int directories) {
  KelTrace(0, 2, 0, __FILE__, u"RuvoCtrlVolume::reserveFileCreartion", __LINE__,
           u"MDCFSCTL_RESERVE_FILE_CREATION NumberOfFiles=%d, NumberOfDirectories=%d\n", files,
           directories);
  std::int32_t record[2] = {files, directories};
  return Failed(kel::kObaseReserveRefused, fsctl(kel::kFsctlReserveFileCreation, record));
}

kel::StepResult RuvoCtrlVolume::getLastFileIndex(long long& index) {
  std::int64_t value = 0;
  if (const kel::StepResult e = Failed(kel::kVolQueryFailed, fsctl(kel::kFsctlGetLastFileIndex, &value))) return e;
  index = value;
  return {};
}

kel::StepResult RuvoCtrlVolume::getDiskFreeSpace(const std::u16string&, unsigned long long& total,
                                                 unsigned long long& free, bool) {
  MDCFS_STATFS_SIZEINFO info{};
  int r = fsctl(kel::kFsctlGetStatfsSizeInfo, &info);
  if (r != 0) {
    KelTrace(0, 2, 0, __FILE__, u"RuvoCtrlVolume::getDiskFreeSpace", __LINE__,
             u"MDCFSCTL_GET_STATFS_SIZEINFO errono=0x%08X", static_cast<unsigned>(r));
    return Failed(kel::kVolQueryFailed, r);
  }
  // Widened before multiplying: 4194304 blocks of 2048 bytes are 8589934592 bytes, more than 32
  // bits hold. On failure neither output is written.
  total = static_cast<unsigned long long>(info.BlockSize) * info.TotalBlocks;
  free = static_cast<unsigned long long>(info.BlockSize) * info.FreeBlocks;
  return {};
}

std::uint32_t RuvoCtrlVolume::setWriteVerifyMode(unsigned mode) {
  std::uint32_t record = mode;
  return static_cast<std::uint32_t>(fsctl(kel::kFsctlSetWriteVerifyMode, &record));
}

std::uint32_t RuvoCtrlVolume::resetWriteVerifyMode() {
  return static_cast<std::uint32_t>(fsctl(kel::kFsctlResetWriteVerifyMode, nullptr));
}

std::uint32_t RuvoCtrlVolume::rebuildFileAllocation(MDCFS_REBUILDING_SPACE_ENTRIES_BUFFER& buffer,
                                                    unsigned long long) {
  return static_cast<std::uint32_t>(fsctl(kel::kFsctlRebuildFileAllocation, &buffer));
}

std::uint32_t RuvoCtrlVolume::getMediaEvent(bool& event) {
  event = false;
  return 0;
}

// Only the mount information decides the answer; a policy that could not be read leaves the
// settings as they were and is no failure here.
bool RuvoCtrlVolume::openVolumeHandle() {
  setWritePolictInformation();
  checkRMedia();
  return g_mediumKnown.load();
}

// Takes hold of the volume step by step and stops at the first failure, except that a failed
// policy read is ignored and leaves the current settings. The caller must look at m_status to
// learn whether writing may start. A file creation is reserved only for a new file and only once
// privileged mode is on.
OBase::OBase(const std::u16string& volume_path, WriteMode mode)
    : m_volume(volume_path), m_rootPath(volume_path), m_writeMode(mode) {
  m_volume.setWritePolictInformation();
  kel::StepResult unknown;
  if (!m_volume.checkRMedia(&unknown)) {
    m_status = {kel::kObaseMediumUnknown, unknown.engine_result};
    return;
  }
  m_status = m_volume.enterPrivilegedMode(true);
  if (!m_status && m_writeMode == WriteModeNew) m_status = m_volume.reserveFileCreartion(1, 0);
}

OBase::~OBase() = default;

// Reserves one more file creation, for new-file writers only. A failure is also kept in m_status;
// a success does not clear an earlier one.
kel::StepResult OBase::reserveFileCreartion() {
  if (m_writeMode != WriteModeNew) return {};
  const kel::StepResult r = m_volume.reserveFileCreartion(1, 0);
  if (r) m_status = r;
  return r;
}

// Only notes a changed mode; updateWriteVerifyMode passes it to the engine.
void OBase::setWriteVerifyMode(std::uint32_t mode) {
  m_lock.lock();
  if (mode != m_verifyMode) {
    m_verifyMode = mode;
    m_verifyModeChanged = true;
  }
  m_lock.unlock();
}

bool OBase::updateWriteVerifyMode() {
  m_lock.lock();
  bool ok = true;
  if (m_verifyModeChanged) {
    // A refused request leaves the change marked, so the next call tries again. The lock stays
    // held meanwhile, so a mode set by another thread cannot lose its mark.
    if (m_verifyMode != VerifyNone && m_volume.setWriteVerifyMode(m_verifyMode) != 0) ok = false;
    else m_verifyModeChanged = false;
  }
  m_lock.unlock();
  return ok;
}

namespace {

// A name the volume keeps in "$" for the writer alone, one component.
bool WritersOwnName(const char* name) {
  if (std::strchr(name, '/')) return false;
  return std::strncmp(name, "@@", 2) == 0 || std::strncmp(name, ".fuse_hidden", 12) == 0;
}

}  // namespace

DWORD quorvel_stat(const char* path, unsigned /*max_extents*/, PKELFS_OBJECT_INFO info) {
  const FileSystemOperations* ops = kel::CurrentOperations();
  std::string p = path ? path : "";
  for (char& c : p)
    if (c == '\\') c = '/';
  // The writer names a file from the volume root with "$" before it: a
  // host's file is asked under the root, and a proxy the engine handed out,
  // which the root does not hold, in "$". The writer's own objects (the
  // packed session's proxy) live in "$" under the names the volume keeps
  // there ("@@...", ".fuse_hidden..."): they are asked there only, never
  // under the root, where a host's file may carry the same name. The
  // record is a plain object information without room for extents.
  int r = KEL_ENODEV;
  if (ops && ops->GetPathInfo) {
    const bool in_dollar = p.rfind("/$/", 0) == 0;
    const bool own = in_dollar && WritersOwnName(p.c_str() + 3);
    // Skipping two characters turns /$/a.txt into /a.txt, the host's file under the root. Only
    // KEL_ENOENT leads to a second try with the full path; another error is reported as it is. A
    // name like /$/@@x is asked once, unchanged.
    r = ops->GetPathInfo(in_dollar && !own ? p.c_str() + 2 : p.c_str(), 0, info);
    if (r == KEL_ENOENT && in_dollar && !own) r = ops->GetPathInfo(p.c_str(), 0, info);
  }
  return kel::ReportEngineErrorThrough(ops, r, __FILE__, __LINE__);
}

namespace {

// The engine's open; `lookup`: its caller answers "not there" itself.
DWORD OpenThrough(const char* path, int mode, void** handle, bool lookup) {
  // The table is read once, so the open and its error report use the same one.
  const FileSystemOperations* ops = kel::CurrentOperations();
  const int r = ops && ops->OpenFile ? ops->OpenFile(path, mode, handle) : KEL_ENODEV;
  return lookup ? kel::ReportLookupThrough(ops, r, __FILE__, __LINE__)
                : kel::ReportEngineErrorThrough(ops, r, __FILE__, __LINE__);
}

}  // namespace

DWORD quorvel_open(const char* path, int mode, void** handle) { return OpenThrough(path, mode, handle, false); }

// For callers to whom a missing file is an ordinary answer; the open itself is the same as in
// quorvel_open, and only the reporting differs.
DWORD quorvel_open_if_there(const char* path, int mode, void** handle) {
  return OpenThrough(path, mode, handle, true);
}

// The two wrappers through which the user-data writer reaches the engine:
// RUVOFile for one file of the mounted volume, RUVOVolume for volume-wide
// control requests. Both go through the operation table of the running
// request interface; without one every request fails with 19 (no device).
// File methods answer a success flag and keep the failure as a Win32 code
// (lastErrorCode, also set as the thread's last error) with the engine's
// result behind it (lastEngineResult). Volume methods answer the engine's
// errno-style result of their request (VolumeResult, true when it is 0).
#pragma once

#include "kel/mdcfs.h"
#include "kel/util_sync.h"

#include <cstdint>
#include <string>
#include <vector>

namespace AnnulusFileIO {

class RUVOFile {
 public:
  // Append status values.
  static constexpr std::uint32_t FILE_APPEND_INITIAL = 1;
  static constexpr std::uint32_t FILE_APPEND_WROTE = 2;
  static constexpr std::uint64_t kNoPosition = ~std::uint64_t{0};
  // Access modes of createFile (the Win32 generic rights).
  static constexpr std::uint32_t kAccessRead = 0x80000000u;   // GENERIC_READ
  static constexpr std::uint32_t kAccessWrite = 0x40000000u;  // GENERIC_WRITE
  // Dispositions of createFile (the Win32 values).
  static constexpr std::uint32_t kCreateNew = 1;
  static constexpr std::uint32_t kCreateAlways = 2;
  static constexpr std::uint32_t kOpenExisting = 3;
  static constexpr std::uint32_t kOpenAlways = 4;
  static constexpr std::uint32_t kTruncateExisting = 5;
  // Flags of createFile: FILE_ATTRIBUTE_NORMAL, FILE_FLAG_NO_BUFFERING.
  static constexpr std::uint32_t kAttributeNormal = 0x80;
  static constexpr std::uint32_t kNoBuffering = 0x20000000;

  RUVOFile();
  virtual ~RUVOFile();
  RUVOFile(const RUVOFile&) = delete;
  RUVOFile& operator=(const RUVOFile&) = delete;

  // Opens or creates the file. disposition as in the Win32 call
  // (kCreateAlways: an existing file keeps its data). Bit 1 of flags_and_attributes
  // (read-only) gives a created or opened-always file the mode 256.
  bool createFile(const std::u16string& path, std::uint32_t desired_access,
                  std::uint32_t share_mode, void* security_attributes, std::uint32_t disposition,
                  std::uint32_t flags_and_attributes, void* template_file);
  // Opens the existing file (createFile with kOpenExisting).
  bool openExisting(const std::u16string& path, std::uint32_t desired_access,
                    std::uint32_t flags_and_attributes = kAttributeNormal) {
    return createFile(path, desired_access, 0, nullptr, kOpenExisting, flags_and_attributes, nullptr);
  }
  // openExisting for a caller that asks whether the file is there: its
  // absence (GetLastError() 2) is the answer, not a failure to report.
  bool probeExisting(const std::u16string& path, std::uint32_t desired_access) {
    m_probing = true;
    const bool there = openExisting(path, desired_access);
    m_probing = false;
    return there;
  }
  // Lowers the open count; the handle is closed when it reaches 0.
  bool close();

  bool setupParity(const std::u16string& parity_name);
  bool customizeFileSetting();
  bool addFileAllocation(const MDCFS_SPACE_ENTRY& entry);
  bool addFileAllocationAll(const std::vector<MDCFS_SPACE_ENTRY>& entries);
  // Appends the file's extents, in the engine's order, to entries.
  bool getFileAllocationAll(std::vector<MDCFS_SPACE_ENTRY>& entries);
  bool reallocateFileRange(std::uint32_t first_block, const MDCFS_SPACE_ENTRY& place);
  bool deleteFileAllocation(std::int32_t block_offset);
  // Writes count bytes at the position and advances it; the whole count or
  // nothing counts as success.
  bool writeFile(const void* buffer, std::uint64_t count);
  // Reads up to count bytes at the position; a short read is success.
  bool readFile(void* buffer, std::uint64_t count, std::uint64_t& done);
  // Sets the file's size to the position.
  bool setEndOfFile();
  // Times in seconds since 1970; 0 leaves a time as it is.
  bool setFileTime(std::uint64_t creation, std::uint64_t access, std::uint64_t modification);
  // By handle while open, else by path.
  bool getUniqueId(std::uint64_t& id);
  // All ones on failure.
  std::uint64_t getFileSize();
  // The path of the file that this "$" proxy of the volume stands for, as
  // the host names it (MDCFSCTL_GET_REAL_PXOFILENAME); false when the
  // engine gives none.
  bool getRealPath(std::string& path);

  std::uint64_t getPosition() const { return m_position; }
  void setPosition(std::uint64_t position) { m_position = position; }
  void* getHandle() const { return m_handle; }
  bool isOpen() const { return m_handle != nullptr; }
  const std::u16string& getName() const { return m_name; }
  const std::u16string& getPath() const { return m_path; }

  // The Win32 code of the last failure (0: none so far).
  std::uint32_t lastErrorCode() const { return m_dwErrorCode; }
  // The engine's result of the request the last failure met (KEL_EOUTAGE
  // when its drive command never reached the drive); 0 for a failure the
  // wrapper found itself (an argument out of range, a short transfer).
  std::uint32_t lastEngineResult() const { return m_engineResult; }
  // The file is not to be written across discs: its data stays on the
  // current disc (the disc-span-inhibit setting at construction).
  bool inhibitsSpanningDiscs() const { return m_inhibitSpanningDiscWrite != 0; }
  void setInhibitSpanningDiscs(bool inhibit) { m_inhibitSpanningDiscWrite = inhibit ? 1 : 0; }
  // The file's close leaves the file system's flush out (the volume is
  // only marked dirty: the postpone policy, 0), or asks for it (the
  // partial flush policy, 1); the postpone wins only when no force is
  // asked.
  void postponeFlushAtClose() { m_postponeFlushAtClose = 1; }
  void forceFsFlushAtClose() { m_forceFsFlushAtClose = 1; }
  bool postponesFlushAtClose() const { return m_postponeFlushAtClose != 0; }
  bool forcesFsFlushAtClose() const { return m_forceFsFlushAtClose != 0; }
  // FILE_APPEND_INITIAL: opened holding data, not written yet;
  // FILE_APPEND_WROTE: such a file after its first write; 0 otherwise.
  std::uint32_t appendStatus() const { return m_appendStatus; }
  void setAppendStatus(std::uint32_t status) { m_appendStatus = status; }

 private:
  // Maps an engine result and keeps a non-zero code (and the last error
  // unless keep_last_error is false); true when the result is 0.
  bool record(int engine_result, int line, bool set_last_error = true);
  void setFilePath(const std::u16string& path);
  void closeHandle();
  // Keeps `code` as a failure no engine request answered, unless it is the
  // outage's Win32 code (an open that met the outage).
  bool fail(std::uint32_t code);
  bool createMissing(const std::string& path8, const std::u16string& path);
  bool applyReadOnly(std::uint32_t flags_and_attributes, const std::string& path8);
  bool sendAllocation(const MDCFS_SPACE_ENTRY* entries, std::uint32_t count);
  bool queryInfo(const char16_t* method, const char16_t* by_handle, const char16_t* by_path,
                 std::uint64_t& id, std::uint64_t& size);

  std::uint32_t m_dwErrorCode = 0;
  std::uint32_t m_engineResult = 0;
  std::uint8_t m_inhibitSpanningDiscWrite = 0;
  std::uint8_t m_postponeFlushAtClose = 0;
  std::uint8_t m_forceFsFlushAtClose = 0;
  std::uint32_t m_appendStatus = 0;
  void* m_handle = nullptr;
  std::uint64_t m_position = kNoPosition;
  Util::CriticalSection m_lock;
  std::int32_t m_openCount = 0;
  bool m_probing = false;  // an open whose "not there" is an answer (probeExisting)
  std::u16string m_name;
  std::u16string m_path;
};

// The engine's result of one volume request (an errno-style value, 0 when
// it succeeded); true when the request succeeded.
struct VolumeResult {
  int engine = 0;
  explicit operator bool() const { return engine == 0; }
  std::uint32_t result() const { return static_cast<std::uint32_t>(engine); }
};

class RUVOVolume {
 public:
  static constexpr std::uintptr_t kInvalidHandle = ~std::uintptr_t{0};

  RUVOVolume(std::uintptr_t handle = kInvalidHandle, bool owns_handle = true);
  ~RUVOVolume();
  RUVOVolume(const RUVOVolume&) = delete;
  RUVOVolume& operator=(const RUVOVolume&) = delete;

  void setHandle(std::uintptr_t handle) { m_handle = handle; }
  std::uintptr_t getHandle() const { return m_handle; }

  // KEL_EOUTAGE when the sync never reached the drive.
  VolumeResult syncDriveCache();
  VolumeResult getDefectReportCounter(std::uint32_t& counter);
  VolumeResult enterExclusiveMode();
  VolumeResult exitExclusiveMode();
  // Sent only while the volume counts as R media; otherwise success at once.
  VolumeResult markVolumeDirty(std::uint8_t flush_policy);
  VolumeResult reserveWriteRange(const MDCFS_SPACE_ENTRY& range);
  VolumeResult verifyRange(const MDCFS_SPACE_ENTRY& range);
  VolumeResult getVolumeTrackInformation(MDCFS_VOLUME_TRACK_INFORMATION& info);
  VolumeResult getVolumeTrackWriteResourceInformation(MDCFS_TRACK_WRITE_RESOURCE_INFORMATION& info);
  VolumeResult createNewTrack();
  VolumeResult getVolumeMountInformation(MDCFS_MOUNT_INFORMATION& info);
  // The medium block at which the drive reported the last write error, asked
  // with the first block of a written range.
  VolumeResult getPerformance(std::uint32_t first_block, std::uint32_t& error_block);

 private:
  // One request through Fsctl: its engine result; a failure is traced with
  // the text.
  VolumeResult request(unsigned code, void* record, const char16_t* method, const char16_t* error_format,
                       int line);

  std::uintptr_t m_handle;
  std::uint8_t m_ownsHandle;
};

// Control codes of the wrappers.
constexpr unsigned kFsctlSetupParity = 0x80087047;
constexpr unsigned kFsctlCustomizeFileSetting = 0x800C7080;
constexpr unsigned kFsctlAddFileAllocation = 0x800C7083;
constexpr unsigned kFsctlGetFileAllocation = 0xC10C7082;
constexpr unsigned kFsctlReallocateFileRange = 0x80107085;
constexpr unsigned kFsctlDeleteFileAllocation = 0x8004706F;
constexpr unsigned kFsctlSyncDriveCache = 0x20007030;
constexpr unsigned kFsctlGetDefectReportCounter = 0x40047040;
constexpr unsigned kFsctlEnterExclusiveIoMode = 0x20007042;
constexpr unsigned kFsctlExitExclusiveIoMode = 0x20007043;
constexpr unsigned kFsctlMarkVolumeDirty = 0x8004700E;
constexpr unsigned kFsctlReserveWriteRange = 0x800C7033;
constexpr unsigned kFsctlVerifyRange = 0x800C7032;
constexpr unsigned kFsctlGetVolumeTrackInformation = 0xC0107016;
constexpr unsigned kFsctlGetTrackWriteResourceInformation = 0xC0107041;
constexpr unsigned kFsctlCreateNewTrack = 0x20007044;
constexpr unsigned kFsctlGetPerformance = 0xC004706A;
constexpr unsigned kFsctlGetRealFileName = 0xC00C7045;

// An area as the engine's signed record holds it.
inline MDCFS_SPACE_ENTRY MakeSpaceEntry(std::uint32_t zone, std::uint32_t offset,
                                        std::uint32_t blocks) {
  return {static_cast<std::int32_t>(zone), static_cast<std::int32_t>(offset),
          static_cast<std::int32_t>(blocks)};
}
inline std::uint32_t ZoneOf(const MDCFS_SPACE_ENTRY& e) { return static_cast<std::uint32_t>(e.ZoneId); }
inline std::uint32_t OffsetOf(const MDCFS_SPACE_ENTRY& e) {
  return static_cast<std::uint32_t>(e.BlockOffset);
}
inline std::uint32_t BlocksOf(const MDCFS_SPACE_ENTRY& e) {
  return static_cast<std::uint32_t>(e.NumberOfBlocks);
}
// The blocks of all the areas together.
inline std::uint64_t BlocksOf(const std::vector<MDCFS_SPACE_ENTRY>& areas) {
  std::uint64_t n = 0;
  for (const MDCFS_SPACE_ENTRY& a : areas) n += BlocksOf(a);
  return n;
}

}  // namespace AnnulusFileIO

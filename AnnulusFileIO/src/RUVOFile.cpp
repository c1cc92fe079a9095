/*
 * Runs file operations on the engine's volume and turns engine results into Win32 codes kept in
 * m_dwErrorCode. createFile opens or makes the file and leaves its handle in m_handle; reads and
 * writes then work at m_position, which moves on with each success, and setEndOfFile sets the size
 * from it. Engine entries are reached through call(), their results are judged by record(), and
 * failures found on this side go through fail(). The allocation methods hand a record and a
 * control code to FileIoctl. closeHandle gives the handle back, reached from close() at the last
 * count, from the destructor and from the next createFile.
 */
#include "AnnulusFileIO/RUVO.h"

#include "kel/entry.h"
#include "kel/errors.h"
#include "AnnulusFileIO/WriterTrace.h"
#include "kel/volctrl.h"
#include "platform/codepage.h"
#include "platform/win32.h"

#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <vector>

namespace AnnulusFileIO {

namespace {

// Errno-style result used when there is no engine or no such entry, so that this case takes the
// same translation as a real engine result.
constexpr int kNoDevice = 19;
// Appears in the trace lines only; the engine's CreateFile call gets no mode.
constexpr unsigned kCreateMode = 438;  // 0666
// Code for a transfer count that cannot be accepted: a write that did not take every byte, or a
// read that claims a negative count or more than was asked.
constexpr std::uint32_t kShortWrite = 1117;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kNameTooLong = 206;
constexpr std::uint32_t kNotEnoughMemory = 8;
// Largest byte count of one read or write: the engine reports the bytes
// done as a signed 32-bit value.
constexpr std::uint64_t kMaxTransfer = 0x7FFFFFFF;
// Largest extent count taken from the engine in one list.
constexpr std::uint32_t kMaxExtents = 1u << 22;
// Longest path taken from the engine, its NUL included.
constexpr std::uint32_t kMaxPathBytes = 32768;

// The record of MDCFSCTL_GET_REAL_PXOFILENAME: BufferSize 0 asks for the
// bytes needed (NUL included); else the path goes to the Buffer address.
#pragma pack(push, 1)
struct RealFileName {
  std::uint32_t BufferSize;
  std::uint64_t Buffer;
};
#pragma pack(pop)
// With 8-byte alignment Buffer would start at offset 8 and the record would take 16 bytes; packed,
// it starts at 4 and ends at 12, where the engine expects it.
static_assert(sizeof(RealFileName) == 12, "real-name record is 12 bytes");

// Asked for at each use and not kept, so a call works with the operations that are current at that
// moment.
const FileSystemOperations* ops() { return kel::CurrentOperations(); }

// Picks the operation by a pointer to its member of the table, which puts the null checks for the
// table and for the entry in one place. A caller that has no engine gets kNoDevice and needs no
// test of its own.
template <class F, class... A>
int call(F FileSystemOperations::*slot, A... args) {
  const FileSystemOperations* o = ops();
  if (!o || !(o->*slot)) return kNoDevice;
  return (o->*slot)(args...);
}

using AnnulusFileIO::trace;

// The swap runs on the UTF-8 bytes and cannot damage a character: in UTF-8 the byte of a backslash
// does not occur inside a longer sequence.
std::string narrowPath(const std::u16string& path) {
  std::string p = platform::utf16_to_utf8(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

}  // namespace

// The volume's span setting is read once, at construction.
RUVOFile::RUVOFile() : m_inhibitSpanningDiscWrite(RuvoCtrlVolume::isDiscSpanInhibit() ? 1 : 0) {}

// Closes a handle that is still held whatever the open count says, so an object dropped without
// close() does not leak it.
RUVOFile::~RUVOFile() {
  if (m_handle) closeHandle();
}

// Keeps both forms of a failure: the Win32 code for the caller and the raw engine result for a
// later translation. Success writes neither member, so m_dwErrorCode can still hold an older code
// after a call that worked; the return value is what tells. The line is the caller's, passed on to
// the report. With set_last_error false this method does not set the thread's last error.
bool RUVOFile::record(int engine_result, int line, bool set_last_error) {
  const DWORD code = kel::ReportEngineErrorThrough(ops(), engine_result, "RUVOFile", line);
  if (code == 0) return true;
  m_dwErrorCode = code;
  m_engineResult = static_cast<std::uint32_t>(engine_result);
  if (set_last_error) SetLastError(code);
  return false;
}

// For failures known as a Win32 code and not as an engine result. m_engineResult goes to 0, so
// that the result of an earlier call is not taken for this one; only the outage code is turned
// back into KEL_EOUTAGE, the value RecordedError::capture looks for. The result is always false,
// so callers can return it directly.
bool RUVOFile::fail(std::uint32_t code) {
  m_dwErrorCode = code;
  m_engineResult = code == kel::kWin32Outage ? static_cast<std::uint32_t>(KEL_EOUTAGE) : 0;
  SetLastError(code);
  return false;
}

// Forgets the handle even when the engine refuses the close, so it is not closed twice. Such a
// failure goes to the report and not to m_dwErrorCode, which lets the error paths close first and
// still trace the code that brought them there.
void RUVOFile::closeHandle() {
  if (m_handle) {
    const int r = call(&FileSystemOperations::CloseFile, m_handle, false);
    kel::ReportEngineErrorThrough(ops(), r, "RUVOFile", __LINE__);
  }
  m_handle = nullptr;
  m_position = kNoPosition;
}

// The full path serves queries made without a handle, the last part serves the traces: "/a/b.bin"
// gives the name "b.bin", and a path without a slash is its own name.
void RUVOFile::setFilePath(const std::u16string& path) {
  m_path = path;
  const std::size_t slash = path.find_last_of(u'/');
  m_name = slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Tries to open first and decides by the outcome: a file that opens is refused, truncated or taken
// according to the disposition, and a missing one is made if the disposition allows it. The
// unnamed parameters have no effect; the open mode follows the volume's packed write mode. Success
// leaves a handle, position 0 and an open count of 1.
bool RUVOFile::createFile(const std::u16string& path, std::uint32_t, std::uint32_t, void*,
                          std::uint32_t disposition, std::uint32_t flags_and_attributes, void*) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::RUVOFile::createFile";
  // The object holds one handle at most, so a file still open is closed here without regard to its
  // open count.
  if (m_handle) closeHandle();
  m_position = kNoPosition;
  const std::string path8 = narrowPath(path);
  const int mode = RuvoCtrlVolume::getPackedWriteMode() ? 2 : 0;
  trace(1, kMethod, __LINE__, u"Open(%s, 0x%x, 0%o)", path, mode, kCreateMode);
  void* handle = nullptr;
  const bool creatable = disposition == kCreateNew || disposition == kCreateAlways || disposition == kOpenAlways;
  // A file the call makes when it is not there, or one only asked after:
  // not finding it is the answer, not a failure.
  m_dwErrorCode = creatable || m_probing ? quorvel_open_if_there(path8.c_str(), mode, &handle)
                                         : quorvel_open(path8.c_str(), mode, &handle);
  if (m_dwErrorCode == 0) {
    m_handle = handle;
    // For this disposition the open was a test of existence: a file that answers stands in the way
    // of a new one, so it is closed again and the call fails.
    if (disposition == kCreateNew) {
      closeHandle();
      fail(80);
      trace(2, kMethod, __LINE__, u"ERROR : RUVOFile::createFile Open m_dwErrorCode=0x%08x path=%hs\n",
            m_dwErrorCode, path8);
      return false;
    }
    // Truncation works on the handle and so has to follow the open. When it fails, the handle is
    // closed before the return.
    if (disposition == kTruncateExisting && !record(call(&FileSystemOperations::SetFileSize, m_handle,
                                          std::uint64_t{0}),
                                     __LINE__)) {
      closeHandle();
      trace(2, kMethod, __LINE__,
            u"ERROR : RUVOFile::createFile SetDataSize m_dwErrorCode=0x%08x path=%hs\n",
            m_dwErrorCode, path8);
      return false;
    }
    // Taken over only after the steps above, so an open or truncation that fails leaves the stored
    // path as it was.
    setFilePath(path);
    if ((disposition == kCreateAlways || disposition == kOpenAlways) && !applyReadOnly(flags_and_attributes, path8))
      return false;
  } else {
    // Only code 2 together with a creating disposition goes on to createMissing. On the other
    // codes fail() gets the value m_dwErrorCode already has, because the open set neither
    // m_engineResult nor the last error.
    if (m_dwErrorCode != 2 || !creatable) {
      fail(m_dwErrorCode);
      trace(2, kMethod, __LINE__, u"ERROR : RUVOFile::createFile Open m_dwErrorCode=0x%08x path=%hs\n",
            m_dwErrorCode, path8);
      return false;
    }
    // The order matters: the attributes are set through the handle that createMissing has just
    // opened. applyReadOnly closes it when it fails, so no handle is left behind by either
    // failure.
    if (!createMissing(path8, path) || !applyReadOnly(flags_and_attributes, path8)) return false;
  }
  // close() counts down from here and gives the handle back when the count falls below 1.
  m_openCount = 1;
  m_position = 0;
  return true;
}

// Creates the missing file in its folder and opens it with mode 0.
bool RUVOFile::createMissing(const std::string& path8, const std::u16string& path) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::RUVOFile::createMissing";
  // The engine takes folder and name apart: "/dir/a.bin" becomes "/dir" and "a.bin", while
  // "/a.bin" becomes "/" and "a.bin".
  const std::size_t slash = path8.find_last_of('/');
  // A file of the root ("/name") is made in "/", not in a folder without a name.
  const std::string folder = slash == std::string::npos ? std::string()
                             : slash == 0                ? std::string("/")
                                                         : path8.substr(0, slash);
  const std::string name = slash == std::string::npos ? path8 : path8.substr(slash + 1);
  trace(1, kMethod, __LINE__, u"Create(%s, 0%o)", path, kCreateMode);
  // This call is given no place to return a handle, which is why the open below is a separate
  // step.
  if (!record(call(&FileSystemOperations::CreateFile, folder.c_str(), name.c_str(), std::size_t{0},
                   static_cast<char*>(nullptr), static_cast<void**>(nullptr)),
              __LINE__)) {
    trace(2, kMethod, __LINE__, u"ERROR : RUVOFile::createFile Create m_dwErrorCode=0x%08x path=%hs\n",
          m_dwErrorCode, path8);
    return false;
  }
  trace(1, kMethod, __LINE__, u"Open(%s, 0x%x, 0%o)", path, 0, kCreateMode);
  void* handle = nullptr;
  // Success also replaces the code 2 that the first open in createFile left in m_dwErrorCode.
  m_dwErrorCode = quorvel_open(path8.c_str(), 0, &handle);
  if (m_dwErrorCode != 0) {
    fail(m_dwErrorCode);
    trace(2, kMethod, __LINE__, u"ERROR : RUVOFile::createFile Open m_dwErrorCode=0x%08x path=%hs\n",
          m_dwErrorCode, path8);
    return false;
  }
  m_handle = handle;
  setFilePath(path);
  return true;
}

// Bit 0 is the read-only flag of the Win32 attributes; without it nothing is sent. A refused
// attribute counts as a failed open, so the handle is closed.
bool RUVOFile::applyReadOnly(std::uint32_t flags_and_attributes, const std::string& path8) {
  if ((flags_and_attributes & 1) == 0) return true;
  if (record(call(&FileSystemOperations::SetAttributes, m_handle, 256), __LINE__)) return true;
  closeHandle();
  trace(2, u"AnnulusFileIO::RUVOFile::applyReadOnly", __LINE__,
        u"ERROR : RUVOFile::createFile SetMode m_dwErrorCode=0x%08x path=%hs\n", m_dwErrorCode,
        path8);
  return false;
}

// Counts one open back under the lock. At a count of 0 nothing happens, so one more close()
// changes nothing. The result is true in every case; a failed engine close is seen only in the
// report.
bool RUVOFile::close() {
  m_lock.lock(INFINITE);
  if (m_openCount > 0) {
    --m_openCount;
    if (m_openCount < 1) closeHandle();
  }
  m_lock.unlock();
  return true;
}

bool RUVOFile::setupParity(const std::u16string& parity_name) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::RUVOFile::setupParity";
  const std::string name = platform::utf16_to_utf8(parity_name);
  // The limit is in UTF-8 bytes, not characters. A name as long as the array is refused too, so at
  // least one zero byte of the cleared record follows the name.
  if (name.size() >= sizeof(MDCFS_SETUP_PARITY::ParityName)) {
    fail(kNameTooLong);
    trace(2, kMethod, __LINE__,
          u"ERROR : RUVOFile::setupParity MDCFSCTL_SETUP_PARITY m_dwErrorCode==0x%08X\n",
          m_dwErrorCode);
    return false;
  }
  MDCFS_SETUP_PARITY rec{};
  rec.ParityNameLength = static_cast<std::uint32_t>(name.size());
  std::memcpy(rec.ParityName, name.data(), name.size());
  trace(1, kMethod, __LINE__, u"RUVOFile::setupParity MDCFSCTL_SETUP_PARITY parityPath=%hs", name);
  if (record(call(&FileSystemOperations::FileIoctl, m_handle, kFsctlSetupParity,
                  static_cast<void*>(&rec)),
             __LINE__))
    return true;
  trace(2, kMethod, __LINE__,
        u"ERROR : RUVOFile::setupParity MDCFSCTL_SETUP_PARITY m_dwErrorCode==0x%08X\n",
        m_dwErrorCode);
  return false;
}

// Without a handle the request is not sent and no error code is written.
bool RUVOFile::customizeFileSetting() {
  if (!m_handle) return false;
  MDCFS_CUSTOM_FILE_SETTING rec{1, 1, 0x7BDE};
  if (record(call(&FileSystemOperations::FileIoctl, m_handle, kFsctlCustomizeFileSetting,
                  static_cast<void*>(&rec)),
             __LINE__))
    return true;
  trace(2, u"AnnulusFileIO::RUVOFile::customizeFileSetting", __LINE__,
        u"ERROR : RUVOFile::customizeFileSetting MDCFSCTL_CUSTOMIZE_FILE_SETTING "
        u"m_dwErrorCode==0x%08X\n",
        m_dwErrorCode);
  return false;
}

// Last step of both add methods. The copy belongs to this method and is freed on return, so its
// address is good for the length of the request only.
bool RUVOFile::sendAllocation(const MDCFS_SPACE_ENTRY* entries, std::uint32_t count) {
  // The engine reads the entries through the buffer's address: a heap copy.
  std::unique_ptr<MDCFS_SPACE_ENTRY[]> copy(new MDCFS_SPACE_ENTRY[count ? count : 1]);
  // An empty list may come with a null pointer, so nothing is copied then; the address sent is
  // still that of one allocated entry.
  if (count) std::memcpy(copy.get(), entries, sizeof(MDCFS_SPACE_ENTRY) * count);
  MDCFS_SPACE_ENTRIES_BUFFER buffer{};
  buffer.SpaceEntries = reinterpret_cast<std::uintptr_t>(copy.get());
  buffer.TotalSpaceCount = count;
  if (record(call(&FileSystemOperations::FileIoctl, m_handle, kFsctlAddFileAllocation,
                  static_cast<void*>(&buffer)),
             __LINE__)) {
    // Noted only after the engine has accepted the entries; a refused request leaves the volume's
    // state alone.
    RuvoCtrlVolume::setNewAllocatedVolume(true);
    return true;
  }
  trace(2, u"AnnulusFileIO::RUVOFile::sendAllocation", __LINE__,
        u"ERROR : RUVOFile::addFileAllocation MDCFSCTL_ADD_FILE_ALLOCATION m_dwErrorCode==0x%08X\n",
        m_dwErrorCode);
  return false;
}

bool RUVOFile::addFileAllocation(const MDCFS_SPACE_ENTRY& entry) { return sendAllocation(&entry, 1); }

bool RUVOFile::addFileAllocationAll(const std::vector<MDCFS_SPACE_ENTRY>& entries) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::RUVOFile::addFileAllocationAll";
  // Checked before the size is narrowed: at most 4194304 entries pass, which fits 32 bits.
  if (entries.size() > kMaxExtents) return fail(kInvalidParameter);
  const auto count = static_cast<std::uint32_t>(entries.size());
  trace(1, kMethod, __LINE__, u"MDCFSCTL_ADD_FILE_ALLOCATION [%s] TotalSpaceCount=%u", m_name, count);
  for (const MDCFS_SPACE_ENTRY& e : entries)
    trace(1, kMethod, __LINE__, u"ZoneId=0x%X, BlockOffset=0x%X, NumberOfBlocks=0x%X", ZoneOf(e),
          OffsetOf(e), BlocksOf(e));
  return sendAllocation(entries.data(), count);
}

// Asks twice: a cleared record brings back the number of extents, then an array of that length
// receives them. The result is appended to entries, which is not cleared first, and a failure of
// either request appends nothing.
bool RUVOFile::getFileAllocationAll(std::vector<MDCFS_SPACE_ENTRY>& entries) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::RUVOFile::getFileAllocationAll";
  MDCFS_SPACE_ENTRIES_BUFFER buffer{};
  if (!record(call(&FileSystemOperations::FileIoctl, m_handle, kFsctlGetFileAllocation,
                   static_cast<void*>(&buffer)),
              __LINE__)) {
    trace(2, kMethod, __LINE__,
          u"ERROR : RUVOFile::getFileAllocation MDCFSCTL_GET_FILE_ALLOCATION m_dwErrorCode=%08x\n",
          m_dwErrorCode);
    return false;
  }
  const std::uint32_t count = buffer.TotalSpaceCount;
  if (count == 0) return true;
  // The number comes from the engine and sizes an allocation, so it is bounded before memory is
  // taken.
  if (count > kMaxExtents) return fail(kNotEnoughMemory);
  std::vector<MDCFS_SPACE_ENTRY> list(count);
  // The first request wrote into this record, so it is cleared before the address and the count
  // are filled in.
  buffer = MDCFS_SPACE_ENTRIES_BUFFER{};
  buffer.SpaceEntries = reinterpret_cast<std::uintptr_t>(list.data());
  buffer.TotalSpaceCount = count;
  if (!record(call(&FileSystemOperations::FileIoctl, m_handle, kFsctlGetFileAllocation,
                   static_cast<void*>(&buffer)),
              __LINE__)) {
    trace(2, kMethod, __LINE__,
          u"ERROR : RUVOFile::getFileAllocationAll MDCFSCTL_GET_FILE_ALLOCATION "
          u"m_dwErrorCode==0x%08X\n",
          m_dwErrorCode);
    return false;
  }
  entries.insert(entries.end(), list.begin(), list.end());
  return true;
}

bool RUVOFile::reallocateFileRange(std::uint32_t first_block, const MDCFS_SPACE_ENTRY& place) {
  MDCFS_REALLOCATE_FILE_RANGE rec{first_block, place};
  if (record(call(&FileSystemOperations::FileIoctl, m_handle, kFsctlReallocateFileRange,
                  static_cast<void*>(&rec)),
             __LINE__))
    return true;
  trace(2, u"AnnulusFileIO::RUVOFile::reallocateFileRange", __LINE__,
        u"ERROR MDCFSCTL_REALLOCATE_FILE_RANGE [%hs] m_dwErrorCode==0x%08X\n",
        platform::utf16_to_utf8(m_name), m_dwErrorCode);
  return false;
}

bool RUVOFile::deleteFileAllocation(std::int32_t block_offset) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::RUVOFile::deleteFileAllocation";
  trace(1, kMethod, __LINE__, u"::deleteFileAllocation() [%hs] offsetBlock=[%lld]\n",
        platform::utf16_to_utf8(m_name), static_cast<long long>(block_offset));
  // The request takes a writable record, hence the local copy. The false passed to record() below
  // means that a failure is kept in m_dwErrorCode without setting the last error there.
  std::int32_t rec = block_offset;
  if (record(call(&FileSystemOperations::FileIoctl, m_handle, kFsctlDeleteFileAllocation,
                  static_cast<void*>(&rec)),
             __LINE__, false))
    return true;
  trace(2, kMethod, __LINE__,
        u"ERROR : RUVOFile::deleteFileAllocation MDCFSCTL_DELETE_FILE_ALLOCATION m_dwErrorCode=%08x\n",
        m_dwErrorCode);
  return false;
}

// Writes at m_position, so a successful createFile has to come first. The position moves only when
// the engine took every byte; after a failure it still marks the start of the write that failed.
bool RUVOFile::writeFile(const void* buffer, std::uint64_t count) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::RUVOFile::writeFile";
  trace(1, kMethod, __LINE__, u"::write() [%hs] sizeBytes=%lld\n", platform::utf16_to_utf8(m_name),
        static_cast<long long>(count));
  if (count > kMaxTransfer) {
    fail(kInvalidParameter);
    trace(2, kMethod, __LINE__, u"ERROR : RUVOFile::writeFile Write m_dwErrorCode=%08x\n",
          m_dwErrorCode);
    return false;
  }
  // Starts at -1, so a success reported without a count is caught below as a short write.
  int done = -1;
  if (!record(call(&FileSystemOperations::WriteData, m_handle, buffer, m_position,
                   static_cast<unsigned>(count), &done),
              __LINE__)) {
    trace(2, kMethod, __LINE__, u"ERROR : RUVOFile::writeFile Write m_dwErrorCode=%08x\n",
          m_dwErrorCode);
    return false;
  }
  // With 4096 bytes asked and 4000 done the call fails, although the engine reported success.
  if (done < 0 || static_cast<std::uint64_t>(done) != count) {
    fail(kShortWrite);
    trace(2, kMethod, __LINE__, u"ERROR : RUVOFile::writeFile write was too short\n");
    return false;
  }
  m_position += count;
  trace(1, kMethod, __LINE__, u"::write OK sizeBytes=%lld\n", static_cast<long long>(count));
  return true;
}

// Fewer bytes than asked is a success here, unlike in writeFile, so the caller has to look at
// done_out. It is set on success only.
bool RUVOFile::readFile(void* buffer, std::uint64_t count, std::uint64_t& done_out) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::RUVOFile::readFile";
  trace(1, kMethod, __LINE__, u"::read() [%hs] bytesToRead=%lld\n", platform::utf16_to_utf8(m_name),
        static_cast<long long>(count));
  // Starts at 0, so a count left unset reads as no data.
  int done = 0;
  bool ok = count <= kMaxTransfer ? record(call(&FileSystemOperations::ReadData, m_handle, buffer,
                                                m_position, static_cast<unsigned>(count), &done),
                                           __LINE__)
                                  : fail(kInvalidParameter);
  // A count the engine cannot have read is a fault, not data.
  if (ok && (done < 0 || static_cast<std::uint64_t>(done) > count)) ok = fail(kShortWrite);
  if (!ok) {
    trace(2, kMethod, __LINE__, u"ERROR : RUVOFile::readFile ReadFile m_dwErrorCode=%08x\n",
          m_dwErrorCode);
    return false;
  }
  // Moves by what was read and not by what was asked: 300 bytes out of 1000 put the next read 300
  // further on.
  m_position += static_cast<std::uint64_t>(done);
  done_out = static_cast<std::uint64_t>(done);
  trace(1, kMethod, __LINE__, u"::read OK bytesRead=%lld\n", static_cast<long long>(done));
  return true;
}

// The size comes from the position: after 5000 bytes written from the start, the file is set to
// 5000 bytes.
bool RUVOFile::setEndOfFile() {
  if (record(call(&FileSystemOperations::SetFileSize, m_handle, m_position), __LINE__)) return true;
  trace(2, u"AnnulusFileIO::RUVOFile::setEndOfFile", __LINE__,
        u"ERROR : RUVOFile ::SetEndOfFile() SetDataSize error m_dwErrorCode==0x%08X\n",
        m_dwErrorCode);
  return false;
}

// The values are whole seconds; the nanoseconds are sent as 0. One value out of range refuses all
// three before the engine is asked.
bool RUVOFile::setFileTime(std::uint64_t creation, std::uint64_t access, std::uint64_t modification) {
  // Seconds beyond the signed range would turn negative: out of range.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (creation > limit || access > limit || modification > limit) {
    fail(kInvalidParameter);
  } else {
    const timespec c{static_cast<time_t>(creation), 0}, a{static_cast<time_t>(access), 0},
        m{static_cast<time_t>(modification), 0};
    if (record(call(&FileSystemOperations::SetFileTimes, m_handle, &c, &a, &m), __LINE__))
      return true;
  }
  trace(2, u"AnnulusFileIO::RUVOFile::setFileTime", __LINE__,
        u"ERROR : RUVOFile::setFileTime m_dwErrorCode==0x%08X\n", m_dwErrorCode);
  return false;
}

// Common part of getUniqueId and getFileSize. An open file is asked through its handle, otherwise
// through the path kept from createFile, so both still work after close(). id and size are written
// on success only.
bool RUVOFile::queryInfo(const char16_t* method, const char16_t* by_handle, const char16_t* by_path,
                         std::uint64_t& id, std::uint64_t& size) {
  auto info = std::make_unique<KELFS_OBJECT_INFO>();
  std::memset(info.get(), 0, sizeof(KELFS_OBJECT_INFO));
  bool ok;
  if (m_handle) {
    ok = record(call(&FileSystemOperations::GetInfo, m_handle, 0u, info.get()), __LINE__);
  } else {
    // This call answers with a Win32 code, so a failure goes to fail() and not to record().
    const DWORD code = quorvel_stat(platform::utf16_to_utf8(m_path).c_str(), 0, info.get());
    ok = code == 0 || fail(code);
  }
  if (!ok) {
    trace(2, method, __LINE__, m_handle ? by_handle : by_path, m_dwErrorCode);
    return false;
  }
  id = info->ObjectID;
  size = info->Size;
  return true;
}

bool RUVOFile::getUniqueId(std::uint64_t& id) {
  std::uint64_t size = 0;
  return queryInfo(u"AnnulusFileIO::RUVOFile::getUniqueId",
                   u"ERROR : RUVOFile::getUniqueId ::GetInfo() m_dwErrorCode==0x%08X\n",
                   u"ERROR : RUVOFile::getUniqueId ::GetAttributes() m_dwErrorCode==0x%08X\n", id,
                   size);
}

// A failure is told by the value with all bits set, since 0 is the size of an empty file.
std::uint64_t RUVOFile::getFileSize() {
  std::uint64_t id = 0, size = 0;
  if (!queryInfo(u"AnnulusFileIO::RUVOFile::getFileSize",
                 u"ERROR : RUVOFile::getFileSize ::GetInfo() m_dwErrorCode==0x%08X\n",
                 u"ERROR : RUVOFile::getFileSize ::GetAttributes() m_dwErrorCode==0x%08X\n", id,
                 size))
    return ~std::uint64_t{0};
  return size;
}

// Sends the same record twice: first for the length, then with a buffer of that length for the
// path itself.
bool RUVOFile::getRealPath(std::string& path) {
  RealFileName rec{};
  if (!record(call(&FileSystemOperations::FileIoctl, m_handle, kFsctlGetRealFileName, static_cast<void*>(&rec)),
              __LINE__, false))
    return false;
  // The shortest path accepted is "/" with its NUL, 2 bytes. The upper bound keeps the engine's
  // number from sizing a huge buffer.
  if (rec.BufferSize < 2 || rec.BufferSize > kMaxPathBytes) return fail(kInvalidParameter);
  std::vector<char> bytes(rec.BufferSize, '\0');
  rec.Buffer = reinterpret_cast<std::uintptr_t>(bytes.data());
  if (!record(call(&FileSystemOperations::FileIoctl, m_handle, kFsctlGetRealFileName, static_cast<void*>(&rec)),
              __LINE__, false))
    return false;
  // The assignment below reads up to the first NUL, so one is put at the end in case the engine
  // filled every byte.
  bytes.back() = '\0';
  path = bytes.data();
  // Only an absolute path is a success. The caller's string has been replaced by then even when
  // the result is false.
  return !path.empty() && path[0] == '/';
}

}  // namespace AnnulusFileIO

// Cache files of the agent: directories, names, integer handles, the
// coherence check of the fs management cache and the directory limits.
#include "kelagent/fscache_agent.h"

#include "agent_log.h"
#include "agent_config.h"
#include "kel/engine_errno.h"
#include "platform/sync.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace kelagent {

namespace {
// The two maps mirror each other: a pair is added to both and removed from both. No lock guards
// them, so their callers must not run at the same time.
std::map<int, int> g_by_handle;  // integer handle -> fd
std::map<int, int> g_by_fd;      // fd -> integer handle
}  // namespace

// An fd that is already mapped keeps its handle. Otherwise, with handles 1, 2 and 3 open and 1
// then closed, the count is 2, so the search starts at 3, finds it taken and gives out 4. Numbers
// of closed files can come back later.
int FsCacheHandleMap_insert(int fd) {
  auto it = g_by_fd.find(fd);
  if (it != g_by_fd.end()) return it->second;
  // The entry count + 1, or the next number not held by an open file.
  int h = static_cast<int>(g_by_handle.size()) + 1;
  while (g_by_handle.count(h)) ++h;
  g_by_handle[h] = fd;
  g_by_fd[fd] = h;
  return h;
}

// Gives -1 for an unknown handle, which the request handlers report as EBADF.
int FsCacheHandleMap_find(int handle) {
  auto it = g_by_handle.find(handle);
  return it == g_by_handle.end() ? -1 : it->second;
}

// Only forgets the pair; the caller closes the fd and has to look it up first. An entry left
// behind after a close would be harmful, since the system reuses fd numbers and the insert would
// hand the old handle to a different file.
int FsCacheHandleMap_erase(int handle) {
  auto it = g_by_handle.find(handle);
  if (it == g_by_handle.end()) return -1;
  g_by_fd.erase(it->second);
  g_by_handle.erase(it);
  return 0;
}

std::size_t FsCacheHandleMap_size() { return g_by_handle.size(); }

// Table-driven CRC with polynomial 0x1021, highest bit first, starting at 0 and without a final
// inversion. The single byte 0x01 gives 0x1021. Because the start is 0, a record of zero bytes has
// CRC 0.
std::uint16_t fscache_crc16(const std::uint8_t* data, std::size_t len) {
  static const auto table = [] {
    std::array<std::uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
      // Entry i is the CRC of the single byte i. For i = 1 the value starts at 0x0100, reaches
      // 0x8000 after seven shifts, and the eighth shift leaves 0x1021.
      std::uint16_t c = static_cast<std::uint16_t>(i << 8);
      for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? static_cast<std::uint16_t>((c << 1) ^ 0x1021) : static_cast<std::uint16_t>(c << 1);
      t[i] = c;
    }
    return t;
  }();
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < len; ++i)
    crc = static_cast<std::uint16_t>((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
  return crc;
}

}  // namespace kelagent

using namespace kelagent;

namespace {

// Opens for reading and writing, creating when absent; reports whether the
// file was created.
int open_cache_file(const std::string& path, bool* created) {
  // Has to come before the open, since after O_CREAT an existing file and a new one look the same.
  struct stat st;
  const bool existed = ::stat(path.c_str(), &st) == 0;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0 && created) *created = !existed;
  return fd;
}

// A request name may only name a file inside its directory; the one
// exception is the "../EFECache/" prefix the node cache uses for its EFE
// cache files, which lands in the sibling EFE cache directory.
bool safe_relative_name(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return false;
  // Only one leading prefix is taken off, and the rest must pass the same tests as any other name.
  // "../EFECache/../x" leaves "../x" and is refused.
  std::string rest = name;
  static const std::string kEfe = "../EFECache/";
  if (rest.compare(0, kEfe.size(), kEfe) == 0) rest = rest.substr(kEfe.size());
  if (rest.empty()) return false;
  std::size_t start = 0;
  // The comparison includes the end of the string, so a trailing slash is seen as an empty last
  // part. "a/" gives the parts "a" and "", and the second one refuses the name.
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    const std::string part = rest.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Stops at the first null or at max_len, so a field without a terminator is not read past its end.
std::string bounded(const char* s, std::size_t max_len) {
  return std::string(s, strnlen(s, max_len));
}

}  // namespace

// An empty result means a refused name, or that OnMount has not set the directory yet. Callers
// report it as a path error. The EFE prefix works because LocalCache and EFECache share one parent
// directory.
std::string CVFAMHandler22::join_local(const char* name, std::size_t max_len) const {
  const std::string n = bounded(name, max_len);
  if (m_LocalCachePath.empty() || !safe_relative_name(n)) return {};
  return (fs::path(m_LocalCachePath) / n).string();
}

// A serial must be a single file name, so unlike in join_local no separator is accepted. The empty
// result has the same meaning as there.
std::string CVFAMHandler22::join_fsmanage(const char* serial) const {
  const std::string n = bounded(serial, 32);
  if (m_FsManageCachePath.empty() || n.empty() || n.find('/') != std::string::npos ||
      n.find('\\') != std::string::npos || n == "." || n == "..")
    return {};
  return (fs::path(m_FsManageCachePath) / n).string();
}

// Loads the configuration and makes sure the local and EFE directories exist. An exception ends
// here as a log line and KEL_EINVAL, so Start sees only a return code.
int CVFAMHandler22::OnMount() {
  KELC_LOG(kLogDebug, "********Enter [%s(tid=%08x)]********\n", __func__, GetCurrentThreadId());
  try {
    AgentConfig cfg = FsCacheAgent_load_config();
    KELC_LOG(kLogDebug, "plist was not found (%s). Load default parameter.\n",
             "/etc/tarn/keludf/keludf-utility.conf");
    const std::string local = cfg.base + "/Caches/LocalCache";
    const std::string efe = cfg.base + "/Caches/EFECache";
    const std::string fsm = cfg.base + "/Caches/FsCache";
    boost::system::error_code ec;
    if (!fs::exists(local, ec)) {
      fs::create_directories(local, ec);
      if (ec || !fs::is_directory(local, ec)) {
        KELC_LOG(kLogErr, "cache local directory failed.\n");
        return KEL_EINVAL;
      }
    }
    if (!fs::exists(efe, ec)) {
      fs::create_directories(efe, ec);
      if (ec || !fs::is_directory(efe, ec)) {
        KELC_LOG(kLogErr, "cache efe directory failed.\n");
        return KEL_EINVAL;
      }
    }
    // A missing directory is only a warning, because FsManageCacheAjust creates it at the first
    // open.
    if (!fs::exists(fsm, ec)) KELC_LOG(kLogWarn, "FS management cache path is not exist.\n");
    // The members are set only after both directories are known to exist, so a failed mount does
    // not change them.
    m_LocalCachePath = local;
    m_EfeCachePath = efe;
    m_FsManageCachePath = fsm;
    m_LmtFsCchTtlBlks = cfg.limit_blocks;
    return 0;
  } catch (const fs::filesystem_error& e) {
    KELC_LOG(kLogErr, "agent: catch exception filesystem_error=%d msg=%s\n", e.code().value(), e.what());
  } catch (const std::exception& e) {
    KELC_LOG(kLogErr, "agent: catch exception msg=%s\n", e.what());
  } catch (std::uint32_t r) {
    KELC_LOG(kLogErr, "agent: catch exception QVE_RESULT=%d\n", static_cast<int>(r));
  } catch (...) {
    KELC_LOG(kLogErr, "agent: catch exception msg=Unknown\n");
  }
  return KEL_EINVAL;
}

int CVFAMHandler22::OnUnmount() {
  KELC_LOG(kLogDebug, "********Enter [%s(tid=%08x)]********\n", __func__, GetCurrentThreadId());
  return 0;
}

int CVFAMHandler22::GetDevName() {
  KELC_LOG(kLogDebug, "********Enter [%s(tid=%08x)]********\n", __func__, GetCurrentThreadId());
  return 0;
}

int CVFAMHandler22::OnUnsupportedRequest(std::uint32_t* cache_err) {
  if (cache_err) *cache_err = MDC_CACHE_PATH_ERROR;
  return KEL_EINVAL;
}

// The record must have two bytes beyond length: the CRC is stored there with the high byte first.
// With length 126 it sits at 126 and 127, and a CRC of 0x1021 is stored as 0x10, 0x21.
int CVFAMHandler22::FsManageCacheVUVICrcCheck(const std::uint8_t* record, std::size_t length) {
  const std::uint16_t crc = fscache_crc16(record, length);
  if ((crc >> 8) == record[length] && (crc & 0xFF) == record[length + 1]) {
    KELC_LOG(kLogNotice, "CRC chek success.\n");
    return 0;
  }
  KELC_LOG(kLogErr, "CRC chek err. coherent crc:0x%4x [%x][%x] \n", crc, record[length], record[length + 1]);
  return KEL_EINVAL;
}

// Returns 0 and leaves *fd open when the file matches the attributes. Otherwise it closes *fd,
// sets it to -1 and removes the file; *created = 1 then tells the caller to open a new one. When
// the removal fails, KEL_EIO is returned and *created keeps its value.
int CVFAMHandler22::FsManageCacheCoherentCheck(const std::string& path, int* fd, const std::uint8_t* attr,
                                               std::uint32_t* created, std::uint32_t attr_read_failed) {
  int reason = 22;
  // When the attributes could not be read there is nothing to compare with, so the file is
  // discarded without being read.
  if (!attr_read_failed) {
    // The buffer starts as zeros, so bytes beyond the end of a short file count as 0 in the checks
    // below.
    std::vector<std::uint8_t> buf(kFsCacheCheckBytes);
    std::size_t got = 0;
    int sys_err = 0;
    while (got < buf.size()) {
      // pread may return fewer bytes than asked, so the loop goes on until the buffer is full, the
      // file ends or an error other than EINTR occurs.
      ssize_t n = ::pread(*fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        sys_err = errno;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (sys_err) {
      KELC_LOG(kLogErr, "fs cache read error");
      // A read that fails cannot vouch for the file: it is not coherent.
      reason = sys_err;
    } else if (got == 0) {
      // An empty cache file vouches for nothing: one this mount just made,
      // or one a mount cut short made and never wrote. It is made again.
      KELC_LOG(kLogNotice, "fs cache read error. end of file.");
      reason = 22;
    } else if (FsManageCacheVUVICrcCheck(buf.data(), 126) != 0) {
      // The CRC shows only that the record is intact. The next test requires that the marker byte
      // was really read and that the first 67 bytes equal the current attributes.
      reason = 22;
    } else if (got > kFsCacheMarkerOffset && buf[kFsCacheMarkerOffset] == kFsCacheMarker &&
               std::memcmp(buf.data(), attr, 67) == 0) {
      return 0;
    } else {
      reason = 22;
    }
  }
  ::close(*fd);
  *fd = -1;
  // The descriptor is already closed, so the caller's next open creates a fresh file under the
  // same name.
  boost::system::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    KELC_LOG(kLogErr, "filesystem_error  (%s) path=(%s)", ec.message().c_str(), path.c_str());
    return KEL_EIO;
  }
  *created = 1;
  return reason;
}

// Lists the plain entries of the directory with their total size and number. An error while
// iterating ends the list early without being reported.
void CVFAMHandler22::GetFsCacheFileList(std::vector<std::string>* list, std::uint64_t* total,
                                        std::uint32_t* count) {
  list->clear();
  *total = 0;
  *count = 0;
  boost::system::error_code ec;
  for (fs::directory_iterator it(m_FsManageCachePath, ec), end; !ec && it != end; it.increment(ec)) {
    boost::system::error_code ec2;
    if (fs::is_directory(it->path(), ec2)) continue;
    KELC_LOG(kLogDebug, "cacheDirList.push_back(%s)", it->path().string().c_str());
    list->push_back(it->path().string());
    // An entry whose size cannot be read still counts as a file but adds nothing to the total.
    const auto size = fs::file_size(it->path(), ec2);
    if (!ec2) *total += size;
    ++*count;
  }
  // Directory order is not defined, so sorting by path makes the order of deletion repeatable.
  std::sort(list->begin(), list->end());
}

// Makes room in the directory before a cache file is opened. Files go in path order, not by age,
// until the total is below the limit and fewer than 1000 remain. The file about to be opened is
// kept. KEL_ENOSPC means that the limits could not be met.
int CVFAMHandler22::FsManageCacheAjust(const std::string& path, int /*flag*/) {
  if (m_FsManageCachePath.empty()) {
    KELC_LOG(kLogErr, "FsManageCachePath empty\n");
    return KEL_EINVAL;
  }
  boost::system::error_code ec;
  if (!fs::exists(m_FsManageCachePath, ec)) {
    KELC_LOG(kLogNotice, "FS management cache path is not exist and create path.\n");
    fs::create_directories(m_FsManageCachePath, ec);
    if (ec || !fs::is_directory(m_FsManageCachePath, ec)) {
      KELC_LOG(kLogErr, "Creation of fs management cache dirctory is failed.\n");
      return KEL_EINVAL;
    }
  }
  if (path.empty()) {
    KELC_LOG(kLogErr, "FS Manage Cache File Name is failed.\n");
    return KEL_EINVAL;
  }
  KELC_LOG(kLogInfo, "Fs Manage Cache=%s lmtBlk=%d\n", m_FsManageCachePath.c_str(),
           static_cast<int>(m_LmtFsCchTtlBlks));
  // The limit is in blocks of 64 KiB, widened first so that the product does not overflow 32 bits.
  // The default of 0x100000 blocks gives 64 GiB.
  const std::uint64_t limit = static_cast<std::uint64_t>(m_LmtFsCchTtlBlks) * 0x10000ull;
  std::vector<std::string> files;
  std::uint64_t total = 0;
  std::uint32_t count = 0;
  GetFsCacheFileList(&files, &total, &count);
  if (total < limit && count < 1000) {
    KELC_LOG(kLogInfo, "Cache Directory is max size OK.\n");
    return 0;
  }
  for (const auto& f : files) {
    // Checked again before each file, so no more are deleted than needed. With 1000 small files,
    // one deletion is enough.
    if (total < limit && count <= 999) break;
    boost::system::error_code ec2;
    if (!fs::exists(f, ec2)) {
      KELC_LOG(kLogDebug, "reference file no exist(%s)", f.c_str());
      continue;
    }
    KELC_LOG(kLogInfo, "Target Delete file:%s\n", f.c_str());
    // The file to be opened may still hold a valid cache, so it stays even when the limits are
    // exceeded.
    if (f == path) {
      KELC_LOG(kLogInfo, "This File is not delete[%s]\n", f.c_str());
      continue;
    }
    // An entry whose size cannot be read was not counted in the total.
    auto size = fs::file_size(f, ec2);
    if (ec2) size = 0;
    fs::remove(f, ec2);
    if (ec2) {
      KELC_LOG(kLogErr, "filesystem_error  (%s) path=(%s)\n", ec2.message().c_str(), f.c_str());
      continue;
    }
    KELC_LOG(kLogInfo, "delete success path=(%s)\n", f.c_str());
    // The size on disk may have grown since the listing, so the subtraction is capped to keep the
    // unsigned total from wrapping.
    total -= std::min<std::uint64_t>(total, size);
    --count;
  }
  if (total < limit && count < 1000) {
    KELC_LOG(kLogInfo, "Cache Directory is max size OK.\n");
    return 0;
  }
  if (total < limit) {
    KELC_LOG(kLogErr, "Cache Directory is max number Over.\n");
    return KEL_ENOSPC;
  }
  KELC_LOG(kLogErr, "Cache Directory is max size Over.\n");
  return KEL_ENOSPC;
}

// Resolves the path, makes room, opens the file and checks it against the attributes. Success
// gives either a coherent file (coherent 1, created 0) or a fresh one (coherent 0, created 1). A
// failure sets the handle to -1.
int CVFAMHandler22::OnOpenFsManageCache(const char* serial, const std::uint8_t* attr, std::uint32_t,
                                        std::uint32_t attr_read_failed, std::uint32_t* cache_err,
                                        std::uint64_t* handle, std::uint32_t* coherent,
                                        std::uint32_t* created) {
  *coherent = 0;
  *created = 0;
  const std::string path = join_fsmanage(serial);
  if (path.empty()) {
    KELC_LOG(kLogErr, "FsCache Path error\n");
    *handle = static_cast<std::uint64_t>(-1);
    *cache_err = MDC_CACHE_PATH_ERROR;
    return KEL_EINVAL;
  }
  // Comes before the open, so a refusal for lack of room creates no file.
  int r = FsManageCacheAjust(path, 0);
  if (r != 0) {
    KELC_LOG(kLogErr, "FsManageCacheAjust is failed. err=%d mount is not use FS Management Cache.\n", r);
    *handle = static_cast<std::uint64_t>(-1);
    *cache_err = MDC_CACHE_FILE_ERROR;
    return r;
  }
  bool was_created = false;
  int fd = open_cache_file(path, &was_created);
  if (fd < 0) {
    const int e = errno;
    KELC_LOG(kLogErr, "open failed path=(%s) err=%d(%s)\n", path.c_str(), e, strerror(e));
    *handle = static_cast<std::uint64_t>(-1);
    *cache_err = MDC_CACHE_FILE_ERROR;
    return e;
  }
  // A file made just now has c = 1, but it is empty, so the check removes it and the branch below
  // creates it once more. An existing file that does not match starts with c = 0, and the check
  // sets it to 1.
  std::uint32_t c = was_created ? 1 : 0;
  r = FsManageCacheCoherentCheck(path, &fd, attr, &c, attr_read_failed);
  if (r == 0) {
    *created = 0;
    *coherent = 1;
  } else if (c) {
    // The check closed the old descriptor, so fd needs a new open before it can get a handle.
    fd = open_cache_file(path, nullptr);
    if (fd < 0) {
      const int e = errno;
      KELC_LOG(kLogErr, "open failed path=(%s) err=%d(%s)\n", path.c_str(), e, strerror(e));
      *handle = static_cast<std::uint64_t>(-1);
      *cache_err = MDC_CACHE_FILE_ERROR;
      return e;
    }
    KELC_LOG(kLogNotice, "coherent check err but cache create.\n");
    *coherent = 0;
    *created = 1;
  } else {
    KELC_LOG(kLogNotice, "coherent check err and not cache create.\n");
    // After a failed check fd is normally -1, and this closes nothing.
    if (fd >= 0) ::close(fd);
    *handle = static_cast<std::uint64_t>(-1);
    *cache_err = MDC_CACHE_FILE_ERROR;
    return r;
  }
  // The sender gets the small integer handle, not the fd. The member remembers the handle of the
  // latest fs management file.
  const int h = FsCacheHandleMap_insert(fd);
  m_FsManageCacheHandle = h;
  *handle = static_cast<std::uint64_t>(h);
  *cache_err = MDC_CACHE_SUCCESS;
  return 0;
}

// Opens or creates the named file and gives out a handle. Unlike the fs management cache, its
// contents are not checked and the directory has no size limit here.
int CVFAMHandler22::OnOpenLocalMetaCache(const char* name, std::uint32_t, std::uint32_t* cache_err,
                                         std::uint64_t* handle) {
  const std::string path = join_local(name, 51);
  if (path.empty()) {
    KELC_LOG(kLogErr, "CachePath error");
    *cache_err = MDC_CACHE_PATH_ERROR;
    *handle = static_cast<std::uint64_t>(-1);
    return KEL_EINVAL;
  }
  int fd = open_cache_file(path, nullptr);
  if (fd < 0) {
    // errno is saved first, because the log call may change it.
    const int e = errno;
    KELC_LOG(kLogErr, "open failed path=(%s) err=%d(%s)\n", path.c_str(), e, strerror(e));
    *cache_err = MDC_CACHE_FILE_ERROR;
    *handle = static_cast<std::uint64_t>(-1);
    return e;
  }
  *handle = static_cast<std::uint64_t>(FsCacheHandleMap_insert(fd));
  *cache_err = MDC_CACHE_SUCCESS;
  return 0;
}

// The handle is forgotten even when close fails, so it cannot be used again. Closing an unknown
// handle, or the same one twice, gives EBADF.
int CVFAMHandler22::OnCloseMetaCache(std::int32_t handle, std::uint32_t* cache_err) {
  const int fd = FsCacheHandleMap_find(handle);
  FsCacheHandleMap_erase(handle);
  if (fd < 0 || ::close(fd) != 0) {
    const int e = fd < 0 ? EBADF : errno;
    *cache_err = MDC_CACHE_FILE_ERROR;
    return e;
  }
  *cache_err = MDC_CACHE_SUCCESS;
  return 0;
}

// Reads until length bytes have arrived or the file ends. A read at or past the end succeeds with
// *read_length 0. On a system error the file is closed and its handle dropped, so later requests
// with that handle get EBADF.
int CVFAMHandler22::OnReadMetaCache(std::int32_t handle, std::uint64_t offset, std::uint32_t length,
                                    std::uint32_t* cache_err, std::uint32_t* read_length,
                                    std::uint8_t* data) {
  KELC_LOG(kLogDebug,
           "********Enter [%s(tid=%08x) (Handle=%p but currently use constant value.. offset=%llu len=%u)]********\n",
           __func__, GetCurrentThreadId(), reinterpret_cast<void*>(static_cast<intptr_t>(handle)),
           static_cast<unsigned long long>(offset), length);
  *read_length = 0;
  if (handle == -1) {
    KELC_LOG(kLogErr, "invalid handle: errno=%d(%s)", EBADF, strerror(EBADF));
    *cache_err = MDC_CACHE_FILE_ERROR;
    return EBADF;
  }
  const int fd = FsCacheHandleMap_find(handle);
  if (fd < 0 || ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    const int e = fd < 0 ? EBADF : errno;
    KELC_LOG(kLogErr, "meta cache read error");
    *cache_err = MDC_CACHE_FILE_ERROR;
    // The map entry goes together with the descriptor, so the handle cannot later reach another
    // file that got the same fd number.
    if (fd >= 0) { FsCacheHandleMap_erase(handle); ::close(fd); }
    return e;
  }
  std::uint32_t got = 0;
  while (got < length) {
    ssize_t n = ::read(fd, data + got, length - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      KELC_LOG(kLogErr, "meta cache read error: h=0x%08x err=%d(%s)", handle, e, strerror(e));
      *cache_err = MDC_CACHE_FILE_ERROR;
      FsCacheHandleMap_erase(handle);
      ::close(fd);
      return e;
    }
    // End of file is not an error; the caller learns the shorter length from *read_length.
    if (n == 0) break;
    got += static_cast<std::uint32_t>(n);
  }
  KELC_LOG(kLogDebug, "offset=%llu len=%u *pRead_length=%u", static_cast<unsigned long long>(offset), length, got);
  *read_length = got;
  *cache_err = MDC_CACHE_SUCCESS;
  return 0;
}

// Writes all of the data or reports failure. After an error *written stays 0, even if part of the
// data has already reached the file, and the handle is dropped as in OnReadMetaCache.
int CVFAMHandler22::OnWriteMetaCache(std::int32_t handle, std::uint64_t offset, std::uint32_t length,
                                     const std::uint8_t* data, std::uint32_t* cache_err,
                                     std::uint32_t* written) {
  KELC_LOG(kLogDebug,
           "********Enter [%s(tid=%08x) (handle=%p but currently use constant value.. offset=%llu len=%u)]********\n",
           __func__, GetCurrentThreadId(), reinterpret_cast<void*>(static_cast<intptr_t>(handle)),
           static_cast<unsigned long long>(offset), length);
  *written = 0;
  if (handle == -1) {
    KELC_LOG(kLogErr, "invalid handle: err=%d(%s)", EBADF, strerror(EBADF));
    *cache_err = MDC_CACHE_FILE_ERROR;
    return EBADF;
  }
  const int fd = FsCacheHandleMap_find(handle);
  if (fd < 0 || ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    const int e = fd < 0 ? EBADF : errno;
    KELC_LOG(kLogErr, "meta cache write error: h=0x%08x err=%d(%s)", handle, e, strerror(e));
    *cache_err = MDC_CACHE_FILE_ERROR;
    if (fd >= 0) { FsCacheHandleMap_erase(handle); ::close(fd); }
    return e;
  }
  std::uint32_t put = 0;
  while (put < length) {
    ssize_t n = ::write(fd, data + put, length - put);
    // A result of 0 is treated as EIO; trying again without progress could loop forever.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      const int e = n < 0 ? errno : EIO;
      KELC_LOG(kLogErr, "h=0x%08x err=%d(%s)", handle, e, strerror(e));
      *cache_err = MDC_CACHE_FILE_ERROR;
      FsCacheHandleMap_erase(handle);
      ::close(fd);
      return e;
    }
    put += static_cast<std::uint32_t>(n);
  }
  KELC_LOG(kLogDebug, " offset=%llu len=%u *pWrite_length=%u", static_cast<unsigned long long>(offset), length, put);
  *written = length;
  *cache_err = MDC_CACHE_SUCCESS;
  return 0;
}

// Sets the file size; a larger size extends the file with zeros. The size is a 32-bit value, so it
// stays below 4 GiB. A failure leaves the handle open, unlike a failed read or write.
int CVFAMHandler22::OnTruncateMetaCache(std::int32_t handle, std::uint32_t size, std::uint32_t* cache_err) {
  KELC_LOG(kLogDebug,
           "********Enter [%s(tid=%08x) (handle=%p but currently use constant value.. size=%u)]********\n",
           __func__, GetCurrentThreadId(), reinterpret_cast<void*>(static_cast<intptr_t>(handle)), size);
  if (handle == -1) {
    KELC_LOG(kLogErr, "invalid handle: err=%d(%s)", EBADF, strerror(EBADF));
    *cache_err = MDC_CACHE_FILE_ERROR;
    return EBADF;
  }
  const int fd = FsCacheHandleMap_find(handle);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const int e = fd < 0 ? EBADF : errno;
    KELC_LOG(kLogErr, "failed truncate. h=0x%08x err=%d(%s)", handle, e, strerror(e));
    *cache_err = MDC_CACHE_FILE_ERROR;
    return e;
  }
  *cache_err = MDC_CACHE_SUCCESS;
  return 0;
}

// Used by DispatchRead to size its answer. An unknown handle or a failed fstat gives 0, and the
// read that follows reports the actual error.
std::uint64_t CVFAMHandler22::ReadableLength(std::int32_t handle, std::uint64_t offset) {
  const int fd = FsCacheHandleMap_find(handle);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The comparison comes first because the values are unsigned: an offset past the end would
  // otherwise wrap to a huge length.
  return size > offset ? size - offset : 0;
}

// Shared end of both delete requests. An empty path means that the join function refused the name.
static int delete_cache_path(const std::string& path, std::uint32_t* cache_err) {
  if (path.empty()) {
    KELC_LOG(kLogErr, "Path error");
    *cache_err = MDC_CACHE_PATH_ERROR;
    return KEL_EINVAL;
  }
  boost::system::error_code ec;
  // A file that is already gone counts as success, so a delete can be repeated without an error.
  if (!fs::exists(path, ec)) {
    KELC_LOG(kLogDebug, "cache file not exist path=(%s)", path.c_str());
    *cache_err = MDC_CACHE_SUCCESS;
    return 0;
  }
  fs::remove(path, ec);
  if (ec) {
    KELC_LOG(kLogErr, "filesystem_error what=(%s) path=(%s)", ec.message().c_str(), path.c_str());
    *cache_err = MDC_CACHE_FILE_ERROR;
    return KEL_EIO;
  }
  KELC_LOG(kLogDebug, "delete success path=(%s)", path.c_str());
  *cache_err = MDC_CACHE_SUCCESS;
  return 0;
}

// Goes through the same name check as the open, so only names that could be opened can be deleted.
// The bound of 51 is the width of the name field in the request.
int CVFAMHandler22::OnDeleteMetaCache(const char* name, std::uint32_t* cache_err) {
  return delete_cache_path(join_local(name, 51), cache_err);
}

int CVFAMHandler22::OnDeleteFsManageCache(const char* serial, std::uint32_t* cache_err) {
  return delete_cache_path(join_fsmanage(serial), cache_err);
}

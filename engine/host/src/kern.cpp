/*
 * Provides, inside an ordinary process, the kernel-style services that file system code calls:
 * scatter/gather I/O, memory, locks, clocks, string copies, mount data and process queries. The
 * uio, clock and string functions do real work, while many others just log "stub" or return a
 * fixed value. A transfer begins with uio_create, gains buffers through uio_addiov and is used up
 * by uiomove64 or uio_skip, which advance the uio in place. Time comes from the Gnrc functions,
 * and there is one static mount object.
 */
#include "kelhost/kern.h"

#include "kelhost/gnrc.h"
#include "platform/sync.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

// fn is text chosen at the call, so it may differ from the C++ name: uiomove64 logs as uiomove,
// the name of its wrapper.
#define INVALID_ARG(fn) KEL_LOG_AS(fn, KEL_LOG_ERR, KEL_MOD_FUSE, KEL_MARK_NOTE, "Invalid argument")
#define STUB(fn, level) KEL_LOG_AS(fn, level, KEL_MOD_FUSE, KEL_MARK_BOTH, "stub")

namespace {
// The dummy handle of tags, lock groups and spin locks: -1, never null.
kel_dummy_handle* dummy_handle() { return reinterpret_cast<kel_dummy_handle*>(static_cast<intptr_t>(-1)); }
// Zero-initialised and handed out by kel_global_mount. No lock guards it here.
mount g_mount{};
}  // namespace

// ---- uio ----

uio_t uio_create(int count, off64_kel_t offset, int /*segment*/, int direction) {
  // A negative count becomes a null u and so shares the failure path of exhausted memory. nothrow
  // makes a failed allocation show up as null instead of an exception.
  uio* u = count < 0 ? nullptr : new (std::nothrow) uio{};
  iovec_kel* array = nullptr;
  if (u != nullptr) {
    // One element is allocated even for a count of 0, but the capacity stays at count, so such a
    // uio refuses any uio_addiov.
    array = new (std::nothrow) iovec_kel[count > 0 ? count : 1]{};
    if (array == nullptr) {
      delete u;
      u = nullptr;
    }
  }
  if (u == nullptr) {
    KEL_LOG_AS("uio_create", KEL_LOG_ERR, KEL_MOD_FUSE, KEL_MARK_NOTE, "Cannot allocate memory");
    return nullptr;
  }
  // Both pointers start at the same array. uio_iovs moves forward as iovecs are used up, while
  // uio_array keeps the start for uio_free and for counting the places in use.
  u->uio_iovs = array;
  u->uio_array = array;
  u->uio_capacity = static_cast<std::uint64_t>(count);
  u->uio_iovcnt = 0;
  u->uio_offset = offset;
  u->uio_resid = 0;
  u->uio_rw = direction;
  return u;
}

void uio_free(uio_t u) {
  if (u == nullptr) {
    INVALID_ARG("uio_free");
    return;
  }
  // uio_iovs may have moved into the array by now, so the original pointer is the one to delete.
  // The buffers behind the iovecs are not freed.
  delete[] u->uio_array;
  delete u;
}

int uio_addiov(uio_t u, user_addr_t base, user_size_t length) {
  if (u == nullptr) {
    INVALID_ARG("uio_addiov");
    return KEL_EFAULT;
  }
  // Places in use: those consumed by uiomove lie before uio_iovs.
  const std::uint64_t used = static_cast<std::uint64_t>(u->uio_iovs - u->uio_array) + u->uio_iovcnt;
  // Used-up places are not recycled: with capacity 2, one iovec consumed and one pending, used is
  // 1 + 1 and another add is refused.
  if (used >= u->uio_capacity) {
    KEL_LOG_AS("uio_addiov", KEL_LOG_ERR, KEL_MOD_FUSE, KEL_MARK_NOTE,
               "no room for another iovec (capacity %llu)", static_cast<unsigned long long>(u->uio_capacity));
    return KEL_EINVAL;
  }
  u->uio_iovs[u->uio_iovcnt].iov_base = reinterpret_cast<void*>(static_cast<uintptr_t>(base));
  u->uio_iovs[u->uio_iovcnt].iov_len = length;
  ++u->uio_iovcnt;
  // Keeps the remaining count in step with the sum of the iovec lengths, unless uio_setresid has
  // overridden it.
  u->uio_resid += static_cast<std::int64_t>(length);
  return 0;
}

off64_kel_t uio_offset(uio_t u) {
  if (u == nullptr) {
    INVALID_ARG("uio_offset");
    return 0;
  }
  return u->uio_offset;
}

std::int64_t uio_resid(uio_t u) {
  if (u == nullptr) {
    INVALID_ARG("uio_resid");
    return 0;
  }
  return u->uio_resid;
}

void uio_setoffset(uio_t u, off64_kel_t offset) {
  if (u == nullptr) {
    INVALID_ARG("uio_setoffset");
    return;
  }
  u->uio_offset = offset;
}

void uio_setresid(uio_t u, std::int64_t resid) {
  if (u == nullptr) {
    INVALID_ARG("uio_setresid");
    return;
  }
  // Changes the count alone and leaves the iovec lengths as they are. A value below 1 makes
  // current_iovec return null, so moves stop even if buffer space is left.
  u->uio_resid = resid;
}

void uio_reset(uio_t u, off64_kel_t offset, int /*segment*/, int direction) {
  if (u == nullptr) {
    INVALID_ARG("uio_reset");
    return;
  }
  // Replaces position and direction; the iovecs and the remaining count keep their state.
  u->uio_offset = offset;
  u->uio_rw = direction;
}

int uio_rw(uio_t u) {
  if (u == nullptr) {
    INVALID_ARG("uio_rw");
    return 0;
  }
  return u->uio_rw;
}

namespace {
// Skips the empty iovecs in front; the iovec the next byte goes to, or null.
iovec_kel* current_iovec(uio_t u) {
  // Changes the uio itself, so skipped iovecs are gone for later calls too. The count is tested
  // first because uio_iovs points past the last iovec once it reaches 0.
  while (u->uio_iovcnt > 0 && u->uio_iovs->iov_len == 0) {
    ++u->uio_iovs;
    --u->uio_iovcnt;
  }
  return u->uio_resid < 1 || u->uio_iovcnt == 0 ? nullptr : u->uio_iovs;
}

// Moves up to n bytes between cp and the iovecs (cp null: none are copied).
void walk_uio(char* cp, std::int64_t n, uio_t u) {
  // Each turn handles the part of n that fits the front iovec. With iovecs of 4 and 10 bytes and n
  // = 6, the first turn takes 4 and the second 2; the offset grows by 6, the remaining count falls
  // from 14 to 8, and the second iovec has 8 bytes left. Running out of iovecs ends the walk early
  // without an error.
  while (n > 0) {
    iovec_kel* iov = current_iovec(u);
    if (iov == nullptr) break;
    const std::uint64_t len = iov->iov_len < static_cast<std::uint64_t>(n) ? iov->iov_len
                                                                           : static_cast<std::uint64_t>(n);
    // UIO_READ fills the iovecs from cp, UIO_WRITE drains them into cp. With any other direction
    // nothing is copied, yet the uio still advances.
    if (cp != nullptr && u->uio_rw == UIO_READ)
      std::memcpy(iov->iov_base, cp, len);
    else if (cp != nullptr && u->uio_rw == UIO_WRITE)
      std::memcpy(cp, iov->iov_base, len);
    // The iovec is eaten from the front, so the next call resumes at the right byte. One that
    // reaches length 0 stays in place until current_iovec skips it.
    iov->iov_base = static_cast<char*>(iov->iov_base) + len;
    iov->iov_len -= len;
    u->uio_offset += static_cast<std::int64_t>(len);
    u->uio_resid -= static_cast<std::int64_t>(len);
    if (cp != nullptr) cp += len;
    n -= static_cast<std::int64_t>(len);
  }
}
}  // namespace

// A short transfer still returns 0, so the caller must compare uio_resid before and after to learn
// how much moved. A count of 0 or less moves nothing.
int uiomove64(void* buffer, std::int64_t n, uio_t u) {
  if (buffer == nullptr || u == nullptr) {
    INVALID_ARG("uiomove");
    return KEL_EFAULT;
  }
  walk_uio(static_cast<char*>(buffer), n, u);
  return 0;
}

// Lets a reader produce n bytes straight in the destination buffer. The front iovec must hold all
// n in one piece: with iovecs of 4 and 10 bytes, a span of 6 gives null and uiomove64 has to split
// the copy instead. Position and remaining count do not move, so uio_skip(u, n) must follow once
// the bytes are written.
void* uio_next_span(uio_t u, std::int64_t n) {
  if (u == nullptr || n <= 0 || u->uio_rw != UIO_READ || u->uio_resid < n) return nullptr;
  iovec_kel* iov = current_iovec(u);
  return iov != nullptr && iov->iov_len >= static_cast<std::uint64_t>(n) ? iov->iov_base : nullptr;
}

// Does the bookkeeping of uiomove64 without copying, which completes a transfer made through
// uio_next_span.
void uio_skip(uio_t u, std::int64_t n) {
  if (u != nullptr) walk_uio(nullptr, n, u);
}

int uiomove(void* buffer, int n, uio_t u) { return uiomove64(buffer, n, u); }

// ---- memory ----

void* OSMalloc(std::uint32_t size, OSMallocTag /*tag*/) { return std::malloc(size); }
void* OSMalloc_noblock(std::uint32_t size, OSMallocTag tag) { return OSMalloc(size, tag); }

// The pointer must come from OSMalloc, as it goes to free. The size is not checked against the
// allocation, and null is logged and ignored.
void OSFree(void* pointer, std::uint32_t /*size*/, OSMallocTag /*tag*/) {
  if (pointer == nullptr) {
    KEL_LOG_AS("OSFree", KEL_LOG_INFO, KEL_MOD_FUSE, KEL_MARK_NOTE, "Already freed memory area");
    return;
  }
  std::free(pointer);
}

// The tag holds no data and OSMalloc ignores it. It is non-null, so a caller's null test passes,
// but it must not be dereferenced; the same goes for the lock handles below.
OSMallocTag OSMalloc_Tagalloc(const char*, std::uint32_t) { return dummy_handle(); }
void OSMalloc_Tagfree(OSMallocTag) {}

lck_grp_attr_t* lck_grp_attr_alloc_init() { return dummy_handle(); }
void lck_grp_attr_free(lck_grp_attr_t*) {}
lck_grp_t* lck_grp_alloc_init(const char*, lck_grp_attr_t*) { return dummy_handle(); }
void lck_grp_free(lck_grp_t*) {}
lck_attr_t* lck_attr_alloc_init() { return dummy_handle(); }
void lck_attr_free(lck_attr_t*) {}
lck_spin_t* lck_spin_alloc_init(lck_grp_t*, lck_attr_t*) { return dummy_handle(); }
void lck_spin_free(lck_spin_t*, lck_grp_t*) {}
void lck_spin_lock(lck_spin_t*) { STUB("lck_spin_lock", KEL_LOG_INFO); }
void lck_spin_unlock(lck_spin_t*) { STUB("lck_spin_unlock", KEL_LOG_INFO); }

// ---- clocks ----

void clock_get_system_microtime(clock_sec_t* seconds, clock_usec_t* microseconds) {
  struct timespec ts;
  // On failure both outputs keep their old values. On success either pointer may be null if the
  // caller wants just one part.
  if (getTimeGnrc(0, &ts) != 0) {
    KEL_LOG_AS("clock_get_system_microtime", KEL_LOG_ERR, KEL_MOD_FUSE, KEL_MARK_NOTE, "Cannot get the time");
    return;
  }
  if (seconds != nullptr) *seconds = static_cast<clock_sec_t>(ts.tv_sec);
  // The time has millisecond resolution, so the result is a multiple of 1000: 345000000 ns gives
  // 345000.
  if (microseconds != nullptr) *microseconds = static_cast<clock_usec_t>(ts.tv_nsec / 1000);
}

void nanotime(struct timespec* ts) {
  if (ts == nullptr) {
    INVALID_ARG("nanotime");
    return;
  }
  if (getTimeGnrc(0, ts) != 0)
    KEL_LOG_AS("nanotime", KEL_LOG_ERR, KEL_MOD_FUSE, KEL_MARK_NOTE, "Cannot get the time");
}

// One unit of absolute time is one nanosecond, the unit of getTickNsGnrc, so both conversions are
// plain copies. Another unit would require changing these two and the deadline function together.
void nanoseconds_to_absolutetime(std::uint64_t ns, std::uint64_t* result) {
  if (result != nullptr) *result = ns;
}
void absolutetime_to_nanoseconds(std::uint64_t abstime, std::uint64_t* result) {
  if (result != nullptr) *result = abstime;
}
void clock_absolutetime_interval_to_deadline(std::uint64_t interval, std::uint64_t* deadline) {
  if (deadline == nullptr) {
    INVALID_ARG("clock_absolutetime_interval_to_deadline");
    return;
  }
  std::uint64_t now = 0;
  // The deadline lies on the tick clock, not on wall time: at tick 5000 ms an interval of
  // 2,000,000 gives 5,002,000,000.
  getTickNsGnrc(&now);
  *deadline = now + interval;
}

// ---- copies and bounded strings ----

int copyin(const void* source, void* destination, std::size_t length) {
  // Null is refused even when length is 0. The caller answers for the length and for ranges that
  // do not overlap, because memcpy does the copy.
  if (source == nullptr || destination == nullptr) {
    INVALID_ARG("copyin");
    return KEL_EFAULT;
  }
  std::memcpy(destination, source, length);
  return 0;
}

int copyout(const void* source, void* destination, std::size_t length) {
  if (source == nullptr || destination == nullptr) {
    INVALID_ARG("copyout");
    return KEL_EFAULT;
  }
  std::memcpy(destination, source, length);
  return 0;
}

int copyoutstr(const void* source, void* destination, std::size_t length, std::size_t* copied) {
  if (source == nullptr || destination == nullptr || copied == nullptr) {
    INVALID_ARG("copyoutstr");
    return KEL_EFAULT;
  }
  // copied includes the terminator. "ab" with length 3 copies 3 bytes and returns 0; with length 2
  // it copies both letters without a terminator, sets copied to 2 and returns KEL_ENAMETOOLONG. A
  // length of 0 also counts as too long.
  const char* s = static_cast<const char*>(source);
  char* d = static_cast<char*>(destination);
  for (std::size_t i = 0; i < length; ++i) {
    d[i] = s[i];
    if (s[i] == 0) {
      *copied = i + 1;
      return 0;
    }
  }
  *copied = length;
  return KEL_ENAMETOOLONG;
}

extern "C" std::size_t strlcpy(char* destination, const char* source, std::size_t size) {
  if (destination == nullptr || source == nullptr) {
    INVALID_ARG("strlcpy");
    return 0;
  }
  // The full source length is returned even when the copy is cut, so a result of size or more
  // means truncation: "hello" into 4 bytes stores "hel" and returns 5. With size 0 nothing is
  // written.
  const std::size_t n = std::strlen(source);
  if (size != 0) {
    const std::size_t c = n < size - 1 ? n : size - 1;
    std::memmove(destination, source, c);
    destination[c] = 0;
  }
  return n;
}

extern "C" std::size_t strlcat(char* destination, const char* source, std::size_t size) {
  if (destination == nullptr || source == nullptr) {
    INVALID_ARG("strlcat");
    return 0;
  }
  // The search stops at size, so a destination without a terminator is not overrun; existing then
  // equals size, nothing is appended and the result is size + n.
  const std::size_t existing = strnlen(destination, size);
  const std::size_t n = std::strlen(source);
  if (existing < size) {
    // One byte is held back for the terminator. Appending "cdef" to "ab" with size 5 leaves room
    // for 2, stores "abcd" and returns 6, which tells the caller that the text was cut.
    const std::size_t room = size - existing - 1;
    const std::size_t c = n < room ? n : room;
    std::memmove(destination + existing, source, c);
    destination[existing + c] = 0;
  }
  return existing + n;
}

int utf8_normalizestr(const std::uint8_t* in, std::size_t length, std::uint8_t* out,
                      std::size_t* out_length, std::size_t out_size, int /*flags*/) {
  if (in == nullptr || out == nullptr || out_length == nullptr) {
    INVALID_ARG("utf8_normalizestr");
    return KEL_EINVAL;
  }
  // Input may come with or without its terminator; the output gets exactly one, which out_length
  // leaves out. "abc" needs an out_size of 4 either way. The bytes themselves are copied
  // unchanged, and memmove allows in and out to overlap.
  const bool terminated = length > 0 && in[length - 1] == 0;
  const std::size_t bytes = terminated ? length - 1 : length;
  if (out_size < bytes + 1) {
    KEL_LOG_AS("utf8_normalizestr", KEL_LOG_ERR, KEL_MOD_FUSE, KEL_MARK_NOTE, "Argument list too long");
    return KEL_ENAMETOOLONG;
  }
  std::memmove(out, in, bytes);
  out[bytes] = 0;
  *out_length = bytes;
  return 0;
}

// ---- mount and context ----

kel_pid_t vfs_context_pid(vfs_context_t context) {
  if (context == nullptr) {
    INVALID_ARG("vfs_context_pid");
    return -1;
  }
  return static_cast<kel_pid_t>(context->vc_pid);
}

std::uint64_t vfs_flags(mount_t mp) {
  if (mp == nullptr) {
    INVALID_ARG("vfs_flags");
    return 0;
  }
  return mp->mnt_flag;
}

void vfs_setflags(mount_t mp, std::uint64_t flags) {
  if (mp == nullptr) {
    INVALID_ARG("vfs_setflags");
    return;
  }
  // Adds to the flags already set, so passing fewer bits clears nothing. The cast keeps the low 32
  // bits.
  mp->mnt_flag |= static_cast<std::uint32_t>(flags);
}

void* vfs_fsprivate(mount_t mp) {
  if (mp == nullptr) {
    INVALID_ARG("vfs_fsprivate");
    return nullptr;
  }
  return mp->mnt_data;
}

void vfs_setfsprivate(mount_t mp, void* data) {
  if (mp == nullptr) {
    INVALID_ARG("vfs_setfsprivate");
    return;
  }
  // Stores just the pointer; a previous value is overwritten without being freed.
  mp->mnt_data = data;
}

vfsstatfs* vfs_statfs(mount_t mp) {
  if (mp == nullptr) {
    INVALID_ARG("vfs_statfs");
    return nullptr;
  }
  // Points into the mount, so what one caller writes through it is seen by the next, and it lives
  // as long as the mount does.
  return &mp->mnt_vfsstat;
}

mount* kel_global_mount() { return &g_mount; }

// ---- processes ----

namespace {
// A plain pointer without a lock, so it should be set before other threads can call proc_name. A
// null hook brings back the default name.
kel_proc_name_hook g_proc_name_hook = nullptr;
}
void kel_set_proc_name_hook(kel_proc_name_hook hook) { g_proc_name_hook = hook; }

void proc_name(int pid, char* buffer, int size) {
  STUB("proc_name", KEL_LOG_DEBG);
  if (buffer == nullptr || size <= 0) {
    INVALID_ARG("proc_name");
    return;
  }
  const char* name = g_proc_name_hook ? g_proc_name_hook(pid) : nullptr;
  // strncpy leaves no terminator when the name fills the buffer, which is why the last byte is set
  // afterwards: with size 4, "Application" becomes "App". A hook that returns null also gets the
  // default name.
  std::strncpy(buffer, name ? name : "Application", static_cast<std::size_t>(size));
  buffer[size - 1] = '\0';
}

int proc_selfpid() { return static_cast<int>(GetCurrentProcessId()); }
void proc_selfname(char* buffer, int size) { proc_name(proc_selfpid(), buffer, size); }
proc_t proc_find(int) {
  STUB("proc_find", KEL_LOG_DEBG);
  // A non-null token returned for any pid, not an address: it must not be dereferenced, and
  // proc_rele has nothing to release.
  return reinterpret_cast<proc_t>(static_cast<intptr_t>(1));
}
int proc_exiting(proc_t) {
  STUB("proc_exiting", KEL_LOG_DEBG);
  return 0;
}
int proc_rele(proc_t) {
  STUB("proc_rele", KEL_LOG_DEBG);
  return 0;
}
int proc_issuser_stub(int) { return 1; }
int proc_ppid(int) { return 1; }
void proc_send_signal(int, int) {}
int mdcudfsr_ignore_parentid() { return 1; }

// ---- stubs ----

int sysctlbyname(const char*, void*, std::size_t*, void*, std::size_t) {
  STUB("sysctlbyname", KEL_LOG_DEBG);
  return 0;
}
int sysctl_handle_int(void*, void*, int, void*) {
  STUB("sysctl_handle_int", KEL_LOG_DEBG);
  return 0;
}
int cdevsw_add(int, void*) {
  STUB("cdevsw_add", KEL_LOG_DEBG);
  return 0;
}
int cdevsw_remove(int, void*) {
  STUB("cdevsw_remove", KEL_LOG_DEBG);
  return 0;
}
// The result is 1 where many stubs here return 0. No node is created, and devfs_remove accordingly
// has nothing to undo.
int devfs_make_node(std::uint32_t, int, std::uint32_t, std::uint32_t, int, const char*, ...) {
  STUB("devfs_make_node", KEL_LOG_DEBG);
  return 1;
}
void devfs_remove(void*) { STUB("devfs_remove", KEL_LOG_DEBG); }
void selrecord(void*, void*, void*) { STUB("selrecord", KEL_LOG_DEBG); }
void selwakeup(void*) { STUB("selwakeup", KEL_LOG_DEBG); }
void kprintf(const char*, ...) { STUB("kprintf", KEL_LOG_DEBG); }
// Logs at KEL_LOG_EMGN and returns, so the code after a call to panic goes on running. The
// caller's message is not printed.
void panic(const char*, ...) { STUB("panic", KEL_LOG_EMGN); }
int vfs_isforce(mount_t) {
  STUB("vfs_isforce", KEL_LOG_DEBG);
  return 0;
}
std::uint32_t vnode_vid(vnode_t) {
  STUB("vnode_vid", KEL_LOG_DEBG);
  return 0;
}
int vn_default_error(void*) {
  STUB("vn_default_error", KEL_LOG_DEBG);
  return 0;
}
int vnode_getwithvid(vnode_t, std::uint32_t) {
  STUB("vnode_getwithvid", KEL_LOG_DEBG);
  return 0;
}
int vnode_addfsref(vnode_t) {
  STUB("vnode_addfsref", KEL_LOG_DEBG);
  return 0;
}
int ubc_msync(vnode_t, off64_kel_t, off64_kel_t, off64_kel_t*, int) {
  STUB("ubc_msync", KEL_LOG_DEBG);
  return 0;
}
int ubc_setsize(vnode_t, off64_kel_t) {
  STUB("ubc_setsize", KEL_LOG_DEBG);
  return 0;
}
int ubc_upl_abort_range(void*, std::uint32_t, std::uint32_t, int) {
  STUB("ubc_upl_abort_range", KEL_LOG_DEBG);
  return 0;
}
int ubc_upl_map(void*, void**) {
  STUB("ubc_upl_map", KEL_LOG_DEBG);
  return 0;
}
int ubc_upl_unmap(void*) {
  STUB("ubc_upl_unmap", KEL_LOG_DEBG);
  return 0;
}
int vflush(mount_t, vnode_t, int) {
  STUB("vflush", KEL_LOG_INFO);
  return 0;
}
int vnode_isinuse(vnode_t, int) {
  STUB("vnode_isinuse", KEL_LOG_INFO);
  return 0;
}
int vnode_put(vnode_t) {
  STUB("vnode_put", KEL_LOG_INFO);
  return 0;
}
int vnode_removefsref(vnode_t) {
  STUB("vnode_removefsref", KEL_LOG_INFO);
  return 0;
}
off64_kel_t ubc_getsize(vnode_t) {
  STUB("ubc_getsize", KEL_LOG_INFO);
  return 0;
}
int cluster_pagein(vnode_t, void*, std::uint32_t, off64_kel_t, int, off64_kel_t, int) {
  STUB("cluster_pagein", KEL_LOG_INFO);
  return 0;
}
int cluster_pageout(vnode_t, void*, std::uint32_t, off64_kel_t, int, off64_kel_t, int) {
  STUB("cluster_pageout", KEL_LOG_INFO);
  return 0;
}
int vcount(vnode_t) {
  STUB("vcount", KEL_LOG_DEBG);
  return 1;
}
void cache_enter(vnode_t, vnode_t, componentname*) { STUB("cache_enter", KEL_LOG_DEBG); }
void cache_purge(vnode_t) { STUB("cache_purge", KEL_LOG_DEBG); }
void cache_purge_negatives(vnode_t) { STUB("cache_purge_negatives", KEL_LOG_DEBG); }
// cache_enter stores nothing, so there is no entry to find: 0 comes back and the vnode output is
// left as it was.
int cache_lookup(vnode_t, vnode_t*, componentname*) { return 0; }
int vnode_query_zero(vnode_t) { return 0; }
int vfs_context_query_zero(vfs_context_t) { return 0; }
int vfs_query_zero(mount_t) { return 0; }
int vfs_typenum_zero(mount_t) { return 0; }
void vnode_nop(vnode_t) {}
void vfs_mount_nop(mount_t) {}
int vfs_fsadd(void*, void** handle) {
  // Nothing is registered, but the handle is cleared so that the caller does not carry an
  // uninitialised value.
  if (handle != nullptr) *handle = nullptr;
  return 0;
}
int vfs_fsremove(void*) { return 0; }

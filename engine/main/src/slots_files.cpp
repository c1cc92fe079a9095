// File slots: create, open, close, control, read, write and attributes.
#include "kel/engine_errno.h"
#include "slot_calls.h"

#include <cstring>

namespace kelmain {
namespace {

// Carries out the file slots on vnodes, with the handle given to callers being the vnode pointer
// itself. Create and open produce that handle from a folder and name or from a path; the other
// slots cast it back and pass it to a vnode operation or an ioctl under a fresh caller context.
// Reads and writes share one transfer routine, and the attribute setters mark in va_active which
// fields of the record count.
constexpr std::size_t kStoredNameBytes = 264;

// One read or write of length bytes at offset through a one-iovec uio.
int transfer(void* handle, void* buffer, std::uint64_t offset, unsigned length, int* done, bool write) {
  auto* vp = static_cast<vnode_t>(handle);
  // The offset is cast to a signed type below, so values above INT64_MAX are refused first.
  if (vp == nullptr || done == nullptr || offset > static_cast<std::uint64_t>(INT64_MAX)) return KEL_EINVAL;
  if (length > static_cast<unsigned>(INT32_MAX)) return KEL_EINVAL;  // the done count is a signed 32-bit value
  uio_t uio = uio_create(1, static_cast<off64_kel_t>(offset), UIO_SYSSPACE, write ? UIO_WRITE : UIO_READ);
  if (uio == nullptr) return KEL_ENOMEM;
  uio_addiov(uio, reinterpret_cast<user_addr_t>(buffer), length);
  vfs_context ctx = slot::caller_context();
  // The done count is set even when the operation fails, so a partial transfer is visible: 4096
  // bytes asked with 1096 left gives 3000. The remainder has to be read before the uio is freed.
  const int err = write ? slot::vn_write(vp, uio, 0, &ctx) : slot::vn_read(vp, uio, 0, &ctx);
  *done = static_cast<int>(length - static_cast<unsigned>(uio_resid(uio)));
  uio_free(uio);
  return err;
}

int set_attributes(void* handle, vnode_attr* va) {
  vfs_context ctx = slot::caller_context();
  return slot::vn_setattr(static_cast<vnode_t>(handle), va, &ctx);
}

// An all-zero time counts as not given, just like a null pointer, so the time 0 itself can't be
// set through SetFileTimes.
bool time_given(const timespec* t) { return t != nullptr && (t->tv_sec != 0 || t->tv_nsec != 0); }

}  // namespace

int CreateFile(const char* folder, const char* name, std::size_t name_size, char* name_out, void** handle) {
  vfs_context ctx = slot::caller_context();
  vnode_t vp = nullptr;
  if (const int err = slot::make_object(folder, name, false, &ctx, &vp)) return err;
  // The new vnode is closed straight after creation; the handle returned later is this vnode after
  // the close.
  if (const int err = slot::vn_close(vp, FWRITE, &ctx)) return err;
  // A caller that wants no handle gets no stored name either. Errors after this point leave the
  // created file in place and *handle unset.
  if (handle == nullptr) return 0;
  char stored[kStoredNameBytes] = {};
  if (const int err = vnode_ioctl(vp, kIoctlStoredName, stored, 0, &ctx)) return err;
  const std::size_t length = strnlen(stored, sizeof(stored));
  // The stored name with its terminator must fit: never hand back a cut name.
  if (name_out == nullptr || length >= name_size) return KEL_ENAMETOOLONG;
  // Copies the terminator as well: a stored name of 5 characters needs a name_size of at least 6.
  std::memcpy(name_out, stored, length + 1);
  *handle = vp;
  return 0;
}

int OpenFile(const char* path, int mode, void** handle) {
  vfs_context ctx = slot::caller_context();
  EntryPtr entry = slot::resolve(path, &ctx);
  if (!entry) return KEL_ENOENT;
  const int err = slot::vn_open(entry->vn.get(), mode, &ctx);
  // The handle is written only on success. With a null handle the file is still opened.
  if (err == 0 && handle) *handle = entry->vn.get();
  return err;
}

int CloseFile(void* handle, bool dummy) {
  auto* vp = static_cast<vnode_t>(handle);
  vfs_context ctx = slot::caller_context();
  // A dummy close sends only the ioctl and skips the close operation.
  if (dummy) return vnode_ioctl(vp, kIoctlDummyClose, nullptr, 0, &ctx);
  return slot::vn_close(vp, FWRITE, &ctx);
}

int FileIoctl(void* handle, unsigned code, void* data) {
  vfs_context ctx = slot::caller_context();
  return vnode_ioctl(static_cast<vnode_t>(handle), mask_fsctl_length(code), data, 0, &ctx);
}

int ReadData(void* handle, void* buffer, std::uint64_t offset, unsigned length, int* done) {
  return transfer(handle, buffer, offset, length, done, false);
}

int WriteData(void* handle, const void* buffer, std::uint64_t offset, unsigned length, int* done) {
  // The const is cast away only because transfer takes one buffer type for both directions;
  // UIO_WRITE makes the buffer the source.
  return transfer(handle, const_cast<void*>(buffer), offset, length, done, true);
}

int SetAttributes(void* handle, int mode) {
  vnode_attr va{};
  va.va_active = VATTR_MODE;
  // Only the low 16 bits of mode are kept: 0x101A4 becomes 0x01A4.
  va.va_mode = static_cast<std::uint16_t>(mode);
  return set_attributes(handle, &va);
}

int SetFileTimes(void* handle, const timespec* created, const timespec* accessed, const timespec* modified) {
  vnode_attr va{};
  const struct {
    const timespec* given;
    std::uint64_t bit;
    timespec vnode_attr::*member;
  } times[] = {{created, VATTR_CREATE_TIME, &vnode_attr::va_create_time},
               {accessed, VATTR_ACCESS_TIME, &vnode_attr::va_access_time},
               {modified, VATTR_MODIFY_TIME, &vnode_attr::va_modify_time}};
  for (const auto& t : times) {
    // A skipped time leaves its bit clear, so its zeroed field isn't taken as a value. If no time
    // is given, the request still goes out with an empty mask.
    if (!time_given(t.given)) continue;
    va.va_active |= t.bit;
    va.*(t.member) = *t.given;
  }
  return set_attributes(handle, &va);
}

int SetFileSize(void* handle, std::uint64_t size) {
  vfs_context ctx = slot::caller_context();
  vnode_attr va{};
  va.va_active = VATTR_MODIFY_TIME;
  // Reads the current modification time into the same record that is sent back below; if this
  // fails, the size isn't changed.
  if (const int err = slot::vn_getattr(static_cast<vnode_t>(handle), &va, &ctx)) return err;
  // The modification time goes back unchanged with the new size.
  va.va_active |= VATTR_DATA_SIZE;
  va.va_data_size = size;
  return slot::vn_setattr(static_cast<vnode_t>(handle), &va, &ctx);
}

}  // namespace kelmain

// Win32 errors of engine results. One source linked twice: it is built into
// the pipe client's static library (kelpipeclient), which the interface
// library and the drive utility library both link, each with the library's
// symbols hidden.
#include "kel/errors.h"

namespace kel {

DWORD Win32FromEngineResult(int r) {
  switch (r) {
    case KEL_EOK: return ERROR_SUCCESS;
    case KEL_EPERM: return ERROR_ACCESS_DENIED;
    case KEL_ENOENT: return ERROR_FILE_NOT_FOUND;
    case KEL_ENXIO: return ERROR_OPEN_FAILED;
    case KEL_E2BIG: return ERROR_INSUFFICIENT_BUFFER;
    case KEL_EWRPROTECT: return ERROR_CANT_WAIT;
    case KEL_ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case KEL_ENOTREADY: return ERROR_NOT_READY;
    case KEL_EFAULT: case KEL_EBADTARGET: case KEL_EILSEQ: return ERROR_INVALID_DATA;
    case KEL_EBUSY: return ERROR_BUSY;
    case KEL_EEXIST: return ERROR_FILE_EXISTS;
    case KEL_ENODEV: return ERROR_BAD_UNIT;
    case KEL_ENOTDIR: case KEL_EISDIR: return ERROR_INTERNAL_ERROR;
    case KEL_EINVAL: return ERROR_INVALID_PARAMETER;
    case KEL_EOBJECTLIMIT: return ERROR_TOO_MANY_OPEN_FILES;
    case KEL_ENOTACCESSIBLE: case KEL_EROFS: return ERROR_WRITE_PROTECT;
    case KEL_EFBIG: return ERROR_FILE_TOO_LARGE;
    case KEL_ENOSPC: return ERROR_DISK_FULL;
    case KEL_EBADSLOT: return ERROR_INVALID_BLOCK;
    case KEL_ENAMELIMIT: return ERROR_FILENAME_EXCED_RANGE;
    case KEL_EHOSTCALL: return GetLastError();
    case KEL_ENOSYS: case KEL_EBADIOCTL: return ERROR_INVALID_FUNCTION;
    case KEL_ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case KEL_ENOINFO: return ERROR_NO_MORE_ITEMS;
    case KEL_ENOTSUP: return ERROR_NOT_SUPPORTED;
    case KEL_ENOBUFS: return ERROR_INVALID_USER_BUFFER;
    case KEL_EHOSTTIMEDOUT: return ERROR_SEM_TIMEOUT;
    case KEL_EOUTAGE: return kWin32Outage;
    case KEL_EHOSTDOWN: return ERROR_PROCESS_ABORTED;
    case KEL_EINPROGRESS: return ERROR_IO_PENDING;
    case KEL_EBLANK: return ERROR_INVALID_MEDIA;
    case KEL_ECANCELED: return ERROR_CANCELLED;
    default: return ERROR_IO_DEVICE;
  }
}

}  // namespace kel

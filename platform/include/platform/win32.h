// Basic Windows-compatible types, error codes and the thread's last error.
// Sizes follow the Windows LLP64 model: DWORD and LONG are 32 bits everywhere.
#pragma once

#include <cstdint>
#include <cstddef>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using UINT = std::uint32_t;
using INT = std::int32_t;
using BOOL = std::int32_t;
using BOOLEAN = std::uint8_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORD64 = std::uint64_t;
using ULONG_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using HRESULT = std::int32_t;
using NTSTATUS = std::int32_t;
using WCHAR = char16_t;
using LPVOID = void*;
using LPCVOID = const void*;
using HANDLE = void*;

// LONG rests on int32_t because a plain long has 8 bytes on 64-bit Linux, and WCHAR on char16_t
// because wchar_t has 4 there. A wrong alias must stop the build, since it would shift the layout
// of structures such as FILETIME below.
static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2, "LLP64 sizes");

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// All bits are set, so this value differs from a null handle and a test against nullptr does not
// catch it. It is a macro because reinterpret_cast is not allowed in a constant expression.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// Win32 error codes used across the system.
enum : DWORD {
  ERROR_SUCCESS = 0,
  ERROR_INVALID_FUNCTION = 1,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_TOO_MANY_OPEN_FILES = 4,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_INVALID_BLOCK = 9,
  ERROR_INVALID_DATA = 13,
  ERROR_OUTOFMEMORY = 14,
  ERROR_BAD_UNIT = 20,
  ERROR_NOT_READY = 21,
  ERROR_BAD_COMMAND = 22,
  ERROR_CRC = 23,
  ERROR_BAD_LENGTH = 24,
  ERROR_WRITE_FAULT = 29,
  ERROR_READ_FAULT = 30,
  ERROR_GEN_FAILURE = 31,
  ERROR_SHARING_VIOLATION = 32,
  ERROR_HANDLE_EOF = 38,
  ERROR_HANDLE_DISK_FULL = 39,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_FILE_EXISTS = 80,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_DRIVE_LOCKED = 108,  // the medium is in use by another process
  ERROR_BROKEN_PIPE = 109,
  ERROR_OPEN_FAILED = 110,
  ERROR_DISK_FULL = 112,
  ERROR_INSUFFICIENT_BUFFER = 122,
  ERROR_INVALID_NAME = 123,
  ERROR_MOD_NOT_FOUND = 126,
  ERROR_PROC_NOT_FOUND = 127,
  ERROR_DIR_NOT_EMPTY = 145,
  ERROR_BUSY = 170,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_FILENAME_EXCED_RANGE = 206,
  ERROR_FILE_TOO_LARGE = 223,
  ERROR_PIPE_BUSY = 231,
  ERROR_NO_DATA = 232,
  ERROR_PIPE_NOT_CONNECTED = 233,
  ERROR_MORE_DATA = 234,
  ERROR_NO_MORE_ITEMS = 259,
  ERROR_DIRECTORY = 267,
  ERROR_CANT_WAIT = 554,
  ERROR_OPERATION_ABORTED = 995,
  ERROR_IO_INCOMPLETE = 996,
  ERROR_IO_PENDING = 997,
  ERROR_NOACCESS = 998,
  ERROR_CANTOPEN = 1011,
  ERROR_CANTREAD = 1012,
  ERROR_CANTWRITE = 1013,
  ERROR_REGISTRY_CORRUPT = 1015,
  ERROR_REGISTRY_IO_FAILED = 1016,
  ERROR_KEY_DELETED = 1018,
  ERROR_SERVICE_ALREADY_RUNNING = 1056,
  ERROR_PROCESS_ABORTED = 1067,
  ERROR_IO_DEVICE = 1117,
  ERROR_NOT_FOUND = 1168,
  ERROR_CANCELLED = 1223,
  ERROR_INTERNAL_ERROR = 1359,
  ERROR_UNSUPPORTED_TYPE = 1630,  // a typed registry read met a value of another type
  ERROR_TIMEOUT = 1460,
  ERROR_INVALID_DATATYPE = 1804,
  ERROR_SEM_TIMEOUT = 121,
  ERROR_WRITE_PROTECT = 19,
  ERROR_MEDIA_CHANGED = 1110,
  ERROR_NO_MEDIA_IN_DRIVE = 1112,
  ERROR_UNRECOGNIZED_MEDIA = 1785,
  ERROR_INVALID_USER_BUFFER = 1784,
  ERROR_INVALID_MEDIA = 4300,
  WAIT_TIMEOUT = 258,
};

// Wait results.
enum : DWORD {
  WAIT_OBJECT_0 = 0,
  WAIT_ABANDONED = 0x80,
  WAIT_FAILED = 0xFFFFFFFFu,
};
// Shares its bit pattern with WAIT_FAILED, but this one is passed in as a timeout while the other
// comes back as a result. Code doing arithmetic on a timeout has to test for it first, or it
// counts as about 49.7 days.
constexpr DWORD INFINITE = 0xFFFFFFFFu;

// HRESULT helpers.
constexpr HRESULT S_OK = 0;
// Not negative, so SUCCEEDED accepts it; a caller that must tell it from S_OK has to compare the
// value itself.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
// The low 16 bits are the Win32 code: 0x57 is 87, ERROR_INVALID_PARAMETER. E_OUTOFMEMORY carries
// 0x0E, 14, in the same way.
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// Zero and values with the top bit set pass through unchanged, so converting twice does no harm.
// Other codes keep their low 16 bits under 0x8007: 5 becomes 0x80070005, and 1168 (0x490) becomes
// 0x80070490.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
  return static_cast<HRESULT>(code) <= 0 ? static_cast<HRESULT>(code)
                                         : static_cast<HRESULT>((code & 0x0000FFFFu) | 0x80070000u);
}
// Undoes HRESULT_FROM_WIN32 for codes that fit 16 bits. The upper half is dropped unchecked, so
// the result is a Win32 code only if the HRESULT was made from one; E_FAIL gives 0x4005.
constexpr DWORD HRESULT_CODE(HRESULT hr) { return static_cast<DWORD>(hr) & 0xFFFFu; }

// NTSTATUS values the system meets.
constexpr NTSTATUS STATUS_SUCCESS = 0;
// Only the sign bit counts, so positive statuses are successes too.
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

// The calling thread's last error (thread-local).
DWORD GetLastError();
void SetLastError(DWORD code);

// 100-ns intervals since 1601-01-01 UTC, split as Windows stores it.
#pragma pack(push, 1)
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
#pragma pack(pop)
static_assert(sizeof(FILETIME) == 8, "FILETIME is 8 bytes");

struct SYSTEMTIME {
  WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16, "SYSTEMTIME is 16 bytes");

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 2 give 0x100000002.
inline ULONGLONG FileTimeToU64(const FILETIME& ft) {
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
// The inverse of FileTimeToU64: the first cast keeps the low 32 bits, and the initializer order
// relies on dwLowDateTime being declared first.
inline FILETIME U64ToFileTime(ULONGLONG v) {
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}
// Seconds between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG kFileTimeUnixEpochSeconds = 11644473600ull;

// Error mapping: engine results (errno style) to Win32 codes, drive SDK
// result codes to HRESULTs, and Win32 codes to the HRESULTs the host sees.
#pragma once

#include "kel/engine_errno.h"
#include "kel/fsops.h"
#include "platform/win32.h"

#include <cstdint>

namespace kel {

// The customer bit (bit 29) of a Win32-style code and of an HRESULT: set
// in a code this system defines itself, never in one a system call returns.
constexpr std::uint32_t kCustomerCodeBit = 0x20000000u;

// The one mapping of Win32 codes to HRESULTs: a positive Win32 code c
// becomes 0x80070000 | (c & 0xFFFF); an application-defined one (bit 29
// set) becomes 0xA0000000 | (c & 0xFFFF), a failure with the customer bit,
// which no system code maps to; 0 and negative values pass unchanged.
constexpr HRESULT HResultFromWin32Code(std::int64_t code) {
  if (code <= 0) return static_cast<HRESULT>(code);
  const std::uint32_t c = static_cast<std::uint32_t>(code);
  const std::uint32_t high = (c & kCustomerCodeBit) != 0 ? 0x80000000u | kCustomerCodeBit : 0x80070000u;
  return static_cast<HRESULT>(high | (c & 0xFFFFu));
}

// Win32 codes the platform header does not name.
constexpr DWORD kWin32CannotMake = 82;        // a file or folder cannot be made
constexpr DWORD kWin32XmlParseError = 1465;   // a request line that is no valid request
constexpr DWORD kWin32Empty = 4306;           // the drive holds no disc
// A drive command never reached the drive (KEL_EOUTAGE): the host service
// is out of reach. The code is application-defined (bit 29), so no code a
// system call returns is taken for an outage. The host is answered
// ERROR_IO_DEVICE for it (AnsweredWin32Code); inside, the code tells the
// outage from a drive fault.
constexpr DWORD kWin32Outage = kCustomerCodeBit | 1u;  // 0x20000001: application-defined (bit 29)

// The code a host is answered for a Win32 code: an outage is answered as
// the I/O error it is to the host.
constexpr DWORD AnsweredWin32Code(DWORD code) { return code == kWin32Outage ? DWORD{ERROR_IO_DEVICE} : code; }
constexpr bool IsOutageHr(HRESULT hr) { return hr == HResultFromWin32Code(kWin32Outage); }
// The Win32 code of a failure's HRESULT: kWin32Outage for an outage's,
// else the HRESULT's low 16 bits.
constexpr DWORD Win32CodeOfHr(HRESULT hr) {
  return IsOutageHr(hr) ? kWin32Outage : static_cast<DWORD>(static_cast<std::uint32_t>(hr) & 0xFFFFu);
}
// A step that answers a code of its own for any failure keeps an outage's:
// e itself when it is kWin32Outage, else the step's code.
constexpr DWORD OrOutage(DWORD e, DWORD step_code) { return e == kWin32Outage ? e : step_code; }

// HRESULTs of the request loop and its handlers.
constexpr HRESULT kHrInternalError = HResultFromWin32Code(ERROR_INTERNAL_ERROR);
constexpr HRESULT kHrInvalidRequest = HResultFromWin32Code(kWin32XmlParseError);
constexpr HRESULT kHrOutOfMemory = HResultFromWin32Code(ERROR_NOT_ENOUGH_MEMORY);
// A change refused for the volume's write protection.
constexpr HRESULT kHrWriteProtected = HResultFromWin32Code(ERROR_WRITE_PROTECT);
// An Archive whose file cannot be made (a write-protected volume among the causes).
constexpr HRESULT kHrCannotReplace = static_cast<HRESULT>(0x80010137u);

// The one mapping of engine results to Win32 codes, without side effects:
// 0 for 0, the fixed table for 1..125, ERROR_IO_DEVICE for everything else.
// KEL_EHOSTCALL answers the calling thread's last error (0 when none is
// pending).
DWORD Win32FromEngineResult(int engine_result);

// Maps an engine result and, when it is not 0, logs "KelInterface_Error=<code>"
// through slot 0 of ops (level 4, kind 0, the given source file and line).
// ops may be null (nothing is logged then).
DWORD ReportEngineErrorThrough(const FileSystemOperations* ops, int engine_result,
                               const char* source_file, unsigned source_line);
// The same for a lookup whose caller takes "not there" as an answer of its
// own (it makes the object, or answers that there is none): KEL_ENOENT goes
// to the trace; any other failure is logged as ReportEngineErrorThrough
// logs it.
DWORD ReportLookupThrough(const FileSystemOperations* ops, int engine_result, const char* source_file,
                          unsigned source_line);

// HRESULT of a drive SDK result code.
HRESULT MapDriveSdkResult(std::uint64_t sdk_result);

}  // namespace kel

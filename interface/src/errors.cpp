#include "kel/errors.h"

#include <string>

namespace kel {

namespace {

// Maps an engine result and logs its code: to the trace when `traced` (a
// result its caller answers itself) or for a write protection, else as an
// Error; 0 for 0. The line names the code the host is answered for it (an
// outage's is ERROR_IO_DEVICE), never the outage's own.
DWORD ReportAt(const FileSystemOperations* ops, int engine_result, bool traced, const char* source_file,
               unsigned source_line) {
  if (engine_result == 0) return 0;
  const DWORD code = Win32FromEngineResult(engine_result);
  if (code == 0) return 0;
  if (ops && ops->LogMessage) {
    std::u16string text = u"KelInterface_Error=";
    for (char c : std::to_string(AnsweredWin32Code(code))) text += static_cast<char16_t>(c);
    // A change refused for a write protection: the request's own "Error"
    // names the protection in words, so the code goes to the trace.
    const unsigned level = traced || code == ERROR_WRITE_PROTECT ? kLogLevelInfo : kLogLevelError;
    ops->LogMessage(level, kLogSourceKel, source_file, static_cast<int>(source_line), text.c_str());
  }
  return code;
}

}  // namespace

DWORD ReportEngineErrorThrough(const FileSystemOperations* ops, int engine_result,
                               const char* source_file, unsigned source_line) {
  return ReportAt(ops, engine_result, false, source_file, source_line);
}

DWORD ReportLookupThrough(const FileSystemOperations* ops, int engine_result, const char* source_file,
                          unsigned source_line) {
  return ReportAt(ops, engine_result, engine_result == KEL_ENOENT, source_file, source_line);
}

HRESULT MapDriveSdkResult(std::uint64_t r) {
  switch (r) {
    case 0: return S_OK;
    case 0x8100000000000001ull: return HResultFromWin32Code(ERROR_INTERNAL_ERROR);
    case 0x8100000000000002ull: return HResultFromWin32Code(kWin32Empty);
    case 0x8100000000000005ull: return HResultFromWin32Code(ERROR_INVALID_PARAMETER);
    case 0x8100000000000006ull:
    case 0x8100000000000007ull: return HResultFromWin32Code(ERROR_NOT_SUPPORTED);
    case 0x8200000000000002ull: return HResultFromWin32Code(kWin32CannotMake);
    default: return HResultFromWin32Code(ERROR_IO_DEVICE);
  }
}

}  // namespace kel

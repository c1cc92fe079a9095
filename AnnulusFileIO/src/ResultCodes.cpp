/*
 * Finds the Win32 code that goes with a result code and the engine result kept at the failure.
 * win32RuleOf looks up a constant table whose rows either fix the Win32 code or have it derived
 * from the engine result, and capture applies that rule. An outage is decided before the table is
 * consulted, and kWin32Default covers what the table or the derivation leaves open.
 */
#include "AnnulusFileIO/ResultCodes.h"

#include "kel/errors.h"

namespace AnnulusFileIOErrors {

namespace {

// win32 counts for a Fixed source only; rows of the other kind hold 0 there.
struct Row {
  std::uint32_t code;
  Win32Source source;
  std::uint32_t win32;
};

constexpr Win32Source F = Win32Source::Fixed;
constexpr Win32Source R = Win32Source::ErrorRecord;

// Searched from the top, so the first row with a code decides. A code needs a row only if
// kWin32Default is not its answer.
constexpr Row kTable[] = {
    {QVE_RESULT_ERROR_NO_FREE_BLOCKS, F, 112},
    {QVE_RESULT_ERROR_INVALID_ARGUMENT, F, 87},
    {QVE_RESULT_ERROR_OPEN_ERROR, F, 110},
    {QVE_RESULT_ERROR_ADD_FILE_ALLOCATION, F, 223},
    {QVE_RESULT_ERROR_WRITE, F, 29},
    {QVE_RESULT_ERROR_SYNC_CACHE, F, 1117},
    {QVE_RESULT_ERROR_DEFECT_COUNTER, F, 1117},
    {QVE_RESULT_ERROR_REWRITE_PREPARE, F, 110},
    {QVE_RESULT_ERROR_RETRY_OVER, F, 110},
    {QVE_RESULT_ERROR_GET_FILE_SIZE, R, 0},
    {QVE_RESULT_ERROR_1D, F, 1117},
    {QVE_RESULT_ERROR_SETENDOFFILE, F, 1117},
    {QVE_RESULT_ERROR_READ, F, 1117},
    {QVE_RESULT_ERROR_SETFILEPOINTER, F, 110},
    {QVE_RESULT_ERROR_21, F, 1117},
    {QVE_RESULT_ERROR_SET_FILE_TIME, F, 120},
    {QVE_RESULT_ERROR_DISC_FULL, F, 112},
    {QVE_RESULT_ERROR_MARK_VOLUME_DIRTY, R, 0},
    {QVE_RESULT_ERROR_DELETE_ON_CLOSE, R, 0},
    {QVE_RESULT_ERROR_2A, F, 1117},
    {QVE_RESULT_ERROR_FILE_INFORMATION, R, 0},
    {QVE_RESULT_ERROR_TRACK_INFORMATION, R, 0},
    {QVE_RESULT_ERROR_CREATE_NEW_TRACK, R, 0},
    {QVE_RESULT_ERROR_30, R, 0},
    {QVE_RESULT_ERROR_WRITE_RESOURCE, R, 0},
    {QVE_RESULT_ERROR_NOT_SEQUENTIAL, F, 1117},
    {QVE_RESULT_ERROR_WRITE_ERROR_POSITION, F, 1117},
    {QVE_RESULT_ERROR_DELETE_FAILED_RANGE, F, 1117},
    {QVE_RESULT_ERROR_VOLUME_OBJECT, R, 0},
    {QVE_RESULT_ERROR_RESERVE_FILE_CREATION, R, 0},
    {QVE_RESULT_ERROR_ENTER_PRIVILEGED, R, 0},
    {QVE_RESULT_ERROR_MOUNT_INFORMATION, R, 0},
    {QVE_RESULT_ERROR_PRIVILEGE_REFUSED, F, 19},
    {QVE_RESULT_ERROR_VOLUME_QUERY, R, 0},
    {QVE_RESULT_ERROR_8800001E, F, 1117},
    {QVE_RESULT_ERROR_NO_CREATEFILE, F, 110},
    {QVE_RESULT_ERROR_NO_BUFFER, F, 1359},
    {QVE_RESULT_ERROR_OPEN_STREAM, F, 82},
    {QVE_RESULT_ERROR_PARAMETERS, F, 87},
    {QVE_RESULT_ERROR_OBJECT_TYPE, F, 1117},
    {QVE_RESULT_ERROR_OPEN_MISSING, F, 1117},
    {QVE_RESULT_ERROR_CREATE_EXISTING, F, 1117},
    {QVE_RESULT_ERROR_NOT_LAST_FILE, F, 1117},
    {QVE_RESULT_ERROR_PARITY, F, 1117},
};

}  // namespace

// A code without a row still gets a rule, so callers need no case for unknown codes.
Win32Rule win32RuleOf(std::uint32_t code) {
  for (const Row& r : kTable)
    if (r.code == code) return {r.source, r.win32};
  return {Win32Source::Fixed, kWin32Default};
}

RecordedError RecordedError::capture(std::uint32_t code, std::uint32_t engine_result) {
  // A failure after an engine request whose drive command never reached
  // the drive is that outage, whatever step it failed.
  if (static_cast<int>(engine_result) == KEL_EOUTAGE) return {code, kel::kWin32Outage};
  const Win32Rule rule = win32RuleOf(code);
  std::uint32_t w = rule.win32;
  // The engine result is an errno-style int kept unsigned by the wrapper.
  if (rule.source == Win32Source::ErrorRecord)
    w = kel::Win32FromEngineResult(static_cast<int>(engine_result));
  // An error must not carry 0, which reads as success. QVE_RESULT_ERROR_DISC_FULL gives 112 from
  // its row; a derived 0 becomes kWin32Default.
  return {code, w != 0 ? w : kWin32Default};
}

}  // namespace AnnulusFileIOErrors

// Result codes of the writer and the Win32 errors answered for them.
#include "support/threads.h"
#include "AnnulusFileIO/ResultCodes.h"
#include "kel/errors.h"
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <thread>

using namespace AnnulusFileIOErrors;

namespace {

// The Win32 error answered for a code recorded on this thread.
std::uint32_t answered(std::uint32_t code, DWORD last_error = 0, std::uint32_t engine = 0) {
  SetLastError(last_error);
  return RecordedError::capture(code, engine).win32;
}

}  // namespace

TEST(ResultCodes, FixedColumn) {
  const struct {
    std::uint32_t code;
    std::uint32_t win32;
  } cases[] = {
      {0x81000005, 112}, {0x82000001, 87},   {0x82000005, 110},  {0x8200000C, 223},
      {0x8200000D, 29},  {0x82000015, 1117}, {0x82000016, 1117}, {0x82000017, 110},
      {0x82000019, 110}, {0x8200001D, 1117}, {0x8200001E, 1117}, {0x8200001F, 1117},
      {0x82000020, 110}, {0x82000021, 1117}, {0x82000022, 120},  {0x82000023, 112},
      {0x8200002A, 1117}, {0x82000033, 1117}, {0x82000034, 1117}, {0x82000035, 1117},
      {0x88000013, 19},  {0x8800001E, 1117}, {0x8B000001, 110},  {0x8B000002, 1359},
      {0x8B000003, 82},  {0x8B000005, 87},   {0x8B000007, 1117}, {0x8B00000A, 1117},
      {0x8B00000B, 1117}, {0x8B00000C, 1117}, {0xFFFFFFFD, 1117},
      // unlisted codes and 0
      {0, 1117},         {0x82000002, 1117}, {0x12345678, 1117}, {0x8B000004, 1117},
  };
  for (const auto& c : cases) {
    // A pending last error or engine result must not leak into fixed codes.
    EXPECT_EQ(answered(c.code, 5, 28), c.win32) << std::hex << c.code;
  }
}

// Every code whose Win32 error is not fixed takes it from the engine result
// of the request its own step failed on, through the one mapping of engine
// results, whatever the thread's last error holds (5 here): a drive fault
// (EIO) is the I/O device error, never access denied. Among them the codes
// of the volume object and its requests, the file size and information and
// the delete on close.
TEST(ResultCodes, ErrorRecordColumnMapsTheEngineResult) {
  const std::uint32_t codes[] = {0x8200001C, 0x82000026, 0x82000029, 0x8200002B, 0x8200002E,
                                 0x8200002F, 0x82000030, 0x82000032, 0x86000001, 0x86000014,
                                 0x88000011, 0x88000012, 0x8800001C};
  const struct {
    std::uint32_t engine;
    std::uint32_t win32;
  } rows[] = {
      {KEL_EIO, 1117},  // not in the table: the I/O device error
      {KEL_ENOSPC, 112}, {KEL_ENOENT, 2}, {KEL_EINVAL, 87}, {KEL_EROFS, 19}, {KEL_EPERM, 5},
      {0, 1117},  // no request failed the step
      {KEL_EOUTAGE, kel::kWin32Outage},
  };
  for (std::uint32_t code : codes)
    for (const auto& r : rows) EXPECT_EQ(answered(code, 5, r.engine), r.win32) << std::hex << code << " " << r.engine;
  // Recorded on a writer thread whose last error differs, read on another.
  RecordedError kept;
  kel_test::Thread writer([&] {
    SetLastError(112);
    kept = RecordedError::capture(0x82000029, KEL_EIO);
  });
  writer.join();
  EXPECT_EQ(kept.code, 0x82000029u);
  EXPECT_EQ(kept.win32, 1117u);
}

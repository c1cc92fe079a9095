#include "kel/errors.h"

#include "support/loop_fake_engine.h"

#include <gtest/gtest.h>

#include <set>

using looptest::engine;
using looptest::fakeOperations;

TEST(ErrorsMapping, EngineResultTableAndEverythingElseIs1117) {
  const std::pair<int, DWORD> table[] = {
      {0, 0},      {1, 5},      {2, 2},      {6, 110},   {7, 122},   {11, 554},  {12, 8},
      {13, 21},    {14, 13},    {57, 13},    {84, 13},   {16, 170},  {17, 80},   {19, 20},
      {20, 1359},  {21, 1359},  {22, 87},    {24, 4},    {25, 19},   {30, 19},   {27, 223},
      {28, 112},   {34, 9},     {36, 206},   {38, 1},    {56, 1},    {39, 145},  {61, 259},
      {95, 50},    {105, 1784}, {107, kel::kWin32Outage}, {110, 121},  {112, 1067}, {115, 997}, {123, 4300}, {125, 1223},
  };
  std::set<int> listed;
  for (const auto& [engine_result, win32] : table) {
    EXPECT_EQ(kel::Win32FromEngineResult(engine_result), win32) << engine_result;
    listed.insert(engine_result);
  }
  listed.insert(37);
  for (int r = -300; r <= 300; ++r)
    if (!listed.count(r)) {
      EXPECT_EQ(kel::Win32FromEngineResult(r), 1117u) << r;
    }
}

// A drive command that never reached the drive keeps its own code inside
// the library, an application-defined one (bit 29) that no system call
// returns, with an HRESULT of its own; the host is answered the I/O error
// for it. Every real Win32 code, ERROR_DEVICE_NOT_CONNECTED (1167) among
// them, maps and is answered as it is.
TEST(ErrorsMapping, AnOutageIsAnsweredAsTheIoErrorAndNothingElseIs) {
  EXPECT_EQ(kel::Win32FromEngineResult(KEL_EOUTAGE), kel::kWin32Outage);
  EXPECT_NE(kel::kWin32Outage & 0x20000000u, 0u) << "application-defined";
  const struct {
    DWORD code;
    std::uint32_t hr;
    DWORD answered;
    bool outage;
  } rows[] = {
      {kel::kWin32Outage, 0xA0000001u, 1117u, true},
      {1167u, 0x8007048Fu, 1167u, false},
      {2u, 0x80070002u, 2u, false},
      {5u, 0x80070005u, 5u, false},
      {21u, 0x80070015u, 21u, false},
      {109u, 0x8007006Du, 109u, false},
      {112u, 0x80070070u, 112u, false},
      {1117u, 0x8007045Du, 1117u, false},
      {1166u, 0x8007048Eu, 1166u, false},
      {1168u, 0x80070490u, 1168u, false},
  };
  for (const auto& r : rows) {
    const HRESULT hr = kel::HResultFromWin32Code(r.code);
    EXPECT_EQ(static_cast<std::uint32_t>(hr), r.hr) << r.code;
    EXPECT_EQ(kel::IsOutageHr(hr), r.outage) << r.code;
    EXPECT_EQ(kel::AnsweredWin32Code(r.code), r.answered) << r.code;
    EXPECT_EQ(kel::OrOutage(r.code, 82u), r.outage ? r.code : 82u) << r.code;
    EXPECT_EQ(kel::Win32CodeOfHr(hr), r.code) << r.code;
  }
  EXPECT_EQ(kel::AnsweredWin32Code(0), 0u);
  EXPECT_FALSE(kel::IsOutageHr(S_OK));
  // No code a system call returns shares the outage's HRESULT.
  const HRESULT outage = kel::HResultFromWin32Code(kel::kWin32Outage);
  for (std::uint32_t code = 1; code <= 0xFFFFu; ++code)
    if (kel::HResultFromWin32Code(code) == outage || kel::IsOutageHr(kel::HResultFromWin32Code(code))) {
      ADD_FAILURE() << "Win32 code " << code << " is taken for an outage";
      break;
    }
}

TEST(ErrorsMapping, Result37TakesTheThreadsLastError) {
  SetLastError(5);
  EXPECT_EQ(kel::Win32FromEngineResult(37), 5u);
  SetLastError(0);
  EXPECT_EQ(kel::Win32FromEngineResult(37), 0u);
}

TEST(ErrorsMapping, ReportLogsNonZeroCodesOnly) {
  engine().reset();
  const FileSystemOperations& ops = fakeOperations();
  EXPECT_EQ(kel::ReportEngineErrorThrough(&ops, 0, "src.cpp", 10), 0u);
  SetLastError(0);
  EXPECT_EQ(kel::ReportEngineErrorThrough(&ops, 37, "src.cpp", 11), 0u);
  EXPECT_TRUE(engine().log_texts.empty());

  EXPECT_EQ(kel::ReportEngineErrorThrough(&ops, 28, "src.cpp", 12), 112u);
  EXPECT_EQ(kel::ReportEngineErrorThrough(&ops, -5, "src.cpp", 13), 1117u);
  ASSERT_EQ(engine().log_texts.size(), 2u);
  EXPECT_EQ(engine().log_texts[0], u"KelInterface_Error=112");
  EXPECT_EQ(engine().log_texts[1], u"KelInterface_Error=1117");
  EXPECT_EQ(engine().log_levels[0], 4u);
  EXPECT_EQ(engine().log_functions[0], "src.cpp");
  // Without a table nothing is logged, but the code is still mapped.
  EXPECT_EQ(kel::ReportEngineErrorThrough(nullptr, 126, "src.cpp", 14), 1117u);
}

// The logged line names the code the host is answered: an outage's own
// code never reaches the host, it reads the I/O error it is answered; a
// host call's ERROR_DEVICE_NOT_CONNECTED is a code like any other.
TEST(ErrorsMapping, TheLoggedLineNamesTheAnsweredCode) {
  const struct {
    int engine_result;
    DWORD last_error;  // the thread's, for a host call's failure
    DWORD code;
    const char16_t* logged;
  } rows[] = {
      {KEL_EOUTAGE, 0, kel::kWin32Outage, u"KelInterface_Error=1117"},
      {KEL_EHOSTCALL, 1167, 1167, u"KelInterface_Error=1167"},
      {KEL_EIO, 0, 1117, u"KelInterface_Error=1117"},
  };
  for (const auto& r : rows) {
    engine().reset();
    SetLastError(r.last_error);
    EXPECT_EQ(kel::ReportEngineErrorThrough(&fakeOperations(), r.engine_result, "src.cpp", 19), r.code)
        << r.engine_result;
    ASSERT_EQ(engine().log_texts.size(), 1u) << r.engine_result;
    EXPECT_EQ(engine().log_texts[0], r.logged) << r.engine_result;
    EXPECT_EQ(engine().log_levels[0], 4u) << r.engine_result;
  }
  SetLastError(0);
}

// A write protection is said in words by the request that meets it: its
// code goes to the trace (information), every other code is an error.
TEST(ErrorsMapping, AWriteProtectionIsLoggedAsInformation) {
  engine().reset();
  const FileSystemOperations& ops = fakeOperations();
  EXPECT_EQ(kel::ReportEngineErrorThrough(&ops, 30, "src.cpp", 15), 19u);
  EXPECT_EQ(kel::ReportEngineErrorThrough(&ops, 28, "src.cpp", 16), 112u);
  ASSERT_EQ(engine().log_texts.size(), 2u);
  EXPECT_EQ(engine().log_texts[0], u"KelInterface_Error=19");
  EXPECT_EQ(engine().log_levels[0], 2u);
  EXPECT_EQ(engine().log_levels[1], 4u);
}

// A lookup whose caller answers "not there" itself sends that answer to the
// trace; every other failure of it is an error, as any engine result's.
TEST(ErrorsMapping, ALookupsNotThereIsLoggedAsInformationAlone) {
  const struct {
    int engine_result;
    DWORD code;
    unsigned level;
  } rows[] = {{KEL_ENOENT, 2u, 2u}, {KEL_EIO, 1117u, 4u}, {13, 21u, 4u}, {30, 19u, 2u}, {KEL_EOUTAGE, kel::kWin32Outage, 4u}};
  for (const auto& r : rows) {
    engine().reset();
    EXPECT_EQ(kel::ReportLookupThrough(&fakeOperations(), r.engine_result, "src.cpp", 17), r.code) << r.engine_result;
    ASSERT_EQ(engine().log_levels.size(), 1u) << r.engine_result;
    EXPECT_EQ(engine().log_levels[0], r.level) << r.engine_result;
  }
  engine().reset();
  EXPECT_EQ(kel::ReportLookupThrough(&fakeOperations(), 0, "src.cpp", 18), 0u);
  EXPECT_TRUE(engine().log_texts.empty());
}

TEST(ErrorsMapping, Win32CodeToHresult) {
  EXPECT_EQ(kel::HResultFromWin32Code(112), static_cast<HRESULT>(0x80070070u));
  EXPECT_LT(kel::HResultFromWin32Code(112), 0);
  EXPECT_EQ(kel::HResultFromWin32Code(0x12345), static_cast<HRESULT>(0x80072345u));
  // An application-defined code (bit 29) maps to a failure with the
  // customer bit, never onto a system code's HRESULT.
  EXPECT_EQ(kel::HResultFromWin32Code(0x20000001), static_cast<HRESULT>(0xA0000001u));
  EXPECT_EQ(kel::HResultFromWin32Code(0x2000048F), static_cast<HRESULT>(0xA000048Fu));
  EXPECT_EQ(kel::HResultFromWin32Code(0), 0);
  EXPECT_EQ(kel::HResultFromWin32Code(static_cast<HRESULT>(0x80004005u)),
            static_cast<HRESULT>(0x80004005u));
}

TEST(ErrorsMapping, DriveSdkResults) {
  const std::pair<std::uint64_t, std::uint32_t> table[] = {
      {0, 0},
      {0x8100000000000001ull, 0x8007054F},
      {0x8100000000000002ull, 0x800710D2},
      {0x8100000000000005ull, 0x80070057},
      {0x8100000000000006ull, 0x80070032},
      {0x8100000000000007ull, 0x80070032},
      {0x8200000000000002ull, 0x80070052},
      {0x8200000000000001ull, 0x8007045D},
      {0x8100000000000008ull, 0x8007045D},
      {0x8100000000000011ull, 0x8007045D},
      {0x8100000000000012ull, 0x8007045D},
      {0x8100000000000013ull, 0x8007045D},
      {0x0000000000010001ull, 0x8007045D},
      {1, 0x8007045D},
  };
  for (const auto& [sdk, hr] : table)
    EXPECT_EQ(static_cast<std::uint32_t>(kel::MapDriveSdkResult(sdk)), hr) << std::hex << sdk;
}

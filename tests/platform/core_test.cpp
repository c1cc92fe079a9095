/*
 * Tests the Windows-style calls of the platform layer: error codes, text conversion, clock,
 * synchronisation, time and processes. The timed tests get through long timeouts by installing a
 * ManualClock with ScopedClock: a second thread starts to wait, the test holds back until the
 * clock reports a waiter, and only then advances the time. That order is needed because time
 * advanced before the wait begins might not count towards its timeout.
 */
#include "support/threads.h"
#include "platform/codepage.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "support/settles.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

TEST(LastError, IsPerThread) {
  SetLastError(42);
  // Starts at 7 so that the expected 0 can only come from the new thread's own, untouched error
  // value.
  DWORD other = 7;
  kel_test::Thread t([&] { other = GetLastError(); SetLastError(99); });
  t.join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), 42u);
}

TEST(HResult, FromWin32) {
  // 1359 is 0x54F; joined with 0x80070000, the failure bit and the Win32 facility, it gives
  // 0x8007054F. Zero has to stay 0, or success would turn into a failure code.
  EXPECT_EQ(static_cast<DWORD>(HRESULT_FROM_WIN32(1359)), 0x8007054Fu);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), 0);
  EXPECT_EQ(HRESULT_CODE(HRESULT_FROM_WIN32(87)), 87u);
}

TEST(CodePage, NonBmpRoundTrip) {
  const std::string utf8 = "a\xF0\x9F\x98\x80z\xE6\x97\xA5";  // a, U+1F600, z, U+65E5
  std::u16string w = platform::utf8_to_utf16(utf8);
  // One unit each for a, z and U+65E5 and two for U+1F600. For the pair, 0x1F600 - 0x10000 =
  // 0xF600; its upper ten bits 0x3D give 0xD83D and its lower ten 0x200 give 0xDE00.
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[1], 0xD83D);
  EXPECT_EQ(w[2], 0xDE00);
  EXPECT_EQ(platform::utf16_to_utf8(w), utf8);
}

TEST(CodePage, RequiredSizeAndTerminator) {
  const char* s = "h\xC3\xA9llo";
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0), 6);  // with the NUL
  WCHAR buf[6];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, -1, buf, 6), 6);
  EXPECT_EQ(buf[1], 0xE9);
  EXPECT_EQ(buf[5], 0);
  // Too small a buffer gives 0 and an error, not a count of what fitted. The conversions back
  // below still read buf, so this call must not spoil the text already there.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, s, -1, buf, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  char out[8];
  // One more than the six units above, since U+00E9 takes two bytes in UTF-8.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, buf, -1, nullptr, 0), 7);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, buf, -1, out, 8), 7);
  EXPECT_STREQ(out, s);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, buf, -1, out, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(CodePage, InvalidInputReported) {
  struct Case { const char* bytes; int len; } cases[] = {
      {"\xC3", 1},              // truncated
      {"\xC0\xAF", 2},          // overlong
      {"\xED\xA0\x80", 3},      // encoded surrogate
      {"\xF4\x90\x80\x80", 4},  // beyond U+10FFFF
      {"\xFF", 1},
  };
  // Each sequence is tried twice: the strict flag refuses it, and without the flag it starts with
  // U+FFFD. How many units come out is left open, from one up to the four that fit.
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes, c.len, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    WCHAR w[4];
    int n = MultiByteToWideChar(CP_UTF8, 0, c.bytes, c.len, w, 4);
    ASSERT_GE(n, 1);
    EXPECT_EQ(w[0], 0xFFFD);
  }
  const WCHAR lone[] = {u'a', 0xD800, u'b'};
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 3, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  bool ok = true;
  // EF BF BD is U+FFFD in UTF-8. The literal is split because "b" is a hexadecimal digit and would
  // otherwise be read as part of the escape before it.
  EXPECT_EQ(platform::utf16_to_utf8(std::u16string_view(lone, 3), &ok), "a\xEF\xBF\xBD" "b");
  EXPECT_FALSE(ok);
  // Code page 1252 is refused even for plain ASCII text.
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Clock, EventTimesOutOnManualClockWithoutSleeping) {
  platform::ManualClock mc;
  platform::ScopedClock scoped(mc);
  platform::Event ev(true, false);
  // 12345 marks a wait that has not returned; it differs from both WAIT_OBJECT_0 and WAIT_TIMEOUT.
  std::atomic<DWORD> result{12345};
  kel_test::Thread t([&] { result = ev.wait(30000); });
  ASSERT_TRUE(kel_test::settles([&] { return mc.waiters() > 0; })) << "waited in vain for: mc.waiters() > 0";
  mc.advance(29999);
  // The waiter has seen the advanced time once it begins a wait after it.
  const std::uint64_t begun = mc.waits_begun();
  // Checking the result straight after the advance would prove nothing, as the waiter might not
  // have looked at the clock yet. A newly begun wait shows that it did and found 29999 of 30000 ms
  // too few.
  ASSERT_TRUE(kel_test::settles([&] { return mc.waits_begun() > begun || result.load() != 12345u; }));
  EXPECT_EQ(result.load(), 12345u);  // not yet
  mc.advance(1);
  t.join();
  EXPECT_EQ(result.load(), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Clock, EventSetWakesWaiterAndAutoResetConsumes) {
  platform::ManualClock mc;
  platform::ScopedClock scoped(mc);
  platform::Event ev(false, false);
  std::atomic<DWORD> result{12345};
  kel_test::Thread t([&] { result = ev.wait(5000); });
  ASSERT_TRUE(kel_test::settles([&] { return mc.waiters() > 0; })) << "waited in vain for: mc.waiters() > 0";
  ev.set();
  t.join();
  EXPECT_EQ(result.load(), static_cast<DWORD>(WAIT_OBJECT_0));
  // The successful wait used up the signal of the auto-reset event, so a second one times out; the
  // manual-reset event below stays set.
  EXPECT_FALSE(ev.is_set());
  EXPECT_EQ(ev.wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
  platform::Event manual(true, true);
  EXPECT_EQ(manual.wait(0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(manual.is_set());
}

TEST(Clock, SleepAndTickCountFollowManualClock) {
  platform::ManualClock mc(5000);
  platform::ScopedClock scoped(mc);
  EXPECT_EQ(GetTickCount64(), 5000u);
  std::atomic<bool> woke{false};
  kel_test::Thread t([&] { Sleep(60000); woke = true; });
  ASSERT_TRUE(kel_test::settles([&] { return mc.waiters() > 0; })) << "waited in vain for: mc.waiters() > 0";
  mc.advance(59000);
  const std::uint64_t begun = mc.waits_begun();
  ASSERT_TRUE(kel_test::settles([&] { return mc.waits_begun() > begun || woke.load(); }));
  EXPECT_FALSE(woke.load());
  mc.advance(1000);
  t.join();
  EXPECT_TRUE(woke.load());
  // 5000 at the start plus 59000 and 1000.
  EXPECT_EQ(GetTickCount64(), 65000u);
}

TEST(Sync, CriticalSectionIsRecursive) {
  platform::CriticalSection cs;
  cs.enter();
  EXPECT_TRUE(cs.try_enter());
  cs.leave();
  std::atomic<bool> got{true};
  // Must run on another thread, because the owner could enter again. The section was entered twice
  // and left once, so it is still held.
  kel_test::Thread t([&] { got = cs.try_enter(); if (got) cs.leave(); });
  t.join();
  EXPECT_FALSE(got.load());
  cs.leave();
}

TEST(Sync, ThreadExitCodeAndTimedWait) {
  platform::ManualClock mc;
  platform::ScopedClock scoped(mc);
  platform::Event go(true, false);
  platform::Thread th([&]() -> DWORD { go.wait(); return 77; });
  std::atomic<DWORD> w{0};
  kel_test::Thread waiter([&] { w = th.wait(1000); });
  ASSERT_TRUE(kel_test::settles([&] { return mc.waiters() > 0; })) << "waited in vain for: mc.waiters() > 0";
  mc.advance(1000);
  waiter.join();
  EXPECT_EQ(w.load(), static_cast<DWORD>(WAIT_TIMEOUT));
  go.set();
  // The wait that timed out did not end or detach the thread, so a later wait still gets its
  // result and exit code.
  EXPECT_EQ(th.wait(), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(th.exit_code(), 77u);
  EXPECT_NE(th.id(), 0u);
}

TEST(Time, SystemTimeIsAfter2020AndBiasIsSane) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // A FILETIME counts steps of 100 ns from 1601, ten million to the second; 1577836800 is the
  // start of 2020 in Unix seconds.
  EXPECT_GT(FileTimeToU64(ft), (kFileTimeUnixEpochSeconds + 1577836800ull) * 10000000ull);
  LONG bias = GetTimeZoneBiasMinutes();
  // The bias is UTC minus local time, so zones east of Greenwich are negative: -840 is UTC+14 and
  // 720 is UTC-12.
  EXPECT_GE(bias, -14 * 60);
  EXPECT_LE(bias, 12 * 60);
}

TEST(Process, SplitCommandLine) {
  // Quotes join words, a backslash before a quote makes the quote literal, and other backslashes
  // stay as they are. In the last argument two backslashes before the closing quote become one,
  // and the trailing space adds no empty argument.
  auto a = platform::split_command_line(R"(prog -p 12 "C:\dir with space\x" a\"b "c\\" )");
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0], "prog");
  EXPECT_EQ(a[3], R"(C:\dir with space\x)");
  EXPECT_EQ(a[4], "a\"b");
  EXPECT_EQ(a[5], "c\\");
}

TEST(Process, RunReportsExitCodeAndMissingProgram) {
  DWORD code = 0;
  // The quotes must keep "exit 3" together: given as two words, sh would run a bare exit and
  // return 0.
  ASSERT_TRUE(platform::run_process("sh -c \"exit 3\"", &code));
  EXPECT_EQ(code, 3u);
  EXPECT_FALSE(platform::run_process("/nonexistent/program-xyz", &code));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(GetCurrentProcessId(), 0u);
  EXPECT_NE(GetCurrentThreadId(), 0u);
}

// The ids are the kernel's ids of the calling process and thread: another
// thread has its own, and a child made by fork() has its own too, not its
// parent's.
TEST(Process, IdsAreTheKernelsIdsOfTheCallingProcessAndThread) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
  const DWORD mine = GetCurrentThreadId();
  EXPECT_EQ(mine, static_cast<DWORD>(::syscall(SYS_gettid)));
  EXPECT_EQ(GetCurrentThreadId(), mine);
  DWORD other = 0, other_kernel = 0;
  kel_test::Thread t([&] { other = GetCurrentThreadId(); other_kernel = static_cast<DWORD>(::syscall(SYS_gettid)); });
  t.join();
  EXPECT_EQ(other, other_kernel);
  EXPECT_NE(other, mine);
  // The ids were already asked for in the parent, so a value remembered there would be copied into
  // the child and show up as wrong.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit so that it neither goes on with the tests nor flushes output
  // buffers copied from its parent.
  if (child == 0)
    _exit(GetCurrentThreadId() == static_cast<DWORD>(::syscall(SYS_gettid)) &&
                  GetCurrentProcessId() == static_cast<DWORD>(::getpid())
              ? 0
              : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw its parent's process or thread id";
}

}  // namespace

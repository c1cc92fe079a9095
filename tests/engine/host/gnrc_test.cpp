/*
 * Tests the host library's generic helpers: strings and memory, time, atomics, semaphores, name
 * conversion and worker threads. The time tests install a ManualClock for their scope and move it
 * by hand, so they can expect exact values without waiting. The thread tests use promises, futures
 * and the thread's own mutex to reach a known state before they check it. Messages are read back
 * from the fake log, which is emptied before the calls that should write them.
 */
#include "support/settles.h"
#include "support/threads.h"
#include "kelhost/gnrc.h"
#include "kelhost/kern.h"

#include "platform/sync.h"
#include "support_fake_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

namespace {

TEST(Gnrc, StrLen) {
  EXPECT_EQ(strLenGnrc("abc", 10), 3u);
  // The second argument caps the count, so a longer string gives the cap and not its full length.
  EXPECT_EQ(strLenGnrc("abc", 2), 2u);
  EXPECT_EQ(strLenGnrc("abc", 3), 3u);
  EXPECT_EQ(strLenGnrc("", 10), 0u);
  EXPECT_EQ(strLenGnrc("abc", 0), 0u);
  EXPECT_EQ(strLenGnrc("a", 1), 1u);
}

TEST(Gnrc, MemoryHelpers) {
  char src[] = "12345", dst[6] = {};
  memCopyGnrc(src, dst, 6);  // source first
  EXPECT_STREQ(dst, "12345");
  EXPECT_EQ(memCompareGnrc("ab", "ab", 2), 0);
  EXPECT_LT(memCompareGnrc("aa", "ab", 2), 0);
  EXPECT_NE(getThreadIdGnrc(), 0u);
}

TEST(Gnrc, TimeRunsOnTheProcessClock) {
  platform::ManualClock clock(5000);
  platform::ScopedClock scoped(clock);
  timespec t0{}, t1{};
  ASSERT_EQ(getTimeGnrc(0, &t0), 0);
  EXPECT_EQ(t0.tv_nsec % 1000000, 0);  // millisecond resolution
  // 61.5 seconds changes both the seconds and the nanoseconds, so the two times are compared as
  // total milliseconds.
  clock.advance(61500);
  ASSERT_EQ(getTimeGnrc(0, &t1), 0);
  const long long ms0 = t0.tv_sec * 1000LL + t0.tv_nsec / 1000000;
  const long long ms1 = t1.tv_sec * 1000LL + t1.tv_nsec / 1000000;
  EXPECT_EQ(ms1 - ms0, 61500);
  EXPECT_GT(t0.tv_sec, 1700000000);  // real time, seconds since 1970

  std::uint64_t stored = 0;
  // 5000 + 61500 = 66500 ms, in nanoseconds. The value is both returned and stored.
  EXPECT_EQ(getTickNsGnrc(&stored), clock.now_ms() * 1000000ull);
  EXPECT_EQ(stored, clock.now_ms() * 1000000ull);

  std::uint64_t deadline = 0;
  clock_absolutetime_interval_to_deadline(250, &deadline);
  // The interval is added as it is: absolute time is already in nanoseconds, which is also why the
  // two conversions below change nothing.
  EXPECT_EQ(deadline, clock.now_ms() * 1000000ull + 250);
  std::uint64_t abs = 0;
  nanoseconds_to_absolutetime(77, &abs);
  EXPECT_EQ(abs, 77u);
  absolutetime_to_nanoseconds(88, &abs);
  EXPECT_EQ(abs, 88u);

  timespec n{};
  nanotime(&n);
  EXPECT_EQ(n.tv_sec, t1.tv_sec);
  clock_sec_t s = 0;
  // Starts at 1, which no whole-millisecond time can give, so a call that left it alone would fail
  // the check.
  clock_usec_t us = 1;
  clock_get_system_microtime(&s, &us);
  EXPECT_EQ(s, static_cast<clock_sec_t>(t1.tv_sec));
  EXPECT_EQ(us, static_cast<clock_usec_t>(t1.tv_nsec / 1000));
}

TEST(Gnrc, WallTimeIsTheInstalledClocksCalendar) {
  // Each clock installed in turn answers with its own calendar.
  struct Case {
    // Ticks and calendar are set independently. The first case must read 1700000000 s and
    // 123000000 ns, and after the 1500 ms step 1700000001 s and 623000000 ns.
    std::uint64_t start_ms, wall_ms;
  } cases[] = {{5000, 1700000000123ull}, {0, 2208988800000ull}, {1000000, 86400000ull}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wall_ms);
    platform::ManualClock clock(c.start_ms);
    clock.set_wall_ms(c.wall_ms);
    platform::ScopedClock scoped(clock);
    for (std::uint64_t step : {0ull, 1500ull}) {
      clock.advance(step);
      timespec t{};
      ASSERT_EQ(getTimeGnrc(0, &t), 0);
      const std::uint64_t want = clock.wall_ms();
      EXPECT_EQ(static_cast<std::uint64_t>(t.tv_sec), want / 1000);
      EXPECT_EQ(static_cast<std::uint64_t>(t.tv_nsec), want % 1000 * 1000000);
    }
    EXPECT_EQ(clock.wall_ms(), c.wall_ms + 1500);
  }
}

TEST(Gnrc, TickCountDoesNotWrapAt32Bits) {
  // Cut to 32 bits, this would read as 5 ms.
  platform::ManualClock clock(0x1'0000'0005ull);  // past 2^32 milliseconds
  platform::ScopedClock scoped(clock);
  EXPECT_EQ(getTickNsGnrc(nullptr), 0x1'0000'0005ull * 1000000ull);
}

TEST(Gnrc, TimeAfter2038KeepsItsSeconds) {
  static_assert(sizeof(timespec{}.tv_sec) == 8);
  platform::ManualClock clock(0);
  platform::ScopedClock scoped(clock);
  timespec now{};
  getTimeGnrc(0, &now);
  // Move the wall clock past 2038-01-19 (2^31 seconds).
  const std::uint64_t to_2040 = (2208988800ull - static_cast<std::uint64_t>(now.tv_sec)) * 1000;
  // A whole number of seconds is added, so the starting fraction carries over and the seconds can
  // be compared exactly.
  clock.advance(to_2040);
  timespec later{};
  ASSERT_EQ(getTimeGnrc(0, &later), 0);
  EXPECT_EQ(later.tv_sec, 2208988800);
}

TEST(Gnrc, OtherClockIsABadCommand) {
  // Cleared first so that the error code checked below must come from this call.
  SetLastError(0);
  timespec t{};
  EXPECT_EQ(getTimeGnrc(1, &t), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_COMMAND));
}

TEST(Gnrc, SleepCostsNoRealTime) {
  platform::ManualClock clock(1000);
  platform::ScopedClock scoped(clock);
  std::atomic<bool> woke{false};
  kel_test::Thread sleeper([&] {
    sleepGnrc(1);
    woke = true;
  });
  // The sleeper must be waiting on the clock before time moves; an advance made earlier would not
  // count towards its second.
  ASSERT_TRUE(kel_test::settles([&] { return clock.waiters() > 0; })) << "waited in vain for: clock.waiters() > 0";
  EXPECT_FALSE(woke.load());
  // One millisecond short of the full second; the next advance completes it.
  clock.advance(999);
  EXPECT_FALSE(woke.load());
  clock.advance(1);
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(Gnrc, Atomics) {
  volatile std::uint32_t c = 10;
  EXPECT_EQ(atomicIncGnrc(5, &c), 15u);
  // Returns the new value, and a negative step subtracts from the unsigned counter: 15 - 3 = 12.
  EXPECT_EQ(atomicIncGnrc(-3, &c), 12u);
  EXPECT_EQ(atomicInc32Gnrc(&c), 13u);
  EXPECT_EQ(atomicDec32Gnrc(&c), 12u);
  volatile std::uint64_t w = 7;
  EXPECT_FALSE(atomicCas64Gnrc(8, 9, &w));
  EXPECT_EQ(w, 7u);
  // The new value is 2^32, which would read as 0 if only the low 32 bits were stored.
  EXPECT_TRUE(atomicCas64Gnrc(7, 0x1'0000'0000ull, &w));
  EXPECT_EQ(w, 0x1'0000'0000ull);

  volatile std::uint32_t shared = 0;
  std::vector<kel_test::Thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) atomicIncGnrc(2, &shared);
    });
  for (auto& t : ts) t.join();
  // 4 threads x 10000 rounds x 2; a single lost update would leave the sum short.
  EXPECT_EQ(shared, 80000u);
}

TEST(Gnrc, Semaphores) {
  fakelog::reset();
  // Creating fails as not implemented, yet locking, unlocking and deleting a named semaphore
  // report success.
  EXPECT_EQ(semCreateGnrc("/x"), -1);
  EXPECT_TRUE(fakelog::contains("CONF{ERR_}"));
  EXPECT_TRUE(fakelog::contains("semCreateGnrc not implemented"));
  EXPECT_TRUE(semLockGnrc("/x"));
  EXPECT_TRUE(semUnlockGnrc("/x"));
  EXPECT_FALSE(semDeleteGnrc(nullptr));
  EXPECT_TRUE(fakelog::contains("semaphore Delete[Start] NG Invalid Parameter. filePath == NULL"));
  EXPECT_TRUE(semDeleteGnrc("/y"));
  EXPECT_TRUE(fakelog::contains("semaphore Delete[OK] filePath[/y]"));
}

TEST(Names, EncodeResults) {
  const std::uint16_t two[] = {u'a', 0x00E9};  // "aé" = 3 UTF-8 bytes
  std::uint8_t out[8];
  std::size_t n = 0;
  // The input length is in bytes, so 4 means two UTF-16 units. The length given back leaves out
  // the added terminator.
  ASSERT_EQ(utf8_encodestr(two, 4, out, &n, sizeof out, '/', 0), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "a\xc3\xa9");

  // Exactly full without a terminator: 7.
  const std::uint16_t ab[] = {u'a', u'b'};
  EXPECT_EQ(utf8_encodestr(ab, 4, out, &n, 2, '/', 0), 7);
  // Too small to hold the characters at all: 7 as well, not an illegal sequence.
  EXPECT_EQ(utf8_encodestr(two, 4, out, &n, 2, '/', 0), 7);
  // A lone surrogate is illegal.
  const std::uint16_t bad[] = {u'a', 0xD800};
  fakelog::reset();
  EXPECT_EQ(utf8_encodestr(bad, 4, out, &n, sizeof out, '/', 0), 84);
  EXPECT_TRUE(fakelog::contains("Illegal byte sequence"));
  // A terminator in the input is kept as the last byte.
  const std::uint16_t z[] = {u'q', 0};
  // The same two-byte buffer that was too small above is enough here, because the input brings its
  // own zero; that zero is counted in n.
  ASSERT_EQ(utf8_encodestr(z, 4, out, &n, 2, '/', 0), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(out[1], 0);
  // Empty input gives an empty terminated name.
  out[0] = 'x';
  EXPECT_EQ(utf8_encodestr(ab, 0, out, &n, 4, '/', 0), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(utf8_encodestr(nullptr, 4, out, &n, 4, '/', 0), 22);
  EXPECT_EQ(utf8_encodestr(ab, 4, out, nullptr, 4, '/', 0), 22);
}

TEST(Names, DecodeResults) {
  std::uint16_t out[8];
  std::size_t n = 0;
  const std::uint8_t s[] = {'x', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80};  // x é U+1F600
  ASSERT_EQ(utf8_decodestr(s, sizeof s, out, &n, sizeof out, '/', 0), 0);
  // The length is in bytes: 2 for x, 2 for the accented letter and 4 for the surrogate pair.
  EXPECT_EQ(n, 8u);  // four UTF-16 units
  EXPECT_EQ(out[0], u'x');
  EXPECT_EQ(out[1], 0x00E9);
  EXPECT_EQ(out[2], 0xD83D);
  EXPECT_EQ(out[3], 0xDE00);

  const std::uint8_t bad[] = {'a', 0xFF, 'b'};
  EXPECT_EQ(utf8_decodestr(bad, sizeof bad, out, &n, sizeof out, '/', 0), 84);
  // Four bytes hold only two of the four units, which gives 7 as in the encoder.
  EXPECT_EQ(utf8_decodestr(s, sizeof s, out, &n, 4, '/', 0), 7);
  EXPECT_EQ(utf8_decodestr(nullptr, 3, out, &n, 8, '/', 0), 22);
  EXPECT_EQ(utf8_decodestr(s, 0, out, &n, 8, '/', 0), 0);
  EXPECT_EQ(n, 0u);
}

TEST(Names, UtfConvertRoundTrip) {
  UtfConvert& c = UtfConvert::instance();
  EXPECT_EQ(&c, &UtfConvert::instance());
  EXPECT_EQ(c.toUTF8(u"dir/\u00e9\U0001F600"), "dir/\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(c.toUCS4("dir/\xc3\xa9\xf0\x9f\x98\x80"), u"dir/\u00e9\U0001F600");
  // The literal is split because "\xffb" would be read as one hex escape. The bad byte becomes
  // U+FFFD here, while utf8_decodestr refuses such input with 84.
  EXPECT_EQ(c.toUCS4("a\xff" "b"), u"a\uFFFDb");
  EXPECT_EQ(c.toUTF8(u""), "");
  fakelog::reset();
  EXPECT_EQ(c.toUTF8(nullptr), "");
  EXPECT_EQ(c.toUCS4(nullptr), u"");
  EXPECT_TRUE(fakelog::contains("Invalid argument"));
  const std::string long_text(5000, 'z');
  EXPECT_EQ(c.toUCS4(long_text.c_str()).size(), 5000u);
}

// ---- worker thread ----

struct Gate {
  std::promise<void> entered;
  std::shared_future<void> release;
  std::atomic<int> runs{0};
  // Starts at 99 so that the 0 expected at the end proves the body received and stored it.
  std::atomic<std::uint64_t> extra{99};
};

void gated_body(void* argument, std::uint64_t extra, ...) {
  Gate* g = static_cast<Gate*>(argument);
  g->extra = extra;
  // A promise can be set only once, so just the first run signals; a second set_value would throw.
  if (g->runs.fetch_add(1) == 0) g->entered.set_value();
  g->release.wait();
}

TEST(WorkerThread, StartsOnceAndJoins) {
  std::promise<void> release;
  Gate gate;
  gate.release = release.get_future().share();
  mdcudfsr_thread_t t = mdcudfsr_thread_create(gated_body, &gate);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->running, 0);
  EXPECT_EQ(mdcudfsr_thread_start(t), 0);
  std::future<void> entered = gate.entered.get_future();
  // Waits until the body is running and held at the gate, so the second start is sure to meet a
  // busy thread.
  kel_test::got(entered);
  EXPECT_EQ(mdcudfsr_thread_start(t), 1);  // already running
  // Must come before the destroy, which joins: with the gate still closed the body would never
  // return.
  release.set_value();
  EXPECT_EQ(mdcudfsr_thread_destroy(t), 1);  // joins
  EXPECT_EQ(gate.runs.load(), 1);
  EXPECT_EQ(gate.extra.load(), 0u);
}

std::atomic<int> g_quick_runs{0};
void quick_body(void*, std::uint64_t, ...) { g_quick_runs.fetch_add(1); }

TEST(WorkerThread, FinishedThreadCanRunAgainAndIsReaped) {
  // The counter is shared by the whole file, so it is set back before counting.
  g_quick_runs = 0;
  mdcudfsr_thread_t t = mdcudfsr_thread_create(quick_body, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(mdcudfsr_thread_start(t), 0);
  for (;;) {
    // Polls under the thread's own mutex until the first run is over; a start before that would
    // return 1, as in the test above.
    pthread_mutex_lock(&t->mutex);
    const int running = t->running;
    pthread_mutex_unlock(&t->mutex);
    if (running == 0) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(mdcudfsr_thread_start(t), 0);
  EXPECT_EQ(mdcudfsr_thread_destroy(t), 1);
  EXPECT_EQ(g_quick_runs.load(), 2);
}

TEST(WorkerThread, NullAndUnstarted) {
  EXPECT_EQ(mdcudfsr_thread_start(nullptr), 1);
  EXPECT_EQ(mdcudfsr_thread_destroy(nullptr), 1);
  mdcudfsr_thread_t t = mdcudfsr_thread_create(quick_body, nullptr);
  EXPECT_EQ(mdcudfsr_thread_destroy(t), 1);  // never started: nothing to join
}

}  // namespace

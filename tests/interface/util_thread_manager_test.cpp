/*
 * Checks the message queue and the thread of Util::ThreadManager. The queue tests call it directly
 * and use a second thread where a wait or a full queue should block; the thread tests run a
 * Worker, which is fed through the same queue and stopped with a null message. Timeouts run on a
 * ManualClock, which must show a waiter before it is advanced. What a helper thread writes to
 * plain variables is read only after it has been joined or waited for.
 */
#include "support/settles.h"
#include "support/threads.h"
#include "kel/util_thread_manager.h"

#include "support/thread_state.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Turns a number into a message pointer that is compared but never dereferenced. Zero would give
// the null message, which Worker takes as its order to stop.
void* msg(std::uintptr_t n) { return reinterpret_cast<void*>(n); }

void waitForClockWaiters(platform::ManualClock& clk, int n) {
  ASSERT_TRUE(kel_test::settles([&] { return clk.waiters() >= n; })) << "waited in vain for: clk.waiters() >= n";
}

TEST(ThreadManagerQueue, FirstInFirstOutAndPeekKeepsTheMessage) {
  Util::ThreadManager tm;
  void* m = nullptr;
  EXPECT_FALSE(tm.peekMessage(m));
  ASSERT_TRUE(tm.postThreadMessage(msg(1)));
  ASSERT_TRUE(tm.postThreadMessage(msg(2)));
  ASSERT_TRUE(tm.peekMessage(m));
  EXPECT_EQ(m, msg(1));
  ASSERT_TRUE(tm.waitPeekMessage(m, 0));
  EXPECT_EQ(m, msg(1));
  ASSERT_TRUE(tm.waitMessage(m, 0));
  EXPECT_EQ(m, msg(1));
  ASSERT_TRUE(tm.waitMessage(m, 0));
  EXPECT_EQ(m, msg(2));
  EXPECT_FALSE(tm.waitMessage(m, 0)) << "the queue is empty again";
  EXPECT_FALSE(tm.waitPeekMessage(m, 0));
}

TEST(ThreadManagerQueue, WaitWithTimeOutZeroOnEmptyQueueFailsAtOnce) {
  platform::ManualClock clk;  // a wait on it would never end by itself
  platform::ScopedClock scoped(clk);
  Util::ThreadManager tm;
  // The 99 is a marker: a failed wait must leave the caller's variable as it was.
  void* m = msg(99);
  EXPECT_FALSE(tm.waitMessage(m, 0));
  EXPECT_EQ(m, msg(99));
}

TEST(ThreadManagerQueue, WaitTimesOutOnTheProcessClockOrTakesAPostedMessage) {
  platform::ManualClock clk;
  platform::ScopedClock scoped(clk);
  Util::ThreadManager tm;
  std::atomic<int> result{-1};
  void* got = nullptr;
  kel_test::Thread consumer([&] { result = tm.waitMessage(got, 5000) ? 1 : 0; });
  waitForClockWaiters(clk, 1);
  clk.advance(4999);
  EXPECT_EQ(result.load(), -1);
  clk.advance(1);
  consumer.join();
  EXPECT_EQ(result.load(), 0);

  // The clock now stands still, so only the posted message can end this second wait; a result of 1
  // cannot come from the timeout.
  kel_test::Thread consumer2([&] { result = tm.waitMessage(got, 5000) ? 1 : 0; });
  waitForClockWaiters(clk, 1);
  tm.postThreadMessage(msg(7));
  consumer2.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(got, msg(7));
}

TEST(ThreadManagerQueue, QueueOfTwoBlocksTheThirdPostUntilOneIsTaken) {
  Util::ThreadManager tm;
  tm.setQueueMax(2);
  ASSERT_TRUE(tm.postThreadMessage(msg(1)));
  ASSERT_TRUE(tm.postThreadMessage(msg(2)));
  std::atomic<DWORD> tid{0};
  std::atomic<bool> posting{false}, posted{false};
  kel_test::Thread producer([&] {
    tid = GetCurrentThreadId();
    posting = true;
    tm.postThreadMessage(msg(3));
    posted = true;
  });
  // False means that the producer is blocked inside the post rather than merely slow to reach it,
  // because posting was set just before the call.
  EXPECT_FALSE(testsupport::DoneOrBlocked(tid, posting, [&] { return posted.load(); }))
      << "the third post waits for room";
  void* m = nullptr;
  ASSERT_TRUE(tm.peekMessage(m));
  EXPECT_EQ(m, msg(1)) << "the third message is not queued while the queue is full";
  ASSERT_TRUE(tm.waitMessage(m, 0));
  EXPECT_EQ(m, msg(1));
  producer.join();
  EXPECT_TRUE(posted.load());
  ASSERT_TRUE(tm.waitMessage(m, 0));
  EXPECT_EQ(m, msg(2));
  ASSERT_TRUE(tm.waitMessage(m, 0));
  EXPECT_EQ(m, msg(3));
}

TEST(ThreadManagerQueue, RaisingOrLiftingTheMaximumReleasesAWaitingProducer) {
  // Zero lifts the limit and 2 raises it. With one message queued under a maximum of 1, either
  // change makes room for the second, and the producer must wake although nothing was taken.
  for (const unsigned new_max : {0u, 2u}) {
    SCOPED_TRACE(new_max);
    Util::ThreadManager tm;
    tm.setQueueMax(1);
    ASSERT_TRUE(tm.postThreadMessage(msg(1)));
    std::atomic<DWORD> tid{0};
    std::atomic<bool> posting{false}, posted{false};
    kel_test::Thread producer([&] {
      tid = GetCurrentThreadId();
      posting = true;
      tm.postThreadMessage(msg(2));
      posted = true;
    });
    EXPECT_FALSE(testsupport::DoneOrBlocked(tid, posting, [&] { return posted.load(); }));
    tm.setQueueMax(new_max);
    producer.join();
    if (new_max == 0) tm.waitPostEnable();  // returns at once without a limit
    void* m = nullptr;
    ASSERT_TRUE(tm.waitMessage(m, 0));
    ASSERT_TRUE(tm.waitMessage(m, 0));
    EXPECT_EQ(m, msg(2));
  }
}

// A worker that handles messages until it takes a null message; the
// producers never see more than the maximum queued.
class Worker : public Util::ThreadManager {
 public:
  // The return value tells how the loop ended: 0 on a null message, 1 when the wait failed, 2 when
  // the message removed was not the one peeked at.
  unsigned threadFunction(void* argument) override {
    argument_ = argument;
    ranOn_ = GetCurrentThreadId();
    stack_t ss{};
    // With a null first argument sigaltstack changes nothing and only reports the calling thread's
    // alternate stack, so this has to run on the worker thread itself.
    hadSignalStack_ = sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE);
    for (;;) {
      void* m = nullptr;
      if (!waitPeekMessage(m, INFINITE)) return 1;
      // The null message has only been peeked at, so this return does not take it off the queue.
      if (m == nullptr) return 0;
      handled_.push_back(reinterpret_cast<std::uintptr_t>(m));
      // Removed only after handling: the message in work still counts.
      void* taken = nullptr;
      waitMessage(taken, 0);
      // Messages are taken from the front and this loop is the sole consumer, so the one removed
      // must be the one just handled.
      if (taken != m) return 2;
    }
  }
  void* argument_ = nullptr;
  std::atomic<DWORD> ranOn_{0};
  bool hadSignalStack_ = false;  // so that a stack overflow on it can be handled
  // Not guarded by a lock: the worker thread fills it, and the test reads it only after
  // waitForEndThread has succeeded.
  std::vector<std::uintptr_t> handled_;
};

TEST(ThreadManagerThread, WorkerHandlesEveryMessageInOrder) {
  Worker w;
  // Room for 2 against 200 messages from two producers makes the posts run into the limit, so
  // blocking and waking are exercised along with the order.
  w.setQueueMax(2);
  int arg = 0;
  ASSERT_TRUE(w.beginThread(nullptr, 0, &arg, 0));
  EXPECT_NE(w.threadId(), 0u);
  EXPECT_NE(w.threadId(), GetCurrentThreadId());
  kel_test::Thread second([&] {
    for (std::uintptr_t i = 1001; i <= 1100; ++i) w.postThreadMessage(msg(i));
  });
  for (std::uintptr_t i = 1; i <= 100; ++i) ASSERT_TRUE(w.postThreadMessage(msg(i)));
  second.join();
  // Posted only after both producers are done, so it stands behind all 200 messages; any earlier
  // and the worker would stop with messages left over.
  ASSERT_TRUE(w.postThreadMessage(nullptr));
  ASSERT_TRUE(w.waitForEndThread(INFINITE));
  EXPECT_EQ(w.argument_, &arg);
  EXPECT_EQ(w.ranOn_.load(), w.threadId());
  EXPECT_TRUE(w.hadSignalStack_);
  ASSERT_EQ(w.handled_.size(), 200u);
  // Each producer's messages keep their order.
  std::uintptr_t lastA = 0, lastB = 1000;
  for (auto v : w.handled_) {
    // Values above 1000 come from the second producer. The two streams may mix freely, so each is
    // checked only against its own last value.
    if (v > 1000) { EXPECT_GT(v, lastB); lastB = v; }
    else { EXPECT_GT(v, lastA); lastA = v; }
  }
}

TEST(ThreadManagerThread, WaitForEndTimesOutWhileTheThreadRuns) {
  platform::ManualClock clk;
  platform::ScopedClock scoped(clk);
  Worker w;
  ASSERT_TRUE(w.beginThread(nullptr, 256 * 1024, nullptr, 0));
  std::atomic<int> result{-1};
  kel_test::Thread waiter([&] { result = w.waitForEndThread(1000) ? 1 : 0; });
  waitForClockWaiters(clk, 1);
  clk.advance(1000);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  // The worker is still waiting on its empty queue; the wait that timed out has not ended it.
  EXPECT_FALSE(w.beginThread(nullptr, 0, nullptr, 0)) << "one thread at a time";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
  w.postThreadMessage(nullptr);
  EXPECT_TRUE(w.waitForEndThread(INFINITE));
  // Waiting again for a thread that has already ended succeeds at once, even with a timeout of 0.
  EXPECT_TRUE(w.waitForEndThread(0));
  // After the end a new thread may be started.
  ASSERT_TRUE(w.beginThread(nullptr, 0, nullptr, 0));
  w.postThreadMessage(nullptr);
  EXPECT_TRUE(w.waitForEndThread(INFINITE));
}

TEST(ThreadManagerThread, RefusesWhatCannotBeDone) {
  Util::ThreadManager tm;
  EXPECT_FALSE(tm.waitForEndThread(0)) << "no thread was started";
  constexpr unsigned kCreateSuspended = 0x4;
  EXPECT_FALSE(tm.beginThread(nullptr, 0, nullptr, kCreateSuspended));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The refused call must leave no half-started thread behind, or the start below would fail as
  // busy.
  EXPECT_FALSE(tm.hasThread());
  // The base body returns at once.
  ASSERT_TRUE(tm.beginThread(nullptr, 0, nullptr, Util::ThreadManager::kStackSizeIsReservation));
  EXPECT_TRUE(tm.waitForEndThread(INFINITE));
}

}  // namespace

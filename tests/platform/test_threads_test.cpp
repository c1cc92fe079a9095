// The tests' own bounded joins: a thread or call that never ends fails the
// test at once, naming the test and where it was awaited, instead of hanging.
#include "support/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

TEST(TestThreads, AJoinOfAThreadThatEndsReturnsAfterItsWork) {
  int ran = 0;
  kel_test::Thread t([&](int n) { ran = n; }, 7);
  t.join();
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(7, ran);
  std::future<int> f = std::async(std::launch::async, [] { return 5; });
  EXPECT_EQ(5, kel_test::got(f));
}

TEST(TestThreadsDeathTest, AJoinThatWaitsPastItsBoundEndsTheTestNamingTheJoin) {
  // The thread waits for a promise nobody keeps: it never ends, and a bound
  // of no time at all runs out at the first look.
  EXPECT_EXIT(
      {
        std::promise<void> never;
        std::shared_future<void> f = never.get_future().share();
        kel_test::Thread t([f] { f.wait(); });
        t.join(std::chrono::seconds(0));
      },
      ::testing::ExitedWithCode(1),
      "TestThreadsDeathTest.AJoinThatWaitsPastItsBoundEndsTheTestNamingTheJoin: .*test_threads_test.cpp:[0-9]+: "
      "the thread or call awaited here did not end within 0 s");
  EXPECT_EXIT(
      {
        std::promise<int> never;
        std::future<int> f = never.get_future();
        kel_test::got(f, std::chrono::seconds(0));
      },
      ::testing::ExitedWithCode(1), "test_threads_test.cpp:[0-9]+: the thread or call awaited here");
}

}  // namespace

// Node locks, locks of subtrees and of the whole tree, and the creation
// gate, from two and three threads on a manual clock.
#include "support/settles.h"
#include "support/threads.h"
#include "support.h"

#include "kelhost/gnrc.h"
#include "platform/sync.h"

#include <atomic>
#include <thread>

using namespace cache_test;

namespace {

// A manual clock that counts the deadlines waited for (a wait may return
// early and begin again with the same deadline).
class CountingClock final : public platform::Clock {
 public:
  std::uint64_t now_ms() override { return inner.now_ms(); }
  // Records the deadline before blocking. Only a change from the last deadline counts, so waits
  // until 100, 100 and 200 are counted as two.
  void wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::uint64_t deadline) override {
    {
      // The inner block ends this lock before the real wait; otherwise await_wait could not read
      // the list while a thread sleeps here.
      std::lock_guard<std::mutex> g(mu);
      if (deadlines.empty() || deadlines.back() != deadline) {
        deadlines.push_back(deadline);
        ++waits;
      }
    }
    inner.wait_until(lk, cv, deadline);
  }
  void sleep_ms(std::uint64_t ms) override { inner.sleep_ms(ms); }
  // Waits until the n-th wait (by its deadline) has begun and a thread is
  // blocked in it: advancing the clock then ends that wait and no other.
  void await_wait(int n) {
    // n counts from 1. The deadline is copied out under the mutex, and the inner clock is asked
    // only after the mutex is released.
    ASSERT_TRUE(kel_test::settles([&] {
      std::uint64_t deadline = 0;
      {
        std::lock_guard<std::mutex> g(mu);
        if (deadlines.size() < static_cast<std::size_t>(n)) return false;
        deadline = deadlines[n - 1];
      }
      return inner.waits_until(deadline);
    })) << "wait " << n << " never began";
  }
  platform::ManualClock inner;
  std::atomic<int> waits{0};
  // Guards deadlines. The counter waits is atomic because tests read it without this mutex.
  std::mutex mu;
  std::vector<std::uint64_t> deadlines;
};

class Locks : public ::testing::Test {
 protected:
  // The order of these members matters: scope refers to clock, and v is destroyed before both, so
  // the clock outlasts whatever uses it.
  CountingClock clock;
  platform::ScopedClock scope{clock};
  Volume v;
};

// Reads the fields without a lock, so call it only when no other thread is using the node, for
// example after a join.
bool held_by_nobody(mdcudfsr_cache_node* n) { return n->lock_owner == 0 && n->lock_count == 0; }

}  // namespace

TEST_F(Locks, OwnerLocksThreeTimesAndMustUnlockThreeTimes) {
  mdcudfsr_cache_node* n = v.make(v.root, "f");
  // The lock is reentrant: the owner is not blocked by itself, and each further lock raises the
  // count.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, mdcudfsr_cache_lock_node(n, MDCUDFSR_WAIT_FOREVER));
  EXPECT_EQ(3, n->lock_count);
  std::atomic<bool> got{false};
  kel_test::Thread other([&] {
    EXPECT_EQ(0, mdcudfsr_cache_lock_node(n, MDCUDFSR_WAIT_FOREVER));
    got = true;
    mdcudfsr_cache_unlock_node(n);
  });
  // Only once the other thread is really blocked does the later check that it has got nothing mean
  // anything.
  clock.await_wait(1);
  mdcudfsr_cache_unlock_node(n);
  mdcudfsr_cache_unlock_node(n);
  EXPECT_FALSE(got.load());
  // Two of three unlocks leave a count of 1, which still keeps the other thread out.
  EXPECT_EQ(1, n->lock_count);
  mdcudfsr_cache_unlock_node(n);
  other.join();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(held_by_nobody(n));
}

TEST_F(Locks, BoundedLockTimesOutAfterItsMilliseconds) {
  mdcudfsr_cache_node* n = v.make(v.root, "f");
  ASSERT_EQ(0, mdcudfsr_cache_lock_node(n, MDCUDFSR_WAIT_FOREVER));
  std::atomic<int> result{-1};
  kel_test::Thread other([&] { result = mdcudfsr_cache_lock_node(n, 100); });
  clock.await_wait(1);
  // The two steps add up to exactly the 100 ms of the limit, and the join then needs the wait to
  // end at that point.
  clock.inner.advance(99);
  clock.inner.advance(1);
  other.join();
  EXPECT_EQ(MDCUDFSR_ETIMEDOUT, result.load());
  // The attempt that timed out has changed neither the count nor the owner.
  EXPECT_EQ(1, n->lock_count);
  EXPECT_EQ(getThreadIdGnrc(), n->lock_owner);
  mdcudfsr_cache_unlock_node(n);
}

TEST_F(Locks, EndlessLockWaitsAcrossSeveralThreeSecondWakeUps) {
  mdcudfsr_cache_node* n = v.make(v.root, "f");
  ASSERT_EQ(0, mdcudfsr_cache_lock_node(n, MDCUDFSR_WAIT_FOREVER));
  std::atomic<int> result{-1};
  kel_test::Thread other([&] {
    result = mdcudfsr_cache_lock_node(n, MDCUDFSR_WAIT_FOREVER);
    mdcudfsr_cache_unlock_node(n);
  });
  // Each round waits until the next wait has begun before it moves the clock, so no wake-up is
  // skipped. Every time-out is followed by a new wait with a later deadline, which is what the
  // counting clock numbers.
  for (int wake = 1; wake <= 3; ++wake) {
    clock.await_wait(wake);
    clock.inner.advance(3000);
  }
  clock.await_wait(4);  // still waiting after three time-outs
  EXPECT_EQ(-1, result.load());
  mdcudfsr_cache_unlock_node(n);
  other.join();
  EXPECT_EQ(0, result.load());
}

TEST_F(Locks, UnlockByAnotherThreadChangesNothing) {
  mdcudfsr_cache_node* n = v.make(v.root, "f");
  ASSERT_EQ(0, mdcudfsr_cache_lock_node(n, MDCUDFSR_WAIT_FOREVER));
  // The temporary thread is joined at once, so the reads below come after its unlock. A caller
  // that is not the owner gets 0, yet count and owner stay.
  kel_test::Thread([&] { EXPECT_EQ(0, mdcudfsr_cache_unlock_node(n)); }).join();
  EXPECT_EQ(1, n->lock_count);
  EXPECT_EQ(getThreadIdGnrc(), n->lock_owner);
  mdcudfsr_cache_unlock_node(n);
  EXPECT_TRUE(held_by_nobody(n));
  EXPECT_EQ(22, mdcudfsr_cache_unlock_node(nullptr));
}

TEST_F(Locks, FailedRecursiveLockLeavesNothingOfTheSubtreeLocked) {
  mdcudfsr_cache_node* d = v.make(v.root, "d", true);
  mdcudfsr_cache_node* c[3] = {v.make(d, "c1"), v.make(d, "c2"), v.make(d, "c3")};
  // One held child makes the recursive lock fail partway. Whatever it had taken by then must be
  // given back, and the held child must stay with its owner.
  ASSERT_EQ(0, mdcudfsr_cache_lock_node(c[2], MDCUDFSR_WAIT_FOREVER));
  std::atomic<int> result{-1};
  kel_test::Thread other([&] { result = mdcudfsr_cache_lock_node_recursive(d, 100); });
  clock.await_wait(1);
  clock.inner.advance(100);
  other.join();
  EXPECT_EQ(MDCUDFSR_ETIMEDOUT, result.load());
  EXPECT_TRUE(held_by_nobody(d));
  EXPECT_TRUE(held_by_nobody(c[0]));
  EXPECT_TRUE(held_by_nobody(c[1]));
  EXPECT_EQ(getThreadIdGnrc(), c[2]->lock_owner);
  mdcudfsr_cache_unlock_node(c[2]);

  // Whole again: the subtree is locked directory first and unlocked children first.
  ASSERT_EQ(0, mdcudfsr_cache_lock_node_recursive(d, 100));
  // A count of 1 on each node shows that the failed attempt left no extra count behind.
  for (mdcudfsr_cache_node* n : {d, c[0], c[1], c[2]}) EXPECT_EQ(1, n->lock_count);
  mdcudfsr_cache_unlock_node_recursive(d);
  for (mdcudfsr_cache_node* n : {d, c[0], c[1], c[2]}) EXPECT_TRUE(held_by_nobody(n));
}

TEST_F(Locks, NodeOfAnUnknownKindIsNeverBlocked) {
  mdcudfsr_cache_node* n = v.make(v.root, "f");
  n->kind = 0;
  // For a kind it does not know, the lock call returns 0 without recording an owner or a count, as
  // the last check shows.
  ASSERT_EQ(0, mdcudfsr_cache_lock_node(n, MDCUDFSR_WAIT_FOREVER));
  std::atomic<bool> done{false};
  std::atomic<int> result{-1};
  kel_test::Thread other([&] {
    result = mdcudfsr_cache_lock_node(n, 100);
    done = true;
  });
  // Ends as soon as the thread is done or is blocked on the clock, so either outcome is seen
  // without a fixed delay.
  ASSERT_TRUE(kel_test::settles([&] { return !(!done.load() && clock.inner.waiters() == 0); })) << "waited in vain for: !(!done.load() && clock.inner.waiters() == 0)";
  if (!done.load()) {
    ADD_FAILURE() << "a node of kind 0 blocked its locker";
    // Lets a blocked thread time out, so that the join below returns and the test reports a
    // failure instead of hanging.
    clock.inner.advance(100);
  }
  other.join();
  EXPECT_EQ(0, result.load());
  EXPECT_TRUE(held_by_nobody(n));
  // The real kind is put back before the volume is torn down.
  n->kind = MDCUDFSR_NODE_UDF;
}

TEST_F(Locks, LockOfAllNodesGivesUpAfterFiveAttemptsOrRetriesWithoutEnd) {
  mdcudfsr_cache_node* d = v.make(v.root, "d", true);
  mdcudfsr_cache_node* f = v.make(d, "f");
  ASSERT_EQ(0, mdcudfsr_cache_lock_node(f, MDCUDFSR_WAIT_FOREVER));
  std::atomic<int> result{-1};
  kel_test::Thread bounded([&] { result = mdcudfsr_cache_lock_all_nodes(&v.m, 500); });
  // The limit of 500 ms is spent as five attempts of 100 ms, each of them stuck on the held f.
  // After every failure the locks already taken are dropped.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    clock.await_wait(attempt);
    clock.inner.advance(100);
  }
  bounded.join();
  EXPECT_EQ(MDCUDFSR_ETIMEDOUT, result.load());
  EXPECT_EQ(5, clock.waits.load());
  EXPECT_TRUE(held_by_nobody(v.root));
  EXPECT_TRUE(held_by_nobody(d));

  kel_test::Thread endless([&] {
    result = mdcudfsr_cache_lock_all_nodes(&v.m, MDCUDFSR_WAIT_FOREVER);
    mdcudfsr_cache_unlock_all_nodes(&v.m);
  });
  // The clock still counts from the first half, so numbering goes on at 6. Seven more failures go
  // beyond the five at which the bounded call gave up.
  for (int attempt = 6; attempt <= 12; ++attempt) {
    clock.await_wait(attempt);
    clock.inner.advance(100);
  }
  clock.await_wait(13);
  // Unlocked while attempt 13 is waiting: the waiter is woken by the unlock, with no further move
  // of the clock.
  mdcudfsr_cache_unlock_node(f);
  endless.join();
  EXPECT_EQ(0, result.load());
  for (mdcudfsr_cache_node* n : {v.root, d, f}) EXPECT_TRUE(held_by_nobody(n));
}

TEST_F(Locks, CreationGateAdmitsOneHolder) {
  ASSERT_EQ(0, mdcudfsr_cache_lock_udf_obj_creation(&v.m, MDCUDFSR_WAIT_FOREVER));
  std::atomic<int> endless{-1}, bounded{-1};
  kel_test::Thread waiter([&] {
    endless = mdcudfsr_cache_lock_udf_obj_creation(&v.m, MDCUDFSR_WAIT_FOREVER);
  });
  clock.await_wait(1);
  kel_test::Thread impatient([&] { bounded = mdcudfsr_cache_lock_udf_obj_creation(&v.m, 100); });
  // Both threads must be blocked before the clock moves, or the 100 ms could pass before the
  // second wait has begun.
  ASSERT_TRUE(kel_test::settles([&] { return clock.inner.waiters() >= 2; })) << "waited in vain for: clock.inner.waiters() >= 2";
  clock.inner.advance(100);
  impatient.join();
  EXPECT_EQ(MDCUDFSR_ETIMEDOUT, bounded.load());
  // The time-out of one waiter must not let the other one in.
  EXPECT_EQ(-1, endless.load());
  mdcudfsr_cache_unlock_udf_obj_creation(&v.m);
  waiter.join();
  EXPECT_EQ(0, endless.load());
  EXPECT_EQ(1u, v.m.udf_obj_creation_flags & 1);
  // The gate was taken by the waiter's thread, which has ended, and is opened here by another:
  // unlike a node lock, it is not tied to a thread. Bit 0 of the flags is set while it is held.
  mdcudfsr_cache_unlock_udf_obj_creation(&v.m);
  EXPECT_EQ(0u, v.m.udf_obj_creation_flags);
}

// The in-process request channel: engine side against a scripted agent.
#include "support/threads.h"
#include "kelagent/mdc_channel.h"
#include "support/settles.h"
#include "kelvfs/mdcudfsr_mount.h"
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using kel_test::settles;

// Plays both ends of the request channel, the engine's send and wait as well as the agent's open,
// read, write and close, so that each step can be checked alone. A sent request waits in a queue,
// moves to the sent list when it is read whole, and leaves that list when its answer is written;
// the answer is then queued until its sender collects it. The channel is one process-wide object
// that has to be initialised, allocated and opened in that order, and closed before it can be
// allocated again. Tests of timeouts replace the clock and advance it by hand.
class ChannelTest : public ::testing::Test {
 protected:
  // Leaves the channel allocated but not open, so that each test decides when the agent arrives.
  void SetUp() override {
    mdcudfsr_metacache_init();
    ch = mdcudfsr_metacache_alloc(&mp);
    ASSERT_NE(ch, nullptr);
    mp.metacachedev = ch;
  }
  // A channel freed while still open keeps its agent attached and would refuse the next
  // allocation, so it is closed first.
  void TearDown() override {
    if (mdcudfsr_metacache_is_opened(ch)) mdcudfsr_metacache_close();
    mdcudfsr_metacache_free(ch);
  }

  // The caller owns the request until a send succeeds. After a refused send it has to be released
  // with mdcudfsr_metacache_free_req.
  mdc_req_t* make_req(std::uint32_t req_id, const std::vector<std::uint8_t>& payload) {
    mdc_req_t* r = mdcudfsr_metacache_alloc_req(ch, static_cast<std::int32_t>(payload.size()));
    r->hdr.req_id = req_id;
    if (!payload.empty()) std::memcpy(r->payload(), payload.data(), payload.size());
    return r;
  }

  // Writes an answer image for seq with an error and payload.
  std::uint64_t answer(std::uint32_t seq, std::uint32_t req_id, std::int32_t error,
                       const std::vector<std::uint8_t>& payload = {}) {
    // The image is what an agent would hand in: a 24-byte header directly followed by the payload.
    std::vector<std::uint8_t> img(sizeof(mdc_ans_header_t) + payload.size());
    mdc_ans_header_t h{seq, req_id, 0, static_cast<std::uint32_t>(payload.size()), error};
    std::memcpy(img.data(), &h, sizeof h);
    if (!payload.empty()) std::memcpy(img.data() + sizeof h, payload.data(), payload.size());
    // Returns the number of bytes taken, 24 plus the payload, or 0 when the image is refused.
    return mdcudfsr_metacache_write(img.data(), img.size());
  }

  mdcudfsr_mount mp;
  mdc_channel* ch = nullptr;
};

// The refused second allocation must leave the channel with its first mount.
TEST_F(ChannelTest, AllocationNamesTheChannelAndRefusesASecondAllocation) {
  EXPECT_STREQ(ch->name, "kelfsc0");
  EXPECT_EQ(ch->status, METACACHE_ALLOCATED);
  mdcudfsr_mount other;
  EXPECT_EQ(mdcudfsr_metacache_alloc(&other), nullptr);
  EXPECT_EQ(ch->mount, &mp);
}

// The second open gets 16 (EBUSY) and does not disturb the agent that is already attached.
TEST_F(ChannelTest, OpenSetsTheMountFlagAndASecondOpenIsBusy) {
  ASSERT_EQ(mdcudfsr_metacache_open(), 0);
  EXPECT_EQ(mp.cache_agent_opened, 1);
  EXPECT_EQ(ch->status, METACACHE_OPENED);
  EXPECT_EQ(mdcudfsr_metacache_is_opened(ch), 1u);
  EXPECT_NE(mdcudfsr_metacache_get_agent_pid(ch), 0);
  EXPECT_EQ(mdcudfsr_metacache_open(), 16);
  EXPECT_EQ(mdcudfsr_metacache_is_opened(ch), 1u);
}

// An agent may start before its mount has allocated the channel; its open then blocks until the
// allocation.
TEST(ChannelOpen, OpenBeforeAllocationWaitsForTheMount) {
  mdcudfsr_metacache_init();
  std::atomic<int> result{-1};
  kel_test::Thread agent([&] { result = mdcudfsr_metacache_open(); });
  // Waiting for the registered waiter makes sure that the allocation below meets a blocked open,
  // not a thread that has yet to begin.
  ASSERT_TRUE(settles([] { return mdcudfsr_metacache_open_waiters() == 1; }));
  EXPECT_EQ(result.load(), -1);  // cannot open before the mount allocated the channel
  mdcudfsr_mount mp;
  mdc_channel* ch = mdcudfsr_metacache_alloc(&mp);
  ASSERT_NE(ch, nullptr);
  agent.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(mp.cache_agent_opened, 1);
  EXPECT_EQ(mdcudfsr_metacache_close(), 0);
  mdcudfsr_metacache_free(ch);
}

// The allocation wakes both openers. The one that comes second has to look at the status again and
// give up with 16 instead of going back to sleep.
TEST(ChannelOpen, OfTwoOpenersWaitingForTheAllocationOneWinsTheOtherGets16) {
  mdcudfsr_metacache_init();
  std::atomic<int> results[2] = {-1, -1};
  std::vector<kel_test::Thread> openers;
  // Each lambda refers to its own array element, which outlives the threads.
  for (auto& r : results) openers.emplace_back([&r] { r = mdcudfsr_metacache_open(); });
  ASSERT_TRUE(settles([] { return mdcudfsr_metacache_open_waiters() == 2; }));
  mdcudfsr_mount mp;
  mdc_channel* ch = mdcudfsr_metacache_alloc(&mp);
  ASSERT_NE(ch, nullptr);
  // The loser ends without another allocation.
  const bool both = settles([&] { return results[0] != -1 && results[1] != -1; });
  EXPECT_TRUE(both) << "an opener is still waiting after the other one opened";
  // Without this a failing test would hang in the joins below instead of reporting its failure.
  if (!both) {  // release it: it waits for the next allocation
    mdcudfsr_metacache_close();
    mdcudfsr_metacache_free(ch);
    ch = mdcudfsr_metacache_alloc(&mp);
  }
  for (auto& t : openers) t.join();
  // Either thread may win, so the results are compared as a pair: the smaller is 0, the larger 16.
  EXPECT_EQ(std::min(results[0].load(), results[1].load()), 0);
  EXPECT_EQ(std::max(results[0].load(), results[1].load()), 16);
  EXPECT_EQ(mdcudfsr_metacache_open_waiters(), 0u);
  EXPECT_EQ(mdcudfsr_metacache_is_opened(ch), 1u);
  EXPECT_EQ(mp.cache_agent_opened, 1);
  EXPECT_EQ(mdcudfsr_metacache_close(), 0);
  mdcudfsr_metacache_free(ch);
}

// Cancelling ends the openers whose ticket was issued before it. One with a later ticket opens
// normally.
TEST(ChannelOpen, AStoppedOpenerGivesUpAndLeavesTheNextAllocationAlone) {
  mdcudfsr_metacache_init();
  // An agent thread of a mount that failed: it holds a ticket.
  const std::uint64_t ticket = mdcudfsr_metacache_issue_ticket();
  std::atomic<int> result{-1};
  kel_test::Thread agent([&] {
    // The ticket is issued outside the thread but held inside it, as it has to apply to the thread
    // that calls open.
    mdcudfsr_metacache_hold_ticket(ticket);
    result = mdcudfsr_metacache_open();
  });
  ASSERT_TRUE(settles([] { return mdcudfsr_metacache_open_waiters() == 1; }));
  mdcudfsr_metacache_cancel_openers();
  // Kept in a variable and checked after the join: the allocation below would release an opener
  // that had missed the cancel, so the join cannot hang.
  const bool ended = settles([&] { return result != -1; });
  mdcudfsr_mount mp;
  mdc_channel* ch = mdcudfsr_metacache_alloc(&mp);
  ASSERT_NE(ch, nullptr);
  agent.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(result.load(), 6);
  EXPECT_EQ(mdcudfsr_metacache_is_opened(ch), 0u);
  EXPECT_EQ(mp.cache_agent_opened, 0);
  // An opener started after the stop is not affected.
  kel_test::Thread later([&] {
    // Issued after the cancel, so it is not covered by it.
    mdcudfsr_metacache_hold_ticket(mdcudfsr_metacache_issue_ticket());
    result = mdcudfsr_metacache_open();
  });
  later.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(mdcudfsr_metacache_close(), 0);
  mdcudfsr_metacache_free(ch);
}

// An agent can outlast the mount that gave up on it. The channel may not go to a new mount until
// that agent has closed, or the agent would read the new mount's requests.
TEST_F(ChannelTest, AllocationWaitsUntilTheAgentOfATimedOutCloseHasGone) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  ASSERT_EQ(mdcudfsr_metacache_open(), 0);
  mdc_req_t* r = make_req(20, {});
  ASSERT_EQ(mdcudfsr_metacache_send_req(ch, r, nullptr), 0);
  std::uint8_t buf[32];
  // Reading the request empties the queue, which lets the marking below succeed although no answer
  // ever comes.
  ASSERT_EQ(mdcudfsr_metacache_read(buf, sizeof buf), 20u);  // taken, never answered
  // The unmount: will-free, the close times out, the channel is freed.
  ASSERT_EQ(mdcudfsr_metacache_mark_will_free(ch), 0);
  std::atomic<int> waited{-1};
  kel_test::Thread unmount([&] { waited = mdcudfsr_metacache_wait_close(ch, 5000); });
  // The clock may move only once the wait has begun, or the wait would start at the later time and
  // never run out.
  ASSERT_TRUE(settles([&] { return clock.waiters() == 1; }));
  clock.advance(5000);
  unmount.join();
  ASSERT_EQ(waited.load(), 138);
  // Frees the channel with its agent still attached; the status checks below depend on that.
  mdcudfsr_metacache_free(ch);

  // The next mount is refused while the old agent is attached.
  mdcudfsr_mount next;
  int err = 0;
  ASSERT_EQ(mdcudfsr_metacache_alloc(&next, &err), nullptr);
  EXPECT_EQ(err, 16);
  EXPECT_EQ(mdcudfsr_metacache_open(), 16);
  EXPECT_EQ(mdcudfsr_metacache_is_opened(ch), 1u);
  // The old agent finds its channel gone, and closes.
  EXPECT_EQ(mdcudfsr_metacache_read(buf, sizeof buf), 0u);
  ASSERT_EQ(mdcudfsr_metacache_close(), 0);
  ch = mdcudfsr_metacache_alloc(&next, &err);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(ch->mount, &next);
  // The unanswered request of the old mount does not carry over.
  EXPECT_TRUE(ch->sent_list.empty());
  ASSERT_EQ(mdcudfsr_metacache_open(), 0);
  EXPECT_EQ(next.cache_agent_opened, 1);
  EXPECT_EQ(mp.cache_agent_opened, 1);  // the old mount's flag is not touched again
}

// Shows the two-step read: the header tells the payload size, and a second read with enough room
// takes the request.
TEST_F(ChannelTest, SendReadWriteWaitRoundTripWithPartialHeaderRead) {
  ASSERT_EQ(mdcudfsr_metacache_open(), 0);
  mdc_req_t* r = make_req(20, {1, 2, 3, 4, 5});
  const std::uint32_t seq = r->hdr.seq_id;
  EXPECT_EQ(seq, 0u);
  ASSERT_EQ(mdcudfsr_metacache_send_req(ch, r, nullptr), 0);

  // A 20-byte read gets the header and leaves the request queued.
  std::uint8_t head[20];
  // The buffer holds only the 20-byte header, so this is a look at the request and not its
  // removal.
  ASSERT_EQ(mdcudfsr_metacache_read(head, sizeof head), 20u);
  mdc_req_header_t h;
  std::memcpy(&h, head, sizeof h);
  EXPECT_EQ(h.req_id, 20u);
  EXPECT_EQ(h.payload_size, 5u);
  EXPECT_EQ(std::int64_t{h.pid}, static_cast<std::int64_t>(GetCurrentProcessId()));  // a copy: the field is packed
  EXPECT_EQ(ch->req_queue.size(), 1u);
  std::uint8_t whole[25];
  // 20 bytes of header and 5 of payload; only this read moves the request to the sent list.
  ASSERT_EQ(mdcudfsr_metacache_read(whole, sizeof whole), 25u);
  EXPECT_EQ(ch->req_queue.size(), 0u);
  EXPECT_EQ(ch->sent_list.size(), 1u);
  EXPECT_EQ(whole[24], 5);

  // 24 bytes of header and 2 of payload.
  EXPECT_EQ(answer(seq, 20, 0, {9, 8}), 26u);
  EXPECT_TRUE(ch->sent_list.empty());
  mdc_ans_t* a = nullptr;
  ASSERT_EQ(mdcudfsr_metacache_wait_ans(ch, static_cast<std::int32_t>(seq), &a), 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->hdr.payload_size, 2u);
  EXPECT_EQ(a->payload()[0], 9);
  // Zero because no sender is waiting any more.
  EXPECT_EQ(mdcudfsr_metacache_busy_time(ch), 0u);
  mdcudfsr_metacache_free_ans(ch, a);
}

// Walks through the states: allocated refuses a request, open takes it, and will-free takes the
// stop request only.
TEST_F(ChannelTest, SendIsRefusedUnlessOpenAndWillFreeTakesOnlyTheStopRequest) {
  mdc_req_t* r = make_req(22, {0, 0, 0, 0});
  EXPECT_EQ(mdcudfsr_metacache_send_req(ch, r, nullptr), 6);  // allocated, not open
  mdcudfsr_metacache_free_req(ch, r);

  ASSERT_EQ(mdcudfsr_metacache_open(), 0);
  r = make_req(22, {0, 0, 0, 0});
  ASSERT_EQ(mdcudfsr_metacache_send_req(ch, r, nullptr), 0);
  // Refused with 16 while the request is still in the queue, and the channel stays open.
  EXPECT_EQ(mdcudfsr_metacache_mark_will_free(ch), 16);
  EXPECT_EQ(ch->status, METACACHE_OPENED);
  std::uint8_t buf[64];
  // The larger buffer does no harm: the result is the request's own 20 + 4 bytes.
  ASSERT_EQ(mdcudfsr_metacache_read(buf, sizeof buf), 24u);
  EXPECT_EQ(mdcudfsr_metacache_mark_will_free(ch), 0);
  EXPECT_EQ(ch->status, METACACHE_WILL_FREE);

  r = make_req(20, {});
  EXPECT_EQ(mdcudfsr_metacache_send_req(ch, r, nullptr), 6);
  mdcudfsr_metacache_free_req(ch, r);
  r = make_req(MDC_REQ_STOP, {});
  EXPECT_EQ(mdcudfsr_metacache_send_req(ch, r, nullptr), 0);
  // Closing in status 3 keeps it.
  EXPECT_EQ(mdcudfsr_metacache_close(), 0);
  EXPECT_EQ(ch->status, METACACHE_WILL_FREE);
  // The agent has already closed, so the wait ends at once.
  EXPECT_EQ(mdcudfsr_metacache_wait_close(ch, 5000), 0);
}

// The table of sent requests has 16 slots, so numbers 0 and 16 share slot 0. The older request
// must still be found through the list.
TEST_F(ChannelTest, AnswersOfRequestsSixteenApartAreBothMatched) {
  ASSERT_EQ(mdcudfsr_metacache_open(), 0);
  std::vector<std::uint32_t> seqs;
  for (int i = 0; i < 17; ++i) {
    mdc_req_t* r = make_req(20, {static_cast<std::uint8_t>(i)});
    seqs.push_back(r->hdr.seq_id);
    ASSERT_EQ(mdcudfsr_metacache_send_req(ch, r, nullptr), 0);
    std::uint8_t buf[32];
    ASSERT_EQ(mdcudfsr_metacache_read(buf, sizeof buf), 21u);
  }
  EXPECT_EQ(seqs[16], 16u);
  EXPECT_EQ(ch->sent_table[0]->hdr.seq_id, 16u);  // the newer one overwrote slot 0
  ASSERT_EQ(answer(16, 20, 0), 24u);               // through the table slot
  ASSERT_EQ(answer(0, 20, 0), 24u);                // through the sent-list walk
  // 17 were sent and 2 answered.
  EXPECT_EQ(ch->sent_list.size(), 15u);
  for (std::uint32_t s : {0u, 16u}) {
    mdc_ans_t* a = nullptr;
    ASSERT_EQ(mdcudfsr_metacache_wait_ans(ch, static_cast<std::int32_t>(s), &a), 0);
    EXPECT_EQ(a->hdr.seq_id, s);
    mdcudfsr_metacache_free_ans(ch, a);
  }
}

// The first image is one byte short of a header. The second claims 100 payload bytes but holds 4.
// Both are refused whole and leave no answer queued.
TEST_F(ChannelTest, ShortOrOverstatedAnswerImagesAreRefused) {
  ASSERT_EQ(mdcudfsr_metacache_open(), 0);
  std::uint8_t small[23] = {};
  EXPECT_EQ(mdcudfsr_metacache_write(small, sizeof small), 0u);
  // A header that claims more payload than the image holds is not read past
  // its end.
  std::vector<std::uint8_t> img(24 + 4, 0);
  mdc_ans_header_t h{0, 20, 0, 100, 0};
  std::memcpy(img.data(), &h, sizeof h);
  EXPECT_EQ(mdcudfsr_metacache_write(img.data(), img.size()), 0u);
  EXPECT_TRUE(ch->ans_queue.empty());
}

// A sender that gave up never collects its answer. Other senders passing through the queue drop
// answers older than 60 s, so such leftovers do not pile up.
TEST_F(ChannelTest, AbandonedAnswerIsDroppedByAnotherSendersWalk) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  ASSERT_EQ(mdcudfsr_metacache_open(), 0);
  ASSERT_EQ(answer(7, 20, 0), 24u);  // nobody waits for seq 7
  // One millisecond past the limit. The second answer is written after it and is therefore still
  // fresh.
  clock.advance(60001);
  ASSERT_EQ(answer(1, 20, 0), 24u);
  mdc_ans_t* a = nullptr;
  ASSERT_EQ(mdcudfsr_metacache_wait_ans(ch, 1, &a), 0);
  mdcudfsr_metacache_free_ans(ch, a);
  EXPECT_TRUE(ch->ans_queue.empty());  // seq 7 was older than 60 s and dropped
}

// The counterpart without the time passing: the answer for 7 must survive the walk that collects
// 1.
TEST_F(ChannelTest, AnswerWithinItsLifeStaysQueuedForItsSender) {
  ASSERT_EQ(mdcudfsr_metacache_open(), 0);
  ASSERT_EQ(answer(7, 20, 0), 24u);
  ASSERT_EQ(answer(1, 20, 0), 24u);
  mdc_ans_t* a = nullptr;
  ASSERT_EQ(mdcudfsr_metacache_wait_ans(ch, 1, &a), 0);
  mdcudfsr_metacache_free_ans(ch, a);
  ASSERT_EQ(ch->ans_queue.size(), 1u);
  ASSERT_EQ(mdcudfsr_metacache_wait_ans(ch, 7, &a), 0);
  mdcudfsr_metacache_free_ans(ch, a);
}

// A close by the agent has to release a sender whose answer can no longer come.
TEST_F(ChannelTest, CloseWithSenderWaitingEndsTheWaitWithSix) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  ASSERT_EQ(mdcudfsr_metacache_open(), 0);
  mdc_req_t* r = make_req(20, {});
  const auto seq = static_cast<std::int32_t>(r->hdr.seq_id);
  ASSERT_EQ(mdcudfsr_metacache_send_req(ch, r, nullptr), 0);
  std::atomic<int> result{-1};
  kel_test::Thread sender([&] {
    mdc_ans_t* a = nullptr;
    result = mdcudfsr_metacache_wait_ans(ch, seq, &a);
  });
  ASSERT_TRUE(kel_test::settles([&] { return clock.waiters() > 0; })) << "waited in vain for: clock.waiters() > 0";
  clock.advance(10);
  // The 10 ms come back as 10000000, so the busy time is in nanoseconds.
  EXPECT_EQ(mdcudfsr_metacache_busy_time(ch), 10000000u);  // a wait is in progress
  ASSERT_EQ(mdcudfsr_metacache_close(), 0);
  // Lets a timed wait run out too, so the sender looks at the status again.
  clock.advance(5000);
  sender.join();
  EXPECT_EQ(result.load(), 6);
  EXPECT_EQ(ch->status, METACACHE_ALLOCATED);
  // The request was never read, so the close has to clear it from the queue.
  EXPECT_TRUE(ch->req_queue.empty());
}

// Checks both sides of the limit: still waiting after 4999 ms, ended with 138 after one more.
TEST_F(ChannelTest, WaitCloseTimesOutOnTheClock) {
  platform::ManualClock clock;
  platform::ScopedClock scoped(clock);
  ASSERT_EQ(mdcudfsr_metacache_open(), 0);
  std::atomic<int> result{-1};
  kel_test::Thread waiter([&] { result = mdcudfsr_metacache_wait_close(ch, 5000); });
  ASSERT_TRUE(kel_test::settles([&] { return clock.waiters() > 0; })) << "waited in vain for: clock.waiters() > 0";
  clock.advance(4999);
  // A wait begun after the advance saw 4999 ms and still waits.
  const std::uint64_t begun = clock.waits_begun();
  ASSERT_TRUE(kel_test::settles([&] { return clock.waits_begun() > begun; }));
  EXPECT_EQ(result.load(), -1);
  clock.advance(1);
  waiter.join();
  EXPECT_EQ(result.load(), 138);
}

// The channel is allocated but no agent has opened it.
TEST_F(ChannelTest, CloseWhenNotOpenAnswersSix) {
  EXPECT_EQ(mdcudfsr_metacache_close(), 6);
}

// Numbering belongs to one allocation, so a new mount starts again at 0.
TEST_F(ChannelTest, SequenceIdsRestartAfterEveryAllocation) {
  mdc_req_t* a = make_req(20, {});
  mdc_req_t* b = make_req(20, {});
  EXPECT_EQ(b->hdr.seq_id, a->hdr.seq_id + 1);
  // These requests were never sent, so they are still the test's to release, and that before their
  // channel is freed.
  mdcudfsr_metacache_free_req(ch, a);
  mdcudfsr_metacache_free_req(ch, b);
  mdcudfsr_metacache_free(ch);
  ch = mdcudfsr_metacache_alloc(&mp);
  ASSERT_NE(ch, nullptr);
  mdc_req_t* c = make_req(20, {});
  EXPECT_EQ(c->hdr.seq_id, 0u);
  mdcudfsr_metacache_free_req(ch, c);
}

// Unlike the metacache channel, this one does not wait for its allocation: the open returns 0 at
// once and attaches nothing.
TEST(VfamdevChannel, OpenDoesNotWaitAndRequestsFailWithoutAnAgent) {
  mdcudfsr_vfamdev_init();
  EXPECT_EQ(mdcudfsr_vfamdev_open(), 0);  // not allocated: returns without opening
  mdcudfsr_mount mp;
  mdc_channel* ch = mdcudfsr_vfamdev_alloc(&mp);
  ASSERT_NE(ch, nullptr);
  EXPECT_STREQ(ch->name, "pxowo0");
  EXPECT_EQ(mdcudfsr_vfamdev_is_opened(ch), 0u);
  mdc_req_t* r = mdcudfsr_vfamdev_alloc_req(ch, 8);
  // Refused because no agent is attached, so the request stays with the test and is released by
  // it.
  EXPECT_EQ(mdcudfsr_vfamdev_send_req(ch, r, nullptr), 6);
  mdcudfsr_vfamdev_free_req(ch, r);
  // Marking and waiting both succeed on a channel that was never opened, so a mount without this
  // agent can still shut down.
  EXPECT_EQ(mdcudfsr_vfamdev_mark_will_free(ch), 0);
  EXPECT_EQ(mdcudfsr_vfamdev_wait_close(ch, 5000), 0);
  mdcudfsr_vfamdev_free(ch);
}

}  // namespace

// The low-level user-data writer over the scripted operation table: its
// thread and queue, the parity split, recovery from a failed sync, the
// widening to recording units, allocation, read-back, end of file and close.
#include "support/settles.h"
#include "support/threads.h"
#include "AnnulusFileIO/ResultCodes.h"
#include "AnnulusFileIO/UserDataFileIOImpl.h"
#include "LumoQVE/UserDataFileIO.h"
#include "kel/errors.h"
#include "support/running_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

using AnnulusFileIO::BufferUserData;
using AnnulusFileIO::RUVOFile;
using AnnulusFileIO::UserDataFileIOImpl;
using namespace AnnulusFileIOErrors;

namespace {

// These tests drive the low-level user-data writer from buffer to engine calls and back. A test
// scripts the engine, sizes a ring, opens a writer on one body file and possibly a parity file,
// and hands buffers over with put(); the outcome is read from the result codes, the recorded
// calls, the stored file data and the ring, whose buffers must come back after success and failure
// alike. Mode 2 runs the work on the test's own thread, while mode 0 uses the writer's thread,
// which a Gate can stop at a chosen control code. Cases that run in a loop reset the engine and
// call SetUp() again.
constexpr unsigned kTrack = 0xC0107016;
constexpr unsigned kResource = 0xC0107041;
constexpr unsigned kPolicy = 0x40207051;
constexpr unsigned kSync = 0x20007030;
constexpr unsigned kDefects = 0x40047040;
constexpr unsigned kEnterExclusive = 0x20007042;
constexpr unsigned kExitExclusive = 0x20007043;
constexpr unsigned kStatfs = 0x40207063;
constexpr unsigned kPerformance = 0xC004706A;
constexpr unsigned kMarkDirty = 0x8004700E;
constexpr unsigned kDeleteAllocation = 0x8004706F;
// First free block of the scripted track. Block positions below are offsets from it; a built-in
// recording unit of 65536 bytes covers 32 blocks of 2048.
constexpr std::uint32_t kNwa = 0x100;

// Built-in parity settings (65536-byte recording units, 128 MiB stripes)
// and small ones (2048-byte units, 4096-byte stripes, 2048 bytes of parity).
constexpr kel::ParityConstants kBuiltIn{2064, 2048, 16, 1048576, 134217728, 32};
// Two data symbols of 2048 bytes make the 4096-byte stripe and one more symbol is its parity, so
// the expected parity is the XOR of the stripe's two halves.
constexpr kel::ParityConstants kSmall{3, 2, 1, 2048, 4096, 1};

// A byte depends on its index and the seed but not on n, so a shorter pattern is a prefix of a
// longer one with the same seed. The i / 251 term breaks the period of 256 that i * 7 alone would
// have, so that data moved by 256 bytes does not compare equal.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed * 13 + i / 251) & 0xFF);
  return s;
}

// Holds the first caller of one control code until released.
class Gate {
 public:
  // Installs a hook that runs on whichever thread sends a control code, and blocks that thread the
  // first time the chosen code comes.
  void arm(unsigned code) {
    looptest::engine().fsctl_hook = [this, code](unsigned c) {
      // The code is compared first, so other codes do not use up the single hold. The exchange
      // lets later requests with the same code pass.
      if (c != code || used_.exchange(true)) return;
      std::unique_lock<std::mutex> lk(m_);
      held_ = true;
      cv_.notify_all();
      // The predicate makes the order harmless: if open() came first, the caller passes without
      // sleeping.
      cv_.wait(lk, [this] { return open_; });
    };
  }
  // Returns when the other thread is known to be inside the held request, which makes the steps
  // after it deterministic.
  void waitHeld() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return held_; });
  }
  // The gate stays open for good; it cannot be closed again.
  void open() {
    std::lock_guard<std::mutex> lk(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Atomic because the hook tests it before it takes the mutex; held_ and open_ change only under
  // the mutex.
  std::atomic<bool> used_{false};
  bool held_ = false;
  bool open_ = false;
};

// Fixture for a writer on four discs with ample room and resources, old write, built-in parity
// constants and a ring of six buffers that have no size yet.
class Writer : public writertest::RunningInterface {
 protected:
  // Also called from inside looping tests after an engine reset, so it has to restore the scripts,
  // constants and ring that a former case changed. The base comes first because it clears the
  // engine.
  void SetUp() override {
    RunningInterface::SetUp();
    RuvoCtrlVolume::resetForTesting();
    RuvoCtrlVolume::setRMediaForTesting(false);
    kel::WriterParityConstants() = kBuiltIn;
    // Makes the scripted engine keep file contents, which fileData() and the read-back tests rely
    // on.
    engine().file_store = true;
    engine().fsctl_out[kTrack] = bytes(MDCFS_VOLUME_TRACK_INFORMATION{4, 0, kNwa, 0x800000});
    engine().fsctl_out[kResource] = bytes(MDCFS_TRACK_WRITE_RESOURCE_INFORMATION{0, 0x20, 0x1000, 0x1000});
    engine().fsctl_out[kDefects] = bytes(std::uint32_t{0});
    engine().fsctl_out[kStatfs] = bytes(MDCFS_STATFS_SIZEINFO{2048, 0, 0x800000, 0x700000, 0});
    writeMode(false);
    // A new ring on each call, so sizeRing() has to follow a repeated SetUp().
    ring_ = std::make_unique<LumoQVE::WriterRingBuffer>(6);
  }
  // The hook is dropped first because it refers to a test's local Gate. Constants and settings are
  // static and would reach the next test.
  void TearDown() override {
    engine().fsctl_hook = nullptr;
    kel::WriterParityConstants() = kBuiltIn;
    RuvoCtrlVolume::resetForTesting();
    RunningInterface::TearDown();
  }
  // New write: an error-reporting window of four 32768-block reservations.
  void writeMode(bool new_write) {
    // Clears the static settings first, so a test's own settings, such as a retry count or flush
    // policy, must be made after this call.
    RuvoCtrlVolume::resetForTesting();
    // The reset also loses the kind of medium, so it is put back from the fixture's copy.
    RuvoCtrlVolume::setRMediaForTesting(r_media_);
    MDCFS_WRITE_POLICY_INFORMATION p{0, 66048, 512, 1024, 1024, 128, 32768, new_write ? 4u * 32768u : 0u};
    engine().fsctl_out[kPolicy] = bytes(p);
    RuvoCtrlVolume v(u"");
    ASSERT_EQ(v.setWritePolictInformation(), 0u);
    ASSERT_EQ(RuvoCtrlVolume::getNewWrite(), new_write);
  }
  // Stored as well as applied, because writeMode() resets the settings and needs the value again.
  void rMedia(bool r) {
    r_media_ = r;
    RuvoCtrlVolume::setRMediaForTesting(r);
  }
  // A writer bound to "/d/f" (and "/d/f#p" with parity); mode 2 writes on
  // the caller's thread.
  std::unique_ptr<UserDataFileIOImpl> open(bool parity, std::uint32_t mode = 0, std::uint64_t buffer = 1 << 20) {
    // The writer is set up before it gets its files. The body file is also kept in the fixture so
    // that tests can change its append status, disc spanning or flush wishes after opening.
    auto w = std::make_unique<UserDataFileIOImpl>(u"", mode, nullptr);
    EXPECT_EQ(w->setup(buffer), 0u);
    body_ = std::make_shared<RUVOFile>();
    EXPECT_TRUE(body_->createFile(u"/d/f", 0x40000000, 0, nullptr, 2, 0x80, nullptr));
    std::shared_ptr<RUVOFile> p;
    if (parity) {
      p = std::make_shared<RUVOFile>();
      EXPECT_TRUE(p->createFile(u"/d/f#p", 0x40000000, 0, nullptr, 2, 0x80, nullptr));
    }
    EXPECT_EQ(w->setFile(body_, p), 0u);
    return w;
  }
  // Hands data to the writer in the ring's current buffer.
  std::shared_ptr<BufferUserData> put(UserDataFileIOImpl& w, const std::string& data, bool last = false) {
    // May block while all buffers of the ring are with the writer. The data must fit in one
    // buffer, so sizeRing() has to allow for the largest piece.
    auto b = ring_->getCurrentBuffer();
    EXPECT_TRUE(b);
    if (!b) return nullptr;
    EXPECT_EQ(b->append(data.data(), data.size()), data.size());
    // Set before the buffer is handed over, since a writer thread may start on it at once and the
    // mark decides whether a partial stripe gets its parity.
    b->setWhenClose(last);
    ring_->handCurrentToWriter();
    // Zero means that the buffer was accepted, not that it was written. A failure while it is
    // handled shows in writeSynchronize() or lastError().
    EXPECT_EQ(w.write(b, ring_.get()), 0u);
    return b;
  }
  // Copies under the lock because the writer thread may be storing data. An unknown path gives an
  // empty string.
  std::string fileData(const std::string& path) {
    std::lock_guard<std::mutex> lk(engine().mu);
    return engine().files[path].data;
  }
  // Picks recorded calls by their beginning. Entries such as WriteData(0,4096) give offset and
  // length but not the file, so body and parity writes are told apart by order and size.
  std::vector<std::string> callsLike(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : engine().callsSnapshot())
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
  // A buffer that stays busy after the writer is done with it would in the end leave the producer
  // waiting, so success and failure tests both check this.
  bool ringAllFree() {
    for (int i = 0; i < ring_->count(); ++i)
      if (ring_->buffer(i)->isBusy()) return false;
    return true;
  }

  // Keeps its value when SetUp() is called again, so a looping test has to call rMedia() in each
  // round if its cases differ.
  bool r_media_ = false;
  std::unique_ptr<LumoQVE::WriterRingBuffer> ring_;
  std::shared_ptr<RUVOFile> body_;
  // An assertion in a helper leaves the helper alone, and the test goes on after a failure here.
  void sizeRing(std::uint64_t bytes) { ASSERT_EQ(ring_->sizeBuffers(bytes), 0u); }
};

}  // namespace

// ---------------------------------------------------------------- thread

TEST_F(Writer, ThirdWriteWaitsUntilTheFirstBufferIsHandled) {
  // One buffer is in work and one is queued, which fills the queue, so a third write has to wait
  // for the first to be done.
  sizeRing(65536);
  auto w = open(false);
  Gate gate;
  gate.arm(kDefects);  // the writer thread's first request of a buffer
  put(*w, pattern(65536, 1));
  gate.waitHeld();
  put(*w, pattern(65536, 2));  // queued behind the first: the queue is full
  std::atomic<int> handled_at_return{-1};
  // Needs a thread of its own, as its write blocks until the gate opens.
  kel_test::Thread producer([&] {
    put(*w, pattern(65536, 3));
    // Read straight after the third write returns: at least 1 shows that the first buffer had been
    // handled by then.
    handled_at_return = static_cast<int>(w->handledWrites());
  });
  // The gate must not open before the producer is really waiting, or the test would pass without
  // any wait having taken place.
  ASSERT_TRUE(kel_test::settles([&] { return w->isPosting(); })) << "waited in vain for: w->isPosting()";
  gate.open();
  producer.join();
  EXPECT_GE(handled_at_return.load(), 1) << "the third write returned before the first buffer was done";
  EXPECT_EQ(w->writeSynchronize(), 0u);
  EXPECT_TRUE(fileData("/d/f") == pattern(65536, 1) + pattern(65536, 2) + pattern(65536, 3));
  EXPECT_TRUE(ringAllFree());
}

TEST_F(Writer, FailingBufferStopsTheLaterOnesAndSynchronizeAnswersTheFirstCode) {
  sizeRing(65536);
  auto w = open(false);
  // The queued 5 is used up by the first buffer. The engine would accept the later ones, so their
  // absence from the recorded writes is the writer's own doing.
  engine().fsctl_results_next[kEnterExclusive] = {5};  // only the first buffer is refused
  put(*w, pattern(65536, 1));
  put(*w, pattern(65536, 2));
  put(*w, pattern(65536, 3));
  EXPECT_EQ(w->writeSynchronize(), QVE_RESULT_ERROR_30);
  EXPECT_TRUE(callsLike("WriteData").empty());
  EXPECT_TRUE(ringAllFree()) << "every buffer handed over comes back";
  // Closing repeats the first failure's code rather than reporting success for a file with missing
  // data.
  EXPECT_EQ(w->closeImpl(), QVE_RESULT_ERROR_30);
  EXPECT_TRUE(callsLike("WriteData").empty()) << "closing a failed writer writes nothing";
}

TEST_F(Writer, DestroyingTheWriterWritesTheQueuedBuffers) {
  sizeRing(65536);
  auto w = open(false);
  Gate gate;
  gate.arm(kDefects);
  put(*w, pattern(65536, 1));
  // Makes sure that the first buffer is in work, so the second is truly waiting in the queue when
  // destruction begins.
  gate.waitHeld();
  put(*w, pattern(65536, 2));
  // Destruction has to wait for the held buffer. On the test's own thread it would block before
  // the gate could be opened.
  kel_test::Thread destroyer([&] { w.reset(); });
  gate.open();
  destroyer.join();
  EXPECT_TRUE(fileData("/d/f") == pattern(65536, 1) + pattern(65536, 2));
}

// A ring that tells when its producer waits for a buffer.
class PublishingRing : public LumoQVE::WriterRingBuffer {
 public:
  using WriterRingBuffer::WriterRingBuffer;
  // Set by the producer's thread and polled by the test's, hence atomic.
  std::atomic<bool> waiting{false};

 protected:
  void beforeWait() override { waiting = true; }
};

// A ring with a single buffer forces the producer to wait while the writer has it. New write holds
// written buffers until a sync confirms them, so here the failure is what gives the buffer back
// and must wake the producer.
TEST_F(Writer, ProducerWaitingForABufferWakesWhenTheWriterFails) {
  writeMode(true);
  PublishingRing ring(1);
  ASSERT_EQ(ring.sizeBuffers(65536), 0u);
  auto w = open(false);
  Gate gate;
  gate.arm(kDefects);
  // A standing failure, unlike the queued ones: entering exclusive mode is refused as often as it
  // is tried.
  engine().fsctl_results[kEnterExclusive] = 5;
  auto b = ring.getCurrentBuffer();
  b->append(pattern(100, 1).data(), 100);
  ring.handCurrentToWriter();
  EXPECT_EQ(w->write(b, &ring), 0u);
  gate.waitHeld();
  // With its only buffer handed over, the ring makes this call wait. The test thread must stay
  // free to open the gate.
  kel_test::Thread producer([&] { ring.getCurrentBuffer(); });
  ASSERT_TRUE(kel_test::settles([&] { return ring.waiting.load(); })) << "waited in vain for: ring.waiting.load()";
  gate.open();  // the writer fails the only buffer
  producer.join();
  EXPECT_EQ(w->writeSynchronize(), QVE_RESULT_ERROR_30);
  EXPECT_FALSE(ring.buffer(0)->isBusy());
}

// ---------------------------------------------------------------- parity split

TEST_F(Writer, ParitySplitAtTheStripeEnd) {
  // A buffer is cut where a stripe ends, and parity is made when a stripe is complete or the
  // file's last buffer ends it early. With 8-byte stripes, 12 bytes become pieces of 8 and 4 with
  // one parity; the trailing 4 bytes wait for more data because the buffer is not the last.
  const struct {
    const char* what;
    std::size_t size;
    bool last;
    std::vector<std::uint64_t> pieces;
    std::size_t parities;
  } cases[] = {
      {"stripe ends inside the buffer", 12, false, {8, 4}, 1},
      {"stripe ends at the buffer's end", 8, false, {8}, 1},
      {"partial stripe of a middle buffer", 4, false, {4}, 0},
      {"partial stripe of the last buffer", 4, true, {4}, 1},
  };
  for (const auto& c : cases) {
    Util::CalcParity parity(3, 2, 4);  // 8-byte stripes, 4 bytes of parity
    auto b = std::make_shared<BufferUserData>(pattern(c.size, 5).data(), c.size);
    b->setWhenClose(c.last);
    // The message is run directly, without a writer or engine, so only the split and the parity
    // sums are under test.
    UserDataFileIOImpl::UserDataThreadMsgWrite m(b, &parity);
    m.run();
    EXPECT_EQ(m.bodyPieces(), c.pieces) << c.what;
    ASSERT_EQ(m.parityBuffers().size(), c.parities) << c.what;
    // Without parity there is no first parity buffer to look into.
    if (c.parities == 0) continue;
    const std::string d = pattern(c.size, 5);
    std::string expect(4, '\0');
    // Two 4-byte symbols XORed: parity byte 0 is d[0] ^ d[4]. The limit of 8 leaves out what
    // belongs to the second stripe, and a 4-byte partial stripe gives its own bytes as parity.
    for (std::size_t i = 0; i < std::min<std::size_t>(c.size, 8); ++i) expect[i % 4] ^= d[i];
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.parityBuffers()[0]->data()), 4), expect) << c.what;
  }
}

// A file's last, partial stripe takes the parity its bytes need, in whole
// symbols (the packed writer's size), not the parity of a whole stripe.
TEST_F(Writer, PartialLastStripeTakesTheParityOfItsBytes) {
  // Sizes are rounded up to 2-byte symbols for a partial stripe: 3 bytes take 4 bytes of parity. A
  // full 4-byte stripe takes all 8, so 9 bytes give 8, 8 and, for the single byte left over, 2.
  const struct {
    std::size_t size;
    std::vector<std::uint64_t> pieces;
    std::vector<std::size_t> parity_sizes;
  } cases[] = {
      {1, {1}, {2}},         // one byte: one symbol
      {3, {3}, {4}},         // three bytes: two symbols
      {4, {4}, {8}},         // a whole stripe
      {9, {4, 4, 1}, {8, 8, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Util::CalcParity parity(6, 2, 2);  // 2-byte symbols: 4-byte stripes, 8 bytes of parity
    const std::string d = pattern(c.size, 9);
    auto b = std::make_shared<BufferUserData>(d.data(), d.size());
    b->setWhenClose(true);
    UserDataFileIOImpl::UserDataThreadMsgWrite m(b, &parity);
    m.run();
    EXPECT_EQ(m.bodyPieces(), c.pieces);
    ASSERT_EQ(m.parityBuffers().size(), c.parity_sizes.size());
    // Start of the current stripe in the data; it moves on by each piece's length.
    std::size_t at = 0;
    for (std::size_t k = 0; k < c.parity_sizes.size(); ++k) {
      ASSERT_EQ(m.parityBuffers()[k]->used(), c.parity_sizes[k]) << k;
      std::string expect(c.parity_sizes[k], '\0');
      // A stripe has at most 4 bytes and the parity 8, so nothing overlaps and the expected parity
      // is the data followed by zeros. The last byte of the 9-byte case gives d[8] and one zero.
      for (std::size_t i = 0; i < c.pieces[k]; ++i) expect[i % 8] ^= d[at + i];
      EXPECT_EQ(std::string(reinterpret_cast<char*>(m.parityBuffers()[k]->data()), c.parity_sizes[k]), expect) << k;
      at += c.pieces[k];
    }
  }
}

// Through the engine: a 1000-byte file with 8 KiB of parity per 4 KiB
// stripe gets one 2048-byte block of parity; its stripe's data reach only
// the first parity symbol.
TEST_F(Writer, ShortFileWritesOneSymbolOfParity) {
  // Two data symbols and four parity symbols of 2048 bytes each. The 1000 bytes lie within the
  // first symbol, so one parity symbol is enough.
  kel::WriterParityConstants() = kel::ParityConstants{6, 2, 4, 8192, 4096, 1};
  sizeRing(8192);
  auto w = open(true, 2);
  const std::string data = pattern(1000, 4);
  // Marked as the last buffer; otherwise the partial stripe would wait for more data and get no
  // parity.
  put(*w, data, true);
  EXPECT_EQ(w->writeSynchronize(), 0u);
  std::string parity(2048, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) parity[i] ^= data[i];
  EXPECT_EQ(fileData("/d/f#p").size(), 2048u);
  EXPECT_TRUE(fileData("/d/f#p") == parity);
  // Only the data's own bytes are compared, since the write may be widened to the 2048-byte
  // recording unit.
  EXPECT_TRUE(fileData("/d/f").substr(0, 1000) == data);
}

TEST_F(Writer, BodyInTwoPiecesReachesTheEngineAsBodyParityBody) {
  kel::WriterParityConstants() = kSmall;
  sizeRing(8192);
  auto w = open(true, 2);
  // 6144 bytes are one whole stripe of 4096 and half of the next. The parity goes out between the
  // two body pieces, and the open second stripe gets none because the buffer is not the last.
  const std::string data = pattern(6144, 3);
  put(*w, data);
  EXPECT_EQ(w->writeSynchronize(), 0u);
  EXPECT_EQ(callsLike("WriteData"),
            (std::vector<std::string>{"WriteData(0,4096)", "WriteData(0,2048)", "WriteData(4096,2048)"}));
  std::string parity(2048, '\0');
  // Folds the first stripe's two 2048-byte symbols onto each other; the 2048 bytes after it do not
  // count.
  for (std::size_t i = 0; i < 4096; ++i) parity[i % 2048] ^= data[i];
  EXPECT_TRUE(fileData("/d/f#p") == parity);
  EXPECT_TRUE(fileData("/d/f") == data);
}

TEST_F(Writer, WithoutAParityFileTheBodyStaysWhole) {
  kel::WriterParityConstants() = kSmall;
  sizeRing(8192);
  auto w = open(false, 2);
  // The same 6144 bytes as above, and even marked as last, yet a single write: with no parity file
  // there is no stripe to cut at.
  put(*w, pattern(6144, 3), true);
  EXPECT_EQ(w->writeSynchronize(), 0u);
  EXPECT_EQ(callsLike("WriteData"), (std::vector<std::string>{"WriteData(0,6144)"}));
}

// ---------------------------------------------------------------- recovery

// Three unconfirmed buffers of one recording unit each, at blocks kNwa,
// kNwa + 32 and kNwa + 64, and a failed sync whose error block the engine
// reports.
TEST_F(Writer, FailedSyncRewritesFromTheControllerThatHoldsTheErrorBlock) {
  // The error block picks where rewriting starts. Block kNwa + 40 lies in the second buffer (32 to
  // 63), so the first counts as written and file block 32 onwards is freed. The last buffer ends
  // at block 95, so kNwa + 96 is in none of them and all three are written again from block 0.
  const struct {
    const char* what;
    std::uint32_t error_block;
    std::vector<std::string> rewrites;
    std::uint32_t deleted_from;
  } cases[] = {
      {"inside the second", kNwa + 40, {"WriteData(65536,65536)", "WriteData(131072,65536)"}, 32},
      {"at the end of the last", kNwa + 96, {"WriteData(0,65536)", "WriteData(65536,65536)", "WriteData(131072,65536)"}, 0},
      {"beyond the last", kNwa + 500, {"WriteData(0,65536)", "WriteData(65536,65536)", "WriteData(131072,65536)"}, 0},
  };
  for (const auto& c : cases) {
    engine().reset();
    SetUp();
    writeMode(true);
    sizeRing(65536);
    auto w = open(false, 2);
    std::string data;
    for (unsigned i = 0; i < 3; ++i) {
      data += pattern(65536, i);
      put(*w, pattern(65536, i));
    }
    ASSERT_EQ(w->writtenControllers().size(), 3u) << c.what;
    // Leaves only the rewrites in the record, not the first three writes.
    engine().calls.clear();
    // A single queued failure, so the sync after the rewrite succeeds and the call as a whole
    // returns 0.
    engine().fsctl_results_next[kSync] = {5};
    // The answer to this request is the block where the engine says the loss began.
    engine().fsctl_out[kPerformance] = bytes(c.error_block);
    EXPECT_EQ(w->syncWriteData(), 0u) << c.what;
    EXPECT_EQ(callsLike("WriteData"), c.rewrites) << c.what;
    std::vector<std::vector<std::uint8_t>> deletes;
    {
      std::lock_guard<std::mutex> lk(engine().mu);
      // Entries of the code and input lists belong together by index, so the lock is held across
      // the whole walk.
      for (std::size_t i = 0; i < engine().ioctl_codes.size(); ++i)
        if (engine().ioctl_codes[i] == kDeleteAllocation) deletes.push_back(engine().ioctl_in[i]);
    }
    ASSERT_EQ(deletes.size(), 1u) << c.what;
    // The range is freed from a block number inside the file, not on the disc: 32 stands for byte
    // 65536.
    EXPECT_EQ(deletes[0], bytes(c.deleted_from)) << c.what;
    // Three buffers of 65536 bytes, each counted once although some were written twice.
    EXPECT_EQ(w->committedWriteSize(), 196608) << c.what;
    EXPECT_TRUE(fileData("/d/f") == data) << c.what;
    EXPECT_TRUE(ringAllFree()) << c.what;
  }
}

// A loss the engine reports from before the first unconfirmed buffer
// reaches data no longer held (buffers released as confirmed, or blocks not
// the file's): nothing is written again and the sync fails, with the
// queues emptied and every buffer back in the ring.
TEST_F(Writer, ALossBeforeTheUnconfirmedBuffersFailsTheSync) {
  writeMode(true);
  sizeRing(65536);
  auto w = open(false, 2);
  for (unsigned i = 0; i < 3; ++i) put(*w, pattern(65536, i));
  ASSERT_EQ(w->writtenControllers().size(), 3u);
  engine().calls.clear();
  engine().fsctl_results_next[kSync] = {5};
  // One block before the first unconfirmed buffer is enough to make the loss unrecoverable.
  engine().fsctl_out[kPerformance] = bytes(kNwa - 1);
  EXPECT_EQ(w->syncWriteData(), QVE_RESULT_ERROR_SYNC_CACHE);
  EXPECT_TRUE(callsLike("WriteData").empty());
  EXPECT_TRUE(w->writtenControllers().empty() && w->waitingControllers().empty());
  EXPECT_TRUE(ringAllFree());
}

TEST_F(Writer, OneFailureMoreThanTheRetryCountEndsTheWrite) {
  const struct {
    // R media take the limit from the setting, 9 here, while other media stay at 3 although the
    // setting is the same.
    bool r_media;
    std::uint32_t limit;
  } cases[] = {{true, 9}, {false, 3}};
  for (const auto& c : cases) {
    engine().reset();
    SetUp();
    rMedia(c.r_media);
    writeMode(true);
    // Comes after writeMode(), which resets the settings.
    RuvoCtrlVolume::setMaxWriteRetryR(9);
    sizeRing(65536);
    auto w = open(false, 2);
    put(*w, pattern(65536, 1));
    engine().calls.clear();
    engine().fsctl_results[kSync] = 5;
    // Inside the only buffer, so each failed sync leads to one rewrite of it.
    engine().fsctl_out[kPerformance] = bytes(kNwa + 1);
    EXPECT_EQ(w->syncWriteData(), QVE_RESULT_ERROR_RETRY_OVER) << c.r_media;
    // The first write was cleared from the record, so this counts rewrites: with a limit of 3,
    // three are made and the next failed sync ends the write.
    EXPECT_EQ(callsLike("WriteData").size(), c.limit) << c.r_media;
    EXPECT_EQ(w->lastError(), QVE_RESULT_ERROR_RETRY_OVER);
    EXPECT_TRUE(w->writtenControllers().empty() && w->waitingControllers().empty());
    EXPECT_TRUE(ringAllFree());
  }
}

TEST_F(Writer, RecoveryWithNothingToRewriteIsAnErrorNotACrash) {
  writeMode(true);
  auto w = open(false, 2);
  // No buffer has been written, so both recovery calls find an empty queue and must answer with an
  // error. Freeing the allocation has nothing to do either, but counts as success.
  EXPECT_EQ(w->setRecoveryDataOnWaitQue(), QVE_RESULT_ERROR_PARITY);
  EXPECT_EQ(w->commonWriteErrorRecovery(), QVE_RESULT_ERROR_PARITY);
  EXPECT_EQ(w->deleteFileAllocation(), 0u);
}

// ---------------------------------------------------------------- the recorded failure

// A failure is recorded with the engine result of the step that failed: an
// outage an earlier step met, which the writer went past, does not make a
// later refusal of the drive an outage, and a refusal of the drive before
// does not hide the outage a later step meets.
TEST_F(Writer, AFailureIsRecordedWithTheResultOfTheStepThatFailed) {
  // In the first row both syncs give KEL_EIO, yet the outage met while freeing the range is
  // recorded. In the second the outage comes first, when exclusive mode is left after buffer one,
  // and the refused entry for buffer two is what must be recorded.
  const struct {
    const char* what;
    bool new_write;
    std::deque<int> exits, entries, syncs;
    int delete_result;
    std::uint32_t code;
    std::uint32_t win32;
  } cases[] = {
      {"the sync is refused, the cut of its failed range meets the outage", true, {}, {}, {KEL_EIO, KEL_EIO},
       KEL_EOUTAGE, QVE_RESULT_ERROR_DELETE_FAILED_RANGE, kel::kWin32Outage},
      {"the exclusive mode's exit met the outage, the next buffer's entry is refused", false, {KEL_EOUTAGE},
       {0, KEL_EIO}, {}, 0, QVE_RESULT_ERROR_30, kel::Win32FromEngineResult(KEL_EIO)},
  };
  for (const auto& c : cases) {
    engine().reset();
    SetUp();
    writeMode(c.new_write);
    sizeRing(65536);
    auto w = open(false, 2);
    // Old write uses exclusive mode while it handles a buffer, so these queues have to be filled
    // before the first put().
    engine().fsctl_results_next[kExitExclusive] = c.exits;
    engine().fsctl_results_next[kEnterExclusive] = c.entries;
    put(*w, pattern(65536, 1));
    // The failed exit from exclusive mode is passed over: the first buffer still counts as
    // written.
    ASSERT_EQ(w->lastError(), 0u) << c.what;
    // Filled after the first buffer so that the failures meet the explicit sync of the new-write
    // row.
    engine().fsctl_results_next[kSync] = c.syncs;
    engine().fsctl_out[kPerformance] = bytes(kNwa + 1);
    engine().ioctl_results[kDeleteAllocation] = c.delete_result;
    // In new write the explicit sync below brings the failure; in old write the second buffer
    // does.
    if (!c.new_write) put(*w, pattern(65536, 2));
    EXPECT_EQ(c.new_write ? w->syncWriteData() : w->lastError(), c.code) << c.what;
    const RecordedError e = w->lastRecordedError();
    EXPECT_EQ(e.code, c.code) << c.what;
    EXPECT_EQ(e.win32, c.win32) << c.what;
  }
}

// ---------------------------------------------------------------- write controller

TEST_F(Writer, WriteInsideARecordingUnitReadsTheHeadBackAndPlacesTheData) {
  sizeRing(65536);
  const std::string old = pattern(131072, 9);
  {
    std::lock_guard<std::mutex> lk(engine().mu);
    engine().files["/d/f"].data = old;
    // One extent of 64 blocks at block 0x500, which covers the 131072 old bytes. It is in place
    // before the writer opens, since the writer takes the file's allocation from it.
    engine().files["/d/f"].extents = {{0, 0x500, 64}};
  }
  auto w = open(false, 2);
  EXPECT_EQ(w->fileAllocatedSize(), 131072);
  // Byte 70000 lies in the second recording unit (65536 to 131071), 4464 bytes from its start.
  ASSERT_EQ(w->seek(70000), 0u);
  engine().calls.clear();
  put(*w, pattern(1000, 4));
  EXPECT_EQ(w->writeSynchronize(), 0u);
  const auto calls = engine().callsSnapshot();
  std::vector<std::string> io;
  for (const auto& s : calls)
    if (s.rfind("ReadData", 0) == 0 || s.rfind("WriteData", 0) == 0) io.push_back(s);
  // The whole unit is read once and written back whole, so the old bytes on both sides of the 1000
  // new ones survive.
  EXPECT_EQ(io, (std::vector<std::string>{"ReadData(65536,65536)", "WriteData(65536,65536)"}));
  std::string expect = old;
  expect.replace(70000, 1000, pattern(1000, 4));
  EXPECT_TRUE(fileData("/d/f") == expect);
  // The pointer moves by the bytes given, 70000 + 1000, and not to the end of the widened write.
  EXPECT_EQ(w->getFilePointer(), 71000);
}

TEST_F(Writer, AlignedWriteReadsNothingBack) {
  sizeRing(131072);
  auto w = open(false, 2);
  // Two whole recording units from offset 0: no old bytes share a unit with the new ones, so a
  // read would be wasted.
  put(*w, pattern(131072, 2));
  EXPECT_EQ(w->writeSynchronize(), 0u);
  EXPECT_TRUE(callsLike("ReadData").empty());
  EXPECT_EQ(callsLike("WriteData"), (std::vector<std::string>{"WriteData(0,131072)"}));
}

TEST_F(Writer, RMediaWriteAwayFromTheAllocatedEndFails) {
  // The file has 131072 bytes allocated and the write is aimed at 65536. On R media that is
  // refused as out of sequence unless the file is in its initial append state.
  const struct {
    std::uint32_t append_status;
    std::uint32_t result;
  } cases[] = {{0, QVE_RESULT_ERROR_NOT_SEQUENTIAL}, {RUVOFile::FILE_APPEND_INITIAL, 0}};
  for (const auto& c : cases) {
    engine().reset();
    SetUp();
    rMedia(true);
    writeMode(false);
    sizeRing(65536);
    {
      std::lock_guard<std::mutex> lk(engine().mu);
      engine().files["/d/f"].data = pattern(131072, 1);
      engine().files["/d/f"].extents = {{0, 0x500, 64}};
    }
    auto w = open(false, 2);
    // The file object exists only after open(), and the status must be set before the buffer is
    // written.
    body_->setAppendStatus(c.append_status);
    ASSERT_EQ(w->seek(65536), 0u);
    put(*w, pattern(65536, 2));
    EXPECT_EQ(w->writeSynchronize(), c.result) << c.append_status;
  }
}

// ---------------------------------------------------------------- allocation

TEST_F(Writer, PiecesAndParityShareOneRunInFileOrder) {
  auto w = open(true, 2);
  UserDataFileIOImpl::AllocationRequest req;
  // In blocks: 65536 bytes take 32, the parity takes 1, and 10000 bytes round up to 5. Placed as
  // body, parity, body, they start at kNwa, kNwa + 32 and kNwa + 33.
  req.bodySizes = {65536, 10000};
  req.parity = {std::make_shared<BufferUserData>(pattern(2048, 1).data(), 2048)};
  req.bodyBytes = 75536;
  EXPECT_EQ(w->allocate_file(req, UserDataFileIOImpl::kAllocNormal, true), 0u);
  ASSERT_EQ(req.bodyRanges.size(), 2u);
  ASSERT_EQ(req.parityRanges.size(), 1u);
  EXPECT_EQ(req.bodyRanges[0].BlockOffset, static_cast<std::int32_t>(kNwa));
  EXPECT_EQ(req.bodyRanges[0].NumberOfBlocks, 32);
  EXPECT_EQ(req.parityRanges[0].BlockOffset, static_cast<std::int32_t>(kNwa + 32));
  EXPECT_EQ(req.parityRanges[0].NumberOfBlocks, 1);
  EXPECT_EQ(req.bodyRanges[1].BlockOffset, static_cast<std::int32_t>(kNwa + 33));
  EXPECT_EQ(req.bodyRanges[1].NumberOfBlocks, 5);
  // The body's 32 + 5 blocks; the parity block belongs to the other file and is not counted.
  EXPECT_EQ(w->fileAllocatedSize(), 37 * 2048);
}

TEST_F(Writer, EmptyFileGetsAnEmptyListWithoutAskingTheEngine) {
  auto w = open(false, 2);
  EXPECT_TRUE(w->allocation().empty());
  std::lock_guard<std::mutex> lk(engine().mu);
  EXPECT_TRUE(engine().ioctl_codes.empty());
}

TEST_F(Writer, DiscMarginsAreBackAfterEveryAllocation) {
  rMedia(true);
  writeMode(false);
  auto w = open(false, 2);
  // Taken from the settings, so the check below compares the manager with its configured value and
  // not with whatever an earlier allocation left there.
  const std::uint64_t margin = RuvoCtrlVolume::getDiscFullMarginBlocks();
  ASSERT_EQ(w->usbManager()->getDiscMargin(), margin);
  const struct {
    const char* what;
    int file_result;
  } cases[] = {{"success", 0}, {"refused registration", 5}};
  for (const auto& c : cases) {
    // The second case fails after blocks were found, at the step that registers them with the
    // file. The margin has to be restored on that path too, or later reservations would work with
    // a wrong one.
    engine().ioctl_results[0x800C7083] = c.file_result;
    UserDataFileIOImpl::AllocationRequest req;
    req.bodyBytes = 4096;
    const std::uint32_t r = w->allocate_file(req, UserDataFileIOImpl::kAllocNormal, false).code;
    EXPECT_EQ(r != 0, c.file_result != 0) << c.what;
    EXPECT_EQ(w->usbManager()->getDiscMargin(), margin) << c.what;
  }
}

// Write resources spent while a stripe is under way: a packed session's
// stripe goes on on its disc's track, as its stripe's start would have
// stayed there (an appended block takes none of them); any other writer's
// stripe, which cannot go on to the next disc, is refused.
TEST_F(Writer, AStripeGoesOnOnADiscWhoseResourcesAreSpentOnlyForAPackedSession) {
  const struct {
    const char* what;
    bool packed_session;
    std::uint32_t result;
  } cases[] = {
      {"packed session", true, 0},
      {"another writer", false, QVE_RESULT_ERROR_NO_FREE_BLOCKS},
  };
  for (const auto& c : cases) {
    engine().reset();
    SetUp();
    // With 248 in the third count the resources count as spent, while the track still has plenty
    // of blocks.
    engine().fsctl_out[kResource] = bytes(MDCFS_TRACK_WRITE_RESOURCE_INFORMATION{0, 0x20, 248, 0x1000});
    auto w = open(false, 2);
    AnnulusFileIO::WriterByteAccount account;
    if (c.packed_session) w->reportCommittedBytesTo(&account);
    // Makes the manager read the scripted resources anew instead of answering from cached
    // information.
    AnnulusFileIO::USBManager::markTrackInfoStale();
    UserDataFileIOImpl::AllocationRequest req;
    req.bodyBytes = 65536;
    EXPECT_EQ(w->allocate_file(req, UserDataFileIOImpl::kAllocNormal, false).code, c.result) << c.what;
    if (c.result != 0) {
      // A refused request must not leave ranges behind that a caller could take for reserved
      // blocks.
      EXPECT_TRUE(req.bodyRanges.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(req.bodyRanges.size(), 1u) << c.what;
    // Zone 0 is the current disc, so the stripe did not move on to another one.
    EXPECT_EQ(req.bodyRanges[0].ZoneId, 0) << c.what;
    EXPECT_EQ(req.bodyRanges[0].BlockOffset, static_cast<std::int32_t>(kNwa)) << c.what;
    EXPECT_EQ(req.bodyRanges[0].NumberOfBlocks, 32) << c.what;
    EXPECT_EQ(w->allocation().size(), 1u) << c.what;
  }
}

TEST_F(Writer, DiscSpanInhibitStopsAtTheCurrentDiscsEnd) {
  // Two of the buffer's three units fit. Without parity these 131072 bytes are written before the
  // error; with a parity file nothing is. Both end with the code for no free blocks, although
  // three more discs exist.
  const struct {
    bool parity;
    std::vector<std::string> writes;
  } cases[] = {{false, {"WriteData(0,131072)"}}, {true, {}}};
  for (const auto& c : cases) {
    engine().reset();
    SetUp();
    RuvoCtrlVolume::setGenerateParity(true);
    // Two recording units left on the current disc besides the one kept
    // while its integrity descriptor is closed; the buffer holds three.
    engine().fsctl_out[kTrack] = bytes(MDCFS_VOLUME_TRACK_INFORMATION{4, 0, kNwa, kNwa + 64 + 32});
    sizeRing(196608);
    auto w = open(c.parity, 2);
    // Set on the file once it is open and before any data arrives, since the writer looks at it
    // when it places a buffer.
    body_->setInhibitSpanningDiscs(true);
    put(*w, pattern(196608, 1));
    EXPECT_EQ(w->writeSynchronize(), QVE_RESULT_ERROR_NO_FREE_BLOCKS) << c.parity;
    EXPECT_EQ(callsLike("WriteData"), c.writes) << c.parity;
  }
}

// ---------------------------------------------------------------- reading back

TEST_F(Writer, ReadBackComesFromTheDiscAndTheUnconfirmedBuffers) {
  writeMode(true);
  sizeRing(65536);
  auto w = open(false, 2);
  std::string data;
  for (unsigned i = 0; i < 2; ++i) {
    data += pattern(65536, i);
    put(*w, pattern(65536, i));
  }
  ASSERT_EQ(w->syncWriteData(), 0u);  // the first two are confirmed
  data += pattern(65536, 7);
  put(*w, pattern(65536, 7));
  // The sync released the first two buffers, so bytes from 131072 on are the only ones still held
  // in memory.
  ASSERT_EQ(w->writtenControllers().size(), 1u);
  // The medium copy of the unconfirmed part differs: a read taken from it
  // would show.
  {
    std::lock_guard<std::mutex> lk(engine().mu);
    auto& f = engine().files["/d/f"].data;
    std::memset(&f[131072], 0xEE, 65536);
  }
  // The second row starts 72 bytes before the unconfirmed buffer: those come from the disc and the
  // other 928 from memory, and the caller sees one continuous read.
  const struct {
    const char* what;
    std::int64_t at;
    std::uint32_t length;
    bool reads_disc;
  } cases[] = {
      {"at the first unconfirmed buffer", 131072, 1000, false},
      {"across its start", 131000, 1000, true},
      {"inside the confirmed part", 100, 1000, true},
  };
  for (const auto& c : cases) {
    // Cleared for each row so that a disc read made for an earlier row is not counted.
    engine().calls.clear();
    ASSERT_EQ(w->seek(c.at), 0u);
    std::string out(c.length, '\0');
    std::uint32_t got = 0;
    EXPECT_EQ(w->read(out.data(), c.length, got), 0u) << c.what;
    EXPECT_EQ(got, c.length) << c.what;
    EXPECT_EQ(out, data.substr(static_cast<std::size_t>(c.at), c.length)) << c.what;
    EXPECT_EQ(!callsLike("ReadData").empty(), c.reads_disc) << c.what;
  }
  ASSERT_EQ(w->seek(w->virtualFileSize()), 0u);
  // Starts at 5 to show that the end of the file is reported as success with a count of 0, not as
  // an error with the count left alone.
  std::uint32_t got = 5;
  char byte = 0;
  EXPECT_EQ(w->read(&byte, 1, got), 0u);
  EXPECT_EQ(got, 0u) << "at the logical size nothing is read";
}

TEST_F(Writer, BytesWithoutBlocksReadAsZeros) {
  sizeRing(65536);
  auto w = open(false, 2);
  put(*w, pattern(65536, 1));
  ASSERT_EQ(w->writeSynchronize(), 0u);
  // Moves past the 65536 written bytes, so setting the end here lengthens the file without giving
  // the added bytes any blocks.
  ASSERT_EQ(w->seek(100000), 0u);
  ASSERT_EQ(w->setEndOfFile(true, 0), 0u);
  EXPECT_EQ(w->virtualFileSize(), 100000);
  ASSERT_EQ(w->seek(65000), 0u);
  // Filled with 0x55 so that bytes the read failed to set could not pass for zeros.
  std::string out(2000, '\x55');
  std::uint32_t got = 0;
  EXPECT_EQ(w->read(out.data(), 2000, got), 0u);
  EXPECT_EQ(got, 2000u);
  // The first 536 bytes, 65000 to 65535, are real data; the remaining 1464 lie beyond the blocks.
  EXPECT_EQ(out.substr(0, 536), pattern(65536, 1).substr(65000));
  EXPECT_EQ(out.substr(536), std::string(1464, '\0'));
}

// ---------------------------------------------------------------- end of file and close

TEST_F(Writer, SecondShrinkIsRefused) {
  sizeRing(131072);
  auto w = open(false, 2);
  put(*w, pattern(131072, 1));
  ASSERT_EQ(w->writeSynchronize(), 0u);
  ASSERT_EQ(w->seek(70000), 0u);
  EXPECT_EQ(w->setEndOfFile(true, 0), 0u);
  // Shrinking to 70000 has been accepted, so going down to 60000 is a second cut. The call and the
  // recorded last error give two different codes, and both are checked.
  ASSERT_EQ(w->seek(60000), 0u);
  EXPECT_EQ(w->setEndOfFile(true, 0), QVE_RESULT_ERROR_NOT_SEQUENTIAL);
  EXPECT_EQ(w->lastError(), QVE_RESULT_ERROR_INVALID_ARGUMENT);
}

TEST_F(Writer, ShrinkInsideARecordingUnitLeavesZerosToItsEnd) {
  sizeRing(131072);
  auto w = open(false, 2);
  put(*w, pattern(131072, 1));
  ASSERT_EQ(w->writeSynchronize(), 0u);
  ASSERT_EQ(w->seek(70000), 0u);
  ASSERT_EQ(w->setEndOfFile(true, 0), 0u);
  const std::string f = fileData("/d/f");
  // The stored data still reaches the end of the recording unit after the shrink; the file is cut
  // to 70000 bytes when it is closed.
  ASSERT_GE(f.size(), 131072u);
  EXPECT_EQ(f.substr(0, 70000), pattern(131072, 1).substr(0, 70000));
  // 61072 bytes from the new end to the unit's end must be zeros, so that no old data stays behind
  // the end of the file.
  EXPECT_EQ(f.substr(70000, 131072 - 70000), std::string(131072 - 70000, '\0'));
  EXPECT_EQ(w->closeImpl(), 0u);
  EXPECT_EQ(fileData("/d/f").size(), 70000u);
}

TEST_F(Writer, ShrinkWithParityKeepsTheParityOfWholeStripes) {
  kel::WriterParityConstants() = kSmall;
  sizeRing(16384);
  auto w = open(true, 2);
  put(*w, pattern(16384, 1));  // four stripes
  ASSERT_EQ(w->writeSynchronize(), 0u);
  ASSERT_EQ(fileData("/d/f#p").size(), 4u * 2048);
  // 9000 is 2 * 4096 + 808. The parity of the cut third stripe no longer matches its data, so two
  // parities of 2048 bytes are kept.
  ASSERT_EQ(w->seek(9000), 0u);  // two whole stripes and part of a third
  ASSERT_EQ(w->setEndOfFile(true, 0), 0u);
  EXPECT_EQ(fileData("/d/f#p").size(), 2u * 2048);
}

TEST_F(Writer, CloseMarksTheVolumeDirtyWithTheFilesPolicy) {
  // Expected order of precedence: an empty file or one in its initial append state gets 0 even
  // when a flush is forced, then force beats postpone, then postpone gives 0, and otherwise the
  // default setting of 1 applies.
  const struct {
    const char* what;
    std::size_t size;
    std::uint32_t append_status;
    bool force, postpone;
    std::uint32_t policy;
  } cases[] = {
      {"empty file", 0, 0, true, false, 0},
      {"unwritten append", 65536, RUVOFile::FILE_APPEND_INITIAL, true, false, 0},
      {"forced", 65536, 0, true, true, 1},
      {"postponed", 65536, 0, false, true, 0},
      {"default", 65536, 0, false, false, 1},
  };
  for (const auto& c : cases) {
    engine().reset();
    SetUp();
    rMedia(true);
    writeMode(false);
    // After writeMode(), which would reset it. A default of 1 lets the rows that expect 0 prove
    // something.
    RuvoCtrlVolume::setDfltFsFlshPlcy(1);
    sizeRing(65536);
    auto w = open(false, 2);
    if (c.size) put(*w, pattern(c.size, 1));
    ASSERT_EQ(w->writeSynchronize(), 0u) << c.what;
    // Set after the data is written, so that the status affects the close and not the placing of
    // the buffer.
    body_->setAppendStatus(c.append_status);
    if (c.force) body_->forceFsFlushAtClose();
    if (c.postpone) body_->postponeFlushAtClose();
    engine().calls.clear();
    {
      std::lock_guard<std::mutex> lk(engine().mu);
      // The first data buffer already marked the volume dirty, so the record is emptied to leave
      // the mark made by the close. Codes and inputs are cleared together because they are paired
      // by index.
      engine().fsctl_codes.clear();
      engine().fsctl_in.clear();
    }
    EXPECT_EQ(w->closeImpl(), 0u) << c.what;
    std::vector<std::vector<std::uint8_t>> marks;
    {
      std::lock_guard<std::mutex> lk(engine().mu);
      for (std::size_t i = 0; i < engine().fsctl_codes.size(); ++i)
        if (engine().fsctl_codes[i] == kMarkDirty) marks.push_back(engine().fsctl_in[i]);
    }
    ASSERT_EQ(marks.size(), 1u) << c.what;
    EXPECT_EQ(marks[0], bytes(c.policy)) << c.what;
    // The mark carries the file's size in bytes, 0 for the empty file.
    EXPECT_EQ(w->closeMarkValue(), c.size) << c.what;
    EXPECT_EQ(w->closeFlushPolicyOne(), c.policy == 1) << c.what;
  }
}

// The mark is made once per writer, with a policy of 0, and not again for the second buffer. If
// the engine refuses it, the write fails with its own code and the buffer still returns to the
// ring.
TEST_F(Writer, FirstNonEmptyBufferMarksTheVolumeDirtyOnce) {
  rMedia(true);
  writeMode(false);
  sizeRing(65536);
  auto w = open(false, 2);
  put(*w, pattern(65536, 1));
  put(*w, pattern(65536, 2));
  ASSERT_EQ(w->writeSynchronize(), 0u);
  std::vector<std::vector<std::uint8_t>> marks;
  {
    std::lock_guard<std::mutex> lk(engine().mu);
    for (std::size_t i = 0; i < engine().fsctl_codes.size(); ++i)
      if (engine().fsctl_codes[i] == kMarkDirty) marks.push_back(engine().fsctl_in[i]);
  }
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0], bytes(std::uint32_t{0}));

  // Starts over for the refused case. SetUp() makes a new ring, which is why it is sized again.
  engine().reset();
  SetUp();
  rMedia(true);
  writeMode(false);
  sizeRing(65536);
  auto refused = open(false, 2);
  engine().fsctl_results[kMarkDirty] = 5;
  put(*refused, pattern(100, 1));
  EXPECT_EQ(refused->writeSynchronize(), QVE_RESULT_ERROR_MARK_VOLUME_DIRTY);
  EXPECT_TRUE(ringAllFree()) << "the refused buffer comes back";
}

TEST_F(Writer, FailedCloseCutsTheFilesBackToWhatIsConfirmed) {
  writeMode(true);
  sizeRing(65536);
  auto w = open(false, 2);
  // This buffer is confirmed by the sync that follows, so it must survive the cut; the next one is
  // never confirmed.
  put(*w, pattern(65536, 1));
  ASSERT_EQ(w->syncWriteData(), 0u);
  put(*w, pattern(65536, 2));
  // Standing failures of the sync and of the request for the error position: the writer cannot
  // tell how much of the second buffer arrived, so it falls back to the confirmed 65536 bytes.
  engine().fsctl_results[kSync] = 5;
  engine().fsctl_results[kPerformance] = 5;  // the error position cannot be read
  EXPECT_EQ(w->truncateOnWriteError(), QVE_RESULT_ERROR_WRITE_ERROR_POSITION);
  EXPECT_TRUE(fileData("/d/f") == pattern(65536, 1));
}

TEST_F(Writer, SyncFailureBeforeANewTrackRewritesEachUnconfirmedBufferOnceInFileOrder) {
  writeMode(true);
  // Small stripes, so that every buffer starts one and may open a disc;
  // room for two buffers on the first disc.
  kel::WriterParityConstants() = kSmall;
  // Four blocks of 2048 bytes are two buffers of 4096, so the third buffer has to go to the next
  // disc.
  engine().fsctl_out[kTrack] = bytes(MDCFS_VOLUME_TRACK_INFORMATION{4, 0, kNwa, kNwa + 4});
  sizeRing(4096);
  auto w = open(false, 2);
  std::string data;
  for (unsigned i = 0; i < 2; ++i) {
    data += pattern(4096, i);
    put(*w, pattern(4096, i));
  }
  ASSERT_EQ(w->writtenControllers().size(), 2u);
  engine().calls.clear();
  // From here on the engine describes disc 1, as it would after the change of track.
  engine().fsctl_out[kTrack] = bytes(MDCFS_VOLUME_TRACK_INFORMATION{4, 1, 0x1000, 0x100000});
  engine().fsctl_results_next[kSync] = {5};
  engine().fsctl_out[kPerformance] = bytes(kNwa + 1);  // inside the first
  data += pattern(4096, 2);
  // This write finds the first disc full, which triggers a sync before the new track. That sync
  // fails with the loss inside the first buffer, so both held buffers are written again ahead of
  // the new one.
  put(*w, pattern(4096, 2));
  EXPECT_EQ(w->writeSynchronize(), 0u);
  EXPECT_EQ(callsLike("WriteData"),
            (std::vector<std::string>{"WriteData(0,4096)", "WriteData(4096,4096)", "WriteData(8192,4096)"}));
  EXPECT_EQ(w->syncWriteData(), 0u);
  EXPECT_TRUE(fileData("/d/f") == data);
  // Three buffers of 4096 bytes; the rewritten two are not counted twice.
  EXPECT_EQ(w->committedWriteSize(), 12288);
}

// A buffer whose check failed is written again. On a rewritable disc it
// goes back to the blocks the engine reserved for it when only its
// transfer failed (its sync), so that the places told of the files in it
// hold; on a write-once disc, where the drive found the blocks wanting
// (its defect counter rose, or their verification failed), or where the
// engine refused them again (22: it moved off a defect there), it is given
// new ones (a reallocation). A reservation refused for another cause
// keeps them. Each row: the reservations made, and the reallocations.
TEST_F(Writer, ARewriteKeepsItsBlocksOnlyOnARewritableDiscWhereTheTransferFailed) {
  constexpr unsigned kReserve = 0x800C7033;
  constexpr unsigned kVerify = 0x800C7032;
  constexpr unsigned kReallocate = 0x80107085;
  // The first reservation belongs to the first write. A rewrite adds one, and a refused
  // reservation one more, so the last two rows expect 3 although they also write twice.
  const struct {
    const char* what;
    std::uint8_t medium;
    std::deque<int> syncs;
    std::deque<std::uint32_t> counters;
    std::deque<int> verifies;
    std::deque<int> reserves;
    std::size_t reservations;
    std::size_t reallocations;
  } cases[] = {
      {"rewritable, the sync failed", 0xE2, {5}, {0, 0}, {}, {}, 2, 0},
      {"write-once, the sync failed", 0xE1, {5}, {0, 0}, {}, {}, 2, 1},
      {"rewritable, the defect counter rose", 0xE2, {}, {0, 1, 1}, {}, {}, 2, 1},
      {"rewritable, the verification failed", 0xE2, {}, {}, {5}, {}, 2, 1},
      {"rewritable, the sync failed, then the engine refused the blocks", 0xE2, {5}, {}, {}, {0, 22}, 3, 1},
      {"rewritable, the sync failed, then a reservation failed", 0xE2, {5}, {}, {}, {0, 5}, 3, 0},
  };
  for (const auto& c : cases) {
    engine().reset();
    SetUp();
    rMedia(true);
    writeMode(false);
    // 0xE2 stands for the rewritable rows and 0xE1 for the write-once ones. This and the two
    // settings after it have to follow writeMode(), which resets them.
    RuvoCtrlVolume::setMediumTypeForTesting(c.medium);
    RuvoCtrlVolume::setMaxWriteRetryR(3);
    RuvoCtrlVolume::setVerifyOnWrite(true);
    sizeRing(65536);
    auto w = open(false);
    // All scripts are in place before put(), because this writer works on its own thread and may
    // start at once.
    engine().fsctl_results_next[kSync] = c.syncs;
    engine().fsctl_results_next[kVerify] = c.verifies;
    engine().fsctl_results_next[kReserve] = c.reserves;
    // Consecutive answers of the defect counter. A 0 followed by a 1 is a rise over the first
    // write; {0, 0} is a write without new defects.
    for (std::uint32_t v : c.counters) engine().fsctl_out_next[kDefects].push_back(bytes(v));
    put(*w, pattern(65536, 1));
    EXPECT_EQ(w->writeSynchronize(), 0u) << c.what;
    std::vector<std::vector<std::uint8_t>> reserved;
    std::size_t reallocations = 0;
    {
      std::lock_guard<std::mutex> lk(engine().mu);
      for (std::size_t i = 0; i < engine().fsctl_codes.size(); ++i)
        if (engine().fsctl_codes[i] == kReserve) reserved.push_back(engine().fsctl_in[i]);
      for (unsigned code : engine().ioctl_codes) reallocations += code == kReallocate;
    }
    ASSERT_EQ(reserved.size(), c.reservations) << c.what;
    // Where no reallocation is expected, the input of each later reservation must equal the first
    // one's, which shows that the same blocks were asked for. After a reallocation they may
    // differ.
    for (std::size_t i = 1; i < reserved.size() && c.reallocations == 0; ++i)
      EXPECT_EQ(reserved[i], reserved[0]) << c.what << ", reservation " << i;
    EXPECT_EQ(reallocations, c.reallocations) << c.what;
    // Two writes in each row: a refused reservation leads to another attempt but puts no data on
    // the disc.
    EXPECT_EQ(callsLike("WriteData"), (std::vector<std::string>{"WriteData(0,65536)", "WriteData(0,65536)"}))
        << c.what;
    EXPECT_TRUE(fileData("/d/f") == pattern(65536, 1)) << c.what;
    EXPECT_TRUE(ringAllFree()) << c.what;
  }
}

TEST_F(Writer, OldWriteRewritesABufferWhoseCheckFailed) {
  sizeRing(65536);
  auto w = open(false, 2);
  // In old write a buffer is synced as part of its own handling, so the single failure is met
  // inside put() and repaired there.
  engine().fsctl_results_next[kSync] = {5};  // the check after the first write
  put(*w, pattern(65536, 1));
  EXPECT_EQ(w->writeSynchronize(), 0u);
  EXPECT_EQ(callsLike("WriteData"), (std::vector<std::string>{"WriteData(0,65536)", "WriteData(0,65536)"}));
  EXPECT_TRUE(fileData("/d/f") == pattern(65536, 1));
  // Counted once, although the same 65536 bytes went out twice.
  EXPECT_EQ(w->committedWriteSize(), 65536);
  EXPECT_TRUE(ringAllFree());
}

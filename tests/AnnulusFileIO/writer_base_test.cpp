// The write controller base: chunked writes, the check after a write and
// the rewrite loop, over the scripted operation table.
#include "AnnulusFileIO/ResultCodes.h"
#include "AnnulusFileIO/WriterBase.h"
#include "support/running_interface.h"
#include "support/test_writer.h"

#include <gtest/gtest.h>

using AnnulusFileIO::BufferUserData;
using AnnulusFileIO::RUVOFile;
using AnnulusFileIO::WriterBase;
using writertest::TestWriter;

namespace {

// These codes are the keys of the scripted operation table. A test puts reply bytes under a code
// in fsctl_out and a lasting result in fsctl_results, or queues one entry per call in the tables
// ending in _next. The helpers then look for the same codes among the recorded requests.
constexpr unsigned kTrack = 0xC0107016;
constexpr unsigned kResource = 0xC0107041;
constexpr unsigned kPolicy = 0x40207051;
constexpr unsigned kSync = 0x20007030;
constexpr unsigned kVerify = 0x800C7032;
constexpr unsigned kDefects = 0x40047040;
constexpr unsigned kEnterExclusive = 0x20007042;
constexpr unsigned kExitExclusive = 0x20007043;
constexpr unsigned kStatfs = 0x40207063;

// Writes its buffer to the file at 0 on blocks from the free-space manager,
// in exclusive I/O mode as the writer does.
class TestController : public WriterBase::WriteControllerBase {
 public:
  // The owner and the file are held by reference, so both must outlive the controller. The buffer
  // is shared, which lets a test hand over a temporary one.
  TestController(TestWriter& owner, RUVOFile& file, std::shared_ptr<BufferUserData> buffer)
      : WriteControllerBase(owner), file_(file), buffer_(std::move(buffer)) {}
  std::uint64_t getWriteSize() override { return buffer_->used(); }
  void prepareCheck() override {}
  // Called once by a test for the first write and again by the check loop for each rewrite, so the
  // counter gives first write plus rewrites. The flag is ignored because both kinds do the same
  // work here. A nonzero result from the block request ends the call before any entry is added or
  // byte written.
  bool writeProcImpl(bool) override {
    ++writes;
    m_owner.enterExclusiveMode();
    MDCFS_SPACE_ENTRY area{};
    if (m_owner.getBlockFromBytes(buffer_->used(), area, 0, &m_owner)) return false;
    // The area is recorded before the write, so the entry exists even if writeFile fails. The
    // later check takes its verify range from such entries.
    m_entries.push_back({buffer_, area, 0});
    // A rewrite has to start at the beginning again, so the position is put back to 0 on each
    // call.
    file_.setPosition(0);
    // writeFile takes the size by reference and changes it to the bytes written, hence a local
    // copy.
    std::uint64_t size = buffer_->used();
    return writeFile(file_, *buffer_, 0, size);
  }
  void writeCompleteProccess() override { ++completed; }
  // As after a write that made a rewrite due, with progress counted.
  void markWrittenWithRewriteDue() {
    // Sets the condition, one progress slot and an entry by hand, so that a reset has something
    // visible to clear in each of the three.
    m_reWriteCondition = 1;
    m_progress[2] = 9;
    m_entries.push_back({nullptr, {}, 0});
  }
  bool hasEntries() const { return !m_entries.empty(); }

  int writes = 0;
  int completed = 0;

 private:
  RUVOFile& file_;
  std::shared_ptr<BufferUserData> buffer_;
};

class ControllerBase : public writertest::RunningInterface {
 protected:
  // Also called by hand after an engine reset, so it has to restore every default reply and reopen
  // the file. The defect counter reads 0 unless a test scripts otherwise.
  void SetUp() override {
    RunningInterface::SetUp();
    engine().file_store = true;
    // The 0x100 here comes back as the block offset of each area the tests reserve, 256 in the
    // decimal traces.
    engine().fsctl_out[kTrack] = bytes(MDCFS_VOLUME_TRACK_INFORMATION{4, 0, 0x100, 0x800000});
    engine().fsctl_out[kResource] = bytes(MDCFS_TRACK_WRITE_RESOURCE_INFORMATION{0, 0x20, 0x1000, 0x1000});
    engine().fsctl_out[kDefects] = bytes(std::uint32_t{0});
    ASSERT_TRUE(file_.createFile(u"/d/f", 0, 0, nullptr, 2, 0, nullptr));
  }
  std::shared_ptr<BufferUserData> buffer(std::uint64_t bytes_used) {
    auto b = std::make_shared<BufferUserData>();
    // resize never gets 0, even for an empty buffer; the used byte count comes from the append
    // below.
    b->resize(bytes_used ? bytes_used : 1);
    std::vector<std::uint8_t> data(bytes_used, 0x5A);
    b->append(data.data(), bytes_used);
    return b;
  }
  // Scripts the policy reply and has a volume object read it. The values read outlive that local
  // object, so later writes in the same test use the new transfer size until the volume state is
  // reset.
  void policy(std::uint32_t optimal_blocks) {
    MDCFS_WRITE_POLICY_INFORMATION p{0, 66048, 512, 524288, 524288, optimal_blocks, 32768, 0};
    engine().fsctl_out[kPolicy] = bytes(p);
    RuvoCtrlVolume v(u"");
    ASSERT_EQ(v.setWritePolictInformation(), 0u);
  }
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    // The rfind call with position 0 is a prefix test: it keeps only the WriteData calls, in the
    // order they were made.
    for (const auto& c : engine().callsSnapshot())
      if (c.rfind("WriteData", 0) == 0) out.push_back(c);
    return out;
  }
  std::size_t count(unsigned code) {
    const auto c = fsctlCodes();
    return static_cast<std::size_t>(std::count(c.begin(), c.end(), code));
  }
  // Checks that the last exclusive-mode request left the mode.
  void expectExclusiveLeft(const TestWriter& w, const char* what) {
    // Two things have to agree: the writer's own flag and the last enter or exit request that
    // reached the engine. Checking the flag alone would miss an exit that was noted but not sent.
    EXPECT_FALSE(w.inExclusiveMode()) << what;
    const auto c = fsctlCodes();
    auto last = std::find_if(c.rbegin(), c.rend(),
                             [](unsigned x) { return x == kEnterExclusive || x == kExitExclusive; });
    // Stops the helper before the dereference below when no exclusive-mode request was recorded at
    // all.
    ASSERT_NE(last, c.rend()) << what;
    EXPECT_EQ(*last, kExitExclusive) << what;
  }

  RUVOFile file_;
};

}  // namespace

TEST_F(ControllerBase, WritesInChunksOfTheOptimalTransfer) {
  const struct {
    const char* what;
    std::uint32_t optimal;  // 0: write policy not read (128 blocks)
    std::vector<std::string> calls;
  } cases[] = {
      {"before the policy is read", 0, {"WriteData(0,262144)", "WriteData(262144,37856)"}},
      {"64-block transfers", 64, {"WriteData(0,131072)", "WriteData(131072,131072)", "WriteData(262144,37856)"}},
      {"256-block transfers", 256, {"WriteData(0,300000)"}},
  };
  // Blocks are 2048 bytes, so 128 blocks make chunks of 262144 and leave 37856 of the 300000
  // bytes. With 64 blocks there are two chunks of 131072 and the same rest, and 256 blocks (524288
  // bytes) hold it all in one. The volume is reset first so that no case inherits the policy of
  // the one before.
  for (const auto& c : cases) {
    RuvoCtrlVolume::resetForTesting();
    if (c.optimal) policy(c.optimal);
    engine().calls.clear();
    TestWriter w;
    auto b = buffer(300000);
    TestController ctl(w, file_, b);
    file_.setPosition(0);
    std::uint64_t size = 300000;
    EXPECT_TRUE(ctl.writeFile(file_, *b, 0, size)) << c.what;
    EXPECT_EQ(size, 300000u) << c.what;
    EXPECT_EQ(writes(), c.calls) << c.what;
    EXPECT_EQ(ctl.rewriteCondition(), 0u) << c.what;
  }
}

// A write of no bytes succeeds but sets condition 2. From then on the controller answers true
// without sending anything, so a true result alone doesn't prove that data was written.
TEST_F(ControllerBase, NothingWrittenSetsConditionTwoAndLaterWritesAreSkipped) {
  TestWriter w;
  auto b = buffer(4096);
  TestController ctl(w, file_, b);
  std::uint64_t size = 0;
  EXPECT_TRUE(ctl.writeFile(file_, *b, 0, size));
  EXPECT_EQ(ctl.rewriteCondition(), 2u);
  size = 4096;
  EXPECT_TRUE(ctl.writeFile(file_, *b, 0, size));
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(traced(u"re-write condition is already true. ignore this writing, and perform the "
                     u"re-writing process to continue."));
  // A transfer size of 0 writes nothing either.
  policy(0);
  // A new controller is needed: the first one already has its condition set and would skip the
  // write before the transfer size mattered.
  TestController zero(w, file_, b);
  size = 4096;
  EXPECT_TRUE(zero.writeFile(file_, *b, 0, size));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(zero.rewriteCondition(), 2u);
  EXPECT_TRUE(writes().empty());
}

TEST_F(ControllerBase, FailedWriteByMedium) {
  // On R media a failed write returns true, records no error and sets condition 1, leaving the
  // failure to the rewrite. On other media it returns false at once, records the error and leaves
  // the condition at 0.
  for (bool r_media : {true, false}) {
    RuvoCtrlVolume::setRMediaForTesting(r_media);
    engine().slot_results["WriteData"] = 5;
    TestWriter w;
    auto b = buffer(4096);
    TestController ctl(w, file_, b);
    std::uint64_t size = 4096;
    EXPECT_EQ(ctl.writeFile(file_, *b, 0, size), r_media);
    EXPECT_EQ(ctl.rewriteCondition(), r_media ? 1u : 0u);
    EXPECT_EQ(w.errors, r_media ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{0x8200000D});
  }
  // The medium is static state, so it is put back for the tests that follow.
  RuvoCtrlVolume::setRMediaForTesting(true);
}

// A write's failure is told with its own result: one that met the outage
// is a cut write; a later write asked for bytes its buffer does not hold
// fails with no request's result, whatever the file met before.
TEST_F(ControllerBase, EachFailedWriteIsJudgedByItsOwnResult) {
  // With R media off, a failed write is returned as false instead of being put off to a rewrite.
  RuvoCtrlVolume::setRMediaForTesting(false);
  engine().slot_results["WriteData"] = KEL_EOUTAGE;
  TestWriter w;
  auto b = buffer(4096);
  TestController cut(w, file_, b);
  std::uint64_t size = 4096;
  EXPECT_FALSE(cut.writeFile(file_, *b, 0, size));
  EXPECT_TRUE(cut.writeCut());
  // With the scripted failure gone, a request would now succeed, so the next failure can only come
  // from the buffer bound: offset 1 plus 4096 bytes is one more than the 4096 it holds.
  engine().slot_results.erase("WriteData");
  TestController past(w, file_, b);
  size = 4096;
  EXPECT_FALSE(past.writeFile(file_, *b, 1, size)) << "bytes past the buffer's are not written";
  EXPECT_FALSE(past.writeCut()) << "the outage an earlier write met is not this write's";
  EXPECT_EQ(w.errors, (std::vector<std::uint32_t>{0x8200000D, 0x8200000D}));
  // Both writes record the same error code; only the engine result beside it tells them apart, and
  // it is 0 where no request was made.
  EXPECT_EQ(w.engine_results, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(KEL_EOUTAGE), 0u}));
  RuvoCtrlVolume::setRMediaForTesting(true);
}

TEST_F(ControllerBase, BytesToBlocksForTheReservation) {
  const struct {
    std::uint64_t bytes;
    std::uint32_t blocks;
  } cases[] = {{2048, 1}, {2049, 2}, {1, 1}, {4096, 2}, {300000, 147}};
  TestWriter w;
  for (const auto& c : cases) {
    // Makes each case start from the scripted track reply again, so that the offset is 0x100 every
    // time and doesn't depend on earlier reservations.
    AnnulusFileIO::USBManager::markTrackInfoStale();
    MDCFS_SPACE_ENTRY area{};
    ASSERT_EQ(w.getBlockFromBytes(c.bytes, area, 0, &w), 0u);
    EXPECT_EQ(AnnulusFileIO::BlocksOf(area), c.blocks) << c.bytes;
    EXPECT_EQ(AnnulusFileIO::OffsetOf(area), 0x100u) << c.bytes;
  }
  // A failure is recorded, except a failed sync.
  engine().fsctl_results[kTrack] = 5;
  // Without the stale mark the track information already read could be used, and the scripted
  // failure would never be met.
  AnnulusFileIO::USBManager::markTrackInfoStale();
  MDCFS_SPACE_ENTRY area{};
  EXPECT_EQ(w.getBlockFromBytes(1, area, 0, &w), 0x8200002Eu);
  EXPECT_EQ(w.errors, std::vector<std::uint32_t>{0x8200002E});
  EXPECT_TRUE(traced(u"ERROR : WriterBase::getBlockFromBytes 8200002E\n"));
}

TEST_F(ControllerBase, CheckOutcomes) {
  struct Case {
    const char* what;
    bool r_media;
    std::deque<int> sync;     // results of the syncs, in order
    std::deque<int> verify;   // results of the verifications, in order
    // Replies to the defect counter query, one for each round of the check.
    std::deque<std::uint32_t> counters;
    bool result;
    int writes;               // first write and rewrites
    std::size_t verifies;
    std::vector<std::uint32_t> errors;
    const char16_t* line;  // a trace line that must be there, or nullptr
  };
  // A failed sync skips the verification of its round, hence 1 verify for 2 writes. The counter is
  // judged by its rise: with replies 1 and 1, the first is up from 0 and causes a rewrite, the
  // second equals the last value and passes. Off R media a rise is only traced, while a failed
  // sync ends the check with an error.
  const Case cases[] = {
      {"clean on R media", true, {}, {}, {0}, true, 1, 1, {}, nullptr},
      {"failed verify, then clean", true, {}, {22, 0}, {0, 0}, true, 2, 2, {},
       u"annulus write retry : 1\n"},
      {"failed sync, then clean", true, {5, 0}, {}, {0, 0}, true, 2, 1, {},
       u"INFO : CRCErrorHappen. (defect counter=0)\n"},
      {"raised counter, then clean", true, {}, {}, {1, 1}, true, 2, 2, {},
       u"INFO : defect counter up 1\n"},
      {"not R: no verification, raised counter is no defect", false, {}, {22}, {1}, true, 1, 0, {},
       u"INFO : defect counter up 1\n"},
      {"not R: failed sync is a defect, no rewrite possible", false, {5}, {}, {0}, false, 1, 0,
       {0x82000017}, u"INFO : CRCErrorHappen. (defect counter=0)\n"},
  };
  for (const Case& c : cases) {
    // The reset drops the script and records of the previous case, and SetUp then builds the
    // defaults again. The case's own medium and queues must come after both.
    engine().reset();
    SetUp();
    RuvoCtrlVolume::setRMediaForTesting(c.r_media);
    engine().fsctl_results_next[kSync] = c.sync;
    engine().fsctl_results_next[kVerify] = c.verify;
    for (std::uint32_t v : c.counters) engine().fsctl_out_next[kDefects].push_back(bytes(v));
    TestWriter w;
    auto b = buffer(8192);
    TestController ctl(w, file_, b);
    // The first write is made here, outside the check, so beforeDataCheckProcess adds only the
    // rewrites to the count.
    ASSERT_TRUE(ctl.writeProcImpl(true)) << c.what;
    EXPECT_EQ(w.beforeDataCheckProcess(ctl), c.result) << c.what;
    EXPECT_EQ(ctl.writes, c.writes) << c.what;
    EXPECT_EQ(ctl.completed, c.result ? 1 : 0) << c.what;
    EXPECT_EQ(count(kVerify), c.verifies) << c.what;
    EXPECT_EQ(w.errors, c.errors) << c.what;
    // The Defect line is expected even when the last round was clean, as long as one earlier round
    // was not.
    EXPECT_TRUE(traced(c.writes > 1 || !c.result ? u"state Defect" : u"state not Defect")) << c.what;
    if (c.line) {
      EXPECT_TRUE(traced(c.line)) << c.what;
    }
    expectExclusiveLeft(w, c.what);
  }
  RuvoCtrlVolume::setRMediaForTesting(true);
}

TEST_F(ControllerBase, VerifyRecordAndDefectTraces) {
  TestWriter w;
  auto b = buffer(4096);
  TestController ctl(w, file_, b);
  ASSERT_TRUE(ctl.writeProcImpl(true));
  engine().fsctl_results_next[kVerify] = {22};
  engine().fsctl_out_next[kDefects].push_back(bytes(std::uint32_t{3}));
  bool defect = false;
  ASSERT_TRUE(ctl.checkDefect(defect));
  EXPECT_TRUE(defect);
  EXPECT_EQ(engine().fsctl_in.back(), std::vector<std::uint8_t>{});  // the counter query (output only)
  const auto& in = engine().fsctl_in;
  auto codes = fsctlCodes();
  // Codes and inputs are recorded in step, so the index of the verify code also finds its input
  // bytes.
  const auto at = std::find(codes.begin(), codes.end(), kVerify) - codes.begin();
  // Three little-endian 32-bit values: zone 0, block offset 256 (bytes 0, 1, 0, 0) and 2 blocks
  // for the 4096 bytes.
  EXPECT_EQ(in[at], (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 0}));
  EXPECT_TRUE(traced(u"MDCFSCTL_VERIFY_RANGE zoneId=0, blockOffset=256 numberOfBlocks=2 \n"));
  EXPECT_TRUE(traced(u"ERROR: MDCFSCTL_VERIFY_RANGE error m_dwErrorCode = 00000016\n"));
  EXPECT_TRUE(traced(u"INFO : CRCErrorHappen. (defect counter=3)\n"));
  // The counter is read and remembered although the verification had already failed; the next
  // check compares against this 3.
  EXPECT_EQ(w.usbManager()->getLastDefectCounter(), 3u);
}

// With a limit of 0 the first defect gets no rewrite, so the write count stays at 1. The state is
// kept in the writer, not the controller, which is why a new controller that never wrote fails
// too.
TEST_F(ControllerBase, RetryLimitZeroEndsTheFirstDefectForGood) {
  RuvoCtrlVolume::setMaxWriteRetryR(0);
  TestWriter w;
  auto b = buffer(4096);
  TestController ctl(w, file_, b);
  ASSERT_TRUE(ctl.writeProcImpl(true));
  engine().fsctl_results_next[kVerify] = {22};
  EXPECT_FALSE(w.beforeDataCheckProcess(ctl));
  EXPECT_TRUE(w.retryOver());
  EXPECT_EQ(ctl.writes, 1);
  EXPECT_EQ(w.errors, (std::vector<std::uint32_t>{0x82000019, 0x82000019}));
  EXPECT_TRUE(traced(u"annulus write retry over(0)\n"));
  expectExclusiveLeft(w, "retry over");
  // Every later check answers it at once, without asking the drive.
  const std::size_t syncs = count(kSync);
  TestController next(w, file_, b);
  w.errors.clear();
  EXPECT_FALSE(w.beforeDataCheckProcess(next));
  EXPECT_EQ(w.errors, std::vector<std::uint32_t>{0x82000019});
  EXPECT_EQ(count(kSync), syncs);
}

TEST_F(ControllerBase, RetriesUpToTheLimitThenRetryOver) {
  RuvoCtrlVolume::setMaxWriteRetryR(2);
  TestWriter w;
  auto b = buffer(4096);
  TestController ctl(w, file_, b);
  ASSERT_TRUE(ctl.writeProcImpl(true));
  // Set in the lasting table rather than the queue, so every verification fails: one first write
  // and two rewrites make 3 writes before the limit of 2 is spent.
  engine().fsctl_results[kVerify] = 22;
  EXPECT_FALSE(w.beforeDataCheckProcess(ctl));
  EXPECT_EQ(ctl.writes, 3);
  EXPECT_TRUE(ctl.isRewrite());
  EXPECT_TRUE(traced(u"annulus write retry : 2\n"));
  EXPECT_TRUE(traced(u"annulus write retry over(2)\n"));
  expectExclusiveLeft(w, "after retries");
}

TEST_F(ControllerBase, UnreadableDefectCounterFailsTheCheck) {
  TestWriter w;
  auto b = buffer(4096);
  TestController ctl(w, file_, b);
  ASSERT_TRUE(ctl.writeProcImpl(true));
  // Sync and verification pass here, yet a counter that can't be read is an error, not a defect:
  // nothing is rewritten and the completion step isn't run.
  engine().fsctl_results[kDefects] = 5;
  EXPECT_FALSE(w.beforeDataCheckProcess(ctl));
  EXPECT_EQ(w.errors, std::vector<std::uint32_t>{0x82000016});
  EXPECT_EQ(ctl.completed, 0);
  expectExclusiveLeft(w, "counter unreadable");
}

TEST_F(ControllerBase, RunDataCheckTakesTheCurrentController) {
  TestWriter w;
  // With no controller kept there is nothing to check, and that counts as success.
  EXPECT_TRUE(w.runDataCheck());  // none
  auto b = buffer(4096);
  auto ctl = std::make_shared<TestController>(w, file_, b);
  ASSERT_TRUE(ctl->writeProcImpl(true));
  w.keepForDataCheck(ctl);
  EXPECT_TRUE(w.runDataCheck());
  // The check gives up the kept controller, so a second run would not check the same write again.
  EXPECT_FALSE(w.dataCheckPending());
  EXPECT_EQ(ctl->completed, 1);
}

// The pending total is the sum of getWriteSize over the waiting controllers, here 100 + 30, and 0
// for an empty list. The reset must clear condition, progress and entries; the test's own shared
// pointer keeps the controller alive to look at them afterwards.
TEST_F(ControllerBase, PendingBytesAndControllerReset) {
  TestWriter w;
  EXPECT_EQ(w.pendingBytes(w.waitingControllers()), 0u);
  auto a = std::make_shared<TestController>(w, file_, buffer(100));
  auto c = std::make_shared<TestController>(w, file_, buffer(30));
  a->markWrittenWithRewriteDue();
  w.waitForWrite(a);
  w.waitForWrite(c);
  EXPECT_EQ(w.pendingBytes(w.waitingControllers()), 130u);
  w.resetWriteControllers();
  EXPECT_EQ(a->rewriteCondition(), 0u);
  EXPECT_EQ(a->progress(2), 0u);
  EXPECT_FALSE(a->hasEntries());
}

TEST_F(ControllerBase, CommittedBytesFollowTheVolumeSizeQuery) {
  engine().fsctl_out[kStatfs] = bytes(MDCFS_STATFS_SIZEINFO{2048, 0, 1000, 400, 0});
  TestWriter w;
  // No current writer: nothing asked.
  EXPECT_EQ(w.updateDiskFreeSpaceInfo(), 0u);
  EXPECT_EQ(count(kStatfs), 0u);
  AnnulusFileIO::WriterByteAccount proxy;
  proxy.take(5000);
  w.reportCommittedBytesTo(&proxy);
  // Committed bytes are those taken minus those not yet synced: 5000 - 1200 = 3800. Free space
  // comes from the same call, as 400 free blocks of 2048 bytes.
  w.setNotSyncBufferSizeForTesting(1200);
  EXPECT_EQ(w.updateDiskFreeSpaceInfo(), 0u);
  EXPECT_EQ(proxy.committed(), 3800u);
  EXPECT_EQ(RuvoCtrlVolume::m_freeSpace, 400u * 2048);
  EXPECT_TRUE(traced(u"getDiskFreeSpace() result=[0x00000000] mediaCapacity=[2048000] freeSpace=[819200]"));
  // More bytes unsynced than taken must give 0 committed, not a wrapped difference of 5000 - 6000.
  // The size query fails in the same call.
  w.setNotSyncBufferSizeForTesting(6000);
  engine().fsctl_results[kStatfs] = KEL_EIO;
  // Kept as a StepResult because it carries the engine's own result beside the error code it
  // compares equal to.
  const AnnulusFileIOErrors::StepResult failed = w.updateDiskFreeSpaceInfo();
  EXPECT_EQ(failed, 0x8800001Cu);
  EXPECT_EQ(failed.engine_result, static_cast<std::uint32_t>(KEL_EIO));
  EXPECT_EQ(proxy.committed(), 0u);
}

TEST_F(ControllerBase, FailedAllocationIsRecorded) {
  TestWriter w;
  TestController ctl(w, file_, buffer(10));
  // This request goes through the ioctl table, not the fsctl one. The scripted 22 appears in the
  // trace as 00000057, so the result is translated before it is logged.
  engine().ioctl_results[0x800C7083] = 22;
  EXPECT_FALSE(ctl.addFileAllocation(file_, AnnulusFileIO::MakeSpaceEntry(0, 0x100, 1)));
  EXPECT_EQ(w.errors, std::vector<std::uint32_t>{0x8200000C});
  EXPECT_TRUE(traced(u"ERROR : QVE_RESULT_ERROR_ADD_FILE_ALLOCATION ErrorCode=00000057\n"));
}

// The configured limit applies to R media only; on other media the count is 7 whatever was set.
TEST_F(ControllerBase, RetryCountByMedium) {
  TestWriter w;
  TestController ctl(w, file_, buffer(10));
  RuvoCtrlVolume::setMaxWriteRetryR(4);
  EXPECT_EQ(ctl.retryCount(), 4u);
  RuvoCtrlVolume::setRMediaForTesting(false);
  EXPECT_EQ(ctl.retryCount(), 7u);
  RuvoCtrlVolume::setRMediaForTesting(true);
}

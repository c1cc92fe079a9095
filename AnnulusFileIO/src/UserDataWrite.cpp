// What the writer thread does with one buffer, the drive-cache sync that
// confirms written buffers, and the recovery that rewrites from the first
// failing one.
#include "AnnulusFileIO/UserDataFileIOImpl.h"
#include "LumoQVE/UserDataFileIO.h"
#include "AnnulusFileIO/WriterTrace.h"
#include "kel/volctrl.h"

#include <algorithm>

namespace AnnulusFileIO {

using namespace AnnulusFileIOErrors;
using Controller = UserDataFileIOImpl::UserDataWriteController;

namespace {

using AnnulusFileIO::trace;

// Writes each buffer through a controller and holds it until the drive is known to have stored it.
// writeImpl() wraps the message's buffer, writeAndCheck() writes from m_writeControllers and moves
// what is written to m_writeControllerEnd, and a drive-cache sync completes the controllers there.
// After a failure, recovery asks the volume where writing broke, puts the controllers from that
// point on back in front, cuts their blocks from the files and lets the loop write them again.
// Both queues must stay in write order, since recovery compares their block ranges from first to
// last. The old write mode skips the queues and checks each buffer at once.
Controller& as(const std::shared_ptr<WriterBase::WriteControllerBase>& c) {
  return static_cast<Controller&>(*c);
}

// One past the last block: offset 1000 with 32 blocks gives 1032. Widening before the addition
// keeps the sum from overflowing 32 bits.
std::uint64_t rangeEnd(const MDCFS_SPACE_ENTRY& r) {
  return std::uint64_t{OffsetOf(r)} + BlocksOf(r);
}

}  // namespace

// Marks the volume only when the first buffer with data arrives. After a failure m_volumeMarked
// stays false, so a later call would try again.
StepResult UserDataFileIOImpl::checkMarkVolumeDirty() {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::checkMarkVolumeDirty";
  if (m_volumeMarked) return 0;
  if (const VolumeResult r = m_volume->markVolumeDirty(0); !r) {
    trace(2, kMethod, __LINE__, u"ERROR : delayed MDCFSCTL_MARK_VOLUME_DIRTY");
    return StepResult(QVE_RESULT_ERROR_MARK_VOLUME_DIRTY, r.result());
  }
  m_volumeMarked = true;
  trace(1, kMethod, __LINE__, u"delayed MARK_VOLUME_DIRTY success.");
  return 0;
}

// Until the controller is built, the buffer stays in the message and execThreadRequest() gives it
// back on an early return. After that the controller holds it.
StepResult UserDataFileIOImpl::writeImpl(UserDataThreadMsgWrite& m) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::writeImpl";
  std::shared_ptr<BufferUserData>& data = m.data();
  const std::uint64_t size = data->used();
  const bool when_close = m.isWhenClose();
  data->setWhenClose(false);
  trace(1, kMethod, __LINE__, u"dataSize=%u isWhenClose=%hs", size, when_close ? "true" : "false");
  // An empty buffer goes back at once, without marking the volume dirty or building a controller.
  if (size == 0) {
    giveBack(data);
    return 0;
  }
  if (const StepResult r = checkMarkVolumeDirty()) return r;
  if (m.parityFailed()) {
    trace(2, kMethod, __LINE__, u"waitParity error");
    return QVE_RESULT_ERROR_PARITY;
  }
  LumoQVE::WriterRingBuffer* ring = nullptr;
  m_ringLock.lock();
  ring = m_ring;
  m_ringLock.unlock();
  auto controller = std::make_shared<Controller>(*this, std::move(data), ring, m.parityBuffers(), m.bodyPieces());
  // Leaves the message's pointer empty however the constructor took the buffer. Otherwise the
  // giveBack() after writeImpl() would return a buffer that is still being written.
  data.reset();
  std::uint32_t counter = 0;
  StepResult r;
  if (const VolumeResult got = m_volume->getDefectReportCounter(counter)) {
    m_usbManager->setLastDefectCounter(counter);
  } else {
    r = StepResult(QVE_RESULT_ERROR_DEFECT_COUNTER, got.result());
    // Recorded here to keep this place in the trace. The caller records the returned result again,
    // which changes nothing because the first error stays.
    recordFailure(r, __FILE__, __LINE__);
  }
  trace(1, kMethod, __LINE__, u"[####]updateDefectReportCounter() resut=%d", r.code);
  if (r) return r;
  // Runs before the new controller joins a queue, so the buffers already waiting can be confirmed
  // and freed first.
  if ((r = confirmAtRingCap(ring))) return r;
  r = writeAndCheck(std::move(controller));
  // Done before the result is looked at, so that a failed write leaves exclusive mode too.
  leaveExclusiveMode();
  if (r) return r;
  // The closing buffer ended the last stripe, so the next data must start a clean one.
  if (when_close) resetParity();
  return 0;
}

// Gives up everything still queued and picks the code to answer: the recorded error first, then
// the one passed in, then QVE_RESULT_ERROR_WRITE. A call with 0 and no recorded error therefore
// still answers a failure.
std::uint32_t UserDataFileIOImpl::fatal(std::uint32_t code, const char16_t* text, int line) {
  clearQueues();
  m_ringLock.lock();
  if (m_ring) m_ring->giveBack(nullptr);
  m_ringLock.unlock();
  trace(2, u"AnnulusFileIO::UserDataFileIOImpl::fatal", line, text);
  const std::uint32_t e = lastError();
  return e ? e : code ? code : QVE_RESULT_ERROR_WRITE;
}

// The controller written last is moved by identity: a recovery inside its
// write step may have put other controllers in front of it.
bool UserDataFileIOImpl::moveToEnd(const std::shared_ptr<WriteControllerBase>& controller) {
  auto it = std::find(m_writeControllers.begin(), m_writeControllers.end(), controller);
  if (it == m_writeControllers.end()) return false;
  m_writeControllers.erase(it);
  m_writeControllerEnd.push_back(controller);
  return true;
}

// A null controller means that only the controllers already waiting are written, which is how
// syncWriteData() uses it after a recovery.
StepResult UserDataFileIOImpl::writeAndCheck(std::shared_ptr<UserDataWriteController> controller) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::writeAndCheck";
  if (!RuvoCtrlVolume::getNewWrite()) {
    if (!controller) return 0;
    m_notSyncBufferSize = controller->getWriteSize();
    trace(1, kMethod, __LINE__, u"Old Write notSyncBufferSize=%llu", m_notSyncBufferSize);
    USBManager::markTrackInfoStale();
    m_writeSucceeded = true;
    if (!controller->writeProcImpl(true)) {
      const std::uint32_t e = lastError();
      return e ? e : QVE_RESULT_ERROR_SYNC_CACHE;
    }
    // Handed over before the check, since runDataCheck() takes no controller of its own.
    keepForDataCheck(std::move(controller));
    if (runDataCheck()) return 0;
    const std::uint32_t e = lastError();
    return e ? e : QVE_RESULT_ERROR_WRITE;
  }
  trace(1, kMethod, __LINE__, u"[####] pWriteCtrl=%p", static_cast<const void*>(controller.get()));
  if (controller) m_writeControllers.push_back(controller);
  // One call can write more than its own controller. If A and B are unconfirmed, C fails and the
  // error lies in B, recovery completes A and leaves B, C waiting; the loop then writes both.
  while (!m_writeControllers.empty()) {
    // A copy of the pointer rather than a reference into the queue: moving the controller or a
    // recovery changes the queue while c is still in use.
    std::shared_ptr<WriteControllerBase> front = m_writeControllers.front();
    Controller& c = as(front);
    trace(1, kMethod, __LINE__, u"m_writeControllerWait(1) size=%u m_writeControllerEnd(1) size=%u",
          m_writeControllers.size(), m_writeControllerEnd.size());
    // Both flags are set afresh for each attempt, because the branches below use them to tell
    // failures apart: requeued means write again later, m_writeSucceeded still true means give up,
    // and false means recovery.
    m_writeSucceeded = true;
    c.m_requeued = false;
    const bool ok = c.writeProcImpl(true);
    if (ok) {
      moveToEnd(front);
    } else if (c.m_requeued) {
      // A sync before a new track failed inside the allocation and put the
      // unconfirmed controllers back in front: this one is written after them.
      c.userBufferSizeRollbackProc();
    } else if (m_writeSucceeded) {
      return fatal(0, u"writeAndCheck writeProc() error", __LINE__);
    } else {
      trace(1, kMethod, __LINE__, u"writeProc() error Write Recovery Route");
      if (c.rewriteCondition()) c.userBufferSizeRollbackProc();
      // The failed controller joins the unconfirmed ones, so that recovery sees its range as the
      // last one and can put it back in order.
      moveToEnd(front);
      if (const StepResult r = runWriteErrorRecovery()) {
        recordFailure(r, __FILE__, __LINE__);
        return fatal(r.code, u"runWriteErrorRecovery() error", __LINE__);
      }
    }
    leaveExclusiveMode();
    trace(1, kMethod, __LINE__, u"m_writeControllerWait(2) size=%u m_writeControllerEnd(2) size=%u",
          m_writeControllers.size(), m_writeControllerEnd.size());
  }
  return 0;
}

// Requeues and cuts first, then reads the track and free-space data again, because the cut has
// changed what is allocated on the disc.
StepResult UserDataFileIOImpl::runWriteErrorRecovery() {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::runWriteErrorRecovery";
  trace(2, kMethod, __LINE__, u"start");
  if (const StepResult r = commonWriteErrorRecovery()) {
    trace(2, kMethod, __LINE__, u"runWriteErrorRecovery commonWriteErrorRecovery() error");
    return r;
  }
  USBManager::trackInfoLock().lock();
  USBManager::markTrackInfoStale();
  // The result is checked only after the unlock, so a failed update doesn't leave the track lock
  // held.
  const StepResult r = m_usbManager->updateVolumeTrackInfomation();
  USBManager::trackInfoLock().unlock();
  if (r) {
    trace(2, kMethod, __LINE__, u"runWriteErrorRecovery updateVolumeTrackInfomation() error");
    return r;
  }
  if (const StepResult e = updateDiskFreeSpaceInfo()) {
    trace(2, kMethod, __LINE__, u"runWriteErrorRecovery updateDiskFreeSpaceInfo() error");
    return e;
  }
  trace(2, kMethod, __LINE__, u"end");
  return 0;
}

// Puts the unconfirmed controllers back, counts the retry, cuts the blocks they had written and
// resets them for another pass. The writing itself is left to the loop in writeAndCheck().
StepResult UserDataFileIOImpl::commonWriteErrorRecovery() {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::commonWriteErrorRecovery";
  trace(2, kMethod, __LINE__, u"start");
  if (const StepResult r = setRecoveryDataOnWaitQue()) {
    trace(2, kMethod, __LINE__, u"commonWriteErrorRecovery setRecoveryDataOnWaitQue() error result=[0x%08x]", r.code);
    return r;
  }
  if (m_writeControllers.empty()) {
    trace(2, kMethod, __LINE__, u"m_writeControllerWait empty error");
    return QVE_RESULT_ERROR_PARITY;
  }
  Controller& front = as(m_writeControllers.front());
  // Counted on the first failing controller, so an error that moves on to a later buffer uses that
  // buffer's own count. With a retryCount() of 3, the attempts 1 to 3 go on and the 4th stops.
  ++front.m_retry;
  // The unconfirmed queue has just been emptied, so this sync completes no controller. A failure
  // is traced and the recovery goes on.
  if (const StepResult r = doSyncCache())
    trace(2, kMethod, __LINE__, u"commonWriteErrorRecovery doSyncCache() error result=[0x%08x]", r.code);
  trace(2, kMethod, __LINE__, u"new write retry : [%u / %u]", front.m_retry, front.retryCount());
  if (front.m_retry > front.retryCount()) {
    trace(2, kMethod, __LINE__, u"commonWriteErrorRecovery retry max over error");
    return QVE_RESULT_ERROR_RETRY_OVER;
  }
  leaveExclusiveMode();
  // The cut reads m_written and the old block positions from the controllers, so it runs before
  // they are reset.
  if (const StepResult r = deleteFileAllocation()) {
    trace(2, kMethod, __LINE__, u"commonWriteErrorRecovery deleteFileAllocation() error");
    return r;
  }
  resetWriteControllers();
  trace(2, kMethod, __LINE__, u"end");
  return 0;
}

// Finds the first range not fully written. With ranges starting at 1000, 1032 and 1064, 32 blocks
// each, and an error at 1040, the first ends at 1032 and is completed, while the second and third
// go back to the waiting queue.
StepResult UserDataFileIOImpl::setRecoveryDataOnWaitQue() {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::setRecoveryDataOnWaitQue";
  trace(2, kMethod, __LINE__, u"start");
  if (m_writeControllerEnd.empty()) {
    trace(2, kMethod, __LINE__, u"m_writeControllerEnd empty error");
    return QVE_RESULT_ERROR_PARITY;
  }
  const MDCFS_SPACE_ENTRY first = as(m_writeControllerEnd.front()).m_reserved;
  const MDCFS_SPACE_ENTRY last = as(m_writeControllerEnd.back()).m_reserved;
  std::uint32_t out = 0;
  const VolumeResult got = m_volume->getPerformance(OffsetOf(first), out);
  trace(2, kMethod, __LINE__, u"MDCFSCTL_GET_PERFORMANCE bret=[%d] in=[0x%08X] out=[0x%08X]", static_cast<bool>(got),
        OffsetOf(first), out);
  if (!got) {
    trace(2, kMethod, __LINE__, u"getPerformance() error");
    return StepResult(QVE_RESULT_ERROR_WRITE_ERROR_POSITION, got.result());
  }
  // A loss from before the first unconfirmed range reaches buffers already
  // released as written (or blocks that are not this file's): they cannot be
  // written again, so the file fails rather than read back different.
  if (OffsetOf(first) > out) {
    trace(2, kMethod, __LINE__, u"write error before the unconfirmed data: out=[0x%08X]", out);
    return QVE_RESULT_ERROR_SYNC_CACHE;
  }
  // An error block at or past the end of the last range cannot be placed:
  // everything unconfirmed is written again.
  const bool all_bad = rangeEnd(last) <= out;
  std::shared_ptr<WriteControllerBase> hand;
  int que_pos = 0;
  for (; !m_writeControllerEnd.empty(); ++que_pos) {
    std::shared_ptr<WriteControllerBase> c = m_writeControllerEnd.front();
    m_writeControllerEnd.pop_front();
    // The end is exclusive: a range ending at 1032 with the error at 1032 is whole and gets
    // completed.
    if (all_bad || rangeEnd(as(c).m_reserved) > out) {
      hand = std::move(c);
      break;
    }
    completeWriteController(c);
    trace(1, kMethod, __LINE__, u"m_writeControllerEnd pop que_pos=[%d]", que_pos);
  }
  if (!hand) {
    trace(2, kMethod, __LINE__, u"end");
    return 0;
  }
  // Taking from the back and pushing to the front keeps the order. With C, D left over and E
  // waiting, D goes in first and C next, giving C, D, E; the failing controller then goes in front
  // of them.
  while (!m_writeControllerEnd.empty()) {
    std::shared_ptr<WriteControllerBase> c = m_writeControllerEnd.back();
    m_writeControllerEnd.pop_back();
    m_writeControllers.push_front(c);
    if (!prepareRewrite(as(c), false)) {
      trace(2, kMethod, __LINE__, u"writeAndCheck rewrite() error");
      return QVE_RESULT_ERROR_REWRITE_PREPARE;
    }
  }
  m_writeControllers.push_front(hand);
  // Takes the allocated size back to where the failing body began, the same point at which
  // deleteFileAllocation() cuts the file.
  m_fileAllocatedSize = static_cast<std::int64_t>(as(hand).m_bodyOldFilePointerBlock) * kBlockBytes;
  // Prepared last on purpose: each call may move the parity file's position, and the earliest
  // controller with parity has to set the final one.
  if (!prepareRewrite(as(hand), true)) {
    trace(2, kMethod, __LINE__, u"writeAndCheck rewrite() error");
    return QVE_RESULT_ERROR_REWRITE_PREPARE;
  }
  trace(2, kMethod, __LINE__, u"m_writeControllerEnd Discovery write error data que_pos=[%d]", que_pos);
  trace(2, kMethod, __LINE__, u"end");
  return 0;
}

bool UserDataFileIOImpl::prepareRewrite(UserDataWriteController& c, bool is_error_controller) {
  c.rewindBuffers();
  // Read once per recovery, for the failing controller only; the later ones are prepared without
  // it.
  if (is_error_controller && !reReadFreeSpace()) return false;
  c.forgetWrittenAreas();
  if (!c.m_vecParity.empty() && c.m_parityPosition >= 0) {
    if (!m_pParityFile || !m_pParityFile->isOpen()) {
      // This more exact error is recorded before the caller answers
      // QVE_RESULT_ERROR_REWRITE_PREPARE, and as the first one it is kept.
      setLastManagerError(QVE_RESULT_ERROR_SETFILEPOINTER, 0, __FILE__, __LINE__);
      return false;
    }
    m_pParityFile->setPosition(static_cast<std::uint64_t>(c.m_parityPosition));
  }
  return true;
}

// A failed cut answers QVE_RESULT_ERROR_DELETE_FAILED_RANGE with its file's
// request result (answerFor).
StepResult UserDataFileIOImpl::deleteFileAllocation() {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::deleteFileAllocation";
  trace(1, kMethod, __LINE__, u"start");
  if (m_writeControllers.empty()) return 0;
  Controller& c = as(m_writeControllers.front());
  // A controller that never reached the disc owns no blocks to cut.
  if (!c.m_written) return 0;
  trace(2, kMethod, __LINE__, u"deleteFileAllocation() body start_block=[0x%08x]", c.m_bodyOldFilePointerBlock);
  // The position counts blocks from the start of the file, not on the disc; the trim below turns
  // it into bytes.
  if (!m_pFile || !m_pFile->deleteFileAllocation(static_cast<std::int32_t>(c.m_bodyOldFilePointerBlock))) {
    trace(2, kMethod, __LINE__, u"deleteFileAllocation() error body start_block=[0x%08x]",
          c.m_bodyOldFilePointerBlock);
    return answerFor(QVE_RESULT_ERROR_DELETE_FAILED_RANGE, m_pFile.get());
  }
  // Brings m_allocation in line with the file, and only after the cut has succeeded.
  trimAllocation(static_cast<std::int64_t>(c.m_bodyOldFilePointerBlock) * kBlockBytes);
  // The parity is cut from the first waiting controller that wrote some, not
  // only from the front one: a later one's parity written again would else
  // land on its old blocks while its new ones stay unwritten.
  const Controller* p = firstWrittenParity();
  if (p) {
    trace(2, kMethod, __LINE__, u"deleteFileAllocation() parity start_block=[0x%08x]",
          p->m_parityOldFilePointerBlock);
    if (!m_pParityFile ||
        !m_pParityFile->deleteFileAllocation(static_cast<std::int32_t>(p->m_parityOldFilePointerBlock))) {
      trace(2, kMethod, __LINE__, u"deleteFileAllocation() error parity start_block=[0x%08x]",
            p->m_parityOldFilePointerBlock);
      return answerFor(QVE_RESULT_ERROR_DELETE_FAILED_RANGE, m_pParityFile.get());
    }
  }
  trace(1, kMethod, __LINE__, u"end");
  return 0;
}

// The queue is in write order, so the first match has the lowest parity position. Null means no
// waiting controller wrote parity, and the parity file is then left uncut.
const Controller* UserDataFileIOImpl::firstWrittenParity() {
  for (const auto& w : m_writeControllers) {
    const Controller& c = as(w);
    if (c.m_written && !c.m_parityRanges.empty()) return &c;
  }
  return nullptr;
}

// Shortens the list to cover the given length. For entries of 10, 20 and 5 blocks and a length of
// 25 blocks, the first stays, the second shrinks to 15 and the third is dropped. A length of 0
// empties the list.
void UserDataFileIOImpl::trimAllocation(std::int64_t bytes) {
  std::int64_t at = 0;
  std::vector<MDCFS_SPACE_ENTRY> kept;
  for (const MDCFS_SPACE_ENTRY& e : m_allocation) {
    if (at >= bytes) break;
    MDCFS_SPACE_ENTRY k = e;
    // Rounds up, so a length ending inside a block keeps that block. The cast below can't lose
    // anything, as room is then smaller than a 32-bit block count.
    const std::int64_t room = (bytes - at + kBlockBytes - 1) / kBlockBytes;
    if (BlocksOf(k) > room) k.NumberOfBlocks = static_cast<std::int32_t>(room);
    kept.push_back(k);
    at += std::int64_t{BlocksOf(k)} * kBlockBytes;
  }
  m_allocation = std::move(kept);
}

void UserDataFileIOImpl::signalRing() {
  m_ringLock.lock();
  if (m_ring) m_ring->giveBack(nullptr);
  m_ringLock.unlock();
}

// Buffers are released only after the drive has confirmed its cache. On failure the unconfirmed
// queue is left untouched, because recovery needs its ranges.
StepResult UserDataFileIOImpl::doSyncCache() {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::doSyncCache";
  if (const VolumeResult r = syncDriveCache(); !r) {
    trace(2, kMethod, __LINE__, u"syncDriveCache() error");
    return StepResult(QVE_RESULT_ERROR_SYNC_CACHE, r.result());
  }
  m_cacheDirty = false;
  while (!m_writeControllerEnd.empty()) {
    std::shared_ptr<WriteControllerBase> c = m_writeControllerEnd.front();
    m_writeControllerEnd.pop_front();
    completeWriteController(c);
  }
  if (RuvoCtrlVolume::getNewWrite()) signalRing();
  trace(1, kMethod, __LINE__, u"m_writeControllerEnd all pop");
  return 0;
}

// Syncs until one sync succeeds. Controllers rewritten after a failure are unconfirmed again and
// need another round; the retry limit in commonWriteErrorRecovery() keeps this from going on
// forever for the same controller.
StepResult UserDataFileIOImpl::syncWriteData() {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::syncWriteData";
  if (!RuvoCtrlVolume::getNewWrite() || m_writeControllerEnd.empty()) return 0;
  trace(1, kMethod, __LINE__, u"syncWriteData start");
  for (;;) {
    trace(1, kMethod, __LINE__, u"SyncCache start m_writeControllerWait size=%u m_writeControllerEnd size=%u",
          m_writeControllers.size(), m_writeControllerEnd.size());
    const StepResult synced = syncWritten();
    if (!synced) {
      trace(1, kMethod, __LINE__, u"syncWriteData end");
      return 0;
    }
    // A sync the outage cut: nothing is written again.
    if (const StepResult r = syncCut() ? synced : runWriteErrorRecovery()) {
      recordFailure(r, __FILE__, __LINE__);
      // The queues are cleared before the ring is signalled, because the controllers give their
      // buffers back as they go.
      clearQueues();
      signalRing();
      trace(2, kMethod, __LINE__, u"runWriteErrorRecovery() error");
      return r;
    }
    if (!m_writeControllers.empty()) {
      if (const StepResult r = writeAndCheck(nullptr)) {
        trace(2, kMethod, __LINE__, u"writeAndCheck() error");
        return r;
      }
    }
  }
}

// Keeps unconfirmed controllers from holding so many buffers that the producer waits for one
// forever. A ring of 5 allows 3: with a window of 4, or none, the third unconfirmed buffer forces
// a sync, while a window of 2 needs none. Rings of 2 or fewer allow 1.
StepResult UserDataFileIOImpl::confirmAtRingCap(const LumoQVE::WriterRingBuffer* ring) {
  if (!RuvoCtrlVolume::getNewWrite() || !ring) return 0;
  const std::size_t spare = ring->count() > 2 ? static_cast<std::size_t>(ring->count() - 2) : 1;
  const std::uint32_t window = RuvoCtrlVolume::getRSVNum();
  // A window the ring can hold releases its oldest buffer itself.
  if (window != 0 && window <= spare) return 0;
  if (m_writeControllerEnd.size() < spare) return 0;
  trace(1, u"AnnulusFileIO::UserDataFileIOImpl::confirmAtRingCap", __LINE__,
        u"%u unconfirmed buffers fill the ring: drive-cache sync", static_cast<unsigned>(m_writeControllerEnd.size()));
  return syncWriteData();
}

// Null or empty data skips the write but still waits for the queue and runs the data check.
std::uint32_t UserDataFileIOImpl::flush(const std::shared_ptr<BufferUserData>& data,
                                        LumoQVE::WriterRingBuffer* ring) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::flush";
  const std::uint64_t size = data ? data->used() : 0;
  trace(1, kMethod, __LINE__, u"flush() data.size=%u", size);
  if (size > 0) {
    trace(1, kMethod, __LINE__, u"write %u", size);
    if (const std::uint32_t r = write(data, ring)) return r;
  }
  trace(1, kMethod, __LINE__, u"writeSynchronize");
  // This waits for the queued messages and picks up their error. The drive-cache sync is a
  // separate step, in syncWriteData().
  if (const std::uint32_t r = writeSynchronize()) return r;
  if (runDataCheck()) return 0;
  const std::uint32_t e = lastError();
  // A failed check with no recorded error still has to answer something other than 0.
  return e ? e : QVE_RESULT_ERROR_WRITE;
}

}  // namespace AnnulusFileIO

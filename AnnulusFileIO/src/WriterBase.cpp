#include "AnnulusFileIO/WriterBase.h"

#include "AnnulusFileIO/ResultCodes.h"
#include "AnnulusFileIO/WriterTrace.h"
#include "kel/engine_errno.h"
#include "kel/errors.h"
#include "kel/medium.h"
#include "kel/volctrl.h"
#include "platform/win32.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace AnnulusFileIO {

using namespace AnnulusFileIOErrors;

namespace {

using AnnulusFileIO::trace;

}  // namespace

std::uint64_t WriterByteAccount::taken() {
  std::lock_guard<Util::CriticalSection> lk(m_lock);
  return m_taken;
}

std::uint64_t WriterByteAccount::committed() {
  std::lock_guard<Util::CriticalSection> lk(m_lock);
  return m_committed;
}

void WriterByteAccount::take(std::uint64_t bytes) {
  std::lock_guard<Util::CriticalSection> lk(m_lock);
  m_taken += bytes;
}

void WriterByteAccount::clear() {
  std::lock_guard<Util::CriticalSection> lk(m_lock);
  m_taken = m_committed = 0;
}

void WriterByteAccount::resume(std::uint64_t taken, std::uint64_t committed) {
  std::lock_guard<Util::CriticalSection> lk(m_lock);
  m_taken = taken;
  m_committed = std::min(committed, taken);
}

void WriterByteAccount::commitAllBut(std::uint64_t not_synced) {
  std::lock_guard<Util::CriticalSection> lk(m_lock);
  m_committed = m_taken > not_synced ? m_taken - not_synced : 0;
}

void WriterByteAccount::setTakenForTesting(std::uint64_t bytes) {
  std::lock_guard<Util::CriticalSection> lk(m_lock);
  m_taken = bytes;
}

WriterBase::WriterBase() : m_volume(std::make_shared<RUVOVolume>()) {}

WriterBase::~WriterBase() {
  trace(1, u"AnnulusFileIO::WriterBase::~WriterBase", __LINE__, u"WriterBase::~WriterBase\n");
  m_writeControllerEnd.clear();
  m_writeControllers.clear();
  m_currentWriteController.reset();
  m_volumePath.clear();
  m_volume.reset();
  m_usbManager.reset();
}

std::uint32_t WriterBase::blocksOfBytes(std::uint64_t bytes) {
  const std::uint64_t blocks = bytes / kBlockBytes + (bytes % kBlockBytes ? 1 : 0);
  return blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(blocks);
}

StepResult WriterBase::getBlockFromBytes(std::uint64_t bytes, MDCFS_SPACE_ENTRY& area,
                                         std::uint32_t allocated_blocks, WriterBase* writer) {
  // More blocks than one area can describe cannot be reserved at once.
  const std::uint64_t blocks = bytes / kBlockBytes + (bytes % kBlockBytes ? 1 : 0);
  const StepResult r = blocks > 0x7FFFFFFF || !m_usbManager
                           ? StepResult{QVE_RESULT_ERROR_INVALID_ARGUMENT}
                           : m_usbManager->reservFreeBlock(static_cast<std::uint32_t>(blocks), area,
                                                           allocated_blocks, writer);
  if (r) {
    trace(2, u"AnnulusFileIO::WriterBase::getBlockFromBytes", __LINE__,
          u"ERROR : WriterBase::getBlockFromBytes %08X\n", r.code);
    if (r.code != QVE_RESULT_ERROR_SYNC_CACHE) recordFailure(r, __FILE__, __LINE__);
  }
  return r;
}

void WriterBase::setLastManagerError(std::uint32_t code, std::uint32_t engine_result, const char* file, int line) {
  if (m_errorReceiver && m_errorReceiver != this)
    m_errorReceiver->setLastManagerError(code, engine_result, file, line);
}

std::uint64_t WriterBase::pendingBytes(const ControllerQueue& queue) {
  std::uint64_t sum = 0;
  for (const auto& c : queue)
    if (c) sum += c->getWriteSize();
  return sum;
}

void WriterBase::keepForDataCheck(std::shared_ptr<WriteControllerBase> controller) {
  m_currentWriteController = std::move(controller);
}

VolumeResult WriterBase::enterExclusiveMode() {
  const VolumeResult r = m_volume->enterExclusiveMode();
  if (r) m_exclusiveMode = true;
  return r;
}

void WriterBase::leaveExclusiveMode() {
  if (!m_exclusiveMode) return;
  m_volume->exitExclusiveMode();
  m_exclusiveMode = false;
}

bool WriterBase::runDataCheck() {
  if (!m_currentWriteController) return true;
  std::shared_ptr<WriteControllerBase> c = std::move(m_currentWriteController);
  m_currentWriteController.reset();
  return beforeDataCheckProcess(*c);
}

void WriterBase::resetWriteControllers() {
  for (auto& c : m_writeControllers) {
    c->forgetWrittenAreas();
    c->resetProgress();
  }
}

void WriterBase::completeWriteController(std::shared_ptr<WriteControllerBase>& controller) {
  if (controller) controller->writeCompleteProccess();
  controller.reset();
}

bool WriterBase::reReadFreeSpace() {
  const std::uint32_t r = m_usbManager ? m_usbManager->reReadUSB() : 0;
  if (r == 0) return true;
  trace(2, u"AnnulusFileIO::WriterBase::reReadFreeSpace", __LINE__, u"ERROR : reReadUSB() error\n");
  // The re-read sends no request that could fail it.
  setLastManagerError(r, 0, __FILE__, __LINE__);
  return false;
}

StepResult WriterBase::updateDiskFreeSpaceInfo() {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::WriterBase::updateDiskFreeSpaceInfo";
  const bool new_write = RuvoCtrlVolume::getNewWrite();
  const std::uint64_t not_synced = new_write ? pendingBytes(m_writeControllers) +
                                                   pendingBytes(m_writeControllerEnd)
                                             : m_notSyncBufferSize;
  trace(1, kMethod, __LINE__, u"notSyncBufferSize=%llu", not_synced);
  if (!m_proxyAccount) return 0;
  m_proxyAccount->commitAllBut(not_synced);
  unsigned long long capacity = 0, free = 0;
  const StepResult r = RuvoCtrlVolume::getDiskFreeSpace(m_volumePath, capacity, free, false);
  if (!r) {
    RuvoCtrlVolume::m_mediaCapacity = capacity;
    RuvoCtrlVolume::m_freeSpace = free;
  }
  trace(1, kMethod, __LINE__, u"getDiskFreeSpace() result=[0x%08x] mediaCapacity=[%llu] freeSpace=[%llu]",
        r.code, capacity, free);
  return r;
}

bool WriterBase::chkDefect(const std::vector<MDCFS_SPACE_ENTRY>& areas, bool& defect,
                           std::uint32_t rewrite_condition) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::WriterBase::chkDefect";
  defect = rewrite_condition != 0;
  m_blocksFoundBad = false;
  const bool synced = static_cast<bool>(syncDriveCache());
  if (!synced) defect = true;
  if (synced && !defect && isVerifyOnWrite() && RuvoCtrlVolume::isRMedia()) {
    for (const MDCFS_SPACE_ENTRY& a : areas) {
      if (!m_volume->verifyRange(a)) {
        defect = true;
        m_blocksFoundBad = true;
        break;
      }
    }
  }
  std::uint32_t counter = 0;
  if (const VolumeResult r = m_volume->getDefectReportCounter(counter); !r) {
    setLastManagerError(QVE_RESULT_ERROR_DEFECT_COUNTER, r.result(), __FILE__, __LINE__);
    return false;
  }
  const std::uint32_t last = m_usbManager ? m_usbManager->getLastDefectCounter() : counter;
  if (m_usbManager) m_usbManager->setLastDefectCounter(counter);
  if (defect) {
    trace(1, kMethod, __LINE__, u"INFO : CRCErrorHappen. (defect counter=%d)\n", counter);
    return true;
  }
  if (counter == last) return true;
  if (RuvoCtrlVolume::isRMedia()) defect = m_blocksFoundBad = true;
  trace(1, kMethod, __LINE__, u"INFO : defect counter up %d\n", counter);
  return true;
}

VolumeResult WriterBase::syncDriveCache() {
  const VolumeResult r = m_volume->syncDriveCache();
  // Whether the sync reached the drive is its own result's to say.
  m_syncCut = r.engine == KEL_EOUTAGE;
  return r;
}

namespace {

// Whether the writes a sync that never reached the drive left read back as
// written, traced.
bool cutSyncReadBack(bool same) {
  trace(2, u"AnnulusFileIO::WriterBase::cutSyncReadBack", __LINE__,
        same ? u"a drive-cache sync never reached the drive; the disc holds the writes: the sync is sent again"
             : u"a drive-cache sync never reached the drive, and the writes do not read back as written");
  return same;
}

}  // namespace

StepResult WriterBase::failByOutage(std::uint32_t code) {
  // The failure is the cut command's: the outage.
  const StepResult failed{code, static_cast<std::uint32_t>(KEL_EOUTAGE)};
  recordFailure(failed, __FILE__, __LINE__);
  return failed;
}

bool WriterBase::checkWritten(WriteControllerBase& c, bool& defect) {
  if (!c.checkDefect(defect)) return false;
  if (m_syncCut) return checkAfterCutSync(c, defect);
  return !c.writeCut() || failAfterCutWrite();
}

// A drive-cache sync that never reached the drive (the host service was out
// of reach) changed nothing there: the drive still holds the writes it
// took. Where the disc reads this write back as written, the write stays
// where it lies and the sync is sent again. Else, or when that sync meets
// the outage as well, the write fails with the outage and is not written
// again here: its caller reads back what the disc holds once the service
// serves (a packed session goes on after what of it is its own), so that
// no file lands elsewhere than the place it was told.
bool WriterBase::checkAfterCutSync(WriteControllerBase& c, bool& defect) {
  if (cutSyncReadBack(c.readsBackAsWritten())) {
    if (!c.checkDefect(defect)) return false;
    if (!m_syncCut) return true;
  }
  failByOutage(QVE_RESULT_ERROR_SYNC_CACHE);
  return false;
}

// A WRITE(10) whose own result says no answer came (its connection dropped,
// or the service stopped) where the disc no longer takes its next block at
// its place: the drive may have run it, and the engine holds those blocks
// as unrecorded. It is no defect to write again further on: the writer
// fails with the outage, and its caller reads back what the disc holds
// once the service serves (a packed session takes up the bytes a cut write
// left there), so that no file lands elsewhere than the place it was told.
bool WriterBase::failAfterCutWrite() {
  trace(2, u"AnnulusFileIO::WriterBase::failAfterCutWrite", __LINE__,
        u"a WRITE(10) got no answer where the disc no longer takes it: nothing is written again");
  failByOutage(QVE_RESULT_ERROR_WRITE);
  return false;
}

StepResult WriterBase::syncWritten() {
  StepResult r = doSyncCache();
  if (!r || !m_syncCut) return r;
  const bool same = std::all_of(m_writeControllerEnd.begin(), m_writeControllerEnd.end(),
                                [](const auto& c) { return c->readsBackAsWritten(); });
  if (cutSyncReadBack(same)) {
    r = doSyncCache();
    if (!m_syncCut) return r;
  }
  return failByOutage(QVE_RESULT_ERROR_SYNC_CACHE);
}

// A write that got no answer (its connection dropped, or the host service
// stopped) is no write error of the drive. One write of the file may be
// several WRITE(10) commands, of which the first ones ran: where the disc
// takes its next block at the write's place, or inside the write after
// blocks that read back as its data, the rest of the write goes there, so
// that the data lies where its file was told, and no block is lost or
// skipped. Else (the disc took something else there, or cannot be asked
// while the service is away) the write stands failed: its check reads back
// what the disc holds before anything is written again (failAfterCutWrite).
bool WriterBase::writeAgainAfterCut(RUVOFile& file, const void* data, std::uint64_t bytes, std::uint32_t& failed) {
  std::uint64_t landed = 0;
  if (failed != static_cast<std::uint32_t>(KEL_EOUTAGE) || !cutWriteLanded(file, data, bytes, landed, failed))
    return false;
  trace(2, u"AnnulusFileIO::WriterBase::writeAgainAfterCut", __LINE__,
        u"a write got no answer; the disc holds %llu of its %llu bytes and takes the rest after them: written there",
        static_cast<unsigned long long>(landed), static_cast<unsigned long long>(bytes));
  file.setPosition(file.getPosition() + landed);
  if (landed == bytes || file.writeFile(static_cast<const std::uint8_t*>(data) + landed, bytes - landed)) return true;
  failed = file.lastEngineResult();
  return false;
}

// Whether the disc takes the rest of a cut write at its place: the write's
// first `landed` bytes (whole blocks) lie there already, read back as its
// data, and its next writable block follows them. A rewritable disc takes
// the write again in the same blocks (landed 0).
bool WriterBase::cutWriteLanded(RUVOFile& file, const void* data, std::uint64_t bytes, std::uint64_t& landed,
                                std::uint32_t& failed) {
  landed = 0;
  if (medium::is_rewritable(RuvoCtrlVolume::getMediumType())) return true;
  std::vector<MDCFS_SPACE_ENTRY> extents;
  MDCFS_VOLUME_TRACK_INFORMATION track{};
  if (!file.getFileAllocationAll(extents)) {
    failed = file.lastEngineResult();
    return false;
  }
  if (!m_volume->getVolumeTrackInformation(track)) return false;
  const std::uint64_t at = file.getPosition();
  std::uint64_t block = at / kBlockBytes;
  for (const MDCFS_SPACE_ENTRY& e : extents) {
    if (block >= BlocksOf(e)) {
      block -= BlocksOf(e);
      continue;
    }
    const std::uint64_t place = std::uint64_t{OffsetOf(e)} + block, next = track.NextWritableBlockOffset;
    if (ZoneOf(e) != track.TrackId || next < place || next > std::uint64_t{OffsetOf(e)} + BlocksOf(e)) return false;
    landed = (next - place) * kBlockBytes;
    return at % kBlockBytes == 0 && landed <= bytes && holdsBytes(file, at, data, landed, failed);
  }
  return false;
}

// Whether `file` reads back `bytes` of `data` from `at` on; its position is
// left as it was.
bool WriterBase::holdsBytes(RUVOFile& file, std::uint64_t at, const void* data, std::uint64_t bytes,
                            std::uint32_t& failed) {
  if (bytes == 0) return true;
  const std::uint64_t kept = file.getPosition();
  std::vector<std::uint8_t> disc(bytes);
  std::uint64_t got = 0;
  file.setPosition(at);
  const bool read = file.readFile(disc.data(), bytes, got);
  if (!read) failed = file.lastEngineResult();
  file.setPosition(kept);
  return read && got == bytes && std::memcmp(disc.data(), data, bytes) == 0;
}

bool WriterBase::beforeDataCheckProcess(WriteControllerBase& c) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::WriterBase::beforeDataCheckProcess";
  c.prepareCheck();
  std::uint32_t count = 0;
  bool result = false;
  bool defect = false;
  bool checked = !m_retryOver && checkWritten(c, defect);
  while (checked) {
    if (!defect) {
      result = true;
      c.writeCompleteProccess();
      break;
    }
    if (!c.canRetry()) {
      setLastManagerError(QVE_RESULT_ERROR_WRITE, 0, __FILE__, __LINE__);
      break;
    }
    if (count >= c.retryCount()) {
      trace(2, kMethod, __LINE__, u"annulus write retry over(%d)\n", count);
      m_retryOver = true;
      setLastManagerError(QVE_RESULT_ERROR_RETRY_OVER, 0, __FILE__, __LINE__);
      break;
    }
    leaveExclusiveMode();
    ++count;
    c.markRewrite();
    if (!c.rewindBuffers() || !reReadFreeSpace()) break;
    c.forgetWrittenAreas();
    trace(2, kMethod, __LINE__, u"annulus write retry : %d\n", count);
    if (!RuvoCtrlVolume::getNewWrite()) USBManager::markTrackInfoStale();
    if (!c.writeProcImpl(false)) break;
    checked = checkWritten(c, defect);
  }
  if (m_retryOver) setLastManagerError(QVE_RESULT_ERROR_RETRY_OVER, 0, __FILE__, __LINE__);
  leaveExclusiveMode();
  trace(1, kMethod, __LINE__, count > 0 ? u"state Defect" : u"state not Defect");
  return result;
}

WriterBase::WriteControllerBase::WriteControllerBase(WriterBase& owner) : m_owner(owner) {}

WriterBase::WriteControllerBase::~WriteControllerBase() = default;

void WriterBase::WriteControllerBase::forgetWrittenAreas() {
  m_entries.clear();
  m_reWriteCondition = 0;
  m_writeCut = false;
}

void WriterBase::WriteControllerBase::resetProgress() {
  std::fill(std::begin(m_progress), std::end(m_progress), 0);
}

bool WriterBase::WriteControllerBase::checkDefect(bool& defect) {
  std::vector<MDCFS_SPACE_ENTRY> areas;
  areas.reserve(m_entries.size());
  for (const WriteEntry& e : m_entries) areas.push_back(e.area);
  return m_owner.chkDefect(areas, defect, m_reWriteCondition);
}

bool WriterBase::WriteControllerBase::rewindBuffers() {
  for (const WriteEntry& e : m_entries) {
    if (!RuvoCtrlVolume::isRMedia() || !e.buffer || e.buffer->used() == 0) {
      m_owner.setLastManagerError(QVE_RESULT_ERROR_REWRITE_PREPARE, 0, __FILE__, __LINE__);
      return false;
    }
    e.buffer->setWritePosition(e.position);
  }
  return true;
}

bool WriterBase::WriteControllerBase::writeAll(RUVOFile& file, BufferUserData& buffer,
                                               std::uint64_t offset, std::uint64_t& size, std::uint32_t& failed) {
  const std::uint64_t chunk = std::uint64_t{RuvoCtrlVolume::getOptimalReadWriteBlocks()} * kBlockBytes;
  const std::int64_t asked = static_cast<std::int64_t>(size);
  size = 0;
  failed = 0;
  if (chunk == 0 || asked <= 0) return true;
  // Only bytes the buffer holds are written.
  const std::uint64_t used = buffer.used();
  if (offset > used || static_cast<std::uint64_t>(asked) > used - offset) return false;
  std::uint64_t done = 0;
  while (done < static_cast<std::uint64_t>(asked)) {
    const std::uint64_t n = std::min(chunk, static_cast<std::uint64_t>(asked) - done);
    const std::uint8_t* data = buffer.data() + offset + done;
    if (!file.writeFile(data, n)) {
      // The write's own result, read before anything else asks the file.
      failed = file.lastEngineResult();
      if (!m_owner.writeAgainAfterCut(file, data, n, failed)) return false;
    }
    done += n;
  }
  size = done;
  return true;
}

bool WriterBase::WriteControllerBase::writeFile(RUVOFile& file, BufferUserData& buffer,
                                                std::uint64_t offset, std::uint64_t& size) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::WriterBase::WriteControllerBase::writeFile";
  trace(1, kMethod, __LINE__, u"write size=%lld", static_cast<long long>(size));
  if (m_reWriteCondition != 0) {
    trace(2, kMethod, __LINE__,
          u"re-write condition is already true. ignore this writing, and perform the re-writing "
          u"process to continue.");
    return true;
  }
  std::uint32_t failed = 0;
  if (!writeAll(file, buffer, offset, size, failed)) {
    m_writeCut = failed == static_cast<std::uint32_t>(KEL_EOUTAGE);
    if (!RuvoCtrlVolume::isRMedia()) {
      m_owner.setLastManagerError(QVE_RESULT_ERROR_WRITE, failed, __FILE__, __LINE__);
      return false;
    }
    m_reWriteCondition = 1;
  }
  if (size == 0 && m_reWriteCondition == 0) m_reWriteCondition = 2;
  return true;
}

std::uint32_t WriterBase::WriteControllerBase::retryCount() {
  return RuvoCtrlVolume::isRMedia() ? RuvoCtrlVolume::getMaxWriteRetryR() : 7;
}

bool WriterBase::WriteControllerBase::addFileAllocation(RUVOFile& file, const MDCFS_SPACE_ENTRY& area) {
  if (file.addFileAllocation(area)) return true;
  trace(2, u"AnnulusFileIO::WriterBase::WriteControllerBase::addFileAllocation", __LINE__,
        u"ERROR : QVE_RESULT_ERROR_ADD_FILE_ALLOCATION ErrorCode=%08x\n", file.lastErrorCode());
  m_owner.setLastManagerError(QVE_RESULT_ERROR_ADD_FILE_ALLOCATION, file.lastEngineResult(), __FILE__, __LINE__);
  return false;
}

}  // namespace AnnulusFileIO

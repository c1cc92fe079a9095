// One written buffer: widened to whole recording units, given blocks,
// written with its parity beside it, and written again after an error.
#include "AnnulusFileIO/UserDataFileIOImpl.h"
#include "AnnulusFileIO/WriterTrace.h"
#include "kel/engine_errno.h"
#include "kel/medium.h"
#include "kel/volctrl.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace AnnulusFileIO {

using namespace AnnulusFileIOErrors;
using Controller = UserDataFileIOImpl::UserDataWriteController;

namespace {

using AnnulusFileIO::trace;

constexpr const char16_t* kWrite = u"AnnulusFileIO::UserDataFileIOImpl::UserDataWriteController::writeProcImpl";
constexpr const char16_t* kAdjust =
    u"AnnulusFileIO::UserDataFileIOImpl::UserDataWriteController::rubAdjustAndAllocate";

// Whether `file` reads back, from `position` on, the bytes of `buffers` one
// after another; its position is left as it was.
bool readsBack(RUVOFile& file, std::uint64_t position, const std::vector<std::shared_ptr<BufferUserData>>& buffers) {
  const std::uint64_t kept = file.getPosition();
  std::vector<std::uint8_t> disc(std::uint64_t{RuvoCtrlVolume::getOptimalReadWriteBlocks()} * WriterBase::kBlockBytes);
  // With an optimal block count of zero the read buffer is empty, n would stay zero and the inner
  // loop would never advance, so that case counts as not matching.
  bool same = !disc.empty();
  file.setPosition(position);
  for (std::size_t b = 0; same && b < buffers.size(); ++b) {
    const std::uint8_t* data = buffers[b]->data();
    for (std::uint64_t at = 0, used = buffers[b]->used(); same && at < used;) {
      const std::uint64_t n = std::min<std::uint64_t>(disc.size(), used - at);
      std::uint64_t got = 0;
      // A short read counts as a mismatch just as a failed one does. The memcmp runs only once got
      // equals n, so stale bytes from an earlier round are not compared.
      same = file.readFile(disc.data(), n, got) && got == n && std::memcmp(disc.data(), data + at, n) == 0;
      at += n;
    }
  }
  file.setPosition(kept);
  return same;
}

}  // namespace

// Two references to the same buffer are held at first. m_BodyInfo.m_pData may later be switched to
// a widened copy, while m_ringBuffer keeps the one that has to go back to the owner. The ring
// buffer argument is not used.
Controller::UserDataWriteController(UserDataFileIOImpl& owner, std::shared_ptr<BufferUserData> data,
                                    LumoQVE::WriterRingBuffer*,
                                    std::vector<std::shared_ptr<BufferUserData>> parity,
                                    std::vector<std::uint64_t> body_sizes)
    : WriteControllerBase(owner),
      m_vecBodySize(std::move(body_sizes)),
      m_vecParity(std::move(parity)),
      m_pParent(owner),
      m_ringBuffer(data) {
  m_BodyInfo.m_pData = std::move(data);
}

Controller::~UserDataWriteController() {
  trace(1, u"AnnulusFileIO::UserDataFileIOImpl::UserDataWriteController::clearnup", __LINE__,
        u"m_pUserData reset size=%u", m_BodyInfo.m_pData ? m_BodyInfo.m_pData->used() : 0);
  // The body reference is dropped before giveBack, so that m_ringBuffer is the one reference to
  // the buffer this controller still holds when it is returned.
  m_BodyInfo.m_pData.reset();
  m_pParent.giveBack(m_ringBuffer);
}

// Once readFileExistingArea has widened the buffer this counts the padding too; m_origSize keeps
// the size of the data itself.
std::uint64_t Controller::getWriteSize() { return m_BodyInfo.m_pData ? m_BodyInfo.m_pData->used() : 0; }

std::uint64_t Controller::parityBytes() const {
  std::uint64_t n = 0;
  for (const auto& p : m_vecParity) n += p->used();
  return n;
}

std::uint32_t Controller::retryCount() {
  return RuvoCtrlVolume::isRMedia() ? RuvoCtrlVolume::getMaxWriteRetryR() : 3;
}

// m_ranges is empty when the write went into blocks the file already owned, and then the range
// reserveRange recorded in m_reserved stands in for it. A ZoneId of -1 counts as no reservation.
bool Controller::checkDefect(bool& defect) {
  std::vector<MDCFS_SPACE_ENTRY> areas = m_BodyInfo.m_ranges;
  if (areas.empty() && m_reserved.ZoneId != -1) areas.push_back(m_reserved);
  areas.insert(areas.end(), m_parityRanges.begin(), m_parityRanges.end());
  return m_owner.chkDefect(areas, defect, m_reWriteCondition);
}

// Compares the disc with the buffers in memory, in the widened form if there is one. m_written is
// set in startWrite before any transfer, so it says only that m_writeStartPosition is meaningful;
// the comparison does the real work. Parity that was never started has a negative m_parityPosition
// and fails the check.
bool Controller::readsBackAsWritten() {
  UserDataFileIOImpl& o = m_pParent;
  if (!m_written || !m_BodyInfo.m_pData || !o.m_pFile) return false;
  if (!readsBack(*o.m_pFile, m_writeStartPosition, {m_BodyInfo.m_pData})) return false;
  if (m_vecParity.empty() || !o.m_pParityFile) return true;
  return m_parityPosition >= 0 &&
         readsBack(*o.m_pParityFile, static_cast<std::uint64_t>(m_parityPosition), m_vecParity);
}

void Controller::userBufferSizeRollbackProc() {
  static constexpr const char16_t* kMethod =
      u"AnnulusFileIO::UserDataFileIOImpl::UserDataWriteController::userBufferSizeRollbackProc";
  // A widened buffer is left alone: it already holds whole units, and cutting it back to the saved
  // size would drop part of its area. A saved size of zero means rememberOriginalSize has stored
  // nothing to go back to.
  if (!RuvoCtrlVolume::getNewWrite() || m_widened || m_BodyInfo.m_saveDataSize == 0) return;
  trace(1, kMethod, __LINE__, u"[####]m_BodyInfo.m_saveDataSize=%lu", m_BodyInfo.m_saveDataSize);
  trace(1, kMethod, __LINE__, u"[####]m_BodyInfo.m_savePreReadSize=%lu", m_BodyInfo.m_savePreReadSize);
  m_BodyInfo.m_pData->setUsed(m_BodyInfo.m_saveDataSize);
  m_BodyInfo.m_pData->setPreReadSize(m_BodyInfo.m_savePreReadSize);
}

// Undoes the advance of the owner's file pointer. A new write returns to the value startWrite
// saved, which holds whether or not finishWrite was reached; the other mode takes off the
// m_sizeDelta that finishWrite added, so it relies on that step having run.
bool Controller::rewindBuffers() {
  if (RuvoCtrlVolume::getNewWrite())
    m_pParent.m_currentFilePointer = m_savedCurrentFilePointer;
  else
    m_pParent.m_currentFilePointer -= static_cast<std::int64_t>(m_sizeDelta);
  userBufferSizeRollbackProc();
  return true;
}

// Publishes the end of the data, without padding, as committed. The synced size moves only for a
// write that was not released early by the reservation window, so the two sizes can differ until a
// later controller completes normally.
void Controller::writeCompleteProccess() {
  UserDataFileIOImpl& o = m_pParent;
  o.m_committedWriteSize = m_endPosition;
  if (!m_releasedByWindow) o.m_syncedWriteSize = m_endPosition;
  trace(1, u"AnnulusFileIO::UserDataFileIOImpl::UserDataWriteController::writeCompleteProccess",
        __LINE__, u"committedWriteSize=%lld", o.m_committedWriteSize);
  if (!m_vecParity.empty() && m_parityPosition >= 0)
    o.m_committedWriteSizeParity = m_parityPosition + static_cast<std::int64_t>(parityBytes());
  // From here on rubAdjustAndAllocate no longer sees the file as freshly opened with data, so
  // later buffers are appended instead of replacing an existing range.
  if (o.m_pFile && o.m_pFile->appendStatus() == RUVOFile::FILE_APPEND_INITIAL) {
    o.m_pFile->setAppendStatus(RUVOFile::FILE_APPEND_WROTE);
    trace(1, u"AnnulusFileIO::UserDataFileIOImpl::UserDataWriteController::writeCompleteProccess",
          __LINE__, u"update append status, from FILE_APPEND_INITIAL to FILE_APPEND_WROTE");
  }
}

// Takes the used size of the current buffer, so after widening the pieces cover the padded area
// from m_writeStartPosition on.
std::vector<std::uint64_t> Controller::bufferPieces() {
  return bufferPiecesFor(m_writeStartPosition, m_BodyInfo.m_pData->used());
}

// True means the write may go on, which includes the case where only the fitting part is left in
// the buffer and an error has already been set. Files without the attribute pass at once.
bool Controller::checkSpanInhibit() {
  static constexpr const char16_t* kMethod =
      u"AnnulusFileIO::UserDataFileIOImpl::UserDataWriteController::checkSpanInhibit";
  UserDataFileIOImpl& o = m_pParent;
  if (!o.m_pFile || !o.m_pFile->inhibitsSpanningDiscs()) return true;
  trace(1, kMethod, __LINE__,
        u"this file has InhibitSpanningDiscWrite attribute. check of current disc free space...");
  std::uint64_t free = 0;
  if (o.freeBlockBytes(free, kMethod)) return false;
  if (free == 0) {
    trace(2, kMethod, __LINE__, u"current disc free space is ZERO");
    o.setLastManagerError(QVE_RESULT_ERROR_NO_FREE_BLOCKS, 0, __FILE__, __LINE__);
    return false;
  }
  const std::uint64_t size = m_BodyInfo.m_pData->used();
  if (size <= free) return true;
  // With parity the buffer is not shortened, as the parity buffers were handed over for the full
  // body; the whole write is refused instead.
  if (RuvoCtrlVolume::getGenerateParity() && o.m_pParityFile) {
    trace(2, kMethod, __LINE__, u"parity writing. current disc not enough space(write_size=%lld, remain_size=%lld)",
          size, free);
    o.setLastManagerError(QVE_RESULT_ERROR_NO_FREE_BLOCKS, 0, __FILE__, __LINE__);
    return false;
  }
  trace(2, kMethod, __LINE__, u"current disc free space(%lld) is less than write_size(%lld)", free, size);
  // The part that fits is written; the sticky error stops every later buffer.
  m_BodyInfo.m_pData->setUsed(free);
  // One entry makes bufferPiecesFor return a single piece. The old sizes describe the uncut buffer
  // and no longer add up to it.
  m_vecBodySize.assign(1, free);
  o.setLastManagerError(QVE_RESULT_ERROR_NO_FREE_BLOCKS, 0, __FILE__, __LINE__);
  return true;
}

// A rewritable disc takes a write again in the same blocks. Where they are
// the write's own (the engine reserved them, or the file owned them) and
// only the transfer failed (the drive or its service could
// not be reached, a sync failed), the data goes back there: the places the
// host was told of the files in it hold, and no blocks are left behind.
// Blocks found wanting themselves are left for new ones, as on write-once
// discs, where written blocks cannot be written again.
bool Controller::rewritesInPlace() const {
  // m_ownPlace is set by a successful reservation or by writing into the file's own blocks, and
  // cleared when the engine rejects the range with KEL_EINVAL.
  return medium::is_rewritable(RuvoCtrlVolume::getMediumType()) && m_ownPlace &&
         !m_pParent.blocksFoundBad();
}

// Gets new blocks first and then puts them over the old range in the file, body before parity. A
// StepResult is true on failure, so each "if (!r)" runs only while all earlier steps succeeded.
// The ranges are stored only at the end; placeRewrite has emptied them, so a failure leaves no
// blocks recorded.
bool Controller::reallocateForRewrite() {
  UserDataFileIOImpl& o = m_pParent;
  UserDataFileIOImpl::AllocationRequest req;
  req.bodySizes = bufferPieces();
  req.parity = m_vecParity;
  req.bodyBytes = m_BodyInfo.m_pData->used();
  req.parityBytes = parityBytes();
  StepResult r = o.allocate_file(req, UserDataFileIOImpl::kAllocUnregistered, false);
  if (!r) r = o.reallocate_file(*o.m_pFile, static_cast<std::int64_t>(m_writeStartPosition), req.bodyRanges);
  if (!r) r = o.updateFileAllocateInformation();
  if (!r && !req.parityRanges.empty() && o.m_pParityFile)
    r = o.reallocate_file(*o.m_pParityFile, m_parityPosition, req.parityRanges);
  if (r) {
    o.recordFailure(r, __FILE__, __LINE__);
    return false;
  }
  m_BodyInfo.m_ranges = std::move(req.bodyRanges);
  m_parityRanges = std::move(req.parityRanges);
  return true;
}

// Runs the stages in a fixed order and stops at the first that fails: blocks, file position and
// exclusive access, reservation, transfer, pointers. A first write computes m_writeStartPosition
// while placing; a rewrite reuses it.
bool Controller::writeProcImpl(bool) {
  const bool new_write = RuvoCtrlVolume::getNewWrite();
  m_entries.clear();
  trace(1, kWrite, __LINE__, u"m_isAlreadyWrite=%d", m_isAlreadyWrite);
  if (!(m_isAlreadyWrite ? placeRewrite() : placeFirstWrite(new_write))) return false;
  if (!startWrite() || !reserveRange(new_write)) return false;
  // Set before the transfer, so it stays set even when the write fails halfway and part of the
  // data may already be in the cache.
  m_pParent.m_cacheDirty = true;
  return writeBodyAndParity() && finishWrite(new_write);
}

// A rewrite keeps its blocks where it may (rewritesInPlace), else it is
// given new ones.
bool Controller::placeRewrite() {
  if (rewritesInPlace()) return true;
  m_BodyInfo.m_ranges.clear();
  m_parityRanges.clear();
  return reallocateForRewrite();
}

// The data as it came is kept (the buffer may be widened to whole
// recording units), and the write is given its blocks.
bool Controller::placeFirstWrite(bool new_write) {
  m_BodyInfo.m_ranges.clear();
  m_parityRanges.clear();
  if (!checkSpanInhibit()) return false;
  // Comes after checkSpanInhibit, so a shortened buffer is remembered at its shortened size. After
  // widening, used() includes padding and must not be taken as the size of the data.
  if (!m_widened) rememberOriginalSize(new_write);
  const StepResult r = rubAdjustAndAllocate();
  if (!r) return true;
  // In new-write mode a failed cache sync is not recorded as a failure here; the write is only
  // flagged through m_requeued and false is returned.
  if (r == QVE_RESULT_ERROR_SYNC_CACHE && new_write) {
    m_requeued = true;
    return false;
  }
  m_pParent.recordFailure(r, __FILE__, __LINE__);
  return false;
}

// Splits the buffer into the pre-read head, which the file pointer has already passed, and the new
// data. With 70000 bytes used and 20000 pre-read, m_sizeDelta is 50000. Capping the head at the
// used size keeps the unsigned subtraction from wrapping.
void Controller::rememberOriginalSize(bool new_write) {
  m_origSize = m_BodyInfo.m_pData->used();
  m_origPreRead = std::min(m_BodyInfo.m_pData->preReadSize(), m_origSize);
  m_sizeDelta = m_origSize - m_origPreRead;
  // Only the first call stores the rollback values, so a repeated attempt cannot overwrite them.
  if (new_write && m_BodyInfo.m_saveDataSize == 0) {
    m_BodyInfo.m_saveDataSize = m_origSize;
    m_BodyInfo.m_savePreReadSize = m_origPreRead;
  }
}

// The body file is positioned at the recording unit the data starts in
// (or where a unit the disc holds part of goes on), the drive's verify
// mode is set and the volume taken for the write alone.
bool Controller::startWrite() {
  UserDataFileIOImpl& o = m_pParent;
  if (!o.m_pFile || !o.m_pFile->isOpen()) {
    o.setLastManagerError(QVE_RESULT_ERROR_SETFILEPOINTER, 0, __FILE__, __LINE__);
    return false;
  }
  const std::uint64_t position = m_writeStartPosition;
  o.m_pFile->setPosition(position);
  // Saved before finishWrite can move the pointer, as rewindBuffers restores this value for a new
  // write.
  m_savedCurrentFilePointer = o.m_currentFilePointer;
  m_bodyOldFilePointerBlock = static_cast<std::uint32_t>(position / kBlockBytes);
  m_written = true;
  if (o.m_obase && !o.m_obase->updateWriteVerifyMode()) {
    trace(2, kWrite, __LINE__, u"Error updateWriteVerifyMode()");
    o.setLastManagerError(QVE_RESULT_ERROR_WRITE, 0, __FILE__, __LINE__);
    return false;
  }
  // A VolumeResult is true on success, the reverse of a StepResult, which is zero on success.
  // Mixing up the two tests turns errors into successes.
  const VolumeResult entered = o.enterExclusiveMode();
  if (entered) return true;
  o.setLastManagerError(QVE_RESULT_ERROR_30, entered.result(), __FILE__, __LINE__);
  return false;
}

// A new write that must be written again fails here (recovery takes it
// up); else the file's pointers move past the data.
bool Controller::finishWrite(bool new_write) {
  UserDataFileIOImpl& o = m_pParent;
  // In the other mode a pending rewrite does not fail here: the pointers advance as usual and
  // rewindBuffers can take the advance back.
  if (new_write && m_reWriteCondition) {
    trace(2, kWrite, __LINE__, u"ERROR: writeFile() m_currentFilePointer=[%lld] size=[%lld]",
          o.m_currentFilePointer, m_BodyInfo.m_pData->used());
    o.m_writeSucceeded = false;
    return false;
  }
  // The end leaves out the padding. With the pointer at 100000, 20000 bytes pre-read and 70000
  // used, the buffer starts at 80000 and ends at 150000; adding the m_sizeDelta of 50000 brings
  // the pointer to 150000 as well.
  m_endPosition = static_cast<std::int64_t>(m_bufferStart + m_origSize);
  o.m_lastWrittenEnd = m_endPosition;
  o.m_currentFilePointer += static_cast<std::int64_t>(m_sizeDelta);
  o.m_virtualFileSize = std::max(o.m_virtualFileSize, o.m_currentFilePointer);
  return true;
}

bool Controller::reserveRange(bool new_write) {
  static constexpr const char16_t* kMethod =
      u"AnnulusFileIO::UserDataFileIOImpl::UserDataWriteController::reserveRange";
  UserDataFileIOImpl& o = m_pParent;
  std::vector<MDCFS_SPACE_ENTRY> body = m_BodyInfo.m_ranges;
  // Ranges are empty when nothing had to be allocated or the write goes into the file's own
  // blocks, so they are looked up from the file's allocation. If that gives nothing either, there
  // is nothing to reserve and the write goes on.
  if (body.empty()) o.getAllocatedArea(static_cast<std::int64_t>(m_writeStartPosition),
                                       static_cast<std::int64_t>(m_BodyInfo.m_pData->used()), body);
  if (body.empty()) return true;
  // Body and parity are reserved as one run: it starts at the first body range and its length is
  // the sum of both, so 32 body blocks and 4 parity blocks give 36.
  m_reserved = MakeSpaceEntry(ZoneOf(body.front()), OffsetOf(body.front()),
                              static_cast<std::uint32_t>(BlocksOf(body) + BlocksOf(m_parityRanges)));
  if (o.m_pParityFile)
    m_parityOldFilePointerBlock =
        static_cast<std::uint32_t>((o.m_pParityFile->getPosition() + kBlockBytes - 1) / kBlockBytes);
  trace(1, kMethod, __LINE__, u"m_bodyOldFilePointerBlock=[%ld], m_parityOldFilePointerBlock=[%ld]",
        m_bodyOldFilePointerBlock, m_parityOldFilePointerBlock);
  if (!o.m_reserveWriteRange) return true;
  trace(1, kMethod, __LINE__,
        u"MDCFSCTL_RESERVE_WRITE_RANGE zoneId=[%u], blockOffset=[0x%08X(LBN)] (0x%08X(LSN)) numberOfBlocks=0x%08X",
        ZoneOf(m_reserved), OffsetOf(m_reserved), OffsetOf(m_reserved), BlocksOf(m_reserved));
  if (const VolumeResult reserved = o.m_volume->reserveWriteRange(m_reserved); !reserved) {
    // Marks the write for another attempt. A new write stops at once, while the other mode still
    // transfers the data and leaves the repeat to whoever reads m_reWriteCondition.
    m_reWriteCondition = 3;
    // A range the engine refuses (it moved off a defect there) is not
    // taken again.
    if (reserved.engine == KEL_EINVAL) m_ownPlace = false;
    if (new_write) {
      trace(2, kMethod, __LINE__, u"ERROR: u2ReserveWriteRange() m_currentFilePointer=[%lld]",
            o.m_currentFilePointer);
      o.m_writeSucceeded = false;
      return false;
    }
    return true;
  }
  m_ownPlace = true;
  if (!new_write) return true;
  trace(1, kMethod, __LINE__, u"m_writeControllerEnd size=%u", o.m_writeControllerEnd.size());
  // Zero switches the window off. Otherwise, once the limit is reached, each reservation completes
  // the oldest waiting controller: with a limit of 4 and four waiting, the front one is completed
  // and three remain.
  if (RuvoCtrlVolume::getRSVNum() != 0 && o.m_writeControllerEnd.size() >= RuvoCtrlVolume::getRSVNum()) {
    std::shared_ptr<WriteControllerBase> c = o.m_writeControllerEnd.front();
    o.m_writeControllerEnd.pop_front();
    // Released by the drive's window, not confirmed by a sync.
    static_cast<Controller&>(*c).m_releasedByWindow = true;
    o.completeWriteController(c);
    trace(1, kMethod, __LINE__, u"m_writeControllerEnd pop");
  }
  return true;
}

// Alternates between the files: body piece k, then parity buffer k. A body piece without a
// matching parity buffer is written alone. The first failed transfer ends the loop, leaving
// earlier pieces written.
bool Controller::writeBodyAndParity() {
  static constexpr const char16_t* kMethod =
      u"AnnulusFileIO::UserDataFileIOImpl::UserDataWriteController::writeBodyAndParity";
  UserDataFileIOImpl& o = m_pParent;
  BufferUserData& data = *m_BodyInfo.m_pData;
  const std::vector<std::uint64_t> pieces = bufferPieces();
  std::uint64_t offset = 0;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    std::uint64_t size = pieces[k];
    if (!writeFile(*o.m_pFile, data, offset, size)) {
      trace(2, kMethod, __LINE__, u"ERROR: writeFile() m_currentFilePointer=[%lld], size[%lld]",
            o.m_currentFilePointer, pieces[k]);
      return false;
    }
    offset += pieces[k];
    if (k >= m_vecParity.size() || !o.m_pParityFile) continue;
    if (k == 0) {
      if (!o.m_pParityFile->isOpen()) {
        o.setLastManagerError(QVE_RESULT_ERROR_SETFILEPOINTER, 0, __FILE__, __LINE__);
        return false;
      }
      // A rewrite goes back to where its parity first began; a first write continues at the file's
      // current position. The position is then recorded, since readsBackAsWritten,
      // reallocateForRewrite and a later rewrite all depend on it. Further parity buffers follow
      // on without being positioned.
      if (m_isAlreadyWrite && m_parityPosition >= 0)
        o.m_pParityFile->setPosition(static_cast<std::uint64_t>(m_parityPosition));
      m_parityPosition = static_cast<std::int64_t>(o.m_pParityFile->getPosition());
    }
    std::uint64_t psize = m_vecParity[k]->used();
    if (!writeFile(*o.m_pParityFile, *m_vecParity[k], 0, psize)) return false;
  }
  return true;
}

// True when the buffer begins exactly where an earlier write stopped inside a recording unit and
// the file's allocation ends there too. The start is then not rounded down, so the unit's first
// part is neither read nor written again. Files with parity are excluded.
bool Controller::continuesUnit() const {
  const UserDataFileIOImpl& o = m_pParent;
  return o.m_unitContinuedAt >= 0 && !o.m_pParityFile && m_bufferStart == static_cast<std::uint64_t>(o.m_unitContinuedAt) &&
         o.m_fileAllocatedSize == o.m_unitContinuedAt;
}

// The start must lie in the half-open range from m_ownBlocksFrom to the allocated size; a negative
// m_ownBlocksFrom means there are no such blocks.
bool Controller::writesOwnBlocks(std::uint64_t start, std::uint64_t allocated) const {
  const std::int64_t from = m_pParent.m_ownBlocksFrom;
  return from >= 0 && start >= static_cast<std::uint64_t>(from) && start < allocated &&
         medium::is_rewritable(RuvoCtrlVolume::getMediumType());
}

// A file opened holding data takes its first write's recording units anew:
// the area is given new blocks (those past the file's end first as dummies)
// and replaces the range in the file.
StepResult Controller::replaceAppendedArea(UserDataFileIOImpl::AllocationRequest& req, std::uint64_t start,
                                           std::uint64_t end, std::uint64_t allocated) {
  UserDataFileIOImpl& o = m_pParent;
  if (start > allocated) {
    trace(2, kAdjust, __LINE__,
          u"write start position is over the end-of-file. (append write) write_start_poin=%lld,fileAllocatedSize=%lld ",
          start, allocated);
    return QVE_RESULT_ERROR_NOT_SEQUENTIAL;
  }
  // The file is first extended to the end of the area, so that the whole range exists when it is
  // replaced. With 96 KiB allocated and an area from 64 to 160 KiB, 64 KiB of dummies are added
  // and then 96 KiB of new blocks take over the range.
  if (end > allocated) {
    UserDataFileIOImpl::AllocationRequest dummy;
    dummy.bodyBytes = end - allocated;
    trace(1, kAdjust, __LINE__, u"dummy allocation(append write). dummy_size=%u", dummy.bodyBytes);
    if (const StepResult r = o.allocate_file(dummy, UserDataFileIOImpl::kAllocDummy, true)) return r;
  }
  req.bodyBytes = end - start;
  if (const StepResult r = o.allocate_file(req, UserDataFileIOImpl::kAllocUnregistered, false)) return r;
  trace(1, kAdjust, __LINE__, u"REALLOCATE_FILE_RANGE(append write). start_point=%lld, size=%u", start, end - start);
  if (const StepResult r = o.reallocate_file(*o.m_pFile, static_cast<std::int64_t>(start), req.bodyRanges)) return r;
  return o.updateFileAllocateInformation();
}

// The blocks of the area past what the file already owns, with the parity.
StepResult Controller::allocatePastOwned(UserDataFileIOImpl::AllocationRequest& req, std::uint64_t start,
                                         std::uint64_t end, std::uint64_t allocated) {
  UserDataFileIOImpl& o = m_pParent;
  trace(1, kAdjust, __LINE__, u"file allocated size(append write) = %lld", allocated);
  req.bodyBytes = end > allocated ? end - allocated : 0;
  // The owned part is taken off the front of the pieces. For an area of 0 to 192 KiB in two pieces
  // of 96 with 64 KiB allocated, the sizes become 32 and 96, which add up to the 128 KiB
  // requested. A piece owned entirely stays as a zero entry, so the remaining sizes keep their
  // index.
  std::uint64_t skip = allocated > start ? allocated - start : 0;
  for (std::uint64_t p : bufferPiecesFor(start, end - start)) {
    const std::uint64_t cut = std::min(skip, p);
    skip -= cut;
    req.bodySizes.push_back(p - cut);
  }
  if (!RuvoCtrlVolume::getGenerateParity() || !o.m_pParityFile) {
    req.parity.clear();
    req.parityBytes = 0;
  }
  const std::int64_t stripe = kel::WriterParityConstants().DataSymbolsBytes;
  // The test for a positive stripe also guards the remainder against division by zero.
  const bool at_stripe_start = stripe > 0 && o.m_currentFilePointer % stripe == 0;
  // Success without any ranges: the file already owns the whole area, and reserveRange looks the
  // blocks up itself.
  if (!req.bodyBytes && !req.parityBytes) return 0;
  return o.allocate_file(req, UserDataFileIOImpl::kAllocNormal, at_stripe_start);
}

// Rounds the data outward to whole recording units, allocates for that area and, where an edge is
// not aligned, builds a widened buffer. With 65536-byte units, 50000 bytes at 100000 and no
// pre-read, the area runs from 65536 to 196608, so 131072 bytes are written.
StepResult Controller::rubAdjustAndAllocate() {
  UserDataFileIOImpl& o = m_pParent;
  const std::uint64_t rub = UserDataFileIOImpl::rubBytes();
  // The buffer holds the file from the current position less its pre-read head.
  const std::uint64_t cur = static_cast<std::uint64_t>(o.m_currentFilePointer);
  // The min keeps the unsigned start from wrapping below zero when the pre-read head is larger
  // than the current position.
  m_bufferStart = cur - std::min(cur, m_origPreRead);
  const std::uint64_t start = continuesUnit() ? m_bufferStart : m_bufferStart / rub * rub;
  const std::uint64_t data_end = m_bufferStart + m_origSize;
  const std::uint64_t end = (data_end + rub - 1) / rub * rub;
  const bool start_aligned = start == m_bufferStart;
  const bool end_aligned = end == data_end;
  const std::uint64_t area = end - start;
  m_writeStartPosition = start;
  trace(1, kAdjust, __LINE__,
        u"[####]currentFilePointer=%lld, dataSize=%u, write_start_point=%lld, write_end_point=%lld, write_area_size=%u",
        cur, m_origSize, start, end, area);
  const std::uint64_t allocated = static_cast<std::uint64_t>(o.m_fileAllocatedSize);
  const bool initial = o.m_pFile && o.m_pFile->appendStatus() == RUVOFile::FILE_APPEND_INITIAL;
  // Blocks the file owns that hold nothing confirmed are written again in
  // place on a rewritable disc; past them the file grows as usual.
  const bool own_blocks = writesOwnBlocks(start, allocated);
  if (own_blocks) {
    trace(1, kAdjust, __LINE__, u"write in the file's own blocks from %lld (allocated %lld)", start, allocated);
    m_ownPlace = true;
  } else if (RuvoCtrlVolume::isRMedia() && start != allocated && !initial) {
    trace(2, kAdjust, __LINE__,
          u"Not sequential write (R Media-UserData) write_start_poin=%lld,fileAllocatedSize=%lld ", start,
          allocated);
    return QVE_RESULT_ERROR_NOT_SEQUENTIAL;
  }
  UserDataFileIOImpl::AllocationRequest req;
  req.parity = m_vecParity;
  req.parityBytes = parityBytes();
  // When the area begins at the end of the allocation nothing existing is touched, so even the
  // first write is a plain append.
  const bool replace = initial && start != allocated && !own_blocks;
  if (const StepResult r = replace ? replaceAppendedArea(req, start, end, allocated)
                                   : allocatePastOwned(req, start, end, allocated))
    return r;
  m_BodyInfo.m_ranges = std::move(req.bodyRanges);
  m_parityRanges = std::move(req.parityRanges);
  // The write's range is then the file's allocation over the whole area.
  if (own_blocks) m_BodyInfo.m_ranges.clear();
  if (start_aligned && end_aligned) return 0;
  return readFileExistingArea(area, start, start_aligned, end, end_aligned);
}

std::vector<std::uint64_t> Controller::bufferPiecesFor(std::uint64_t start, std::uint64_t area) {
  // As bufferPieces, for the widened buffer not built yet.
  std::vector<std::uint64_t> pieces;
  std::uint64_t at = 0;
  // The bytes ahead of the data go to the first piece and the last piece takes whatever remains,
  // so the pieces always add up to the area. With a head of 4096, an area of 131072, body sizes
  // 60000 and 50000 and one parity buffer, the pieces are 64096 and 66976. Without parity there is
  // one piece.
  const std::uint64_t head = m_bufferStart - start;
  for (std::size_t k = 0; k + 1 < m_vecBodySize.size() && k < m_vecParity.size(); ++k) {
    const std::uint64_t end = std::min(area, (k == 0 ? head : 0) + at + m_vecBodySize[k]);
    pieces.push_back(end - at);
    at = end;
  }
  pieces.push_back(area - at);
  return pieces;
}

// Builds the padded buffer beside the old one and switches to it only at the end, so an error
// return leaves m_BodyInfo.m_pData as it was.
StepResult Controller::readFileExistingArea(std::uint64_t area, std::uint64_t start, bool start_aligned,
                                            std::uint64_t end, bool end_aligned) {
  static constexpr const char16_t* kMethod =
      u"AnnulusFileIO::UserDataFileIOImpl::UserDataWriteController::readFileExistingArea";
  UserDataFileIOImpl& o = m_pParent;
  const std::uint64_t rub = UserDataFileIOImpl::rubBytes();
  auto widened = std::make_shared<BufferUserData>();
  try {
    widened->resize(area);
  } catch (const std::exception& e) {
    trace(2, kMethod, __LINE__, u"exception what=%hs", e.what());
    return QVE_RESULT_ERROR_PARITY;
  }
  trace(1, kMethod, __LINE__, u"buffer new size = %u", area);
  // Whatever is not read from the disc or covered by the data, such as the space past the end of
  // the file, is written as zeros.
  std::memset(widened->data(), 0, area);
  if (!o.m_pFile || !o.m_pFile->isOpen()) return QVE_RESULT_ERROR_SETFILEPOINTER;
  const std::uint64_t size = o.m_pFile->getFileSize();
  // An all-ones size is treated as an empty file, so neither edge is read.
  const std::uint64_t file_size = size == ~std::uint64_t{0} ? 0 : size;
  auto readRub = [&](std::uint64_t at, std::uint8_t* to) {
    std::uint64_t got = 0;
    o.m_pFile->setPosition(at);
    return o.m_pFile->readFile(to, rub, got);
  };
  if (!start_aligned && start < file_size && !readRub(start, widened->data()))
    return answerFor(QVE_RESULT_ERROR_READ, o.m_pFile.get());
  const std::uint64_t tail = end - rub;
  // When the area is a single unit with both edges unaligned, the head read has already fetched it
  // and start equals tail, so it is not read twice.
  if (!end_aligned && (start_aligned || start != tail) && tail < file_size &&
      !readRub(tail, widened->data() + area - rub))
    return answerFor(QVE_RESULT_ERROR_READ, o.m_pFile.get());
  // The data goes where it lies in the file, also when nothing was read.
  std::memcpy(widened->data() + (m_bufferStart - start), m_BodyInfo.m_pData->data(), m_origSize);
  // From here used() is the padded size, which the piece sizes and the reservation are based on.
  widened->setUsed(area);
  widened->setBusy(true);
  m_BodyInfo.m_pData = widened;
  m_widened = true;
  // Possible only now that the data has been copied and m_BodyInfo.m_pData points to the new
  // buffer.
  m_pParent.giveBack(m_ringBuffer);
  return 0;
}

}  // namespace AnnulusFileIO

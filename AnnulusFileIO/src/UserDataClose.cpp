// End of file, close, and the cut back to the confirmed sizes after a
// failed close.
#include "AnnulusFileIO/UserDataFileIOImpl.h"
#include "AnnulusFileIO/WriterTrace.h"
#include "kel/volctrl.h"

#include <algorithm>
#include <cstring>

namespace AnnulusFileIO {

using namespace AnnulusFileIOErrors;

namespace {

using AnnulusFileIO::trace;

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

// A size above INT64_MAX, all ones included, comes back as -1. setEndOfFileReal stops on a
// negative size, while truncateFile sees it as not larger than its target and leaves the file
// alone.
std::int64_t sizeOf(RUVOFile& f) {
  const std::uint64_t s = f.getFileSize();
  return s > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(s);
}

}  // namespace

// The new end is m_currentFilePointer. Past the allocated size, this checks that the space exists
// and moves m_virtualFileSize, but takes no blocks: read() fills the gap with zeros and closeImpl
// brings the real size into line. Before it, the file is cut at once by zeroFilledSetEndOfFile.
// Exactly at it, just m_virtualFileSize is set.
StepResult UserDataFileIOImpl::setEndOfFile(bool use_allocated_size, std::int64_t size) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::setEndOfFile";
  trace(1, kMethod, __LINE__, u"m_currentFilePointer=%lld m_fileAllocatedSize=%lld", m_currentFilePointer,
        m_fileAllocatedSize);
  if (const std::uint32_t r = writeSynchronize()) return r;
  const std::int64_t position = m_currentFilePointer;
  const StepResult synced = syncWriteData();
  // Put back before the result is tested, so the requested end survives syncWriteData whether it
  // succeeds or fails.
  m_currentFilePointer = position;
  if (synced) return synced;
  if (const StepResult r = checkMarkVolumeDirty()) return r;
  if (position > m_fileAllocatedSize) {
    // The growth is counted from the allocated size or from the size the caller passes. With
    // position 100 and 60 bytes allocated, the first way asks for 40.
    const std::int64_t request = position - (use_allocated_size ? m_fileAllocatedSize : size);
    std::uint64_t free = 0;
    // A file that must stay on one disc is measured against the current free blocks that the
    // manager reports. Other files are measured against the free space of the volume.
    if (m_pFile && m_pFile->inhibitsSpanningDiscs()) {
      if (const StepResult r = freeBlockBytes(free, kMethod)) return r;
      trace(1, kMethod, __LINE__, u"InhibitSpanningDiscWrite file, freeBytes=%lld", free);
    } else {
      unsigned long long capacity = 0, volume_free = 0;
      if (const StepResult r = RuvoCtrlVolume::getDiskFreeSpace(m_volumeRootPath, capacity, volume_free, false))
        return StepResult(QVE_RESULT_ERROR_VOLUME_QUERY, r.engine_result);
      free = volume_free;
      trace(1, kMethod, __LINE__, u"normal file, freeBytes=%lld", free);
    }
    // The sign is tested first because a negative request, possible when the caller's size exceeds
    // the position, would turn into a huge unsigned number and report a full disc.
    if (request > 0 && free < static_cast<std::uint64_t>(request)) {
      trace(2, kMethod, __LINE__, u"Disc Full: requestSize=%lld, remainingSize=%lld", request, free);
      return QVE_RESULT_ERROR_DISC_FULL;
    }
  } else if (position < m_fileAllocatedSize) {
    // One shortening is accepted. The flag is set before any cutting starts, so an attempt that
    // fails halfway uses it up too.
    if (m_shortEndDone) {
      trace(2, kMethod, __LINE__, u"already short range SetEndOfFile");
      setLastManagerError(QVE_RESULT_ERROR_INVALID_ARGUMENT, 0, __FILE__, __LINE__);
      return QVE_RESULT_ERROR_NOT_SEQUENTIAL;
    }
    m_shortEndDone = true;
    if (m_pParityFile && position < m_virtualFileSize) {
      const auto& p = kel::WriterParityConstants();
      const std::int64_t rub = static_cast<std::int64_t>(rubBytes());
      // The divisions drop the unfinished recording unit, then the unfinished stripe, so parity is
      // kept for whole stripes before the end. With a unit of 10, 50 data bytes and 5 parity bytes
      // a stripe, position 127 becomes 120, which is 2 stripes and 10 bytes of parity.
      const std::int64_t expected = position / rub * rub / p.DataSymbolsBytes * p.ParitySymbolsBytes;
      const std::int64_t now = sizeOf(*m_pParityFile);
      trace(1, kMethod, __LINE__,
            u"SetEndOfFile() at Real Recording Area(m_currentFilePointer=%lld, m_virtualFileSize(%lld), size_prity_now(%lld)",
            position, m_virtualFileSize, now);
      // An empty parity file and a size query that gave -1 are both left alone here.
      if (now >= 1 && now != expected) {
        trace(1, kMethod, __LINE__, u"SetEndOfFile() truncate parity file.");
        m_pParityFile->setPosition(static_cast<std::uint64_t>(expected));
        USBManager::markTrackInfoStale();
        if (!m_pParityFile->setEndOfFile()) return answerFor(QVE_RESULT_ERROR_SETENDOFFILE, m_pParityFile.get());
        m_committedWriteSizeParity = expected;
      }
      resetParity();
    }
    if (const StepResult r = zeroFilledSetEndOfFile(position)) return r;
    // The confirmed size follows the cut, so cutToCommitted after a failed close aims at the new
    // end. The synced size is just lowered where it lay beyond that end, since shortening confirms
    // no further bytes.
    m_committedWriteSize = position;
    m_syncedWriteSize = std::min(m_syncedWriteSize.load(), position);
  }
  m_virtualFileSize = position;
  return 0;
}

// Cuts the body file at the recording unit boundary after position, zeros the rest of that unit,
// then gives the file back the blocks it had beyond. The exact byte end is not set here; the
// caller keeps it in m_virtualFileSize.
StepResult UserDataFileIOImpl::zeroFilledSetEndOfFile(std::int64_t position) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::zeroFilledSetEndOfFile";
  trace(1, kMethod, __LINE__, u"m_currentFilePointer=%lld m_fileAllocatedSize=%lld", position, m_fileAllocatedSize);
  const std::int64_t rub = static_cast<std::int64_t>(rubBytes());
  // Rounds up to a whole unit: with a unit of 10, position 23 gives 30 and position 20 stays 20.
  const std::int64_t end = (position + rub - 1) / rub * rub;
  if (!m_pFile || !m_pFile->isOpen()) return QVE_RESULT_ERROR_REWRITE_PREPARE;
  std::vector<MDCFS_SPACE_ENTRY> beyond;
  if (end < m_fileAllocatedSize) {
    // The list must be taken before the cut, while m_allocation still describes the blocks past
    // the new end. Position 0 leaves it empty, so those blocks are not added again.
    if (position != 0) getAllocatedArea(end, m_fileAllocatedSize - end, beyond);
    m_pFile->setPosition(static_cast<std::uint64_t>(end));
    USBManager::markTrackInfoStale();
    if (!m_pFile->setEndOfFile()) return answerFor(QVE_RESULT_ERROR_SETENDOFFILE, m_pFile.get());
  }
  // An end on a unit boundary has no tail to zero. The other test makes sure the unit is fully
  // allocated, because zeroLastRub reads and writes a whole one.
  if (position % rub != 0 && end <= m_fileAllocatedSize) {
    if (const StepResult r = zeroLastRub(position, end)) return r;
  }
  // With nothing to add back, the allocation list and size are read from the file again and so
  // reflect the cut.
  if (position == 0 || beyond.empty()) return updateFileAllocateInformation();
  // The blocks past the new end stay the file's own.
  for (const auto& e : beyond) {
    trace(1, kMethod, __LINE__, u"addFileAllocation zoneId=%d,BlockOffset=0x%X,NumberOfBlocks=0x%x", ZoneOf(e),
          OffsetOf(e), BlocksOf(e));
    if (!m_pFile->addFileAllocation(e)) return answerFor(QVE_RESULT_ERROR_ADD_FILE_ALLOCATION, m_pFile.get());
  }
  // Moves the file's own end back out over the blocks just added. It may then differ from
  // m_virtualFileSize, which closeImpl settles.
  m_pFile->setPosition(static_cast<std::uint64_t>(m_fileAllocatedSize));
  USBManager::markTrackInfoStale();
  if (!m_pFile->setEndOfFile()) return answerFor(QVE_RESULT_ERROR_SETENDOFFILE, m_pFile.get());
  trace(1, kMethod, __LINE__, u"getFileSize()=%lld, m_fileAllocatedSize=%lld", sizeOf(*m_pFile), m_fileAllocatedSize);
  return 0;
}

// The recording unit the new end falls in keeps its bytes before the end
// and zeros after it.
StepResult UserDataFileIOImpl::zeroLastRub(std::int64_t position, std::int64_t end) {
  const std::uint64_t rub = rubBytes();
  const std::int64_t from = end - static_cast<std::int64_t>(rub);
  // The shared write buffer serves as scratch space and must hold one full unit, because the
  // clearing, the read and the write below all span a whole one.
  if (static_cast<std::uint64_t>(m_pWriteBuffer->capacity()) < rub) m_pWriteBuffer->resize(rub);
  std::uint8_t* b = m_pWriteBuffer->data();
  // Cleared before the read, so bytes that a short read does not deliver are written as zeros.
  std::memset(b, 0, rub);
  std::uint64_t got = 0;
  m_pFile->setPosition(static_cast<std::uint64_t>(from));
  if (!m_pFile->readFile(b, rub, got)) return answerFor(QVE_RESULT_ERROR_READ, m_pFile.get());
  // With a unit of 10, position 23 and end 30, the unit starts at 20: bytes 0 to 2 are kept and 3
  // to 9 are zeroed.
  std::memset(b + (position - from), 0, rub - static_cast<std::uint64_t>(position - from));
  if (RuvoCtrlVolume::isRMedia()) {
    // Written blocks of a write-once disc cannot be written again.
    AllocationRequest req;
    req.bodyBytes = rub;
    // Unregistered blocks are not appended to the file and do not count in m_fileAllocatedSize.
    // They replace the old blocks of this unit through reallocate_file, after which the allocation
    // list has to be read again.
    if (const StepResult r = allocate_file(req, kAllocUnregistered, false)) return r;
    if (const StepResult r = reallocate_file(*m_pFile, from, req.bodyRanges)) return r;
    if (const StepResult r = updateFileAllocateInformation()) return r;
    // The request carries no bodySizes, so allocate_file yields a single body range and front()
    // covers all of it.
    if (!req.bodyRanges.empty() && m_reserveWriteRange)
      if (const VolumeResult reserved = m_volume->reserveWriteRange(req.bodyRanges.front()); !reserved)
        return StepResult(QVE_RESULT_ERROR_WRITE, reserved.result());
  }
  // The read moved the file position, so it is set back to the start of the unit before writing.
  m_pFile->setPosition(static_cast<std::uint64_t>(from));
  USBManager::markTrackInfoStale();
  if (!m_pFile->writeFile(b, rub)) return answerFor(QVE_RESULT_ERROR_WRITE, m_pFile.get());
  return 0;
}

// Sets the file's real end at its own position, while the blocks are reckoned from
// m_currentFilePointer. The caller must bring both to the same place first, as closeImpl does.
StepResult UserDataFileIOImpl::setEndOfFileReal() {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::setEndOfFileReal";
  if (m_currentFilePointer > m_fileAllocatedSize) {
    AllocationRequest req;
    req.bodyBytes = static_cast<std::uint64_t>(m_currentFilePointer - m_fileAllocatedSize);
    // On R media the growth is registered as dummy entries, which draw no blocks from the free
    // space; other media get real blocks.
    if (const StepResult r = allocate_file(req, RuvoCtrlVolume::isRMedia() ? kAllocDummy : kAllocNormal, false))
      return r;
  }
  const std::int64_t old_size = sizeOf(*m_pFile);
  if (old_size < 0) return answerFor(QVE_RESULT_ERROR_GET_FILE_SIZE, m_pFile.get());
  USBManager::markTrackInfoStale();
  if (!m_pFile->setEndOfFile()) return answerFor(QVE_RESULT_ERROR_SETENDOFFILE, m_pFile.get());
  const std::int64_t new_size = sizeOf(*m_pFile);
  if (new_size < 0) return answerFor(QVE_RESULT_ERROR_GET_FILE_SIZE, m_pFile.get());
  m_virtualFileSize = new_size;
  trace(1, kMethod, __LINE__, u"newSize=%lld, oldSize=%lld", new_size, old_size);
  // After a shrink, the allocation and the confirmed sizes describe the longer file, so they are
  // read afresh and the pointer is taken from the file. Growth needs no such reset because
  // allocate_file has already counted the added blocks.
  if (new_size < old_size) {
    if (const StepResult r = filesizeSetup()) return r;
    const std::uint64_t p = m_pFile->getPosition();
    if (p == RUVOFile::kNoPosition) return QVE_RESULT_ERROR_21;
    m_currentFilePointer = static_cast<std::int64_t>(p);
  }
  return 0;
}

// Writes the parity of a stripe that the data did not fill. It has to run before the files are
// closed, and it does nothing without a parity file or pending data.
StepResult UserDataFileIOImpl::writeLeftoverParity() {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::writeLeftoverParity";
  if (!m_pParityFile || !m_parity.hasData()) return 0;
  const std::uint32_t size = m_parity.partialParityBytes();
  if (size == 0) return 0;
  trace(2, kMethod, __LINE__, u"leftover parity data exist. size=0x%08X", size);
  auto parity = std::make_shared<BufferUserData>(m_parity.parity(), size);
  // The size and the buffer are taken from m_parity before this reset. The reset comes ahead of
  // the allocation and the write, so it happens even when those fail.
  resetParity();
  AllocationRequest req;
  req.parity.push_back(parity);
  req.parityBytes = size;
  // Passing false for the stripe start lifts the disc margins during the allocation, so this last
  // parity may use blocks otherwise held back. There are no body bytes, so m_fileAllocatedSize
  // does not move.
  StepResult r = allocate_file(req, kAllocNormal, false);
  if (!r && !req.parityRanges.empty() && m_reserveWriteRange) {
    const VolumeResult reserved = m_volume->reserveWriteRange(req.parityRanges.front());
    if (!reserved) r = StepResult(QVE_RESULT_ERROR_WRITE, reserved.result());
  }
  if (!r && !m_pParityFile->isOpen())
    r = QVE_RESULT_ERROR_WRITE;
  else if (!r && !m_pParityFile->writeFile(parity->data(), size))
    r = answerFor(QVE_RESULT_ERROR_WRITE, m_pParityFile.get());
  if (r) trace(2, kMethod, __LINE__, u"ERROR : parity writeFile");
  else m_committedWriteSizeParity = static_cast<std::int64_t>(m_pParityFile->getPosition());
  // Whatever step failed, even a lack of free blocks, the caller gets a write error; the engine
  // result tells the causes apart.
  return r ? StepResult(QVE_RESULT_ERROR_WRITE, r.engine_result) : 0;
}

// The order matters: recorded errors stop the close before anything more is written, leftover
// parity goes out before syncWriteData, and the size is corrected before the volume is marked. Any
// failure makes truncateOnWriteError cut the files back.
StepResult UserDataFileIOImpl::closeImpl() {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::closeImpl";
  trace(1, kMethod, __LINE__, u"closeImpl()");
  if (const std::uint32_t r = writeSynchronize()) return r;
  if (const std::uint32_t e = lastError()) {
    trace(2, kMethod, __LINE__, u"already error exist 0x%08X", e);
    return e;
  }
  if (!m_pFile) return QVE_RESULT_ERROR_REWRITE_PREPARE;
  if (const StepResult r = writeLeftoverParity()) return r;
  if (const StepResult r = syncWriteData()) {
    trace(2, kMethod, __LINE__, u"ERROR : syncWriteData() result=[0x%08x]", r.code);
    return r;
  }
  // The file's size can be that of whole blocks while m_virtualFileSize is the exact byte end, for
  // example 30 against 23. The body is then reopened for writing and cut; the parity file stays
  // closed.
  if (m_virtualFileSize != sizeOf(*m_pFile)) {
    m_pFile->close();
    if (m_pParityFile) m_pParityFile->close();
    const std::u16string path = m_pFile->getPath();
    if (!m_pFile->openExisting(path, RUVOFile::kAccessWrite) || !m_pFile->customizeFileSetting())
      return answerFor(QVE_RESULT_ERROR_OPEN_ERROR, m_pFile.get());
    if (!m_pFile->isOpen()) return QVE_RESULT_ERROR_REWRITE_PREPARE;
    // The file position and m_currentFilePointer are set together because setEndOfFileReal relies
    // on both.
    m_pFile->setPosition(static_cast<std::uint64_t>(m_virtualFileSize));
    m_currentFilePointer = m_virtualFileSize;
    if (const StepResult r = setEndOfFileReal()) return r;
  }
  return markVolumeDirtyAtClose();
}

// Marks the volume for the first file and picks the flush policy by the first case that fits. An
// empty or unwritten file postpones the flush even when it is set to force one.
StepResult UserDataFileIOImpl::markVolumeDirtyAtClose() {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::markVolumeDirtyAtClose";
  if (!m_firstFile) return 0;
  const std::int64_t size = sizeOf(*m_pFile);
  std::uint8_t policy;
  if (size == 0) {
    policy = 0;
    trace(1, kMethod, __LINE__, u"MarkVolumeDirty at Close. file size is ZERO(fsFlushPolicy=POSTPONE)");
  } else if (m_pFile->appendStatus() == RUVOFile::FILE_APPEND_INITIAL) {
    policy = 0;
    trace(1, kMethod, __LINE__,
          u"MarkVolumeDirty at Close. this is appending write file. but did not write(fsFlushPolicy=POSTPONE)");
  } else if (m_pFile->forcesFsFlushAtClose()) {
    policy = 1;
    trace(1, kMethod, __LINE__, u"MarkVolumeDirty at Close. FORCE_FS_FLUSH_AT_CLOSE ON. (fsFlushPolicy=PARTIAL)");
  } else if (m_pFile->postponesFlushAtClose()) {
    policy = 0;
    trace(1, kMethod, __LINE__, u"MarkVolumeDirty at Close. REFRAIN_FS_FLUSH_AT_CLOSE ON. (fsFlushPolicy=POSTPONE)");
  } else {
    policy = RuvoCtrlVolume::getDfltFsFlshPlcy();
    trace(1, kMethod, __LINE__, u"MarkVolumeDirty at Close. use from registry setting. fsFlushPolicy=%d", policy);
  }
  if (const VolumeResult r = m_volume->markVolumeDirty(policy); !r) {
    trace(2, kMethod, __LINE__, u"ERROR : delayed MDCFSCTL_MARK_VOLUME_DIRTY");
    return StepResult(QVE_RESULT_ERROR_MARK_VOLUME_DIRTY, r.result());
  }
  // Kept once the mark has succeeded. A size that could not be read is stored as 0.
  m_closeMarkValue = static_cast<std::uint64_t>(size < 0 ? 0 : size);
  m_closeFlushPolicyOne = policy == 1;
  return 0;
}

StepResult UserDataFileIOImpl::setFileTime(std::uint64_t creation, std::uint64_t access,
                                           std::uint64_t modification) {
  trace(1, u"AnnulusFileIO::UserDataFileIOImpl::setFileTime", __LINE__, u"setFileTime()");
  if (const std::uint32_t r = writeSynchronize()) return r;
  if (!m_pFile || !m_pFile->setFileTime(creation, access, modification))
    return answerFor(QVE_RESULT_ERROR_SET_FILE_TIME, m_pFile.get());
  return 0;
}

// The cut happens just when the close failed, and the caller receives the error of the close, not
// the outcome of the cut.
StepResult UserDataFileIOImpl::truncateOnWriteError() {
  const StepResult r = closeImpl();
  if (r) cutToCommitted();
  return r;
}

void UserDataFileIOImpl::cutToCommitted() {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::cutToCommitted";
  if (m_pFile) {
    trace(2, kMethod, __LINE__, u"truncate to %lld byte", m_committedWriteSize);
    truncateFile(*m_pFile, m_committedWriteSize);
  }
  if (m_pParityFile) {
    trace(2, kMethod, __LINE__, u"parity file truncate to %lld byte", m_committedWriteSizeParity);
    truncateFile(*m_pParityFile, m_committedWriteSizeParity);
  }
}

// Can shorten but never lengthens. It reopens the file if needed, because closeImpl may have
// failed after closing it. Problems here are not returned, so the first error stands.
void UserDataFileIOImpl::truncateFile(RUVOFile& file, std::int64_t size) {
  if (!file.isOpen() && !file.openExisting(file.getPath(), RUVOFile::kAccessWrite)) return;
  const std::int64_t now = sizeOf(file);
  if (now > size) {
    file.setPosition(static_cast<std::uint64_t>(size));
    file.setEndOfFile();
    return;
  }
  trace(1, u"AnnulusFileIO::UserDataFileIOImpl::truncateFile", __LINE__,
        u"truncate file is no action. file size is less equal truncate_size.(%lld <= %lld)", now, size);
}

}  // namespace AnnulusFileIO

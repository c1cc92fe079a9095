// The proxy writer of a packed session: ghost files' data appended to the
// proxy file, padded to whole recording units, and the end of the session.
#include "AnnulusFileIO/ResultCodes.h"
#include "AnnulusFileIO/UserDataFileIOImpl.h"
#include "LumoQVE/PackedFileIO.h"
#include "kel/scsi.h"
#include "LumoQVE/PackedSession.h"
#include "kel/errors.h"
#include "AnnulusFileIO/WriterTrace.h"
#include "kel/volctrl.h"
#include "platform/win32.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>

namespace LumoQVE {

using AnnulusFileIO::BufferUserData;
using AnnulusFileIO::RUVOFile;
using AnnulusFileIO::UserDataFileIOImpl;
using namespace AnnulusFileIOErrors;

namespace {

using AnnulusFileIO::trace;

std::uint64_t rub() { return UserDataFileIOImpl::rubBytes(); }
std::uint64_t roundUp(std::uint64_t n, std::uint64_t unit) { return (n + unit - 1) / unit * unit; }
std::uint64_t paddedSize(std::uint64_t n) { return roundUp(roundUp(n, 2048), rub()); }


}  // namespace

std::uint64_t ProxyWriter::paddedBytes(std::uint64_t n) { return paddedSize(n); }

ProxyWriter::ProxyWriter()
    : m_bufferCount(RuvoCtrlVolume::getBufferNum() ? RuvoCtrlVolume::getBufferNum() : 4),
      m_ring(std::make_unique<WriterRingBuffer>(static_cast<int>(m_bufferCount))) {}

ProxyWriter::~ProxyWriter() {
  if (m_impl) m_impl->detachFromOwner();
}

std::uint64_t ProxyWriter::packedBytes() { return m_account.taken(); }

std::uint64_t ProxyWriter::nextFileOffset() { return roundUp(packedBytes(), rub()); }

void ProxyWriter::setPackedBytesForTesting(std::uint64_t bytes) { m_account.setTakenForTesting(bytes); }

std::uint32_t ProxyWriter::lastError() {
  std::lock_guard<Util::CriticalSection> lk(m_account.lock());
  return m_lastError;
}

void ProxyWriter::keepLastError(std::uint32_t error) {
  std::lock_guard<Util::CriticalSection> lk(m_account.lock());
  m_lastError = error;
}

std::vector<std::shared_ptr<ProxyWriter::GhostFileInformation>> ProxyWriter::ghostFiles() {
  std::lock_guard<Util::CriticalSection> lk(m_account.lock());
  return m_ghostFiles;
}

std::vector<std::pair<std::int64_t, std::int64_t>> ProxyWriter::chunksOf(const GhostFileInformation& ghost) {
  std::lock_guard<Util::CriticalSection> lk(m_account.lock());
  return ghost.chunks;
}

void ProxyWriter::markAllocationFailed(std::uint32_t stream_bit) {
  std::lock_guard<Util::CriticalSection> lk(m_account.lock());
  if (!m_current) return;
  m_current->m_addFileAllocError = 1;
  m_current->m_addFileAllocErrorIsBody |= stream_bit;
}

// ---------------------------------------------------------------- setup

StepResult ProxyWriter::attachWriterAndCreateProxyFile(const std::u16string& base_path,
                                                       std::shared_ptr<UserDataFileIOImpl> impl,
                                                       std::shared_ptr<OBase> obase) {
  static constexpr const char16_t* kMethod = u"LumoQVE::ProxyWriter::attachWriterAndCreateProxyFile";
  m_obase = std::move(obase);
  trace(2, kMethod, __LINE__, u"initialize of low-level file i/o start...");
  m_impl = std::move(impl);
  if (!m_impl) return QVE_RESULT_ERROR_NO_CREATEFILE;
  m_basePath = base_path;
  if (const StepResult r = createProxyFile(base_path)) return r;
  // The session's first block: where the disc takes its next block now,
  // before the proxy's first byte is written.
  Layout l;
  l.first = nextWritable();
  setLayout(l);
  return attachWriter();
}

// The low-level writer bound to the proxy, and the ring sized for it.
StepResult ProxyWriter::attachWriter() {
  if (const StepResult r = m_impl->setProxyFile(m_proxyFile, m_account)) return r;
  trace(2, u"LumoQVE::ProxyWriter::attachWriter", __LINE__, u"initialize of low-level file i/o success");
  std::uint64_t size = UserDataFileIO::calcAnnulsBufferSizeBytes();
  if (RuvoCtrlVolume::getNewWrite()) {
    const std::uint64_t minimum = std::uint64_t{RuvoCtrlVolume::getReserveWriteBlocks()} * 2048;
    trace(1, u"LumoQVE::ProxyWriter::attachWriter", __LINE__, u"0x%llX 0x%llX", minimum, size);
    size = std::max(size, minimum);
  }
  size = std::min(size, WriterRingBuffer::maxBufferBytes());
  // Whole recording units: the padding of each piece lands in the ring.
  return m_ring->sizeBuffers(roundUp(size, rub()));
}

// A proxy left by a session that never divided (the process ended first)
// holds blocks of files that kept their placeholders: it is deleted, never
// appended to, so that no new ghost file is given old blocks.
StepResult ProxyWriter::createProxyFile(const std::u16string& base_path) {
  static constexpr const char16_t* kMethod = u"LumoQVE::ProxyWriter::createProxyFile";
  AnnulusFileIO::RUVOVolume volume(0, false);
  if (const AnnulusFileIO::VolumeResult r = volume.markVolumeDirty(static_cast<std::uint8_t>(flushPolicy())); !r) {
    trace(2, kMethod, __LINE__, u"ERROR : MDCFSCTL_MARK_VOLUME_DIRTY");
    keepLastError(QVE_RESULT_ERROR_MARK_VOLUME_DIRTY);
    return StepResult(QVE_RESULT_ERROR_MARK_VOLUME_DIRTY, r.result());
  }
  m_proxyFile = std::make_shared<RUVOFile>();
  trace(2, kMethod, __LINE__, u"proxy file open...");
  m_proxyPath = base_path + u"\\$\\@@proxy";
  {
    RUVOFile probe;
    if (probe.probeExisting(m_proxyPath, RUVOFile::kAccessRead)) {
      const std::uint64_t old = probe.getFileSize();
      probe.close();
      trace(2, kMethod, __LINE__, u"proxy file of an earlier session found (size=%lld): deleted.",
            static_cast<long long>(old));
      if (const std::uint32_t r = deleteProxyFile()) return r;
    }
  }
  if (!m_proxyFile->createFile(m_proxyPath, RUVOFile::kAccessWrite, 0, nullptr, RUVOFile::kCreateAlways,
                               RUVOFile::kNoBuffering, nullptr))
    return answerFor(QVE_RESULT_ERROR_OPEN_STREAM, m_proxyFile.get());
  if (!m_proxyFile->customizeFileSetting()) return answerFor(QVE_RESULT_ERROR_OPEN_STREAM, m_proxyFile.get());
  trace(2, kMethod, __LINE__, u"proxy file open success.");
  return 0;
}

StepResult ProxyWriter::start(const std::u16string& body_path, const std::u16string& parity_path,
                              std::int64_t body_index, std::int64_t parity_index, const std::string& host_path) {
  trace(1, u"LumoQVE::ProxyWriter::start", __LINE__, u"proxy start!");
  if (const StepResult r = resumeKept()) return r;
  auto ghost = std::make_shared<GhostFileInformation>();
  ghost->bodyPath = body_path;
  ghost->hostPath = host_path;
  ghost->parityPath = parity_path;
  ghost->bodyFileIndex = body_index;
  ghost->parityFileIndex = parity_index;
  std::lock_guard<Util::CriticalSection> lk(m_account.lock());
  ghost->writeStartOffsetBytesInProxy = static_cast<std::int64_t>(m_account.taken());
  m_ghostFiles.push_back(ghost);
  m_current = ghost;
  return 0;
}

// ---------------------------------------------------------------- writing

std::uint32_t ProxyWriter::checkWriter(const char16_t* method) {
  if (!m_current) {
    trace(2, method, __LINE__, u"ghost file in not start !!");
    return QVE_RESULT_ERROR_OPEN_STREAM;
  }
  if (!m_impl) return QVE_RESULT_ERROR_NO_CREATEFILE;
  const std::uint32_t e = m_impl->lastError();
  if (e) {
    trace(2, method, __LINE__, u"already error exist. last error=%d", e);
    keepLastError(e);
  }
  return e;
}

// Hands the ring's full current buffer to the low-level writer.
std::uint32_t ProxyWriter::handFull() {
  std::shared_ptr<BufferUserData> full = m_ring->handCurrentToWriter();
  trace(1, u"LumoQVE::ProxyWriter::handFull", __LINE__, u"Proxy BufferFull size=%u", full->used());
  return m_impl->write(full, m_ring.get());
}

// Copies size bytes (data, or zeros when data is null) into the ring.
std::uint32_t ProxyWriter::copyIntoRing(const std::uint8_t* data, std::uint64_t size) {
  static constexpr const char16_t* kMethod = u"LumoQVE::ProxyWriter::copyIntoRing";
  std::uint64_t done = 0;
  while (done < size) {
    if (m_keepsData && m_ring->allTakenOrHeld())
      if (const std::uint32_t r = freeConfirmed()) return r;
    std::shared_ptr<BufferUserData> b = m_ring->getCurrentBuffer();
    if (!b) {
      trace(2, kMethod, __LINE__, u"ring buffer is empty.");
      const std::uint32_t e = m_impl->lastError();
      return e ? e : QVE_RESULT_ERROR_NO_BUFFER;
    }
    if (m_keepsData) holdTaken(b, packedBytes());
    const std::uint64_t room = static_cast<std::uint64_t>(b->capacity()) - b->used();
    const std::uint64_t n = std::min(room, size - done);
    if (data) {
      b->append(data + done, n);
    } else {
      std::memset(b->data() + b->used(), 0, n);
      b->setUsed(b->used() + n);
    }
    done += n;
    m_account.take(n);
    if (b->used() >= static_cast<std::uint64_t>(b->capacity()))
      if (const std::uint32_t r = handFull()) return r;
  }
  return 0;
}

// One piece into the proxy: its bytes, then zeros up to whole recording
// units. The padding is added in the ring, so the layout holds whatever the
// source buffer's capacity.
std::uint32_t ProxyWriter::copyPadded(const std::uint8_t* data, std::uint64_t size) {
  if (const std::uint32_t r = copyIntoRing(data, size)) return r;
  return copyIntoRing(nullptr, paddedSize(size) - size);
}

std::uint32_t ProxyWriter::write(const std::shared_ptr<BufferUserData>& body, const std::uint8_t* parity,
                                 std::size_t parity_bytes) {
  static constexpr const char16_t* kMethod = u"LumoQVE::ProxyWriter::write";
  if (const std::uint32_t e = checkWriter(kMethod)) return e;
  const std::int64_t body_bytes = body ? static_cast<std::int64_t>(body->used()) : 0;
  std::uint32_t r = 0;
  if (body) {
    r = copyPadded(body->data(), static_cast<std::uint64_t>(body_bytes));
    if (r == 0) body->clear();
  }
  if (r == 0 && parity_bytes > 0) r = copyPadded(parity, parity_bytes);
  std::lock_guard<Util::CriticalSection> lk(m_account.lock());
  if (r) {
    m_lastError = r;
  } else {
    m_current->m_bodyFileTotalBytes += body_bytes;
    m_current->m_parityFileTotalBytes += static_cast<std::int64_t>(parity_bytes);
    m_current->chunks.emplace_back(body_bytes, static_cast<std::int64_t>(parity_bytes));
  }
  return r;
}

// The parity of a file's last, partial stripe, written after its last body
// chunk: it belongs to that chunk. Its bytes count in the ghost file's
// parity total here, so that the total agrees with the chunk list.
std::uint32_t ProxyWriter::writeParity(const std::uint8_t* parity, std::size_t parity_bytes) {
  static constexpr const char16_t* kMethod = u"LumoQVE::ProxyWriter::writeParity";
  if (const std::uint32_t e = checkWriter(kMethod)) return e;
  if (parity_bytes == 0) return 0;
  const auto bytes = static_cast<std::int64_t>(parity_bytes);
  const std::uint32_t r = copyPadded(parity, parity_bytes);
  std::lock_guard<Util::CriticalSection> lk(m_account.lock());
  if (r) {
    m_lastError = r;
  } else if (!m_current->chunks.empty() && m_current->chunks.back().second == 0) {
    m_current->chunks.back().second = bytes;
    m_current->m_parityFileTotalBytes += bytes;
  } else {
    // No chunk to carry it: a chunk of parity alone keeps the layout.
    m_current->chunks.emplace_back(0, bytes);
    m_current->m_parityFileTotalBytes += bytes;
  }
  return r;
}

std::uint32_t ProxyWriter::stop() {
  static constexpr const char16_t* kMethod = u"LumoQVE::ProxyWriter::stop";
  if (!m_current) {
    trace(2, kMethod, __LINE__, u"ghost file in not start !!");
    return QVE_RESULT_ERROR_OPEN_STREAM;
  }
  // The writer takes the buffers the file filled before the file is
  // answered: a failure it meets in them is the file's, however far the
  // writer had got when the file's last byte came.
  if (m_impl && lastError() == 0)
    if (const std::uint32_t r = m_impl->writeSynchronize()) keepLastError(r);
  std::uint64_t taken = 0;
  {
    std::lock_guard<Util::CriticalSection> lk(m_account.lock());
    if (m_lastError == 0) m_current->completed = 1;
    m_current.reset();
    taken = m_account.taken();
  }
  // Every piece is padded already; a proxy that is not on a recording
  // unit boundary here was cut by a failed write.
  const std::uint64_t aligned = roundUp(taken, rub());
  if (aligned > taken) {
    trace(2, kMethod, __LINE__, u"alignment a proxy buffer. size=%lld", static_cast<long long>(aligned - taken));
    if (const std::uint32_t r = copyIntoRing(nullptr, aligned - taken)) keepLastError(r);
    trace(2, kMethod, __LINE__, u"alignment a proxy buffer(size=%lld), next ghost file start offset is %lld",
          static_cast<long long>(aligned - taken), static_cast<long long>(aligned));
  }
  return lastError();
}

std::uint32_t ProxyWriter::setEndOfFile(std::int64_t& new_size, std::int64_t& deleted_body,
                                        std::int64_t& deleted_parity) {
  static constexpr const char16_t* kMethod = u"LumoQVE::ProxyWriter::setEndOfFile";
  if (!m_current) {
    trace(2, kMethod, __LINE__, u"ghost file in not start !!");
    return QVE_RESULT_ERROR_OPEN_STREAM;
  }
  std::lock_guard<Util::CriticalSection> lk(m_account.lock());
  GhostFileInformation& g = *m_current;
  deleted_body = deleted_parity = 0;
  if (new_size >= g.m_bodyFileTotalBytes) {
    new_size -= g.m_bodyFileTotalBytes;
    return 0;
  }
  if (new_size < 0) {
    trace(2, kMethod, __LINE__, u"Error QVE_RESULT_ERROR_PARAMETERS");
    return QVE_RESULT_ERROR_PARAMETERS;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> chunks = g.chunks;
  std::int64_t sum = 0;
  for (auto& c : chunks) {
    if (sum >= new_size) {
      deleted_body += c.first;
      deleted_parity += c.second;
      c.first = 0;
    } else if (sum + c.first > new_size) {
      deleted_body += sum + c.first - new_size;
      sum += c.first;
      c.first -= sum - new_size;
      continue;
    }
    sum += c.first;
  }
  while (!chunks.empty() && chunks.back().first == 0) chunks.pop_back();
  if (g.m_bodyFileTotalBytes - deleted_body < 0 || g.m_parityFileTotalBytes - deleted_parity < 0) {
    trace(2, kMethod, __LINE__, u"Error QVE_RESULT_ERROR_PARAMETERS");
    return QVE_RESULT_ERROR_PARAMETERS;
  }
  g.chunks = std::move(chunks);
  g.m_bodyFileTotalBytes -= deleted_body;
  g.m_parityFileTotalBytes -= deleted_parity;
  new_size = 0;
  trace(2, kMethod, __LINE__, u"Success Delete Body Size=%lld, Delete Parity Size=%lld",
        static_cast<long long>(deleted_body), static_cast<long long>(deleted_parity));
  return 0;
}

// The volume's free bytes as the engine counts them: every disc of the
// volume that is still to be written (the writer's margin at the end of a
// disc left out), less every block written so far, the proxy's own too.
StepResult ProxyWriter::volumeFreeBytes(std::uint64_t& free) {
  unsigned long long capacity = 0, bytes = 0;
  if (const StepResult r = RuvoCtrlVolume::getDiskFreeSpace(m_impl->volumeRootPath(), capacity, bytes, false))
    return StepResult(QVE_RESULT_ERROR_VOLUME_QUERY, r.engine_result);
  free = bytes;
  return 0;
}

// Whether the proxy can take size more bytes: the current file's bytes that
// are not in the proxy yet. The free space leaves out what is on the disc,
// so only the proxy's bytes not yet written count with them. Counting all
// packed bytes needs no wait and is enough while the volume has room; when
// that does not fit, the writer is drained to learn how far the proxy is
// on the disc. The low-level writer's own end-of-file step is not used:
// below the proxy's allocated end it would cut the proxy back. A refusal is
// the request's alone: the writer goes on, and so do the session's files.
StepResult ProxyWriter::checkVolumeCapacity(std::int64_t size) {
  static constexpr const char16_t* kMethod = u"LumoQVE::ProxyWriter::checkVolumeCapacity";
  if (size < 0) return QVE_RESULT_ERROR_PARAMETERS;
  // A session a failed end kept has no writer until its data is written
  // again: that comes first.
  if (const StepResult r = resumeKept()) return r;
  if (!m_impl) {
    trace(2, kMethod, __LINE__, u"no UserDataFileIOImpl error exist. ");
    return QVE_RESULT_ERROR_NO_CREATEFILE;
  }
  const std::uint64_t taken = m_account.taken();
  // A size no volume can hold is refused before it could wrap the sum.
  if (static_cast<std::uint64_t>(size) > UINT64_MAX - taken) return QVE_RESULT_ERROR_DISC_FULL;
  const std::uint64_t end = taken + static_cast<std::uint64_t>(size);
  std::uint64_t free = 0;
  if (const StepResult r = volumeFreeBytes(free)) return r;
  if (free >= end) return 0;
  // The writer's own failure is already the session's.
  if (const std::uint32_t r = m_impl->writeSynchronize()) return r;
  const std::int64_t written = m_impl->getFilePointer();
  const std::uint64_t on_disc = written > 0 ? static_cast<std::uint64_t>(written) : 0;
  if (const StepResult r = volumeFreeBytes(free)) return r;
  const std::uint64_t request = end > on_disc ? end - on_disc : 0;
  if (free < request) {
    trace(2, kMethod, __LINE__, u"Disc Full: requestSize=%lld, remainingSize=%lld", static_cast<long long>(request),
          static_cast<long long>(free));
    return QVE_RESULT_ERROR_DISC_FULL;
  }
  return 0;
}

// ---------------------------------------------------------------- end of the session

StepResult ProxyWriter::flushProxyFile() {
  static constexpr const char16_t* kMethod = u"LumoQVE::ProxyWriter::flushProxyFile";
  trace(2, kMethod, __LINE__, u"flush of proxy start...");
  if (!m_impl) {
    trace(2, kMethod, __LINE__, u"proxy file is already close.");
    return 0;
  }
  StepResult first;
  if (lastError() == 0) {
    std::shared_ptr<BufferUserData> b = m_ring->getCurrentBuffer();
    if (!b) {
      trace(2, kMethod, __LINE__, u"ring buffer is empty.");
    } else if (leaveAbandonedTail(*b) > 0) {
      m_ring->handCurrentToWriter();
      trace(2, kMethod, __LINE__, u" proxy buffer flush. size=%u", b->used());
      first = m_impl->flush(b, m_ring.get());
    } else {
      m_ring->clearCurrent();
      trace(2, kMethod, __LINE__, u" proxy buffer is empty.");
    }
  }
  // A failed close leaves the proxy as it is: an end that keeps the session
  // reads back what the drive holds of it; any other end cuts it back to
  // what is confirmed (cleanup).
  const StepResult closed = m_impl->closeImpl();
  m_flushedSize = m_impl->committedWriteSize();
  const StepResult r = first ? first : closed;
  if (r) trace(2, kMethod, __LINE__, u"flush of proxy error: 0x%08X", r.code);
  else trace(2, kMethod, __LINE__, u"flush of proxy success.");
  return r;
}

std::uint64_t ProxyWriter::leaveAbandonedTail(BufferUserData& b) {
  const std::uint64_t taken = packedBytes();
  const std::uint64_t start = taken - std::min(taken, b.used());
  const std::uint64_t end = std::max(keptEnd(taken), start);
  if (end < taken) {
    trace(2, u"LumoQVE::ProxyWriter::leaveAbandonedTail", __LINE__,
          u"%llu bytes of files abandoned at the session's end are not written",
          static_cast<unsigned long long>(taken - end));
    b.setUsed(end - start);
  }
  return b.used();
}

StepResult ProxyWriter::drain() {
  static constexpr const char16_t* kMethod = u"LumoQVE::ProxyWriter::drain";
  if (const StepResult r = resumeKept()) return r;
  if (!m_impl) return QVE_RESULT_ERROR_NO_CREATEFILE;
  if (const std::uint32_t e = lastError()) return e;
  // The ring's current buffer holds whole recording units (every piece is
  // padded): the next one goes on where it ends.
  const std::shared_ptr<BufferUserData> b = m_ring->peekCurrent();
  if (!b || b->used() == 0) return writeSynchronize();
  trace(1, kMethod, __LINE__, u"the ring's current buffer to the disc: size=%u", b->used());
  m_ring->handCurrentToWriter();
  const std::uint32_t r = m_impl->flush(b, m_ring.get());
  if (r) keepLastError(r);
  return r;
}

// Waits for the writer thread's queued buffers; the writer's own failure
// code (a write, a drive-cache sync, a full disc), not another one.
std::uint32_t ProxyWriter::writeSynchronize() {
  if (!m_impl) return 0;
  const std::uint32_t r = m_impl->writeSynchronize();
  if (r != 0)
    trace(2, u"LumoQVE::ProxyWriter::writeSynchronize", __LINE__, u"ERROR : writeSynchronize() result=0x%08X", r);
  return r;
}

StepResult ProxyWriter::markVolumeDirty() {
  static constexpr const char16_t* kMethod = u"LumoQVE::ProxyWriter::markVolumeDirty";
  trace(1, kMethod, __LINE__, u"markVolumeDirty() fsFlushPolicy=0x%04X", flushPolicy());
  AnnulusFileIO::RUVOVolume volume(0, false);
  if (const AnnulusFileIO::VolumeResult r = volume.markVolumeDirty(static_cast<std::uint8_t>(flushPolicy())); !r) {
    trace(2, kMethod, __LINE__, u"ERROR : MDCFSCTL_MARK_VOLUME_DIRTY");
    return StepResult(QVE_RESULT_ERROR_MARK_VOLUME_DIRTY, r.result());
  }
  trace(1, kMethod, __LINE__, u"markVolumeDirty() success");
  return 0;
}

// Ends the session: flush, mark the volume, divide, reset the verify mode,
// remove the files that could not be given their data, and leave the
// privileged mode. Every step runs; the answer is the first failure among
// them, so that a failed flush or rebuild reaches the caller. A flush (or
// its drive-cache sync) that failed while the pieces hold all the session's
// data keeps the files for the next end instead: nothing is divided or
// removed. A failed mark alone divides: the data is on the disc.
std::uint32_t ProxyWriter::cleanup(bool last, const std::function<void()>& before_record) {
  static constexpr const char16_t* kMethod = u"LumoQVE::ProxyWriter::cleanup";
  trace(2, kMethod, __LINE__, u"proxy cleanup start...");
  StepResult first;
  m_endWin32 = 0;
  auto keep = [&](StepResult r) {
    if (first || !r) return;
    first = r;
    m_endWin32 = failureWin32(r);
  };
  m_lost.clear();
  m_unrecorded.clear();
  m_abandonedGone.clear();
  keep(resumeKept());
  if (!first) {
    keep(flushProxyFile());
    keep(writeSynchronize());
  }
  if (first && mayKeep(first.code, last)) return keepForNextEnd(first.code);
  if (first && m_impl) m_impl->cutToCommitted();
  keep(markVolumeDirty());
  // A session that could not be taken up has no writer: the proxy holds
  // the files' data up to what was confirmed.
  if (m_rewrite) tearDownWriter();
  keep(divideProxyFile());
  if (const std::uint32_t r = RuvoCtrlVolume(m_obase ? m_obase->getProavRootPath() : u"").resetWriteVerifyMode()) {
    trace(2, kMethod, __LINE__, u"ERROR : MDCFSCTL_RESET_WRITE_VERIFY_MODE");
    keep(r);
  }
  // The lost files go before the privileged mode is left: leaving it runs
  // the flush the session asked for, which records their removal. Once that
  // flush has found the last disc out of room or resources the volume is
  // read-only, and a lost file would stay behind, emptied, under its name.
  removeLostFiles();
  if (!first && m_lost.empty() && before_record) before_record();
  const std::uint32_t left = m_obase ? m_obase->exitPrivilegedMode() : 0;
  keep(left);
  // The session's data may all be on the disc while the flush that names it
  // failed: on a volume that now refuses writes no later Sync names it, and
  // a new mount shows none of the files; on one that takes writes the next
  // flush records them.
  if (first && volumeWriteProtected()) loseUnsaved();
  if (left != 0) m_unrecorded = notLost(answered(m_ghostFiles));
  tearDownWriter();
  m_rewrite = false;
  m_kept = false;
  m_obase.reset();
  if (!first) trace(2, kMethod, __LINE__, u"proxy cleanup success.");
  else trace(2, kMethod, __LINE__, u"proxy cleanup error: 0x%08X", first.code);
  return first.code;
}

std::uint32_t ProxyWriter::letGoOfMount() {
  std::lock_guard<std::mutex> lk(m_resumeLock);
  m_lost = answered(m_ghostFiles);
  m_unrecorded.clear();
  trace(2, u"LumoQVE::ProxyWriter::letGoOfMount", __LINE__,
        u"the mount goes: the session ends with it, %u answered files lost", static_cast<unsigned>(m_lost.size()));
  tearDownWriter();
  if (m_proxyFile) m_proxyFile->close();
  if (m_obase && m_obase->getRuvoCtrlVolume().isPrivileged()) m_obase->exitPrivilegedMode();
  m_obase.reset();
  m_rewrite = false;
  m_kept = false;
  m_endWin32 = m_lost.empty() ? 0 : kel::kWin32Outage;
  return m_lost.empty() ? 0 : QVE_RESULT_ERROR_CREATE_NEW_TRACK;
}

void ProxyWriter::tearDownWriter() {
  if (m_impl) {
    m_impl->detachFromOwner();
    std::lock_guard<std::mutex> lk(m_failureLock);
    if (const AnnulusFileIOErrors::RecordedError e = m_impl->lastRecordedError(); e.code != 0) m_lastFailure = e;
  }
  m_impl.reset();
}

// ---------------------------------------------------------------- a failed end's files kept

std::vector<std::shared_ptr<ProxyWriter::GhostFileInformation>> ProxyWriter::answered(
    const std::vector<std::shared_ptr<GhostFileInformation>>& files) {
  std::vector<std::shared_ptr<GhostFileInformation>> out;
  for (const auto& g : files)
    if (g->completed && !g->abandoned) out.push_back(g);
  return out;
}

std::vector<std::shared_ptr<ProxyWriter::GhostFileInformation>> ProxyWriter::notLost(
    const std::vector<std::shared_ptr<GhostFileInformation>>& files) const {
  std::vector<std::shared_ptr<GhostFileInformation>> out;
  for (const auto& g : files)
    if (std::find(m_lost.begin(), m_lost.end(), g) == m_lost.end()) out.push_back(g);
  return out;
}

std::uint32_t ProxyWriter::lostFiles() const {
  return static_cast<std::uint32_t>(m_lost.size());
}

void ProxyWriter::abandon(std::int64_t id) {
  std::lock_guard<Util::CriticalSection> lk(m_account.lock());
  for (const auto& g : m_ghostFiles) {
    if (g->bodyFileIndex != id) continue;
    g->abandoned = true;
    trace(2, u"LumoQVE::ProxyWriter::abandon", __LINE__, u"file %hs abandoned: its archive failed", g->hostPath);
  }
}

std::vector<SessionFile> ProxyWriter::filesOf(const std::vector<std::shared_ptr<GhostFileInformation>>& files) {
  std::vector<SessionFile> out;
  for (const auto& g : files) out.push_back({g->hostPath, g->bodyFileIndex});
  return out;
}

void ProxyWriter::dropKeptData() {
  m_keepsData = false;
  m_keptBuffers.clear();
  m_ring->releaseHeld();
}

std::uint32_t ProxyWriter::freeConfirmed() {
  if (releaseConfirmed()) return 0;
  if (const std::uint32_t r = m_impl->writeSynchronize()) return r;
  if (releaseConfirmed()) return 0;
  trace(2, u"LumoQVE::ProxyWriter::freeConfirmed", __LINE__,
        u"the ring's buffers hold bytes the disc has not confirmed: a failed end cannot write the session again");
  dropKeptData();
  return 0;
}

bool ProxyWriter::releaseConfirmed() {
  const std::uint64_t confirmed =
      static_cast<std::uint64_t>(std::max<std::int64_t>(m_impl->syncedWriteSize(), 0)) / rub() * rub();
  std::size_t n = 0;
  for (; n < m_keptBuffers.size(); ++n) {
    const std::uint64_t end = n + 1 < m_keptBuffers.size() ? m_keptBuffers[n + 1].start : packedBytes();
    if (end > confirmed || m_keptBuffers[n].buffer == m_ring->peekCurrent()) break;
    m_ring->release(m_keptBuffers[n].buffer);
  }
  m_keptBuffers.erase(m_keptBuffers.begin(), m_keptBuffers.begin() + static_cast<std::ptrdiff_t>(n));
  return !m_ring->allTakenOrHeld();
}

void ProxyWriter::holdTaken(const std::shared_ptr<BufferUserData>& b, std::uint64_t start) {
  if (!m_keptBuffers.empty() && m_keptBuffers.back().buffer == b) return;
  m_keptBuffers.push_back({start - b->used(), b});
  m_ring->hold(b);
}

// The files can wait for the next end when the writer holds all their
// data, the volume still takes writes and room is not what failed; the
// engine's end (last) waits for none.
bool ProxyWriter::mayKeep(std::uint32_t result, bool last) {
  if (last || !m_keepsData || result == QVE_RESULT_ERROR_DISC_FULL || answered(m_ghostFiles).empty())
    return false;
  return !volumeWriteProtected();
}

bool ProxyWriter::volumeWriteProtected() {
  RuvoCtrlVolume::MountInfo info{};
  RuvoCtrlVolume volume(m_obase ? m_obase->getProavRootPath() : u"");
  return volume.getVolumeMountInformation(info) != 0 || info.writeProtected;
}

void ProxyWriter::loseUnsaved() {
  for (const auto& g : notLost(answered(m_ghostFiles))) {
    trace(2, u"LumoQVE::ProxyWriter::loseUnsaved", __LINE__, u"file %hs lost: the volume turned read-only before it was saved",
          g->hostPath);
    m_lost.push_back(g);
  }
}

std::uint32_t ProxyWriter::keepForNextEnd(std::uint32_t result) {
  static constexpr const char16_t* kMethod = u"LumoQVE::ProxyWriter::keepForNextEnd";
  // What a good drive-cache sync confirmed of the proxy is on the disc: the
  // session goes on after it, or after more that reads back as written
  // (buffers the drive's window released included: the drive may still
  // report those lost).
  if (m_impl) m_confirmed = static_cast<std::uint64_t>(std::max<std::int64_t>(m_impl->syncedWriteSize(), 0));
  tearDownWriter();
  if (m_proxyFile) m_proxyFile->close();
  for (const auto& g : m_ghostFiles) {
    if (g->completed) continue;
    g->abandoned = true;
  }
  m_rewrite = true;
  m_kept = true;
  trace(2, kMethod, __LINE__,
        u"the session's data did not reach the disc (0x%08X): %u files wait for the next end, %llu bytes confirmed",
        result, static_cast<unsigned>(answered(m_ghostFiles).size()), static_cast<unsigned long long>(m_confirmed));
  return result;
}

bool ProxyWriter::limitReached() {
  static constexpr const char16_t* kMethod = u"LumoQVE::ProxyWriter::limitReached";
  const long long max_size = static_cast<long long>(RuvoCtrlVolume::getPckdWrtEndSects()) * 2048;
  const std::uint32_t max_num = RuvoCtrlVolume::getPckdWrtMaxFNum();
  trace(1, kMethod, __LINE__, u"MAX_FLUSH_SIZE=%lld", max_size);
  trace(1, kMethod, __LINE__, u"MAX_FLUSH_NUM=%d", max_num);
  std::lock_guard<Util::CriticalSection> lk(m_account.lock());
  const bool go_on = static_cast<long long>(m_account.taken()) <= max_size && m_ghostFiles.size() < max_num &&
                     m_lastError == 0 && (m_impl ? m_impl->lastError() == 0 : true);
  if (!go_on) setFlushPolicy(kFlushPartial);
  return !go_on;
}

std::uint32_t ProxyWriter::protocolFlushBuffer(std::uint32_t force, std::uint8_t& policy, std::uint32_t* result) {
  PackedSession* session = PackedSession::current();
  return session ? session->protocolFlushBuffer(force, policy, result) : 0;
}

std::uint32_t ProxyWriter::failureWin32(StepResult failed) {
  std::lock_guard<std::mutex> lk(m_failureLock);
  if (const auto impl = m_impl) {
    const AnnulusFileIOErrors::RecordedError e = impl->lastRecordedError();
    if (e.code != 0) m_lastFailure = e;
  }
  if (m_lastFailure.code == failed.code) return m_lastFailure.win32;
  return failureWin32Without(failed.code, failed.engine_result);
}

std::uint32_t ProxyWriter::failureWin32Without(std::uint32_t result, std::uint32_t engine_result) {
  if (engine_result == static_cast<std::uint32_t>(KEL_EOUTAGE)) return kel::kWin32Outage;
  if (result >= 0x80000000u) return AnnulusFileIOErrors::RecordedError::capture(result, engine_result).win32;
  return win32Of(result);
}

std::uint32_t ProxyWriter::win32Of(std::uint32_t result) {
  if (result >= 0x80000000u) return AnnulusFileIOErrors::RecordedError::capture(result, 0).win32;
  return kel::Win32FromEngineResult(static_cast<int>(result));
}

}  // namespace LumoQVE

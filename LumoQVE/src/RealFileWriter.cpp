// The writer base (logical positions, copying into the ring) and the real
// file writer, which hands full buffers to the low-level writer.
#include "AnnulusFileIO/ResultCodes.h"
#include "AnnulusFileIO/UserDataFileIOImpl.h"
#include "LumoQVE/UserDataFileIO.h"
#include "kel/entry.h"
#include "kel/errors.h"
#include "AnnulusFileIO/WriterTrace.h"
#include "kel/volctrl.h"
#include "platform/codepage.h"
#include "platform/win32.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace LumoQVE {

using AnnulusFileIO::BufferUserData;
using namespace AnnulusFileIOErrors;

namespace {

using AnnulusFileIO::trace;

// Guards g_current. The pointer is weak, so this registry never keeps a writer alive, and each
// RealFileWriter that initializes successfully replaces the one before it.
std::mutex g_currentLock;
std::weak_ptr<RealFileWriter> g_current;

// Answers KEL_ENODEV when there is no operations table or its Fsctl slot is empty, so callers
// handle a missing engine like any other failed control call.
int fsctl(unsigned code) {
  const FileSystemOperations* o = kel::CurrentOperations();
  return o && o->Fsctl ? o->Fsctl(code, nullptr) : KEL_ENODEV;
}

}  // namespace

// ---------------------------------------------------------------- base

FileWriterBase::FileWriterBase(UserDataFileIO* owner, std::uint32_t ring_size, WriterSetup setup)
    : m_ring(std::make_unique<WriterRingBuffer>(static_cast<int>(ring_size))),
      m_file(std::move(setup.file)),
      m_parityFile(std::move(setup.parityFile)),
      m_obase(std::move(setup.obase)),
      m_parityFilePath(std::move(setup.parityFilePath)),
      m_sizeAfterCreate(setup.sizeAfterCreate),
      m_root(std::move(setup.root)),
      m_bufferBytes(setup.bufferBytes),
      m_owner(owner) {}

FileWriterBase::~FileWriterBase() = default;

StepResult FileWriterBase::initialize(const std::shared_ptr<AnnulusFileIO::UserDataFileIOImpl>&) { return 0; }

// Answers the owner's logical size, which runs ahead of m_realFileSize while bytes are still
// waiting in the ring. The real size only goes into the trace.
std::uint32_t FileWriterBase::getFileSize(std::int64_t& size) {
  size = m_owner->virtualFileSize();
  trace(1, u"LumoQVE::FileWriterBase::getFileSize", __LINE__, u"size=%lld (real_size=%lld)", size, m_realFileSize);
  return 0;
}

// The refusal travels in the thread's last error, 120 (ERROR_CALL_NOT_IMPLEMENTED), not in the
// return value, which is 0.
std::uint32_t FileWriterBase::notSupported() {
  SetLastError(120);
  return 0;
}

// Accepts data only where the previous write ended: the owner's logical pointer must equal
// m_sequentialWritingPointer, otherwise nothing is copied and *written is left untouched. A null
// written is allowed; the count then goes to a local.
std::uint32_t FileWriterBase::write(const void* data, std::uint32_t length, std::uint32_t* written) {
  static constexpr const char16_t* kMethod = u"LumoQVE::FileWriterBase::write";
  std::uint32_t dummy = 0;
  std::uint32_t& done = written ? *written : dummy;
  if (m_owner->virtualFilePointer() != m_sequentialWritingPointer) {
    trace(2, kMethod, __LINE__, u"non-sequential write detect. virtualFilePointer=%lld writingPointer=%lld",
          m_owner->virtualFilePointer(), m_sequentialWritingPointer);
    return QVE_RESULT_ERROR_NOT_SEQUENTIAL;
  }
  // The flag is set before the parity file is cut, so that step is tried at most once per writer.
  // setEndOfFile reads the same flag to tell whether a file that already had content has been
  // written to.
  if (!m_firstWrite) {
    m_firstWrite = true;
    if (length != 0 && !m_parityFilePath.empty()) {
      trace(1, kMethod, __LINE__, u"truncate of parity file at first write.");
      if (const std::uint32_t r = UserDataFileIO::truncateParityFileIfExist(
              m_parityFilePath, static_cast<std::int64_t>(m_sizeAfterCreate)))
        return r;
    }
  }
  const std::uint32_t r = writeBuffer(data, length, done);
  // Both positions move together and only on success, which keeps the check at the top true for
  // the next write. After a failure, done may already count bytes copied into the ring while
  // neither position has moved.
  if (r == 0) {
    m_owner->advancePastWritten(done);
    m_sequentialWritingPointer += done;
    trace(1, kMethod, __LINE__,
          u"bytesWritten=%d, virtualFilePointer=%lld,sequentialWritingPointer=%lld, virtualFileSize=%lld", done,
          m_owner->virtualFilePointer(), m_sequentialWritingPointer, m_owner->virtualFileSize());
  }
  return r;
}

// Copies the data into the ring's current buffer, handing the buffer on through flushBuffer
// whenever it is full. With a capacity of 100 and 70 used, a write of 50 appends 30, finds the
// buffer full on the next pass, flushes it, and appends the other 20 to the buffer the ring
// supplies next.
std::uint32_t FileWriterBase::writeBuffer(const void* data, std::uint32_t length, std::uint32_t& written) {
  static constexpr const char16_t* kMethod = u"LumoQVE::FileWriterBase::writeBuffer";
  // Returns before the ring is asked for a buffer, so an empty write can neither wait for one nor
  // fail for lack of one.
  if (length == 0) {
    written = 0;
    return 0;
  }
  written = 0;
  const auto* src = static_cast<const std::uint8_t*>(data);
  while (written < length) {
    std::shared_ptr<BufferUserData> b = m_ring->getCurrentBuffer();
    if (!b) {
      trace(2, kMethod, __LINE__, u"riingBuffer empty");
      return QVE_RESULT_ERROR_NO_BUFFER;
    }
    // A full buffer is handed on only when more data needs room: a write
    // of exactly one buffer's room leaves it for flush or the next write.
    if (b->used() >= static_cast<std::uint64_t>(b->capacity())) {
      trace(1, kMethod, __LINE__, u"BufferFull size=%u", b->used());
      // After the hand-over the loop must ask the ring again, because b now belongs to the
      // low-level writer and may not be appended to.
      if (const std::uint32_t r = flushBuffer(b)) return r;
      continue;
    }
    written += static_cast<std::uint32_t>(b->append(src + written, length - written));
  }
  return 0;
}

// Gives the caller shared ownership, so the writer cannot vanish while in use. The result is null
// when no writer has been initialized or the last one is already gone.
std::shared_ptr<RealFileWriter> FileWriterBase::getCurrentRealFileWriter() {
  std::lock_guard<std::mutex> lk(g_currentLock);
  return g_current.lock();
}

// ---------------------------------------------------------------- real writer

RealFileWriter::RealFileWriter(UserDataFileIO* owner, std::uint32_t ring_size, WriterSetup setup)
    : FileWriterBase(owner, ring_size, std::move(setup)) {}

RealFileWriter::~RealFileWriter() {
  // Buffers still with the writer come back before the ring goes.
  if (m_impl) m_impl->detachFromOwner();
  // The implementation is shared, so dropping this reference need not destroy it. That is why the
  // detach has to be an explicit step before the reset.
  m_impl.reset();
}

// The object must already be held by a shared_ptr, since weak_from_this() gives null otherwise and
// the call fails. Publishing in g_current comes last, so a writer whose buffers could not be sized
// is never visible to getCurrentRealFileWriter.
StepResult RealFileWriter::initialize(const std::shared_ptr<AnnulusFileIO::UserDataFileIOImpl>& impl) {
  m_impl = impl;
  if (const std::uint32_t r = m_ring->sizeBuffers(m_bufferBytes)) return r;
  std::shared_ptr<FileWriterBase> self = weak_from_this().lock();
  if (!self) return QVE_RESULT_ERROR_NO_CREATEFILE;
  std::lock_guard<std::mutex> lk(g_currentLock);
  g_current = std::static_pointer_cast<RealFileWriter>(self);
  return 0;
}

// Gate at the head of most operations: once the low-level writer holds an error, they return it
// instead of doing more work. It also covers a writer that is not initialized or already closed,
// where m_impl is null.
std::uint32_t RealFileWriter::errorCheck() {
  if (!m_impl) return QVE_RESULT_ERROR_NO_CREATEFILE;
  const std::uint32_t e = m_impl->lastError();
  if (e) trace(2, u"LumoQVE::RealFileWriter::errorCheck", __LINE__, u"already error exist. last error=%d", e);
  return e;
}

// Moves the low-level file position only; the owner's logical pointer stays put. m_impl must be
// set, which read and setEndOfFile ensure by calling errorCheck first.
std::uint32_t RealFileWriter::moveImpl(std::int64_t position) { return m_impl->seek(position); }

// Adds a handed-over buffer to m_realFileSize without counting reloaded bytes twice. If a
// 100000-byte file was reopened with a 65536-byte unit, the first buffer starts with 34464 old
// bytes; when it goes out with 65536 used, only 31072 are added, giving 131072. The size test
// matches only while the real size is still the size at creation, and the last condition keeps the
// unsigned subtraction from wrapping.
void RealFileWriter::countHanded(std::uint64_t size) {
  if (m_sizeAfterCreate != 0 && static_cast<std::uint64_t>(m_realFileSize) == m_sizeAfterCreate && size >= m_tailBytes)
    size -= m_tailBytes;
  m_realFileSize += static_cast<std::int64_t>(size);
  trace(1, u"LumoQVE::RealFileWriter::countHanded", __LINE__, u"m_realFileSize=%lld write_size=%lld", m_realFileSize,
        size);
}

// A recorded write error takes precedence over the size. Without m_impl, as after close, the
// logical size is still answered.
std::uint32_t RealFileWriter::getFileSize(std::int64_t& size) {
  if (m_impl)
    if (const std::uint32_t e = errorCheck()) return e;
  return FileWriterBase::getFileSize(size);
}

std::uint32_t RealFileWriter::write(const void* buffer, std::uint32_t length, std::uint32_t* written) {
  if (const std::uint32_t e = errorCheck()) return e;
  const std::uint32_t r = FileWriterBase::write(buffer, length, written);
  // A wait for a buffer that ended at the writer's failure answers it.
  if (r == QVE_RESULT_ERROR_NO_BUFFER)
    if (const std::uint32_t e = m_impl->lastError()) return e;
  return r;
}

// Moves nothing; it only reports an earlier error. Whether the new logical position is acceptable
// is decided later, by write.
std::uint32_t RealFileWriter::seek() { return m_impl ? errorCheck() : 0; }

// Takes the buffer out of the current slot and passes it to the low-level writer along with the
// ring. The size is read before the write because the buffer is the writer's from then on, and it
// is counted only if the write was accepted.
std::uint32_t RealFileWriter::flushBuffer(const std::shared_ptr<BufferUserData>& buffer) {
  m_ring->handCurrentToWriter();
  const std::uint64_t size = buffer->used();
  if (const std::uint32_t r = m_impl->write(buffer, m_ring.get())) return r;
  countHanded(size);
  return 0;
}

std::uint32_t RealFileWriter::flush(bool when_close) {
  static constexpr const char16_t* kMethod = u"LumoQVE::RealFileWriter::flush";
  trace(1, kMethod, __LINE__, u"");
  if (!m_impl) return 0;
  if (const std::uint32_t e = errorCheck()) return e;
  std::shared_ptr<BufferUserData> b = m_ring->getCurrentBuffer();
  if (!b) {
    trace(2, kMethod, __LINE__, u"riingBuffer empty");
    return QVE_RESULT_ERROR_NO_BUFFER;
  }
  // A buffer without new data is not sent. This includes one that holds only the tail reloaded by
  // readOfIncompletenessPartRUB, whose bytes are already in the file.
  if (!b->isDirty() || b->used() == 0) {
    m_ring->clearCurrent();
    trace(1, kMethod, __LINE__, u"this buffer is clean.");
    return 0;
  }
  m_ring->handCurrentToWriter();
  // The mark travels on the buffer itself, so it has to be set before m_impl->flush receives it.
  if (when_close) {
    trace(1, kMethod, __LINE__, u"isWhenClose");
    b->setWhenClose(true);
  }
  trace(1, kMethod, __LINE__, u"BufferUserData::m_isWhenClose=%hs", b->isWhenClose() ? "true" : "false");
  const std::uint64_t size = b->used();
  const std::uint32_t r = m_impl->flush(b, m_ring.get());
  countHanded(size);
  return r;
}

// Joins two sources: the low-level file, and the current buffer for bytes past m_realFileSize.
// With a real size of 1000 and 500 buffered bytes, reading 300 at 900 takes 100 from the file,
// then copies 200 from the start of the buffer to offset 100. At or past the logical end it
// succeeds with 0 bytes.
std::uint32_t RealFileWriter::read(void* buffer, std::uint32_t length, std::uint32_t* out) {
  static constexpr const char16_t* kMethod = u"LumoQVE::RealFileWriter::read";
  if (const std::uint32_t e = errorCheck()) return e;
  std::uint32_t got = 0;
  const std::int64_t vp = m_owner->virtualFilePointer(), vs = m_owner->virtualFileSize();
  if (vp >= vs) {
    trace(1, kMethod, __LINE__, u"virtualFilePointer=%lld >= virtualFileSize=%lld", vp, vs);
    if (out) *out = 0;
    return 0;
  }
  // The low-level position is remembered and put back after the read, so reading does not shift
  // the place where the writer goes on.
  const std::int64_t keep = m_impl->getFilePointer();
  if (const std::uint32_t r = moveImpl(vp)) return r;
  std::uint32_t r = m_impl->read(buffer, length, got);
  trace(1, kMethod, __LINE__, u"read of real file. bytesRead_=%u", got);
  // The position is restored even when the read failed; in that case the read's error is the one
  // reported.
  if (const std::uint32_t back = moveImpl(keep); r == 0) r = back;
  if (r) return r;
  if (vp + static_cast<std::int64_t>(length) > m_realFileSize) {
    std::shared_ptr<BufferUserData> b = m_ring->getCurrentBuffer();
    if (!b) {
      trace(2, kMethod, __LINE__, u"tempbuffer empty");
      return QVE_RESULT_ERROR_NO_BUFFER;
    }
    const std::uint64_t used = b->used();
    if (used > 0) {
      const std::uint64_t dest = m_realFileSize > vp ? static_cast<std::uint64_t>(m_realFileSize - vp) : 0;
      std::uint64_t from = vp > m_realFileSize ? static_cast<std::uint64_t>(vp - m_realFileSize) : 0;
      // While a reloaded tail is in the buffer, the buffer starts m_tailBytes before
      // m_realFileSize, so the offset shifts by that much. With 34464 tail bytes and a real size
      // of 100000, logical position 100010 is found at buffer offset 34474.
      if (m_sizeAfterCreate != 0 && static_cast<std::uint64_t>(m_realFileSize) == m_sizeAfterCreate) from += m_tailBytes;
      // Clamping from to used keeps used - from below from wrapping when the position lies beyond
      // the buffered bytes; nothing is copied then.
      from = std::min(from, used);
      const std::uint64_t copy = dest < length ? std::min<std::uint64_t>(length - dest, used - from) : 0;
      trace(1, kMethod, __LINE__, u"copy of tempbuffer. dest_offset=%lld, copy_size=%lld, buffer_read_offset=%lld, ",
            dest, copy, from);
      if (copy > 0) std::memcpy(static_cast<std::uint8_t*>(buffer) + dest, b->data() + from, copy);
      if (dest + copy > got) {
        got = static_cast<std::uint32_t>(dest + copy);
        trace(1, kMethod, __LINE__, u"bytesRead_ update. %u", got);
      }
    }
  }
  // Only the logical pointer advances. If it does not end up at m_sequentialWritingPointer, the
  // next write is refused until the caller moves it back there.
  m_owner->advancePointer(got);
  if (out) *out = got;
  trace(1, kMethod, __LINE__, u"bytesRead_=%u, virtualFilePointer=%lld", got, m_owner->virtualFilePointer());
  return 0;
}

// Used only when the file grows, with a flag that is the inverse of getNewWrite(). The shrinking
// branch of setEndOfFile passes true regardless of that mode.
StepResult RealFileWriter::implEndOfFile() { return m_impl->setEndOfFile(!RuvoCtrlVolume::getNewWrite(), 0); }

// Makes the logical pointer the new end of file. A position below m_realFileSize cuts the file and
// empties the buffer; one above it extends the file and trims the buffer to what still fits. The
// owner's logical end is changed last, after those steps have succeeded.
StepResult RealFileWriter::setEndOfFile() {
  static constexpr const char16_t* kMethod = u"LumoQVE::RealFileWriter::setEndOfFile";
  if (const std::uint32_t e = errorCheck()) return e;
  const std::int64_t vp = m_owner->virtualFilePointer();
  // Hands the failure to m_impl as well as to the caller, because a half-done size change should
  // also stop later operations, which look at m_impl's last error.
  auto failed = [&](StepResult r) {
    m_impl->recordFailure(r, __FILE__, __LINE__);
    return r;
  };
  // A file that had content at creation and has not been written yet may only be ended at that
  // same size. Any other position counts as non-sequential and is recorded as a failure.
  if (m_sizeAfterCreate != 0 && !m_firstWrite) {
    if (static_cast<std::uint64_t>(vp) == m_sizeAfterCreate) return 0;
    trace(2, kMethod, __LINE__,
          u"non-sequential write detect. this file has extents in time of CreateFile. file size=%lld, cur pointer=%lld",
          m_sizeAfterCreate, vp);
    return failed(QVE_RESULT_ERROR_NOT_SEQUENTIAL);
  }
  if (vp < m_realFileSize) {
    trace(1, kMethod, __LINE__, u"virtualFilePointer(%lld) is less than real_size(%lld). discard temporary buffer.", vp,
          m_realFileSize);
    std::shared_ptr<BufferUserData> b = m_ring->getCurrentBuffer();
    if (!b) {
      trace(2, kMethod, __LINE__, u"tempbuffer empty");
      return QVE_RESULT_ERROR_NO_BUFFER;
    }
    // New bytes waiting in the buffer belong past m_realFileSize and therefore past the lower end
    // being set, so they are dropped rather than written later.
    b->setUsed(0);
    if (std::uint32_t r = moveImpl(vp)) return failed(r);
    if (const StepResult r = m_impl->setEndOfFile(true, 0)) return failed(r);
    m_realFileSize = vp;
  } else if (vp > m_realFileSize) {
    trace(1, kMethod, __LINE__, u"virtualFilePointer(%lld) is greater than real_size(%lld).", vp, m_realFileSize);
    // The file is extended while the buffered bytes are still in memory, so the low-level position
    // must return to where it was for them to land in their place. m_realFileSize stays as it is,
    // since nothing has been handed over.
    const std::int64_t keep_position = m_impl->getFilePointer();
    if (std::uint32_t r = moveImpl(vp)) return failed(r);
    if (const StepResult r = implEndOfFile()) return failed(r);
    if (std::uint32_t r = moveImpl(keep_position)) return failed(r);
    std::shared_ptr<BufferUserData> b = m_ring->getCurrentBuffer();
    if (!b) {
      trace(2, kMethod, __LINE__, u"tempbuffer empty");
      return QVE_RESULT_ERROR_NO_BUFFER;
    }
    // Number of buffered bytes that lie before the new end. With a real size of 1000 and an end at
    // 1200, a buffer holding 500 is cut to 200.
    std::uint64_t keep = static_cast<std::uint64_t>(vp - m_realFileSize);
    // With a reloaded tail the buffer begins at the unit boundary below the creation size, so the
    // count starts there. For a size of 100000, a 65536-byte unit and an end at 110000, 44464
    // bytes are kept, old tail included.
    if (m_sizeAfterCreate != 0 && static_cast<std::uint64_t>(m_realFileSize) == m_sizeAfterCreate) {
      const std::uint64_t rub = AnnulusFileIO::UserDataFileIOImpl::rubBytes();
      const std::uint64_t a = m_sizeAfterCreate / rub * rub;
      keep = static_cast<std::uint64_t>(vp) < a ? b->used() : static_cast<std::uint64_t>(vp) - a;
    }
    // The buffer is only ever shortened here; an end beyond the buffered data adds no filler to
    // it.
    if (b->used() > keep) {
      trace(2, kMethod, __LINE__, u"truncate temporary buffer. %u to %lld", b->used(), keep);
      b->setUsed(keep);
    }
  }
  m_owner->endAtPointer();
  return 0;
}

// Prepares an existing file for appending. Bytes after the last full unit are read back into the
// current buffer, so that new data continues the same unit. It uses m_impl and the sized buffers
// directly, so initialize must have succeeded first.
std::uint32_t RealFileWriter::readOfIncompletenessPartRUB(std::int64_t body_size) {
  static constexpr const char16_t* kMethod = u"LumoQVE::RealFileWriter::readOfIncompletenessPartRUB";
  const std::uint64_t rub = AnnulusFileIO::UserDataFileIOImpl::rubBytes();
  trace(1, kMethod, __LINE__, u"[####]USBManager::getRubBytes()=%llu", rub);
  // Integer division rounds down to a unit boundary: 100000 with a unit of 65536 gives 65536,
  // leaving 34464 bytes to reload.
  const std::int64_t a = body_size / static_cast<std::int64_t>(rub) * static_cast<std::int64_t>(rub);
  if (a == body_size) {
    trace(1, kMethod, __LINE__, u"body_filesize(%lld) is RUB alignment.", body_size);
  } else {
    trace(1, kMethod, __LINE__, u"seek to RUB alignment(%lld).", a);
    if (std::uint32_t r = moveImpl(a)) return r;
    trace(1, kMethod, __LINE__, u"read of RUB fragment... (read position=%lld, bytesRead_=%lld)", a, body_size - a);
    // One unit is always enough, because the remainder after rounding down is smaller than the
    // unit.
    std::vector<std::uint8_t> fragment(rub);
    std::uint32_t got = 0;
    if (std::uint32_t r = m_impl->read(fragment.data(), static_cast<std::uint32_t>(body_size - a), got)) return r;
    trace(1, kMethod, __LINE__, u"read success. bytesCopy=%u", got);
    std::shared_ptr<BufferUserData> b = m_ring->getCurrentBuffer();
    if (!b) {
      trace(2, kMethod, __LINE__, u"read buffer empty.");
      return QVE_RESULT_ERROR_NO_BUFFER;
    }
    b->append(fragment.data(), got);
    b->setPreReadSize(got);
    // Reloaded bytes are not new data: the buffer stays clean until written.
    const std::uint64_t used = b->used();
    b->clear();
    b->setUsed(used);
    b->setPreReadSize(got);
    m_tailBytes = got;
  }
  m_owner->reopenWithSize(body_size);
  // The real size already includes the reloaded tail, which is why countHanded subtracts it later.
  // The sequential pointer starts at the same place, so the first write accepted is one at the end
  // of the file.
  m_realFileSize = m_sequentialWritingPointer = body_size;
  trace(1, kMethod, __LINE__, u"seek to end-of-file(%lld).", body_size);
  if (std::uint32_t r = moveImpl(body_size)) return r;
  trace(1, kMethod, __LINE__, u"seek to end-of-file success.");
  return 0;
}

// Delete on close goes through the engine's DeleteFile slot.
std::uint32_t RealFileWriter::deleteBodyFile() {
  static constexpr const char16_t* kMethod = u"LumoQVE::RealFileWriter::deleteBodyFile";
  std::string path = platform::utf16_to_utf8(m_file->getPath());
  for (char& c : path)
    if (c == '\\') c = '/';
  // Drops the first two characters of this prefix and keeps the second slash: "/$/dir/a.bin"
  // becomes "/dir/a.bin", which splits into folder "/dir" and name "a.bin".
  if (path.rfind("/$/", 0) == 0) path.erase(0, 2);
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const FileSystemOperations* o = kel::CurrentOperations();
  // A missing DeleteFile slot counts as a failed delete. Callers see one result code for every
  // cause; the engine's own code appears only in the trace.
  const int r = o && o->DeleteFile ? o->DeleteFile(folder.c_str(), name.c_str()) : KEL_ENODEV;
  if (r == 0) {
    trace(1, kMethod, __LINE__, u"delete on close is success. (%ls)", m_file->getPath());
  } else {
    trace(2, kMethod, __LINE__, u"::DeleteFileW(%ls) error GetLastError()=0x%08X", m_file->getPath(),
          static_cast<std::uint32_t>(kel::Win32FromEngineResult(r)));
    return QVE_RESULT_ERROR_DELETE_ON_CLOSE;
  }
  return 0;
}

// Runs the whole shutdown even after a failure and returns the first error met. Pending data goes
// out first, then the files close, the optional delete follows, and the drive modes are reset
// last.
std::uint32_t RealFileWriter::close(bool delete_on_close) {
  static constexpr const char16_t* kMethod = u"LumoQVE::RealFileWriter::close";
  trace(1, kMethod, __LINE__, u"isDeleteOnClose=%d", delete_on_close);
  std::uint32_t result = 0;
  if (m_impl) {
    std::shared_ptr<BufferUserData> b = m_ring->getCurrentBuffer();
    // With an error already recorded, flushing and checking are skipped and that error becomes the
    // result.
    std::uint32_t first = m_impl->lastError();
    if (first == 0) {
      if (b) {
        trace(1, kMethod, __LINE__, u"flush");
        first = flush(true);
      } else {
        trace(1, kMethod, __LINE__, u"checkDefect");
        first = m_impl->writeSynchronize();
        // runDataCheck answers only pass or fail, so the reason is fetched from lastError().
        if (first == 0 && !m_impl->runDataCheck()) first = m_impl->lastError();
      }
    }
    trace(1, kMethod, __LINE__, u"close");
    // A failed close cuts the files back to what the disc is known to hold.
    const std::uint32_t closed = m_impl->truncateOnWriteError().code;
    result = first ? first : closed;
    // These two values are copied out because m_impl is released further down and they must
    // outlive it.
    m_closeMarkValue = m_impl->closeMarkValue();
    m_closeFlushPolicyOne = m_impl->closeFlushPolicyOne();
  }
  if (m_file) m_file->close();
  if (m_parityFile) m_parityFile->close();
  // The delete needs a closed body file, yet m_file must still exist because deleteBodyFile takes
  // the path from it. After any earlier error the file is left in place.
  if (delete_on_close && m_file && result == 0) result = deleteBodyFile();
  m_parityFile.reset();
  m_file.reset();
  if (m_impl) m_impl->detachFromOwner();
  m_impl.reset();
  if (const int r = fsctl(kel::kFsctlResetWriteVerifyMode)) {
    trace(2, kMethod, __LINE__, u"ERROR : MDCFSCTL_RESET_WRITE_VERIFY_MODE");
    if (result == 0) result = static_cast<std::uint32_t>(r);
  }
  // Privileged mode is left through m_obase when there is one and by a direct control call
  // otherwise. This must come before m_obase is released, and it happens even if the reset above
  // failed.
  const int left = m_obase ? static_cast<int>(m_obase->exitPrivilegedMode()) : fsctl(kel::kFsctlExitPrivileged);
  if (result == 0) result = static_cast<std::uint32_t>(left);
  m_obase.reset();
  return result;
}

// Does not go through errorCheck, so an earlier write error does not by itself block setting the
// times.
std::uint32_t RealFileWriter::setFileTime(std::uint64_t creation, std::uint64_t access, std::uint64_t modification) {
  if (!m_impl) return QVE_RESULT_ERROR_NO_CREATEFILE;
  return m_impl->setFileTime(creation, access, modification).code;
}

std::uint32_t RealFileWriter::setFileInformation(const void* information) {
  static constexpr const char16_t* kMethod = u"LumoQVE::RealFileWriter::setFileInformation";
  if (!m_impl || !m_impl->hasBodyFile()) {
    trace(2, kMethod, __LINE__, u"QVE_RESULT_ERROR_NO_CREATEFILE");
    return QVE_RESULT_ERROR_NO_CREATEFILE;
  }
  if (!information) {
    trace(2, kMethod, __LINE__, u"fileInformation is null");
    return QVE_RESULT_ERROR_INVALID_ARGUMENT;
  }
  // This step comes before the refusal, so its failure code wins. A call with valid arguments
  // otherwise ends in QVE_RESULT_ERROR_FILE_INFORMATION.
  if (const StepResult r = m_impl->checkMarkVolumeDirty()) return r.code;
  trace(2, kMethod, __LINE__, u"ERROR : ::GetFileInformationByHandle() GetLastError()=0x%08X\n", 120u);
  return QVE_RESULT_ERROR_FILE_INFORMATION;
}

// Reports how many 2048-byte blocks the current buffer occupies, rounded up: 1 and 2048 bytes give
// 1, 2049 give 2. When nothing is buffered, blocks is left unchanged, so the caller must set it
// beforehand.
std::uint32_t RealFileWriter::getCacheBlocks(std::uint32_t& blocks) {
  std::shared_ptr<BufferUserData> b;
  // In this mode the ring is only peeked at and having no buffer counts as zero bytes; in the
  // other mode a missing buffer is an error.
  if (RuvoCtrlVolume::getNewWrite()) {
    b = m_ring->peekCurrent();
  } else {
    b = m_ring->getCurrentBuffer();
    if (!b) {
      trace(2, u"LumoQVE::RealFileWriter::getCacheBlocks", __LINE__, u"ring buffer is empty.");
      return QVE_RESULT_ERROR_NO_BUFFER;
    }
  }
  const std::uint64_t n = b ? b->used() : 0;
  if (n > 0) blocks = static_cast<std::uint32_t>((n + 2047) / 2048);
  return 0;
}

}  // namespace LumoQVE

// The writer thread of the low-level user-data writer: construction, setup,
// the three messages, the parity split and the producer-side calls.
#include "AnnulusFileIO/UserDataFileIOImpl.h"
#include "LumoQVE/UserDataFileIO.h"
#include "AnnulusFileIO/WriterTrace.h"
#include "kel/errors.h"
#include "kel/volctrl.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace AnnulusFileIO {

using namespace AnnulusFileIOErrors;

namespace {

using AnnulusFileIO::trace;

// Runs user-data writes on a thread fed by messages. A producer's write() folds the buffer's
// parity on its own thread, then queues a message; the writer thread handles messages in order,
// passes buffers to writeImpl() and answers synchronize requests with the recorded error. When no
// thread runs, the same handler works on the caller's thread. m_ringLock guards the ring pointer
// and m_errorLock the first error, which from then on makes write messages only give their buffer
// back. setup() sizes the write buffer, prepares the volume data and starts the thread, so it
// comes before the writes.
constexpr const char16_t* kCtor = u"AnnulusFileIO::UserDataFileIOImpl::UserDataFileIOImpl";
constexpr const char16_t* kRun = u"AnnulusFileIO::UserDataFileIOImpl::UserDataThreadMsgWrite::run";

// The constructor sizes the parity object with this value and rubBytes() answers it, so both use
// the same symbol size.
std::uint32_t symbolBytes() {
  const auto& p = kel::WriterParityConstants();
  return static_cast<std::uint32_t>(p.BlocksPerSymbol) * WriterBase::kBlockBytes;
}

}  // namespace

std::uint64_t UserDataFileIOImpl::rubBytes() { return symbolBytes(); }

// The close flag is copied because writeImpl() clears the one on the buffer. The size list starts
// with one piece covering the whole buffer, which stays correct when run() is never called.
UserDataFileIOImpl::UserDataThreadMsgWrite::UserDataThreadMsgWrite(std::shared_ptr<BufferUserData> data,
                                                                   Util::CalcParity* parity)
    : UserDataThreadMsg(UD_WRITE_REQ),
      m_data(std::move(data)),
      m_isWhenClose(m_data->isWhenClose()),
      m_parity(parity),
      m_vecBodySize{m_data->used()} {}

// Splits the buffer where stripes end and collects one parity per finished stripe. With 100 bytes,
// 40 of them missing in the current stripe and 50 per full stripe, the pieces become 40, 50 and 10
// with two parities; a closing buffer adds a third parity for the last 10. Nothing is thrown to
// the caller: a failure only sets m_parityError.
void UserDataFileIOImpl::UserDataThreadMsgWrite::run() {
  try {
    Util::CalcParity& p = *m_parity;
    const std::uint64_t size = m_data->used();
    std::uint64_t offset = 0;
    std::size_t piece = 0;
    for (;;) {
      std::size_t divided = 0;
      trace(1, kRun, __LINE__, u"[####]parity_->addDataSymbol(dataSymbol_=0x%08x, dataSymbolSize_=%d)",
            static_cast<const void*>(m_data->data() + offset), size - offset);
      const bool complete = p.addDataSymbol(m_data->data() + offset, size - offset, divided);
      trace(1, kRun, __LINE__,
            u"[####]parity_->addDataSymbol(result dividedPosition=%d), parity_complete=%d, isWhenClose_=%d",
            divided, complete, m_isWhenClose);
      // An unfinished stripe stays in the shared parity object, and the next buffer's run()
      // continues it. For this reason buffers must be folded in file order.
      if (!complete && !m_isWhenClose) return;
      // The parity of the stripe: a complete one, or the file's partial last
      // sized to its data as the packed writer sizes it.
      const std::uint32_t parity_size = complete ? p.parityBytes() : p.hasData() ? p.partialParityBytes() : 0;
      trace(1, kRun, __LINE__, u"[####]parity_->getParity(result paritySymbolSize=%d)", parity_size);
      // Zero comes up when a closing buffer leaves no data in the stripe, so no empty parity
      // buffer is queued.
      if (parity_size == 0) return;
      trace(1, kRun, __LINE__, u"parity data exist! : paritySymbolSize=0x%08X", parity_size);
      m_vecParity.push_back(std::make_shared<BufferUserData>(p.parity(), parity_size));
      // A parity buffer holding less than the full parity counts as a failure. The throw ends in
      // the handlers below, which set m_parityError.
      if (m_vecParity.back()->used() != parity_size) throw PageAllocationError();
      p.markParityTaken();
      // A stripe that ends exactly with the buffer stops here, so no piece of size zero is added:
      // with size 100, offset 40 and divided 60 the list stays 40, 60.
      if (!complete || offset + divided >= size) {
        trace(1, kRun, __LINE__, u"[####] break");
        return;
      }
      trace(1, kRun, __LINE__,
            u"sub body data exist! : dividedPosition=0x%08X < data_->getDataSize()=0x%08X-offset=0x%08X",
            divided, size, offset);
      // The entry held the whole rest of the buffer until now and is cut to the part before the
      // split; the new rest is appended below. So 100 becomes 40, 60.
      m_vecBodySize[piece] = divided;
      ++piece;
      offset += divided;
      m_vecBodySize.push_back(size - offset);
      // The rest is folded again from a clean stripe.
      p.reset();
    }
  } catch (const std::exception& e) {
    trace(2, kRun, __LINE__, u"exception what=%hs", e.what());
    // write() still returns 0 after this. writeImpl() reads the flag through parityFailed() and
    // turns it into QVE_RESULT_ERROR_PARITY.
    m_parityError = true;
  } catch (...) {
    trace(2, kRun, __LINE__, u"exception");
    m_parityError = true;
  }
}

UserDataFileIOImpl::UserDataFileIOImpl(const std::u16string& volume_root, std::uint32_t mode,
                                       std::shared_ptr<OBase> obase)
    : m_volumeRootPath(volume_root),
      m_pWriteBuffer(std::make_shared<BufferUserData>()),
      m_parity(static_cast<std::uint32_t>(kel::WriterParityConstants().TotalSymbols),
               static_cast<std::uint32_t>(kel::WriterParityConstants().DataSymbols), symbolBytes()),
      m_obase(std::move(obase)),
      m_mode(mode) {
  m_errorReceiver = this;
  const auto& p = kel::WriterParityConstants();
  trace(1, kCtor, __LINE__, u"[####CONSTRUCTOR####]PARITY_TOTALSYMBOLS=%lu", p.TotalSymbols);
  trace(1, kCtor, __LINE__, u"[####CONSTRUCTOR####]PARITY_PARITYSYMBOLS=%lu", p.ParitySymbols);
  trace(1, kCtor, __LINE__, u"[####CONSTRUCTOR####]PARITY_DATASYMBOLS=%lu", p.DataSymbols);
  trace(1, kCtor, __LINE__, u"[####CONSTRUCTOR####]PARITY_PARITYSYMBOLS_BYTES=%lu", p.ParitySymbolsBytes);
  trace(1, kCtor, __LINE__, u"[####CONSTRUCTOR####]PARITY_DATASYMBOLS_BYTES=%lu", p.DataSymbolsBytes);
  trace(1, kCtor, __LINE__, u"[####CONSTRUCTOR####]USBManager::getBlockNumOfRub()=%lu", p.BlocksPerSymbol);
  trace(1, kCtor, __LINE__, u"[####CONSTRUCTOR####]USBManager::getBlockSizeBytes()=%lu", kBlockBytes);
}

UserDataFileIOImpl::~UserDataFileIOImpl() {
  // The thread has to end first, because it works on the controller queues without a lock.
  waitForWriterThreadExit();
  clearQueues();
  // The controllers give their buffers back to this writer: they go first.
  keepForDataCheck(nullptr);
}

StepResult UserDataFileIOImpl::setup(std::uint64_t max_annulus_bytes) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::setup";
  m_maxAnnulusSizeBytes = max_annulus_bytes;
  try {
    m_pWriteBuffer->resize(max_annulus_bytes);
  } catch (const PageAllocationError&) {
    // A write buffer that can't be allocated is reported with the parity code, not with a memory
    // error of its own.
    return QVE_RESULT_ERROR_PARITY;
  }
  m_volumePath = m_volumeRootPath;
  m_volume->setHandle(0);
  m_usbManager = std::make_shared<USBManagerR>(m_volume);
  const bool r_media = RuvoCtrlVolume::isRMedia();
  if (std::uint32_t r = m_usbManager->setFreeSpaceInfo(
          {8608, 15, r_media ? RuvoCtrlVolume::getDiscFullMarginBlocks() : 0u,
           r_media ? RuvoCtrlVolume::getDiscFullMarginBlocksForLastDisc() : 0u}))
    return r;
  // Zero means no threshold is set, and the margins passed just above stay as they are.
  if (RuvoCtrlVolume::getDiscSpanThld() != 0)
    m_usbManager->setDiscMarginBlocksFromDiscSpanThld(RuvoCtrlVolume::getDiscSpanThld());
  if (r_media) {
    unsigned long long capacity = 0, free = 0;
    // Only the code is replaced; the engine result of the query is carried along for the caller.
    if (const StepResult r = RuvoCtrlVolume::getDiskFreeSpace(m_volumeRootPath, capacity, free, false))
      return StepResult(QVE_RESULT_ERROR_VOLUME_QUERY, r.engine_result);
    trace(1, kMethod, __LINE__, u"mediaCapacity=%llu freeSpace=%llu", capacity, free);
    if (free == 0) {
      trace(2, kMethod, __LINE__, u"ERROR : Disc Full");
      return QVE_RESULT_ERROR_DISC_FULL;
    }
  }
  std::uint32_t counter = 0;
  // A failed read is tolerated here, since writeImpl() reads the counter again for each buffer and
  // reports a failure there.
  if (m_volume->getDefectReportCounter(counter)) m_usbManager->setLastDefectCounter(counter);
  // Mode 2 gets the volume information but neither a queue limit nor a writer thread.
  if (m_mode == 2) return 0;
  const std::uint32_t buffers = RuvoCtrlVolume::getBufferNum();
  const std::uint32_t keep = RuvoCtrlVolume::getNewWrite() ? 1 : 2;
  // Holds back one buffer with the new write and two with the old one: 5 buffers give a limit of 4
  // or 3. The comparison keeps the unsigned subtraction from wrapping, and the limit never drops
  // below 1.
  setQueueMax(buffers > keep ? buffers - keep : 1);
  // Without a thread the buffers are written on the caller's thread.
  m_threadRunning = beginThread(nullptr, 0, nullptr, 0);
  if (!m_threadRunning) trace(2, kMethod, __LINE__, u"writer thread not started, writing inline");
  return 0;
}

unsigned UserDataFileIOImpl::threadFunction(void*) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::threadFunction";
  trace(1, kMethod, __LINE__, u"+---- UserDataThread start ----+");
  for (;;) {
    void* front = nullptr;
    // The wait has no timeout, so false means that no message can be had, and the loop ends.
    if (!waitPeekMessage(front, INFINITE)) break;
    auto* message = static_cast<UserDataThreadMsg*>(front);
    // The result is kept in a local because the message must not be touched once release() has
    // dropped this reference.
    const bool exit = execThreadRequest(message);
    message->release();
    // Removed only now: the message being handled counts against the limit.
    void* done = nullptr;
    waitMessage(done, 0);
    if (exit) break;
  }
  trace(1, kMethod, __LINE__, u"+---- UserDataThread end ----+");
  return 0;
}

// Runs on the writer thread, or on the caller's when postMessage() handles a message inline. Only
// the exit request answers true.
bool UserDataFileIOImpl::execThreadRequest(UserDataThreadMsg* message) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::execThreadRequest";
  bool exit = false;
  switch (message->kind()) {
    case UD_WRITE_REQ: {
      auto& m = *static_cast<UserDataThreadMsgWrite*>(message);
      trace(1, kMethod, __LINE__, u"UserDataThreadMsg::UD_WRITE_REQ");
      // After the first error nothing more is written, as later data would follow a gap. The
      // buffer still goes back, so that the producer doesn't run out of them.
      if (const std::uint32_t e = lastError()) {
        trace(2, kMethod, __LINE__, u"UD_WRITE_REQ: already error exist 0x%08X", e);
        giveBack(m.data());
        break;
      }
      trace(1, kMethod, __LINE__, u"writeImpl start");
      const StepResult r = writeImpl(m);
      // A buffer no controller took (an early failure) goes back too.
      giveBack(m.data());
      trace(1, kMethod, __LINE__, u"writeImpl end");
      recordFailure(r, __FILE__, __LINE__);
      ++m_handledWrites;
      break;
    }
    case UD_SYNCHRONIZE_REQ: {
      auto& m = *static_cast<UserDataThreadMsgSynchronize*>(message);
      trace(1, kMethod, __LINE__, u"UserDataThreadMsg::UD_SYNCHRONIZE_REQ");
      // Messages are handled in order, so the answer covers all writes queued before this request.
      m.answer(lastError());
      break;
    }
    case UD_EXIT_REQ:
      trace(1, kMethod, __LINE__, u"UserDataThreadMsg::UD_EXIT_REQ");
      exit = true;
      break;
    default:
      trace(4, kMethod, __LINE__, u"execThreadRequest() unknown message !");
  }
  trace(1, kMethod, __LINE__, u"execThreadRequest() complete. is_exit=%d", exit);
  return exit;
}

// Takes over one reference to the message. The writer thread drops it after handling; if there is
// no thread or the post fails, the message is handled and released here instead of being lost.
void UserDataFileIOImpl::postMessage(UserDataThreadMsg* message) {
  if (m_threadRunning) {
    m_posting = true;
    const bool posted = postThreadMessage(message);
    m_posting = false;
    if (posted) return;
  }
  execThreadRequest(message);
  message->release();
}

// Returns 0 even when the write fails later. The error shows up through writeSynchronize() or
// lastError().
std::uint32_t UserDataFileIOImpl::write(const std::shared_ptr<BufferUserData>& data,
                                        LumoQVE::WriterRingBuffer* ring) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::write";
  m_ringLock.lock();
  m_ring = ring;
  m_ringLock.unlock();
  data->setBusy(true);
  auto* message = new UserDataThreadMsgWrite(data, &m_parity);
  // The parity split runs on this thread: the buffer is queued only after
  // the parity of its stripes is known.
  if (m_pParityFile) message->run();
  trace(1, kMethod, __LINE__, u"Post UserDataThreadMsgWrite");
  postMessage(message);
  return 0;
}

std::uint32_t UserDataFileIOImpl::writeSynchronize() {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::UserDataFileIOImpl::writeSynchronize";
  auto* message = new UserDataThreadMsgSynchronize();
  // The handling side releases its reference right after answering. This second one keeps the
  // message alive until the result has been read.
  message->addRef();
  trace(1, kMethod, __LINE__, u"Post UserDataThreadMsgSynchronize");
  postMessage(message);
  const std::uint32_t result = message->waitForAnswer();
  message->release();
  trace(1, kMethod, __LINE__, u"writeSynchronize() result=0x%08X", result);
  return result;
}

void UserDataFileIOImpl::waitForWriterThreadExit() {
  if (!m_threadRunning) return;
  trace(1, u"AnnulusFileIO::UserDataFileIOImpl::waitForWriterThreadExit", __LINE__,
        u"Post UserDataThreadMsgExitReq");
  // The exit request queues behind the pending writes, so these are finished before the thread
  // ends. With the flag cleared, a second call does nothing and later messages are handled inline.
  postMessage(new UserDataThreadMsgExitReq());
  waitForEndThread(INFINITE);
  m_threadRunning = false;
}

// From here on giveBack() clears buffers itself instead of handing them to the ring.
void UserDataFileIOImpl::detachRing() {
  m_ringLock.lock();
  m_ring = nullptr;
  m_ringLock.unlock();
}

void UserDataFileIOImpl::detachFromOwner() {
  // Comes first so that the queued writes can still use the ring and report their bytes.
  waitForWriterThreadExit();
  detachRing();
  reportCommittedBytesTo(nullptr);
}

std::uint32_t UserDataFileIOImpl::lastError() { return lastRecordedError().code; }

RecordedError UserDataFileIOImpl::lastRecordedError() {
  m_errorLock.lock();
  // The copy under the lock keeps the code and its engine result from the same failure.
  const RecordedError e = m_lastError;
  m_errorLock.unlock();
  return e;
}

void UserDataFileIOImpl::setLastManagerError(std::uint32_t code, std::uint32_t engine_result, const char* file,
                                             int line) {
  if (code == 0) return;
  trace(4, u"AnnulusFileIO::UserDataFileIOImpl::setLastManagerError", __LINE__,
        u"file %hs line %d error 0x%x", file ? file : "", line, code);
  m_errorLock.lock();
  // The first failure is the one every later call answers.
  const bool first = m_lastError.code == 0;
  if (first) m_lastError = RecordedError::capture(code, engine_result);
  m_errorLock.unlock();
  // A later failure leaves both the stored error and the ring alone. The error lock is already
  // released here, so the two locks are not held together.
  if (!first) return;
  // A producer waiting for a buffer that will never come back stops.
  m_ringLock.lock();
  if (m_ring) m_ring->endWaiting();
  m_ringLock.unlock();
}

bool UserDataFileIOImpl::isVerifyOnWrite() { return RuvoCtrlVolume::getVerifyOnWrite(); }

// Empties the caller's pointer, so a second call for the same buffer does nothing.
// execThreadRequest() relies on this when it calls after writeImpl(). The lock is held throughout,
// so detachRing() can't take the ring away in between.
void UserDataFileIOImpl::giveBack(std::shared_ptr<BufferUserData>& buffer) {
  if (!buffer) return;
  m_ringLock.lock();
  if (m_ring) m_ring->giveBack(buffer);
  else buffer->clear();
  m_ringLock.unlock();
  buffer.reset();
}

void UserDataFileIOImpl::clearQueues() {
  m_writeControllers.clear();
  m_writeControllerEnd.clear();
}

void UserDataFileIOImpl::resetParity() { m_parity.reset(); }

std::uint32_t UserDataFileIOImpl::seek(std::int64_t position) {
  trace(1, u"AnnulusFileIO::UserDataFileIOImpl::seek", __LINE__, u"filePointer=%lld", position);
  // Waits for the queued writes first; if one has failed, the file pointer keeps its old value.
  if (const std::uint32_t r = writeSynchronize()) return r;
  m_currentFilePointer = position;
  return 0;
}

}  // namespace AnnulusFileIO

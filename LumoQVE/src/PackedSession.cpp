// The packed session's owner: the session's state, its one end, the open
// gate and the timer thread.
#include "LumoQVE/PackedSession.h"

#include "kel/scsi.h"

#include "AnnulusFileIO/Buffers.h"
#include "AnnulusFileIO/WriterTrace.h"
#include "LumoQVE/PackedFileIO.h"
#include "kel/entry.h"
#include "kel/kel_interface.h"
#include "platform/thread_start.h"

#include <algorithm>

namespace LumoQVE {

using AnnulusFileIO::trace;

namespace {

std::shared_ptr<void> makeSession() { return std::make_shared<PackedSession>(); }

// The files of `files` that `others` does not name.
std::vector<SessionFile> notIn(const std::vector<SessionFile>& files, const std::vector<SessionFile>& others) {
  std::vector<SessionFile> out;
  for (const SessionFile& f : files)
    if (std::find(others.begin(), others.end(), f) == others.end()) out.push_back(f);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- session

PackedSession::PackedSession() = default;

PackedSession::~PackedSession() { close(); }

PackedSession* PackedSession::current() {
  CKelInterface* itf = kel::CurrentInterface();
  return itf ? static_cast<PackedSession*>(itf->WriterState(makeSession)) : nullptr;
}

PackedSession::State PackedSession::state() const {
  std::lock_guard<std::mutex> lk(m_mu);
  return m_state;
}

std::shared_ptr<ProxyWriter> PackedSession::proxy() const {
  std::lock_guard<std::mutex> lk(m_mu);
  return m_state == State::Open ? m_proxy : nullptr;
}

std::shared_ptr<ProxyWriter> PackedSession::openOrJoin(bool* opened) {
  std::unique_lock<std::mutex> lk(m_mu);
  m_changed.wait(lk, [&] { return m_state != State::Ending; });
  *opened = false;
  if (m_state == State::Open) return m_proxy;
  if (m_closed) return nullptr;
  m_proxy = std::make_shared<ProxyWriter>();
  m_state = State::Open;
  m_startFailure = {};
  *opened = true;
  return m_proxy;
}

void PackedSession::discard(const std::shared_ptr<ProxyWriter>& proxy, AnnulusFileIOErrors::StepResult result) {
  const AnnulusFileIOErrors::RecordedError failed{result.code, proxy->failureWin32(result)};
  std::unique_lock<std::mutex> lk(m_mu);
  m_startFailure = failed;
  if (m_state == State::Open && m_proxy == proxy) runEnd(lk, kFlushPartial, false);
}

SessionEnd PackedSession::end(std::uint8_t policy, bool last, const std::function<void()>& before_record) {
  std::unique_lock<std::mutex> lk(m_mu);
  if (m_state == State::Ending) return waitForEnd(lk);
  if (m_state == State::Closed) return {};
  return runEnd(lk, policy, true, last, before_record);
}

SessionEnd PackedSession::letGoOfMount() {
  stopIdleEnd();
  std::unique_lock<std::mutex> lk(m_mu);
  m_changed.wait(lk, [&] { return m_state != State::Ending; });
  if (m_state != State::Open) return {};
  return runStep(lk, [](ProxyWriter& p) { return p.letGoOfMount(); }, false);
}

SessionEnd PackedSession::runEnd(std::unique_lock<std::mutex>& lk, std::uint8_t policy, bool keep, bool last,
                                 const std::function<void()>& before_record) {
  return runStep(
      lk,
      [&](ProxyWriter& p) {
        p.setFlushPolicy(policy);
        return p.cleanup(last, before_record);
      },
      keep, last);
}

// Runs the step that ends the open session on this thread, without the
// lock; the proxy writer goes (its writer thread has stopped) once no one
// uses it. An end that kept the files leaves the session open with them.
SessionEnd PackedSession::runStep(std::unique_lock<std::mutex>& lk, const std::function<std::uint32_t(ProxyWriter&)>& step,
                                  bool keep, bool last) {
  std::shared_ptr<ProxyWriter> p = m_proxy;
  m_state = State::Ending;
  lk.unlock();
  SessionEnd e;
  e.result = step(*p);
  e.lostFiles = p->lostFiles();
  e.lost = p->lostAnswered();
  if (p->keptOpen()) e.kept = p->keptAnswered();
  e.moved = notIn(p->takeMoved(), e.lost);
  e.unrecorded = p->unrecordedAnswered();
  e.win32 = e.result ? p->endWin32() : 0;
  lk.lock();
  // A closing session runs its last end next (close), which keeps none.
  const bool open = p->keptOpen();
  if (!open) m_proxy.reset();
  m_state = open ? State::Open : State::Closed;
  m_lastEnd = e;
  // A failure whose files wait is told by the end that writes them or
  // loses them; every other failure waits for the host.
  if (keep && e.failed() && e.kept.empty()) {
    if (m_unreported.result == 0) {
      m_unreported.result = e.result;
      m_unreported.win32 = e.win32;
    }
    m_unreported.lostFiles += e.lostFiles;
    m_unreported.lost.insert(m_unreported.lost.end(), e.lost.begin(), e.lost.end());
    m_unreported.unrecorded.insert(m_unreported.unrecorded.end(), e.unrecorded.begin(), e.unrecorded.end());
  }
  // A moved file is told whether or not the end failed.
  if (keep) {
    const std::vector<SessionFile> moved = notIn(e.moved, m_unreported.moved);
    m_unreported.moved.insert(m_unreported.moved.end(), moved.begin(), moved.end());
  }
  ++m_endsDone;
  m_changed.notify_all();
  lk.unlock();
  p.reset();
  // The blocks the session's files and proxy gave up stay, their pages
  // faulted in, for the next session's ring and files; the last end gives
  // them back.
  if (last) AnnulusFileIO::KeptBlocks::releaseAll();
  return e;
}

SessionEnd PackedSession::waitForEnd(std::unique_lock<std::mutex>& lk) {
  const std::uint64_t done = m_endsDone;
  ++m_waiters;
  m_changed.wait(lk, [&] { return m_endsDone != done; });
  --m_waiters;
  return m_lastEnd;
}

std::uint32_t PackedSession::protocolFlushBuffer(std::uint32_t force, std::uint8_t& policy, std::uint32_t* result) {
  static constexpr const char16_t* kMethod = u"LumoQVE::ProxyWriter::protocolFlushBuffer";
  std::shared_ptr<ProxyWriter> p = proxy();
  if (!p) {
    // A forced end that meets the end another thread runs takes its result.
    std::unique_lock<std::mutex> lk(m_mu);
    if (!force || m_state != State::Ending) return 0;
    const SessionEnd e = waitForEnd(lk);
    if (result) *result = e.result;
    return force;
  }
  bool limit = false;
  if (policy == kFlushByLimits) {
    limit = p->limitReached();
    if (limit) trace(1, kMethod, __LINE__, u"the packed session's limits are reached");
  } else {
    p->setFlushPolicy(policy);
  }
  if (!force && !limit) return 0;
  policy = static_cast<std::uint8_t>(p->flushPolicy());
  const SessionEnd e = end(policy);
  if (result) *result = e.result;
  return limit ? 1 : force;
}

void PackedSession::abandon(std::int64_t id) {
  std::unique_lock<std::mutex> lk(m_mu);
  m_changed.wait(lk, [&] { return m_state != State::Ending; });
  if (m_state == State::Open) m_proxy->abandon(id);
}

bool PackedSession::nextFileBlocks(std::uint64_t* blocks) {
  std::shared_ptr<ProxyWriter> p;
  {
    std::unique_lock<std::mutex> lk(m_mu);
    m_changed.wait(lk, [&] { return m_state != State::Ending; });
    if (m_state != State::Open) return false;
    p = m_proxy;
  }
  // A session a failed end kept is taken up first: where it goes on is
  // known only then.
  if (p->resumeKept()) return false;
  *blocks = p->blocksToOffset(p->nextFileOffset());
  return true;
}

bool PackedSession::restartedAt(std::uint64_t* first_block) {
  std::shared_ptr<ProxyWriter> p;
  {
    std::unique_lock<std::mutex> lk(m_mu);
    m_changed.wait(lk, [&] { return m_state != State::Ending; });
    if (m_state != State::Open) return false;
    p = m_proxy;
  }
  return p->restartedAt(first_block);
}

AnnulusFileIOErrors::StepResult PackedSession::drain() {
  std::shared_ptr<ProxyWriter> p;
  {
    std::unique_lock<std::mutex> lk(m_mu);
    m_changed.wait(lk, [&] { return m_state != State::Ending; });
    if (m_state != State::Open) return 0;
    p = m_proxy;
  }
  return p->drain();
}

std::uint32_t PackedSession::failureWin32(AnnulusFileIOErrors::StepResult failed) {
  std::shared_ptr<ProxyWriter> p;
  AnnulusFileIOErrors::RecordedError start;
  {
    std::lock_guard<std::mutex> lk(m_mu);
    p = m_proxy;
    start = m_startFailure;
  }
  if (p) return p->failureWin32(failed);
  return start.code == failed.code ? start.win32 : ProxyWriter::failureWin32Without(failed.code, failed.engine_result);
}

// Through the open gate: see the contract in the header.
void PackedSession::stopIdleEnd() {
  m_timer.enterGate();
  m_timer.leaveGate();
}

SessionEnd PackedSession::takeUnreported() {
  std::lock_guard<std::mutex> lk(m_mu);
  const SessionEnd e = m_unreported;
  m_unreported = {};
  return e;
}

unsigned PackedSession::endWaiters() const {
  std::lock_guard<std::mutex> lk(m_mu);
  return m_waiters;
}

SessionEnd PackedSession::close() {
  m_timer.stop();
  std::unique_lock<std::mutex> lk(m_mu);
  m_closed = true;
  SessionEnd e;
  if (m_state == State::Ending) e = waitForEnd(lk);
  // An end that kept its files left the session open: the last end takes them.
  if (m_state == State::Open) e = runEnd(lk, kFlushClose, true, true);
  // runEnd gives the lock back released: unlocking it again would throw,
  // from the destructor too.
  if (lk.owns_lock()) lk.unlock();
  AnnulusFileIO::KeptBlocks::releaseAll();
  if (e.failed())
    trace(2, u"LumoQVE::PackedSession::close", __LINE__, u"the packed session ended with 0x%08X: %u files lost",
          e.result, e.lostFiles);
  return e;
}

// ---------------------------------------------------------------- timer and gate

TimerFlushBuffer::~TimerFlushBuffer() { stop(); }

void TimerFlushBuffer::enterGate() {
  m_openEvent.setEvent();
  ++m_openWaiters;
  m_gate.lock(INFINITE);
  --m_openWaiters;
}

void TimerFlushBuffer::leaveGate() {
  m_openEvent.resetEvent();
  m_gate.setEvent();
}

void TimerFlushBuffer::restart() {
  std::lock_guard<std::mutex> lk(m_threadLock);
  if (m_stopped.load()) return;
  if (m_thread.joinable()) m_thread.join();
  m_started.resetEvent();
  ++m_startedCount;
  m_thread = platform::start_thread([this] { threadFunctionOfCleanUp(); });
  m_started.lock(INFINITE);
}

void TimerFlushBuffer::join() {
  std::lock_guard<std::mutex> lk(m_threadLock);
  if (m_thread.joinable()) m_thread.join();
}

void TimerFlushBuffer::stop() {
  m_stopped = true;
  m_openEvent.setEvent();
  join();
}

bool TimerFlushBuffer::threadFunctionOfCleanUp() {
  static constexpr const char16_t* kMethod = u"LumoQVE::TimerFlushBuffer::threadFunctionOfCleanUp";
  trace(1, kMethod, __LINE__, u"Start");
  m_gate.lock(INFINITE);
  m_timedOut = 0;
  m_started.setEvent();
  for (int i = 0; i < 5; ++i) {
    if (m_openEvent.lock(1000)) {
      trace(1, kMethod, __LINE__, u"End");
      m_gate.setEvent();
      return false;
    }
    ++m_timedOut;
  }
  // The end's failure stays with the session until a Sync or an unmount
  // tells the host.
  std::uint8_t policy = kFlushClose;
  m_session.protocolFlushBuffer(1, policy, nullptr);
  trace(2, kMethod, __LINE__, u"ProxyWriter::protocolFlushBuffer called CLOSE");
  m_gate.setEvent();
  return true;
}

}  // namespace LumoQVE

// The library's user-data writer behind the handlers' writer interface.
#include "kel/writer_port.h"

#include "kel/errors.h"

#include "AnnulusFileIO/USBManager.h"
#include "LumoQVE/PackedFileIO.h"
#include "LumoQVE/PackedSession.h"
#include "platform/win32.h"
#include "LumoQVE/UserDataFileIO.h"

#include <atomic>

namespace kel {

namespace {

// Serves the handlers' file calls from one library file. The writer object behind it is made on
// demand: Write, Flush and SetFileTime have it created first, since getWriter may have nothing to
// give before that, while Read and the packed queries work with what is there.
class LibraryWriterFile final : public WriterFile {
 public:
  explicit LibraryWriterFile(std::shared_ptr<LumoQVE::UserDataFileIO> file) : file_(std::move(file)) {}

  void Seek(std::int64_t pointer) override { file_->seek(pointer); }
  std::uint32_t SetEndOfFile() override { return file_->setEndOfFile(); }
  std::uint32_t Write(const void* data, std::uint32_t length, std::uint32_t* written) override {
    if (const AnnulusFileIOErrors::StepResult r = file_->createWriterObject()) return r.code;
    return file_->getWriter()->write(data, length, written);
  }
  std::uint32_t Read(void* data, std::uint32_t length, std::uint32_t* read) override {
    *read = 0;
    const std::shared_ptr<LumoQVE::FileWriterBase> w = file_->getWriter();
    // With no writer yet there is nothing to read, which counts as success with 0 bytes.
    return w ? w->read(data, length, read) : 0;
  }
  std::uint32_t Flush() override {
    if (const AnnulusFileIOErrors::StepResult r = file_->createWriterObject()) return r.code;
    return file_->getWriter()->flush(true);
  }
  std::uint32_t SetFileTime(std::uint64_t creation, std::uint64_t access,
                            std::uint64_t modification) override {
    if (const AnnulusFileIOErrors::StepResult r = file_->createWriterObject()) return r.code;
    return file_->getWriter()->setFileTime(creation, access, modification);
  }
  std::uint32_t Close() override { return file_->close(); }
  void PostponeFlushAtClose() override { file_->postponeFlushAtClose(); }
  std::uint32_t PackedStart(std::uint64_t* blocks) override {
    // The cast gives null both when there is no writer and when it is of another kind, so either
    // case answers ERROR_INVALID_FUNCTION and leaves blocks alone.
    auto* ghost = dynamic_cast<LumoQVE::GhostFileWriter*>(file_->getWriter().get());
    return ghost ? ghost->startBlocks(*blocks) : static_cast<std::uint32_t>(ERROR_INVALID_FUNCTION);
  }
  std::uint32_t PackedPieces(std::vector<PackedPiece>* pieces) override {
    pieces->clear();
    // Holding the pointer keeps the writer alive while its pieces are copied.
    const std::shared_ptr<LumoQVE::FileWriterBase> w = file_->getWriter();
    auto* ghost = dynamic_cast<LumoQVE::GhostFileWriter*>(w.get());
    // A file without a ghost writer has no pieces: the answer is an empty list and success, unlike
    // PackedStart, which refuses.
    if (!ghost) return 0;
    for (const auto& [offset, blocks] : ghost->dataPieces()) pieces->push_back({offset, blocks});
    return 0;
  }
  std::uint32_t LastWin32Error() const override { return file_->getLastWin32Error(); }

 private:
  std::shared_ptr<LumoQVE::UserDataFileIO> file_;
};

// The Win32 code of a writer step's failure: the outage when the request it
// failed on (engine_result) never reached the drive, else the result code's
// (an engine result's for the others).
std::uint32_t Win32Of(std::uint32_t result, std::uint32_t engine_result) {
  return result ? LumoQVE::ProxyWriter::failureWin32Without(result, engine_result) : 0;
}

// The Win32 code of a failed open, carried with the engine result of the
// request its step met: the one the session's writers recorded with it, else
// the step's own (PackedSession::failureWin32).
std::uint32_t OpenFailureWin32(AnnulusFileIOErrors::StepResult failed) {
  // Without a session, only the step's own codes are left to go by.
  LumoQVE::PackedSession* s = LumoQVE::PackedSession::current();
  return s ? s->failureWin32(failed) : Win32Of(failed.code, failed.engine_result);
}

// Opens a stored name and returns the library's result code, with its Win32 counterpart in win32.
// That one is written either way, 0 on success; out is written only on success, so a failed open
// leaves the caller's pointer as it was.
std::uint32_t Open(const std::u16string& stored_name, std::uint32_t access, std::uint32_t disposition,
                   std::uint32_t attributes, std::unique_ptr<WriterFile>* out, std::uint32_t* win32) {
  std::shared_ptr<LumoQVE::UserDataFileIO> file;
  std::uint32_t engine = 0;
  const std::uint32_t r = LumoQVE::UserDataFileIO::convertPort2Writer(u"", stored_name, access, nullptr, 0, disposition,
                                                                      attributes, nullptr, file, &engine);
  *win32 = r != 0 ? OpenFailureWin32({r, engine}) : 0;
  if (r == 0) *out = std::make_unique<LibraryWriterFile>(std::move(file));
  return r;
}

std::vector<SessionFile> Converted(const std::vector<LumoQVE::SessionFile>& files) {
  std::vector<SessionFile> out;
  for (const auto& f : files) out.push_back({f.path, f.id});
  return out;
}

// A failed end always names a Win32 code.
SessionEnd Converted(const LumoQVE::SessionEnd& e) {
  SessionEnd out;
  if (e.failed()) out.Win32 = e.win32 ? e.win32 : static_cast<std::uint32_t>(ERROR_INTERNAL_ERROR);
  // The count and the lists are copied whether or not the end failed.
  out.LostFiles = e.lostFiles;
  out.Lost = Converted(e.lost);
  out.Kept = Converted(e.kept);
  out.Moved = Converted(e.moved);
  out.Unrecorded = Converted(e.unrecorded);
  return out;
}

// A session object can exist and still be closed, so both are tested.
bool SessionOpen() {
  LumoQVE::PackedSession* s = LumoQVE::PackedSession::current();
  return s && s->state() != LumoQVE::PackedSession::State::Closed;
}
SessionEnd EndSession() {
  LumoQVE::PackedSession* s = LumoQVE::PackedSession::current();
  // With no current session there is nothing to end, and a default SessionEnd is the answer; the
  // other calls returning one do likewise.
  return s ? Converted(s->end(LumoQVE::kFlushClose)) : SessionEnd{};
}
SessionEnd EndSessionRecording(const std::function<void()>& before_record) {
  LumoQVE::PackedSession* s = LumoQVE::PackedSession::current();
  return s ? Converted(s->end(LumoQVE::kFlushClose, false, before_record)) : SessionEnd{};
}
SessionEnd TakeUnreported() {
  LumoQVE::PackedSession* s = LumoQVE::PackedSession::current();
  return s ? Converted(s->takeUnreported()) : SessionEnd{};
}
SessionEnd LastEnd() {
  LumoQVE::PackedSession* s = LumoQVE::PackedSession::current();
  return s ? Converted(s->end(LumoQVE::kFlushClose, true)) : SessionEnd{};
}

std::vector<SessionFile> Waiting() {
  LumoQVE::PackedSession* s = LumoQVE::PackedSession::current();
  const std::shared_ptr<LumoQVE::ProxyWriter> p = s ? s->proxy() : nullptr;
  // Only a proxy that is kept open has files to list here; otherwise the answer is empty.
  if (!p || !p->keptOpen()) return {};
  return Converted(p->keptAnswered());
}

void Abandon(std::int64_t object_id) {
  if (LumoQVE::PackedSession* s = LumoQVE::PackedSession::current()) s->abandon(object_id);
}

// The caller may use blocks only when this returns true; without a session it is not touched.
bool NextPackedStart(std::uint64_t* blocks) {
  LumoQVE::PackedSession* s = LumoQVE::PackedSession::current();
  return s && s->nextFileBlocks(blocks);
}

std::uint32_t DrainSession() {
  LumoQVE::PackedSession* s = LumoQVE::PackedSession::current();
  if (!s) return 0;
  const AnnulusFileIOErrors::StepResult r = s->drain();
  // The session picks the Win32 code, as in OpenFailureWin32, since its writers may have recorded
  // the cause.
  return r ? s->failureWin32(r) : 0;
}

void StopIdleEnd() {
  if (LumoQVE::PackedSession* s = LumoQVE::PackedSession::current()) s->stopIdleEnd();
}

std::uint32_t DiscSpentAt(std::uint64_t offset, bool packed, bool* spent) {
  *spent = false;
  // Refused before the cast below, which would turn 100000000h into 0. FFFFFFFFh fits 32 bits but
  // is refused too.
  if (offset > 0xFFFFFFFEu) return ERROR_INVALID_PARAMETER;
  std::uint32_t engine = 0;
  const std::uint32_t at = static_cast<std::uint32_t>(offset);
  const std::uint32_t r = AnnulusFileIO::USBManager::discSpentAt(at, packed, spent, &engine);
  return Win32Of(r, engine);
}

bool PackedRestartedAt(std::uint64_t* first_block) {
  LumoQVE::PackedSession* s = LumoQVE::PackedSession::current();
  return s && s->restartedAt(first_block);
}

std::uint32_t MoveOnWhenSpent(bool* moved, bool* due) {
  std::uint32_t engine = 0;
  const std::uint32_t r = AnnulusFileIO::USBManager::moveOnWhenSpent(moved, due, &engine);
  // The engine result goes along with the step's code, so that an outage can be told from other
  // failures.
  return Win32Of(r, engine);
}

SessionEnd LetGoOfMount() {
  LumoQVE::PackedSession* s = LumoQVE::PackedSession::current();
  return s ? Converted(s->letGoOfMount()) : SessionEnd{};
}

// The entries go by position and must keep UserDataWriter's order. EndSession, TakeUnreported,
// LastEnd and LetGoOfMount have the same signature, so swapping two of them would still compile.
const UserDataWriter kLibraryWriter{Open,        SessionOpen,     EndSession,   TakeUnreported,
                                    LastEnd,     Waiting,         Abandon,      NextPackedStart,
                                    DrainSession, StopIdleEnd,    DiscSpentAt,  MoveOnWhenSpent,
                                    PackedRestartedAt, LetGoOfMount, EndSessionRecording};
std::atomic<const UserDataWriter*> g_writer{nullptr};

}  // namespace

const UserDataWriter& CurrentUserDataWriter() {
  // Loaded once, so the pointer tested is the pointer used even if another thread changes it.
  const UserDataWriter* w = g_writer.load();
  return w ? *w : kLibraryWriter;
}

// Null brings back the library's writer. Only the pointer is kept, so the table must stay alive
// while it is set and while a reference from CurrentUserDataWriter is in use.
void SetUserDataWriter(const UserDataWriter* writer) { g_writer.store(writer); }

}  // namespace kel

// The fragment exchange shared by Archive, Restore and Verify, and the
// Restore/Verify handler.
#include "handler_frame.h"

#include "kel/debug.h"
#include "kel/scsi.h"
#include "kel/writer_port.h"
#include "platform/win32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace kel {

namespace {

// The object flag of what the engine keeps hidden from the host (a file's
// parity stream, the metadata folder).
constexpr std::uint32_t kHiddenObject = 0x8000;

// Whether a line in place of a callback is no request the engine serves:
// an opcode it does not serve, or a callback of another kind.
bool EndsTheExchange(std::uint32_t opcode) {
  switch (opcode) {
    case kOpWriteStream:
    case kOpReadStream:
    case kOpGetOperation:
    case kOpSetSecurity:
    case kOpOpenFragmentFileCallback:
    case kOpReadCallback:
    case kOpWriteCallback:
      return true;
    default:
      return false;
  }
}

// Reads request lines until "FailureCallback" or the wanted callback; every
// other request is queued for the loop. A FailureCallback always ends the
// exchange, also one that names no error code. A line that does not parse
// (the end of the input too) ends the exchange as a parameter the request
// cannot take; the loop then ends on that line once the requests queued
// before it are served.
DWORD AwaitCallback(CKelInterface& itf, std::uint32_t wanted, FragmentExchange& x) {
  for (;;) {
    if (FAILED(itf.ParseRequest())) return ERROR_INVALID_PARAMETER;
    const RequestRecord& r = itf.Request();
    if (r.Opcode == kOpFailureCallback) {
      x.record.ErrorCode = r.Params.ErrorCode ? r.Params.ErrorCode : ERROR_GEN_FAILURE;
      return 0;
    }
    if (r.Opcode == wanted) return 0;
    itf.QueueRequest();
    // A line that is no request the engine serves (an opcode it does not
    // serve, a callback of another kind) ends the exchange as well; queued,
    // it ends the engine once the requests before it are served.
    if (EndsTheExchange(r.Opcode)) return ERROR_INVALID_PARAMETER;
  }
}

DWORD SendFragment(std::uint64_t seq, const FragmentExchange& x) {
  return CServiceFragmentResponse(seq, &x.record).Send();
}

}  // namespace

DWORD WaitForFragmentFile(CKelInterface& itf, std::uint64_t seq, FragmentExchange& x) {
  if (x.record.IOSize == 0 || x.record.ErrorCode) {
    if (x.record.ErrorCode) return 0;
    if (const DWORD e = SendFragment(seq, x)) return e;
    if (const DWORD e = AwaitCallback(itf, kOpOpenFragmentFileCallback, x)) return e;
    if (x.record.ErrorCode) return 0;
    x.record.IOSize = itf.Request().Params.IOSize;
  }
  x.buffer.reset(new (std::nothrow) std::uint8_t[std::max<std::uint32_t>(x.record.IOSize, 1)]);
  if (!x.buffer) return ERROR_NOT_ENOUGH_MEMORY;
  x.record.Buffer = x.buffer.get();
  return 0;
}

DWORD WaitForWriteCallback(CKelInterface& itf, std::uint64_t seq, FragmentExchange& x) {
  if (const DWORD e = SendFragment(seq, x)) return e;
  if (const DWORD e = AwaitCallback(itf, kOpWriteCallback, x)) return e;
  if (x.record.ErrorCode) return 0;
  const RequestParameters& p = itf.Request().Params;
  // The host cannot have put more into the buffer than it holds, and a file
  // size is a signed 64-bit value to the writer.
  if (p.BytesToWrite > x.record.IOSize || p.FragmentFileSize > static_cast<std::uint64_t>(INT64_MAX))
    return ERROR_INVALID_PARAMETER;
  x.record.FragmentFileSize = p.FragmentFileSize;
  x.record.BytesTransferred = p.BytesToWrite;
  return 0;
}

DWORD WaitForReadCallback(CKelInterface& itf, FragmentExchange& x) {
  return AwaitCallback(itf, kOpReadCallback, x);
}

namespace {

// A lost file removal could not take is never shown to the host again. A
// lost metadata file of the store is saved again by the next Sync.
void ForgetLostFiles(HandlerFrame& f, const std::vector<SessionFile>& lost) {
  for (const SessionFile& file : lost) {
    f.state.Unfinished[file.ObjectId] = file.Path;
    f.state.AnsweredSinceSync.erase(file.ObjectId);
    unsigned index = 0;
    char tail[4] = {};
    const std::string prefix = std::string(kMetaDataFolder) + "/QVMetaData";
    // A save writes each store file as its new image beside it.
    if (file.Path.compare(0, prefix.size(), prefix) != 0 ||
        std::sscanf(file.Path.c_str() + prefix.size(), "%6u.%3c", &index, tail) != 2 ||
        file.Path != std::string(kMetaDataFolder) + "/" + MetaDataImageName(index))
      continue;
    std::lock_guard<platform::CriticalSection> lk(f.state.MetaData.Lock());
    f.state.MetaData.MarkFileDirty(index);
  }
}

constexpr char kLostWords[] = "Archived file lost, archive it again: ";
constexpr char kWaitingWords[] = "Archived file waits to be written by the next Sync: ";

// Names each of the host's files in an "Error" message of the request;
// answers how many were named. A file the request named lost or waiting
// already is not named again (`once`: the names are remembered).
unsigned NameFiles(HandlerFrame& f, const std::vector<SessionFile>& files, const char* what, bool once = true) {
  const bool lost = std::strcmp(what, kLostWords) == 0;
  unsigned n = 0;
  for (const SessionFile& file : files) {
    if (PlaceOfPath(file.Path.c_str()) != MetaDataPlace::Outside) continue;
    // A file an earlier answer named lost is not named again.
    if (lost && file.ObjectId >= 0 && f.state.NamedLost.count(file.ObjectId)) continue;
    if (once && file.ObjectId >= 0 && !f.named_files.insert(file.ObjectId).second) continue;
    if (lost && file.ObjectId >= 0) f.state.NamedLost.insert(file.ObjectId);
    SendDebugStringA(1, (std::string(what) + file.Path).c_str());
    ++n;
  }
  if (lost) f.named_lost += n;
  return n;
}

// Names the host's files a failed end lost, then a count; an end that lost
// none says so unless files of it wait (TellWaiting names them). Answers
// how many were named lost.
unsigned TellFailedEnd(HandlerFrame& f, const SessionEnd& told, bool files_wait) {
  const DWORD code = told.Win32 ? AnsweredWin32Code(told.Win32) : static_cast<DWORD>(ERROR_INTERNAL_ERROR);
  const unsigned lost = NameFiles(f, told.Lost, kLostWords);
  char text[240];
  if (lost != 0)
    std::snprintf(text, sizeof text,
                  "The packed session ended with error %u: %u archived files were lost and removed from the "
                  "volume; archive them again.",
                  static_cast<unsigned>(code), lost);
  else if (!files_wait) {
    // Said at the request's end, and only where it named no file lost.
    std::snprintf(text, sizeof text, "The end of the packed session failed with error %u; no archived file was lost.",
                  static_cast<unsigned>(code));
    f.none_lost_words = text;
    return 0;
  } else {
    return 0;
  }
  SendDebugStringA(1, text);
  return lost;
}

// Whether the failed ends lost and kept nothing, and only left files
// unrecorded.
bool OnlyUnrecorded(const SessionEnd& now, const SessionEnd& told) {
  return now.Kept.empty() && told.Failed() && told.LostFiles == 0 && told.Lost.empty() && !told.Unrecorded.empty();
}

// Names each of the host's files that waits for the next Sync, then a count:
// of a session that could not end, or (`ended_or_not`) of files whose
// session may have ended, with their data on the disc, while what records
// them was not written.
void TellWaiting(HandlerFrame& f, const std::vector<SessionFile>& waiting, DWORD win32, bool ended_or_not) {
  const unsigned kept = NameFiles(f, waiting, kWaitingWords);
  const char* what = ended_or_not ? "The files of the packed session were not recorded" : "The packed session could not end";
  char text[240];
  std::snprintf(text, sizeof text, "%s (error %u): %u archived files wait, their data held, to be written by the next Sync.",
                what, static_cast<unsigned>(AnsweredWin32Code(win32)), kept);
  SendDebugStringA(1, text);
}

}  // namespace

SessionEnd EndPackedSessionFully(HandlerFrame& f, bool last) {
  const UserDataWriter& w = CurrentUserDataWriter();
  if (!w.SessionOpen || !w.SessionOpen() || !w.EndSession) {
    f.itf.PackedBaseBlock() = 0;
    return {};
  }
  RoomWritten(f.itf);
  f.Phase(kPhaseNameSpace);
  // Once the session's files have their data, the store's files whose new
  // images they are take their places, before the end's flush records
  // them: that flush records both.
  const auto place = [&f] { PlaceStoreImages(f); };
  const SessionEnd e = last && w.LastEnd          ? w.LastEnd()
                       : w.EndSessionRecording ? w.EndSessionRecording(place)
                                               : w.EndSession();
  // A session a failed end kept stays where it started: its files wait
  // at the places they were told.
  if (!w.SessionOpen()) f.itf.PackedBaseBlock() = 0;
  ForgetLostFiles(f, e.Lost);
  // An end that failed may have write-protected the volume (its records
  // could not be written): the request says so whatever it answers next.
  if (e.Failed()) {
    f.TellProtectionNow();
    f.Phase(kPhaseNameSpace);
  }
  return e;
}

DWORD EndPackedSession(HandlerFrame& f) { return EndPackedSessionFully(f, false).Win32; }

namespace {

// The packed files answered since the last KelSync that the request has
// not named, each under the name it holds now (renames move it there).
// A file whose name now holds another object went with the Archive that
// replaced it; one whose name cannot be looked up is taken only when
// `unresolved_too`.
std::vector<SessionFile> AnsweredNotNamed(HandlerFrame& f, bool unresolved_too) {
  std::vector<SessionFile> out;
  for (const auto& [object, path] : f.state.AnsweredSinceSync) {
    if (f.named_files.count(object)) continue;
    KELFS_OBJECT_INFO info;
    std::memset(&info, 0, sizeof info);
    const int found = CallSlot(f.ops.GetPathInfo, path.c_str(), 0u, &info);
    // On a mounted volume, a name no object holds any more went with a
    // Delete of what took the recorded file's place: nothing of the host's
    // is there to name. (Where no volume is mounted nothing resolves.)
    if (found == KEL_ENOENT && f.itf.Mounted()) continue;
    if (found == 0 ? static_cast<std::int64_t>(info.ObjectID) != object : !unresolved_too) continue;
    out.push_back(SessionFile{path, object});
  }
  return out;
}

}  // namespace

void TellAnsweredWaiting(HandlerFrame& f) { SettleFailedSave(f, kWin32Outage); }

namespace {

// Names lost each file answered since the last KelSync that the request
// did not name already, then their count in the words of `count_format`;
// they leave the record: no later answer names them again.
void NameAnsweredLost(HandlerFrame& f, const char* count_format) {
  const std::vector<SessionFile> lost = AnsweredNotNamed(f, true);
  if (lost.empty()) return;
  f.itf.SetDriveCommandSequence(f.seq);  // the messages are this request's
  const unsigned n = NameFiles(f, lost, kLostWords);
  for (const SessionFile& file : lost) f.state.AnsweredSinceSync.erase(file.ObjectId);
  if (n == 0) return;
  char text[240];
  std::snprintf(text, sizeof text, count_format, n);
  SendDebugStringA(1, text);
}

}  // namespace

void TellAnsweredLost(HandlerFrame& f) {
  NameAnsweredLost(f, "Unmount lost %u archived files answered since the last Sync: their generations and "
                      "versions, or their data, did not reach the disc; archive them again.");
}

void TellAnsweredLostHere(HandlerFrame& f) {
  NameAnsweredLost(f, "%u archived files answered since the last Sync are lost: their generations and versions, "
                      "or their data, cannot be written now; archive them again.");
}

void SettleAnsweredIfHeld(HandlerFrame& f) {
  if (f.state.AnsweredSinceSync.empty() || !f.itf.Mounted()) return;
  const std::uint32_t phase = CurrentDriveCommandContext().Phase;
  if (f.HeldFromChange()) TellAnsweredLostHere(f);
  f.Phase(phase);
}

void SettleFailedSave(HandlerFrame& f, DWORD win32) {
  if (f.itf.Mounted() && f.HeldFromChange()) return TellAnsweredLostHere(f);
  const std::vector<SessionFile> waiting = AnsweredNotNamed(f, false);
  if (waiting.empty()) return;
  f.itf.SetDriveCommandSequence(f.seq);  // the messages are this request's
  // The failure's own cause comes first: the files follow from it.
  if (f.status < 0) {
    SayOutageOfTheRequest(f.seq, true);
    SayFailureUntold(f.seq, HandlerFrame::AsAnswered(f.status));
  }
  const unsigned n = NameFiles(f, waiting, kWaitingWords);
  if (n == 0) return;
  char text[240];
  std::snprintf(text, sizeof text,
                "The request could not write the changes answered since the last Sync (error %u): %u archived "
                "files wait to be written by the next Sync.",
                static_cast<unsigned>(AnsweredWin32Code(win32)), n);
  SendDebugStringA(1, text);
}

void TellUnrecorded(HandlerFrame& f, const SessionEnd& unrecorded, bool saved) {
  // A save that went well recorded them: the end's failure is made good.
  if (unrecorded.Unrecorded.empty() || saved) return;
  f.itf.SetDriveCommandSequence(f.seq);  // the messages are this request's
  TellWaiting(f, unrecorded.Unrecorded, unrecorded.Win32, true);
}

void EndSessionWithTheMount(HandlerFrame& f) {
  const UserDataWriter& w = CurrentUserDataWriter();
  if (!w.LetGoOfMount) return;
  const SessionEnd e = w.LetGoOfMount();
  f.itf.PackedBaseBlock() = 0;
  if (!e.Failed()) return;
  ForgetLostFiles(f, e.Lost);
  f.itf.SetDriveCommandSequence(f.seq);  // the messages are this request's
  // Files that wait: none, and an end that lost none of the host's files
  // says nothing (the store's files are saved again).
  TellFailedEnd(f, e, true);
}

void ReportEarlierEnds(HandlerFrame& f) {
  const UserDataWriter& w = CurrentUserDataWriter();
  const SessionEnd told = w.TakeUnreported ? w.TakeUnreported() : SessionEnd{};
  if (!told.Failed() && told.Moved.empty()) return;
  ForgetLostFiles(f, told.Lost);
  f.itf.SetDriveCommandSequence(f.seq);  // the messages are this request's
  NameFiles(f, told.Moved, "Archived file written at another place than its KelArchive told: ", false);
  if (told.Failed()) TellFailedEnd(f, told, true);
}

DWORD ReportPackedSession(HandlerFrame& f, bool last, SessionEnd* unrecorded, bool own_end_only) {
  // The first end keeps its files when it fails, the engine's last end too;
  // an end that kept them is tried once more, the session taken up afresh:
  // a failure its writer met (a write whose answer never came, the drive
  // out of reach meanwhile) does not stop an end the drive takes now. A
  // second failure keeps them as the first did, or, at the engine's last
  // end, loses them.
  SessionEnd now = EndPackedSessionFully(f, false);
  if (now.Failed() && !now.Kept.empty()) now = EndPackedSessionFully(f, last);
  const UserDataWriter& w = CurrentUserDataWriter();
  const SessionEnd told = w.TakeUnreported ? w.TakeUnreported() : SessionEnd{};
  if (!now.Failed() && !told.Failed() && told.Moved.empty()) return 0;
  ForgetLostFiles(f, told.Lost);
  f.itf.SetDriveCommandSequence(f.seq);  // the messages are this request's
  NameFiles(f, told.Moved, "Archived file written at another place than its KelArchive told: ", false);
  if (!now.Failed() && !told.Failed()) return 0;
  // Files whose data reached the disc while the flush that records them
  // met the outage wait for the next flush: the caller's own save, or the
  // next Sync (the engine's last end has none).
  const bool outage = told.Win32 == kWin32Outage;
  if (unrecorded && outage && OnlyUnrecorded(now, told)) {
    *unrecorded = told;
    return 0;
  }
  // Those a drive's failure left unrecorded on a volume that still takes
  // writes (on a protected one they are lost) wait for the next Sync: the
  // request fails with the failure, its save not tried, so that what it
  // says of them holds.
  std::vector<SessionFile> waiting = now.Kept;
  if (!last && now.Failed())
    waiting.insert(waiting.end(), told.Unrecorded.begin(), told.Unrecorded.end());
  // An earlier end that lost none of the host's files is made good by this
  // one when it succeeds: everything answered is on the disc, and no
  // failure of it is said.
  const unsigned lost = told.Failed() ? TellFailedEnd(f, told, !waiting.empty() || !now.Failed()) : 0;
  if (!waiting.empty()) TellWaiting(f, waiting, now.Win32, now.Kept.empty());
  if (own_end_only) return now.Win32;
  if (told.Failed() && (lost != 0 || now.Failed()))
    return told.Win32 ? told.Win32 : static_cast<DWORD>(ERROR_INTERNAL_ERROR);
  return now.Win32;
}

// ---------------------------------------------------------------- Restore, Verify

namespace {

// The end's failure when it keeps the object waiting, else 0.
DWORD WaitingIn(const SessionEnd& ended, std::uint64_t object) {
  for (const SessionFile& file : ended.Kept)
    if (static_cast<std::uint64_t>(file.ObjectId) == object) return ended.Win32;
  return 0;
}

// Hands the file's bytes from offset up to end to the host, one buffer at a
// time; ends with a fragment of 0 bytes and "KelSuccess". The data ending
// before `due` (the end of the range cut at the file's size) fails the
// request: the host would take the bytes it got for the whole range.
void SendFileBytes(HandlerFrame& f, void* handle, FragmentExchange& x, std::uint64_t offset,
                   std::uint64_t end, std::uint64_t due) {
  std::uint32_t read = 0;
  do {
    read = 0;
    if (offset < end) {
      int done = 0;
      if (f.FailedEngine(CallSlot(f.ops.ReadData, handle, x.buffer.get(), offset, x.record.IOSize, &done)))
        return;
      if (done < 0 || static_cast<std::uint32_t>(done) > x.record.IOSize || (done == 0 && offset < due)) {
        f.Fail(ERROR_READ_FAULT);
        return;
      }
      read = static_cast<std::uint32_t>(done);
    }
    x.record.BytesTransferred = read;
    offset += read;
    if (f.FailedWin32(SendFragment(f.seq, x))) return;
    if (read != 0 && f.FailedWin32(WaitForReadCallback(f.itf, x))) return;
    if (x.record.ErrorCode) return;
  } while (read != 0);
  CServiceSuccessResponse answer(f.seq);
  f.Send(answer);
}

// The double buffer of Restore: while the host copies one piece out of its
// buffer, the next piece is read into the other one.
struct Piece {
  std::uint8_t* buffer = nullptr;
  std::uint32_t read = 0;   // bytes placed
  std::int64_t result = 0;  // the engine's result
  DWORD fault = 0;          // a count the buffer cannot hold
};

// Reads the piece at offset, nothing at or past end; no byte before `due`
// is a fault. Failures are kept in the piece, to be reported when it is
// due.
void ReadPiece(HandlerFrame& f, void* handle, std::uint32_t size, std::uint64_t offset, std::uint64_t end,
               std::uint64_t due, Piece& p) {
  p.read = 0;
  p.result = 0;
  p.fault = 0;
  if (offset >= end) return;
  int done = 0;
  p.result = CallSlot(f.ops.ReadData, handle, p.buffer, offset, size, &done);
  if (p.result != 0) return;
  if (done < 0 || static_cast<std::uint32_t>(done) > size || (done == 0 && offset < due)) p.fault = ERROR_READ_FAULT;
  else p.read = static_cast<std::uint32_t>(done);
}

// Reports what went wrong with the piece: true when something did. Data
// the drive could not read (an I/O error) is data that could not be read.
bool PieceFailed(HandlerFrame& f, const Piece& p) {
  if (p.result == KEL_EIO) return f.FailedEngineStep(HResultFromWin32Code(ERROR_READ_FAULT), p.result);
  return f.FailedEngine(p.result) || f.FailedWin32(p.fault);
}

// As SendFileBytes, with one read ahead of the host into `spare` (IOSize
// bytes): the host sees the same fragments, each naming the buffer that
// holds it. A read ahead that fails is reported only after the host took
// the piece before it, as if it had been made then.
void SendFileBytesAhead(HandlerFrame& f, void* handle, FragmentExchange& x, std::uint8_t* spare,
                        std::uint64_t offset, std::uint64_t end, std::uint64_t due) {
  Piece now{x.buffer.get()}, next{spare};
  ReadPiece(f, handle, x.record.IOSize, offset, end, due, now);
  if (PieceFailed(f, now)) return;
  for (;;) {
    offset += now.read;
    x.record.Buffer = now.buffer;
    x.record.BytesTransferred = now.read;
    if (f.FailedWin32(SendFragment(f.seq, x))) return;
    if (now.read == 0) break;
    ReadPiece(f, handle, x.record.IOSize, offset, end, due, next);
    if (f.FailedWin32(WaitForReadCallback(f.itf, x)) || x.record.ErrorCode) return;
    if (PieceFailed(f, next)) return;
    std::swap(now, next);
  }
  CServiceSuccessResponse answer(f.seq);
  f.Send(answer);
}

}  // namespace

HRESULT OnRestore(CKelInterface& itf, std::uint64_t seq, const char* name, std::uint32_t generation,
                  std::uint32_t version, std::uint64_t fragment_offset, std::uint64_t length) {
  HandlerFrame f(itf, seq);
  FragmentExchange x;
  if (f.FailedHostPath(name) || !f.MountOnDemand()) return f.Finish();
  // A packed file has only a placeholder until its session ends.
  const SessionEnd ended = EndPackedSessionFully(f, false);
  f.Phase(kPhaseQuery);
  KELFS_OBJECT_INFO info;
  if (!f.CheckVersion(name, generation, version, &info)) return f.Finish();
  // A hidden object, a file's parity stream, is no file of the host's; nor
  // is what a failed archive or a lost packed file left behind.
  const bool unfinished = f.state.Unfinished.count(static_cast<std::int64_t>(info.ObjectID)) != 0;
  if ((info.Flags & kHiddenObject) != 0 || unfinished) {
    f.Fail(ERROR_FILE_NOT_FOUND);
    return f.Finish();
  }
  // A file the failed end keeps waiting has no data on the volume yet; the
  // others read as ever.
  if (f.FailedWin32(WaitingIn(ended, info.ObjectID))) return f.Finish();
  x.record.FragmentFileSize = info.Size;
  x.record.ModificationTime.Seconds = static_cast<std::uint64_t>(info.ModificationTime.Seconds);
  x.record.ModificationTime.Fraction = info.ModificationTime.Nanoseconds;
  if (f.FailedWin32(WaitForFragmentFile(itf, seq, x)) || x.record.ErrorCode) return f.Finish();
  // Without a buffer no byte of a file that holds data could be handed over.
  if (x.record.IOSize == 0 && info.Size > 0) {
    f.Fail(ERROR_INVALID_PARAMETER);
    return f.Finish();
  }
  void* handle = nullptr;
  const int opened = CallSlot(f.ops.OpenFile, name, 1, &handle);
  if (f.FailedEngine(opened)) {
    if (handle) CallSlot(f.ops.CloseFile, handle, false);
    return f.Finish();
  }
  f.Phase(kPhaseReadData);
  const std::uint64_t end = length == 0 || length > UINT64_MAX - fragment_offset
                                ? UINT64_MAX
                                : fragment_offset + length;
  const std::uint64_t due = std::min<std::uint64_t>(end, info.Size);
  // The second buffer of the read ahead; without it, one read at a time.
  std::unique_ptr<std::uint8_t[]> spare(x.record.IOSize ? new (std::nothrow) std::uint8_t[x.record.IOSize] : nullptr);
  if (spare) SendFileBytesAhead(f, handle, x, spare.get(), fragment_offset, end, due);
  else SendFileBytes(f, handle, x, fragment_offset, end, due);
  const int closed = CallSlot(f.ops.CloseFile, handle, false);
  // A close that fails answers the request when nothing failed before it.
  if (f.status >= 0) f.FailedEngine(closed);
  return f.Finish();
}

}  // namespace kel

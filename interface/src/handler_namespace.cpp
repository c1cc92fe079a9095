// The name-space requests: "Rename", "Delete", "CreateDirectory",
// "RenameDirectory", "DeleteDirectory" and "UpdateArchiveInfo".
#include "handler_frame.h"

#include "kel/scsi.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace kel {

namespace {

// A file may still wait in the packed session, or in a folder that moves:
// the session ends before any name changes or a file goes, so that no file
// of an open session ever moves. A file the end loses is removed where it
// is, and the request answers the end's failure without changing anything;
// it names the files of the end as a Sync does (lost, or waiting for the
// next Sync), and, where an outage cut it, each packed file answered since
// the last KelSync as waiting. An earlier end's failure it names fails
// nothing of it. True when its own end failed (the status says why).
bool SessionEndFailed(HandlerFrame& f) {
  if (!f.FailedWin32(ReportPackedSession(f, false, nullptr, true))) return false;
  if (RequestMetOutage(f.seq)) TellAnsweredWaiting(f);
  return true;
}

// Refreshes the volume information and answers "KelVolume".
void AnswerVolume(HandlerFrame& f) {
  if (f.FailedEngine(RefreshVolumeInfo(f.itf))) return;
  SendVolume(f);
}

// Answers "KelVolume" once the name has changed: the change is made and the
// next Sync saves it, so a failed refresh is logged and never answered as
// the request's failure (the host would count the file where it was). A
// drive that lost its power fails the command the loss came at and reports
// the reset on the next, so the refresh is asked once more; when that fails
// too, the answer carries the information read last.
void AnswerVolumeAfterChange(HandlerFrame& f) {
  RefreshVolumeAfterChange(f);
  SendVolume(f);
}

// A folder renamed under any spelling of its name moves the files below it.
void AnsweredFolderMoved(HandlerState& s, const char* folder, const char* new_folder) {
  std::string to = new_folder;
  while (to.size() > 1 && to.back() == '/') to.pop_back();
  for (auto& [object, path] : s.AnsweredSinceSync)
    if (const std::size_t part = FolderPartOf(folder, path.c_str()))
      path = to + path.substr(part);
}
}  // namespace

HRESULT OnRename(CKelInterface& itf, std::uint64_t seq, const char* name, const char* new_name,
                 std::uint32_t old_generation, std::uint32_t old_version,
                 std::uint32_t new_generation, std::uint32_t new_version) {
  HandlerFrame f(itf, seq);
  if (f.FailedHostPath(name) || f.FailedHostPath(new_name) || f.FailedNewName(new_name) ||
      !f.OpenForChange(kHrWriteProtected))
    return f.Finish();
  f.Phase(kPhaseQuery);
  KELFS_OBJECT_INFO object;
  if (!f.CheckVersion(name, old_generation, old_version, &object)) return f.Finish();
  // A folder goes nowhere below itself: refused before the session ends.
  if (object.Type == kObjectTypeFolder && f.FailedFolderIntoItself(name, new_name)) return f.Finish();
  if (SessionEndFailed(f)) return f.FinishWrite();
  f.Phase(kPhaseNameSpace);
  MadeFolders made;
  if (f.FailedWin32(MakeParentDirectories(itf, new_name, &made))) return f.FinishWrite();
  const auto from = SplitPath(name);
  const auto to = SplitPath(new_name);
  if (f.FailedEngine(CallSlot(f.ops.Rename, from.first.c_str(), from.second.c_str(), to.first.c_str(),
                         to.second.c_str())))
    return f.FinishWrite(made);
  KELFS_OBJECT_INFO info;
  std::memset(&info, 0, sizeof info);
  if (f.FailedEngine(CallSlot(f.ops.GetPathInfo, new_name, 0u, &info))) return f.Finish();
  // The files below a folder keep their places in the record of what was
  // answered; a file is answered anew under its new name with its new pair.
  if (object.Type == kObjectTypeFolder) AnsweredFolderMoved(f.state, name, new_name);
  else f.state.AnsweredSinceSync[static_cast<std::int64_t>(info.ObjectID)] = new_name;
  if (f.FailedWin32(f.state.MetaData.SetObjectVersion(info.ObjectID, new_generation, new_version)))
    return f.Finish();
  AnswerVolumeAfterChange(f);
  return f.Finish();
}

HRESULT OnDelete(CKelInterface& itf, std::uint64_t seq, const char* name, std::uint32_t generation,
                 std::uint32_t version) {
  HandlerFrame f(itf, seq);
  if (f.FailedHostPath(name) || !f.OpenForChange(kHrWriteProtected)) return f.Finish();
  f.Phase(kPhaseQuery);
  KELFS_OBJECT_INFO gone;
  if (!f.CheckVersion(name, generation, version, &gone)) return f.Finish();
  // A file may still wait in the packed session: the session ends before
  // the file goes, else its end finds a file of its proxy gone and fails.
  if (SessionEndFailed(f)) return f.FinishWrite();
  f.Phase(kPhaseNameSpace);
  const auto at = SplitPath(name);
  if (f.FailedEngine(CallSlot(f.ops.DeleteFile, at.first.c_str(), at.second.c_str())))
    return f.FinishWrite();
  f.state.AnsweredSinceSync.erase(static_cast<std::int64_t>(gone.ObjectID));
  AnswerVolumeAfterChange(f);
  return f.Finish();
}

HRESULT OnCreateDirectory(CKelInterface& itf, std::uint64_t seq, const char* name) {
  HandlerFrame f(itf, seq);
  if (f.FailedHostPath(name) || f.FailedNewName(name) || !f.OpenForChange(kHrWriteProtected)) return f.Finish();
  f.Phase(kPhaseNameSpace);
  // The trailing "/" makes the folder itself one of the parents to create.
  MadeFolders made;
  if (f.FailedWin32(MakeParentDirectories(itf, (std::string(name) + "/").c_str(), &made))) return f.FinishWrite();
  // A name that a file holds already is no folder: not a directory (20).
  KELFS_OBJECT_INFO info;
  std::memset(&info, 0, sizeof info);
  if (f.FailedEngine(CallSlot(f.ops.GetPathInfo, name, 0u, &info))) return f.Finish(made);
  const int folder_check = info.Type == kObjectTypeFolder ? KEL_EOK : KEL_ENOTDIR;
  if (f.FailedEngine(folder_check)) return f.Finish(made);
  AnswerVolume(f);
  return f.Finish(made);
}

HRESULT OnRenameDirectory(CKelInterface& itf, std::uint64_t seq, const char* name,
                          const char* new_name) {
  HandlerFrame f(itf, seq);
  if (f.FailedHostPath(name) || f.FailedHostPath(new_name) || f.FailedNewName(new_name) ||
      f.FailedFolderIntoItself(name, new_name) || !f.OpenForChange(kHrWriteProtected))
    return f.Finish();
  f.Phase(kPhaseQuery);
  if (f.FailedEngine(CallSlot(f.ops.GetPathInfo, name, 0u, nullptr))) return f.Finish();
  // A folder moved to the path it has, spelled alike, stays as it is:
  // nothing is ended or written.
  if (NormalPath(name) == NormalPath(new_name)) {
    AnswerVolumeAfterChange(f);
    return f.Finish();
  }
  if (SessionEndFailed(f)) return f.FinishWrite();
  f.Phase(kPhaseNameSpace);
  MadeFolders made;
  if (f.FailedWin32(MakeParentDirectories(itf, new_name, &made))) return f.FinishWrite();
  const auto from = SplitPath(name);
  const auto to = SplitPath(new_name);
  if (f.FailedEngine(CallSlot(f.ops.RenameDir, from.first.c_str(), from.second.c_str(),
                         to.first.c_str(), to.second.c_str())))
    return f.FinishWrite(made);
  AnsweredFolderMoved(f.state, name, new_name);
  AnswerVolumeAfterChange(f);
  return f.Finish();
}

HRESULT OnDeleteDirectory(CKelInterface& itf, std::uint64_t seq, const char* name) {
  HandlerFrame f(itf, seq);
  if (f.FailedHostPath(name) || !f.OpenForChange(kHrWriteProtected)) return f.Finish();
  f.Phase(kPhaseNameSpace);
  const auto at = SplitPath(name);
  if (f.FailedEngine(CallSlot(f.ops.DeleteDirectory, at.first.c_str(), at.second.c_str())))
    return f.FinishWrite();
  AnswerVolumeAfterChange(f);
  return f.Finish();
}

HRESULT OnUpdateArchiveInfo(CKelInterface& itf, std::uint64_t seq, const char* name) {
  HandlerFrame f(itf, seq);
  if (f.FailedHostPath(name) || !f.MountOnDemand()) return f.Finish();
  f.Phase(kPhaseQuery);
  if (f.FailedEngine(RefreshVolumeInfo(itf))) return f.Finish();
  // A volume that takes no change gets no folder: the file is looked up
  // where it is, as on any volume.
  MadeFolders made;
  if (!f.HeldFromChange() && f.FailedWin32(MakeParentDirectories(itf, name, &made))) return f.Finish();
  KELFS_OBJECT_INFO info;
  std::memset(&info, 0, sizeof info);
  if (f.FailedEngine(CallSlot(f.ops.GetPathInfo, name, 1u, &info))) return f.Finish(made);
  const std::uint32_t n = info.SpaceEntries.Count;
  const KELFS_OBJECT_INFO* object = &info;
  std::unique_ptr<std::uint8_t[]> big;
  if (n > 1) {
    const std::size_t bytes = sizeof(KELFS_OBJECT_INFO) + 24 * static_cast<std::size_t>(n);
    big.reset(new (std::nothrow) std::uint8_t[bytes]);
    if (!big) {
      f.Fail(kHrOutOfMemory);
      return f.Finish(made);
    }
    std::memset(big.get(), 0, bytes);
    auto* full = reinterpret_cast<KELFS_OBJECT_INFO*>(big.get());
    if (f.FailedEngine(CallSlot(f.ops.GetPathInfo, name, n, full))) return f.Finish(made);
    object = full;
  }
  CServiceArchiveResponse answer(seq, n, object);
  f.Send(answer);
  return f.Finish(made);
}

}  // namespace kel

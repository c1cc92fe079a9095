// "Format" and "Sync", and the saving of the changed metadata files through
// the engine and the user-data writer.
#include "handler_frame.h"

#include "kel/config.h"
#include "kel/debug.h"
#include "kel/kel_trace.h"
#include "kel/medium.h"
#include "kel/scsi.h"
#include "kel/volctrl.h"
#include "kel/writer_port.h"
#include "platform/codepage.h"
#include "platform/sync.h"
#include "platform/win32.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace kel {

namespace {

constexpr std::uint32_t kMetaPortDisposition = 0;
constexpr std::uint32_t kMetaAttributes = 1;
constexpr int kOwnerReadOnly = 0x100;

DWORD Report(HandlerFrame& f, int engine_result, unsigned line) {
  return ReportEngineErrorThrough(&f.ops, engine_result, __FILE__, line);
}

DWORD WriterError(const WriterFile& file) {
  const DWORD e = file.LastWin32Error();
  return e ? e : static_cast<DWORD>(ERROR_INTERNAL_ERROR);
}

// Writes the image of one file through the writer file; 0 or a Win32 code.
DWORD WriteImage(CKelMetaData::CMetaDataFile& meta, WriterFile& file) {
  const std::uint64_t size = meta.ImageLength();
  file.Seek(static_cast<std::int64_t>(size));
  if (file.SetEndOfFile() != 0) return WriterError(file);
  file.Seek(0);
  std::uint64_t offset = 0;
  while (offset < size) {
    std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - offset, kMetaTransferBytes));
    const std::uint8_t* data = meta.GetFileData(offset, &piece);
    if (!data) return ERROR_NOT_ENOUGH_MEMORY;
    std::uint32_t written = 0;
    if (file.Write(data, piece, &written) != 0) return WriterError(file);
    if (piece == 0 || written != piece) return ERROR_WRITE_FAULT;
    offset += written;
  }
  if (file.Flush() != 0 || file.Close() != 0) return WriterError(file);
  return 0;
}

// The object at `path` (0: none there, or the lookup failed: *result, when
// given, tells which).
std::uint64_t ObjectAt(HandlerFrame& f, const std::string& path, std::uint64_t* size, int* result = nullptr) {
  KELFS_OBJECT_INFO info;
  std::memset(&info, 0, sizeof info);
  const int r = CallSlot(f.ops.GetPathInfo, path.c_str(), 0u, &info);
  if (result) *result = r;
  if (r != 0) return 0;
  *size = info.Size;
  return info.ObjectID;
}

// Whether the object a save wrote the file's whole image into stands at
// `path`, no record changed since.
bool WrittenImageAt(HandlerFrame& f, CKelMetaData::CMetaDataFile& meta, const std::string& path) {
  const std::uint64_t written = meta.WrittenObject();
  std::uint64_t size = 0;
  return written != 0 && ObjectAt(f, path, &size) == written && size == meta.ImageLength();
}

// A step that could not make the image: the fault it met when that was an
// outage, a drive's failure or want of room, else "cannot make".
DWORD NotMade(DWORD met) {
  return met == kWin32Outage || met == ERROR_IO_DEVICE || met == ERROR_DISK_FULL ? met : DWORD{kWin32CannotMake};
}

// Removes the object `name` of the metadata folder when there is one: 0,
// or the Win32 code of the lookup's or the removal's failure.
DWORD RemoveIfThere(HandlerFrame& f, const std::string& name) {
  const std::string path = std::string(kMetaDataFolder) + "/" + name;
  const int there = CallSlot(f.ops.GetPathInfo, path.c_str(), 0u, nullptr);
  if (there != 0) {
    const DWORD e = ReportLookupThrough(&f.ops, there, __FILE__, __LINE__);
    return e == ERROR_FILE_NOT_FOUND ? 0 : e;
  }
  return Report(f, CallSlot(f.ops.DeleteFile, kMetaDataFolder, name.c_str()), __LINE__);
}

// Gives the image the store took a file from (the file absent) the file's
// name before a new image is written in its place: the image is all the
// disc holds of the file.
DWORD PlaceTakenImage(HandlerFrame& f, CKelMetaData::CMetaDataFile& meta) {
  if (!meta.FromImage()) return 0;
  const int there = CallSlot(f.ops.GetPathInfo, meta.GetPath().c_str(), 0u, nullptr);
  if (there != KEL_ENOENT) {
    if (const DWORD e = ReportLookupThrough(&f.ops, there, __FILE__, __LINE__)) return e;
  } else {
    const std::string image = MetaDataImageName(meta.FileIndex());
    if (const DWORD e = Report(f, CallSlot(f.ops.Rename, kMetaDataFolder, image.c_str(), kMetaDataFolder,
                                           meta.GetFileName().c_str()), __LINE__))
      return e;
  }
  meta.ImagePlaced();
  return 0;
}

// Writes the new image of one metadata file whole beside the file, under
// the image's name, owner-read-only when all went well; the file itself is
// not touched (PutInPlace replaces it once the image is on the disc). An
// image a save before wrote whole, no record changed since, is kept: a
// Sync the stop cut once that save was done (its packed session's end
// kept, its flush not run) left it on the volume, and the end that took
// the session up recorded its data. Written again, it would take its
// blocks and a flush a second time.
DWORD SaveOne(HandlerFrame& f, CKelMetaData::CMetaDataFile& meta) {
  if (WrittenImageAt(f, meta, meta.GetPath()) || WrittenImageAt(f, meta, meta.GetImagePath())) return 0;
  if (const DWORD e = PlaceTakenImage(f, meta)) return e;
  const std::string name = MetaDataImageName(meta.FileIndex());
  // An image a cut save left is none of this save's.
  if (const DWORD e = RemoveIfThere(f, name)) return e;
  char stored[260] = {};
  void* handle = nullptr;
  if (const DWORD e = Report(f, CallSlot(f.ops.CreateFile, kMetaDataFolder, name.c_str(), sizeof stored, stored,
                                         &handle), __LINE__))
    return NotMade(e);
  stored[sizeof stored - 1] = '\0';
  std::unique_ptr<WriterFile> file;
  std::uint32_t met = ERROR_INTERNAL_ERROR;  // no writer to open the file
  const UserDataWriter& w = CurrentUserDataWriter();
  if (!w.Open || w.Open(platform::utf8_to_utf16(stored), kWriterAccessWrite, kMetaPortDisposition,
                        kMetaAttributes, &file, &met) != 0 || !file) {
    CallSlot(f.ops.CloseFile, handle, true);
    // A writer that found no room makes the save one short of room.
    return NotMade(met);
  }
  // The flush that ends the save records this file with its attributes.
  file->PostponeFlushAtClose();
  DWORD e = WriteImage(meta, *file);
  if (e == 0) {
    e = Report(f, CallSlot(f.ops.CloseFile, handle, true), __LINE__);
    if (e == 0) e = Report(f, CallSlot(f.ops.SetAttributes, handle, kOwnerReadOnly), __LINE__);
  } else {
    CallSlot(f.ops.CloseFile, handle, true);
  }
  std::uint64_t size = 0;
  if (e == 0) meta.MarkWritten(ObjectAt(f, meta.GetImagePath(), &size));
  return e;
}

// Whether the image SaveOne wrote lies whole beside the file: the object
// written, of the whole image's length (a packed session's end gave it its
// data).
bool ImageWhole(HandlerFrame& f, CKelMetaData::CMetaDataFile& meta) {
  return WrittenImageAt(f, meta, meta.GetImagePath());
}

// The image takes the file's place: the old file goes and the image takes
// its name, two changes of the name space with no drive command between
// them, so that whatever flush comes records the old file or the new one
// whole.
DWORD Place(HandlerFrame& f, CKelMetaData::CMetaDataFile& meta) {
  if (const DWORD e = RemoveIfThere(f, meta.GetFileName())) return e;
  const std::string image = MetaDataImageName(meta.FileIndex());
  return Report(f, CallSlot(f.ops.Rename, kMetaDataFolder, image.c_str(), kMetaDataFolder,
                            meta.GetFileName().c_str()), __LINE__);
}

// The image SaveOne wrote takes the file's place, unless it has already.
// An image that is not whole is not put in place: the save fails and
// nothing is touched.
DWORD PutInPlace(HandlerFrame& f, CKelMetaData::CMetaDataFile& meta) {
  if (WrittenImageAt(f, meta, meta.GetPath())) return 0;
  if (ImageWhole(f, meta)) return Place(f, meta);
  KelTrace(0, 2, 0, "", u"SaveMetaDataFiles", __LINE__,
           u"the new image of %hs is not the one written whole: it is not put in place", meta.GetFileName().c_str());
  return ERROR_WRITE_FAULT;
}

}  // namespace

void PlaceStoreImages(HandlerFrame& f) {
  for (CKelMetaData::CMetaDataFile* meta : f.state.MetaData.GetDirtyFiles())
    if (!WrittenImageAt(f, *meta, meta->GetPath()) && ImageWhole(f, *meta)) Place(f, *meta);
}

DWORD SaveMetaDataFiles(HandlerFrame& f, bool full) {
  f.Phase(kPhaseMetaDataWrite);
  RoomWritten(f.itf);
  const std::vector<CKelMetaData::CMetaDataFile*> files = f.state.MetaData.GetDirtyFiles();
  if (!files.empty())
    if (const DWORD e = MakeMetaDataFolder(f.ops)) return e;
  for (CKelMetaData::CMetaDataFile* meta : files)
    if (const DWORD e = SaveOne(f, *meta)) return e;
  // The end of the packed session that holds the images puts them in place
  // once they have their data, before its flush records them (see
  // EndPackedSessionFully): one flush round records both.
  if (RuvoCtrlVolume::getPackedWriteMode())
    if (const DWORD e = EndPackedSession(f)) return e;
  f.Phase(kPhaseNameSpace);
  for (CKelMetaData::CMetaDataFile* meta : files)
    if (const DWORD e = PutInPlace(f, *meta)) return e;
  if (const DWORD e = Report(f, CallSlot(f.ops.Flush, full), __LINE__)) return e;
  // The flush has recorded the files put in place above: they leave the
  // changed set only now, so that a save whose flush failed is saved again.
  std::lock_guard<platform::CriticalSection> lk(f.state.MetaData.Lock());
  for (CKelMetaData::CMetaDataFile* meta : files) f.state.MetaData.ClearFileDirty(meta->FileIndex());
  return 0;
}

namespace {

// A save refused by the volume's write protection is told by the
// protection's own message: the trace stays below the host's Errors.
void LogSaveFailure(DWORD e) {
  const int level = e == ERROR_WRITE_PROTECT ? 2 : 4;
  KelTrace(0, level, 0, "", u"CKelInterface::OnSync", __LINE__, u"SaveMetaDataFiles failed: %u", e);
}

// What a save needs: the changed files of the metadata store (their names
// to *names), the packed session's waiting blocks and a flush.
std::uint64_t SaveNeedBlocks(HandlerFrame& f, std::uint64_t waiting, std::string* names) {
  const KelVolumeInformation& vi = f.itf.VolumeInformation();
  std::uint64_t need = waiting + SyncReserveBlocks(vi);
  for (CKelMetaData::CMetaDataFile* meta : f.state.MetaData.GetDirtyFiles()) {
    if (!names->empty()) *names += ", ";
    *names += meta->GetFileName();
  }
  return need;
}

// A save that failed for want of room (disc full, as its answer says) says
// so in an "Error" message: what it could not write, the blocks it needs
// and the blocks the volume has. A save that failed otherwise (a drive
// fault, a write-protected volume) blames no room, whatever the figures.
void TellSaveShortOfRoom(HandlerFrame& f, DWORD e, std::uint64_t waiting) {
  if (e == 0 || (e != ERROR_DISK_FULL && f.status != HResultFromWin32Code(ERROR_DISK_FULL))) return;
  // Figures that cannot be read are told so, never taken for none free.
  char free[80] = "an unknown number of blocks free (its figures could not be read)";
  if (RefreshVolumeInfo(f.itf) == 0)
    std::snprintf(free, sizeof free, "%llu free",
                  static_cast<unsigned long long>(f.itf.VolumeInformation().Info.FreeBlocks));
  std::string names;
  const std::uint64_t need = SaveNeedBlocks(f, waiting, &names);
  char text[700];
  std::snprintf(text, sizeof text,
                "Sync not done for want of room: the metadata store's files (%s), %llu blocks of packed files "
                "waiting and the volume's metadata could not be written; they need up to %llu blocks, the "
                "volume has %s",
                names.empty() ? "none changed" : names.c_str(), static_cast<unsigned long long>(waiting),
                static_cast<unsigned long long>(need), free);
  SendDebugStringA(1, text);
}

// `saved`: what was answered since the last KelSync is on the disc.
void SendSync(HandlerFrame& f, const KelSyncRecord& record, bool saved = true) {
  // A drive fault after the flush (the cartridge memory's write) protects
  // the volume though everything is saved: the answer says it.
  f.TellFaultProtectionSetHere();
  // What was saved is named with no answer, whatever the volume takes from
  // now on.
  if (saved) {
    f.state.AnsweredSinceSync.clear();
    f.state.NamedLost.clear();
  }
  CServiceSyncResponse answer(f.seq, &record);
  f.Send(answer);
}

}  // namespace

bool SomethingToSave(HandlerFrame& f) {
  // The store's changed files count as something to save too: the end of a
  // packed session flushes the volume (its Dirty reads 0 again) while the
  // generations and versions of the files it held are still unsaved.
  return f.itf.VolumeInformation().Info.Dirty || !f.state.MetaData.GetDirtyFiles().empty();
}

namespace {

// A step of the save; its failure answers disc full when the cartridge is.
bool Saved(HandlerFrame& f, DWORD e) {
  if (f.FailedWin32(e)) {
    f.AnswerFailedWrite();
    return false;
  }
  return true;
}

// The end of the packed session a Sync answers first: true when it went
// well; one that failed for want of room says so. An end that only left
// files unrecorded (*unrecorded, when given) is answered by the Sync's own
// save.
bool SessionReported(HandlerFrame& f, SessionEnd* unrecorded = nullptr) {
  const std::uint64_t waiting = PackedBlocksWaiting(f.itf);
  const DWORD e = ReportPackedSession(f, false, unrecorded);
  if (Saved(f, e)) return true;
  TellSaveShortOfRoom(f, e, waiting);
  return false;
}

// "SyncTime" and "SyncFinalisation": refresh, save when dirty, refresh.
bool SaveWhenDirty(HandlerFrame& f, bool full, KelSyncRecord* record) {
  f.Phase(kPhaseQuery);
  if (f.FailedEngine(RefreshVolumeInfo(f.itf))) return false;
  record->BlockNumber = WritePosition(f.itf.VolumeInformation());
  if (SomethingToSave(f)) {
    // A volume that takes no change writes nothing: the Sync is refused
    // before the save reads or writes anything.
    if (!f.DoorOpen(kHrWriteProtected)) return false;
    const std::uint64_t waiting = PackedBlocksWaiting(f.itf);
    const DWORD e = SaveMetaDataFiles(f, full);
    if (!Saved(f, e)) {
      TellSaveShortOfRoom(f, e, waiting);
      return false;
    }
    f.Phase(kPhaseNameSpace);
    if (f.FailedEngine(RefreshVolumeInfo(f.itf))) return false;
  }
  // Once the writes passed the place where the writer puts no new data on
  // the disc, the volume goes on to the next disc with this Sync (what it
  // saved is saved whatever the move meets).
  MoveOnWhenSpent(f, false);
  record->Dirty = f.itf.VolumeInformation().Info.Dirty;
  record->NextWritableBlock = WritePosition(f.itf.VolumeInformation());
  return true;
}

// A rewritable disc is not finalised: the request says so, answers
// 0x80070032 and changes nothing. True when refused.
bool FinalisationRefusedForTheMedium(HandlerFrame& f) {
  MDCFS_MOUNT_INFORMATION mi{};
  f.Phase(kPhaseQuery);
  if (CallSlot(f.ops.Fsctl, kFsctlGetVolumeMountInformation, &mi) != 0 || !medium::is_rewritable(mi.MediumType))
    return false;
  char text[160];
  std::snprintf(text, sizeof text,
                "SyncFinalisation is refused: a rewritable disc (medium type %02Xh) is not finalised; nothing was "
                "changed.",
                static_cast<unsigned>(mi.MediumType));
  f.itf.SetDriveCommandSequence(f.seq);
  SendDebugStringA(1, text);
  f.Fail(ERROR_NOT_SUPPORTED);
  return true;
}

void SyncFinalisation(HandlerFrame& f, const char* medium_cookie) {
  KelSyncRecord record{};
  // Finalising writes the medium: a volume after a drive fault, damaged or
  // at a rollback point refuses it before anything is ended, saved or
  // finalised, and so does a rewritable disc.
  if (!f.MountOnDemand() || !f.DoorOpen(kHrWriteProtected, HandlerFrame::MediumRequest::Finalisation) ||
      FinalisationRefusedForTheMedium(f) || !SessionReported(f) ||
      !SaveWhenDirty(f, true, &record))
    return;
  if (f.FailedHr(MapDriveSdkResult(HandOverToDriveSdk(f.seq, kDriveSdkFinalisation)))) return;
  const std::u16string path = platform::utf8_to_utf16(medium_cookie ? medium_cookie : "");
  if (f.FailedHr(MapDriveSdkResult(KelDriveSDK_DoFinalize(path.c_str())))) return;
  SendSync(f, record);
}

// A volume that takes no change is written by no Sync: one with a packed
// session open or anything answered to save is refused at the door,
// before the session's end. True when refused.
bool SyncRefusedAtTheDoor(HandlerFrame& f) {
  if (!f.HeldFromChange()) return false;
  const UserDataWriter& w = CurrentUserDataWriter();
  const bool session = w.SessionOpen && w.SessionOpen();
  f.Phase(kPhaseQuery);
  if (!session && RefreshVolumeInfo(f.itf) == 0 && !SomethingToSave(f)) return false;
  ReportEarlierEnds(f);
  return !f.DoorOpen(kHrWriteProtected);
}

void SyncTime(HandlerFrame& f) {
  if (!f.MountedOrAgain() || SyncRefusedAtTheDoor(f)) return;
  // A failed Sync made no object a later flush writes: the store file it
  // wrote anew is written anew again by the Sync that succeeds.
  f.Phase(kPhaseQuery);
  const bool counted = RefreshVolumeInfo(f.itf) == 0;
  const std::uint32_t objects_before = f.itf.VolumeInformation().Info.LastFileIndex;
  const std::uint64_t position_before = WritePosition(f.itf.VolumeInformation());
  const bool measure_wanted = f.state.Room.SettleWanted;
  // An end the idle timer runs is waited for; its failure is answered.
  KelSyncRecord record{};
  SessionEnd unrecorded;
  const bool saved = SessionReported(f, &unrecorded) && SaveWhenDirty(f, false, &record);
  TellUnrecorded(f, unrecorded, saved);
  if (saved) SendSync(f, record);
  if (f.status < 0 && counted) GiveSyncRoomBack(f, position_before, objects_before);
  // The position read last stands for the one the Sync began at when the
  // drive could not be asked: a block written since moves it, and the
  // measure is then taken as after any write.
  KeepRoomOfSyncCut(f, position_before, measure_wanted);
}

// A volume that takes no change saves nothing: with nothing to save the
// Sync answers as one that wrote, else it is refused before the save.
bool SaveHeld(HandlerFrame& f) { return f.HeldFromChange() && (!SomethingToSave(f) || !f.DoorOpen(kHrWriteProtected)); }

void SyncMount(HandlerFrame& f) {
  if (f.itf.Mounted() && SyncRefusedAtTheDoor(f)) return;
  SessionEnd unrecorded;
  const bool saved = SessionReported(f, &unrecorded) && (SaveHeld(f) ? f.status >= 0
                                                                     : Saved(f, SaveMetaDataFiles(f, true)));
  TellUnrecorded(f, unrecorded, saved);
  if (!saved) return;
  f.Phase(kPhaseQuery);
  if (f.FailedEngine(RefreshVolumeInfo(f.itf))) return;
  KelSyncRecord record{};
  record.Dirty = f.itf.VolumeInformation().Info.Dirty;
  record.NextWritableBlock = WritePosition(f.itf.VolumeInformation());
  SendSync(f, record);
}

// Failures of the save are only logged: the host gets "KelSync" with what
// was reached, and each file answered since the last KelSync that the
// save did not write named. Archived files that a packed session lost are
// no such failure: the save still runs, and the host is answered the loss.
void SyncPreDeallocate(HandlerFrame& f) {
  if (!f.MountedOrAgain()) return;
  KelSyncRecord record{};
  // A volume that takes no change writes nothing: its packed session is
  // not ended.
  const bool held = f.HeldFromChange();
  if (held) ReportEarlierEnds(f);
  const DWORD lost = held ? 0 : ReportPackedSession(f);
  f.itf.SetUnmounting(true);
  f.Phase(kPhaseQuery);
  DWORD unsaved = ERROR_IO_DEVICE;  // the figures could not be read: nothing was saved
  if (RefreshVolumeInfo(f.itf) == 0) {
    const KelVolumeInformation& vi = f.itf.VolumeInformation();
    record.BlockNumber = WritePosition(vi);
    record.Dirty = vi.Info.Dirty;
    unsaved = 0;
    if (SomethingToSave(f) && f.HeldFromChange()) {
      LogSaveFailure(ERROR_WRITE_PROTECT);  // nothing is written on a volume that takes no change
      unsaved = ERROR_WRITE_PROTECT;
    } else if (SomethingToSave(f)) {
      const std::uint64_t waiting = PackedBlocksWaiting(f.itf);
      if (const DWORD e = SaveMetaDataFiles(f, true)) {
        LogSaveFailure(e);
        TellSaveShortOfRoom(f, e, waiting);
        unsaved = e;
      } else {
        f.Phase(kPhaseNameSpace);
        if (RefreshVolumeInfo(f.itf) == 0) {
          record.Dirty = vi.Info.Dirty;
          record.NextWritableBlock = WritePosition(vi);
        }
      }
    }
  }
  if (f.FailedWin32(lost)) return;
  if (unsaved) SettleFailedSave(f, unsaved);
  SendSync(f, record, unsaved == 0);
}

void SyncInternal(HandlerFrame& f) {
  if (!f.MountOnDemand()) return;
  f.Phase(kPhaseQuery);
  if (f.FailedEngine(RefreshVolumeInfo(f.itf))) return;
  SendVolume(f);
}

}  // namespace

HRESULT OnSync(CKelInterface& itf, std::uint64_t seq, const char* medium_cookie, std::string reason) {
  HandlerFrame f(itf, seq);
  f.NoteProtectionAtStart();
  if (reason == "SyncFinalisation") SyncFinalisation(f, medium_cookie);
  else if (reason == "SyncTime") SyncTime(f);
  else if (reason == "SyncMount") SyncMount(f);
  else if (reason == "SyncPreDeallocate") SyncPreDeallocate(f);
  else if (reason == "SyncInternal") SyncInternal(f);
  else f.Fail(kHrInternalError);
  // A Sync that failed wrote none of what was answered since the last
  // KelSync for certain: each file of it is named.
  if (f.status < 0 && reason != "SyncInternal") SettleFailedSave(f, Win32CodeOfHr(f.status));
  return f.Finish();
}

// ---------------------------------------------------------------- Format

namespace {

// *began: the old volume was let go (its session ended, the volume
// unmounted or emptied).
bool FormatSteps(HandlerFrame& f, const char* volume_id, std::uint32_t replica, bool* began) {
  // A volume identifier must fit the metadata header's 32 bytes with its
  // terminator; checked before anything is unmounted or emptied.
  if (std::strlen(volume_id) >= sizeof f.itf.VolumeInformation().QuorvelVolumeID)
    return f.Fail(ERROR_INVALID_PARAMETER);
  // A volume mounted after a drive fault, damaged or at a rollback point is
  // refused like any change, before anything is let go.
  if (!f.DoorOpen(kHrWriteProtected, HandlerFrame::MediumRequest::Format)) return false;
  *began = true;
  // A packed session holds handles of the volume about to be emptied: it
  // ends on the old volume first.
  if (f.FailedWin32(EndPackedSession(f))) return false;
  // Files an earlier end lost were files of the volume about to be emptied.
  const UserDataWriter& w = CurrentUserDataWriter();
  if (w.TakeUnreported) w.TakeUnreported();
  if (f.itf.Mounted()) {
    f.Phase(kPhaseUnmount);
    if (f.FailedEngine(CallSlot(f.ops.Unmount, true))) return false;
  }
  f.itf.SetMounted(false);
  f.Phase(kPhaseNameSpace);
  if (f.FailedEngine(CallSlot(f.ops.Format, true, getConfigBinary("Parity Mode", true)))) return false;
  // The files answered on the old volume went with it, as the host asked.
  f.state.AnsweredSinceSync.clear();
  f.state.NamedLost.clear();
  ForgetRoom(f.itf);
  f.Phase(kPhaseMount);
  if (f.FailedEngine(CallSlot(f.ops.MountDefault))) return false;
  // Mounted from here on: a later step that fails stops the loop, whose
  // end then unmounts the new volume.
  f.itf.SetMounted(true);
  f.state.RollbackMounted = false;
  f.MountJudged();
  if (!f.itf.Mounted()) return false;
  f.Phase(kPhaseNameSpace);
  if (f.FailedEngine(CallSlot(f.ops.CreateDirectory, "/", kMetaDataFolder + 1, true))) return false;
  if (f.FailedWin32(f.state.MetaData.FormatIdentity(volume_id, replica, ConfiguredObjectsPerFile())))
    return false;
  if (f.FailedWin32(SaveMetaDataFiles(f, true))) return false;
  f.Phase(kPhaseNameSpace);
  if (f.FailedEngine(RefreshVolumeInfo(f.itf))) return false;
  KelVolumeInformation& vi = f.itf.VolumeInformation();
  vi.QuorvelReplica = replica;
  std::memset(vi.QuorvelVolumeID, 0, sizeof vi.QuorvelVolumeID);
  std::memcpy(vi.QuorvelVolumeID, volume_id, std::strlen(volume_id));
  SendVolume(f);
  f.itf.SetMounted(true);
  return true;
}

}  // namespace

HRESULT OnFormat(CKelInterface& itf, std::uint64_t seq, const char* volume_id, std::uint32_t replica) {
  HandlerFrame f(itf, seq);
  bool began = false;
  FormatSteps(f, volume_id ? volume_id : "", replica, &began);
  const HRESULT hr = f.Finish();
  // A Format that failed once it let the old volume go ends the loop before
  // the next request; one refused before it began leaves the volume and
  // the engine as they were.
  if (hr < 0 && began) itf.SetStop();
  return hr;
}

namespace {

// The unmount's save failed: the changes answered since the last Sync
// that wrote them are not on the disc. A save short of room says so as a
// Sync's does; any other failure (a drive fault, a stopped host service, a
// write-protected volume) says what was not written.
void TellUnmountNotSaved(HandlerFrame& f, DWORD e, std::uint64_t waiting) {
  LogSaveFailure(e);
  if (e == ERROR_DISK_FULL) {
    TellSaveShortOfRoom(f, e, waiting);
    return;
  }
  // A save refused by a write protection says why first.
  f.TellProtectionNow();
  std::string names;
  SaveNeedBlocks(f, waiting, &names);
  char text[600];
  std::snprintf(text, sizeof text,
                "Unmount could not write the changes answered since the last Sync (error %u): the files of "
                "the metadata store (%s) and the metadata of the volume were not written.",
                static_cast<unsigned>(AnsweredWin32Code(e)), names.empty() ? "none changed" : names.c_str());
  f.itf.SetDriveCommandSequence(f.seq);
  SendDebugStringA(1, text);
}

// A volume whose integrity an earlier engine left open (it ended before
// its last flush, or its Sync found no room for the metadata) is closed by
// a flush before the unmount while it takes writes: the unmount flushes
// only a volume this engine changed.
void CloseIntegrityLeftOpen(HandlerFrame& f) {
  constexpr std::uint8_t kIntegrityOpen = 0x10;
  RuvoCtrlVolume volume(u"");
  MDCFS_MOUNT_INFORMATION mi{};
  f.Phase(kPhaseQuery);
  if (volume.getVolumeMountInformation(mi) != 0 || !(mi.VolumeStatus & kIntegrityOpen) ||
      mi.WriteProtectReasonFlags != 0)
    return;
  f.Phase(kPhaseNameSpace);
  Report(f, CallSlot(f.ops.Flush, true), __LINE__);
}

// What was answered is saved as a Sync saves it before the volume goes:
// the generations and versions of the store's changed files and the name
// space with them (a file dropped by a failed archive is gone from it). A
// refresh that fails keeps the figures read last: what they and the store
// hold unsaved is saved all the same, and a save that fails is answered,
// never taken for nothing to save. The refresh only asks whether anything
// is left to save: its failure is answered by the save's, when one is
// needed and fails too. A save that failed may leave the packed session it
// opened for the store's files: the engine's last end closes it before the
// volume goes, so that it leaves the privileged mode and its open list.
// 0 or the save's failure (a volume that takes no change is not written).
DWORD SaveBeforeUnmount(HandlerFrame& f) {
  f.Phase(kPhaseQuery);
  int refreshed = 0;
  {
    QuietTransferFailures quiet;
    refreshed = RefreshVolumeInfo(f.itf);
  }
  if (refreshed) Report(f, refreshed, __LINE__);
  if (!SomethingToSave(f)) return 0;
  const std::uint64_t waiting = PackedBlocksWaiting(f.itf);
  // A volume that takes no change is not written: the save is not tried.
  if (f.HeldFromChange()) {
    TellUnmountNotSaved(f, ERROR_WRITE_PROTECT, waiting);
    return ERROR_WRITE_PROTECT;
  }
  const DWORD saved = SaveMetaDataFiles(f, true);
  if (saved == 0) return 0;
  TellUnmountNotSaved(f, saved, waiting);
  EndPackedSessionFully(f, true);
  return saved;
}

}  // namespace

bool SaveBeforeLeaving(HandlerFrame& f) {
  if (f.state.RollbackMounted) return true;
  // A mount a cut move let go holds answered files: it is mounted again to
  // save them.
  if (f.state.MountLetGo && !f.state.AnsweredSinceSync.empty() && !f.MountedOrAgain()) {
    SettleFailedSave(f, Win32CodeOfHr(f.status));
    return false;
  }
  if (!f.itf.Mounted()) return true;
  // Nothing is written on a volume that takes no change: what was answered
  // is lost with the state, and named so.
  if (f.HeldFromChange()) {
    ReportEarlierEnds(f);
    TellAnsweredLostHere(f);
    return true;
  }
  if (f.FailedWin32(ReportPackedSession(f))) {
    SettleFailedSave(f, Win32CodeOfHr(f.status));
    return false;
  }
  f.Phase(kPhaseQuery);
  if (f.FailedEngine(RefreshVolumeInfo(f.itf))) {
    SettleFailedSave(f, Win32CodeOfHr(f.status));
    return false;
  }
  if (!SomethingToSave(f)) return true;
  // The session's end may have held the volume.
  if (f.HeldFromChange()) {
    TellAnsweredLostHere(f);
    return true;
  }
  const std::uint64_t waiting = PackedBlocksWaiting(f.itf);
  const DWORD e = SaveMetaDataFiles(f, true);
  if (Saved(f, e)) {
    f.state.AnsweredSinceSync.clear();  // saved, as by a Sync
    return true;
  }
  TellSaveShortOfRoom(f, e, waiting);
  SettleFailedSave(f, e);
  return false;
}

HRESULT EndPackedSessionBeforeUnmount(CKelInterface& itf, std::uint64_t seq) {
  HandlerFrame f(itf, seq);
  // The engine's end: a file that cannot be written now is lost, and named.
  const DWORD lost = ReportPackedSession(f, true);
  DWORD saved = 0;
  f.Phase(kPhaseQuery);
  if (!f.MountedOrAgain() && f.status < 0) {
    // A cut move let the volume go and it could not be mounted again: what
    // was answered since the last Sync is not saved (the mount's Win32 code).
    saved = Win32CodeOfHr(f.status);
    TellUnmountNotSaved(f, saved, 0);
  } else if (itf.Mounted()) {
    saved = SaveBeforeUnmount(f);
  }
  if (itf.Mounted() && !lost && !saved) CloseIntegrityLeftOpen(f);
  // The engine ends: a file answered since the last KelSync that a save it
  // did not record with its generation and version is lost to the host,
  // and so is one a volume that takes no change could not save; each is
  // named unless an earlier answer named it.
  if (saved) TellAnsweredLost(f);
  return f.AsAnswered(HResultFromWin32Code(lost ? lost : saved));
}

}  // namespace kel

// "Archive": the host's file comes fragment by fragment through the
// fragment buffer and goes to the volume through the user-data writer; a
// file already on the volume is compared instead.
#include "handler_frame.h"

#include "kel/debug.h"
#include "kel/kel_trace.h"
#include "kel/volctrl.h"
#include "kel/writer_port.h"
#include "platform/codepage.h"
#include "platform/win32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace kel {

namespace {

constexpr HRESULT kHrDataDiffers = HResultFromWin32Code(ERROR_INVALID_DATA);
constexpr std::uint32_t kArchivePortDisposition = 1;
constexpr std::uint32_t kArchiveAttributes = 0x80;
constexpr std::uint64_t kNewFile = UINT64_MAX;

struct ArchiveRequest {
  const char* name;
  std::uint32_t generation, version;
  std::uint64_t creation_time, modification_time;
  bool packed;
};

// Where a packed file written by this request lies while it waits in the
// session: the session's buffer goes to the volume from the packed base
// block on, the file from `start` on, its data pieces at their offsets.
struct PackedPlace {
  bool written = false;   // the request wrote a new file under the host's name
  bool placed = false;    // an update's new copy took the old file's place
  bool waiting = false;
  // The file lies on the disc now under the host's name: an update's copy
  // took the place, or a new file's close flushed it (it waits in no
  // session). A failed answer could not take it back from a volume that
  // turns read-only, and a new engine would show it whole.
  bool OnDisc() const { return placed || (written && !waiting); }
  // The file's record, all its extents, read once it lay on the disc under
  // the host's name (an update's new copy before it took the old file's
  // place, a new file before the volume goes on to the next disc): the
  // answer once a later query of it fails.
  std::vector<std::uint8_t> copy;
  std::uint64_t start = 0;
  std::vector<PackedPiece> pieces;
};

// Records a writer failure as the status: its last Win32 error (a failure
// that names none still fails, as ERROR_INTERNAL_ERROR).
void RecordWriterFailure(HandlerFrame& f, const WriterFile& file) { f.Fail(file.LastWin32Error()); }

// Compares the host's data with the file on the volume, buffer by buffer;
// the host's data must also end where the stored file ends (stored_size).
// The packed session ends first: a packed file's data is on the volume only
// once its session ended.
void CompareWithVolume(HandlerFrame& f, const char* name, FragmentExchange& x, std::uint64_t stored_size) {
  if (f.FailedWin32(EndPackedSession(f))) return;
  std::unique_ptr<std::uint8_t[]> compare(
      new (std::nothrow) std::uint8_t[std::max<std::uint32_t>(x.record.IOSize, 1)]);
  if (!compare) {
    f.Phase(kPhaseReadData);
    f.Fail(kHrOutOfMemory);
    return;
  }
  void* handle = nullptr;
  const int opened = CallSlot(f.ops.OpenFile, name, 1, &handle);
  f.Phase(kPhaseReadData);
  if (f.FailedEngine(opened)) return;
  std::uint64_t offset = 0;
  while (x.record.ErrorCode == 0 && x.record.BytesTransferred != 0) {
    int done = 0;
    if (f.FailedEngine(CallSlot(f.ops.ReadData, handle, compare.get(), offset, x.record.IOSize, &done)))
      break;
    if (done < 0 || static_cast<std::uint32_t>(done) > x.record.IOSize) {
      f.Fail(ERROR_READ_FAULT);
      break;
    }
    const auto read = static_cast<std::uint32_t>(done);
    if (read != x.record.BytesTransferred || std::memcmp(compare.get(), x.buffer.get(), read) != 0) {
      f.Fail(kHrDataDiffers);
      break;
    }
    offset += read;
    if (f.FailedWin32(WaitForWriteCallback(f.itf, f.seq, x))) break;
  }
  // A host file that is a shorter prefix of the stored one differs too.
  if (f.status >= 0 && x.record.ErrorCode == 0 && offset != stored_size) f.Fail(kHrDataDiffers);
  const int closed = CallSlot(f.ops.CloseFile, handle, false);
  // A close that fails answers the request when nothing failed before it.
  if (f.status >= 0) f.FailedEngine(closed);
}

// Writes the buffer's BytesTransferred bytes; a write that takes nothing
// ends the file with 29 instead of trying for ever.
bool WriteBuffer(HandlerFrame& f, WriterFile& file, const FragmentExchange& x) {
  std::uint32_t done = 0;
  while (done < x.record.BytesTransferred) {
    std::uint32_t written = 0;
    const std::uint32_t left = x.record.BytesTransferred - done;
    if (file.Write(x.buffer.get() + done, left, &written) != 0) {
      RecordWriterFailure(f, file);
      return false;
    }
    if (written == 0 || written > left) return f.Fail(ERROR_WRITE_FAULT);
    done += written;
  }
  return true;
}

// Takes the host's data through the writer file until the host ends it,
// then flushes, counts the packed blocks and sets the file times. The file
// was sized to the size the host announced; the bytes the host sends must
// make exactly that size, else no byte of it is the host's file.
void TakeData(HandlerFrame& f, WriterFile& file, FragmentExchange& x, const ArchiveRequest& a,
              PackedPlace* place) {
  f.Phase(kPhaseWriteData);
  const std::uint64_t announced = x.record.FragmentFileSize;
  std::uint64_t taken = 0;
  while (x.record.ErrorCode == 0 && x.record.BytesTransferred != 0) {
    if (x.record.BytesTransferred > announced - taken) {
      f.Fail(kHrDataDiffers);
      return;
    }
    if (!WriteBuffer(f, file, x)) return;
    taken += x.record.BytesTransferred;
    if (f.FailedWin32(WaitForWriteCallback(f.itf, f.seq, x))) return;
  }
  if (x.record.ErrorCode == 0 && taken != announced) {
    f.Fail(kHrDataDiffers);
    return;
  }
  if (file.Flush() != 0) {
    RecordWriterFailure(f, file);
    return;
  }
  // A packed file lies where the writer put it in its session: its start
  // from the session's first block (where its place was told, when the
  // writer cannot tell), its pieces from its own start.
  if (a.packed) {
    std::uint64_t blocks = 0;
    place->start = x.record.BlockNumber;
    if (file.PackedStart(&blocks) == 0) place->start = f.itf.PackedBaseBlock() + blocks;
    if (place->start != x.record.BlockNumber)
      KelTrace(0, 2, 0, "", u"CKelInterface::OnArchive", __LINE__, u"packed file placed at %llu, told %llu",
               static_cast<unsigned long long>(place->start), static_cast<unsigned long long>(x.record.BlockNumber));
    if (file.PackedPieces(&place->pieces) != 0) place->pieces.clear();
  }
  if (f.status >= 0 && file.SetFileTime(a.creation_time, a.modification_time, a.modification_time) != 0)
    RecordWriterFailure(f, file);
}

// The file (its object id; -1 none) leaves the packed session before the
// session ends: its Archive failed, so no end keeps it waiting, writes it
// or names it lost.
void AbandonAndEndSession(HandlerFrame& f, std::int64_t id) {
  const UserDataWriter& w = CurrentUserDataWriter();
  if (id >= 0 && w.Abandon) w.Abandon(id);
  EndPackedSession(f);
}

// A file the host's data did not all reach is not left behind under its
// name: sized to the host's size, its missing part would be handed over as
// nothing (a short Restore answered "KelSuccess") and compared as a
// difference. With `in_session` (a packed file the writer took, or one a
// failed session refused) the packed session ends first, so the writer
// never flushes into a removed file; the session's end recorded the file
// on the volume, so its removal is recorded at once too, else an engine
// that stops before the next Sync finds it again, empty. A file the writer
// refused to size for want of room never joined the session: nothing of it
// is on the disc, the session goes on, and its removal waits for the next
// Sync with the other changes.
// A file that cannot be removed (the volume took no more changes) holds
// nothing of the host's all the same: it is never listed, and its Restore
// answers that it is not there.
// Whether the place holds the object: what is not proven to be it is left
// alone.
bool HoldsObject(HandlerFrame& f, const std::string& path, std::uint64_t object) {
  KELFS_OBJECT_INFO info;
  std::memset(&info, 0, sizeof info);
  return CallSlot(f.ops.GetPathInfo, path.c_str(), 0u, &info) == 0 && info.ObjectID == object;
}

void DropUnfinishedFile(HandlerFrame& f, const std::string& folder, const std::string& leaf, bool in_session) {
  f.Phase(kPhaseNameSpace);
  const std::string path = (folder == "/" ? folder : folder + "/") + leaf;
  KELFS_OBJECT_INFO info;
  std::memset(&info, 0, sizeof info);
  const bool found = CallSlot(f.ops.GetPathInfo, path.c_str(), 0u, &info) == 0;
  // The order: the file leaves the session, the session ends, and its end
  // removes the file where it stands. The request removes it itself only
  // where it is still there: an end that kept the session (a failed flush)
  // left it, and a file the writer refused never joined one. A place the
  // volume could not be asked about is removed all the same.
  if (in_session) AbandonAndEndSession(f, found ? static_cast<std::int64_t>(info.ObjectID) : -1);
  if (found && !HoldsObject(f, path, info.ObjectID)) return;
  int err = CallSlot(f.ops.DeleteFile, folder.c_str(), leaf.c_str());
  if (err == 0 && in_session) err = CallSlot(f.ops.Flush, false);
  if (err != 0) ReportEngineErrorThrough(&f.ops, err, __FILE__, __LINE__);
  if (found && HoldsObject(f, path, info.ObjectID))
    f.state.Unfinished[static_cast<std::int64_t>(info.ObjectID)] = path;
}

// The record of the file at `path`, with all its extents (the session that
// held it ended), as the answer names it once it is under `leaf`. The
// status takes a failure when `answer_failure`.
bool ReadRecordOf(HandlerFrame& f, const std::string& path, const std::string& leaf, std::vector<std::uint8_t>* record,
                  bool answer_failure = true) {
  const auto failed = [&](int r) { return answer_failure ? f.FailedEngine(r) : r != 0; };
  KELFS_OBJECT_INFO info;
  std::memset(&info, 0, sizeof info);
  if (failed(CallSlot(f.ops.GetPathInfo, path.c_str(), 1u, &info))) return false;
  const std::uint32_t n = info.SpaceEntries.Count;
  record->assign(std::max(KelObjectInfoSize(n), sizeof(KELFS_OBJECT_INFO) + 24 * std::size_t{n}), 0);
  auto* full = reinterpret_cast<KELFS_OBJECT_INFO*>(record->data());
  if (n <= 1) std::memcpy(full, &info, sizeof info);
  else if (failed(CallSlot(f.ops.GetPathInfo, path.c_str(), n, full))) return false;
  std::memset(full->ObjectName, 0, sizeof full->ObjectName);
  std::memcpy(full->ObjectName, leaf.data(), std::min(leaf.size(), sizeof full->ObjectName - 1));
  return true;
}

// The record of an update's new copy, as the answer names it once it is
// under `leaf`.
bool ReadCopyRecord(HandlerFrame& f, const std::string& leaf, std::vector<std::uint8_t>* record) {
  return ReadRecordOf(f, std::string(kMetaDataFolder) + "/" + kUpdateLeaf, leaf, record);
}

// The new copy of an updated file is whole in the metadata folder: it takes
// the old copy's place. The packed session ends first, so that neither copy
// waits in it while it moves; an end that failed keeps the old copy. The
// old copy goes only then.
bool TakeThePlace(HandlerFrame& f, const std::string& folder, const std::string& leaf, PackedPlace* place) {
  f.Phase(kPhaseNameSpace);
  if (f.FailedWin32(EndPackedSession(f)) || !ReadCopyRecord(f, leaf, &place->copy)) {
    DropUnfinishedFile(f, kMetaDataFolder, kUpdateLeaf, false);
    return false;
  }
  f.Phase(kPhaseNameSpace);
  if (f.FailedEngineStep(kHrCannotReplace, CallSlot(f.ops.DeleteFile, folder.c_str(), leaf.c_str()))) {
    DropUnfinishedFile(f, kMetaDataFolder, kUpdateLeaf, false);
    return false;
  }
  if (f.FailedEngine(CallSlot(f.ops.Rename, kMetaDataFolder, kUpdateLeaf, folder.c_str(), leaf.c_str())))
    return false;
  return true;
}

// The place of an update's new copy, in the metadata folder, made ready: a
// copy left there by an engine that ended mid-update goes first. 0, or the
// Win32 code of the failure met (logged where it was met).
DWORD PrepareUpdateCopy(HandlerFrame& f) {
  if (const DWORD e = MakeMetaDataFolder(f.ops)) return e;
  const std::string copy = std::string(kMetaDataFolder) + "/" + kUpdateLeaf;
  if (CallSlot(f.ops.GetPathInfo, copy.c_str(), 0u, nullptr) != 0) return 0;
  const int left = CallSlot(f.ops.DeleteFile, kMetaDataFolder, kUpdateLeaf);
  return ReportEngineErrorThrough(&f.ops, left, __FILE__, __LINE__);
}

// Whether the name's earlier copy, the object `earlier` the name held
// before the request (-1: none), waits in the packed session: a Sync failed
// to write it and kept it for the next Sync. The request's own file is no
// earlier copy, whatever a failed end kept of it.
bool EarlierCopyWaits(const std::string& name, std::int64_t earlier) {
  const UserDataWriter& w = CurrentUserDataWriter();
  if (earlier < 0 || !w.Waiting) return false;
  const std::vector<SessionFile> waiting = w.Waiting();
  return std::any_of(waiting.begin(), waiting.end(),
                     [&](const SessionFile& k) { return k.Path == name && k.ObjectId == earlier; });
}

// An Archive that failed over a name whose earlier copy waits in the packed
// session says so: the earlier copy stays and the next Sync writes it.
void TellWhenEarlierCopyWaits(HandlerFrame& f, const std::string& name, std::int64_t earlier) {
  if (f.status >= 0 || !EarlierCopyWaits(name, earlier)) return;
  char text[600];
  std::snprintf(text, sizeof text,
                "Archive of %s not done: its earlier copy waits in the packed session, which a failed Sync kept "
                "open, to be written by the next Sync; no new copy of it is taken until then. The earlier copy "
                "stays; Sync, then archive the file again.",
                name.c_str());
  SendDebugStringA(1, text);
}

// Lets the writer's file go: one that failed is dropped without close, and
// whether the earlier copy of its name (`earlier`) waits in the packed
// session is asked while it still holds the writer's gate, so that no timer
// ends the session meanwhile. The gate opens.
void ReleaseWriterFile(HandlerFrame& f, const ArchiveRequest& a, std::unique_ptr<WriterFile>& file,
                       std::int64_t earlier) {
  if (a.packed) TellWhenEarlierCopyWaits(f, a.name, earlier);
  file.reset();
}

// Makes the file leaf in the folder `in` through the CreateFile slot and
// opens it in the writer; *handle gets the slot's handle. On failure the
// status says why, the slot's file goes again, and null is answered.
std::unique_ptr<WriterFile> CreateTarget(HandlerFrame& f, const std::string& in, const std::string& leaf,
                                         void** handle) {
  char stored[260] = {};
  if (f.FailedEngineStep(kHrCannotReplace,
                         CallSlot(f.ops.CreateFile, in.c_str(), leaf.c_str(), sizeof stored, stored, handle)))
    return nullptr;
  stored[sizeof stored - 1] = '\0';
  std::unique_ptr<WriterFile> file;
  std::uint32_t met = ERROR_INTERNAL_ERROR;  // no writer to open the file
  const UserDataWriter& w = CurrentUserDataWriter();
  if (!w.Open || w.Open(platform::utf8_to_utf16(stored), kWriterAccessWrite, kArchivePortDisposition,
                        kArchiveAttributes, &file, &met) != 0 || !file) {
    // A packed session the failed open leaves is ended by the writer's idle
    // timer unless another file comes: its end's flush is counted now.
    if (w.SessionOpen && w.SessionOpen()) ChargeRoom(f.itf, FlushBlocks(f.itf.VolumeInformation()));
    f.FailStep(kHrCannotReplace, met);
    CallSlot(f.ops.CloseFile, *handle, true);
    // The new file holds nothing of the host's. Whether the cartridge is
    // full is asked before it goes: on a rewritable disc its removal gives
    // blocks back.
    f.AnswerFailedWrite();
    DropUnfinishedFile(f, in, leaf, false);
    return nullptr;
  }
  return file;
}

// Writes the host's data through the writer into a new file. A file of
// that name on the volume (an update) is kept, under its name and with its
// generation and version, until the new copy is whole: the new copy is
// written in the metadata folder (kUpdateLeaf) and takes its place at the
// end; a copy that fails or is stopped is dropped and the old one stays.
void WriteAnew(HandlerFrame& f, FragmentExchange& x, const ArchiveRequest& a, PackedPlace* place) {
  f.Phase(kPhaseNameSpace);
  const auto [folder, name_leaf] = SplitPath(a.name);
  KELFS_OBJECT_INFO old;
  std::memset(&old, 0, sizeof old);
  const bool update = CallSlot(f.ops.GetPathInfo, a.name, 0u, &old) == 0;
  // A folder is not replaced by a file.
  if (update && old.Type == kObjectTypeFolder) {
    f.Fail(kHrCannotReplace);
    return;
  }
  const std::string in = update ? std::string(kMetaDataFolder) : folder;
  const std::string leaf = update ? std::string(kUpdateLeaf) : name_leaf;
  const std::int64_t earlier = update ? static_cast<std::int64_t>(old.ObjectID) : -1;
  // No new copy is taken over one that waits in the packed session: the
  // next Sync writes that one first.
  if (a.packed && EarlierCopyWaits(a.name, earlier)) {
    f.Fail(static_cast<DWORD>(ERROR_OPEN_FAILED));
    TellWhenEarlierCopyWaits(f, a.name, earlier);
    return;
  }
  if (const DWORD met = update ? PrepareUpdateCopy(f) : 0) {
    f.FailStep(kHrCannotReplace, met);
    return;
  }
  void* handle = nullptr;
  std::unique_ptr<WriterFile> file = CreateTarget(f, in, leaf, &handle);
  if (!file) return;
  file->Seek(static_cast<std::int64_t>(x.record.FragmentFileSize));
  // A file the writer refuses to size for want of room never joins the
  // packed session; any other refusal (a session a failed Sync kept open)
  // is the session's own.
  bool no_room = false;
  if (file->SetEndOfFile() != 0) {
    RecordWriterFailure(f, *file);
    no_room = f.status == HResultFromWin32Code(ERROR_DISK_FULL);
  } else {
    file->Seek(0);
    TakeData(f, *file, x, a, place);
  }
  f.Phase(kPhaseNameSpace);
  if (f.status >= 0 && file->Close() != 0) RecordWriterFailure(f, *file);
  // A file the writer took takes its blocks off the room before the next
  // measure, which comes once its blocks left the writer (a file without
  // packed writing, a session that ended at its close).
  if (f.status >= 0 && !x.record.ErrorCode)
    ChargeRoom(f.itf, FileBlocksOnDisc(f.itf.VolumeInformation(), x.record.FragmentFileSize));
  const UserDataWriter& w = CurrentUserDataWriter();
  if (!a.packed || !(w.SessionOpen && w.SessionOpen())) RoomWritten(f.itf);
  // A failed file's writer handles go while the engine's file is open.
  if (f.status < 0 || x.record.ErrorCode) ReleaseWriterFile(f, a, file, earlier);
  const int closed = CallSlot(f.ops.CloseFile, handle, true);
  // A close that fails answers the request when nothing failed before it.
  if (f.status >= 0) f.FailedEngine(closed);
  if (file) ReleaseWriterFile(f, a, file, earlier);
  if (f.status < 0 || x.record.ErrorCode) {
    f.AnswerFailedWrite();  // before the file gives its blocks back
    DropUnfinishedFile(f, in, leaf, a.packed && !no_room);
    return;
  }
  if (update) {
    place->placed = TakeThePlace(f, folder, name_leaf, place);
    return;
  }
  place->written = true;
  // A session that did not end at the file's close holds it still.
  place->waiting = a.packed && w.SessionOpen && w.SessionOpen();
}

// Whether the host's data is compared with the file on the volume (its
// blocks lie behind the write position and the versions agree; the last
// file written must also have the host's size); otherwise it is written
// anew. *stored_size gets the stored file's size for the compare.
bool CompareOnly(HandlerFrame& f, FragmentExchange& x, const ArchiveRequest& a, bool* ok,
                 std::uint64_t* stored_size) {
  *ok = true;
  KELFS_OBJECT_INFO info;
  std::memset(&info, 0, sizeof info);
  // A file that is not on the volume (an archive stopped or killed before
  // its end leaves none) is resumed by writing it whole.
  const int found = CallSlot(f.ops.GetPathInfo, a.name, 0u, &info);
  if (found == KEL_ENOENT) return false;
  if (f.FailedEngine(found)) return *ok = false;
  std::uint32_t g = kMetaUnknown, v = kMetaUnknown;
  const DWORD e = f.state.MetaData.GetObjectVersion(info.ObjectID, &g, &v);
  if (e != 0 || (g != kMetaUnknown && v != kMetaUnknown && (g != a.generation || v != a.version)))
    return false;
  // The last file written with another size is not resumed: the writer
  // puts a re-created file at the write position, so the whole file is
  // written anew.
  if (info.ObjectID == f.itf.VolumeInformation().Info.LastFileIndex &&
      x.record.FragmentFileSize != info.Size)
    return false;
  *stored_size = info.Size;
  return true;
}

// The record of a packed file that waits in its session with the extents
// the session's end gives it (the engine's are a placeholder's until then).
// n gets their count.
bool PlaceWaitingFile(HandlerFrame& f, const KELFS_OBJECT_INFO& info, const PackedPlace& place,
                      std::unique_ptr<std::uint8_t[]>* big, std::uint32_t* n) {
  *n = static_cast<std::uint32_t>(place.pieces.size());
  const std::size_t bytes = KelObjectInfoSize(*n);
  big->reset(new (std::nothrow) std::uint8_t[bytes]);
  if (!*big) return f.Fail(kHrOutOfMemory);
  std::memset(big->get(), 0, bytes);
  auto* object = reinterpret_cast<KELFS_OBJECT_INFO*>(big->get());
  std::memcpy(object, &info, offsetof(KELFS_OBJECT_INFO, SpaceEntries));
  object->SpaceEntries.Count = *n;
  for (std::uint32_t i = 0; i < *n; ++i) {
    object->SpaceEntries.Entries[i].BlockNumber = place.start + place.pieces[i].Offset;
    object->SpaceEntries.Entries[i].NumberOfBlocks = static_cast<std::uint32_t>(place.pieces[i].Blocks);
  }
  return true;
}

// The file's record with at most n extents. An update whose new copy took
// the old file's place cannot be undone: the query is asked once more when
// it fails (a drive's reset), and when that fails too the copy's record,
// read before it moved (its blocks and identity stay), is the answer.
bool FileRecord(HandlerFrame& f, const ArchiveRequest& a, const PackedPlace& place, std::uint32_t n,
                KELFS_OBJECT_INFO* info) {
  const bool kept = place.OnDisc() && !place.copy.empty();
  int r = CallSlot(f.ops.GetPathInfo, a.name, n, info);
  if (r != 0 && kept) {
    ReportEngineErrorThrough(&f.ops, r, __FILE__, __LINE__);
    r = CallSlot(f.ops.GetPathInfo, a.name, n, info);
  }
  if (r != 0 && kept) {
    ReportEngineErrorThrough(&f.ops, r, __FILE__, __LINE__);
    std::memcpy(info, place.copy.data(), std::min(KelObjectInfoSize(n), place.copy.size()));
    return true;
  }
  if (f.FailedEngine(r)) return false;
  return true;
}

// "KelArchive" with the file's extents; its generation and version stored.
// Once the file lies on the disc under the name (an update's new copy took
// the old file's place, or a new file was flushed), no failure of the
// volume's refresh or of the version's store answers the Archive as failed:
// the host would count the old data, or none, under the name.
void AnswerArchive(HandlerFrame& f, const ArchiveRequest& a, const PackedPlace& place) {
  f.Phase(kPhaseQuery);
  if (place.OnDisc()) RefreshVolumeAfterChange(f);
  else if (f.FailedEngine(RefreshVolumeInfo(f.itf))) return;
  KELFS_OBJECT_INFO info;
  std::memset(&info, 0, sizeof info);
  if (!FileRecord(f, a, place, 1u, &info)) return;
  std::uint32_t n = info.SpaceEntries.Count;
  const KELFS_OBJECT_INFO* object = &info;
  std::unique_ptr<std::uint8_t[]> big;
  if (place.waiting) {
    if (!PlaceWaitingFile(f, info, place, &big, &n)) return;
    object = reinterpret_cast<const KELFS_OBJECT_INFO*>(big.get());
  } else if (n > 1) {
    const std::size_t bytes = std::max(KelObjectInfoSize(n), sizeof(KELFS_OBJECT_INFO) + 24 * std::size_t{n});
    big.reset(new (std::nothrow) std::uint8_t[bytes]);
    if (!big) {
      f.Fail(kHrOutOfMemory);
      return;
    }
    std::memset(big.get(), 0, bytes);
    auto* full = reinterpret_cast<KELFS_OBJECT_INFO*>(big.get());
    if (!FileRecord(f, a, place, n, full)) return;
    object = full;
  }
  f.Phase(kPhaseMetaData);
  if (place.OnDisc()) StoreVersionAfterChange(f, object->ObjectID, a.generation, a.version);
  else if (f.FailedWin32(f.state.MetaData.SetObjectVersion(object->ObjectID, a.generation, a.version))) return;
  // A file an earlier failure left unfinished under this name is the
  // host's again, whole.
  f.state.Unfinished.erase(static_cast<std::int64_t>(object->ObjectID));
  // An Archive starts only on a volume that takes writes: a drive fault's
  // protection now came from a write of its own after the file was on the
  // disc.
  f.TellFaultProtectionNow();
  CServiceArchiveResponse answer(f.seq, n, object);
  if (!f.Send(answer)) return;
  // The file answered takes the place of any the record held under its name.
  std::erase_if(f.state.AnsweredSinceSync, [&a](const auto& e) { return e.second == a.name; });
  f.state.AnsweredSinceSync[static_cast<std::int64_t>(object->ObjectID)] = a.name;
}

// A new copy of `bytes` bytes is written only while it fits with what the
// Sync after it writes and, without packed writing, the flush at its close
// (ArchiveRoom), and, on a write-once last disc, while the write resources
// last (an empty file too); otherwise the Archive is refused disc full
// before anything of it is made. A measure before the refusal that fails
// answers for itself, and a volume found protected refuses the file for
// the protection.
// *measured: the file was let in by the measure before a refusal.
bool RoomFor(HandlerFrame& f, std::uint64_t bytes, const char* name, std::size_t folders_made, bool* measured) {
  ArchiveRoom room = MeasureArchiveRoom(f.itf, folders_made);
  const std::uint64_t need = FileBlocksOnDisc(f.itf.VolumeInformation(), bytes);
  if (need <= room.raw && !room.resources_short) return true;
  const std::uint64_t counted = room.raw;
  room = MeasureRoomBeforeRefusal(f, folders_made, need);
  if (f.status < 0) return false;
  if (need <= room.raw && !room.resources_short) {
    KelTrace(0, 2, 0, "", u"CKelInterface::OnArchive", __LINE__,
             u"Archive of %hs let in by the measure: it takes %llu blocks, the count left %llu, the measure %llu", name,
             static_cast<unsigned long long>(need), static_cast<unsigned long long>(counted),
             static_cast<unsigned long long>(room.raw));
    return *measured = true;
  }
  if (f.RefusedAsProtected(kHrCannotReplace)) return false;
  char text[400];
  std::snprintf(text, sizeof text,
                "Archive of %s refused, disc full: it takes %llu blocks, %llu are left for files (room %llu, "
                "kept for the Sync %llu, for the flush at its close %llu%s)",
                name, static_cast<unsigned long long>(need), static_cast<unsigned long long>(room.raw),
                static_cast<unsigned long long>(room.room), static_cast<unsigned long long>(room.reserve),
                static_cast<unsigned long long>(room.close_flush),
                room.resources_short ? ", the disc's write resources run short" : "");
  KelTrace(0, 2, 0, "", u"CKelInterface::OnArchive", __LINE__, u"%hs", text);
  return f.Fail(ERROR_DISK_FULL);
}

// The block the new file starts at, as the writer will put it: where the
// open packed session's next file starts, else the write position (the
// first block of a session the file opens). A disc that takes no more
// data is left first, nothing of a session being open.
bool PlaceNewFile(HandlerFrame& f, const ArchiveRequest& a, std::uint64_t* block) {
  if (a.packed && PackedSessionEnd(f.itf, block)) return true;
  // A session whose first block is not known (the metadata store's files
  // of a Sync whose end failed) ends before a file joins it.
  const UserDataWriter& w = CurrentUserDataWriter();
  if (a.packed && w.SessionOpen && w.SessionOpen()) {
    if (f.FailedWin32(EndPackedSession(f))) return false;
    if (w.SessionOpen()) return f.Fail(ERROR_WRITE_FAULT);
    f.Phase(kPhaseQuery);
    if (f.FailedEngine(RefreshVolumeInfo(f.itf))) return false;
  }
  f.itf.PackedBaseBlock() = 0;
  if (!MoveOnWhenSpent(f, true)) return false;
  *block = WritePosition(f.itf.VolumeInformation());
  if (a.packed) f.itf.PackedBaseBlock() = *block;
  return true;
}

// Whether the open packed session's data reached the start of a parity
// stripe where the writer puts no data on the disc that takes the writes:
// the writer would take the next buffer to the next disc there.
bool SessionReachedTheDiscsEnd(HandlerFrame& f) {
  const UserDataWriter& w = CurrentUserDataWriter();
  const std::uint64_t stripe = static_cast<std::uint64_t>(WriterParityConstants().DataSymbolsBytes) / 2048;
  std::uint64_t blocks = 0;
  if (!w.DiscSpentAt || !w.NextPackedStart || stripe == 0 || !w.NextPackedStart(&blocks) || blocks < stripe)
    return false;
  const KELFS_VOLUME_INFO& v = f.itf.VolumeInformation().Info;
  const std::uint64_t first = std::uint64_t{v.CurrentTrackId} * v.NumberOfBlocksPerTrack + v.PartitionStart;
  const std::uint64_t boundary = f.itf.PackedBaseBlock() + blocks / stripe * stripe;
  bool spent = false;
  return boundary >= first && w.DiscSpentAt(boundary - first, true, &spent) == 0 && spent;
}

// The record of the file that waits in the session the request is about
// to end, with the places the end gives it (PlaceWaitingFile): the end may
// meet the host service gone once the file lies there, and the file is
// answered all the same (FileRecord). None when it cannot be read.
void KeepWaitingRecord(HandlerFrame& f, const ArchiveRequest& a, PackedPlace* place) {
  KELFS_OBJECT_INFO info;
  std::memset(&info, 0, sizeof info);
  std::unique_ptr<std::uint8_t[]> record;
  std::uint32_t n = 0;
  if (!place->waiting || CallSlot(f.ops.GetPathInfo, a.name, 1u, &info) != 0 ||
      !PlaceWaitingFile(f, info, *place, &record, &n))
    return;
  place->copy.assign(record.get(), record.get() + KelObjectInfoSize(n));
}

// After a file was taken before the last disc. With packed writing the
// session goes on past the room the volume counts on the disc (its data
// lies in the disc's margin) until a file comes that only the measure
// before a refusal lets in, or until its data reaches a stripe that the
// writer would start on the next disc: then the session ends after the
// file (every file of it reaches the disc where it was told) and the
// volume goes on to the next disc, so that the next file's place is known
// before its data comes. Without a session open, the volume goes on once
// its writes passed the place where the writer starts no more data.
void GoOnWhenPastTheDisc(HandlerFrame& f, const ArchiveRequest& a, bool measured, PackedPlace* place) {
  const UserDataWriter& w = CurrentUserDataWriter();
  bool ended_here = false;
  if (a.packed && w.SessionOpen && w.SessionOpen()) {
    if (!measured && !SessionReachedTheDiscsEnd(f)) return;
    KeepWaitingRecord(f, a, place);
    const SessionEnd e = EndPackedSessionFully(f, false);
    // The end lost the file: its Archive failed.
    for (const SessionFile& lost : e.Lost)
      if (place->waiting && lost.Path == a.name) f.Fail(e.Win32 ? e.Win32 : static_cast<DWORD>(ERROR_WRITE_FAULT));
    if (w.SessionOpen() || f.status < 0) return;
    place->waiting = false;
    ended_here = true;
    // An end that failed to record its files leaves them, this one too, to
    // the next Sync, and the move with them: the words of a move cut after
    // the file are said only of a file the disc records. The file lies
    // where its place was told: the record read before the end answers it.
    if (e.Failed()) return;
  }
  // The move may meet the host service gone: the file's record is read
  // before, so that the answer names the file that lies on the disc. One
  // that cannot be read now keeps the record read before the end.
  if (place->OnDisc() && (place->copy.empty() || ended_here)) {
    std::vector<std::uint8_t> record;
    if (ReadRecordOf(f, a.name, SplitPath(a.name).second, &record, false)) place->copy = std::move(record);
  }
  MoveOnWhenSpent(f, false);
}

// Where the host's data goes (KelFragment's BlockNumber): for a new file
// the block it will start at; for a resume the block the host names, and
// *behind the blocks of the file already written there (the open packed
// session's count as written: a file waiting there at the block its
// "KelArchive" named is compared like one on the volume).
bool PlaceHostData(HandlerFrame& f, const ArchiveRequest& a, std::uint64_t block_number, FragmentExchange& x,
                   std::uint64_t* behind) {
  *behind = 0;
  if (block_number == kNewFile) return PlaceNewFile(f, a, &x.record.BlockNumber);
  std::uint64_t written = WritePosition(f.itf.VolumeInformation());
  std::uint64_t session_end = 0;
  if (a.packed && PackedSessionEnd(f.itf, &session_end)) written = std::max(written, session_end);
  x.record.BlockNumber = block_number;
  *behind = written > block_number ? written - block_number : 0;
  return true;
}

// Takes the host's data: compared with the file on the volume when the
// host resumes one that is there, else written anew.
void TakeHostData(HandlerFrame& f, FragmentExchange& x, const ArchiveRequest& a, std::uint64_t behind,
                  std::size_t folders_made, PackedPlace* place) {
  bool ok = true, measured = false;
  std::uint64_t stored_size = 0;
  // A new copy on a write-protected volume is refused (0x80010137) with its
  // protection named before any room is measured.
  if (behind != 0 && CompareOnly(f, x, a, &ok, &stored_size)) {
    CompareWithVolume(f, a.name, x, stored_size);
  } else if (ok && !f.RefusedAsProtected(kHrCannotReplace) &&
             RoomFor(f, x.record.FragmentFileSize, a.name, folders_made, &measured)) {
    WriteAnew(f, x, a, place);
    f.AnswerFailedWrite();
    if (f.status >= 0 && !x.record.ErrorCode) GoOnWhenPastTheDisc(f, a, measured, place);
  }
}

}  // namespace

HRESULT OnArchive(CKelInterface& itf, std::uint64_t seq, const char* name, std::uint32_t,
                  std::uint32_t generation, std::uint32_t version, std::uint32_t,
                  std::uint64_t block_number, std::uint64_t creation_time,
                  std::uint64_t modification_time) {
  HandlerFrame f(itf, seq);
  FragmentExchange x;
  const ArchiveRequest a{name, generation, version, creation_time, modification_time,
                         RuvoCtrlVolume::getPackedWriteMode()};
  // A volume that takes no change refuses the file before anything of it
  // is read, made or taken.
  if (f.FailedHostPath(name) || !f.OpenForChange(kHrCannotReplace)) return f.Finish();
  // No idle end comes between the file's place and its open.
  const UserDataWriter& w = CurrentUserDataWriter();
  if (a.packed && w.StopIdleEnd) w.StopIdleEnd();
  f.Phase(kPhaseQuery);
  if (f.FailedEngine(RefreshVolumeInfo(itf))) return f.Finish();
  // An Archive that leaves no file leaves no cost either: the room is
  // counted as before it (the next measure finds what a write-once disc
  // keeps of a write it made).
  const RoomLedger room_before = f.state.Room;
  const std::uint32_t objects_before = itf.VolumeInformation().Info.LastFileIndex;
  const auto give_room_back = [&] {
    GiveRoomBack(itf, room_before, objects_before, a.packed && block_number == kNewFile ? x.record.BlockNumber : 0);
  };
  f.Phase(kPhaseNameSpace);
  MadeFolders made;
  // A folder a write-protected volume could not take is the protection's
  // refusal (0x80070013), whatever the engine answered.
  if (f.FailedWin32(MakeParentDirectories(itf, name, &made))) {
    if (!f.RefusedAsProtected(HResultFromWin32Code(ERROR_WRITE_PROTECT))) f.AnswerFailedWrite();
    return f.Finish();
  }
  // An Archive that leaves no file, failed or stopped by the host, leaves
  // none of the folders it made for it either.
  const auto finish_without_file = [&] {
    f.Phase(kPhaseNameSpace);
    RemoveMadeFolders(itf, made);
    give_room_back();
    return f.Finish();
  };
  x.record.isPackedWrite = a.packed ? 1 : 0;
  if (f.FailedWin32(WaitForFragmentFile(itf, seq, x)) || x.record.ErrorCode) return finish_without_file();
  std::uint64_t behind = 0;  // blocks of this file already on the volume
  if (!PlaceHostData(f, a, block_number, x, &behind)) return finish_without_file();
  if (f.FailedWin32(WaitForWriteCallback(itf, seq, x)) || x.record.ErrorCode) return finish_without_file();
  PackedPlace place;
  TakeHostData(f, x, a, behind, made.size(), &place);
  if (f.status < 0 || x.record.ErrorCode) return finish_without_file();
  AnswerArchive(f, a, place);
  // A new file whose answer failed (its record could not be read) is not
  // left for a host that was told the Archive failed. An update's new copy
  // holds the old one's place already and stays.
  if (f.status < 0 && place.written) {
    const auto [folder, leaf] = SplitPath(a.name);
    DropUnfinishedFile(f, folder, leaf, a.packed);
  }
  if (f.status < 0 && !place.placed) give_room_back();
  return f.Finish(made);
}

}  // namespace kel

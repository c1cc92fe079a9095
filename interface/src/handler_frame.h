// The frame every request handler runs in.
//
// The route of a request, hop by hop (function tables carry it, so neither
// the includes nor a call graph show it).
//
// Start: engine/main/program/keldriver.cpp main binds the slot table, the
// engine's FileSystemOperations built by kelmain::operation_table in
// engine/main/src/slots.cpp, and hands it to quorvel_kel_run
// (entry_init.cpp), which keeps it in CKelInterface::Initialise
// (kelinterface_settings.cpp) and runs CKelInterface::Run. The handler
// table, StandardRequestHandlers, is installed by SetRequestHandlers when
// the library is loaded, from the constructor of the static
// InstallStandardHandlers kept beside it; each CKelInterface takes the
// installed table (InstalledRequestHandlers) when it is made.
//
// Every request: kelinterface.cpp CKelInterface::Run -> ParseRequest (one
// XML line: startElement, which reads the opcode and calls
// CKelInterface::ReadOpcodeAttributes for the opcode's attributes) ->
// CKelInterface::Dispatch (the opcode to its handler in the table, under the
// interface lock) -> the handler, below.
//
// Archive: handler_archive.cpp OnArchive (the CreateFile slot, then the
// data through the writer) -> writer_port.cpp LibraryWriterFile -> LumoQVE
// UserDataFileIO.cpp, then RealFileWriter.cpp (a plain file) or
// GhostFileWriter.cpp and ProxyWriter.cpp (a packed one) -> AnnulusFileIO
// UserDataThread.cpp (the writer thread), UserDataWriteController.cpp (body
// and parity) -> RUVOFile.cpp RUVOFile::writeFile, the slot
// FileSystemOperations::WriteData -> engine/main/src/slots_files.cpp WriteData
// -> slot_calls.cpp vn_write -> engine/vnops/src/vnop_write.cpp
// mdcudfsr_vnop_write -> cluster_write of engine/drive/src/buf_calls.cpp ->
// engine/drive/src/client_if.cpp client_if::cluster_write -> the drive.
//
// Restore: handler_fragment.cpp OnRestore (the OpenFile and ReadData slots
// directly, no writer) -> engine/main/src/slots_files.cpp ReadData ->
// slot_calls.cpp vn_read -> engine/vnops/src/vnop_read.cpp
// mdcudfsr_vnop_read -> cluster_read of engine/drive/src/buf_calls.cpp ->
// engine/drive/src/client_if.cpp client_if::cluster_read -> the drive.
//
// A Sync's flush: handler_sync.cpp OnSync -> SaveMetaDataFiles (the store's
// files through the writer as above; an open packed session ended through
// writer_port.cpp EndSession -> LumoQVE PackedSession.cpp PackedSession::end),
// then the Flush slot -> engine/main/src/slots_volume.cpp Flush ->
// engine/vfs/src/vfs_sync.cpp mdcudfsr_vfsop_sync -> vfs_flush_wo_general.cpp
// (write-once) or vfs_flush_re.cpp (rewritable) ->
// engine/cache/src/flush_pass.cpp (the metadata placed and staged in write
// clusters) -> engine/vfs/src/vfs_cluster_flush.cpp -> buf_bwrite of
// engine/drive/src/buf_calls.cpp -> engine/drive/src/client_if.cpp
// client_if::buf_bwrite -> the drive.
//
// The drive: client_if::cluster_write, cluster_read, buf_bwrite ->
// engine/drive/src/storage_scsi_commands.cpp storage_scsi::
// pxo_write10_for_cluster, pxo_read10, pxo_write10_for_buf (the CDBs) ->
// storage_scsi_transport.cpp storage_scsi::send -> scsi_ioctl ->
// interface/src/scsi.cpp quorvel_scsi_transfer -> the pipe client,
// interface/pipeclient/pipe_client.cpp CQVServiceInterface::sendScsiCommand
// -> CRep::exchange (the request on the host service's pipe; the answer
// routed back by the thread's key) -> here the simulated host service,
// sim/src/service.cpp HostService::serve -> handle -> run_command ->
// sim/src/drive.cpp ChangerDrive::execute -> run -> the command table,
// sim/src/drive_command_table.cpp DriveCommand::find -> the command's
// handler, e.g. drive_recording_commands.cpp ChangerDrive::write10, read10.
#pragma once

#include "kel/errors.h"
#include "kel/handler.h"
#include "kel/mdcfs.h"
#include "kel/response.h"
#include "kel/writer_port.h"
#include "kel/write_protect.h"

#include "KelDriveSDK/quorvel_api.h"

#include <memory>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kel {

class HandlerFrame;
struct UnreadableBlocks;

// A slot call; a slot the table does not have answers KEL_ENODEV.
template <class Fn, class... A>
auto CallSlot(Fn fn, A&&... args) -> decltype(fn(std::forward<A>(args)...)) {
  if (!fn) return KEL_ENODEV;
  return fn(std::forward<A>(args)...);
}

// The hand-over (mode 3) and the drive utility library's list of the
// medium's rollback points; the HRESULT of the first that failed.
HRESULT QueryRollbackPoints(std::uint64_t seq, const char* medium_cookie,
                            std::vector<_KEL_SDK_ROLLBACK_INFO>* points);

// The fragment buffer of one Archive, Restore or Verify request, with the
// record that "KelFragment" reads.
struct FragmentExchange {
  KelFragmentRecord record{};
  std::unique_ptr<std::uint8_t[]> buffer;
};

// Sends "KelFragment" and reads request lines until "FailureCallback" or
// "OpenFragmentFileCallback" (others are queued), then allocates IOSize
// bytes. 0, or a Win32 code (ERROR_INVALID_PARAMETER for a line that does
// not parse, ERROR_NOT_ENOUGH_MEMORY, the send's error).
DWORD WaitForFragmentFile(CKelInterface& itf, std::uint64_t seq, FragmentExchange& x);
// Sends "KelFragment" and reads request lines until "FailureCallback" or
// "WriteCallback"; a WriteCallback naming more bytes than the buffer holds
// is refused with ERROR_INVALID_PARAMETER.
DWORD WaitForWriteCallback(CKelInterface& itf, std::uint64_t seq, FragmentExchange& x);
// Reads request lines until "FailureCallback" or "ReadCallback".
DWORD WaitForReadCallback(CKelInterface& itf, FragmentExchange& x);

// Ends the writer's packed session (phase 4), or waits for the end another
// thread runs, and clears the packed base block and count; that end's
// failure as a Win32 code. An end whose data did not reach the disc keeps
// the session open with its files waiting; the next end writes them.
DWORD EndPackedSession(HandlerFrame& f);
// A request an outage failed: SettleFailedSave with the outage.
void TellAnsweredWaiting(HandlerFrame& f);
// An unmount whose save did not reach the disc, or was not tried on a
// volume that takes no change: names as lost each file answered since the
// last KelSync (HandlerState::AnsweredSinceSync) that no answer named
// lost already (the engine ends with it unwritten), then a count.
void TellAnsweredLost(HandlerFrame& f);
// The same where the state leaves unsaved in another request (a volume
// held from change, a RollbackMount that lets it go), with the words of
// that road.
void TellAnsweredLostHere(HandlerFrame& f);
// Every request asks before its answer: where the mounted volume takes no
// change any more (a drive fault's protection, damage the request met),
// the files answered since the last KelSync can never be written by this
// engine, and are named lost (TellAnsweredLostHere), once.
void SettleAnsweredIfHeld(HandlerFrame& f);
// A save that failed (its Win32 code): on a volume that still takes
// changes, each file answered since the last KelSync that the request did
// not name is named waiting for the next Sync, then their number; on a
// held one they are named lost.
void SettleFailedSave(HandlerFrame& f, DWORD win32);
// The same with the whole end: its lost and kept files. The `last` end
// (before the unmount) keeps none waiting. Lost files are never shown to
// the host again (HandlerState::Unfinished). An end this request runs puts
// the store's new images in place (PlaceStoreImages) once every file has
// its data, before the flush that records them; the `last` end does not.
SessionEnd EndPackedSessionFully(HandlerFrame& f, bool last);
// The same for the requests after which the host counts its archived files
// safe (a Sync, an unmount): every failed end the host was not told of is
// answered; each file they lost (removed from the volume) and each file
// the end keeps waiting is named in an "Error" message of its own, and the
// number of each in one more; 0 or the first failure's Win32 code. Files
// whose data reached the disc while the flush that records them met an
// outage are named waiting too. With `unrecorded`, failed ends that only
// left files so (nothing lost or kept) are answered by the caller's own
// save, whose flush records them: nothing is said, 0 is answered and
// *unrecorded gets those ends for TellUnrecorded. With `own_end_only`
// (a request that ends the session only to change a name) the files of
// earlier failed ends are named all the same, and only the request's own
// end's failure is answered.
DWORD ReportPackedSession(HandlerFrame& f, bool last = false, SessionEnd* unrecorded = nullptr,
                          bool own_end_only = false);
// On a volume that takes no change, whose packed session is not ended:
// the files earlier failed ends lost (or moved) that no request named yet
// are named as ReportPackedSession names them.
void ReportEarlierEnds(HandlerFrame& f);
// After the caller's save: one that failed names each of those files as
// waiting for the next Sync, and their number; one that `saved` says the
// ends lost no file.
void TellUnrecorded(HandlerFrame& f, const SessionEnd& unrecorded, bool saved);
// The packed session ends with a mount a cut move lets go (the writer's
// LetGoOfMount): its lost files are never shown to the host again, the
// metadata store's are saved again by the next Sync, and the host's are
// named lost in this request, with their number; nothing is said when none
// of them is the host's.
void EndSessionWithTheMount(HandlerFrame& f);

// Writes the changed metadata files (phase 6), ends the packed session in
// packed write mode and flushes the volume (phase 4); 0 or the Win32 code of
// the first failure (kWin32CannotMake, ERROR_WRITE_FAULT for a short write,
// ERROR_NOT_ENOUGH_MEMORY without an image buffer).
DWORD SaveMetaDataFiles(HandlerFrame& f, bool full);
// A RollbackMount lets the mounted state go: what was answered there since
// the last KelSync is saved first as the unmount saves it (the packed
// session ended, the store's changed files and the volume's metadata
// written). True when the state may go: saved, nothing to save, a state
// at a rollback point (it takes no change), or a volume that takes no
// change, whose answered files are named lost. A save that failed keeps
// the state mounted, names each answered file waiting (SettleFailedSave)
// and is the request's failure.
bool SaveBeforeLeaving(HandlerFrame& f);
// Each changed file of the metadata store whose new image a save wrote
// whole beside it takes the file's place (changes of the name space only);
// a failure is left to the next save.
void PlaceStoreImages(HandlerFrame& f);

// Whether a Sync has something to save: the volume is dirty, or the
// metadata store holds changed files (read after RefreshVolumeInfo).
bool SomethingToSave(HandlerFrame& f);

// The new copy of an updated file is written in the metadata folder under
// this name until it is whole, and then moved into the host's folder: no
// host request reaches it there, and a copy left by an engine that ended
// mid-update is known by that place alone.
constexpr char kUpdateLeaf[] = "$KelUpdate$.tmp";

// What failed requests or lost packed files left behind where the volume
// then took no change (HandlerState::Unfinished) is removed, each object
// only where it was left and while it is the same object there (a folder
// while it holds nothing the host sees); what still cannot go stays
// hidden for the next request.
void RemoveLeftovers(HandlerFrame& f);

// Makes the metadata folder, hidden, when the volume has none; 0 or a Win32
// code.
DWORD MakeMetaDataFolder(const FileSystemOperations& ops);

// Where a host path lies against the metadata folder "/$QuorvelData":
// outside it, the folder itself, or inside it. Names compare as the volume
// compares them (without regard to case), runs of separators as one.
enum class MetaDataPlace { Outside, Folder, Inside };
MetaDataPlace PlaceOfPath(const char* path);
// Where `path` lies inside `folder` (below it, the folder itself not
// counted), the names compared as the volume compares them (the ASCII
// letters without regard to case) and runs of separators read as one: the
// length of the part of `path` that names the folder; 0 when it does not
// lie inside.
std::size_t FolderPartOf(const char* folder, const char* path);
// A path with runs of separators read as one and no separator at its end.
std::string NormalPath(const char* path);
// Whether a component of the path is longer than the volume keeps a name
// (127 UTF-16 units, 129 for a name that starts with "._", and an
// identifier of at most 255 bytes). Asked before a name the request makes
// reaches the engine, whose lookups bound a name at fewer bytes than a
// request line may carry.
bool HoldsNameTooLong(std::string_view path);

// KELFS_OBJECT_INFO::Type of a folder, as the handlers compare it.
constexpr std::int32_t kObjectTypeFolder = 1;

// A store lookup that failed for a file the store could not take, while
// the volume is held read-only for it: the pair is not known (the request
// says why). An outage or a want of memory took nothing of the file: a
// failure of the request.
bool PairNotKnown(const CKelMetaData& store, DWORD failure);

// Steps asked after a change the request cannot undo (the next Sync saves
// it): a failure is logged and never becomes the request's status, so the
// host is never told "failed" for a change that is made. A drive that lost
// its power fails the command the loss came at and reports the reset on the
// next, so each step is asked once more after a failure.
// The volume information refreshed; on failure the information read last
// stays. True when refreshed.
bool RefreshVolumeAfterChange(HandlerFrame& f);
// The generation and version of an object stored; on failure the store
// keeps the pair it had.
void StoreVersionAfterChange(HandlerFrame& f, std::uint64_t object_id, std::uint32_t generation,
                             std::uint32_t version);

// The room an Archive may take. A file is answered only while its data and
// parity, what the Sync after it writes (the metadata store's files, a
// flush, the entries of the objects made since the last measure) and,
// without packed writing, the flush at its own close all fit in the room
// counted from the requests answered (archive_room.cpp). A file that may
// not leave its disc ("Disc Span Inhibit") has that disc's room only. A
// write-once last disc whose write resources run short takes no more file.
struct ArchiveRoom {
  std::uint64_t room = 0;          // disc blocks the volume may still take
  std::uint64_t capacity = 0;      // disc blocks the whole volume takes
  std::uint64_t reserve = 0;       // kept for the Sync
  std::uint64_t close_flush = 0;   // kept for the flush at a file's close
  bool resources_short = false;
  std::uint64_t raw = 0;                   // left for a file's data and parity
  std::uint64_t file_blocks = 0;           // data blocks of the largest file that fits (FreeBlocks)
  std::uint64_t capacity_file_blocks = 0;  // the same on the volume as a whole (TotalBlocks)
};
// `folders_made`: the folders the Archive measured for has made already.
ArchiveRoom MeasureArchiveRoom(CKelInterface& itf, std::uint64_t folders_made = 0);
// Before the last disc the count charges the disc that takes the writes
// with more than the volume's own figures do (its first blocks): whether
// a file the count would refuse may be measured against the volume
// (MeasureRoomBeforeRefusal).
bool MayMeasureBeforeRefusal(CKelInterface& itf);
// The room once more before a file of `need` disc blocks is refused for
// it. Before the last disc (and with files free to go on to the next one)
// the volume is measured with every answered file on the disc: the packed
// session's buffers go there, and the session stays open, so that the
// file's place does not move. The measure is taken only when it lets the
// file in; a file it cannot let in (larger than the figure read before
// the buffers go) is refused with nothing written. A failure of the
// writer or the query answers the request (the status); the room as
// counted is answered then, and on the last disc.
ArchiveRoom MeasureRoomBeforeRefusal(HandlerFrame& f, std::uint64_t folders_made, std::uint64_t need);
// The volume goes on to the next disc when the disc that takes the writes
// takes no new file's data any more (the writer's own rule) and a later
// disc is there: the move the writer would make with the next file's data,
// made while nothing waits to be written, so that the next file's place is
// known before its data comes. The figures are read again after a move.
// A move that fails names the protection it leaves; it is the request's
// failure where the request needs it (`the_requests_own`: a file's place),
// else only logged (a request whose own work is done). False when it failed.
bool MoveOnWhenSpent(HandlerFrame& f, bool the_requests_own);
// Measures the room when this engine's writer holds nothing unwritten: at
// the first measure, and, with packed writing, after a request that wrote
// with no session left open (RoomWritten); without packed writing at every
// refresh. A measure never makes the room larger, but the first after the
// writes went on to the next disc.
void SettleRoomIfIdle(CKelInterface& itf);
// A request wrote to the volume (the next idle refresh measures).
void RoomWritten(CKelInterface& itf);
// A file the writer took, or a flush to come: its blocks are taken off the
// room at once, before any measure sees them.
void ChargeRoom(CKelInterface& itf, std::uint64_t blocks);
// The volume mounted or made anew: the next refresh measures afresh.
void ForgetRoom(CKelInterface& itf);
// An Archive that failed and left no file gives its room back: the ledger
// is as `before` it (the object numbers it took, from `objects_before` on,
// name no entry), but for the last disc's resources, which never come
// back. A packed file's writes that ran before the failure from
// `written_from` (its place; 0: none) on a write-once disc took blocks
// that stay taken: the next refresh charges them at once.
void GiveRoomBack(CKelInterface& itf, const RoomLedger& before, std::uint32_t objects_before,
                  std::uint64_t written_from);
// A Sync that failed and charged nothing of itself: the object numbers it
// took, from `objects_before` on, name no entry; on a rewritable disc an
// outage's cut writes from the write position `from` it began at on are
// taken again by the Sync sent again, and are no room taken (RoomLedger).
void GiveSyncRoomBack(HandlerFrame& f, std::uint64_t from, std::uint32_t objects_before);
// A Sync an outage failed, begun at the write position `from` with a
// measure wanted or not (`wanted_before`): where the disc takes its next
// block there still, the Sync took no room, and the next refresh measures
// only where one was wanted before it (RoomLedger::OutageFrom).
void KeepRoomOfSyncCut(HandlerFrame& f, std::uint64_t from, bool wanted_before);
// The volume information read last as "KelVolume" tells it: FreeBlocks is
// the room an Archive may take (ArchiveRoom::file_blocks), TotalBlocks the
// same on the volume as a whole, UsedBlocks the difference.
KelVolumeInformation VolumeAsTold(CKelInterface& itf);
// Answers the request with "KelVolume": the volume as told.
void SendVolume(HandlerFrame& f);
// The blocks a file of `bytes` bytes takes on the disc: its data and its
// parity, each padded to whole recording units.
std::uint64_t FileBlocksOnDisc(const KelVolumeInformation& volume, std::uint64_t bytes);
// The blocks a flush of the metadata may need beyond the entries of the
// objects made since the last one (once the volume gave `last_index`
// object numbers).
std::uint64_t FlushBlocks(const KelVolumeInformation& volume);
std::uint64_t FlushBlocksAt(std::uint64_t last_index);
// The blocks a Sync may need for its own writes: the metadata store's files
// go by object number (the volume gave `last_index` of them), the flush by
// the objects whose entries it writes (`flushed_index`: the numbers given
// less those requests that failed took, which name no entry).
std::uint64_t SyncReserveBlocks(const KelVolumeInformation& volume);
std::uint64_t SyncReserveBlocksAt(const KelVolumeInformation& volume, std::uint64_t last_index,
                                  std::uint64_t flushed_index);
// Blocks of the open packed session not yet on the disc, as far as the
// writer has got.
std::uint64_t PackedBlocksWaiting(CKelInterface& itf);
// Where the open packed session's next file starts (its first block plus
// what the writer tells); false when no session is open or its first
// block is not known.
bool PackedSessionEnd(CKelInterface& itf, std::uint64_t* block);

class HandlerFrame {
 public:
  HandlerFrame(CKelInterface& itf, std::uint64_t seq);
  HandlerFrame(const HandlerFrame&) = delete;
  HandlerFrame& operator=(const HandlerFrame&) = delete;

  // Stores the sequence number and the phase in the drive-command context.
  void Phase(std::uint32_t phase);
  // The checks, for results that may be success: each says whether the
  // result is a failure, and the status then takes it.
  // An engine result, reported (logged) when it is not 0: true when it is
  // a failure; false for 0.
  // The log line names the caller's file and line.
  bool FailedEngine(std::int64_t result, std::source_location where = std::source_location::current());
  // A Win32 code: true when it is a failure; false for 0.
  bool FailedWin32(DWORD code, std::source_location where = std::source_location::current());
  // An HRESULT: true when it is negative.
  bool FailedHr(HRESULT hr, std::source_location where = std::source_location::current());
  // Records a failure the caller knows is one: the status takes it (a Win32
  // code as its HRESULT). A code that names no failure (Win32 0, an HRESULT
  // that is not negative) records ERROR_INTERNAL_ERROR, so that a failure
  // never passes for success. Returns false, the answer of a step that
  // failed: `return f.Fail(ERROR_WRITE_FAULT);`. The ERROR_* names pick the
  // Win32 overload, the kHr* names and other HRESULTs the HRESULT one.
  // Every failure recorded leaves one trace line (kind 2, information),
  // labelled with the caller's file and line: "request N fails: 0x...".
  bool Fail(HRESULT hr, std::source_location where = std::source_location::current());
  bool Fail(DWORD code, std::source_location where = std::source_location::current());
  // A step that answers a code of its own for any failure: the outage when
  // the failure it met (`met`, a Win32 code) is one, else its code.
  bool FailStep(HRESULT step_code, DWORD met, std::source_location where = std::source_location::current());
  // An engine result, reported as FailedEngine reports it, that the step
  // answers with its own code as FailStep does: true when it is a failure.
  // One failure, one trace line.
  bool FailedEngineStep(HRESULT step_code, std::int64_t result,
                        std::source_location where = std::source_location::current());
  // Mounts with MountDefault (phase 1) when the volume is not mounted; the
  // mounted flag is set as soon as the mount succeeded. Then, on a volume
  // that takes changes, what earlier failed requests left behind goes
  // (RemoveLeftovers).
  bool MountOnDemand();
  // The door of every request that would change the volume or the
  // cartridge: the volume is mounted on demand, then its state is asked
  // before the request reads or writes anything of it. A volume that takes
  // no change for a reason beyond the last disc's room (a drive fault's
  // protection, a mount that could not read it whole, a rollback point,
  // the cartridge's own settings) refuses the request there: its "Error"
  // names the protection and the status takes `refusal`. True when the
  // request may go on; what earlier failed requests left goes then.
  bool OpenForChange(HRESULT refusal);
  // The same door for a request that acts only on a mounted volume and
  // mounts nothing (a Sync's save, a Format of the volume mounted): true
  // when the volume is not mounted or takes changes. A request on the
  // whole medium (`medium`: a Format, a finalisation) is refused only for
  // a drive fault's protection, damage the mount met, a rollback point, a
  // reason under which nothing is written (the cartridge's switch, the
  // memory's setting, "Rec Inhibit", a drive that cannot write it) and,
  // for a Format, a finalised disc; the other reasons are its own checks
  // (a format empties a volume whose structures forbid writing, a
  // finalisation completes one that a kill cut).
  enum class MediumRequest { None, Finalisation, Format };
  bool DoorOpen(HRESULT refusal, MediumRequest medium = MediumRequest::None);
  // Whether the mounted volume takes no change for a reason beyond the
  // last disc's room (false when not mounted).
  bool HeldFromChange();
  // The request's own reads of the mount are done: the engine writes the
  // mount's record to the cartridge memory when the mount may write it
  // (phase 1). An answer that its command never reached the drive lets the
  // mount go, as a mount that failed (the mounted flag cleared).
  void MountJudged();
  // A mount succeeded: sets the mounted flag and whether the volume is at a
  // rollback point; a change to or from a rollback point drops the metadata
  // files loaded for the state mounted before. The medium type and the
  // drive's write policy, which the room is counted with, are recorded
  // anew, and the next refresh measures the room afresh (ForgetRoom).
  void MountedAt(bool rollback_point);
  // Whether the volume is mounted, for a request that acts only on a
  // mounted volume: a mount a cut move let go (HandlerState::MountLetGo)
  // is mounted again first, as MountOnDemand mounts (false when that
  // fails, the status saying why).
  bool MountedOrAgain();
  // An outage that cut the move to the next disc once the volume's entries
  // were on the new disc leaves the engine's mount holding no state of the
  // discs, while everything answered is on them (the move flushed it
  // first): when the engine says so, its mount is let go, writing nothing,
  // and the next request mounts the volume again, which goes on with the
  // move from what the discs hold. Finish asks after a request that met an
  // outage or whose move failed (move_failed).
  void LetGoOfACutMount();
  // Sends the success answer: true when it went; the error of a send that
  // failed becomes the status.
  bool Send(CServiceXMLResponse& response);
  // The end-of-request notice (phase 12), then "HRESULT" when the status is
  // negative; a status of write protection (0x80070013) says first why the
  // volume is write-protected, as AnswerFailedWrite does. A failure whose
  // code says its drive command never reached the drive (kWin32Outage, the
  // host service stopped) answers 0x8007045D. Returns the status.
  HRESULT Finish();
  // A failure as the request answers it: an outage's code as 0x8007045D,
  // any other as it is.
  static HRESULT AsAnswered(HRESULT hr);
  // A write to the cartridge failed (the status is negative): when the
  // cartridge has no room or write resources left, the status becomes disc
  // full (0x80070070) whatever road the write failed on. Full means the
  // volume is write-protected because the last disc's room or resources are
  // insufficient, or it has no free block and no other write protection.
  // A volume write-protected for another reason as well keeps the status:
  // the protection comes before the room.
  // When the volume is write-protected, whatever the reason, an "Error"
  // message of the request says so, once, with the reason's code and
  // meaning; a drive fault's protection stays for the rest of the engine's
  // run, and the message says that too.
  void AnswerFailedWrite();
  // A change refused before it starts: when the volume is write-protected
  // for a reason other than the last disc's room (that one answers disc
  // full where room is measured), the request's "Error" names the
  // protection and the status takes `code`; true then.
  bool RefusedAsProtected(HRESULT code);
  // A write that failed inside the request (a packed session's end) may
  // have write-protected the volume after the request's own checks: when
  // the volume is write-protected now, the request's "Error" names the
  // protection, once, as AnswerFailedWrite does; the status is kept.
  void TellProtectionNow();
  // A change that succeeded after a drive fault of its own protected the
  // volume (its work was on the disc before a later write failed) names
  // that protection with its answer. Other reasons are not told here.
  void TellFaultProtectionNow();
  // A drive fault's protection that did not stand at the request's start
  // (NoteProtectionAtStart) was set by the request's own drive fault: it
  // is said in the request's answer, whatever the answer.
  void NoteProtectionAtStart();
  void TellFaultProtectionSetHere();
  // A request whose mount (or a Check's load of the volume's identity) met
  // blocks the drive could not read says so once: which blocks, what was
  // read there, and what the request did.
  // Damage met after the mount is said there too: a store file the request
  // read that the drive could not read, or that could not be taken, holds
  // the volume read-only from this request on (TellStoreDamage).
  void TellUnreadableBlocks();
  // Finish() after a failed write to the cartridge: disc full first when
  // the cartridge is full.
  HRESULT FinishWrite() {
    AnswerFailedWrite();
    return Finish();
  }
  // The same for a request that made folders for its target: when it
  // failed, they go again (RemoveMadeFolders) before the answer.
  HRESULT Finish(const MadeFolders& made);
  HRESULT FinishWrite(const MadeFolders& made) {
    AnswerFailedWrite();
    return Finish(made);
  }

  // Version check of a file (Rename, Delete): 0x80070002 when the stored
  // generation and version are both known and differ from the given pair.
  // The object's record goes to *info when given.
  bool CheckVersion(const char* path, std::uint32_t generation, std::uint32_t version,
                    KELFS_OBJECT_INFO* info = nullptr);
  // A host path is absolute (any other is refused as an invalid name,
  // 0x8007007B), and none of its components is "." or ".." (refused as an
  // invalid parameter, 0x80070057). The metadata
  // folder is the system's own: a host request that names it or anything
  // in it is refused with access denied (0x80070005). True when the path
  // was refused (the status says why), false when it is the host's.
  bool FailedHostPath(const char* path);
  // A name the request makes (the new path of a rename, a folder made):
  // any component longer than the volume keeps a name (127 UTF-16 units,
  // 129 for a name that starts with "._", and an identifier of at most 255
  // bytes) is refused as too long (0x800700CE) before anything is mounted
  // or read. True when refused.
  bool FailedNewName(const char* path);
  // A folder moved to a path inside itself (names compared as the volume
  // compares them) is refused as an invalid parameter (0x80070057), said in
  // the listed words that name both paths, before anything is written.
  // True when refused.
  bool FailedFolderIntoItself(const char* folder, const char* new_path);

  CKelInterface& itf;
  const FileSystemOperations& ops;
  HandlerState& state;
  const std::uint64_t seq;
  HRESULT status = S_OK;
  bool move_failed = false;  // a move to the next disc failed (MoveOnWhenSpent)
  // The moves to the next disc an outage had cut on the mount when the
  // request began (or mounted it): one more at its end was its own.
  std::uint32_t moves_cut_before = 0;
  // An "Error" message said with the request's answer only: before it, once
  // the request succeeds (a failed request's own words stand alone).
  std::string words_of_the_answer;
  // The host's files (their objects) this request named lost or waiting
  // in its "Error" messages: each is named once.
  std::set<std::int64_t> named_files;
  // How many of them were named lost.
  unsigned named_lost = 0;
  // An end of the packed session that failed and lost nothing: its words
  // are said at the request's end only where no file was named lost.
  std::string none_lost_words;

 private:
  // Mounts with MountDefault when the volume is not mounted (phase 1); the
  // mount's unreadable blocks are said before the request goes on.
  bool MountIfNeeded();
  // The remount-due word of the mounted volume (kFsctlGetRemountDue) into
  // *word; false (and 0) when no volume is mounted or the engine cannot
  // say: a word not read tells no cut move.
  bool RemountWord(std::uint32_t* word);
  // Whether an outage cut a move to the next disc of this request: the
  // request's own (MoveOnWhenSpent) or its writer's in the middle of its
  // data.
  bool MoveCutHere();
  // Whether the mounted volume's state refuses a change (a reason beyond
  // the last disc's room; for a request on the whole medium only a drive
  // fault, damage and a rollback point). The state is read into *mi; one
  // that cannot be read refuses: nothing proves the volume takes the
  // change.
  bool DoorRefuses(MDCFS_MOUNT_INFORMATION& mi, MediumRequest medium);
  // The reason the answer tells when the mounted volume is held read-only
  // by the engine (0x80000 among its flags), else null.
  const WriteProtectReason* ReadOnlyReasonTold();
  // The words of a store file the request met damaged after the mount:
  // its unreadable blocks (`u`), else the damage noted for the request.
  void TellStoreDamage(const UnreadableBlocks* u);
  // The volume's mount information (phase 3); false when it cannot be read.
  bool ReadMountInformation(MDCFS_MOUNT_INFORMATION& mi);
  // The mount information's reasons when a drive fault's protection is
  // among them, else 0 (also when they cannot be read).
  std::uint32_t FaultProtection();
  // The status takes a failure, traced once with the caller's file and
  // line; an outage's status (kWin32Outage) stays: what fails after it
  // follows from it.
  void Record(HRESULT hr, const std::source_location& where);
  // The Win32 code of an engine result, reported (logged) with the
  // caller's file and line when it is not 0.
  DWORD ReportedEngineCode(std::int64_t result, const std::source_location& where);
  // The "Error" message of a refusal for the mount information's
  // write-protect reasons (none when no reason is set), once a request.
  void TellProtection(std::uint32_t reasons);
  bool protection_told_ = false;
  bool fault_protected_at_start_ = false;
};

}  // namespace kel

// The request handlers of the request loop: each serves one opcode over the
// engine's operation table, answers the host with XML elements and closes
// the request with an end-of-request notice to the host service.
//
// Every handler runs under the interface lock (the loop takes it) in the
// same frame: mount on demand, the handler's own operation-table calls, each
// preceded by the request's sequence number and a phase number in the
// drive-command context, the success answer, the end-of-request notice
// (phase 12), and "HRESULT" when the request failed.
#pragma once

#include "kel/errors.h"
#include "kel/kel_interface.h"
#include "kel/metadata.h"

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kel {

// Phase numbers of the drive-command context.
enum HandlerPhase : std::uint32_t {
  kPhaseMount = 1,
  kPhaseUnmount = 2,
  kPhaseQuery = 3,
  kPhaseNameSpace = 4,
  kPhaseMetaData = 5,
  kPhaseMetaDataWrite = 6,
  kPhaseReadData = 7,
  kPhaseWriteData = 8,
  kPhaseEndOfRequest = 12,
};

// Generation or version mismatch: the object counts as not found.
constexpr HRESULT kHrVersionMismatch = HResultFromWin32Code(ERROR_FILE_NOT_FOUND);

// What the handlers keep for one request interface besides its own fields.
// The room the host is told, counted from the requests answered (see
// archive_room.cpp): disc blocks the volume may still take, measured when
// the writer holds nothing unwritten and less the packed files answered
// since.
struct RoomLedger {
  bool Known = false;
  std::uint64_t Room = 0;
  std::uint64_t Capacity = 0;       // disc blocks the whole volume takes
  std::uint32_t IndexAtSettle = 0;  // the last object number at the measure
  std::uint32_t TrackAtSettle = 0;  // the disc that took the writes then
  bool SettleWanted = false;        // a request wrote since the measure
  bool ResourcesAsked = false;      // the last disc's write resources were asked
  bool ResourcesShort = false;      // and found short: they never come back
  // Measured as it is before the last disc: on this disc the start blocks
  // are charged no further than the writer still hands out on it.
  bool CapStartByDiscRest = false;
  // The last object number when a request that failed and left nothing of
  // itself began (none: UINT32_MAX): the numbers it took name no entry a
  // flush writes, and the next refresh counts them as not made.
  std::uint32_t ForgetObjectsFrom = UINT32_MAX;
  // The object numbers such requests took since the measure began: the
  // flush the Sync's reserve keeps is sized for the objects the volume
  // holds (the metadata store's files go by object number all the same).
  std::uint32_t ObjectsGivenBack = 0;
  // A packed Archive that failed after its file's place was told (0: none)
  // on a write-once disc, and the disc that took its writes: the blocks
  // they took from that place on stay taken, and the next refresh charges
  // them at once (GiveRoomBack).
  std::uint64_t ChargeWrittenFrom = 0;
  std::uint32_t ChargeOnTrack = 0;
  // A Sync an outage cut on a rewritable disc (0: none): the write position
  // it began at, and the disc it wrote. The blocks its writes took past it
  // are taken again by the Sync sent again (the store file it made goes
  // back to the volume with its removal): a measure counts them free until
  // a request writes again (RoomWritten).
  std::uint64_t RetakenFrom = 0;
  std::uint32_t RetakenOnTrack = 0;
  // A Sync an outage failed (0: none): the write position it began at, the
  // disc, and whether a measure was wanted before it. A refresh that finds
  // the disc's next block still there knows the Sync wrote nothing: the
  // measure is wanted as it was before the Sync (its figures stay).
  std::uint64_t OutageFrom = 0;
  std::uint32_t OutageOnTrack = 0;
  bool WantedBeforeOutage = false;
};

struct HandlerState {
  explicit HandlerState(const FileSystemOperations* ops) : MetaData(ops) {}
  RoomLedger Room;
  CKelMetaData MetaData;
  // The volume is mounted at a rollback point (set by a rollback mount,
  // cleared by a default mount): its metadata store stays loaded in full,
  // so nothing is written back over the older state.
  bool RollbackMounted = false;
  // Objects (by id, with the path they were left at) that hold nothing of
  // the host's but could not be removed: a file whose archive failed on a
  // volume that took no change then (write-protected, or the host service
  // out of reach), a packed file its session lost, a folder a failed
  // request made. They are never listed, a Restore of one answers that it
  // is not there, and each request that mounts removes those still where
  // they were left (RemoveLeftovers) before it writes anything.
  std::map<std::int64_t, std::string> Unfinished;
  // The mount was let go after an outage cut its move to the next disc
  // (HandlerFrame::LetGoOfACutMount): the next request that acts on the
  // volume mounts it again, and that mount goes on with the move.
  bool MountLetGo = false;
  // The record of what was answered since the last KelSync: each file an
  // Archive or a Rename answered (object id, the name it holds now; a
  // folder's move moves the names below it). Every road that leaves the
  // mounted state unsaved or fails to save it names each that no answer
  // named (SettleFailedSave, SettleAnsweredIfHeld, TellAnsweredLost); a
  // file named lost leaves it, and an answered KelSync empties it.
  std::map<std::int64_t, std::string> AnsweredSinceSync;
  // The files (objects) an answer named lost since the last KelSync: none
  // is named lost again.
  std::set<std::int64_t> NamedLost;
};

// The state of an interface, made at its first use; it is the interface's
// own and ends with it.
HandlerState& HandlerStateOf(CKelInterface& itf);

// The table of the handlers built here; the library installs it at load
// when no other table is installed.
const RequestHandlers& StandardRequestHandlers();

// Handlers ("Check" and "Recognise" share OnCheck).
HRESULT OnCheck(CKelInterface& itf, std::uint64_t seq, const char* medium_cookie);
HRESULT OnGetVolumeInfo(CKelInterface& itf, std::uint64_t seq);
HRESULT OnFormat(CKelInterface& itf, std::uint64_t seq, const char* volume_id, std::uint32_t replica);
HRESULT OnArchive(CKelInterface& itf, std::uint64_t seq, const char* name, std::uint32_t fragment,
                  std::uint32_t generation, std::uint32_t version, std::uint32_t kernel_interface,
                  std::uint64_t block_number, std::uint64_t creation_time,
                  std::uint64_t modification_time);
// "Restore" and "Verify" (offset 0, length 0: the whole file).
HRESULT OnRestore(CKelInterface& itf, std::uint64_t seq, const char* name, std::uint32_t generation,
                  std::uint32_t version, std::uint64_t fragment_offset, std::uint64_t length);
HRESULT OnSync(CKelInterface& itf, std::uint64_t seq, const char* medium_cookie, std::string reason);
// "UnmountVolume" runs it before the Unmount slot: the writer's packed
// session ends, so that no archived file stays on its placeholder, and what
// was answered is saved (also when the volume's figures cannot be read
// first). A failed end the host was not told of, or a save that did not
// reach the disc, is answered (HRESULT) and said in "Error" messages;
// else 0.
HRESULT EndPackedSessionBeforeUnmount(CKelInterface& itf, std::uint64_t seq);
HRESULT OnReadDirectory(CKelInterface& itf, std::uint64_t seq, const char* name);
HRESULT OnRename(CKelInterface& itf, std::uint64_t seq, const char* name, const char* new_name,
                 std::uint32_t old_generation, std::uint32_t old_version,
                 std::uint32_t new_generation, std::uint32_t new_version);
HRESULT OnDelete(CKelInterface& itf, std::uint64_t seq, const char* name, std::uint32_t generation,
                 std::uint32_t version);
HRESULT OnCreateDirectory(CKelInterface& itf, std::uint64_t seq, const char* name);
HRESULT OnRenameDirectory(CKelInterface& itf, std::uint64_t seq, const char* name,
                          const char* new_name);
HRESULT OnDeleteDirectory(CKelInterface& itf, std::uint64_t seq, const char* name);
HRESULT OnUpdateArchiveInfo(CKelInterface& itf, std::uint64_t seq, const char* name);
HRESULT OnRollbackMount(CKelInterface& itf, std::uint64_t seq, const char* medium_cookie, std::uint32_t slot,
                        std::uint32_t metadata_fe_lsn, std::uint32_t fsd_lsn);
HRESULT OnGetRollbackInfo(CKelInterface& itf, std::uint64_t seq, const char* medium_cookie);

// The listing callback: writes one "KelDirent" for an entry of folder (an
// empty entry name writes the closing one for the folder itself). 0 to go
// on; an engine result or Win32 code stops the listing.
std::int64_t OnDirectoryEntry(CKelInterface* itf, std::uint64_t user, const char* folder,
                              const KELFS_OBJECT_INFO* entry);

// Shared routines.
// FsInfo into the volume information, then the parity ratio; FsInfo's result.
int RefreshVolumeInfo(CKelInterface& itf);
// The block at which the next data would be written.
std::uint64_t WritePosition(const KelVolumeInformation& volume);
// Folder and leaf of a volume path ("/x" gives "/" and "x").
std::pair<std::string, std::string> SplitPath(const std::string& path);
// A folder a request made above its target, known by its object id: the
// request that fails takes back only what it made, never a folder of the
// same name it did not make.
struct MadeFolder {
  std::string path;
  std::uint32_t id = 0;
};
using MadeFolders = std::vector<MadeFolder>;
// Creates the missing folders above path (all of them, when path ends in
// "/"); 0 or the Win32 code of the first failure. A folder an earlier
// failed request left hidden (HandlerState::Unfinished) is shown again and
// counts as made. The folders made go to *made, in the order made; on a
// failure those made so far are taken back (RemoveMadeFolders).
DWORD MakeParentDirectories(CKelInterface& itf, const char* path, MadeFolders* made = nullptr);
// A request that made folders for its target failed: each of them, the
// deepest first, is removed while it is still the one made (its path gives
// its object id) and holds nothing the host sees; one the volume does not
// let go (it no longer takes changes) is never listed. Anything else stays.
void RemoveMadeFolders(CKelInterface& itf, const MadeFolders& made);
// Hands the forwarders, the sequence number and the mode
// (kDriveSdkRollbackQueries, kDriveSdkFinalisation) to the drive utility
// library; its result.
std::uint64_t HandOverToDriveSdk(std::uint64_t seq, int mode);

}  // namespace kel

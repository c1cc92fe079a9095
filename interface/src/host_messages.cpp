// The host's messages: the one table of what a host reads as "Error" or
// "Warning", and the reading of a log line as one of its rows.
#include "kel/host_messages.h"
#include "kel/row_pattern.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace kel {
namespace {

// clang-format off
constexpr HostMessage kRows[] = {
    // <rows>
    {"Error",
     R"~(SCSI transfer: no host service on pipe \\.\pipe\QuorvelAPIPipe (opcode NN, error 2))~",
     R"~(0x8007045D)~",
     "interface/src/scsi.cpp",
     R"~(the command never reached the drive: no host service serves the pipe (it is stopped); an outage)~"},
    {"Error",
     R"~(SCSI transfer failed: opcode NN, error N)~",
     R"~(0x8007045D)~",
     "interface/src/scsi.cpp",
     R"~(an outage: no answer came for the command, so the engine takes it that it never reached the )~"
     R"~(drive: the pipe could not be opened for another cause than a missing service, or the connection )~"
     R"~(broke before the answer came (error 109: the service ended, or dropped the connection, while it )~"
     R"~(served the command))~"},
    {"Error",
     R"~(SCSI transfer: the host service answered opcode NN with error N)~",
     R"~(the request's failure)~",
     "interface/src/scsi.cpp",
     R"~(a drive fault, not an outage: an answer came, carrying a status of the host service's own in )~"
     R"~(place of the drive's (error 1117 where the drive lost its power in the command or its sense )~"
     R"~(found no room in the answer, 55 for a medium the service has no drive for; 1359 for an answer )~"
     R"~(the engine cannot read); whatever its code, even one of the pipe's own, the command is taken as )~"
     R"~(having reached the drive, and its failure as a drive fault (see [The exchange](#the-exchange)))~"},
    {"Error",
     R"~(The volume is write-protected after a drive fault until this engine ends (WriteProtectReason )~"
     R"~(0x...: ...): the protection stays when the fault clears; a new engine writes again.)~",
     R"~(0x80070013 (0x80010137 for an `Archive`), or the fault's own; `KelSync` for a Sync whose last )~"
     R"~(write of the cartridge memory failed after its records)~",
     "interface/src/handler_frame.cpp",
     R"~(the request whose drive fault set the protection, and each change refused for it (see [The )~"
     R"~(exchange](#the-exchange)))~"},
    {"Error",
     R"~(The volume is write-protected (WriteProtectReason 0x...: ...): the change is not written.)~",
     R"~(0x80070013 (0x80010137 for an `Archive`))~",
     "interface/src/handler_frame.cpp",
     R"~(a change refused for a protection of another kind)~"},
    {"Error",
     R"~(Archived file lost, archive it again: PATH)~",
     R"~(the request's)~",
     "interface/src/handler_fragment.cpp",
     R"~(a Sync, an unmount, or a `Rename`, `RenameDirectory` or `Delete` that ends the packed session )~"
     R"~(first, whose packed session lost the file (see `Sync` and `UnmountVolume`); an unmount whose )~"
     R"~(save did not reach the disc, or was not tried on a volume that takes no change, a request )~"
     R"~(after which the volume takes no change (its drive fault set a protection, or it met damage of )~"
     R"~(the metadata store), and a `RollbackMount` that leaves such a volume: each file an `Archive` )~"
     R"~(or a `Rename` answered since the last `KelSync` that no answer named lost already, under the )~"
     R"~(name it holds now; or a request whose move to the next disc an outage cut, for the files its )~"
     R"~(packed session held)~"},
    {"Error",
     R"~(The packed session ended with error N: N archived files were lost and removed from the volume; )~"
     R"~(archive them again.)~",
     R"~(the request's)~",
     "interface/src/handler_fragment.cpp",
     R"~(after the files so named)~"},
    {"Error",
     R"~(Archived file waits to be written by the next Sync: PATH)~",
     R"~(the request's)~",
     "interface/src/handler_fragment.cpp",
     R"~(a Sync, or a `Rename`, `RenameDirectory` or `Delete` that ends the packed session first, whose )~"
     R"~(packed session could not end and keeps the file's data, or ended with the file's data on the )~"
     R"~(disc while an outage cut the flush that records it (a Sync whose end left only such files )~"
     R"~(names them when its own save, which records them, fails too); a Sync that failed on a volume )~"
     R"~(that still takes changes (an outage, a drive fault, no room), a `RollbackMount` whose save of )~"
     R"~(the state it leaves failed, a `Rename`, `RenameDirectory` or `Delete` whose end of the packed )~"
     R"~(session an outage cut, and a request that fails where an outage cut its move to the next disc: )~"
     R"~(each file an `Archive` or a `Rename` answered since the last `KelSync` that the request did )~"
     R"~(not name already, under the name it holds now)~"},
    {"Error",
     R"~(The packed session could not end (error N): N archived files wait, their data held, to be )~"
     R"~(written by the next Sync.)~",
     R"~(the request's)~",
     "interface/src/handler_fragment.cpp",
     R"~(after the files so named, where the packed session could not end and keeps their data)~"},
    {"Error",
     R"~(The files of the packed session were not recorded (error N): N archived files wait, their data )~"
     R"~(held, to be written by the next Sync.)~",
     R"~(the request's)~",
     "interface/src/handler_fragment.cpp",
     R"~(after the files so named, where a failure cut the request before what records them was written, )~"
     R"~(an outage or a failed write of the cartridge memory (see [The exchange](#the-exchange)): its )~"
     R"~(packed session may have ended, with their data on the disc, or not)~"},
    {"Error",
     R"~(The request could not write the changes answered since the last Sync (error N): N archived )~"
     R"~(files wait to be written by the next Sync.)~",
     R"~(the request's)~",
     "interface/src/handler_fragment.cpp",
     R"~(after the files answered since the last `KelSync` so named by a request that failed to write )~"
     R"~(them (see `Archived file waits ...`), its Win32 code 1117 for an outage)~"},
    {"Error",
     R"~(The end of the packed session failed with error N; no archived file was lost.)~",
     R"~(the request's)~",
     "interface/src/handler_fragment.cpp",
     R"~(a request that fails after an end that failed and lost none of the host's files, where the )~"
     R"~(request names no file lost)~"},
    {"Error",
     R"~(Unmount could not write the changes answered since the last Sync (error N): ...)~",
     R"~(the request's)~",
     "interface/src/handler_sync.cpp",
     R"~(an unmount whose save did not reach the disc)~"},
    {"Error",
     R"~(Unmount lost N archived files answered since the last Sync: their generations and versions, or )~"
     R"~(their data, did not reach the disc; archive them again.)~",
     R"~(the request's)~",
     "interface/src/handler_fragment.cpp",
     R"~(after the files so named by an unmount whose save did not reach the disc, or was not tried on )~"
     R"~(a volume that takes no change)~"},
    {"Error",
     R"~(N archived files answered since the last Sync are lost: their generations and versions, or )~"
     R"~(their data, cannot be written now; archive them again.)~",
     R"~(the request's)~",
     "interface/src/handler_fragment.cpp",
     R"~(after the files so named by a request after which the volume takes no change, or by a )~"
     R"~(`RollbackMount` that leaves such a volume)~"},
    {"Error",
     R"~(Sync not done for want of room: ...)~",
     R"~(the request's)~",
     "interface/src/handler_sync.cpp",
     R"~(a Sync or an unmount short of room for what it writes)~"},
    {"Error",
     R"~(Archive of PATH not done: its earlier copy waits in the packed session, which a failed Sync )~"
     R"~(kept open, to be written by the next Sync; no new copy of it is taken until then. The earlier )~"
     R"~(copy stays; Sync, then archive the file again.)~",
     R"~(0x80070013)~",
     "interface/src/handler_archive.cpp",
     R"~(see `Archive`)~"},
    {"Error",
     R"~(Archived file written at another place than its KelArchive told: PATH)~",
     R"~(success)~",
     "interface/src/handler_fragment.cpp",
     R"~(a Sync or an unmount after a packed session that a failed end kept went on elsewhere than it )~"
     R"~(lay: its proxy could not be read, or what the disc holds of it could not be joined where the )~"
     R"~(disc goes on (the session is written anew from where the disc takes its next block), or the )~"
     R"~(disc skipped blocks before the rest (the files with bytes past them move by as many). Each such )~"
     R"~(file is named once; the request answers as it would without it)~"},
    {"Error",
     R"~(The volume could not go on to the next disc (error N); what this request wrote is on the disc.)~",
     R"~(success)~",
     "interface/src/archive_room.cpp",
     R"~(an `Archive` or a `Sync` whose own work is done, after which the move to the next disc failed )~"
     R"~((see [Room on a disc](#room-on-a-disc)): the request answers its success, the error's write )~"
     R"~(protection, if it set one, is told with it, and the next `Archive` tries the move again before )~"
     R"~(it places its file)~"},
    {"Error",
     R"~(RollbackMount to slot N, MetaDataFE_LSN N, FsdLsn N refused: the point is not listed among the )~"
     R"~(rollback points of the medium (GetRollbackInfo lists N); the volume is left as it was.)~",
     R"~(0x80070057)~",
     "interface/src/handler_rollback.cpp",
     R"~(see `RollbackMount`)~"},
    {"Error",
     R"~(RollbackMount to slot N, MetaDataFE_LSN N, FsdLsn N failed: the point did not mount; no volume )~"
     R"~(is mounted now, and the next request mounts the newest state.)~",
     R"~(the mount's)~",
     "interface/src/handler_rollback.cpp",
     R"~(see `RollbackMount`)~"},
    {"Error",
     R"~(The search for rollback points stopped at block N of slot N: the drive could not read it, so )~"
     R"~(the points recorded below it on that disc are not listed. The points listed can be mounted; ask )~"
     R"~(again once the disc reads.)~",
     R"~(success)~",
     "drivesdk/src/rollback.cpp",
     R"~(a `GetRollbackInfo`, or the listing that a `RollbackMount` or a `Check` with "Rollback Mount On )~"
     R"~(Error" asks for, met a block of that slot's disc the drive could not read: the points above the )~"
     R"~(block are listed, the search of that disc reads no further)~"},
    {"Error",
     R"~(The mount could not read blocks N to N of the disc (...): ...)~",
     R"~(the request's)~",
     "interface/src/handler_frame.cpp",
     R"~(a mount that met blocks the drive could not read (a medium or hardware error, whatever its )~"
     R"~(sense), its Check's read of the volume's metadata files included, said once with what it read )~"
     R"~(there: either the volume is mounted read-only (`WriteProtectReason` 0xC0002F4F; the tree is the )~"
     R"~(newest state the disc records, a file whose generation and version the metadata files could not )~"
     R"~(give is listed with 4294967295, and every change is refused) and nothing was written, the )~"
     R"~(cartridge memory's record of the mount included, or it is not mounted, the request answers the )~"
     R"~(mount's HRESULT and nothing was written (no older state is taken in its place, whatever the )~"
     R"~(cartridge memory names). The same engine mounts again at the next request after a failed mount, )~"
     R"~(and shows the newest state once the blocks read again, writable, judged by its own reads alone )~"
     R"~((a failed mount, a `GetRollbackInfo` in between and a `RollbackMount` leave it no protection); )~"
     R"~(after a read-only mount a new engine does. The read-only volume takes every request as the )~"
     R"~(table under [The exchange](#the-exchange) says: each change is refused at the door with the )~"
     R"~(protection's words, a `Format` too. "Rollback Mount On Error" 1 or `RollbackMount` mounts an )~"
     R"~(earlier state read-only meanwhile, writing nothing, and a `RollbackMount` of the newest state )~"
     R"~(mounts it again, judged by its own reads. The cache folder keeps nothing of a mount that could )~"
     R"~(not read the volume whole. On a rewritable disc, an integrity descriptor a power cut tore (see )~"
     R"~(`Sync`) answers an unrecovered read error (03/11/00) and is made anew: the volume is then )~"
     R"~(mounted without it, writable; so it is when a write-once disc's blocks a mount reads were never )~"
     R"~(recorded. The lines that led to it go to the trace)~"},
    {"Error",
     R"~(The mount could not take blocks N to N of the disc (...): they read, but do not check as what )~"
     R"~(the volume records there; ...)~",
     R"~(the request's)~",
     "interface/src/handler_frame.cpp",
     R"~(a mount whose metadata file's entries the drive read whole but that do not check (blocks of )~"
     R"~(zeros, or another structure where the volume records its entry), said once with what it read )~"
     R"~(there and what the mount did, as for blocks it could not read: where neither entry checks, the )~"
     R"~(newest state is not mounted, the request answers the mount's HRESULT, and nothing was written; )~"
     R"~(an earlier state mounts read-only through `RollbackMount` or "Rollback Mount On Error" 1. The )~"
     R"~(lines that led to it go to the trace)~"},
    {"Error",
     R"~(The volume's metadata file NAME could not be read (...): ...)~",
     R"~(the request's)~",
     "interface/src/handler_frame.cpp",
     R"~(a request after the mount (a `ReadDirectory`, a `Restore`, a `Rename` of a file whose pair the )~"
     R"~(metadata store keeps in a file the `Check` did not read) that met a metadata store file it )~"
     R"~(could not read (its blocks, in brackets) or take (it is empty, its header does not check, its )~"
     R"~(length is no whole number of records, its record width differs, a read of it reported a count )~"
     R"~(out of range, it did not open or close), said once: the volume is held read-only from that )~"
     R"~(request on (`WriteProtectReason` 0xC0002F4F) and nothing was written; the files whose pairs )~"
     R"~(the store file holds are listed with 4294967295, and every change is refused, until a new )~"
     R"~(engine mounts the volume with the file readable. The files answered since the last `KelSync` )~"
     R"~(cannot be saved then: that request names each lost (`Archived file lost, archive it again: )~"
     R"~(PATH`, then the count), whatever it answers, and the unmount names none of them again. A store )~"
     R"~(file is made anew only where it is not there. A Sync writes each changed file's new image )~"
     R"~(whole beside it (`QVMetaData%6.6d.new`) before the image takes the file's place, so that a cut )~"
     R"~(at any point leaves the file as the last `KelSync` left it or as the new image, whole; a file )~"
     R"~(that is not there while its image lies whole beside it is that image, and an image that is not )~"
     R"~(whole is one no Sync put in place. A file that is there and cannot be read or taken is never )~"
     R"~(taken for absent)~"},
    {"Error",
     R"~(The file's data could not be read at blocks N to N of the disc: ...)~",
     R"~(0x8007001E)~",
     "interface/src/handler_frame.cpp",
     R"~(a `Restore` or `Verify` whose read of the file's data met blocks the drive could not read: that )~"
     R"~(request fails (0x8007001E) and nothing was written; the volume is not held, and the next )~"
     R"~(request is served as before)~"},
    {"Error",
     R"~(The move of PATH to PATH is refused: a folder cannot go into itself or into a folder below it; )~"
     R"~(nothing was changed.)~",
     R"~(0x80070057)~",
     "interface/src/handler_frame.cpp",
     R"~(a `RenameDirectory`, or a `Rename` of a folder, to a path inside that folder (names compared as )~"
     R"~(the volume compares them: `/a` to `/A/b`), named as the host wrote them: refused before )~"
     R"~(anything is written or ended, a `RenameDirectory` before anything is mounted or read (see )~"
     R"~([Names](#names)))~"},
    {"Error",
     R"~(SyncFinalisation is refused: a rewritable disc (medium type NN) is not finalised; nothing was )~"
     R"~(changed.)~",
     R"~(0x80070032)~",
     "interface/src/handler_sync.cpp",
     R"~(a `Sync` `SyncFinalisation` on a rewritable disc (E2h: only write-once discs are finalised, )~"
     R"~(see [The requests](#the-requests)), NN its medium type as `E2h`: refused before anything is ended, )~"
     R"~(saved or written)~"},
    {"Error",
     R"~(The request failed (HRESULT 0x...: ...); ...)~",
     R"~(the request's)~",
     "interface/src/host_messages.cpp",
     R"~(a request that fails and said no other row (a name not there, a name or a parameter refused, a )~"
     R"~(full disc, a command the drive failed, ...): its HRESULT and what the code means, then, where )~"
     R"~(the request met one, the first command the drive failed with a medium or hardware error (`the )~"
     R"~(drive failed opcode 2A at block 4544 with sense 3/0C/00, a medium error; `), and `the engine's )~"
     R"~(lines of why are in the trace.`: the engine's own lines of the failure are in the trace file)~"},
    {"Error",
     R"~(Insufficient arguments (2 required))~",
     R"~(exit status 87)~",
     "interface/src/entry_init.cpp",
     R"~(`KelDriver` started with fewer than its two arguments (see [KelDriver's )~"
     R"~(arguments](#keldrivers-arguments)): it serves no request and sends the drive nothing)~"},
    {"Error",
     R"~(Invalid parameter: could not extract medium cookie from ...)~",
     R"~(exit status 87)~",
     "interface/src/entry_init.cpp",
     R"~(`KelDriver` started with a first argument that is not `/dev/sd` and a cookie in hexadecimal, )~"
     R"~(named after "from": as the one above)~"},
    {"Error",
     R"~(Medium DEVICE: in use by another engine ...)~",
     R"~(0x8007006C)~",
     "interface/src/medium_lock.cpp",
     R"~(see [One engine per medium](#one-engine-per-medium))~"},
    {"Error",
     R"~(This volume was left open by an engine that ended before it closed it: ...)~",
     R"~(success)~",
     "engine/udf/src/udf_vds_rules.cpp",
     R"~(the first request of a new engine after one that was killed, or whose unmount could not write )~"
     R"~((a stopped service))~"},
    {"Error",
     R"~(The blank disc could not be formatted: ...)~",
     R"~(0x80070057)~",
     "engine/drive/src/premount.cpp",
     R"~(see below)~"},
    {"Error",
     R"~(the file or folder was removed or let go before the request reached it: not found)~",
     R"~(0x80070002)~",
     "engine/vnops/src/vnop_frame.cpp",
     R"~(from `vn_enter` and other file operations ("folder" or "target folder" where it was the )~"
     R"~(folder): the request fails as not found (errno 2, 0x80070002; the caller's )~"
     R"~(`KelInterface_Error=2` goes to the trace). In a request that met a drive fault or an outage, a )~"
     R"~(file the engine let go for it follows from that cause, and goes to the trace)~"},
    {"Error",
     R"~(the folder was removed or let go before the request reached it: not found)~",
     R"~(0x80070002)~",
     "engine/vnops/src/create.cpp",
     R"~(as the one above)~"},
    {"Error",
     R"~(the target folder was removed or let go before the request reached it: not found)~",
     R"~(0x80070002)~",
     "engine/vnops/src/rename.cpp",
     R"~(as the one above)~"},
    {"Error",
     R"~(Media is unformatted.But WriteProtectReasonFlags is on.)~",
     R"~(the request's)~",
     "engine/drive/src/premount.cpp",
     R"~(the setting "Rec Inhibit" on a blank cartridge (see [Settings](#settings)))~"},
    {"Error",
     R"~(Cache Directory is max size Over.)~",
     R"~(the request's)~",
     "engine/agent/src/fscache_files.cpp",
     R"~(the setting "LmtFsCchTtlBlks" below the volume's own cache (see [Settings](#settings)))~"},
    {"Error",
     R"~(FsManageCacheAjust is failed. err=28 mount is not use FS Management Cache.)~",
     R"~(the request's)~",
     "engine/agent/src/fscache_files.cpp",
     R"~(as the one above)~"},
    {"Error",
     R"~(fsmanageopen_Error)~",
     R"~(the request's)~",
     "engine/agent/src/metacache_requests.cpp",
     R"~(as the one above)~"},
    {"Warning",
     R"~(ENTER_PRIVILEGED_MODE by PID=... (Status=...))~",
     R"~(any)~",
     "engine/vnops/src/modes.cpp",
     R"~(around each change and each Sync: the interface library holds the volume for itself while it )~"
     R"~(writes)~"},
    {"Warning",
     R"~(EXIT_PRIVILEGED_MODE by PID=... (Status=...))~",
     R"~(any)~",
     "engine/vnops/src/modes.cpp",
     R"~(as the one above, at its end)~"},
    {"Warning",
     R"~(EXIT_PRIVILEGED_MODE flag trun off)~",
     R"~(any)~",
     "engine/vnops/src/modes.cpp",
     R"~(as the one above)~"},
    {"Warning",
     R"~(postpone__start)~",
     R"~(any)~",
     "engine/vnops/src/modes.cpp",
     R"~(the flush policy applied when a file is closed (0: nothing until the next Sync), and its end )~"
     R"~(below)~"},
    {"Warning",
     R"~(postpone__end)~",
     R"~(any)~",
     "engine/vnops/src/modes.cpp",
     R"~(as the one above)~"},
    {"Warning",
     R"~(partial__start)~",
     R"~(any)~",
     "engine/vnops/src/modes.cpp",
     R"~(the flush policy applied when a file is closed (1: the changed metadata), and its end below)~"},
    {"Warning",
     R"~(partial__end)~",
     R"~(any)~",
     "engine/vnops/src/modes.cpp",
     R"~(as the one above)~"},
    {"Warning",
     R"~(close__start)~",
     R"~(any)~",
     "engine/vnops/src/modes.cpp",
     R"~(the close of a file, and its end below)~"},
    {"Warning",
     R"~(close__end)~",
     R"~(any)~",
     "engine/vnops/src/modes.cpp",
     R"~(as the one above)~"},
    {"Warning",
     R"~(Metadata and Descriptor Flush Start)~",
     R"~(any)~",
     "engine/vfs/src/vfs_flush_common.cpp",
     R"~(at each write of the metadata, and its end below)~"},
    {"Warning",
     R"~(Metadata and Descriptor Flush End result=0)~",
     R"~(any)~",
     "engine/vfs/src/vfs_flush_re.cpp",
     R"~(as the one above, on a rewritable disc)~"},
    {"Warning",
     R"~(Metadata and Descriptor Flush End result=0)~",
     R"~(any)~",
     "engine/vfs/src/vfs_flush_wo.cpp",
     R"~(as the one above, on a write-once disc)~"},
    {"Warning",
     R"~(success to metadata extent with status 0. retry:N)~",
     R"~(any)~",
     "engine/vfs/src/vfs_flush_common.cpp",
     R"~(at each write of the metadata: the metadata file's extent written, after N retries)~"},
    {"Warning",
     R"~(Link VDS Metadata File Location=0x...)~",
     R"~(any)~",
     "engine/udf/src/udf_vds_flush.cpp",
     R"~(at each write of the metadata: the descriptors name the metadata file again once it is written)~"},
    {"Warning",
     R"~(Unlink VDS)~",
     R"~(any)~",
     "engine/udf/src/udf_vds_flush.cpp",
     R"~(at each write of the metadata: the descriptors name no metadata file while it is written)~"},
    {"Warning",
     R"~(metadata expand size is zero)~",
     R"~(any)~",
     "engine/cache/src/flush_pass.cpp",
     R"~(at each write of the metadata that needs no more room for it)~"},
    {"Warning",
     R"~(Created the folder. File: ...)~",
     R"~(any)~",
     "engine/vfs/src/vfs_event_log.cpp",
     R"~(the volume's own log of a change it made: a folder made (`//demo`))~"},
    {"Warning",
     R"~(Deleting the file finished. File: ...)~",
     R"~(any)~",
     "engine/vfs/src/vfs_event_log.cpp",
     R"~(a file deleted (`//$/@@proxy` is the packed session's own file, removed once its files are )~"
     R"~(written))~"},
    {"Warning",
     R"~(Changing the filename finished. ...)~",
     R"~(any)~",
     "engine/vfs/src/vfs_event_log.cpp",
     R"~(a rename within a folder)~"},
    {"Warning",
     R"~(Moving the file finished. ...)~",
     R"~(any)~",
     "engine/vfs/src/vfs_event_log.cpp",
     R"~(a `Rename` into another folder, and an `Archive` that replaces a file: its whole new copy moves )~"
     R"~(into place)~"},
    {"Warning",
     R"~(Changing the attribute of the file finished. ...)~",
     R"~(any)~",
     "engine/vfs/src/vfs_event_log_attr.cpp",
     R"~(a file's attributes or times set)~"},
    {"Warning",
     R"~(Mounting the volume finished...)~",
     R"~(any)~",
     "engine/vfs/src/vfs_event_log.cpp",
     R"~(each mount, with what it found (". The media is read only.", ". The media is uninitialized."))~"},
    {"Warning",
     R"~(Unmounting the volume finished...)~",
     R"~(any)~",
     "engine/vfs/src/vfs_event_log.cpp",
     R"~(each unmount)~"},
    {"Warning",
     R"~(Driver: FormatVer:0x..., RepairVer:0x.../LVID: FormatVer:0x..., RepairVer:0x...)~",
     R"~(any)~",
     "engine/udf/src/udf_lvid.cpp",
     R"~(at a mount: the volume's format versions, the engine's and the volume's (`0x0C`, `0x02`))~"},
    {"Warning",
     R"~(Drive Verify ON(=Auto) Fvwrd:N)~",
     R"~(any)~",
     "engine/drive/src/scsi_service_re.cpp",
     R"~(at a mount of a rewritable disc: the drive checks what it writes)~"},
    {"Warning",
     R"~(Drive Verify ON(=Auto) Fvwrd:N)~",
     R"~(any)~",
     "engine/drive/src/scsi_service_wo.cpp",
     R"~(the same on a write-once disc)~"},
    {"Warning",
     R"~(Drive Verify ON(=Auto) Fvwrd:N)~",
     R"~(any)~",
     "engine/drive/src/backtrack_re.cpp",
     R"~(the same at a rollback on a rewritable disc)~"},
    {"Warning",
     R"~(Drive Verify OFF(=Maunal) Fvwrd:N)~",
     R"~(any)~",
     "engine/drive/src/scsi_service_re.cpp",
     R"~(at a mount that leaves the drive's check off (see "Verify On Write" under [Settings](#settings)))~"},
    {"Warning",
     R"~(Drive Verify OFF(=Maunal) Fvwrd:N)~",
     R"~(any)~",
     "engine/drive/src/scsi_service_wo.cpp",
     R"~(the same on a write-once disc)~"},
    {"Warning",
     R"~(Drive Verify OFF(=Maunal) Fvwrd:N)~",
     R"~(any)~",
     "engine/drive/src/backtrack_re.cpp",
     R"~(the same at a rollback on a rewritable disc)~"},
    {"Warning",
     R"~(Disc information for layer N is invalid,)~",
     R"~(any)~",
     "engine/drive/src/storage_scsi_identify.cpp",
     R"~(at a mount: the drive's disc structure does not describe that layer, and the engine takes its )~"
     R"~(usual bounds)~"},
    {"Warning",
     R"~(Fail to read the 1500H, but processing continues...)~",
     R"~(any)~",
     "engine/drive/src/premount.cpp",
     R"~(at the first `Check` of a blank cartridge: the cartridge memory's volume record is not written )~"
     R"~(yet)~"},
    {"Warning",
     R"~(failed to read attribute[ID:1500H]. Status:N)~",
     R"~(any)~",
     "engine/agent/src/metacache_requests.cpp",
     R"~(as the one above, or with a new cache folder)~"},
    {"Warning",
     R"~(FS management cache path is not exist.)~",
     R"~(any)~",
     "engine/agent/src/fscache_files.cpp",
     R"~(a new cache folder: the mount makes its cache anew)~"},
    {"Warning",
     R"~(backtrack restart slot:N adr:0x...)~",
     R"~(any)~",
     "engine/drive/src/premount.cpp",
     R"~(after a rollback: where the volume goes on)~"},
    {"Warning",
     R"~(mountInfo->WriteProtectReasonFlags is non-zero(0x...))~",
     R"~(any)~",
     "engine/drive/src/storage_scsi_transport.cpp",
     R"~(on a write-protected volume, each time the engine reads the volume's state: the flags are its )~"
     R"~(own record of the reasons, and the "Error" of a refused change names the one )~"
     R"~(`WriteProtectReason` shows (see [The exchange](#the-exchange)))~"},
    {"Warning",
     R"~(The cartridge memory named an older state (0x...); it now names the newest (0x...).)~",
     R"~(any)~",
     "engine/vfs/src/vfs_cm_mount.cpp",
     R"~(a mount after a Sync cut between the disc's write and the cartridge memory's: the record is )~"
     R"~(mended to the newest state the disc holds)~"},
    {"Warning",
     R"~("..." holds the number N where a folder belongs (write it in quotes): it is not read, and the )~"
     R"~(engine takes ...)~",
     R"~(any)~",
     "interface/src/settings_warnings.cpp",
     R"~(at the engine's start: a setting of the wrong kind (see [Settings](#settings)))~"},
    {"Warning",
     R"~("..." holds the text ... where a number belongs (write it as dword:...): it is not read, and )~"
     R"~(the engine takes ...)~",
     R"~(any)~",
     "interface/src/settings_warnings.cpp",
     R"~(as the one above)~"},
    {"Warning",
     R"~("Write Buffer MB" N is taken as 0: each of the writer's buffers is sized from the track's )~"
     R"~(reserve (at most N MiB))~",
     R"~(any)~",
     "interface/src/settings_warnings.cpp",
     R"~(at the engine's start: "Write Buffer MB" 4096 or more)~"},
    {"Warning",
     R"~("Write Buffer MB" N is above N, the most a writer's buffer takes (four of them fill the )~"
     R"~(writer's N MiB): each buffer takes N MiB)~",
     R"~(any)~",
     "interface/src/settings_warnings.cpp",
     R"~(at the engine's start: "Write Buffer MB" above the most)~"},
    {"Warning",
     R"~("Debug File Directory Path" "..." cannot take trace files (...): no trace file is written (the )~"
     R"~(engine makes no folder))~",
     R"~(any)~",
     "interface/src/settings_warnings.cpp",
     R"~(at the engine's start: a trace folder that is not there or cannot be written)~"},
    {"Warning",
     R"~("Default Fs Flush Policy" N is taken as 1: a file's close writes the changed metadata (1) or )~"
     R"~(nothing until the next Sync (0); the other flush policies would stop, erase or roll back the )~"
     R"~(volume)~",
     R"~(any)~",
     "interface/src/kelinterface_settings.cpp",
     R"~(at the engine's start: "Default Fs Flush Policy" above 1)~"},
    // </rows>
};
// clang-format on

// The patterns of the rows, made once.
const std::vector<std::string>& patterns() {
  // The lambda runs inside the initialisation of a function-local static, so the first call builds
  // the vector and later calls find it made. C++ lets one thread do this while others that enter
  // meanwhile wait, so no lock of its own is needed here. Should the building throw, the static
  // counts as not initialised and the next call tries again.
  static const std::vector<std::string> all = [] {
    // The place in this vector is the link back to the table: pattern i belongs to kRows[i], and
    // HostMessageOf uses one index for both. A row left out here, or a different order, would make
    // it answer the wrong row.
    std::vector<std::string> v;
    // Rows of equal text are not folded together. "Drive Verify ON(=Auto) Fvwrd:N" stands in the
    // table once for each of three sources and gives three entries here, which keeps the indexes
    // in step with kRows.
    for (const HostMessage& r : kRows) v.push_back(RowPattern(r.text));
    return v;
  }();
  // The reference stays good until the statics are destroyed at the program's end, so a caller may
  // hold it through a whole search without copying the strings.
  return all;
}

// One HRESULT and what it means to a reader. FailureUntold is the user: it looks up the code and
// sets the words between the code and the closing bracket of its sentence, so they are written as
// a phrase with no capital at the start and no full stop.
struct Meaning {
  // Unsigned because failure codes have the top bit set: 0x80070002 is above the largest
  // std::int32_t, and a signed field would not compile with these constants in a braced list.
  // FailureUntold converts its signed argument to the same type before it compares.
  std::uint32_t hresult;
  // Points at a string literal, so nothing owns or frees it. FailureUntold has 160 bytes for its
  // opening sentence, of which 43 characters and the closing null are its own; that leaves room
  // for 116 characters here. The longest phrases in the table have 53, and one above 116 would be
  // cut together with the ");" that follows it.
  const char* words;
};
// Codes of the form 0x8007xxxx carry a Win32 error in their low 16 bits: 0x80070070 is error 112,
// the full disc. The whole HRESULT is the key, not those low bits, so 0x80010137, which is of
// another facility, needs a row of its own although it says the same as 0x80070013. Two codes may
// share words, as 0x80070050 and 0x800700B7 do, but a code should stand here once: the search in
// FailureUntold lets a later row replace an earlier one.
constexpr Meaning kMeanings[] = {
    {0x80070002u, "no file or folder of that name"},
    {0x80070003u, "no folder of that path"},
    {0x80070005u, "access denied"},
    {0x8007000Eu, "not enough memory"},
    {0x80070013u, "the volume is write-protected"},
    {0x8007001Eu, "the drive could not read"},
    {0x80070050u, "the name is taken"},
    {0x80070057u, "a parameter or the volume is not one the engine takes"},
    {0x8007006Cu, "the medium is in use by another engine"},
    {0x80070070u, "the disc is full"},
    {0x8007007Bu, "the name is not one the volume takes"},
    {0x80070091u, "the folder is not empty"},
    {0x800700B7u, "the name is taken"},
    {0x800700CEu, "a name is too long"},
    {0x8007045Du, "the drive failed the request, or could not be reached"},
    {0x80010137u, "the volume is write-protected"},
};

}  // namespace

// A view of the constant table itself, in table order and with both kinds, "Error" and "Warning",
// in it. Nothing is copied, and the rows live as long as the program, so the span and pointers
// into it may be kept. Rows with the same text appear more than once where several sources write
// the line.
std::span<const HostMessage> HostMessages() { return kRows; }

// Takes a log line down to its message: trailing white space goes first, then the header, if the
// line has one in the form looked for here. A line without such a header comes back whole but for
// its trailing white space. For example, "{x} TID[7] abc [f.cpp:42] Unlink VDS" gives "Unlink
// VDS". The result is a view into the caller's characters, so the buffer behind the argument must
// outlive it; a view of a temporary string would dangle.
std::string_view LineText(std::string_view line) {
  // The test for empty comes first because back() on an empty view is undefined; a line of nothing
  // but "\r\n" therefore ends as an empty view. White space at the front is left alone. As this
  // runs before the header is looked for, a header with no message after it loses the space behind
  // its last "]", no longer matches "] " there, and is returned as it stands.
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
    line.remove_suffix(1);
  // The tag must lie wholly within the first 128 characters, so the same run further on, inside a
  // long message, is not taken for a header. The view searched starts at the line's first
  // character, so the position found holds for the whole line too. A shorter or an empty line is
  // no special case: substr takes what there is.
  const std::size_t tid = line.substr(0, 128).find("} TID[");
  // The first "] " after the tag closes the thread's bracket. When the tag was not found, npos is
  // handed on as it is, so that the one test below answers both a line without the tag and a
  // bracket that does not close. In the example, the tag is at 2 and this finds 9.
  const std::size_t open = tid == std::string_view::npos ? tid : line.find("] ", tid);
  // The header goes on with exactly four characters and a "[" after the "] ": in the example, "abc
  // " fills 11 to 14 and the "[" is at 15, which is open + 6. The length is tested before that
  // character is read, so a line that ends sooner is not read past its end. A line of another
  // shape keeps its header rather than lose a part of its message to a guess.
  if (open == std::string_view::npos || open + 7 > line.size() || line[open + 6] != '[') return line;
  // The source ends at ":<line>] ", the function's signature holding no such run.
  for (std::size_t at = open + 7; (at = line.find("] ", at)) != std::string_view::npos; ++at) {
    // Walks back from the "]" over the decimal digits before it. The bound open + 7 is the first
    // character inside the bracket, so the walk stops there at the latest, and the look at digits
    // - 1 below lands on the "[" at worst, still inside the line. The cast to unsigned char is
    // needed because std::isdigit is undefined for a negative value, which a plain char above 127
    // may be.
    std::size_t digits = at;
    while (digits > open + 7 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) --digits;
    // At least one digit with a colon before it marks the header's end. In the example, "]" is at
    // 24, the digits start at 22, the colon is at 21, and the message starts at 26. A "] " without
    // that, as after "int[]" in a signature, is passed over, and the loop's ++at keeps find from
    // giving the same place again. The first fitting place wins, so a message that itself holds
    // ":5] " is kept whole.
    if (digits < at && line[digits - 1] == ':') return line.substr(at + 2);
  }
  // Reached when the header began as expected but no "] " with a line number before it followed.
  // The line is returned with its header, trimmed at its end, and HostMessageOf then tries its
  // patterns on that.
  return line;
}

// Tests one row's text against a message, and makes the pattern anew at each call; for a search
// through the whole table HostMessageOf uses the patterns already made. The row's kind plays no
// part here, and no header is taken off: for a raw log line, pass what LineText returns. The row
// text need not be one of the table's.
bool MatchesRow(const char* row_text, std::string_view text) { return MatchesPattern(RowPattern(row_text), text); }

// Finds the table's row for a log line, or null. The kind is compared letter by letter, so it must
// be "Error" or "Warning" as the rows spell it. The first row that fits is the answer. Where rows
// share kind and text, such as the two "Metadata and Descriptor Flush End result=0", the later one
// is not reached, so the row tells what the line says but not for certain which source wrote it.
const HostMessage* HostMessageOf(std::string_view kind, std::string_view line) {
  // A view into the caller's line, used within this call and not handed out. The row returned
  // points into the table instead, so it stays good after the line's buffer is gone.
  const std::string_view text = LineText(line);
  // The first search of the program pays here for making the patterns; later ones take the
  // finished vector by reference.
  const std::vector<std::string>& p = patterns();
  // A plain walk in table order, with p.size() equal to the number of rows because patterns() adds
  // one entry for each. The kind is tested before the pattern, so an "Error" line costs no pattern
  // match against the "Warning" rows. Where a general row could fit the same line as a special
  // one, the order in kRows decides, so the special one has to stand first.
  for (std::size_t i = 0; i < p.size(); ++i)
    if (kind == kRows[i].kind && MatchesPattern(p[i], text)) return &kRows[i];
  // No row of that kind fits: the line is not one the table lists for the host. This is an
  // ordinary outcome, and the caller must test for it before it reads the row.
  return nullptr;
}

// Makes the sentence for a failed request that no other row has told: the code and its meaning,
// then the cause if there is one, then where to look further. With 0x80070070 and no cause it
// gives "The request failed (HRESULT 0x80070070: the disc is full); the engine's lines of why are
// in the trace." The table's row "The request failed (HRESULT 0x...: ...); ..." describes this
// text, so a change to the wording here needs the same change there.
std::string FailureUntold(std::int32_t hresult, const std::string& cause) {
  // The conversion keeps the 32 bits as they are: -2147024784 becomes 0x80070070. Without it the
  // comparison with the table would mix signed and unsigned, and the printed value would depend on
  // a signed argument passed for %X.
  const std::uint32_t code = static_cast<std::uint32_t>(hresult);
  // Stands for a code that kMeanings does not hold, such as 0x80070032, which the row of a refused
  // SyncFinalisation names. The sentence then still shows the code in full and sends the reader to
  // the table. The function does not check that the code is a failure: 0 would be worded in the
  // same way.
  const char* words = "see the table of answers";
  // The search goes on to the end after a match. As the codes in the table differ from one
  // another, at most one row fits and their order does not matter.
  for (const Meaning& m : kMeanings)
    if (m.hresult == code) words = m.words;
  // Holds the opening alone; the cause, whose length is not known here, is joined as a std::string
  // below and does not have to fit. With the longest phrase of the table the opening comes to 96
  // characters and its null, well within the 160.
  char head[160];
  // %08X writes eight digits, leading zeros included, so the code has the same width in each
  // message and can be searched for in the form the table uses. snprintf is given the size of the
  // buffer: a text too long for it is cut, with the closing null still in place.
  std::snprintf(head, sizeof head, "The request failed (HRESULT 0x%08X: %s); ", static_cast<unsigned>(code), words);
  // The empty std::string is there for its type: it gives both branches one type and makes the
  // first + a joining of strings instead of arithmetic on pointers. An empty cause leaves no stray
  // "; " behind. A cause is given without its own closing mark, since "; " is added here: "..., a
  // medium error" becomes "..., a medium error; the engine's lines ...". The result owns its
  // characters, so nothing refers to the local buffer after the return.
  return head + (cause.empty() ? std::string() : cause + "; ") + "the engine's lines of why are in the trace.";
}

}  // namespace kel

// The engine's road to the drive: SCSI commands through the host service's
// named pipe, wrapped with the medium cookie and the drive-command context of
// the request being served.
#pragma once

#include "kel/scsi_result.h"
#include "platform/win32.h"

#include <cstdint>
#include <string>

// Direction codes of quorvel_scsi_transfer.
constexpr int kScsiDirNone = -1;
constexpr int kScsiDirOut = -2;  // data to the device
constexpr int kScsiDirIn = -3;   // data from the device

extern "C" {

// Returns 1, the descriptor the engine passes back later; the arguments are
// ignored.
int quorvel_scsi_open(int device, int mode);
// Does nothing; 0.
int quorvel_scsi_close(int fd);

// Sends one SCSI command and waits for the answer. fd is ignored. The
// time-out sent to the service is 60 s, 120 s for the opcodes 04h and 5Bh,
// 180 s for A6h. On success returns 0 and sets *status to 1 when sense came
// back (copied to sense, at most sense_capacity bytes) and to 0 otherwise.
// On failure returns the Win32 error and leaves *status untouched. A data-in
// answer shorter than transfer_length has its missing tail zeroed; a short
// READ(10) then fails with 1117 (ERROR_IO_DEVICE).
int quorvel_scsi_transfer(int fd, std::uint32_t cdb_length, const std::uint8_t* cdb, int direction,
                          std::uint32_t transfer_length, void* data, std::uint8_t sense_capacity,
                          std::uint8_t* sense, std::uint8_t* status);

// As quorvel_scsi_transfer, the command's whole result in *result (not
// null; kel/scsi_result.h): its error (the one returned), whether it
// reached the drive, and what the drive answered (status, sense length).
// A failed command whose reach is NoAnswer never reached the drive: an
// outage, not a fault of the drive or the cartridge (the drive and its discs
// are as they were, but for a command cut after it was sent, which may have
// run). A status the service answered, whatever its code, is the drive's.
int quorvel_scsi_command(int fd, std::uint32_t cdb_length, const std::uint8_t* cdb, int direction,
                         std::uint32_t transfer_length, void* data, std::uint8_t sense_capacity,
                         std::uint8_t* sense, kel::ScsiResult* result);

// What may have changed the drive outside the engine's own commands: a count
// that moves on with every notification of the host service and every turn
// of the drive utility library with the drive. 0 while the library holds the
// drive (from the hand-over to the end of that request), when nothing read
// from the drive can be kept.
std::uint64_t quorvel_drive_epoch();

}  // extern "C"

namespace kel {

class CQVServiceInterface;
// The interface library's own pipe client (kel/pipe_client.h).
CQVServiceInterface& ServiceInterface();

// What every drive command carries of the request being served.
struct DriveCommandContext {
  std::uint64_t SequenceNumber = 0;
  std::uint32_t Phase = 0;
  std::uint8_t Unmounting = 0;
};

// The running request interface installs a function that reports its
// drive-command context (and removes it, with nullptr, when it ends). With
// none installed every field is 0. The function may be called from any
// thread that logs or sends a drive command.
using DriveCommandContextSource = DriveCommandContext (*)();
void SetDriveCommandContextSource(DriveCommandContextSource source);
DriveCommandContext CurrentDriveCommandContext();

// The medium cookie of the command line ("/dev/sd%p"), set by
// quorvel_kel_init; 0 before.
void SetMediumCookie(std::uint64_t cookie);
std::uint64_t MediumCookie();

// Whether the request of this sequence number met a drive command that
// never reached the drive. Its cause is said once in words (see
// SayOutageOfTheRequest);
// after it the engine's own log lines of levels 0 to 3 sent in that
// request, which follow from it, are sent at level 5 ("Trace").
bool RequestMetOutage(std::uint64_t sequence);
// The first command of the request that the drive failed with a medium or
// hardware error, in words ("the drive failed opcode 2A at block 4544 with
// sense 3/0C/00, a medium error"); empty when it met none.
std::string DriveFaultOfTheRequest(std::uint64_t sequence);
// The request said an "Error"; whether it did (forgotten when a request of
// its number begins).
void NoteErrorSaid(std::uint64_t sequence);
bool ErrorSaidFor(std::uint64_t sequence);
// At the start of a request: its failed transfers are its own from now on
// (a sequence number used before starts afresh).
void BeginRequestTransfers(std::uint64_t sequence);
// At the end of the request of this sequence number: its first outage is
// said as an "Error" when the request failed; one it got over is left to
// the trace file. A transfer of the request failing after this is said at
// once.
void SayOutageOfTheRequest(std::uint64_t sequence, bool failed);

// Blocks a mount could not read: the drive answered their READ(10) with an
// unrecovered read error (03/11/xx). The request says so in words once, at
// its end (what it read there, and whether the volume is mounted), so the
// engine's log lines of levels 0 to 3 sent in it after the read (the failed
// reads, the structures not set up) are sent at level 5 ("Trace").
// Noted for the reads of a mount (phase 1), for those of a Check's load of
// the volume's identity once ReadsOfTheCheck named its request, for those
// of the engine's start (no request: the first that ends says them), for a
// read of a metadata store file in any request (StoreReads), and for a
// Restore's or a Verify's read of a file's data (phase 7: `after_mount`,
// no store file).
struct UnreadableBlocks {
  std::uint32_t first = 0, count = 0;
  const char* what = nullptr;  // what was read there (NoteReading), or none
  // The metadata store file whose load met the read ("QVMetaData000002.dat"),
  // or empty for a read of another kind.
  std::string file;
  // The read was the request's own load of that file after its mount: not a
  // mount's read, nor the Check's load of the volume's identity, nor the
  // engine's start. Its words are the store's, not the mount's.
  bool after_mount = false;
  // The blocks read, but do not check as the structure the mount reads
  // there (a metadata file's entry of zeros).
  bool unchecked = false;
};
// What the reads from now on are for (a static text, "the volume's
// anchors and descriptors"); nullptr: nothing named.
void NoteReading(const char* what);
// A READ(10) of `count` blocks from `first` the drive could not read.
void NoteUnreadableBlocks(std::uint32_t first, std::uint32_t count);
// Blocks a mount read whole that do not check as the structure it reads
// there; said as the mount's words when no unreadable block came first.
void NoteUncheckedBlocks(std::uint32_t first, std::uint32_t count);
void ReadsOfTheCheck(std::uint64_t sequence);
// Whether the request noted an unreadable read (its mount's, or its load of
// a store file): the engine's lines of levels 0 to 3 sent after it follow
// from it.
bool MountMetUnreadableBlock(std::uint64_t sequence);
// The first unreadable read noted for the request, or for the engine's
// start while no request said it: taken once, to be said.
bool TakeUnreadableBlocks(std::uint64_t sequence, UnreadableBlocks* out);

// While one lives, the reads are the metadata store's load of one file
// (its name, "QVMetaData000002.dat"): a READ(10) the drive could not read
// is noted for the request whatever its phase.
class StoreReads {
 public:
  explicit StoreReads(const std::string& file);
  ~StoreReads();
  StoreReads(const StoreReads&) = delete;
  StoreReads& operator=(const StoreReads&) = delete;
};

// A metadata store file that is there but could not be taken, for a cause
// other than an unreadable read (the file does not check, or the engine
// failed its open, read or close): the store holds the volume read-only,
// and the request that met it says so once in words.
struct StoreDamage {
  std::string file;            // "QVMetaData000002.dat"
  const char* why = nullptr;   // a static text: "it is empty", "its header does not check"
};
// Notes the damage for the current request (its drive-command context).
// The request's first is kept; none is noted when the request's unreadable
// read noted above was of a store file (its blocks say it).
void NoteStoreDamage(const char* file, const char* why);
// The damage noted for the request: taken once, to be said.
bool TakeStoreDamage(std::uint64_t sequence, StoreDamage* out);

// While one lives on a thread, the transfers that fail on that thread are
// said as "Trace" and leave the request's "Error" in words unsaid: for a
// query whose failure its request does not answer (the unmount's look at
// what it has left to save). A step that then fails says its own cause.
class QuietTransferFailures {
 public:
  QuietTransferFailures();
  ~QuietTransferFailures();
  QuietTransferFailures(const QuietTransferFailures&) = delete;
  QuietTransferFailures& operator=(const QuietTransferFailures&) = delete;
};

// The end-of-request notice of a request handler: a message without a
// command, with the time-out 60 s, carrying the current drive-command
// context (whose phase the handler has set to 12). 0 or the Win32 error.
DWORD SendEndOfRequestNotice();

// The drive utility library is handed the drive, until the end of the
// request (SendEndOfRequestNotice ends the turn): quorvel_drive_epoch
// answers 0 meanwhile.
void BeginDriveSdkTurn();
void EndDriveSdkTurn();

// Time-out in seconds that quorvel_scsi_transfer sends with a CDB.
std::uint32_t ScsiTimeoutSeconds(std::uint32_t cdb_length, const std::uint8_t* cdb);

}  // namespace kel

// The user-data writer as the request handlers use it: one file at a time is
// opened, sized, written or read, and closed; the packed session is ended
// for Format, Sync and reads of packed files. The library's writer serves it
// unless another is installed (tests install a recording one).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kel {

// A piece of a packed file's data in its session's buffer, in blocks from
// the file's own start there; the session's end gives the file exactly
// these blocks.
struct PackedPiece {
  std::uint64_t Offset = 0;
  std::uint64_t Blocks = 0;
};

// One open file of the writer. Results are writer result codes (0 success);
// LastWin32Error gives the Win32 code of the last failure. Dropping a file
// without Close gives the writer's open gate back.
class WriterFile {
 public:
  virtual ~WriterFile() = default;
  // Sets the virtual file pointer.
  virtual void Seek(std::int64_t pointer) = 0;
  // Fixes the file's size at the virtual file pointer.
  virtual std::uint32_t SetEndOfFile() = 0;
  // Makes sure the writer object exists, then writes through it.
  virtual std::uint32_t Write(const void* data, std::uint32_t length, std::uint32_t* written) = 0;
  // Reads through the writer object; no writer object reads 0 bytes.
  virtual std::uint32_t Read(void* data, std::uint32_t length, std::uint32_t* read) = 0;
  // Makes sure the writer object exists, then flushes it.
  virtual std::uint32_t Flush() = 0;
  // Times in seconds since 1970.
  virtual std::uint32_t SetFileTime(std::uint64_t creation, std::uint64_t access,
                                    std::uint64_t modification) = 0;
  virtual std::uint32_t Close() = 0;
  // The file's close then only marks the volume dirty and leaves its flush
  // to the caller, who flushes the volume itself after the close: the
  // entries the close changes are written with that flush, in one round.
  virtual void PostponeFlushAtClose() = 0;
  virtual std::uint32_t LastWin32Error() const = 0;
  // Where a packed file starts on the disc: the blocks from its session's
  // first block to the file's first block; 0 on success (a file of no
  // session fails).
  virtual std::uint32_t PackedStart(std::uint64_t* blocks) = 0;
  // A packed file's data pieces (none for a file of no session); 0 on
  // success.
  virtual std::uint32_t PackedPieces(std::vector<PackedPiece>* pieces) = 0;
};

// A file of a packed session: where the host has it, and its object id.
struct SessionFile {
  std::string Path;
  std::int64_t ObjectId = -1;
};

// The end of a packed session as the handlers see it: the first failure
// (its Win32 code; 0 none) and the archived files it lost, which the
// writer removed from the volume (Lost names those whose archive was
// answered). An end whose data did not reach the disc keeps the files
// waiting, their data with the writer, for the next end (Kept). Moved names
// the answered files that lie elsewhere than their archive told (a kept
// session written anew from a new first block); it is no failure. An end
// whose last flush failed once the files had their data leaves them for
// the volume's next flush to record (Unrecorded).
struct SessionEnd {
  std::uint32_t Win32 = 0;
  std::uint32_t LostFiles = 0;
  std::vector<SessionFile> Lost;
  std::vector<SessionFile> Kept;
  std::vector<SessionFile> Moved;
  std::vector<SessionFile> Unrecorded;
  bool Failed() const { return Win32 != 0 || LostFiles != 0; }
};

// Access modes of Open, the Win32 generic rights of the file.
constexpr std::uint32_t kWriterAccessWrite = 0x40000000u;      // GENERIC_WRITE
constexpr std::uint32_t kWriterAccessReadWrite = 0xC0000000u;  // GENERIC_READ | GENERIC_WRITE

struct UserDataWriter {
  // Opens the file the engine's CreateFile named (stored name) with access
  // kWriterAccessWrite or kWriterAccessReadWrite, a port creation
  // disposition 0 to 5 and the attributes; 0 with the file in *out. A
  // failure answers its result code and puts the failure's Win32 code,
  // made from the open's own results, in *win32: kWin32Outage for one that
  // met a drive command that never reached the drive, ERROR_DISK_FULL for
  // one that found no room.
  std::uint32_t (*Open)(const std::u16string& stored_name, std::uint32_t access,
                        std::uint32_t port_disposition, std::uint32_t attributes,
                        std::unique_ptr<WriterFile>* out, std::uint32_t* win32) = nullptr;
  // A packed session is open (files wait in the packed buffer).
  bool (*SessionOpen)() = nullptr;
  // Ends the packed session, forced, with the close flush policy
  // (LumoQVE::kFlushClose: the volume is marked for the flush of a close),
  // or waits for the end that another thread (the idle timer) runs, and
  // answers that end; nothing open: no failure.
  SessionEnd (*EndSession)() = nullptr;
  // The failed ends the host has not been told of (the first failure, the
  // files lost by all) and the files moved since, taken: a Sync or an
  // unmount tells the host.
  SessionEnd (*TakeUnreported)() = nullptr;
  // The engine's last end (before the unmount): files that cannot be
  // written now are lost, none waits. Unset: EndSession.
  SessionEnd (*LastEnd)() = nullptr;
  // The files a failed end of the open session keeps waiting, their data
  // held, for the next end (none: no end failed so). Unset: none.
  std::vector<SessionFile> (*Waiting)() = nullptr;
  // The Archive of the file with this object id failed: the open packed
  // session keeps nothing of it for a later end and no end names it. Unset
  // or no session open: nothing to do.
  void (*Abandon)(std::int64_t object_id) = nullptr;
  // Where the open packed session's next file starts on the disc: the
  // blocks from the session's first block to it. False when no session is
  // open. Unset: none is.
  bool (*NextPackedStart)(std::uint64_t* blocks) = nullptr;
  // The open packed session's data that waits in the writer's buffers goes
  // to the disc, and this waits for it; the session stays open and its
  // next file starts where it did. 0 (nothing open too) or a Win32 code.
  std::uint32_t (*DrainSession)() = nullptr;
  // A timer waiting to end the idle packed session gives up (an end it
  // already runs is waited for): no end comes between a file's place and
  // the file's open.
  void (*StopIdleEnd)() = nullptr;
  // Whether a write starting at block `offset` of the disc that takes the
  // writes would go on to the next disc, by the writer's own rule (its
  // margin, write resources, "Disc Span Threshold"); never on the last disc
  // or with spanning inhibited. `packed`: data of a packed session. 0 or a
  // Win32 code.
  std::uint32_t (*DiscSpentAt)(std::uint64_t offset, bool packed, bool* spent) = nullptr;
  // Goes on to the next disc now when the disc that takes the writes is
  // spent at its next writable block: the move the writer would make with
  // the next file's data, made while nothing waits to be written. *moved
  // tells, and *due whether the disc was found spent. 0 or a Win32 code.
  std::uint32_t (*MoveOnWhenSpent)(bool* moved, bool* due) = nullptr;
  // The open packed session, one a failed end kept, was taken up from a
  // new first block (nothing of it was on the disc where it started):
  // true with that block (0: not known yet, the session goes on to the
  // next disc first), from which its places count. Unset: it never is.
  bool (*PackedRestartedAt)(std::uint64_t* first_block) = nullptr;
  // The volume's mount is about to be let go, to be mounted again (an
  // outage cut its move to the next disc): an open packed session ends
  // with it, writing nothing, and the writer leaves nothing of it (its
  // files, its privileged mode) to that mount. Answers that end: the
  // session's answered files are lost (the mount that follows holds no
  // data of them). Unset: nothing is open across a request.
  SessionEnd (*LetGoOfMount)() = nullptr;
  // Ends the packed session as EndSession does; `before_record` runs on
  // the calling thread when this call runs the end and every file of the
  // session has its data on the disc, before the flush that records them,
  // so that what it changes is recorded with them (never when the end
  // failed before that, nor for an end another thread runs). Unset: none
  // runs it.
  SessionEnd (*EndSessionRecording)(const std::function<void()>& before_record) = nullptr;
};

// The writer the handlers use.
const UserDataWriter& CurrentUserDataWriter();
// Installs another writer (nullptr: the library's own). It must outlive its
// use.
void SetUserDataWriter(const UserDataWriter* writer);

}  // namespace kel

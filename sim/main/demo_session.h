// The demo's session: the life of a cartridge in ten steps through the real
// KelDriver, told in plain words. kel-demo runs it against a service serving
// $KEL_PIPE_DIR; a test runs it in-process against a SimHarness, starting
// the engine through `start_engine` and looking in between steps through
// `after_step`.
#pragma once

#include "demo_failure.h"
#include "demo_names.h"
#include "sim/engine_process.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace keldemo {

using Attributes = std::vector<std::pair<std::string, std::string>>;

class Session;

struct Options {
  std::string engine;        // path of KelDriver
  std::string work;          // work directory (cache, sample and restored files)
  std::string cookie;        // hexadecimal, as in "/dev/sd<cookie>"
  std::string text_file;     // a text file of the project for the sample folder
  std::string cartridge;     // folder of the slot images ("": served elsewhere)
  std::string service_log;   // the service's log file ("": none)
  std::string folder;        // archive this folder instead of the sample
  std::string settings;      // the user's registry file (KEL_REGISTRY; "": the defaults)
  std::string pipe_dir;      // the folder of the service's pipe socket ("": not known)
  int service_pid = 0;       // the service the demo started (0: none; --existing)
  bool existing = false;     // a service already serving: write only to an empty volume
  bool verbose = false;
  bool tty = false;          // progress lines in place (standard output only)
  // Each printed line (unset: standard output).
  std::function<void(const std::string&)> out;
  // Each line for standard error: why the settings file cannot be used
  // (unset: standard error).
  std::function<void(const std::string&)> err;
  // Starts an engine with these options (empty: against the service
  // serving $KEL_PIPE_DIR, with the registry file in `work`).
  std::function<std::unique_ptr<kelsim::EngineProcess>(const kelsim::EngineProcessOptions&)> start_engine;
  // Called after each step that went well, with its number.
  std::function<void(int step, Session&)> after_step;
  // Called with each engine the session started, once it has ended or the
  // session stops, before the engine is let go (its messages to the last).
  std::function<void(const kelsim::EngineProcess&)> engine_done;
};

// A file of the session: where it is here and its path on the volume.
struct LocalFile {
  std::string local;
  std::string volume;
};

// Why the demo leaves an entry out, as its count line groups them.
enum class LeftOut {
  Twin,          // its name is one the volume takes for an archived one
  TooLong,       // its name is longer than the volume takes
  NotUtf8,       // its name is not valid UTF-8 (the volume would store another)
  Unreadable,    // a file or folder this user cannot read
  LinkToFolder,  // a link to a folder
  LinkOutside,   // a link that leaves the folder
  BrokenLink,    // a dangling link, or one that cannot be followed
  Fifo,          // a FIFO (or a link to one)
  Socket,        // a socket (or a link to one)
  Device,        // a device, or anything else neither a file nor a folder
  Backslash,     // its name holds a backslash
  NoRoom,        // a file the volume had no room for (the Archive: disc full)
};

// An entry of the archived folder that the demo leaves out, and why.
struct SkippedEntry {
  std::string local;  // where it is here
  std::string why;
  LeftOut kind = LeftOut::Device;
};

// What the demo archives of a folder: its subfolders (volume paths, each
// after the folder that holds it), its files, and what it leaves out: a
// name the volume would take for one already taken in the same folder (the
// later one in byte order), a name longer than the volume takes, a file or
// folder that cannot be read (a folder with all it holds), a name that is
// not valid UTF-8 (a folder with all it holds), a link that leaves the
// folder, a dangling link, a link to a folder, and anything neither a
// folder nor a regular file (a FIFO, a socket, a device). A link to a file
// inside the folder is archived as that file under the link's own name.
struct FolderScan {
  std::vector<std::string> folders;
  std::vector<LocalFile> files;
  std::vector<SkippedEntry> skipped;
};
// Reads the folder `from` for the volume folder `volume`; throws
// std::filesystem::filesystem_error when `from` itself cannot be read.
FolderScan scan_folder(const std::string& from, const std::string& volume);

// "9 entries left out: 3 for a name the volume takes for another, 6 links
// to folders": the count of every reason, in the order of LeftOut.
std::string left_out_count(const std::vector<SkippedEntry>& skipped);

// Whether the volume takes two names for one: its names compare with the
// ASCII letters A-Z folded to lower case, byte by byte otherwise.
bool same_on_volume(const std::string& a, const std::string& b);

// Why the volume does not take a name (UTF-8) for its length ("": it
// does): at most 127 UTF-16 units (a character outside the Basic
// Multilingual Plane takes two), 129 for a folder's name that starts with
// "._" (a file's parity entry adds to its name, which keeps a file at 127
// on most media); and at most 255 bytes as the volume stores it (one byte,
// then one a unit when every character is at most U+00FF, else two).
std::string name_too_long(const std::string& utf8, bool folder);

// A Sync's answer: its metadata written from `block` up to `next_writable`
// in the volume's frame (each slot's blocks after the slot before it). The
// same block twice: the Sync had nothing to write. 0 as next_writable: none
// named (the save before an unmount names none when it saved nothing).
struct SyncPoint {
  int step = 0;
  std::uint64_t block = 0, next_writable = 0;
};

// How the rollback point that holds the state a Sync left was found.
enum class PointFound {
  WithinTheSync,  // the newest point the Sync wrote
  BeforeTheSync,  // the Sync had nothing to write: the newest point before it
  NoPoint,        // the Sync had nothing to write and no point came before it
  Missing,        // the Sync wrote, yet no point lies within it
};
struct SyncStatePoint {
  PointFound found = PointFound::Missing;
  std::size_t index = 0;  // in the list (WithinTheSync and BeforeTheSync only)
};
// The rollback point that holds the state `sync` left, among the points the
// volume lists (oldest first), each given by its block in the Sync's frame.
// "Newest" goes by the list's order, not by the address.
SyncStatePoint point_of_sync(const std::vector<std::uint64_t>& points, const SyncPoint& sync);

// "4 of the 6 files archived", "0 of 1 file archived".
std::string archived_count(std::size_t archived, std::size_t files);

// The demo's output: whole lines and, on a terminal, one progress line
// kept in place (written again after a carriage return). A whole line
// first clears a progress line that shows, so the two never share a line.
class Console {
 public:
  // `write` takes the bytes as they go out.
  Console(std::function<void(const std::string&)> write, bool tty);
  bool tty() const { return tty_; }
  void line(const std::string& text);
  // Shows `text` as the progress line (on a terminal only).
  void progress(const std::string& text);
  void clear_progress();

 private:
  void clear_locked();
  std::function<void(const std::string&)> write_;
  bool tty_;
  std::mutex mu_;
  std::size_t shown_ = 0;  // columns of the progress line that shows (0: none)
};

// One folder's listing: each name with whether it is a folder.
using FolderNames = std::map<std::string, bool>;

// The parity entries of one folder that sit beside their own file: a name
// "<file>#*ECC_Parity_V<n>_N=<n>_K=<n>" whose <file> is listed in the same
// folder as a file. The engine lists these to its own privileged process
// only, so listings are compared and shown without them; any other parity
// entry (no file of its own beside it, or beside a folder) stays in, where
// it shows as a difference.
std::set<std::string> own_parity_entries(const FolderNames& names);

// Runs the session: 0 when every restored file was identical, every listing
// as expected and udfinfo accepted every written slot; 2 when the settings
// file cannot be used (no engine started; said on standard error); 3 when
// an existing volume is not empty (nothing written); 4 when the engine died
// of a signal (its dump, when one was written, is in the work directory); 1
// otherwise.
int run(const Options& options);

// What a hook may ask of a running session.
class Session {
 public:
  virtual ~Session() = default;
  // Sends one request to the engine now running; its answers up to the
  // closing element (a failure ends the session as any step's would).
  virtual std::vector<kelsim::EngineElement> request(const std::string& opcode, const Attributes& attributes) = 0;
  // The files of the first batch (step 2).
  virtual const std::vector<LocalFile>& first_batch() const = 0;
};

}  // namespace keldemo

// The dimensions of the outage sweep (medium, packing, discs, the host's
// Syncs, the writer's buffer, fault, point, files answered, the command of a
// request) and the outcome of one run, as the coordinator and the run
// processes pass them to each other: a run's setup as command-line words,
// its outcome as "@key value" lines on the run's standard output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sweep {

enum class Medium { E1, E2, F2 };
// Drop: the service drops the connection of the command (it stays up).
enum class Fault { None, Term, Kill, Engine, Drop };
// The timed points, and Command: the N-th drive command of a request.
enum class Point { Between, Buffer, Fragment, BeforeSync, DuringSync, Move, NextWrite, Command };
// The requests a command point cuts.
enum class Request { Archive, Sync, Unmount, Check };
// The kinds of command points: a request's commands, or the move to the
// next disc (the commands of the request that makes it, from the LOAD of
// the next slot on).
enum class Kind { Archive, Sync, Move, Unmount, Check };

inline constexpr Medium kMedia[] = {Medium::E1, Medium::E2, Medium::F2};
inline constexpr Fault kFaults[] = {Fault::Term, Fault::Kill, Fault::Engine, Fault::Drop};
inline constexpr Point kTimedPoints[] = {Point::Between,    Point::Buffer, Point::Fragment, Point::BeforeSync,
                                         Point::DuringSync, Point::Move,   Point::NextWrite};
inline constexpr Point kPoints[] = {Point::Between,    Point::Buffer, Point::Fragment,  Point::BeforeSync,
                                    Point::DuringSync, Point::Move,   Point::NextWrite, Point::Command};
inline constexpr Request kRequests[] = {Request::Archive, Request::Sync, Request::Unmount, Request::Check};
inline constexpr Kind kKinds[] = {Kind::Archive, Kind::Sync, Kind::Move, Kind::Unmount, Kind::Check};
// The faults of the timed points, and of the command points.
inline constexpr Fault kTimedFaults[] = {Fault::Term, Fault::Kill, Fault::Engine};
inline constexpr Fault kCommandFaults[] = {Fault::Drop, Fault::Term, Fault::Kill};

// The highest count of files answered a fault is set at.
inline constexpr int kMaxAt = 21;

const char* name_of(Medium m);
const char* name_of(Fault f);
const char* name_of(Point p);
const char* name_of(Request r);
const char* name_of(Kind k);
std::optional<Medium> medium_named(const std::string& s);
std::optional<Fault> fault_named(const std::string& s);
std::optional<Point> point_named(const std::string& s);
std::optional<Request> request_named(const std::string& s);
std::optional<Kind> kind_named(const std::string& s);

// The cartridge and the engine's settings of a run.
struct Config {
  Medium medium = Medium::E1;
  bool packed = true;
  int slots = 2;
  int sync_every = 5;  // 0: no Sync until the fill's end
  int buffer_mb = 0;   // "Write Buffer MB" (0: the engine's default, 32 MiB here; 1: smaller than a file)

  std::uint8_t medium_type() const;
  std::uint32_t disc_blocks() const;
  const char* product() const;
  bool write_once() const { return medium != Medium::E2; }
  // The last disc of a cartridge of several is smaller than what the engine
  // keeps of a last disc (0x20000 clusters of 32 blocks on F2h, 0x4000 on
  // E1h and E2h, and its lead): it takes no file, and a file larger than
  // the room left on the disc before it is refused there, as the README
  // says of a file larger than every disc left.
  bool last_disc_takes_nothing() const;
  // The last block, in the disc's frame of KelVolume's NextWritableBlock,
  // at which a new packed session may start on a disc before the last: the
  // disc's partition (`blocks_per_track`, as KelVolume tells it) less its
  // margin (0x4000 clusters of 32 blocks on E1h and E2h, 0xC000 on F2h).
  // 28384 on the recipe discs: block 32480 of the volume's frame, as the
  // README's "Room on a disc" says.
  std::uint64_t last_session_start(std::uint64_t blocks_per_track) const;
  // The drive's recording unit: 128 blocks on F2h, 32 elsewhere.
  std::uint64_t unit_blocks() const { return medium == Medium::F2 ? 128 : 32; }
  // "E1 packed 2 discs S5", with " B1" for a buffer of 1 MiB
  std::string label() const;
  auto operator<=>(const Config&) const = default;
};

// The disc sizes of the sweep's cartridges (see --help).
inline constexpr std::uint32_t kRecipeDisc = 0x88000;   // E1h and E2h
inline constexpr std::uint32_t kF2OneDisc = 0x40A000;   // F2h, one disc (it is the last)
inline constexpr std::uint32_t kF2TwoDiscs = 0x18A000;  // F2h, each of two discs

// One run: a fault at a point when `at` files are answered. Fault::None is
// the configuration's baseline (of the road with a remount, when
// `remount_at` is set).
struct RunOrder {
  Config config;
  Fault fault = Fault::None;
  Point point = Point::Between;
  int at = 0;
  // Point::Command: the fault comes at command `nth` (from 1) of the
  // request, counted among the commands that carry its request number and
  // come from the engine's main thread (or with `other`, from another
  // thread: the writer's); the move to the next disc is that thread's
  // command `move_from` (its LOAD) and those after it.
  Request request = Request::Archive;
  bool other = false;
  int nth = 0;
  int move_from = 0;  // 0: not the move
  // The road unmounts the volume and a new engine mounts it (Check) once
  // this many files are answered (-1: never).
  int remount_at = -1;
  Kind kind() const;
  // The road's words for a run process (its command line after --run).
  std::vector<std::string> words() const;
  std::string label() const;  // "term between at 3", "drop sync at 5 #12", "kill move at 15 +3"
};
// The run read back from its words; false on a word it does not take.
bool parse_run_words(const std::vector<std::string>& words, RunOrder* out, std::string* why);

// The drive commands one thread sent for one request of a baseline: the
// request's kind, the files answered when it came, the thread (the
// engine's main thread, which serves the host's requests, or another: the
// writer's), and each command's operation code in order ("2A"; a
// LOAD/UNLOAD MEDIUM with the slot it names, "A6@1").
struct Census {
  Request request = Request::Archive;
  int at = 0;
  bool other = false;  // another thread than the main one
  std::vector<std::string> ops;
};

// What one run found. A run whose point never came is not reached and is
// judged on nothing else.
struct Outcome {
  bool reached = false;
  std::string code;                   // the answer of the request that met the fault ("-": none)
  int fill = -1;                      // files answered when the fill ended (-1: it did not end)
  std::vector<std::string> failures;  // the verdict words, in kVerdicts order
  std::string signature;              // every request's answer in order, for --repeat
  // Baseline only: the files answered when the volume first sent a command
  // for slot 1 and first wrote there (-1: never), and the counts at which
  // the fill sent its Syncs.
  int move_at = -1, next_write_at = -1;
  std::vector<int> sync_ats;
  // Rewritable media: for each Sync that ended in KelSync, the files
  // answered when it was first sent and the FreeBlocks it cost, from before
  // its first try to after its KelSync (a Sync a fault failed and sent
  // again included). A rewritable disc's figure may fall at a failed Sync
  // by what the disc recorded of it; the Sync sent again then takes no more
  // than the baseline's same Sync.
  std::vector<std::pair<int, std::int64_t>> sync_costs;
  // Baseline only: every Archive, Sync, UnmountVolume and Check that sent
  // drive commands.
  std::vector<Census> census;
  // The files the road's end finds on the first disc (-1: not counted).
  int first_disc = -1;
  // A command point: the command the fault met, as the census names it.
  std::string cut;
  // An engine kill: the files the fill may fall short of its baseline by
  // (on write-once media the killed session's files, whose data stays
  // taken on the disc; on rewritable media the files listed without their
  // pair, archived again over a first copy that keeps its room; and the
  // request in flight). A service stop: for each failed Archive whose
  // writes moved the disc's next writable block (its blocks stay taken),
  // one, or before the last disc a group of the host's Syncs.
  int allowance = 0;
  // An engine kill left the written end of the first disc, before the
  // last, at or past its share: no new session starts there, so the files
  // the baseline put on that disc after the run's last of them there go to
  // the next disc, or do not fit.
  bool first_disc_closed = false;
  std::string detail;  // why each verdict was given, one per line
};

// The verdict words in the order a run's line and the table give them.
inline constexpr const char* kVerdicts[] = {"protected", "lost",  "code",      "refused again",
                                            "charged",   "moved", "room word", "contradiction",
                                            "short",     "crash", "unlisted",  "udf",
                                            "differs between runs"};

// The census's operation codes run-length coded ("2A*20 35") and back.
std::string pack_ops(const std::vector<std::string>& ops);
std::vector<std::string> unpack_ops(const std::string& text);

// The outcome as lines "@key value" and back.
std::string format_outcome(const Outcome& o);
Outcome parse_outcome(const std::string& text);

// "0x8007045D" for an HRESULT in signed decimal, else the text.
std::string hresult_hex(const std::string& decimal);

}  // namespace sweep

// A cartridge's long life: the real KelDriver over the simulated drive,
// driven through a seeded random sequence of the host's requests, engine
// restarts and kills, with the cartridge's invariants checked after every
// step.
//
// The life keeps a model of the volume: the tree the last completed Sync
// (or a clean unmount, or the mount after a kill) left on the medium, and
// the tree after each change answered since (an answer alone does not put
// a change on the medium for certain: the close of an empty file, for one,
// leaves its flush to the next Sync; an answered Sync puts every change
// answered before it there). A live engine must show the
// newest tree; the first mount after a kill must show one of them whole
// (a flush round records the whole tree of its moment), with every file's
// bytes as archived. Files still waiting in a packed session are the one
// exception a flush round makes: it leaves them out (their data is not yet
// where their entries would point), so a kill may show a tree with the
// newest files archived with packed writing missing, never their folders or
// other changes.
//
// Every Archive and every Rename the life sends gives the file a pair of
// its own (generation and version, from a counter of the life: the seed's
// rolls stay its own), and the model keeps each file's. An answered KelSync
// the life settles on makes the pairs of its tree durable: a new engine
// must list every file no request named since (no Archive over it, no
// Rename, no Delete, no move of its folder) with the pair that KelSync
// answered. A live engine lists every file with the newest pair. A new
// engine's pairs of the other files are taken as it lists them.
//
// The model keeps every pair it gave with the content answered with it,
// and the files answered since the last KelSync (an Archive's KelArchive,
// a Rename's KelVolume: the pair of each one's newest answer, under the
// name it holds now, moved with its folder, dropped by a Delete). It reads
// every name an "Error" gives ("Archived file lost, archive it again: ",
// "Archived file waits to be written by the next Sync: "), which must be
// one the file holds at that answer, a file named lost once only after its
// newest answer. After an UnmountVolume, answered or not (a RollbackMount
// from the newest state saves as one does), the next mount must list every
// file answered since the last KelSync with the pair of its newest answer
// unless an answer named it since; a named file may be missing, listed
// with 4294967295 or with an older pair of the life, its bytes those
// answered with the pair it shows. After a kill, only the last KelSync's
// pairs are due. Every pair a new engine lists is one the life gave, or
// 4294967295. A Sync that fails names every file of the record (waiting or
// lost), as does an unmount whose save an outage cut (lost). A live engine
// may still list a file it named lost (its volume held part-way), with its
// bytes; a file it no longer lists must have been named. A volume that a
// drive fault holds writes nothing more.
//
// Actions are rows of a table (name, weight, when it may run, what it
// does); a test can add rows of its own with add_action, e.g. a power cut of
// the simulated drive or a fault of a rewritable disc.
//
// The run lasts a time budget (KEL_LIFE_SECONDS, default the test's) or a
// number of actions (KEL_LIFE_ACTIONS); KEL_LIFE_SEED replays a seed, or
// "random" draws a new one (the test's own seed runs otherwise);
// KEL_LIFE_PACKED=1 or 0 sets packed writing instead of the seed. A
// failure names the seed, the action count and the last actions. With
// KEL_LIFE_TRACE naming a folder, every engine writes its trace files there;
// with KEL_LIFE_KEEP naming one, the cartridge and the cache directory are
// copied there after each kill ("after-kill") and at a failure;
// KEL_LIFE_END_KILL ends the run with a kill (and its checks) instead of a
// clean unmount, to look at what the last actions left on the medium.
#pragma once

#include "scenario_support.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace e2e::life {

// The generation and version the host gives a file, which the engine
// keeps with it in its metadata store; kUnknown in both where the engine
// does not know the file's (a ReadDirectory lists 4294967295).
struct Pair {
  static constexpr std::uint32_t kUnknown = 0xFFFFFFFFu;
  std::uint32_t generation = kUnknown, version = kUnknown;
  bool operator==(const Pair&) const = default;
};
std::string describe(const Pair& p);  // "generation/version"

// A file as the model keeps it: its bytes, made from a seed, and the pair
// the host gave it last (with its Archive or a Rename).
struct Content {
  std::uint32_t seed = 0;
  std::uint64_t size = 0;
  Pair pair;
  bool operator==(const Content&) const = default;
  bool same_bytes(const Content& o) const { return seed == o.seed && size == o.size; }
};
std::string bytes_of(const Content& c);

// Files and folders of the volume ("$QuorvelData" left out), full paths.
struct Tree {
  std::map<std::string, Content> files;
  std::set<std::string> dirs;  // every folder but the root
  // Folders a Rename moved, which gave each a pair (ReadDirectory lists a
  // folder's with 4294967295 all the same).
  std::set<std::string> paired_dirs;
  bool operator==(const Tree&) const = default;
  // Names directly in a folder, files and folders.
  std::set<std::string> children(const std::string& folder) const;
  // Adds a folder with its parents.
  void add_dirs(const std::string& folder);
};

// The tree with a file archived at `path` (its folders made).
Tree with_file(const Tree& t, const std::string& path, const Content& c);

// The cartridge a life runs on.
struct LifeMedium {
  std::uint8_t type;
  const char* product;
  std::uint8_t slots;
  std::uint32_t disc_blocks;
  // Pseudo-overwrite map entries each disc starts with (0: the drive's
  // default), so that a short life reaches a disc's end of resources.
  std::uint32_t map_entries;
  // Blocks a disc keeps unwritten at its end (the write policy's margin),
  // and those of the last disc.
  std::uint32_t margin, last_margin;
};

class Life;

// One row of the action table. `ready` tells whether the action can run now
// (null: always); `run` performs it and checks what it answered.
struct LifeAction {
  std::string name;
  int weight = 1;
  std::function<bool(Life&)> ready;
  std::function<void(Life&)> run;
};

// The standard rows: Archive, Sync, ReadDirectory, Restore, Rename,
// Delete, CreateDirectory, Remount (cache kept or emptied, packed writing
// switched), Kill (at a random drive command of a random request, or idle),
// MoveWaiting (a rename or delete of a file that may still wait in the
// packed session, or a rename of its folder) and DriveFault (a burst of
// failing WRITE or SYNCHRONIZE CACHE, at times up to the request's end,
// during an Archive, a Sync or a session end, then a good drive).
std::vector<LifeAction> standard_actions();
// A power cut of the drive and the host at a random drive command of an
// Archive or a Sync (a random part of the drive's cache reached the
// medium); the next engine mounts after the drive's unit attention.
LifeAction power_cut_action();
// Every SYNCHRONIZE CACHE failing through an Archive or a Sync, then the
// engine killed before any Sync or unmount: the next engine must mount a
// tree since the last Sync (on write-once media it also meets a volume
// descriptor sequence lost with the drive's cache, which that mount
// rebuilds).
LifeAction drive_fault_kill_action();
// A remount from the disc with one block the mount reads unreadable, then
// one with the block readable again.
LifeAction unreadable_mount_action();
// Without packed writing: a power cut at the drive's first or second write
// of the cartridge memory during an Archive (a change's first one unlinks
// the descriptor sequence there, and the Archive's flush ends with one),
// a Sync, then a kill: the next engine keeps the file when the Archive was
// answered (an empty one when the Sync was answered too).
LifeAction cartridge_memory_cut_action();
// Every WRITE(10) of an Archive failing from its first, then a good drive:
// when the fault write-protected the volume, the Archive's answer and that
// of a later change of the same engine say the protection stays until the
// engine ends; the engine goes on answering, and a new one writes again.
LifeAction archive_writes_fail_action();
// None, one or two changes that only a Sync puts on the disc (an empty
// file, a folder, a rename, a delete, a file), then a power cut of the
// drive at a random command of a Sync (any, or one of the first few of a
// kind its flush sends; a random part of the drive's cache kept), the
// engine living on; then Syncs until one is answered, and a kill: the
// next engine shows the newest tree when a Sync after the changes was
// answered, else one since the last settled state.
LifeAction sync_cut_then_kill_action();
// A new file larger than the room the volume reports (a sparse local file,
// of which the host sends only its first piece): the engine refuses it as
// disc full before it takes the data, and the refusal writes nothing,
// spends no rollback point and leaves no entry; the files of the session
// still wait for the next Sync. Without packed writing, half the time a
// remount turns it on first.
LifeAction archive_too_large_action();
// A remount with a "Default Fs Flush Policy" above 1 (the engine takes it
// as 1: a close that asked for another would stop, erase or roll back the
// volume): the life goes on as under the default, the volume taking every
// change and a file without packed writing on the disc at its answer.
LifeAction remount_flush_policy_action();

// None, one or two changes that only a Sync puts on the disc, then a Sync
// while the host service is stopped; the service starts again with a new
// drive. The Sync's messages blame no want of room; a volume the failure
// write-protected says so in the Sync's answer and in a later change's; then
// Syncs (or a new engine) and the tree checked as after a drive fault.
LifeAction sync_service_stopped_action();
// An Archive of two to four fragments cut by a stop of the host service at
// one of them (the service starts again with a new drive), checked as
// sync_service_stopped_action's Sync is; then the same file archived again
// is taken.
LifeAction archive_service_stopped_action();
// With packed writing and a writer's buffer of 1 MiB ("Write Buffer MB" 1,
// by a remount): one to three files that wait in the packed session, then
// an Archive of 3 to 4 MiB cut by a stop of the host service at a fragment
// past the writer's first buffer, checked as archive_service_stopped_action's
// (no waiting file is lost, and the cut file is archived again once the
// service is back); a remount with the default buffer follows.
LifeAction archive_beyond_buffer_service_stopped_action();
// A file archived while the drive answers every WRITE(10) late, so that
// the writer lands its buffers behind the requests: the figures told right
// after the Archive and again a request later are the same (the room is
// counted from the requests answered, never from the writer's pace).
LifeAction archive_on_a_slow_drive_action();

// With the volume on a disc before the cartridge's last: a remount with
// "Disc Span Threshold" at the next writable block (at least 0x6000, so
// that the next disc has room for the requests after the cut), and Archives
// of 1 to 4 MiB (with packed writing each followed by a Sync) until one of
// them goes on to the next disc; one command of the move cut, the LOAD of the
// next disc or the N-th command while that disc is loaded: its connection
// dropped (the service serves again at once), or its answer held and the
// service stopped. The request the cut met is judged as an outage (see
// through_stopped_service): 0x8007045D or its success, no protection, no
// file lost, each place told where the files lie after the Sync, and the
// same engine takes a change. A remount without the threshold follows.
LifeAction move_cut_action();
// A remount whose engine start or first Check meets one dropped connection
// (the service serves again at once), at a READ ATTRIBUTE, a READ(10), a
// READ TRACK INFORMATION or any command: the Check answers the volume or
// 0x8007045D, the next request mounts the tree, the volume takes a change
// and a Sync, and its WriteProtectReason is the one a clean engine's mount
// shows, for the engine's life. A drop that meets the start's inquiry of
// the drive ends that engine, as a start that finds no service does, its
// words saying the transfer failed; the host starts it again. The volume's
// identity the Check tells (or, after the outage, the Check sent again) is
// the one the next clean engine's Check tells.
LifeAction mount_dropped_action();
// The same with the first Check's command, a READ(10) or any command, run
// with its answer held and the service stopped to the Check's end: the
// Check answers 0x8007045D, and once the service starts again with a new
// drive the Check sent again answers the volume.
LifeAction mount_service_stopped_action();
// The connection of the SYNCHRONIZE CACHE with which the engine's writer
// thread checks the data it wrote dropped once, the service serving on:
// with packed writing as a Sync writes one to three files that wait in
// the session, without it in an Archive of a new file. Judged as an
// outage (see through_stopped_service): the request answers its success or
// 0x8007045D, no protection, no file lost, and each place told holds after
// the Sync (the writer reads its write back and writes none of it again).
LifeAction writer_sync_dropped_action();
// A Sync after one to three files of 300,000 bytes wait in the packed
// session (without packed writing, none), whose writer's first or second
// SYNCHRONIZE CACHE (that of the session's data or of the metadata store's
// file) runs and meets the service's stop before its answer.
// Judged as an outage (see through_stopped_service); the Sync sent again
// writes the store's file that the cut one left on the volume no second
// time.
LifeAction writer_sync_stopped_action();
// A WRITE(10) of the engine's writer thread, after up to 23 of them, its
// connection dropped before the drive ran it or after (its answer lost),
// or its answer held as the host service stops: with packed writing in a
// Sync that writes one to three files of 300,000 bytes waiting in the
// session, or in an Archive of a new file of 1 to 4 MiB (its data written
// during the Archive where the writer's buffer is smaller), without it in
// an Archive. On F2h the cut write lies inside a recording unit of 128
// blocks. Judged as an outage (see through_stopped_service): every place
// told holds after the Sync, nothing is lost or protected.
LifeAction writer_write_cut_action();
// None, one or two changes that wait for a Sync; then a Sync whose WRITE(10)
// commands the host service answers with a status of its own (no such
// device, as its Win32 code or its NTSTATUS): a drive fault, answered as
// one (without packed writing it protects the volume, 0xC0002F44, and says
// so once), its cause said once in the service's words and never as an
// outage; then as through_drive_fault.
LifeAction service_answered_writes_action();

// UnmountVolume while the host service is stopped; the service starts
// again with a new drive, and a new engine mounts. The unmount answers an
// HRESULT when a change answered since the settled state waits for a Sync
// (it could write nothing), then "Shutdown", and the engine ends with 0;
// the new engine shows a tree since the settled state, as after a kill.
LifeAction unmount_service_stopped_action();
// UnmountVolume with the answer of one of its first six WRITE ATTRIBUTEs (the
// cartridge memory's record a flush ends with, or the one a session's start
// unlinks the descriptors with) held while the host service stops: with a
// change waiting for a Sync it answers 0x8007045D, never "KelSuccess"; an
// unmount that never came to it answers "KelSuccess". Then as
// unmount_service_stopped_action: the new engine shows a tree since the
// settled state (the newest when the unmount answered its success).
// `after_a_change`: a small file is archived first, and one of the first
// five WRITE ATTRIBUTEs is cut (an unmount with a change to write sends
// five on E1h and E2h; F2h's sends none).
LifeAction unmount_close_cut_action(bool after_a_change = false);
// An Archive of 1 to 5 MiB whose engine-thread READ ATTRIBUTE among its first
// four finds its connection dropped, the service serving on (the last ones
// read the figures of the answer, the file waiting in the packed session):
// judged as archive_service_stopped_action's Archive, and once the volume
// settled the same file archived again is taken.
LifeAction archive_answer_dropped_action();
// On F2h media (which reserve each range they write): none, one or two
// changes that wait for a Sync, then a Sync whose engine-thread RESERVE
// WRITE among its first four is cut, its answer held as the service stops
// or its connection dropped: judged as sync_service_stopped_action's Sync.
LifeAction sync_reserve_cut_action();
// None, one or two changes that wait for a Sync; then a Sync whose
// engine-thread command among its first 80, whatever its code, is cut: its
// answer held as the service stops, or its connection dropped. The Sync
// sent again once the service is back writes the rest (a save cut after
// its entries on a rewritable disc included).
LifeAction sync_command_cut_action();
// UnmountVolume whose engine-thread command among its first 90, whatever
// its code, is held as the host service stops; then as
// unmount_service_stopped_action. Every packed file answered since the
// settled state that the new engine does not show with its content was
// named lost by the unmount (as by every unmount through an outage).
LifeAction unmount_command_cut_action();
// A Sync whose drive fails one of its first three writes of the cartridge
// memory, by losing its power or with a hardware error, once; the same
// engine goes on (Life::through_drive_fault, the protection told).
LifeAction cartridge_memory_fault_action();

// A request that names the engine's own folder ("$QuorvelData" at the
// root): a request of any kind that takes a name, the folder in any letter
// case or a name in it, or a name of the tree moved into it. Refused with
// access denied, its one answer; the tree lists as before.
LifeAction own_folder_action();
// Every file deleted, then a Sync: the volume may go on to the next disc
// listing no file.
LifeAction delete_every_file_action();
// A RollbackMount to a point the medium does not list (huge values, a
// block past the disc, next to the newest point, another slot's, a slot
// number beyond a byte): refused with an invalid parameter and an "Error"
// that says the point is not listed, before anything is let go. The same
// volume serves on: its write protection as before and the tree as the
// model has it; with no packed session open it wrote nothing and spent no
// rollback point.
LifeAction rollback_not_listed_action();
// One or two changes answered (none on a full cartridge), then a
// RollbackMount to a point GetRollbackInfo listed (half the time the last
// one an answered KelSync wrote): the engine saves the changes first, as an
// unmount does, and mounts the point read-only, writing nothing there (a
// point a KelSync wrote shows that KelSync's tree and pairs). Then
// RollbackMount 0,0,0, or an UnmountVolume and a new engine: the newest
// tree with every answered pair, as after an unmount. One time in four the
// RollbackMount meets a stop of the host service (Life::rollback_save_cut).
LifeAction rollback_round_trip_action();
// Files that wait for a Sync (with packed writing in its session), then a
// Sync whose write of the cartridge memory number 0, 1, 2... (one more
// each time the row runs, back to 0 once the Sync sends fewer), fails by
// a power cut of the drive, then with 04/44/00. A failed Sync of a volume
// that takes changes names every file answered since the last KelSync
// (waiting), and the next Syncs write them; one that leaves the volume
// held names the files it did not name already lost, writes nothing more,
// and an UnmountVolume and a new engine follow.
LifeAction memory_write_sweep_action();
// With packed writing: files in a folder wait in the session, the folder is
// moved by a Rename (not RenameDirectory), then a Sync, half the time with
// the host service stopped (the files are named waiting under the names
// they hold now).
LifeAction folder_renamed_by_rename_action();
// On a volume formatted with several metadata store files
// (Life::format_with_store_files_of): after a clean unmount, a block of a
// store file that a listing reads after the Check made unreadable for a new
// engine, which mounts writable; one to three files answered; the request
// that meets the damage (one of them, or the listing) holds the volume
// read-only and names each file answered since the last KelSync lost. Then
// one request of every kind (each change refused, nothing written), an
// UnmountVolume, and with the block readable a new engine: every file
// answered and not named with its newest pair.
LifeAction late_store_damage_action();

class Life : public Scenario {
 public:
  // ------------------------------------------------------------ the run
  // Makes the cartridge, starts the engine and mounts with Check. packed:
  // packed writing on or off whatever the seed rolls (the roll is taken all
  // the same); unset, the seed's (or KEL_LIFE_PACKED's).
  // With `cut_format`, the first Check (the format of the blank cartridge)
  // runs one command drawn from the seed (start_with_a_cut_format) with its
  // answer held and the service stopped: it answers 0x8007045D, and once
  // the service serves again (a new drive) the Check sent again answers
  // the volume (a Check that ended before that command answers it at once).
  void start_life(const LifeMedium& medium, std::uint64_t seed, std::optional<bool> packed = std::nullopt,
                  bool cut_format = false);
  // Runs actions until the budget is spent, or `actions` are done when
  // given (a replay); the environment's KEL_LIFE_SECONDS and
  // KEL_LIFE_ACTIONS take precedence.
  void run_life(std::chrono::seconds budget, std::uint64_t actions = 0);
  // The life's end (run_life's last step): a clean remount, every file of
  // the tree restored, and the report.
  void end_life();
  void add_action(LifeAction a) { actions_.push_back(std::move(a)); }
  // Set before start_life: the first engine formats the volume with this
  // "Objects Per MetaData File", so that the metadata store has several
  // files and the Check reads only the first.
  void format_with_store_files_of(std::uint32_t objects) { store_file_objects_ = objects; }
  std::uint32_t store_file_objects() const { return store_file_objects_; }
  // Takes a row out (a replay of a seed found before the row existed keeps
  // the rolls it had then).
  void drop_action(const std::string& name) {
    std::erase_if(actions_, [&](const LifeAction& a) { return a.name == name; });
  }
  // The seed: KEL_LIFE_SEED ("random": a new one each run), else fallback.
  static std::uint64_t seed_from_environment(std::uint64_t fallback);
  // How often the life met `what`: an action's name, or an outcome it
  // noted ("ArchiveAnswerDropped answered", "UnmountOutage met", ...).
  std::uint64_t times(const std::string& what) const {
    const auto it = counts_.find(what);
    return it == counts_.end() ? 0 : it->second;
  }

  // ------------------------------------------------------------ for actions
  std::mt19937_64& rng() { return rng_; }
  std::uint64_t pick(std::uint64_t n) { return n ? rng_() % n : 0; }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  const LifeMedium& medium() const { return medium_; }
  bool full() const { return full_; }
  // The FreeBlocks GetVolumeInfo tells now, in bytes.
  std::uint64_t free_bytes();
  bool packed() const { return packed_; }
  // See note_metadata_read.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> metadata_read() const { return metadata_read_; }
  // The newest tree, and a change answered by the engine.
  const Tree& current() const { return history_.empty() ? base_ : history_.back(); }
  // The files it answers (a new content or pair under a name) go to the
  // record of what was answered since the last KelSync; the names the
  // engine gave before are read first.
  void changed(Tree t);
  // A completed Sync or clean unmount: the newest tree is on the medium.
  void settled() {
    base_ = current();
    forget_since_settled();
  }
  std::string random_file();
  std::string random_folder();  // "/" or a folder of the tree
  // A file path not in the tree, now and then in a new folder when allowed.
  std::string new_path(bool new_folder_allowed);
  Content new_content();
  // A pair no request of the life gave before.
  Pair new_pair();
  // The pair of a file of the newest tree (unknown when it holds none).
  Pair pair_of(const std::string& path) const;
  // Archives a file; true with "KelArchive". Disc full is accepted (and
  // marks the cartridge full) only when every disc is spent.
  bool archive(const std::string& path, const Content& c);
  // Restores a file and compares its bytes.
  void expect_file(const std::string& path, const Content& c);
  // Lists a folder and compares with the newest tree.
  void expect_listing(const std::string& folder);
  // A request answered "KelVolume" (its free space is checked); false with
  // another answer, which is a failure unless the cartridge is full.
  bool volume_request(const std::string& opcode, const Attributes& attributes);
  // Archives a new file with every WRITE(10) answered `delay_ms` late; the
  // figures of two GetVolumeInfo after it must agree.
  void archive_on_a_slow_drive(std::uint64_t delay_ms);
  bool sync_now();
  // A Sync, its answers unjudged.
  std::vector<EngineElement> send_sync();
  // Whether the volume writes on a disc before the cartridge's last, by the
  // figures told last: it may go on to the next disc.
  bool may_move_on() const;
  // The same requests without a look at their answers (they may be killed).
  kelsim::ExchangeResult send_archive(const std::string& path, const Content& c);
  std::vector<EngineElement> send_request(const std::string& opcode, const Attributes& attributes);
  // Files archived with packed writing since the settled state under a
  // name the settled state did not hold: they may still wait in a session.
  std::set<std::string> maybe_waiting() const;
  // A request served while the drive fails a burst of commands, and what it
  // makes when it succeeds.
  struct FaultedRequest {
    std::function<std::vector<EngineElement>()> send;  // its answers
    std::string success;                               // the last answer's name on success
    Tree succeeded;                                    // the tree it makes then
  };
  // Runs the request under `rule`, then with a good drive Syncs (a new
  // engine when the volume takes no Sync). The tree shown must be the
  // newest one less exactly the files the engine named lost (its "Error"
  // messages), each of them one that may have waited in a session;
  // every other file keeps its bytes, in this engine and after remounts
  // with the cache kept and emptied.
  // With after_first_sync the rule holds from the request's first good
  // SYNCHRONIZE CACHE on (a packed session's end has then synced its data).
  // With tell_protection, a failed request that left the volume
  // write-protected by a drive fault must have said so, and so must a later
  // change, which fails (see archive_writes_fail_action). A rule the host
  // service answers with a status of its own is a drive fault as well, and
  // the request says its cause once (expect_service_answer_said_once).
  void through_drive_fault(const kelsim::FaultRule& rule, const FaultedRequest& request,
                           bool after_first_sync = false, bool tell_protection = false);
  // Runs the request while the host service is stopped, then serves the
  // cartridge again with a new service and drive, as a host that restarts
  // its service does; then as through_drive_fault with tell_protection. No
  // "Error" of the request may blame a want of room.
  // With stopped_by_request the request stops the service itself (an
  // Archive cut at one of its fragments), and the service is started again
  // after it as well.
  // A host service that stops is an outage, not a drive fault: a request
  // that fails answers 0x8007045D, the volume is write-protected no more
  // than before it whether the request failed or not, and no file answered
  // is named lost.
  void through_stopped_service(const FaultedRequest& request, bool stopped_by_request = false);
  // An Archive whose host stops the service once `stop_at` bytes were
  // handed over (pieces of 1 MiB), unjudged.
  kelsim::ExchangeResult send_archive_stopping_service(const std::string& path, const Content& c,
                                                       std::uint64_t stop_at);
  // See unmount_service_stopped_action.
  void unmount_with_service_stopped();
  // See unmount_close_cut_action: the engine thread's WRITE ATTRIBUTE
  // number `index` (from 0) of the unmount is cut.
  void unmount_cut_at_attribute_write(int index);
  // See unmount_command_cut_action: the engine thread's command number
  // `index` (from 0) of the unmount is held as the service stops.
  void unmount_cut_at_command(int index);
  // Runs the request with the engine thread's command of `opcode` number
  // `index` (from 0) of it cut: with `stop` its answer held and the service
  // stopped (it starts again), else its connection dropped, the service
  // serving on; judged as through_stopped_service's request, counted under
  // `kind`.
  void through_cut_command(std::optional<std::uint8_t> opcode, int index, bool stop, const FaultedRequest& request,
                           const std::string& kind);
  // See move_cut_action. stop: the cut command's answer is held and the
  // service stopped, else its connection dropped; at_load: the cut is the
  // LOAD of the next disc, else the command after `skip` others on it.
  struct MoveCut {
    bool stop = false;
    bool at_load = false;
    int skip = 0;
    // At the reservation (RESERVE TRACK) of the next disc's end area, which
    // a write-once disc's move sends once its format is written.
    bool at_end_area = false;
  };
  void cut_the_move(const MoveCut& cut);
  // See writer_sync_dropped_action: a Sync (`sync`) or an Archive of a new
  // file sent with the writer's next SYNCHRONIZE CACHE dropped.
  void drop_the_writers_sync(bool sync);
  // See mount_dropped_action and mount_service_stopped_action: `rule` (one
  // firing) is bound to the engine's start (at_start) or to its first
  // Check, a dropped connection or, with `stop`, a held answer and the
  // service stopped (then started again); `what` names it in the notes.
  void remount_with_a_cut_command(kelsim::FaultRule rule, bool at_start, bool stop, const std::string& what);
  // See writer_sync_stopped_action: a Sync with the writer's SYNCHRONIZE
  // CACHE after `skip` of them held and the service stopped.
  void stop_at_the_writers_sync(int skip);
  // See writer_write_cut_action: `how` 0 dropped, 1 dropped once run, 2
  // held and the service stopped; after `skip` of the writer's WRITE(10).
  void cut_the_writers_write(int how, int skip, bool sync);
  // See own_folder_action: `line` makes the request line for a sequence
  // number; `what` names it in the notes.
  void refused_for_own_folder(const std::string& what, const std::function<std::string(std::uint64_t)>& line);
  // See rollback_not_listed_action.
  void rollback_to_a_point_not_listed();
  // See rollback_round_trip_action: the changes are made by the caller.
  void rollback_round_trip(bool unmount_at_point);
  // The same RollbackMount with the engine's command of `opcode` number
  // `index` (from 0, a write of its save) held as the host service stops:
  // where the stop cut its save, it
  // fails with 0x8007045D, lets nothing go (the volume mounted at its state,
  // as writable as before) and names every file answered since the last
  // KelSync waiting, which the next Sync writes; where the save was done,
  // the point mounts, or no volume is mounted and the next request mounts
  // the newest state, as after an unmount.
  void rollback_save_cut(std::uint8_t opcode, int index);
  // See memory_write_sweep_action: the Sync with the engine's write of the
  // cartridge memory number `index` failing, by a power cut (`cut`) or
  // with 04/44/00; false when the Sync sent fewer.
  bool sync_with_a_failed_memory_write(int index, bool cut);
  // See late_store_damage_action.
  void late_store_damage();
  // Runs the request under `rule`, then kills the engine before any Sync
  // or unmount follows; a new engine must show a tree of kill_during's.
  void kill_after_drive_fault(const kelsim::FaultRule& rule, const FaultedRequest& request);
  // Runs an Archive of `path` under `rule`, then a Sync, then kills the
  // engine: the tree a new engine shows must be one of kill_during's, and
  // must hold the file with `c` when the Archive was answered (an empty
  // one only when the Sync was answered too: its close leaves the flush to
  // the Sync).
  void kill_after_archive_cut(const kelsim::FaultRule& rule, const FaultedRequest& request, const std::string& path,
                              const Content& c);
  // Runs a Sync under `rule`, then with a good drive Syncs until one is
  // answered (the tree shown checked as through_drive_fault does), then
  // kills the engine: a new one must show the newest tree. When the volume
  // takes no Sync, a new engine shows a tree since the last settled state.
  void kill_after_sync_cut(const kelsim::FaultRule& rule, const FaultedRequest& request);
  // Archives a new file at `path` larger than the free room GetVolumeInfo
  // reports: it must be answered disc full (the cartridge is not marked
  // full), leave the volume's next writable block and its rollback points
  // as they were, and leave the tree unchanged. The packed session's idle
  // timer ends an open session on its own, which writes: the cost is
  // compared only when no session may be open, which a Sync first makes so
  // half the time.
  void archive_too_large(const std::string& path);
  // Stops the engine cleanly and starts a new one, the cache kept or
  // emptied, packed writing as given; the tree is checked. With
  // `flush_policy`, "Default Fs Flush Policy" is set to it for that engine
  // and those a kill starts, until the next remount.
  // write_buffer_mb: the writer's "Write Buffer MB" for the new engine
  // (unset: the default).
  // span_threshold: the "Disc Span Threshold" of the new engine and of
  // those a kill starts (unset: none); a change of it makes the room a new
  // figure, which the next one is not compared with.
  void remount(bool emptied, bool packed, std::optional<std::uint32_t> flush_policy = std::nullopt,
               std::optional<std::uint32_t> write_buffer_mb = std::nullopt,
               std::optional<std::uint32_t> span_threshold = std::nullopt);
  // Stops the engine cleanly; a new one mounts from the disc with one block
  // of those a mount reads (picked at random) unreadable: it shows the
  // newest tree or answers the failure. The block then reads again and the
  // next engine, with the cache that mount left, shows the newest tree.
  void remount_with_unreadable_block();
  // The same after a Sync of the change just answered (a new folder), in
  // which the drive loses power at its first write of the cartridge memory
  // (`memory_write`, the drive's operation code), nothing of its cache kept
  // since its last good sync, the engine killed after it: the disc holds
  // the folder, the memory names the state before. The blocks a mount reads
  // are found with the memory's writes refused, so that the damaged mount
  // meets the memory as the cut left it. A Sync that failed, or that the
  // cut missed, is judged as a kill's (a new engine shows a tree since the
  // settled state) and the mount goes on as without the cut.
  void remount_with_unreadable_block_after_memory_cut(std::uint8_t memory_write);
  // Runs `request` and kills the engine at the drive command of the given
  // index (or when the request ended first); `changes` are the trees the
  // request makes on its way and when it succeeds. Then a new engine mounts
  // and the tree it shows must be one of those since the last settled
  // state, or of changes. With power_cut_keep the drive loses power with the
  // engine (all but the first power_cut_keep blocks of its cache since the
  // last good sync are lost). Without check_discs the slot images are
  // checked at the next stop only (after the new engine's mount rebuilt
  // what the kill left torn).
  void kill_during(std::size_t command, const std::function<void()>& request, const std::vector<Tree>& changes,
                   std::optional<std::uint32_t> power_cut_keep = std::nullopt, bool check_discs = true);
  void note(const std::string& what);

 protected:
  void TearDown() override;

 private:
  void restart(bool emptied);
  void check_mounted(const std::vector<Tree>& candidates);
  // `seen`: the tree listed, whose pairs the Restores name.
  const Tree& by_contents(const std::vector<const Tree*>& same, const Tree& seen);
  // The bytes a Restore naming `pair` gives; nullopt (a failure) when it fails.
  std::optional<std::string> restored(const std::string& path, const Pair& pair);
  std::vector<Tree> with_packed_files_left_out(const std::vector<Tree>& trees) const;
  // One entry of a ReadDirectory.
  struct Listed {
    std::string name;
    bool folder = false;
    std::uint64_t size = 0;
    Pair pair;
  };
  // The entries a ReadDirectory of `folder` lists to *entries, the closing
  // one left out; false (a failure) at an answer of another kind.
  bool read_folder(const std::string& folder, std::vector<Listed>* entries);
  // The whole tree as the engine lists it, sizes and pairs from the listing.
  Tree listed_tree();
  // An answered KelSync put the newest tree on the medium: its files' pairs
  // are durable.
  void synced();
  // ------------------------------------------------------------ the answered record
  // A name an "Error" gave a file: the request's, and whether as lost.
  struct Named {
    std::uint64_t seq = 0;
    bool lost = false;
  };
  // The files answered since the last KelSync (with their newest pairs) and
  // those named since their newest answer, at one moment.
  struct Record {
    std::map<std::string, Pair> answered;
    std::map<std::string, Named> named;
  };
  Record record() {
    read_names();
    return {answered_, named_};
  }
  // Reads the names this engine's "Error" messages gave since the last
  // read: each must be a name the file holds in the newest tree (or in
  // `after`, the one the request just answered makes), and a file named
  // lost is named no more until it is answered again. No request says its
  // packed session's end lost no file beside a file it names lost.
  void read_names(const Tree* after = nullptr);
  // What changed() does to the record: the files `after` answers anew (a new
  // content or pair under a name), carries with a folder's move, or drops.
  void record_answers(const Tree& before, const Tree& after);
  // The names request `seq` gave: path -> named lost (else waiting).
  std::map<std::string, bool> names_of(std::uint64_t seq) const;
  // Request `seq` failed, or left the volume taking no change (`lost`):
  // it named every file of `before` that no answer had named lost, lost
  // when `lost`, else waiting or lost.
  void expect_record_named(std::uint64_t seq, const Record& before, bool lost);
  // After an UnmountVolume: the new engine lists every file answered since
  // the last KelSync that no answer named with the pair of its newest
  // answer. Every pair a new engine lists is 4294967295 or one the life
  // gave.
  void expect_answered_pairs(const Tree& seen);
  // The files an answer named that a new engine lists (`listed`), judged
  // (their bytes those of a content answered with the pair shown, or of a
  // candidate's where the pair is not known) and added to *m.
  void adopt_named(const Tree& listed, const std::vector<Tree>& candidates, Tree* m);
  std::set<std::string> named_paths() const;
  // UnmountVolume as Scenario::unmount sends and judges it, the names of
  // its answers read, and the promise due at the next mount.
  void unmount_engine();
  // A volume a drive fault held sent no write command since it was found so.
  void expect_nothing_written_while_held();
  // Whether a WriteProtectReason is one a drive fault set.
  static bool held_by_drive_fault(std::uint64_t reason);
  // After a request that left the volume held: no write more, an
  // UnmountVolume, and a new engine showing a tree since the settled state
  // with every file no answer named with its newest pair.
  void unmount_held_volume();
  // The tree and pairs a point GetRollbackInfo lists shows, when it is the
  // last point an answered KelSync wrote on a write-once cartridge.
  const Tree* synced_tree_at(const std::array<std::uint32_t, 3>& point,
                             const std::vector<std::array<std::uint32_t, 3>>& listed);
  // At a rollback point: read-only, its tree that of the KelSync that wrote
  // it when known, and a change refused.
  void expect_at_rollback_point(const std::array<std::uint32_t, 3>& point,
                                const std::vector<std::array<std::uint32_t, 3>>& listed);
  // The points GetRollbackInfo lists, the closing zeros last.
  std::vector<std::array<std::uint32_t, 3>> rollback_points();
  static Attributes rollback_attributes(const std::array<std::uint32_t, 3>& point);
  // A point of `listed` but its closing zeros: half the time one
  // synced_tree_at knows.
  std::array<std::uint32_t, 3> rollback_point_of(const std::vector<std::array<std::uint32_t, 3>>& listed);
  // The start both round trips share: the reason told, the points listed,
  // the point to go to and the record then; none when the volume takes no
  // round trip (held, with `spent_too` but for its last disc spent, or
  // fewer than two points).
  struct RoundTrip {
    std::uint64_t reason = 0;
    std::vector<std::array<std::uint32_t, 3>> listed;
    std::array<std::uint32_t, 3> point{};
    Record before;
  };
  std::optional<RoundTrip> begin_round_trip(bool spent_too);
  // From a rollback point, with the transcript at `mark` when it was
  // mounted: an UnmountVolume (`unmount`, KelSuccess) and a new engine, or
  // RollbackMount 0,0,0 (the WriteProtectReason `reason` of before). Nothing
  // was written at the point.
  void leave_rollback_point(bool unmount, std::size_t mark, std::uint64_t reason);
  // The reads each folder's listing sends right after a Check from the
  // disc, which read the volume's metadata but only the first file of the
  // metadata store: the store's later files, whose pairs the listing gives.
  // The folder listed, and the blocks.
  std::vector<std::pair<std::string, BlocksRead>> store_reads_of_listings();
  // Whether request `seq` said a metadata store file could not be read.
  bool said_store_unreadable(std::uint64_t seq) const;
  // Files answered on the volume with a store block unreadable, then the
  // listing of `folder`: the request that met the damage, if one did, and
  // the record and the transcript's length before it.
  struct DamageMet {
    std::optional<std::uint64_t> seq;
    Record before;
    std::size_t mark = 0;
  };
  DamageMet changes_until_damage_met(const std::string& folder);
  // One request of every kind to a volume held read-only (0xC0002F4F):
  // each change refused once in the protection's words (0x80070013, an
  // Archive 0x80010137), as are a SyncTime and a SyncMount while a change
  // answered since the last KelSync is not on the disc (`unwritten`; else
  // they answer KelSync); the queries answered; nothing written.
  void expect_every_request_kind_refused_while_held(bool unwritten);
  // One request of each kind: refused with `refused` and the protection's
  // words, or (0) answered with `answer` last.
  struct HeldRequest {
    const char* what;
    std::function<std::vector<EngineElement>()> send;
    std::uint32_t refused;
    const char* answer;
  };
  std::vector<HeldRequest> held_requests(bool unwritten);
  // The paths a change request names (see named_since_sync_).
  void name_paths(const std::string& opcode, const Attributes& attributes);
  // A new engine lists every file of `seen` that no request named since the
  // last KelSync settled on with the pair that KelSync answered.
  void expect_synced_pairs(const Tree& seen);
  // A live engine lists every file of `seen` that `model` holds with the
  // model's pair (`where` names the listing).
  void expect_newest_pairs(const Tree& seen, const Tree& model, const std::string& where);
  void note_volume_track();
  // The blocks a mount from the disc reads (cache emptied), and, when
  // `refused` names the cartridge memory's write, with those writes failing.
  std::vector<BlocksRead> blocks_a_mount_reads(std::optional<std::uint8_t> refused);
  // A mount from the disc with one of `reads` unreadable (with a sense
  // picked from three), then the next with it readable and the cache that
  // mount left. The damaged mount is read-only or fails, and writes nothing
  // once its read failed.
  void mount_with_one_of(const std::vector<BlocksRead>& reads);
  void expect_nothing_written_after_a_failed_read(std::size_t mark);
  void check_slot_images();
  // UnmountVolume sent by `send` (its answers; *met: the outage came in
  // it), then the service started again if it is stopped, and a new engine
  // mounts: see unmount_service_stopped_action.
  void unmount_through_outage(const std::string& how,
                              const std::function<std::vector<EngineElement>(bool* met)>& send);
  // A packed file the new engine leaves off the disc, or shows with other
  // content than `model` holds, was named (by the unmount or an earlier
  // answer: `named`).
  void expect_left_out_files_named(const std::set<std::string>& packed, const Tree& model,
                                   const std::set<std::string>& named, const std::string& when);
  // `rule` for the engine thread's command of its opcode number `index`
  // (from 0) of the next request, once.
  kelsim::FaultRule at_next_request_command(kelsim::FaultRule rule, int index);
  // The commands of `opcode` the engine's own thread sent for request `seq`.
  int engine_commands(std::uint64_t seq, std::optional<std::uint8_t> opcode);
  void check_free(const EngineElement& volume);
  std::uint64_t waiting_cost(std::uint64_t bytes) const;
  bool every_disc_spent();
  void reconcile(const std::string& path);
  kelsim::ExchangeResult archive_exchange(const std::string& path, const Content& c);
  // An Archive of `path` giving it `pair`, the path named.
  kelsim::ArchiveRequest archive_request(const std::string& path, const Pair& pair);
  // An Archive of `path` from the local file `local`.
  kelsim::ExchangeResult archive_from(const std::string& local, const std::string& path, const Pair& pair);
  // What a refused Archive must leave as it was: where the volume writes
  // next and how many rollback points it lists.
  struct VolumeCost {
    std::uint64_t next_writable = 0;
    std::size_t rollback_points = 0;
  };
  // The volume's cost figures; its free room in bytes to *room when given.
  VolumeCost volume_cost(std::uint64_t* room = nullptr);
  // Whether a packed session may hold files (and its idle timer end it).
  bool session_may_be_open() const { return packed_ && !packed_since_settled_.empty(); }
  // Whether the packed session may still hold the content's data.
  bool session_may_hold(const Content& c) const {
    return std::find(packed_since_settled_.begin() + static_cast<std::ptrdiff_t>(session_from_),
                     packed_since_settled_.end(), c.seed) != packed_since_settled_.end();
  }
  // A request that ends the packed session was answered.
  void session_ended() { session_from_ = packed_since_settled_.size(); }
  // base_ is on the medium: nothing since it waits.
  void forget_since_settled() {
    history_.clear();
    packed_since_settled_.clear();
    session_from_ = 0;
  }
  // Files the "Error" messages of requests from `first` on name lost (each
  // named once).
  std::set<std::string> reported_lost(std::size_t first_element) const;
  // The request sent while the drive holds `rule`: whether it succeeded;
  // how often the rule fired to *fired. Both are noted.
  bool send_under_fault(const kelsim::FaultRule& rule, const FaultedRequest& request, int* fired,
                        bool after_first_sync = false);
  // Syncs until one succeeds (the files named lost meanwhile to *lost; the
  // Syncs sent to *syncs when given), or starts a new engine: a file of
  // `waiting` it no longer shows must have been named lost.
  bool settle_after_fault(std::set<std::string>* lost, std::size_t first_element, const std::set<std::string>& waiting,
                          int* syncs = nullptr);
  void check_after_fault(const Tree& before, const std::set<std::string>& waiting, const std::set<std::string>& lost);
  // Whether a failed sync can lose both copies of a slot's descriptor
  // sequences with one cluster of the drive's cache.
  bool descriptor_copies_share_a_cluster();
  // The "Error" messages of requests from `first` on that say the volume
  // stays write-protected after a drive fault, for `reason` (the code
  // GetVolumeInfo shows).
  int protection_told(std::size_t first_element, std::uint64_t reason) const;
  // When GetVolumeInfo shows the volume write-protected by a drive fault:
  // the failed request's answers (from `first` on) said so, and a new
  // folder fails with the same message. Counted under `kind`.
  void expect_protection_told(std::size_t first_element, const std::string& kind);
  // After a request under a fault (`ok`: it succeeded): Syncs with a good
  // drive, or a new engine when the volume takes none; the tree checked,
  // then remounts with the cache kept and emptied.
  // Half the time after a request that failed with packed files named
  // waiting: the volume's figures are asked (which takes a kept session
  // up), then an update of a file the answer named waiting. Where its
  // earlier copy waits in a session a failed end kept, the update is
  // refused (0x8007006E) and says why, the earlier copy kept for the next
  // Sync; where the copy's data is on the disc and only its recording
  // waits (the end met the outage at its recording flush), the update is
  // taken and the name holds the new bytes.
  void update_a_kept_file(std::size_t first_element);
  // outage_reason: the fault was the host service's outage, which loses no
  // file and protects nothing: the volume's WriteProtectReason stays this
  // one, the places told of the files the Sync after it wrote hold, and
  // the same engine takes a change.
  void go_on_after_fault(const Tree& before, std::size_t first_element, bool ok, const FaultedRequest& request,
                         std::set<std::string>* waiting, std::optional<std::uint64_t> outage_reason = std::nullopt);
  // After an outage: the same engine takes a new folder (unless the
  // cartridge is full), and WriteProtectReason stays `reason`.
  void expect_writable_after_outage(std::uint64_t reason);
  // Whether the WriteProtectReason GetVolumeInfo shows now is `before`, or
  // the last disc's room or write resources spent by the writes since
  // (every disc then is, and the cartridge counts as full).
  bool reason_kept(std::uint64_t before);
  // The Archive's answer `res` judged as archive() does; `update`: the
  // name held a file before.
  bool archive_answered(const std::string& path, const Content& c, bool update, const kelsim::ExchangeResult& res);
  // A Sync's answers judged as sync_now() does.
  bool sync_answered(const std::vector<EngineElement>& answers);
  // What a request an outage meets is judged against: the tree and the
  // files that may wait before it, the WriteProtectReason before the
  // outage, and the first element of its answers.
  struct OutageStart {
    Tree before;
    std::set<std::string> waiting;
    std::uint64_t reason = 0;
    std::size_t first = 0;
    Record record;
  };
  OutageStart outage_start(std::uint64_t reason);
  // An Archive answered disc full: the cartridge's end, noted under `kind`
  // (" refused for room"); false for any other answer.
  bool refused_for_room(const std::vector<EngineElement>& answers, const std::string& kind);
  // The answers of a request an outage met, judged as
  // through_stopped_service says; with `restart` the service was stopped
  // and starts again first. Counted under `kind`.
  void judge_outage(OutageStart s, const std::vector<EngineElement>& answers, const FaultedRequest& request,
                    const std::string& kind, bool restart);
  // Runs `send` on a thread of its own; with `stop`, once the drive holds
  // an answer (a delay rule caught a command) the service stops, and the
  // request ends on that.
  void send_stopping_at_hold(const std::function<void()>& send, bool stop);
  // A request (an Archive of a new file, or a Sync) sent with `rule` armed
  // for it alone: true when the rule fired, and the request was judged as
  // an outage (its WriteProtectReason before is `reason`), counted under
  // `kind`; else it is judged as any request of its kind.
  bool cut_step(const kelsim::FaultRule& rule, bool stop, std::uint64_t reason, bool sync, const std::string& kind);
  void cut_the_writers_sync(kelsim::FaultRule rule, int skip, bool stop, bool sync, const std::string& kind);
  // The commands sent from transcript entry `mark` on while `slot`'s disc
  // was loaded (followed through the changer's loads from `from_slot`).
  std::size_t commands_on_slot(std::size_t mark, int from_slot, int slot) const;
  // After an engine that ended at its start (a dropped connection met its
  // identification of the drive): a new engine answers the Check.
  void start_again_after_an_outage_at_the_start(std::vector<EngineElement>* answers);
  // start_life's first engine and Check with the format cut (cut_format).
  void start_with_a_cut_format();
  // A drive fault the host service answered with a status of its own
  // (`rule`, fired `fired` times in the request that ended last): the
  // request said its cause once, as an "Error" in the service's words, and
  // no word of an outage came from `first` on.
  void expect_service_answer_said_once(std::size_t first_element, const kelsim::FaultRule& rule, int fired);
  void report();
  // Disc full answered with every disc spent: the life goes on without new
  // names (the report gives the action it came at).
  void mark_full();
  bool keep_copy(const std::string& name);
  // The places told of the files a Sync wrote are checked at the next
  // Sync, but not across an action that may move them.
  static bool moves_told_places(const std::string& action);
  void forget_told_places();
  void forget_places_said_moved(std::size_t first);

  LifeMedium medium_{};
  std::uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  std::vector<LifeAction> actions_ = standard_actions();
  Tree base_;
  std::vector<Tree> history_;
  // The contents (by seed) answered "KelArchive" with packed writing since
  // the settled state, in the order they were answered.
  std::vector<std::uint32_t> packed_since_settled_;
  // The first of them whose data a packed session may still hold: a
  // request answered after the others ended their session (a Rename, a
  // Delete, a RenameDirectory, a packed update) and wrote their data.
  std::size_t session_from_ = 0;
  bool packed_ = false;
  bool full_ = false;
  std::optional<std::uint64_t> full_at_;
  int volume_track_ = 0;  // the volume's current track before the last request
  std::optional<std::uint64_t> last_free_;
  bool last_free_packed_ = false;  // the engine that told last_free_ wrote packed
  std::uint32_t overrun_track_ = 0;  // the disc whose move gave back a last buffer
  std::uint64_t shown_track_ = 0;          // CurrentTrackId the last figures told
  // The volume's identity a Check through an outage told, which the next
  // clean engine's Check must tell (restart).
  std::optional<std::string> told_identity_;
  static std::string identity_of(const EngineElement& volume);
  // The blocks the first READ(10) of the metadata phase of the last clean
  // Check that read the disc asked for (the volume's metadata file).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> metadata_read_;
  void note_metadata_read(std::uint64_t check);
  std::uint64_t shown_next_writable_ = 0;  // and their NextWritableBlock
  std::optional<std::uint32_t> span_threshold_;  // the "Disc Span Threshold" of the engines now
  std::uint64_t threshold_track_ = 0;             // the disc it was set on
  std::set<std::uint64_t> left_by_threshold_;     // discs it made the volume leave

  int last_used_slot_ = -1;          // the drive's last written slot at the last figure
  std::uint64_t last_used_ = 0;      // and its next writable address then
  pid_t last_free_engine_ = 0;       // the engine that told last_free_
  std::uint64_t last_waiting_blocks_ = 0;  // what files that might wait in a packed session then kept
  std::string last_volume_;  // the figures of the volume last answered, for a report
  std::uint32_t next_name_ = 0;
  std::uint32_t next_seed_ = 1;
  std::uint32_t next_pair_ = 0;
  // The files of the tree the last KelSync the life settled on covered
  // (synced), with their pairs then; and the paths a change request named
  // since, answered or not (an Archive's, a Rename's two, a Delete's, those
  // of the files under a folder a RenameDirectory moved).
  std::map<std::string, Content> synced_files_;
  std::set<std::string> named_since_sync_;
  // See Record: the files answered since the last KelSync, and the names.
  std::map<std::string, Pair> answered_;
  std::map<std::string, Named> named_;
  // Every content answered, by the version of its pair.
  std::map<std::uint32_t, Content> given_;
  // The request that gives the pair of the next answer (an Archive, a Rename).
  std::uint64_t pair_seq_ = 0;
  // The engine whose names were read, how far, and the requests that said a
  // file lost or that their session's end lost none.
  pid_t names_engine_ = 0;
  std::size_t names_read_ = 0;
  std::map<std::string, std::pair<bool, bool>> lost_said_;
  // The last engine ended with an UnmountVolume: the promise is due at the
  // next mount.
  bool unmounted_ = false;
  // Where the transcript stood (of which service) when the volume was found
  // held by a drive fault.
  std::optional<std::pair<const void*, std::size_t>> held_since_;
  // The trees the answered KelSyncs put on the disc, by the blocks each wrote.
  struct SyncedState {
    std::uint64_t from = 0, to = 0;
    Tree tree;
  };
  std::vector<SyncedState> synced_states_;
  // NumberOfBlocksPerTrack, as the volume tells it: the frame's blocks of a slot.
  std::uint64_t blocks_per_track_ = 0;
  std::uint32_t store_file_objects_ = 0;
  std::string local_;
  std::deque<std::string> log_;
  std::map<std::string, std::uint64_t> counts_;
  std::uint64_t done_ = 0;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace e2e::life

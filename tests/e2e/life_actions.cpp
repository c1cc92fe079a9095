// The standard actions of a cartridge's life, one row each.
#include "life_support.h"

#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace e2e::life {
namespace {

std::string parent_of(const std::string& path) {
  const std::size_t p = path.rfind('/');
  return p == 0 || p == std::string::npos ? "/" : path.substr(0, p);
}

// The attributes every change of a life carries besides its own.
Attributes versioned(Attributes a) {
  a.insert(a.end(), {{"KernelInterface", "0"}, {"BlockNumber", "0"}});
  return a;
}

// A Rename names the file's pair as the model holds it, and the new one it
// gives the file.
Attributes rename_attributes(const Life& l, const std::string& from, const std::string& to, const Pair& pair) {
  const Pair old = l.pair_of(from);
  return versioned({{"Name", kelsim::escape_name(from)},
                    {"NewName", kelsim::escape_name(to)},
                    {"OldGeneration", std::to_string(old.generation)},
                    {"OldVersion", std::to_string(old.version)},
                    {"NewGeneration", std::to_string(pair.generation)},
                    {"NewVersion", std::to_string(pair.version)}});
}

Attributes delete_attributes(const Life& l, const std::string& path) {
  const Pair p = l.pair_of(path);
  return versioned({{"Name", kelsim::escape_name(path)},
                    {"Generation", std::to_string(p.generation)},
                    {"Version", std::to_string(p.version)}});
}

Attributes folder_attributes(const std::string& path) { return versioned({{"Name", kelsim::escape_name(path)}}); }

// ---------------------------------------------------------------- the trees each change makes

Tree renamed(const Tree& t, const std::string& from, const std::string& to, const Pair& pair) {
  Tree n = t;
  Content c = n.files.at(from);
  c.pair = pair;
  n.files.erase(from);
  n.files[to] = c;
  n.add_dirs(parent_of(to));
  return n;
}

Tree without(const Tree& t, const std::string& path) {
  Tree n = t;
  n.files.erase(path);
  return n;
}

Tree folder_renamed(const Tree& t, const std::string& from, const std::string& to) {
  auto moved = [&](const std::string& p) { return p == from || p.rfind(from + "/", 0) == 0 ? to + p.substr(from.size()) : p; };
  Tree n;
  for (const auto& [p, c] : t.files) n.files[moved(p)] = c;
  for (const auto& d : t.dirs) n.dirs.insert(moved(d));
  for (const auto& d : t.paired_dirs) n.paired_dirs.insert(moved(d));
  n.add_dirs(parent_of(to));
  return n;
}

Tree with_folder(const Tree& t, const std::string& path) {
  Tree n = t;
  n.add_dirs(path);
  return n;
}

// A change of a name: its request, the tree it makes, and what the notes
// call it.
struct Move {
  std::string opcode;
  Attributes attributes;
  Tree after;
  std::string what;
};

// A file renamed to `to`, a new pair given it.
Move file_rename(Life& l, const std::string& from, const std::string& to, const std::string& what) {
  const Pair pair = l.new_pair();
  return {"Rename", rename_attributes(l, from, to, pair), renamed(l.current(), from, to, pair), what};
}

Move file_delete(Life& l, const std::string& path, const std::string& what) {
  return {"Delete", delete_attributes(l, path), without(l.current(), path), what};
}

void make_move(Life& l, Move m) {
  l.note(m.what);
  if (l.volume_request(m.opcode, m.attributes)) l.changed(std::move(m.after));
}

// A file to write: one of the tree's now and then, else a new one (in an
// existing folder once the cartridge is full: a failed Archive leaves no
// folder behind to track).
std::string archive_target(Life& l) {
  if (!l.current().files.empty() && l.chance(25)) return l.random_file();
  return l.new_path(!l.full());
}

std::string new_folder(Life& l) { return l.new_path(true) + "d"; }

// The commands a cut of the move to the next disc is drawn among, once
// that disc is loaded: the move's own (its format, its track, the volume's
// entries there) and those of the rest of the request that made it (from
// about 90 on E2h to about 480 on F2h in all).
constexpr std::uint64_t kMoveCommands = 256;

// ---------------------------------------------------------------- actions

void archive_as(Life& l, const std::string& path, const Content& c) {
  l.note("archive " + path + " " + std::to_string(c.size) + (l.packed() ? " packed" : ""));
  if (l.archive(path, c)) l.changed(with_file(l.current(), path, c));
}

// The same bytes archived again after an Archive that failed: another
// Archive, another pair.
void archive_again(Life& l, const std::string& path, Content c) {
  c.pair = l.new_pair();
  archive_as(l, path, c);
}

void archive(Life& l) {
  const std::string path = archive_target(l);
  archive_as(l, path, l.new_content());
}

// An empty file: without packed writing its close leaves the flush to the
// next Sync, so only that Sync's answer puts it on the disc.
void archive_empty(Life& l) {
  const std::string path = archive_target(l);
  Content c = l.new_content();
  c.size = 0;
  archive_as(l, path, c);
}

void sync(Life& l) { l.sync_now(); }

void read_directory(Life& l) { l.expect_listing(l.random_folder()); }

void restore(Life& l) {
  const std::string path = l.random_file();
  l.note("restore " + path);
  l.expect_file(path, l.current().files.at(path));
}

void rename(Life& l) {
  const std::string from = l.random_file(), to = l.new_path(!l.full());
  make_move(l, file_rename(l, from, to, "rename " + from + " to " + to));
}

void remove(Life& l) {
  const std::string path = l.random_file();
  make_move(l, file_delete(l, path, "delete " + path));
}

// Every file deleted, then a Sync: a volume that lists no file may go on
// to the next disc (a Sync's move once the disc is spent), and its room
// there must be what its writer hands out.
void delete_every_file(Life& l) {
  std::vector<std::string> paths;
  for (const auto& [path, content] : l.current().files) paths.push_back(path);
  l.note("delete every file (" + std::to_string(paths.size()) + ")");
  for (const std::string& path : paths)
    if (l.volume_request("Delete", delete_attributes(l, path))) l.changed(without(l.current(), path));
  l.sync_now();
}

void create_directory(Life& l) {
  const std::string path = new_folder(l);
  l.note("create directory " + path);
  if (l.volume_request("CreateDirectory", folder_attributes(path))) l.changed(with_folder(l.current(), path));
}

void remount(Life& l) { l.remount(l.chance(50), l.chance(50)); }

// A kill at drive command `at` of the move; `changes`: the trees it makes on
// its way before m.after.
void kill_during_move(Life& l, std::size_t at, const Move& m, std::vector<Tree> changes) {
  l.note("kill at command " + std::to_string(at) + " of " + m.what);
  changes.push_back(m.after);
  l.kill_during(at, [&] { l.send_request(m.opcode, m.attributes); }, changes);
}

// A kill at a random drive command of a random request, or while idle.
void kill(Life& l) {
  const std::size_t at = l.pick(160);
  const Tree& t = l.current();
  switch (l.pick(t.files.empty() ? 3 : 6)) {
    case 0: {
      const std::string path = archive_target(l);
      const Content c = l.new_content();
      l.note("kill at command " + std::to_string(at) + " of archive " + path + " " + std::to_string(c.size));
      // The folders an Archive makes for its file are made (and may be
      // flushed) before the file.
      l.kill_during(at, [&] { l.send_archive(path, c); }, {with_folder(t, parent_of(path)), with_file(t, path, c)});
      return;
    }
    case 1:
      l.note("kill at command " + std::to_string(at) + " of a sync");
      l.kill_during(at, [&] { l.send_sync(); }, {});
      return;
    case 2: {
      const std::string path = new_folder(l);
      l.note("kill at command " + std::to_string(at) + " of create directory " + path);
      l.kill_during(at, [&] { l.send_request("CreateDirectory", folder_attributes(path)); }, {with_folder(t, path)});
      return;
    }
    case 3: {
      const std::string from = l.random_file(), to = l.new_path(true);
      // A rename into a new folder makes the folder first.
      kill_during_move(l, at, file_rename(l, from, to, "rename " + from + " to " + to), {with_folder(t, parent_of(to))});
      return;
    }
    case 4: {
      const std::string path = l.random_file();
      kill_during_move(l, at, file_delete(l, path, "delete " + path), {});
      return;
    }
    default:
      l.note("kill while idle");
      l.kill_during(0, nullptr, {});
  }
}

// One of the files that may still wait in the packed session, at random.
std::string waiting_file(Life& l) {
  const std::set<std::string> w = l.maybe_waiting();
  auto it = w.begin();
  std::advance(it, static_cast<long>(l.pick(w.size())));
  return *it;
}

// A new name for a folder beside it, never inside it.
std::string sibling_of(Life& l, const std::string& folder) {
  const std::string parent = parent_of(folder);
  for (;;) {
    const std::string to = (parent == "/" ? "" : parent) + "/m" + std::to_string(l.pick(1000000));
    if (!l.current().dirs.count(to) && !l.current().files.count(to)) return to;
  }
}

// A rename or delete of a file that may wait in the packed session, or a
// rename of its folder: the session ends first.
Move waiting_move(Life& l) {
  const std::string path = waiting_file(l), folder = parent_of(path);
  const Tree& t = l.current();
  const std::uint64_t roll = l.pick(4);
  if (roll == 0) return file_delete(l, path, "delete waiting " + path);
  if (roll == 1 && folder != "/") {
    const std::string to = sibling_of(l, folder);
    return {"RenameDirectory", versioned({{"Name", kelsim::escape_name(folder)}, {"NewName", kelsim::escape_name(to)}}),
            folder_renamed(t, folder, to), "rename the folder " + folder + " of waiting " + path + " to " + to};
  }
  const std::string to = l.new_path(!l.full());
  return file_rename(l, path, to, "rename waiting " + path + " to " + to);
}

// A folder of the tree moved to a new name, now and then in a new folder
// (the move makes it first), never below itself.
Move folder_move(Life& l) {
  const Tree& t = l.current();
  auto it = t.dirs.begin();
  std::advance(it, static_cast<long>(l.pick(t.dirs.size())));
  const std::string from = *it;
  std::string to = new_folder(l);
  while (to.rfind(from + "/", 0) == 0) to = new_folder(l);
  return {"RenameDirectory", versioned({{"Name", kelsim::escape_name(from)}, {"NewName", kelsim::escape_name(to)}}),
          folder_renamed(t, from, to), "rename the folder " + from + " to " + to};
}

void move_waiting(Life& l) { make_move(l, waiting_move(l)); }

// The requests a drive fault meets, noted after `what`, and the trees they
// make when they succeed.
Life::FaultedRequest faulted_archive(Life& l, const std::string& what) {
  const std::string path = archive_target(l);
  const Content c = l.new_content();
  l.note(what + "archive " + path + " " + std::to_string(c.size));
  return {[&l, path, c] { return l.send_archive(path, c).answers; }, "KelArchive", with_file(l.current(), path, c)};
}

Life::FaultedRequest faulted_sync(Life& l, const std::string& what) {
  l.note(what + "a sync");
  return {[&l] { return l.send_sync(); }, "KelSync", l.current()};
}

Life::FaultedRequest faulted_move(Life& l, const std::string& what, Move m) {
  l.note(what + m.what);
  return {[&l, m] { return l.send_request(m.opcode, m.attributes); }, "KelVolume", m.after};
}

// A burst of failing WRITE(10) or SYNCHRONIZE CACHE from a random command
// of an Archive, a Sync, or a move that ends the packed session (up to the
// request's end); then the drive is good again. Some WRITE bursts begin
// only after the request's first good sync: a session's end has synced
// its data, and the flush that names it fails.
void drive_fault(Life& l) {
  const std::uint8_t opcode = l.chance(50) ? 0x2A : 0x35;
  kelsim::FaultRule rule = kelsim::command_fails(opcode, kelsim::Sense{3, 0x0C, 0});
  // The longest bursts last until the request ends: every retry of a
  // descriptor's write fails.
  rule.times = 1 + static_cast<int>(l.pick(12));
  if (rule.times == 12) rule.times = -1;
  rule.skip = static_cast<int>(l.pick(3));
  const bool after_sync = opcode == 0x2A && l.chance(33);
  const std::string burst = (rule.times < 0 ? std::string("all") : std::to_string(rule.times)) + " failing " +
                            (opcode == 0x2A ? "WRITE" : "SYNCHRONIZE CACHE") + " after " +
                            std::to_string(rule.skip) + " good ones" +
                            (after_sync ? " from the first good SYNCHRONIZE CACHE" : "") + ", during ";
  const std::uint64_t roll = l.pick(l.maybe_waiting().empty() ? 2 : 3);
  l.through_drive_fault(rule,
                        roll == 0   ? faulted_archive(l, burst)
                        : roll == 1 ? faulted_sync(l, burst)
                                    : faulted_move(l, burst, waiting_move(l)),
                        after_sync);
}

// Every SYNCHRONIZE CACHE fails from a random command of an Archive or a
// Sync to its end (the integrity descriptor it writes may be lost with the
// drive's cache), and the engine is killed before anything writes it again.
void drive_fault_then_kill(Life& l) {
  kelsim::FaultRule rule = kelsim::command_fails(0x35, kelsim::Sense{3, 0x0C, 0});
  rule.times = -1;
  rule.skip = static_cast<int>(l.pick(3));
  const std::string burst = "all failing SYNCHRONIZE CACHE after " + std::to_string(rule.skip) + " good ones, during ";
  l.kill_after_drive_fault(rule, l.chance(50) ? faulted_archive(l, burst) : faulted_sync(l, burst));
}

// The drive loses power at a random command of an Archive, a Sync, a
// Delete, a Rename or a RenameDirectory (none of them perhaps: the request
// ends first) and comes back; the same engine goes on.
void live_power_cut(Life& l) {
  kelsim::FaultRule rule = kelsim::power_cut_at(std::nullopt, l.chance(50) ? 0 : static_cast<std::uint32_t>(l.pick(512)));
  // Deletes, renames and packed archives take a few commands, Syncs many.
  rule.skip = static_cast<int>(l.pick(l.chance(50) ? 12 : 96));
  rule.times = 1;
  const std::string where = "live power cut (" + std::to_string(rule.keep_blocks) + " cached blocks kept) at command " +
                            std::to_string(rule.skip) + " of ";
  const Tree& t = l.current();
  const std::uint64_t roll = l.pick(t.files.empty() ? 2 : t.dirs.empty() || l.full() ? 4 : 5);
  if (roll < 2) {
    l.through_drive_fault(rule, roll == 0 ? faulted_archive(l, where) : faulted_sync(l, where));
    return;
  }
  if (roll == 4) {
    l.through_drive_fault(rule, faulted_move(l, where, folder_move(l)));
    return;
  }
  const std::string path = l.random_file();
  if (roll == 2) {
    l.through_drive_fault(rule, faulted_move(l, where, file_delete(l, path, "delete " + path)));
    return;
  }
  const std::string to = l.new_path(!l.full());
  // A rename into a new folder makes the folder first.
  l.through_drive_fault(rule, faulted_move(l, where, file_rename(l, path, to, "rename " + path + " to " + to)));
}

// The drive's write of the cartridge memory: 8Dh, DBh on the T400 drive.
std::uint8_t cartridge_memory_write(const Life& l) {
  return std::string(l.medium().product) == "QMR-T400A" ? 0xDB : 0x8D;
}

// Without packed writing an Archive is answered once its close recorded the
// file. The drive loses power at its first or second write of the
// cartridge memory during an Archive (a change's first one is the unlink
// of the descriptor sequence, an Archive's flush ends with one), the engine
// goes on with a Sync, then it is killed.
void cartridge_memory_cut(Life& l) {
  kelsim::FaultRule rule =
      kelsim::power_cut_at(cartridge_memory_write(l), l.chance(50) ? 0 : static_cast<std::uint32_t>(l.pick(512)));
  rule.skip = static_cast<int>(l.pick(2));
  rule.times = 1;
  const std::string path = archive_target(l);
  const Content c = l.new_content();
  l.note("power cut (" + std::to_string(rule.keep_blocks) + " cached blocks kept) at write " +
         std::to_string(rule.skip) + " of the cartridge memory during archive " + path + " " + std::to_string(c.size));
  l.kill_after_archive_cut(rule, {[&l, path, c] { return l.send_archive(path, c).answers; }, "KelArchive",
                                  with_file(l.current(), path, c)},
                           path, c);
}

// The drive fails one of the first writes of the cartridge memory in a
// Sync, by losing its power or with a hardware error, and is good again;
// the same engine goes on. One before the Sync's records protects nothing,
// the last one protects the volume and says so.
void live_cartridge_memory_fault(Life& l) {
  const bool cut = l.chance(50);
  kelsim::FaultRule rule = cut ? kelsim::power_cut_at(cartridge_memory_write(l), 0)
                               : kelsim::command_fails(cartridge_memory_write(l), kelsim::Sense{4, 0x44, 0});
  rule.skip = static_cast<int>(l.pick(3));
  rule.times = 1;
  const std::string where = std::string(cut ? "live power cut" : "hardware error") + " at write " +
                            std::to_string(rule.skip) + " of the cartridge memory during ";
  l.through_drive_fault(rule, faulted_sync(l, where), false, true);
}

// Every WRITE(10) of an Archive fails from its first on, then the drive is
// good again.
void archive_writes_fail(Life& l) {
  kelsim::FaultRule rule = kelsim::command_fails(0x2A, kelsim::Sense{3, 0x0C, 0});
  rule.times = -1;
  l.through_drive_fault(rule, faulted_archive(l, "every WRITE(10) failing during "), false, true);
}

// The drive's read of the cartridge memory: 8Ch, DAh on the T400 drive.
std::uint8_t cartridge_memory_read(const Life& l) {
  return std::string(l.medium().product) == "QMR-T400A" ? 0xDA : 0x8C;
}

// A power cut in a Sync, a random part of the drive's cache kept: at a
// random command; or at one of the first few of the reads that a flush's
// steps send before they write (of the disc's state, of the drive's
// calibration, of the cartridge memory), where a failed flush has written
// nothing; or at one of the first few of the other kinds each step sends.
// Its description to *where.
kelsim::FaultRule sync_cut(Life& l, std::string* where) {
  struct Kind {
    const char* name;
    std::uint8_t opcode;
    int first;  // the commands of the kind the cut may come at
  };
  const Kind reads[] = {{"READ DISC INFORMATION", 0x51, 3}, {"OPC INFORMATION", 0xD5, 3},
                        {"cartridge memory read", cartridge_memory_read(l), 3}};
  const Kind others[] = {{"READ TRACK INFORMATION", 0x52, 6}, {"WRITE(10)", 0x2A, 6},
                         {"SYNCHRONIZE CACHE", 0x35, 6}, {"cartridge memory write", cartridge_memory_write(l), 3}};
  const auto keep = static_cast<std::uint32_t>(l.chance(50) ? 0 : l.pick(512));
  const std::uint64_t roll = l.pick(100);
  std::optional<Kind> kind;
  if (roll < 35) kind = reads[l.pick(std::size(reads))];
  else if (roll < 60) kind = others[l.pick(std::size(others))];
  kelsim::FaultRule rule = kelsim::power_cut_at(kind ? std::optional(kind->opcode) : std::nullopt, keep);
  // A Sync after a change or two takes a few dozen commands, a packed
  // session's end or a move to the next disc more.
  rule.skip = static_cast<int>(l.pick(kind ? kind->first : l.chance(80) ? 48 : 160));
  rule.times = 1;
  *where = "live power cut (" + std::to_string(keep) + " cached blocks kept) at " +
           (kind ? kind->name : "command") + " " + std::to_string(rule.skip) + " of ";
  return rule;
}

// A change the next Sync puts on the disc: an empty file, a folder, a
// rename, a delete, or a file of any size.
void change_before_sync(Life& l) {
  switch (l.pick(l.current().files.empty() ? 3 : 6)) {
    case 0:
    case 1:
      archive_empty(l);
      return;
    case 2:
      if (l.full()) archive_empty(l);
      else create_directory(l);
      return;
    case 3:
      rename(l);
      return;
    case 4:
      remove(l);
      return;
    default:
      archive(l);
  }
}

// None, one or two changes that wait for a Sync (change_before_sync); false
// after a failure.
bool changes_before_sync(Life& l) {
  static const int kChanges[] = {0, 1, 1, 2, 2, 2};
  for (int n = kChanges[l.pick(std::size(kChanges))]; n > 0 && !::testing::Test::HasFailure(); --n)
    change_before_sync(l);
  return !::testing::Test::HasFailure();
}

// None, one or two changes that wait for a Sync; then a Sync in which the
// drive loses power at a random command (a random part of its cache kept),
// the engine living on; then Syncs until one is answered, and a kill. A
// new engine shows every change answered before an answered Sync.
void sync_cut_then_kill(Life& l) {
  if (!changes_before_sync(l)) return;
  std::string where;
  const kelsim::FaultRule rule = sync_cut(l, &where);
  l.kill_after_sync_cut(rule, faulted_sync(l, where));
}

// None, one or two changes that wait for a Sync; then a Sync while the host
// service is stopped, and the service starts again with a new drive.
void sync_service_stopped(Life& l) {
  changes_before_sync(l);
  // Half the time two files of 300,000 bytes wait in the packed session.
  for (int n = l.packed() && l.chance(50) ? 2 : 0; n > 0 && !::testing::Test::HasFailure(); --n) {
    Content c = l.new_content();
    c.size = 300000;
    archive_as(l, archive_target(l), c);
  }
  if (!::testing::Test::HasFailure()) l.through_stopped_service(faulted_sync(l, "the host service stopped during "));
}

// A file of two to four fragments of 1 MiB whose Archive the host service's
// stop cuts as the host hands over one of them from the second on; once the
// service is back and the volume settled, the same file archived again is
// taken. With packed writing, one time in four the file is as large as the
// writer's buffer (20 MiB): the buffer goes to the disc during its
// fragments, and the stop may meet the writer, whose session then waits
// with its files for the service.
void archive_service_stopped(Life& l) {
  const std::string path = archive_target(l);
  Content c = l.new_content();
  const bool fills_buffer = l.packed() && l.chance(25) && l.free_bytes() > (64u << 20);
  c.size = fills_buffer ? (20u << 20) + l.pick(4u << 20) : (1u << 20) + 1 + l.pick(3u << 20);
  const std::uint64_t stop_at = (1 + l.pick(c.size >> 20)) << 20;
  l.note("the host service stopped after " + std::to_string(stop_at) + " bytes of archive " + path + " " +
         std::to_string(c.size));
  l.through_stopped_service(
      {[&l, path, c, stop_at] { return l.send_archive_stopping_service(path, c, stop_at).answers; }, "KelArchive",
       with_file(l.current(), path, c)},
      true);
  if (::testing::Test::HasFailure() || l.current().files.count(path)) return;
  archive_again(l, path, c);
}

// A file of 1 to 5 MiB whose Archive meets a dropped connection at one of
// its engine-thread READ ATTRIBUTEs; once the volume settled, the same file
// archived again is taken.
void archive_answer_dropped(Life& l) {
  const std::string path = archive_target(l);
  Content c = l.new_content();
  c.size = (1u << 20) + l.pick(4u << 20);
  const int read = static_cast<int>(l.pick(4));
  l.note("archive " + path + " " + std::to_string(c.size) + " with the connection of its READ ATTRIBUTE " +
         std::to_string(read) + " dropped");
  l.through_cut_command(
      0x8C, read, false,
      {[&l, path, c] { return l.send_archive_stopping_service(path, c, UINT64_MAX).answers; }, "KelArchive",
       with_file(l.current(), path, c)},
      "ArchiveAnswerDropped");
  if (::testing::Test::HasFailure() || l.current().files.count(path)) return;
  archive_again(l, path, c);
}

// Files of 300,000, 300,000 and 1 bytes wait in the packed session (one to
// three of them), then an Archive larger than the writer's buffer of 1 MiB
// is cut by a stop of the service past its first buffer: the session's
// writer meets the outage with the waiting files' data partly on the disc.
void archive_beyond_buffer_service_stopped(Life& l) {
  l.remount(l.chance(50), true, std::nullopt, 1);
  static const std::uint64_t kWaiting[] = {300000, 300000, 1};
  for (std::uint64_t n = 0, count = 1 + l.pick(3); n < count && !::testing::Test::HasFailure(); ++n) {
    Content c = l.new_content();
    c.size = kWaiting[n];
    archive_as(l, archive_target(l), c);
  }
  if (::testing::Test::HasFailure() || l.free_bytes() < (16u << 20)) return;
  const std::string path = l.new_path(false);
  Content c = l.new_content();
  c.size = (3u << 20) + l.pick(1u << 20);
  const std::uint64_t stop_at = (2 + l.pick(2)) << 20;
  l.note("the host service stopped after " + std::to_string(stop_at) + " bytes of archive " + path + " " +
         std::to_string(c.size) + " past the writer's buffer of 1 MiB");
  l.through_stopped_service(
      {[&l, path, c, stop_at] { return l.send_archive_stopping_service(path, c, stop_at).answers; }, "KelArchive",
       with_file(l.current(), path, c)},
      true);
  if (::testing::Test::HasFailure()) return;
  if (!l.current().files.count(path)) archive_again(l, path, c);
  if (!::testing::Test::HasFailure()) l.remount(l.chance(50), true);
}

// The cut of the move to the next disc: the service stopped at the cut
// command (its answer held) or the command's connection dropped, at the
// LOAD of the next disc one time in five, else at one of the commands
// the move sends while that disc is loaded; one draw in sixteen of those
// at the reservation of the next disc's end area instead (a write-once
// disc's move reserves it once: a mount after the cut finishes it).
void cut_move(Life& l) {
  Life::MoveCut cut;
  cut.stop = l.chance(50);
  cut.at_load = l.chance(20);
  cut.skip = static_cast<int>(l.pick(kMoveCommands));
  cut.at_end_area = !cut.at_load && cut.skip >= static_cast<int>(kMoveCommands - kMoveCommands / 16);
  l.cut_the_move(cut);
}

// A connection dropped at one command of the engine's start (one time in
// four) or of its first Check: a READ ATTRIBUTE, a READ(10), a READ TRACK
// INFORMATION among the first few of their kind, or any command.
void drop_in_a_mount(Life& l) {
  struct Kind {
    const char* name;
    std::optional<std::uint8_t> opcode;
    int first;
  };
  const Kind kinds[] = {{"READ ATTRIBUTE", cartridge_memory_read(l), 6},
                        {"READ(10)", 0x28, 12},
                        {"READ TRACK INFORMATION", 0x52, 4},
                        {"command", std::nullopt, 60}};
  const Kind& kind = kinds[l.pick(std::size(kinds))];
  kelsim::FaultRule drop = kelsim::drop_connection(kind.opcode);
  drop.times = 1;
  drop.skip = static_cast<int>(l.pick(kind.first));
  const bool at_start = l.chance(25);
  l.remount_with_a_cut_command(drop, at_start, false, std::string(kind.name) + " " + std::to_string(drop.skip));
}

// The first Check's READ(10) among its first 40, its READ(10) of the blocks
// a clean Check read first in its metadata phase (the volume's metadata
// file), or any of its first 300 commands, run with its answer held and the
// service stopped.
void stop_in_a_mount(Life& l) {
  const std::uint64_t kind = l.pick(3);
  const auto blocks = l.metadata_read();
  kelsim::FaultRule hold = kelsim::delay_answer(24ull * 3600 * 1000, kind < 2 ? std::optional<std::uint8_t>(0x28)
                                                                               : std::nullopt);
  std::string what;
  if (kind == 1 && blocks) {
    hold.first_lba = blocks->first;
    hold.last_lba = blocks->second;
    what = "the READ(10) of block " + std::to_string(blocks->first);
  } else {
    hold.skip = static_cast<int>(l.pick(kind < 2 ? 40 : 300));
    what = (kind < 2 ? "READ(10) " : "command ") + std::to_string(hold.skip);
  }
  l.remount_with_a_cut_command(hold, false, true, what);
}

// None, one or two changes that wait for a Sync, then a Sync whose WRITE(10)
// commands, from the first to the third on, the service answers with no
// such device (its Win32 code, or its NTSTATUS).
void service_answered_writes(Life& l) {
  if (!changes_before_sync(l)) return;
  const bool nt = l.chance(50);
  kelsim::FaultRule rule = kelsim::transport_status(nt ? static_cast<std::int32_t>(0xC000000Eu) : 2, 0x2A);
  rule.skip = static_cast<int>(l.pick(3));
  l.through_drive_fault(rule,
                        faulted_sync(l, std::string("every WRITE(10) answered no such device (") +
                                            (nt ? "NTSTATUS" : "Win32") + ") after " + std::to_string(rule.skip) +
                                            " good ones, during "),
                        false, true);
}

// The connection of the writer's next SYNCHRONIZE CACHE (the check of the
// data it wrote) dropped once, the service serving on: with packed writing
// after one to three files of 300,000 bytes that wait in the session, as a
// Sync writes them; without it in an Archive of a new file.
void archive_small_files(Life& l, std::uint64_t n) {
  for (; n > 0 && !::testing::Test::HasFailure(); --n) {
    Content c = l.new_content();
    c.size = 300000;
    archive_as(l, archive_target(l), c);
  }
}

void writer_sync_dropped(Life& l) {
  archive_small_files(l, l.packed() ? 1 + l.pick(3) : 0);
  if (!::testing::Test::HasFailure()) l.drop_the_writers_sync(l.packed());
}

// None, one or two changes that wait for a Sync; then a Sync whose
// engine-thread RESERVE WRITE (D2h) among its first four is cut: its answer
// held as the service stops, or its connection dropped.
void sync_reserve_cut(Life& l) {
  if (!changes_before_sync(l)) return;
  const bool stop = l.chance(50);
  const int index = static_cast<int>(l.pick(4));
  l.through_cut_command(0xD2, index, stop,
                        faulted_sync(l, std::string("RESERVE WRITE ") + std::to_string(index) +
                                            (stop ? " held as the host service stops" : " dropped") + " during "),
                        "SyncReserveCut");
}

void writer_sync_stopped(Life& l) {
  archive_small_files(l, l.packed() ? 1 + l.pick(3) : 0);
  if (!::testing::Test::HasFailure()) l.stop_at_the_writers_sync(static_cast<int>(l.pick(2)));
}

void writer_write_cut(Life& l) {
  const bool sync = l.packed() && l.chance(50);
  if (sync) archive_small_files(l, 1 + l.pick(3));
  if (!::testing::Test::HasFailure())
    l.cut_the_writers_write(static_cast<int>(l.pick(3)), static_cast<int>(l.pick(24)), sync);
}

bool has_files(Life& l) { return !l.current().files.empty(); }
bool not_packed(Life& l) { return !l.packed(); }
bool has_waiting(Life& l) { return l.packed() && !l.maybe_waiting().empty(); }
bool has_room(Life& l) { return !l.full(); }

// A new file, in a folder the tree holds (a new folder would be written
// for it), larger than the room the volume reports. Without packed writing
// half the time a remount turns it on first: a refusal in packed writing
// is the one that could end the session and write.
void too_large_archive(Life& l) {
  if (!l.packed() && l.chance(50)) l.remount(l.chance(50), true);
  if (!::testing::Test::HasFailure()) l.archive_too_large(l.new_path(false));
}

void power_cut(Life& l) {
  const std::size_t at = l.pick(160);
  const auto keep = static_cast<std::uint32_t>(l.chance(50) ? 0 : l.pick(512));
  const std::string where = "power cut (" + std::to_string(keep) + " cached blocks kept) at command " +
                            std::to_string(at) + " of ";
  if (l.pick(2) == 0) {
    const std::string path = archive_target(l);
    const Content c = l.new_content();
    l.note(where + "archive " + path + " " + std::to_string(c.size));
    l.kill_during(at, [&] { l.send_archive(path, c); },
                  {with_folder(l.current(), parent_of(path)), with_file(l.current(), path, c)}, keep);
    return;
  }
  l.note(where + "a sync");
  l.kill_during(at, [&] { l.send_sync(); }, {}, keep);
}

// A request that names the engine's own folder or the writer's: the folder
// in a letter case drawn, or a name in it; a request of each kind that takes a name, or a
// name of the tree moved into it. Half the time a listing, the request
// that once had no answer at all.
void look_into_own_folder(Life& l) {
  static const char* const kSpellings[] = {"/$QuorvelData", "/$quorveldata", "//$QUORVELDATA/",
                                           "/$qUORVELdATA/QVMetaData000000.dat", "/$", "//$/@@proxy"};
  const std::string own = kSpellings[l.pick(std::size(kSpellings))];
  const Tree& t = l.current();
  const std::string file = t.files.empty() ? "/none" : l.random_file();
  const std::string folder = t.dirs.empty() ? "/none" : *std::next(t.dirs.begin(), static_cast<long>(l.pick(t.dirs.size())));
  auto plain = [](std::string opcode, Attributes a) {
    return [opcode, a](std::uint64_t seq) { return kelsim::request_line(seq, opcode, a); };
  };
  const struct {
    std::string what;
    std::function<std::string(std::uint64_t)> line;
  } requests[] = {
      {"list " + own, plain("ReadDirectory", {{"Name", kelsim::escape_name(own)}})},
      {"restore " + own,
       [own](std::uint64_t seq) {
         kelsim::RestoreRequest r;
         r.name = own;
         return kelsim::restore_line(seq, r);
       }},
      {"archive into " + own,
       [own, pair = l.new_pair()](std::uint64_t seq) {
         kelsim::ArchiveRequest r;
         r.name = own + "/x";
         r.generation = pair.generation;
         r.version = pair.version;
         return kelsim::archive_line(seq, r);
       }},
      {"update archive info of " + own, plain("UpdateArchiveInfo", {{"Name", kelsim::escape_name(own)}})},
      {"rename " + file + " into " + own, plain("Rename", rename_attributes(l, file, own + "/x", l.new_pair()))},
      {"rename " + own + " out", plain("Rename", rename_attributes(l, own, l.new_path(false), l.new_pair()))},
      {"delete " + own, plain("Delete", delete_attributes(l, own))},
      {"create directory " + own + "/d", plain("CreateDirectory", folder_attributes(own + "/d"))},
      {"rename the folder " + folder + " into " + own,
       plain("RenameDirectory", versioned({{"Name", kelsim::escape_name(folder)},
                                           {"NewName", kelsim::escape_name(own + "/m")}}))},
      {"delete the folder " + own, plain("DeleteDirectory", folder_attributes(own))},
  };
  const auto& r = l.chance(50) ? requests[0] : requests[l.pick(std::size(requests))];
  l.refused_for_own_folder(r.what, r.line);
}

// One or two changes answered since the last KelSync, then the round trip
// through a rollback point.
void rollback_round_trip(Life& l) {
  for (int n = l.full() ? 0 : 1 + static_cast<int>(l.pick(2)); n > 0 && !::testing::Test::HasFailure(); --n)
    change_before_sync(l);
  if (::testing::Test::HasFailure()) return;
  if (!l.chance(25)) return l.rollback_round_trip(l.chance(50));
  // A write of the save: the search for the point only reads.
  const struct {
    std::uint8_t opcode;
    int among;
  } kinds[] = {{0x2A, 12}, {0x35, 6}, {cartridge_memory_write(l), 3}};
  const auto& kind = kinds[l.pick(std::size(kinds))];
  l.rollback_save_cut(kind.opcode, static_cast<int>(l.pick(static_cast<std::uint64_t>(kind.among))));
}

// One or two files of 300,000 bytes (waiting in the packed session with
// packed writing), now and then another change; false after a failure.
bool files_for_a_sync(Life& l) {
  archive_small_files(l, 1 + l.pick(2));
  if (!::testing::Test::HasFailure() && l.chance(50)) change_before_sync(l);
  return !::testing::Test::HasFailure();
}

// A new name in `folder` for a file.
std::string file_in(Life& l, const std::string& folder) {
  for (;;) {
    const std::string path = folder + "/w" + std::to_string(l.pick(1000000));
    if (!l.current().files.count(path) && !l.current().dirs.count(path)) return path;
  }
}

// Files of a folder (one of the tree's that no Rename moved, or a new one)
// that wait in the packed session; the folder moved by a Rename, which
// gives it a pair; then a Sync, half the time with the host service
// stopped.
void folder_renamed_by_rename(Life& l) {
  std::vector<std::string> unpaired;
  for (const std::string& d : l.current().dirs)
    if (!l.current().paired_dirs.count(d)) unpaired.push_back(d);
  const std::string folder = !unpaired.empty() && l.chance(50) ? unpaired[l.pick(unpaired.size())] : new_folder(l);
  for (int n = 1 + static_cast<int>(l.pick(2)); n > 0 && !::testing::Test::HasFailure(); --n) {
    Content c = l.new_content();
    c.size = 1 + l.pick(300000);
    archive_as(l, file_in(l, folder), c);
  }
  if (::testing::Test::HasFailure() || !l.current().dirs.count(folder)) return;
  const std::string to = sibling_of(l, folder);
  const Pair pair = l.new_pair();
  const Attributes a = versioned({{"Name", kelsim::escape_name(folder)},
                                  {"NewName", kelsim::escape_name(to)},
                                  {"OldGeneration", std::to_string(Pair::kUnknown)},
                                  {"OldVersion", std::to_string(Pair::kUnknown)},
                                  {"NewGeneration", std::to_string(pair.generation)},
                                  {"NewVersion", std::to_string(pair.version)}});
  l.note("rename the folder " + folder + " to " + to + " by a Rename, files below it waiting");
  if (!l.volume_request("Rename", a)) return;
  Tree after = folder_renamed(l.current(), folder, to);
  after.paired_dirs.insert(to);
  l.changed(std::move(after));
  if (l.chance(50)) l.through_stopped_service(faulted_sync(l, "the host service stopped during "));
  else l.sync_now();
}

}  // namespace

// A full cartridge takes no change: the round trip goes without.
LifeAction rollback_round_trip_action() { return {"RollbackRoundTrip", 2, nullptr, rollback_round_trip}; }

LifeAction memory_write_sweep_action() {
  // The sweep's turn: the write number turn / 2, by a power cut when even.
  auto turn = std::make_shared<int>(0);
  return {"MemoryWriteSweep", 2, has_room, [turn](Life& l) {
            if (!files_for_a_sync(l)) return;
            if (l.sync_with_a_failed_memory_write(*turn / 2, *turn % 2 == 0)) ++*turn;
            else *turn = 0;
          }};
}

LifeAction late_store_damage_action() {
  return {"LateStoreDamage", 1, [](Life& l) { return l.store_file_objects() != 0 && has_room(l); },
          [](Life& l) { l.late_store_damage(); }};
}

LifeAction folder_renamed_by_rename_action() {
  return {"FolderRenamedByRename", 1, [](Life& l) { return l.packed() && has_room(l); }, folder_renamed_by_rename};
}

LifeAction delete_every_file_action() { return {"DeleteEveryFile", 1, has_files, delete_every_file}; }

LifeAction own_folder_action() { return {"OwnFolder", 2, nullptr, look_into_own_folder}; }

LifeAction rollback_not_listed_action() {
  return {"HostileRollback", 1, nullptr, [](Life& l) { l.rollback_to_a_point_not_listed(); }};
}

LifeAction power_cut_action() { return {"PowerCut", 4, nullptr, power_cut}; }

LifeAction drive_fault_kill_action() { return {"DriveFaultKill", 1, nullptr, drive_fault_then_kill}; }

LifeAction cartridge_memory_cut_action() { return {"CartridgeMemoryCut", 2, not_packed, cartridge_memory_cut}; }

LifeAction archive_writes_fail_action() { return {"ArchiveWritesFail", 1, nullptr, archive_writes_fail}; }

// A full cartridge takes no change: its Syncs have nothing to write.
LifeAction sync_cut_then_kill_action() { return {"SyncCutThenKill", 8, has_room, sync_cut_then_kill}; }

LifeAction archive_too_large_action() { return {"ArchiveTooLarge", 2, has_room, too_large_archive}; }

// A full cartridge takes no change: its Syncs have nothing to write.
LifeAction sync_service_stopped_action() { return {"SyncServiceStopped", 2, has_room, sync_service_stopped}; }

LifeAction unmount_service_stopped_action() {
  return {"UnmountServiceStopped", 1, nullptr, [](Life& l) { l.unmount_with_service_stopped(); }};
}

LifeAction unmount_close_cut_action(bool after_a_change) {
  if (!after_a_change)
    return {"UnmountCloseCut", 1, nullptr,
            [](Life& l) { l.unmount_cut_at_attribute_write(static_cast<int>(l.pick(6))); }};
  return {"UnmountCloseCut", 1, has_room, [](Life& l) {
            Content c = l.new_content();
            c.size = 300000;
            archive_as(l, archive_target(l), c);
            if (!::testing::Test::HasFailure()) l.unmount_cut_at_attribute_write(static_cast<int>(l.pick(5)));
          }};
}

LifeAction archive_answer_dropped_action() { return {"ArchiveAnswerDropped", 2, has_room, archive_answer_dropped}; }

LifeAction archive_service_stopped_action() {
  return {"ArchiveServiceStopped", 2, has_room, archive_service_stopped};
}

LifeAction archive_beyond_buffer_service_stopped_action() {
  return {"ArchiveBeyondBufferServiceStopped", 1, [](Life& l) { return l.packed() && has_room(l); },
          archive_beyond_buffer_service_stopped};
}

LifeAction move_cut_action() {
  return {"MoveCut", 3, [](Life& l) { return has_room(l) && l.may_move_on(); }, cut_move};
}

LifeAction mount_dropped_action() { return {"MountDropped", 1, nullptr, drop_in_a_mount}; }

LifeAction writer_sync_dropped_action() { return {"WriterSyncDropped", 2, has_room, writer_sync_dropped}; }
LifeAction mount_service_stopped_action() { return {"MountServiceStopped", 1, nullptr, stop_in_a_mount}; }

LifeAction writer_sync_stopped_action() { return {"WriterSyncStopped", 2, has_room, writer_sync_stopped}; }

LifeAction writer_write_cut_action() { return {"WriterWriteCut", 2, has_room, writer_write_cut}; }

LifeAction service_answered_writes_action() {
  return {"ServiceAnsweredWrites", 1, has_room, service_answered_writes};
}

LifeAction cartridge_memory_fault_action() {
  return {"CartridgeMemoryFault", 2, nullptr, live_cartridge_memory_fault};
}

LifeAction unmount_command_cut_action() {
  return {"UnmountCommandCut", 1, nullptr, [](Life& l) { l.unmount_cut_at_command(static_cast<int>(l.pick(90))); }};
}

LifeAction sync_command_cut_action() {
  return {"SyncCommandCut", 2, has_room, [](Life& l) {
            if (!changes_before_sync(l)) return;
            const bool stop = l.chance(50);
            const int index = static_cast<int>(l.pick(80));
            l.through_cut_command(std::nullopt, index, stop,
                                  faulted_sync(l, "command " + std::to_string(index) +
                                                      (stop ? " held as the host service stops" : " dropped") +
                                                      " during "),
                                  "SyncCommandCut");
          }};
}

LifeAction sync_reserve_cut_action() {
  return {"SyncReserveCut", 2, [](Life& l) { return has_room(l) && l.medium().type == 0xF2; }, sync_reserve_cut};
}

LifeAction archive_on_a_slow_drive_action() {
  return {"SlowDrive", 3, has_room, [](Life& l) { l.archive_on_a_slow_drive(1 + l.pick(3)); }};
}

LifeAction remount_flush_policy_action() {
  return {"RemountFlushPolicy", 2, nullptr, [](Life& l) {
            static constexpr std::uint32_t kPolicies[] = {2, 3, 4, 5, 6, 255};
            const std::uint32_t policy = kPolicies[l.pick(std::size(kPolicies))];
            l.remount(l.chance(50), l.chance(50), policy);
          }};
}

// Half the time, with room for a folder, the mount meets a stale cartridge
// memory: a new folder, then a Sync cut at its first write of the memory
// (see remount_with_unreadable_block_after_memory_cut).
LifeAction unreadable_mount_action() {
  return {"UnreadableMount", 1, nullptr, [](Life& l) {
            if (!has_room(l) || !l.chance(50)) return l.remount_with_unreadable_block();
            create_directory(l);
            if (!::testing::Test::HasFailure()) l.remount_with_unreadable_block_after_memory_cut(cartridge_memory_write(l));
          }};
}

std::vector<LifeAction> standard_actions() {
  return {
      {"Archive", 30, nullptr, archive},
      {"Sync", 14, nullptr, sync},
      {"ReadDirectory", 8, nullptr, read_directory},
      {"Restore", 8, has_files, restore},
      {"Rename", 5, has_files, rename},
      {"Delete", 5, has_files, remove},
      {"CreateDirectory", 4, has_room, create_directory},
      {"Remount", 3, nullptr, remount},
      {"Kill", 5, nullptr, kill},
      {"MoveWaiting", 6, has_waiting, move_waiting},
      {"DriveFault", 2, nullptr, drive_fault},
      {"LivePowerCut", 3, nullptr, live_power_cut},
  };
}

}  // namespace e2e::life

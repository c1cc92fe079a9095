#include "options.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

namespace sweep {

namespace {

std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  std::string word;
  std::istringstream in(s);
  while (std::getline(in, word, ','))
    if (!word.empty()) out.push_back(word);
  return out;
}

bool whole(const std::string& s, int lo, int hi, int* v) {
  if (s.empty() || s.size() > 6 || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  *v = std::atoi(s.c_str());
  return *v >= lo && *v <= hi;
}

// A list of names, each read by `one`; false at the first it refuses.
template <typename T>
bool list_of(const std::string& value, std::vector<T>* out, const std::function<bool(std::string, T*)>& one) {
  out->clear();
  for (const std::string& w : split_commas(value)) {
    T v{};
    if (!one(w, &v)) return false;
    if (std::find(out->begin(), out->end(), v) == out->end()) out->push_back(v);
  }
  return !out->empty();
}

bool medium_word(std::string w, Medium* m) {
  std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::toupper(c); });
  if (w.size() == 3 && w.back() == 'H') w.pop_back();
  const auto v = medium_named(w);
  if (v) *m = *v;
  return v.has_value();
}

bool packing_word(std::string w, bool* on) {
  *on = w == "on";
  return *on || w == "off";
}

// A number or a range A-B of numbers from 0 to `hi` into *out.
bool number_word(const std::string& w, int hi, std::vector<int>* out) {
  const std::size_t dash = w.find('-');
  int a = 0, b = 0;
  if (dash == std::string::npos) {
    if (!whole(w, 0, hi, &a)) return false;
    out->push_back(a);
    return true;
  }
  if (!whole(w.substr(0, dash), 0, hi, &a) || !whole(w.substr(dash + 1), 0, hi, &b) || a > b) return false;
  for (int n = a; n <= b; ++n) out->push_back(n);
  return true;
}

// A list of numbers and ranges, sorted and each once.
bool numbers(const std::string& v, int lo, int hi, std::vector<int>* out) {
  out->clear();
  for (const std::string& w : split_commas(v))
    if (!number_word(w, hi, out)) return false;
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  return !out->empty() && out->front() >= lo;
}

template <typename T>
bool named_word(const std::function<std::optional<T>(const std::string&)>& named, const std::string& w, T* v) {
  const auto x = named(w);
  if (x) *v = *x;
  return x.has_value();
}

// --points: the names, "timed" for every timed point, "cmd" for the
// command points.
bool points_value(const std::string& v, std::vector<Point>* out) {
  out->clear();
  for (const std::string& w : split_commas(v)) {
    std::vector<Point> add;
    if (w == "timed") add.assign(std::begin(kTimedPoints), std::end(kTimedPoints));
    if (const auto p = point_named(w)) add.push_back(*p);
    if (add.empty()) return false;
    for (Point p : add)
      if (std::find(out->begin(), out->end(), p) == out->end()) out->push_back(p);
  }
  return !out->empty();
}

bool nth_value(const std::string& v, Options* o) {
  o->nth.clear();
  if (v == "auto" || v == "all" || v == "sample") {
    o->nths = v == "auto" ? Nths::Auto : v == "all" ? Nths::All : Nths::Sample;
    return true;
  }
  o->nths = Nths::Listed;
  return numbers(v, 1, 9999, &o->nth);
}

// One option with its value into `o`: "" when taken, else why not.
std::string take(const std::string& k, const std::string& v, Options* o) {
  if (k == "--media") return list_of<Medium>(v, &o->media, medium_word) ? "" : "media are E1, E2 and F2";
  if (k == "--packing") return list_of<bool>(v, &o->packing, packing_word) ? "" : "packing is on or off";
  if (k == "--slots")
    return list_of<int>(v, &o->slots, [](std::string w, int* n) { return whole(w, 1, 2, n); }) ? ""
                                                                                               : "slots are 1 or 2";
  if (k == "--faults")
    return list_of<Fault>(v, &o->faults,
                          [](std::string w, Fault* f) {
                            return named_word<Fault>(fault_named, w, f) && *f != Fault::None;
                          })
               ? ""
               : "faults are term, kill, engine and drop";
  if (k == "--points")
    return points_value(v, &o->points) ? ""
                                       : "points are between, buffer, fragment, before-sync, during-sync, move, "
                                         "next-write (or timed, all of them) and cmd";
  if (k == "--kinds")
    return list_of<Kind>(v, &o->kinds, [](std::string w, Kind* x) { return named_word<Kind>(kind_named, w, x); })
               ? ""
               : "kinds are archive, sync, move, unmount and check";
  if (k == "--at")
    return numbers(v, 0, 99, &o->at) ? "" : "indices are numbers 0 to 99 or ranges A-B";
  if (k == "--nth") return nth_value(v, o) ? "" : "auto, all, sample, or numbers 1 to 9999 and ranges A-B";
  if (k == "--sync-every")
    return numbers(v, 0, 99, &o->sync_every) ? "" : "numbers from 0 to 99 (0: no Sync until the fill's end)";
  if (k == "--buffer-mb")
    return numbers(v, 0, 128, &o->buffer_mb) ? "" : "numbers from 0 to 128 (0: the engine's default)";
  if (k == "--remount-at") return whole(v, 1, 99, &o->remount_at) ? "" : "a number from 1 to 99";
  if (k == "--repeat") return whole(v, 1, 100, &o->repeat) ? "" : "a number from 1 to 100";
  if (k == "--jobs") return whole(v, 1, 512, &o->jobs) ? "" : "a number from 1 to 512";
  if (k == "--limit-seconds") return whole(v, 1, 86400, &o->limit_seconds) ? "" : "a number from 1 to 86400";
  if (k == "--keep") return (o->keep = v).empty() ? "a folder" : "";
  if (k == "--engine") return (o->engine = v).empty() ? "a program" : "";
  if (k == "--readme") return (o->readme = v).empty() ? "a file" : "";
  if (k == "--table") {
    o->table_by_points = v == "points";
    return v == "points" || v == "faults" ? "" : "the table's columns are faults or points";
  }
  return "unknown option";
}

}  // namespace

int parse_options(const std::vector<std::string>& args, Options* o) {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  o->jobs = cpus > 0 ? static_cast<int>(cpus) : 1;
  o->engine = KEL_DRIVER_PROGRAM;
  o->readme = KEL_README;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& k = args[i];
    if (k == "--help" || k == "-h") {
      print_help(stdout);
      return 1;
    }
    if (k == "--all-indices" || k == "--plan") {
      (k == "--plan" ? o->plan_only : o->all_indices) = true;
      continue;
    }
    const std::size_t eq = k.find('=');
    const std::string key = eq == std::string::npos ? k : k.substr(0, eq);
    std::string value;
    if (eq != std::string::npos)
      value = k.substr(eq + 1);
    else if (i + 1 < args.size())
      value = args[++i];
    else {
      std::fprintf(stderr, "outage_sweep: %s needs a value (see --help)\n", k.c_str());
      return 2;
    }
    const std::string why = take(key, value, o);
    if (!why.empty()) {
      std::fprintf(stderr, "outage_sweep: %s %s: %s (see --help)\n", key.c_str(), value.c_str(), why.c_str());
      return 2;
    }
  }
  if (o->all_indices && !o->at.empty()) {
    std::fprintf(stderr, "outage_sweep: --at and --all-indices exclude each other\n");
    return 2;
  }
  return 0;
}

namespace {

// The sweep's story and its dimensions.
void print_roads(std::FILE* to) {
  std::fprintf(to, R"(usage: outage_sweep [options]
A sweep of host-service outages through the real KelDriver: each run fills
a fresh cartridge with files of 4 MiB (/f0, /f1, ..., generation 1, the
version a counter, their bytes made from their number) until an Archive is
refused for room, with one fault at one point, and is judged against the
README (the table of stops under Sync, and the counts of "Room on a disc").
A run is a process of its own, with the host service in another, so that
SIGTERM and SIGKILL stop it for real. Every point is run twice (--repeat)
and the two runs compared.

The whole sweep (the defaults) plans some 26000 runs and takes about 3
hours with --jobs 6 on the 8-processor machine it was measured on (--plan
reckons it for the options given, from the baselines it runs). A part of
it: narrow any dimension below, e.g.
  --media E2 --packing on --slots 2 --sync-every 5 --buffer-mb 0 --points cmd --kinds move
(the move to the next disc cut at each of its commands, some 2.5 minutes),
  --points cmd --kinds archive --buffer-mb 1 --media E1 --nth 1-10
or --points timed for the timed points alone.

The cartridge (the README's recipe): one disc or two, of 0x%X blocks for
E1h and E2h, served in a QMR-T300B drive. F2h, served in a QMR-T400A, keeps
0xC000 clusters of 32 blocks of every disc but the last and 0x20000 of the
last: its discs are 0x%X blocks on a one-disc cartridge (7 or 8 files) and
0x%X blocks each on a two-disc one (7 or 8 files on the first disc; the
last, smaller than what the engine keeps of a last disc, takes none, so the
fill ends on the first disc, where the README has a file larger than every
disc left refused, and the move never comes).

The host's road: Check; the files, a Sync after every S answered
(--sync-every), until a file is refused with disc full; a Sync,
UnmountVolume, and a new engine on an empty cache lists the root and
restores every file answered. The road with a remount (the unmount and
check points') sends UnmountVolume once R files are answered
(--remount-at) and a new engine mounts the volume (Check) and goes on.
After a service stop it starts the service again (after a dropped
connection the service serves on), reads GetVolumeInfo and retries the
failed request (the same file, or the Sync; a failed Check is sent again).
After an engine kill, or an unmount cut, a new engine (Check) takes over,
and the files answered since the last KelSync that it does not list are
archived again. A write-protected volume is unmounted for a new engine.
Each configuration first runs a baseline: the same road with no fault,
which also names every command of each request (the census the command
points are placed by).

Configurations (lists are comma separated; the product of all):
  --media E1,E2,F2        media (default all)
  --packing on,off        "Packed Write Mode" 1 and 0 (default both)
  --slots 1,2             discs of the cartridge (default both)
  --sync-every 0,3,5      the host's Syncs: after every S files answered (0:
                          none until the fill's end; default 0,3,5)
  --buffer-mb 0,1         "Write Buffer MB": 0 the engine's default (32 MiB
                          here, larger than a file), 1 smaller than a file
                          (default both; with 1 only the archive command
                          points run, the Archive of a file larger than the
                          writer's buffer)
Faults and points:
  --faults term,kill,engine,drop
                          the service stopped by SIGTERM or SIGKILL, the
                          engine killed by SIGKILL, or the service dropping
                          the connection of the command (it serves on). The
                          timed points take term, kill and engine, the
                          command points drop, term and kill (default all)
  --points P,...          where the fault comes (default all; "timed" names
                          the seven timed points):
      between      before the Archive line of the next file
      buffer       at an Archive's buffer, before its first WriteCallback
      fragment     in its fragments, before its third WriteCallback
      before-sync  the service stops, then the host sends a Sync (an
                   engine kill: at the Sync's first WRITE(10), held)
      during-sync  once the Sync's first WRITE(10) ran, its answer held
      move         the first command for slot 1 (its LOAD/UNLOAD MEDIUM, or
                   the first command while its disc is loaded), held
      next-write   the first WRITE(10) on the next disc, held
      cmd          the command points: the N-th drive command of a request
                   sent by one thread of the engine (counted among the
                   commands that carry the request's number and come from
                   the engine's main thread, which serves the host's
                   requests, or from another: the writer's), its
                   connection dropped, or its answer held once the drive
                   ran it and the service stopped
  --kinds K,...           the command points' requests (default all):
      archive      an Archive: the first of a file after the first that
                   sends drive commands, and on two discs the one of the
                   last file the baseline puts on the first disc
      sync         the road's first Sync
      move         the move to the next disc: the request that loads slot
                   1, from its LOAD on (the same request before it is its
                   archive or sync point)
      unmount      the remount's UnmountVolume, files answered since the
                   last KelSync waiting
      check        the first engine's Check (it formats the blank
                   cartridge) and the remount's (the mount)
  --nth auto|all|sample|LIST
                          the commands cut of each thread of the request (a
                          move's from its LOAD, 1):
                          all, every one; sample, the first of each operation
                          code in the request and its first and last; LIST,
                          numbers and ranges A-B. auto (default): every
                          command where the host syncs every 5 files on two
                          discs of E1h or E2h with the default buffer (the
                          archive's first request with either buffer; the
                          first engine's Check with packed writing only);
                          the sample elsewhere
                          (one disc's requests are two discs' first; F2h's
                          do the same work in more commands). A point whose
                          road up to its request is the same in several
                          configurations (the same commands of every
                          request before it: the host's Syncs, the buffer
                          or the second disc not yet met) runs in the first
  --remount-at R          the files answered at the remount (default 2)
  --at LIST               the timed points: the files answered when the
                          fault comes (numbers and ranges A-B). Default: a
                          representative set per configuration from its
                          baseline (early ones, around each scheduled Sync,
                          around the move to the next disc and on the last
                          disc); the Sync points come only where the road
                          sends a Sync, the archive points only below the
                          fill's count, the move and next-write where the
                          baseline met them. The archive and sync command
                          points: the request at each of these counts
  --all-indices           the timed points at every index from 0 to %d
)",
               kRecipeDisc, kF2OneDisc, kF2TwoDiscs, kMaxAt);
}

// How the runs are run, and what a run's line says.
void print_verdicts(std::FILE* to) {
  std::fprintf(to, R"(How the runs are run:
  --plan                  run the baselines, then print the runs each
                          configuration's points take and the time they
                          would, and run no fault
  --jobs N                runs at a time (default: the processors)
  --repeat R              each run R times (default 2); their answers and
                          verdicts must be alike, else "differs between
                          runs" (a command point's runs whose fault met
                          another command in each, or came in one only, are
                          not compared: the sweep counts them. The engine's
                          threads order a request's commands otherwise from
                          run to run where its writer works beside the
                          request, with packed writing most)
  --keep DIR              keep each failed run's folder in DIR: its
                          cartridge, the engines' trace files (level 8),
                          the service's log and the host's road (road.txt);
                          up to some 125 MB each (two discs), as many
                          as fail: leave room for them on the disc
  --limit-seconds N       a run still running after N seconds is stopped
                          and judged "crash"
  --table faults|points   the table's columns (default faults; points: the
                          timed points and the command points' kinds)
  --engine PATH           the program KelDriver (default: this build's)
  --readme PATH           the README judged against (default: the source's)

A run's line: configuration (medium, packing, discs, S the Syncs, B1 the
buffer of 1 MiB), fault, point (a command point: its kind, the files
answered, #N the command of the request's main thread, #wN of its other
thread, or +N of the move's thread from its LOAD), the answer of
the request that met the fault, the fill's count and the baseline's, the
command the fault met (with the baseline's there, where it differs), then
"ok" or the verdicts:
  protected      after a service stop or a dropped connection,
                 WriteProtectReason not 0, or an Error "The volume is
                 write-protected"
  lost           "Archived file lost" after an outage (but those a cut
                 unmount names of the files answered since the last KelSync,
                 which the table of stops gives); a file answered before a
                 KelSync not listed after it; a file that does not restore
                 with its bytes
  code           the request that met the outage answered other than
                 0x8007045D (or its success: where it says that what it
                 wrote is on the disc, where only the connection dropped or
                 its figures were read after the change, or where the
                 outage met an Archive's name-space work after its data)
  refused again  the retried Archive is not KelArchive, the Sync not
                 KelSync, the Check not KelVolume
  charged        FreeBlocks after the failed request differs from before it
                 by more than the blocks the drive recorded meanwhile (a
                 command that ran, its answer lost to the stop); on a
                 rewritable disc, which keeps what it recorded of a failed
                 Sync, the Sync answered KelSync costs more FreeBlocks from
                 before its first try than the baseline's at that count
  moved          a KelFragment's block or a KelArchive's extents differ from
                 the listing after the next KelSync
  room word      room spoken of while the last disc is blank, disc full
                 before the last disc (but where the last disc takes no
                 file), or a refusal that moved FreeBlocks
  contradiction  a failure whose Error says its work is on the disc; an
                 earlier copy waiting of a file never answered; a failed
                 Archive's file found before it is archived again
  short          the fill reaches fewer files than its baseline (after an
                 engine kill or a cut unmount, less on write-once media the
                 files that waited, on rewritable media the files the new
                 engine lists without their pair, which the host archives
                 again over a copy that keeps its room, and the request in
                 flight; after an outage less one for a failed Archive
                 whose writes moved the disc's next writable block, or
                 before the last disc a group of the host's Syncs: a
                 rewritable disc too keeps them for an Archive sent again
                 before a Sync); where nothing may be kept taken, other
                 files on the first disc than the baseline's; a baseline
                 whose fill or first disc is not the README's count (two
                 discs of E1h or E2h by the host's Syncs, one disc with no
                 Sync, the first disc of E1h)
  crash          the engine died of a signal, hung, or an unmount at the
                 road's end did not answer KelSuccess
  udf            udfinfo fails on a written slot image
  differs between runs   the repeats of a run differ in an answer, the
                 fill or a verdict
A run whose point never comes is "not reached" and counts neither way (the
move and the next disc's first write on a cartridge whose fill never goes
on to a second disc among them; a command point whose request ends with
fewer commands). The table then counts failures/runs by configuration: the
baselines, each fault (or with --table points each point), and the totals.
Exit status: 0 when every run passed, 1 when one failed, 2 for a bad option
or a missing tool (udfinfo, of Debian's udftools, is required); 128 and the
signal when SIGINT, SIGTERM or SIGHUP stopped the sweep (every run's
processes are killed and the runs' folders removed).
)");
}

}  // namespace

void print_help(std::FILE* to) {
  print_roads(to);
  print_verdicts(to);
}

}  // namespace sweep

#include "options.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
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

bool at_word(const std::string& w, std::vector<int>* out) {
  const std::size_t dash = w.find('-');
  int a = 0, b = 0;
  if (dash == std::string::npos) {
    if (!whole(w, 0, 99, &a)) return false;
    out->push_back(a);
    return true;
  }
  if (!whole(w.substr(0, dash), 0, 99, &a) || !whole(w.substr(dash + 1), 0, 99, &b) || a > b) return false;
  for (int n = a; n <= b; ++n) out->push_back(n);
  return true;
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
                            const auto x = fault_named(w);
                            if (x && *x != Fault::None) *f = *x;
                            return x && *x != Fault::None;
                          })
               ? ""
               : "faults are term, kill and engine";
  if (k == "--points")
    return list_of<Point>(v, &o->points,
                          [](std::string w, Point* p) {
                            const auto x = point_named(w);
                            if (x) *p = *x;
                            return x.has_value();
                          })
               ? ""
               : "points are between, buffer, fragment, before-sync, during-sync, move and next-write";
  if (k == "--at") {
    o->at.clear();
    for (const std::string& w : split_commas(v))
      if (!at_word(w, &o->at)) return "indices are numbers 0 to 99 or ranges A-B";
    std::sort(o->at.begin(), o->at.end());
    o->at.erase(std::unique(o->at.begin(), o->at.end()), o->at.end());
    return o->at.empty() ? "no index" : "";
  }
  if (k == "--sync-every") return whole(v, 0, 99, &o->sync_every) ? "" : "a number from 0 to 99";
  if (k == "--repeat") return whole(v, 1, 100, &o->repeat) ? "" : "a number from 1 to 100";
  if (k == "--jobs") return whole(v, 1, 512, &o->jobs) ? "" : "a number from 1 to 512";
  if (k == "--limit-seconds") return whole(v, 1, 86400, &o->limit_seconds) ? "" : "a number from 1 to 86400";
  if (k == "--keep") return (o->keep = v).empty() ? "a folder" : "";
  if (k == "--engine") return (o->engine = v).empty() ? "a program" : "";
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
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& k = args[i];
    if (k == "--help" || k == "-h") {
      print_help(stdout);
      return 1;
    }
    if (k == "--all-indices") {
      o->all_indices = true;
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

void print_help(std::FILE* to) {
  std::fprintf(to, R"(usage: outage_sweep [options]
A sweep of host-service outages through the real KelDriver: each run fills
a fresh cartridge with files of 4 MiB (/f0, /f1, ..., generation 1, the
version a counter, their bytes made from their number) until an Archive is
refused for room, with one fault at one point, and is judged against the
README. A run is a process of its own, with the host service in another,
so that SIGTERM and SIGKILL stop it for real.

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
restores every file answered. After a service stop it starts the service
again, reads GetVolumeInfo and retries the failed request (the same file,
or the Sync). After an engine kill a new engine (Check) takes over, and the
files answered since the last KelSync that it does not list are archived
again. A write-protected volume is unmounted for a new engine. Each
configuration first runs a baseline: the same road with no fault.

Dimensions and filters (lists are comma separated):
  --media E1,E2,F2        media (default all)
  --packing on,off        "Packed Write Mode" 1 and 0 (default both)
  --slots 1,2             discs of the cartridge (default both)
  --faults term,kill,engine
                          the service stopped by SIGTERM or SIGKILL, or the
                          engine killed by SIGKILL (default all)
  --points P,...          where the fault comes (default all):
      between      before the Archive line of the next file
      buffer       at an Archive's buffer, before its first WriteCallback
      fragment     in its fragments, before its third WriteCallback
      before-sync  the service stops, then the host sends a Sync (an
                   engine kill: at the Sync's first WRITE(10), held)
      during-sync  once the Sync's first WRITE(10) ran, its answer held
      move         the first command for slot 1 (its LOAD/UNLOAD MEDIUM, or
                   the first command while its disc is loaded), held
      next-write   the first WRITE(10) on the next disc, held
  --at LIST               the files answered when the fault comes (numbers
                          and ranges A-B). Default: a representative set per
                          configuration from its baseline (early ones,
                          around each scheduled Sync, around the move to
                          the next disc and on the last disc); the Sync
                          points come only where the road sends a Sync
                          (each S files, and the fill's last Sync), the
                          archive points only below the fill's count, the
                          move and next-write where the baseline met them
  --all-indices           every index from 0 to %d
  --sync-every S          the fill's Syncs (default 5; 0: none until the end)
How the runs are run:
  --jobs N                runs at a time (default: the processors)
  --repeat R              each run R times; their answers and verdicts must
                          be alike, else "differs between runs"
  --keep DIR              keep each failed run's folder in DIR: its
                          cartridge, the engines' trace files (level 8),
                          the service's log and the host's road (road.txt)
  --limit-seconds N       a run still running after N seconds is stopped
                          and judged "crash"
  --table faults|points   the table's columns (default faults)
  --engine PATH           the program KelDriver (default: this build's)

A run's line: configuration, fault, point, index, the answer of the
request that met the fault, the fill's count and the baseline's, then "ok"
or the verdicts:
  protected      after a service stop, WriteProtectReason not 0, or an
                 Error "The volume is write-protected"
  lost           "Archived file lost" after a service stop; a file answered
                 before a KelSync not listed after it; a file that does not
                 restore with its bytes
  code           the request that met the stopped service answered other
                 than 0x8007045D (or its success, where it says that what it
                 wrote is on the disc)
  refused again  the retried Archive is not KelArchive, the Sync not KelSync
  charged        FreeBlocks after the failed request differs from before it
                 by more than the blocks the drive recorded meanwhile (a
                 command that ran, its answer lost to the stop)
  moved          a KelFragment's block or a KelArchive's extents differ from
                 the listing after the next KelSync
  room word      room spoken of while the last disc is blank, disc full
                 before the last disc (but where the last disc takes no
                 file), or a refusal that moved FreeBlocks
  contradiction  a failure whose Error says its work is on the disc; an
                 earlier copy waiting of a file never answered; a failed
                 Archive's file found before it is archived again
  short          the fill reaches fewer files than its baseline (after an
                 engine kill, less on write-once media the killed session's
                 files, on rewritable media the files the new engine lists
                 without their pair, which the host archives again over a
                 copy that keeps its room, and the request in flight; after
                 a service stop, less one for a failed Archive whose writes
                 moved the disc's next writable block)
  crash          the engine died of a signal, hung, or an unmount at the
                 road's end did not answer KelSuccess
  udf            udfinfo fails on a written slot image
  differs between runs   with --repeat, the repeats of a run differ in
                 an answer, the fill or a verdict
A run whose point never comes is "not reached" and counts neither way (the
move and the next disc's first write on a cartridge whose fill never goes
on to a second disc among them). The table then counts failures/runs by
configuration: the baselines, each fault (or with --table points each
point), and the totals.
Exit status: 0 when every run passed, 1 when one failed, 2 for a bad option
or a missing tool (udfinfo, of Debian's udftools, is required); 128 and the
signal when SIGINT, SIGTERM or SIGHUP stopped the sweep (every run's
processes are killed and the runs' folders removed).
)",
               kRecipeDisc, kF2OneDisc, kF2TwoDiscs, kMaxAt);
}

}  // namespace sweep

/*
 * Turns the sweep's argument words into an Options, on top of the defaults its fields already
 * hold. parse_options walks the words once, splits each into key and value, and hands the pair to
 * take, which picks the reader for that key and answers with an empty string or the reason for
 * refusal. The list readers share split_commas, and clear their target first, so a given list
 * replaces the default and a later one replaces an earlier. A refused value may leave the Options
 * half written, and the caller must use it only on a return of 0.
 */
#include "options.h"
#include "sweep_help.h"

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

// Empty words are dropped: "a,,b" gives a and b, and "," gives an empty list, which the list
// readers refuse.
std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  std::string word;
  std::istringstream in(s);
  while (std::getline(in, word, ','))
    if (!word.empty()) out.push_back(word);
  return out;
}

// Digits only, so a sign or a space is refused, and at most six of them, so atoi cannot overflow.
// The number is stored before the range is checked: *v changes even when the answer is false.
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
    // A repeated value is kept once, at its first place: "off,on,off" gives off, on.
    if (std::find(out->begin(), out->end(), v) == out->end()) out->push_back(v);
  }
  return !out->empty();
}

// Either case, with or without a trailing H: "e1h" becomes "E1H", then "E1", which medium_named
// looks up.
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
  // A word such as "-5" or "3-" leaves one side empty, which whole refuses; a second dash fails
  // its digit test.
  if (!whole(w.substr(0, dash), 0, hi, &a) || !whole(w.substr(dash + 1), 0, hi, &b) || a > b) return false;
  for (int n = a; n <= b; ++n) out->push_back(n);
  return true;
}

// A list of numbers and ranges, sorted and each once.
bool numbers(const std::string& v, int lo, int hi, std::vector<int>* out) {
  out->clear();
  for (const std::string& w : split_commas(v))
    if (!number_word(w, hi, out)) return false;
  // unique drops only neighbours that are equal, so the sort comes first: "5,3-5" is read as
  // 5,3,4,5 and ends as 3,4,5.
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  // number_word accepts from 0 whatever `lo` is; the smallest number, now in front, is held
  // against `lo` here, so "0-3" is refused where `lo` is 1.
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

// The list is emptied for the named modes too, so "--nth 3 --nth all" leaves no numbers behind.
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
                            // A word that names Fault::None is refused as well: a run without a
                            // fault cannot be asked for here.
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
  // sysconf gives -1 when it cannot tell the processor count; the sweep then runs one job at a
  // time.
  o->jobs = cpus > 0 ? static_cast<int>(cpus) : 1;
  o->engine = KEL_DRIVER_PROGRAM;
  o->readme = KEL_README;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& k = args[i];
    // Help ends the parsing at once: words after it are not read, but a word refused before it has
    // already returned 2.
    if (k == "--help" || k == "-h") {
      print_help(stdout);
      return 1;
    }
    // These two take no value; written as "--plan=x" they miss this test and take refuses them as
    // unknown.
    if (k == "--all-indices" || k == "--plan") {
      (k == "--plan" ? o->plan_only : o->all_indices) = true;
      continue;
    }
    // Only the first '=' splits, so a path may hold more of them: "--keep=a=b" gives the folder
    // "a=b".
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
  // Checked after the loop, so the order of the two options does not matter.
  if (o->all_indices && !o->at.empty()) {
    std::fprintf(stderr, "outage_sweep: --at and --all-indices exclude each other\n");
    return 2;
  }
  return 0;
}

// help.txt, which scripts/outage-sweep --help prints before the sweep is
// built.
void print_help(std::FILE* to) { std::fputs(kHelpText, to); }

}  // namespace sweep

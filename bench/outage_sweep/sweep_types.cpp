/*
 * Turns the sweep's enums, run orders and outcomes into text and back, so that one process can
 * write them and another read them. The enum spellings sit in the name_of functions alone, and the
 * lookups by name search the same spellings, so both directions agree. RunOrder::words and
 * parse_run_words are a pair, as are format_outcome and parse_outcome, with pack_ops and
 * unpack_ops inside the latter: a key or separator changed in one must change in the other. The
 * order reader refuses what it does not know, while the outcome reader skips it. The Config
 * methods derive disc sizes and limits from the medium and the disc count.
 */
#include "sweep_types.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace sweep {

namespace {

// Finds the enumerator whose name_of spelling equals the text. Only the values in the given array
// can be found, so an enumerator missing from its k... array has a name but cannot be read back.
template <typename T, std::size_t N>
std::optional<T> named(const T (&all)[N], const std::string& s) {
  for (T v : all)
    if (s == name_of(v)) return v;
  return std::nullopt;
}

// The separator goes in only once something has been written, so an empty list gives an empty
// string.
std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

// Empty words are dropped, so an empty string gives an empty list and not a list of one empty
// word. Lists that join wrote therefore come back as they were, provided no item is empty or holds
// the separator.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string word;
  std::istringstream in(s);
  while (std::getline(in, word, sep))
    if (!word.empty()) out.push_back(word);
  return out;
}

// Takes digits only, without sign or spaces, and leaves *v as it was on failure. The limit of 9
// digits keeps the value at 999999999 or less, which fits a 32-bit int, so atoi cannot overflow.
bool whole_number(const std::string& s, int* v) {
  if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  *v = std::atoi(s.c_str());
  return true;
}

}  // namespace

// The switch has no default, so a compiler can warn when an enumerator is added without a name.
// The "?" after it is reached only by a value outside the enumerators.
const char* name_of(Medium m) {
  switch (m) {
    case Medium::E1: return "E1";
    case Medium::E2: return "E2";
    case Medium::F2: return "F2";
  }
  return "?";
}

const char* name_of(Fault f) {
  switch (f) {
    case Fault::None: return "none";
    case Fault::Term: return "term";
    case Fault::Kill: return "kill";
    case Fault::Engine: return "engine";
    case Fault::Drop: return "drop";
  }
  return "?";
}

const char* name_of(Point p) {
  switch (p) {
    case Point::Between: return "between";
    case Point::Buffer: return "buffer";
    case Point::Fragment: return "fragment";
    case Point::BeforeSync: return "before-sync";
    case Point::DuringSync: return "during-sync";
    case Point::Move: return "move";
    case Point::NextWrite: return "next-write";
    case Point::Command: return "cmd";
  }
  return "?";
}

const char* name_of(Request r) {
  switch (r) {
    case Request::Archive: return "archive";
    case Request::Sync: return "sync";
    case Request::Unmount: return "unmount";
    case Request::Check: return "check";
  }
  return "?";
}

// Archive, sync, unmount and check are spelled as in Request, and "move" exists only here.
const char* name_of(Kind k) {
  switch (k) {
    case Kind::Archive: return "archive";
    case Kind::Sync: return "sync";
    case Kind::Move: return "move";
    case Kind::Unmount: return "unmount";
    case Kind::Check: return "check";
  }
  return "?";
}

std::optional<Medium> medium_named(const std::string& s) { return named(kMedia, s); }
std::optional<Point> point_named(const std::string& s) { return named(kPoints, s); }
std::optional<Request> request_named(const std::string& s) { return named(kRequests, s); }
std::optional<Kind> kind_named(const std::string& s) { return named(kKinds, s); }
// None is not in kFaults, which lists the real faults, so its word is matched apart.
std::optional<Fault> fault_named(const std::string& s) {
  return s == "none" ? std::optional<Fault>(Fault::None) : named(kFaults, s);
}

std::uint8_t Config::medium_type() const { return medium == Medium::E1 ? 0xE1 : medium == Medium::E2 ? 0xE2 : 0xF2; }

// The size on F2 depends on the disc count because a single disc is also the last one and must
// exceed the reserve kept there: 0x40A000 is 4235264 blocks, against the 4208960 that
// last_disc_takes_nothing works out.
std::uint32_t Config::disc_blocks() const {
  if (medium != Medium::F2) return kRecipeDisc;
  return slots == 1 ? kF2OneDisc : kF2TwoDiscs;
}

bool Config::last_disc_takes_nothing() const {
  if (slots < 2) return false;
  const std::uint64_t reserve = medium == Medium::F2 ? 0x20000 : 0x4000;  // clusters of 32 blocks
  const std::uint64_t lead = medium == Medium::F2 ? 192 : 128;
  // On F2 the limit is (131072 + 192 + 256) * 32 + 320 = 4208960 blocks, and each of two discs has
  // 1613824, so the answer is true. On E1 and E2 it is 536896 against 557056, so the last disc
  // still takes files.
  return disc_blocks() <= (reserve + lead + 256) * 32 + 0x140;
}

std::uint64_t Config::last_session_start(std::uint64_t blocks_per_track) const {
  const std::uint64_t margin = (medium == Medium::F2 ? 0xC000 : 0x4000) * 32;  // clusters of 32 blocks
  // The values are unsigned, so a track no longer than the margin gives 0 here instead of wrapping
  // to a huge block number.
  return blocks_per_track > margin ? blocks_per_track - margin : 0;
}

const char* Config::product() const { return medium == Medium::F2 ? "QMR-T400A" : "QMR-T300B"; }

std::string Config::label() const {
  return std::string(name_of(medium)) + (packed ? " packed " : " unpacked ") + std::to_string(slots) +
         (slots == 1 ? " disc" : " discs") + " S" + std::to_string(sync_every) +
         (buffer_mb ? " B" + std::to_string(buffer_mb) : "");
}

// A set move_from wins over the request: the commands of a move belong to whichever request made
// it, but are counted as a kind of their own.
Kind RunOrder::kind() const {
  if (move_from > 0) return Kind::Move;
  switch (request) {
    case Request::Archive: return Kind::Archive;
    case Request::Sync: return Kind::Sync;
    case Request::Unmount: return Kind::Unmount;
    case Request::Check: return Kind::Check;
  }
  return Kind::Archive;
}

// Each field is written, even one that the fault at hand does not use, as key and value pairs. A
// key added here needs its branch in parse_run_words, which refuses a key it does not know.
std::vector<std::string> RunOrder::words() const {
  return {"--medium",     name_of(config.medium),
          "--packing",    config.packed ? "on" : "off",
          "--slots",      std::to_string(config.slots),
          "--sync-every", std::to_string(config.sync_every),
          "--buffer",     std::to_string(config.buffer_mb),
          "--fault",      name_of(fault),
          "--point",      name_of(point),
          "--at",         std::to_string(at),
          "--request",    name_of(request),
          "--thread",     other ? "other" : "main",
          "--nth",        std::to_string(nth),
          "--move-from",  std::to_string(move_from),
          "--remount",    std::to_string(remount_at)};
}

std::string RunOrder::label() const {
  const std::string remount = remount_at >= 0 ? " (remount at " + std::to_string(remount_at) + ")" : "";
  if (fault == Fault::None) return "baseline" + remount;
  std::string where = std::string(name_of(fault)) + " ";
  // A timed point needs only its name and count. A command point is numbered from the move's LOAD
  // when it is in a move: move_from 12 and nth 14 give "+3". Otherwise it is "#" and nth itself,
  // and a "w" marks a thread other than the main one.
  if (point != Point::Command) return where + name_of(point) + " at " + std::to_string(at) + remount;
  where += std::string(name_of(kind())) + " at " + std::to_string(at) + (move_from > 0 ? " +" : " #") +
           (other ? "w" : "") + std::to_string(move_from > 0 ? nth - move_from + 1 : nth);
  return where + remount;
}

// Reads the words two at a time and stops at the first bad one, with the reason in *why. Fields
// without a word keep what *out held, and on false *out may be partly filled, so it must not be
// used then.
bool parse_run_words(const std::vector<std::string>& words, RunOrder* out, std::string* why) {
  for (std::size_t i = 0; i < words.size(); i += 2) {
    if (i + 1 >= words.size()) {
      *why = "no value after " + words[i];
      return false;
    }
    const std::string& k = words[i];
    const std::string& v = words[i + 1];
    bool ok = true;
    if (k == "--medium") {
      const auto m = medium_named(v);
      ok = m.has_value();
      if (ok) out->config.medium = *m;
    } else if (k == "--packing") {
      ok = v == "on" || v == "off";
      out->config.packed = v == "on";
    } else if (k == "--slots") {
      ok = whole_number(v, &out->config.slots) && (out->config.slots == 1 || out->config.slots == 2);
    } else if (k == "--sync-every") {
      ok = whole_number(v, &out->config.sync_every);
    } else if (k == "--fault") {
      const auto f = fault_named(v);
      ok = f.has_value();
      if (ok) out->fault = *f;
    } else if (k == "--point") {
      const auto p = point_named(v);
      ok = p.has_value();
      if (ok) out->point = *p;
    } else if (k == "--at") {
      ok = whole_number(v, &out->at);
    } else if (k == "--buffer") {
      // whole_number already rules out a negative size, so only the upper bound is checked.
      ok = whole_number(v, &out->config.buffer_mb) && out->config.buffer_mb <= 128;
    } else if (k == "--request") {
      const auto r = request_named(v);
      ok = r.has_value();
      if (ok) out->request = *r;
    } else if (k == "--thread") {
      ok = v == "main" || v == "other";
      out->other = v == "other";
    } else if (k == "--nth") {
      ok = whole_number(v, &out->nth);
    } else if (k == "--move-from") {
      ok = whole_number(v, &out->move_from);
    } else if (k == "--remount") {
      out->remount_at = -1;
      // whole_number takes no sign, so the -1 for "never" is matched as text, with the field set
      // to it just before.
      ok = v == "-1" || whole_number(v, &out->remount_at);
    } else {
      ok = false;
    }
    if (!ok) {
      *why = k + " " + v + ": not a value the run takes";
      return false;
    }
  }
  return true;
}

// Each value must stay on one line, since the reader works line by line. The failures are joined
// by commas, which works because the verdict words hold spaces but no commas.
std::string format_outcome(const Outcome& o) {
  std::vector<std::string> syncs;
  for (int n : o.sync_ats) syncs.push_back(std::to_string(n));
  std::vector<std::string> costs;
  for (const auto& [at, cost] : o.sync_costs) costs.push_back(std::to_string(at) + ":" + std::to_string(cost));
  std::string s = "@reached " + std::string(o.reached ? "1" : "0") + "\n@code " + o.code + "\n@fill " +
                  std::to_string(o.fill) + "\n@failures " + join(o.failures, ",") + "\n@signature " + o.signature +
                  "\n@move " + std::to_string(o.move_at) + "\n@next-write " + std::to_string(o.next_write_at) +
                  "\n@syncs " + join(syncs, ",") + "\n@sync-costs " + join(costs, ",") + "\n@allowance " + std::to_string(o.allowance) +
                  "\n@first-disc " + std::to_string(o.first_disc) +
                  "\n@first-disc-closed " + (o.first_disc_closed ? "1" : "0") + "\n@cut " + o.cut + "\n";
  // Census and detail may take several lines, one for each entry, and the reader appends them in
  // order. Blank lines in the detail are lost in the split.
  for (const Census& c : o.census)
    s += "@census " + std::string(name_of(c.request)) + " " + std::to_string(c.at) + (c.other ? " other " : " main ") +
         pack_ops(c.ops) + "\n";
  for (const std::string& line : split(o.detail, '\n')) s += "@detail " + line + "\n";
  return s;
}

std::string pack_ops(const std::vector<std::string>& ops) {
  std::string out;
  // Each pass takes one run of equal codes, and i jumps to its end. For 2A, 2A, 35 the first pass
  // ends with j = 2 and writes "2A*2", and the second writes "35" without a count.
  for (std::size_t i = 0; i < ops.size();) {
    std::size_t j = i;
    while (j < ops.size() && ops[j] == ops[i]) ++j;
    if (!out.empty()) out.append(1, ' ');
    out.append(ops[i]);
    if (j - i > 1) out.append(1, '*').append(std::to_string(j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> unpack_ops(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& w : split(text, ' ')) {
    const std::size_t star = w.find('*');
    int n = 1;
    // A count that is no number, or is above 100000, drops its word altogether, which also bounds
    // how much one word can make the list grow. A word without a star stands for one command.
    if (star != std::string::npos && (!whole_number(w.substr(star + 1), &n) || n > 100000)) n = 0;
    out.insert(out.end(), static_cast<std::size_t>(n), w.substr(0, star));
  }
  return out;
}

namespace {

// "archive 3 main 2A*20 35" into a Census; a line it does not take is left
// out.
void census_line(const std::string& v, std::vector<Census>* out) {
  std::istringstream in(v);
  std::string request, thread, ops;
  Census c;
  if (!(in >> request >> c.at >> thread) || (thread != "main" && thread != "other")) return;
  c.other = thread == "other";
  const auto r = request_named(request);
  if (!r) return;
  c.request = *r;
  // The rest of the line is the packed list, spaces included. With nothing left ops stays empty,
  // and the census is kept with no commands.
  std::getline(in >> std::ws, ops);
  c.ops = unpack_ops(ops);
  out->push_back(c);
}

}  // namespace

namespace {

// "5:448,10:448": the files answered at each Sync and what it cost.
void sync_costs_line(const std::string& v, std::vector<std::pair<int, std::int64_t>>* out) {
  for (const std::string& n : split(v, ',')) {
    // atoi stops at the colon, so "5:448" gives 5 files and a cost of 448. An entry without a
    // colon is skipped.
    const std::size_t colon = n.find(':');
    if (colon != std::string::npos) out->emplace_back(std::atoi(n.c_str()), std::atoll(n.c_str() + colon + 1));
  }
}

}  // namespace

// Lines that do not start with "@", and keys it does not know, are passed over, so other output
// may stand between the outcome's lines. A key that never came leaves its default, so text without
// a "reached" line gives an outcome that is not reached.
Outcome parse_outcome(const std::string& text) {
  Outcome o;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind('@', 0) != 0) continue;
    const std::size_t sp = line.find(' ');
    const std::string k = line.substr(1, sp == std::string::npos ? std::string::npos : sp - 1);
    // The value is all that follows the first space, so it may hold spaces itself, and it is empty
    // when the key stands alone.
    const std::string v = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (k == "reached")
      o.reached = v == "1";
    else if (k == "code")
      o.code = v;
    else if (k == "fill")
      o.fill = std::atoi(v.c_str());
    else if (k == "failures")
      o.failures = split(v, ',');
    else if (k == "signature")
      o.signature = v;
    else if (k == "move")
      o.move_at = std::atoi(v.c_str());
    else if (k == "next-write")
      o.next_write_at = std::atoi(v.c_str());
    else if (k == "syncs")
      for (const std::string& n : split(v, ',')) o.sync_ats.push_back(std::atoi(n.c_str()));
    else if (k == "sync-costs")
      sync_costs_line(v, &o.sync_costs);
    else if (k == "allowance")
      o.allowance = std::atoi(v.c_str());
    else if (k == "first-disc")
      o.first_disc = std::atoi(v.c_str());
    else if (k == "first-disc-closed")
      o.first_disc_closed = v == "1";
    else if (k == "cut")
      o.cut = v;
    else if (k == "census")
      census_line(v, &o.census);
    else if (k == "detail")
      o.detail += v + "\n";
  }
  return o;
}

// The cast to 32 bits turns the negative decimal into its unsigned pattern: -2147023779 gives
// 0x8007045D. Text that is empty or not wholly a number, such as "-", comes back unchanged.
std::string hresult_hex(const std::string& decimal) {
  char* end = nullptr;
  const long long v = std::strtoll(decimal.c_str(), &end, 10);
  if (decimal.empty() || *end != 0) return decimal;
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<std::uint32_t>(v));
  return text;
}

}  // namespace sweep

// The command points of one configuration, placed from its baselines'
// census: which request each kind cuts, and at which of its commands.
#include "coordinator.h"

#include <algorithm>
#include <functional>
#include <set>

namespace sweep {

namespace {

constexpr const char* kNextSlotLoad = "A6@1";

// The first command (from 1) of each operation code in the request, from
// command `from` on, and its first and last: where a request's work
// changes, at a cost the whole plan can bear.
std::vector<int> sample_of(const std::vector<std::string>& ops, int from) {
  const int size = static_cast<int>(ops.size());
  std::set<int> out;
  std::set<std::string> seen;
  for (int n = std::max(from, 1); n <= size; ++n)
    if (seen.insert(ops[n - 1]).second) out.insert(n);
  if (from >= 1 && from <= size) out.insert({from, size});
  return {out.begin(), out.end()};
}

// Where the plan cuts every command of a kind's request when --nth is auto
// (elsewhere the sample): two discs of E1h or E2h (one disc's requests are
// those of two discs' first, and F2h's as many commands again and more, of
// the same work in larger units), the host's Syncs every 5 files and the
// writer's default buffer; the Archive with either buffer (a file smaller
// and a file larger than it). The unmount and the Check are the remount's,
// before the first Sync
// of every schedule: the plan shares them (see road_key). The first
// engine's Check, which formats the blank cartridge, is cut at every
// command with packed writing (the format is the same without), sampled
// without.
bool every_command(const Config& c, Kind k, const Census& r) {
  if (c.medium == Medium::F2 || c.slots < 2 || (k == Kind::Check && r.at == 0 && !c.packed)) return false;
  if (k == Kind::Move) return c.buffer_mb == 0 && c.sync_every == 5;
  return c.sync_every == 5 && (k == Kind::Archive || c.buffer_mb == 0);
}

std::vector<int> nths_of(const Options& o, const Config& c, Kind k, const Census& r, bool every, int from) {
  const std::vector<std::string>& ops = r.ops;
  const int size = static_cast<int>(ops.size());
  std::vector<int> out;
  switch (o.nths) {
    case Nths::Listed:
      for (int n : o.nth)
        if (from + n - 1 <= size) out.push_back(from + n - 1);
      return out;
    case Nths::Sample: return sample_of(ops, from);
    case Nths::Auto:
      if (!every || !every_command(c, k, r)) return sample_of(ops, from);
      [[fallthrough]];
    case Nths::All:
      for (int n = from; n <= size; ++n) out.push_back(n);
      return out;
  }
  return out;
}

const Census* first_of(const Outcome& b, Request r, const std::function<bool(const Census&)>& fits) {
  for (const Census& c : b.census)
    if (c.request == r && fits(c)) return &c;
  return nullptr;
}

// The command that is the move's LOAD (from 1), or 0.
int load_of(const Census& c) {
  const auto it = std::find(c.ops.begin(), c.ops.end(), kNextSlotLoad);
  return it == c.ops.end() ? 0 : static_cast<int>(it - c.ops.begin()) + 1;
}

// The requests a kind cuts (each thread's commands of each), with whether
// --nth auto may cut them at every command. The Archive: with --at, the
// first at each index; else the first of a file after the first that sent
// drive commands, and on two discs the one of the last file the baseline
// put on the first disc (sampled). The Sync: with --at, the first at each
// index; else the first. The move: the thread of the request whose
// commands hold the LOAD of the next slot. The unmount: the remount's. The
// Check: the first engine's (it formats the blank cartridge) and the
// remount's.
std::vector<std::pair<const Census*, bool>> requests_of(const Options& o, Kind k, const Outcome& main,
                                                        const Outcome* remount) {
  std::vector<std::pair<const Census*, bool>> out;
  auto one = [&](const Census* c, bool every) {
    for (const auto& [have, e] : out)
      if (have == c) return;
    if (c) out.emplace_back(c, every);
  };
  // The census of `c`'s request and its other thread's.
  auto add = [&](const Outcome& b, const Census* c, bool every) {
    if (!c) return;
    one(c, every);
    one(first_of(b, c->request, [c](const Census& x) { return x.at == c->at && x.other != c->other; }), every);
  };
  const Request r = k == Kind::Sync ? Request::Sync : Request::Archive;
  if (k == Kind::Move) {
    for (const Census& c : main.census)
      if ((c.request == Request::Archive || c.request == Request::Sync) && load_of(c) > 0) {
        one(&c, true);
        break;
      }
    return out;
  }
  if (k == Kind::Unmount || k == Kind::Check) {
    const Request want = k == Kind::Unmount ? Request::Unmount : Request::Check;
    if (k == Kind::Check) add(main, first_of(main, want, [](const Census& c) { return c.at == 0; }), true);
    if (remount) add(*remount, first_of(*remount, want, [&](const Census& c) { return c.at == o.remount_at; }), true);
    return out;
  }
  if (!o.at.empty()) {
    for (int at : o.at) add(main, first_of(main, r, [at](const Census& c) { return c.at == at; }), true);
    return out;
  }
  if (k == Kind::Sync) {
    add(main, first_of(main, r, [](const Census&) { return true; }), true);
    return out;
  }
  add(main, first_of(main, r, [](const Census& c) { return c.at >= 1; }), true);
  if (main.first_disc > 0)
    add(main, first_of(main, r, [&](const Census& c) { return c.at == main.first_disc - 1; }), false);
  return out;
}

}  // namespace

// A writer's buffer smaller than a file is the Archive's dimension: with
// it only the archive points are planned.
bool smaller_buffer_kind(const Config& c, Kind k) { return c.buffer_mb == 0 || k == Kind::Archive; }

namespace {

// The command point at command `n` of a request's thread.
RunOrder point_at(const Options& o, const Config& config, const Census& c, int n, int move_from) {
  RunOrder r;
  r.config = config;
  r.point = Point::Command;
  r.request = c.request;
  r.other = c.other;
  r.at = c.at;
  r.nth = n;
  r.move_from = move_from;
  const bool remounted = c.request == Request::Unmount || (c.request == Request::Check && c.at > 0);
  r.remount_at = remounted ? o.remount_at : -1;
  return r;
}

}  // namespace

std::vector<RunOrder> plan_commands(const Options& o, const Config& config, const Outcome& main,
                                    const Outcome* remount) {
  std::vector<RunOrder> out;
  const bool moves = smaller_buffer_kind(config, Kind::Move) &&
                     std::find(o.kinds.begin(), o.kinds.end(), Kind::Move) != o.kinds.end();
  for (Kind k : o.kinds) {
    if (!smaller_buffer_kind(config, k)) continue;
    for (const auto& [c, every] : requests_of(o, k, main, remount)) {
      // The move is cut from its LOAD on; the Archive or Sync that makes
      // it, before its LOAD (the move's points are its own).
      const int load = load_of(*c);
      const bool move = k == Kind::Move;
      for (int n : nths_of(o, config, k, *c, every, move ? load : 1))
        if (move || load == 0 || n < load || !moves) out.push_back(point_at(o, config, *c, n, move ? load : 0));
    }
  }
  return out;
}

// A command point's road up to its request: the medium, the engine's
// writing, the point, and the commands of every request of the baseline
// before it and of the request itself. Configurations whose roads are the
// same there (the host's Syncs, the writer's buffer or the second disc not
// yet seen in any command) share the point: the plan runs it in the first
// of them, and the others' roads after it are those of their other points.
std::string road_key(const RunOrder& r, const Outcome& b) {
  std::string key = std::string(name_of(r.config.medium)) + (r.config.packed ? " packed " : " unpacked ") +
                    name_of(r.request) + " " + std::to_string(r.at) + (r.other ? " other " : " main ") +
                    std::to_string(r.nth) + " " + std::to_string(r.move_from) + " " + std::to_string(r.remount_at) +
                    ":";
  bool in_request = false;
  for (const Census& c : b.census) {
    const bool its = c.request == r.request && c.at == r.at;
    if (in_request && !its) break;
    in_request = its;
    key += std::string(name_of(c.request)) + " " + std::to_string(c.at) + (c.other ? " other " : " main ") +
           pack_ops(c.ops) + ";";
  }
  return key;
}

// The command the census names at a command point's command ("" when it
// has none), for the run's line.
std::string census_command(const RunOrder& r, const Outcome& main, const Outcome* remount) {
  const Outcome* b = r.remount_at >= 0 ? remount : &main;
  if (!b) return "";
  for (const Census& c : b->census)
    if (c.request == r.request && c.at == r.at && c.other == r.other)
      return r.nth >= 1 && r.nth <= static_cast<int>(c.ops.size()) ? c.ops[r.nth - 1] : "";
  return "";
}

}  // namespace sweep

// Which runs the baselines place: the indices of each point, whether the
// baseline's road comes there, and the repeats of one run merged.
#include "coordinator.h"

#include <algorithm>
#include <set>

namespace sweep {

namespace {

bool archive_kind(Point p) { return p == Point::Between || p == Point::Buffer || p == Point::Fragment; }
bool sync_kind(Point p) { return p == Point::BeforeSync || p == Point::DuringSync; }

// Early files, the files around each Sync the road sent, around the move
// to the next disc and the last ones: the archive points' indices.
std::vector<int> representative_archive_indices(const Outcome& b) {
  const int count = b.fill >= 0 ? b.fill : kMaxAt + 1;
  std::set<int> at{0, 1, 2, count - 2, count - 1};
  for (int s : b.sync_ats)
    for (int d : {-1, 0, 1}) at.insert(s + d);
  if (b.move_at >= 0)
    for (int d : {-1, 0, 1, 2}) at.insert(b.move_at + d);
  std::vector<int> out;
  for (int n : at)
    if (n >= 0 && n < count && n <= kMaxAt) out.push_back(n);
  return out;
}

}  // namespace

std::vector<int> plan_indices(const Options& o, Point p, const Outcome& b) {
  if (p == Point::Move || p == Point::NextWrite) {
    // Where the baseline met the point: the road decides its index (-1, a
    // run not reached, where it never came).
    const int at = p == Point::Move ? b.move_at : b.next_write_at;
    if (at < 0) return {-1};
    if (!o.at.empty() || o.all_indices) {
      std::vector<int> asked = o.at;
      if (o.all_indices)
        for (int n = 0; n <= kMaxAt; ++n) asked.push_back(n);
      return std::find(asked.begin(), asked.end(), at) != asked.end() ? std::vector<int>{at} : std::vector<int>{};
    }
    return {at};
  }
  if (!o.at.empty()) return o.at;
  std::vector<int> out;
  if (o.all_indices) {
    for (int n = 0; n <= kMaxAt; ++n) out.push_back(n);
    return out;
  }
  if (archive_kind(p)) return representative_archive_indices(b);
  // Every Sync the road sent, the fill's last too (past kMaxAt where the
  // fill reaches further).
  for (int s : std::set<int>(b.sync_ats.begin(), b.sync_ats.end())) out.push_back(s);
  return out;
}

bool reached_by_baseline(Point p, int at, const Outcome& b) {
  if (p == Point::Move) return at >= 0 && at == b.move_at;
  if (p == Point::NextWrite) return at >= 0 && at == b.next_write_at;
  if (b.fill < 0) return true;  // the baseline did not end: the run finds out
  if (archive_kind(p)) return at < b.fill;
  if (sync_kind(p)) return std::find(b.sync_ats.begin(), b.sync_ats.end(), at) != b.sync_ats.end();
  return true;
}

namespace {

std::string said(const Outcome& o) {
  std::string words;
  for (const std::string& w : o.failures) words += (words.empty() ? "" : ",") + w;
  return (o.reached ? "" : "not reached, ") + std::string("code ") + o.code + ", fill " + std::to_string(o.fill) +
         ", " + (words.empty() ? "ok" : words);
}

// Where two runs' answers first differ: the n-th answer of each.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t i = 0, n = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) n += a[i++] == ' ';
  auto word = [](const std::string& s, std::size_t from) {
    const std::size_t start = s.rfind(' ', from == 0 ? 0 : from - 1);
    const std::size_t begin = start == std::string::npos || from == 0 ? 0 : start + 1;
    return s.substr(begin, s.find(' ', begin) - begin);
  };
  return "answer " + std::to_string(n + 1) + ": " + word(a, i) + " / " + word(b, i);
}

// Whether two runs met their fault at the same point: a command point's
// runs, at the same command (the engine's threads may order a request's
// commands otherwise from run to run, or send fewer).
bool same_point(const Job& x, const Job& y) {
  if (x.order.point != Point::Command) return true;
  return x.outcome.reached == y.outcome.reached && x.outcome.cut == y.outcome.cut;
}

std::string point_said(const Outcome& o) { return o.reached ? "cut " + o.cut : "not reached"; }

}  // namespace

// The repeats of each planned run as one: the failures of all of them, and
// "differs between runs" where their answers, fill or verdicts differ. The
// runs of a command point whose fault met another command in each (or came
// in one only) are not compared: the line says the point moved.
std::vector<Job> merge_repeats(const std::vector<Job>& runs, std::size_t plans, int repeats) {
  std::vector<std::vector<const Job*>> by_plan(plans);
  for (const Job& j : runs) by_plan[static_cast<std::size_t>(j.plan)].push_back(&j);
  std::vector<Job> out;
  for (const auto& group : by_plan) {
    if (group.empty()) continue;
    Job m = *group.front();
    std::set<std::string> words(m.outcome.failures.begin(), m.outcome.failures.end());
    std::string differs, moved;
    for (const Job* j : group) {
      words.insert(j->outcome.failures.begin(), j->outcome.failures.end());
      const Outcome& a = group.front()->outcome;
      const Outcome& b = j->outcome;
      const std::string runs_said = "run 1: " + said(a) + "; run " + std::to_string(j->repeat + 1) + ": " + said(b);
      if (!same_point(*group.front(), *j)) {
        moved += "run 1: " + point_said(a) + "; run " + std::to_string(j->repeat + 1) + ": " + point_said(b) + "\n";
        continue;
      }
      if (a.signature == b.signature && a.failures == b.failures && a.fill == b.fill && a.code == b.code &&
          a.reached == b.reached)
        continue;
      differs += runs_said + (a.signature != b.signature ? "; " + first_difference(a.signature, b.signature) : "") +
                 "\n";
    }
    m.moved = !moved.empty();
    if (!moved.empty()) m.outcome.detail += "the point moved between runs: " + moved;
    if (!differs.empty()) {
      words.insert("differs between runs");
      m.outcome.detail = "differs between runs: " + differs + m.outcome.detail;
    }
    m.outcome.failures.clear();
    for (const char* w : kVerdicts)
      if (words.count(w)) m.outcome.failures.push_back(w);
    m.outcome.reached = std::any_of(group.begin(), group.end(), [](const Job* j) { return j->outcome.reached; });
    m.repeat = repeats > 1 ? 0 : m.repeat;
    out.push_back(m);
  }
  return out;
}

}  // namespace sweep

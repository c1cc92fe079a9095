// The sweep's table: failed/points by configuration and by fault (or
// point), with the totals. A point counts once however often it ran (its
// repeats merged), failed when a run of it failed; a baseline is a point
// run once; points not reached count neither way.
#include "coordinator.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>

namespace sweep {

namespace {

// Failures over points for one place in the table. A cell without points shows "-", which keeps it
// apart from "0/5", where points ran and none failed.
struct Cell {
  int failed = 0, points = 0;
  void add(bool failure) {
    ++points;
    failed += failure ? 1 : 0;
  }
  std::string text() const { return points ? std::to_string(failed) + "/" + std::to_string(points) : "-"; }
};

// The widths, 28 for the head and 12 for a cell after a space, must match those of the heading
// line in format_table, or the columns shift.
std::string row(const std::string& head, const std::vector<Cell>& cells) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%-28s", head.c_str());
  std::string line = buf;
  for (const Cell& c : cells) {
    std::snprintf(buf, sizeof buf, " %12s", c.text().c_str());
    line += buf;
  }
  return line + "\n";
}

}  // namespace

std::string format_table(const std::vector<Job>& baselines, const std::vector<Job>& plans, bool by_points) {
  std::vector<std::string> columns{"baseline"};
  if (by_points) {
    for (Point p : kTimedPoints) columns.push_back(name_of(p));
    for (Kind k : kKinds) columns.push_back(std::string("cmd ") + name_of(k));
  } else {
    for (Fault f : kFaults) columns.push_back(name_of(f));
  }
  columns.push_back("total");
  const std::size_t total = columns.size() - 1;
  std::map<Config, std::vector<Cell>> rows;
  std::vector<Cell> sums(columns.size());
  auto count = [&](const Config& c, std::size_t column, bool failure) {
    // A configuration's first job creates its row with an empty cell for each column, and later
    // jobs find that row.
    auto& cells = rows.try_emplace(c, columns.size()).first->second;
    for (std::size_t k : {column, total}) {
      cells[k].add(failure);
      sums[k].add(failure);
    }
  };
  for (const Job& b : baselines) count(b.order.config, 0, !b.outcome.failures.empty());
  for (const Job& j : plans) {
    if (j.not_reached || !j.outcome.reached) continue;
    const std::size_t timed = std::size(kTimedPoints);
    // The enum values serve as column numbers, so their order must match the arrays that made the
    // headings. By fault, Kill is 2 and lands in column 2, after baseline and term. By point, a
    // move command gives 1 + 7 + 2 = 10, which is "cmd move".
    const std::size_t column =
        1 + (!by_points                       ? static_cast<std::size_t>(j.order.fault) - 1
             : j.order.point == Point::Command ? timed + static_cast<std::size_t>(j.order.kind())
                                               : static_cast<std::size_t>(j.order.point));
    count(j.order.config, column, !j.outcome.failures.empty());
  }
  // The heading borrows row for its padded first column, then drops the newline so that the column
  // names can follow.
  std::string out = row("failed/points", {});
  out.pop_back();
  for (const std::string& c : columns) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " %12s", c.c_str());
    out += buf;
  }
  out += "\n";
  // Rows come in the order in which the baselines first name their configurations, not in the
  // map's sorted order.
  std::vector<Config> order;
  for (const Job& b : baselines)
    if (std::find(order.begin(), order.end(), b.order.config) == order.end()) order.push_back(b.order.config);
  for (const Config& c : order) out += row(c.label(), rows[c]);
  return out + row("total", sums);
}

}  // namespace sweep

// The sweep's own process: the baselines, the runs they place, each run a
// process of its own (N at a time), the line of each run as it ends, and
// the table.
#pragma once

#include "options.h"
#include "sweep_types.h"

#include <string>
#include <vector>

namespace sweep {

// One run as the coordinator keeps it.
struct Job {
  RunOrder order;
  int repeat = 0;  // 0 .. R-1
  int plan = -1;   // the planned run it repeats (-1: a baseline)
  int baseline_fill = -1;
  bool not_reached = false;  // known from the baseline, not run
  Outcome outcome;
};

int coordinator_main(const std::vector<std::string>& args);

// The table of failures/runs by configuration and by fault (or point), with
// totals; `plans` holds one finished Job per planned run (repeats merged).
std::string format_table(const std::vector<Job>& baselines, const std::vector<Job>& plans, bool by_points);

}  // namespace sweep

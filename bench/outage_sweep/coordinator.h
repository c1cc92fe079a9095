// The sweep's own process: the baselines, the runs they place, each run a
// process of its own (N at a time), the line of each run as it ends, and
// the table.
#pragma once

#include "options.h"
#include "sweep_types.h"

#include <optional>
#include <string>
#include <vector>

namespace sweep {

// One run as the coordinator keeps it.
struct Job {
  RunOrder order;
  int repeat = 0;  // 0 .. R-1
  int plan = -1;   // the planned run it repeats (-1: a baseline)
  int baseline_fill = -1;
  int baseline_first_disc = -1;
  std::vector<std::pair<int, std::int64_t>> baseline_sync_costs;  // see Outcome::sync_costs
  std::string census_command;  // a command point: the command the baseline's census has there
  bool not_reached = false;    // known from the baseline, not run
  bool moved = false;          // repeats merged: a command point whose runs met other commands
  double seconds = 0;          // how long the run took
  Outcome outcome;
};

int coordinator_main(const std::vector<std::string>& args);
int self_check_main();

// The command points of a configuration from its baselines (the road's,
// and the road's with the remount, when run).
std::vector<RunOrder> plan_commands(const Options& o, const Config& config, const Outcome& main,
                                    const Outcome* remount);
std::string census_command(const RunOrder& r, const Outcome& main, const Outcome* remount);
std::string road_key(const RunOrder& r, const Outcome& baseline);
bool smaller_buffer_kind(const Config& c, Kind k);

// The README and the counts of files of 4 MiB it gives a configuration.
std::string read_readme(const std::string& path);
std::optional<int> readme_fill(const std::string& readme, const Config& c);
std::optional<int> readme_first_disc(const std::string& readme, const Config& c);

// The table of failed/points by configuration and by fault (or point), with
// totals; `plans` holds one finished Job per point (its repeats merged).
std::string format_table(const std::vector<Job>& baselines, const std::vector<Job>& plans, bool by_points);

}  // namespace sweep

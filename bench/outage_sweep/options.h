// The sweep's command line: filters on every dimension, and how the runs
// are run (see help.txt for every option).
#pragma once

#include "sweep_types.h"

#include <cstdio>
#include <string>
#include <vector>

namespace sweep {

// Which commands of a command point's request are cut.
enum class Nths {
  Auto,    // every command where the plan covers each one (see help.txt), the sample elsewhere
  All,     // every command
  Sample,  // the first and the last of each run of one operation code
  Listed,  // the numbers of `nth` (of the move: from its LOAD, 1)
};

struct Options {
  std::vector<Medium> media{Medium::E1, Medium::E2, Medium::F2};
  std::vector<bool> packing{true, false};
  std::vector<int> slots{1, 2};
  std::vector<int> sync_every{0, 3, 5};
  std::vector<int> buffer_mb{0, 1};
  std::vector<Fault> faults{std::begin(kFaults), std::end(kFaults)};
  std::vector<Point> points{std::begin(kPoints), std::end(kPoints)};
  std::vector<Kind> kinds{std::begin(kKinds), std::end(kKinds)};
  std::vector<int> at;       // empty: the representative set
  bool all_indices = false;  // every index from 0 to kMaxAt
  Nths nths = Nths::Auto;
  std::vector<int> nth;      // Nths::Listed
  int remount_at = 2;        // the remount of the unmount and check points
  bool plan_only = false;    // --plan
  int repeat = 2;
  int jobs = 1;
  std::string keep;       // the folder failed runs are kept in
  int limit_seconds = 0;  // 0: no limit of a run's time
  std::string engine;     // the program KelDriver
  bool table_by_points = false;
  std::string readme;  // the README the counts and the Messages tables are read from
};

void print_help(std::FILE* to);
// 0: taken; 1: --help was printed; 2: refused (said on standard error).
int parse_options(const std::vector<std::string>& args, Options* o);

}  // namespace sweep

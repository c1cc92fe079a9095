// The sweep's command line: filters on every dimension, and how the runs
// are run (see print_help for every option).
#pragma once

#include "sweep_types.h"

#include <cstdio>
#include <string>
#include <vector>

namespace sweep {

struct Options {
  std::vector<Medium> media{Medium::E1, Medium::E2, Medium::F2};
  std::vector<bool> packing{true, false};
  std::vector<int> slots{1, 2};
  std::vector<Fault> faults{Fault::Term, Fault::Kill, Fault::Engine};
  std::vector<Point> points{std::begin(kPoints), std::end(kPoints)};
  std::vector<int> at;       // empty: the representative set
  bool all_indices = false;  // every index from 0 to kMaxAt
  int sync_every = 5;
  int repeat = 1;
  int jobs = 1;
  std::string keep;       // the folder failed runs are kept in
  int limit_seconds = 0;  // 0: no limit of a run's time
  std::string engine;     // the program KelDriver
  bool table_by_points = false;
};

void print_help(std::FILE* to);
// 0: taken; 1: --help was printed; 2: refused (said on standard error).
int parse_options(const std::vector<std::string>& args, Options* o);

}  // namespace sweep

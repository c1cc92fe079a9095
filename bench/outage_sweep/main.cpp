// outage_sweep: a sweep of host-service outages through the real KelDriver
// (see help.txt for the whole story). One program in three roles: the
// sweep itself, a run (--run, started by the sweep), and a run's host
// service (--serve, started by a run); --self-check checks its own parts.
#include "coordinator.h"
#include "road.h"
#include "service_process.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string role = args.empty() ? "" : args.front();
  if (role == "--serve") return sweep::serve_main({args.begin() + 1, args.end()});
  if (role == "--run") return sweep::run_main({args.begin() + 1, args.end()});
  if (role == "--self-check" && args.size() == 1) return sweep::self_check_main();
  return sweep::coordinator_main(args);
}

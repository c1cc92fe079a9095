#include "coordinator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace sweep {

namespace {

namespace fs = std::filesystem;

// What every run shares, and the processes running now (each run's process
// group, stopped whole when the sweep is stopped).
struct Context {
  Options options;
  std::string readme;  // its text
  std::string work;    // the runs' folders
  std::mutex mu;
  std::set<pid_t> live;
  bool stopping = false;  // a stop signal came: no run starts any more
  int done = 0, total = 0;
};

bool tool_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string dir = dirs.substr(at, end - at);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The folder of the runs: in the --keep folder (failed runs are then moved
// beside it), else a temporary one.
std::string make_work(const Options& o) {
  std::string base = o.keep;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp && *tmp ? tmp : "/tmp";
  }
  std::error_code ec;
  fs::create_directories(base, ec);
  std::string pattern = base + (o.keep.empty() ? "/outage-sweep-XXXXXX" : "/.work-XXXXXX");
  return ::mkdtemp(pattern.data()) ? pattern : "";
}

// Stops every run's processes at SIGINT, SIGTERM or SIGHUP, removes the
// runs' folder and ends the sweep with 128 + the signal.
void watch_stop_signals(Context* ctx, const sigset_t* stop) {
  std::thread([ctx, stop] {
    int sig = 0;
    sigwait(stop, &sig);
    // Held to the end: no run starts, and no run's folder is made, after.
    std::lock_guard<std::mutex> g(ctx->mu);
    ctx->stopping = true;
    for (pid_t p : ctx->live) ::kill(-p, SIGKILL);
    std::error_code ec;
    fs::remove_all(ctx->work, ec);
    std::fprintf(stderr, "outage_sweep: stopped by SIG%s\n", ::sigabbrev_np(sig));
    std::_Exit(128 + sig);
  }).detach();
}

std::string run_folder_name(const Job& j) {
  const RunOrder& r = j.order;
  std::string n = std::string(name_of(r.config.medium)) + (r.config.packed ? "-packed-" : "-unpacked-") +
                  std::to_string(r.config.slots) + "disc-S" + std::to_string(r.config.sync_every) +
                  (r.config.buffer_mb ? "-B" + std::to_string(r.config.buffer_mb) : "") + "-" + name_of(r.fault);
  if (r.fault != Fault::None && r.point != Point::Command)
    n += std::string("-") + name_of(r.point) + "-at" + std::to_string(r.at);
  if (r.fault != Fault::None && r.point == Point::Command)
    n += std::string("-") + name_of(r.kind()) + "-at" + std::to_string(r.at) + (r.other ? "-w" : "-n") +
         std::to_string(r.nth);
  if (r.remount_at >= 0) n += "-remount" + std::to_string(r.remount_at);
  return j.repeat > 0 ? n + "-r" + std::to_string(j.repeat + 1) : n;
}

// Reads the run's standard output to its end, or to the run's deadline
// (then its process group is killed); false when the deadline passed.
bool read_run_output(int fd, pid_t group, int limit_seconds, std::string* out) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  for (;;) {
    int wait_ms = -1;
    if (limit_seconds > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        ::kill(-group, SIGKILL);
        return false;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) return true;
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out->append(buf, static_cast<std::size_t>(n));
  }
}

// Starts one run as a process of its own, in its own process group, its
// standard output on a pipe (*out); 0 or the error of the start.
int spawn_run(Context* ctx, const Job& j, const std::string& dir, pid_t* pid, int* out) {
  std::vector<std::string> args{"/proc/self/exe", "--run"};
  for (const std::string& w : j.order.words()) args.push_back(w);
  for (const std::string& w : {std::string("--dir"), dir, std::string("--engine"), ctx->options.engine,
                               std::string("--readme"), ctx->options.readme})
    args.push_back(w);
  if (!ctx->options.keep.empty()) args.push_back("--trace");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, (dir + "/run.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;  // the sweep blocks its stop signals; a run takes them as they come
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  int rc = ECANCELED;
  {
    std::lock_guard<std::mutex> g(ctx->mu);
    if (!ctx->stopping && (rc = ::posix_spawn(pid, argv[0], &fa, &attr, argv.data(), environ)) == 0)
      ctx->live.insert(*pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  if (rc != 0)
    ::close(pipe_fds[0]);
  else
    *out = pipe_fds[0];
  return rc;
}

Outcome crashed(const std::string& why) {
  Outcome o;
  o.reached = true;
  o.failures = {"crash"};
  o.detail = "crash: " + why + "\n";
  return o;
}

// One run, to its end or its time limit: its outcome.
Outcome run_process(Context* ctx, const Job& j, const std::string& dir) {
  pid_t pid = -1;
  int out = -1;
  if (const int rc = spawn_run(ctx, j, dir, &pid, &out))
    return crashed(std::string("the run could not start: ") + std::strerror(rc));
  std::string text;
  const bool in_time = read_run_output(out, pid, ctx->options.limit_seconds, &text);
  ::close(out);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::kill(-pid, SIGKILL);  // whatever of the run is left (its service, an engine)
  {
    std::lock_guard<std::mutex> g(ctx->mu);
    ctx->live.erase(pid);
  }
  if (!in_time) return crashed("the run passed --limit-seconds " + std::to_string(ctx->options.limit_seconds));
  if (text.find("@reached") == std::string::npos)
    return crashed("the run process ended without an outcome (status " + std::to_string(status) + ")");
  return parse_outcome(text);
}

void add_failure(Outcome* o, const std::string& word, const std::string& why) {
  if (std::find(o->failures.begin(), o->failures.end(), word) == o->failures.end()) o->failures.push_back(word);
  std::vector<std::string> ordered;
  for (const char* w : kVerdicts)
    if (std::find(o->failures.begin(), o->failures.end(), w) != o->failures.end()) ordered.push_back(w);
  o->failures = ordered;
  o->detail += word + ": " + why + "\n";
}

// "short": the fill against its baseline's count (less what an engine kill
// or a cut unmount may keep taken, as the run reports it: see
// Outcome::allowance), and where nothing may be kept taken, the files on
// the first disc against the baseline's.
void judge_short(Job* j) {
  const Outcome& o = j->outcome;
  if (j->order.fault == Fault::None || !o.reached || j->baseline_fill < 0 || o.fill < 0) return;
  int bound = j->baseline_fill - o.allowance;
  std::string closed;
  if (o.first_disc_closed && j->baseline_first_disc >= 0 && o.first_disc >= 0 &&
      j->baseline_fill - (j->baseline_first_disc - o.first_disc) < bound) {
    bound = j->baseline_fill - (j->baseline_first_disc - o.first_disc);
    closed = "; the kill closed the first disc, which keeps " + std::to_string(o.first_disc) + " of the baseline's " +
             std::to_string(j->baseline_first_disc);
  }
  if (o.fill < bound)
    add_failure(&j->outcome, "short",
                "the fill reached " + std::to_string(o.fill) + " files, the bound is " + std::to_string(bound) +
                    " (baseline " + std::to_string(j->baseline_fill) +
                    (o.allowance ? ", less " + std::to_string(o.allowance) : "") + closed + ")");
  // A cut unmount's files are archived again by a new engine: its road
  // places them as neither baseline does.
  const bool own_road = j->order.point == Point::Command && j->order.request == Request::Unmount;
  if (o.allowance == 0 && !own_road && j->baseline_first_disc >= 0 && o.first_disc >= 0 &&
      o.first_disc != j->baseline_first_disc)
    add_failure(&j->outcome, "short",
                std::to_string(o.first_disc) + " files on the first disc, the baseline's " +
                    std::to_string(j->baseline_first_disc));
}

// "charged" on rewritable media: each Sync the run answered KelSync costs
// no more than the baseline's Sync sent at the same count of files (the
// first of them: a road syncs at a count once, but for a Sync sent again).
void judge_sync_costs(Job* j) {
  if (j->order.fault == Fault::None || !j->outcome.reached) return;
  for (const auto& [at, cost] : j->outcome.sync_costs) {
    const auto b = std::find_if(j->baseline_sync_costs.begin(), j->baseline_sync_costs.end(),
                                [at = at](const auto& c) { return c.first == at; });
    if (b == j->baseline_sync_costs.end() || cost <= b->second) continue;
    add_failure(&j->outcome, "charged",
                "the Sync at " + std::to_string(at) + " files cost " + std::to_string(cost) +
                    " FreeBlocks from before its first try, the baseline's " + std::to_string(b->second));
  }
}

// A baseline against the README's counts of files of 4 MiB: the fill, and
// the files on the first disc.
void judge_readme(Job* j, const std::string& readme) {
  const Outcome& o = j->outcome;
  if (j->order.remount_at >= 0 || o.fill < 0) return;
  const Config& c = j->order.config;
  if (const auto n = readme_fill(readme, c); n && *n != o.fill)
    add_failure(&j->outcome, "short",
                "the fill reached " + std::to_string(o.fill) + " files, the README's count is " + std::to_string(*n));
  if (const auto n = readme_first_disc(readme, c); n && *n != o.first_disc)
    add_failure(&j->outcome, "short",
                std::to_string(o.first_disc) + " files on the first disc, the README's count is " + std::to_string(*n));
}

// The point of a run as its line shows it: "between at 3", "move at 15 +2",
// "sync at 5 #12", with " (remount at 2)".
std::string point_text(const RunOrder& r) {
  std::string text;
  if (r.point != Point::Command) {
    text = std::string(name_of(r.point)) + (r.at < 0 ? " at -" : " at " + std::to_string(r.at));
  } else {
    text = std::string(name_of(r.kind())) + " at " + std::to_string(r.at) + (r.move_from > 0 ? " +" : " #") +
           (r.other ? "w" : "") + std::to_string(r.move_from > 0 ? r.nth - r.move_from + 1 : r.nth);
  }
  return r.remount_at >= 0 ? text + " (remount at " + std::to_string(r.remount_at) + ")" : text;
}

std::string line_of(const Job& j, int repeats) {
  char head[200];
  const bool baseline = j.order.fault == Fault::None;
  const std::string point = baseline ? (j.order.remount_at >= 0 ? "baseline, remount at " +
                                                                       std::to_string(j.order.remount_at)
                                                                 : "baseline")
                                     : point_text(j.order);
  std::snprintf(head, sizeof head, "%-26s %-6s %-24s", j.order.config.label().c_str(),
                baseline ? "" : name_of(j.order.fault), point.c_str());
  std::string line = head;
  if (repeats > 1 && !baseline) line += " #" + std::to_string(j.repeat + 1);
  if (j.not_reached || !j.outcome.reached) return line + "  not reached";
  char mid[128];
  std::snprintf(mid, sizeof mid, "  code %-12s fill %2d/%-2d  ", j.outcome.code.c_str(), j.outcome.fill,
                baseline ? j.outcome.fill : j.baseline_fill);
  line += mid;
  if (!j.outcome.cut.empty())
    line += "cut " + j.outcome.cut +
            (!j.census_command.empty() && j.census_command != j.outcome.cut ? " (baseline " + j.census_command + ")"
                                                                            : "") +
            "  ";
  if (j.outcome.failures.empty()) return line + "ok";
  std::string words;
  for (const std::string& w : j.outcome.failures) words += (words.empty() ? "" : ", ") + w;
  line += words;
  std::string said;
  for (std::size_t at = 0, n = 0; at < j.outcome.detail.size() && n < 6; ++n) {
    const std::size_t end = std::min(j.outcome.detail.find('\n', at), j.outcome.detail.size());
    std::string reason = j.outcome.detail.substr(at, end - at);
    if (reason.size() > 220) reason = reason.substr(0, 217) + "...";
    said += "\n      " + reason;
    at = end + 1;
  }
  return line + said;
}

// A failed run's folder moved into the --keep folder under its name (with
// -2, -3, ... where a kept folder holds it): where it went, "" when it
// could not be moved.
std::string keep_run(const std::string& dir, const std::string& keep, const std::string& name) {
  for (int n = 1; n <= 100; ++n) {
    const std::string to = keep + "/" + name + (n > 1 ? "-" + std::to_string(n) : "");
    std::error_code ec;
    if (fs::exists(to, ec)) continue;
    fs::rename(dir, to, ec);
    return ec ? "" : to;
  }
  return "";
}

// Runs the jobs, `jobs` at a time, each line printed as its run ends.
void run_jobs(Context* ctx, std::vector<Job>* jobs) {
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < jobs->size();) {
      Job& j = (*jobs)[i];
      const std::string dir = ctx->work + "/" + run_folder_name(j);
      std::error_code ec;
      {
        std::lock_guard<std::mutex> g(ctx->mu);
        if (ctx->stopping) return;
        fs::create_directories(dir, ec);
      }
      const auto start = std::chrono::steady_clock::now();
      j.outcome = run_process(ctx, j, dir);
      j.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      judge_short(&j);
      judge_sync_costs(&j);
      if (j.order.fault == Fault::None) judge_readme(&j, ctx->readme);
      const bool failed = !j.outcome.failures.empty();
      const std::string kept =
          failed && !ctx->options.keep.empty() ? keep_run(dir, ctx->options.keep, run_folder_name(j)) : "";
      if (kept.empty()) fs::remove_all(dir, ec);
      std::lock_guard<std::mutex> g(ctx->mu);
      std::printf("[%4d/%-4d] %s%s\n", ++ctx->done, ctx->total, line_of(j, ctx->options.repeat).c_str(),
                  kept.empty() ? "" : ("\n      kept in " + kept).c_str());
      std::fflush(stdout);
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < std::min<int>(ctx->options.jobs, static_cast<int>(jobs->size())); ++k)
    threads.emplace_back(worker);
  for (auto& t : threads) t.join();
}

}  // namespace

std::vector<int> plan_indices(const Options& o, Point p, const Outcome& b);
bool reached_by_baseline(Point p, int at, const Outcome& b);
std::vector<Job> merge_repeats(const std::vector<Job>& runs, std::size_t plans, int repeats);

namespace {

// The tools a sweep needs; 0, or 2 with what is missing said.
int check_tools(const Options& o) {
  if (!tool_on_path("udfinfo")) {
    std::fprintf(stderr,
                 "outage_sweep: udfinfo is missing (Debian package udftools): the slot images cannot be "
                 "judged, so the sweep does not run\n");
    return 2;
  }
  if (::access(o.engine.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "outage_sweep: the engine %s cannot be run: %s\n", o.engine.c_str(), std::strerror(errno));
    return 2;
  }
  return 0;
}

bool wanted(const std::vector<Kind>& kinds, Kind k) { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); }

bool command_points(const Options& o) {
  return std::find(o.points.begin(), o.points.end(), Point::Command) != o.points.end();
}

// The baselines: the road of each configuration, and where the unmount or
// the check is cut, the road with the remount.
std::vector<Job> baseline_jobs(const Options& o) {
  const bool remount = command_points(o) && (wanted(o.kinds, Kind::Unmount) || wanted(o.kinds, Kind::Check));
  std::vector<Job> out;
  for (Medium m : o.media)
    for (bool packed : o.packing)
      for (int slots : o.slots)
        for (int every : o.sync_every)
          for (int buffer : o.buffer_mb) {
            Job j;
            j.order.config = Config{m, packed, slots, every, buffer};
            j.order.fault = Fault::None;
            out.push_back(j);
            if (!remount || !smaller_buffer_kind(j.order.config, Kind::Unmount)) continue;
            j.order.remount_at = o.remount_at;
            out.push_back(j);
          }
  return out;
}

// One planned run (*plans) and its repeats (*runs), from its baseline.
void add_plan(const Options& o, const RunOrder& order, const Job& b, bool not_reached, const std::string& census,
              std::vector<Job>* plans, std::vector<Job>* runs) {
  Job j;
  j.order = order;
  j.census_command = census;
  j.baseline_fill = b.outcome.fill;
  j.baseline_first_disc = b.outcome.first_disc;
  j.baseline_sync_costs = b.outcome.sync_costs;
  j.not_reached = not_reached;
  j.plan = static_cast<int>(plans->size());
  plans->push_back(j);
  for (int r = 0; r < o.repeat && !j.not_reached; ++r) {
    j.repeat = r;
    runs->push_back(j);
  }
}

// The faults of the options that a family of points takes.
template <std::size_t N>
std::vector<Fault> faults_of(const Options& o, const Fault (&family)[N]) {
  std::vector<Fault> out;
  for (Fault f : o.faults)
    if (std::find(std::begin(family), std::end(family), f) != std::end(family)) out.push_back(f);
  return out;
}

// The timed points of a configuration, with the writer's default buffer
// only (a file larger than a buffer of 1 MiB is the command points'
// Archive): term, kill and engine.
void plan_timed(const Options& o, const Job& b, std::vector<Job>* plans, std::vector<Job>* runs) {
  if (b.order.config.buffer_mb) return;
  for (Fault f : faults_of(o, kTimedFaults))
    for (Point p : o.points)
      for (int at : p == Point::Command ? std::vector<int>{} : plan_indices(o, p, b.outcome))
        add_plan(o, RunOrder{b.order.config, f, p, at}, b, !reached_by_baseline(p, at, b.outcome), "", plans, runs);
}

// The command points of a configuration, but those whose road another
// configuration's point already takes (*roads): drop, term and kill.
void plan_commands_of(const Options& o, const Job& b, const Job* remount, std::set<std::string>* roads,
                      std::vector<Job>* plans, std::vector<Job>* runs) {
  const Outcome* r = remount ? &remount->outcome : nullptr;
  for (const RunOrder& point : plan_commands(o, b.order.config, b.outcome, r)) {
    const Job& base = point.remount_at >= 0 && remount ? *remount : b;
    if (!roads->insert(road_key(point, base.outcome)).second) continue;
    for (Fault f : faults_of(o, kCommandFaults)) {
      RunOrder order = point;
      order.fault = f;
      add_plan(o, order, base, false, census_command(order, b.outcome, r), plans, runs);
    }
  }
}

// The planned runs of every configuration (*plans, one each) and the runs
// to run (*runs, each repeat); those the baseline never comes to are
// planned and not run.
void plan_runs(const Options& o, const std::vector<Job>& baselines, std::vector<Job>* plans, std::vector<Job>* runs) {
  std::set<std::string> roads;
  for (std::size_t i = 0; i < baselines.size(); ++i) {
    const Job& b = baselines[i];
    if (b.order.remount_at >= 0) continue;
    const bool remounted = i + 1 < baselines.size() && baselines[i + 1].order.remount_at >= 0;
    plan_timed(o, b, plans, runs);
    if (command_points(o)) plan_commands_of(o, b, remounted ? &baselines[i + 1] : nullptr, &roads, plans, runs);
  }
}

bool failed(const Job& j) { return !j.not_reached && j.outcome.reached && !j.outcome.failures.empty(); }

// --plan: the runs each configuration's points take (the repeats counted),
// and the time they would take at --jobs, reckoned from the baselines'.
void print_plan(const Options& o, const std::vector<Job>& baselines, const std::vector<Job>& runs) {
  std::map<Config, double> seconds;
  for (const Job& b : baselines)
    if (b.order.remount_at < 0) seconds[b.order.config] = b.seconds;
  std::vector<std::string> columns{"timed"};
  for (Kind k : kKinds) columns.push_back(name_of(k));
  std::map<Config, std::vector<int>> rows;
  std::vector<int> sums(columns.size() + 1);
  double total = 0;
  for (const Job& j : runs) {
    const std::size_t c = j.order.point == Point::Command ? 1 + static_cast<std::size_t>(j.order.kind()) : 0;
    auto& row = rows.try_emplace(j.order.config, columns.size() + 1).first->second;
    for (std::size_t k : {c, columns.size()}) ++row[k], ++sums[k];
    // A fault's run takes about half as long again as its baseline (the
    // service started again, the request retried, a new engine).
    total += seconds[j.order.config] * (j.order.fault == Fault::None ? 1.0 : 1.5);
  }
  std::printf("\n%-28s", "runs planned");
  for (const std::string& c : columns) std::printf(" %8s", c.c_str());
  std::printf(" %8s\n", "total");
  for (const auto& [config, row] : rows) {
    std::printf("%-28s", config.label().c_str());
    for (int n : row) std::printf(" %8d", n);
    std::printf("\n");
  }
  std::printf("%-28s", "total");
  for (int n : sums) std::printf(" %8d", n);
  const double hours = total / std::max(1, o.jobs) / 3600;
  std::printf("\nabout %.1f hours at --jobs %d, reckoned from the baselines' times (%zu runs)\n", hours, o.jobs,
              runs.size());
}

// The repeats merged into their planned runs, the runs whose repeats
// differ told, and the table: whether any run failed.
bool report(const Options& o, const std::vector<Job>& baselines, std::vector<Job> plans, const std::vector<Job>& runs) {
  int moved = 0, unreached = 0;
  for (const Job& j : merge_repeats(runs, plans.size(), o.repeat)) {
    plans[static_cast<std::size_t>(j.plan)] = j;
    moved += j.moved ? 1 : 0;
    unreached += j.outcome.reached ? 0 : 1;
    const auto& f = j.outcome.failures;
    if (std::find(f.begin(), f.end(), "differs between runs") != f.end())
      std::printf("           %s\n", line_of(j, 1).c_str());
  }
  if (moved || unreached)
    std::printf("\n%d command points met another command in each run, or came in one run only (not compared); "
                "%d points came in no run (counted neither way)\n",
                moved, unreached);
  std::printf("\n%s", format_table(baselines, plans, o.table_by_points).c_str());
  return std::any_of(baselines.begin(), baselines.end(), failed) || std::any_of(plans.begin(), plans.end(), failed);
}

}  // namespace

int coordinator_main(const std::vector<std::string>& args) {
  Context ctx;
  if (const int rc = parse_options(args, &ctx.options)) return rc == 1 ? 0 : rc;
  const Options& o = ctx.options;
  if (const int rc = check_tools(o)) return rc;
  if ((ctx.readme = read_readme(o.readme)).empty()) {
    std::fprintf(stderr, "outage_sweep: the README %s cannot be read: its counts cannot be judged\n",
                 o.readme.c_str());
    return 2;
  }
  if ((ctx.work = make_work(o)).empty()) {
    std::fprintf(stderr, "outage_sweep: cannot make the runs' folder: %s\n", std::strerror(errno));
    return 2;
  }
  static sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, s);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  watch_stop_signals(&ctx, &stop);

  std::vector<Job> baselines = baseline_jobs(o);
  ctx.total = static_cast<int>(baselines.size());
  std::printf("baselines: %zu configurations, %d at a time (runs in %s)\n", baselines.size(), o.jobs, ctx.work.c_str());
  run_jobs(&ctx, &baselines);
  std::vector<Job> plans, runs;
  plan_runs(o, baselines, &plans, &runs);
  const auto unreached = std::count_if(plans.begin(), plans.end(), [](const Job& j) { return j.not_reached; });
  for (const Job& j : plans)
    if (j.not_reached) std::printf("           %s (the baseline never comes there)\n", line_of(j, 1).c_str());
  if (o.plan_only) {
    print_plan(o, baselines, runs);
    std::error_code ec;
    fs::remove_all(ctx.work, ec);
    return std::any_of(baselines.begin(), baselines.end(), failed) ? 1 : 0;
  }
  ctx.done = 0;
  ctx.total = static_cast<int>(runs.size());
  std::printf("points: %zu planned, %td not reached, each run %d times: %zu runs, %d at a time\n", plans.size(),
              unreached, o.repeat, runs.size(), o.jobs);
  std::fflush(stdout);
  run_jobs(&ctx, &runs);
  const bool any = report(o, baselines, plans, runs);
  std::error_code ec;
  fs::remove_all(ctx.work, ec);
  return any ? 1 : 0;
}

}  // namespace sweep

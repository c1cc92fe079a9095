// scripts/demo against the build under test: interrupted runs leave no
// process and no work directory behind, and a whole session ends with every
// file identical.
#include "support/threads.h"
#include "demo_in_process.h"
#include "demo_session.h"
#include "sim/harness.h"

#if defined(KEL_DUMP_TOOL)
#include "dump_files.h"
#endif

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using e2e::InProcessSession;

// A folder of its own under /tmp, removed with all it holds.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Fills a folder with 400 small files (f1000.txt ...): archiving them takes
// long enough that an interrupt after the first lands inside the step.
void write_many_files(const std::string& folder) {
  for (int i = 0; i < 400; ++i) std::ofstream(folder + "/f" + std::to_string(1000 + i) + ".txt") << i;
}

// One run of the script, its output read as it comes. Every process of the
// run carries a mark of its own in its environment (inherited from the
// script), which /proc shows.
class DemoRun {
 public:
  // `environment`: variables set for the run ("NAME=value"); KEL_REGISTRY
  // is never inherited. With `error_file`, the script's standard error goes
  // there instead of into the output. With `start_in`, the script starts in
  // that folder (else in this process's own).
  explicit DemoRun(const std::vector<std::string>& extra, const std::string& build_dir = KEL_BINARY_DIR,
                   const std::vector<std::string>& environment = {}, const std::string& error_file = "",
                   const std::string& start_in = "") {
    if (tmp_.path().empty()) return;
    mark_ = "KEL_DEMO_TEST_MARK=" + tmp_.path();
    std::vector<std::string> args{"/bin/bash", std::string(KEL_SOURCE_DIR) + "/scripts/demo", "--no-build",
                                  "--build-dir", build_dir};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env{mark_, "TMPDIR=" + tmp_.path()};
    env.insert(env.end(), environment.begin(), environment.end());
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "TMPDIR=", 7) != 0 && std::strncmp(*e, "KEL_PIPE_DIR=", 13) != 0 &&
          std::strncmp(*e, "KEL_REGISTRY=", 13) != 0)
        env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (error_file.empty())
      posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    else
      posix_spawn_file_actions_addopen(&fa, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!start_in.empty()) posix_spawn_file_actions_addchdir_np(&fa, start_in.c_str());
    // The script's own SIGINT must not be ignored (a background test
    // runner may ignore it).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    out_ = out[0];
  }
  ~DemoRun() {
    if (pid_ > 0 && status_ == -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    for (pid_t p : marked()) ::kill(p, SIGKILL);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // What the run wrote so far, without the steps' progress lines.
  std::string output() const { return e2e::without_progress(output_); }

  // Reads until a line starts with `prefix` (true) or the output ends or the
  // deadline passes (false).
  bool wait_for_line(const std::string& prefix) {
    for (;;) {
      if (output_.rfind(prefix, 0) == 0 || output_.find("\n" + prefix) != std::string::npos) {
        const std::size_t at = output_.rfind(prefix, 0) == 0 ? 0 : output_.find("\n" + prefix) + 1;
        if (output_.find('\n', at) != std::string::npos) return true;
      }
      if (!read_some()) return false;
    }
  }
  // Reaps the script, then takes the output that is there: its exit
  // status (128 + signal when one ended it). What the run left is judged
  // the moment the script has ended, not once its output closes (a process
  // left running would hold it open).
  int finish() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    while (read_some(0)) {
    }
    return status_;
  }
  // Reads until the output ends.
  void drain() {
    while (read_some()) {
    }
  }
  // Processes other than this one whose environment carries the run's mark.
  std::vector<pid_t> marked() const {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t p = std::stoi(name);
      if (p == ::getpid()) continue;
      std::ifstream in(e.path() / "environ", std::ios::binary);
      const std::string env(std::istreambuf_iterator<char>(in), {});
      if (env.find(std::string(1, '\0') + mark_ + '\0') != std::string::npos || env.rfind(mark_ + '\0', 0) == 0)
        found.push_back(p);
    }
    return found;
  }
  // What the run left in its temporary folder.
  std::vector<std::string> left_in_tmp() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.path())) names.push_back(e.path().filename());
    return names;
  }

 private:
  // Waits up to wait_ms (a deadline a healthy run never reaches) for output.
  bool read_some(int wait_ms = 240000) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  TempFolder tmp_{"kel-demo-test"};
  std::string mark_, output_;
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
};

void expect_nothing_left(const DemoRun& run) {
  EXPECT_TRUE(run.marked().empty()) << "processes of the run still there: " << run.marked().size() << "\n"
                                    << run.output();
  EXPECT_TRUE(run.left_in_tmp().empty()) << "left behind: " << run.left_in_tmp().front() << "\n" << run.output();
}

// A build folder for the demo with the build's service and demo program and,
// as its engine, a program that takes the requests and never answers: a
// demo run on it stays in its first step until it is stopped. Another
// engine program may be given (a shell script's text).
class HeldEngineBuild {
 public:
  explicit HeldEngineBuild(const std::string& engine = "#!/bin/sh\nexec cat >/dev/null\n") {
    if (dir_.path().empty()) return;
    const fs::path dir = dir_.path();
    std::error_code ec;
    for (const char* program : {"kelsim-host", "kel-demo"}) {
      const fs::path from = fs::path(KEL_BINARY_DIR) / "sim" / program;
      fs::create_hard_link(from, dir / program, ec);
      if (ec && !fs::copy_file(from, dir / program, ec)) return;
    }
    std::ofstream(dir / "KelDriver") << engine;
    fs::permissions(dir / "KelDriver", fs::perms::owner_all, ec);
    ready_ = !ec;
  }
  bool ready() const { return ready_; }
  const std::string& directory() const { return dir_.path(); }

 private:
  TempFolder dir_{"kel-demo-build"};
  bool ready_ = false;
};

// SIGINT once the service has said its pipe is served and the demo is held
// in its first step (its engine never answers, so the run cannot end first):
// the script stops the service and the rest, and removes the work directory.
TEST(Demo, AnInterruptAfterTheServiceIsReadyLeavesNothing) {
  HeldEngineBuild build;
  ASSERT_TRUE(build.ready()) << "no build folder with a held engine";
  DemoRun run({}, build.directory());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for_line("service: ")) << run.output();
  ASSERT_TRUE(run.wait_for_line("[1] ")) << run.output();
  // The service is running now: the check below would see it if it stayed.
  ASSERT_FALSE(run.marked().empty()) << run.output();
  ASSERT_FALSE(run.left_in_tmp().empty()) << "no work directory made";
  ::kill(run.pid(), SIGINT);
  EXPECT_EQ(run.finish(), 130) << run.output();
  EXPECT_NE(run.output().find("interrupted"), std::string::npos) << run.output();
  expect_nothing_left(run);
}

// SIGINT while step 1 waits on a service that takes the connection and
// never answers (so the step is surely underway): the demo program and the
// engine it started stop.
// A listening socket in a folder of its own that takes connections and
// never answers; removed with the folder.
class SilentService {
 public:
  SilentService() {
    if (dir_.path().empty()) return;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir_.path() + "/QuorvelAPIPipe";
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
  }
  ~SilentService() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return listening_; }
  const std::string& directory() const { return dir_.path(); }

 private:
  TempFolder dir_{"kel-demo-pipe"};
  int fd_ = -1;
  bool listening_ = false;
};

TEST(Demo, AnInterruptDuringAStepLeavesNothing) {
  SilentService silent;
  ASSERT_TRUE(silent.listening()) << std::strerror(errno);
  DemoRun run({"--pipe-dir", silent.directory(), "--cookie", "1A2B"});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for_line("[1] ")) << run.output();
  ::kill(run.pid(), SIGINT);
  EXPECT_EQ(run.finish(), 130) << run.output();
  expect_nothing_left(run);
}

// SIGINT while step 2 archives: once the first file of a folder of many is
// archived, so that the step is surely underway and far from its end.
TEST(Demo, AnInterruptDuringTheArchiveStepLeavesNothing) {
  TempFolder many("kel-demo-folder");
  ASSERT_FALSE(many.path().empty());
  const std::string& folder = many.path();
  write_many_files(folder);
  {
    DemoRun run({"--folder", folder});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for_line("    /demo/f1000.txt")) << run.output();
    ::kill(run.pid(), SIGINT);
    EXPECT_EQ(run.finish(), 130) << run.output();
    EXPECT_EQ(run.output().find("[3] "), std::string::npos) << run.output();
    expect_nothing_left(run);
  }
}

// A process of the run by its name (its /proc comm); -1 when there is none.
pid_t process_named(const DemoRun& run, const std::string& name) {
  for (pid_t p : run.marked()) {
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string got;
    if (std::getline(comm, got) && got == name) return p;
  }
  return -1;
}

// An engine of the demo that dies of a signal while it archives: the
// output names the signal and the dump, the run ends with 4 and keeps its
// work directory, where the dump is; no dump lands outside the run (the
// root, the working directory, the program's folder, the user's default
// folder), and no process of the run is left. SIGKILL leaves no dump;
// SIGABRT leaves one where the dump tool may trace the engine.
TEST(Demo, AnEngineThatDiesIsNamedAndItsWorkDirectoryKept) {
  TempFolder many("kel-demo-folder");
  ASSERT_FALSE(many.path().empty());
  const std::string& folder = many.path();
  write_many_files(folder);
  struct Case {
    int signal;
    const char* named;
    bool dump;
  };
  std::vector<Case> cases{{SIGKILL, "died of signal 9 (SIGKILL, Killed); it left no dump in ", false}};
#if defined(KEL_DUMP_TOOL)
  if (kel_e2e::dumps_permitted(KEL_DUMP_TOOL, folder))
    cases.push_back({SIGABRT, "died of signal 6 (SIGABRT, Aborted); its dump: ", true});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    DemoRun run({"--folder", folder});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for_line("    /demo/f1000.txt")) << run.output();
    const pid_t engine = process_named(run, "KelDriver");
    ASSERT_GT(engine, 0) << "no engine among the run's processes";
    ASSERT_EQ(::kill(engine, c.signal), 0);
    EXPECT_EQ(run.finish(), 4) << run.output();
    const std::string& out = run.output();
    EXPECT_NE(out.find("step 2 failed: Archive of /demo/f"), std::string::npos) << out;
    EXPECT_NE(out.find("the engine (process " + std::to_string(engine) + ") " + c.named), std::string::npos) << out;
    const std::size_t kept_at = out.find("work directory kept: ");
    ASSERT_NE(kept_at, std::string::npos) << out;
    const std::string kept = out.substr(kept_at + 21, out.find('\n', kept_at) - kept_at - 21);
    EXPECT_EQ(run.left_in_tmp(), std::vector<std::string>{fs::path(kept).filename().string()}) << out;
    EXPECT_TRUE(run.marked().empty()) << "processes of the run still there\n" << out;
    if (c.dump) {
      const std::size_t at = out.find("its dump: ");
      ASSERT_NE(at, std::string::npos) << out;
      const std::string dump = out.substr(at + 10, out.find('\n', at) - at - 10);
      EXPECT_EQ(dump.rfind(kept + "/", 0), 0u) << dump << " is not in the kept work directory " << kept;
      EXPECT_TRUE(fs::exists(dump)) << dump;
#if defined(KEL_DUMP_TOOL)
      for (const auto& place : kel_e2e::places_outside_the_run(KEL_DRIVER_PROGRAM))
        EXPECT_TRUE(kel_e2e::dumps_of_process(place, engine).empty()) << place;
#endif
    }
  }
}

// A cartridge of `slots` discs of 0x88000 blocks: about 39 MiB of room
// for files on each.
kelsim::HarnessOptions small_discs(std::uint8_t slots) {
  kelsim::HarnessOptions ho;
  ho.cartridge.slots = slots;
  ho.cartridge.disc_blocks = 0x88000;
  return ho;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Every heading of a failure's text ("  ...:") has lines under it.
void expect_no_empty_heading(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(out.substr(at, end - at));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.size() < 4 || l.compare(0, 2, "  ") != 0 || l[2] == ' ' || l.back() != ':') continue;
    EXPECT_TRUE(i + 1 < lines.size() && lines[i + 1].compare(0, 4, "    ") == 0)
        << "nothing under \"" << l << "\"\n" << out;
  }
}

// The session in this process against a simulated drive whose reads fail
// over one file's extents, as UpdateArchiveInfo reports them after step 3's
// Sync: the output names the Restore step and the HRESULT with its Win32
// code, and the exit status is not 0.
TEST(Demo, AReadFaultDuringRestoreIsToldPlainly) {
  InProcessSession session;
  kelsim::SimHarness& sim = session.sim();
  const std::string& out = session.out;
  const std::string file = "/demo/random.bin";  // the sample's file of a few MiB
  std::vector<int> faults;
  std::string extents;
  session.o.after_step = [&](int step, keldemo::Session& s) {
    if (step != 3) return;
    const auto answers = s.request("UpdateArchiveInfo", {{"Name", kelsim::escape_name(file)}});
    const kelsim::EngineElement& a = answers.back();
    ASSERT_EQ(a.name, "KelArchive") << a.raw;
    const unsigned n = static_cast<unsigned>(std::strtoul(a.attribute("SpaceEntries.Count").c_str(), nullptr, 10));
    ASSERT_GT(n, 0u) << a.raw;
    extents = a.raw;
    for (unsigned i = 0; i < n; ++i) {
      const std::string at = "SpaceEntries." + std::to_string(i) + ".";
      const auto first = std::strtoul(a.attribute(at + "BlockNumber").c_str(), nullptr, 10);
      const auto count = std::strtoul(a.attribute(at + "NumberOfBlocks").c_str(), nullptr, 10);
      ASSERT_GT(count, 0u) << a.raw;
      kelsim::FaultRule r = kelsim::read_error(static_cast<std::uint32_t>(first),
                                               static_cast<std::uint32_t>(first + count - 1));
      faults.push_back(sim.drive().add_fault(r));
    }
  };
  const int status = session.run();
  EXPECT_NE(status, 0) << out;
  ASSERT_FALSE(faults.empty()) << out;
  int fired = 0;
  for (int id : faults) fired += sim.drive().fault_fired(id);
  EXPECT_GT(fired, 0) << "the read fault over " << extents << " never fired\n" << out;
  EXPECT_NE(out.find("step 5 failed: Restore of " + file + ": HRESULT 0x8007"), std::string::npos) << out;
  EXPECT_NE(out.find("(Win32 code "), std::string::npos) << out;
  EXPECT_EQ(out.find("[6]"), std::string::npos) << out;
  // The code's meaning in words, and the engine's messages of the Restore
  // (its read errors) once, under one heading that has them.
  const std::size_t code = out.find("(Win32 code ");
  ASSERT_NE(code, std::string::npos) << out;
  const std::size_t colon = out.find(": ", code);
  EXPECT_LT(colon, out.find(')', code)) << "no meaning after the code\n" << out;
  expect_no_empty_heading(out);
  EXPECT_EQ(count_of(out, "the engine's Error messages of the request:"), 1u) << out;
}

// The lines of `text` from the one that starts with `first` on.
std::vector<std::string> lines_from(const std::string& text, const std::string& first) {
  std::vector<std::string> lines;
  std::istringstream in(text.substr(std::min(text.find(first), text.size())));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Packed writing off, every write fails once step 2 is done: step 3's Sync
// fails on the metadata's writes, and the engine's routine Warnings
// (privileged mode, the flush policy) follow the Errors that tell why. The
// failure shows the request's Error messages first, the drive's failed
// WRITE(10) named among them, each text once, then its last Warnings.
TEST(Demo, AFailedStepShowsTheRequestsErrorMessagesFirst) {
  InProcessSession session;
  session.o.start_engine = [&](const kelsim::EngineProcessOptions& eo) {
    kelsim::EngineProcessOptions o = eo;
    o.registry_dwords.push_back({"Packed Write Mode", 0});
    return std::make_unique<kelsim::EngineProcess>(session.sim(), o);
  };
  session.o.after_step = [&](int step, keldemo::Session&) {
    if (step == 2) session.sim().drive().add_fault(kelsim::write_error(0, 0xFFFFFFFFu));
  };
  EXPECT_EQ(session.run(), 1) << session.out;
  const std::vector<std::string> lines = lines_from(session.out, "step 3 failed: Sync: HRESULT 0x8007045D");
  ASSERT_GE(lines.size(), 3u) << session.out;
  EXPECT_EQ(lines[1], "  the engine's Error messages of the request:") << session.out;
  std::size_t i = 2;
  for (; i < lines.size() && (lines[i].rfind("    Error: ", 0) == 0 || lines[i].rfind("    ... and ", 0) == 0); ++i) {
  }
  const std::vector<std::string> errors(lines.begin() + 2, lines.begin() + static_cast<std::ptrdiff_t>(i));
  auto has = [&](const std::string& what) {
    return std::any_of(errors.begin(), errors.end(),
                       [&](const std::string& l) { return l.find(what) != std::string::npos; });
  };
  EXPECT_TRUE(has("the drive failed opcode 2A at block "))
      << "the cause is not among the Error messages\n" << session.out;
  ASSERT_LT(i, lines.size()) << session.out;
  EXPECT_EQ(lines[i], "  its last Warning messages:") << session.out;
  EXPECT_LE(count_of(session.out, "    Warning: "), 3u) << session.out;
  expect_no_empty_heading(session.out);
}

// Listings set aside a parity entry only where its own file is listed beside
// it; any other parity entry stays and shows as a difference.
TEST(Demo, ListingsSetAsideOnlyParityEntriesBesideTheirOwnFile) {
  const std::string e1 = "#*ECC_Parity_V100_N=2064_K=2048", f2 = "#*ECC_Parity_V100_N=516_K=512";
  struct Case {
    const char* what;
    keldemo::FolderNames names;
    std::set<std::string> aside;
  };
  const std::vector<Case> cases{
      {"no parity entries", {{"a", false}, {"b", true}}, {}},
      {"beside its file", {{"a", false}, {"a" + e1, false}}, {"a" + e1}},
      {"the F2h form beside its file", {{"a.txt", false}, {"a.txt" + f2, false}}, {"a.txt" + f2}},
      {"an orphan (its file not listed)", {{"b", false}, {"a" + e1, false}}, {}},
      {"beside a folder of that name", {{"a", true}, {"a" + e1, false}}, {}},
      {"listed as a folder itself", {{"a", false}, {"a" + e1, true}}, {}},
      {"no name before the mark", {{"", false}, {e1, false}}, {}},
      {"a suffix not of the parity form", {{"a", false}, {"a#*ECC_Parity_x", false}, {"a" + e1 + "z", false}}, {}},
      {"the file's own name holds the mark",
       {{"a" + e1, false}, {"a" + e1 + e1, false}},
       {"a" + e1 + e1}},
      {"only the one with its file, among others",
       {{"a", false}, {"a" + e1, false}, {"b" + e1, false}, {"c", true}, {"c" + e1, false}},
       {"a" + e1}},
  };
  for (const auto& c : cases) EXPECT_EQ(keldemo::own_parity_entries(c.names), c.aside) << c.what;
}

// Names line up by the columns a terminal gives them, not by their bytes.
TEST(Demo, NamesArePaddedByDisplayColumns) {
  struct Case {
    const char* what;
    std::string name;
    std::size_t columns;
  };
  const std::vector<Case> cases{
      {"ASCII", "README.md", 9},
      {"two-byte and three-byte characters", "Gr\xC3\xBC\xC3\x9F" "e & caf\xC3\xA9 \xE2\x9C\x93.txt", 18},
      {"wide characters", "\xE8\xB3\x87\xE6\x96\x99.txt", 8},
      {"a combining accent", "e\xCC\x81t\xC3\xA9", 3},
      {"an emoji of four bytes", "\xF0\x9F\x93\x81 box", 6},
      {"a byte that is not UTF-8", "a\xFF" "b", 3},
      {"a sequence cut short", "a\xE2\x9C", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keldemo::display_columns(c.name), c.columns) << c.what;
    EXPECT_EQ(keldemo::pad_to_columns(c.name, 20), c.name + std::string(20 - c.columns, ' ')) << c.what;
    EXPECT_EQ(keldemo::pad_to_columns(c.name, 2), c.name) << c.what << ": wider already";
  }
}

// Names as the demo prints them: one line each whatever they hold, every
// escape read one way; and where a name stops being UTF-8 (the volume
// would store another name for it).
TEST(Demo, NamesArePrintedOneLineEachAndKnownWhenNotUtf8) {
  struct Case {
    const char* what;
    std::string name, shown;
    std::size_t not_utf8;  // npos: valid
  };
  const std::size_t valid = std::string::npos;
  const Case cases[] = {
      {"plain", "a b.txt", "a b.txt", valid},
      {"a newline and a carriage return", "new\nline\r.txt", "new\\nline\\r.txt", valid},
      {"a tab, an escape and DEL", "a\tb\x1B[0m\x7F", "a\\tb\\x1B[0m\\x7F", valid},
      {"a backslash", "back\\slash", "back\\\\slash", valid},
      {"a C1 control (NEL)", "a\xC2\x85" "b", "a\\u0085b", valid},
      {"accents and U+FFFD", "caf\xC3\xA9 \xEF\xBF\xBD", "caf\xC3\xA9 \xEF\xBF\xBD", valid},
      {"0xFE", "x\xFE.txt", "x\\xFE.txt", 1},
      {"0xFF", "x\xFF.txt", "x\\xFF.txt", 1},
      {"a sequence cut short", "ab\xE2\x9C", "ab\\xE2\\x9C", 2},
      {"an overlong slash", "a\xC0\xAF", "a\\xC0\\xAF", 1},
      {"a surrogate", "\xED\xA0\x80z", "\\xED\\xA0\\x80z", 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", 0},
      {"U+10FFFF itself", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", valid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keldemo::printable_name(c.name), c.shown) << c.what;
    EXPECT_EQ(keldemo::not_utf8_at(c.name), c.not_utf8) << c.what;
  }
}

// On the write-once cartridge of the default run and on a rewritable one.
TEST(Demo, AWholeSessionRestoresEveryFileIdentical) {
  const std::pair<std::vector<std::string>, const char*> runs[] = {{{}, "medium type E1h"},
                                                                   {{"--rewritable"}, "medium type E2h"}};
  for (const auto& [options, medium] : runs) {
    SCOPED_TRACE(medium);
    DemoRun run(options);
    ASSERT_TRUE(run.started());
    run.drain();
    EXPECT_EQ(run.finish(), 0) << run.output();
    const std::string& out = run.output();
    EXPECT_NE(out.find(medium), std::string::npos) << out;
    std::size_t identical = 0;
    for (std::size_t at = 0; (at = out.find(" identical\n", at)) != std::string::npos; ++at) ++identical;
    // Five files of the sample folder at step 5, one at step 9.
    EXPECT_EQ(identical, 6u) << out;
    EXPECT_EQ(out.find("differs"), std::string::npos) << out;
    EXPECT_NE(out.find("accepted by udfinfo"), std::string::npos) << out;
    // Five files of the sample and three of the second batch, /demo and
    // /demo/notes; besides them the root and the engine's folder and file.
    EXPECT_NE(out.find("\n      udfinfo counts the 8 files and 2 folders archived, the root folder, and the "
                       "engine's own folder /$QuorvelData with its 1 file\n"),
              std::string::npos)
        << out;
    // The sample's name outside ASCII (18 columns, 23 bytes; a file of 15
    // bytes) lines up with the others in the listing and in the comparison.
    const std::string name = "Gr\xC3\xBC\xC3\x9F" "e & caf\xC3\xA9 \xE2\x9C\x93.txt";
    EXPECT_NE(out.find("\n      " + name + std::string(40 - 18, ' ') + " " + std::string(10, ' ') + "15 "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n    /demo/" + name + std::string(40 - 24, ' ') + " identical\n"), std::string::npos) << out;
    expect_nothing_left(run);
  }
}

// A healthy session, its engines tracing every message of level 5 and
// below to a file: what is expected on the way (a blank disc found
// unformatted, a new cache file found empty, the VFAM channel no agent
// opens) is a notice ("Trace"), no error; no message carries the build
// machine's path of a source file, the interface's name theirs from the
// project's root.
TEST(Demo, AHealthySessionTellsItsExpectedStepsAsNotices) {
  InProcessSession session;
  const std::string traces = session.sim().directory() + "/traces";
  fs::create_directories(traces);
  session.o.start_engine = [&](const kelsim::EngineProcessOptions& eo) {
    kelsim::EngineProcessOptions e = eo;
    e.registry_dwords.push_back({"Debug File Trace Level", 6});
    e.registry_strings.push_back({"Debug File Directory Path", traces});
    return std::make_unique<kelsim::EngineProcess>(session.sim(), e);
  };
  ASSERT_EQ(session.run(), 0) << session.out;
  std::vector<std::string> lines;
  for (const auto& f : fs::directory_iterator(traces)) {
    std::ifstream in(f.path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  auto any = [&](const std::string& level, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(level) != std::string::npos && l.find(text) != std::string::npos;
    });
  };
  for (const char* text : {"Medium Type is WO, unformat media", "Read disc information failed. Or unformat media",
                           "fs cache read error. end of file.", "[mdcudfsr_vfam_cache_read:"}) {
    EXPECT_FALSE(any("{ERR_}", text)) << text;
    EXPECT_TRUE(any("{NOTI}", text)) << text;
  }
  EXPECT_FALSE(any("", std::string(KEL_SOURCE_DIR) + "/")) << "an absolute source path";
  EXPECT_TRUE(any("{ERR_}", "****[interface/src/")) << "no source path from the project's root";
}

// A folder as a user's may hold it: names that differ only in case (two
// files, two folders), links to files in it and out of it, a dangling link,
// a link to a folder, a FIFO, a socket, a name with a backslash, a name
// with a newline, two names that are not UTF-8 (0xFE, 0xFF) and one that
// is (U+FFFD, which the volume would store for either of them).
class UsersFolder {
 public:
  UsersFolder() {
    if (dir_.path().empty() || outside_.path().empty()) return;
    const fs::path d = dir_.path();
    for (const char* sub : {"html", "Doc", "doc", "sub"}) fs::create_directories(d / sub);
    const std::pair<const char*, const char*> files[] = {
        {"README", "the readme\n"},           {"html/Index.html", "upper case\n"},
        {"html/index.html", "lower case\n"},  {"html/FAQ.html", "FAQ upper\n"},
        {"html/faq.html", "faq lower\n"},     {"Doc/a.txt", "in Doc\n"},
        {"doc/b.txt", "in doc\n"},            {"back\\slash.txt", "a backslash\n"},
        {"new\nline.txt", "a newline\n"},     {"x\xFE.txt", "not UTF-8\n"},
        {"x\xFF.txt", "not UTF-8 either\n"}, {"x\xEF\xBF\xBD.txt", "U+FFFD\n"},
    };
    for (const auto& [name, text] : files) std::ofstream(d / name) << text;
    std::ofstream(fs::path(outside_.path()) / "hostname") << "outside\n";
    std::error_code ec;
    fs::create_symlink("README", d / "FAQ", ec);
    fs::create_symlink("../README", d / "sub/up", ec);
    fs::create_symlink(fs::path(outside_.path()) / "hostname", d / "hostname", ec);
    fs::create_symlink("nowhere", d / "dangling", ec);
    fs::create_symlink("Doc", d / "docs-link", ec);
    ready_ = !ec && ::mkfifo((d / "pipe").c_str(), 0644) == 0 && make_socket((d / "sock").string());
  }
  ~UsersFolder() {
    if (sock_ >= 0) ::close(sock_);
  }
  bool ready() const { return ready_; }
  const std::string& path() const { return dir_.path(); }
  const std::string& outside() const { return outside_.path(); }

 private:
  bool make_socket(const std::string& at) {
    sock_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, at.c_str(), sizeof addr.sun_path - 1);
    return sock_ >= 0 && ::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  TempFolder dir_{"kel-demo-users"}, outside_{"kel-demo-outside"};
  int sock_ = -1;
  bool ready_ = false;
};

// What the demo takes of such a folder: the earlier of two names the volume
// takes for one (in byte order), a link to a file in the folder as that file
// under the link's own name; the rest is left out, each with its reason.
TEST(Demo, AUsersFolderIsTakenAsTheVolumeCanHoldIt) {
  UsersFolder users;
  ASSERT_TRUE(users.ready()) << std::strerror(errno);
  const std::string d = users.path();
  const keldemo::FolderScan scan = keldemo::scan_folder(d, "/demo");
  EXPECT_EQ(scan.folders, (std::vector<std::string>{"/demo/Doc", "/demo/html", "/demo/sub"}));
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& f : scan.files) files.emplace_back(f.local, f.volume);
  EXPECT_EQ(files, (std::vector<std::pair<std::string, std::string>>{
                       {d + "/Doc/a.txt", "/demo/Doc/a.txt"},
                       {d + "/FAQ", "/demo/FAQ"},
                       {d + "/README", "/demo/README"},
                       {d + "/html/FAQ.html", "/demo/html/FAQ.html"},
                       {d + "/html/Index.html", "/demo/html/Index.html"},
                       {d + "/new\nline.txt", "/demo/new\nline.txt"},
                       {d + "/sub/up", "/demo/sub/up"},
                       {d + "/x\xEF\xBF\xBD.txt", "/demo/x\xEF\xBF\xBD.txt"},
                   }));
  using keldemo::LeftOut;
  struct Left {
    const char* name;
    std::string why;  // a part of the reason
    LeftOut kind;
  };
  const std::vector<Left> left{
      {"back\\slash.txt", "backslash", LeftOut::Backslash},
      {"dangling", "a dangling link", LeftOut::BrokenLink},
      {"doc", "differs only in case from Doc beside it", LeftOut::Twin},
      {"docs-link", "a link to a folder", LeftOut::LinkToFolder},
      {"hostname", "a link to " + users.outside() + "/hostname, outside the folder", LeftOut::LinkOutside},
      {"html/faq.html", "differs only in case from FAQ.html beside it", LeftOut::Twin},
      {"html/index.html", "differs only in case from Index.html beside it", LeftOut::Twin},
      {"pipe", "a FIFO", LeftOut::Fifo},
      {"sock", "a socket", LeftOut::Socket},
      {"x\xFE.txt", "its name is not valid UTF-8 (byte 0xFE at offset 1)", LeftOut::NotUtf8},
      {"x\xFF.txt", "its name is not valid UTF-8 (byte 0xFF at offset 1)", LeftOut::NotUtf8},
  };
  std::map<std::string, keldemo::SkippedEntry> got;
  for (const auto& e : scan.skipped) got[e.local] = e;
  EXPECT_EQ(got.size(), left.size());
  for (const Left& l : left) {
    const auto it = got.find(d + "/" + l.name);
    ASSERT_NE(it, got.end()) << l.name << " is not left out";
    EXPECT_NE(it->second.why.find(l.why), std::string::npos) << l.name << ": " << it->second.why;
    EXPECT_EQ(it->second.kind, l.kind) << l.name;
  }
  // The volume's names compare with the ASCII letters folded only.
  struct Pair {
    const char* a;
    const char* b;
    bool same;
  };
  const Pair pairs[] = {{"Index.html", "index.html", true},
                        {"FAQ", "faq", true},
                        {"a", "b", false},
                        {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false},  // "Été", "été"
                        {"[", "{", false}};
  for (const Pair& p : pairs) EXPECT_EQ(keldemo::same_on_volume(p.a, p.b), p.same) << p.a << " " << p.b;
}

// The whole session over such a folder: what it archived restores
// identical (a later name the volume takes for an earlier one would
// replace it), what it left out is named, and nothing stops the run.
TEST(Demo, AUsersFolderGoesThroughTheWholeSession) {
  UsersFolder users;
  ASSERT_TRUE(users.ready()) << std::strerror(errno);
  InProcessSession session;
  session.o.folder = users.path();
  EXPECT_EQ(session.run(), 0) << session.out;
  const std::string& out = session.out;
  EXPECT_NE(out.find("\n    8 files in 4 folders from " + users.path() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n    skipped " + users.path() + "/html/index.html: its name differs only in case from "
                     "Index.html beside it"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n    11 entries left out: 3 for a name the volume takes for another, 2 for a name that is "
                     "not valid UTF-8, 1 link to a folder, 1 link that leaves the folder, 1 dangling or broken link, 1 "
                     "FIFO, 1 socket, 1 for a backslash in its name\n"),
            std::string::npos)
      << out;
  for (const char* bad : {"\\xFE", "\\xFF"})
    EXPECT_NE(out.find("\n    skipped " + users.path() + "/x" + bad + ".txt: its name is not valid UTF-8"),
              std::string::npos)
        << bad << "\n" << out;
  // Eight files at step 5 and the largest again at step 9, the link under
  // its own name among them, the name with a newline on one line.
  EXPECT_EQ(count_of(out, " identical\n"), 9u) << out;
  EXPECT_NE(out.find("\n    /demo/FAQ "), std::string::npos) << out;
  EXPECT_NE(out.find("\n    /demo/x\xEF\xBF\xBD.txt "), std::string::npos) << out;
  EXPECT_NE(out.find("\n    /demo/new\\nline.txt "), std::string::npos) << out;
  EXPECT_NE(out.find("\n      new\\nline.txt "), std::string::npos) << "the listing\n" << out;
  EXPECT_EQ(out.find("\nline.txt"), std::string::npos) << "a line broken by a name\n" << out;
  EXPECT_EQ(out.find("differs at"), std::string::npos) << out;
}

// Drops the capabilities that let this thread read any folder (root's);
// false when it cannot.
bool drop_read_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int c : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[c / 32].effective &= ~(1u << (c % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// `act` on a thread of its own, without the capabilities that let root
// read any file (they are per thread); false (and `act` not run) when they
// cannot be dropped or a file of mode 000 is read all the same.
bool without_read_override(const std::string& closed_file, const std::function<void()>& act) {
  bool unreadable = false;
  kel_test::Thread runner([&] {
    // (access() would answer for root's permitted capabilities: an open tells.)
    const bool dropped = drop_read_override();
    const int fd = dropped ? ::open(closed_file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    unreadable = dropped && fd < 0 && errno == EACCES;
    if (fd >= 0) ::close(fd);
    if (unreadable) act();
  });
  runner.join(std::chrono::minutes(15));  // a whole demo: slow under the sanitizers
  return unreadable;
}

bool run_without_read_override(InProcessSession& session, const std::string& closed_file, int* status) {
  return without_read_override(closed_file, [&] { *status = session.run(); });
}

// A user's folder with an entry of each kind the demo leaves out (a name
// the volume takes for another, a name too long, a file and a folder that
// cannot be read, a link to a folder, a link out of the folder, a dangling
// link, a FIFO, a socket, a backslash): the count line counts each reason,
// and its counts make the total.
TEST(Demo, TheCountOfWhatIsLeftOutGivesEveryReason) {
  UsersFolder users;
  ASSERT_TRUE(users.ready()) << std::strerror(errno);
  const std::string d = users.path();
  std::ofstream(d + "/" + std::string(128, 'n') + ".txt") << "a long name\n";
  std::ofstream(d + "/secret.txt") << "not readable\n";
  fs::create_directories(d + "/closed");
  ASSERT_EQ(::chmod((d + "/secret.txt").c_str(), 0), 0);
  ASSERT_EQ(::chmod((d + "/closed").c_str(), 0), 0);
  keldemo::FolderScan scan;
  const bool unreadable = without_read_override(d + "/secret.txt", [&] { scan = keldemo::scan_folder(d, "/demo"); });
  ::chmod((d + "/closed").c_str(), 0700);
  if (!unreadable) GTEST_SKIP() << "this thread reads a file of mode 000 (its capabilities cannot be dropped here)";
  EXPECT_EQ(keldemo::left_out_count(scan.skipped),
            "14 entries left out: 3 for a name the volume takes for another, 1 for a name too long for the volume, "
            "2 for a name that is not valid UTF-8, 2 that cannot be read, 1 link to a folder, 1 link that leaves the "
            "folder, 1 dangling or broken link, 1 FIFO, 1 socket, 1 for a backslash in its name");
}

// The count line in the singular and the plural, with the reasons a
// folder of this test cannot hold (a device, a file the volume had no room
// for).
TEST(Demo, TheCountOfWhatIsLeftOutSaysOneAndMany) {
  using keldemo::LeftOut;
  auto of = [](std::vector<LeftOut> kinds) {
    std::vector<keldemo::SkippedEntry> skipped;
    for (LeftOut k : kinds) skipped.push_back({"x", "why", k});
    return keldemo::left_out_count(skipped);
  };
  EXPECT_EQ(of({LeftOut::NoRoom}), "1 entry left out: 1 file the volume had no room for");
  EXPECT_EQ(of({LeftOut::NoRoom, LeftOut::Device, LeftOut::NoRoom}),
            "3 entries left out: 1 device or other special file, 2 files the volume had no room for");
  EXPECT_EQ(of({LeftOut::LinkToFolder, LeftOut::LinkToFolder, LeftOut::Backslash, LeftOut::Backslash,
                LeftOut::Twin, LeftOut::Twin}),
            "6 entries left out: 2 for a name the volume takes for another, 2 links to folders, 2 for a backslash "
            "in their names");
  EXPECT_EQ(of({LeftOut::Fifo, LeftOut::Fifo, LeftOut::Socket, LeftOut::Socket, LeftOut::LinkOutside,
                LeftOut::LinkOutside, LeftOut::BrokenLink, LeftOut::BrokenLink}),
            "8 entries left out: 2 links that leave the folder, 2 dangling or broken links, 2 FIFOs, 2 sockets");
}

// A folder of a user's making: names longer than the volume takes (128
// units, 255 bytes), a file and a subfolder this user cannot read, and
// names the volume takes although they are long in bytes or units. The
// session leaves out the first four, each named with its reason and
// counted, and archives and restores the rest; nothing stops it. The read
// fails for lack of permission: the session runs without root's override.
TEST(Demo, LongNamesAndUnreadableEntriesAreLeftOutAndTheSessionGoesOn) {
  TempFolder folder("kel-demo-long");
  ASSERT_FALSE(folder.path().empty());
  const std::string d = folder.path();
  const std::string e_acute = "\xC3\xA9";
  std::string accented;  // 123 units in 246 bytes, and ".txt": 127 units
  for (int i = 0; i < 123; ++i) accented += e_acute;
  accented += ".txt";
  const std::string units_128 = std::string(124, 'a') + ".txt", bytes_255 = std::string(251, 'b') + ".txt";
  const std::string dot_129 = "._" + std::string(127, 'c');  // a folder's name
  for (const std::string& name : {std::string("open.txt"), accented, units_128, bytes_255})
    std::ofstream(d + "/" + name) << name.size() << " bytes of name\n";
  fs::create_directories(d + "/" + dot_129);
  std::ofstream(d + "/" + dot_129 + "/in.txt") << "in a folder of a long name\n";
  std::ofstream(d + "/secret.txt") << "not readable\n";
  fs::create_directories(d + "/closed");
  std::ofstream(d + "/closed/inside.txt") << "not readable\n";
  ASSERT_EQ(::chmod((d + "/secret.txt").c_str(), 0), 0);
  ASSERT_EQ(::chmod((d + "/closed").c_str(), 0), 0);
  InProcessSession session;
  session.o.folder = d;
  int status = -1;
  const bool unreadable = run_without_read_override(session, d + "/secret.txt", &status);
  ::chmod((d + "/closed").c_str(), 0700);
  if (!unreadable) GTEST_SKIP() << "this thread reads a file of mode 000 (its capabilities cannot be dropped here)";
  const std::string& out = session.out;
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\n    3 files in 2 folders from " + d + "\n"), std::string::npos) << out;
  const std::pair<std::string, std::string> left[] = {
      {units_128, "its name is 128 UTF-16 units long; the volume takes at most 127"},
      {bytes_255, "its name is 255 UTF-16 units long; the volume takes at most 127"},
      {"closed", "the folder cannot be read: Permission denied (left out with all it holds)"},
      {"secret.txt", "the file cannot be read: Permission denied"},
  };
  for (const auto& [name, why] : left)
    EXPECT_NE(out.find("\n    skipped " + d + "/" + name + ": " + why + "\n"), std::string::npos) << name << "\n" << out;
  EXPECT_NE(out.find("\n    4 entries left out: 2 for a name too long for the volume, 2 that cannot be read\n"),
            std::string::npos)
      << out;
  // Three files at step 5 and the largest again at step 9.
  EXPECT_EQ(count_of(out, " identical\n"), 4u) << out;
  for (const std::string& name : {accented, dot_129 + "/in.txt"})
    EXPECT_NE(out.find("\n    /demo/" + name), std::string::npos) << out;
  EXPECT_EQ(out.find("differs at"), std::string::npos) << out;
}

// The volume's limits on a name's length, in UTF-16 units and in the
// bytes it stores: the demo leaves out what the volume would refuse.
TEST(Demo, NamesTooLongForTheVolumeAreKnownByUnitsAndStoredBytes) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string e_acute = "\xC3\xA9", a_macron = "\xC4\x81", clef = "\xF0\x9D\x84\x9E";
  struct Case {
    const char* what;
    std::string name;
    bool folder;
    std::string why;  // "" : taken
  };
  const std::string units_128 = "its name is 128 UTF-16 units long; the volume takes at most 127";
  const std::vector<Case> cases{
      {"127 ASCII letters", std::string(127, 'a'), false, ""},
      {"128 ASCII letters", std::string(128, 'a'), false, units_128},
      {"a folder of 128 ASCII letters", std::string(128, 'a'), true, units_128},
      {"127 characters of two bytes", repeat(e_acute, 127), false, ""},
      {"127 characters above U+00FF", repeat(a_macron, 127), false, ""},
      {"63 characters outside the BMP (126 units)", repeat(clef, 63), false, ""},
      {"64 characters outside the BMP (128 units)", repeat(clef, 64), false, units_128},
      {"a folder of ._ and 127 letters", "._" + std::string(127, 'a'), true, ""},
      {"a file of ._ and 127 letters", "._" + std::string(127, 'a'), false,
       "its name is 129 UTF-16 units long; the volume takes at most 127"},
      {"a folder of ._ and 128 letters", "._" + std::string(128, 'a'), true,
       "its name is 130 UTF-16 units long; the volume takes at most 129"},
      {"a folder of ._ and 127 characters above U+00FF", "._" + repeat(a_macron, 127), true,
       "its name takes 259 bytes as the volume stores it; the volume takes at most 255"},
  };
  for (const Case& c : cases) EXPECT_EQ(keldemo::name_too_long(c.name, c.folder), c.why) << c.what;
}

// A volume on two discs of 0x88000 blocks (about 39 MiB of room each): the
// first batch outgrows the first disc's room, so step 3's Sync ends on the
// second disc. Its rollback points name their slot and an address on that
// slot's disc; the Sync's blocks count through the whole volume: the point
// the rollback takes is the newest the Sync wrote, on the second disc.
TEST(Demo, AVolumeOnTwoDiscsRollsBackToItsStep3Point) {
  TempFolder folder("kel-demo-two-discs");
  ASSERT_FALSE(folder.path().empty());
  std::mt19937_64 rng(73);
  for (const auto& [name, mib] : {std::pair<const char*, std::size_t>{"a.bin", 40}, {"b.bin", 4}, {"c.bin", 20}}) {
    std::string data(mib << 20, '\0');
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    std::ofstream(folder.path() + "/" + name, std::ios::binary) << data;
  }
  InProcessSession session(small_discs(2));
  session.o.folder = folder.path();
  EXPECT_EQ(session.run(), 0) << session.out;
  const std::string& out = session.out;
  EXPECT_NE(out.find("    mounted at step 3's point\n    listing at step 3's point (without the second batch): "
                     "as expected\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("rollback point: slot 1, address "), std::string::npos) << out;
  EXPECT_NE(out.find(", within the Sync of step 3"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, " identical\n"), 4u) << out;
  for (const char* image : {"slot-00.img", "slot-01.img"})
    EXPECT_NE(out.find(std::string(image) + ": accepted by udfinfo"), std::string::npos) << image << "\n" << out;
}

// Random bytes of the given size in a file of its own.
void write_random(const std::string& path, std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string data(size, '\0');
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  std::ofstream(path, std::ios::binary) << data;
}

// A sparse file of `mib` MiB: its holes are archived as zeros.
void write_sparse(const std::string& path, std::uintmax_t mib) {
  std::ofstream(path).close();
  fs::resize_file(path, mib << 20);
}

// No Sync is told as written from a block up to that same block: one that
// had nothing to write says so.
void expect_no_empty_sync_range(const std::string& out) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    unsigned long long from = 0, next = 0;
    const std::size_t at = line.find("metadata written from block ");
    if (at != std::string::npos &&
        std::sscanf(line.c_str() + at, "metadata written from block %llu, next writable block %llu", &from, &next) == 2) {
      EXPECT_NE(from, next) << line;
    }
  }
}

// The README's "The demo in detail" gives what two discs of 0x88000 blocks
// tell at step 1 and how many files of 4 MiB they take: a folder of two
// files more than that, archived by the demo on such a cartridge, tells the
// same room and archives that many.
TEST(Demo, TwoRecipeDiscsTakeTheFilesOf4MiBTheReadmeGives) {
  std::ifstream in(std::string(KEL_SOURCE_DIR) + "/README.md");
  std::string text{std::istreambuf_iterator<char>(in), {}};
  for (char& c : text)
    if (c == '\n') c = ' ';
  const std::string lead = "two discs of 0x88000 blocks tell `";
  const std::size_t at = text.find(lead);
  ASSERT_NE(at, std::string::npos) << "the README gives no figures for two discs";
  const std::string room = text.substr(at + lead.size(), text.find('`', at + lead.size()) - at - lead.size());
  int files = 0;
  ASSERT_EQ(std::sscanf(text.c_str() + text.find('`', at + lead.size()), "` and take %d files of 4 MiB", &files), 1);
  kelsim::HarnessOptions ho;
  ho.cartridge.slots = 2;
  ho.cartridge.disc_blocks = 0x88000;
  InProcessSession session(ho);
  session.o.folder = session.sim().directory() + "/folder";
  fs::create_directories(session.o.folder);
  for (int i = 0; i < files + 2; ++i)
    write_random(session.o.folder + "/f" + std::to_string(10 + i) + ".bin", 4u << 20, 40 + i);
  EXPECT_EQ(session.run(), 0) << session.out << session.err;
  EXPECT_NE(session.out.find(room), std::string::npos) << room << "\n" << session.out;
  const std::string counted = "\n    " + std::to_string(files) + " of the " + std::to_string(files + 2) + " files archived\n";
  EXPECT_NE(session.out.find(counted), std::string::npos) << counted << session.out;
}

// Folders larger than a volume of one disc of 0x88000 blocks (about 39 MiB
// of room): a mixed one, whose sparse files of 100 and 200 MiB do not fit
// while the files before, between and after them do; one of a single file
// larger than the volume; one of two such files only; one of sixteen files
// of 4 MiB and a small one, which fills the volume part-way (the files that
// fit, their packed session and the room their Sync writes in take the
// disc; the small file still fits, and the Syncs and the unmount go
// through: udfinfo finds the volume closed). Each file refused is
// named with its size, the count lines count right (one file, many), what
// was archived restores identical and udfinfo's counts take only that. The
// engine keeps no entry of a file it refused. Step 9 rolls back to a point
// that holds step 3's state, whether step 3's Sync wrote one or had nothing
// left to write (each refused Archive may have written its own), and the
// session ends well.
TEST(Demo, AFolderLargerThanTheVolumeArchivesWhatFitsAndNamesTheRest) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::vector<std::pair<std::string, std::string>> refused;  // name in /demo, size as told
    std::string counted;                                       // the count lines of step 2
    std::size_t identical;  // files archived at step 5, and the largest again at step 9
    std::string udfinfo;
    std::string room = {};  // the room as the refusal line tells it, where given
  };
  const std::vector<Case> cases{
      {"files that fit between files that do not",
       [](const std::string& d) {
         fs::create_directories(d + "/sub");
         write_random(d + "/a.bin", 3u << 20, 11);
         std::ofstream(d + "/c.txt") << "between the two\n";
         write_random(d + "/sub/e.bin", 20u << 20, 12);
         std::ofstream(d + "/sub/f.txt") << "after them\n";
         write_sparse(d + "/b-sparse100M.bin", 100);
         write_sparse(d + "/d-sparse200M.bin", 200);
       },
       {{"b-sparse100M.bin", "100.0 MiB"}, {"d-sparse200M.bin", "200.0 MiB"}},
       "\n    4 of the 6 files archived\n    2 entries left out: 2 files the volume had no room for\n",
       5,
       "7 files and 2 folders archived"},
      {"one file larger than the volume", [](const std::string& d) { write_sparse(d + "/big-sparse60M.bin", 60); },
       {{"big-sparse60M.bin", "60.0 MiB"}},
       "\n    0 of 1 file archived\n    1 entry left out: 1 file the volume had no room for\n",
       0,
       "3 files and 1 folder archived"},
      {"only files larger than the volume",
       [](const std::string& d) {
         write_sparse(d + "/x-sparse60M.bin", 60);
         write_sparse(d + "/y-sparse100M.bin", 100);
       },
       {{"x-sparse60M.bin", "60.0 MiB"}, {"y-sparse100M.bin", "100.0 MiB"}},
       "\n    0 of the 2 files archived\n    2 entries left out: 2 files the volume had no room for\n",
       0,
       "3 files and 1 folder archived"},
      {"files that fill the volume part-way",
       [](const std::string& d) {
         for (int i = 0; i < 16; ++i) write_random(d + "/p" + std::to_string(10 + i) + ".bin", 4u << 20, 20 + i);
         std::ofstream(d + "/small.txt") << "after them\n";
       },
       {{"p17.bin", "4096.0 KiB"}, {"p18.bin", "4096.0 KiB"}, {"p19.bin", "4096.0 KiB"}, {"p20.bin", "4096.0 KiB"},
        {"p21.bin", "4096.0 KiB"}, {"p22.bin", "4096.0 KiB"}, {"p23.bin", "4096.0 KiB"}, {"p24.bin", "4096.0 KiB"},
        {"p25.bin", "4096.0 KiB"}},
       "\n    8 of the 17 files archived\n    9 entries left out: 9 files the volume had no room for\n",
       9,
       "11 files and 1 folder archived"},
      // The room step 1 tells less 4 KiB: /demo's entry takes a unit first,
      // and the line gives blocks where the file and the room read alike.
      {"a file just under the room step 1 tells",
       [](const std::string& d) {
         write_random(d + "/a.bin", 17984u * 2048 - 4096, 31);
         std::ofstream(d + "/b.txt") << "small\n";
       },
       {{"a.bin", "35.1 MiB"}},
       "\n    1 of the 2 files archived\n    1 entry left out: 1 file the volume had no room for\n",
       2,
       "4 files and 1 folder archived",
       "(the volume reports 35.1 MiB free of 35.8 MiB: 17952 blocks of 2048 bytes free of 18304, the file's data "
       "takes 17982)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder("kel-demo-larger");
    ASSERT_FALSE(folder.path().empty());
    c.make(folder.path());
    InProcessSession session(small_discs(1));
    session.o.folder = folder.path();
    EXPECT_EQ(session.run(), 0) << session.out;
    const std::string& out = session.out;
    for (const auto& [name, size] : c.refused) {
      const std::size_t at = out.find("\n    /demo/" + name + " ");
      ASSERT_NE(at, std::string::npos) << name << "\n" << out;
      const std::string said = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
      EXPECT_NE(said.find(size + "  left out: the disc is full (the volume reports "), std::string::npos) << said;
      if (!c.room.empty()) EXPECT_NE(said.find(c.room), std::string::npos) << said;
      else EXPECT_EQ(said.find(" blocks of "), std::string::npos) << said;
      EXPECT_FALSE(fs::exists(session.sim().directory() + "/work/restored/demo/" + name)) << name;
    }
    EXPECT_NE(out.find(c.counted), std::string::npos) << out;
    EXPECT_EQ(out.find("left an entry"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, " identical\n"), c.identical) << out;
    EXPECT_EQ(out.find("differs at"), std::string::npos) << out;
    EXPECT_NE(out.find("\n      udfinfo counts the " + c.udfinfo + ", the root folder"), std::string::npos) << out;
    EXPECT_NE(out.find("\n      integrity=closed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n    rolling back to slot 0, address "), std::string::npos) << out;
    EXPECT_NE(out.find("\n    mounted at step 3's point\n    listing at step 3's point (without the second batch): "
                       "as expected\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n    listing at the newest state: as expected\n"), std::string::npos) << out;
    expect_no_empty_sync_range(out);
    if (out.find("step 3's Sync had nothing to write") != std::string::npos) {
      EXPECT_NE(out.find("\n    Sync \"SyncTime\": nothing to write, next writable block "), std::string::npos) << out;
    }
  }
}

// The point that holds a Sync's state, as the volume lists its points
// (oldest first, at their blocks in the Sync answers' frame): the newest
// the Sync wrote; when it had nothing to write, the newest before its
// block (a point listed after one at or past that block came after the
// Sync); none when no point came before it; missing when the Sync wrote
// and no point lies within it.
TEST(Demo, TheRollbackPointOfASyncIsTheNewestThatHoldsItsState) {
  using keldemo::PointFound;
  constexpr std::uint64_t kSecondDisc = 0x88000;  // the blocks of the disc before
  struct Case {
    const char* what;
    std::vector<std::uint64_t> points;
    keldemo::SyncPoint sync;
    PointFound found;
    std::size_t index;
  };
  const std::vector<Case> cases{
      {"the newest of the points within it", {4384, 6720, 6790, 6848, 7232}, {3, 6752, 6880}, PointFound::WithinTheSync, 3},
      {"newest by the list's order, not the address", {4384, 6860, 6800, 7232}, {3, 6752, 6880},
       PointFound::WithinTheSync, 2},
      {"on the second disc", {4384, 540000, kSecondDisc + 4400, kSecondDisc + 9000}, {3, 539000, kSecondDisc + 4500},
       PointFound::WithinTheSync, 2},
      {"nothing to write: the newest point before it", {4384, 4448, 4704, 4832}, {3, 4480, 4480},
       PointFound::BeforeTheSync, 1},
      {"nothing to write: a point listed after a later one is later too", {4384, 4448, 4992, 4400}, {3, 4480, 4480},
       PointFound::BeforeTheSync, 1},
      {"nothing to write, no point before it", {4480, 4600}, {3, 4480, 4480}, PointFound::NoPoint, 0},
      {"nothing to write, no point at all", {}, {3, 4480, 4480}, PointFound::NoPoint, 0},
      {"it wrote, and no point lies within it", {4384, 6720, 7232}, {3, 6752, 6880}, PointFound::Missing, 0},
  };
  for (const Case& c : cases) {
    const keldemo::SyncStatePoint got = keldemo::point_of_sync(c.points, c.sync);
    EXPECT_EQ(got.found, c.found) << c.what;
    if (c.found == PointFound::WithinTheSync || c.found == PointFound::BeforeTheSync) {
      EXPECT_EQ(got.index, c.index) << c.what;
    }
  }
}

// The count of the files archived reads right for one file and for many.
TEST(Demo, TheCountOfTheFilesArchivedSaysOneAndMany) {
  EXPECT_EQ(keldemo::archived_count(0, 1), "0 of 1 file archived");
  EXPECT_EQ(keldemo::archived_count(0, 2), "0 of the 2 files archived");
  EXPECT_EQ(keldemo::archived_count(4, 6), "4 of the 6 files archived");
}

// A cartridge served elsewhere (kel-demo --existing without --cartridge, as
// scripts/demo --pipe-dir runs it): its slot images are not judged here,
// and step 10 says how to judge them by hand; the session ends well.
TEST(Demo, ACartridgeServedElsewhereIsLeftToBeJudgedByHand) {
  InProcessSession session;
  session.o.cartridge.clear();
  session.o.existing = true;
  EXPECT_EQ(session.run(), 0) << session.out;
  EXPECT_NE(session.out.find("\n    the cartridge is served elsewhere: its slot images cannot be judged here; judge "
                             "each written slot by hand with: udfinfo --blocksize=2048 <cartridge folder>/slot-NN.img\n"),
            std::string::npos)
      << session.out;
  EXPECT_EQ(session.out.find("accepted by udfinfo"), std::string::npos) << session.out;
}

// On a terminal a progress line is kept in place; a whole line clears it
// first, so a result never shares a line with it. Elsewhere no progress is
// written (the steps write theirs once, as a line).
TEST(Demo, AProgressLineIsClearedBeforeALine) {
  const std::string long_text(100, 'x');
  struct Case {
    const char* what;
    bool tty;
    std::function<void(keldemo::Console&)> act;
    std::string written;
  };
  const std::vector<Case> cases{
      {"a line after a progress line", true,
       [](keldemo::Console& c) {
         c.progress("    ... a 1 MB/s");
         c.line("    /demo/a  identical");
       },
       "    ... a 1 MB/s\r" + std::string(16, ' ') + "\r    /demo/a  identical\n"},
      {"a shorter progress line over a longer one", true,
       [](keldemo::Console& c) {
         c.progress("abc");
         c.progress("d");
       },
       "abc\r   \rd"},
      {"a line alone", true, [](keldemo::Console& c) { c.line("x"); }, "x\n"},
      {"a progress line cleared", true,
       [](keldemo::Console& c) {
         c.progress("ab");
         c.clear_progress();
         c.line("y");
       },
       "ab\r  \ry\n"},
      {"a progress line wider than a terminal", true, [&](keldemo::Console& c) { c.progress(long_text); },
       std::string(79, 'x')},
      {"not a terminal", false,
       [](keldemo::Console& c) {
         c.progress("    ... a");
         c.line("x");
       },
       "x\n"},
  };
  for (const Case& c : cases) {
    std::string written;
    keldemo::Console console([&](const std::string& bytes) { written += bytes; }, c.tty);
    c.act(console);
    EXPECT_EQ(written, c.written) << c.what;
  }
}

// The codes a user meets are named in words.
TEST(Demo, HresultsAUserMeetsAreNamedInWords) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0x80070070u, "the disc is full"},
      {0x80070013u, "the medium is write-protected"},
      {0x80070002u, "not found"},
      {0x80070005u, "access denied"},
      {0x8007006Cu, "the medium is in use by another engine"},
      {0x800700CEu, "the name is too long"},
      {0x8007007Bu, "the name is not valid"},
  };
  for (const auto& [hr, words] : cases)
    EXPECT_EQ(keldemo::hresult_meaning(hr).rfind(words, 0), 0u) << std::hex << hr << ": " << keldemo::hresult_meaning(hr);
  EXPECT_EQ(keldemo::hresult_meaning(0x80041234u), "");
}

// --verbose shows every line of the service's log, each in the step it
// came in or the one after: as many as the log of the kept work directory
// holds (its own "kelsim-host:" lines aside).
TEST(Demo, AVerboseRunShowsEveryLineOfTheServicesLog) {
  DemoRun run({"--verbose", "--keep"});
  ASSERT_TRUE(run.started());
  run.drain();
  EXPECT_EQ(run.finish(), 0) << run.output();
  const std::string& out = run.output();
  const std::size_t kept_at = out.find("work directory kept: ");
  ASSERT_NE(kept_at, std::string::npos) << out;
  const std::string kept = out.substr(kept_at + 21, out.find('\n', kept_at) - kept_at - 21);
  std::ifstream log(kept + "/service.log");
  std::size_t lines = 0;
  for (std::string line; std::getline(log, line);) lines += line.rfind("kelsim-host:", 0) != 0;
  EXPECT_GT(lines, 100u) << "the service logged too few drive commands";
  EXPECT_EQ(count_of(out, "\n      service: #"), lines) << out;
}

// The value of an attribute in a line ("" : none).
std::string attribute_in(const std::string& line, const std::string& key) {
  const std::string mark = " " + key + "=\"";
  const std::size_t at = line.find(mark);
  if (at == std::string::npos) return "";
  const std::size_t from = at + mark.size();
  return line.substr(from, line.find('"', from) - from);
}

// The lines of one request in --verbose output, in order, each as "->" and
// its opcode or "<-" and its element, with the figure that tells the piece
// (IOSize, BytesToWrite, BytesTransferred).
std::vector<std::string> exchange_of(const std::string& out, const std::string& sequence) {
  std::vector<std::string> got;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (attribute_in(line, "SequenceNumber") != sequence) continue;
    if (line.rfind("      -> ", 0) == 0) {
      const std::string opcode = attribute_in(line, "Opcode");
      std::string figure = attribute_in(line, opcode == "WriteCallback" ? "BytesToWrite" : "IOSize");
      got.push_back("-> " + opcode + (figure.empty() ? "" : " " + figure));
    } else if (line.rfind("      <- <", 0) == 0) {
      const std::string name = line.substr(10, line.find_first_of(" >", 10) - 10);
      got.push_back("<- " + name + (name == "KelFragment" ? " " + attribute_in(line, "BytesTransferred") : ""));
    }
  }
  return got;
}

// The text of step `n` in the output (from its heading to the next).
std::string step_text(const std::string& out, int n) {
  const std::size_t from = out.find("[" + std::to_string(n) + "] ");
  if (from == std::string::npos) return "";
  return out.substr(from, out.find("\n[" + std::to_string(n + 1) + "] ", from) - from);
}

// Under each step's heading of messages "(N; ...)": every one of the N
// messages, each text once with "(K times)" where it came K times, the
// Errors before the Warnings, and nothing left out.
void expect_every_message_shown(const std::string& out) {
  const std::string heading = "      the engine's Error and Warning messages of this step (";
  int blocks = 0;
  for (std::size_t at = out.find(heading); at != std::string::npos; at = out.find(heading, at + 1)) {
    ++blocks;
    const std::size_t told = std::strtoull(out.c_str() + at + heading.size(), nullptr, 10);
    std::istringstream in(out.substr(out.find('\n', at) + 1));
    std::size_t shown = 0;
    bool warning_seen = false;
    for (std::string line; std::getline(in, line) && line.rfind("        ", 0) == 0;) {
      const std::string text = line.substr(8);
      EXPECT_EQ(text.rfind("... and ", 0), std::string::npos) << "a message left out: " << line;
      const bool error = text.rfind("Error: ", 0) == 0;
      EXPECT_TRUE(error || text.rfind("Warning: ", 0) == 0) << line;
      EXPECT_FALSE(error && warning_seen) << "an Error after a Warning: " << line;
      warning_seen = warning_seen || !error;
      std::size_t times = 1;
      const std::size_t open = text.rfind(" (");
      if (open != std::string::npos && text.size() > open + 8 && text.compare(text.size() - 7, 7, " times)") == 0)
        times = std::strtoull(text.c_str() + open + 2, nullptr, 10);
      shown += times;
    }
    EXPECT_EQ(shown, told) << out.substr(at, 4000);
  }
  EXPECT_GT(blocks, 0) << out;
}

// --verbose shows each step's whole exchange: the Archive and Restore of
// the sample's file of 23 bytes with the callbacks the host sent, answer by
// answer, under their steps, as "The fragment exchange" in the README
// shows them; and the engine's Error and Warning messages of each step
// (at the first Check, the Warning of the cartridge memory it could not
// read, and no Error: the drive's answers there are no fault).
TEST(Demo, AVerboseRunShowsTheCallbacksAndTheEnginesMessagesOfEachStep) {
  InProcessSession session;
  session.o.verbose = true;
  ASSERT_EQ(session.run(), 0) << session.out;
  const std::string& out = session.out;
  struct Case {
    int step;
    const char* opcode;
    std::vector<std::string> exchange;
  };
  const Case cases[] = {
      {2, "Archive",
       {"-> Archive", "<- KelFragment 0", "-> OpenFragmentFileCallback 1048576", "<- KelFragment 0",
        "-> WriteCallback 23", "<- KelFragment 23", "-> WriteCallback 0", "<- KelArchive"}},
      {5, "Restore",
       {"-> Restore", "<- KelFragment 0", "-> OpenFragmentFileCallback 1048576", "<- KelFragment 23",
        "-> ReadCallback", "<- KelFragment 0", "<- KelSuccess"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opcode);
    const std::string step = step_text(out, c.step);
    std::string sequence;
    std::istringstream in(step);
    for (std::string line; sequence.empty() && std::getline(in, line);)
      if (attribute_in(line, "Opcode") == c.opcode && attribute_in(line, "Name") == "/demo/notes/today.txt")
        sequence = attribute_in(line, "SequenceNumber");
    ASSERT_FALSE(sequence.empty()) << "no " << c.opcode << " of today.txt in step " << c.step << "\n" << out;
    EXPECT_EQ(exchange_of(step, sequence), c.exchange) << step;
    EXPECT_EQ(exchange_of(out, sequence), c.exchange) << "the exchange goes beyond its step\n" << out;
  }
  const std::string first = step_text(out, 1);
  EXPECT_NE(first.find("\n      the engine's Error and Warning messages of this step ("), std::string::npos) << first;
  expect_every_message_shown(out);
  for (const char* message : {"\n        Warning: ", "Fail to read the 1500H, but processing continues"})
    EXPECT_NE(first.find(message), std::string::npos) << message << "\n" << first;
  // The drive's answers of a blank cartridge's first Check are no fault.
  EXPECT_EQ(first.find("Error: "), std::string::npos) << first;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A settings file as a user writes one, with a comment and the 32-bit view's
// name beside the values the engine reads.
std::string settings_text(const std::string& values) {
  return "Windows Registry Editor Version 5.00\n\n; my settings\n"
         "[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Stravo\\KELFS]\n" +
         values;
}

// The user's settings (KEL_REGISTRY) reach the demo's engine, which reads
// a copy of the file: the start line names the file and says whether
// packed writing is on, the Archives carry what it says, and step 3's
// title speaks of packed small files only when packed writing is on. A
// file that cannot be used stops the demo before any engine starts (exit
// status 2), told on standard error alone. The user's file is never
// written.
TEST(Demo, TheUsersSettingsReachTheEngineAndTheStartSaysWhich) {
  struct Case {
    const char* what;
    std::string text;  // "" : no settings file; "-": a file that does not exist
    int status;
    std::string said;
    const char* packed;  // the isPackedWrite the Archives carry ("": none runs)
  };
  const Case cases[] = {
      {"no settings file", "", 0,
       "settings: the engine's defaults (KEL_REGISTRY names no registry file); packed writing on\n", "1"},
      {"packed writing off", settings_text("\"Packed Write Mode\"=dword:00000000\n"), 0,
       "(KEL_REGISTRY), which each engine reads as a copy in the work directory; packed writing off "
       "(\"Packed Write Mode\" 0)\n",
       "0"},
      {"packed writing on by a value", settings_text("\"Packed Write Mode\"=dword:00000101\n"), 0,
       "packed writing on (\"Packed Write Mode\" 1)\n", "1"},
      {"another setting only", settings_text("\"Verify On Write\"=dword:00000000\n"), 0,
       "packed writing on (the default)\n", "1"},
      {"a file that does not parse", settings_text("\"Packed Write Mode\"=dword:\n"), 2,
       "(KEL_REGISTRY) cannot be used, so no engine starts: registry file ", ""},
      {"a file that does not exist", "-", 2, "(KEL_REGISTRY) does not exist, so no engine starts\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InProcessSession session;
    session.o.verbose = true;
    const std::string file = session.sim().directory() + "/my settings.reg";
    if (!c.text.empty()) session.o.settings = file;
    if (!c.text.empty() && c.text != "-") std::ofstream(file, std::ios::binary) << c.text;
    EXPECT_EQ(session.run(), c.status) << session.out;
    const std::string& out = session.out;
    // Why a file cannot be used goes to standard error, and only there.
    const std::string& told = c.status == 0 ? out : session.err;
    EXPECT_NE(told.find(c.said), std::string::npos) << c.said << "\n" << told;
    EXPECT_EQ(out.find("settings: "), c.status == 0 ? 0u : std::string::npos) << "the first line\n" << out;
    if (!c.text.empty()) {
      EXPECT_NE(told.find(file), std::string::npos) << "the file is named\n" << told;
    }
    if (c.status != 0) {
      EXPECT_EQ(session.err.rfind("demo: the settings file ", 0), 0u) << session.err;
      EXPECT_EQ(out, "") << "standard output";
      continue;
    }
    EXPECT_EQ(session.err, "") << "standard error";
    const std::string title = "\n[3] Sync \"SyncTime\"";
    const std::string packed_title = title + " (packed small files reach their own blocks)\n";
    EXPECT_NE(out.find(c.packed[0] == '1' ? packed_title : title + "\n"), std::string::npos) << out;
    // (A Restore's answers carry isPackedWrite="0" whatever the setting.)
    EXPECT_NE(out.find(std::string("isPackedWrite=\"") + c.packed + "\""), std::string::npos) << out;
    EXPECT_EQ(out.find("isPackedWrite=\"1\"") != std::string::npos, c.packed[0] == '1') << out;
    if (!c.text.empty() && c.text != "-") {
      EXPECT_EQ(file_bytes(file), c.text) << "the user's file was written";
    }
  }
}

// The same through scripts/demo as a user runs it: KEL_REGISTRY names a
// file with packed writing off, and under --verbose no Archive carries
// isPackedWrite="1". The settings line is the first, the service's lines
// follow it, and then the steps. The file and its folder are left as they
// were.
TEST(Demo, TheScriptHandsTheEngineTheSettingsOfKelRegistry) {
  TempFolder mine("kel-demo-settings");
  ASSERT_FALSE(mine.path().empty());
  const std::string file = mine.path() + "/registry.reg";
  const std::string text = settings_text("\"Packed Write Mode\"=dword:00000000\n");
  std::ofstream(file, std::ios::binary) << text;
  DemoRun run({"--verbose"}, KEL_BINARY_DIR, {"KEL_REGISTRY=" + file});
  ASSERT_TRUE(run.started());
  run.drain();
  EXPECT_EQ(run.finish(), 0) << run.output();
  const std::string& out = run.output();
  std::vector<std::string> first;
  std::istringstream lines(out);
  for (std::string l; first.size() < 4 && std::getline(lines, l);) first.push_back(l);
  ASSERT_EQ(first.size(), 4u) << out;
  EXPECT_EQ(first[0], "settings: " + file + " (KEL_REGISTRY), which each engine reads as a copy in the work "
                      "directory; packed writing off (\"Packed Write Mode\" 0)")
      << out;
  EXPECT_EQ(first[1].rfind("service: kelsim-host: drive ", 0), 0u) << out;
  EXPECT_EQ(first[2].rfind("service: kelsim-host: cartridge ", 0), 0u) << out;
  EXPECT_EQ(first[3].rfind("[1] ", 0), 0u) << out;
  EXPECT_NE(out.find("isPackedWrite=\"0\""), std::string::npos) << out;
  EXPECT_EQ(out.find("isPackedWrite=\"1\""), std::string::npos) << out;
  EXPECT_EQ(file_bytes(file), text);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(mine.path())) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"registry.reg"}) << "nothing written beside the user's file";
  expect_nothing_left(run);
}

// A failed Check whose cause the engine tells: every medium taken as
// write-protected ("Rec Inhibit" 1), and a drive that cannot write the
// blank disc (the engine's word that the disc could not be formatted). The
// cause leads the request's Error messages, the drive's own lines of the
// refused writes left to the trace.
TEST(Demo, AFailedCheckLeadsWithItsCause) {
  struct Case {
    const char* what;
    std::string settings;  // "" : none
    bool unwritable;
    const char* cause;
  };
  const Case cases[] = {
      {"every medium write-protected", settings_text("\"Rec Inhibit\"=dword:00000001\n"), false,
       "Media is unformatted.But WriteProtectReasonFlags is on."},
      {"a drive that cannot write", "", true, "The blank disc could not be formatted: the drive failed to write it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InProcessSession session;
    if (!c.settings.empty()) {
      session.o.settings = session.sim().directory() + "/settings.reg";
      std::ofstream(session.o.settings, std::ios::binary) << c.settings;
    }
    if (c.unwritable) session.sim().drive().add_fault(kelsim::write_error(0, 0xFFFFFFFFu));
    EXPECT_EQ(session.run(), 1) << session.out;
    const std::vector<std::string> lines = lines_from(session.out, "step 1 failed: Check: HRESULT ");
    ASSERT_GE(lines.size(), 3u) << session.out;
    EXPECT_EQ(lines[1], "  the engine's Error messages of the request:") << session.out;
    EXPECT_NE(lines[2].find(c.cause), std::string::npos) << "the cause does not lead\n" << session.out;
    for (const std::string& l : lines) {
      if (l.rfind("    Error: ", 0) != 0) continue;
      EXPECT_EQ(l.find("!!NOTICE!!"), std::string::npos) << "a drive's notice is shown as an Error: " << l;
    }
    expect_no_empty_heading(session.out);
  }
}

// A program's exit status and output (standard output and error). With
// `as_a_user` it runs without the capabilities that let root write any
// file: when this process is root, the child drops them from its bounding
// set before it starts the program (a file of mode 0444 is then read-only
// to it as to any user); status 125 when they could not be dropped.
int run_program(const std::vector<std::string>& args, std::string* out, bool as_a_user) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
  const bool root = as_a_user && ::geteuid() == 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int cap = 0; root && cap <= CAP_LAST_CAP; ++cap)
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) ::_exit(125);
    ::dup2(pipe[1], 1);
    ::dup2(pipe[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe[0], buf, sizeof buf)) > 0;) out->append(buf, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_as_a_user(const std::vector<std::string>& args, std::string* out) { return run_program(args, out, true); }

// A value out of its option's range is refused with the range (exit
// status 2, nothing made); --help gives the range of --blocks and how the
// service ends.
TEST(KelsimHost, ARefusedValueIsToldWithWhatTheOptionTakes) {
  TempFolder tmp("kelsim-host-ranges");
  ASSERT_FALSE(tmp.path().empty());
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--slots", "0"}, "kelsim-host: --slots 0: a new cartridge holds 1 to 100 discs"},
      {{"--slots", "101"}, "kelsim-host: --slots 101: a new cartridge holds 1 to 100 discs"},
      {{"--opc", "65536"}, "kelsim-host: --opc 65536: a number from 0 to 0xFFFF"},
      {{"--pow", "0x100000000"}, "kelsim-host: --pow 0x100000000: a number from 0 to 0xFFFFFFFF"},
      {{"--unique-id", "ABCDEFGHIJKLM"}, "kelsim-host: --unique-id ABCDEFGHIJKLM: at most 12 characters"},
      {{"--cookie", "xyz"}, "kelsim-host: --cookie xyz: a hexadecimal number"},
      {{"--serial", ""}, "kelsim-host: --serial : a serial of one character or more"},
  };
  for (const auto& [options, said] : cases) {
    std::vector<std::string> args{KELSIM_HOST_PROGRAM, "--pipe", "no/pipe", "--dir", tmp.path() + "/c"};
    args.insert(args.end(), options.begin(), options.end());
    std::string out;
    EXPECT_EQ(run_as_a_user(args, &out), 2) << said << "\n" << out;
    EXPECT_NE(out.find(said), std::string::npos) << out;
  }
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "refused before any cartridge is made";
  std::string help;
  EXPECT_EQ(run_as_a_user({KELSIM_HOST_PROGRAM, "--help"}, &help), 0) << help;
  for (const char* text : {"0x2000 to 0x7FFFFFE0", "Serves until SIGINT or SIGTERM."})
    EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
}

// A cartridge whose folder and images this user cannot write is served
// with a warning that names them; a writable one without it.
TEST(KelsimHost, AReadOnlyCartridgeIsServedWithAWarning) {
  TempFolder tmp("kelsim-host-read-only");
  ASSERT_FALSE(tmp.path().empty());
  const std::string cart = tmp.path() + "/cart";
  // The pipe name cannot be served: each run ends with 1 once it has said
  // what it warns of.
  const std::vector<std::string> args{KELSIM_HOST_PROGRAM, "--pipe", "no/pipe", "--dir", cart,
                                      "--slots", "2", "--blocks", "0x88000"};
  std::string made;
  ASSERT_EQ(run_as_a_user(args, &made), 1) << made;
  EXPECT_EQ(made.find("read-only"), std::string::npos) << made;
  for (const auto& e : fs::directory_iterator(cart)) ::chmod(e.path().c_str(), 0444);
  ::chmod(cart.c_str(), 0555);
  std::string out;
  const int status = run_as_a_user(args, &out);
  ::chmod(cart.c_str(), 0755);
  if (status == 125) GTEST_SKIP() << "root's capabilities cannot be dropped here";
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("kelsim-host: warning: the cartridge in " + cart +
                     " is read-only to this user (the folder itself, cartridge.state, slot-00.img, slot-01.img): "
                     "every read and write of a disc"),
            std::string::npos)
      << out;
}

// A new cartridge that cannot be made is refused with the reason in words
// and the cartridge's error (exit status 1): a folder that lies under a
// file, a slot image's name taken by a folder, a folder this user cannot
// write.
TEST(KelsimHost, ACartridgeThatCannotBeCreatedIsToldWhy) {
  TempFolder tmp("kelsim-host-create");
  ASSERT_FALSE(tmp.path().empty());
  const std::string t = tmp.path();
  std::ofstream(t + "/file") << "a file, not a folder\n";
  fs::create_directories(t + "/taken/slot-00.img");
  fs::create_directories(t + "/closed");
  ASSERT_EQ(::chmod((t + "/closed").c_str(), 0555), 0);
  struct Case {
    std::string dir;
    bool as_a_user;
    std::string said;
  };
  const Case cases[] = {
      {t + "/file/cart", false, "the folder cannot be made: Not a directory (error 3)"},
      {t + "/taken", false,
       "a file of the cartridge (a slot image or its state) cannot be written in the folder: Is a directory (error "
       "1013)"},
      {t + "/closed", true, "this user cannot write the folder: Permission denied (error 1013)"},
  };
  bool dropped = true;
  for (const Case& c : cases) {
    std::string out;
    const int status = run_program({KELSIM_HOST_PROGRAM, "--pipe", "no/pipe", "--dir", c.dir, "--slots", "1",
                                    "--blocks", "0x88000"},
                                   &out, c.as_a_user);
    if (status == 125) {
      dropped = false;
      continue;
    }
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("kelsim-host: cannot create a cartridge in " + c.dir + ": " + c.said + "\n"), std::string::npos)
        << out;
  }
  ::chmod((t + "/closed").c_str(), 0755);
  if (!dropped) GTEST_SKIP() << "root's capabilities cannot be dropped here: the folder this user cannot write is untried";
}

// A pipe that cannot be served is refused with the reason in words, the
// pipe folder and the pipe's error (exit status 1): a pipe folder this user
// cannot write, one that cannot be made (it lies under a file), and a name
// whose path is too long for a pipe's address.
TEST(KelsimHost, APipeThatCannotBeServedIsToldWhy) {
  TempFolder tmp("kelsim-host-pipe");
  ASSERT_FALSE(tmp.path().empty());
  const std::string t = tmp.path();
  std::ofstream(t + "/file") << "a file, not a folder\n";
  fs::create_directories(t + "/closed");
  ASSERT_EQ(::chmod((t + "/closed").c_str(), 0555), 0);
  struct Case {
    std::string pipe_dir, pipe;
    bool as_a_user;
    std::string said;
  };
  const Case cases[] = {
      {t + "/closed", "QuorvelAPIPipe", true, "this user cannot write the pipe folder: Permission denied (error 5)"},
      {t + "/file/pipes", "QuorvelAPIPipe", false, "the pipe folder cannot be made: Not a directory (error "},
      {t + "/open", std::string(120, 'p'), false,
       "the pipe's name, or its path in the folder (at most 107 bytes), is not one a pipe can take (error 123)"},
  };
  bool dropped = true;
  int n = 0;
  for (const Case& c : cases) {
    std::string out;
    const std::string cart = t + "/cart-" + std::to_string(n++);
    const int status = run_program({"/usr/bin/env", "KEL_PIPE_DIR=" + c.pipe_dir, KELSIM_HOST_PROGRAM, "--pipe", c.pipe,
                                    "--dir", cart, "--slots", "1", "--blocks", "0x88000"},
                                   &out, c.as_a_user);
    if (status == 125) {
      dropped = false;
      continue;
    }
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("kelsim-host: cannot serve the pipe " + c.pipe + " in " + c.pipe_dir + ": " + c.said),
              std::string::npos)
        << out;
  }
  ::chmod((t + "/closed").c_str(), 0755);
  if (!dropped)
    GTEST_SKIP() << "root's capabilities cannot be dropped here: the folder this user cannot write is untried";
}

// A build folder this user cannot write (another user's build) is told
// with the two ways on, before anything is configured in it.
TEST(Demo, ABuildFolderThisUserCannotWriteIsToldWithTheWaysOn) {
  TempFolder build("kel-demo-build-of-another");
  ASSERT_FALSE(build.path().empty());
  ASSERT_EQ(::chmod(build.path().c_str(), 0555), 0);
  std::string out;
  const int status =
      run_as_a_user({"/bin/bash", std::string(KEL_SOURCE_DIR) + "/scripts/demo", "--build-dir", build.path()}, &out);
  ::chmod(build.path().c_str(), 0755);
  if (status == 125) GTEST_SKIP() << "root's capabilities cannot be dropped here";
  EXPECT_EQ(status, 1) << out;
  for (const std::string& said : {"demo: the build folder " + build.path() + " is not writable by ",
                                  "scripts/demo --no-build --build-dir " + build.path(),
                                  std::string("scripts/demo --build-dir DIR (a folder you can write)")})
    EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
  EXPECT_EQ(out.find("configur"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_empty(build.path())) << "nothing made in it";
}

// --pipe-dir and --cookie only together: either alone is refused by the
// script itself, before it installs, builds or starts anything; a cookie
// that is no hexadecimal number is refused as such, alone or not.
TEST(Demo, ThePipeDirAndTheCookieGoTogether) {
  const std::pair<std::vector<std::string>, std::string> runs[] = {
      {{"--pipe-dir", "/tmp"}, "demo: --pipe-dir and --cookie go together"},
      {{"--cookie", "1A"}, "demo: --pipe-dir and --cookie go together"},
      {{"--cookie", "zz"}, "demo: --cookie zz: not a hexadecimal number"},
      {{"--pipe-dir", "/tmp", "--cookie", "zz"}, "demo: --cookie zz: not a hexadecimal number"},
  };
  for (const auto& [options, said] : runs) {
    DemoRun run(options);
    ASSERT_TRUE(run.started());
    run.drain();
    EXPECT_EQ(run.finish(), 2) << run.output();
    EXPECT_EQ(run.output().rfind(said, 0), 0u) << run.output();
    EXPECT_EQ(run.output().find("usage: kel-demo"), std::string::npos) << run.output();
    expect_nothing_left(run);
  }
}

// --help lists every way of naming the build: --build-dir alone builds
// there, with --no-build it runs what is built there.
TEST(Demo, TheHelpNamesEachWayOfNamingTheBuild) {
  DemoRun run({"--help"});
  ASSERT_TRUE(run.started());
  run.drain();
  EXPECT_EQ(run.finish(), 0) << run.output();
  for (const char* line : {"\n  scripts/demo --build-dir DIR  build in DIR instead of build-demo/",
                           "\n  scripts/demo --no-build --build-dir DIR       run an existing build"})
    EXPECT_NE(run.output().find(line), std::string::npos) << line << "\n" << run.output();
  expect_nothing_left(run);
}

// An option given without its value is refused by the script itself
// (exit status 2), before it installs, builds or starts anything: the
// session is not run without it.
TEST(Demo, AnOptionWithoutItsValueIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"--folder", "demo: --folder needs a folder"},
      {"--pipe-dir", "demo: --pipe-dir needs a folder"},
      {"--cookie", "demo: --cookie needs a hexadecimal number"},
  };
  for (const auto& [option, said] : cases) {
    DemoRun run({option});
    ASSERT_TRUE(run.started());
    run.drain();
    EXPECT_EQ(run.finish(), 2) << option << "\n" << run.output();
    EXPECT_NE(("\n" + run.output()).find(std::string("\n") + said + "\n"), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find("[1] "), std::string::npos) << run.output();
    expect_nothing_left(run);
  }
}

// A user's folder for runs of the script started in it, with relative
// paths: a folder named as one of the clone's (`sim`) holding a file of
// its own, a link to the build under test, an empty pipe folder and a
// settings file.
class StartingFolder {
 public:
  StartingFolder() {
    if (dir_.path().empty()) return;
    const std::string d = dir_.path();
    std::error_code ec;
    fs::create_directories(d + "/sim/mine", ec);
    fs::create_directories(d + "/pipes", ec);
    fs::create_directory_symlink(KEL_BINARY_DIR, d + "/mybuild", ec);
    std::ofstream(d + "/sim/mine/only-here.txt") << "a file of the user's folder\n";
    std::ofstream(d + "/settings.reg", std::ios::binary) << settings_text("\"Packed Write Mode\"=dword:00000000\n");
    ready_ = fs::is_directory(d + "/pipes") && fs::exists(d + "/sim/mine/only-here.txt") &&
             fs::is_directory(d + "/mybuild/sim") &&
             std::none_of(std::begin(kNames), std::end(kNames), [](const char* name) {
               return fs::exists(fs::symlink_status(std::string(KEL_SOURCE_DIR) + "/" + name));
             });
  }
  // Removes what a run that read a name against the clone made there (none
  // of these names was there before).
  ~StartingFolder() {
    std::error_code ec;
    if (ready_)
      for (const char* name : kNames) fs::remove_all(std::string(KEL_SOURCE_DIR) + "/" + name, ec);
  }
  // The names of the starting folder's entries the clone does not hold,
  // and of the pipe folder that is not there.
  static constexpr const char* kNames[] = {"mybuild", "pipes", "settings.reg", "missing"};
  bool ready() const { return ready_; }
  const std::string& path() const { return dir_.path(); }

 private:
  TempFolder dir_{"kel-demo-start"};
  bool ready_ = false;
};

// Run from a folder of the user's, every path the script is given is read
// from there, not from the clone: `--build-dir`, `--folder` (the user's
// `sim`, not the clone's), KEL_REGISTRY and `--pipe-dir` (the socket told
// is in the user's folder). A `--pipe-dir` folder that is not there is
// refused with its name, and no folder is made, neither there nor in the
// clone.
TEST(Demo, ThePathsAUserGivesAreReadFromTheFolderTheDemoStartsIn) {
  StartingFolder start;
  ASSERT_TRUE(start.ready()) << "no starting folder (or the clone holds one of its names)";
  const std::string& d = start.path();
  struct Case {
    const char* what;
    std::string build_dir;
    std::vector<std::string> options;
    std::vector<std::string> environment;
    int status;
    std::vector<std::string> said;  // lines of the output
  };
  const Case cases[] = {
      {"a whole session", "mybuild", {"--folder", "sim"}, {"KEL_REGISTRY=settings.reg"}, 0,
       {"settings: " + d + "/settings.reg (KEL_REGISTRY), which each engine reads as a copy in the work "
                           "directory; packed writing off (\"Packed Write Mode\" 0)",
        "    1 file in 2 folders from " + d + "/sim", "    /demo/mine/only-here.txt" + std::string(40 - 24, ' ') +
                                                          " identical"}},
      {"a pipe folder with no service", KEL_BINARY_DIR, {"--pipe-dir", "pipes", "--cookie", "5"}, {}, 1,
       {"  the pipe \\\\.\\pipe\\QuorvelAPIPipe the engine names is the socket " + d + "/pipes/QuorvelAPIPipe here"}},
      {"a pipe folder that is not there", KEL_BINARY_DIR, {"--pipe-dir", "missing", "--cookie", "5"}, {}, 2,
       {"demo: no such folder: " + d + "/missing (--pipe-dir)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DemoRun run(c.options, c.build_dir, c.environment, "", d);
    ASSERT_TRUE(run.started());
    run.drain();
    EXPECT_EQ(run.finish(), c.status) << run.output();
    for (const std::string& line : c.said)
      EXPECT_NE(("\n" + run.output()).find("\n" + line + "\n"), std::string::npos) << line << "\n" << run.output();
    expect_nothing_left(run);
  }
  for (const std::string& made : {d + "/missing", std::string(KEL_SOURCE_DIR) + "/missing"})
    EXPECT_FALSE(fs::exists(made)) << made;
  // The engine that found no service there ended and removed its lock.
  EXPECT_TRUE(fs::is_empty(d + "/pipes")) << "the pipe folder holds " << fs::directory_iterator(d + "/pipes")->path();
}

// A FIFO in a folder of its own that this process holds open at both ends:
// a reader of it waits for the line `open()` writes, and never for a writer.
class Gate {
 public:
  Gate() {
    if (dir_.path().empty()) return;
    path_ = dir_.path() + "/gate";
    if (::mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Gate() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ready() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  bool open() const { return ::write(fd_, "go\n", 3) == 3; }

 private:
  TempFolder dir_{"kel-demo-gate"};
  std::string path_;
  int fd_ = -1;
};

// Waits (up to a deadline a healthy run never reaches) until process `pid`,
// which is not this process's child, has ended.
bool ended_in_time(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, 60000) == 1;
  ::close(fd);
  return ended;
}

// The demo's own service ends while step 1 is underway: the engine is held
// at its start until the service has gone, and then is the real KelDriver,
// which finds no service. The failure says first, under the step's line,
// that the service ended and how: stopped by SIGTERM (its log's last
// word), or without a word (SIGKILL).
TEST(Demo, AServiceThatEndsMidStepIsNamedAsEnded) {
  const std::pair<int, std::string> cases[] = {
      {SIGTERM, "it was stopped by SIGTERM"},
      {SIGKILL, "it left no word in its log (a signal it cannot catch, such as SIGKILL, or a crash ended it)"},
  };
  for (const auto& [signal, said] : cases) {
    SCOPED_TRACE(said);
    Gate gate;
    ASSERT_TRUE(gate.ready()) << std::strerror(errno);
    HeldEngineBuild build("#!/bin/sh\nread go < '" + gate.path() + "'\nexec '" KEL_DRIVER_PROGRAM "' \"$@\"\n");
    ASSERT_TRUE(build.ready()) << "no build folder with a held engine";
    DemoRun run({}, build.directory());
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for_line("[1] ")) << run.output();
    const pid_t service = process_named(run, "kelsim-host");
    ASSERT_GT(service, 0) << run.output();
    ASSERT_EQ(::kill(service, signal), 0);
    ASSERT_TRUE(ended_in_time(service)) << "the service did not end";
    ASSERT_TRUE(gate.open());
    run.drain();
    EXPECT_EQ(run.finish(), 1) << run.output();
    const std::vector<std::string> lines = lines_from(run.output(), "step 1 failed: ");
    ASSERT_GE(lines.size(), 2u) << run.output();
    EXPECT_EQ(lines[1], "  the service kelsim-host (process " + std::to_string(service) +
                            ") has ended, so no drive command reaches the drive: " + said)
        << run.output();
    expect_nothing_left(run);
  }
}

// --pipe-dir naming a folder where no service serves: the engine names its
// pipe as a host names it, and the failure names the socket in that folder
// that serves it here.
TEST(Demo, ThePipeTheEngineNamesIsToldAsTheSocketInThePipeFolder) {
  TempFolder pipes("kel-demo-pipes");
  ASSERT_FALSE(pipes.path().empty());
  DemoRun run({"--pipe-dir", pipes.path(), "--cookie", "5"});
  ASSERT_TRUE(run.started());
  run.drain();
  EXPECT_EQ(run.finish(), 1) << run.output();
  const std::string& out = run.output();
  EXPECT_NE(out.find("no host service on pipe \\\\.\\pipe\\QuorvelAPIPipe"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  the pipe \\\\.\\pipe\\QuorvelAPIPipe the engine names is the socket " + pipes.path() +
                     "/QuorvelAPIPipe here\n"),
            std::string::npos)
      << out;
  expect_nothing_left(run);
}

// Through scripts/demo: a settings file that cannot be used is told on
// standard error, as the engine tells its own, and standard output holds
// no word of it.
TEST(Demo, TheScriptTellsASettingsFileThatCannotBeUsedOnStandardError) {
  TempFolder mine("kel-demo-settings");
  ASSERT_FALSE(mine.path().empty());
  const std::string missing = mine.path() + "/missing.reg", errors = mine.path() + "/stderr";
  DemoRun run({}, KEL_BINARY_DIR, {"KEL_REGISTRY=" + missing}, errors);
  ASSERT_TRUE(run.started());
  run.drain();
  EXPECT_EQ(run.finish(), 2) << run.output();
  EXPECT_NE(file_bytes(errors).find("demo: the settings file " + missing +
                                    " (KEL_REGISTRY) does not exist, so no engine starts\n"),
            std::string::npos)
      << file_bytes(errors);
  EXPECT_EQ(run.output().find("settings file"), std::string::npos) << run.output();
  expect_nothing_left(run);
}

// The output of `args` run on a terminal of its own, its standard input read
// from `input`; its exit status to *status (-1: it did not run or end).
std::string on_a_terminal(const std::vector<std::string>& args, const std::string& input, int* status) {
  *status = -1;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    const int in = ::open(input.c_str(), O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) return "";
  std::string out;
  char buf[4096];
  for (pollfd p{master, POLLIN, 0}; ::poll(&p, 1, 60000) == 1;) {
    const ssize_t n = ::read(master, buf, sizeof buf);  // EIO once the program has ended
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  int st = 0;
  if (::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) *status = WEXITSTATUS(st);
  return out;
}

// cmake --build of the six programs the demo runs named as six targets,
// after two sources changed (recorded): each target's percentages start
// again, both in the check that all is built and in the build.
constexpr const char* kRestartingBuild = R"([  2%] Built target kel_udf_crc
[  5%] Built target kelplatform
[ 10%] Built target kelpipeclient
[ 30%] Built target kelinterface_core
[ 45%] Built target kel_engine_udf
[ 67%] Built target KelInterface
[ 97%] Built target kel_engine_vnops
[100%] Built target kel_engine_main
[100%] Built target KelDriver
[  7%] Built target kel_udf_crc
[ 14%] Built target kelplatform
[ 78%] Built target kelinterface_core
[100%] Built target KelDriveSDK
[ 16%] Built target kel_udf_crc
[100%] Built target QvMiniDump
[ 25%] Built target kelplatform
[100%] Built target kelsim
[100%] Building CXX object sim/CMakeFiles/kelsim-host.dir/main/kelsim_host.cpp.o
[100%] Linking CXX executable kelsim-host
[100%] Built target kelsim-host
[ 20%] Built target kelplatform
[ 80%] Built target kelsim
[ 80%] Building CXX object sim/CMakeFiles/kel_demo_session.dir/main/demo_names.cpp.o
[ 80%] Linking CXX static library libkel_demo_session.a
[100%] Built target kel_demo_session
[100%] Linking CXX executable kel-demo
[100%] Built target kel-demo
)";

// The counts a terminal was shown after `text` ("building: 80%"), in order.
std::vector<int> counts_shown(const std::string& out, const std::string& text) {
  std::vector<int> counts;
  for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
    std::size_t digits = out.find_first_not_of(' ', at + text.size());
    if (digits < out.size() && std::isdigit(static_cast<unsigned char>(out[digits])))
      counts.push_back(std::atoi(out.c_str() + digits));
  }
  return counts;
}

// scripts/build-progress on a terminal, fed a build whose percentages start
// again: the check's count and the build's count each only grow, and the
// build's ends at 100 %. The whole output is kept in the log.
TEST(BuildProgress, ACountThatStartsAgainIsShownOnlyGrowing) {
  TempFolder tmp("kel-build-progress");
  ASSERT_FALSE(tmp.path().empty());
  const std::string input = tmp.path() + "/cmake-output", log = tmp.path() + "/build.log";
  std::ofstream(input) << kRestartingBuild;
  int status = 0;
  const std::string out = on_a_terminal({"/bin/bash", std::string(KEL_SOURCE_DIR) + "/scripts/build-progress", log,
                                         "building:", "checking:"},
                                        input, &status);
  EXPECT_EQ(status, 0) << out;
  for (const char* text : {"checking:", "building:"}) {
    const std::vector<int> counts = counts_shown(out, text);
    ASSERT_FALSE(counts.empty()) << text << "\n" << out;
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << text << "\n" << out;
  }
  EXPECT_EQ(counts_shown(out, "building:").back(), 100) << out;
  EXPECT_EQ(file_bytes(log), kRestartingBuild);
}

}  // namespace

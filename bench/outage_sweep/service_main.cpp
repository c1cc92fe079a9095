// The --serve mode: the run's host service in a process of its own (see
// service_process.h for its control lines).
#include "service_process.h"

#include "platform/win32.h"
#include "sim/opcodes.h"
#include "sim/service.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace sweep {
namespace {

constexpr int kControlFd = 3;
constexpr std::uint64_t kHoldMs = 24ull * 3600 * 1000;  // held until released or the service stops

bool parse_serve(const std::vector<std::string>& words, ServeSetup* s) {
  for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
    const std::string& k = words[i];
    const char* v = words[i + 1].c_str();
    if (k == "--dir")
      s->directory = v;
    else if (k == "--medium-type")
      s->medium_type = static_cast<std::uint8_t>(std::strtoul(v, nullptr, 16));
    else if (k == "--slots")
      s->slots = std::atoi(v);
    else if (k == "--blocks")
      s->disc_blocks = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 0));
    else if (k == "--product")
      s->product = v;
    else if (k == "--cookie")
      s->cookie = std::strtoull(v, nullptr, 16);
    else
      return false;
  }
  return !s->directory.empty() && words.size() % 2 == 0;
}

// The cartridge stored in the folder, or a new blank one there, held for
// this process.
std::shared_ptr<kelsim::Cartridge> open_cartridge(const ServeSetup& s) {
  std::shared_ptr<kelsim::Cartridge> cart;
  DWORD rc = kelsim::Cartridge::open(s.directory, &cart);
  if (rc == ERROR_FILE_NOT_FOUND) {
    kelsim::CartridgeSetup c;
    c.medium_type = s.medium_type;
    c.slots = static_cast<std::uint8_t>(s.slots);
    c.disc_blocks = s.disc_blocks;
    rc = kelsim::Cartridge::create(s.directory, c, &cart);
  }
  if (rc == ERROR_SUCCESS) rc = cart->hold_folder();
  if (rc != ERROR_SUCCESS) std::fprintf(stderr, "serve: cartridge %s: error %u\n", s.directory.c_str(), rc);
  return rc == ERROR_SUCCESS ? cart : nullptr;
}

// The holds the run arms, and the lines it is told.
class Control {
 public:
  Control(kelsim::HostService& service, kelsim::ChangerDrive& drive) : service_(service), drive_(drive) {}

  void say(const std::string& line) {
    std::lock_guard<std::mutex> g(write_mu_);
    const std::string data = line + "\n";
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t n = ::write(kControlFd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads the run's lines until its end of the pair closes.
  void serve_lines() {
    std::string pending;
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(kControlFd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        command(line);
      }
    }
  }

  // Waits for each held answer after the `seen`-th and tells the run, or
  // lets a load of another slot go on under a "hold-move". The count is
  // taken before this thread starts: one that starts late still sees a
  // hold that came first.
  void watch_holds(std::uint64_t seen) {
    for (;;) {
      service_.wait_for_held(seen + 1, INFINITE);
      seen = service_.held();
      on_held(service_.last_held());
    }
  }

  // The census of the commands served (answered, or dropped by the cut),
  // each under its request number; a dropped command is the cut's: the
  // run is told as for a held one.
  void served(const kelsim::TranscriptEntry& e) {
    if (e.request_code != kelsim::kScsiRequestCode || e.cdb.empty()) return;
    char op[16];
    std::snprintf(op, sizeof op, "%02X", e.opcode());
    std::string token = op;
    if (e.opcode() == kelsim::op::kLoadUnload && e.cdb.size() > 8) token.append(1, '@').append(std::to_string(e.cdb[8]));
    bool cut = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      ops_[e.sequence].emplace_back(e.key, token);
      cut = !e.answered && drop_ >= 0 && drive_.fault_fired(drop_) > 0;
      if (cut) drive_.remove_fault(drop_), drop_ = -1;
    }
    if (cut) say("held " + e.line());
  }

 private:
  void command(const std::string& line) {
    std::istringstream in(line);
    std::string w, op;
    int slot = -1;
    in >> w >> op >> slot;
    if (w == "hold") {
      arm(op == "any" ? -1 : static_cast<int>(std::strtol(op.c_str(), nullptr, 16)), slot, -1);
      say("armed");
    } else if (w == "hold-move") {
      arm(kelsim::op::kLoadUnload, -1, std::atoi(op.c_str()));
      say("armed");
    } else if (w == "disarm") {
      disarm_all();
      say("disarmed");
    } else if (w == "release") {
      service_.release_held();
      say("released");
    } else if (w == "discs") {
      say(discs());
    } else if (w == "taken") {
      say(taken());
    } else if (w == "cut") {
      std::string mode, thread;
      std::uint64_t main_key = 0;
      in >> mode >> main_key >> thread;
      const Sender sender{main_key, thread == "other"};
      say(cut(std::strtoull(op.c_str(), nullptr, 10), slot, mode == "drop", sender) ? "armed" : "refused " + line);
    } else if (w == "ops") {
      say(ops(std::strtoull(op.c_str(), nullptr, 10), static_cast<std::uint64_t>(slot)));
    } else {
      say("unknown " + line);
    }
  }

  // The thread a cut counts the commands of: the engine's main thread (its
  // key is the engine's process id), or the others.
  struct Sender {
    std::uint64_t main_key = 0;
    bool other = false;
  };

  // The N-th command of one thread of request `sequence` dropped (the
  // service stays up) or held (its answer waits: the run then stops the
  // service).
  bool cut(std::uint64_t sequence, int nth, bool drop, Sender from) {
    if (nth < 1 || from.main_key == 0) return false;
    kelsim::FaultRule r = drop ? kelsim::drop_connection() : rule(-1, -1);
    r.times = 1;
    r.skip = nth - 1;
    r.sequence = sequence;
    r.sender = from.main_key;
    r.other_senders = from.other;
    std::lock_guard<std::mutex> g(mu_);
    if (drop) {
      drop_ = drive_.add_fault(r);
    } else {
      move_slot_ = -1;
      rules_.assign(1, drive_.add_fault(r));
    }
    return true;
  }

  // The commands of a request, each marked with its thread: "M:" the
  // engine's main thread (key `main_key`), "O:" another.
  std::string ops(std::uint64_t sequence, std::uint64_t main_key) {
    std::lock_guard<std::mutex> g(mu_);
    std::string out = "ops";
    for (const auto& [key, t] : ops_[sequence]) out.append(key == main_key ? " M:" : " O:").append(t);
    return out;
  }

  kelsim::FaultRule rule(int opcode, int slot) const {
    kelsim::FaultRule r = kelsim::delay_answer(
        kHoldMs, opcode < 0 ? std::nullopt : std::optional<std::uint8_t>(static_cast<std::uint8_t>(opcode)));
    r.times = 1;
    r.slot = slot;
    return r;
  }

  // One rule, or under a move hold two: the load naming the slot, and any
  // command while that slot's disc is loaded.
  void arm(int opcode, int slot, int move_slot) {
    std::lock_guard<std::mutex> g(mu_);
    move_slot_ = move_slot;
    rules_.clear();
    rules_.push_back(drive_.add_fault(rule(opcode, slot)));
    if (move_slot >= 0) rules_.push_back(drive_.add_fault(rule(-1, move_slot)));
  }

  void disarm_all() {
    std::lock_guard<std::mutex> g(mu_);
    for (int id : rules_) drive_.remove_fault(id);
    rules_.clear();
    if (drop_ >= 0) drive_.remove_fault(drop_);
    drop_ = -1;
    move_slot_ = -1;
  }

  void on_held(const kelsim::TranscriptEntry& e) {
    {
      std::lock_guard<std::mutex> g(mu_);
      const bool other_load =
          move_slot_ >= 0 && e.opcode() == kelsim::op::kLoadUnload && e.cdb.size() > 8 && e.cdb[8] != move_slot_;
      if (other_load) {
        // Armed again before the load goes on, so that no command slips by.
        rules_.front() = drive_.add_fault(rule(kelsim::op::kLoadUnload, -1));
        service_.release_held();
        return;
      }
      for (int id : rules_) drive_.remove_fault(id);
      rules_.clear();
      move_slot_ = -1;
    }
    say("held " + e.line());
  }

  // The blocks the discs took: the written part of each write-once track,
  // each rewritable disc up to its highest block written.
  std::string taken() {
    std::uint64_t n = 0;
    drive_.inspect([&](kelsim::Cartridge& c) {
      for (const kelsim::Disc& d : c.discs_) {
        if (d.tracks.empty()) n += d.highest_written;
        for (const kelsim::Track& t : d.tracks) n += t.nwa > t.start ? t.nwa - t.start : 0;
      }
    });
    return "taken " + std::to_string(n);
  }

  std::string discs() {
    std::string out = "discs";
    drive_.inspect([&](kelsim::Cartridge& c) {
      out.append(1, ' ').append(std::to_string(c.loaded_slot));
      for (const kelsim::Disc& d : c.discs_) out.append(1, ' ').append(std::to_string(static_cast<int>(d.status)));
    });
    return out;
  }

  kelsim::HostService& service_;
  kelsim::ChangerDrive& drive_;
  std::mutex mu_, write_mu_;
  std::vector<int> rules_;
  int move_slot_ = -1;
  int drop_ = -1;  // the cut's drop rule
  std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::string>>> ops_;  // (key, command)
};

}  // namespace

int serve_main(const std::vector<std::string>& words) {
  ServeSetup setup;
  if (!parse_serve(words, &setup)) {
    std::fprintf(stderr, "serve: bad words\n");
    return 2;
  }
  std::shared_ptr<kelsim::Cartridge> cart = open_cartridge(setup);
  if (!cart) return 1;
  kelsim::DriveConfig config;
  config.product = setup.product;
  auto drive = std::make_shared<kelsim::ChangerDrive>(config, cart);

  // The stop signals are taken by sigwait below, on no other thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a SIGKILL leaves the log whole to its last line
  kelsim::HostService service;
  service.add_drive(setup.cookie, drive);
  service.set_transcript_limit(64);
  Control control(service, *drive);
  service.set_request_logger([&control](const kelsim::TranscriptEntry& e) {
    std::printf("%s\n", e.line().c_str());
    control.served(e);
  });
  if (const DWORD rc = service.start(); rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "serve: cannot serve the pipe (error %u)\n", rc);
    return 1;
  }
  std::thread([&control, seen = service.held()] { control.watch_holds(seen); }).detach();
  std::thread([&] {
    control.serve_lines();
    ::kill(::getpid(), SIGTERM);  // the run is gone
  }).detach();
  std::printf("serve: pipe %s\n", service.socket_path().c_str());
  std::fflush(stdout);
  control.say("ready");
  int sig = 0;
  sigwait(&stop, &sig);
  std::printf("serve: stopped by SIG%s\n", ::sigabbrev_np(sig));
  service.stop();
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace sweep

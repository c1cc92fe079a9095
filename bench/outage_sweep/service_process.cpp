/*
 * Runs the host service as a child process of this same executable and drives it over a socket
 * pair that carries one text line per message. Each request method sends a line and blocks in
 * reply() for the matching answer, so one request is outstanding at a time. Lines starting with
 * "held " arrive unasked; whichever reader meets one queues it in held_ until take_held() hands it
 * out. start() must succeed before any request, and stop() reaps the child and drops all lines
 * still queued.
 */
#include "service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>

extern char** environ;

namespace sweep {
namespace {

// A healthy service answers at once; this only bounds a hung one.
constexpr int kReplyDeadlineMs = 60000;

// Turns a wait status into words, such as "SIGKILL" or "exit 0"; sigabbrev_np gives the name
// without its "SIG".
std::string how_it_ended(int status) {
  if (WIFSIGNALED(status)) return std::string("SIG") + ::sigabbrev_np(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

}  // namespace

// A child still running is killed and reaped here, so none outlives its owner.
ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) stop(SIGKILL);
  close_control();
}

// Buffered text and queued held lines go too, so a later start() cannot take them for the new
// service's.
void ServiceProcess::close_control() {
  if (control_ >= 0) ::close(control_);
  control_ = -1;
  buffer_.clear();
  held_.clear();
}

bool ServiceProcess::start() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    why_ = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  char type[8], blocks[16], cookie[24];
  std::snprintf(type, sizeof type, "%02X", setup_.medium_type);
  std::snprintf(blocks, sizeof blocks, "0x%X", setup_.disc_blocks);
  std::snprintf(cookie, sizeof cookie, "%llx", static_cast<unsigned long long>(setup_.cookie));
  // The number formats match what the child parses: type and cookie as bare hex, blocks with 0x.
  // argv points into these strings, so args must stay unchanged until the spawn.
  std::vector<std::string> args{"/proc/self/exe", "--serve", "--dir",     setup_.directory,
                                "--medium-type",  type,      "--slots",   std::to_string(setup_.slots),
                                "--blocks",       blocks,    "--product", setup_.product,
                                "--cookie",       cookie};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in order: the copy on descriptor 3 survives the exec, unlike the
  // close-on-exec originals, and stderr can join the log only once stdout is open on it. O_APPEND
  // keeps the log of an earlier start.
  posix_spawn_file_actions_adddup2(&fa, pair[1], 3);
  posix_spawn_file_actions_addopen(&fa, 1, setup_.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pair[1]);
  // With the child's end closed on this side, the child's death reads as end of file instead of a
  // wait to the deadline.
  control_ = pair[0];
  if (rc != 0) {
    pid_ = -1;
    why_ = std::string("posix_spawn: ") + std::strerror(rc);
    close_control();
    return false;
  }
  // The child says "ready" only once its pipe is served.
  if (reply("ready")) return true;
  why_ = "the service did not start (" + stop(SIGKILL) + "); see " + setup_.log_file;
  return false;
}

std::string ServiceProcess::stop(int signal) {
  if (pid_ <= 0) return "not running";
  ::kill(pid_, signal);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the pid may be reused, so it must not be signalled again.
  pid_ = -1;
  close_control();
  return how_it_ended(status);
}

bool ServiceProcess::send(const std::string& line) {
  if (control_ < 0) return false;
  const std::string data = line + "\n";
  for (std::size_t done = 0; done < data.size();) {
    // MSG_NOSIGNAL turns a write to a dead service into an error return, not a SIGPIPE that would
    // end the run.
    const ssize_t n = ::send(control_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One whole line from the buffer or the socket; without `wait`, false at
// once when none is there.
bool ServiceProcess::read_line(std::string* line, bool wait) {
  for (;;) {
    const std::size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      *line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    if (control_ < 0) return false;
    pollfd p{control_, POLLIN, 0};
    // The deadline starts anew at each poll; a partial line stays in buffer_ for the next call.
    const int n = ::poll(&p, 1, wait ? kReplyDeadlineMs : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buf[1024];
    const ssize_t got = ::read(control_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(got));
  }
}

// Waits for the line that starts with `word`; "held" lines on the way are
// kept for take_held().
bool ServiceProcess::reply(const std::string& word, std::string* rest) {
  std::string line;
  while (read_line(&line, true)) {
    if (line.rfind("held ", 0) == 0) {
      held_.push_back(line.substr(5));
      continue;
    }
    // Any other line, such as "refused ...", is consumed and fails the request.
    if (line.rfind(word, 0) != 0) return false;
    if (rest) *rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
    return true;
  }
  return false;
}

bool ServiceProcess::hold(int opcode, int slot) {
  char line[48];
  if (opcode < 0)
    std::snprintf(line, sizeof line, "hold any %d", slot);
  else
    std::snprintf(line, sizeof line, "hold %02X %d", opcode, slot);
  return send(line) && reply("armed");
}

bool ServiceProcess::hold_move(int slot) { return send("hold-move " + std::to_string(slot)) && reply("armed"); }

bool ServiceProcess::cut(std::uint64_t sequence, int nth, bool drop, std::uint64_t main_key, bool other) {
  // For example "cut 7 3 drop 40 main". The service refuses an nth below 1 or a zero key.
  return send("cut " + std::to_string(sequence) + " " + std::to_string(nth) + (drop ? " drop " : " hold ") +
              std::to_string(main_key) + (other ? " other" : " main")) &&
         reply("armed");
}

bool ServiceProcess::ops(std::uint64_t sequence, std::uint64_t main_key, std::vector<std::string>* out) {
  std::string rest;
  if (!send("ops " + std::to_string(sequence) + " " + std::to_string(main_key)) || !reply("ops", &rest))
    return false;
  // Cleared only after a good reply, so a failure leaves the caller's list as it was.
  out->clear();
  std::size_t at = 0;
  while (at < rest.size()) {
    // On "M:00 O:2A" the first space is at 4, giving "M:00"; the next search starts at 5, finds
    // none and ends at the size, giving "O:2A".
    const std::size_t end = std::min(rest.find(' ', at), rest.size());
    if (end > at) out->push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  return true;
}
bool ServiceProcess::disarm() { return send("disarm") && reply("disarmed"); }
bool ServiceProcess::release() { return send("release") && reply("released"); }

std::vector<int> ServiceProcess::discs() {
  std::string rest;
  std::vector<int> out;
  if (!send("discs") || !reply("discs", &rest)) return out;
  int loaded = 0, state = 0, used = 0, at = 0;
  if (std::sscanf(rest.c_str(), "%d%n", &loaded, &used) != 1) return out;
  // The first number, the loaded slot, is skipped: "2 1 0" gives {1, 0}. %n counts the leading
  // space too, so at moves 1, 3, 5. A failed request gives an empty list.
  for (at = used; std::sscanf(rest.c_str() + at, "%d%n", &state, &used) == 1; at += used) out.push_back(state);
  return out;
}

std::int64_t ServiceProcess::taken() {
  std::string rest;
  unsigned long long n = 0;
  // -1 marks a failure, as 0 is a valid count.
  if (!send("taken") || !reply("taken", &rest) || std::sscanf(rest.c_str(), "%llu", &n) != 1) return -1;
  return static_cast<std::int64_t>(n);
}

bool ServiceProcess::take_held(std::string* line) {
  std::string got;
  // Reads without waiting and stops at the first held line; other lines met here are dropped,
  // since no request is waiting for them.
  while (held_.empty() && read_line(&got, false))
    if (got.rfind("held ", 0) == 0) held_.push_back(got.substr(5));
  if (held_.empty()) return false;
  *line = held_.front();
  held_.pop_front();
  return true;
}

}  // namespace sweep

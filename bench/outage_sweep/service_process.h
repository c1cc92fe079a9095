// The host service of a run as a process of its own, so that SIGTERM and
// SIGKILL stop it for real: this program started again with --serve, which
// serves the run's cartridge folder with kelsim::HostService and
// kelsim::ChangerDrive on the pipe folder of its environment (KEL_PIPE_DIR).
// A stopped service is started again over the same folder and serves the
// cartridge as it was left.
//
// The run talks to it over a socket pair (the service's descriptor 3), one
// line a message:
//   run -> service                     service -> run
//                                      ready          (serving the pipe)
//   hold OP SLOT                       armed          (OP hex or "any", SLOT or -1)
//   hold-move SLOT                     armed
//   disarm                             disarmed
//   release                            released
//   discs                              discs LOADED S0 S1 ...  (0 blank, 1 incomplete, 2 complete)
//   taken                              taken N        (the blocks the discs took, written)
//   cut SEQ N drop|hold KEY main|other armed         (the N-th command of a thread of request SEQ)
//   ops SEQ KEY                        ops T:OP ...   (the commands of request SEQ served so far)
//                                      held LINE      (at any time once a hold or a cut caught its command)
// "hold" holds the answer of the next command of that operation code (any)
// sent while that slot's disc is loaded (any): the command has run on the
// drive and its answer waits. "hold-move" holds the first LOAD/UNLOAD
// MEDIUM that names the slot, or the first command sent while that slot's
// disc is loaded, whichever comes first. A hold fires once; "disarm" takes
// back one that has not; "release" sends the answers held (to a client that
// may be gone). "cut" counts the drive commands that carry the request
// number SEQ in their message (the engine's request in hand) and were sent
// by one thread: the engine's main thread, whose key (the thread id in the
// message) is KEY, the engine's process id, or any other (the writer's);
// it drops the connection of the N-th (the command never reaches the
// drive; the service stays up) or holds its answer as "hold" does. "ops"
// names each command served of a request by its thread (M: the main
// thread, O: another) and its operation code, a LOAD/UNLOAD MEDIUM with the
// slot it names ("M:A6@1"). Once the run's end of the pair closes, the
// service stops as for SIGTERM.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace sweep {

struct ServeSetup {
  std::string directory;  // the cartridge's folder (a new blank cartridge when it holds none)
  std::uint8_t medium_type = 0xE1;
  int slots = 2;
  std::uint32_t disc_blocks = 0;
  std::string product;
  std::uint64_t cookie = 1;
  std::string log_file;  // the service's standard output and error, appended
};

// The --serve mode: its words after --serve. Returns the exit status.
int serve_main(const std::vector<std::string>& words);

// The run's side: starts and stops the service process and speaks to it.
class ServiceProcess {
 public:
  explicit ServiceProcess(ServeSetup setup) : setup_(std::move(setup)) {}
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts the process and waits for "ready"; false with why().
  bool start();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Sends the signal and reaps the process: how it ended ("SIGTERM: exit 0").
  std::string stop(int signal);
  const std::string& why() const { return why_; }

  // A hold of the next matching command; false when the service did not
  // answer "armed".
  bool hold(int opcode, int slot);  // opcode -1: any
  bool hold_move(int slot);
  // The N-th command (from 1) of request `sequence` sent by the engine's
  // main thread (its key `main_key`) or by another, dropped or held.
  bool cut(std::uint64_t sequence, int nth, bool drop, std::uint64_t main_key, bool other);
  // The commands of request `sequence` served so far (see "ops" above);
  // false when the service did not answer.
  bool ops(std::uint64_t sequence, std::uint64_t main_key, std::vector<std::string>* out);
  bool disarm();
  bool release();
  // The discs' states (0 blank, 1 incomplete, 2 complete); empty when the
  // service did not answer.
  std::vector<int> discs();
  // The blocks the discs took (written tracks of write-once discs, each
  // rewritable one up to its highest block written); -1 when the service
  // did not answer.
  std::int64_t taken();

  // The descriptor to wait on for "held"; take_held() reads what came (the
  // held command's line) without blocking, false when no hold fired.
  int control_fd() const { return control_; }
  bool take_held(std::string* line);

 private:
  bool send(const std::string& line);
  bool reply(const std::string& word, std::string* rest = nullptr);
  bool read_line(std::string* line, bool wait);
  void close_control();

  ServeSetup setup_;
  pid_t pid_ = -1;
  int control_ = -1;
  std::string buffer_;
  std::deque<std::string> held_;
  std::string why_;
};

}  // namespace sweep

// The command points: the fault at the N-th drive command of one request
// (the connection of that command dropped, or its answer held and the
// service stopped), the mount and the unmount that a command point may cut,
// and the baseline's census of every request's commands, from which the
// sweep plans them.
#include "road.h"

#include <cstdlib>
#include <fstream>

namespace sweep {

namespace {

// The command a service line names, as the census does ("2A", "A6@1").
std::string command_token(const std::string& line) {
  const std::size_t at = line.find("CDB=");
  if (at == std::string::npos || line.size() < at + 6) return "?";
  const std::string op = line.substr(at + 4, 2);
  // The slot a LOAD/UNLOAD MEDIUM names: its byte 8.
  const std::size_t byte8 = at + 4 + 8 * 3;
  if (op != "A6" || line.size() < byte8 + 2) return op;
  const unsigned long slot = std::strtoul(line.substr(byte8, 2).c_str(), nullptr, 16);
  return op + "@" + std::to_string(slot);
}

// Whether the service's log shows a command of request `sequence` sent
// while it wrote its data (phase 8) before the command `cut` (the log holds
// each command served, the cut one not yet).
bool data_before(const std::string& log, std::uint64_t sequence) {
  std::ifstream in(log);
  const std::string tag = " seq=" + std::to_string(sequence) + " phase=8 ";
  for (std::string line; std::getline(in, line);)
    if (line.find(tag) != std::string::npos) return true;
  return false;
}

}  // namespace

bool Road::cut_due(Request r) const {
  return order_.point == Point::Command && order_.fault != Fault::None && !fault_done_ && order_.request == r &&
         static_cast<int>(told_.size()) == order_.at;
}

// Sends a request by `send`, with the command point's cut armed for it when
// it is the point's request (its number is the next one): true when the
// cut came. A request that ended before its command N leaves the point not
// reached, and the road ends there.
bool Road::cut_request(Request r, const std::function<void()>& send) {
  if (!cut_due(r)) return watched(send);
  const std::uint64_t sequence = sequence_ + 1;
  if (!service_->cut(sequence, order_.nth, order_.fault == Fault::Drop, static_cast<std::uint64_t>(engine_->pid()),
                     order_.other)) {
    fail("crash", "the service did not arm the cut of request " + std::to_string(sequence));
    aborted_ = true;
    return false;
  }
  armed_ = true;
  hold_ = Hold::Cut;
  cut_sequence_ = sequence;
  if (watched(send)) return true;
  armed_ = false;
  hold_ = Hold::None;
  if (service_->running()) service_->disarm();
  note("request " + std::to_string(sequence) + " ended before command " + std::to_string(order_.nth) + " of its " +
       (order_.other ? "other" : "main") + " thread: the point is not reached");
  aborted_ = true;
  return false;
}

// The cut command held or dropped: its name kept, and the fault.
bool Road::cut_came(const std::string& line) {
  cut_ = command_token(line);
  const std::size_t phase = line.find(" phase=");
  cut_phase_ = phase == std::string::npos ? -1 : std::atoi(line.c_str() + phase + 7);
  cut_after_data_ = data_before(paths_.run_dir + "/service.log", cut_sequence_);
  // The service's line of a command whose answer it has not sent ends
  // "-> dropped", held or dropped alike.
  const std::size_t arrow = line.rfind(" -> ");
  note("the cut: command " + std::to_string(order_.nth) + " of the " + (order_.other ? "other" : "main") +
       " thread of request " + std::to_string(cut_sequence_) + (order_.fault == Fault::Drop ? " dropped: " : " held: ") +
       line.substr(0, arrow));
  armed_ = false;
  held_fault_ = order_.fault != Fault::Drop;
  fault_now();
  return true;
}

// A Check the cut met: it must fail as an outage; once the service serves
// again the host sends it again, which must mount.
Road::Reply Road::after_check_cut(const Reply& c) {
  code_ = c.last();
  judge_code(c);
  if (!service_->running() && !start_service()) return c;
  scan_messages();
  const Reply again = ask("Check");
  if (!again.is("KelVolume") && !aborted_) {
    fail("refused again", "the Check after the service came back answered " + again.last());
    aborted_ = true;
  }
  return again;
}

// The engine's Check: its answer is KelVolume (a cut Check sent again).
bool Road::mount(const std::string& which) {
  Reply c;
  const bool cut = cut_request(Request::Check, [&] { c = ask("Check"); });
  note_census(Request::Check, c.sequence);
  if (cut) c = after_check_cut(c);
  if (c.is("KelVolume")) return true;
  if (!aborted_) fail("crash", which + " Check answered " + c.last());
  aborted_ = true;
  return false;
}

// The road's remount: UnmountVolume, the files answered since the last
// KelSync waiting, then a new engine that mounts the volume and takes
// over. A command point may cut the unmount: it must fail as an outage
// (the files it names lost are the table's answer), and the new engine
// lists what the last KelSync wrote.
void Road::remount_step() {
  remounted_ = true;
  const std::size_t waiting = unsynced_.size();
  note("the remount: UnmountVolume with " + std::to_string(waiting) + " files answered since the last KelSync");
  Reply u;
  const bool cut = cut_request(Request::Unmount, [&] { u = unmount_reply(); });
  note_census(Request::Unmount, u.sequence);
  if (aborted_) return;
  if (cut) {
    code_ = u.last();
    judge_code(u);
    if (!service_->running() && !start_service()) return;
  }
  const bool saved = u.last() == "KelSuccess";
  if (saved) {
    // Its save wrote every file answered (a cut command asked again): the
    // host takes it as a KelSync.
    for (const auto& [name, t] : told_) synced_.insert(name);
    unsynced_.clear();
  } else if (!cut) {
    fail("crash", "the remount's UnmountVolume answered " + u.last());
  }
  engine_gone();
  if (!new_engine_takes_over() || !cut || saved) return;
  // As after an engine kill: on write-once media what the cut unmount
  // wrote of the waiting files stays taken; on rewritable media the files
  // listed without their pair are archived again over a copy that keeps
  // its room, each an update that ends the packed session.
  taken_back_ = order_.config.write_once() ? static_cast<int>(waiting) : relisted_ + update_ends();
}

// Baseline: the commands of a request as it ends, one census of each
// thread that sent any (the writer's commands the request number still
// carries once it has answered come at no command point: the host's next
// request is on its way).
void Road::note_census(Request r, std::uint64_t sequence) {
  if (order_.fault != Fault::None || sequence == 0 || !engine_ || !service_->running()) return;
  std::vector<std::string> ops;
  if (!service_->ops(sequence, static_cast<std::uint64_t>(engine_->pid()), &ops)) {
    note("the service did not tell the commands of request " + std::to_string(sequence));
    return;
  }
  for (bool other : {false, true}) {
    Census c;
    c.request = r;
    c.at = static_cast<int>(told_.size());
    c.other = other;
    for (const std::string& t : ops)
      if (t.size() > 2 && (t[0] == 'O') == other) c.ops.push_back(t.substr(2));
    if (!c.ops.empty()) census_.push_back(c);
  }
}

}  // namespace sweep

// The run's fault at its point, and the host's way on from it: the service
// started again and the failed request retried, or a new engine that takes
// over the files the killed one left.
#include "road.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>

namespace sweep {

namespace {

constexpr int kWrite10 = 0x2A;
constexpr int kNextSlot = 1;

// The request number a held command's line carries ("seq=N").
std::uint64_t sequence_in(const std::string& line) {
  const std::size_t at = line.find("seq=");
  return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + 4, nullptr, 10);
}

}  // namespace

bool Road::fault_due(Point p) const {
  return order_.fault != Fault::None && !fault_done_ && order_.point == p && static_cast<int>(told_.size()) == order_.at;
}

bool Road::archive_point() const {
  return order_.point == Point::Between || order_.point == Point::Buffer || order_.point == Point::Fragment;
}

bool Road::sync_point() const { return order_.point == Point::BeforeSync || order_.point == Point::DuringSync; }

// The holds that wait from the fill's start: the move to the next disc
// and the first write there (a baseline only observes them).
void Road::arm_road_holds() {
  if (order_.config.slots < 2) return;
  const bool baseline = order_.fault == Fault::None;
  if (baseline || order_.point == Point::Move) {
    armed_ = service_->hold_move(kNextSlot);
    hold_ = Hold::Move;
  } else if (order_.point == Point::NextWrite) {
    armed_ = service_->hold(kWrite10, kNextSlot);
    hold_ = Hold::NextWrite;
  }
}

// A held command: observed by a baseline (the files answered noted, the
// next hold armed before the answer goes), or the run's fault.
bool Road::on_hold(const std::string& line) {
  if (hold_ == Hold::SyncWrite && sequence_in(line) != sync_sequence_) {
    // A write the writer's thread sent for an earlier request: let it go,
    // held again from the next one.
    note("a write of request " + std::to_string(sequence_in(line)) + " before the Sync's own: let go");
    service_->hold(kWrite10, -1);
    service_->release();
    return false;
  }
  if (hold_ == Hold::Cut) return cut_came(line);
  note("held with " + std::to_string(told_.size()) + " files answered: " + line);
  if (order_.fault == Fault::None) {
    (hold_ == Hold::Move ? move_at_ : next_write_at_) = static_cast<int>(told_.size());
    armed_ = hold_ == Hold::Move && service_->hold(kWrite10, kNextSlot);
    hold_ = armed_ ? Hold::NextWrite : Hold::None;
    service_->release();
    return false;
  }
  armed_ = false;
  held_fault_ = true;
  fault_now();
  return true;
}

// The fault itself: the service stopped by its signal, or the engine
// killed (reaped by the host's way on).
void Road::fault_now() {
  fault_done_ = reached_ = true;
  note("the fault: " + std::string(name_of(order_.fault)) + " at " + name_of(order_.point) + " with " +
       std::to_string(told_.size()) + " files answered");
  if (order_.fault == Fault::Engine) {
    killed_by_us_ = true;
    ::kill(engine_->pid(), SIGKILL);
    return;
  }
  if (order_.fault == Fault::Drop) return;  // the service dropped the command's connection and serves on
  note("the service: " + service_->stop(order_.fault == Fault::Term ? SIGTERM : SIGKILL));
}

// The Archive of `name` with the fault before it, at its buffer (before
// the first WriteCallback) or in its fragments (before the third).
void Road::archive_with_fault(const std::string& name, const Volume& before) {
  if (order_.point == Point::Between) {
    fault_now();
    if (order_.fault == Fault::Engine) return after_engine_kill(name, false);
    const Reply r = exchange(name, nullptr);
    return after_service_stop(Request::Archive, name, r, before);
  }
  const int fragment = order_.point == Point::Buffer ? 1 : 3;
  bool came = false;
  const Reply r = exchange(name, [&](int k) {
    if (k != fragment) return true;
    came = true;
    fault_now();
    return order_.fault != Fault::Engine;
  });
  if (!came) {
    note("the Archive of " + name + " ended before its fragment " + std::to_string(fragment) + ": " + r.last());
    if (r.is("KelArchive")) return answered(name, r);
    if (r.hresult() == std::to_string(std::int32_t(0x80070070))) return refusal(name, before, r);
    return after_plain_failure(Request::Archive, name, r);
  }
  after_fault(Request::Archive, name, r, before);
}

// The Sync with the fault before it (a service stop), or at its first
// WRITE(10), whose answer is held.
void Road::sync_with_fault(const Volume& before) {
  if (order_.point == Point::BeforeSync && order_.fault != Fault::Engine) {
    fault_now();
    const Reply r = send_sync();
    return after_service_stop(Request::Sync, "", r, before);
  }
  armed_ = service_->hold(kWrite10, -1);
  hold_ = Hold::SyncWrite;
  Reply r;
  if (watched([&] { r = send_sync(); })) return after_fault(Request::Sync, "", r, before);
  armed_ = false;
  service_->disarm();
  note("the Sync wrote nothing: the point did not come");
  if (r.is("KelSync")) return synced();
  after_plain_failure(Request::Sync, "", r);
}

void Road::after_fault(Request kind, const std::string& name, const Reply& r, const Volume& before) {
  if (order_.fault == Fault::Engine) return after_engine_kill(kind == Request::Archive ? name : "", true);
  after_service_stop(kind, name, r, before);
}

// The service is started again; the host reads the volume's state and
// retries the request that failed, the same file or the same Sync.
void Road::after_service_stop(Request kind, const std::string& name, const Reply& r, const Volume& before) {
  code_ = r.last();
  judge_code(r);
  if (!service_->running() && !start_service()) return;
  scan_messages();
  const Volume v = volume_info();
  if (aborted_) return;
  // What the drive recorded for the failed request (a command that ran,
  // its answer lost) is taken on the disc; anything more is a charge.
  // The figure counts whole recording units (128 blocks on F2h, 32
  // elsewhere): a write cut inside a unit takes the unit, whose rest the
  // next flush skips.
  const auto unit = static_cast<std::int64_t>(order_.config.unit_blocks());
  std::int64_t ran = before.taken >= 0 && v.taken >= before.taken ? v.taken - before.taken : 0;
  // A rewritable disc counts none of its blocks as newly taken: what the
  // failed request recorded there is how far its next writable block moved.
  if (!order_.config.write_once() && v.ok && before.ok && v.track == before.track && v.next > before.next)
    ran = std::max<std::int64_t>(ran, static_cast<std::int64_t>(v.next - before.next));
  const std::int64_t recorded = (ran + unit - 1) / unit * unit;
  const bool as_recorded = v.free < before.free && before.free - v.free <= static_cast<std::uint64_t>(recorded);
  // A request that went on to the next disc before the fault: the figure
  // is that disc's, and on a write-once disc what the cut move wrote there
  // stays taken while its flush is written again (the README's passage on
  // a cut move): the fill may end a file early.
  const bool went_on = v.ok && before.ok && v.track != before.track;
  // A rewritable disc keeps what it recorded of a failed Sync: the Sync
  // sent again is judged by its whole cost against the baseline's.
  const bool cost_judged = kind == Request::Sync && !order_.config.write_once();
  if (cost_judged && r.failed()) sync_met_fault_ = true;
  if (r.failed() && v.ok && v.free != before.free && !as_recorded && !cost_judged && !went_on)
    fail("charged", "FreeBlocks " + std::to_string(before.free) + " before the failed request, " +
                        std::to_string(v.free) + " after it, the discs took " + std::to_string(recorded) +
                        " blocks");
  // A failed Archive whose data the writer sent on before the stop (its
  // buffer filled during the fragments) keeps the blocks it took on a
  // write-once disc, and on a rewritable disc where the host archives
  // again before a Sync (this host does), as the README's table of stops
  // says: the fill may end a file early. Where only the connection dropped,
  // the end of the packed session that held the file takes its metadata
  // too (the same row): with the whole file's data on the disc, the two
  // may take more than a file costs, and the fill end as many files early
  // as the blocks taken cover.
  const bool moved_on = v.ok && before.ok && (v.track != before.track || v.next != before.next);
  const bool blocks_taken = kind == Request::Archive && r.failed() && moved_on;
  if (blocks_taken) {
    // Before the last disc, with a Sync every S files, the disc's move may
    // come at the Sync before the one it came at (the room before the move
    // falls below the threshold a group of files earlier): S files.
    const bool group = order_.config.slots > 1 && order_.config.sync_every > 0;
    const std::uint64_t charged = v.track == before.track && before.free > v.free ? before.free - v.free : 0;
    const int covered = file_cost_ ? static_cast<int>((charged + file_cost_ - 1) / file_cost_) : 1;
    const int files = group ? order_.config.sync_every : std::max(1, covered);
    note("the failed Archive's writes moved the disc's next writable block: the fill may end " +
         std::to_string(files) + (files == 1 ? " file" : " files") + " early");
    taken_back_ += files;
  }
  if (went_on && order_.config.write_once() && !blocks_taken) {
    note("the request went on to the next disc before the fault: what its move wrote there stays taken, and the fill "
         "may end a file early");
    ++taken_back_;
  }
  if (kind == Request::Archive && r.failed() && !told_.count(name)) {
    failed_new_.insert(name);
    check_not_found(name);
  }
  if (replaceable(v.protection) && !replace_engine("the volume is write-protected after the service stop")) return;
  if (r.failed()) return retry(kind, name, blocks_taken, v);
  if (kind == Request::Archive && r.is("KelArchive")) answered(name, r);
  if (kind == Request::Sync && r.is("KelSync")) synced();
}

// The request that met the fault sent again once the service serves. An
// Archive whose failed writes left blocks taken on a write-once disc may
// find no room left for its file: that refusal ends the fill, as the
// README's table of stops lets it (`after`: the volume before the retry).
void Road::retry(Request kind, const std::string& name, bool blocks_taken, const Volume& after) {
  if (kind == Request::Archive) {
    const Reply x = exchange(name, nullptr);
    if (x.is("KelArchive")) return answered(name, x);
    if (blocks_taken && x.hresult() == std::to_string(std::int32_t(0x80070070))) return refusal(name, after, x);
    fail("refused again", "the Archive of " + name + " after the restart answered " + x.last());
    return after_plain_failure(Request::Archive, name, x);
  }
  if (kind != Request::Sync) return;
  const Reply s = send_sync();
  if (s.is("KelSync")) return synced();
  fail("refused again", "the Sync after the restart answered " + s.last());
  after_plain_failure(Request::Sync, "", s);
}

// After the kill: a new engine, and the files answered since the last
// KelSync that it does not list archived again, then `name` (the file the
// killed engine had in hand, or the next one).
void Road::after_engine_kill(const std::string& name, bool in_flight) {
  code_ = "killed";
  sync_free_before_ = -1;  // a new engine's Sync is judged on its own road
  const int status = engine_->wait_exit();
  note("the killed engine ended with " + std::to_string(status));
  if (held_fault_) service_->release();
  engine_gone();
  const int unsynced = static_cast<int>(unsynced_.size());
  if (!new_engine_takes_over()) return;
  // The bound of "short". On write-once media what the killed session
  // wrote stays taken: the fill may fall short by its files. On rewritable
  // media a file the new engine lists without its pair is archived again
  // over its first copy, whose room a replacement does not give back
  // (README, "Room on a disc": only a new measure, a lost packed session
  // and the measures before the last disc make the figure grow): the fill
  // may fall short by those files. On both, by the request in flight too:
  // what it wrote stays where it went, and its file, which the fill without
  // the kill placed in the margin of a disc before the last, goes on the
  // disc the new engine writes.
  taken_back_ = (order_.config.write_once() ? unsynced : relisted_ + update_ends()) + (in_flight ? 1 : 0);
  share_unchecked_ = true;
  if (!name.empty() && std::find(again_.begin(), again_.end(), name) == again_.end()) again_.push_back(name);
}

// The files the relisted files' updates may cost on a rewritable disc: with
// packed writing each ends the session to take its old copy's place
// (README, "Room on a disc"), 192 blocks on E2h besides its file's 2560.
int Road::update_ends() const {
  if (!order_.config.packed) return 0;
  return (relisted_ * 192 + 2559) / 2560;
}

// UnmountVolume, then a new engine in its place.
bool Road::replace_engine(const std::string& why) {
  note(why + ": UnmountVolume and a new engine");
  sync_free_before_ = -1;
  const std::string answer = unmount();
  note("the unmount answered " + answer);
  if (aborted_) return false;
  engine_gone();
  return new_engine_takes_over();
}

bool Road::new_engine_takes_over() {
  if (!start_engine(paths_.run_dir + "/cache") || !mount("the new engine's")) return false;
  Listing listed;
  if (list_root(&listed)) reconcile(listed);
  return !aborted_;
}

// A new engine's listing against the files answered: a file answered
// before the last KelSync must be there; one answered since that it does
// not list, or lists without its generation and version, is archived again.
void Road::reconcile(const Listing& listed) {
  relisted_ = 0;
  std::vector<std::string> names;
  for (const auto& [name, t] : told_) names.push_back(name);
  for (const std::string& name : names) {
    const auto it = listed.find(name);
    const bool pairless = it != listed.end() && it->second.attribute("Generation") == "4294967295";
    if (it != listed.end() && !(pairless && !synced_.count(name))) continue;
    if (synced_.count(name))
      fail("lost", name + " was answered before the last KelSync and the new engine does not list it");
    note(name + (it == listed.end() ? " is not listed" : " is listed without its pair") + ": archived again");
    relisted_ += it == listed.end() ? 0 : 1;
    told_.erase(name);
    unsynced_.erase(name);  // counted again when it is answered again
    if (std::find(again_.begin(), again_.end(), name) == again_.end()) again_.push_back(name);
  }
  for (const std::string& name : failed_new_)
    if (listed.count(name)) fail("contradiction", "the failed Archive's " + name + " is listed by the new engine");
}

}  // namespace sweep

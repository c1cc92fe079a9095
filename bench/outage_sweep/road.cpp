// The fill: files archived, Syncs on their schedule, until the volume
// refuses a file for room; then the fill's last Sync.
#include "road.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace sweep {

namespace {

const std::string kDiscFull = std::to_string(std::int32_t(0x80070070));
// A fill takes some 25 files and a few Syncs; a road ten times as long has
// lost its way.
constexpr int kMaxSteps = 250;
// The host gives up on a request that fails this often in a row.
constexpr int kMaxFailedInRow = 4;

std::string file_name(int n) { return "/f" + std::to_string(n); }

}  // namespace

Road::Road(RunOrder order, RunPaths paths)
    : order_(std::move(order)),
      paths_(std::move(paths)),
      listed_(readme_messages::rows(readme_messages::file_text(paths_.readme))) {}

Road::~Road() {
  engine_.reset();
  if (service_ && service_->running()) service_->stop(SIGTERM);
}

Outcome Road::run() {
  ServeSetup s;
  s.directory = paths_.run_dir + "/cartridge";
  s.medium_type = order_.config.medium_type();
  s.slots = order_.config.slots;
  s.disc_blocks = order_.config.disc_blocks();
  s.product = order_.config.product();
  s.log_file = paths_.run_dir + "/service.log";
  service_ = std::make_unique<ServiceProcess>(s);
  reached_ = order_.fault == Fault::None;
  if (start_service() && start_engine(paths_.run_dir + "/cache") && mount("the first")) {
    arm_road_holds();
    fill();
    // A hold the road never met is taken back: the road's end is not watched.
    if (armed_ && service_->running()) service_->disarm();
    armed_ = false;
    if (reached_ && !aborted_) finish();
  }
  engine_.reset();
  if (service_->running()) note("the service: " + service_->stop(SIGTERM));
  if (reached_ && !aborted_) judge_udf();
  std::ofstream(paths_.run_dir + "/road.txt") << road_;
  return outcome();
}

void Road::fill() {
  while (!aborted_ && !final_synced_) {
    if (++steps_ > kMaxSteps || failed_in_row_ >= kMaxFailedInRow) {
      note("the host gives up: " + std::to_string(failed_in_row_) + " requests failed in a row, " +
           std::to_string(steps_) + " steps");
      return;
    }
    for (const std::string& name : named_lost_) {
      told_.erase(name);
      unsynced_.erase(name);
      if (std::find(again_.begin(), again_.end(), name) == again_.end()) again_.push_back(name);
    }
    named_lost_.clear();
    if (!remounted_ && order_.remount_at >= 0 && static_cast<int>(told_.size()) >= order_.remount_at && !fill_ended_)
      remount_step();
    else if (sync_due() || (fill_ended_ && again_.empty()))
      sync_step();
    else
      archive_step(next_name());
  }
}

bool Road::sync_due() const {
  const int every = order_.config.sync_every;
  // Files to archive again go first: the Sync then writes them too.
  return !fill_ended_ && every > 0 && again_.empty() && static_cast<int>(unsynced_.size()) >= every;
}

// The next file: one to archive again first, else a new one.
std::string Road::next_name() {
  if (again_.empty()) return file_name(next_file_++);
  const std::string name = again_.front();
  again_.pop_front();
  return name;
}

void Road::archive_step(const std::string& name) {
  const Volume before = volume_info();
  if (aborted_) return;
  note_file_cost(before);
  if (replaceable(before.protection)) {
    again_.push_front(name);
    replace_engine("the volume is write-protected before the Archive of " + name);
    return;
  }
  if (archive_point() && fault_due(order_.point)) return archive_with_fault(name, before);
  Reply r;
  const bool cut = cut_request(Request::Archive, [&] { r = exchange(name, nullptr); });
  note_census(Request::Archive, r.sequence);
  if (cut) return after_fault(Request::Archive, name, r, before);
  if (aborted_) return;
  if (r.is("KelArchive")) {
    before_answered_ = before;
    return answered(name, r);
  }
  if (r.hresult() == kDiscFull) return refusal(name, before, r);
  after_plain_failure(Request::Archive, name, r);
}

// What the last file answered took: its Archive's figures against those
// read before the next Archive, where no other request came between and
// the disc is the same.
void Road::note_file_cost(const Volume& now) {
  const Volume was = std::exchange(before_answered_, Volume{});
  if (was.ok && now.ok && was.track == now.track && was.free > now.free)
    file_cost_ = std::max(file_cost_, was.free - now.free);
}

void Road::sync_step() {
  const Volume before = volume_info();
  if (aborted_) return;
  before_answered_ = Volume{};  // a Sync's cost is no file's
  if (replaceable(before.protection)) return (void)replace_engine("the volume is write-protected before a Sync");
  sync_ats_.push_back(static_cast<int>(told_.size()));
  sync_free_before_ = before.ok && !order_.config.write_once() ? static_cast<std::int64_t>(before.free) : -1;
  sync_met_fault_ = false;
  sync_track_before_ = before.track;
  if (sync_point() && fault_due(order_.point)) return sync_with_fault(before);
  Reply r;
  const bool cut = cut_request(Request::Sync, [&] { r = send_sync(); });
  note_census(Request::Sync, r.sequence);
  if (cut) return after_fault(Request::Sync, "", r, before);
  if (aborted_) return;
  if (r.is("KelSync")) return synced();
  after_plain_failure(Request::Sync, "", r);
}

// A request that failed away from the fault's own: the host reads the
// volume's state, takes a new engine where it is write-protected, and
// tries the request again at its turn.
void Road::after_plain_failure(Request kind, const std::string& name, const Reply& r) {
  ++failed_in_row_;
  note((kind == Request::Archive ? "the Archive of " + name : std::string("the Sync")) + " failed: " + r.last());
  if (kind == Request::Archive) {
    if (!told_.count(name)) failed_new_.insert(name);
    again_.push_front(name);
  }
  const Volume v = volume_info();
  if (!aborted_ && replaceable(v.protection)) replace_engine("the volume is write-protected after a failed request");
}

// A protection a new engine lifts: any but the last disc's spent room or
// resources (0xC0002F49), which is the cartridge's own state.
bool Road::replaceable(std::uint64_t protection) { return protection != 0 && protection != 0xC0002F49u; }

// The fill's end: a file refused for room, which must cost nothing and come
// only on the last disc.
void Road::refusal(const std::string& name, const Volume& before, const Reply& r) {
  (void)r;
  note(name + " refused for room: the fill ends with " + std::to_string(told_.size()) + " files");
  const Volume after = volume_info();
  if (after.ok && after.free != before.free)
    fail("room word", "the refusal of " + name + " moved FreeBlocks from " + std::to_string(before.free) + " to " +
                          std::to_string(after.free));
  if (after.ok && after.track + 1 < static_cast<std::uint64_t>(order_.config.slots) &&
      !order_.config.last_disc_takes_nothing())
    fail("room word", name + " refused for room on slot " + std::to_string(after.track) + ", before the last disc");
  if (fill_ended_) note(name + " archived again after the fill's end finds no room: it is not on the volume");
  fill_ended_ = true;
  failed_in_row_ = 0;
}

void Road::answered(const std::string& name, const Reply& r) {
  Told t;
  t.fragments = r.fragments;
  t.version = r.version;
  const EngineElement& a = r.answers.back();
  t.extents = extents_of(a);
  told_[name] = t;
  unsynced_.insert(name);
  ever_answered_.insert(name);
  failed_new_.erase(name);
  failed_in_row_ = 0;
  note(name + " answered at " + a.attribute("SpaceEntries.0.BlockNumber") + " (" + std::to_string(told_.size()) +
       " files)");
}

// A KelSync: every file answered is on the disc now, listed where it was
// told.
void Road::synced() {
  failed_in_row_ = 0;
  synced_.clear();
  for (const auto& [name, t] : told_) synced_.insert(name);
  unsynced_.clear();
  if (fill_ended_ && again_.empty()) final_synced_ = true;
  Listing listed;
  if (list_root(&listed)) check_listing_after_sync(listed);
  note_sync_cost();
}

// A rewritable disc's Sync: what it cost from before its first try; of a
// faulted run, the Sync the fault failed only (others carry what earlier
// failed requests left taken, as the README's table of stops lets them),
// and only where it stayed on its disc.
void Road::note_sync_cost() {
  const bool judged = order_.fault == Fault::None || sync_met_fault_;
  sync_met_fault_ = false;
  if (sync_free_before_ < 0 || !judged) {
    sync_free_before_ = -1;
    return;
  }
  const std::int64_t before = sync_free_before_;
  sync_free_before_ = -1;
  const Volume v = volume_info();
  // A Sync that went on to the next disc is no measure of its own cost.
  if (v.ok && v.track == sync_track_before_) sync_costs_.emplace_back(sync_ats_.empty() ? 0 : sync_ats_.back(), before - std::int64_t(v.free));
}

// ---------------------------------------------------------------- the run process

int run_main(const std::vector<std::string>& words) {
  std::vector<std::string> run_words;
  RunPaths paths;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--trace")
      paths.trace = true;
    else if (words[i] == "--dir" && i + 1 < words.size())
      paths.run_dir = words[++i];
    else if (words[i] == "--engine" && i + 1 < words.size())
      paths.engine = words[++i];
    else if (words[i] == "--readme" && i + 1 < words.size())
      paths.readme = words[++i];
    else
      run_words.push_back(words[i]);
  }
  RunOrder order;
  std::string why;
  if (paths.run_dir.empty() || paths.engine.empty() || paths.readme.empty() ||
      !parse_run_words(run_words, &order, &why)) {
    std::fprintf(stderr, "outage_sweep --run: %s\n",
                 why.empty() ? "--dir, --engine and --readme are needed" : why.c_str());
    return 2;
  }
  // Every process of the run (the service, the engines) serves or reaches
  // the pipe in the run's own folder.
  const std::string pipes = paths.run_dir + "/pipes";
  std::filesystem::create_directories(pipes);
  ::setenv("KEL_PIPE_DIR", pipes.c_str(), 1);
  Road road(order, paths);
  const Outcome o = road.run();
  std::fputs(format_outcome(o).c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace sweep

// One run of the sweep: the host's road over a fresh cartridge, as a careful
// host walks it (README, "The requests" and "Room on a disc"), with one
// fault at one point, and the judge of what the engine answered on it.
//
// The road: Check; files /f0, /f1, ... of 4 MiB (generation 1, version a
// counter), a Sync after every S files answered, until an Archive is
// refused with disc full; then a Sync, UnmountVolume, and a new engine on an
// empty cache that lists the root and restores every file answered. A
// GetVolumeInfo comes before each Archive and each Sync, and a ReadDirectory
// of the root after each Sync answered KelSync, in every run alike.
//
// A road with a remount unmounts the volume once the files answered reach
// its count, and a new engine mounts it (Check) and takes over.
//
// After a service stop the host starts the service again (after a dropped
// connection the service serves on), reads GetVolumeInfo, and retries the
// request that failed. After an engine kill, or an unmount the fault cut,
// it starts a new engine (Check) and archives again the files answered
// since the last KelSync that the new engine does not list (or lists
// without their generation and version). Where the volume is
// write-protected it unmounts and starts a new engine. A command point
// cuts one drive command of one request of the road (see road_cut.cpp).
#pragma once

#include "service_process.h"
#include "sweep_types.h"

#include "sim/engine_process.h"
#include "support/readme_messages.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sweep {

using kelsim::EngineElement;

struct RunPaths {
  std::string run_dir;  // the run's folder: cartridge/, pipes/, caches, traces/, road.txt
  std::string engine;   // the program KelDriver
  bool trace = false;   // engines write trace files into run_dir/traces
  std::string readme;   // the README whose Messages tables judge the Errors
};

// The run process: its words after --run (the run's words, then --dir,
// --engine and --trace). Prints the outcome; returns the exit status.
int run_main(const std::vector<std::string>& words);

class Road {
 public:
  Road(RunOrder order, RunPaths paths);
  ~Road();
  Outcome run();

 private:
  // One request's answers, with the "Error" texts it gave.
  struct Reply {
    std::uint64_t sequence = 0;
    std::vector<EngineElement> answers;
    std::vector<std::string> errors;
    std::set<std::uint64_t> fragments;  // Archive: each KelFragment's BlockNumber once the buffer is granted
    std::uint32_t version = 0;          // Archive: the version it named
    std::string last() const;           // the last answer's name, or the HRESULT in hex; "none"
    bool is(const char* name) const { return !answers.empty() && answers.back().name == name; }
    bool failed() const { return answers.empty() || answers.back().name == "HRESULT"; }
    std::string hresult() const;  // signed decimal, "" when none
  };
  struct Volume {
    bool ok = false;
    std::uint64_t free = 0, track = 0, protection = 0;
    std::int64_t taken = -1;  // the blocks the discs took, as the service tells (-1: not known)
    std::uint64_t next = 0;   // NextWritableBlock (the disc's frame)
    std::uint64_t per_track = 0;  // NumberOfBlocksPerTrack
  };
  using Extents = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // (block, blocks)
  static Extents extents_of(const EngineElement& e);
  // What the host was told of a file answered.
  struct Told {
    std::set<std::uint64_t> fragments;
    Extents extents;
    std::uint32_t version = 0;
    bool checked = false;  // its places were compared after a KelSync
  };
  using Listing = std::map<std::string, EngineElement>;

  // ---- road.cpp: the fill and its end
  void fill();
  bool sync_due() const;
  std::string next_name();
  void archive_step(const std::string& name);
  void sync_step();
  void after_plain_failure(Request kind, const std::string& name, const Reply& r);
  static bool replaceable(std::uint64_t protection);
  void refusal(const std::string& name, const Volume& before, const Reply& r);
  void answered(const std::string& name, const Reply& r);
  void note_file_cost(const Volume& now);
  void synced();

  // ---- road_requests.cpp: processes and requests
  bool start_service();
  bool start_engine(const std::string& cache);
  void engine_gone();
  void check_alive(const Reply& r, bool ended_well);
  std::vector<std::string> errors_of(std::uint64_t sequence, std::size_t from) const;
  Reply ask(const std::string& opcode, const std::vector<std::pair<std::string, std::string>>& attributes = {});
  Reply ask_line(const std::string& opcode, const std::string& line,
                 const std::function<bool(const EngineElement&)>& last);
  Reply send_sync();
  Reply exchange(const std::string& name, const std::function<bool(int)>& before_fragment);
  bool fill_buffer(const EngineElement& e, const char* data, std::size_t n);
  const EngineElement* step(Reply* r, const std::string& line);
  Volume volume_info();
  void note_first_disc_closed(const Volume& v);
  int update_ends() const;
  bool list_root(Listing* out);
  bool watched(const std::function<void()>& request);
  void sign(const std::string& opcode, const Reply& r);
  void note(const std::string& line);

  // ---- road_cut.cpp: the command points, and the baseline's census
  bool cut_due(Request r) const;
  bool cut_request(Request r, const std::function<void()>& send);
  bool cut_came(const std::string& line);
  Reply after_check_cut(const Reply& c);
  bool mount(const std::string& which);
  void remount_step();
  void note_census(Request r, std::uint64_t sequence);

  // ---- road_faults.cpp: the fault and the host's way on from it
  bool fault_due(Point p) const;
  bool archive_point() const;
  bool sync_point() const;
  void arm_road_holds();
  void archive_with_fault(const std::string& name, const Volume& before);
  void sync_with_fault(const Volume& before);
  void fault_now();
  bool on_hold(const std::string& line);
  void after_fault(Request kind, const std::string& name, const Reply& r, const Volume& before);
  void after_service_stop(Request kind, const std::string& name, const Reply& r, const Volume& before);
  void after_engine_kill(const std::string& name, bool in_flight);
  void note_sync_cost();
  void retry(Request kind, const std::string& name, bool blocks_taken, const Volume& after);
  bool replace_engine(const std::string& why);
  bool new_engine_takes_over();
  void reconcile(const Listing& listed);

  // ---- road_judge.cpp: the verdicts
  void fail(const std::string& word, const std::string& why);
  // A run whose fault is an outage of the service: stopped, or a command's
  // connection dropped.
  bool outage_run() const {
    return order_.fault == Fault::Term || order_.fault == Fault::Kill || order_.fault == Fault::Drop;
  }
  bool told_lost(const std::string& seq, const std::string& path) const;
  void scan_messages();
  bool last_disc_blank();
  void judge_code(const Reply& r);
  // The cut met an Archive's name-space work after its data went to the
  // drive (a packed session's end, or the close that records an unpacked
  // file and the query of its place): the file may be on the disc, and
  // answered.
  bool cut_after_file_on_disc() const;
  void check_listing_after_sync(const Listing& listed);
  void check_places(const std::string& name, const Told& t, const EngineElement& e);
  void check_not_found(const std::string& name);
  void judge_udf();
  Outcome outcome();

  // ---- road_final.cpp: unmount, a new engine's restores
  void finish();
  Reply unmount_reply();
  std::string unmount();
  void restore_every_file();
  void count_first_disc(const Listing& listed);

  RunOrder order_;
  RunPaths paths_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<kelsim::EngineProcess> engine_;
  std::size_t scanned_ = 0;  // the engine's elements judged so far
  std::vector<readme_messages::Row> listed_;  // the README's tables of Errors
  int engines_ = 0;
  std::uint64_t sequence_ = 0;
  std::uint32_t version_ = 0;
  int next_file_ = 0;
  int steps_ = 0;
  int failed_in_row_ = 0;

  std::map<std::string, Told> told_;  // files answered and not lost
  std::set<std::string> synced_;      // answered before the last KelSync
  std::set<std::string> unsynced_;    // answered since it (the Sync schedule counts them)
  std::set<std::string> ever_answered_;
  std::set<std::string> failed_new_;  // failed Archives of files not answered since
  std::deque<std::string> again_;     // files the host archives again
  std::set<std::string> named_lost_;  // "Archived file lost" names not yet taken up

  // The hold that waits in the service: the move to the next disc, the
  // first write there, the first write of the Sync in hand, or the command
  // a command point cuts (Cut: held, or dropped).
  enum class Hold { None, Move, NextWrite, SyncWrite, Cut };
  Hold hold_ = Hold::None;
  bool armed_ = false;                           // a hold waits in the service
  bool held_fault_ = false;                      // the fault came at a held command
  std::atomic<bool> in_watch_{false};            // a request runs on a thread of its own
  std::atomic<bool> killed_by_us_{false};        // the engine in hand was killed by the run
  std::atomic<std::uint64_t> sync_sequence_{0};  // the last Sync's SequenceNumber
  bool fault_done_ = false;
  bool reached_ = false;
  std::atomic<bool> aborted_{false};
  bool fill_ended_ = false;
  bool final_synced_ = false;
  int taken_back_ = 0;  // see Outcome::allowance
  // The FreeBlocks a file answered took (0: none seen yet): the figure
  // before an Archive answered and before the next request on its disc.
  std::uint64_t file_cost_ = 0;
  Volume before_answered_;  // the figures before the last Archive answered (ok: one)
  int relisted_ = 0;    // files the last new engine listed without their pair
  std::string code_ = "-";
  int move_at_ = -1, next_write_at_ = -1;
  std::vector<int> sync_ats_;
  std::vector<std::pair<int, std::int64_t>> sync_costs_;  // see Outcome::sync_costs
  std::int64_t sync_free_before_ = -1;                    // the Sync in hand's first try: FreeBlocks before it
  bool sync_met_fault_ = false;                           // the Sync in hand met the run's fault
  std::uint64_t sync_track_before_ = 0;                   // and the disc that took the writes before it
  bool remounted_ = false;
  std::atomic<std::uint64_t> cut_sequence_{0};  // the request a command point cut
  std::string cut_;                             // the command it met
  int cut_phase_ = -1;                          // the phase the request was in at it
  bool cut_after_data_ = false;                 // the request's data went to the drive before it
  std::vector<Census> census_;  // baseline: each thread's commands of each request
  int first_disc_ = -1;
  bool share_unchecked_ = false;   // a new engine took over from a killed one; its volume not yet read
  bool first_disc_closed_ = false;  // see Outcome::first_disc_closed
  std::map<std::string, std::string> failures_;  // word -> the first reason
  std::string detail_;
  std::string signature_;
  std::string road_;  // the host's road, written to road.txt
  std::mutex mu_;     // of the four above: a watched request writes them too
};

}  // namespace sweep

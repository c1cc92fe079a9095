// One fault at one point of a fill of the README's recipe cartridge (discs
// of 0x88000 blocks, one or two of them), through the real KelDriver: files
// of 4 MiB archived until the volume refuses one, with the host service
// stopped, or the engine killed, between files, at an Archive's buffer (its
// first WriteCallback), in its fragments (the third), before a Sync (a kill:
// at the Sync's first WRITE(10)), or at a command of the move to the second
// disc (its LOAD, the answer of that LOAD, a command on the second disc);
// at files early on a disc and around the move to the next one; or at a
// drive command of a request whose answer is held as the service stops
// (one of an Archive's writer once its buffer went, one of the session's
// end after the file the measure before the last disc lets in, a Sync's
// write). The host then does what a host does: it starts the service again
// or a new engine, Syncs (or sends the failed request again at once),
// archives the failed file and the files a kill lost again, fills to the
// refusal, Syncs and unmounts; a new engine lists and restores.
//
// A stopped service is an outage: the request that met it answers
// 0x8007045D (but the Archive whose own file was on the disc before the
// move to the second disc was cut, which answers its file with the words
// the README's table of stops gives, whichever command of the move the
// stop cut, and the one whose file its session's end put on the disc
// before the stop, which answers its file), and once the service is back
// the volume is not write-protected, no file is named lost, FreeBlocks is
// what it was before the request (on a write-once disc less the blocks its
// writes took there, as the disc counts them) and the next file goes to
// the second disc.
//
// Each row checks that no answer or "Error" speaks of room except the
// refusal on the last disc, which costs nothing; that a Sync after the
// restart answers KelSync; that every place told to the host (each
// KelFragment's BlockNumber and the KelArchive's extents) is where the
// file lies after the Sync; that every file answered and synced restores
// whole in a new engine; that the fill reaches the row's count; that
// TotalBlocks never moves; and that udfinfo passes on every written slot.
// With KEL_LIFE_TRACE naming a folder, every engine writes its trace files
// there.
#include "scenario_support.h"
#include "support/readme_messages.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace e2e {
namespace {

constexpr std::uint32_t kRecipeDisc = 0x88000;
// F2h's disc of a one-disc cartridge (its drive keeps a margin of 0x20000
// clusters of 32 blocks on the last disc).
constexpr std::uint32_t kF2Disc = 0x40A000;
constexpr std::size_t kFileBytes = 4u << 20;
constexpr std::uint32_t kPiece = 1u << 20;
constexpr int kLastPiece = static_cast<int>(kFileBytes / kPiece);
constexpr int kMaxArchives = 60;
const std::string kDiscFull = std::to_string(std::int32_t(0x80070070));
const std::string kOutage = std::to_string(std::int32_t(0x8007045D));

enum class Fault { StopService, KillEngine };
enum class Point {
  BetweenFiles,   // before the Archive of the next file
  Buffer,         // at the Archive's first WriteCallback
  Fragment,       // at its third WriteCallback
  BeforeSync,     // a Sync the host sends (a kill: at the Sync's first WRITE(10))
  NextDisc,       // at the row's command while the second disc is loaded
  Move,           // at the LOAD/UNLOAD MEDIUM of the move to the second disc
  AfterLoad,      // from the answer of that LOAD on: the service is gone
  BufferCommand,  // the row's command from the Archive's first WriteCallback on
  EndCommand,     // the row's command of the engine's main thread from its last data WriteCallback on
  SyncCommand,    // the row's command of a Sync the host sends
};

struct Row {
  const char* name;
  std::uint8_t type;
  bool packed;
  std::uint8_t slots;
  Fault fault;
  Point point;
  int at;     // files answered when the fault comes
  int files;  // files of 4 MiB the fill reaches
  int sync_every = 0;  // the host's Sync after every so many answered files (0: none)
  // NextDisc: the command, the nth (from 0) of this operation code (or of
  // any) sent while the second disc is loaded, at or past this block; the
  // ...Command points: the nth of this operation code from the point on.
  int nth = 0;
  std::optional<std::uint8_t> opcode = 0x2A;
  std::uint32_t from_block = 0;
  std::uint32_t buffer_mb = 0;  // "Write Buffer MB" (0: the engine's default)
  bool again_at_once = false;   // once the service is back the host sends the failed request again, no Sync first
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// What the host was told of one answered file.
struct Told {
  std::set<std::uint64_t> fragments;  // the BlockNumber of every KelFragment after the buffer was granted
  std::string extents;                // the KelArchive's extents (extents_of)
  std::string object;
  std::uint32_t version = 0;
};

// An Archive's answers, and what its KelFragments named.
struct Exchange {
  std::vector<EngineElement> answers;
  std::set<std::uint64_t> fragments;
  bool ok() const { return !answers.empty() && answers.back().name == "KelArchive"; }
  std::string said() const { return answers.empty() ? "nothing" : answers.back().raw; }
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool speaks_of_room(const std::string& text) {
  const std::string l = lower(text);
  for (const char* w : {"room", "disc full", "disk full", "0x80070070"})
    if (l.find(w) != std::string::npos) return true;
  return false;
}

std::string content_of(int seed) {
  std::string data(kFileBytes, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + seed * 7 + i / 4096) & 0xFF);
  return data;
}

class PlaceFaults : public Scenario, public ::testing::WithParamInterface<Row> {
 protected:
  const Row& row() const { return GetParam(); }
  bool kill_row() const { return row().fault == Fault::KillEngine; }

  // ---------------------------------------------------------------- the host's requests

  // An Archive of file `name` in pieces of 1 MiB; `before_piece(k)` runs
  // before the k-th WriteCallback (from 1).
  Exchange exchange(const std::string& name, const std::function<void(int)>& before_piece) {
    const std::string data = content_of(seed_of(name));
    kelsim::ArchiveRequest q;
    q.name = name;
    q.generation = 1;
    q.version = ++version_;
    q.creation_time = q.modification_time = 133800000000000000ull;
    settle();
    const std::uint64_t seq = ++sequence_;
    Exchange x;
    const EngineElement* e = step(&x, kelsim::archive_line(seq, q));
    if (e) e = step(&x, kelsim::request_line(seq, "OpenFragmentFileCallback", {{"IOSize", std::to_string(kPiece)}}));
    for (std::size_t at = 0, piece = 1; e; ++piece) {
      x.fragments.insert(number(*e, "BlockNumber"));
      const std::size_t n = std::min<std::size_t>(std::min<std::uint64_t>(number(*e, "IOSize"), kPiece),
                                                  data.size() - at);
      if (n) {
        std::string why;
        const std::uint64_t buffer = std::strtoull(e->attribute("Buffer").c_str(), nullptr, 16);
        if (!kelsim::write_process_memory(engine_->pid(), buffer, data.data() + at, n, &why)) {
          ADD_FAILURE() << name << ": " << why;
          return x;
        }
        if (before_piece) before_piece(static_cast<int>(piece));
      }
      at += n;
      e = step(&x, kelsim::request_line(seq, "WriteCallback", {{"FragmentFileSize", std::to_string(data.size())},
                                                               {"BytesToWrite", std::to_string(n)}}));
      if (n == 0) break;
    }
    return x;
  }
  // One line of an Archive's exchange: its answers to x; the KelFragment
  // that asks for the next line, or null.
  const EngineElement* step(Exchange* x, const std::string& line) {
    const auto got = engine_->request(line, [](const EngineElement& e) {
      return e.name == "KelFragment" || e.name == "KelArchive" || e.name == "HRESULT";
    });
    x->answers.insert(x->answers.end(), got.begin(), got.end());
    return !got.empty() && got.back().name == "KelFragment" ? &x->answers.back() : nullptr;
  }
  static std::string sync_line(std::uint64_t seq) {
    return kelsim::request_line(seq, "Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"},
                                              {"Generation", "0"}});
  }
  std::vector<EngineElement> send_sync() {
    settle();
    return engine_->request(sync_line(++sequence_), ends_request);
  }
  static int seed_of(const std::string& name) { return std::stoi(name.substr(2)); }
  static std::string file(int n) { return "/f" + std::to_string(n); }

  // The answered file's places as told; its bytes kept for the restores.
  void answered(const std::string& name, const Exchange& x) {
    const EngineElement& a = x.answers.back();
    told_[name] = {x.fragments, extents_of(a), a.attribute("ObjectID"), version_};
    archived_[name] = content_of(seed_of(name));
    const EngineElement v = figures();
    note(name + " at " + a.attribute("SpaceEntries.0.BlockNumber") + ": FreeBlocks " + v.attribute("FreeBlocks") +
         ", CurrentTrackId " + v.attribute("CurrentTrackId"));
  }
  EngineElement figures() {
    const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
    EXPECT_EQ(number(v, "TotalBlocks"), total_) << "TotalBlocks moved: " << v.raw;
    return v;
  }
  // The host's road, told with a failure of the row.
  void note(const std::string& what) { road_ += what + "\n"; }
  void note_figures(const std::string& when) {
    const EngineElement v = figures();
    note(when + ": FreeBlocks " + v.attribute("FreeBlocks") + ", CurrentTrackId " + v.attribute("CurrentTrackId") +
         ", NextWritableBlock " + v.attribute("NextWritableBlock") + ", LastFileIndex " +
         v.attribute("LastFileIndex"));
  }

  // ---------------------------------------------------------------- faults

  // A rule that holds the answer of the next matching drive command: the
  // fault comes there (see run_watched).
  // With `main_thread`, only a command of the engine's main thread (whose
  // key is the engine's process id) is held.
  void arm_hold(std::optional<std::uint8_t> opcode, int slot, int skip = 0, std::uint32_t from_block = 0,
                bool main_thread = false) {
    kelsim::FaultRule hold = kelsim::delay_answer(24ull * 3600 * 1000, opcode);
    hold.times = 1;
    hold.slot = slot;
    hold.skip = skip;
    hold.first_lba = from_block;
    if (main_thread) hold.sender = static_cast<std::uint64_t>(engine_->pid());
    hold_ = sim_->drive().add_fault(hold);
  }
  // From the answer of the next LOAD/UNLOAD MEDIUM on, every command finds
  // its connection to the service closed, as when the service stops as it
  // answers (see run_dropped).
  void arm_drop_after_load() {
    add_fault_at_next_command(0xA6, kelsim::drop_connection());
    dropping_ = true;
  }
  bool armed() const { return hold_.load() >= 0 || dropping_; }
  // Runs `request` on a thread of its own; once the drive holds a command
  // an armed rule caught, the row's fault comes (the service stops, or the
  // engine is killed) and the request ends. True when the fault came.
  bool run_watched(const std::function<void()>& request) {
    const bool reached = run_until_held(request, [&] {
      sim_->drive().remove_fault(hold_.exchange(-1));
      note("the fault at " + sim_->service().last_held().line());
      if (kill_row()) ::kill(engine_->pid(), SIGKILL);
      else sim_->service().stop();
    });
    if (reached && kill_row()) {
      EXPECT_EQ(engine_->wait_exit(), 128 + SIGKILL);
      judge_messages();
      engine_.reset();
      sim_->service().release_held();
    }
    return reached;
  }

  // Runs `request` with the drop armed; true when the LOAD came in it: the
  // service then serves again (the rule goes). Else the drop stays armed.
  bool run_dropped(const std::function<void()>& request) {
    settle();
    request();
    const int id = stop_waiting_for_sync();
    if (id < 0) {
      add_fault_at_next_command(0xA6, kelsim::drop_connection());
      return false;
    }
    sim_->drive().remove_fault(id);
    dropping_ = false;
    note("the service gone from the answer of the LOAD on");
    return true;
  }

  // The Archive of `name` with the row's fault at its buffer or its third
  // fragment, or at the row's command from its first or last data
  // WriteCallback on.
  Exchange archive_with_fault(const std::string& name) {
    const bool command = row().point == Point::BufferCommand || row().point == Point::EndCommand;
    const int piece = row().point == Point::Buffer || row().point == Point::BufferCommand ? 1
                      : row().point == Point::EndCommand                                   ? kLastPiece
                                                                                           : 3;
    auto at_piece = [&](int k) {
      if (k != piece) return;
      if (command) arm_hold(row().opcode, -1, row().nth, 0, row().point == Point::EndCommand);
      else if (kill_row()) arm_hold(std::nullopt, -1);
      else sim_->service().stop();
    };
    if (!kill_row() && !command) return exchange(name, at_piece);
    if (kill_row() && row().packed && row().point == Point::Fragment) return killed_at_piece(name, piece);
    Exchange x;
    EXPECT_TRUE(run_watched([&] { x = exchange(name, at_piece); })) << "the Archive sent no drive command from the piece on";
    return x;
  }

  // With packed writing an Archive's fragments go to the session's memory:
  // no drive command need come from the piece on, so the engine is killed at
  // the piece itself, as it waits for the host's next fragment.
  Exchange killed_at_piece(const std::string& name, int piece) {
    bool killed = false;
    Exchange x = exchange(name, [&](int k) {
      if (k != piece || killed) return;
      killed = true;
      note("the engine killed at piece " + std::to_string(k));
      ::kill(engine_->pid(), SIGKILL);
    });
    EXPECT_TRUE(killed) << "the Archive ended before its piece " << piece;
    EXPECT_EQ(engine_->wait_exit(), 128 + SIGKILL);
    judge_messages();
    engine_.reset();
    return x;
  }

  // The row's fault at its point, in the host's request there (the Archive
  // of `name`, or a Sync); then the host goes on, `name` first.
  void fault_at_point(const std::string& name) {
    note_figures("before the fault");
    free_before_ = number(figures(), "FreeBlocks");
    disc_before_ = view_of(sim_->drive());
    std::vector<EngineElement> answers;
    Exchange x;
    switch (row().point) {
      case Point::BetweenFiles:
        if (kill_row()) {
          judge_messages();
          kill_engine();
        } else {
          sim_->service().stop();
          answers = exchange(name, nullptr).answers;
        }
        break;
      case Point::Buffer:
      case Point::Fragment:
      case Point::BufferCommand:
      case Point::EndCommand:
        x = archive_with_fault(name);
        answers = x.answers;
        break;
      case Point::BeforeSync:
      case Point::SyncCommand:
        if (kill_row() || row().point == Point::SyncCommand) {
          if (row().point == Point::SyncCommand) arm_hold(row().opcode, -1, row().nth);
          else arm_hold(0x2A, -1);
          const std::string line = sync_line(++sequence_);
          EXPECT_TRUE(run_watched([&] { answers = engine_->request(line, ends_request); })) << "the Sync wrote nothing";
        } else {
          sim_->service().stop();
          answers = send_sync();
        }
        break;
      case Point::NextDisc:
      case Point::Move:
      case Point::AfterLoad:
        break;
    }
    if (!kill_row()) {
      ASSERT_FALSE(answers.empty()) << engine_->describe();
      note("the request with the service stopped answered " + answers.back().raw);
    }
    if (row().point == Point::EndCommand) {
      expect_the_file_answered_unrecorded(x);
      ASSERT_NO_FATAL_FAILURE(restart_service());
      if (x.ok()) answered(name, x);
      ++held_;
    } else if (!kill_row()) {
      // The stopped service fails the request as an outage.
      EXPECT_EQ(answers.back().attribute("HRESULT"), kOutage) << answers.back().raw << "\n" << engine_->describe();
    }
    if (!x.ok()) again_.push_front(name);
    recover();
  }

  // The Archive whose move to the next disc the stop cut answers as the
  // README's table of stops says: the file's KelArchive, with the words it
  // gives in an Error of that request; the next file goes to the next disc.
  void expect_the_move_as_the_readme_says(const Exchange& x) {
    const std::vector<std::string> row = readme_stop_row(kMoveRow);
    ASSERT_TRUE(x.ok()) << x.said();
    std::string words;
    EXPECT_EQ(move_words_said(x, &words), 1) << "the cut move's Archive did not say \"" << words << "\" once\n"
                                             << engine_->describe();
    EXPECT_EQ(row[2], "the next `Archive` goes on to the next disc before it places its file");
    move_cut_ = true;
  }
  // The times the Archive's request said the words of the README's table
  // of stops for a cut move (to *words).
  int move_words_said(const Exchange& x, std::string* words) {
    const std::string answer = readme_stop_row(kMoveRow)[1], lead = "the file's `KelArchive`, with `";
    EXPECT_EQ(answer.rfind(lead, 0), 0u) << answer;
    *words = answer.substr(lead.size(), answer.find('`', lead.size()) - lead.size());
    const std::string seq = x.answers.back().attribute("SequenceNumber");
    int said = 0;
    for (const auto& e : engine_->elements())
      if (e.name == "Error" && e.attribute("SequenceNumber") == seq) said += reads_as(*words, e.text);
    return said;
  }
  // The Archive of the file the measure before the last disc lets in, whose
  // session's end after it met the stop before it recorded the file: the
  // file lies where it was told, and the Archive answers it (it waits, as
  // every file answered since the last KelSync, for the next Sync to record
  // it) and says nothing of the move, which the next Archive makes.
  void expect_the_file_answered_unrecorded(const Exchange& x) {
    ASSERT_TRUE(x.ok()) << x.said() << "\n" << engine_->describe();
    std::string words;
    EXPECT_EQ(move_words_said(x, &words), 0) << "the Archive of a file its end did not record said \"" << words << "\"";
    move_cut_ = true;
  }

  // ---------------------------------------------------------------- after the fault

  // The service starts again, or a new engine; a volume the fault
  // write-protected is unmounted and a new engine started. The files a new
  // engine does not list, or the engine names lost, are archived again
  // (only files answered since the last KelSync may be); then a Sync
  // answers KelSync.
  void recover() {
    if (!kill_row()) {
      // An outage protects nothing, loses nothing and charges no room.
      if (!sim_->service().running()) {
        ASSERT_NO_FATAL_FAILURE(restart_service());
      }
      note_figures("the service started again");
      const EngineElement v = figures();
      EXPECT_EQ(number(v, "WriteProtectReason"), 0u) << "an outage write-protected the volume";
      EXPECT_EQ(named_lost(), std::set<std::string>{}) << "an outage lost files that waited";
      if (held_ == 0) expect_free_as_before(number(v, "FreeBlocks"));
    }
    // A host with a Sync cadence of its own archives the failed file again
    // at once, and so does a row's host that sends it again first.
    if (engine_ && (row().sync_every || row().again_at_once)) return;
    if (!engine_) {
      start();
      scanned_ = 0;
      check_mounts();
      note_figures("a new engine");
      EXPECT_EQ(number(figures(), "WriteProtectReason"), 0u);
      const std::set<std::string> listed = listing("/");
      for (auto it = told_.begin(); it != told_.end();) {
        const std::string name = it++->first;
        if (!listed.count(name.substr(1))) lose(name);
      }
    }
    const auto s = send_sync();
    ASSERT_FALSE(s.empty()) << engine_->describe();
    EXPECT_EQ(s.back().name, "KelSync") << "the Sync once the service is back answered " << s.back().raw;
    synced_.clear();
    for (const auto& [name, t] : told_) synced_.insert(name);
    note_figures("the Sync after it");
  }
  // FreeBlocks once the service is back are those before the failed
  // request, less on a write-once disc the blocks its writes took there,
  // as the disc counts them.
  void expect_free_as_before(std::uint64_t free) {
    const CartridgeView disc = view_of(sim_->drive());
    std::uint64_t taken = 0;
    if (disc.write_once)
      for (int slot = 0; slot < row().slots; ++slot) taken += disc.used_blocks(slot) - disc_before_.used_blocks(slot);
    note("the discs took " + std::to_string(taken) + " blocks for the failed request");
    EXPECT_LE(free, free_before_) << "the failed request gave room";
    EXPECT_GE(free + taken, free_before_) << "the failed request was charged more than the disc took";
    if (taken == 0) {
      EXPECT_EQ(free, free_before_) << "the failed request was charged";
    }
  }
  // The host's Sync of every file answered so far.
  void sync_all() {
    const auto s = send_sync();
    ASSERT_FALSE(s.empty()) << engine_->describe();
    EXPECT_EQ(s.back().name, "KelSync") << s.back().raw;
    for (const auto& [name, t] : told_) synced_.insert(name);
    note_figures("a Sync");
  }
  // A file the host counted as answered is gone: it must not have been
  // synced, and the host archives it again.
  void lose(const std::string& name) {
    EXPECT_EQ(synced_.count(name), 0u) << name << " was synced and is lost";
    note(name + " lost");
    told_.erase(name);
    archived_.erase(name);
    if (std::find(again_.begin(), again_.end(), name) == again_.end()) again_.push_back(name);
  }
  std::set<std::string> named_lost() {
    const std::string prefix = "Archived file lost, archive it again: ";
    std::set<std::string> out;
    for (const auto& e : engine_->elements(scanned_))
      if (e.name == "Error" && e.text.rfind(prefix, 0) == 0) out.insert(e.text.substr(prefix.size()));
    return out;
  }
  // UnmountVolume and the engine's end: the answer before "Shutdown".
  std::string end_engine() {
    const auto answers = send_unmount();
    EXPECT_TRUE(answers.size() >= 2 && answers.back().name == "Shutdown") << engine_->describe();
    EXPECT_EQ(engine_->wait_exit(), 0) << engine_->describe();
    judge_messages();
    engine_.reset();
    return answers.size() >= 2 ? answers[answers.size() - 2].name : "";
  }
  // No "Error" of this engine speaks of room but the refusal's on the last
  // disc, on an outage's road each is one the README's Messages tables
  // list, and no answer is disc full but that refusal.
  void judge_messages() {
    static const std::vector<readme_messages::Row> listed =
        readme_messages::rows(readme_messages::file_text(std::string(KEL_SOURCE_DIR) + "/README.md"));
    ASSERT_FALSE(listed.empty()) << "the README's Messages section has no tables of Errors";
    const auto all = engine_->elements(scanned_);
    scanned_ += all.size();
    for (const auto& e : all) {
      if (e.name == "Error") {
        // The refusal on the last disc says its code in the failure's row.
        if (e.attribute("SequenceNumber") != std::to_string(refusal_)) {
          EXPECT_FALSE(speaks_of_room(e.text)) << e.text;
        }
        {
          EXPECT_NE(readme_messages::listed_row(listed, readme_messages::said_of(e.text)), nullptr)
              << "request " << e.attribute("SequenceNumber")
              << " said an Error the README's Messages tables do not list: " << e.text;
        }
      }
      if (e.name == "HRESULT" && e.attribute("HRESULT") == kDiscFull) {
        EXPECT_EQ(e.attribute("SequenceNumber"), std::to_string(refusal_)) << "disc full before the end: " << e.raw;
      }
    }
  }

  // ---------------------------------------------------------------- the fill

  // Archives the next file (one to archive again first); false once the
  // volume refuses one for room.
  bool archive_next(int* next) {
    const bool fresh = again_.empty();
    const std::string name = fresh ? file((*next)++) : again_.front();
    if (!fresh) again_.pop_front();
    const EngineElement before = figures();
    Exchange x;
    const auto request = [&] { x = exchange(name, nullptr); };
    if (!armed()) {
      request();
    } else if (dropping_ ? run_dropped(request) : run_watched(request)) {
      EXPECT_EQ(static_cast<int>(told_.size()), row().at) << "the files answered when the point on the second disc came";
      // Its own work is on the first disc: an outage that cuts the move
      // after it is no failure of the Archive.
      EXPECT_TRUE(x.ok() || kill_row()) << x.said() << "\n" << engine_->describe();
      if (!kill_row() && !sim_->service().running()) {
        EXPECT_NO_FATAL_FAILURE(restart_service());
      }
      // Once the service is back the host's first request is a Sync: a
      // mount the cut move let go is mounted again for it, and it saves.
      if (!kill_row()) {
        const auto s = send_sync();
        EXPECT_TRUE(!s.empty() && s.back().name == "KelSync") << (s.empty() ? "no answer" : s.back().raw);
      }
      if (x.ok()) answered(name, x);
      else again_.push_front(name);
      if (!kill_row()) expect_the_move_as_the_readme_says(x);
      ++held_;
      recover();
      return true;
    }
    if (x.ok()) {
      answered(name, x);
      if (move_cut_) {
        move_cut_ = false;
        EXPECT_EQ(number(figures(), "CurrentTrackId"), row().slots - 1u)
            << "the file after the cut move is not on the next disc; the README: " << readme_stop_row(kMoveRow)[2];
      }
      if (row().sync_every && told_.size() % static_cast<std::size_t>(row().sync_every) == 0) sync_all();
      return true;
    }
    // The refusal: disc full on the last disc, at no cost.
    note(name + " refused: " + x.said());
    EXPECT_EQ(x.answers.empty() ? "" : x.answers.back().attribute("HRESULT"), kDiscFull) << name << ": " << x.said();
    refusal_ = sequence_;
    const EngineElement after = figures();
    EXPECT_EQ(after.attribute("FreeBlocks"), before.attribute("FreeBlocks"))
        << "the refusal cost room: before it " << before.raw << "\nafter it " << after.raw;
    EXPECT_EQ(number(before, "CurrentTrackId"), row().slots - 1u) << "refused before the last disc: " << before.raw;
    EXPECT_NE(view_of(sim_->drive()).discs.at(row().slots - 1u).status, kelsim::DiscStatus::Blank)
        << "refused while the last disc is blank";
    return false;
  }

  void fill() {
    int next = 0;
    if (row().point == Point::NextDisc) arm_hold(row().opcode, 1, row().nth, row().from_block);
    if (row().point == Point::Move) arm_hold(0xA6, -1);
    if (row().point == Point::AfterLoad) arm_drop_after_load();
    bool faulted = armed();
    for (int n = 0; n < kMaxArchives; ++n) {
      if (!faulted && static_cast<int>(told_.size()) == row().at) {
        faulted = true;
        const std::string name = again_.empty() ? file(next++) : again_.front();
        if (!again_.empty()) again_.pop_front();
        ASSERT_NO_FATAL_FAILURE(fault_at_point(name));
        continue;
      }
      if (!archive_next(&next) || HasFatalFailure()) return;
    }
    ADD_FAILURE() << "no file was refused";
  }

  // After the Sync: the volume lists the files answered, each where it
  // was told.
  void expect_every_place_as_told() {
    std::map<std::string, EngineElement> listed;
    for (const auto& e : ask("ReadDirectory", {{"Name", "/"}}))
      if (e.name == "KelDirent" && !e.attribute("ObjectName").empty())
        listed["/" + kelsim::unescape_name(e.attribute("ObjectName"))] = e;
    std::set<std::string> names;
    for (const auto& [name, e] : listed) names.insert(name);
    std::set<std::string> answered;
    for (const auto& [name, t] : told_) answered.insert(name);
    EXPECT_EQ(names, answered);
    for (const auto& [name, t] : told_) {
      if (!listed.count(name)) continue;
      const EngineElement& e = listed[name];
      EXPECT_EQ(e.attribute("ObjectID"), t.object) << name;
      const std::uint64_t at = number(e, "SpaceEntries.0.BlockNumber");
      for (std::uint64_t f : t.fragments)
        EXPECT_EQ(f, at) << name << ": KelFragment named " << f << ", the file lies at " << at;
      EXPECT_EQ(t.extents, extents_of(e)) << name << ": the extents its KelArchive named, and where it lies";
    }
  }

  std::map<std::string, Told> told_;
  std::set<std::string> synced_;   // answered files the last KelSync wrote
  std::deque<std::string> again_;  // files the host archives again
  std::uint64_t total_ = 0;
  std::uint64_t refusal_ = 0;      // the refused Archive's SequenceNumber
  std::size_t scanned_ = 0;        // this engine's elements judged so far
  std::uint32_t version_ = 0;
  std::atomic<int> hold_{-1};
  bool dropping_ = false;          // the drop after the LOAD is armed
  int held_ = 0;                   // faults met at the move to the second disc
  // Every written disc of a write-once cartridge holds its end area whole:
  // track 2 recorded up to the disc's end, the last anchor there.
  void expect_end_areas_recorded() {
    if (!cartridge().write_once()) return;
    for (int slot = 0; slot < row().slots; ++slot) {
      const kelsim::Disc& d = cartridge().disc(slot);
      if (d.status == kelsim::DiscStatus::Blank) continue;
      ASSERT_EQ(d.tracks.size(), 2u) << "slot " << slot;
      EXPECT_FALSE(d.tracks[1].writable()) << "slot " << slot << ": track 2 is recorded up to block "
                                           << d.tracks[1].nwa << " of " << d.tracks[1].end();
    }
  }

  bool move_cut_ = false;          // a stop cut the move: the next file goes to the next disc
  std::uint64_t free_before_ = 0;  // FreeBlocks before the faulted request
  CartridgeView disc_before_;      // the discs before it
  std::string road_;
};

TEST_P(PlaceFaults, EveryToldPlaceHoldsAndTheFillReachesItsCount) {
  ScenarioOptions o;
  o.medium_type = row().type;
  o.slots = row().slots;
  o.disc_blocks = row().type == 0xF2 ? kF2Disc : kRecipeDisc;
  if (row().type == 0xF2) o.product = "QMR-T400A";
  make_sim(o);
  dwords_ = {{"Packed Write Mode", row().packed ? 1u : 0u}};
  if (row().buffer_mb) dwords_.push_back({"Write Buffer MB", row().buffer_mb});
  start_checked(true);
  total_ = number(ask_one("GetVolumeInfo", "KelVolume"), "TotalBlocks");
  fill();
  if (HasFatalFailure()) {
    ADD_FAILURE() << "the host's road:\n" << road_;
    return;
  }
  EXPECT_FALSE(armed()) << "the point on the second disc never came";
  EXPECT_EQ(static_cast<int>(told_.size()), row().files) << "the files of 4 MiB the fill reached";
  const auto s = send_sync();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back().name, "KelSync") << s.back().raw;
  expect_every_place_as_told();
  figures();
  EXPECT_EQ(end_engine(), "KelSuccess");
  expect_udfinfo_on_written_slots({"integrity=closed"});
  expect_end_areas_recorded();
  scanned_ = 0;
  start_checked(true);
  EXPECT_EQ(listing("/").size(), told_.size());
  for (const auto& [name, t] : told_) expect_restores_as(name, 1, t.version);
  EXPECT_EQ(end_engine(), "KelSuccess");
  if (HasFailure()) ADD_FAILURE() << "the host's road:\n" << road_;
}

constexpr auto E1 = 0xE1, E2 = 0xE2, F2 = 0xF2;
constexpr auto Stop = Fault::StopService, Kill = Fault::KillEngine;

const Row kRows[] = {
    // Two discs, packed writing (the move after the 16th file).
    {"E1_Packed_Stop_Between_3", E1, true, 2, Stop, Point::BetweenFiles, 3, 23},
    // The stop in the Archive of the 16th file, the one the measure before
    // the last disc lets in: the host's Sync once the service is back comes
    // after the 15th file, past the first disc's share, and moves the
    // volume on with 15 files on the first disc (22 in all, as the README's
    // fills by Syncs give); a host that sends the Archive again at once
    // finds it let in where it was, 16 files on the first disc (23).
    {"E1_Packed_Stop_Buffer_15", E1, true, 2, Stop, Point::Buffer, 15, 22},
    {"E1_Packed_Stop_Buffer_16", E1, true, 2, Stop, Point::Buffer, 16, 23},
    {"E1_Packed_Stop_Fragment_15", E1, true, 2, Stop, Point::Fragment, 15, 22},
    {"E2_Packed_Stop_Fragment_15_AgainAtOnce", E2, true, 2, Stop, Point::Fragment, 15, 23, 0, 0, 0x2A, 0, 0, true},
    // With a writer's buffer of 1 MiB the 16th file's first buffer goes to
    // the disc before the stop (its SYNCHRONIZE CACHE held): on a
    // write-once disc its blocks stay taken, a rewritable disc takes them
    // again; the file sent again at once lands where its new KelFragment
    // tells, on the first disc.
    {"E1_Packed_Buffer1_Stop_WriterSync_15", E1, true, 2, Stop, Point::BufferCommand, 15, 23, 0, 0, 0x35, 0, 1, true},
    {"E2_Packed_Buffer1_Stop_WriterSync_15", E2, true, 2, Stop, Point::BufferCommand, 15, 23, 0, 0, 0x35, 0, 1, true},
    // The stop as the session ends after that 16th file (the end's first
    // READ ATTRIBUTE held), before the end recorded the files: the file is
    // on the disc where it was told, the Archive answers it, the next file
    // goes to the second disc and the next Sync records the session's
    // files.
    {"E2_Packed_Stop_SessionEnd_15", E2, true, 2, Stop, Point::EndCommand, 15, 23, 0, 0, 0x8C, 0, 0, true},
    {"E1_Packed_Stop_SessionEnd_15", E1, true, 2, Stop, Point::EndCommand, 15, 23, 0, 0, 0x8C, 0, 0, true},
    // On the rewritable disc the end reads the disc's defect list (READ DISC
    // STRUCTURE) for the map its flush places the volume's records by: a
    // map the stop kept from being built is built once the service serves,
    // and the flush meets the outage, not a want of the map that would
    // write-protect the volume and lose the session's files.
    {"E2_Packed_Stop_SessionEndDefectList_15", E2, true, 2, Stop, Point::EndCommand, 15, 23, 0, 0, 0xAD, 0, 0, true},
    // Without packing the close records the file; the stop then meets the
    // query of the track (its slot and defect list) that numbers the file's
    // extents for the answer: the file is on the disc, and the Archive
    // answers it with the extents the mount numbers them by.
    {"E2_Unpacked_Stop_FileQuery_1", E2, false, 1, Stop, Point::EndCommand, 1, 6, 0, 0, 0xAD},
    {"E1_Unpacked_Stop_FileQuery_1", E1, false, 1, Stop, Point::EndCommand, 1, 6, 0, 0, 0xAD},
    {"E1_Packed_Stop_Sync_14", E1, true, 2, Stop, Point::BeforeSync, 14, 21},
    {"E1_Packed_Stop_NextDisc", E1, true, 2, Stop, Point::NextDisc, 15, 23},
    {"E2_Packed_Stop_Move", E2, true, 2, Stop, Point::Move, 15, 23},
    // The move to the second disc cut by an outage at any command, the same
    // engine goes on with it once the service serves: as the LOAD of the
    // second disc is answered (the service gone from then on), at the
    // format's read of the medium serial number (write-once), and at the
    // first WRITE(10) of the volume's entries there (the third in the
    // volume's area from block 0x1100 on), past which the move cannot be
    // taken back in memory and the volume is mounted again.
    {"E2_Packed_Stop_MoveLoadAnswered", E2, true, 2, Stop, Point::AfterLoad, 15, 23},
    {"E1_Packed_Stop_MoveLoadAnswered", E1, true, 2, Stop, Point::AfterLoad, 15, 23},
    {"E2_Unpacked_Stop_MoveLoadAnswered", E2, false, 2, Stop, Point::AfterLoad, 10, 17},
    {"E1_Unpacked_Stop_MoveLoadAnswered", E1, false, 2, Stop, Point::AfterLoad, 10, 17},
    {"E1_Packed_Stop_MoveSerial", E1, true, 2, Stop, Point::NextDisc, 15, 23, 0, 2, 0x8C},
    {"E2_Packed_Stop_MoveEntries", E2, true, 2, Stop, Point::NextDisc, 15, 23, 0, 2, 0x2A, 0x1100},
    {"E1_Packed_Stop_MoveEntries", E1, true, 2, Stop, Point::NextDisc, 15, 23, 0, 2, 0x2A, 0x1100},
    {"E2_Unpacked_Stop_MoveEntries", E2, false, 2, Stop, Point::NextDisc, 10, 17, 0, 2, 0x2A, 0x1100},
    {"E1_Unpacked_Stop_MoveEntries", E1, false, 2, Stop, Point::NextDisc, 10, 17, 0, 2, 0x2A, 0x1100},
    // A write-once disc's move cut at its reservation of the disc's end
    // area, which the drive ran: the mount that goes on with the move
    // finishes the end area from what the disc holds.
    {"E1_Packed_Stop_MoveEndArea", E1, true, 2, Stop, Point::NextDisc, 15, 23, 0, 0, 0x53},
    {"E1_Unpacked_Stop_MoveEndArea", E1, false, 2, Stop, Point::NextDisc, 10, 17, 0, 0, 0x53},
    // The host's Sync once the service is back comes after the 12th or 13th
    // file, past the first disc's share: it moves the volume on with 12 or
    // 13 files on the first disc (19 and 20 in all, as the README's table of
    // fills gives for a Sync after the 12th), not the stop.
    {"E2_Packed_Stop_Between_12", E2, true, 2, Stop, Point::BetweenFiles, 12, 19},
    {"E2_Packed_Stop_Buffer_13", E2, true, 2, Stop, Point::Buffer, 13, 20},
    {"E2_Packed_Stop_Sync_13", E2, true, 2, Stop, Point::BeforeSync, 13, 20},
    {"E2_Packed_Stop_Buffer_17", E2, true, 2, Stop, Point::Buffer, 17, 23},
    {"E2_Packed_Stop_Sync_21", E2, true, 2, Stop, Point::BeforeSync, 21, 23},
    {"E1_Packed_Kill_Between_9", E1, true, 2, Kill, Point::BetweenFiles, 9, 16},
    {"E1_Packed_Kill_Buffer_16", E1, true, 2, Kill, Point::Buffer, 16, 23},
    // The kill takes the only session, never synced, with its 15 files: its
    // blocks stay taken on the write-once disc, and the next engine's Sync
    // goes on to the second disc listing no file.
    {"E1_Packed_Kill_Sync_15", E1, true, 2, Kill, Point::BeforeSync, 15, 7},
    {"E2_Packed_Kill_Fragment_16", E2, true, 2, Kill, Point::Fragment, 16, 23},
    {"E2_Packed_Kill_Buffer_15", E2, true, 2, Kill, Point::Buffer, 15, 23},
    {"E2_Packed_Kill_Sync_14", E2, true, 2, Kill, Point::BeforeSync, 14, 23},
    {"E1_Packed_Stop_Between_17", E1, true, 2, Stop, Point::BetweenFiles, 17, 23},
    {"E2_Packed_Stop_Fragment_13", E2, true, 2, Stop, Point::Fragment, 13, 20},
    {"E2_Packed_Kill_NextDisc", E2, true, 2, Kill, Point::NextDisc, 15, 22},
    // A Sync every five files: the session holds the four files since the
    // last one when the Archive that needs the next disc writes them first.
    {"E1_Packed_Stop_Buffer_14_Sync5", E1, true, 2, Stop, Point::Buffer, 14, 22, 5},
    {"E2_Packed_Stop_Buffer_14_Sync5", E2, true, 2, Stop, Point::Buffer, 14, 21, 5},
    // The 15th file, the stop between the files and in its fragments: the
    // writer's open of the file the stop left unmade is its own road's
    // answer, no Error.
    {"E2_Packed_Stop_Between_14_Sync5", E2, true, 2, Stop, Point::BetweenFiles, 14, 21, 5},
    {"E2_Packed_Stop_Fragment_14_Sync5", E2, true, 2, Stop, Point::Fragment, 14, 21, 5},
    // Two discs without packed writing (the move after the 10th file).
    {"E1_Unpacked_Stop_Buffer_10", E1, false, 2, Stop, Point::Buffer, 10, 17},
    {"E1_Unpacked_Stop_Fragment_11", E1, false, 2, Stop, Point::Fragment, 11, 17},
    {"E1_Unpacked_Stop_Buffer_16", E1, false, 2, Stop, Point::Buffer, 16, 17},
    {"E2_Unpacked_Stop_Between_16", E2, false, 2, Stop, Point::BetweenFiles, 16, 17},
    {"E2_Unpacked_Stop_Sync_9", E2, false, 2, Stop, Point::BeforeSync, 9, 17},
    // The first Sync on the second disc, its first WRITE(10) (the metadata
    // store's file) run and its answer held as the service stops: on the
    // rewritable disc the blocks it took are taken again by the Sync sent
    // again.
    {"E2_Unpacked_Stop_SyncWrite_11", E2, false, 2, Stop, Point::SyncCommand, 11, 17},
    {"E2_Unpacked_Stop_NextDisc", E2, false, 2, Stop, Point::NextDisc, 10, 17},
    {"E1_Unpacked_Stop_Move", E1, false, 2, Stop, Point::Move, 10, 17},
    {"E2_Unpacked_Stop_Move", E2, false, 2, Stop, Point::Move, 10, 17},
    {"E1_Unpacked_Kill_Fragment_10", E1, false, 2, Kill, Point::Fragment, 10, 17},
    {"E1_Unpacked_Kill_NextDisc", E1, false, 2, Kill, Point::NextDisc, 10, 16},
    {"E1_Unpacked_Kill_Sync_12", E1, false, 2, Kill, Point::BeforeSync, 12, 17},
    {"E2_Unpacked_Kill_Buffer_13", E2, false, 2, Kill, Point::Buffer, 13, 17},
    // One disc.
    {"E1_Packed_OneDisc_Stop_Sync_3", E1, true, 1, Stop, Point::BeforeSync, 3, 7},
    {"E1_Packed_OneDisc_Stop_Buffer_3", E1, true, 1, Stop, Point::Buffer, 3, 7},
    // Four files are less than a buffer: the kill takes nothing of the disc.
    {"E1_Packed_OneDisc_Kill_Sync_4", E1, true, 1, Kill, Point::BeforeSync, 4, 7},
    {"E2_Packed_OneDisc_Stop_Fragment_4", E2, true, 1, Stop, Point::Fragment, 4, 6},
    {"E2_Packed_OneDisc_Kill_Between_5", E2, true, 1, Kill, Point::BetweenFiles, 5, 7},
    {"E2_Unpacked_OneDisc_Kill_Buffer_3", E2, false, 1, Kill, Point::Buffer, 3, 6},
    // F2h records units of 128 blocks. With a writer's buffer of 1 MiB the
    // second file's first WRITE(10) runs and its answer is held as the
    // service stops: its 32 blocks stay taken inside a unit. Once the
    // service serves, the session goes on after that unit (closed), so
    // that the file sent again at once, and every later one, lands where
    // its KelArchive and KelFragments tell.
    {"F2_Packed_OneDisc_Buffer1_Stop_WriterWrite_1", F2, true, 1, Stop, Point::BufferCommand, 1, 9, 0, 0, 0x2A, 0, 1,
     true},
    // The Sync's tenth WRITE(10) run and its answer held as the service
    // stops: the writer's second write (256 blocks) is cut after two of its
    // commands, inside a unit. The Sync sent again takes the session up:
    // the first write's blocks are confirmed, the cut write's join it in the
    // unit the drive still holds open, and nothing pads that unit before
    // the writer goes on there.
    {"F2_Packed_OneDisc_Stop_SyncWrite_2", F2, true, 1, Stop, Point::SyncCommand, 2, 8, 0, 9},
    {"E1_Unpacked_OneDisc_Stop_Fragment_2", E1, false, 1, Stop, Point::Fragment, 2, 6},
};

INSTANTIATE_TEST_SUITE_P(Recipe, PlaceFaults, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e

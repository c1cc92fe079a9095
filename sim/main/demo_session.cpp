// The demo's session: ten steps through the real KelDriver (see
// demo_session.h).
#include "demo_session.h"

#include "demo_failure.h"
#include "demo_names.h"
#include "demo_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using kelsim::EngineElement;
using kelsim::EngineProcess;

namespace keldemo {
namespace {

Console* g_console = nullptr;

void say(const std::string& line) { g_console->line(line); }

std::string bytes_text(std::uint64_t n) {
  if (n < 10 * 1024) return format("%llu bytes", static_cast<unsigned long long>(n));
  if (n < 10ull * 1024 * 1024) return format("%.1f KiB", n / 1024.0);
  if (n < 10ull * 1024 * 1024 * 1024) return format("%.1f MiB", n / 1048576.0);
  return format("%.1f GiB", n / 1073741824.0);
}

std::uint64_t number(const EngineElement& e, const char* key) {
  return std::strtoull(e.attribute(key).c_str(), nullptr, 10);
}

// ---------------------------------------------------------------- one step

// Where the demo is in the service's log: the lines before it were read
// (each once, by the step that ran when they came or by the next).
struct LogPlace {
  std::mutex mu;
  std::size_t offset = 0;
};
LogPlace g_log_place;

// Prints a step's header and its time; while the step waits over a second a
// progress line (in place on a terminal) tells what is in hand, and with
// --verbose the service's new log lines are shown as they come, and all of
// them once more as the step ends, before the next step begins.
class Step {
 public:
  Step(const Options& o, int number, const std::string& title) : o_(o), number_(number), start_(now()) {
    if (number > 0) say(format("[%d] %s", number, title.c_str()));
    ticker_ = std::thread([this] { tick(); });
  }
  ~Step() { stop(); }
  void stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    ticker_.join();
    clear_progress();
    show_log();
  }
  void done() {
    stop();
    say(format("    (%.2f s)", seconds()));
  }
  int number() const { return number_; }
  // What is in hand, for the progress line ("" : elapsed time and commands).
  void set_progress(const std::string& text) {
    std::lock_guard<std::mutex> lk(mu_);
    progress_ = text;
  }
  double seconds() const { return std::chrono::duration<double>(now() - start_).count(); }

 private:
  static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
  void tick() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!cv_.wait_for(lk, std::chrono::milliseconds(250), [this] { return stopped_; })) {
      std::string text = progress_;
      lk.unlock();
      show_log();
      if (seconds() > 1.0) show_progress(text);
      lk.lock();
    }
  }
  // New whole lines of the service's log since the last look.
  void show_log() {
    if (o_.service_log.empty()) return;
    std::lock_guard<std::mutex> lk(g_log_place.mu);
    std::ifstream in(o_.service_log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(g_log_place.offset));
    for (std::string line; std::getline(in, line) && !in.eof();) {
      g_log_place.offset += line.size() + 1;
      ++log_seen_;
      if (o_.verbose && line.rfind("kelsim-host:", 0) != 0) say("      service: " + line);
    }
  }
  // In place on a terminal; elsewhere once a step, as a line.
  void show_progress(std::string text) {
    if (text.empty())
      text = format("%.0f s, %zu drive commands served", seconds(), log_seen_);
    if (g_console->tty()) {
      g_console->progress("    ... " + text);
    } else if (!shown_) {
      say("    ... " + text);
      shown_ = true;
    }
  }
  void clear_progress() { g_console->clear_progress(); }

  const Options& o_;
  int number_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false, shown_ = false;
  std::string progress_;
  std::size_t log_seen_ = 0;
  std::thread ticker_;
};

// ---------------------------------------------------------------- the session

struct Entry {
  std::uint64_t size = 0;
  std::string generation, version;
  bool folder = false;
  bool operator==(const Entry& o) const {
    return size == o.size && generation == o.generation && version == o.version && folder == o.folder;
  }
};
using Listing = std::map<std::string, std::map<std::string, Entry>>;  // folder -> name -> entry

class Failed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// An existing volume that holds data: nothing is written.
class NotEmpty : public Failed {
 public:
  using Failed::Failed;
};
// The engine died of a signal: the work directory holds its dump.
class EngineDied : public Failed {
 public:
  using Failed::Failed;
};

bool ends_request(const EngineElement& e) {
  return e.name == "KelSuccess" || e.name == "HRESULT" || e.name == "KelVolume" || e.name == "KelSync" ||
         e.name == "KelArchive" ||
         e.name == "Shutdown" || (e.name == "KelDirent" && e.attribute("ObjectName").empty()) ||
         (e.name == "KelRollbackInfo" && number(e, "SlotNumber") == 0 && number(e, "MetaDataFE_LSN") == 0 &&
          number(e, "FsdLsn") == 0);
}

constexpr std::uint32_t kGeneration = 1, kVersion = 1;

class Demo final : public Session {
 public:
  explicit Demo(Options o) : o_(std::move(o)) {}
  ~Demo() override { let_engine_go(); }
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;
  int run();
  std::vector<EngineElement> request(const std::string& opcode, const Attributes& attributes) override;
  const std::vector<LocalFile>& first_batch() const override { return first_; }

 private:
  void after(int step);
  void take_settings();
  void say_service() const;
  void start_engine();
  std::vector<EngineElement> answers_to(Step& step, const std::string& opcode, const Attributes& attributes);
  std::vector<EngineElement> ask(Step& step, const std::string& opcode, const Attributes& attributes = {});
  EngineElement ask_for(Step& step, const std::string& opcode, const std::string& expect,
                        const Attributes& attributes = {});
  [[noreturn]] void fail(Step& step, const std::string& what, const EngineElement* answer);
  void take_messages();
  void end(Step& step);
  void let_engine_go();
  // Where the next request's exchange starts: the lines sent and the
  // elements the engine wrote so far.
  struct ExchangeMark {
    std::size_t sent = 0, elements = 0;
  };
  ExchangeMark exchange_mark() const;
  void verbose_exchange(const ExchangeMark& from, const std::string& stopped = {});

  void step_mount();
  void make_sample();
  std::vector<LocalFile> take_folder(Step& step, const std::string& from);
  std::vector<LocalFile> archive_batch(Step& step, const std::vector<LocalFile>& files,
                                       const std::vector<std::string>& folders, std::vector<SkippedEntry>* left);
  std::vector<LocalFile> archive_all(Step& step, const std::vector<LocalFile>& files,
                                     const std::vector<std::string>& folders, std::vector<SkippedEntry>* left);
  void leave_out_for_room(Step& step, const LocalFile& f, std::vector<SkippedEntry>* left);
  SyncPoint sync(Step& step, const std::string& reason);
  Listing list(Step& step, bool show);
  bool restore_compare(Step& step, const LocalFile& f, const std::string& into);
  void unmount(Step& step);
  void rollback(Step& step);
  std::vector<EngineElement> rollback_points(Step& step);
  void roll_back_to(Step& step, const EngineElement& point);
  bool judge_images();
  struct Counts {
    std::uint64_t files = 0, dirs = 0;
  };
  bool compare_counts(const Counts& c) const;
  void check_listing(Step& step, const Listing& got, const Listing& want, const std::string& what);

  Options o_;
  std::unique_ptr<EngineProcess> engine_;
  std::uint64_t seq_ = 0;
  std::vector<std::string> folders_;  // on the volume, "/demo" first
  std::vector<LocalFile> first_, second_;  // the files archived
  std::vector<SkippedEntry> left_out_;     // what step 2 left out, each with its reason
  std::size_t elements_seen_ = 0;          // of the running engine, for the messages
  std::vector<std::string> step_messages_; // its Error and Warning messages in this step
  std::vector<SyncPoint> syncs_;
  Listing after_first_, after_second_;
  EngineElement volume_;  // the remounted volume's figures (step 8)
  bool all_good_ = true;
  bool answered_ = true;  // the engine answered the last request
  Settings settings_;
};

void Demo::start_engine() {
  kelsim::EngineProcessOptions eo;
  eo.program = o_.engine;
  eo.cache_directory = o_.work + "/cache";
  eo.registry_copy_of = o_.settings;
  if (o_.start_engine)
    engine_ = o_.start_engine(eo);
  else
    engine_ = std::make_unique<EngineProcess>(kelsim::EngineHost{o_.work, "/dev/sd" + o_.cookie}, eo);
  elements_seen_ = 0;
  if (!engine_) throw Failed("cannot start " + o_.engine);
  if (!engine_->started()) throw Failed("cannot start " + o_.engine + ": " + engine_->error());
}

// Says which settings the engine reads and whether packed writing is on.
void Demo::take_settings() {
  settings_ = read_settings(o_.settings);
  say(settings_.line);
}

// Says what service the steps run against (after the settings: the user's
// choice first).
void Demo::say_service() const {
  if (o_.existing && !o_.pipe_dir.empty())
    say("using the service in " + printable_name(o_.pipe_dir) + " (cookie " + o_.cookie + ")");
  if (o_.service_log.empty()) return;
  // The service's own lines, but for the pipe it serves.
  for (const auto& l : last_lines(read_file(o_.service_log), 1000))
    if (l.rfind("kelsim-host: ", 0) == 0 && l.rfind("kelsim-host: pipe ", 0) != 0) say("service: " + l);
}

Demo::ExchangeMark Demo::exchange_mark() const {
  if (!o_.verbose) return {};
  return {engine_->sent_count(), engine_->element_count()};
}

// With --verbose, one request's exchange in the order its lines went: each
// line the host sent (the request, then the callbacks the host library sent
// on its answers) and each answer of the engine; its messages are shown at
// the step's end. `stopped` is why the host stopped the exchange, if it did.
void Demo::verbose_exchange(const ExchangeMark& from, const std::string& stopped) {
  if (!o_.verbose) return;
  const auto sent = engine_->sent_lines(from.sent);
  const auto answers = engine_->elements(from.elements);
  std::size_t next = 0;
  for (std::size_t i = 0; i <= answers.size(); ++i) {
    for (; next < sent.size() && sent[next].after <= from.elements + i; ++next)
      say("      -> " + escaped(sent[next].line, false));
    if (i < answers.size() && !answers[i].is_debug()) say("      <- " + escaped(answers[i].raw, false));
  }
  if (!stopped.empty()) say("      (the host stopped the exchange: " + stopped + ")");
}

// The running engine's messages not yet taken, into this step's.
void Demo::take_messages() {
  if (!o_.verbose || !engine_) return;
  const auto fresh = engine_->elements(elements_seen_);
  for (const auto& e : fresh)
    if (shown_message(e)) step_messages_.push_back(message_line(e));
  elements_seen_ += fresh.size();
}

// Ends a step: with --verbose every Error and Warning message of the step,
// Errors first, each text once with how often it came, then its time.
void Demo::end(Step& step) {
  take_messages();
  if (!step_messages_.empty())
    say(format("      the engine's Error and Warning messages of this step (%zu; each text once, Errors first):",
               step_messages_.size()));
  std::stable_partition(step_messages_.begin(), step_messages_.end(),
                        [](const std::string& l) { return l.rfind("Error: ", 0) == 0; });
  for (const auto& l : each_once(step_messages_, step_messages_.size())) say("        " + l);
  step_messages_.clear();
  step.done();
}

// A request's answers, the last of which ends it ("HRESULT" among them).
std::vector<EngineElement> Demo::answers_to(Step& step, const std::string& opcode, const Attributes& attributes) {
  const std::string line = kelsim::request_line(++seq_, opcode, attributes);
  const ExchangeMark mark = exchange_mark();
  auto answers = engine_->request(line, ends_request);
  answered_ = !answers.empty() && ends_request(answers.back());
  verbose_exchange(mark);
  if (answers.empty() || !ends_request(answers.back())) fail(step, opcode + ": no answer from the engine", nullptr);
  return answers;
}

std::vector<EngineElement> Demo::ask(Step& step, const std::string& opcode, const Attributes& attributes) {
  auto answers = answers_to(step, opcode, attributes);
  if (answers.back().name == "HRESULT") fail(step, opcode, &answers.back());
  return answers;
}

EngineElement Demo::ask_for(Step& step, const std::string& opcode, const std::string& expect,
                               const Attributes& attributes) {
  auto answers = ask(step, opcode, attributes);
  if (answers.back().name != expect) fail(step, opcode + " answered " + answers.back().raw, nullptr);
  return answers.back();
}

void Demo::fail(Step& step, const std::string& what, const EngineElement* answer) {
  step.stop();
  std::string text = format("step %d failed: %s", step.number(), what.c_str());
  if (answer != nullptr) text += ": " + hresult_text(*answer);
  FailureContext c;
  c.engine = engine_.get();
  c.sequence = seq_;
  c.no_answer = answer == nullptr;  // the engine may be gone: its end is waited for a while
  c.dump_folder = settings_.dump_folder;
  c.service_log = o_.service_log;
  c.service_pid = o_.service_pid;
  c.pipe_dir = o_.pipe_dir;
  const FailureView view = failure_view(c);
  if (view.died) throw EngineDied(text + view.text);
  throw Failed(text + view.text);
}

void Demo::step_mount() {
  Step step(o_, 1, o_.existing ? "Mount: Check on the cartridge served there (a blank one is formatted first)"
                                : "Format and mount: Check on the blank cartridge");
  start_engine();
  const EngineElement v = ask_for(step, "Check", "KelVolume");
  const std::uint64_t block = number(v, "BlockSize");
  say("    volume \"" + kelsim::unescape_name(v.attribute("VolumeName")) + "\": " +
      bytes_text(number(v, "TotalBlocks") * block) + " in total, " + bytes_text(number(v, "FreeBlocks") * block) +
      " free, " + v.attribute("FileCount") + " files");
  if (o_.existing) {
    const Listing root = [&] {
      folders_ = {"/"};
      return list(step, false);
    }();
    folders_.clear();
    if (number(v, "FileCount") != 0 || !root.at("/").empty()) {
      step.stop();
      throw NotEmpty("the volume served there is not empty (" + v.attribute("FileCount") + " files, " +
                   std::to_string(root.at("/").size()) + (root.at("/").size() == 1 ? " entry" : " entries") +
                   " in its root folder): the demo writes only to a blank cartridge or an empty volume, "
                   "so it stops before any write");
    }
  }
  end(step);
}

// The sample folder: a text file of the project, a generated file of a few
// MiB, an empty file, a name outside ASCII and a subfolder.
void Demo::make_sample() {
  const std::string dir = o_.work + "/sample";
  fs::create_directories(dir + "/notes");
  fs::copy_file(o_.text_file, dir + "/README.md", fs::copy_options::overwrite_existing);
  std::mt19937_64 rng(41);
  std::string data(3 * 1024 * 1024 + 5, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(dir + "/random.bin", std::ios::binary) << data;
  std::ofstream(dir + "/empty.txt", std::ios::binary);
  std::ofstream(dir + "/Gr\xC3\xBC\xC3\x9F" "e & caf\xC3\xA9 \xE2\x9C\x93.txt") << "Non-ASCII name\n";
  std::ofstream(dir + "/notes/today.txt") << "A file in a subfolder.\n";
}

constexpr std::uint32_t kDiscFull = 0x80070070u, kNotFound = 0x80070002u;

// Archives the files after making the folders. A file the volume has no
// room for is left out (added to *left) and the rest go on; the files
// archived are returned.
std::vector<LocalFile> Demo::archive_all(Step& step, const std::vector<LocalFile>& files,
                                         const std::vector<std::string>& folders, std::vector<SkippedEntry>* left) {
  for (const auto& f : folders)
    ask_for(step, "CreateDirectory", "KelVolume",
            {{"Name", kelsim::escape_name(f)}, {"KernelInterface", "0"}, {"BlockNumber", "0"}});
  std::vector<LocalFile> archived;
  for (const auto& f : files) {
    kelsim::ArchiveRequest a;
    a.name = f.volume;
    a.generation = kGeneration;
    a.version = kVersion;
    // The file's times as the request carries them (shown with --verbose).
    struct stat st {};
    if (::stat(f.local.c_str(), &st) == 0 && st.st_mtim.tv_sec > 0)
      a.creation_time = a.modification_time =
          (static_cast<std::uint64_t>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
          static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100;
    const auto started = std::chrono::steady_clock::now();
    a.progress = [&](std::uint64_t n) {
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      step.set_progress(format("%s: %s, %.1f MB/s", printable_name(f.volume).c_str(), bytes_text(n).c_str(),
                               s > 0 ? n / s / 1e6 : 0.0));
    };
    const ExchangeMark mark = exchange_mark();
    const auto r = engine_->archive(++seq_, f.local, a);
    answered_ = r.last() != nullptr && ends_request(*r.last());
    verbose_exchange(mark, r.error);
    if (!r.ok) {
      const EngineElement* last = r.last() && r.last()->name == "HRESULT" ? r.last() : nullptr;
      if (last != nullptr && r.error.empty() && hresult_of(*last) == kDiscFull) {
        leave_out_for_room(step, f, left);
        continue;
      }
      fail(step, "Archive of " + printable_name(f.volume) + (r.error.empty() ? "" : ": " + r.error), last);
    }
    const EngineElement& e = *r.last();
    const std::string at = number(e, "SpaceEntries.Count") > 0 ? e.attribute("SpaceEntries.0.BlockNumber")
                                                               : std::to_string(r.block);
    say(format("    %s %12s  at block %s", pad_to_columns(printable_name(f.volume), 40).c_str(),
               bytes_text(r.bytes).c_str(), at.c_str()));
    archived.push_back(f);
  }
  step.set_progress("");
  return archived;
}

// A file whose Archive found the disc full: named with its size and the
// room the volume reports. The engine removes what it wrote of a file it
// refuses; an entry it left under the name would be told as a fault.
void Demo::leave_out_for_room(Step& step, const LocalFile& f, std::vector<SkippedEntry>* left) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(f.local, ec);
  const EngineElement v = ask_for(step, "GetVolumeInfo", "KelVolume");
  const std::uint64_t block = std::max<std::uint64_t>(number(v, "BlockSize"), 1);
  const std::uint64_t free = number(v, "FreeBlocks"), total = number(v, "TotalBlocks");
  std::string room = "the volume reports " + bytes_text(free * block) + " free of " + bytes_text(total * block);
  // Where the file and the room read alike, their blocks tell them apart.
  if (!ec && (bytes_text(size) == bytes_text(free * block) || bytes_text(free * block) == bytes_text(total * block)))
    room += format(": %llu blocks of %llu bytes free of %llu, the file's data takes %llu",
                   static_cast<unsigned long long>(free), static_cast<unsigned long long>(block),
                   static_cast<unsigned long long>(total),
                   static_cast<unsigned long long>((size + block - 1) / block));
  say(format("    %s %12s  left out: the disc is full (%s)", pad_to_columns(printable_name(f.volume), 40).c_str(),
             ec ? "?" : bytes_text(size).c_str(), room.c_str()));
  const auto answers = answers_to(step, "UpdateArchiveInfo", {{"Name", kelsim::escape_name(f.volume)}});
  const EngineElement& e = answers.back();
  if (e.name == "KelArchive") {
    say("      the engine left an entry of " + e.attribute("Size") + " bytes under its name");
    all_good_ = false;
  } else if (e.name != "HRESULT" || hresult_of(e) != kNotFound) {
    fail(step, "UpdateArchiveInfo of " + printable_name(f.volume) + " after the disc was full",
         e.name == "HRESULT" ? &e : nullptr);
  }
  left->push_back({f.local, "the disc is full (" + (ec ? "" : bytes_text(size) + "; ") + room + ")", LeftOut::NoRoom});
}

SyncPoint Demo::sync(Step& step, const std::string& reason) {
  const EngineElement s = ask_for(step, "Sync", "KelSync",
                                  {{"Reason", reason}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
  SyncPoint p{step.number(), number(s, "BlockNumber"), number(s, "NextWritableBlock")};
  const auto next = static_cast<unsigned long long>(p.next_writable);
  if (p.next_writable != 0 && p.next_writable == p.block)
    say(format("    Sync \"%s\": nothing to write, next writable block %llu", reason.c_str(), next));
  else  // the save before an unmount may name no next writable block (0)
    say(format("    Sync \"%s\": metadata written from block %llu", reason.c_str(),
               static_cast<unsigned long long>(p.block)) +
        (next == 0 ? "" : format(", next writable block %llu", next)));
  return p;
}

// A generation or version as the metadata files hold it ("-" : none recorded).
std::string recorded(const std::string& value) { return value == "4294967295" ? "-" : value; }

// Drops the parity entries that sit beside their own file (the engine lists
// them only while it is the privileged process that wrote them).
void set_aside_own_parity(std::map<std::string, Entry>& entries) {
  FolderNames names;
  for (const auto& [name, e] : entries) names[name] = e.folder;
  for (const auto& name : own_parity_entries(names)) entries.erase(name);
}

Listing Demo::list(Step& step, bool show) {
  Listing out;
  for (const auto& folder : folders_) {
    auto& entries = out[folder];
    for (const auto& e : ask(step, "ReadDirectory", {{"Name", kelsim::escape_name(folder)}})) {
      const std::string name = kelsim::unescape_name(e.attribute("ObjectName"));
      if (e.name != "KelDirent" || name.empty()) continue;
      // Type 1: a folder (2 a regular file).
      entries[name] = Entry{number(e, "Size"), e.attribute("Generation"), e.attribute("Version"),
                            e.attribute("Type") == "1"};
    }
    set_aside_own_parity(entries);
    if (!show) continue;
    say("    " + printable_name(folder));
    say(format("      %-40s %12s %10s %8s", "name", "size", "generation", "version"));
    for (const auto& [name, en] : entries)
      say(format("      %s %12s %10s %8s", pad_to_columns(printable_name(name + (en.folder ? "/" : "")), 40).c_str(),
                 en.folder ? "" : std::to_string(en.size).c_str(), recorded(en.generation).c_str(),
                 recorded(en.version).c_str()));
  }
  return out;
}

bool Demo::restore_compare(Step& step, const LocalFile& f, const std::string& into) {
  kelsim::RestoreRequest q;
  q.name = f.volume;
  q.generation = kGeneration;
  q.version = kVersion;
  const auto started = std::chrono::steady_clock::now();
  q.progress = [&](std::uint64_t n) {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    step.set_progress(format("%s: %s, %.1f MB/s", printable_name(f.volume).c_str(), bytes_text(n).c_str(),
                             s > 0 ? n / s / 1e6 : 0.0));
  };
  fs::create_directories(fs::path(into).parent_path());
  const ExchangeMark mark = exchange_mark();
  const auto r = engine_->restore(++seq_, q, into);
  answered_ = r.last() != nullptr && ends_request(*r.last());
  verbose_exchange(mark, r.error);
  step.set_progress("");
  if (!r.ok) {
    const EngineElement* last = r.last() && r.last()->name == "HRESULT" ? r.last() : nullptr;
    fail(step, "Restore of " + printable_name(f.volume) + (r.error.empty() ? "" : ": " + r.error), last);
  }
  const std::string a = read_file(f.local), b = read_file(into);
  const auto diff = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  const bool same = diff.first == a.end() && diff.second == b.end();
  if (same) {
    say(format("    %s identical", pad_to_columns(printable_name(f.volume), 40).c_str()));
  } else {
    say(format("    %s differs at offset %zu (%zu bytes here, %zu restored)",
               pad_to_columns(printable_name(f.volume), 40).c_str(), static_cast<std::size_t>(diff.first - a.begin()),
               a.size(), b.size()));
    all_good_ = false;
  }
  return same;
}

void Demo::unmount(Step& step) {
  const std::string line = kelsim::request_line(++seq_, "UnmountVolume");
  const ExchangeMark mark = exchange_mark();
  auto answers = engine_->request(line, [](const EngineElement& e) { return e.name == "Shutdown" || e.name == "HRESULT"; });
  answered_ = !answers.empty();
  verbose_exchange(mark);
  if (answers.empty() || answers.back().name != "Shutdown")
    fail(step, "UnmountVolume", !answers.empty() && answers.back().name == "HRESULT" ? &answers.back() : nullptr);
  const int code = engine_->wait_exit();
  if (code != 0) fail(step, "the engine ended with exit status " + std::to_string(code), nullptr);
  say("    unmounted; the engine ended with exit status 0");
  take_messages();
  let_engine_go();
}

// The engine is let go. One that still runs and answered the last request
// is let end on its own (its input closed), so that it removes its medium's
// lock file; one that did not answer is killed. The caller's look at it
// comes last.
void Demo::let_engine_go() {
  if (!engine_) return;
  if (answered_ && !engine_->ended()) engine_->wait_exit();
  if (o_.engine_done) o_.engine_done(*engine_);
  engine_.reset();
}

void Demo::check_listing(Step& step, const Listing& got, const Listing& want, const std::string& what) {
  (void)step;
  if (got == want) {
    say("    listing " + what + ": as expected");
    return;
  }
  all_good_ = false;
  for (const auto& [folder, entries] : want) {
    const auto it = got.find(folder);
    for (const auto& [name, e] : entries)
      if (it == got.end() || !it->second.count(name) || !(it->second.at(name) == e))
        say("    listing " + what + ": " + printable_name(folder) + " lacks or changed " + printable_name(name));
    if (it != got.end())
      for (const auto& [name, e] : it->second)
        if (!entries.count(name))
          say("    listing " + what + ": " + printable_name(folder) + " has the unexpected " + printable_name(name));
  }
}

// A rollback point's block in the frame of the Sync answers. A point names
// its slot and an address on that slot's disc; the Sync answers number the
// blocks of the whole volume, each slot's NumberOfBlocksPerTrack blocks
// after the slot before it, every disc's partition starting at the same
// address.
std::uint64_t volume_block(const EngineElement& point, const EngineElement& volume) {
  return number(point, "SlotNumber") * number(volume, "NumberOfBlocksPerTrack") + number(point, "MetaDataFE_LSN");
}

// The rollback points the volume lists (oldest first), each named with the
// Sync it lies within.
std::vector<EngineElement> Demo::rollback_points(Step& step) {
  std::vector<EngineElement> points;
  for (const auto& e : ask(step, "GetRollbackInfo"))
    if (e.name == "KelRollbackInfo" && !ends_request(e)) points.push_back(e);
  for (const auto& p : points) {
    const std::uint64_t at = volume_block(p, volume_);
    std::string named = "slot " + p.attribute("SlotNumber") + ", address " + p.attribute("MetaDataFE_LSN");
    for (const auto& s : syncs_)
      if (s.block <= at && at < s.next_writable)
        named += format(", within the Sync of step %d (blocks %llu to %llu)", s.step,
                        static_cast<unsigned long long>(s.block), static_cast<unsigned long long>(s.next_writable));
    say("    rollback point: " + named);
  }
  return points;
}

// Mounts the volume at step 3's point and checks it holds the first batch
// alone (the largest file of it restored and compared).
void Demo::roll_back_to(Step& step, const EngineElement& point) {
  ask_for(step, "RollbackMount", "KelVolume",
          {{"SlotNumber", point.attribute("SlotNumber")}, {"MetaDataFE_LSN", point.attribute("MetaDataFE_LSN")},
           {"FsdLsn", point.attribute("FsdLsn")}});
  say("    mounted at step 3's point");
  check_listing(step, list(step, false), after_first_, "at step 3's point (without the second batch)");
  // The largest file of the first batch (the generated one in the sample).
  const auto one = std::max_element(first_.begin(), first_.end(), [](const LocalFile& a, const LocalFile& b) {
    std::error_code ea, eb;
    return fs::file_size(a.local, ea) < fs::file_size(b.local, eb);
  });
  if (one != first_.end()) restore_compare(step, *one, o_.work + "/restored-rollback" + one->volume);
}

// Rolls back to the point that holds step 3's state, as the volume lists
// its points, and forward to the newest state again.
void Demo::rollback(Step& step) {
  const std::vector<EngineElement> points = rollback_points(step);
  std::vector<std::uint64_t> at;
  for (const auto& p : points) at.push_back(volume_block(p, volume_));
  const auto s3 = std::find_if(syncs_.begin(), syncs_.end(), [](const SyncPoint& s) { return s.step == 3; });
  if (s3 == syncs_.end()) fail(step, "step 3's Sync is not known", nullptr);
  const SyncStatePoint found = point_of_sync(at, *s3);
  const auto from = static_cast<unsigned long long>(s3->block), to = static_cast<unsigned long long>(s3->next_writable);
  if (found.found == PointFound::Missing)
    fail(step, format("no rollback point lies within step 3's Sync (blocks %llu to %llu)", from, to), nullptr);
  if (found.found == PointFound::NoPoint) {
    say(format("    no rollback point holds step 3's state: its Sync had nothing to write (next writable block "
               "%llu) and no point was written before it, so step 2 left nothing to roll back past; only the "
               "newest state is checked",
               to));
  } else {
    const EngineElement& p = points[found.index];
    const std::string named = "slot " + p.attribute("SlotNumber") + ", address " + p.attribute("MetaDataFE_LSN");
    say("    rolling back to " + named +
        (found.found == PointFound::WithinTheSync
             ? ": the newest point within step 3's Sync, which holds all it saved"
             : format(": step 3's Sync had nothing to write (next writable block %llu), so the newest point "
                      "written before it holds step 3's state",
                      to)));
    roll_back_to(step, p);
  }
  ask_for(step, "RollbackMount", "KelVolume", {{"SlotNumber", "0"}, {"MetaDataFE_LSN", "0"}, {"FsdLsn", "0"}});
  say("    mounted at the newest state");
  check_listing(step, list(step, false), after_second_, "at the newest state");
}

// The number on udfinfo's line "<key><number>" (0: none).
std::uint64_t figure_of(const std::string& out, const std::string& key) {
  for (const auto& l : last_lines(out, 200))
    if (l.rfind(key, 0) == 0) return std::strtoull(l.c_str() + key.size(), nullptr, 10);
  return 0;
}

// udfinfo over every slot image that holds data.
bool Demo::judge_images() {
  if (o_.cartridge.empty()) {
    say("    the cartridge is served elsewhere: its slot images cannot be judged here; judge each written slot "
        "by hand with: udfinfo --blocksize=2048 <cartridge folder>/slot-NN.img");
    return true;
  }
  bool good = true, any = false;
  Counts counts;
  std::vector<fs::path> images;
  for (const auto& e : fs::directory_iterator(o_.cartridge))
    if (e.path().extension() == ".img") images.push_back(e.path());
  std::sort(images.begin(), images.end());
  for (const auto& img : images) {
    struct stat st {};
    if (::stat(img.c_str(), &st) != 0 || st.st_blocks == 0) continue;
    any = true;
    std::string out;
    FILE* p = ::popen(("udfinfo --blocksize=2048 '" + img.string() + "' 2>&1").c_str(), "r");
    if (p == nullptr) {
      say("    cannot run udfinfo");
      return false;
    }
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = ::pclose(p);
    say("    " + img.filename().string() + (status == 0 ? ": accepted by udfinfo" : ": REFUSED by udfinfo"));
    for (const auto& l : last_lines(out, 200))
      for (const char* key : {"label=", "numfiles=", "numdirs=", "integrity="})
        if (l.rfind(key, 0) == 0) say("      " + l);
    counts = {figure_of(out, "numfiles="), figure_of(out, "numdirs=")};
    if (status != 0) {
      for (const auto& l : last_lines(out, 5)) say("      " + l);
      good = false;
    }
  }
  if (!any) say("    no slot image holds data");
  // The last image holds the newest state: its counts are compared.
  if (any && !compare_counts(counts)) good = false;
  return good && any;
}

// udfinfo's counts of the newest state against what the demo archived:
// besides them, the volume holds its root folder and the engine's own
// folder /$QuorvelData with its metadata files (one for every 10,752
// object numbers).
bool Demo::compare_counts(const Counts& c) const {
  const std::size_t files = first_.size() + second_.size(), folders = folders_.size();
  const std::string archived = format("%zu %s and %zu %s archived", files, files == 1 ? "file" : "files", folders,
                                      folders == 1 ? "folder" : "folders");
  if (c.dirs == folders + 2 && c.files > files) {
    const std::size_t own = c.files - files;
    say(format("      udfinfo counts the %s, the root folder, and the engine's own folder /$QuorvelData with its "
               "%zu %s",
               archived.c_str(), own, own == 1 ? "file" : "files"));
    return true;
  }
  say(format("      udfinfo's counts differ from the %s (with the root folder, and the engine's own folder "
             "/$QuorvelData and its files: %zu folders and more than %zu files)",
             archived.c_str(), folders + 2, files));
  return false;
}

// The files and folders of `from` that the demo archives, and a line for
// each entry it leaves out (kept in left_out_ to be counted).
std::vector<LocalFile> Demo::take_folder(Step& step, const std::string& from) {
  FolderScan scan;
  try {
    scan = scan_folder(from, "/demo");
  } catch (const fs::filesystem_error& e) {
    // The engine has no part in it: its state is not told.
    step.stop();
    throw Failed(format("step %d failed: cannot read the folder %s: %s", step.number(),
                        printable_name(e.path1()).c_str(), e.code().message().c_str()));
  }
  folders_.insert(folders_.end(), scan.folders.begin(), scan.folders.end());
  say(format("    %zu %s in %zu %s from %s", scan.files.size(), scan.files.size() == 1 ? "file" : "files",
             folders_.size(), folders_.size() == 1 ? "folder" : "folders", printable_name(from).c_str()));
  for (const auto& s : scan.skipped) say("    skipped " + printable_name(s.local) + ": " + s.why);
  left_out_ = std::move(scan.skipped);
  return std::move(scan.files);
}

// Archives a batch: what it archived; what it left out is added to *left,
// all of which a line counts.
std::vector<LocalFile> Demo::archive_batch(Step& step, const std::vector<LocalFile>& files,
                                           const std::vector<std::string>& folders, std::vector<SkippedEntry>* left) {
  std::vector<LocalFile> archived = archive_all(step, files, folders, left);
  if (archived.size() < files.size()) say("    " + archived_count(archived.size(), files.size()));
  if (!left->empty()) say("    " + left_out_count(*left));
  return archived;
}

void Demo::after(int step) {
  if (o_.after_step) o_.after_step(step, *this);
}

std::vector<EngineElement> Demo::request(const std::string& opcode, const Attributes& attributes) {
  Step step(o_, 0, "(a look between steps) " + opcode);
  auto answers = ask(step, opcode, attributes);
  step.stop();
  return answers;
}

int Demo::run() {
  take_settings();
  say_service();
  step_mount();
  after(1);
  {
    Step step(o_, 2, "Archive a folder");
    const std::string from = o_.folder.empty() ? o_.work + "/sample" : o_.folder;
    if (o_.folder.empty()) make_sample();
    folders_ = {"/demo"};
    const std::vector<LocalFile> files = take_folder(step, from);
    first_ = archive_batch(step, files, folders_, &left_out_);
    end(step);
  }
  after(2);
  {
    Step step(o_, 3,
              std::string("Sync \"SyncTime\"") + (settings_.packed ? " (packed small files reach their own blocks)" : ""));
    syncs_.push_back(sync(step, "SyncTime"));
    end(step);
  }
  after(3);
  {
    Step step(o_, 4, "Listing");
    after_first_ = list(step, true);
    end(step);
  }
  after(4);
  {
    Step step(o_, 5, "Restore each file and compare it with the original");
    for (const auto& f : first_) restore_compare(step, f, o_.work + "/restored" + f.volume);
    end(step);
  }
  after(5);
  {
    Step step(o_, 6, "Archive a second batch and sync");
    const std::string dir = o_.work + "/second";
    fs::create_directories(dir);
    std::vector<LocalFile> batch;
    for (int i = 1; i <= 3; ++i) {
      const std::string name = "second-" + std::to_string(i) + ".txt";
      std::ofstream(dir + "/" + name) << std::string(static_cast<std::size_t>(i) * 1000, static_cast<char>('a' + i));
      batch.push_back({dir + "/" + name, "/demo/" + name});
    }
    std::vector<SkippedEntry> left;
    second_ = archive_batch(step, batch, {}, &left);
    syncs_.push_back(sync(step, "SyncTime"));
    after_second_ = list(step, false);
    end(step);
  }
  after(6);
  {
    Step step(o_, 7, "Unmount");
    syncs_.push_back(sync(step, "SyncPreDeallocate"));
    unmount(step);
    end(step);
  }
  after(7);
  {
    Step step(o_, 8, "Remount: a new engine on the same cartridge and cache directory");
    start_engine();
    volume_ = ask_for(step, "Check", "KelVolume");
    check_listing(step, list(step, false), after_second_, "after the remount");
    end(step);
  }
  after(8);
  {
    Step step(o_, 9, "Rollback");
    rollback(step);
    end(step);
  }
  after(9);
  {
    Step step(o_, 10, "Unmount and judge the slot images with udfinfo");
    unmount(step);
    if (!judge_images()) all_good_ = false;
    end(step);
  }
  after(10);
  say(all_good_ ? "The session went as expected." : "The session found differences (see above).");
  return all_good_ ? 0 : 1;
}

}  // namespace

namespace {

// "<digits>" at `at`, moving past them; false when there are none.
bool skip_digits(const std::string& s, std::size_t& at) {
  const std::size_t from = at;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
  return at > from;
}

// "V<n>_N=<n>_K=<n>", all of `s` from `at`.
bool parity_suffix(const std::string& s, std::size_t at) {
  for (const char* part : {"V", "_N=", "_K="}) {
    const std::size_t n = std::strlen(part);
    if (s.compare(at, n, part) != 0) return false;
    at += n;
    if (!skip_digits(s, at)) return false;
  }
  return at == s.size();
}

}  // namespace

std::set<std::string> own_parity_entries(const FolderNames& names) {
  static const std::string kMark = "#*ECC_Parity_";
  std::set<std::string> out;
  for (const auto& [name, folder] : names) {
    const std::size_t at = name.rfind(kMark);
    if (folder || at == std::string::npos || at == 0 || !parity_suffix(name, at + kMark.size())) continue;
    const auto own = names.find(name.substr(0, at));
    if (own != names.end() && !own->second) out.insert(name);
  }
  return out;
}

namespace {

std::string folded(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether `path` lies in `root` (both canonical).
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return p != path.end();
}

// What an entry neither a folder nor a regular file is, and its reason.
std::pair<std::string, LeftOut> kind_name(const fs::file_status& st) {
  if (fs::is_fifo(st)) return {"a FIFO", LeftOut::Fifo};
  if (fs::is_socket(st)) return {"a socket", LeftOut::Socket};
  if (fs::is_block_file(st) || fs::is_character_file(st)) return {"a device", LeftOut::Device};
  return {"neither a file nor a folder", LeftOut::Device};
}

enum class Kind { Folder, File, Skip };

// Whether this user can read the file (a link: its target).
bool readable_file(const fs::path& path, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *why = std::string("the file cannot be read: ") + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

// What an entry is to the demo; *why and *left say why it is left out.
Kind kind_of(const fs::directory_entry& e, const fs::path& root, std::string* why, LeftOut* left) {
  auto skip = [&](std::string text, LeftOut reason) {
    *why = std::move(text);
    *left = reason;
    return Kind::Skip;
  };
  const std::string name = e.path().filename().string();
  if (const std::size_t at = not_utf8_at(name); at != std::string::npos)
    return skip(format("its name is not valid UTF-8 (byte 0x%02X at offset %zu): the volume keeps names in "
                       "Unicode and would store it under another name",
                       static_cast<unsigned char>(name[at]), at),
                LeftOut::NotUtf8);
  if (name.find('\\') != std::string::npos)
    return skip("its name holds a backslash, which the volume reads as a folder separator", LeftOut::Backslash);

  std::error_code ec;
  fs::file_status st = e.symlink_status(ec);
  std::string link;
  if (!ec && fs::is_symlink(st)) {
    const fs::path target = fs::canonical(e.path(), ec);
    if (ec)
      return skip(ec == std::errc::no_such_file_or_directory ? "a dangling link (its target is missing)"
                                                            : "a link that cannot be followed: " + ec.message(),
                  LeftOut::BrokenLink);
    if (!inside(target, root))
      return skip("a link to " + printable_name(target.string()) + ", outside the folder", LeftOut::LinkOutside);
    link = "a link to ";
    st = fs::status(target, ec);
    if (!ec && fs::is_directory(st))
      return skip("a link to a folder (" + printable_name(target.string()) + ")", LeftOut::LinkToFolder);
  }
  if (ec) return skip("cannot be read: " + ec.message(), LeftOut::Unreadable);
  if (std::string too_long = name_too_long(name, fs::is_directory(st)); !too_long.empty())
    return skip(too_long, LeftOut::TooLong);
  if (fs::is_directory(st)) return Kind::Folder;
  if (fs::is_regular_file(st)) {
    if (readable_file(e.path(), why)) return Kind::File;
    *left = LeftOut::Unreadable;
    return Kind::Skip;
  }
  const auto [what, reason] = kind_name(st);
  return skip(link + what, reason);
}

// The entries of a folder in byte order of their names; false (with *why)
// when the folder cannot be read.
bool entries_of(const fs::path& dir, std::vector<fs::directory_entry>* out, std::string* why) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out->push_back(*it);
  if (ec) {
    *why = "the folder cannot be read: " + ec.message() + " (left out with all it holds)";
    return false;
  }
  std::sort(out->begin(), out->end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  return true;
}

void scan_into(const std::vector<fs::directory_entry>& entries, const std::string& volume, const fs::path& root,
               FolderScan& scan) {
  std::map<std::string, std::string> taken;  // folded name -> the name that took it
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    std::string why;
    LeftOut left = LeftOut::Device;
    const Kind kind = kind_of(e, root, &why, &left);
    if (kind == Kind::Skip) {
      scan.skipped.push_back({e.path().string(), why, left});
      continue;
    }
    std::vector<fs::directory_entry> inside;
    if (kind == Kind::Folder && !entries_of(e.path(), &inside, &why)) {
      scan.skipped.push_back({e.path().string(), why, LeftOut::Unreadable});
      continue;
    }
    const auto [first, fresh] = taken.emplace(folded(name), name);
    if (!fresh) {
      scan.skipped.push_back({e.path().string(),
                              "its name differs only in case from " + printable_name(first->second) +
                                  " beside it, and the volume's names compare without regard to case" +
                                  (kind == Kind::Folder ? " (the folder is left out with all it holds)" : ""),
                              LeftOut::Twin});
      continue;
    }
    const std::string at = volume + "/" + name;
    if (kind == Kind::File) {
      scan.files.push_back({e.path().string(), at});
      continue;
    }
    scan.folders.push_back(at);
    scan_into(inside, at, root, scan);
  }
}

}  // namespace

FolderScan scan_folder(const std::string& from, const std::string& volume) {
  FolderScan scan;
  std::vector<fs::directory_entry> entries{fs::directory_iterator(from), fs::directory_iterator()};
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  scan_into(entries, volume, fs::canonical(from), scan);
  return scan;
}

std::string name_too_long(const std::string& utf8, bool folder) {
  std::size_t units = 0;
  bool wide = false;  // a character above U+00FF: two bytes a unit as stored
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t length = std::max<std::size_t>(utf8_sequence_length(static_cast<unsigned char>(utf8[i])), 1);
    units += length == 4 ? 2 : 1;
    wide = wide || length > 2 || (length == 2 && static_cast<unsigned char>(utf8[i]) > 0xC3);
    i += length;
  }
  const bool dot_underscore = folder && utf8.size() > 2 && utf8.compare(0, 2, "._") == 0;
  const std::size_t most = dot_underscore ? 129 : 127;
  const std::size_t stored = 1 + units * (wide ? 2 : 1);
  if (units > most)
    return format("its name is %zu UTF-16 units long; the volume takes at most %zu", units, most);
  if (stored > 255)
    return format("its name takes %zu bytes as the volume stores it; the volume takes at most 255", stored);
  return "";
}

bool same_on_volume(const std::string& a, const std::string& b) { return folded(a) == folded(b); }

std::string left_out_count(const std::vector<SkippedEntry>& skipped) {
  struct Group {
    LeftOut kind;
    const char *one, *many;
  };
  static constexpr Group kGroups[] = {
      {LeftOut::Twin, "for a name the volume takes for another", nullptr},
      {LeftOut::TooLong, "for a name too long for the volume", nullptr},
      {LeftOut::NotUtf8, "for a name that is not valid UTF-8", nullptr},
      {LeftOut::Unreadable, "that cannot be read", nullptr},
      {LeftOut::LinkToFolder, "link to a folder", "links to folders"},
      {LeftOut::LinkOutside, "link that leaves the folder", "links that leave the folder"},
      {LeftOut::BrokenLink, "dangling or broken link", "dangling or broken links"},
      {LeftOut::Fifo, "FIFO", "FIFOs"},
      {LeftOut::Socket, "socket", "sockets"},
      {LeftOut::Device, "device or other special file", "devices or other special files"},
      {LeftOut::Backslash, "for a backslash in its name", "for a backslash in their names"},
      {LeftOut::NoRoom, "file the volume had no room for", "files the volume had no room for"},
  };
  std::map<LeftOut, std::size_t> n;
  for (const auto& s : skipped) ++n[s.kind];
  std::string text = format("%zu %s left out", skipped.size(), skipped.size() == 1 ? "entry" : "entries");
  const char* sep = ": ";
  for (const Group& g : kGroups) {
    if (n[g.kind] == 0) continue;
    text += format("%s%zu %s", sep, n[g.kind], n[g.kind] == 1 || g.many == nullptr ? g.one : g.many);
    sep = ", ";
  }
  return text;
}

SyncStatePoint point_of_sync(const std::vector<std::uint64_t>& points, const SyncPoint& sync) {
  SyncStatePoint out;
  if (sync.next_writable == sync.block) {
    // Nothing written: the state is the newest point's before the Sync's
    // block; a point at or past it came after the Sync.
    out.found = PointFound::NoPoint;
    for (std::size_t i = 0; i < points.size() && points[i] < sync.block; ++i) out = {PointFound::BeforeTheSync, i};
    return out;
  }
  for (std::size_t i = 0; i < points.size(); ++i)
    if (sync.block <= points[i] && points[i] < sync.next_writable) out = {PointFound::WithinTheSync, i};
  return out;
}

std::string archived_count(std::size_t archived, std::size_t files) {
  if (files == 1) return format("%zu of 1 file archived", archived);
  return format("%zu of the %zu files archived", archived, files);
}

Console::Console(std::function<void(const std::string&)> write, bool tty) : write_(std::move(write)), tty_(tty) {}

void Console::clear_locked() {
  if (shown_ == 0) return;
  write_("\r" + std::string(shown_, ' ') + "\r");
  shown_ = 0;
}

void Console::line(const std::string& text) {
  std::lock_guard<std::mutex> lk(mu_);
  clear_locked();
  write_(text + "\n");
}

void Console::progress(const std::string& text) {
  if (!tty_) return;
  // Within one line of a terminal of 80 columns: a line that wrapped could
  // not be written over.
  std::string shown = text;
  while (display_columns(shown) > 79) {  // one whole character at a time
    while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80) shown.pop_back();
    if (!shown.empty()) shown.pop_back();
  }
  std::lock_guard<std::mutex> lk(mu_);
  clear_locked();
  write_(shown);
  shown_ = std::max<std::size_t>(display_columns(shown), 1);
}

void Console::clear_progress() {
  std::lock_guard<std::mutex> lk(mu_);
  clear_locked();
}

int run(const Options& options) {
  const std::function<void(const std::string&)> write =
      options.out ? std::function<void(const std::string&)>([&](const std::string& text) {
        options.out(text.substr(0, text.size() - 1));  // whole lines only: no terminal
      })
                  : [](const std::string& text) {
                      std::fwrite(text.data(), 1, text.size(), stdout);
                      std::fflush(stdout);
                    };
  Console console(write, options.tty && !options.out);
  g_console = &console;
  g_log_place.offset = 0;
  try {
    return Demo(options).run();
  } catch (const BadSettings& f) {
    // On standard error, as the engine's own word on its settings.
    console.clear_progress();
    const std::string text = std::string("demo: ") + f.what();
    if (options.err)
      options.err(text);
    else
      std::fprintf(stderr, "%s\n", text.c_str());
    return 2;
  } catch (const NotEmpty& f) {
    say(f.what());
    return 3;
  } catch (const EngineDied& f) {
    say(f.what());
    return 4;
  } catch (const Failed& f) {
    say(f.what());
    return 1;
  } catch (const std::exception& e) {
    say(std::string("the demo failed: ") + e.what());
    return 1;
  }
}

}  // namespace keldemo

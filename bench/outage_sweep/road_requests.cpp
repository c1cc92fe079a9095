// The road's processes and requests: the service and engine started, the
// request lines sent and their answers and "Error" texts gathered, the
// Archive's fragment exchange, and a request watched for a held command.
#include "road.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace sweep {

namespace {

constexpr std::size_t kFileBytes = 4u << 20;
constexpr std::uint32_t kFragmentBytes = 1u << 20;
constexpr std::uint64_t kFileTime = 133800000000000000ull;

bool ends_request(const EngineElement& e) {
  return e.name == "KelSuccess" || e.name == "HRESULT" || e.name == "KelVolume" || e.name == "KelSync" ||
         (e.name == "KelDirent" && e.attribute("ObjectName").empty());
}

bool ends_exchange_step(const EngineElement& e) {
  return e.name == "KelFragment" || e.name == "KelArchive" || e.name == "HRESULT";
}

std::uint64_t number(const EngineElement& e, const std::string& key) {
  return std::strtoull(e.attribute(key).c_str(), nullptr, 10);
}

}  // namespace

// The bytes of file /fN: made from its number alone, so that any engine's
// restore compares with them.
std::string file_content(int n) {
  std::string data(kFileBytes, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(n) * 7 + i / 4096) & 0xFF);
  return data;
}

int file_number(const std::string& name) { return std::atoi(name.c_str() + 2); }

std::string Road::Reply::last() const {
  if (answers.empty()) return "none";
  const EngineElement& e = answers.back();
  return e.name == "HRESULT" ? hresult_hex(e.attribute("HRESULT")) : e.name;
}

std::string Road::Reply::hresult() const {
  return !answers.empty() && answers.back().name == "HRESULT" ? answers.back().attribute("HRESULT") : "";
}

void Road::note(const std::string& line) {
  std::lock_guard<std::mutex> g(mu_);
  road_ += line + "\n";
}

// The request in the signature (its answer) and in the road (with its
// "Error" texts).
void Road::sign(const std::string& opcode, const Reply& r) {
  {
    std::lock_guard<std::mutex> g(mu_);
    signature_ += opcode + ":" + r.last() + " ";
  }
  std::string line = "  " + std::to_string(r.sequence) + " " + opcode + " -> " + r.last();
  for (const std::string& e : r.errors) line += "\n      Error: " + e;
  note(line);
}

bool Road::start_service() {
  if (service_->start()) {
    note("the service serves the cartridge (process " + std::to_string(service_->pid()) + ")");
    return true;
  }
  fail("crash", "the host service did not start: " + service_->why());
  aborted_ = true;
  return false;
}

bool Road::start_engine(const std::string& cache) {
  kelsim::EngineProcessOptions o;
  o.program = paths_.engine;
  o.cache_directory = cache;
  o.registry_dwords = {{"Packed Write Mode", order_.config.packed ? 1u : 0u}};
  if (order_.config.buffer_mb) o.registry_dwords.emplace_back("Write Buffer MB", order_.config.buffer_mb);
  if (paths_.trace) {
    const std::string traces = paths_.run_dir + "/traces";
    std::filesystem::create_directories(traces);
    o.registry_dwords.emplace_back("Debug File Trace Level", 8u);
    o.registry_strings = {{"Debug File Directory Path", traces}};
  }
  engine_ = std::make_unique<kelsim::EngineProcess>(kelsim::EngineHost{paths_.run_dir, "/dev/sd1"}, o);
  scanned_ = 0;
  killed_by_us_ = false;
  ++engines_;
  if (engine_->started()) {
    note("engine " + std::to_string(engines_) + " started (process " + std::to_string(engine_->pid()) + ")");
    return true;
  }
  fail("crash", "the engine did not start: " + engine_->error());
  aborted_ = true;
  return false;
}

// The engine is let go (ended or killed): what it wrote is judged first.
void Road::engine_gone() {
  scan_messages();
  engine_.reset();
}

// A request that got no last answer: the engine died or hangs.
void Road::check_alive(const Reply& r, bool ended_well) {
  if (ended_well || killed_by_us_ || aborted_) return;
  int code = 0, sig = 0;
  if (engine_->ended(&code, &sig)) {
    fail("crash", "the engine ended in request " + std::to_string(r.sequence) +
                      (sig ? " by signal " + std::to_string(sig) : " with exit status " + std::to_string(code)));
  } else {
    fail("crash", "request " + std::to_string(r.sequence) + " got no answer within the deadline (the engine hangs)");
  }
  aborted_ = true;
}

// The "Error" texts of request `sequence` among the engine's elements from
// `from` on.
std::vector<std::string> Road::errors_of(std::uint64_t sequence, std::size_t from) const {
  std::vector<std::string> out;
  const std::string seq = std::to_string(sequence);
  for (const EngineElement& e : engine_->elements(from))
    if (e.name == "Error" && e.attribute("SequenceNumber") == seq) out.push_back(e.text);
  return out;
}

Road::Reply Road::ask(const std::string& opcode, const std::vector<std::pair<std::string, std::string>>& attributes) {
  return ask_line(opcode, kelsim::request_line(++sequence_, opcode, attributes), ends_request);
}

Road::Reply Road::ask_line(const std::string& opcode, const std::string& line,
                           const std::function<bool(const EngineElement&)>& last) {
  Reply r;
  r.sequence = sequence_;
  if (!engine_ || aborted_) return r;
  const std::size_t mark = engine_->element_count();
  r.answers = engine_->request(line, last);
  r.errors = errors_of(r.sequence, mark);
  check_alive(r, !r.answers.empty() && last(r.answers.back()));
  sign(opcode, r);
  scan_messages();
  return r;
}

Road::Reply Road::send_sync() {
  ++sequence_;
  const std::string line = kelsim::request_line(
      sequence_, "Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
  sync_sequence_ = sequence_;
  return ask_line("Sync", line, ends_request);
}

// An Archive of `name` in fragments of 1 MiB; `before_fragment(k)` runs before
// the k-th WriteCallback (from 1) and ends the exchange when false.
Road::Reply Road::exchange(const std::string& name, const std::function<bool(int)>& before_fragment) {
  Reply r;
  r.version = ++version_;
  r.sequence = ++sequence_;
  if (!engine_ || aborted_) return r;
  const std::string data = file_content(file_number(name));
  kelsim::ArchiveRequest q;
  q.name = name;
  q.generation = 1;
  q.version = r.version;
  q.creation_time = q.modification_time = kFileTime;
  const std::size_t mark = engine_->element_count();
  const EngineElement* e = step(&r, kelsim::archive_line(r.sequence, q));
  if (e)
    e = step(
        &r, kelsim::request_line(r.sequence, "OpenFragmentFileCallback", {{"IOSize", std::to_string(kFragmentBytes)}}));
  bool stopped = false;
  for (std::size_t at = 0, fragment = 1; e && !stopped; ++fragment) {
    r.fragments.insert(number(*e, "BlockNumber"));
    const std::size_t n =
        std::min<std::size_t>(std::min<std::uint64_t>(number(*e, "IOSize"), kFragmentBytes), data.size() - at);
    if (n != 0 && !fill_buffer(*e, data.data() + at, n)) break;
    if (n != 0 && before_fragment && !before_fragment(static_cast<int>(fragment))) break;
    at += n;
    e = step(&r, kelsim::request_line(
                     r.sequence, "WriteCallback",
                     {{"FragmentFileSize", std::to_string(data.size())}, {"BytesToWrite", std::to_string(n)}}));
    stopped = n == 0;
  }
  r.errors = errors_of(r.sequence, mark);
  check_alive(r, r.is("KelArchive") || r.is("HRESULT"));
  sign("Archive", r);
  scan_messages();
  return r;
}

// The host's bytes into the engine's buffer that the KelFragment names.
bool Road::fill_buffer(const EngineElement& e, const char* data, std::size_t n) {
  std::string why;
  const std::uint64_t buffer = std::strtoull(e.attribute("Buffer").c_str(), nullptr, 16);
  if (kelsim::write_process_memory(engine_->pid(), buffer, data, n, &why)) return true;
  if (killed_by_us_) return false;
  fail("crash", "the engine's buffer could not be written: " + why);
  aborted_ = true;
  return false;
}

// One line of an Archive's exchange: its answers to r; the KelFragment
// that asks for the next line, or null.
const EngineElement* Road::step(Reply* r, const std::string& line) {
  const auto got = engine_->request(line, ends_exchange_step);
  r->answers.insert(r->answers.end(), got.begin(), got.end());
  return !got.empty() && got.back().name == "KelFragment" ? &r->answers.back() : nullptr;
}

Road::Volume Road::volume_info() {
  const Reply r = ask("GetVolumeInfo");
  Volume v;
  if (!r.is("KelVolume")) return v;
  const EngineElement& e = r.answers.back();
  v.ok = true;
  v.free = number(e, "FreeBlocks");
  v.track = number(e, "CurrentTrackId");
  v.protection = number(e, "WriteProtectReason");
  v.next = number(e, "NextWritableBlock");
  v.per_track = number(e, "NumberOfBlocksPerTrack");
  if (service_ && service_->running()) v.taken = service_->taken();
  note("      FreeBlocks " + std::to_string(v.free) + ", CurrentTrackId " + std::to_string(v.track) +
       ", WriteProtectReason " + std::to_string(v.protection) + ", LastFileIndex " + e.attribute("LastFileIndex") +
       ", NextWritableBlock " + e.attribute("NextWritableBlock") + ", taken " + std::to_string(v.taken));
  if (share_unchecked_) note_first_disc_closed(v);
  if (v.protection != 0 && outage_run() && fault_done_)
    fail("protected", "GetVolumeInfo after the service stop tells WriteProtectReason " +
                          hresult_hex(std::to_string(static_cast<std::int32_t>(v.protection))));
  return v;
}

// The first volume a new engine tells after a kill: where the killed
// session's writes left the first disc's written end past the last block a
// new session starts at (both in the disc's frame), no new session starts
// on that disc.
void Road::note_first_disc_closed(const Volume& v) {
  share_unchecked_ = false;
  const std::uint64_t last = order_.config.last_session_start(v.per_track);
  if (order_.config.slots < 2 || v.track != 0 || v.next <= last) return;
  first_disc_closed_ = true;
  note("the killed session's writes end past block " + std::to_string(last) +
       " of the disc's frame: no new session starts on the first disc");
}

// The extents an answer gives (SpaceEntries.Count, and .i.BlockNumber and
// .i.NumberOfBlocks of each).
Road::Extents Road::extents_of(const EngineElement& e) {
  Extents out;
  const std::uint64_t count = number(e, "SpaceEntries.Count");
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string k = "SpaceEntries." + std::to_string(i);
    out.emplace_back(number(e, k + ".BlockNumber"), number(e, k + ".NumberOfBlocks"));
  }
  return out;
}

bool Road::list_root(Listing* out) {
  const Reply r = ask("ReadDirectory", {{"Name", "/"}});
  if (r.answers.empty() || r.answers.back().name != "KelDirent") return false;
  for (const EngineElement& e : r.answers)
    if (e.name == "KelDirent" && !e.attribute("ObjectName").empty())
      (*out)[std::string(1, '/').append(kelsim::unescape_name(e.attribute("ObjectName")))] = e;
  return true;
}

// Runs `request` on a thread of its own while a hold is armed, and waits
// for its end or for the service to hold a command. A hold the road only
// observes lets the request go on; the run's fault comes at its own hold
// (fault_now) and the request then ends. True when the fault came.
bool Road::watched(const std::function<void()>& request) {
  if (!armed_) {
    request();
    return false;
  }
  const int done = ::eventfd(0, EFD_CLOEXEC);
  in_watch_ = true;
  std::thread worker([&] {
    request();
    const std::uint64_t one = 1;
    (void)!::write(done, &one, sizeof one);
  });
  bool fired = false;
  for (;;) {
    std::string line;
    if (armed_ && service_->running() && service_->take_held(&line)) {
      if ((fired = on_hold(line))) break;
      continue;
    }
    pollfd p[2] = {{done, POLLIN, 0}, {armed_ && service_->running() ? service_->control_fd() : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[0].revents & POLLIN) break;
  }
  worker.join();
  ::close(done);
  in_watch_ = false;
  scan_messages();
  return fired;
}

}  // namespace sweep

// The judge of a run: each verdict a word, given where the road meets what
// the README promises is not so (see the sweep's --help for the words).
#include "road.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

namespace sweep {

namespace {

const std::string kStopped = std::to_string(std::int32_t(0x8007045D));
const std::string kDiscFull = std::to_string(std::int32_t(0x80070070));
const std::string kLostPrefix = "Archived file lost, archive it again: ";
const std::string kOnDisc = "what this request wrote is on the disc";
// The phase a request is in once its change is done and its figures are
// read again (the service's log names it in each command's line), and the
// phase of the name space, where a packed Archive ends its session after
// its file's data.
constexpr int kFiguresPhase = 3;
constexpr int kNameSpacePhase = 4;

bool speaks_of_room(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* w : {"room", "disc full", "0x80070070"})
    if (text.find(w) != std::string::npos) return true;
  return false;
}

bool has(const std::vector<std::string>& texts, const std::string& text) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return t.find(text) != std::string::npos; });
}

// "Archive of PATH not done: its earlier copy waits ...": the PATH, or "".
std::string waiting_copy_path(const std::string& text) {
  const std::string head = "Archive of ", tail = " not done: its earlier copy waits";
  const std::size_t end = text.find(tail);
  return text.rfind(head, 0) == 0 && end != std::string::npos ? text.substr(head.size(), end - head.size()) : "";
}

// A word of udfinfo's output that says it met an error.
bool says_error(const std::string& out) {
  for (const char* word : {"error", "Error"})
    for (std::size_t at = out.find(word); at != std::string::npos; at = out.find(word, at + 1))
      if (at == 0 || !std::isalpha(static_cast<unsigned char>(out[at - 1]))) return true;
  return false;
}

}  // namespace

void Road::fail(const std::string& word, const std::string& why) {
  std::lock_guard<std::mutex> g(mu_);
  failures_.emplace(word, why);
  detail_ += word + ": " + why + "\n";
  road_ += "FAILURE " + word + ": " + why + "\n";
}

bool Road::last_disc_blank() {
  const std::vector<int> discs = service_->discs();
  return !discs.empty() && discs.back() == 0;
}

// The engine's messages and failure answers since the last scan. Judged
// while the service runs (the last disc's state is read from it); a scan
// while it is stopped waits for the next.
void Road::scan_messages() {
  if (!engine_ || in_watch_ || !service_->running()) return;
  const std::vector<EngineElement> all = engine_->elements(scanned_);
  scanned_ += all.size();
  std::set<std::string> failed, on_disc;
  // The last disc's state, read once when needed; a last disc that takes
  // no file leaves the disc before it to refuse.
  int blank = order_.config.last_disc_takes_nothing() ? 0 : -1;
  auto last_blank = [&] { return blank < 0 ? (blank = last_disc_blank() ? 1 : 0) : blank; };
  const bool after_stop = outage_run() && fault_done_;
  for (const EngineElement& e : all) {
    const std::string seq = e.attribute("SequenceNumber");
    if (e.name == "HRESULT") {
      failed.insert(seq);
      if (e.attribute("HRESULT") == kDiscFull && last_blank())
        fail("room word", "request " + seq + " answered disc full while the last disc is blank");
    }
    if (e.name != "Error") continue;
    const std::string& t = e.text;
    if (!readme_messages::listed_row(listed_, readme_messages::said_of(t)))
      fail("unlisted", "request " + seq + " said an Error the README's Messages tables do not list: " + t);
    if (speaks_of_room(t) && last_blank()) fail("room word", "request " + seq + ", the last disc blank: " + t);
    if (t.find(kOnDisc) != std::string::npos) on_disc.insert(seq);
    if (after_stop && t.find("The volume is write-protected") != std::string::npos)
      fail("protected", "request " + seq + ": " + t);
    const std::string waiting = waiting_copy_path(t);
    if (!waiting.empty() && !ever_answered_.count(waiting))
      fail("contradiction", "request " + seq + " says an earlier copy of " + waiting + " waits, never answered: " + t);
    if (t.rfind(kLostPrefix, 0) != 0) continue;
    const std::string path = t.substr(kLostPrefix.size());
    named_lost_.insert(path);
    if (synced_.count(path) || (after_stop && !told_lost(seq, path))) fail("lost", "request " + seq + ": " + t);
  }
  for (const std::string& seq : failed)
    if (on_disc.count(seq))
      fail("contradiction", "request " + seq + " answered a failure and says its work is on the disc");
}

// A file an UnmountVolume the cut met names lost is the table's answer
// when it was answered since the last KelSync: the save did not reach the
// disc.
bool Road::told_lost(const std::string& seq, const std::string& path) const {
  return order_.point == Point::Command && order_.request == Request::Unmount && seq == std::to_string(cut_sequence_) &&
         !synced_.count(path);
}

// The request that met the service stop must fail as a drive fault
// (0x8007045D), or succeed where it says its own work is on the disc. A
// connection dropped while the service serves on may be asked again and the
// request finished, and a command cut once the request's change was done
// (its figures read again) leaves that change done, as does a packed
// Archive whose session's end the cut met after its file's data went to
// the drive (the file waits, as the README's table of stops says): their
// success stands, and the listing after the next KelSync and the restores
// judge it.
void Road::judge_code(const Reply& r) {
  if (r.hresult() == kStopped) return;
  if (!r.failed() && has(r.errors, kOnDisc)) return;
  if (!r.failed() && (order_.fault == Fault::Drop || cut_phase_ == kFiguresPhase)) return;
  if (!r.failed() && cut_after_file_on_disc()) return;
  fail("code", "the request that met the stop (" + std::to_string(r.sequence) + ") answered " + r.last());
}

bool Road::cut_after_file_on_disc() const {
  return order_.request == Request::Archive && cut_phase_ == kNameSpacePhase && cut_after_data_;
}

// After a KelSync: every file answered is listed where it was told, and no
// failed Archive's file is.
void Road::check_listing_after_sync(const Listing& listed) {
  std::vector<std::string> missing;
  for (auto& [name, t] : told_) {
    const auto it = listed.find(name);
    if (it == listed.end()) {
      missing.push_back(name);
      continue;
    }
    if (!t.checked) check_places(name, t, it->second);
    t.checked = true;
  }
  for (const std::string& name : missing) {
    fail("lost",
         name + " was answered and is not listed after the KelSync of request " + std::to_string(sync_sequence_));
    told_.erase(name);
    synced_.erase(name);
    again_.push_back(name);
  }
  for (const std::string& name : failed_new_)
    if (listed.count(name)) fail("contradiction", "the failed Archive's " + name + " is listed after a KelSync");
}

// Every place told to the host against the file's extents in the listing.
void Road::check_places(const std::string& name, const Told& t, const EngineElement& e) {
  const Extents lies = extents_of(e);
  auto text = [](const Extents& x) {
    std::string s = "[";
    for (const auto& [b, n] : x) {
      if (s.size() > 1) s += ' ';
      s.append(std::to_string(b)).append(1, '+').append(std::to_string(n));
    }
    return s + "]";
  };
  if (lies != t.extents)
    fail("moved", name + ": KelArchive told " + text(t.extents) + ", the listing has " + text(lies));
  const std::uint64_t first = lies.empty() ? 0 : lies.front().first;
  for (std::uint64_t block : t.fragments)
    if (block != first)
      fail("moved", name + ": a KelFragment told block " + std::to_string(block) + ", the file starts at " +
                        std::to_string(first));
}

// A failed Archive's file must not be on the volume before it is archived
// again: UpdateArchiveInfo finds none.
void Road::check_not_found(const std::string& name) {
  const char* opcode = "UpdateArchiveInfo";
  const Reply r = ask_line(opcode, kelsim::request_line(++sequence_, opcode, {{"Name", kelsim::escape_name(name)}}),
                           [](const EngineElement& e) { return e.name == "KelArchive" || e.name == "HRESULT"; });
  if (r.is("KelArchive"))
    fail("contradiction",
         "the Archive of " + name + " failed, and UpdateArchiveInfo finds the file: " + r.answers.back().raw);
}

// udfinfo on every slot image that holds data.
void Road::judge_udf() {
  for (int slot = 0; slot < order_.config.slots; ++slot) {
    char image[32];
    std::snprintf(image, sizeof image, "/slot-%02d.img", slot);
    const std::string path = paths_.run_dir + "/cartridge" + image;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::lseek(fd, 0, SEEK_DATA) >= 0;
    if (fd >= 0) ::close(fd);
    if (!written) continue;
    std::string out;
    FILE* p = ::popen(("udfinfo --blocksize=2048 '" + path + "' 2>&1").c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = p ? ::pclose(p) : -1;
    note("udfinfo" + std::string(image) + ": status " + std::to_string(status));
    if (status != 0 || says_error(out))
      fail("udf", std::string(image + 1) + ": udfinfo status " + std::to_string(status) + ": " +
                      out.substr(0, std::min<std::size_t>(out.size(), 300)));
  }
}

Outcome Road::outcome() {
  Outcome o;
  // A crash before the point is a failure all the same.
  o.reached = reached_ || failures_.count("crash") != 0;
  o.code = code_;
  if (reached_ && !aborted_ && !fill_ended_) fail("short", "the fill did not end (no Archive was refused for room)");
  o.fill = fill_ended_ ? static_cast<int>(told_.size()) : -1;
  for (const char* word : kVerdicts)
    if (failures_.count(word)) o.failures.push_back(word);
  o.signature = signature_;
  o.move_at = move_at_;
  o.next_write_at = next_write_at_;
  o.sync_ats = sync_ats_;
  o.sync_costs = sync_costs_;
  o.allowance = taken_back_;
  o.first_disc = first_disc_;
  o.first_disc_closed = first_disc_closed_;
  o.cut = cut_;
  o.census = census_;
  o.detail = detail_;
  return o;
}

}  // namespace sweep

#include "life_support.h"

#include "kel/handler.h"
#include "kel/write_protect.h"
#include "support/threads.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace e2e::life {
namespace {

constexpr const char* kDiscFull = "-2147024784";  // 0x80070070
constexpr const char* kAccessDenied = "-2147024891";      // 0x80070005
constexpr const char* kInvalidParameter = "-2147024809";  // 0x80070057
constexpr const char* kDriveFault = "-2147023779";        // 0x8007045D
// WriteProtectReason: the last disc's room or write resources are spent.
constexpr std::uint64_t kLastDiscSpent = 0xC0002F49;
constexpr const char* kMetaFolder = "$QuorvelData";
const Attributes kSyncTime{{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}};
constexpr std::size_t kLogLines = 2000;
// Room a disc may keep beyond its margin and still count as spent: a
// large archive with its parity and a flush round do not fit there.
constexpr std::uint32_t kSpentSlack = 0x4000;
// The least "Disc Span Threshold" a cut of the move sets: it leaves each
// later disc, the last one too, room for the Archives of a few MiB and the
// Syncs after the cut (8192 blocks of a disc's start are not counted).
constexpr std::uint64_t kMoveFloor = 0x6000;
// The requests (an Archive, with packed writing and a Sync) sent for the
// move to come, at most: files of 2.5 MiB on average take a disc to the
// threshold from its start.
constexpr int kMoveSteps = 20;
// An answer held this long is held until the test stops the service.
constexpr std::uint64_t kHeldMs = 24ull * 3600 * 1000;

std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string parent_of(const std::string& path) {
  const std::size_t p = path.rfind('/');
  return p == 0 || p == std::string::npos ? "/" : path.substr(0, p);
}

std::string leaf_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string join(const std::string& folder, const std::string& leaf) {
  return folder == "/" ? "/" + leaf : folder + "/" + leaf;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

// Paths and sizes of a tree, the contents left out.
std::map<std::string, std::uint64_t> shape(const Tree& t) {
  std::map<std::string, std::uint64_t> s;
  for (const auto& [p, c] : t.files) s[p] = c.size;
  for (const auto& d : t.dirs) s[d + "/"] = 0;
  return s;
}

std::string describe_shape(const Tree& t) {
  std::ostringstream o;
  for (const auto& [p, size] : shape(t)) o << "  " << p << " " << size << "\n";
  return o.str();
}

// What one tree has that the other has not (paths with their sizes).
std::string difference(const Tree& seen, const Tree& expected) {
  const auto a = shape(seen), b = shape(expected);
  std::ostringstream o;
  for (const auto& [p, size] : a)
    if (auto i = b.find(p); i == b.end() || i->second != size) o << "  seen only: " << p << " " << size << "\n";
  for (const auto& [p, size] : b)
    if (auto i = a.find(p); i == a.end() || i->second != size) o << "  expected only: " << p << " " << size << "\n";
  return o.str();
}

// The tree less the files at `paths`.
Tree less_paths(const Tree& t, const std::set<std::string>& paths) {
  Tree n = t;
  for (const std::string& p : paths) n.files.erase(p);
  return n;
}

const std::string kLostWords = "Archived file lost, archive it again: ";
const std::string kWaitsWords = "Archived file waits to be written by the next Sync: ";
constexpr const char* kDriveFaultCodes[] = {"-2147023779", "-2147024865"};  // 0x8007045D, 0x8007001F
// WriteProtectReason at a rollback point.
constexpr std::uint64_t kAtRollbackPoint = 0x80002F4D;

}  // namespace

std::string describe(const Pair& p) { return std::to_string(p.generation) + "/" + std::to_string(p.version); }

std::string bytes_of(const Content& c) {
  std::string out(c.size, '\0');
  std::uint64_t s = c.seed;
  for (std::size_t i = 0; i < out.size(); i += 8) {
    const std::uint64_t v = splitmix(s);
    for (std::size_t k = 0; k < 8 && i + k < out.size(); ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

std::set<std::string> Tree::children(const std::string& folder) const {
  std::set<std::string> out;
  for (const auto& [p, c] : files)
    if (parent_of(p) == folder) out.insert(leaf_of(p));
  for (const auto& d : dirs)
    if (parent_of(d) == folder) out.insert(leaf_of(d));
  return out;
}

void Tree::add_dirs(const std::string& folder) {
  for (std::string f = folder; f != "/"; f = parent_of(f)) dirs.insert(f);
}

Tree with_file(const Tree& t, const std::string& path, const Content& c) {
  Tree n = t;
  n.files[path] = c;
  n.add_dirs(parent_of(path));
  return n;
}

// ---------------------------------------------------------------- the run

std::uint64_t Life::seed_from_environment(std::uint64_t fallback) {
  const char* v = std::getenv("KEL_LIFE_SEED");
  if (!v || !*v) return fallback;
  if (std::string(v) != "random") return std::strtoull(v, nullptr, 0);
  return std::random_device{}() * 0x100000001ull ^
         static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

void Life::start_life(const LifeMedium& medium, std::uint64_t seed, std::optional<bool> packed, bool cut_format) {
  medium_ = medium;
  seed_ = seed;
  rng_.seed(seed);
  make_sim(medium.type, medium.product, medium.slots, medium.disc_blocks);
  if (medium.map_entries) {
    for (int s = 0; s < sim_->cartridge().slots(); ++s) sim_->cartridge().disc(s).pow.map_entries = medium.map_entries;
    ASSERT_EQ(0u, sim_->drive().flush());
  }
  local_ = sim_->directory() + "/life-file";
  // KEL_LIFE_PACKED=0 or 1 sets packed writing; the seed's roll is taken
  // all the same, so the rest of the life follows the seed.
  packed_ = chance(50);
  if (const char* p = std::getenv("KEL_LIFE_PACKED"); p && *p) packed_ = *p == '1';
  if (packed) packed_ = *packed;
  dwords_ = {{"Packed Write Mode", packed_ ? 1u : 0u}};
  started_ = std::chrono::steady_clock::now();
  note(std::string("start, packed ") + (packed_ ? "on" : "off"));
  if (cut_format) {
    start_with_a_cut_format();
    return;
  }
  if (store_file_objects_) dwords_.push_back({"Objects Per MetaData File", store_file_objects_});
  restart(false);
  if (!store_file_objects_) return;
  note("format with " + std::to_string(store_file_objects_) + " objects per metadata file");
  const EngineElement v = ask_one("Format", "KelVolume", {{"VolumeID", "LIFE"}, {"Replica", "1"}});
  if (v.name == "KelVolume") check_free(v);
}

void Life::start_with_a_cut_format() {
  // Any of the first commands, a WRITE(10) or a SYNCHRONIZE CACHE of the
  // format, the reservation of its track 2 (write-once), the end of the
  // flush after it (write-once).
  const struct {
    std::optional<std::uint8_t> opcode;
    std::uint64_t among;
  } kinds[] = {{std::nullopt, 100}, {0x2A, 150}, {0x35, 40}, {0x53, 1}, {0x1B, 1}};
  const auto& kind = kinds[pick(std::size(kinds))];
  kelsim::FaultRule hold = kelsim::delay_answer(24ull * 3600 * 1000, kind.opcode);
  hold.skip = static_cast<int>(pick(kind.among));
  hold.sequence = sequence_ + 1;
  start();
  TranscriptEntry held;
  const auto answers = ask_with_service_stopped_at(hold, "Check", {}, &held);
  ASSERT_FALSE(answers.empty()) << engine_->describe();
  ++counts_[held.cdb.empty() ? "FormatCut unfired" : "FormatCut"];
  if (held.cdb.empty()) {
    EXPECT_EQ(answers.back().name, "KelVolume") << answers.back().raw << "\n" << engine_->describe();
    return;
  }
  note("the first Check's format: the service stopped at " + held.line());
  EXPECT_EQ(answers.back().attribute("HRESULT"), kDriveFault)
      << "a Check whose format met the stop answered " << answers.back().raw << "\n" << engine_->describe();
  ASSERT_NO_FATAL_FAILURE(restart_service());
  const EngineElement v = ask_one("Check", "KelVolume");
  if (v.name == "KelVolume") check_free(v);
  EXPECT_EQ(number(v, "WriteProtectReason"), 0u) << "the format finished after the stop protects the volume";
  // Finishing its own format is no fault to tell.
  expect_errors_listed(last_sequence());
}

void Life::run_life(std::chrono::seconds budget, std::uint64_t actions) {
  const auto seconds = std::chrono::seconds(env_number("KEL_LIFE_SECONDS", static_cast<std::uint64_t>(budget.count())));
  const std::uint64_t max_actions = env_number("KEL_LIFE_ACTIONS", actions);
  const auto end = started_ + seconds;
  while (max_actions ? done_ < max_actions : std::chrono::steady_clock::now() < end) {
    std::vector<const LifeAction*> ready;
    int total = 0;
    for (const auto& a : actions_)
      if (!a.ready || a.ready(*this)) {
        ready.push_back(&a);
        total += a.weight;
      }
    if (ready.empty()) break;
    int roll = static_cast<int>(pick(static_cast<std::uint64_t>(total)));
    const LifeAction* chosen = ready.back();
    for (const LifeAction* a : ready)
      if ((roll -= a->weight) < 0) {
        chosen = a;
        break;
      }
    note(chosen->name);
    if (moves_told_places(chosen->name)) forget_told_places();
    chosen->run(*this);
    ++done_;
    ++counts_[chosen->name];
    if (HasFailure()) break;
  }
  if (!HasFailure() && engine_ && std::getenv("KEL_LIFE_END_KILL")) kill_during(0, nullptr, {});
  end_life();
}

void Life::end_life() {
  if (!HasFailure() && engine_) remount(true, packed_);
  // At the end every file of the tree restores, not a sample.
  if (!HasFailure() && engine_)
    for (const auto& [path, content] : current().files) expect_file(path, content);
  report();
}

// A write the drive fails (on a write-once disc, or a sync the drive
// reports lost) is written again further on, as is one a power cut of the
// drive took: the files answered before such an action may lie elsewhere
// than told, and are not checked. A stopped service fails no write the
// drive took, so the places told before it hold. (The places a killed
// engine told are never checked: only the engine that told a place is
// asked where the file lies.)
bool Life::moves_told_places(const std::string& action) {
  static const std::set<std::string> kMoving = {"DriveFault", "ArchiveWritesFail", "SyncCutThenKill", "LivePowerCut",
                                                "ServiceAnsweredWrites"};
  return kMoving.count(action) != 0;
}

void Life::forget_told_places() {
  told_.clear();
  synced_told_.clear();
}

// A file the engine said it wrote elsewhere than its KelArchive told (a
// write the drive failed during the action, written again further on) is
// not held to the place it was told.
void Life::forget_places_said_moved(std::size_t first) {
  static const std::string kMoved = "Archived file written at another place than its KelArchive told: ";
  const auto all = engine_->elements();
  for (std::size_t i = first; i < all.size(); ++i) {
    if (all[i].name != "Error" || all[i].text.rfind(kMoved, 0) != 0) continue;
    const std::string path = all[i].text.substr(kMoved.size());
    note("the engine said " + path + " lies elsewhere than told");
    told_.erase(path);
    synced_told_.erase(path);
  }
}

std::uint64_t Life::free_bytes() { return number(ask_one("GetVolumeInfo", "KelVolume"), "FreeBlocks") * 2048; }

void Life::mark_full() {
  if (!full_at_) full_at_ = done_;
  full_ = true;
}

void Life::note(const std::string& what) {
  log_.push_back("#" + std::to_string(done_) + " " + what);
  if (log_.size() > kLogLines) log_.pop_front();
}

void Life::report() {
  std::ostringstream o;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  o << "life of medium " << std::hex << int(medium_.type) << std::dec << ": seed " << seed_ << ", " << done_
    << " actions in " << secs.count() << " s";
  for (const auto& [name, n] : counts_) o << ", " << name << " " << n;
  if (full_at_) o << "; the cartridge full from action " << *full_at_;
  if (HasFailure()) {
    o << "\nreplay: KEL_LIFE_SEED=" << seed_ << " KEL_LIFE_ACTIONS=" << done_ << "\nlast actions:\n";
    for (const auto& l : log_) o << "  " << l << "\n";
    if (keep_copy("at-failure")) o << "cartridge and cache kept in " << std::getenv("KEL_LIFE_KEEP") << "\n";
    ADD_FAILURE() << o.str();
  } else {
    std::printf("%s\n", o.str().c_str());
  }
}

// With KEL_LIFE_KEEP: the cartridge and the cache directory as they are now,
// in a folder of that name.
bool Life::keep_copy(const std::string& name) {
  const char* keep = std::getenv("KEL_LIFE_KEEP");
  if (!keep || !*keep) return false;
  engine_.reset();
  sim_->drive().flush();
  const std::string to = std::string(keep) + "/" + name;
  std::filesystem::remove_all(to);
  kelsim::copy_directory_sparse(sim_->cartridge_directory(), to + "/cartridge");
  kelsim::copy_directory_sparse(cache_, to + "/cache");
  return true;
}

void Life::TearDown() {
  engine_.reset();
  Scenario::TearDown();
}

// ---------------------------------------------------------------- choices

std::string Life::random_file() {
  const Tree& t = current();
  if (t.files.empty()) return "";
  auto it = t.files.begin();
  std::advance(it, static_cast<long>(pick(t.files.size())));
  return it->first;
}

std::string Life::random_folder() {
  const Tree& t = current();
  const std::uint64_t n = pick(t.dirs.size() + 1);
  if (n == t.dirs.size()) return "/";
  auto it = t.dirs.begin();
  std::advance(it, static_cast<long>(n));
  return *it;
}

std::string Life::new_path(bool new_folder_allowed) {
  static const char* const kNames[] = {"a", "b", "data", "Caf\xC3\xA9", "x y", "\xE6\xBC\xA2\xE5\xAD\x97", "z"};
  std::string folder = random_folder();
  if (new_folder_allowed && chance(15)) folder = join(folder, kNames[pick(std::size(kNames))]);
  const Tree& t = current();
  for (;;) {
    const std::string path = join(folder, "f" + std::to_string(next_name_++));
    if (!t.files.count(path) && !t.dirs.count(path)) return path;
  }
}

Content Life::new_content() {
  static const std::uint64_t kCuts[][2] = {{0, 1}, {1, 4097}, {4097, 262145}, {262145, 4u << 20}, {4u << 20, 6u << 20}};
  static const int kWeights[] = {4, 40, 33, 20, 3};
  int roll = static_cast<int>(pick(100));
  std::size_t k = 0;
  while (roll >= kWeights[k]) roll -= kWeights[k++];
  const std::uint64_t size = kCuts[k][0] + pick(kCuts[k][1] - kCuts[k][0]);
  return Content{next_seed_++, size, new_pair()};
}

// The generation moves once in four versions, as a host's may.
Pair Life::new_pair() {
  ++next_pair_;
  return Pair{1 + next_pair_ / 4, next_pair_};
}

Pair Life::pair_of(const std::string& path) const {
  const auto f = current().files.find(path);
  return f == current().files.end() ? Pair{} : f->second.pair;
}

// ---------------------------------------------------------------- requests

kelsim::ExchangeResult Life::archive_exchange(const std::string& path, const Content& c) {
  std::ofstream(local_, std::ios::binary | std::ios::trunc) << bytes_of(c);
  return archive_from(local_, path, c.pair);
}

kelsim::ArchiveRequest Life::archive_request(const std::string& path, const Pair& pair) {
  named_since_sync_.insert(path);
  pair_seq_ = sequence_ + 1;
  kelsim::ArchiveRequest r;
  r.name = path;
  r.generation = pair.generation;
  r.version = pair.version;
  return r;
}

kelsim::ExchangeResult Life::archive_from(const std::string& local, const std::string& path, const Pair& pair) {
  const kelsim::ArchiveRequest r = archive_request(path, pair);
  return engine_->archive(++sequence_, local, r);
}

kelsim::ExchangeResult Life::send_archive(const std::string& path, const Content& c) {
  return archive_exchange(path, c);
}

std::vector<EngineElement> Life::send_request(const std::string& opcode, const Attributes& attributes) {
  name_paths(opcode, attributes);
  return engine_->request(kelsim::request_line(++sequence_, opcode, attributes), ends_request);
}

std::vector<EngineElement> Life::send_sync() { return send_request("Sync", kSyncTime); }

void Life::name_paths(const std::string& opcode, const Attributes& attributes) {
  if (opcode == "Rename") pair_seq_ = sequence_ + 1;
  if (opcode != "Rename" && opcode != "Delete" && opcode != "RenameDirectory") return;
  for (const auto& [key, value] : attributes) {
    if (key != "Name" && key != "NewName") continue;
    const std::string path = kelsim::unescape_name(value);
    named_since_sync_.insert(path);
    for (const auto& [p, c] : current().files)
      if (p.rfind(path + "/", 0) == 0) named_since_sync_.insert(p);
  }
}

std::set<std::string> Life::maybe_waiting() const {
  std::set<std::string> out;
  for (const auto& [path, c] : current().files)
    if (!base_.files.count(path) &&
        std::find(packed_since_settled_.begin(), packed_since_settled_.end(), c.seed) != packed_since_settled_.end())
      out.insert(path);
  return out;
}

// ---------------------------------------------------------------- transient drive faults

std::set<std::string> Life::reported_lost(std::size_t first_element) const {
  static const std::string kLost = "Archived file lost, archive it again: ";
  const auto all = engine_->elements();
  std::set<std::string> named;
  for (std::size_t i = first_element; i < all.size(); ++i) {
    if (all[i].name != "Error" || all[i].text.rfind(kLost, 0) != 0) continue;
    EXPECT_TRUE(named.insert(all[i].text.substr(kLost.size())).second) << all[i].text << ": named lost twice";
  }
  return named;
}

// Syncs with a good drive until one saves (a failed end's loss is answered
// once). False when the volume takes none: the engine was replaced.
bool Life::settle_after_fault(std::set<std::string>* lost, std::size_t first_element,
                              const std::set<std::string>& waiting, int* syncs) {
  for (int i = 0; i < 3; ++i) {
    const auto answers = send_sync();
    if (syncs) *syncs = i + 1;
    note("the Sync after the fault answered " + (answers.empty() ? std::string("nothing") : answers.back().raw));
    if (!answers.empty() && answers.back().name == "KelSync") {
      told_places_synced();
      *lost = reported_lost(first_element);
      return true;
    }
  }
  // The failure protects the volume for the rest of the mount: a new engine
  // shows a tree the medium holds, the newest one less files still waiting.
  // A waiting file whose data no Sync can write any more was named lost.
  note("the volume takes no Sync after the fault: a new engine");
  const std::set<std::string> named = reported_lost(first_element);
  const Tree model = current();
  std::vector<Tree> since_settled{base_};
  since_settled.insert(since_settled.end(), history_.begin(), history_.end());
  kill_during(0, nullptr, {}, std::nullopt, !descriptor_copies_share_a_cluster());
  const Tree seen = listed_tree();
  // A file the new engine shows where a tree since the settled one held it
  // (a Rename the failed Sync did not keep) is not gone.
  auto shown_earlier = [&](const Content& c) {
    for (const Tree& t : since_settled)
      for (const auto& [p, held] : t.files)
        if (held.same_bytes(c) && seen.files.count(p) && seen.files.at(p).size == c.size) return true;
    return false;
  };
  // A file whose session ended before the fault was written; only its
  // name may be unsaved, as any change no Sync saved.
  for (const std::string& path : waiting) {
    if (model.files.count(path) && !seen.files.count(path) && !shown_earlier(model.files.at(path)) &&
        session_may_hold(model.files.at(path))) {
      EXPECT_TRUE(named.count(path)) << path << " answered archived, then gone with the volume turned read-only, "
                                     << "though no \"Error\" named it lost";
    }
  }
  return false;
}

void Life::check_after_fault(const Tree& before, const std::set<std::string>& waiting,
                             const std::set<std::string>& lost) {
  const Tree seen = listed_tree();
  expect_newest_pairs(seen, current(), "the listing after the fault");
  Tree t = current();
  for (auto f = t.files.begin(); f != t.files.end();) {
    const auto s = seen.files.find(f->first);
    if (s != seen.files.end() && s->second.size == f->second.size) {
      ++f;
      continue;
    }
    EXPECT_TRUE(waiting.count(f->first)) << f->first << " changed, though no session held it";
    EXPECT_TRUE(lost.count(f->first)) << f->first << " gone, though no \"Error\" named it lost";
    f = t.files.erase(f);
  }
  // A file named lost may still be shown (a volume held part-way cannot
  // write its pair): with its bytes.
  for (const auto& [path, c] : seen.files) EXPECT_TRUE(t.files.count(path)) << "the fault left " << path << " behind";
  // A failed Archive or move takes back the folders it made for its target.
  EXPECT_EQ(t.dirs, seen.dirs) << "folders after the fault";
  for (const auto& [path, c] : t.files)
    if (waiting.count(path) || !before.files.count(path) || !before.files.at(path).same_bytes(c) || chance(5) ||
        lost.count(path))
      expect_file(path, c);
  changed(std::move(t));
  synced();
}

bool Life::send_under_fault(const kelsim::FaultRule& rule, const FaultedRequest& request, int* fired,
                            bool after_first_sync) {
  int id = -1;
  if (after_first_sync) add_fault_at_next_sync(rule);
  else id = sim_->drive().add_fault(rule);
  const auto answers = request.send();
  if (after_first_sync) id = stop_waiting_for_sync();
  *fired = id < 0 ? 0 : sim_->drive().fault_fired(id);
  if (id >= 0) sim_->drive().remove_fault(id);
  const bool ok = !answers.empty() && answers.back().name == request.success;
  note(std::string("the fault fired ") + std::to_string(*fired) + " times; the request " +
       (ok ? "succeeded" : "answered " + (answers.empty() ? std::string("nothing") : answers.back().raw)));
  return ok;
}

// On E1h both copies of the descriptor sequences share one cluster, which
// a failed sync after their rewrite loses whole: after a kill the next
// mount rebuilds them, and the slots are checked at the next stop.
bool Life::descriptor_copies_share_a_cluster() {
  return sim_->cartridge().write_once() && sim_->cartridge().medium_type() != 0xF2;
}

int Life::protection_told(std::size_t first_element, std::uint64_t reason) const {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08llX", static_cast<unsigned long long>(reason));
  const std::string told =
      std::string("The volume is write-protected after a drive fault until this engine ends (WriteProtectReason ") +
      code + ": ";
  const auto all = engine_->elements();
  int n = 0;
  for (std::size_t i = first_element; i < all.size(); ++i) n += all[i].name == "Error" && all[i].text.rfind(told, 0) == 0;
  return n;
}

void Life::expect_protection_told(std::size_t first_element, const std::string& kind) {
  const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
  const std::uint64_t reason = number(v, "WriteProtectReason");
  if (!held_by_drive_fault(reason)) return;
  note("the volume is write-protected after the fault; its answer said so");
  held_since_ = {&sim_->service(), sim_->service().transcript().size()};
  ++counts_[kind + " protected"];
  EXPECT_EQ(protection_told(first_element, reason), 1) << "the failed request did not say the protection stays";
  const std::size_t later = engine_->element_count();
  const std::string folder = new_path(false) + "d";
  const auto answers = send_request("CreateDirectory", {{"Name", kelsim::escape_name(folder)}, {"KernelInterface", "0"},
                                                        {"BlockNumber", "0"}});
  EXPECT_TRUE(!answers.empty() && answers.back().name == "HRESULT") << "a change of a protected volume";
  EXPECT_EQ(protection_told(later, reason), 1) << "a later change did not say the protection stays";
}

void Life::refused_for_own_folder(const std::string& what, const std::function<std::string(std::uint64_t)>& line) {
  note(what);
  settle();
  const std::uint64_t seq = ++sequence_;
  const auto answers = engine_->request(line(seq), ends_request);
  const std::string denied =
      "<HRESULT SequenceNumber=\"" + std::to_string(seq) + "\" HRESULT=\"" + kAccessDenied + "\"></HRESULT>";
  ASSERT_EQ(answers.size(), 1u) << what << "\n" << engine_->describe();
  EXPECT_EQ(answers[0].raw, denied) << what;
  ++counts_["OwnFolder refused"];
  expect_listing("/");
}

void Life::rollback_to_a_point_not_listed() {
  const bool compare = !session_may_be_open();
  const VolumeCost before = volume_cost();
  const std::uint64_t reason = number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason");
  const std::vector<std::array<std::uint32_t, 3>> listed = rollback_points();
  ASSERT_GE(listed.size(), 2u) << "no rollback point listed";
  const auto newest = listed[listed.size() - 2];
  const std::array<std::uint32_t, 3> candidates[] = {
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {newest[0], medium_.disc_blocks + 1, newest[2]},
      {newest[0], newest[1] + 1, newest[2]},
      {(newest[0] + 1) % medium_.slots, newest[1], newest[2]},
      {newest[0] + 256, newest[1], newest[2]},
      {0, 999999, 0},
      {newest[0], 0, newest[2]},
      {newest[0] + 7, 0, 0},
  };
  const auto point = candidates[pick(std::size(candidates))];
  if (std::find(listed.begin(), listed.end(), point) != listed.end()) {
    note("the point drawn is listed: nothing to refuse");
    return;
  }
  const std::string where = "slot " + std::to_string(point[0]) + ", MetaDataFE_LSN " + std::to_string(point[1]) +
                            ", FsdLsn " + std::to_string(point[2]);
  note("rollback mount to " + where + (compare ? "" : ", a session maybe open"));
  const std::size_t first = engine_->element_count();
  const auto answers = ask("RollbackMount", rollback_attributes(point));
  ASSERT_EQ(answers.size(), 1u) << engine_->describe();
  EXPECT_EQ(answers[0].attribute("HRESULT"), kInvalidParameter) << answers[0].raw;
  // The count of points is the one this life listed unless a session's
  // idle end wrote meanwhile.
  const std::string said = "RollbackMount to " + where +
                           " refused: the point is not listed among the rollback points of the medium "
                           "(GetRollbackInfo lists " + (compare ? std::to_string(listed.size() - 1) : std::string());
  int told = 0;
  const auto all = engine_->elements();
  for (std::size_t i = first; i < all.size(); ++i)
    told += all[i].name == "Error" && all[i].attribute("SequenceNumber") == std::to_string(sequence_) &&
            all[i].text.rfind(said, 0) == 0;
  EXPECT_EQ(told, 1) << "the refusal did not say the point is not listed\n" << engine_->describe();
  ++counts_[std::string("HostileRollback refused") + (compare ? "" : " in a session")];
  EXPECT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"), reason);
  if (compare) {
    const VolumeCost after = volume_cost();
    EXPECT_EQ(after.next_writable, before.next_writable) << "the refused RollbackMount wrote to the disc";
    EXPECT_EQ(after.rollback_points, before.rollback_points) << "the refused RollbackMount spent a rollback point";
  }
  expect_listing("/");
  expect_listing(random_folder());
}

void Life::through_drive_fault(const kelsim::FaultRule& rule, const FaultedRequest& request,
                               bool after_first_sync, bool told) {
  const Tree before = current();
  std::set<std::string> waiting = maybe_waiting();
  const Record record_before = record();
  const std::size_t first = engine_->element_count();
  int fired = 0;
  const bool ok = send_under_fault(rule, request, &fired, after_first_sync);
  // A Sync that fails names every file answered since the last KelSync.
  if (!ok && request.success == "KelSync") expect_record_named(sequence_, record_before, false);
  const bool service_answered = rule.kind == kelsim::FaultRule::Kind::TransportStatus;
  const std::string kind = service_answered                                  ? "ServiceAnsweredWrites"
                           : told                                            ? "ArchiveWritesFail"
                           : rule.kind == kelsim::FaultRule::Kind::PowerCut ? "LivePowerCut"
                                                                             : "DriveFault";
  // A protection the fault set is said by the request that met it, whatever
  // it answered (a Sync whose memory write failed after its flush answers
  // KelSync).
  if (told || ok) expect_protection_told(first, kind);
  if (service_answered) expect_service_answer_said_once(first, rule, fired);
  ++counts_[kind + (fired ? " fired" : " unfired")];
  go_on_after_fault(before, first, ok, request, &waiting);
}

kelsim::ExchangeResult Life::send_archive_stopping_service(const std::string& path, const Content& c,
                                                           std::uint64_t stop_at) {
  std::ofstream(local_, std::ios::binary | std::ios::trunc) << bytes_of(c);
  kelsim::ArchiveRequest r = archive_request(path, c.pair);
  r.progress = [this, stop_at](std::uint64_t moved) {
    if (moved >= stop_at && sim_->service().running()) sim_->service().stop();
  };
  return engine_->archive(++sequence_, local_, r);
}

void Life::through_stopped_service(const FaultedRequest& request, bool stopped_by_request) {
  OutageStart s = outage_start(number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"));
  if (!stopped_by_request) sim_->service().stop();
  const auto answers = request.send();
  if (stopped_by_request && refused_for_room(answers, "ArchiveServiceStopped")) return;
  judge_outage(std::move(s), answers, request, stopped_by_request ? "ArchiveServiceStopped" : "SyncServiceStopped",
               true);
}

// An Archive refused for room on the last disc needs no drive command: it
// meets no outage, and the refusal is its answer.
bool Life::refused_for_room(const std::vector<EngineElement>& answers, const std::string& kind) {
  if (answers.empty() || answers.back().attribute("HRESULT") != kDiscFull) return false;
  note("the request was refused for room: " + answers.back().raw);
  if (!sim_->service().running()) restart_service();
  EXPECT_TRUE(every_disc_spent()) << "an Archive answered disc full while a disc has room";
  mark_full();
  ++counts_[kind + " refused for room"];
  return true;
}

Life::OutageStart Life::outage_start(std::uint64_t reason) {
  return {current(), maybe_waiting(), reason, engine_->element_count(), record()};
}

void Life::judge_outage(OutageStart s, const std::vector<EngineElement>& answers, const FaultedRequest& request,
                        const std::string& kind, bool restart) {
  const bool ok = !answers.empty() && answers.back().name == request.success;
  // A Sync an outage failed names every file answered since the last
  // KelSync waiting.
  if (!ok && request.success == "KelSync") expect_record_named(sequence_, s.record, false);
  note(std::string("with the outage the request ") +
       (ok ? "succeeded" : "answered " + (answers.empty() ? std::string("nothing") : answers.back().raw)) +
       (restart ? "; the service starts again" : ""));
  if (restart) {
    ASSERT_NO_FATAL_FAILURE(restart_service());
  }
  // A drive that is gone is no want of room.
  const auto all = engine_->elements();
  for (std::size_t i = s.first; i < all.size(); ++i)
    EXPECT_FALSE(all[i].name == "Error" && all[i].text.find("for want of room") != std::string::npos) << all[i].text;
  if (!ok) {
    EXPECT_EQ(answers.empty() ? "" : answers.back().attribute("HRESULT"), kDriveFault) << "an outage answered otherwise";
  }
  // A request that got over the outage says neither it nor a failed end.
  for (std::size_t i = s.first; ok && i < all.size(); ++i) {
    if (all[i].name != "Error" || all[i].attribute("SequenceNumber") != std::to_string(sequence_)) continue;
    EXPECT_NE(all[i].text.rfind("SCSI transfer", 0), 0u) << "a request that succeeded said the outage";
    EXPECT_EQ(all[i].text.find("The end of the packed session failed"), std::string::npos)
        << "a request that succeeded said a failed end";
  }
  EXPECT_TRUE(reason_kept(s.reason)) << "an outage write-protected the volume\n" << engine_->describe();
  EXPECT_EQ(protection_told(s.first, s.reason), 0) << "an outage said the volume is write-protected";
  ++counts_[kind + (ok ? " answered" : " failed")];
  go_on_after_fault(s.before, s.first, ok, request, &s.waiting, s.reason);
}

void Life::unmount_with_service_stopped() {
  unmount_through_outage("with the host service stopped", [this](bool* met) {
    *met = true;
    sim_->service().stop();
    settle();
    return engine_->request(kelsim::request_line(++sequence_, "UnmountVolume"),
                            [](const EngineElement& e) { return e.name == "Shutdown"; });
  });
}

int Life::engine_commands(std::uint64_t seq, std::optional<std::uint8_t> opcode) {
  int n = 0;
  for (const TranscriptEntry& e : commands_of(sim_->service().transcript(), seq))
    n += (!opcode || e.opcode() == *opcode) && e.key == static_cast<std::uint64_t>(engine_->pid());
  return n;
}

kelsim::FaultRule Life::at_next_request_command(kelsim::FaultRule rule, int index) {
  rule.times = 1;
  rule.skip = index;
  rule.sequence = sequence_ + 1;
  rule.sender = static_cast<std::uint64_t>(engine_->pid());
  return rule;
}

void Life::unmount_cut_at_attribute_write(int index) {
  unmount_through_outage("with the answer of its WRITE ATTRIBUTE " + std::to_string(index) +
                             " held as the host service stops",
                         [this, index](bool* met) {
                           const int rule = sim_->drive().add_fault(
                               at_next_request_command(kelsim::delay_answer(24ull * 3600 * 1000, 0x8D), index));
                           std::vector<EngineElement> answers;
                           *met = stop_service_at_hold([&] {
                             answers = engine_->request(kelsim::request_line(++sequence_, "UnmountVolume"),
                                                        [](const EngineElement& e) { return e.name == "Shutdown"; });
                           });
                           sim_->drive().remove_fault(rule);
                           return answers;
                         });
}

void Life::unmount_cut_at_command(int index) {
  unmount_through_outage("with the answer of its command " + std::to_string(index) + " held as the host service stops",
                         [this, index](bool* met) {
                           const int rule = sim_->drive().add_fault(
                               at_next_request_command(kelsim::delay_answer(24ull * 3600 * 1000), index));
                           std::vector<EngineElement> answers;
                           *met = stop_service_at_hold([&] {
                             answers = engine_->request(kelsim::request_line(++sequence_, "UnmountVolume"),
                                                        [](const EngineElement& e) { return e.name == "Shutdown"; });
                           });
                           sim_->drive().remove_fault(rule);
                           return answers;
                         });
}

void Life::unmount_through_outage(const std::string& how,
                                  const std::function<std::vector<EngineElement>(bool* met)>& send) {
  std::vector<Tree> candidates{base_};
  candidates.insert(candidates.end(), history_.begin(), history_.end());
  candidates = with_packed_files_left_out(candidates);
  const bool unsaved = std::any_of(history_.begin(), history_.end(), [&](const Tree& t) { return !(t == base_); });
  note_volume_track();
  note("unmount " + how + ", " + (unsaved ? "changes unsaved" : "nothing changed"));
  const std::set<std::string> packed_waiting = maybe_waiting();
  const Tree model = current();
  const Record before = record();
  bool met = false;
  const auto answers = send(&met);
  // Each file named once (read_names).
  read_names();
  expect_nothing_written_while_held();
  ASSERT_GE(answers.size(), 2u) << engine_->describe();
  EXPECT_EQ(answers.back().name, "Shutdown");
  const EngineElement& answer = answers[answers.size() - 2];
  if (met && unsaved) {
    EXPECT_EQ(answer.attribute("HRESULT"), kDriveFault) << "an unmount that met the outage answered " << answer.raw;
  }
  // An unmount whose save the outage cut names every file answered since
  // the last KelSync that no answer named lost.
  if (met && answer.attribute("HRESULT") == kDriveFault) expect_record_named(sequence_, before, true);
  // On a cartridge whose every disc is spent the save may find no room: the
  // unmount says so, and the volume is one of the states since the last
  // Sync.
  const bool short_of_room = !met && answer.attribute("HRESULT") == kDiscFull && every_disc_spent();
  if (short_of_room) {
    const auto all = engine_->elements();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const EngineElement& e) {
      return e.name == "Error" && e.text.rfind("Sync not done for want of room", 0) == 0;
    })) << engine_->describe();
    mark_full();
  } else if (!met) {
    EXPECT_EQ(answer.name, "KelSuccess") << "an unmount that met no outage answered " << answer.raw;
    candidates = {current()};
  }
  ++counts_[std::string("UnmountOutage ") + (met ? "met" : "not met")];
  if (!met) note("the unmount sent " + std::to_string(engine_commands(sequence_, 0x8D)) + " WRITE ATTRIBUTEs");
  note("the unmount answered " + answer.raw + (met ? "; the service starts again" : ""));
  EXPECT_EQ(engine_->wait_exit(), 0) << engine_->describe();
  engine_.reset();
  unmounted_ = true;
  const std::set<std::string> named = named_paths();  // check_mounted forgets them
  if (!sim_->service().running()) {
    ASSERT_NO_FATAL_FAILURE(restart_service());
  }
  check_slot_images();
  const bool empty = chance(50);
  note(std::string("after the unmount, cache ") + (empty ? "emptied" : "kept"));
  restart(empty);
  check_mounted(candidates);
  expect_left_out_files_named(packed_waiting, model, named, "after the unmount " + how);
}

void Life::expect_left_out_files_named(const std::set<std::string>& packed, const Tree& model,
                                       const std::set<std::string>& named, const std::string& when) {
  const Tree seen = listed_tree();
  for (const std::string& path : packed) {
    const auto s = seen.files.find(path);
    if (s != seen.files.end() && s->second.size == model.files.at(path).size) continue;
    EXPECT_TRUE(named.count(path)) << path << " answered archived, gone " << when << ", though no \"Error\" named it";
  }
}

void Life::through_cut_command(std::optional<std::uint8_t> opcode, int index, bool stop, const FaultedRequest& request,
                               const std::string& kind) {
  OutageStart s = outage_start(number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"));
  const kelsim::FaultRule cut = stop ? kelsim::delay_answer(kHeldMs, opcode) : kelsim::drop_connection(opcode);
  const int rule = sim_->drive().add_fault(at_next_request_command(cut, index));
  std::vector<EngineElement> answers;
  send_stopping_at_hold([&] { answers = request.send(); }, stop);
  const int fired = sim_->drive().fault_fired(rule);
  sim_->drive().remove_fault(rule);
  note(std::string(stop ? "the held answer " : "the dropped connection ") + (fired ? "came" : "never came") +
       ", the request sent " + std::to_string(engine_commands(sequence_, opcode)) + (opcode ? " of its kind" : ""));
  if (!fired && refused_for_room(answers, kind)) return;
  judge_outage(std::move(s), answers, request, kind + (fired ? "" : " unfired"), !sim_->service().running());
}

void Life::expect_service_answer_said_once(std::size_t first, const kelsim::FaultRule& rule, int fired) {
  char said[80];
  std::snprintf(said, sizeof said, "SCSI transfer: the host service answered opcode %02X with error 2",
                rule.opcode ? unsigned{*rule.opcode} : 0u);
  const auto all = engine_->elements();
  int errors = 0;
  for (std::size_t i = first; i < all.size(); ++i) {
    const EngineElement& e = all[i];
    if (e.name != "Error" && e.name != "Trace") continue;
    EXPECT_EQ(e.text.find("no host service"), std::string::npos) << "the service answered, yet: " << e.text;
    EXPECT_NE(e.text.rfind("SCSI transfer failed", 0), 0u) << "the service answered, yet: " << e.text;
    if (e.name != "Error" || e.text.rfind("SCSI transfer", 0) != 0) continue;
    EXPECT_EQ(e.text, said);
    ++errors;
  }
  EXPECT_EQ(errors, fired ? 1 : 0) << "the service's answer said " << errors << " times\n" << engine_->describe();
}

void Life::send_stopping_at_hold(const std::function<void()>& send, bool stop) {
  if (!stop) return send();
  TranscriptEntry held;
  if (stop_service_at_hold(send, &held)) note("the service stops at " + held.line());
}

// ---------------------------------------------------------------- outages at a move or a mount

bool Life::may_move_on() const { return shown_track_ + 1 < medium_.slots; }

void Life::cut_the_move(const MoveCut& cut) {
  const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
  if (v.name != "KelVolume") return;
  check_free(v);
  if (!may_move_on() || shown_next_writable_ >= medium_.disc_blocks) {
    note("the volume writes on the cartridge's last disc: no move to cut");
    ++counts_["MoveCut on the last disc"];
    return;
  }
  const auto track = static_cast<int>(shown_track_);
  remount(chance(50), packed_, std::nullopt, std::nullopt,
          static_cast<std::uint32_t>(std::max(shown_next_writable_, kMoveFloor)));
  if (HasFailure()) return;
  const std::uint64_t reason = number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason");
  const auto opcode = cut.at_load       ? std::optional<std::uint8_t>(0xA6)
                     : cut.at_end_area ? std::optional<std::uint8_t>(0x53)
                                       : std::nullopt;
  kelsim::FaultRule rule = cut.stop ? kelsim::delay_answer(kHeldMs, opcode) : kelsim::drop_connection(opcode);
  rule.times = 1;
  rule.slot = cut.at_load ? -1 : track + 1;
  rule.skip = cut.at_load || cut.at_end_area ? 0 : cut.skip;
  note(std::string(cut.stop ? "the service stops at " : "the connection drops at ") +
       (cut.at_load       ? "the LOAD of slot " + std::to_string(track + 1)
        : cut.at_end_area ? "the RESERVE TRACK of the end area of slot " + std::to_string(track + 1)
                          : "command " + std::to_string(cut.skip) + " on slot " + std::to_string(track + 1)));
  const std::size_t mark = sim_->service().transcript().size();
  for (int n = 0; n < kMoveSteps && !HasFailure() && shown_track_ == static_cast<std::uint64_t>(track); ++n) {
    if (cut_step(rule, cut.stop, reason, false, "MoveCut")) return;
    if (packed_ && cut_step(rule, cut.stop, reason, true, "MoveCut")) return;
    if (const EngineElement w = ask_one("GetVolumeInfo", "KelVolume"); w.name == "KelVolume") check_free(w);
  }
  const bool moved = shown_track_ != static_cast<std::uint64_t>(track);
  note(std::string(moved ? "the move came" : "no move came") + " before the cut, " +
       std::to_string(commands_on_slot(mark, track, track + 1)) + " commands on slot " + std::to_string(track + 1));
  ++counts_[std::string("MoveCut unfired") + (moved ? "" : ", no move")];
  if (!HasFailure()) remount(chance(50), packed_);
}

bool Life::cut_step(const kelsim::FaultRule& rule, bool stop, std::uint64_t reason, bool sync,
                    const std::string& kind) {
  OutageStart s = outage_start(reason);
  const std::string path = sync ? std::string() : new_path(false);
  Content c = new_content();
  c.size = (1u << 20) + pick(3u << 20);
  note(sync ? std::string("a sync") : "archive " + path + " " + std::to_string(c.size) + (packed_ ? " packed" : ""));
  kelsim::ExchangeResult res;
  const int id = sim_->drive().add_fault(rule);
  send_stopping_at_hold(
      [&] {
        if (sync) res.answers = send_sync();
        else res = archive_exchange(path, c);
      },
      stop);
  const int fired = sim_->drive().fault_fired(id);
  sim_->drive().remove_fault(id);
  if (!fired) {
    if (sync) sync_answered(res.answers);
    else if (archive_answered(path, c, false, res)) changed(with_file(current(), path, c));
    return false;
  }
  // A command the rule held after the request ended (the writer's) meets
  // the stop now.
  if (stop && sim_->service().running()) sim_->service().stop();
  if (!sync) remember_told_place(path, res);
  judge_outage(std::move(s), res.answers,
               {nullptr, sync ? "KelSync" : "KelArchive", sync ? current() : with_file(current(), path, c)}, kind,
               stop);
  return true;
}

// `rule` (on SYNCHRONIZE CACHE) fires once, at the writer's command after
// `skip` of the writer's: of the engine's threads, any but the main one,
// whose key is the engine's process id. The step (a Sync, or an Archive of
// a new file) runs through it; `kind` names it in the counts.
void Life::cut_the_writers_sync(kelsim::FaultRule rule, int skip, bool stop, bool sync, const std::string& kind) {
  const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
  if (v.name != "KelVolume") return;
  check_free(v);
  rule.times = 1;
  rule.skip = skip;
  rule.sender = static_cast<std::uint64_t>(engine_->pid());
  rule.other_senders = true;
  if (!cut_step(rule, stop, number(v, "WriteProtectReason"), sync, kind)) ++counts_[kind + " unfired"];
}

void Life::drop_the_writers_sync(bool sync) {
  note("the connection of the writer's next SYNCHRONIZE CACHE drops");
  cut_the_writers_sync(kelsim::drop_connection(0x35), 0, false, sync, "WriterSyncDropped");
}

void Life::stop_at_the_writers_sync(int skip) {
  note("the service stops at the writer's SYNCHRONIZE CACHE after " + std::to_string(skip) + " of them");
  cut_the_writers_sync(kelsim::delay_answer(24ull * 3600 * 1000, 0x35), skip, true, true, "WriterSyncStopped");
}

void Life::cut_the_writers_write(int how, int skip, bool sync) {
  static const char* const kHow[] = {"dropped", "dropped once the drive ran it", "held as the host service stops"};
  note("the writer's WRITE(10) after " + std::to_string(skip) + " of them: " + kHow[how]);
  const kelsim::FaultRule rule = how == 0   ? kelsim::drop_connection(0x2A)
                                 : how == 1 ? kelsim::drop_connection_after_run(0x2A)
                                            : kelsim::delay_answer(24ull * 3600 * 1000, 0x2A);
  cut_the_writers_sync(rule, skip, how == 2, sync, "WriterWriteCut");
}

std::size_t Life::commands_on_slot(std::size_t mark, int from_slot, int slot) const {
  const auto t = sim_->service().transcript();
  int loaded = from_slot;
  std::size_t n = 0;
  for (std::size_t i = mark; i < t.size(); ++i) {
    if (t[i].is_notice()) continue;
    n += loaded == slot;
    if (is_slot_load(t[i])) loaded = loaded_slot_of(t[i]);
  }
  return n;
}

// An engine whose start met the drop while it asked the drive who it is
// ends, as one that finds no service at its start does: its words say the
// transfer failed, and the host starts it again.
void Life::start_again_after_an_outage_at_the_start(std::vector<EngineElement>* answers) {
  EXPECT_NE(engine_->wait_exit(), 0) << engine_->describe();
  const auto all = engine_->elements();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const EngineElement& e) {
    return e.name == "Error" && e.text.rfind("SCSI transfer failed", 0) == 0;
  })) << "an engine that ended at its start did not say that a transfer failed\n" << engine_->describe();
  note("the engine ended at its start; the host starts it again");
  ++counts_["MountDropped ended the start"];
  engine_.reset();
  start();
  *answers = ask("Check");
}

void Life::remount_with_a_cut_command(kelsim::FaultRule rule, bool at_start, bool stop, const std::string& what) {
  note_volume_track();
  unmount_engine();
  settled();
  check_slot_images();
  const bool emptied = chance(50);
  note(std::string("remount, cache ") + (emptied ? "emptied" : "kept") +
       (stop ? ", the service stopped at " : ", the connection dropped at ") + what +
       (at_start ? " of the engine's start" : " of the Check"));
  if (emptied) empty_cache();
  rule.sequence = at_start ? 0 : sequence_ + 1;
  std::vector<EngineElement> answers;
  int fired = 0;
  if (stop) {
    start();
    TranscriptEntry held;
    answers = ask_with_service_stopped_at(rule, "Check", {}, &held);
    fired = held.cdb.empty() ? 0 : 1;
    if (fired) {
      note("the service stopped at " + held.line());
      ASSERT_NO_FATAL_FAILURE(restart_service());
    }
  } else {
    const int id = sim_->drive().add_fault(rule);
    start();
    settle();
    answers = engine_->request(kelsim::request_line(++sequence_, "Check"), ends_request);
    fired = sim_->drive().fault_fired(id);
    sim_->drive().remove_fault(id);
    if (answers.empty() && at_start) {
      ASSERT_NO_FATAL_FAILURE(start_again_after_an_outage_at_the_start(&answers));
    }
  }
  ASSERT_FALSE(answers.empty()) << engine_->describe();
  note("the cut fired " + std::to_string(fired) + " times; the Check answered " + answers.back().raw);
  const std::string kind = stop ? "MountServiceStopped " : "MountDropped ";
  ++counts_[kind + (!fired ? "unfired" : answers.back().name == "KelVolume" ? "mounted" : "failed")];
  // The service stayed stopped to the Check's end: it read nothing again,
  // and the command it never had answered leaves it without the newest
  // state.
  if (stop && fired) {
    EXPECT_EQ(answers.back().name, "HRESULT") << "a Check whose command met the stop answered its volume: "
                                              << answers.back().raw << "\n" << engine_->describe();
  }
  if (answers.back().name != "KelVolume") {
    EXPECT_EQ(answers.back().attribute("HRESULT"), kDriveFault) << "a mount that met an outage answered "
                                                                << answers.back().raw << "\n" << engine_->describe();
    // The host sends its Check again once the service serves.
    answers = ask("Check");
    ASSERT_FALSE(answers.empty());
  }
  if (answers.back().name == "KelVolume") told_identity_ = identity_of(answers.back());
  const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
  if (v.name != "KelVolume") return;
  check_free(v);
  const std::uint64_t reason = number(v, "WriteProtectReason");
  check_mounted({current()});
  expect_writable_after_outage(reason);
  if (!full_) sync_now();
  if (HasFailure()) return;
  remount(chance(50), packed_);
  EXPECT_TRUE(reason_kept(reason)) << "the mount that met an outage shows another protection than a clean one";
}

void Life::go_on_after_fault(const Tree& before, std::size_t first, bool ok, const FaultedRequest& request,
                             std::set<std::string>* waiting, std::optional<std::uint64_t> outage_reason) {
  const bool outage = outage_reason.has_value();
  if (ok) {
    changed(request.succeeded);
    // A packed file answered meanwhile may wait in the session too.
    for (const auto& [path, c] : request.succeeded.files)
      if (!before.files.count(path) || !before.files.at(path).same_bytes(c)) {
        if (packed_) packed_since_settled_.push_back(c.seed);
        if (packed_) waiting->insert(path);
      }
  }
  if (!ok && packed_ && chance(50)) update_a_kept_file(first);
  if (HasFailure()) return;
  std::set<std::string> lost;
  const bool settled = settle_after_fault(&lost, first, *waiting);
  EXPECT_TRUE(settled || !outage) << "the volume took no Sync after an outage";
  if (!settled) return;
  if (outage) {
    EXPECT_EQ(lost, std::set<std::string>{}) << "an outage lost files that waited";
  }
  check_after_fault(before, *waiting, lost);
  forget_places_said_moved(first);
  counts_["told places compared after a fault"] += told_places_hold();
  if (outage) expect_writable_after_outage(*outage_reason);
  if (HasFailure()) return;
  remount(false, packed_);
  remount(true, packed_);
}

void Life::expect_writable_after_outage(std::uint64_t reason) {
  if (!full_) {
    const std::string folder = new_path(false) + "d";
    note("create directory " + folder + " after the outage");
    if (volume_request("CreateDirectory", {{"Name", kelsim::escape_name(folder)}, {"KernelInterface", "0"},
                                           {"BlockNumber", "0"}})) {
      Tree t = current();
      t.add_dirs(folder);
      changed(std::move(t));
    }
  }
  EXPECT_TRUE(reason_kept(reason)) << "the volume is write-protected after an outage\n" << engine_->describe();
}

bool Life::reason_kept(std::uint64_t before) {
  const std::uint64_t now = number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason");
  if (now == before) return true;
  note("WriteProtectReason " + std::to_string(now) + " where it was " + std::to_string(before));
  if (now != kLastDiscSpent || !every_disc_spent()) return false;
  mark_full();
  return true;
}

void Life::update_a_kept_file(std::size_t first) {
  static const std::string kWaits = "Archived file waits to be written by the next Sync: ";
  std::vector<std::string> kept;
  const auto all = engine_->elements();
  for (std::size_t i = first; i < all.size(); ++i)
    if (all[i].name == "Error" && all[i].text.rfind(kWaits, 0) == 0 && current().files.count(all[i].text.substr(kWaits.size())))
      kept.push_back(all[i].text.substr(kWaits.size()));
  if (kept.empty()) return;
  const std::string path = kept[pick(kept.size())];
  ask_one("GetVolumeInfo", "KelVolume");
  note("update of " + path + ", which waits in the session the failed request kept");
  const std::size_t mark = engine_->element_count();
  const Content c = new_content();
  const auto res = archive_exchange(path, c);
  const EngineElement* last = res.last();
  if (last && last->name == "KelArchive") {
    note("the update was taken: the earlier copy's data was on the disc");
    Tree t = current();
    t.files[path] = c;
    changed(std::move(t));
    ++counts_["KeptUpdate taken"];
    return;
  }
  // A cartridge with no room left for the new copy refuses it for that,
  // by the size it announces, first.
  if (last && last->name == "HRESULT" && last->attribute("HRESULT") == kDiscFull) {
    EXPECT_TRUE(every_disc_spent()) << "the update of " << path << " answered disc full while a disc has room";
    mark_full();
    ++counts_["KeptUpdate refused for room"];
    return;
  }
  EXPECT_TRUE(last && last->name == "HRESULT" && last->attribute("HRESULT") == std::to_string(std::int32_t(0x8007006E)))
      << "the update of " << path << " waiting in a kept session answered "
      << (last ? last->raw : res.error) << "\n" << engine_->describe();
  const std::string why = "Archive of " + path + " not done: its earlier copy waits in the packed session";
  const auto after = engine_->elements();
  EXPECT_TRUE(std::any_of(after.begin() + static_cast<std::ptrdiff_t>(mark), after.end(),
                          [&](const EngineElement& e) { return e.name == "Error" && e.text.rfind(why, 0) == 0; }))
      << "the refused update of " << path << " did not say why\n" << engine_->describe();
  ++counts_["KeptUpdate refused"];
}

void Life::kill_after_drive_fault(const kelsim::FaultRule& rule, const FaultedRequest& request) {
  int fired = 0;
  send_under_fault(rule, request, &fired);
  note("the engine is killed");
  ++counts_[std::string("DriveFaultKill ") + (fired ? "fired" : "unfired")];
  // A failed request takes back the folders it made before it answers.
  kill_during(0, nullptr, {current(), request.succeeded}, std::nullopt, !descriptor_copies_share_a_cluster());
}

void Life::kill_after_sync_cut(const kelsim::FaultRule& rule, const FaultedRequest& request) {
  const Tree before = current();
  const std::set<std::string> waiting = maybe_waiting();
  const Record record_before = record();
  const std::size_t first = engine_->element_count();
  int fired = 0, syncs = 0;
  const bool answered = send_under_fault(rule, request, &fired);
  if (!answered) expect_record_named(sequence_, record_before, false);
  ++counts_[std::string("SyncCutThenKill ") + (fired ? "fired" : "unfired")];
  std::set<std::string> lost;
  if (!settle_after_fault(&lost, first, waiting, &syncs)) {
    ++counts_["SyncCutThenKill no Sync answered"];
    return;
  }
  if (!answered) ++counts_["SyncCutThenKill failed then Sync " + std::to_string(syncs + 1) + " answered"];
  check_after_fault(before, waiting, lost);
  if (HasFailure()) return;
  note("the engine is killed");
  kill_during(0, nullptr, {});
}

void Life::kill_after_archive_cut(const kelsim::FaultRule& rule, const FaultedRequest& request,
                                  const std::string& path, const Content& c) {
  int fired = 0;
  const bool ok = send_under_fault(rule, request, &fired);
  ++counts_[std::string("CartridgeMemoryCut ") + (fired ? "fired" : "unfired")];
  if (ok) changed(request.succeeded);
  const auto answers = send_sync();
  const bool settled_now = !answers.empty() && answers.back().name == "KelSync";
  note(std::string("the Sync ") + (settled_now ? "succeeded" : "failed") + "; the engine is killed");
  if (settled_now) synced();
  kill_during(0, nullptr, {});
  // An empty file's close leaves its flush to the Sync: a failed Sync may
  // leave it out.
  if (!ok || HasFailure() || (c.size == 0 && !settled_now)) return;
  if (fired) ++counts_["CartridgeMemoryCut fired, answered"];
  const auto kept = base_.files.find(path);
  EXPECT_TRUE(kept != base_.files.end() && kept->second.same_bytes(c))
      << path << " answered archived, then gone after a power cut at the cartridge memory's write and a kill";
}

bool Life::archive(const std::string& path, const Content& c) {
  const bool update = current().files.count(path) != 0;
  return archive_answered(path, c, update, archive_exchange(path, c));
}

bool Life::archive_answered(const std::string& path, const Content& c, bool update,
                            const kelsim::ExchangeResult& res) {
  remember_told_place(path, res);
  if (res.ok) {
    if (packed_) packed_since_settled_.push_back(c.seed);
    // A packed update's copy takes the old file's place once the session
    // that holds it (and every file before it) ended.
    if (packed_ && update) session_ended();
    expect_archive_synced_before_answer(res, sequence_, "Archive " + path);
    EXPECT_EQ(number(*res.last(), "Size"), c.size) << path;
    return true;
  }
  const EngineElement* last = res.last();
  if (last && last->name == "HRESULT" && last->attribute("HRESULT") == kDiscFull) {
    EXPECT_TRUE(every_disc_spent()) << "Archive of " << path << " answered disc full while a disc has room";
    mark_full();
    reconcile(path);
    return false;
  }
  ADD_FAILURE() << "Archive of " << path << " (" << c.size << " bytes): " << (last ? last->raw : res.error) << "\n"
                << engine_->describe();
  return false;
}

void Life::archive_on_a_slow_drive(std::uint64_t delay_ms) {
  const int rule = sim_->drive().add_fault(kelsim::delay_answer(delay_ms, 0x2A));
  const std::string path = new_path(!full());
  const Content c = new_content();
  note("archive " + path + " " + std::to_string(c.size) + " on a slow drive" + (packed_ ? " packed" : ""));
  if (archive(path, c)) changed(with_file(current(), path, c));
  auto figures = [&] {
    const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
    return v.attribute("TotalBlocks") + " " + v.attribute("FreeBlocks") + " " + v.attribute("UsedBlocks");
  };
  const std::string first = figures(), second = figures();
  EXPECT_EQ(first, second) << "the figures moved between two requests while the writer landed " << path;
  sim_->drive().remove_fault(rule);
}

Life::VolumeCost Life::volume_cost(std::uint64_t* room) {
  const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
  if (v.name == "KelVolume") check_free(v);
  if (room) *room = number(v, "FreeBlocks") * number(v, "BlockSize");
  return {number(v, "NextWritableBlock"), rollback_info().size()};
}

// The refusal comes at the writer's sizing of the file, before its data is
// taken: the local file is sparse, and only its first piece is read.
void Life::archive_too_large(const std::string& path) {
  bool compare = !session_may_be_open();
  if (!compare && chance(50)) {
    note("a sync first, so that no idle end of the session writes meanwhile");
    if (!sync_now()) return;
    compare = true;
  }
  std::uint64_t room = 0;
  const VolumeCost before = volume_cost(&room);
  if (room == 0) {
    note("the volume reports no free room: nothing to exceed");
    ++counts_["ArchiveTooLarge no room reported"];
    return;
  }
  // Before the last disc the measure before a refusal may let in a file
  // larger than the room told: the blocks at the disc's start the count
  // charges (8192) and the writer's buffers not yet on the disc, which it
  // counts as free. The file is larger than that as well.
  const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
  const std::uint64_t track = number(v, "CurrentTrackId");
  const bool last_disc = track + 1 >= medium_.slots;
  const std::uint64_t measure_may_add = last_disc ? 0 : (16u << 20) + (128u << 20);
  const std::uint64_t size = room + measure_may_add + (1u << 20) + pick(64u << 20);
  note("archive " + path + " " + std::to_string(size) + " beyond the room of " + std::to_string(room) +
       (packed_ ? " packed" : "") + (compare ? "" : ", a session maybe open"));
  const std::string local = local_ + "-sparse";
  std::ofstream(local, std::ios::binary | std::ios::trunc).close();
  std::filesystem::resize_file(local, size);
  const auto res = archive_from(local, path, new_pair());
  std::filesystem::remove(local);
  const EngineElement* last = res.last();
  if (res.ok || !last || last->attribute("HRESULT") != kDiscFull) {
    ADD_FAILURE() << "Archive of " << path << " (" << size << " bytes, the room " << room << "): "
                  << (res.ok ? "archived" : last ? last->raw : res.error) << "\n" << engine_->describe();
    return;
  }
  ++counts_[std::string("ArchiveTooLarge refused") + (packed_ ? " packed" : "") + (compare ? "" : " in a session")];
  // A move to the next disc that an earlier request left to the next
  // Archive (the disc's share or write resources spent) is made before the
  // Archive names its file's place, refused or not: what it writes is the
  // move's, and the refusal's own cost is not seen apart from it.
  if (compare && number(ask_one("GetVolumeInfo", "KelVolume"), "CurrentTrackId") != track) {
    note("the refused Archive made the move to the next disc an earlier request left to it");
    ++counts_["ArchiveTooLarge after a move left to it"];
    compare = false;
  }
  if (compare) {
    const VolumeCost after = volume_cost();
    EXPECT_EQ(after.next_writable, before.next_writable)
        << "the refused Archive of " << path << " wrote to the disc\n" << engine_->describe();
    EXPECT_EQ(after.rollback_points, before.rollback_points)
        << "the refused Archive of " << path << " spent a rollback point";
  }
  expect_listing(parent_of(path));
}

// After a failed Archive the old file may be gone (it is deleted before the
// new one is written): the tree is listed again, and whatever is there must
// be whole.
void Life::reconcile(const std::string& path) {
  const Tree seen = listed_tree();
  expect_newest_pairs(seen, current(), "the listing after the failed Archive of " + path);
  Tree t = current();
  const bool there = seen.files.count(path) != 0;
  const auto old = t.files.find(path);
  if (there && old == t.files.end()) {
    ADD_FAILURE() << "a failed Archive left " << path << " behind";
  } else if (there) {
    expect_file(path, old->second);
  } else if (old != t.files.end()) {
    t.files.erase(old);
  }
  t.dirs = seen.dirs;
  changed(std::move(t));
  EXPECT_TRUE(shape(seen) == shape(current())) << "the tree after a failed Archive of " << path << ":\n"
                                               << difference(seen, current());
}

std::optional<std::string> Life::restored(const std::string& path, const Pair& pair) {
  kelsim::RestoreRequest r;
  r.name = path;
  r.generation = pair.generation;
  r.version = pair.version;
  const std::string out = local_ + ".out";
  const auto res = engine_->restore(++sequence_, r, out);
  if (!res.ok) {
    ADD_FAILURE() << "Restore of " << path << ": " << (res.last() ? res.last()->raw : res.error);
    return std::nullopt;
  }
  std::ifstream in(out, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void Life::expect_file(const std::string& path, const Content& c) {
  const auto got = restored(path, c.pair);
  if (!got) return;
  EXPECT_TRUE(*got == bytes_of(c)) << path << ": " << got->size() << " bytes restored, " << c.size << " archived"
                                   << " (content seed " << c.seed << ")";
}

void Life::expect_listing(const std::string& folder) {
  std::set<std::string> names;
  Tree seen;
  std::vector<Listed> entries;
  read_folder(folder, &entries);
  for (const Listed& e : entries) {
    if (folder == "/" && e.name == kMetaFolder) continue;
    names.insert(e.name);
    if (!e.folder) seen.files[join(folder, e.name)] = Content{0, e.size, e.pair};
  }
  EXPECT_EQ(names, current().children(folder)) << "listing of " << folder;
  expect_newest_pairs(seen, current(), "the listing of " + folder);
}

bool Life::volume_request(const std::string& opcode, const Attributes& attributes) {
  name_paths(opcode, attributes);
  const auto answers = ask(opcode, attributes);
  if (!answers.empty() && answers.back().name == "KelVolume") {
    check_free(answers.back());
    // Each of these ends the packed session before it changes a name.
    if (opcode == "Rename" || opcode == "Delete" || opcode == "RenameDirectory") session_ended();
    return true;
  }
  if (!answers.empty() && answers.back().attribute("HRESULT") == kDiscFull) {
    EXPECT_TRUE(every_disc_spent()) << opcode << " answered disc full while a disc has room";
    mark_full();
  } else if (!full_) {
    ADD_FAILURE() << opcode << " answered " << (answers.empty() ? "nothing" : answers.back().raw);
  }
  return false;
}

bool Life::sync_now() {
  return sync_answered(ask("Sync", kSyncTime));
}

bool Life::sync_answered(const std::vector<EngineElement>& answers) {
  const EngineElement* last = answers.empty() ? nullptr : &answers.back();
  if (last && last->name == "KelSync") {
    told_places_synced();
    counts_["told places compared"] += told_places_hold();
    if (sim_->cartridge().write_once())
      synced_states_.push_back({number(*last, "BlockNumber"), number(*last, "NextWritableBlock"), current()});
    synced();
    return true;
  }
  if (last && last->name == "HRESULT" && last->attribute("HRESULT") == kDiscFull) {
    EXPECT_TRUE(every_disc_spent()) << "Sync answered disc full while a disc has room";
    mark_full();
    return false;
  }
  ADD_FAILURE() << "Sync answered " << (last ? last->raw : "nothing") << "\n" << engine_->describe();
  return false;
}

// ---------------------------------------------------------------- engine restarts

void Life::note_metadata_read(std::uint64_t check) {
  for (const TranscriptEntry& e : commands_of(sim_->service().transcript(), check))
    if (e.phase == kel::kPhaseMetaData && e.opcode() == 0x28 && e.cdb.size() >= 9) {
      const std::uint32_t first = kelsim::get_be32(e.cdb.data() + 2);
      metadata_read_ = {first, first + (std::uint32_t{e.cdb[7]} << 8 | e.cdb[8]) - 1};
      return;
    }
}

std::string Life::identity_of(const EngineElement& volume) {
  return "QuorvelVolumeID \"" + volume.attribute("QuorvelVolumeID") + "\", QuorvelReplica " +
         volume.attribute("QuorvelReplica");
}

void Life::restart(bool emptied) {
  held_since_.reset();
  if (emptied) empty_cache();
  start();
  const EngineElement v = ask_one("Check", "KelVolume");
  if (v.name == "KelVolume") check_free(v);
  note_metadata_read(last_sequence());
  if (told_identity_ && v.name == "KelVolume") {
    EXPECT_EQ(identity_of(v), *told_identity_) << "a Check through an outage told another volume than a clean one";
  }
  told_identity_.reset();
}

void Life::remount(bool emptied, bool packed, std::optional<std::uint32_t> flush_policy,
                   std::optional<std::uint32_t> write_buffer_mb, std::optional<std::uint32_t> span_threshold) {
  note(std::string("remount, cache ") + (emptied ? "emptied" : "kept") + ", packed " + (packed ? "on" : "off") +
       (flush_policy ? ", flush policy " + std::to_string(*flush_policy) : "") +
       (write_buffer_mb ? ", write buffer " + std::to_string(*write_buffer_mb) + " MiB" : "") +
       (span_threshold ? ", disc span threshold " + std::to_string(*span_threshold) : ""));
  note_volume_track();
  unmount_engine();
  settled();
  check_slot_images();
  packed_ = packed;
  dwords_ = {{"Packed Write Mode", packed ? 1u : 0u}};
  if (flush_policy) dwords_.push_back({"Default Fs Flush Policy", *flush_policy});
  if (write_buffer_mb) dwords_.push_back({"Write Buffer MB", *write_buffer_mb});
  if (span_threshold) dwords_.push_back({"Disc Span Threshold", *span_threshold});
  if (span_threshold != span_threshold_) last_free_.reset();
  const bool cleared = span_threshold_ && !span_threshold;
  if (span_threshold && !span_threshold_) threshold_track_ = shown_track_;
  span_threshold_ = span_threshold;
  restart(emptied);
  // The discs the threshold made the volume leave keep room it never uses.
  for (std::uint64_t t = threshold_track_; cleared && t < shown_track_; ++t) left_by_threshold_.insert(t);
  check_mounted({current()});
}

void Life::remount_with_unreadable_block() {
  note_volume_track();
  unmount_engine();
  settled();
  check_slot_images();
  mount_with_one_of(blocks_a_mount_reads(std::nullopt));
}

void Life::remount_with_unreadable_block_after_memory_cut(std::uint8_t memory_write) {
  kelsim::FaultRule cut = kelsim::power_cut_at(memory_write, 0);
  cut.times = 1;
  int fired = 0;
  const FaultedRequest sync{[this] { return send_sync(); }, "KelSync", current()};
  note("power cut at the first write of the cartridge memory of a sync");
  const bool answered = send_under_fault(cut, sync, &fired);
  if (!answered || !fired) {
    ++counts_[std::string("UnreadableMount after a memory cut ") + (fired ? "the Sync failed" : "unfired")];
    note("the engine is killed");
    kill_during(0, nullptr, {});
    if (!HasFailure()) remount_with_unreadable_block();
    return;
  }
  ++counts_["UnreadableMount after a cut memory write"];
  told_places_synced();
  synced();
  note_volume_track();
  note("the engine is killed");
  read_names();
  unmounted_ = false;
  kill_engine();
  ASSERT_EQ(0u, sim_->drive().flush());
  check_slot_images();
  mount_with_one_of(blocks_a_mount_reads(memory_write));
}

std::vector<BlocksRead> Life::blocks_a_mount_reads(std::optional<std::uint8_t> refused) {
  empty_cache();
  const int slot = cartridge().loaded_slot;
  int id = -1;
  if (refused) {
    kelsim::FaultRule r = kelsim::command_fails(*refused, kelsim::Sense{0x03, 0x0C, 0x00});
    r.times = -1;
    id = sim_->drive().add_fault(r);
  }
  const std::size_t mark = sim_->service().transcript().size();
  start();
  ask_one("Check", "KelVolume");
  const auto reads = reads_since(sim_->service().transcript(), mark, slot);
  unmount();
  if (id >= 0) sim_->drive().remove_fault(id);
  return reads;
}

void Life::mount_with_one_of(const std::vector<BlocksRead>& reads) {
  // An unrecovered read error, an address mark not found, a hardware fault.
  static const kelsim::Sense kSenses[] = {{0x03, 0x11, 0x00}, {0x03, 0x02, 0x00}, {0x04, 0x44, 0x00}};
  ASSERT_FALSE(reads.empty());
  const BlocksRead& r = reads[pick(reads.size())];
  const std::uint32_t lsn = r.first + static_cast<std::uint32_t>(pick(r.count));
  const kelsim::Sense sense = kSenses[pick(std::size(kSenses))];
  char said[80];
  std::snprintf(said, sizeof said, " unreadable (%02X/%02X/%02X)", sense.key, sense.asc, sense.ascq);
  note("remount from the disc with block " + std::to_string(lsn) + " of slot " + std::to_string(r.slot) + said);
  // The one read a mount makes anew from what it read whole, writable.
  const bool excused = sense.key == 0x03 && sense.asc == 0x11 &&
                       in_rewritable_lvid_cluster(cartridge(), medium().type, r.slot, lsn);
  int id = -1;
  const std::size_t mark = sim_->service().transcript().size();
  const auto answers = check_with_unreadable_block(r.slot, lsn, &id, sense);
  ASSERT_FALSE(answers.empty());
  // The words say whether the mount met the block (the engine's start may
  // meet it where a mount from the cache does not): one that did is
  // read-only or failed, and writes nothing once its read failed.
  bool read_only = false;
  for (const EngineElement& e : engine_->elements(0))
    read_only = read_only || (e.name == "Error" && e.text.find(": the volume is mounted read-only") != std::string::npos);
  // Restores may meet the unreadable block: only the tree is compared.
  if (answers.back().name == "KelVolume") {
    // A file an answer named may be missing or older.
    const Tree seen = less_paths(listed_tree(), named_paths()), model = less_paths(current(), named_paths());
    EXPECT_TRUE(shape(seen) == shape(model))
        << "a mount with an unreadable block shows another tree without saying so\n" << difference(seen, model);
    EXPECT_EQ(number(answers.back(), "WriteProtectReason"), read_only ? 0xC0002F4Fu : 0u)
        << "a damaged mount's protection and its words differ";
    // Every request kind to the damaged volume: no write, each change
    // refused at the door in the words of the reason it tells.
    if (read_only) {
      note("every request kind to the volume held read-only");
      expect_every_request_kind_held(0xC0002F4Fu, kReadOnlyRefusal);
    }
  } else {
    note("the mount answered " + answers.back().raw);
  }
  if (!excused && (read_only || answers.back().name != "KelVolume")) expect_nothing_written_after_a_failed_read(mark);
  unmount();
  sim_->drive().remove_fault(id);
  note("remount with the block readable, cache as that mount left it");
  restart(false);
  check_mounted({current()});
}

void Life::expect_nothing_written_after_a_failed_read(std::size_t mark) {
  const auto& t = sim_->service().transcript();
  bool met = false;
  for (std::size_t i = mark; i < t.size(); ++i) {
    met = met || (t[i].opcode() == 0x28 && t[i].check_condition);
    EXPECT_FALSE(met && writes_medium(t[i])) << "a damaged mount wrote: " << t[i].line();
  }
}

void Life::kill_during(std::size_t command, const std::function<void()>& request, const std::vector<Tree>& changes,
                       std::optional<std::uint32_t> power_cut_keep, bool check_discs) {
  std::vector<Tree> candidates{base_};
  candidates.insert(candidates.end(), history_.begin(), history_.end());
  candidates.insert(candidates.end(), changes.begin(), changes.end());
  candidates = with_packed_files_left_out(candidates);
  note_volume_track();
  read_names();
  expect_nothing_written_while_held();
  unmounted_ = false;
  kill_during_request(command, request);
  if (power_cut_keep) sim_->drive().power_cut(*power_cut_keep);
  ASSERT_EQ(0u, sim_->drive().flush());
  keep_copy("after-kill");
  if (check_discs) check_slot_images();
  const bool empty = chance(50);
  note(std::string("after the kill, cache ") + (empty ? "emptied" : "kept"));
  restart(empty);
  check_mounted(candidates);
}

// ---------------------------------------------------------------- invariants

bool Life::read_folder(const std::string& folder, std::vector<Listed>* entries) {
  for (const auto& e : ask("ReadDirectory", {{"Name", kelsim::escape_name(folder)}})) {
    if (e.name != "KelDirent") {
      ADD_FAILURE() << "listing of " << folder << ": " << e.raw;
      return false;
    }
    const std::string name = kelsim::unescape_name(e.attribute("ObjectName"));
    if (name.empty()) continue;
    entries->push_back({name, e.attribute("Type") == "1", number(e, "Size"),
                        Pair{static_cast<std::uint32_t>(number(e, "Generation")),
                             static_cast<std::uint32_t>(number(e, "Version"))}});
  }
  return true;
}

Tree Life::listed_tree() {
  Tree t;
  std::vector<std::string> folders{"/"};
  bool whole = true;
  while (!folders.empty() && whole) {
    const std::string folder = folders.back();
    folders.pop_back();
    std::vector<Listed> entries;
    whole = read_folder(folder, &entries);
    for (const Listed& e : entries) {
      if (e.name.find("#*ECC_Parity_") != std::string::npos) continue;
      if (folder == "/" && e.name == kMetaFolder) continue;
      const std::string path = join(folder, e.name);
      if (e.folder) {
        t.dirs.insert(path);
        folders.push_back(path);
      } else {
        t.files[path] = Content{0, e.size, e.pair};
      }
    }
  }
  return t;
}

// The mounted tree must be one of the candidates whole; its files changed
// since the settled state (base_) are restored, and a few of the others.
// The pairs of the files no request named since the last KelSync are that
// KelSync's; those of the others are taken as listed.
void Life::check_mounted(const std::vector<Tree>& candidates) {
  read_names();
  const Tree listed = listed_tree();
  expect_answered_pairs(listed);
  // A file an answer named may be missing or older: it is judged apart.
  const std::set<std::string> named = named_paths();
  const Tree seen = less_paths(listed, named);
  std::vector<Tree> judged;
  for (const Tree& t : candidates) judged.push_back(less_paths(t, named));
  const auto shown = shape(seen);
  std::vector<const Tree*> same;  // the candidates of the shape shown, newest first
  for (auto t = judged.rbegin(); t != judged.rend(); ++t)
    if (shape(*t) == shown) same.push_back(&*t);
  if (same.empty()) {
    ADD_FAILURE() << "the mounted tree is none of the " << candidates.size()
                  << " states since the last Sync\nmounted:\n"
                  << describe_shape(seen) << "last synced:\n" << describe_shape(base_) << "newest:\n"
                  << describe_shape(judged.back());
    return;
  }
  expect_synced_pairs(seen);
  Tree m = by_contents(same, seen);
  for (auto& [p, c] : m.files) c.pair = seen.files.at(p).pair;
  std::vector<std::pair<std::string, Content>> to_check;
  for (const auto& [p, c] : m.files) {
    const auto old = base_.files.find(p);
    if (old == base_.files.end() || !old->second.same_bytes(c) || chance(5)) to_check.emplace_back(p, c);
  }
  for (const auto& [p, c] : to_check) expect_file(p, c);
  adopt_named(listed, candidates, &m);
  base_ = std::move(m);
  forget_since_settled();
  // The new engine's record is empty, and what it shows is the volume now.
  answered_.clear();
  named_.clear();
  unmounted_ = false;
}

void Life::synced() {
  read_names();
  settled();
  synced_files_ = base_.files;
  named_since_sync_.clear();
  answered_.clear();
  // The KelSync wrote the files named waiting; one named lost left the
  // engine's record and may still lack its pair on the disc.
  std::erase_if(named_, [](const auto& n) { return !n.second.lost; });
}

void Life::expect_synced_pairs(const Tree& seen) {
  for (const auto& [p, listed] : seen.files) {
    const auto at_sync = synced_files_.find(p);
    const auto now = current().files.find(p);
    if (at_sync == synced_files_.end() || now == current().files.end() || !now->second.same_bytes(at_sync->second) ||
        named_since_sync_.count(p) || named_.count(p))
      continue;
    ++counts_["synced pairs judged"];
    EXPECT_EQ(describe(listed.pair), describe(at_sync->second.pair))
        << "a new engine lists " << p << ", unchanged since the last KelSync, with generation/version "
        << describe(listed.pair) << " where that KelSync answered " << describe(at_sync->second.pair);
  }
}

void Life::expect_newest_pairs(const Tree& seen, const Tree& model, const std::string& where) {
  for (const auto& [p, listed] : seen.files) {
    const auto newest = model.files.find(p);
    if (newest == model.files.end()) continue;
    ++counts_["newest pairs compared"];
    EXPECT_EQ(describe(listed.pair), describe(newest->second.pair))
        << where << " shows " << p << " with generation/version " << describe(listed.pair) << ", its newest is "
        << describe(newest->second.pair);
  }
}

// Of candidates of one shape, the newest whose files hold what the volume
// restores where they differ (an Archive over a file of the same size leaves
// two shapes alike); the newest when none does, for its checks to report.
const Tree& Life::by_contents(const std::vector<const Tree*>& same, const Tree& seen) {
  std::set<std::string> differ;
  for (const Tree* t : same)
    for (const auto& [p, c] : t->files)
      if (!same.front()->files.at(p).same_bytes(c)) differ.insert(p);
  std::map<std::string, std::string> got;
  for (const std::string& p : differ)
    if (auto b = restored(p, seen.files.at(p).pair)) got[p] = *b;
  for (const Tree* t : same) {
    bool all = true;
    for (const std::string& p : differ) all = all && got.count(p) && got[p] == bytes_of(t->files.at(p));
    if (all) return *t;
  }
  return *same.front();
}

// What a flush round may record besides the trees themselves: a file
// written with packed writing waits in its session until the session ends
// (a Sync, or the archive of a file that exists, ends it), and every flush
// before that leaves it out of its folder, while the folders, renames and
// deletes made meanwhile are recorded. A flush round of that kind comes in
// the middle of a session's end when the disc runs out of room or write
// resources and the tree is flushed before the move to the next disc. The
// session ends in the order its files were started, so what such a flush
// leaves out are the last files archived packed: each tree is also offered
// without the last one, two, ... of them. Only a file under a name the last
// Sync did not hold may be left out: a file the volume held at that Sync is
// never missing, whatever a packed update of it does. The trees themselves
// come last, so that a tie of shapes takes the tree.
std::vector<Tree> Life::with_packed_files_left_out(const std::vector<Tree>& trees) const {
  std::vector<Tree> out;
  for (const Tree& t : trees) {
    Tree less = t;
    for (auto seed = packed_since_settled_.rbegin(); seed != packed_since_settled_.rend(); ++seed) {
      const std::size_t before = less.files.size();
      std::erase_if(less.files, [&](const auto& f) { return f.second.seed == *seed && !base_.files.count(f.first); });
      if (less.files.size() != before) out.push_back(less);
    }
  }
  out.insert(out.end(), trees.begin(), trees.end());
  return out;
}

// A new track that a kill left half made is no part of the volume: the
// slots are checked up to the volume's track before the last request.
void Life::note_volume_track() {
  const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
  if (v.name == "KelVolume") volume_track_ = static_cast<int>(number(v, "CurrentTrackId"));
}

void Life::check_slot_images() { expect_udfinfo_on_slots_up_to(volume_track_); }

// What a packed file takes off the room while it waits in its session: its
// stated cost in the medium's recording units.
std::uint64_t Life::waiting_cost(std::uint64_t bytes) const {
  return stated_cost(bytes, medium_.type == 0xF2 ? 128 : 32);
}

// FreeBlocks is the room an Archive may take. On a write-once cartridge it
// never grows but for what the files of a packed session took while they
// waited (their loss gives it back), a unit of rounding, and at an engine
// that writes packed where the one before did not: only the latter keeps
// the flush each file's close writes.
void Life::check_free(const EngineElement& volume) {
  shown_track_ = number(volume, "CurrentTrackId");
  if (const std::uint64_t per_track = number(volume, "NumberOfBlocksPerTrack")) blocks_per_track_ = per_track;
  shown_next_writable_ = number(volume, "NextWritableBlock");
  if (!sim_->cartridge().write_once()) return;
  const std::uint64_t free = number(volume, "FreeBlocks");
  auto where = [](const EngineElement& v) {
    return "FreeBlocks " + v.attribute("FreeBlocks") + " UsedBlocks " + v.attribute("UsedBlocks") + " on track " +
           v.attribute("CurrentTrackId") + " at " + v.attribute("NextWritableBlock");
  };
  const std::uint64_t unit = medium_.type == 0xF2 ? 128 : 32;
  // Once per disc the writes went on to: the room counts the first 8192
  // blocks of the current disc as taken, and the last buffer written on the
  // disc before may lie past the room the volume counts there; the first
  // measure after the move gives both back.
  constexpr std::uint64_t kLastBufferOfADisc = 8192 + 32768 + 1024;
  const auto track = static_cast<std::uint32_t>(number(volume, "CurrentTrackId"));
  const std::uint64_t moved = track != overrun_track_ ? kLastBufferOfADisc : 0;
  // A power cut that lost the drive's cached writes gives back their blocks:
  // the disc's next writable address went back.
  const CartridgeView drive = view_of(sim_->drive());
  const int slot = drive.last_written;
  const std::uint64_t used = slot >= 0 ? drive.used_blocks(slot) : 0;
  const std::uint64_t lost = slot == last_used_slot_ && used < last_used_ ? last_used_ - used : 0;
  last_used_slot_ = slot;
  last_used_ = used;
  // A new engine measures afresh what the one before counted: the engine's
  // own figure loses a cluster (four on F2h) or not with the state of its
  // integrity descriptor, and the figure told is in whole units.
  const pid_t engine = engine_ ? engine_->pid() : 0;
  const std::uint64_t fresh = engine != last_free_engine_ ? 4 * unit : 0;
  last_free_engine_ = engine;
  if (free > (last_free_ ? *last_free_ : 0) + last_waiting_blocks_ + unit) overrun_track_ = track;
  if (last_free_ && packed_ == last_free_packed_) {
    EXPECT_LE(free, *last_free_ + last_waiting_blocks_ + unit + moved + lost + fresh)
        << "the free space of a write-once cartridge grew: " << where(volume) << ", before " << last_volume_
        << ", when files that might wait in a packed session kept " << last_waiting_blocks_ << " blocks";
  }
  last_free_ = free;
  last_free_packed_ = packed_;
  last_volume_ = where(volume);
  last_waiting_blocks_ = 0;
  for (const std::string& path : maybe_waiting()) last_waiting_blocks_ += waiting_cost(current().files.at(path).size);
}

// Every disc but the last is out of room or of its own write resources
// (or a "Disc Span Threshold" made the volume leave it), and the last one is in the drive and out of either; the last one keeps
// the write resources the Sync after the last file needs (a write-once
// volume turns read-only at 8 calibrations, 256 map entries or 100
// updates: an Archive is refused 3, 32 and 8 before).
bool Life::every_disc_spent() {
  const CartridgeView v = view_of(sim_->drive());
  auto spent = [&](int s, std::uint32_t margin) {
    return v.resources_spent(s) || v.disc_blocks - std::min(v.used_blocks(s), v.disc_blocks) <= margin + kSpentSlack;
  };
  const int last = static_cast<int>(v.discs.size()) - 1;
  if (v.last_written != last) return false;
  for (int s = 0; s < last; ++s)
    if (!spent(s, medium_.margin) && !left_by_threshold_.count(static_cast<std::uint64_t>(s))) return false;
  const kelsim::Disc& d = v.discs.at(static_cast<std::size_t>(last));
  const bool kept_for_sync = v.write_once && (d.pow.map_entries <= 256 + 32 || d.pow.updates <= 100 + 8 ||
                                              v.opc_count - d.opc_used <= 8 + 3);
  return kept_for_sync || spent(last, medium_.last_margin);
}

// ---------------------------------------------------------------- the answered record

void Life::changed(Tree t) {
  read_names(&t);
  record_answers(current(), t);
  history_.push_back(std::move(t));
}

void Life::read_names(const Tree* after) {
  if (!engine_) return;
  if (engine_->pid() != names_engine_) {
    names_engine_ = engine_->pid();
    names_read_ = 0;
    lost_said_.clear();
  }
  const auto fresh = engine_->elements(names_read_);
  names_read_ += fresh.size();
  for (const EngineElement& e : fresh) {
    if (e.name != "Error") continue;
    const std::string seq = e.attribute("SequenceNumber");
    const bool lost = e.text.rfind(kLostWords, 0) == 0;
    const bool none_lost = e.text.rfind("The end of the packed session failed with error ", 0) == 0 &&
                           e.text.find("no archived file was lost") != std::string::npos;
    if (lost || none_lost) {
      auto& [said_lost, said_none] = lost_said_[seq];
      EXPECT_FALSE((lost && said_none) || (none_lost && said_lost))
          << "request " << seq << " named a file lost and said its packed session's end lost none: " << e.text;
      said_lost = said_lost || lost;
      said_none = said_none || none_lost;
    }
    if (!lost && e.text.rfind(kWaitsWords, 0) != 0) continue;
    const std::string path = e.text.substr(lost ? kLostWords.size() : kWaitsWords.size());
    EXPECT_TRUE(current().files.count(path) || (after && after->files.count(path)))
        << "request " << seq << " named a file by a name none holds now: " << e.text;
    Named& n = named_[path];
    EXPECT_FALSE(n.lost) << "request " << seq << " named " << path << " again after request " << n.seq
                         << " named it lost, no answer since: " << e.text;
    n = {std::strtoull(seq.c_str(), nullptr, 10), n.lost || lost};
  }
}

void Life::record_answers(const Tree& before, const Tree& after) {
  std::map<std::string, std::string> moved;  // a folder's move: from -> to
  std::vector<std::pair<std::string, Content>> answered;
  for (const auto& [p, c] : after.files) {
    const auto b = before.files.find(p);
    if (b != before.files.end() && b->second == c) continue;
    const auto from = std::find_if(before.files.begin(), before.files.end(), [&](const auto& f) {
      return f.second == c && !after.files.count(f.first) && !moved.count(f.first);
    });
    if (from != before.files.end()) moved[from->first] = p;
    else if (!(c.pair == Pair{})) answered.emplace_back(p, c);
  }
  std::map<std::string, Pair> carried;
  std::map<std::string, Named> carried_names;
  for (const auto& [from, to] : moved) {
    if (const auto a = answered_.find(from); a != answered_.end()) carried[to] = a->second;
    if (const auto n = named_.find(from); n != named_.end()) carried_names[to] = n->second;
  }
  for (const auto& [p, c] : before.files)
    if (!after.files.count(p)) {
      answered_.erase(p);
      named_.erase(p);
    }
  answered_.insert(carried.begin(), carried.end());
  named_.insert(carried_names.begin(), carried_names.end());
  for (const auto& [p, c] : answered) {
    answered_[p] = c.pair;
    given_[c.pair.version] = c;
    // A name the answering request gave (or a later one) stands.
    if (const auto n = named_.find(p); n != named_.end() && n->second.seq < pair_seq_) named_.erase(n);
  }
}

std::set<std::string> Life::named_paths() const {
  std::set<std::string> out;
  for (const auto& [p, n] : named_) out.insert(p);
  return out;
}

std::map<std::string, bool> Life::names_of(std::uint64_t seq) const {
  std::map<std::string, bool> out;
  for (const EngineElement& e : engine_->elements()) {
    if (e.name != "Error" || e.attribute("SequenceNumber") != std::to_string(seq)) continue;
    if (e.text.rfind(kLostWords, 0) == 0) out[e.text.substr(kLostWords.size())] = true;
    else if (e.text.rfind(kWaitsWords, 0) == 0) out.emplace(e.text.substr(kWaitsWords.size()), false);
  }
  return out;
}

void Life::expect_record_named(std::uint64_t seq, const Record& before, bool lost) {
  read_names();
  const auto said = names_of(seq);
  bool told = false;
  for (const auto& [path, pair] : before.answered) {
    if (const auto n = before.named.find(path); n != before.named.end() && n->second.lost) continue;
    ++counts_["record names judged"];
    const auto s = said.find(path);
    if (s != said.end() && (s->second || !lost)) continue;
    ADD_FAILURE() << "request " << seq << (lost ? " left the volume taking no change" : " failed")
                  << ", yet did not name " << path << (lost ? " lost" : " waiting") << " (answered with "
                  << describe(pair) << " since the last KelSync)" << (told ? "" : "\n" + engine_->describe());
    told = true;
  }
}

void Life::expect_answered_pairs(const Tree& seen) {
  for (const auto& [p, c] : seen.files) {
    const Pair& q = c.pair;
    EXPECT_TRUE(q == Pair{} || (q.version >= 1 && q.version <= next_pair_ && q.generation == 1 + q.version / 4))
        << "a new engine lists " << p << " with generation/version " << describe(q) << ", a pair the life never gave";
  }
  if (!unmounted_) return;
  for (const auto& [path, pair] : answered_) {
    if (named_.count(path)) continue;
    ++counts_["answered pairs judged after an unmount"];
    const auto s = seen.files.find(path);
    EXPECT_TRUE(s != seen.files.end() && s->second.pair == pair)
        << "after an UnmountVolume a new engine lists " << path << " "
        << (s == seen.files.end() ? std::string("nowhere") : "with generation/version " + describe(s->second.pair))
        << ", though its newest answer since the last KelSync gave it " << describe(pair)
        << " and no answer named it lost or waiting";
  }
}

void Life::adopt_named(const Tree& listed, const std::vector<Tree>& candidates, Tree* m) {
  for (const auto& [p, named] : named_) {
    const auto l = listed.files.find(p);
    if (l == listed.files.end()) {
      ++counts_["named files a new engine left out"];
      continue;
    }
    const Content& shown = l->second;
    std::optional<Content> c;
    const auto g = given_.find(shown.pair.version);
    if (g != given_.end() && g->second.pair == shown.pair) c = g->second;
    for (auto t = candidates.rbegin(); shown.pair == Pair{} && !c && t != candidates.rend(); ++t)
      if (const auto f = t->files.find(p); f != t->files.end() && f->second.size == shown.size) c = f->second;
    if (!c || c->size != shown.size) {
      ADD_FAILURE() << p << ", named by request " << named.seq << ", is listed by a new engine with " << shown.size
                    << " bytes and generation/version " << describe(shown.pair) << ", which no answer gave it";
      continue;
    }
    c->pair = shown.pair;
    expect_file(p, *c);
    m->files[p] = *c;
    ++counts_["named files a new engine shows"];
  }
}

bool Life::held_by_drive_fault(std::uint64_t reason) {
  for (const kel::WriteProtectReason& r : kel::kWriteProtectReasons)
    if (r.code == reason) return r.drive_fault;
  return false;
}

void Life::expect_nothing_written_while_held() {
  if (!held_since_ || held_since_->first != &sim_->service()) return;
  const auto t = sim_->service().transcript();
  for (std::size_t i = held_since_->second; i < t.size(); ++i)
    EXPECT_FALSE(writes_medium(t[i])) << "a volume a drive fault held was written: " << t[i].line();
  held_since_->second = t.size();
}

void Life::unmount_engine() {
  read_names();
  const auto answers = send_unmount();
  read_names();
  ASSERT_FALSE(answers.empty()) << engine_->describe();
  EXPECT_EQ(answers.back().name, "Shutdown") << engine_->describe();
  // No fault is armed: the unmount meets none.
  const std::string code = answers.size() < 2 ? "" : answers[answers.size() - 2].attribute("HRESULT");
  for (const char* fault : kDriveFaultCodes)
    EXPECT_NE(code, fault) << "an unmount with no fault answered " << answers[answers.size() - 2].raw;
  EXPECT_EQ(engine_->wait_exit(), 0) << engine_->describe();
  expect_nothing_written_while_held();
  engine_.reset();
  unmounted_ = true;
}

void Life::unmount_held_volume() {
  std::vector<Tree> candidates{base_};
  candidates.insert(candidates.end(), history_.begin(), history_.end());
  candidates = with_packed_files_left_out(candidates);
  note_volume_track();
  note("the volume is held: unmount, and a new engine");
  unmount_engine();
  if (HasFailure()) return;
  // On E1h the fault may have lost both copies of the descriptor sequences
  // with one cluster of the drive's cache: the new engine's mount rebuilds
  // them, and the slots are checked at the next stop.
  if (!descriptor_copies_share_a_cluster()) check_slot_images();
  const bool empty = chance(50);
  note(std::string("after the unmount, cache ") + (empty ? "emptied" : "kept"));
  restart(empty);
  check_mounted(candidates);
}

bool Life::sync_with_a_failed_memory_write(int index, bool cut) {
  if (number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason") != 0) {
    note("the volume takes no change: no Sync to cut");
    return true;
  }
  const std::uint8_t write = std::string(medium_.product) == "QMR-T400A" ? 0xDB : 0x8D;
  kelsim::FaultRule rule =
      cut ? kelsim::power_cut_at(write, 0) : kelsim::command_fails(write, kelsim::Sense{0x04, 0x44, 0x00});
  rule.skip = index;
  rule.times = 1;
  const std::string kind = std::string("MemoryWriteSweep ") + (cut ? "power cut" : "04/44/00");
  note(kind + " at write " + std::to_string(index) + " of the cartridge memory during a sync");
  const Record before = record();
  const Tree tree = current();
  std::set<std::string> waiting = maybe_waiting();
  const std::size_t first = engine_->element_count();
  std::vector<EngineElement> answers;
  const FaultedRequest sync{[this, &answers] { return answers = send_sync(); }, "KelSync", current()};
  int fired = 0;
  const bool ok = send_under_fault(rule, sync, &fired);
  if (!fired) {
    ++counts_[kind + " past the Sync's writes"];
    sync_answered(answers);
    return false;
  }
  const std::uint64_t seq = sequence_;
  ++counts_[kind + " at write " + std::to_string(index) + (ok ? " answered" : " failed")];
  expect_protection_told(first, kind);
  const bool held = held_since_.has_value();
  if (!ok) expect_record_named(seq, before, held);
  if (HasFailure()) return true;
  if (held) unmount_held_volume();
  else go_on_after_fault(tree, first, ok, sync, &waiting);
  return true;
}

// ---------------------------------------------------------------- rollback points

std::vector<std::array<std::uint32_t, 3>> Life::rollback_points() {
  std::vector<std::array<std::uint32_t, 3>> out;
  for (const auto& e : rollback_info())
    out.push_back({static_cast<std::uint32_t>(number(e, "SlotNumber")),
                   static_cast<std::uint32_t>(number(e, "MetaDataFE_LSN")),
                   static_cast<std::uint32_t>(number(e, "FsdLsn"))});
  return out;
}

const Tree* Life::synced_tree_at(const std::array<std::uint32_t, 3>& point,
                                 const std::vector<std::array<std::uint32_t, 3>>& listed) {
  if (!sim_->cartridge().write_once() || blocks_per_track_ == 0) return nullptr;
  auto block = [&](const std::array<std::uint32_t, 3>& p) { return std::uint64_t{p[0]} * blocks_per_track_ + p[1]; };
  for (const SyncedState& s : synced_states_) {
    if (block(point) < s.from || block(point) >= s.to) continue;
    // The save is the Sync's last flush: an earlier point of it may leave
    // out files of its packed session.
    for (const auto& q : listed)
      if (block(q) > block(point) && block(q) < s.to) return nullptr;
    return &s.tree;
  }
  return nullptr;
}

void Life::expect_at_rollback_point(const std::array<std::uint32_t, 3>& point,
                                    const std::vector<std::array<std::uint32_t, 3>>& listed) {
  const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
  EXPECT_EQ(number(v, "WriteProtectReason"), kAtRollbackPoint) << v.raw;
  EXPECT_EQ(number(v, "FreeBlocks"), 0u) << v.raw;
  const Tree seen = listed_tree();
  if (const Tree* then = synced_tree_at(point, listed)) {
    ++counts_["RollbackRoundTrip at a KelSync's point"];
    EXPECT_TRUE(shape(seen) == shape(*then)) << "a point a KelSync wrote shows another tree than that KelSync's\n"
                                             << difference(seen, *then);
    for (const auto& [p, c] : then->files)
      if (const auto s = seen.files.find(p); s != seen.files.end()) {
        EXPECT_EQ(describe(s->second.pair), describe(c.pair)) << p << " at the point a KelSync wrote";
      }
    if (!then->files.empty()) {
      const auto f = std::next(then->files.begin(), static_cast<long>(pick(then->files.size())));
      expect_file(f->first, f->second);
    }
  }
  const std::string folder = new_path(false) + "d";
  const auto answers = ask("CreateDirectory", {{"Name", kelsim::escape_name(folder)}, {"KernelInterface", "0"},
                                               {"BlockNumber", "0"}});
  EXPECT_TRUE(!answers.empty() && answers.back().name == "HRESULT")
      << "a change at a rollback point answered " << (answers.empty() ? "nothing" : answers.back().raw);
}

std::array<std::uint32_t, 3> Life::rollback_point_of(const std::vector<std::array<std::uint32_t, 3>>& listed) {
  std::vector<std::array<std::uint32_t, 3>> synced_points;
  for (std::size_t i = 0; i + 1 < listed.size(); ++i)
    if (synced_tree_at(listed[i], listed)) synced_points.push_back(listed[i]);
  return !synced_points.empty() && chance(50) ? synced_points[pick(synced_points.size())]
                                              : listed[pick(listed.size() - 1)];
}

std::optional<Life::RoundTrip> Life::begin_round_trip(bool spent_too) {
  RoundTrip t;
  t.reason = number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason");
  t.listed = rollback_points();
  if ((t.reason != 0 && !(spent_too && t.reason == kLastDiscSpent)) || t.listed.size() < 2) {
    note("no round trip: WriteProtectReason " + std::to_string(t.reason) + ", " + std::to_string(t.listed.size()) +
         " points listed");
    ++counts_["RollbackRoundTrip not tried"];
    return std::nullopt;
  }
  t.point = rollback_point_of(t.listed);
  // The places a KelSync wrote are compared while the newest state is
  // mounted.
  counts_["told places compared"] += told_places_hold();
  t.before = record();
  return t;
}

void Life::rollback_round_trip(bool unmount_at_point) {
  const std::optional<RoundTrip> trip = begin_round_trip(true);
  if (!trip) return;
  const auto& [reason, listed, point, before] = *trip;
  note("rollback mount to slot " + std::to_string(point[0]) + ", MetaDataFE_LSN " + std::to_string(point[1]) +
       ", FsdLsn " + std::to_string(point[2]) + " with " + std::to_string(before.answered.size()) +
       " files answered since the last KelSync, then " + (unmount_at_point ? "an unmount there" : "back to 0,0,0"));
  const auto answers = ask("RollbackMount", rollback_attributes(point));
  ASSERT_FALSE(answers.empty()) << engine_->describe();
  if (answers.back().attribute("HRESULT") == kDiscFull && every_disc_spent()) {
    note("the save before the rollback found no room");
    mark_full();
    ++counts_["RollbackRoundTrip refused for room"];
    return;
  }
  ASSERT_EQ(answers.back().name, "KelVolume") << answers.back().raw << "\n" << engine_->describe();
  read_names();
  EXPECT_EQ(names_of(sequence_).size(), 0u) << "a RollbackMount whose save met no fault named files\n"
                                            << engine_->describe();
  // The save put the newest tree on the medium, as an unmount's does.
  settled();
  unmounted_ = true;
  ++counts_[std::string("RollbackRoundTrip ") + (unmount_at_point ? "unmounted at the point" : "back to 0,0,0")];
  const std::size_t mark = sim_->service().transcript().size();
  expect_at_rollback_point(point, listed);
  leave_rollback_point(unmount_at_point, mark, reason);
  check_mounted({current()});
}

Attributes Life::rollback_attributes(const std::array<std::uint32_t, 3>& point) {
  return {{"SlotNumber", std::to_string(point[0])},
          {"MetaDataFE_LSN", std::to_string(point[1])},
          {"FsdLsn", std::to_string(point[2])}};
}

void Life::rollback_save_cut(std::uint8_t opcode, int index) {
  const std::optional<RoundTrip> trip = begin_round_trip(false);
  if (!trip) return;
  const auto& [reason, listed, point, before] = *trip;
  note("rollback mount to slot " + std::to_string(point[0]) + ", MetaDataFE_LSN " + std::to_string(point[1]) +
       " with " + std::to_string(before.answered.size()) + " files answered since the last KelSync, its command " +
       std::to_string(index) + " of opcode " + std::to_string(opcode) + " held as the host service stops");
  TranscriptEntry held;
  const auto answers = ask_with_service_stopped_at(
      at_next_request_command(kelsim::delay_answer(kHeldMs, opcode), index), "RollbackMount",
      rollback_attributes(point), &held);
  if (!sim_->service().running()) {
    ASSERT_NO_FATAL_FAILURE(restart_service());
  }
  ASSERT_FALSE(answers.empty()) << engine_->describe();
  read_names();
  const std::uint64_t seq = sequence_;
  const auto all = engine_->elements();
  const bool point_failed = std::any_of(all.begin(), all.end(), [&](const EngineElement& e) {
    return e.name == "Error" && e.attribute("SequenceNumber") == std::to_string(seq) &&
           e.text.find(" failed: the point did not mount; no volume is mounted now") != std::string::npos;
  });
  const bool saved = answers.back().name == "KelVolume" || point_failed;
  // The search that checks the point is listed reads the disc before the
  // save (in the query phase).
  const bool searching = !held.cdb.empty() && held.phase == kel::kPhaseQuery;
  ++counts_[std::string("RollbackSaveCut ") + (held.cdb.empty() ? "unfired"
                                               : saved         ? "saved"
                                               : searching     ? "cut before the save"
                                                               : "save failed")];
  note("the RollbackMount answered " + answers.back().raw +
       (held.cdb.empty() ? std::string() : ", the service stopped at " + held.line()));
  if (!saved) {
    // Nothing let go: the volume stays mounted at its state, every file of
    // the record named waiting where the save was tried, and the next Sync
    // writes them.
    EXPECT_EQ(answers.back().attribute("HRESULT"), kDriveFault) << answers.back().raw;
    if (!searching) expect_record_named(seq, before, false);
    EXPECT_TRUE(reason_kept(reason)) << "a RollbackMount whose save an outage cut protected the volume";
    expect_listing("/");
    if (sync_now()) remount(chance(50), packed_);
    return;
  }
  settled();
  unmounted_ = true;
  if (point_failed) {
    // No volume is mounted: the next request mounts the newest state.
    check_mounted({current()});
    return;
  }
  const std::size_t mark = sim_->service().transcript().size();
  expect_at_rollback_point(point, listed);
  leave_rollback_point(chance(50), mark, reason);
  check_mounted({current()});
}

void Life::leave_rollback_point(bool unmount, std::size_t mark, std::uint64_t reason) {
  if (unmount) {
    const auto bye = send_unmount();
    ASSERT_GE(bye.size(), 2u) << engine_->describe();
    EXPECT_EQ(bye[bye.size() - 2].name, "KelSuccess") << "an unmount at a rollback point answered "
                                                      << bye[bye.size() - 2].raw;
    EXPECT_EQ(bye.back().name, "Shutdown");
    EXPECT_EQ(engine_->wait_exit(), 0) << engine_->describe();
    engine_.reset();
  }
  const auto t = sim_->service().transcript();
  for (std::size_t i = mark; i < t.size(); ++i)
    EXPECT_FALSE(writes_medium(t[i])) << "a volume mounted at a rollback point was written: " << t[i].line();
  if (unmount) {
    restart(chance(50));
    return;
  }
  const EngineElement back = rollback_mount(0, 0, 0);
  EXPECT_EQ(number(back, "WriteProtectReason"), reason) << back.raw;
  if (back.name == "KelVolume") check_free(back);
}


// ---------------------------------------------------------------- damage a later request meets

std::vector<std::pair<std::string, BlocksRead>> Life::store_reads_of_listings() {
  std::map<std::uint64_t, std::string> listing;  // request -> folder
  const std::size_t mark = sim_->service().transcript().size();
  const int slot = cartridge().loaded_slot;
  std::vector<std::string> folders{"/"};
  folders.insert(folders.end(), current().dirs.begin(), current().dirs.end());
  for (const std::string& folder : folders) {
    ask("ReadDirectory", {{"Name", kelsim::escape_name(folder)}});
    listing[sequence_] = folder;
  }
  std::vector<std::pair<std::string, BlocksRead>> out;
  const auto t = sim_->service().transcript();
  int loaded = slot;
  for (std::size_t i = mark; i < t.size(); ++i) {
    const TranscriptEntry& e = t[i];
    if (e.answered && e.status == 0 && !e.check_condition && is_slot_load(e)) loaded = loaded_slot_of(e);
    const auto folder = listing.find(e.sequence);
    if (e.opcode() != 0x28 || e.phase != kel::kPhaseQuery || folder == listing.end() || e.cdb.size() < 9) continue;
    const std::uint32_t first = kelsim::get_be32(e.cdb.data() + 2), count = std::uint32_t{e.cdb[7]} << 8 | e.cdb[8];
    out.push_back({folder->second, {loaded, first, count}});
  }
  return out;
}

bool Life::said_store_unreadable(std::uint64_t seq) const {
  const auto all = engine_->elements();
  return std::any_of(all.begin(), all.end(), [&](const EngineElement& e) {
    return e.name == "Error" && e.attribute("SequenceNumber") == std::to_string(seq) &&
           e.text.rfind("The volume's metadata file QVMetaData", 0) == 0 &&
           e.text.find(" could not be read ") != std::string::npos;
  });
}

Life::DamageMet Life::changes_until_damage_met(const std::string& folder) {
  DamageMet met;
  for (int n = 1 + static_cast<int>(pick(3)); n > 0 && !HasFailure(); --n) {
    met = {std::nullopt, record(), sim_->service().transcript().size()};
    const std::string path = new_path(false);
    Content c = new_content();
    c.size = 1 + pick(300000);
    note("archive " + path + " " + std::to_string(c.size) + (packed_ ? " packed" : "") + ", a store block unreadable");
    const auto res = archive_exchange(path, c);
    // The Archive that meets the damage may fail for it; one refused for
    // room is not followed by a listing of the tree, which would meet it.
    const bool met_here = said_store_unreadable(sequence_);
    if (res.ok && archive_answered(path, c, false, res)) changed(with_file(current(), path, c));
    if (!res.ok && !met_here && !refused_for_room(res.answers, "LateStoreDamage")) {
      ADD_FAILURE() << "Archive of " << path << ": " << (res.last() ? res.last()->raw : res.error) << "\n"
                    << engine_->describe();
    }
    if (met_here) {
      met.seq = sequence_;
      return met;
    }
    if (!res.ok) break;
  }
  met = {std::nullopt, record(), sim_->service().transcript().size()};
  note("list " + folder + ", which reads the unreadable block");
  ask("ReadDirectory", {{"Name", kelsim::escape_name(folder)}});
  if (said_store_unreadable(sequence_)) met.seq = sequence_;
  return met;
}

void Life::late_store_damage() {
  note_volume_track();
  unmount_engine();
  settled();
  check_slot_images();
  // The first engine after the unmount: which store blocks its listings
  // read, then the promise.
  note("remount, cache emptied: the store blocks the listings read");
  restart(true);
  const auto reads = store_reads_of_listings();
  check_mounted({current()});
  if (HasFailure()) return;
  note_volume_track();
  unmount_engine();
  if (reads.empty()) {
    note("the listings read no store file the Check had not read");
    ++counts_["LateStoreDamage no later store read"];
    restart(chance(50));
    check_mounted({current()});
    return;
  }
  const auto& [folder, r] = reads[pick(reads.size())];
  const std::uint32_t lsn = r.first + static_cast<std::uint32_t>(pick(r.count));
  note("a new engine with block " + std::to_string(lsn) + " of slot " + std::to_string(r.slot) +
       " unreadable, which the listing of " + folder + " reads");
  int fault = -1;
  const auto checked = check_with_unreadable_block(r.slot, lsn, &fault);
  ASSERT_FALSE(checked.empty()) << engine_->describe();
  const bool writable = checked.back().name == "KelVolume" && number(checked.back(), "WriteProtectReason") == 0;
  if (writable) check_free(checked.back());
  const DamageMet met = writable ? changes_until_damage_met(folder) : DamageMet{};
  ++counts_[std::string("LateStoreDamage ") + (!writable ? "met by the Check" : met.seq ? "met" : "not met")];
  if (met.seq) {
    note("request " + std::to_string(*met.seq) + " met the damage: every request kind to the volume held");
    held_since_ = {&sim_->service(), met.mark};
    EXPECT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"), 0xC0002F4Fu);
    // Files named lost still hold unsaved pairs: a Sync has something it
    // cannot write.
    const bool unwritten = !answered_.empty();
    expect_record_named(*met.seq, met.before, true);
    expect_every_request_kind_refused_while_held(unwritten);
  }
  std::vector<Tree> candidates{base_};
  candidates.insert(candidates.end(), history_.begin(), history_.end());
  candidates = with_packed_files_left_out(candidates);
  if (writable) unmount_engine();
  else unmount();
  sim_->drive().remove_fault(fault);
  if (HasFailure()) return;
  const bool empty = chance(50);
  note(std::string("the block readable again, cache ") + (empty ? "emptied" : "kept"));
  restart(empty);
  check_mounted(candidates);
}


std::vector<Life::HeldRequest> Life::held_requests(bool unwritten) {
  constexpr std::uint32_t kWriteProtected = 0x80070013, kCannotMake = 0x80010137;
  const auto with = [](Attributes a) {
    a.insert(a.end(), {{"KernelInterface", "0"}, {"BlockNumber", "0"}});
    return a;
  };
  const auto sync_for = [this](const char* why) {
    return [this, why] {
      return ask("Sync", {{"Reason", why}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
    };
  };
  const auto plain = [this](const char* opcode, Attributes a) { return [this, opcode, a] { return ask(opcode, a); }; };
  const Attributes rename = with({{"Name", "/held/a"}, {"NewName", "/held/b"}, {"OldGeneration", "0"},
                                  {"OldVersion", "0"}, {"NewGeneration", "1"}, {"NewVersion", "1"}});
  return {
      {"GetVolumeInfo", plain("GetVolumeInfo", {}), 0, "KelVolume"},
      {"ReadDirectory", plain("ReadDirectory", {{"Name", "/"}}), 0, "KelDirent"},
      {"Archive", [this] { return try_archive_file("/held/new.bin", 3000, 7).answers; }, kCannotMake, nullptr},
      {"CreateDirectory", plain("CreateDirectory", with({{"Name", "/held/x"}})), kWriteProtected, nullptr},
      {"Rename", plain("Rename", rename), kWriteProtected, nullptr},
      {"Delete", plain("Delete", with({{"Name", "/held/a"}, {"Generation", "0"}, {"Version", "0"}})), kWriteProtected,
       nullptr},
      {"RenameDirectory", plain("RenameDirectory", with({{"Name", "/held"}, {"NewName", "/kept"}})), kWriteProtected,
       nullptr},
      {"DeleteDirectory", plain("DeleteDirectory", with({{"Name", "/held"}})), kWriteProtected, nullptr},
      {"SyncTime", sync_for("SyncTime"), unwritten ? kWriteProtected : 0, "KelSync"},
      {"SyncMount", sync_for("SyncMount"), unwritten ? kWriteProtected : 0, "KelSync"},
      {"SyncInternal", sync_for("SyncInternal"), 0, "KelVolume"},
      {"SyncPreDeallocate", sync_for("SyncPreDeallocate"), 0, "KelSync"},
      {"SyncFinalisation", sync_for("SyncFinalisation"), kWriteProtected, nullptr},
      {"Format", plain("Format", {{"VolumeID", "HELD"}, {"Replica", "1"}}), kWriteProtected, nullptr},
      {"GetRollbackInfo", plain("GetRollbackInfo", {}), 0, "KelRollbackInfo"},
  };
}

void Life::expect_every_request_kind_refused_while_held(bool unwritten) {
  for (const HeldRequest& k : held_requests(unwritten)) {
    SCOPED_TRACE(k.what);
    const std::size_t mark = sim_->service().transcript().size();
    const auto got = k.send();
    ASSERT_FALSE(got.empty()) << engine_->describe();
    const EngineElement& last = got.back();
    if (k.refused) {
      EXPECT_EQ(last.attribute("HRESULT"), std::to_string(static_cast<std::int32_t>(k.refused))) << last.raw;
    } else {
      EXPECT_EQ(last.name, k.answer) << last.raw;
    }
    if (last.name == "KelVolume") {
      EXPECT_EQ(number(last, "WriteProtectReason"), 0xC0002F4Fu) << last.raw;
    }
    int said = 0;
    for (const EngineElement& e : engine_->elements())
      said += e.name == "Error" && e.attribute("SequenceNumber") == std::to_string(sequence_) &&
              e.text == kReadOnlyRefusal;
    EXPECT_EQ(said, k.refused ? 1 : 0) << engine_->describe();
    expect_errors_listed(sequence_);
    EXPECT_EQ(writes_since(mark), "") << "a volume held read-only was written";
  }
  archived_.erase("/held/new.bin");
  read_names();
}

}  // namespace e2e::life

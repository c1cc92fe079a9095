// The road's end: UnmountVolume after the fill's last Sync, then a new
// engine on an empty cache that lists the root and restores every file
// answered, each compared byte for byte.
#include "road.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace sweep {

std::string file_content(int n);
int file_number(const std::string& name);

void Road::finish() {
  volume_info();
  const std::string answer = unmount();
  if (aborted_) return;
  if (answer != "KelSuccess") fail("crash", "the final UnmountVolume answered " + answer);
  engine_gone();
  if (!start_engine(paths_.run_dir + "/cache-final")) return;
  const Reply c = ask("Check");
  if (!c.is("KelVolume")) {
    if (!aborted_) fail("crash", "the last engine's Check answered " + c.last());
    aborted_ = true;
    return;
  }
  restore_every_file();
  if (aborted_) return;
  const std::string last = unmount();
  if (!aborted_ && last != "KelSuccess") fail("crash", "the last engine's UnmountVolume answered " + last);
  engine_gone();
}

// UnmountVolume and the engine's end: the reply ends with the answer
// before "Shutdown".
Road::Reply Road::unmount_reply() {
  Reply r = ask_line("UnmountVolume", kelsim::request_line(++sequence_, "UnmountVolume"),
                     [](const EngineElement& e) { return e.name == "Shutdown"; });
  const int status = engine_ ? engine_->wait_exit() : -1;
  if (!aborted_ && status != 0) {
    fail("crash", "the engine ended with " + std::to_string(status) + " after UnmountVolume");
    aborted_ = true;
  }
  if (r.answers.size() >= 2 && r.is("Shutdown")) r.answers.pop_back();
  return r;
}

std::string Road::unmount() { return unmount_reply().last(); }

void Road::restore_every_file() {
  Listing listed;
  if (!list_root(&listed)) return;
  count_first_disc(listed);
  const std::string local = paths_.run_dir + "/restored";
  for (const auto& [name, t] : told_) {
    if (!listed.count(name)) {
      fail("lost", name + " was answered and the last engine does not list it");
      continue;
    }
    kelsim::RestoreRequest q;
    q.name = name;
    q.generation = 1;
    q.version = t.version;
    const kelsim::ExchangeResult x = engine_->restore(++sequence_, q, local);
    Reply r;
    r.sequence = sequence_;
    r.answers = x.answers;
    sign("Restore", r);
    std::ifstream in(local, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!x.ok)
      fail("lost", name + " does not restore: " + r.last() + (x.error.empty() ? "" : " (" + x.error + ")"));
    else if (bytes != file_content(file_number(name)))
      fail("lost", name + " restores with other bytes");
  }
  std::filesystem::remove(local);
}

// On two discs: the files the listing places on the first disc (their
// first extent there).
void Road::count_first_disc(const Listing& listed) {
  if (order_.config.slots < 2) return;
  first_disc_ = 0;
  for (const auto& [name, e] : listed) {
    const Extents x = extents_of(e);
    if (!x.empty() && x.front().first < order_.config.disc_blocks()) ++first_disc_;
  }
}

}  // namespace sweep

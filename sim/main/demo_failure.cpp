// What the demo tells when a step fails (see demo_failure.h).
#include "demo_failure.h"

#include "demo_names.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

namespace fs = std::filesystem;
using kelsim::EngineElement;
using kelsim::EngineProcess;

namespace keldemo {
namespace {

std::uint64_t number(const EngineElement& e, const char* key) {
  return std::strtoull(e.attribute(key).c_str(), nullptr, 10);
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "signal 6 (SIGABRT, Aborted)".
std::string signal_text(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  const char* what = ::sigdescr_np(sig);
  return format("signal %d (SIG%s, %s)", sig, abbrev ? abbrev : "?", what ? what : "unknown");
}

// The dump the crash handler wrote of process `pid` in `folder`
// ("KelDriver<time><code>-<pid>.dmp"), "" when there is none.
std::string dump_of(const std::string& folder, int pid) {
  const std::string tail = "-" + std::to_string(pid) + ".dmp";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("KelDriver", 0) == 0 && name.size() > tail.size() && ends_with(name, tail))
      return e.path().string();
  }
  return "";
}

// How the engine ended, when it has: the signal that killed it and where
// its dump is (*died set), or its exit status; "" while it runs.
std::string engine_end(const FailureContext& c, bool* died) {
  int code = 0, sig = 0;
  if (!c.engine->ended(&code, &sig, std::chrono::milliseconds(c.no_answer ? 5000 : 0))) return "";
  if (sig == 0) return format("\n  the engine ended with exit status %d", code);
  *died = true;
  const std::string folder = !c.dump_folder.empty()
                                 ? c.dump_folder
                                 : (fs::path(c.engine->registry_file()).parent_path() / "crash-dumps").string();
  const std::string dump = dump_of(folder, c.engine->pid());
  return "\n  the engine (process " + std::to_string(c.engine->pid()) + ") died of " + signal_text(sig) +
         (dump.empty() ? "; it left no dump in " + folder : "; its dump: " + dump);
}

// The engine's "Error" and "Warning" messages from the end of the answers
// of the requests before `sequence` on: those written while that request
// (and any after it) ran.
std::vector<std::string> request_messages(const EngineProcess& engine, std::uint64_t sequence) {
  const auto all = engine.elements();
  std::size_t from = 0;
  for (std::size_t i = all.size(); i-- > 0;)
    if (!all[i].is_debug() && number(all[i], "SequenceNumber") < sequence) {
      from = i + 1;
      break;
    }
  std::vector<std::string> lines;
  for (std::size_t i = from; i < all.size(); ++i)
    if (shown_message(all[i])) lines.push_back(message_line(all[i]));
  return lines;
}

// The request's messages sorted as the failure shows them.
struct RequestMessages {
  std::vector<std::string> errors;  // the cause is among them
  std::vector<std::string> warnings;
};

RequestMessages sorted_messages(const EngineProcess& engine, std::uint64_t sequence) {
  RequestMessages m;
  for (auto& l : request_messages(engine, sequence)) {
    if (l.rfind("Error: ", 0) != 0) m.warnings.push_back(std::move(l));
    else m.errors.push_back(std::move(l));
  }
  if (m.warnings.size() > 3) m.warnings.erase(m.warnings.begin(), m.warnings.end() - 3);
  return m;
}

// The last lines of the engine's standard error that are not among the
// messages shown.
std::vector<std::string> standard_error_lines(const EngineProcess& engine, const RequestMessages& m) {
  std::vector<std::string> lines;
  for (const auto& l : last_lines(engine.standard_error(), 10)) {
    const auto among = [&l](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), l) != v.end(); };
    if (!l.empty() && !among(m.errors) && !among(m.warnings)) lines.push_back(escaped(l, false));
  }
  return lines;
}

// Lines under a heading of their own ("" when there are none).
std::string under(const char* heading, const std::vector<std::string>& lines) {
  if (lines.empty()) return "";
  std::string text = std::string("\n  ") + heading;
  for (const auto& l : lines) text += "\n    " + l;
  return text;
}

// The messages of the request that failed under headings of their own: its
// "Error" messages first, each text once (the cause is among them), then
// its last Warnings, and the last lines of the engine's standard error
// that are not among them. Before them, the socket of each pipe they name.
std::string engine_messages(const FailureContext& c) {
  const RequestMessages m = sorted_messages(*c.engine, c.sequence);
  std::string text;
  for (const auto& l : pipe_sockets(m.errors, c.pipe_dir)) text += "\n  " + l;
  text += under("the engine's Error messages of the request:", each_once(m.errors, 6, 6));
  text += under("its last Warning messages:", m.warnings);
  text += under("the last lines of the engine's standard error:", standard_error_lines(*c.engine, m));
  return text;
}

// Whether process `pid` runs (one that ended and waits to be reaped does
// not).
bool process_runs(int pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat(std::istreambuf_iterator<char>(in), {});
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

}  // namespace

std::string hresult_meaning(std::uint32_t hr) {
  static const std::map<std::uint32_t, const char*> kMeanings{
      {0x80070002u, "not found (or not of the generation and version named)"},
      {0x80070003u, "the path was not found"},
      {0x80070005u, "access denied"},
      {0x8007000Du, "the data differs from the file on the volume"},
      {0x8007000Eu, "not enough memory"},
      {0x80070013u, "the medium is write-protected"},
      {0x80070015u, "the drive is not ready"},
      {0x8007001Du, "the drive could not write"},
      {0x8007001Eu, "the drive could not read"},
      {0x8007001Fu, "the drive failed"},
      {0x80070050u, "a file of that name exists"},
      {0x80070057u, "a parameter is not valid"},
      {0x8007006Cu, "the medium is in use by another engine"},
      {0x80070070u, "the disc is full"},
      {0x8007007Bu, "the name is not valid"},
      {0x80070091u, "the folder is not empty"},
      {0x800700CEu, "the name is too long"},
      {0x8007045Du, "an input/output error of the drive"},
      {0x8007054Fu, "an internal error"},
      {0x80010137u, "the file could not be made or replaced"},
  };
  const auto it = kMeanings.find(hr);
  return it == kMeanings.end() ? "" : it->second;
}

std::uint32_t hresult_of(const EngineElement& e) {
  return static_cast<std::uint32_t>(std::strtol(e.attribute("HRESULT").c_str(), nullptr, 10));
}

std::string hresult_text(const EngineElement& e) {
  const std::uint32_t hr = hresult_of(e);
  const std::string meaning = hresult_meaning(hr);
  if ((hr & 0xFFFF0000u) == 0x80070000u)
    return format("HRESULT 0x%08X (Win32 code %u%s%s)", hr, hr & 0xFFFF, meaning.empty() ? "" : ": ",
                  meaning.c_str());
  return format("HRESULT 0x%08X", hr) + (meaning.empty() ? "" : " (" + meaning + ")");
}

std::string message_line(const EngineElement& e) {
  return e.name + ": " + escaped(e.text.substr(0, e.text.find('\n')), false);
}

bool shown_message(const EngineElement& e) { return e.name == "Error" || e.name == "Warning"; }

std::vector<std::string> each_once(const std::vector<std::string>& lines, std::size_t head, std::size_t tail) {
  std::vector<std::pair<std::string, std::size_t>> texts;
  std::map<std::string, std::size_t> at;
  for (const auto& m : lines) {
    const auto [it, fresh] = at.emplace(m, texts.size());
    if (fresh)
      texts.emplace_back(m, 1);
    else
      ++texts[it->second].second;
  }
  const std::size_t skipped = texts.size() > head + tail ? texts.size() - head - tail : 0;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (skipped > 0 && i == head)
      out.push_back(format("... and %zu other %s", skipped, skipped == 1 ? "text" : "texts"));
    if (skipped > 0 && i >= head && i < head + skipped) continue;
    out.push_back(texts[i].first + (texts[i].second > 1 ? format(" (%zu times)", texts[i].second) : ""));
  }
  return out;
}

std::string service_end(int pid, const std::string& service_log) {
  if (pid <= 0 || process_runs(pid)) return "";
  // The service writes why it stops before it stops serving.
  std::string word;
  for (const auto& l : last_lines(read_file(service_log), 100))
    if (l.rfind("kelsim-host: stopped", 0) == 0) word = l.substr(13);
  return format("the service kelsim-host (process %d) has ended, so no drive command reaches the drive: ", pid) +
         (word.empty() ? "it left no word in its log (a signal it cannot catch, such as SIGKILL, or a crash ended it)"
                       : "it was " + word);
}

std::vector<std::string> pipe_sockets(const std::vector<std::string>& errors, const std::string& pipe_dir) {
  static const std::string kPrefix = "\\\\.\\pipe\\";
  std::vector<std::string> names, out;
  for (const auto& l : errors)
    for (std::size_t at = l.find(kPrefix); at != std::string::npos; at = l.find(kPrefix, at + 1)) {
      const std::size_t from = at + kPrefix.size();
      const std::string name = l.substr(from, l.find_first_of(" ),;:", from) - from);
      if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  if (pipe_dir.empty()) return out;
  for (const auto& name : names)
    out.push_back("the pipe " + kPrefix + name + " the engine names is the socket " +
                  printable_name((fs::path(pipe_dir) / name).string()) + " here");
  return out;
}

FailureView failure_view(const FailureContext& c) {
  FailureView v;
  if (const std::string end = service_end(c.service_pid, c.service_log); !end.empty()) v.text += "\n  " + end;
  if (c.engine != nullptr) v.text += engine_end(c, &v.died) + engine_messages(c);
  if (!c.service_log.empty()) {
    v.text += "\n  last lines of the service's log:";
    for (const auto& l : last_lines(read_file(c.service_log), 10)) v.text += "\n    " + l;
  }
  return v;
}

}  // namespace keldemo

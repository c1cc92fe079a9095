// The demo's session run in the test's own process against a simulated
// drive of its own.
#pragma once

#include "demo_session.h"
#include "sim/engine_process.h"
#include "sim/harness.h"

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

namespace e2e {

// Whether `line` is a step's progress line. Off a terminal a step that has
// run a second prints one as a line of its own, wherever the step is then
// (between any two of its lines): "    ... 2 s, 140 drive commands served",
// or of a file in hand "    ... /demo/a.bin: 3.5 MiB, 12.0 MB/s".
inline bool progress_line(const std::string& line) {
  static const std::regex form(
      R"(    \.\.\. ([0-9]+ s, [0-9]+ drive commands served|.*: [0-9.]+ (bytes|KiB|MiB|GiB), [0-9]+\.[0-9] MB/s))");
  return std::regex_match(line, form);
}

// The demo's output without its progress lines: its lines as they read
// whatever the pace they came at.
inline std::string without_progress(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (!progress_line(line)) out += line + (in.eof() ? "" : "\n");
  return out;
}

// The session in this process against a SimHarness of its own, its output
// kept in `out` without the progress lines.
class InProcessSession {
 public:
  explicit InProcessSession(kelsim::HarnessOptions ho = {}) : sim_(std::move(ho)) {
    const std::string work = sim_.directory() + "/work";
    std::filesystem::create_directories(work);
    o.engine = KEL_DRIVER_PROGRAM;
    o.work = work;
    o.text_file = std::string(KEL_SOURCE_DIR) + "/README.md";
    o.cartridge = sim_.cartridge_directory();
    o.out = [this](const std::string& line) {
      if (!progress_line(line)) out += line + "\n";
    };
    o.err = [this](const std::string& line) { err += line + "\n"; };
    o.start_engine = [this](const kelsim::EngineProcessOptions& eo) {
      return std::make_unique<kelsim::EngineProcess>(sim_, eo);
    };
  }
  kelsim::SimHarness& sim() { return sim_; }
  int run() { return keldemo::run(o); }

  keldemo::Options o;
  std::string out, err;  // standard output and error

 private:
  kelsim::SimHarness sim_;
};

}  // namespace e2e

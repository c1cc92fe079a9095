// The demo's session run in the test's own process against a simulated
// drive of its own.
#pragma once

#include "demo_session.h"
#include "sim/engine_process.h"
#include "sim/harness.h"

#include <filesystem>
#include <memory>
#include <string>

namespace e2e {

// The session in this process against a SimHarness of its own, its output
// kept in `out`.
class InProcessSession {
 public:
  explicit InProcessSession(kelsim::HarnessOptions ho = {}) : sim_(std::move(ho)) {
    const std::string work = sim_.directory() + "/work";
    std::filesystem::create_directories(work);
    o.engine = KEL_DRIVER_PROGRAM;
    o.work = work;
    o.text_file = std::string(KEL_SOURCE_DIR) + "/README.md";
    o.cartridge = sim_.cartridge_directory();
    o.out = [this](const std::string& line) { out += line + "\n"; };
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

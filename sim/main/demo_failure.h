// What the demo tells when a step fails, under the step's own line: the
// end of its own service and of the engine, the pipe the engine names as
// the socket it is here, the engine's messages of the request that failed
// (its Errors, the cause among them, then its last Warnings), and the last
// lines of the service's log.
#pragma once

#include "sim/engine_process.h"

#include <cstdint>
#include <string>
#include <vector>

namespace keldemo {

// The meaning in words of an HRESULT a user meets ("" : none known).
std::string hresult_meaning(std::uint32_t hr);
// The HRESULT an "HRESULT" answer carries (signed decimal).
std::uint32_t hresult_of(const kelsim::EngineElement& e);
// "HRESULT 0x80070070 (Win32 code 112: the disc is full)".
std::string hresult_text(const kelsim::EngineElement& e);

// A message of the engine as one line: its kind and the first line of its
// text ("Error: ...").
std::string message_line(const kelsim::EngineElement& e);
// The messages the demo shows: "Error" and "Warning".
bool shown_message(const kelsim::EngineElement& e);

// The lines, each text once with how often it came, in the order each
// first came: at most the first `head` texts and the last `tail`, with how
// many others lie between.
std::vector<std::string> each_once(const std::vector<std::string>& lines, std::size_t head, std::size_t tail = 0);

// How the demo's own service ended ("": it runs, or none is known): its
// process `pid` is gone, stopped by the signal its log names last, or
// without a word there.
std::string service_end(int pid, const std::string& service_log);

// For each pipe an "Error" line names ("\\.\pipe\NAME"), the socket that
// serves it here, in the folder `pipe_dir`: one line each.
std::vector<std::string> pipe_sockets(const std::vector<std::string>& errors, const std::string& pipe_dir);

struct FailureContext {
  kelsim::EngineProcess* engine = nullptr;  // the engine that ran the step (null: none)
  std::uint64_t sequence = 0;               // the request that failed
  bool no_answer = false;                   // it gave none: the engine's end is waited for a while
  std::string dump_folder;                  // of the engine's dumps ("": beside its registry file)
  std::string service_log;                  // "": none
  int service_pid = 0;                      // the demo's own service (0: none)
  std::string pipe_dir;                     // the folder of the pipe sockets ("": not known)
};

struct FailureView {
  std::string text;   // lines, each after a newline
  bool died = false;  // the engine died of a signal
};

// What follows a failed step's own line.
FailureView failure_view(const FailureContext& c);

}  // namespace keldemo

// The result of one step of the user-data writer or of its volume control:
// the step's result code with the engine's result of the request the step
// failed on, so that whoever records or tells the code has the step's own
// result and maps it (Win32FromEngineResult), never a result another step
// or thread left behind.
#pragma once

#include <cstdint>

namespace kel {

// A plain code is a step no request failed (an invalid argument, no room, a
// refusal of the writer's own): its engine result is 0. KEL_EOUTAGE as the
// engine result: that request's drive command never reached the drive.
struct StepResult {
  std::uint32_t code = 0;
  std::uint32_t engine_result = 0;

  constexpr StepResult() = default;
  constexpr StepResult(std::uint32_t c, std::uint32_t engine = 0) : code(c), engine_result(engine) {}  // NOLINT
  constexpr explicit operator bool() const { return code != 0; }
  // Whether the step answered `c` (whatever its engine result).
  friend constexpr bool operator==(const StepResult& r, std::uint32_t c) { return r.code == c; }
};

}  // namespace kel

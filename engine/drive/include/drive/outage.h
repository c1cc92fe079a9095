// Drive commands that never reached the drive: the host service that
// carries them to it stopped (no service on its pipe, or the pipe broke
// before the answer). Such a command fails with KEL_EOUTAGE, its own
// result: an outage, not a fault of the drive or the cartridge. It tells
// nothing of the disc, so it protects nothing and loses nothing; whoever
// sets a write-protect reason or a mount state after a failed command asks
// that command's result (KEL_EOUTAGE sets none). A command cut after it was
// sent may have run on the drive: what the engine knew of the disc from its
// own answers is read again once the service answers (the drive layer's
// information caches are dropped at the next use), so nothing is written
// on a stale write address.
#pragma once

#include "kel/engine_errno.h"

#include <cstdint>

namespace drive_outage {

// Whether a failed command's result is an outage.
constexpr bool is_outage(int result) { return result == KEL_EOUTAGE; }

}  // namespace drive_outage

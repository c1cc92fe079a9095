// Drive commands that never reached the drive: the host service that
// carries them to it stopped (no service on its pipe, or the pipe broke
// before the answer). Such a failure is an outage, not a fault of the drive
// or the cartridge: it tells nothing of the disc, so it protects nothing
// and loses nothing. A command cut after it was sent may have run on the
// drive: what the engine knew of the disc from its own answers is read
// again once the service answers (the drive layer's information caches are
// dropped at the next use), so nothing is written on a stale write address.
#pragma once

namespace drive_outage {

// From a command that never reached the drive until the next command the
// service answers, process-wide.
bool service_out_of_reach();

// Whether a result the pipe's transfer gave (its Win32 code) means the
// command never reached the drive; the drive layer notes it.
bool note_transfer(int win32);

// How many commands never reached the drive since the process started: a
// state learnt from the drive before a later count is to be learnt again.
std::uint64_t count();

// True once for the first answer the service gave after an outage: its
// drive may report a reset with it (a service that serves again brings a
// drive that was reset), and the command it came with was not run.
bool first_answer_after_outage();

}  // namespace drive_outage

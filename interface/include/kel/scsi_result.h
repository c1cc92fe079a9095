// What became of one SCSI command sent to the host service: made where its
// answer, or the want of one, is met, and carried as it is to whoever
// decides whether a failure is the drive's or an outage of the road to it.
#pragma once

#include <cstdint>

namespace kel {

enum class ScsiReach : std::uint8_t {
  // Refused before it was sent (bad arguments, a request already in flight
  // on the thread, the medium's lock refused): nothing ran, nothing is lost.
  NotSent = 0,
  // No answer came: no host service serves the pipe, or the connection
  // broke or the client stopped before the answer. An outage, not a fault
  // of the drive or the cartridge; a command cut after it was sent may
  // have run.
  NoAnswer = 1,
  // The service answered: the drive's answer, whatever its status or code.
  Answered = 2,
  // Answered, and the first command sent on a connection made after an
  // earlier one ended: the service may have started anew since, and the
  // drive behind it with it (its reset notice may come with this answer).
  AnsweredOnNewLink = 3,
};

// One command's result, as the transport hands it on (it crosses from the
// interface library to the engine: fixed layout).
struct ScsiResult {
  std::uint32_t error = 0;  // 0, or the Win32 error the transfer failed with
  ScsiReach reach = ScsiReach::NotSent;
  std::uint8_t status = 0;        // answered with error 0: 1 sense came back, 0 GOOD
  std::uint8_t sense_length = 0;  // the sense bytes copied
  std::uint8_t reserved = 0;

  bool answered() const { return reach == ScsiReach::Answered || reach == ScsiReach::AnsweredOnNewLink; }
  // A failed command that never reached the drive.
  bool outage() const { return error != 0 && reach == ScsiReach::NoAnswer; }
};
static_assert(sizeof(ScsiReach) == 1);
static_assert(sizeof(ScsiResult) == 8);

}  // namespace kel

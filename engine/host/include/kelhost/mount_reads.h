// What a mount read, judged by the reads' own results: a mount that met a
// read the drive answered with a failure (any sense, a medium error, a
// drive not ready, a hardware error) has not read the volume whole. Such a
// mount writes nothing: while a watch on the mounting thread holds a failed
// read, every command that would change a disc or the cartridge memory is
// refused before it is sent, and the mount ends read-only or failed.
//
// A watch lives on the thread that mounts, for the length of the mount; the
// reads of other threads are never counted in it. A read that never reached
// the drive is an outage (drive/outage.h), not a failed read.
#pragma once

#include <cstdint>
#include <vector>

namespace mount_reads {

// A READ(10) the drive answered with a failure: its blocks and sense.
struct FailedRead {
  std::uint32_t first = 0, count = 0;
  std::uint8_t key = 0, asc = 0;  // the sense key and code
};

class Watch {
 public:
  Watch();
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  friend void note_failed_read(std::uint32_t, std::uint32_t, const unsigned char*);
  friend bool damaged();
  friend void excuse_unrecovered(std::uint32_t);
  Watch* outer_;
  std::vector<FailedRead> failed_;
};

// Called by the drive layer for a READ(10) of `count` blocks from `first`
// that reached the drive and failed (not for blocks a write-once disc never
// recorded); `sense` fixed-format, or null.
void note_failed_read(std::uint32_t first, std::uint32_t count, const unsigned char* sense);
// Whether the mount watched on this thread met a failed read it did not
// excuse: it has not read the volume whole and may write nothing.
bool damaged();
// The unrecovered read (03/11/xx) of `block` is what the mount expects of
// a structure it makes anew from what it read whole (an integrity
// descriptor a power cut tore on a rewritable disc): the unrecovered reads
// that hold the block are no damage. A read of it that failed otherwise
// stays.
void excuse_unrecovered(std::uint32_t block);

// Whether a command of this operation code changes a disc or the
// cartridge memory (and so is refused during a damaged mount).
bool changes_medium(std::uint8_t opcode);

}  // namespace mount_reads

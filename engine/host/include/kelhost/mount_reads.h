// What a mount read, judged by the reads' own results: a mount that met a
// read the drive answered with a failure (any sense, a medium error, a
// drive not ready, a hardware error) has not read the volume whole. Such a
// mount writes nothing: every command that would change a disc or the
// cartridge memory is refused before it is sent, and the mount ends
// read-only or failed.
//
// Each mount attempt has one Verdict. The mount record holds it for the
// volume's life and the drive layer keeps it attached (its transport
// refuses every change on any thread while it is damaged); a Watch binds
// it to the mounting thread for the length of the mount, so that the
// reads of that thread, and of no other, are counted in it. Damage found
// after the mount (the volume's own files did not read) holds the same
// verdict. The verdict ends with its mount: a failed mount, an unmount, or
// an attempt of a search for rollback points lets it go whole, and the next
// mount judges only its own reads. A read that never reached the drive is
// an outage (drive/outage.h), not a failed read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace mount_reads {

// A READ(10) the drive answered with a failure: its blocks and sense.
struct FailedRead {
  std::uint32_t first = 0, count = 0;
  std::uint8_t key = 0, asc = 0;  // the sense key and code
};

// One mount's verdict. Shared by the mounting thread, the mount record,
// the drive layer and the request thread that holds it: every member is
// safe from any thread.
class Verdict {
 public:
  void note(const FailedRead& r);
  // The unrecovered read (03/11/xx) of `block` is what the mount expects of
  // a structure it makes anew from what it read whole (an integrity
  // descriptor a power cut tore on a rewritable disc): the unrecovered
  // reads that hold the block are no damage. A read of it that failed
  // otherwise stays.
  void excuse_unrecovered(std::uint32_t block);
  // Damage found after the mount: held from now on (once or more).
  void hold();
  // Whether the mount met a failed read it did not excuse, or was held:
  // it has not read the volume whole and may write nothing.
  bool damaged() const;

 private:
  mutable std::mutex mu_;
  std::vector<FailedRead> failed_;
  bool held_ = false;
};

// Binds a verdict to the calling thread for its own life.
class Watch {
 public:
  explicit Watch(std::shared_ptr<Verdict> verdict);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  friend std::shared_ptr<Verdict> watched();
  friend void note_failed_read(std::uint32_t, std::uint32_t, const unsigned char*);
  Watch* outer_;
  std::shared_ptr<Verdict> verdict_;
};

// The verdict a watch binds to this thread, or null.
std::shared_ptr<Verdict> watched();
// Called by the drive layer for a READ(10) of `count` blocks from `first`
// that reached the drive and failed (not for blocks a write-once disc never
// recorded); `sense` fixed-format, or null. Counted in the verdict watched
// on this thread, if any.
void note_failed_read(std::uint32_t first, std::uint32_t count, const unsigned char* sense);
// Whether the verdict watched on this thread is damaged.
bool damaged();
// Verdict::excuse_unrecovered of the verdict watched on this thread.
void excuse_unrecovered(std::uint32_t block);

// Whether a command of this operation code changes a disc or the
// cartridge memory (and so is refused while a verdict is damaged).
bool changes_medium(std::uint8_t opcode);

}  // namespace mount_reads

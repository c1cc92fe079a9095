// The mount's verdict over its own reads (kelhost/mount_reads.h).
#include "kelhost/mount_reads.h"

#include <utility>

namespace mount_reads {
namespace {

// The innermost Watch on this thread, or null. Reads made on another thread are not seen through
// it.
thread_local Watch* t_watch = nullptr;

// SCSI sense key 3 is a medium error and additional code 0x11 an unrecovered read error; a failure
// recorded without sense data does not match.
bool unrecovered(const FailedRead& r) { return r.key == 0x03 && r.asc == 0x11; }

}  // namespace

void Verdict::note(const FailedRead& r) {
  std::lock_guard<std::mutex> lk(mu_);
  failed_.push_back(r);
}

void Verdict::excuse_unrecovered(std::uint32_t block) {
  std::lock_guard<std::mutex> lk(mu_);
  std::erase_if(failed_, [&](const FailedRead& r) {
    // Subtracting after the first test avoids the overflow first + count could have: with first
    // 100 and count 16, block 115 matches and 116 does not. One matching block drops the whole
    // record.
    return block >= r.first && block - r.first < r.count && unrecovered(r);
  });
}

void Verdict::hold() {
  std::lock_guard<std::mutex> lk(mu_);
  held_ = true;
}

bool Verdict::damaged() const {
  std::lock_guard<std::mutex> lk(mu_);
  return held_ || !failed_.empty();
}

// Watches nest: each remembers the one it covers and restores it on destruction, so they must end
// in reverse order on the thread that made them.
Watch::Watch(std::shared_ptr<Verdict> verdict) : outer_(t_watch), verdict_(std::move(verdict)) { t_watch = this; }

Watch::~Watch() { t_watch = outer_; }

std::shared_ptr<Verdict> watched() { return t_watch ? t_watch->verdict_ : nullptr; }

// A non-null sense must hold at least 13 bytes.
void note_failed_read(std::uint32_t first, std::uint32_t count, const unsigned char* sense) {
  if (!t_watch || !t_watch->verdict_) return;
  FailedRead r{first, count};
  if (sense) {
    r.key = sense[2] & 0x0F;
    r.asc = sense[12];
  }
  t_watch->verdict_->note(r);
}

bool damaged() {
  const std::shared_ptr<Verdict> v = watched();
  return v && v->damaged();
}

void excuse_unrecovered(std::uint32_t block) {
  if (const std::shared_ptr<Verdict> v = watched()) v->excuse_unrecovered(block);
}

bool changes_medium(std::uint8_t opcode) {
  switch (opcode) {
    case 0x04:  // FORMAT UNIT
    case 0x2A:  // WRITE(10)
    case 0x2E:  // WRITE AND VERIFY(10)
    case 0x35:  // SYNCHRONIZE CACHE(10)
    case 0x53:  // RESERVE TRACK
    case 0x5B:  // CLOSE TRACK/SESSION
    case 0x8D:  // WRITE ATTRIBUTE
    case 0xA1:  // BLANK
    case 0xAA:  // WRITE(12)
    case 0xD2:  // RESERVED WRITE (vendor)
    case 0xDB:  // WRITE ATTRIBUTE (vendor)
      return true;
    default:
      return false;
  }
}

}  // namespace mount_reads

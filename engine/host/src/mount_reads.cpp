// The mount's watch over its own reads (kelhost/mount_reads.h).
#include "kelhost/mount_reads.h"

#include <algorithm>

namespace mount_reads {
namespace {

thread_local Watch* t_watch = nullptr;

bool unrecovered(const FailedRead& r) { return r.key == 0x03 && r.asc == 0x11; }

}  // namespace

Watch::Watch() : outer_(t_watch) { t_watch = this; }

Watch::~Watch() { t_watch = outer_; }

void note_failed_read(std::uint32_t first, std::uint32_t count, const unsigned char* sense) {
  if (!t_watch) return;
  FailedRead r{first, count};
  if (sense) {
    r.key = sense[2] & 0x0F;
    r.asc = sense[12];
  }
  t_watch->failed_.push_back(r);
}

bool damaged() { return t_watch && !t_watch->failed_.empty(); }

void excuse_unrecovered(std::uint32_t block) {
  if (!t_watch) return;
  auto& f = t_watch->failed_;
  f.erase(std::remove_if(f.begin(), f.end(),
                         [&](const FailedRead& r) {
                           return block >= r.first && block - r.first < r.count && unrecovered(r);
                         }),
          f.end());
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

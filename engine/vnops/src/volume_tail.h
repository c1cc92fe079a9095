// The blocks at the end of what a rewritable disc holds that a file took
// and recorded nothing in for good, and their way back to the volume.
#pragma once

#include "kelcache/cache.h"
#include "kelvfs/mdcudfsr_mount.h"

#include <cstdint>

namespace kelvnops {

// Sectors [first, end) of the disc that takes the writes.
struct Run {
  std::uint32_t first = 0, end = 0;
};

// The run a file's extents hold from byte `from` of it on, without a break
// and on the disc that takes the writes; false where they break, leave that
// disc or hold nothing from there.
bool run_from(mdcudfsr_mount* mnt, mdcudfsr_cache_node* n, std::uint64_t from, Run* run);

// The first block of `run` that goes back to the volume, the next writable
// address being `nwa`: the run reaches the address and no metadata lies in
// it or past it (the metadata address ends where metadata was placed); the
// give-back starts at the run's first whole unit. 0 where none goes back.
std::uint32_t tail_to_give_back(const mdcudfsr_mount* mnt, const Run& run, std::uint32_t nwa);

// Moves the next writable address back to the first block of `run` that
// goes back (tail_to_give_back), the caller holding the volume's lock;
// `what` names the blocks in the trace. True when some went back.
bool give_back(mdcudfsr_mount* mnt, const Run& run, const char* what);

// The volume's lock: the root node's, which a flush takes first of all the
// nodes' and holds to its end while it places metadata and moves the
// addresses (the volume's requests reserve ranges under it too). Taken
// before a file's own lock, in the tree's order.
class VolumeLock {
 public:
  explicit VolumeLock(mdcudfsr_mount* mnt) : root_(mnt->root_node) {
    if (root_) mdcudfsr_cache_lock_node(root_, MDCUDFSR_WAIT_FOREVER);
  }
  ~VolumeLock() {
    if (root_) mdcudfsr_cache_unlock_node(root_);
  }
  VolumeLock(const VolumeLock&) = delete;
  VolumeLock& operator=(const VolumeLock&) = delete;

 private:
  mdcudfsr_cache_node* root_;
};

}  // namespace kelvnops

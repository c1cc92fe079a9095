// The units the vnode operations count the volume's blocks in.
#pragma once

#include "kelvfs/mdcudfsr_mount.h"

#include <cstdint>

namespace kelvnops {

// A rewritable disc is written in units of this many blocks.
inline constexpr std::uint32_t kRewritableUnitBlocks = 32;

// `blocks` rounded up to whole rewritable units (`blocks` below 2^32 - 31).
inline constexpr std::uint32_t whole_units(std::uint32_t blocks) {
  return (blocks + kRewritableUnitBlocks - 1) / kRewritableUnitBlocks * kRewritableUnitBlocks;
}

// The volume's logical block size; 2048 while the mount knows none.
inline std::uint32_t block_size(const mdcudfsr_mount* mnt) {
  return mnt->logical_block_size ? mnt->logical_block_size : 2048;
}

}  // namespace kelvnops

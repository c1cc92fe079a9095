// The blocks at the end of what a rewritable disc holds (see volume_tail.h).
#include "volume_tail.h"

#include "udf/udf_extent.h"
#include "udf/udf_mount.h"
#include "udf/udf_names.h"
#include "volume_units.h"
#include "vnops_log.h"

namespace kelvnops {

// Finds the unbroken run of sectors at the end of a file and hands its whole units back by
// lowering the next writable address. The walk rejects a start inside a block, an unmapped or
// foreign-disc extent and a gap between extents; on false, the run may already be partly filled
// in. The address only moves down, and only when the run reaches it.
bool run_from(mdcudfsr_mount* mnt, mdcudfsr_cache_node* n, std::uint64_t from, Run* run) {
  if (!n || !n->udf_data) return false;
  const std::uint32_t bs = block_size(mnt);
  const mdcudfsr_extent_list* list = &n->udf_data->extents;
  const auto held = mdcudfsr_extent_list_hold(list);
  std::uint64_t within = 0;
  const mdcudfsr_extent_entry* x = mdcudfsr_offset2extent(list, from, &within);
  if (!x || within % bs) return false;
  for (const mdcudfsr_extent_entry* e = x; e; e = e->next) {
    const std::uint32_t len = EXTENT_LENGTH(e->extent.len);
    const std::uint32_t lsn = mdcudfsr_lbn2lsn(mnt, MDCUDFSR_PARTITION_PHYSICAL, e->extent.loc.lb_num, nullptr);
    if (lsn == MDCUDFSR_INVALID_LSN || e->extent.loc.part_num != mnt->current_disc + 1 ||
        (e != x && lsn != run->end))
      return false;
    if (e == x) run->first = lsn + static_cast<std::uint32_t>(within / bs);
    // A partly filled last block counts whole: 5000 bytes in 2048-byte blocks take 3.
    run->end = lsn + (len + bs - 1) / bs;
  }
  return true;
}

std::uint32_t tail_to_give_back(const mdcudfsr_mount* mnt, const Run& run, std::uint32_t nwa) {
  if (mnt->metadata_nwa > run.first) return 0;
  const std::uint32_t from = whole_units(run.first);
  // With nwa 200, a run 100-200 goes back from 128, but 193-200 rounds up to 224 and gives
  // nothing.
  if (run.end < nwa || from == 0 || from >= nwa) return 0;
  return from;
}

bool give_back(mdcudfsr_mount* mnt, const Run& run, const char* what) {
  const std::uint32_t nwa = mnt->next_writable_address;
  const std::uint32_t from = tail_to_give_back(mnt, run, nwa);
  if (from == 0) return false;
  VN_LOG(KEL_LOG_INFO, "%s 0x%X-0x%X given back\n", what, from, nwa);
  mnt->next_writable_address = from;
  return true;
}

}  // namespace kelvnops

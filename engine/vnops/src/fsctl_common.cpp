/*
 * Backs the control handlers with three independent helpers: one stamps the volume's clocks around
 * opening its session, one holds a cache node's lock for the life of a scope, and one turns an
 * extent list into block-based space entries. They work on the mount, node or list handed in. The
 * session and extent helpers log a failure and return its error code, while locking reports none.
 */
#include "fsctl_common.h"

#include "kelcache/cache.h"
#include "kel/engine_errno.h"
#include "kelvfs/mdcudfsr_mount.h"
#include "udf/udf_names.h"
#include "kelvfs/mdcudfsr_session.h"
#include "kelvfs/mdcudfsr_time.h"
#include "volume_units.h"

namespace kelvnops {

int open_session_for_change(mdcudfsr_mount* mnt, vfs_context_t ctx) {
  // The modification time is stamped before the session opens and stays changed if that fails; the
  // partial flush time moves only on success.
  mdcudfsr_update_vol_last_modification_time(mnt);
  const int err = mdcudfsr_update_session(mnt, ctx, MDCUDFSR_SESSION_OPEN);
  if (err) {
    VN_LOGK(KEL_LOG_ERR, "err=%d\n", err);
    return err;
  }
  mdcudfsr_update_vol_last_partial_flush_time(mnt);
  return 0;
}

NodeLockGuard::NodeLockGuard(mdcudfsr_cache_node* node) : node_(node) {
  // A null node is accepted: no lock is taken, and the destructor's same test skips the unlock.
  if (node_) mdcudfsr_cache_lock_node(node_, MDCUDFSR_WAIT_FOREVER);
}
NodeLockGuard::~NodeLockGuard() {
  if (node_) mdcudfsr_cache_unlock_node(node_);
}

// Fills out[0..count) from the extents; *extents counts them all.
int collect_space_entries(mdcudfsr_mount* mnt, const mdcudfsr_extent_list* list, MDCFS_SPACE_ENTRY* out,
                          std::uint32_t count, std::uint32_t* extents, std::uint64_t* total) {
  const std::uint32_t bs = block_size(mnt);
  std::uint32_t i = 0;
  std::uint64_t sum = 0;
  for (const mdcudfsr_extent_entry* e = list->first; e; e = e->next, ++i) {
    const std::uint32_t len = EXTENT_LENGTH(e->extent.len);
    // Only the last extent may end inside a block. An error here leaves *extents and *total unset,
    // though out may already hold earlier entries.
    if (e->next && len % bs) {
      VN_LOGK(KEL_LOG_ERR, "err=%d\n", KEL_EINVAL);
      return KEL_EINVAL;
    }
    if (mdcudfsr_lbn2lsn(mnt, MDCUDFSR_PARTITION_PHYSICAL, e->extent.loc.lb_num, nullptr) == MDCUDFSR_INVALID_LSN) {
      VN_LOGK(KEL_LOG_ERR, "%s\n", "lsn != INVALID_LSN");
      return KEL_EINVAL;
    }
    sum += len;
    // Extents past count are still checked and counted, so a call with count 0 learns the number
    // needed without touching out.
    if (i < count) {
      out[i].ZoneId = static_cast<std::int32_t>(e->extent.loc.part_num) - 1;
      out[i].BlockOffset = static_cast<std::int32_t>(e->extent.loc.lb_num);
      // Rounds up to whole blocks: 5000 bytes in 2048-byte blocks give 3.
      out[i].NumberOfBlocks = static_cast<std::int32_t>((len + bs - 1) / bs);
    }
  }
  *extents = i;
  if (total) *total = sum;
  return 0;
}

}  // namespace kelvnops

// The per-file controls: the control option, the virtual cache, visibility
// and moving a directory.
#include "kel/medium.h"
#include "kel/engine_errno.h"
#include "kelvnops/mdcudfsr_fsctl_volume.h"

#include "fsctl_common.h"
#include "kelagent/vfam_client.h"
#include "kelcache/cache.h"
#include "kelcache/lookup.h"
#include "kelvfs/mdcudfsr_mount.h"
#include "kelvnops/mdcudfsr_namespace.h"

#include <cstring>

using namespace kelvnops;

// Serves four per-file controls by checking the caller's record and passing the request on to the
// agent, the cache or the move operation. Each handler answers a null node or record with
// KEL_EINVAL before it reads either, and otherwise returns the status of the call it ends in. The
// record is taken as option bits, a number, a truth value or two strings packed one after the
// other.
int mdcudfsr_mdcfsctrl_set_file_control_option(mdcudfsr_mount* mnt, mdcudfsr_cache_node* node, std::uint32_t* rec,
                                               vfs_context_t) {
  if (!mnt || !node || !rec) return KEL_EINVAL;
  if (!node->proxy) {
    VN_LOGK(KEL_LOG_INFO, "SET FILE CONTROL OPTION is invalid \n");
    return KEL_EINVAL;
  }
  std::uint32_t options = *rec;
  // On an archive disc bits 16 and 17 are cleared and the others pass through, so 0x30005 goes out
  // as 0x5.
  if (medium::is_archive_disc(mnt->medium_type)) options &= ~0x30000u;
  const int err = mdcudfsr_vfam_ioctl(node, VFAM_IOCTL_MASKED_CODE, &options);
  if (err) VN_LOGK(KEL_LOG_ERR, "err=%d\n", err);
  return err;
}

int mdcudfsr_mdcfsctrl_invalidate_cache(mdcudfsr_mount* mnt, mdcudfsr_cache_node* node, std::uint32_t* rec,
                                        vfs_context_t) {
  if (!mnt || !node || !rec) return KEL_EINVAL;
  if (!(node->attributes & MDCUDFSR_NODE_ATTR_HAS_VIRTUAL)) {
    VN_LOGK(KEL_LOG_ERR, "%s\n", "( mdcudfsrcnp->attributes & MDCUDFSR_NODE_ATTR_HAS_VIRTUAL )");
    return KEL_EINVAL;
  }
  return mdcudfsr_cache_invalidate_cache(node, static_cast<int>(*rec));
}

int mdcudfsr_mdcfsctrl_set_file_visibility(mdcudfsr_mount*, mdcudfsr_cache_node* node, std::uint32_t* rec,
                                           vfs_context_t) {
  if (!node || !rec) return KEL_EINVAL;
  // Calls the overload that takes a node and an int. Any nonzero value counts as 1.
  return mdcudfsr_mdcfsctrl_set_file_visibility(node, *rec ? 1 : 0);
}

int mdcudfsr_mdcfsctrl_move_directory(mdcudfsr_mount* mnt, mdcudfsr_cache_node* node, void* rec, vfs_context_t ctx) {
  if (!mnt || !node || !rec) return KEL_EINVAL;
  const char* name = static_cast<const char*>(rec);
  // A result equal to the field size means that no terminator lies inside the name field, and the
  // name would run on into the path behind it.
  if (strnlen(name, MDCFS_MOVE_NAME_SIZE) == MDCFS_MOVE_NAME_SIZE) {
    VN_LOGK(KEL_LOG_ERR, "new name is not terminated\n");
    return KEL_EINVAL;
  }
  const char* path = name + MDCFS_MOVE_NAME_SIZE;
  // The bound counts the terminator too, so the longest path accepted is one byte shorter.
  if (strnlen(path, MDCFS_MOVE_PATH_BOUND) == MDCFS_MOVE_PATH_BOUND) {
    VN_LOGK(KEL_LOG_ERR, "destination path is longer than %u bytes\n", MDCFS_MOVE_PATH_BOUND - 1);
    return KEL_ENAMELIMIT;
  }
  VN_LOGK(KEL_LOG_INFO, "node=%s -> %s/%s", mdcudfsr_node_name(node), path, name);
  return mdcudfsr_vnop_move(mnt, node, path, name, ctx);
}

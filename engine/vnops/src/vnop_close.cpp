// Close of vnodes by kind: the end of a master's write open with the
// teardown of its proxy, plain files, folders and proxies, VFAM-backed files.
#include "kel/medium.h"
#include "kel/engine_errno.h"
#include "kelvnops/mdcudfsr_privileged_open_list.h"
#include "kelvnops/mdcudfsr_vnops.h"
#include "proxy_teardown.h"
#include "read_ahead_state.h"
#include "vnop_frame.h"
#include "volume_tail.h"
#include "volume_units.h"

#include "drive/client_if.h"
#include "kelagent/vfam_client.h"
#include "kelvfs/mdcudfsr_cm.h"
#include "kelvfs/mdcudfsr_mntinfo.h"
#include "udf/udf_names.h"

#include <optional>

namespace {

int close_master(vn_frame& f, int fflag) {
  mdcudfsr_cache_node* n = f.cnp;
  if (mdcudfsr_is_dir(n)) {
    VN_LOG(KEL_LOG_WARN, "target is directory but master node\n");
    return 0;
  }
  if (fflag & FREAD) --f.mnt->read_open_count;
  if (fflag & FWRITE) --f.mnt->write_open_count;
  n->open_mode = 0;
  n->write_total = 0;
  n->close_mark = 1;
  const int vfam_err = mdcudfsr_vfam_return_handle(n, fflag);
  n->close_mark = 0;
  if (!(fflag & FWRITE)) return vfam_err;
  if (f.mnt->shadow_node == nullptr) return KEL_ENOENT;
  const int status = vn_teardown::release_proxy_children(f);
  if (n->udf_data && n->udf_data->efe_loc == MDCUDFSR_INVALID_LBN) n->unwritten_release = 1;
  n->write_open = 0;
  n->kind = MDCUDFSR_NODE_UDF;
  if (n->parity_node) {
    mdcudfsr_cnp(n->parity_node)->kind = MDCUDFSR_NODE_UDF;
    if (medium::parity_516_512(f.mnt->medium_type) && !mdcudfsr_privileged_open_list_has(f.mnt, n)) {
      if (int err = vn_teardown::parity_to_info(f)) return err;
    }
  }
  vn_teardown::forget_proxy(n);
  if (vfam_err || status) {
    VN_LOG(KEL_LOG_WARN, "VFAM CLOSE or other failed vfam_err=%d Status=%d\n", vfam_err, status);
    const int e = vfam_err ? vfam_err : status;
    if (e != KEL_ENOSPC && e != KEL_EPERM) mdcudfsr_report_error(f.mnt, 1, f.ctx);
  }
  return vfam_err;
}

bool in_recovery_list(const mdcudfsr_mount* mnt, const mdcudfsr_cache_node* n) {
  for (std::uint32_t i = 0; i < mnt->recovery_count && i < 14; ++i)
    if (mnt->recovery_nodes[i] == n) return true;
  return false;
}

// On a rewritable disc the blocks a file was given past what it recorded go
// back to the volume with the cut at its close when they reach the next
// writable address (a write whose reservation failed was given blocks past
// it): nothing was written there and nothing lies after them. The next
// write takes them again, so a write that failed leaves no hole between
// what the volume holds and what comes next. The run of them; false where
// there is none.
bool unrecorded_run(mdcudfsr_mount* mnt, mdcudfsr_cache_node* n, kelvnops::Run* tail) {
  if (!mnt->is_rewritable || !n->udf_data) return false;
  const std::uint32_t bs = kelvnops::block_size(mnt);
  const std::uint64_t kept = (n->recorded_length + bs - 1) / bs * bs;
  // The tail runs on without a break to the list's end, on the current disc.
  return kelvnops::run_from(mnt, n, kept, tail);
}

// The cut of a manual-allocation file to what it recorded, at its close,
// under the volume's lock and then the file's. On a rewritable disc the
// blocks it was given past that go back first (see unrecorded_run), before
// the cut lets them go: the cut of a size below the allocation cannot fail.
//
// The give-back moves the volume's addresses back, where everything else
// only moves them on. That is sound only because every road of the writer
// ends the packed session these files belong to before it asks for a
// flush: no flush places metadata between a file's reservations and its
// close, so nothing but the file lies in its tail. This routine cannot see
// the session; what it can see it checks. The volume's lock, which a flush
// holds while it places metadata and moves the addresses (and under which
// the volume's requests reserve ranges), keeps them still while it looks
// and moves; metadata placed in or past the tail keeps the tail.
int cut_to_recorded(mdcudfsr_mount* mnt, mdcudfsr_cache_node* n) {
  kelvnops::Run tail;
  if (unrecorded_run(mnt, n, &tail)) kelvnops::give_back(mnt, tail, "unrecorded blocks");
  const int err = mdcudfsr_cache_set_file_size(n, n->recorded_length);
  if (err) VN_LOG(KEL_LOG_ERR, "err=%d\n", err);
  return err;
}

int close_udf_or_proxy(vn_frame& f, int fflag) {
  mdcudfsr_cache_node* n = f.cnp;
  mdcudfsr_cache_unlock_node(n);
  const int pushed = cluster_push(f.vp, 0x404);
  if (pushed) VN_LOG(KEL_LOG_WARN, "cluster_push non-zero return=%d\n", pushed);
  std::optional<kelvnops::VolumeLock> volume;  // for the give-back of cut_to_recorded
  if ((fflag & FWRITE) && f.mnt->is_rewritable) volume.emplace(f.mnt);
  mdcudfsr_cache_lock_node(n, MDCUDFSR_WAIT_FOREVER);
  if (fflag & FREAD) --f.mnt->read_open_count;
  if (fflag & FWRITE) {
    --f.mnt->write_open_count;
    if ((n->attributes & MDCUDFSR_NODE_ATTR_MANUAL_ALLOCATION) && !mdcudfsr_is_inactive(n)) {
      if (int err = cut_to_recorded(f.mnt, n)) return err;
    }
    volume.reset();
    if (n->kind == MDCUDFSR_NODE_PROXY && mdcudfsr_cache_is_dollar_proxyfile(n)) {
      n->kind = MDCUDFSR_NODE_UDF;
      n->write_open = 0;
      n->open_mode = 0;
    } else if (n->kind == MDCUDFSR_NODE_PROXY && n->master) {
      mdcudfsr_cache_update_zoneid_map(n->master);
    }
  }
  if (n->kind == MDCUDFSR_NODE_UDF && n->open_count > 0) n->open_count = n->open_count - 1;
  if (in_recovery_list(f.mnt, n)) return mdcudfsr_update_recovery_req_file(f.mnt, n, f.ctx);
  return 0;
}

}  // namespace

int mdcudfsr_vnop_close(void* a) {
  auto* ap = static_cast<vnop_close_args*>(a);
  vn_frame f{"vnop_close", ap->a_vp, ap->a_context};
  if (int err = vn_enter(f, true)) return vn_leave(f, err);
  VN_LOG(KEL_LOG_DEBG, "[vnop_close] [%s] type:%d \n", mdcudfsr_node_name(f.cnp), f.cnp->kind);
  vn_read_ahead_close(f.vp);
  int err = 0;
  switch (f.cnp->kind) {
    case MDCUDFSR_NODE_UDF:
    case MDCUDFSR_NODE_PROXY:
      err = close_udf_or_proxy(f, ap->a_fflag);
      break;
    case MDCUDFSR_NODE_MASTER:
      err = close_master(f, ap->a_fflag);
      break;
    case MDCUDFSR_NODE_VIRTUAL:
      f.cnp->open_mode = 0;
      err = mdcudfsr_vfam_return_handle(f.cnp, ap->a_fflag);
      if (err) VN_LOG(KEL_LOG_ERR, "err=%d\n", err);
      break;
    default:
      break;
  }
  return vn_leave(f, err);
}


// File and volume attributes: getattr, setattr, statfs and the attribute
// record of the VFAM user agent.
#include "kel/medium.h"
#include "kel/engine_errno.h"
#include "kelvnops/mdcudfsr_process.h"
#include "kelvnops/mdcudfsr_vnops.h"
#include "vnop_frame.h"

#include "kelagent/vfam_client.h"
#include "kelvfs/mdcudfsr_event_log.h"
#include "kelvfs/mdcudfsr_mntinfo.h"
#include "kelvfs/mdcudfsr_session.h"
#include "kelvfs/mdcudfsr_time.h"
#include "kelvfs/mdcudfsr_volume_attr.h"

#include <cstring>
#include <strings.h>

namespace {

// Reads and changes file attributes and reports volume statistics, choosing the source by the kind
// of cache node. UDF and proxy nodes use the file entry, virtual and master nodes go through the
// VFAM agent, and shadow nodes get made-up values. A getattr enters the frame, fills sizes and
// flags, lets getattr_kind add or override members, and finishes with the common ones. A setattr
// passes the modify check before it reaches a node's handler. The attribute mutex ties root
// changes to the root's unlocked getattr path.
constexpr std::uint64_t kRootFast = VATTR_UID | VATTR_GID | VATTR_MODE | VATTR_FLAGS;  // 0x780
// Either bit counts as immutable when tested. Clearing drops both, while setting leaves only 0x2.
constexpr std::uint32_t kImmutable = 0x2 | 0x20000;

bool asked(const vnode_attr* v, std::uint64_t bit) { return (v->va_active & bit) != 0; }
// va_active holds what the caller wants and va_supported what was delivered; a member filled
// without this call does not count as answered.
void give(vnode_attr* v, std::uint64_t bit) { v->va_supported |= bit; }

std::uint16_t type_bits(const mdcudfsr_cache_node* n) {
  return mdcudfsr_is_dir(n) ? 0x4000 : 0x8000;
}

// uid, gid, mode and flags from the entry; the privileged process sees the
// immutable marks cleared.
void owner_from_entry(const vn_frame& f, vnode_attr* v) {
  // Needs udf_data, which the callers test beforehand.
  const extended_file_entry& e = f.cnp->udf_data->efe;
  v->va_uid = e.uid;
  v->va_gid = e.gid;
  v->va_mode = static_cast<std::uint16_t>(mdcudfsr_perm_udf2unix(e.perm) | type_bits(f.cnp));
  v->va_flags = f.cnp->file_flags;
  if (mdcudfsr_is_privileged_process(f.mnt, f.pid)) v->va_flags &= ~kImmutable;
  give(v, VATTR_UID | VATTR_GID | VATTR_MODE | VATTR_FLAGS);
}

void times_from_entry(const vn_frame& f, vnode_attr* v) {
  const extended_file_entry& e = f.cnp->udf_data->efe;
  mdcudfsr_udftime2timespec(&e.ctime, &v->va_create_time);
  mdcudfsr_udftime2timespec(&e.atime, &v->va_access_time);
  mdcudfsr_udftime2timespec(&e.mtime, &v->va_modify_time);
  mdcudfsr_udftime2timespec(&e.attrtime, &v->va_change_time);
  // The adjustment goes onto the reported modify and change times only; the stamps in the entry
  // stay as they are.
  v->va_modify_time.tv_sec += f.cnp->time_adjust;
  v->va_change_time.tv_sec += f.cnp->time_adjust;
  give(v, VATTR_CREATE_TIME | VATTR_ACCESS_TIME | VATTR_MODIFY_TIME | VATTR_CHANGE_TIME);
}

// Rounds up to whole blocks: with 2048-byte blocks, 0 stays 0, 1 becomes 2048 and 2049 becomes
// 4096. The block size must not be 0.
std::uint64_t round_block(std::uint64_t bytes, std::uint32_t bs) { return (bytes + bs - 1) / bs * bs; }

void from_vfam(const vn_frame& f, vnode_attr* v) {
  const mdcudfsr_vfam_data* d = f.cnp->vfam_data;
  v->va_uid = d->uid;
  v->va_gid = d->gid;
  // Keeps the low twelve permission bits and takes the file type from the node, not from the
  // agent.
  v->va_mode = static_cast<std::uint16_t>((d->perm & 07777) | type_bits(f.cnp));
  // The order access, create, modify, change must match the one mdcudfsr_vfamstat2vfamdata stores.
  // Each time takes two slots, so i = 2 reads the modify time from times[4] and times[5].
  const struct timespec* t[4] = {&v->va_access_time, &v->va_create_time, &v->va_modify_time, &v->va_change_time};
  for (int i = 0; i < 4; ++i) {
    auto* ts = const_cast<struct timespec*>(t[i]);
    ts->tv_sec = static_cast<time_t>(d->times[2 * i]);
    ts->tv_nsec = static_cast<long>(d->times[2 * i + 1]);
  }
  give(v, VATTR_UID | VATTR_GID | VATTR_MODE | VATTR_CREATE_TIME | VATTR_ACCESS_TIME | VATTR_MODIFY_TIME |
              VATTR_CHANGE_TIME);
}

// Runs after the caller has set sizes and flags from the node, so a value written here replaces
// the earlier one.
int getattr_kind(vn_frame& f, vnode_attr* v, bool locked) {
  mdcudfsr_cache_node* n = f.cnp;
  const std::uint32_t bs = f.mnt->logical_block_size;
  switch (n->kind) {
    case MDCUDFSR_NODE_UDF:
    case MDCUDFSR_NODE_PROXY: {
      const std::uint64_t alloc =
          n->udf_data ? round_block(mdcudfsr_extent_list_get_selected_length(&n->udf_data->extents, 0), bs) : 0;
      v->va_total_alloc = v->va_data_alloc = alloc;
      give(v, VATTR_TOTAL_ALLOC | VATTR_DATA_ALLOC);
      // A node without an entry still succeeds, with an allocation of 0 and its owner and times
      // left unsupported.
      if (n->udf_data) {
        owner_from_entry(f, v);
        times_from_entry(f, v);
      }
      return 0;
    }
    case MDCUDFSR_NODE_VIRTUAL: {
      mdcudfsr_wait_vfam_mounted(f.mnt, n, f.ctx);
      // The result of the wait is not used for this kind; whether the agent's data is there
      // decides.
      if (n->vfam_data == nullptr) {
        VN_LOG(KEL_LOG_ERR, " vfam_data is not alloc \n");
        return KEL_EINVAL;
      }
      v->va_total_alloc = v->va_data_alloc = round_block(mdcudfsr_cache_get_file_size(n), bs);
      give(v, VATTR_TOTAL_ALLOC | VATTR_DATA_ALLOC);
      from_vfam(f, v);
      return 0;
    }
    case MDCUDFSR_NODE_MASTER: {
      const int wait = mdcudfsr_wait_vfam_mounted(f.mnt, n, f.ctx);
      if (mdcudfsr_user_layer_block(f.mnt, f.pid)) return KEL_EINVAL;
      // Starts nonzero so that an agent that was not asked is treated below like one that failed.
      int agent = 6;
      vfamstat st{};
      // The agent is asked only for a node that is locked and not marked closed. A good answer
      // also refreshes the node's cached copy, which from_vfam reads further down.
      if (!n->close_mark && locked) {
        agent = mdcudfsr_vfam_get_file_attr(n, &st);
        if (agent) VN_LOG(KEL_LOG_ERR, "[%s]mdcudfsr_vfam_get_file_attr err:%d \n", mdcudfsr_node_name(n), agent);
        else mdcudfsr_vfamstat2vfamdata(&st, n);
      }
      v->va_total_alloc = v->va_data_alloc = round_block(mdcudfsr_cache_get_file_size(n), bs);
      // Replaces the size set by the caller: without an answer from the agent a master node
      // reports 0.
      v->va_total_size = v->va_data_size = agent == 0 ? st.size : 0;
      give(v, VATTR_TOTAL_ALLOC | VATTR_DATA_ALLOC);
      if (n->vfam_data && agent == 0) {
        from_vfam(f, v);
        // Once cached agent data is available, the node's own size takes the place of the agent's.
        v->va_total_size = v->va_data_size = mdcudfsr_cache_get_file_size(n);
      } else if (wait || agent) {
        // Without a usable answer the owner and times fall back to the file entry, if there is
        // one.
        if (n->udf_data) {
          owner_from_entry(f, v);
          times_from_entry(f, v);
        }
      } else {
        VN_LOG(KEL_LOG_DEBG, "not vfam_data alloc\n");
      }
      return 0;
    }
    case MDCUDFSR_NODE_SHADOW: {
      // Nothing is stored for a shadow node: owner and mode are fixed, and all four times are the
      // moment of the call, so they differ from one getattr to the next.
      v->va_uid = 0x0BFFFFFF;
      v->va_gid = 4;
      v->va_total_alloc = v->va_data_alloc = 0;
      v->va_mode = mdcudfsr_is_dir(n) ? 0x41FF : 0x81FF;
      struct timespec now{};
      nanotime(&now);
      v->va_create_time = v->va_access_time = v->va_modify_time = v->va_change_time = now;
      give(v, VATTR_UID | VATTR_GID | VATTR_MODE | VATTR_TOTAL_ALLOC | VATTR_DATA_ALLOC | VATTR_CREATE_TIME |
                  VATTR_ACCESS_TIME | VATTR_MODIFY_TIME | VATTR_CHANGE_TIME);
      return 0;
    }
    default:
      return 0;
  }
}

void common_members(vn_frame& f, vnode_attr* v) {
  mdcudfsr_cache_node* n = f.cnp;
  v->va_fsid = static_cast<std::uint32_t>(f.mnt->mp ? f.mnt->mp->mnt_vfsstat.f_fsid[0] : 0);
  v->va_filerev = 0;
  v->va_gen = 0;
  if (asked(v, VATTR_PARENTID)) VN_LOG(KEL_LOG_ERR, "Ignoring va_parentid request\n");
  v->va_linkid = n->objid;
  v->va_dirlinkcount = 1;
  v->va_encoding = 126;
  // The children are counted only on request; otherwise the member is 0.
  v->va_nchildren = asked(v, VATTR_NCHILDREN) ? mdcudfsr_cache_nchildren(n) : 0;
  v->va_type = mdcudfsr_is_dir(n) ? VDIR : (n->symlink_target ? VLNK : VREG);
  v->va_rdev = 0;
  v->va_nlink = mdcudfsr_is_dir(n) ? 2 : 1;
  give(v, VATTR_FSID | VATTR_FILEREV | VATTR_GEN | VATTR_LINKID | VATTR_DIRLINKCOUNT | VATTR_ENCODING |
              VATTR_NCHILDREN | VATTR_TYPE | VATTR_RDEV | VATTR_NLINK);
  // The root's name is not filled in. The bit also stays unsupported when the caller gave no
  // buffer or the node has no name yet.
  if (asked(v, VATTR_NAME) && !vnode_isvroot(f.vp)) {
    if (v->va_name == nullptr) {
      VN_LOG(KEL_LOG_ERR, "va_name is active but no buffer(%s)\n", mdcudfsr_node_name(n));
    } else if (n->vfs_name == nullptr || n->vfs_name[0] == '\0') {
      VN_LOG(KEL_LOG_ERR, "uninitialised vfs_name (node=%s)", mdcudfsr_node_name(n));
    } else {
      std::strncpy(v->va_name, n->vfs_name, VATTR_NAME_SIZE - 1);
      // strncpy adds no terminator when the name fills the buffer, so the last byte is set by
      // hand.
      v->va_name[VATTR_NAME_SIZE - 1] = '\0';
      give(v, VATTR_NAME);
    }
  }
}

// The root's 0x780 without the node lock, under the attribute mutex.
bool root_fast_path(vnode_t vp, const vnode_attr* v, vfs_context_t ctx) {
  // The request must be exactly these four attributes. One more bit, such as a size, sends it down
  // the normal path with the node lock.
  if (v->va_active != kRootFast || vp == nullptr || !vnode_isvroot(vp)) return false;
  char name[128] = {};
  proc_name(vfs_context_pid(ctx), name, sizeof name);
  VN_LOG(KEL_LOG_DEBG, "not lock, root node and attr=0x%x\n", static_cast<unsigned>(v->va_active));
  return true;
}

}  // namespace

int mdcudfsr_vnop_getattr(void* a) {
  auto* ap = static_cast<vnop_getattr_args*>(a);
  vnode_attr* v = ap->a_vap;
  vn_frame f{"vnop_getattr", ap->a_vp, ap->a_context};
  if (v == nullptr) return KEL_EINVAL;
  // Decided before the frame is entered, because it determines whether vn_enter takes the node
  // lock.
  const bool fast = root_fast_path(ap->a_vp, v, ap->a_context);
  // vn_leave is called after a failed enter too, and its result is what the caller gets.
  if (int err = vn_enter(f, !fast)) return vn_leave(f, err);
  VN_LOG(KEL_LOG_DEBG, "[vnop_getattr] [%s] objid=%lld type:%d\n", mdcudfsr_node_name(f.cnp),
         static_cast<long long>(f.cnp->objid), f.cnp->kind);
  char pname[128] = {};
  proc_name(f.pid, pname, sizeof pname);
  if (f.mnt->mds_refusal && std::strcmp(pname, "mds") == 0) {
    VN_LOG(KEL_LOG_ERR, "mdcudfsr_vnop_getattr is called by mds process. return EPERM[%d]\n", 1);
    return vn_leave(f, 1);
  }
  if (fast) {
    // A setattr on the root holds this same mutex, so owner, mode and flags are not read halfway
    // through a change.
    std::lock_guard<std::mutex> lk(f.mnt->attr_mutex);
    if (f.cnp->udf_data) owner_from_entry(f, v);
    return vn_leave(f, 0);
  }
  v->va_total_size = v->va_data_size = mdcudfsr_cache_get_file_size(f.cnp);
  v->va_iosize = 0x10000;
  // A first value only: owner_from_entry may replace it with flags whose immutable bits are
  // cleared.
  v->va_flags = f.cnp->file_flags;
  v->va_fileid = f.cnp->objid;
  give(v, VATTR_TOTAL_SIZE | VATTR_DATA_SIZE | VATTR_IOSIZE | VATTR_FLAGS | VATTR_FILEID);
  int err = getattr_kind(f, v, f.locked);
  if (err == 0) common_members(f, v);
  // Attributes that were asked for but not delivered are logged and do not fail the call; the
  // caller sees them missing from va_supported.
  const std::uint64_t missing = v->va_active & ~v->va_supported;
  if (missing) VN_LOG(KEL_LOG_DEBG, "not supported=0x%llx\n", static_cast<unsigned long long>(missing));
  return vn_leave(f, err);
}

namespace {

// A mode whose converted permissions lack any of these bits makes the file immutable in
// setattr_udf.
constexpr std::uint32_t kWriteChangeDelete = 0x6B5A;

int setattr_size(vn_frame& f, vnode_attr* v) {
  mdcudfsr_cache_node* n = f.cnp;
  if (n->symlink_target) {
    VN_LOGK(KEL_LOG_ERR, "%s\n", "!( mdcudfsrcnp->symlink_target )");
    return KEL_EPERM;
  }
  // Relies on setattr_udf having just set attrtime to the current time, so a size change also
  // counts as a modification.
  n->udf_data->efe.mtime = n->udf_data->efe.attrtime;
  if (int err = mdcudfsr_cache_set_file_size(n, v->va_data_size)) {
    VN_LOG(KEL_LOG_ERR, "err=%d\n", err);
    return err;
  }
  give(v, VATTR_DATA_SIZE);
  if (n->kind == MDCUDFSR_NODE_UDF) mdcudfsr_cache_update_zoneid_map(n);
  return 0;
}

void set_immutable(mdcudfsr_cache_node* n, bool on) {
  // A proxy passes the change on to its master, so both show the same flags; other kinds change
  // only themselves.
  for (mdcudfsr_cache_node* x : {n, n->kind == MDCUDFSR_NODE_PROXY ? n->master : nullptr}) {
    if (x == nullptr) continue;
    if (on) x->file_flags = (x->file_flags & ~0x20000u) | 0x2u;
    else x->file_flags &= ~kImmutable;
  }
}

int setattr_udf(vn_frame& f, vnode_attr* v) {
  mdcudfsr_cache_node* n = f.cnp;
  extended_file_entry& e = n->udf_data->efe;
  struct timespec now{};
  nanotime(&now);
  // Has to precede the size change, which copies this stamp into the modify time.
  mdcudfsr_timespec2udftime_local(f.mnt, &now, &e.attrtime);
  if (asked(v, VATTR_DATA_SIZE))
    if (int err = setattr_size(f, v)) return err;
  const struct {
    std::uint64_t bit;
    const struct timespec* ts;
    timestamp* to;
  } times[] = {{VATTR_CREATE_TIME, &v->va_create_time, &e.ctime},
               {VATTR_ACCESS_TIME, &v->va_access_time, &e.atime},
               {VATTR_MODIFY_TIME, &v->va_modify_time, &e.mtime}};
  // Comes after the size change, so a modify time given by the caller wins over the one the size
  // change set.
  for (const auto& t : times) {
    if (!asked(v, t.bit)) continue;
    mdcudfsr_timespec2udftime_local(f.mnt, t.ts, t.to);
    give(v, t.bit);
  }
  if (asked(v, VATTR_MODE)) {
    // The owner's read bit is forced on, and for directories the execute bit too, so mode 0 on a
    // directory becomes 0x140. The mask then drops group and other bits: 0644 is stored from
    // 0x180.
    const std::uint32_t mode = v->va_mode | (mdcudfsr_is_dir(n) ? 0x140u : 0x100u);
    e.perm = mdcudfsr_perm_unix2udf(mode & 0x1C0);
    // Missing bits set the immutable mark, but a mode that has them all does not clear it.
    if ((e.perm & kWriteChangeDelete) != kWriteChangeDelete) set_immutable(n, true);
    give(v, VATTR_MODE);
  }
  // Handled after the mode, so when both are given the flags have the last word on immutability.
  // Bits outside kImmutable are not stored.
  if (asked(v, VATTR_FLAGS)) {
    set_immutable(n, (v->va_flags & kImmutable) != 0);
    give(v, VATTR_FLAGS);
  }
  // For a hidden file, or a request for the modify time and nothing else, the entry is changed in
  // memory but this function neither marks the node dirty nor updates the session.
  if ((n->file_char & UDF_FILE_CHAR_HIDDEN) || v->va_active == VATTR_MODIFY_TIME) {
    mdcudfsr_update_vol_last_modification_time(f.mnt);
    return 0;
  }
  // Marked before the session update below, so the changed node is already dirty when that runs.
  mdcudfsr_cache_set_dirty(n);
  mdcudfsr_update_vol_last_modification_time(f.mnt);
  if (int err = mdcudfsr_update_session(f.mnt, f.ctx, 1)) {
    VN_LOG(KEL_LOG_ERR, "err=%d\n", err);
    return err;
  }
  mdcudfsr_update_vol_last_partial_flush_time(f.mnt);
  return 0;
}

int setattr_vfam(vn_frame& f, vnode_attr* v) {
  mdcudfsr_cache_node* n = f.cnp;
  if (int err = mdcudfsr_wait_vfam_mounted(f.mnt, n, f.ctx)) return err;
  vfamstat st{};
  // Contradictory sizes are refused here, before the agent is asked to change anything.
  if (int err = mdcudfsr_vnodeattr2vfamstat(v, &st)) return err;
  if (n->kind == MDCUDFSR_NODE_VIRTUAL && mdcudfsr_user_layer_block(f.mnt, f.pid)) return KEL_EINVAL;
  if (int err = mdcudfsr_vfam_set_file_attr(n, &st)) {
    VN_LOG(KEL_LOG_ERR, "err=%d\n", err);
    return err;
  }
  // Marks as supported just those attributes whose valid bits are set in the record after the
  // agent call.
  mdcudfsr_vfamstat2vnodeattr(&st, v);
  // Keeps a master node's cached size in step with the size in the agent record, if that record
  // carries one.
  if (n->kind == MDCUDFSR_NODE_MASTER && (st.valid & 0x400) && st.size != mdcudfsr_cache_get_file_size(n))
    mdcudfsr_cache_set_file_size(n, st.size);
  return 0;
}

// Accepts the listed attributes as supported without storing them. Resizing a symlink is the one
// request it refuses.
int setattr_shadow(vn_frame& f, vnode_attr* v) {
  if (asked(v, VATTR_DATA_SIZE) && f.cnp->symlink_target) return KEL_EPERM;
  v->va_supported |= v->va_active & (VATTR_DATA_SIZE | VATTR_TOTAL_SIZE | VATTR_CREATE_TIME | VATTR_ACCESS_TIME |
                                     VATTR_MODIFY_TIME | VATTR_CHANGE_TIME | VATTR_MODE | VATTR_FLAGS);
  return 0;
}

}  // namespace

int mdcudfsr_vnop_setattr(void* a) {
  auto* ap = static_cast<vnop_setattr_args*>(a);
  vnode_attr* v = ap->a_vap;
  vn_frame f{"vnop_setattr", ap->a_vp, ap->a_context};
  if (v == nullptr) return KEL_EINVAL;
  if (int err = vn_enter(f, true)) return vn_leave(f, err);
  // Created unlocked and taken only for the root, whose attributes getattr may read without the
  // node lock.
  std::unique_lock<std::mutex> root_lock(f.mnt->attr_mutex, std::defer_lock);
  if (f.cnp == f.mnt->root_node) root_lock.lock();
  int err = vn_refuse_modify(f);
  // Remembered because a KEL_EBUSY refusal must not appear in the event log below, while other
  // failures do.
  const bool refused_limited = err == KEL_EBUSY;
  VN_LOG(KEL_LOG_DEBG, "[vnop_setattr] [%s] type:%d\n", mdcudfsr_node_name(f.cnp), f.cnp->kind);
  if (err == 0) {
    switch (f.cnp->kind) {
      case MDCUDFSR_NODE_UDF:
      case MDCUDFSR_NODE_PROXY:
        err = f.cnp->udf_data ? setattr_udf(f, v) : KEL_EINVAL;
        break;
      case MDCUDFSR_NODE_VIRTUAL:
      case MDCUDFSR_NODE_MASTER:
        err = setattr_vfam(f, v);
        break;
      case MDCUDFSR_NODE_SHADOW:
        err = setattr_shadow(f, v);
        break;
      default:
        break;
    }
  }
  // Released before the event is logged and the frame is left, so the mutex covers only the check
  // and the change.
  if (root_lock.owns_lock()) root_lock.unlock();
  if (f.cnp->kind == MDCUDFSR_NODE_UDF && !refused_limited)
    mdcudfsr_log_set_attribute(f.mnt, f.cnp, err == 0 ? 0 : static_cast<int>(KELUDFS_ERR_SETATTR));
  return vn_leave(f, err);
}

int mdcudfsr_vnop_statfs(void* a) {
  auto* ap = static_cast<vnop_statfs_args*>(a);
  vn_frame f{"vnop_statfs", ap->a_vp, ap->a_context};
  if (ap->a_sbp == nullptr) return KEL_EINVAL;
  if (int err = vn_enter(f, true)) return vn_leave(f, err);
  mdcudfsr_mount* m = f.mnt;
  std::uint32_t total = m->total_blocks, free_blocks = m->free_blocks;
  int err = 0;
  // The mount's stored counts serve unless they are marked unknown. The record below is filled in
  // even if this query fails.
  if (m->size_unknown) err = mdcudfsr_get_volume_size_info(m, f.ctx, &total, &free_blocks, nullptr, nullptr, 0);
  std::uint32_t free_objects = 0;
  mdcudfsr_cache_get_free_object_count(m, 0, &free_objects);
  const std::uint32_t limit = medium::object_limit(m->medium_type, m->format_level >= 16);
  // New objects are bounded by both space and object slots: 500 free blocks with 10000 free
  // objects are reported as 500.
  const std::uint32_t reported = std::min(free_blocks, free_objects);
  kel_vnop_statfs& s = *ap->a_sbp;
  s = kel_vnop_statfs{m->logical_block_size, m->logical_block_size, total, free_blocks, free_blocks,
                      limit, reported, reported, 0, mdcudfsr_mntinfo_is_readonly(m) != 0 ? 1u : 0u, 975};
  return vn_leave(f, err);
}

// Carries over only the requested attributes and sets a valid bit for each. The bit values must
// match those tested in mdcudfsr_vfamstat2vnodeattr.
int mdcudfsr_vnodeattr2vfamstat(const vnode_attr* v, vfamstat* st) {
  *st = vfamstat{};
  // Both sizes share one field in the record, so two different values cannot be expressed. Equal
  // ones pass.
  if (asked(v, VATTR_TOTAL_SIZE) && asked(v, VATTR_DATA_SIZE) && v->va_total_size != v->va_data_size) {
    VN_LOG(KEL_LOG_ERR, "va_total_size != va_data_size (total=%d, data=%d) and both VATTR_IS_ACTIVE",
           static_cast<int>(v->va_total_size), static_cast<int>(v->va_data_size));
    return KEL_EINVAL;
  }
  const auto set = [&](std::uint32_t bit) { st->valid |= bit; };
  if (asked(v, VATTR_TYPE)) { st->type = static_cast<std::uint8_t>(v->va_type); set(0x1); }
  if (asked(v, VATTR_UID)) { st->uid = v->va_uid; set(0x2); }
  if (asked(v, VATTR_GID)) { st->gid = v->va_gid; set(0x4); }
  if (asked(v, VATTR_MODE)) { st->mode = v->va_mode; set(0x8); }
  if (asked(v, VATTR_FLAGS)) { st->flags = v->va_flags; set(0x10); }
  if (asked(v, VATTR_FILEID)) { st->fileid = static_cast<std::uint32_t>(v->va_fileid); set(0x20); }
  if (asked(v, VATTR_ACCESS_TIME)) { st->atime_sec = v->va_access_time.tv_sec; st->atime_nsec = v->va_access_time.tv_nsec; set(0x40); }
  if (asked(v, VATTR_CREATE_TIME)) { st->crtime_sec = v->va_create_time.tv_sec; st->crtime_nsec = v->va_create_time.tv_nsec; set(0x80); }
  if (asked(v, VATTR_MODIFY_TIME)) { st->mtime_sec = v->va_modify_time.tv_sec; st->mtime_nsec = v->va_modify_time.tv_nsec; set(0x100); }
  if (asked(v, VATTR_CHANGE_TIME)) { st->ctime_sec = v->va_change_time.tv_sec; st->ctime_nsec = v->va_change_time.tv_nsec; set(0x200); }
  // The data size is preferred; the total size is used only when it was requested alone.
  if (asked(v, VATTR_DATA_SIZE)) { st->size = v->va_data_size; set(0x400); }
  else if (asked(v, VATTR_TOTAL_SIZE)) { st->size = v->va_total_size; set(0x400); }
  return 0;
}

void mdcudfsr_vfamstat2vnodeattr(const vfamstat* st, vnode_attr* v) {
  const std::uint32_t m = st->valid;
  if (m & 0x1) { v->va_type = st->type; give(v, VATTR_TYPE); }
  if (m & 0x2) { v->va_uid = st->uid; give(v, VATTR_UID); }
  if (m & 0x4) { v->va_gid = st->gid; give(v, VATTR_GID); }
  if (m & 0x8) { v->va_mode = st->mode; give(v, VATTR_MODE); }
  if (m & 0x10) { v->va_flags = st->flags; give(v, VATTR_FLAGS); }
  if (m & 0x20) { v->va_fileid = st->fileid; give(v, VATTR_FILEID); }
  if (m & 0x40) { v->va_access_time = {static_cast<time_t>(st->atime_sec), static_cast<long>(st->atime_nsec)}; give(v, VATTR_ACCESS_TIME); }
  if (m & 0x80) { v->va_create_time = {static_cast<time_t>(st->crtime_sec), static_cast<long>(st->crtime_nsec)}; give(v, VATTR_CREATE_TIME); }
  if (m & 0x100) { v->va_modify_time = {static_cast<time_t>(st->mtime_sec), static_cast<long>(st->mtime_nsec)}; give(v, VATTR_MODIFY_TIME); }
  if (m & 0x200) { v->va_change_time = {static_cast<time_t>(st->ctime_sec), static_cast<long>(st->ctime_nsec)}; give(v, VATTR_CHANGE_TIME); }
  if (m & 0x400) { v->va_total_size = st->size; give(v, VATTR_TOTAL_SIZE); }
}

// Copies every member without looking at the valid bits, so the record should come from a full
// attribute read. A node without agent data is left alone.
void mdcudfsr_vfamstat2vfamdata(const vfamstat* st, mdcudfsr_cache_node* n) {
  mdcudfsr_vfam_data* d = n->vfam_data;
  if (d == nullptr) return;
  d->perm = st->mode;
  d->uid = st->uid;
  d->gid = st->gid;
  d->file_size = static_cast<std::int64_t>(st->size);
  // Pairs of seconds and nanoseconds in the order from_vfam expects: access, create, modify,
  // change.
  const std::int64_t t[8] = {st->atime_sec, st->atime_nsec, st->crtime_sec, st->crtime_nsec,
                             st->mtime_sec, st->mtime_nsec, st->ctime_sec, st->ctime_nsec};
  for (int i = 0; i < 8; ++i) d->times[i] = static_cast<std::uint64_t>(t[i]);
}

// Lookup of one name in a directory, the name conversion and the hiding of
// parity files.
#include "kel/medium.h"
#include "kel/engine_errno.h"
#include "kelvnops/mdcudfsr_vnops.h"
#include "vnop_frame.h"

#include <cstring>
#include <strings.h>

namespace {
// Size in bytes of the scratch buffer for a normalized name. OSFree must be given the same size as
// OSMalloc, so both use this constant.
constexpr std::size_t kRawNormal = 976;

// Searches the bytes of a name for a fixed text within len, without relying on a terminator. The
// bound i + n <= len keeps each compare inside the name: with len 5 and a text of 2, i runs from 0
// to 3, and a name shorter than the text gives false.
bool contains(const char* name, std::size_t len, const char* what) {
  const std::size_t n = std::strlen(what);
  for (std::size_t i = 0; i + n <= len; ++i)
    if (std::memcmp(name + i, what, n) == 0) return true;
  return false;
}
}  // namespace

// Normalizes a name into a scratch buffer, then copies it into a block of its exact length. On
// success the caller owns *out and must free it with *out_len + 1 bytes; on failure neither output
// is written. The scratch buffer is freed on each path that got it.
int mdcudfsr_convert_filename(const char* name, std::size_t length, char** out, std::size_t* out_len) {
  auto* raw = static_cast<std::uint8_t*>(OSMalloc(kRawNormal, nullptr));
  if (raw == nullptr) {
    VN_LOGK(KEL_LOG_ERR, "%s\n", "raw_normal");
    return KEL_ENOMEM;
  }
  std::size_t len = 0;
  int err = utf8_normalizestr(reinterpret_cast<const std::uint8_t*>(name), length, raw, &len, kRawNormal, 1);
  if (err) {
    VN_LOG(KEL_LOG_ERR, "err=%d\n", err);
    OSFree(raw, kRawNormal, nullptr);
    return err;
  }
  // One byte more than the name, for the terminator that the string functions and log lines of the
  // callers rely on.
  char* s = static_cast<char*>(OSMalloc(static_cast<std::uint32_t>(len + 1), nullptr));
  if (s == nullptr) {
    VN_LOGK(KEL_LOG_ERR, "%s\n", "outstr");
    OSFree(raw, kRawNormal, nullptr);
    return KEL_ENOMEM;
  }
  std::memcpy(s, raw, len);
  s[len] = '\0';
  OSFree(raw, kRawNormal, nullptr);
  *out = s;
  *out_len = len;
  return 0;
}

// Returns 0 when the name may be looked up and KEL_ENOENT when it is to be hidden. Hiding applies
// on media with 516/512 parity, outside a folder named "$", and the engine's own process passes
// with a log line.
int mdcudfsr_check_parity_access(mdcudfsr_cache_node* dir, const char* name, vfs_context_t ctx) {
  mdcudfsr_mount* mnt = dir->mdcudfsrmp;
  if (!medium::parity_516_512(mnt->medium_type) || std::strcmp(mdcudfsr_node_name(dir), "$") == 0) return 0;
  const kel_pid_t pid = vfs_context_pid(ctx);
  if (pid == proc_selfpid()) {
    VN_LOG(KEL_LOG_ERR, "pid %d mdcudfsrcnp->vfs_name:%s name %s\n", pid, mdcudfsr_node_name(dir), name);
    return 0;
  }
  const std::size_t len = std::strlen(name);
  if (len > 1 && contains(name, len, "#*ECC_Parity_")) {
    VN_LOG(KEL_LOG_WARN, "pid %d mdcudfsrcnp->vfs_name:%s name %s\n", pid, mdcudfsr_node_name(dir), name);
    return KEL_ENOENT;
  }
  return 0;
}

namespace {

// Runs with the directory node locked and the converted name in cn. The two hiding rules come
// before the cache is asked, so a hidden name gets no vnode and no negative entry in the name
// cache.
int lookup_in_dir(vn_frame& f, vnop_lookup_args* ap, componentname* cn) {
  const char* name = cn->cn_nameptr;
  const std::size_t len = static_cast<std::size_t>(cn->cn_namelen);
  if (len > 1 && contains(name, len, "#*") && f.cnp->kind == MDCUDFSR_NODE_MASTER) return KEL_ENOENT;
  if (mdcudfsr_check_parity_access(f.cnp, name, ap->a_context)) return KEL_ENOENT;
  vnode_t vp = mdcudfsr_cache_get_vnode(f.mnt, f.cnp, cn, ap->a_context, 1);
  *ap->a_vpp = vp;
  if (vp) return 0;
  // A missing last component is no error for a create or rename: -2 is the kernel's EJUSTRETURN,
  // which lets the caller go on and make the name.
  if ((cn->cn_flags & ISLASTCN) && (cn->cn_nameiop == CREATE || cn->cn_nameiop == RENAME)) return -2;
  // Enters the name as known to be missing, so the next lookup can end in the name cache. CREATE
  // is left out because the name is about to exist.
  if ((cn->cn_flags & MAKEENTRY) && cn->cn_nameiop != CREATE) cache_enter(ap->a_dvp, nullptr, cn);
  return KEL_ENOENT;
}

}  // namespace

int mdcudfsr_vnop_lookup(void* a) {
  auto* ap = static_cast<vnop_lookup_args*>(a);
  vn_frame f{"vnop_lookup", ap->a_dvp, ap->a_context};
  componentname* cnp = ap->a_cnp;
  if (ap->a_vpp == nullptr || cnp == nullptr) return KEL_EINVAL;
  *ap->a_vpp = nullptr;
  // The host layer never passes an empty component; one is refused.
  if (cnp->cn_nameptr == nullptr || cnp->cn_namelen <= 0) return vn_leave(f, KEL_EINVAL);
  char* conv = nullptr;
  std::size_t conv_len = 0;
  if (int err = mdcudfsr_convert_filename(cnp->cn_nameptr, static_cast<std::size_t>(cnp->cn_namelen), &conv,
                                          &conv_len)) {
    VN_LOG(KEL_LOG_ERR, "err=%d\n", err);
    return vn_leave(f, err);
  }
  // Works on a copy, so the caller's component keeps its own name pointer and length.
  componentname cn = *cnp;
  cn.cn_nameptr = conv;
  cn.cn_namelen = static_cast<int>(conv_len);
  VN_LOG(KEL_LOG_DEBG, "[vnop_lookup] [%s] \n", conv);
  int err = 0;
  // Compares six characters without regard to case, so ".Trashes" and ".trash-501" match as well.
  // The refusal holds in the volume's root; deeper folders may use such names.
  if (strncasecmp(conv, ".Trash", 6) == 0 && ap->a_dvp && vnode_isvroot(ap->a_dvp)) {
    err = KEL_ENOTSUP;
  } else {
    const int hit = cache_lookup(ap->a_dvp, ap->a_vpp, &cn);
    // cache_lookup gives -1 for a cached vnode, already stored in *a_vpp, and 2 for a name cached
    // as missing. Either way the directory node is not locked at all.
    if (hit == -1 || hit == 2) {
      err = hit == -1 ? 0 : KEL_ENOENT;
    } else {
      *ap->a_vpp = nullptr;
      // Checked ahead of vn_enter because that would answer KEL_ENOENT for a directory without a
      // node, where this lookup answers KEL_EINVAL.
      if (ap->a_dvp == nullptr || vnode_fsnode(ap->a_dvp) == nullptr) {
        VN_LOGK(KEL_LOG_ERR, "%s\n", "mdcudfsrcnp");
        err = KEL_EINVAL;
      } else {
        err = vn_enter(f, true);
      }
      if (err == 0) err = lookup_in_dir(f, ap, &cn);
    }
  }
  // Unlocks here instead of through vn_leave because this operation writes its own exit line,
  // which also shows the vnode found.
  if (f.locked) mdcudfsr_cache_unlock_node(f.cnp);
  f.locked = false;
  // cn.cn_nameptr points into this block, so it is freed after the last use of cn. The size counts
  // the terminator.
  OSFree(conv, static_cast<std::uint32_t>(conv_len + 1), nullptr);
  KEL_LOG_AS("vnop_lookup", KEL_LOG_INFO, KEL_MOD_FUSE, KEL_MARK_EXIT, "*vpp=%p err=%d",
             static_cast<void*>(*ap->a_vpp), err);
  return err;
}

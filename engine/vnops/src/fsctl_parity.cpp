// Parity, proxy and dummy-file controls.
#include "kel/engine_errno.h"
#include "kelvnops/mdcudfsr_fsctl_parity.h"

#include "drive/client_if.h"
#include "fsctl_common.h"
#include "kelcache/cache.h"
#include "kelcache/lookup.h"
#include "kelhost/kern.h"
#include "kelvfs/mdcudfsr_disc_change.h"
#include "kelvfs/mdcudfsr_mount.h"
#include "kelvnops/mdcudfsr_fsctl_allocation.h"
#include "kelvnops/mdcudfsr_fsctl_volume.h"
#include "udf/udf_names.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Dummy open and close of a node (the open and close operations).
int mdcudfsr_vnop_dummy_open(mdcudfsr_cache_node* node, int mode, vfs_context_t ctx);
// Links proxy, master and parity nodes, and reads parity names, extents and data back for the
// caller. Setup starts from a proxy, finds its master, reuses or creates the parity file beside
// it, gives that file a proxy of its own and ties the four together; ParitySetup carries the state
// between these steps, and a failure undoes what was made. The data requests need a node that is
// not open for writing and has parity information, and they walk its extent list. Disc reads run
// under the mount's slot mutex, since they may change the loaded disc.
int mdcudfsr_vnop_dummy_close(mdcudfsr_cache_node* node, int fflag);

using namespace kelvnops;

namespace {

// Logs the node's kind and returns KEL_EINVAL, so a check can refuse and return in one statement.
int refuse_type(mdcudfsr_cache_node* node) {
  VN_LOGK(KEL_LOG_ERR, "Invalid node type[%s] :%d\n", mdcudfsr_node_name(node), static_cast<int>(node->kind));
  return KEL_EINVAL;
}

}  // namespace

int mdcudfsr_mdcfsctrl_get_read_pxofilename(mdcudfsr_mount* mnt, mdcudfsr_cache_node* node, MDCFS_REAL_FILENAME* rec,
                                            vfs_context_t) {
  if (!mnt) return refuse("mdcudfsrmp");
  if (!node) return refuse("mdcudfsrcnp");
  if (node->kind != MDCUDFSR_NODE_PROXY) return refuse_type(node);
  VN_LOGK(KEL_LOG_INFO, "[MDCFSCTL_GET_REAL_PXOFILENAME] start\n");
  if (!node->master) return refuse("mdcudfsrcnp_master");
  if (!rec) return KEL_EINVAL;
  // The path belongs to the master, not to the proxy the request came in on, so it is the master
  // that stays locked from measuring the path to copying it.
  NodeLockGuard lock(node->master);
  const std::uint32_t size = mdcudfsr_cache_get_full_path_len(node->master);
  if (!size) return KEL_EINVAL;
  // A zero BufferSize asks for the size only; it comes back in the same field and nothing is
  // copied.
  if (!rec->BufferSize) {
    rec->BufferSize = size;
    return 0;
  }
  std::vector<char> path(size, '\0');
  if (int err = mdcudfsr_cache_get_path(node->master, path.data(), size)) {
    VN_LOGK(KEL_LOG_ERR, "cache_get_path error.err = %d\n", err);
    return err;
  }
  std::uint32_t n = size;
  // A short buffer gets a cut path that is still terminated: with 8 bytes of room, 7 characters
  // and a zero are copied, and the call succeeds.
  if (rec->BufferSize < size) {
    n = rec->BufferSize;
    path[n - 1] = '\0';
  }
  return copyout(path.data(), user_ptr(rec->Buffer), n);
}

int mdcudfsr_mdcfsctrl_get_virtualfile_info(mdcudfsr_mount*, void*, vfs_context_t) { return 0; }

// ---------------------------------------------------------------- setup parity

namespace {

// The working state of one setup call. Once parity is set that node is locked, and both the
// success path and undo_setup rely on this when they unlock it. The suffix is borrowed and must
// outlive the structure.
struct ParitySetup {
  mdcudfsr_mount* mnt;
  mdcudfsr_cache_node* proxy;   // the request's node
  mdcudfsr_cache_node* master;
  const char* suffix;           // the parity path
  mdcudfsr_cache_node* parity = nullptr;
  mdcudfsr_cache_node* parity_proxy = nullptr;
  bool created = false;         // this call made the parity node
};

// A master whose parity lives in its parity information gets its
// parity file back first.
int parity_from_info(ParitySetup& s) {
  if (!mdcudfsr_cache_parity_info_enabled_decision(s.master)) return 0;
  mdcudfsr_parity_ctl ctl{};
  // The structure was zeroed and the last byte is left out of the copy, so the suffix stays
  // terminated.
  std::strncpy(ctl.parity_suffix, s.suffix, sizeof ctl.parity_suffix - 1);
  // The master is unlocked only for the length of the creating call. It is locked again on success
  // and on failure, so the caller finds it locked either way and has to look at parity_node
  // afresh.
  mdcudfsr_cache_unlock_node(s.master);
  const int err = mdcudfsr_cache_parity_creating_from_parity_info(s.mnt, s.master, &ctl, 1, nullptr);
  if (err) VN_LOGK(KEL_LOG_ERR, "err=%d\n", err);
  mdcudfsr_cache_lock_node(s.master, MDCUDFSR_WAIT_FOREVER);
  return err;
}

// The parity node the master has already.
void reuse_parity(ParitySetup& s) {
  mdcudfsr_cache_node* p = mdcudfsr_cnp(s.master->parity_node);
  VN_LOGK(KEL_LOG_INFO, "Already Parity file exsit :%s \n", mdcudfsr_node_name(p));
  // Both recorded sizes are reset from the length in the file entry, or to 0 when there is no UDF
  // data.
  const std::uint64_t size = p->udf_data ? p->udf_data->efe.inf_len : 0;
  p->recorded_length = size;
  if (p->vfam_data) p->vfam_data->file_size = static_cast<std::int64_t>(size);
  p->kind = MDCUDFSR_NODE_MASTER;
  // An owner that is already set is kept.
  if (!p->stream_owner) p->stream_owner = s.master;
  // Taken while the master is still locked, so the order is master first, then parity. Taking them
  // the other way round elsewhere could deadlock.
  mdcudfsr_cache_lock_node(p, MDCUDFSR_WAIT_FOREVER);
  s.parity = p;
}

void log_parity(const char* step, const ParitySetup& s) {
  VN_LOGK(KEL_LOG_INFO, "[%p]Master Parity%s node:%s[%p] len:%d\n", static_cast<void*>(s.master), step,
          mdcudfsr_node_name(s.parity), static_cast<void*>(s.parity),
          static_cast<int>(std::strlen(mdcudfsr_node_name(s.parity))));
}

// A hidden, invisible parity file beside the master. The master is
// unlocked on return.
int create_parity(ParitySetup& s) {
  // The name is the master's name, a '#' and the suffix, so "a.bin" with suffix "p" becomes
  // "a.bin#p". If it is too long the end is cut, which shortens the suffix first.
  std::string name = std::string(mdcudfsr_node_name(s.master)) + "#" + s.suffix;
  if (name.size() > MDCUDFSR_PARITY_NAME_MAX) name.resize(MDCUDFSR_PARITY_NAME_MAX);
  // The parent is read before the master is unlocked.
  mdcudfsr_cache_node* dir = mdcudfsr_parent(s.master);
  mdcudfsr_cache_unlock_node(s.master);
  VN_LOGK(KEL_LOG_INFO, "Parity File name:%s len:%d\n", name.c_str(), static_cast<int>(name.size()));
  if (!dir) return refuse("parity_master_node");
  mdcudfsr_cache_node* p = nullptr;
  int err = mdcudfsr_cache_create_udf_node(dir, name.data(), static_cast<std::int64_t>(name.size()), 0, 0, 0777, &p, 1,
                                           nullptr);
  if (err) return VN_LOGK(KEL_LOG_ERR, "err=%d\n", err), err;
  if (!p) return VN_LOGK(KEL_LOG_ERR, "%s\n", "parity_master_node"), KEL_ENOMEM;
  // Recorded before the steps that can still fail, so that undo_setup knows there is a new node to
  // unlock and remove.
  s.parity = p;
  s.created = true;
  log_parity("1", s);
  p->kind = MDCUDFSR_NODE_MASTER;
  p->stream_owner = s.master;
  s.master->parity_node = p;
  mdcudfsr_mdcfsctrl_set_file_visibility(p, 0);
  p->file_flags |= MDCUDFSR_FILE_FLAG_HIDDEN;
  err = mdcudfsr_cache_alloc_vfam_data(s.mnt, p);
  if (err) {
    // The kind goes back to a plain UDF node before undo_setup inactivates it.
    VN_LOGK(KEL_LOG_ERR, " not allocate vfam_data [%d]\n", err);
    p->kind = MDCUDFSR_NODE_UDF;
    return err;
  }
  log_parity("2", s);
  return 0;
}

// The parity node's proxy, linked to the master and the request proxy.
int make_parity_proxy(ParitySetup& s) {
  // A call that reports success but leaves no proxy is treated as KEL_ENOMEM.
  const int err = mdcudfsr_cache_create_proxy_node(s.mnt, s.parity, 0, s.suffix);
  if (err || !s.parity->proxy) {
    VN_LOGK(KEL_LOG_ERR, " failed to proxy node err:%d\n", err ? err : KEL_ENOMEM);
    if (s.created) s.parity->kind = MDCUDFSR_NODE_UDF;
    return err ? err : KEL_ENOMEM;
  }
  s.parity_proxy = s.parity->proxy;
  // The owner is the original master and not the parity file, which lets the master index request
  // lead back from a parity proxy to the original file.
  s.parity_proxy->stream_owner = s.master;
  s.proxy->parity_node = s.parity_proxy;
  VN_LOGK(KEL_LOG_INFO, "Proxy Parity node:%s [%p]\n", mdcudfsr_node_name(s.parity_proxy),
          static_cast<void*>(s.parity_proxy));
  return 0;
}

// On failure only what this call made is undone; a reused parity file stays.
void undo_setup(ParitySetup& s, int err) {
  VN_LOGK(KEL_LOG_ERR, "mdcudfsr_mdcfsctrl_setup_parity failed err:%d\n", err);
  if (s.parity_proxy) {
    s.proxy->parity_node = nullptr;
    if (s.parity) s.parity->proxy = nullptr;
    mdcudfsr_cache_inactivate_node(s.parity_proxy, 0);
    if (s.mnt->shadow_node) mdcudfsr_cache_clean_up_inactive_node(s.mnt->shadow_node);
  }
  // Creation may have failed before there was a node, in which case nothing is locked or linked.
  if (!s.parity) return;
  mdcudfsr_cache_unlock_node(s.parity);
  if (!s.created) return;
  // The links between master and parity are cut before the node is inactivated, so the master does
  // not keep pointing at it.
  s.master->parity_node = nullptr;
  s.parity->stream_owner = nullptr;
  // The parent is fetched while the node is still intact, because the clean-up after inactivation
  // works on the directory.
  mdcudfsr_cache_node* dir = mdcudfsr_parent(s.parity);
  mdcudfsr_cache_inactivate_node(s.parity, 0);
  if (dir) mdcudfsr_cache_clean_up_inactive_node(dir);
}

// Makes sure that the request names a file proxy with a master of the right kind. The order
// matters, as each test relies on the pointers checked before it.
int check_setup_nodes(mdcudfsr_mount* mnt, mdcudfsr_cache_node* node) {
  if (!mnt) return refuse("mdcudfsrmp");
  if (!node) return refuse("mdcudfsrcnp_proxy");
  if (node->kind != MDCUDFSR_NODE_PROXY) return refuse_type(node);
  if (mdcudfsr_is_dir(node)) return VN_LOGK(KEL_LOG_ERR, "dirctory is not support\n"), KEL_EINVAL;
  if (!node->master) return refuse("mdcudfsrcnp_master");
  if (node->master->kind != MDCUDFSR_NODE_MASTER) return refuse_type(node->master);
  return 0;
}

}  // namespace

int mdcudfsr_mdcfsctrl_setup_parity(mdcudfsr_mount* mnt, mdcudfsr_cache_node* node, MDCFS_SETUP_PARITY* rec,
                                    vfs_context_t) {
  VN_LOGK(KEL_LOG_INFO, "[MDCFSCTL_SETUP_PROXY] start\n");
  if (int err = check_setup_nodes(mnt, node)) return err;
  if (!rec) return KEL_EINVAL;
  // One byte longer than the field and zeroed, so a name that fills the whole field is still
  // terminated.
  char suffix[sizeof rec->ParityName + 1] = {};
  std::memcpy(suffix, rec->ParityName, sizeof rec->ParityName);
  ParitySetup s{mnt, node, node->master, suffix};
  mdcudfsr_cache_lock_node(s.master, MDCUDFSR_WAIT_FOREVER);
  int err = parity_from_info(s);
  if (err) {
    mdcudfsr_cache_unlock_node(s.master);
    return err;
  }
  // Read only after parity_from_info, which may have just brought the parity file back.
  if (s.master->parity_node) {
    reuse_parity(s);
    mdcudfsr_cache_unlock_node(s.master);
  } else {
    // create_parity unlocks the master itself, while the reuse branch does it above, so the master
    // is unlocked in both cases from here on.
    err = create_parity(s);
  }
  if (!err) err = make_parity_proxy(s);
  if (err) {
    undo_setup(s, err);
    return err;
  }
  log_parity("3", s);
  // The parity node stays locked until its proxy is linked, so others that take its lock do not
  // see it half set up.
  mdcudfsr_cache_unlock_node(s.parity);
  return 0;
}

// ---------------------------------------------------------------- streams

int mdcudfsr_mdcfsctrl_get_alt_stream_info(mdcudfsr_mount* mnt, mdcudfsr_cache_node* node, MDCFS_ALT_STREAM_INFO* rec,
                                           vfs_context_t) {
  if (!mnt || !rec) return KEL_EINVAL;
  if (!node) return refuse("mdcudfsrcnp");
  if (int err = check_kind_file_or_proxy(node)) return err;
  if (mdcudfsr_is_dir(node)) return VN_LOGK(KEL_LOG_ERR, "dirctory is not support\n"), KEL_EINVAL;
  std::string name;
  // Parity is described in one of two ways: by information kept with the node, where the name is
  // the mount's default suffix, or by a separate parity node, from which the suffix is fetched.
  if (mdcudfsr_cache_parity_info_enabled_decision(node)) {
    if (!node->parity_info)
      return VN_LOGK(KEL_LOG_ERR, " file is not parity [%s]\n", mdcudfsr_node_name(node)), KEL_ENOTSUP;
    name = mdcudfsr_cache_default_parity_suffix(mnt);
  } else {
    if (!node->parity_node)
      return VN_LOGK(KEL_LOG_ERR, " file is not parity [%s]\n", mdcudfsr_node_name(node)), KEL_ENOTSUP;
    char* suffix = nullptr;
    if (int err = mdcudfsr_cache_get_parity_suffix_name(mdcudfsr_cnp(node->parity_node), &suffix)) {
      VN_LOGK(KEL_LOG_ERR, "err=%d\n", err);
      return err;
    }
    // Copied into the string first, as the buffer is released on the next line and has to be given
    // back with its full size.
    name = suffix;
    OSFree(suffix, MDCUDFSR_PARITY_SUFFIX_SIZE, nullptr);
  }
  rec->TotalStreams = 1;
  rec->StreamIndex = 0;
  std::memset(rec->Name, 0, sizeof rec->Name);
  if (name.size() <= 256) std::memcpy(rec->Name, name.data(), name.size());
  // Counts the terminator, so a name of 3 characters reports 4.
  rec->NameSize = static_cast<std::uint32_t>(name.size() + 1);
  VN_LOGK(KEL_LOG_INFO, "get Alt_stream_inf total:%d index:%d name:%s, name_size:%d\n", 1, 0, rec->Name,
          static_cast<int>(rec->NameSize));
  return 0;
}

// ---------------------------------------------------------------- dummy files

int mdcudfsr_mdcfsctrl_dummy_create(mdcudfsr_mount* mnt, mdcudfsr_cache_node* node, char* rec, vfs_context_t ctx) {
  if (!mnt || !node || !rec) return KEL_EINVAL;
  const int err = mdcudfsr_vnop_dummy_open(node, 2, ctx);
  if (err) {
    VN_LOGK(KEL_LOG_ERR, "failed to mdcudfsr_vnop_dummy_open err:%d\n", err);
    return err;
  }
  // The proxy is looked up only after the open has succeeded. Without one the name is empty and
  // the record stays as it was.
  const char* name = node->proxy ? mdcudfsr_node_name(node->proxy) : "";
  const std::size_t len = std::strlen(name);
  if (len <= MDCFS_DUMMY_NAME_SIZE) std::memcpy(rec, name, len);
  return 0;
}

int mdcudfsr_mdcfsctrl_dummy_close(mdcudfsr_mount* mnt, mdcudfsr_cache_node* node, void*, vfs_context_t) {
  if (!mnt || !node) return KEL_EINVAL;
  // Passes the same 2 as the open in dummy create, so the pair must be changed together.
  const int err = mdcudfsr_vnop_dummy_close(node, 2);
  if (err) VN_LOGK(KEL_LOG_ERR, "failed to mdcudfsr_vnop_dummy_close err:%d\n", err);
  return err;
}

// ---------------------------------------------------------------- parity data

namespace {

// The checks shared by the parity allocation and data requests.
// `no_parity` is the answer for a node without parity information.
int check_parity_source(mdcudfsr_mount* mnt, mdcudfsr_cache_node* node, const char* stream_name, int no_parity) {
  if (node->write_open) {
    VN_LOGK(KEL_LOG_ERR, " invalid node type:%d[%s] mdcudfsrcnp->write_open:%d\n", static_cast<int>(node->kind),
            mdcudfsr_node_name(node), node->write_open);
    return KEL_EPERM;
  }
  if (!node->parity_info) {
    // The value 2 comes from the allocation request and 22 from the data request; besides being
    // the result it picks the log text.
    if (no_parity == 2) VN_LOGK(KEL_LOG_ERR, " There is no parity:[%s]\n", mdcudfsr_node_name(node));
    else VN_LOGK(KEL_LOG_ERR, " parity_info is not exist\n");
    return no_parity;
  }
  // The compare stops at the field size, so a stream name that fills its field needs no
  // terminator. The log line limits its output for the same reason.
  if (strncmp(stream_name, mdcudfsr_cache_default_parity_suffix(mnt), MDCFS_PARITY_STREAM_NAME_SIZE) != 0) {
    VN_LOGK(KEL_LOG_ERR, " target name is not found. name:%.*s \n", static_cast<int>(MDCFS_PARITY_STREAM_NAME_SIZE),
            stream_name);
    return KEL_ENOENT;
  }
  return 0;
}

}  // namespace

int mdcudfsr_mdcfsctrl_get_parity_allocation(mdcudfsr_mount* mnt, mdcudfsr_cache_node* node,
                                             MDCFS_PARITY_ALLOCATION* rec, vfs_context_t) {
  if (!mnt) return refuse("mdcudfsrmp");
  if (!node) return refuse("mdcudfsrcnp");
  if (!rec) return refuse("parity_space_entries_buffer");
  if (int err = check_parity_source(mnt, node, rec->StreamName, 2)) return err;
  const mdcudfsr_extent_list* list = &node->parity_info->extents;
  // Without an entry buffer the count sent in is ignored and the request becomes a query for the
  // number of extents.
  const std::uint32_t count = rec->SpaceEntries ? rec->TotalSpaceCount : 0;
  if (rec->SpaceEntries && !count) return KEL_EFAULT;  // no source to copy from
  const std::uint32_t bytes = count ? mdcudfsr_array_bytes(count, sizeof(MDCFS_SPACE_ENTRY)) : 0;
  // If the byte count comes out as 0 for a nonzero count, nothing is allocated and the next check
  // answers KEL_ENOMEM.
  auto* buf = bytes ? static_cast<MDCFS_SPACE_ENTRY*>(OSMalloc(bytes, nullptr)) : nullptr;
  if (count && !buf) return refuse("buf"), KEL_ENOMEM;
  if (buf) std::memset(buf, 0, bytes);
  std::uint32_t extents = 0;
  std::uint64_t total = 0;
  int err = collect_space_entries(mnt, list, buf, count, &extents, &total);
  if (!err) {
    rec->TotalLength = total;
    if (buf) {
      err = copyout(buf, user_ptr(rec->SpaceEntries), bytes);
      // The entries that fit have been copied by now; KEL_ENOBUFS tells the caller that there are
      // more. With room for 2 and 5 extents present, 2 are delivered along with the error.
      if (!err && count < extents) err = KEL_ENOBUFS;
    } else {
      // Only the query writes the count back. TotalLength is set in both cases.
      rec->TotalSpaceCount = extents;
    }
    VN_LOGK(KEL_LOG_DEBG, "TotalSpaceCount=%d\n", static_cast<int>(extents));
  }
  if (buf) OSFree(buf, bytes, nullptr);
  return err;
}

namespace {

// Parity is read in units of 64 KiB. The block count below is the same span in blocks of 2048
// bytes, so the two constants have to change together.
constexpr std::uint32_t kUnit = 0x10000;
constexpr std::uint32_t kUnitBlocks = 32;

// Reads `want` bytes of one parity extent from `byte` of its unit at `lbn`
// into out; the slot lock is held by the caller.
int read_parity_extent(mdcudfsr_mount* mnt, const long_ad& ad, std::uint32_t lbn, std::uint32_t byte,
                       std::uint64_t want, std::uint8_t* out, vfs_context_t ctx) {
  const std::uint32_t lsn = mdcudfsr_lbn2lsn(mnt, MDCUDFSR_PARTITION_PHYSICAL, lbn, nullptr);
  if (lsn == MDCUDFSR_INVALID_LSN) {
    VN_LOGK(KEL_LOG_ERR, "lbn to lsn NG lbn %llu err %d. \n", static_cast<unsigned long long>(lbn), 22);
    return KEL_EINVAL;
  }
  // Partition numbers count from 1 and slots from 0, so number 3 gives slot 2; number 0 also goes
  // to slot 0.
  const std::uint32_t slot = ad.loc.part_num ? ad.loc.part_num - 1u : 0u;
  // The disc must be in place before the first read, as the sector number alone does not say which
  // disc it is on.
  if (int err = mdcudfsr_disc_change(mnt, slot, 0, ctx, 0); err) {
    VN_LOGK(KEL_LOG_ERR, "Failed to load last written slot with status %d. \n", err);
    return err;
  }
  // Rounds up over the starting offset plus the length. From byte 0xC000 a read of 0x8000 touches
  // 2 units: 0x4000 bytes from the end of the first and 0x4000 from the start of the second.
  const std::uint64_t units = (byte + want + kUnit - 1) / kUnit;
  for (std::uint64_t u = 0; u < units && want; ++u) {
    buf_t bp = nullptr;
    const int err = buf_meta_bread(mnt->devvp, lsn + u * kUnitBlocks, static_cast<int>(kUnit), nullptr, &bp);
    if (err || !bp) {
      VN_LOGK(KEL_LOG_ERR, "parity read err. err:%d\n", err ? err : KEL_EIO);
      // A buffer can come back together with an error and has to be released then too.
      if (bp) buf_brelse(bp);
      return err ? err : KEL_EIO;
    }
    // Only the first unit starts at an offset; later ones are used from their beginning.
    const std::uint32_t from = u == 0 ? byte : 0;
    const std::uint64_t n = std::min<std::uint64_t>(kUnit - from, want);
    std::memcpy(out, reinterpret_cast<const std::uint8_t*>(buf_dataptr(bp)) + from, n);
    buf_brelse(bp);
    out += n;
    want -= n;
  }
  return 0;
}

// Walks the parity extents from the record's offset; *got bytes gathered.
int gather_parity(mdcudfsr_mount* mnt, mdcudfsr_cache_node* node, const MDCFS_PARITY_DATA* rec, std::uint8_t* out,
                  std::uint64_t* got, vfs_context_t ctx) {
  std::uint64_t start = 0;
  *got = 0;
  for (const mdcudfsr_extent_entry* e = node->parity_info->extents.first; e && *got < rec->ReadSize; e = e->next) {
    const std::uint64_t len = EXTENT_LENGTH(e->extent.len);
    const std::uint64_t end = start + len;
    // While nothing has been gathered, extents that end at or before the offset are skipped. With
    // extents of 0x20000 and 0x30000 bytes and offset 0x28000, the first is passed over and
    // reading starts 0x8000 into the second.
    if (*got == 0 && rec->Offset >= end) {
      start = end;
      continue;
    }
    const std::uint64_t into = *got == 0 ? rec->Offset - start : 0;
    // The block is that of the unit holding the position, and the rest goes along as a byte
    // offset. At 0x28000 into an extent this is unit 2, so 64 blocks on, and byte 0x8000.
    const std::uint32_t lbn = e->extent.loc.lb_num + static_cast<std::uint32_t>(into / kUnit) * kUnitBlocks;
    const std::uint64_t want = std::min<std::uint64_t>(len - into, rec->ReadSize - *got);
    if (int err = read_parity_extent(mnt, e->extent, lbn, static_cast<std::uint32_t>(into % kUnit), want, out + *got,
                                     ctx)) {
      return err;
    }
    *got += want;
    start = end;
  }
  return 0;
}

}  // namespace

int mdcudfsr_mdcfsctrl_get_parity_data(mdcudfsr_mount* mnt, mdcudfsr_cache_node* node, MDCFS_PARITY_DATA* rec,
                                       vfs_context_t ctx) {
  if (!mnt) return refuse("mdcudfsrmp");
  if (!node) return refuse("mdcudfsrcnp");
  if (!rec) return refuse("parity_data_buffer");
  if (int err = check_parity_source(mnt, node, rec->StreamName, 22)) return err;
  // The size is limited before it is narrowed to 32 bits and used for the allocation.
  if (rec->ReadSize == 0 || rec->ReadSize > MDCFS_PARITY_READ_MAX || !rec->pReadDataBuffer) {
    VN_LOGK(KEL_LOG_ERR, " invalid parity_data_buffer->ReadSize:%d parity_data_buffer->pReadDataBuffer:%p\n",
            static_cast<int>(rec->ReadSize), user_ptr(rec->pReadDataBuffer));
    return KEL_EPERM;
  }
  const auto size = static_cast<std::uint32_t>(rec->ReadSize);
  auto* buf = static_cast<std::uint8_t*>(OSMalloc(size, nullptr));
  if (!buf) return refuse("buf"), KEL_ENOMEM;
  std::memset(buf, 0, size);
  std::uint64_t got = 0;
  int err = 0;
  {
    // Held over the whole walk, because another request changing the disc between loading and
    // reading would make the data come from the wrong one. It is released before the copy to the
    // caller.
    std::lock_guard<std::mutex> lk(mnt->slot_mutex);
    err = gather_parity(mnt, node, rec, buf, &got, ctx);
  }
  // Copies only what was gathered, which is less than asked for when the extents end first.
  // ReadSize then reports that number, or 0 for an offset past the end; on failure it keeps the
  // caller's value.
  if (!err) err = copyout(buf, user_ptr(rec->pReadDataBuffer), got);
  if (err) VN_LOGK(KEL_LOG_ERR, "err=%d\n", err);
  else rec->ReadSize = got;
  OSFree(buf, size, nullptr);
  return err;
}

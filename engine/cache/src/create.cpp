// Creation of nodes while the volume is mounted: on-disc files and
// directories, parity files, dollar proxies, proxies, the shadow directory
// and virtual nodes; and the parity suffix of a parity node's name.
#include "cache_internal.h"

#include "kel/engine_errno.h"
#include "udf/udf_efe.h"
#include "udf/udf_names.h"

#include <cstdio>
#include <cstring>

using namespace kelcache;

namespace {

// Bounds both the formatted name and its normalised form, with the terminator included.
constexpr uint32_t kProxyNameSize = 1025;

// The origin decides the object id and the lists a node enters. Ordinary nodes use the unique id
// of their file entry and join the parent's unique id structures; parity nodes and dollar proxies
// draw from their own counters; virtual nodes get another node kind and extra data.
enum class Origin { Ordinary, Parity, DollarProxy, Virtual };

// The state of a node that has never been written.
void init_new_entry(mdcudfsr_cache_node* n, uint32_t perm, bool assign_uid) {
  // Expects a node whose udf_data is already allocated. The locations are set to
  // MDCUDFSR_INVALID_LBN because no block has been given to the node yet.
  mdcudfsr_mount* m = n->mdcudfsrmp;
  mdcudfsr_udf_data* d = n->udf_data;
  n->recorded_length = 0;
  n->last_disc = m->current_disc + 1;
  n->disc_mask = 0;
  n->multi_disc = 0;
  n->open_mark = 0;
  d->fid_imp_use.l_iu = 0;
  d->fid_imp_use.imp_use = nullptr;
  d->efe_loc = MDCUDFSR_INVALID_LBN;
  d->replace_efe_loc = MDCUDFSR_INVALID_LBN;
  d->std_loc = d->replace_std_loc = MDCUDFSR_INVALID_LBN;
  d->ad_writable = 1;
  d->nlink = 1;
  d->write_lbn = MDCUDFSR_INVALID_LBN;
  d->partial_flag = d->first_placement = d->flush_pending = d->flush_pending2 = 0;
  mdcudfsr_extent_list_init(&d->extents);
  // Only ordinary nodes ask for a new unique id. This must run before create_node copies
  // efe.unique_id into objid.
  mdcudfsr_init_extended_file_entry(m, perm, &d->efe, assign_uid ? 1 : 0);
  d->efe.icbtag.file_type = mdcudfsr_is_dir(n) ? UDF_FILE_TYPE_DIRECTORY : UDF_FILE_TYPE_REGULAR;
}

// Does not advance the counter: callers increase proxy_count themselves, so two calls without that
// give the same id.
uint64_t next_proxy_objid(mdcudfsr_mount* m) {
  return static_cast<uint32_t>(MDCUDFSR_OBJID_PROXY_BASE + m->proxy_count);
}

// Gives up a node that was allocated: it leaves every list it entered.
void give_up(mdcudfsr_cache_node* n, mdcudfsr_cache_node** out, int* failed) {
  // The node must be freed before the caller sees a null result. The failed flag tells the caller
  // that a node had already existed; errors before the allocation leave it at 0.
  mdcudfsr_cache_free_node(n);
  *out = nullptr;
  if (failed) *failed = 1;
}

// The name buffer a new node starts with: the caller's (take_name) or a copy
// of its first `len` bytes.
char* name_for_node(char* name, int64_t len, int take_name) {
  if (take_name) return name;
  // A negative length means that the name runs to its terminator. Otherwise the terminator still
  // ends it early: "report" with length 3 gives "rep", with length 20 the whole word.
  const size_t n = len < 0 ? std::strlen(name) : strnlen(name, static_cast<size_t>(len));
  return copy_name(name, n);
}

// The node's objid must be set before this call, since it is the key in the unique id tree. Nodes
// of the other origins enter the parent as children but skip the unique id list and tree.
int attach(mdcudfsr_cache_node* parent, mdcudfsr_cache_node* n, Origin origin) {
  const bool ordinary = origin == Origin::Ordinary;
  const int err = mdcudfsr_cache_add_child(parent, n, ordinary ? 1 : 0, 1);
  if (err || !ordinary) return err;
  const int lerr = mdcudfsr_insert_list_by_unique_id(parent, n);
  // A failed insertion into the list is logged and does not fail the creation.
  if (lerr) CACHE_LOG(ERR, "faile insert unique id list:%d\n", lerr);
  // An insertion can change the root of a balanced tree, so the returned root has to be stored
  // back in the parent.
  parent->uid_root = mdcudfsr_avl_insert(parent, parent->uid_root, n, n->objid, 1);
  return 0;
}

void finish(mdcudfsr_cache_node* parent, mdcudfsr_cache_node* n) {
  // A new subdirectory counts as one more link to its parent. A parent without udf_data, such as
  // the shadow folder, has no count to raise.
  if (mdcudfsr_is_dir(n) && parent->udf_data) atomicInc32Gnrc(&parent->udf_data->nlink);
  // The node is handed to the caller locked, so the caller has to unlock it when done.
  mdcudfsr_cache_lock_node(n, MDCUDFSR_WAIT_FOREVER);
  CACHE_TRACE(3, 3, "[%s](tid=%08x) %s:%d name=%s (%p) attributes=0x%08x file_char=0x%08x\n",
              volume_name(n->mdcudfsrmp), tid32(), __func__, __LINE__, name_of(n), static_cast<void*>(n),
              n->attributes, n->file_char);
}

// The steps the constructors of on-disc, parity, dollar-proxy and virtual
// nodes share once the name is checked.
int create_node(mdcudfsr_cache_node* parent, char* name, int64_t len, int take_name, uint8_t file_char,
                uint32_t perm, mdcudfsr_cache_node** out, int* failed, Origin origin) {
  mdcudfsr_mount* m = parent->mdcudfsrmp;
  char* node_name = name_for_node(name, len, take_name);
  const uint32_t kind = origin == Origin::Virtual ? MDCUDFSR_NODE_VIRTUAL : MDCUDFSR_NODE_UDF;
  mdcudfsr_cache_node* n = node_name ? mdcudfsr_cache_alloc_node(m, parent, node_name, 1, file_char, 0, kind) : nullptr;
  if (!n) {
    // No node has taken the name at this point. A copy made here is released, while a buffer the
    // caller offered with take_name stays with the caller.
    if (!take_name) free_name(node_name);
    CACHE_LOGK(ERR, "%s\n", "*new_node");
    return KEL_ENOMEM;
  }
  mdcudfsr_cache_set_parent_dirty(n);
  init_new_entry(n, perm, origin == Origin::Ordinary);
  if (origin == Origin::Ordinary) n->objid = n->udf_data->efe.unique_id;
  else if (origin == Origin::Parity) n->objid = MDCUDFSR_OBJID_STREAM_BASE + m->stream_node_count++;
  // The id is taken before the counter moves, so with proxy_count at 7 the node gets the base plus
  // 7 and the next one the base plus 8.
  if (origin == Origin::DollarProxy) {
    n->objid = next_proxy_objid(m);
    ++m->proxy_count;
  }
  int err = attach(parent, n, origin);
  if (err) {
    CACHE_LOG(ERR, origin == Origin::Virtual ? " faile to add child err:%d \n" : "err=%d\n", err);
  } else if (origin == Origin::Virtual) {
    err = mdcudfsr_cache_alloc_vfam_data(m, n);
    if (err) {
      CACHE_LOG(ERR, " not allocate vfam_data err:%d\n", err);
      // By now attach has put the node in the parent's name tree. The entry is removed under
      // cache_mutex before give_up frees the node.
      std::lock_guard<std::mutex> lk(m->cache_mutex);
      mdcudfsr_name_avl_delete(parent, parent->name_root, n, n->name_key, &parent->name_root);
    }
  }
  if (err) {
    give_up(n, out, failed);
    return err;
  }
  finish(parent, n);
  *out = n;
  return 0;
}

int check_name(mdcudfsr_cache_node* parent, const char* name, int64_t len, int parity) {
  const int err = mdcudfsr_cache_is_valid_filename(name, len, parent, 1, parity);
  CACHE_LOG(INFO, "file name check : %s\n", name);
  if (err) CACHE_LOG(ERR, "err=%d\n", err);
  return err;
}

// Copies a name into an exact buffer after normalising it; 0 or the error.
int normalized_name(const char* text, char** out) {
  // The result is a buffer of exactly the normalised length that the caller owns. A name that does
  // not fit the local array makes the normalisation fail.
  char norm[kProxyNameSize];
  size_t len = 0;
  const int err = utf8_normalizestr(reinterpret_cast<const uint8_t*>(text), std::strlen(text),
                                    reinterpret_cast<uint8_t*>(norm), &len, sizeof norm, 1);
  if (err) {
    CACHE_LOG(ERR, "err=%d\n", err);
    return err;
  }
  *out = copy_name(norm, len);
  if (!*out) {
    CACHE_LOG(ERR, "can't allocate name.name_len=%d\n", static_cast<int>(len));
    return KEL_ENOMEM;
  }
  return 0;
}

// The name of a proxy; advances the counter for an ordinary one.
int proxy_name(mdcudfsr_mount* m, mdcudfsr_cache_node* master, const char* suffix, char* buf) {
  // A parity proxy is named after the proxy of its owner, which must therefore exist first: owner
  // proxy "@PXO00007" and suffix "*P1" give "@PXO00007#*P1". This case leaves the counter alone.
  if (suffix) {
    mdcudfsr_cache_node* owner = master->stream_owner;
    if (!owner || !owner->proxy) {
      CACHE_LOG(ERR, "not master_node or master node to proxy file\n");
      return KEL_ENOTSUP;
    }
    std::snprintf(buf, kProxyNameSize, "%s#%s", name_of(owner->proxy), suffix);
    CACHE_LOG(INFO, "proxy is parity\n");
  } else {
    // The number is padded to at least five digits: 7 gives "@PXO00007", and 123456 is written in
    // full.
    std::snprintf(buf, kProxyNameSize, "@PXO%05u", m->proxy_count);
    ++m->proxy_count;
    CACHE_LOG(INFO, "proxy is normal\n");
  }
  return 0;
}

// The fields a proxy shares with its master.
void make_proxy_of(mdcudfsr_cache_node* p, mdcudfsr_cache_node* master, uint64_t objid) {
  // The proxy's own data is freed first because the pointer is then replaced by the master's. From
  // here two nodes name one udf_data, so a proxy must drop the pointer before it is released on
  // its own.
  mdcudfsr_cache_free_udf_data(&p->udf_data);
  p->udf_data = master->udf_data;
  p->recorded_length = master->recorded_length;
  p->file_char = 0;
  p->attributes = 0;
  p->objid = objid;
  p->proxy = p;
  p->master = master;
}

}  // namespace

int mdcudfsr_cache_create_udf_node(mdcudfsr_cache_node* parent, char* name, int64_t name_len, int take_name,
                                   uint8_t file_char, uint32_t perm, mdcudfsr_cache_node** out, int parity,
                                   int* failed) {
  CACHE_LOG(INFO, "name=%s parity=%d", name ? name : "", parity);
  *out = nullptr;
  if (failed) *failed = 0;
  if (!parent || !parent->mdcudfsrmp || !name) {
    CACHE_LOGK(ERR, "%s\n", "mdcudfsrmp");
    return KEL_EINVAL;
  }
  // The name is checked before anything is allocated, so a rejected name leaves no node, no
  // counter change and *failed at 0.
  int err = check_name(parent, name, name_len, parity);
  if (!err)
    err = create_node(parent, name, name_len, take_name, file_char, perm, out, failed,
                      parity ? Origin::Parity : Origin::Ordinary);
  CACHE_LOG(INFO, "err=%d", err);
  return err;
}

int mdcudfsr_cache_create_dollar_proxy_node(mdcudfsr_cache_node* parent, char* name, int64_t name_len,
                                            int take_name, uint8_t file_char, uint32_t perm,
                                            mdcudfsr_cache_node** out, int* failed) {
  CACHE_LOG(INFO, "name=%s", name ? name : "");
  *out = nullptr;
  if (failed) *failed = 0;
  if (!parent || !parent->mdcudfsrmp || !name) {
    CACHE_LOGK(ERR, "%s\n", "mdcudfsrmp");
    return KEL_EINVAL;
  }
  // This constructor passes the name on without check_name, unlike those for on-disc and virtual
  // nodes.
  const int err =
      create_node(parent, name, name_len, take_name, file_char, perm, out, failed, Origin::DollarProxy);
  CACHE_LOG(INFO, "err=%d", err);
  return err;
}

int mdcudfsr_cache_create_virtual_node(mdcudfsr_cache_node* parent, char* name, int64_t name_len, int take_name,
                                       uint8_t file_char, uint32_t perm, mdcudfsr_cache_node** out, int* failed) {
  *out = nullptr;
  if (failed) *failed = 0;
  if (!parent || !parent->mdcudfsrmp || !name) {
    CACHE_LOGK(ERR, "%s\n", "mdcudfsrmp");
    return KEL_EINVAL;
  }
  int err = check_name(parent, name, name_len, 0);
  if (!err) err = create_node(parent, name, name_len, take_name, file_char, perm, out, failed, Origin::Virtual);
  CACHE_LOG(INFO, "err=%d", err);
  return err;
}

int mdcudfsr_cache_create_proxy_node(mdcudfsr_mount* m, mdcudfsr_cache_node* master, int, const char* suffix) {
  if (!master || !m) {
    CACHE_LOGK(ERR, "%s\n", master ? "mdcudfsrmp" : "mdcudfsrcnp");
    return KEL_EINVAL;
  }
  if (mdcudfsr_is_dir(master)) {
    CACHE_LOG(ERR, " can't create proxy node for master node is dirctory err:%d\n", KEL_ENOTSUP);
    master->proxy = nullptr;
    return KEL_ENOTSUP;
  }
  // Other kinds of node need no proxy here; the call succeeds without creating one, so success
  // alone doesn't mean that master->proxy is set.
  if (master->kind != MDCUDFSR_NODE_MASTER) return 0;
  // Taken before proxy_name advances the counter, so that an ordinary proxy's id and the number in
  // its name agree: a count of 7 gives "@PXO00007" and the base plus 7.
  const uint64_t objid = next_proxy_objid(m);
  const uint32_t saved_count = m->proxy_count;
  char buf[kProxyNameSize] = {};
  char* name = nullptr;
  int err = proxy_name(m, master, suffix, buf);
  if (!err) err = normalized_name(buf, &name);
  if (!err && !m->shadow_node) {
    CACHE_LOG(ERR, "dont fine shadow node\n");
    err = KEL_ENOTSUP;
  }
  mdcudfsr_cache_node* p = nullptr;
  if (!err) {
    p = mdcudfsr_cache_alloc_node(m, m->shadow_node, name, 1, 0, 0, MDCUDFSR_NODE_PROXY);
    if (!p) {
      CACHE_LOGK(ERR, "%s\n", "proxy");
      err = KEL_ENOMEM;
    }
  }
  if (err) {
    // No node owns the name yet, so it is freed here. Putting the saved count back lets the next
    // attempt use the same number.
    free_name(name);
    m->proxy_count = saved_count;
    master->proxy = nullptr;
    return err;
  }
  make_proxy_of(p, master, objid);
  CACHE_LOG(INFO, "proxy name:%s\n", name_of(p));
  err = mdcudfsr_cache_add_child(m->shadow_node, p, 0, 1);
  if (err) {
    // The links to the master are cut before the release; otherwise freeing the proxy would act on
    // data that the master still uses.
    p->master = nullptr;
    p->udf_data = nullptr;
    mdcudfsr_cache_free_node(p);
    master->proxy = nullptr;
    return err;
  }
  master->proxy = p;
  return 0;
}

int mdcudfsr_cache_create_shadow_node(mdcudfsr_mount* m, int) {
  if (!m) {
    CACHE_LOGK(ERR, "%s\n", "mdcudfsrmp");
    return KEL_EINVAL;
  }
  // A second call keeps the existing folder, so repeated calls are harmless.
  if (m->shadow_node) return 0;
  char* name = nullptr;
  int err = normalized_name("$", &name);
  if (err) return err;
  mdcudfsr_cache_node* s = mdcudfsr_cache_alloc_node(m, m->root_node, name, 1, UDF_FILE_CHAR_DIR, 0,
                                                     MDCUDFSR_NODE_SHADOW);
  if (!s) {
    free_name(name);
    CACHE_LOGK(ERR, "%s\n", "shadow");
    return KEL_ENOMEM;
  }
  // The folder exists only in memory and needs no file entry. It names the root as its parent but
  // is not added to the root's children here; the mount's shadow_node pointer is what leads to it.
  mdcudfsr_cache_free_udf_data(&s->udf_data);
  s->objid = MDCUDFSR_OBJID_SHADOW;
  CACHE_LOG(INFO, "Shadow Name:%s\n", name_of(s));
  m->shadow_node = s;
  return 0;
}

int mdcudfsr_cache_get_parity_suffix_name(mdcudfsr_cache_node* n, char** suffix) {
  *suffix = nullptr;
  if (!n) {
    CACHE_LOG(ERR, "%s\n", "mdcudfsrcnp");
    return KEL_EINVAL;
  }
  if (!n->stream_owner) {
    CACHE_LOG(ERR, " not parity file [%s]\n", name_of(n));
    return KEL_EINVAL;
  }
  CACHE_LOG(INFO, "parity node:[%s]\n", name_of(n));
  const char* star = nullptr;
  for (const char* p = name_of(n); *p; ++p)
    if (p[0] == '#' && p[1] == '*') {
      // The first "#*" ends the search, and the suffix keeps the star but not the hash:
      // "movie.dat#*P1" gives "*P1".
      star = p + 1;
      break;
    }
  if (!star) {
    CACHE_LOG(ERR, " not parity file name [%s]\n", name_of(n));
    return KEL_EINVAL;
  }
  // The buffer has a fixed size whatever the suffix length, and the caller frees it with that same
  // size. strlcpy cuts a longer suffix to fit and terminates it.
  auto* buf = static_cast<char*>(cache_alloc(MDCUDFSR_PARITY_SUFFIX_SIZE));
  if (!buf) {
    CACHE_LOG(ERR, "%s\n", "*parity_suffix_name");
    return KEL_ENOMEM;
  }
  strlcpy(buf, star, MDCUDFSR_PARITY_SUFFIX_SIZE);
  CACHE_LOG(INFO, "suffix name:[%s]\n", buf);
  *suffix = buf;
  return 0;
}

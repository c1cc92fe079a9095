// The VFAM requests: one operation per request code.
#include "kelagent/vfam_client.h"

#include "kel/engine_errno.h"
#include "vfam_internal.h"

#include "kelcache/cache.h"
#include "kelvfs/mdcudfsr_mount.h"

#include <strings.h>

using namespace kelagent;
using namespace kelagent::vfam;

namespace {

// A null node gives a null mount, which Exchange::begin turns into KEL_EINVAL, so callers need no
// separate check of the mount.
mdcudfsr_mount* mount_of(mdcudfsr_cache_node* n) { return n ? n->mdcudfsrmp : nullptr; }

// Sends the request and waits with the node unlocked; then the answer's
// error.
int send_and_await(Exchange& x, mdcudfsr_cache_node* node) {
  // Each step runs only if the one before it succeeded, so the first error is the one returned.
  // The wait gives up the node's lock, so whatever the caller read from the node beforehand may
  // have changed on return. A null node, as the volume-wide requests pass, leaves nothing to
  // unlock.
  int err = x.send(node);
  if (!err) err = x.await(node);
  if (!err) err = x.answer_error();
  return err;
}

// Copies the stat record of the answer.
int copy_stat(Exchange& x, vfamstat* st) {
  // An answer shorter than the record is refused before the copy, so st keeps its old contents on
  // failure.
  const std::uint8_t* a = x.answer(VFAMSTAT_WIRE_SIZE);
  if (!a) return KEL_EINVAL;
  std::memcpy(st, a, VFAMSTAT_WIRE_SIZE);
  return 0;
}

// Request with a path alone (remove, get attributes).
int path_request(Exchange& x, mdcudfsr_cache_node* node, std::uint32_t code, std::string& path) {
  // Stops after the wait and leaves answer_error to the caller, because get_file_attr needs the
  // payload even with some errors. The path goes back through the reference so that the caller can
  // later compare it with the node's current one.
  if (!node) return KEL_EINVAL;
  int err = kind_path(node, path, false);
  if (err) return err;
  // The extra byte is for the terminator that put_path writes.
  err = x.begin(mount_of(node), code, path.size() + 1);
  if (!err) err = x.put_path(0, path);
  if (!err) err = x.send(node);
  if (!err) err = x.await(node);
  return err;
}

// Read-like answers: a u32 data length at len_off, data at data_off.
int copy_data(Exchange& x, std::uint32_t len_off, std::uint32_t data_off, std::uint32_t length, void* dest,
              std::uint32_t* out) {
  // Asking for data_off bytes proves that the length word is present and keeps the subtraction
  // from answer_size below from wrapping.
  const std::uint8_t* a = x.answer(data_off);
  if (!a) return KEL_EINVAL;
  const std::uint32_t got = get_u32(a + len_off);
  // The length word comes from the agent, so it is held against the caller's buffer first; dest
  // has room for length bytes and no more.
  if (got > length) {
    agent_log(kLogErr, __func__, __LINE__, "%s\n", len_off ? "ans_cache_read->read_length <= length"
                                                         : "ans_read->read_len <= length");
    x.set_status(KEL_ENOBUFS);
    return KEL_ENOBUFS;
  }
  // The claimed length must also lie inside the payload. With data_off 4 and an answer of 104
  // bytes, a length of 100 passes and 101 gives KEL_EINVAL.
  if (got > x.answer_size() - data_off) {
    agent_log(kLogErr, __func__, __LINE__, "%s\n", "data beyond the answer");
    x.set_status(KEL_EINVAL);
    return KEL_EINVAL;
  }
  // A length of 0 is a valid result, and dest may then be null, so the copy is skipped.
  if (got) std::memcpy(dest, a + data_off, got);
  *out = got;
  return 0;
}

// Fills the u64, u64, u32 fields of read-like requests.
void put_io(Exchange& x, std::uint64_t a, std::uint64_t b, std::uint32_t c) {
  // Takes the first 20 payload bytes, at offsets 0, 8 and 16; begin must have been called with at
  // least that size. Written data, where there is any, follows at offset 20.
  put_u64(x.payload(), a);
  put_u64(x.payload() + 8, b);
  put_u32(x.payload() + 16, c);
}

}  // namespace

// Sends the wanted attributes and the new object's path, and on success overwrites st with the
// record from the answer; st is both input and output. The parent is the node whose lock is given
// up during the wait.
int mdcudfsr_vfam_create(mdcudfsr_cache_node* parent, const char* name, std::uint32_t name_len, vfamstat* st) {
  if (!parent || !st || (!name && name_len)) return KEL_EINVAL;
  std::string path;
  int err = full_path(parent, path);
  if (err) return err;
  // The root's path is already "/", so a slash is added only where none ends the path: "/" and "a"
  // give "/a", "/d" and "a" give "/d/a".
  if (path.empty() || path.back() != '/') path += '/';
  path.append(name, name_len);
  const std::uint64_t size = std::uint64_t{mdcudfsr_cache_get_full_path_len(parent)} + name_len + 96;
  Exchange x(__func__);
  if ((err = x.begin(mount_of(parent), VFAM_REQ_CREATE, size))) return err;
  std::memcpy(x.payload(), st, VFAMSTAT_WIRE_SIZE);
  // The path follows the stat record directly. put_path checks it against the size computed above,
  // so a path that has outgrown that size fails here instead of overrunning the payload.
  if ((err = x.put_path(VFAMSTAT_WIRE_SIZE, path))) return err;
  if ((err = send_and_await(x, parent))) return err;
  return copy_stat(x, st);
}

int mdcudfsr_vfam_open(mdcudfsr_cache_node* node, int mode, std::uint64_t* handle) {
  agent_log(kLogInfo, __func__, __LINE__, "mode %d(%x)", mode, mode);
  if (!node || !handle) return KEL_EINVAL;
  std::string path;
  // This must precede the size computation: it turns away kinds other than master and virtual, and
  // virtual nodes without a name, so the strlen below has a string to measure.
  int err = kind_path(node, path, true);
  if (err) return err;
  std::uint64_t size;
  if (node->kind == MDCUDFSR_NODE_MASTER)
    size = 2 + path.size() + 1;  // sized from the path sent: "/" and the proxy's name
  else
    size = std::strlen(mdcudfsr_node_name(node)) + std::uint64_t{mdcudfsr_cache_get_full_path_len(mdcudfsr_parent(node))} + 3;
  Exchange x(__func__);
  if ((err = x.begin(mount_of(node), VFAM_REQ_OPEN, size))) return err;
  put_u16(x.payload(), open_flags(mode));
  if ((err = x.put_path(2, path))) return err;
  // Marks the exchange as an open without a valid handle before anything can fail, so that a
  // failed open is not traced with one. The real handle replaces it once the answer has been read.
  x.set_open_handle(nullptr);
  if ((err = send_and_await(x, node))) return err;
  const std::uint8_t* a = x.answer(8);
  if (!a) return KEL_EINVAL;
  *handle = get_u64(a);
  x.set_open_handle(handle);
  return 0;
}

int mdcudfsr_vfam_close(mdcudfsr_cache_node* node, std::uint64_t handle, int mode) {
  agent_log(kLogInfo, __func__, __LINE__, "handle 0x%08x mode %d(%x)", static_cast<unsigned>(handle), mode, mode);
  if (!node) return KEL_EINVAL;
  Exchange x(__func__);
  // Ten bytes: the u64 handle, then the u16 flags in the same encoding that open sends.
  int err = x.begin(mount_of(node), VFAM_REQ_CLOSE, 10);
  if (err) return err;
  put_u64(x.payload(), handle);
  put_u16(x.payload() + 8, open_flags(mode));
  return send_and_await(x, node);
}

namespace {
// Bytes taken by count readdir entries at p (n bytes); 0 when an entry is
// shorter than its length word or runs past the payload.
std::uint64_t entries_size(const std::uint8_t* p, std::uint32_t n, std::uint32_t count) {
  // Adds up the length words, each of which counts its own 4 bytes. With n 20 and count 2, lengths
  // 12 and 8 give 20, while 12 and 9 give 0 because the second entry would end at 21. off never
  // exceeds n, so n - off cannot wrap, and since each entry takes at least 4 bytes a huge count
  // ends early.
  std::uint64_t off = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (n - off < 4) return 0;
    const std::uint32_t len = get_u32(p + off);
    if (len < 4 || len > n - off) return 0;
    off += len;
  }
  return off;
}
}  // namespace

// Continues a directory listing from *position. The answer holds the next position (u64), the
// second word (u32), the entry count (u32) and then the entries from offset 16. Outputs are
// written only after every check has passed, so after an error the caller still has its old
// position.
int mdcudfsr_vfam_readdir(mdcudfsr_cache_node* node, std::uint64_t handle, std::uint64_t* position,
                          std::uint32_t count, void* dest, std::uint32_t dest_size, std::uint32_t* entries,
                          std::uint32_t* second_word) {
  if (!node || !position || !entries || !second_word || (!dest && dest_size)) return KEL_EINVAL;
  Exchange x(__func__);
  int err = x.begin(mount_of(node), VFAM_REQ_READDIR, 20);
  if (err) return err;
  put_io(x, handle, *position, count);
  if ((err = send_and_await(x, node))) return err;
  const std::uint8_t* a = x.answer(16);
  if (!a) return KEL_EINVAL;
  const std::uint32_t n = get_u32(a + 12);
  const std::uint32_t room = x.answer_size() - 16;
  const std::uint64_t bytes = entries_size(a + 16, room, n);
  // entries_size also returns 0 for a count of 0, which is a valid empty result; only a non-zero
  // count with 0 bytes means a malformed entry.
  if (n && !bytes) {
    agent_log(kLogErr, __func__, __LINE__, "%s\n", "bad entry in the answer");
    x.set_status(KEL_EINVAL);
    return KEL_EINVAL;
  }
  // Entries are handed over whole or not at all; a buffer that is too small gets KEL_ENOBUFS and
  // no partial list.
  if (bytes > dest_size) {
    agent_log(kLogErr, __func__, __LINE__, "entries of %llu bytes exceed %u\n",
              static_cast<unsigned long long>(bytes), dest_size);
    x.set_status(KEL_ENOBUFS);
    return KEL_ENOBUFS;
  }
  if (bytes) std::memcpy(dest, a + 16, bytes);
  *position = get_u64(a);
  *second_word = get_u32(a + 8);
  *entries = n;
  return 0;
}

int mdcudfsr_vfam_read(mdcudfsr_cache_node* node, std::uint64_t handle, std::uint64_t offset, std::uint32_t length,
                       void* dest, std::uint32_t* read_len) {
  agent_log(kLogInfo, __func__, __LINE__, "offset=%lld length=%d (handle=0x%08x)", static_cast<long long>(offset),
            static_cast<int>(length), static_cast<unsigned>(handle));
  if (!node || !read_len || (!dest && length)) return KEL_EINVAL;
  Exchange x(__func__);
  int err = x.begin(mount_of(node), VFAM_REQ_READ, 20);
  if (err) return err;
  put_io(x, handle, offset, length);
  if ((err = send_and_await(x, node))) return err;
  // The answer starts with the data length, and the data follows at offset 4.
  return copy_data(x, 0, 4, length, dest, read_len);
}

int mdcudfsr_vfam_write(mdcudfsr_cache_node* node, std::uint64_t handle, std::uint64_t offset, std::uint32_t length,
                        const void* src, std::uint32_t* written) {
  agent_log(kLogInfo, __func__, __LINE__, "offset=%lld length=%d (handle=0x%08x)", static_cast<long long>(offset),
            static_cast<int>(length), static_cast<unsigned>(handle));
  if (!node || !written || (!src && length)) return KEL_EINVAL;
  Exchange x(__func__);
  // The length is widened before the addition, as a 32-bit sum could wrap: 0xFFFFFFF0 + 20 would
  // become 4.
  int err = x.begin(mount_of(node), VFAM_REQ_WRITE, std::uint64_t{length} + 20);
  if (err) return err;
  put_io(x, handle, offset, length);
  if (length) std::memcpy(x.payload() + 20, src, length);
  if ((err = send_and_await(x, node))) return err;
  const std::uint8_t* a = x.answer(4);
  if (!a) return KEL_EINVAL;
  const std::uint32_t done = get_u32(a);
  // A count below length is passed on as a partial write, so the caller must look at *written. A
  // count above what was sent is refused, and *written stays untouched.
  if (done > length) return x.fail(KEL_EINVAL, __LINE__);
  *written = done;
  return 0;
}

namespace {
// Fills a rename or move request: u32 0, the source field's size, source,
// destination.
int put_rename(Exchange& x, const std::string& src, const std::string& dst) {
  // For "/a/b" to "/a/c" the source size is 5, the source stands at 8 and the destination at 13,
  // 18 bytes in all. The source size counts the terminator, and it is what tells where the
  // destination begins.
  put_u32(x.payload(), 0);
  put_u32(x.payload() + 4, static_cast<std::uint32_t>(src.size() + 1));
  int err = x.put_path(8, src);
  if (!err) err = x.put_path(static_cast<std::uint32_t>(8 + src.size() + 1), dst);
  return err;
}
// Must agree with the layout put_rename writes: 8 bytes of header and both paths with their
// terminators.
std::uint64_t rename_size(const std::string& src, const std::string& dst) { return 8 + src.size() + 1 + dst.size() + 1; }
}  // namespace

// Renames within the same directory: the destination is the node's own path with its last
// component replaced. dir does not enter the path; it is passed only because its lock has to be
// given up during the wait as well.
int mdcudfsr_vfam_rename(mdcudfsr_cache_node* dir, mdcudfsr_cache_node* node, const char* name,
                         std::uint32_t name_len) {
  if (!dir || !node || (!name && name_len)) return KEL_EINVAL;
  std::string src;
  int err = full_path(node, src);
  if (err) return err;
  // For "/d/old" and the name "new", cut is 2, the kept part is "/d/" and the result is "/d/new".
  const std::size_t cut = src.rfind('/');
  std::string dst = src.substr(0, cut == std::string::npos ? 0 : cut + 1);
  dst.append(name, name_len);
  Exchange x(__func__);
  if ((err = x.begin(mount_of(node), VFAM_REQ_RENAME, rename_size(src, dst)))) return err;
  if ((err = put_rename(x, src, dst))) return err;
  if ((err = x.send(node))) return err;
  // The directory comes first so that it is unlocked last and locked again first. When both are
  // the same node, the second entry is null, which keeps it from being unlocked twice.
  mdcudfsr_cache_node* nodes[2] = {dir, node != dir ? node : nullptr};
  if ((err = x.await(nodes, 2))) return err;
  return x.answer_error();
}

namespace {
// Locks the nodes in the order given (nulls skipped); unlocks in reverse.
void lock_in(mdcudfsr_cache_node* const (&order)[3]) {
  // The order comes from family_order, ancestors first.
  for (mdcudfsr_cache_node* n : order)
    if (n) mdcudfsr_cache_lock_node(n, MDCUDFSR_WAIT_FOREVER);
}
void unlock_in_reverse(mdcudfsr_cache_node* const (&order)[3]) {
  for (int i = 2; i >= 0; --i)
    if (order[i]) mdcudfsr_cache_unlock_node(order[i]);
}
int family_order(mdcudfsr_cache_node* old_parent, mdcudfsr_cache_node* new_parent, mdcudfsr_cache_node* node,
                 mdcudfsr_cache_node* (&order)[3]) {
  // Reads the mount through node, so the caller must have checked both. Slots of the result may be
  // null, which the lock helpers skip.
  return mdcudfsr_cache_get_family_tree(new_parent, old_parent, node, &order[0], &order[1], &order[2],
                                        node->mdcudfsrmp->root_node);
}
}  // namespace

// Moves a node to another directory with the same request code as a rename. Three nodes are locked
// here, and their lock order depends on where they stand in the tree, so the function unlocks and
// relocks them itself around wait_answer instead of using await.
int mdcudfsr_vfam_move(mdcudfsr_cache_node* old_parent, mdcudfsr_cache_node* new_parent,
                       mdcudfsr_cache_node* node, const char* name, std::uint32_t name_len) {
  if (!old_parent || !new_parent || !node || !node->mdcudfsrmp || (!name && name_len)) return KEL_EINVAL;
  std::string src, dst;
  int err = full_path(node, src);
  // For the root dst stays empty, as full_path would give "/" and the slash added below would make
  // "//name".
  if (!err && new_parent != node->mdcudfsrmp->root_node) err = full_path(new_parent, dst);
  if (err) return err;
  dst += '/';
  dst.append(name, name_len);
  Exchange x(__func__);
  if ((err = x.begin(mount_of(node), VFAM_REQ_RENAME, rename_size(src, dst)))) return err;
  if ((err = put_rename(x, src, dst))) return err;
  if (agent_trace_on(kTraceVfam))
    KELC_LOG(kLogInfo, "[%s](tid=%08x) %s:%d move req src=%s dst=%s\n", volname(x.mount()), tid(), __func__,
             __LINE__, src.c_str(), dst.c_str());
  if ((err = x.send(node))) return err;
  mdcudfsr_cache_node* before[3] = {};
  // Nothing has been unlocked here yet, so this error returns without any relocking.
  if ((err = family_order(old_parent, new_parent, node, before))) return x.fail(err, __LINE__);
  unlock_in_reverse(before);
  // A failed wait is only remembered for now: the nodes are unlocked at this point and must be
  // locked again before any return.
  const int wait_err = x.wait_answer();
  if (wait_err) KELC_LOG(kLogErr, "failed to wait ans with status=%d\n", wait_err);
  mdcudfsr_cache_node* after[3] = {};
  // The order is worked out afresh because the tree may have changed while the nodes were
  // unlocked, and the former order may no longer run from ancestor to descendant.
  if ((err = family_order(old_parent, new_parent, node, after))) {
    // The caller expects the nodes locked: take them in the order they had.
    lock_in(before);
    KELC_LOG(kLogErr, "error(%d) taking the lock order again; nodes locked in their former order\n", err);
    return err;
  }
  lock_in(after);
  // The answer is looked at only when the wait succeeded and the locks are held again.
  if (wait_err) return wait_err;
  return x.answer_error();
}

int mdcudfsr_vfam_remove(mdcudfsr_cache_node* node) {
  std::string path;
  Exchange x(__func__);
  int err = path_request(x, node, VFAM_REQ_REMOVE, path);
  return err ? err : x.answer_error();
}

// Has the same layout as create, stat record first and path after it. On success st is overwritten
// with the attributes the agent answered, which may differ from those requested.
int mdcudfsr_vfam_set_file_attr(mdcudfsr_cache_node* node, vfamstat* st) {
  if (!node || !st) return KEL_EINVAL;
  std::string path;
  int err = kind_path(node, path, false);
  if (err) return err;
  Exchange x(__func__);
  if ((err = x.begin(mount_of(node), VFAM_REQ_SET_ATTR, VFAMSTAT_WIRE_SIZE + path.size() + 1))) return err;
  std::memcpy(x.payload(), st, VFAMSTAT_WIRE_SIZE);
  if ((err = x.put_path(VFAMSTAT_WIRE_SIZE, path))) return err;
  if ((err = send_and_await(x, node))) return err;
  return copy_stat(x, st);
}

// Returns the node's attributes, and tells a missing object from one whose path changed while the
// node was unlocked. A result of KEL_EINPROGRESS or KEL_ENOENT can come with a filled st, so a
// non-zero result does not by itself mean st is unchanged.
int mdcudfsr_vfam_get_file_attr(mdcudfsr_cache_node* node, vfamstat* st) {
  if (!st) return KEL_EINVAL;
  std::string sent;
  Exchange x(__func__);
  int err = path_request(x, node, VFAM_REQ_GET_ATTR, sent);
  if (err) return err;
  const int answer = x.answer_error();
  // KEL_EINPROGRESS is passed on together with the attributes, so the record must be present in
  // that case too.
  if (answer == 0 || answer == KEL_EINPROGRESS) return copy_stat(x, st) ? KEL_EINVAL : answer;
  if (answer != KEL_ENOENT) return answer;
  KELC_LOG(kLogErr, "path=%s\n", sent.c_str());
  std::string now;
  // The path is built a second time because the wait gave up the node's lock and a rename may have
  // come between.
  err = kind_path(node, now, false);
  if (err) {
    if ((err == KEL_ENOENT || err == KEL_EINPROGRESS) && copy_stat(x, st)) return KEL_EINVAL;
    return err;
  }
  if (copy_stat(x, st)) return KEL_EINVAL;
  // If "/a/x" was sent and the node is now "/a/y", the result is 11; if the path is still "/a/x",
  // the object is really missing. Paths that differ only in letter case count as the same.
  const int result = strcasecmp(now.c_str(), sent.c_str()) != 0 ? 11 : KEL_ENOENT;  // 11: renamed meanwhile, ask again
  // Replaces the KEL_ENOENT of the answer, so that the trace shows the result the caller gets.
  x.set_status(result);
  return result;
}

int mdcudfsr_vfam_ioctl(mdcudfsr_cache_node* node, std::uint32_t code, const void* data) {
  // One code alone is accepted, and the agent receives VFAM_IOCTL_WIRE_CODE in its place.
  if (code != VFAM_IOCTL_MASKED_CODE) {
    KELC_LOG(kLogErr, "err=%d\n", KEL_EINVAL);
    return KEL_EINVAL;
  }
  if (!node || !data) return KEL_EINVAL;
  // The path names the proxy, so a node without one is refused before the name is read.
  if (!node->proxy) return KEL_EPERM;
  const std::string path = std::string("/") + mdcudfsr_node_name(node->proxy);
  const std::uint64_t size = (path.size() - 1) + std::uint64_t{mdcudfsr_cache_get_full_path_len(mdcudfsr_parent(node))} + 4101;
  Exchange x(__func__);
  int err = x.begin(mount_of(node), VFAM_REQ_IOCTL, size);
  if (err) return err;
  put_u32(x.payload(), VFAM_IOCTL_WIRE_CODE);
  // Four bytes are read from data, whatever the caller's buffer holds beyond them; the path starts
  // at 4100.
  std::memcpy(x.payload() + 4, data, 4);
  if ((err = x.put_path(4100, path))) return err;
  return send_and_await(x, node);
}

int mdcudfsr_vfam_cache_read(mdcudfsr_cache_node* node, std::uint64_t unique_id, std::uint64_t offset,
                             std::uint32_t length, void* dest, std::uint32_t* read_len, std::uint32_t* status) {
  agent_log(kLogInfo, __func__, __LINE__, "offset=%lld length=%d (unique_id=%lld)", static_cast<long long>(offset),
            static_cast<int>(length), static_cast<long long>(unique_id));
  if (!node || !read_len || !status || (!dest && length)) return KEL_EINVAL;
  Exchange x(__func__);
  int err = x.begin(mount_of(node), VFAM_REQ_CACHE_READ, 20);
  if (err) return err;
  put_io(x, unique_id, offset, length);
  if ((err = send_and_await(x, node))) return err;
  // Here the status word comes first, the length is at 4 and the data at 8. Success also proves
  // that the answer holds at least 8 bytes, so the status can be read below without a null check.
  if ((err = copy_data(x, 4, 8, length, dest, read_len))) return err;
  *status = get_u32(x.answer(8));
  return 0;
}

// A return of 0 means only that the exchange worked; the outcome of the cache write itself is in
// *cache_error, which the caller must check along with *written.
int mdcudfsr_vfam_cache_write(mdcudfsr_cache_node* node, std::uint64_t unique_id, std::uint64_t offset,
                              std::uint32_t length, const void* src, std::uint32_t* written,
                              std::uint32_t* cache_error) {
  agent_log(kLogInfo, __func__, __LINE__, "offset=%lld length=%d (unique_id=%lld)", static_cast<long long>(offset),
            static_cast<int>(length), static_cast<long long>(unique_id));
  if (!node || !written || !cache_error || (!src && length)) return KEL_EINVAL;
  Exchange x(__func__);
  int err = x.begin(mount_of(node), VFAM_REQ_CACHE_WRITE, std::uint64_t{length} + 20);
  if (err) return err;
  put_io(x, unique_id, offset, length);
  if (length) std::memcpy(x.payload() + 20, src, length);
  if ((err = send_and_await(x, node))) return err;
  const std::uint8_t* a = x.answer(8);
  if (!a) return KEL_EINVAL;
  *cache_error = get_u32(a);
  *written = get_u32(a + 4);
  return 0;
}

int mdcudfsr_vfam_cache_delete(mdcudfsr_cache_node* node, std::uint64_t unique_id, std::uint32_t* result) {
  if (!node || !result) return KEL_EINVAL;
  Exchange x(__func__);
  int err = x.begin(mount_of(node), VFAM_REQ_CACHE_DELETE, 8);
  if (err) return err;
  put_u64(x.payload(), unique_id);
  // An error here concerns the exchange or the agent's answer; the word in *result is passed on
  // uninterpreted and is set only when 0 is returned.
  if ((err = send_and_await(x, node))) return err;
  const std::uint8_t* a = x.answer(4);
  if (!a) return KEL_EINVAL;
  *result = get_u32(a);
  return 0;
}

int mdcudfsr_vfam_get_write_policy_info(mdcudfsr_mount* mp, std::uint64_t out[2]) {
  if (!out) return KEL_EINVAL;
  Exchange x(__func__);
  int err = x.begin(mp, VFAM_REQ_WRITE_POLICY, 0);
  if (err) return err;
  // A request for the whole volume has no node, so no vnode is sent and no lock is given up.
  if ((err = send_and_await(x, nullptr))) return err;
  const std::uint8_t* a = x.answer(16);
  if (!a) return KEL_EINVAL;
  out[0] = get_u64(a);
  out[1] = get_u64(a + 8);
  return 0;
}

int mdcudfsr_vfam_flush_buffers(mdcudfsr_mount* mp, std::uint32_t flags) {
  Exchange x(__func__);
  int err = x.begin(mp, VFAM_REQ_FLUSH_BUFFERS, 4);
  if (err) return err;
  put_u32(x.payload(), flags);
  return send_and_await(x, nullptr);
}

// Returns no error: on any failure the three outputs keep their values, so the caller should set
// them beforehand if it has to notice one.
void mdcudfsr_vfam_get_volume_size_info(mdcudfsr_mount* mp, std::uint64_t* total, std::uint64_t* remaining,
                                        std::uint64_t* buffered) {
  const char* missing = !mp ? "mdcudfsrmp" : !total ? "total_size" : !remaining ? "remaining_size"
                                                   : !buffered ? "buffered_size" : nullptr;
  if (missing) {
    KELC_LOG(kLogErr, "%s\n", missing);
    return;
  }
  Exchange x(__func__);
  // The order matters: without a successful begin there is no request to send.
  if (x.begin(mp, VFAM_REQ_VOLUME_SIZE, 0) || send_and_await(x, nullptr)) return;
  const std::uint8_t* a = x.answer(24);
  if (!a) return;
  *total = get_u64(a);
  *remaining = get_u64(a + 8);
  *buffered = get_u64(a + 16);
}

// A return of 0 means that the channel took the request, not that the agent has acted on it. From
// then on the request no longer belongs to the exchange, which may therefore go out of scope here.
int mdcudfsr_vfam_unmount(mdcudfsr_mount* mp) {
  Exchange x(__func__);
  int err = x.begin(mp, VFAM_REQ_UNMOUNT, 0);
  if (!err) err = x.send(nullptr);  // queued also while the channel is being freed; no answer awaited
  return err;
}

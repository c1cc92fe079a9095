// Node locks (owned by one thread, recursive by owner, with bounded or
// endless waits), locks of a subtree and of the whole tree, and the gate
// that serialises the creation of UDF objects.
#include "cache_internal.h"

#include "kel/engine_errno.h"
#include "platform/sync.h"

using namespace kelcache;

namespace {

// Relies on the order of the node kinds. A node outside this range has no lock: locking it
// succeeds at once and unlocking it does nothing.
bool lockable(const mdcudfsr_cache_node* n) { return n->kind >= MDCUDFSR_NODE_UDF && n->kind <= MDCUDFSR_NODE_SHADOW; }

const char* matches(const mdcudfsr_cache_node* n, uint32_t mask) { return (n->attributes & mask) ? "Yes" : "No"; }

// The caller holds lock_mutex and has seen the lock free, so the exchange must succeed. A failure
// means the owner was changed without the mutex, and the panic stops before two threads believe
// they own the node.
void take_owner(mdcudfsr_cache_node* n, uint64_t self) {
  if (!atomicCas64Gnrc(0, self, &n->lock_owner)) panic("lock owner");
  n->lock_count = 1;
}

// An endless wait is cut into slices that end on a whole second, two to three seconds ahead: at
// 12345 ms the slice ends at 15000. A bounded wait of 100 ms from there ends at 12445.
uint64_t deadline_after(uint64_t now, uint32_t ms) {
  return ms == MDCUDFSR_WAIT_FOREVER ? (now / 1000 + 3) * 1000 : now + ms;
}

// Waits for the owner to let go; 0 once the node is free, else the error.
// A deadline holds until it passes, or until the lock changes hands.
int wait_for_owner(mdcudfsr_cache_node* n, std::unique_lock<std::mutex>& lk, uint32_t ms) {
  platform::Clock& clock = platform::clock();
  uint64_t deadline = 0, owner = 0;
  while (n->lock_owner != 0) {
    // The limit applies to one owner, not to the whole wait. With 100 ms allowed and a new owner
    // noticed after 60 ms, the deadline moves to 160 ms, so a busy node can hold a caller longer
    // than ms.
    if (!deadline || n->lock_owner != owner) {
      deadline = deadline_after(clock.now_ms(), ms);
      owner = n->lock_owner;
    }
    clock.wait_until(lk, n->lock_cond, deadline);
    // A lock found free wins over a deadline that has passed, and a wakeup before the deadline
    // simply waits again.
    if (n->lock_owner == 0 || clock.now_ms() < deadline) continue;
    if (ms != MDCUDFSR_WAIT_FOREVER) {
      CACHE_TRACE(0, 0, "(tid=%08x) %s:%d LOCK msleep timeout err=%d\n", tid32(), __func__, __LINE__,
                  MDCUDFSR_ETIMEDOUT);
      return MDCUDFSR_ETIMEDOUT;
    }
    CACHE_TRACE(0, 2, "(tid=%08x) %s:%d LOCK leave msleep err=%d lock_owner=%p\n", tid32(), __func__, __LINE__,
                MDCUDFSR_ETIMEDOUT, reinterpret_cast<void*>(static_cast<uintptr_t>(n->lock_owner)));
    // The end of a slice is no error for an endless wait. Clearing the deadline makes the next
    // round compute a new slice.
    deadline = 0;
  }
  return 0;
}

// The mutex protects the owner and the count just for the length of this call. What stays held
// afterwards is the thread id in lock_owner, which unlock_self must clear from the same thread.
int lock_self(mdcudfsr_cache_node* n, uint32_t ms) {
  std::unique_lock<std::mutex> lk(n->lock_mutex);
  if (!lockable(n)) return 0;
  const uint64_t self = getThreadIdGnrc();
  // Each further lock by the owner adds one to the count and needs its own unlock.
  if (n->lock_owner == self) {
    ++n->lock_count;
    CACHE_TRACE(0, 2, "(tid=%08x) %s:%d LOCK already locked count=%d\n", tid32(), __func__, __LINE__, n->lock_count);
    return 0;
  }
  if (n->lock_owner == 0) {
    take_owner(n, self);
    CACHE_TRACE(0, 2, "(tid=%08x) %s:%d LOCK locked node\n", tid32(), __func__, __LINE__);
    return 0;
  }
  CACHE_TRACE(0, 2, "(tid=%08x) %s:%d LOCK node is owned thread(%p)\n", tid32(), __func__, __LINE__,
              reinterpret_cast<void*>(static_cast<uintptr_t>(n->lock_owner)));
  // On success the mutex is still held, so no other thread can take the node between the end of
  // the wait and take_owner.
  const int err = wait_for_owner(n, lk, ms);
  if (err) return err;
  take_owner(n, self);
  CACHE_TRACE(0, 2, "(tid=%08x) %s:%d LOCK change owner to thread(%p)\n", tid32(), __func__, __LINE__,
              reinterpret_cast<void*>(static_cast<uintptr_t>(self)));
  return 0;
}

// A thread that does not own the node changes nothing here and gets no error.
void unlock_self(mdcudfsr_cache_node* n) {
  std::lock_guard<std::mutex> lk(n->lock_mutex);
  if (!lockable(n)) return;
  const uint64_t self = getThreadIdGnrc();
  if (n->lock_owner != self) {
    CACHE_TRACE(0, 2, "[%s](tid=%08x) %s:%d UNLOCK node is locked by other[%p]\n", volume_name(n->mdcudfsrmp),
                tid32(), __func__, __LINE__, reinterpret_cast<void*>(static_cast<uintptr_t>(n->lock_owner)));
    return;
  }
  // A count of 2 drops to 1 and the node stays owned. A count already at zero is logged and left
  // there, so the node is still released below.
  if (n->lock_count > 0) --n->lock_count;
  else CACHE_LOG(ERR, "owned lock has zero count: node=%p name=%s", static_cast<void*>(n), name_of(n));
  if (n->lock_count == 0) {
    if (!atomicCas64Gnrc(self, 0, &n->lock_owner)) panic("lock owner");
    // One waiter is enough to wake, since one thread can own the node.
    n->lock_cond.notify_one();
  } else {
    CACHE_TRACE(0, 2, "[%s](tid=%08x) %s:%d UNLOCK still locked count=%d\n", volume_name(n->mdcudfsrmp), tid32(),
                __func__, __LINE__, n->lock_count);
  }
}

// Locks the tree in repeated passes. A failed pass has given back what it took, so threads that
// hold part of the tree and need more of it can finish before the next attempt.
int lock_all(mdcudfsr_mount* mnt, uint32_t mask, uint32_t ms) {
  if (!mnt || !mnt->root_node) return KEL_EINVAL;
  uint32_t spent = 0;
  for (;;) {
    const int err = mdcudfsr_cache_lock_node_internal(mnt->root_node, mask, 1, 100);
    if (!err) return 0;
    CACHE_TRACE(0, 2, "[%s](tid=%08x) %s:%d LOCK mdcudfsr_cache_lock_node_internal() returns err(%d)\n",
                volume_name(mnt), tid32(), __func__, __LINE__, err);
    // The time is counted in nominal steps of 100 ms, not measured, and the 100 ms apply to each
    // node's wait, so a pass can last longer. With ms 250 there are three passes at most; with 0
    // there is one.
    spent += 100;
    // An endless call retries after whatever error, a bounded one after timeouts alone.
    const bool again = ms == MDCUDFSR_WAIT_FOREVER || (err == MDCUDFSR_ETIMEDOUT && spent < ms);
    if (!again) {
      CACHE_LOG(INFO, "err=%d", err);
      return err;
    }
  }
}

}  // namespace

int mdcudfsr_cache_lock_node_internal(mdcudfsr_cache_node* n, uint32_t mask, int recursive, uint32_t ms) {
  if (!n) return KEL_EINVAL;
  CACHE_LOG(INFO, "node=%p name=%s (recursive=%d) (matches=%s)", static_cast<void*>(n), name_of(n), recursive,
            matches(n, mask));
  // The node is locked before its children, and the child list is then walked with the directory
  // held. Threads that lock subtrees thus go through them in the same order, parent first.
  int err = lock_self(n, ms);
  if (err || !recursive || !mdcudfsr_is_dir(n)) return err;
  for (mdcudfsr_cache_node* c = n->children.first; c; c = c->sibling.next) {
    err = mdcudfsr_cache_lock_node_internal(c, mask, 1, ms);
    if (!err) continue;
    CACHE_TRACE(0, 0, "(tid=%08x) %s:%d LOCK show_stopper! (%s) %p\n", tid32(), __func__, __LINE__, name_of(c),
                static_cast<void*>(c));
    // The failed child has already undone its own subtree, so the loop stops before it. Each
    // unlock takes back one count, so locks this thread held before the call survive the rollback.
    for (mdcudfsr_cache_node* d = n->children.first; d != c; d = d->sibling.next)
      mdcudfsr_cache_unlock_node_internal(d, mask, 1);
    // The children are released by now, so the directory is unlocked without recursion. Recursing
    // here would take a second count from them.
    mdcudfsr_cache_unlock_node_internal(n, mask, 0);
    return err;
  }
  return 0;
}

int mdcudfsr_cache_unlock_node_internal(mdcudfsr_cache_node* n, uint32_t mask, int recursive) {
  if (!n) {
    CACHE_LOG(ERR, "invalid parameter. mdcudfsrcnp == NULL");
    return KEL_EINVAL;
  }
  CACHE_LOG(INFO, "node=%p name=%s (recursive=%d) (matches=%s)", static_cast<void*>(n), name_of(n), recursive,
            matches(n, mask));
  // Children go first, while the directory itself is still held, the reverse of locking.
  if (recursive && mdcudfsr_is_dir(n))
    for (mdcudfsr_cache_node* c = n->children.first; c; c = c->sibling.next)
      mdcudfsr_cache_unlock_node_internal(c, mask, 1);
  // The result is not checked: a node owned by another thread is left alone and the call still
  // returns 0.
  unlock_self(n);
  return 0;
}

int mdcudfsr_cache_lock_node(mdcudfsr_cache_node* n, uint32_t ms) {
  return mdcudfsr_cache_lock_node_internal(n, 0xFFFFFFFFu, 0, ms);
}
int mdcudfsr_cache_lock_node_recursive(mdcudfsr_cache_node* n, uint32_t ms) {
  return mdcudfsr_cache_lock_node_internal(n, 0xFFFFFFFFu, 1, ms);
}
int mdcudfsr_cache_unlock_node(mdcudfsr_cache_node* n) { return mdcudfsr_cache_unlock_node_internal(n, 0xFFFFFFFFu, 0); }
int mdcudfsr_cache_unlock_node_recursive(mdcudfsr_cache_node* n) {
  return mdcudfsr_cache_unlock_node_internal(n, 0xFFFFFFFFu, 1);
}
int mdcudfsr_cache_lock_all_nodes(mdcudfsr_mount* mnt, uint32_t ms) { return lock_all(mnt, 0xFFFFFFFFu, ms); }
int mdcudfsr_cache_lock_all_udf_nodes(mdcudfsr_mount* mnt, uint32_t ms) { return lock_all(mnt, 1, ms); }
// Without a mount, or with a mount that has no root node, the result is KEL_EINVAL.
int mdcudfsr_cache_unlock_all_nodes(mdcudfsr_mount* mnt) {
  return mnt ? mdcudfsr_cache_unlock_node_internal(mnt->root_node, 0xFFFFFFFFu, 1) : KEL_EINVAL;
}
int mdcudfsr_cache_unlock_all_udf_nodes(mdcudfsr_mount* mnt) {
  return mnt ? mdcudfsr_cache_unlock_node_internal(mnt->root_node, 1, 1) : KEL_EINVAL;
}

// The gate is bit 0 of the flags, and the mutex protects it just while it is tested and set. No
// owner is recorded, so the gate is not recursive: a thread that asks again before opening it
// waits on itself.
int mdcudfsr_cache_lock_udf_obj_creation(mdcudfsr_mount* mnt, uint32_t ms) {
  if (!mnt) return KEL_EINVAL;
  platform::Clock& clock = platform::clock();
  int err = 0;
  std::unique_lock<std::mutex> lk(mnt->udf_obj_creation_mutex);
  uint64_t deadline = 0;
  while (mnt->udf_obj_creation_flags & 1) {
    // Unlike the node lock, the deadline is not renewed when the gate passes to another thread, so
    // a bounded wait is measured from its first round. Endless waits run in slices of 3000 ms.
    if (!deadline) deadline = clock.now_ms() + (ms == MDCUDFSR_WAIT_FOREVER ? 3000 : ms);
    clock.wait_until(lk, mnt->udf_obj_creation_cond, deadline);
    if (!(mnt->udf_obj_creation_flags & 1) || clock.now_ms() < deadline) continue;
    if (ms != MDCUDFSR_WAIT_FOREVER) {
      err = MDCUDFSR_ETIMEDOUT;
      break;
    }
    CACHE_TRACE(0, 0, "[%s](tid=%08x) %s:%d LOCK waiting for lock....\n", volume_name(mnt), tid32(), __func__,
                __LINE__);
    deadline = 0;
  }
  // The bit is set before the mutex is released, so of several woken threads one gets through and
  // the others find the gate closed again.
  if (!err) mnt->udf_obj_creation_flags |= 1;
  lk.unlock();
  CACHE_LOG(INFO, "err=%d", err);
  return err;
}

// Opens the gate whichever thread closed it, so it must be called once after a successful lock and
// not after a timeout. The other flag bits are kept, and the waiters compete for the gate again.
int mdcudfsr_cache_unlock_udf_obj_creation(mdcudfsr_mount* mnt) {
  if (!mnt) return KEL_EINVAL;
  std::lock_guard<std::mutex> lk(mnt->udf_obj_creation_mutex);
  mnt->udf_obj_creation_flags &= ~1u;
  mnt->udf_obj_creation_cond.notify_all();
  return 0;
}

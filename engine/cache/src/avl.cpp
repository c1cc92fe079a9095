// The two indexes of a directory: AVL trees by unique id and by name whose
// links live inside the child nodes, with their ordered lists, the
// parent/child operations on them, child counts and tree walks.
#include "cache_internal.h"
#include "kel/engine_errno.h"

#include <algorithm>
#include <cctype>
#include <cstring>

using namespace kelcache;

namespace {

// The fields of one of the two trees.
struct UidTree {
  using Key = uint64_t;
  // The accessors return references, so the shared templates can both read and relink a node's
  // fields through them.
  static mdcudfsr_cache_node*& left(mdcudfsr_cache_node* n) { return n->uid_left; }
  static mdcudfsr_cache_node*& right(mdcudfsr_cache_node* n) { return n->uid_right; }
  static int32_t& height(mdcudfsr_cache_node* n) { return n->uid_height; }
  // Holds the turn taken at this node during a search, 0 for left and 1 for right. It is only
  // meaningful while the node stands on a path.
  static uint8_t& dir(mdcudfsr_cache_node* n) { return n->uid_dir; }
  static Key key(const mdcudfsr_cache_node* n) { return n->uid_key; }
  static int cmp(Key a, Key b) { return a < b ? -1 : (a > b ? 1 : 0); }
  // Paths are threaded through the nodes themselves, so a node can stand on one path per tree at a
  // time. Code that leaves a path early must pop it empty first.
  static constexpr Link path_link = &mdcudfsr_cache_node::nlist;
};
struct NameTree {
  using Key = const char*;
  static mdcudfsr_cache_node*& left(mdcudfsr_cache_node* n) { return n->name_left; }
  static mdcudfsr_cache_node*& right(mdcudfsr_cache_node* n) { return n->name_right; }
  static int32_t& height(mdcudfsr_cache_node* n) { return n->name_height; }
  static uint8_t& dir(mdcudfsr_cache_node* n) { return n->name_dir; }
  // A node without a name sorts as the empty string, which keeps null away from the comparison.
  static Key key(const mdcudfsr_cache_node* n) { return n->name_key ? n->name_key : ""; }
  static int cmp(Key a, Key b) { return mdcudfsr_name_cmp(a, b); }
  static constexpr Link path_link = &mdcudfsr_cache_node::name_nlist;
};

template <class T>
int height_of(mdcudfsr_cache_node* n) {
  // A missing subtree counts 0 and a leaf 1, so balances come out right without special cases for
  // null.
  return n ? T::height(n) : 0;
}
template <class T>
int balance_of(mdcudfsr_cache_node* n) {
  // Positive means the left side is higher, negative the right. The tree keeps this within -1 to 1
  // between operations.
  return n ? height_of<T>(T::left(n)) - height_of<T>(T::right(n)) : 0;
}
template <class T>
void fix_height(mdcudfsr_cache_node* n) {
  // Trusts the children's stored heights, so callers must fix a lower node before the one above
  // it.
  T::height(n) = 1 + std::max(height_of<T>(T::left(n)), height_of<T>(T::right(n)));
}
template <class T>
void push(mdcudfsr_list* path, mdcudfsr_cache_node* n, uint8_t direction) {
  T::dir(n) = direction;
  list_insert_tail(path, n, T::path_link);
}
template <class T>
mdcudfsr_cache_node* pop(mdcudfsr_list* path) {
  // Returns nullptr on an empty path, which is what ends the draining loops below.
  mdcudfsr_cache_node* n = path->last;
  if (n) list_remove(path, n, T::path_link);
  return n;
}
template <class T>
mdcudfsr_cache_node* rotate_right(mdcudfsr_cache_node* p) {
  // Needs a left child. With p=30, its left c=20 and c's right 25, the result is 20 on top, 30 to
  // its right and 25 as 30's left, so the key order holds.
  mdcudfsr_cache_node* c = T::left(p);
  T::left(p) = T::right(c);
  T::right(c) = p;
  // p is now below c, so its height has to be settled first.
  fix_height<T>(p);
  fix_height<T>(c);
  return c;
}
template <class T>
mdcudfsr_cache_node* rotate_left(mdcudfsr_cache_node* p) {
  // Mirror of rotate_right and needs a right child. The node above still points at p until the
  // caller hangs the returned node there.
  mdcudfsr_cache_node* c = T::right(p);
  T::right(p) = T::left(c);
  T::left(c) = p;
  fix_height<T>(p);
  fix_height<T>(c);
  return c;
}
// Hangs a subtree where the path's last node says (or makes it the root).
template <class T>
void hang(mdcudfsr_cache_node** root, mdcudfsr_list* path, mdcudfsr_cache_node* sub) {
  mdcudfsr_cache_node* p = path->last;
  if (!p) *root = sub;
  else if (T::dir(p) == 0) T::left(p) = sub;
  else T::right(p) = sub;
}

template <class T>
mdcudfsr_cache_node* rebalance(mdcudfsr_cache_node* root, mdcudfsr_list* path) {
  // Walks from the deepest changed parent up to the root, using up the path on the way.
  while (mdcudfsr_cache_node* p = pop<T>(path)) {
    // Computed apart from the stored height, which still has the value from before the change and
    // tells whether this subtree grew or shrank.
    const int h = 1 + std::max(height_of<T>(T::left(p)), height_of<T>(T::right(p)));
    const int b = balance_of<T>(p);
    // A balanced node of unchanged height looks the same to its ancestors, so the walk can stop.
    // The rest of the path is still popped to free the nodes' path links.
    if (h == T::height(p) && b >= -1 && b <= 1) {
      while (pop<T>(path)) {
      }
      return root;
    }
    mdcudfsr_cache_node* sub;
    if (b > 1) {
      // A left child leaning right needs a rotation of its own first. For 30 with left 10 and 10's
      // right 20, this gives 30-20-10 in a line, and the next rotation puts 20 on top of 10 and
      // 30. A child with balance 0, possible after a removal, takes the single rotation.
      if (balance_of<T>(T::left(p)) < 0) T::left(p) = rotate_left<T>(T::left(p));
      sub = rotate_right<T>(p);
    } else if (b < -1) {
      // The mirrored case: a right child that leans left is straightened before p is rotated left.
      if (balance_of<T>(T::right(p)) > 0) T::right(p) = rotate_right<T>(T::right(p));
      sub = rotate_left<T>(p);
    } else {
      // Balanced but of a new height, so the node above has to be looked at too.
      T::height(p) = h;
      continue;
    }
    // p was already popped, so an empty path means p was the root and the rotated subtree is the
    // new one.
    if (!path->last) return sub;
    // The node above must point at the new top before the next round reads its children's heights.
    hang<T>(&root, path, sub);
  }
  return root;
}

template <class T>
mdcudfsr_cache_node* search(mdcudfsr_cache_node* root, typename T::Key key, mdcudfsr_list* path,
                            mdcudfsr_cache_node** next_greater) {
  // The last node where the search turned left is the smallest key above the one sought. With 20
  // over 10 and 30, a search for 15 turns left at 20 and right at 10, so it yields 20.
  mdcudfsr_cache_node* above = nullptr;
  for (mdcudfsr_cache_node* p = root; p;) {
    const int c = T::cmp(key, T::key(p));
    // On a hit the path holds the ancestors but not the node itself, and next_greater is left
    // unwritten.
    if (c == 0) return p;
    if (path) push<T>(path, p, c < 0 ? 0 : 1);
    if (c < 0) above = p;
    p = c < 0 ? T::left(p) : T::right(p);
  }
  if (next_greater) *next_greater = above;
  return nullptr;
}

// The path receives the nodes above the minimum, each marked as a left turn; the minimum itself is
// returned and not pushed.
template <class T>
mdcudfsr_cache_node* search_min(mdcudfsr_cache_node* p, mdcudfsr_list* path) {
  if (!p) return nullptr;
  while (T::left(p)) {
    if (path) push<T>(path, p, 0);
    p = T::left(p);
  }
  return p;
}

// Attaches a leaf; nullptr when the key is present (that node is in *found).
template <class T>
mdcudfsr_cache_node* attach(mdcudfsr_cache_node* root, mdcudfsr_cache_node* n, mdcudfsr_cache_node** parent,
                            mdcudfsr_cache_node** found) {
  mdcudfsr_list path;
  *found = search<T>(root, T::key(n), &path, nullptr);
  // The tree holds each key once. The path is emptied before returning because its links live in
  // nodes that stay in the tree.
  if (*found) {
    while (pop<T>(&path)) {
    }
    return nullptr;
  }
  *parent = path.last;
  // Search left its last turn in the parent, which names the empty side to fill. The root must not
  // be null, or there would be no parent here.
  if (T::dir(*parent) == 0) T::left(*parent) = n;
  else T::right(*parent) = n;
  return rebalance<T>(root, &path);
}

template <class T>
void reset_links(mdcudfsr_cache_node* n) {
  // A node enters the tree as a leaf of height 1, and a removed node keeps no pointers into the
  // tree it left.
  T::left(n) = T::right(n) = nullptr;
  T::height(n) = 1;
}

// Removes `f` from the tree; `path` holds the way from the root to its parent.
template <class T>
mdcudfsr_cache_node* remove_found(mdcudfsr_cache_node* root, mdcudfsr_cache_node* f, mdcudfsr_list* path) {
  // With at most one child, that child, or nothing, moves up into f's place.
  if (!T::left(f) || !T::right(f)) {
    mdcudfsr_cache_node* child = T::left(f) ? T::left(f) : T::right(f);
    hang<T>(&root, path, child);
    // An empty path means f was the root. Its child is already a balanced tree and needs no walk.
    root = path->last ? rebalance<T>(root, path) : child;
    reset_links<T>(f);
    return root;
  }
  mdcudfsr_list second;
  // With two children, the smallest node of the right subtree replaces f, as it is the next key in
  // order. Removing 20 from 5, 10, 20, 30, 35, 40, 50, where 40 is 20's right child and 30 is 40's
  // left, brings up 30, and 35 takes 30's place under 40.
  mdcudfsr_cache_node* s = search_min<T>(T::right(f), &second);
  // When the successor is f's own right child, it keeps its right subtree and only takes over the
  // left one.
  if (s != T::right(f)) {
    T::left(second.last) = T::right(s);
    T::right(s) = T::right(f);
  }
  T::left(s) = T::left(f);
  // Taking f's old height lets rebalance see whether this position changed height for the nodes
  // above.
  T::height(s) = T::height(f);
  hang<T>(&root, path, s);
  // The path must run on through the successor into its right subtree, where the tree became
  // shorter, so that rebalance starts at the lowest change.
  push<T>(path, s, 1);
  // Nodes move over from the front to keep the order from top to bottom. Each leaves the second
  // list first, because both lists use the same link.
  while (mdcudfsr_cache_node* p = second.first) {
    list_remove(&second, p, T::path_link);
    push<T>(path, p, 0);
  }
  reset_links<T>(f);
  return rebalance<T>(root, path);
}

uint64_t count_children(const mdcudfsr_list& list, Link link, bool skip_streams) {
  uint64_t n = 0;
  // Walks the whole list, so the cost grows with the inactive nodes too.
  for (mdcudfsr_cache_node* c = list.first; c; c = (c->*link).next)
    if (!mdcudfsr_is_inactive(c) && !(skip_streams && c->stream_owner)) ++n;
  return n;
}

}  // namespace

// ---------------------------------------------------------------- unique-id tree

mdcudfsr_cache_node* mdcudfsr_avl_insert(mdcudfsr_cache_node* dir, mdcudfsr_cache_node* root,
                                         mdcudfsr_cache_node* n, uint64_t key, int clear) {
  // The key must be set before the node goes into the ordered list, which sorts by it.
  n->uid_key = key;
  reset_links<UidTree>(n);
  if (clear) n->uid_root = nullptr;
  // The first node is the whole tree. Callers must store the returned root, since any insertion
  // may change it.
  if (!root) {
    mdcudfsr_avl_add_alllist(dir, n);
    return n;
  }
  mdcudfsr_cache_node *parent = nullptr, *found = nullptr;
  mdcudfsr_cache_node* new_root = attach<UidTree>(root, n, &parent, &found);
  // A duplicate key stays out of the tree and stands only in the ordered list, from where
  // mdcudfsr_avl_delete can bring it into the tree later.
  if (found) {
    CACHE_LOG(WARN, "Insert node is Duplicate. name=%s unique_id:%08llX\n", name_of(found),
              static_cast<unsigned long long>(key));
    mdcudfsr_avl_add_alllist(dir, n);
    return root;
  }
  if (parent->uid_left == n)
    CACHE_LOG(INFO, "insert left[%s] child[%s] unique_id:%08llX\n", name_of(parent), name_of(n),
              static_cast<unsigned long long>(key));
  else
    CACHE_LOG(INFO, "insert right[%s] child=[%s] unique_id:%08llX\n", name_of(parent), name_of(n),
              static_cast<unsigned long long>(key));
  mdcudfsr_avl_add_alllist(dir, n);
  return new_root;
}

mdcudfsr_cache_node* mdcudfsr_avl_delete(mdcudfsr_cache_node* dir, mdcudfsr_cache_node* root,
                                         mdcudfsr_cache_node* n, uint64_t key) {
  if (!root) {
    CACHE_LOG(ERR, "root node is null.\n");
    return nullptr;
  }
  mdcudfsr_list path;
  mdcudfsr_cache_node* f = search<UidTree>(root, key, &path, nullptr);
  // Nothing is changed when the key is missing or no node is given; the old root goes back to the
  // caller.
  if (!f || !n) {
    while (pop<UidTree>(&path)) {
    }
    CACHE_LOG(ERR, "target Unique ID is not found. unique_id=%lld\n", static_cast<long long>(key));
    return root;
  }
  // Equal keys stand side by side in the list: a duplicate left there takes
  // the removed node's place in the tree.
  mdcudfsr_cache_node* dup = nullptr;
  // Has to be looked up before the node leaves the list, because the removal clears its neighbour
  // links.
  if (n->alist.prev && n->alist.prev->uid_key == key) dup = n->alist.prev;
  else if (n->alist.next && n->alist.next->uid_key == key) dup = n->alist.next;
  mdcudfsr_avl_pop_alllist(dir, n);
  if (f != n) {
    // `n` is a duplicate that stands only in the list.
    while (pop<UidTree>(&path)) {
    }
    return root;
  }
  root = remove_found<UidTree>(root, f, &path);
  if (!dup) return root;
  reset_links<UidTree>(dup);
  // The removed node was the last in the tree, so the duplicate alone becomes the root.
  if (!root) return dup;
  mdcudfsr_cache_node *parent = nullptr, *found = nullptr;
  // The key was just taken out of the tree, so this attach cannot meet a duplicate.
  return attach<UidTree>(root, dup, &parent, &found);
}

// With `next` set, a missing key gives the node with the smallest greater key, or nullptr when
// there is none. A caller that passes a path gets it filled and must pop it empty.
mdcudfsr_cache_node* mdcudfsr_avl_search(mdcudfsr_cache_node* root, uint64_t key, int next, mdcudfsr_list* path) {
  if (!root) {
    CACHE_LOG(INFO, "root is null. not found \n");
    return nullptr;
  }
  mdcudfsr_list local;
  mdcudfsr_list* p = path ? path : &local;
  mdcudfsr_cache_node* above = nullptr;
  mdcudfsr_cache_node* f = search<UidTree>(root, key, p, &above);
  // The local list is about to go out of scope while the nodes live on, so their path links are
  // cleared here.
  if (!path)
    while (pop<UidTree>(&local)) {
    }
  if (f) return f;
  return next ? above : nullptr;
}

mdcudfsr_cache_node* mdcudfsr_avl_search_min(mdcudfsr_cache_node* subtree, mdcudfsr_list* path) {
  return search_min<UidTree>(subtree, path);
}

int mdcudfsr_avl_check_search(mdcudfsr_cache_node* root, uint64_t key) {
  // Searches without a path, so the nodes' path links stay untouched.
  return search<UidTree>(root, key, nullptr, nullptr) ? 1 : 0;
}

void mdcudfsr_avl_add_alllist(mdcudfsr_cache_node* dir, mdcudfsr_cache_node* n) {
  // Looks for the place from the end, which is quick when keys arrive in rising order. A node goes
  // before those with an equal key: adding a second 20 to 10, 20, 30 puts it right after 10.
  mdcudfsr_cache_node* p = dir->avl_all_list.last;
  while (p && p->uid_key >= n->uid_key) p = p->alist.prev;
  if (p) list_insert_after(&dir->avl_all_list, p, n, &mdcudfsr_cache_node::alist);
  else list_insert_head(&dir->avl_all_list, n, &mdcudfsr_cache_node::alist);
}

void mdcudfsr_avl_pop_alllist(mdcudfsr_cache_node* dir, mdcudfsr_cache_node* n) {
  // Removing a node that is not in the list would overwrite the head's first and last with nullptr
  // and lose the other nodes, so membership is tested first.
  if (list_contains(&dir->avl_all_list, n, &mdcudfsr_cache_node::alist))
    list_remove(&dir->avl_all_list, n, &mdcudfsr_cache_node::alist);
}

void mdcudfsr_avl_add_nlist(mdcudfsr_list* path, mdcudfsr_cache_node* n, uint8_t direction) {
  push<UidTree>(path, n, direction);
}
mdcudfsr_cache_node* mdcudfsr_avl_pop_nlist(mdcudfsr_list* path) { return pop<UidTree>(path); }
int mdcudfsr_avl_get_height(const mdcudfsr_cache_node* n) {
  // The accessors take a non-const node; the cast is only for reading.
  return height_of<UidTree>(const_cast<mdcudfsr_cache_node*>(n));
}
int mdcudfsr_avl_get_balance(const mdcudfsr_cache_node* n) {
  return balance_of<UidTree>(const_cast<mdcudfsr_cache_node*>(n));
}
int mdcudfsr_avl_balance_of(const mdcudfsr_cache_node* n) { return mdcudfsr_avl_get_balance(n); }
mdcudfsr_cache_node* mdcudfsr_avl_rotate_right(mdcudfsr_cache_node* n) { return rotate_right<UidTree>(n); }
mdcudfsr_cache_node* mdcudfsr_avl_rotate_left(mdcudfsr_cache_node* n) { return rotate_left<UidTree>(n); }
mdcudfsr_cache_node* mdcudfsr_avl_balance(mdcudfsr_cache_node* root, mdcudfsr_list* path) {
  // The path must end at the parent of the changed place, with the turn recorded in each node.
  return rebalance<UidTree>(root, path);
}

// ---------------------------------------------------------------- name tree

int mdcudfsr_name_cmp(const char* a, const char* b) {
  // Only ASCII letters are folded, so "Readme" equals "README", while bytes of other characters
  // must match exactly. Two such names cannot both be in one name tree.
  for (;; ++a, ++b) {
    // Unsigned bytes make characters from 0x80 up sort after ASCII, whatever the sign of char.
    const unsigned ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
    const unsigned la = (ca >= 'A' && ca <= 'Z') ? ca + 32 : ca;
    const unsigned lb = (cb >= 'A' && cb <= 'Z') ? cb + 32 : cb;
    // The terminator is below every other byte, so a prefix sorts first: "ab" comes before "abc".
    if (la != lb) return la < lb ? -1 : 1;
    // The folded bytes are equal here, so a zero in one name means that both have ended.
    if (!ca) return 0;
  }
}

mdcudfsr_cache_node* mdcudfsr_name_avl_insert(mdcudfsr_cache_node* dir, mdcudfsr_cache_node* root,
                                              mdcudfsr_cache_node* n, const char* name, int clear) {
  // Only the pointer is kept, so the text must stay valid and unchanged while the node is in the
  // tree.
  n->name_key = name;
  reset_links<NameTree>(n);
  // name_root is the index of the node's own children, not its place in the parent's tree.
  if (clear) n->name_root = nullptr;
  // The children list keeps the order of insertion, unlike the tree.
  mdcudfsr_children_insert_tail(dir, n);
  if (!root) return n;
  mdcudfsr_cache_node *parent = nullptr, *found = nullptr;
  mdcudfsr_cache_node* new_root = attach<NameTree>(root, n, &parent, &found);
  // mdcudfsr_cache_add_child searches for the name under the same lock first, so its insertions do
  // not end here.
  if (found) {
    CACHE_LOG(WARN, "Insert node is AVL root. name=%s insert_name:%s\n", name_of(found), name);
    return root;
  }
  if (parent->name_left == n)
    CACHE_LOG(INFO, "insert name:%s left[%s] child[%s] \n", name, name_of(parent), name_of(n));
  else
    CACHE_LOG(INFO, "insert name:%s right[%s] child[%s] \n", name, name_of(parent), name_of(n));
  return new_root;
}

int mdcudfsr_name_avl_delete(mdcudfsr_cache_node* dir, mdcudfsr_cache_node* root, mdcudfsr_cache_node* target,
                             const char* name, mdcudfsr_cache_node** new_root) {
  if (!root) {
    CACHE_LOG(ERR, "root node is null.\n");
    *new_root = nullptr;
    return KEL_EINVAL;
  }
  mdcudfsr_list path;
  mdcudfsr_cache_node* f = search<NameTree>(root, name ? name : "", &path, nullptr);
  // The name must lead to exactly this node. Another node holding the same name is left alone, and
  // *new_root gets the old root so callers can store it either way.
  if (!f || f != target) {
    while (pop<NameTree>(&path)) {
    }
    if (!f) CACHE_LOG(ERR, "target name is not found. name:%s\n", name ? name : "");
    else CACHE_LOG(ERR, "target node is not found. target:%p search:%p\n", static_cast<void*>(target),
                   static_cast<void*>(f));
    *new_root = root;
    return KEL_ENOENT;
  }
  mdcudfsr_children_remove(dir, target);
  *new_root = remove_found<NameTree>(root, f, &path);
  return 0;
}

// The name must not be null unless the tree is empty. A path passed in is left filled for the
// caller to pop.
mdcudfsr_cache_node* mdcudfsr_name_avl_search(mdcudfsr_cache_node* root, const char* name, mdcudfsr_list* path) {
  if (!root) {
    CACHE_LOG(INFO, "root is null. not found \n");
    return nullptr;
  }
  mdcudfsr_list local;
  mdcudfsr_cache_node* f = search<NameTree>(root, name, path ? path : &local, nullptr);
  while (!path && pop<NameTree>(&local)) {
  }
  return f;
}

mdcudfsr_cache_node* mdcudfsr_name_avl_search_min(mdcudfsr_cache_node* subtree, mdcudfsr_list* path) {
  return search_min<NameTree>(subtree, path);
}

int mdcudfsr_name_avl_check_search(mdcudfsr_cache_node* root, const char* name) {
  mdcudfsr_cache_node* f = search<NameTree>(root, name, nullptr, nullptr);
  if (!f) return 0;
  // A name held only by an inactive node counts as free, in line with mdcudfsr_cache_add_child,
  // which moves such a node aside.
  if (!mdcudfsr_is_inactive(f)) return 1;
  if (mdcudfsr_debug_level_check(3, 0, 24))
    CACHE_LOG(WARN, "(tid=%08x) %s:%d non-unique filename but inactive (%s, %s)\n", tid32(), __func__, __LINE__,
              name_of(f), name);
  return 0;
}

void mdcudfsr_avl_add_name_nlist(mdcudfsr_list* path, mdcudfsr_cache_node* n, uint8_t direction) {
  push<NameTree>(path, n, direction);
}
mdcudfsr_cache_node* mdcudfsr_avl_pop_name_nlist(mdcudfsr_list* path) { return pop<NameTree>(path); }
int mdcudfsr_name_avl_get_height(const mdcudfsr_cache_node* n) {
  return height_of<NameTree>(const_cast<mdcudfsr_cache_node*>(n));
}
int mdcudfsr_name_avl_get_balance(const mdcudfsr_cache_node* n) {
  return balance_of<NameTree>(const_cast<mdcudfsr_cache_node*>(n));
}
mdcudfsr_cache_node* mdcudfsr_name_avl_rotate_right(mdcudfsr_cache_node* n) { return rotate_right<NameTree>(n); }
mdcudfsr_cache_node* mdcudfsr_name_avl_rotate_left(mdcudfsr_cache_node* n) { return rotate_left<NameTree>(n); }
mdcudfsr_cache_node* mdcudfsr_name_avl_balance(mdcudfsr_cache_node* root, mdcudfsr_list* path) {
  return rebalance<NameTree>(root, path);
}

void mdcudfsr_children_insert_tail(mdcudfsr_cache_node* dir, mdcudfsr_cache_node* n) {
  list_insert_tail(&dir->children, n, &mdcudfsr_cache_node::sibling);
}
void mdcudfsr_children_remove(mdcudfsr_cache_node* dir, mdcudfsr_cache_node* n) {
  // The same membership test as for the ordered list, to keep a stray removal from emptying the
  // head.
  if (list_contains(&dir->children, n, &mdcudfsr_cache_node::sibling))
    list_remove(&dir->children, n, &mdcudfsr_cache_node::sibling);
}

// ---------------------------------------------------------------- displays

namespace {

const char* dashes(int depth) {
  static const char text[] = "------------------------------------------------------------------------------------";
  // Two dashes a level, so depth 3 gives 6; deeper levels stop at the length of the text.
  const int n = std::min<int>(2 * depth, sizeof text - 1);
  // Points into the tail of the static text, so nothing is allocated or copied.
  return text + (sizeof text - 1 - n);
}

}  // namespace

void mdcudfsr_avl_display_tree(mdcudfsr_cache_node* n, int depth) {
  if (!n) return;
  // Left, node, right: the lines come out in rising key order, with the dashes showing the depth.
  mdcudfsr_avl_display_tree(n->uid_left, depth + 1);
  char key[32];
  std::snprintf(key, sizeof key, "%s%08llX", dashes(depth), static_cast<unsigned long long>(n->uid_key));
  if (n->uid_left || n->uid_right) CACHE_LOGK(NOTI, "%s [%s]\n", key, name_of(n));
  else CACHE_LOGK(NOTI, "%s leaf[%s]\n", key, name_of(n));
  mdcudfsr_avl_display_tree(n->uid_right, depth + 1);
}

void mdcudfsr_avl_display_balance(mdcudfsr_cache_node* dir) {
  for (mdcudfsr_cache_node* c = dir->avl_all_list.first; c; c = c->alist.next)
    CACHE_LOGK(NOTI, "balance=%d name:%llX\n", mdcudfsr_avl_get_balance(c), static_cast<unsigned long long>(c->uid_key));
}

void mdcudfsr_name_avl_display_tree(mdcudfsr_cache_node* n, int depth) {
  if (!n) return;
  mdcudfsr_name_avl_display_tree(n->name_left, depth + 1);
  if (n->name_left || n->name_right) CACHE_LOGK(NOTI, "%s%s\n", dashes(depth), name_of(n));
  else CACHE_LOGK(NOTI, "%s%s leaf\n", dashes(depth), name_of(n));
  mdcudfsr_name_avl_display_tree(n->name_right, depth + 1);
}

void mdcudfsr_name_avl_display_balance(mdcudfsr_cache_node* dir) {
  for (mdcudfsr_cache_node* c = dir->children.first; c; c = c->sibling.next)
    CACHE_LOGK(NOTI, "balance=%d name:%s\n", mdcudfsr_name_avl_get_balance(c), name_of(c));
}

// ---------------------------------------------------------------- parent and child

int mdcudfsr_cache_add_child(mdcudfsr_cache_node* parent, mdcudfsr_cache_node* n, int count, int clear) {
  mdcudfsr_mount* m = n ? n->mdcudfsrmp : nullptr;
  if (!m || !parent) {
    CACHE_LOGK(ERR, "%s\n", "mdcudfsrmp");
    return KEL_EINVAL;
  }
  n->parent = parent;
  // The search, the removal of an inactive namesake and the insertion share one hold of the lock,
  // so two threads cannot both add the same name.
  std::unique_lock<std::mutex> lk(m->cache_mutex);
  mdcudfsr_cache_node* old = mdcudfsr_name_avl_search(parent->name_root, mdcudfsr_node_name(n), nullptr);
  if (old && !mdcudfsr_is_inactive(old)) {
    CACHE_LOG(WARN, "already exist. add name=%s\n", name_of(n));
    return KEL_EEXIST;
  }
  if (old) {
    CACHE_LOG(INFO, "already exist but inactive node %s\n", name_of(old));
    mdcudfsr_cache_node* root = nullptr;
    // The tree has room for one node per name, so the inactive one makes way. It is found by
    // name_key, the text it was indexed under.
    const int err = mdcudfsr_name_avl_delete(parent, parent->name_root, old, old->name_key, &root);
    if (err) {
      CACHE_LOG(ERR, "avl delete err err:%d\n", err);
      return err;
    }
    // Must be stored before the insertion below, which starts from parent->name_root.
    parent->name_root = root;
    // The old node is not freed here but stays reachable through its parent's inactive list.
    list_insert_tail(&parent->inactive_list, old, &mdcudfsr_cache_node::inactive_entry);
  }
  parent->name_root = mdcudfsr_name_avl_insert(parent, parent->name_root, n, mdcudfsr_node_name(n), clear);
  lk.unlock();
  // The counters are atomic and need no lock. Only nodes of the UDF kind are counted, and only
  // when the caller asks.
  if (count && n->kind == MDCUDFSR_NODE_UDF) atomicInc32Gnrc(mdcudfsr_is_dir(n) ? &m->ndirs : &m->nfiles);
  return 0;
}

int mdcudfsr_cache_detach_node(mdcudfsr_cache_node* parent, mdcudfsr_cache_node* n) {
  int err = 0;
  // Only an inactive node may leave, and a directory only once its children list is empty.
  if (!mdcudfsr_is_inactive(n)) err = KEL_EBUSY;
  else if (mdcudfsr_is_dir(n) && n->children.first) err = KEL_ENOTEMPTY;
  if (err) {
    CACHE_LOG(INFO, "err=%d", err);
    return err;
  }
  // Without a parent or a mount there is no index to leave, which counts as success.
  if (!parent || !n->mdcudfsrmp) return 0;
  std::lock_guard<std::mutex> lk(n->mdcudfsrmp->cache_mutex);
  // A node already out of the name tree (moved to inactive_list) has nothing to leave.
  if (!list_contains(&parent->children, n, &mdcudfsr_cache_node::sibling)) return 0;
  mdcudfsr_cache_node* root = nullptr;
  err = mdcudfsr_name_avl_delete(parent, parent->name_root, n, n->name_key, &root);
  if (err) return err;
  parent->name_root = root;
  return 0;
}

uint64_t mdcudfsr_cache_nchildren(mdcudfsr_cache_node* dir) {
  const uint64_t n = count_children(dir->children, &mdcudfsr_cache_node::sibling, true);
  CACHE_LOG(INFO, "nchildren=%llu", static_cast<unsigned long long>(n));
  return n;
}

uint64_t mdcudfsr_cache_nchildren_uniqueid(mdcudfsr_cache_node* dir) {
  uint64_t n = 0;
  // Follows the unique-id list rather than the children list, and unlike mdcudfsr_cache_nchildren
  // it does not leave out stream nodes.
  for (mdcudfsr_cache_node* c = uid_first(dir); c; c = uid_next(c))
    if (!mdcudfsr_is_inactive(c)) ++n;
  CACHE_LOG(INFO, "nchildren=%llu", static_cast<unsigned long long>(n));
  return n;
}

mdcudfsr_cache_node* mdcudfsr_cache_find_node_in_tree(mdcudfsr_cache_node* n, uint64_t unique_id) {
  if (!n) return nullptr;
  // A stream node is not accepted as a hit even when the id matches. Nodes without UDF data are
  // passed over, but directories among them are still searched.
  if (!n->stream_owner && n->udf_data && n->udf_data->efe.unique_id == unique_id) return n;
  if (!mdcudfsr_is_dir(n)) return nullptr;
  // Depth first, with one level of recursion for each directory level; the first hit ends the
  // search.
  for (mdcudfsr_cache_node* c = n->children.first; c; c = c->sibling.next)
    if (mdcudfsr_cache_node* hit = mdcudfsr_cache_find_node_in_tree(c, unique_id)) return hit;
  return nullptr;
}

mdcudfsr_cache_node* mdcudfsr_cache_get_next_node(mdcudfsr_mount*, mdcudfsr_cache_node* n, mdcudfsr_cache_node* top,
                                                  int descend) {
  if (!top || !n) {
    CACHE_LOG(ERR, "mdcudfsr_cache_get_next_node error. Value is %p\n", static_cast<void*>(top));
    return nullptr;
  }
  // Visits a directory before its children. With `descend` 0 the children of n are skipped.
  if (descend && mdcudfsr_is_dir(n) && n->uid_first) return uid_first(n);
  // Climbs until some level has a next sibling. Under a top holding A (a1, a2) and B, the step
  // from a2 climbs to A and gives B, and the step from B reaches the top and ends the walk.
  // Siblings of the top itself are not visited.
  for (mdcudfsr_cache_node* cur = n; cur && cur != top; cur = mdcudfsr_parent(cur)) {
    if (mdcudfsr_cache_node* next = uid_next(cur)) return next == top ? nullptr : next;
  }
  return nullptr;
}

// The kernfs node tree: hierarchies, creation, activation, lookup, removal with draining of
// active users, and renaming. Every structural change and every lookup holds kernfs_mutex.
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/idr.h>
#include <vorex/kernfs.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/timekeeping.h>

#include "kernfs-internal.h"

// Besides the child trees, kernfs_mutex orders activation against removal, so kernfs_activate's
// walk and __kernfs_remove's deactivation pass never run at once; __kernfs_remove is the only
// place that drops it mid-operation.
DEFINE_MUTEX(kernfs_mutex);
// Every node comes from this cache, so kernfs_init must run before the first root is created;
// SLAB_PANIC means creation never returns null here.
static struct kmem_cache *kernfs_node_cache;

// Inode numbers come from the hierarchy's allocator, which its users serialise.
static DEFINE_SPINLOCK(kernfs_idr_lock);
// The text buffer of pr_cont_kernfs_* and of path walks; used only under kernfs_rename_lock.
static char kernfs_pr_cont_buf[KERNFS_PAGE] VX_GUARDED_BY(kernfs_rename_lock);

// rb_to_kn: maps a link in a parent's child tree back to the node that embeds it.
#define rb_to_kn(X) rb_entry((X), struct kernfs_node, rb)

void kernfs_init() {
  kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(struct kernfs_node), 0, SLAB_PANIC, nullptr);
}

// A new node starts at KN_DEACTIVATED_BIAS and counts as inactive, so the bias is negative. While
// active the counter is the number of active users; deactivation adds the bias back. Example: two
// users inside at deactivation give bias+2, and the counter only returns to the bias when both
// have left.
bool kernfs_active(struct kernfs_node *kn) { return atomic_read(&kn->active) >= 0; }

static struct timespec kernfs_now() {
  struct timespec64 ts;
  getnstimeofday64(&ts);
  // Converts the 64-bit clock reading into the timespec that iattrs store.
  return {(decltype(timespec::tv_sec))ts.tv_sec, ts.tv_nsec};
}

// A change of the children shows as a new modification time of the directory.
static void kernfs_touch_parent(struct kernfs_node *parent) {
  // A node without iattrs has no stored times to update; mtime and ctime get the same instant.
  if (parent && parent->iattr) parent->iattr->ia_iattr.ia_mtime = parent->iattr->ia_iattr.ia_ctime = kernfs_now();
}

// Sleeps on the root's wait queue until cond() holds; kernfs_mutex, when held, is released
// while asleep.
template <typename Cond>
static void kernfs_wait(struct kernfs_root *root, Cond cond) {
  // The task is queued and its state set before cond() is tested, so a wake_up_all arriving
  // between the test and schedule() makes schedule() return at once instead of being lost. The
  // caller drops kernfs_mutex before calling, as __kernfs_remove does.
  for (;;) {
    DEFINE_WAIT(wait);
    prepare_to_wait_event(&root->deactivate_waitq, &wait, TASK_UNINTERRUPTIBLE);
    if (cond()) {
      finish_wait(&root->deactivate_waitq, &wait);
      return;
    }
    schedule();
    finish_wait(&root->deactivate_waitq, &wait);
  }
}

// --- references ---

void kernfs_get(struct kernfs_node *kn) {
  if (!kn) return;
  // A count of zero means the node is already being freed; new references may only be copied from
  // a live one.
  WARN_ON(!atomic_read(&kn->count));
  atomic_inc(&kn->count);
}

// The compare-and-exchange loop never raises a negative counter. Example: at 3 it tries 3 to 4; if
// deactivation moved it to bias+3 meanwhile, the retry sees a negative value and returns nullptr.
struct kernfs_node *kernfs_get_active(struct kernfs_node *kn) {
  if (!kn) return nullptr;
  int v = atomic_read(&kn->active);
  for (;;) {
    if (v < 0) return nullptr;
    int old = atomic_cmpxchg(&kn->active, v, v + 1);
    if (old == v) return kn;
    v = old;
  }
}

void kernfs_put_active(struct kernfs_node *kn) {
  if (!kn) return;
  struct kernfs_root *root = kernfs_root(kn);
  // Only the put that lands exactly on the bias, the last user leaving a deactivated node, wakes
  // drainers; on an active node the counter stays at or above zero.
  if (atomic_dec_return(&kn->active) == KN_DEACTIVATED_BIAS) wake_up_all(&root->deactivate_waitq);
}

// Breaking drops the caller's own active reference while its callback still runs, so a removal of
// that node does not wait for itself; unbreaking restores the count so the caller's usual put
// stays balanced.
void kernfs_break_active_protection(struct kernfs_node *kn) { kernfs_put_active(kn); }
void kernfs_unbreak_active_protection(struct kernfs_node *kn) { atomic_inc(&kn->active); }

// Freeing a node releases the count it held on its parent; the loop climbs instead of recursing
// and stops at the first ancestor that still has counts.
void kernfs_put(struct kernfs_node *kn) {
  if (!kn || !atomic_dec_and_test(&kn->count)) return;
  struct kernfs_root *root = kernfs_root(kn);
  for (;;) {
    struct kernfs_node *parent = kn->parent;
    WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
              "kernfs_put: %s/%s: released with incorrect active_ref %d\n", parent ? parent->name : "", kn->name,
              atomic_read(&kn->active));
    // A link holds a count on its target, dropped with the link.
    if (kernfs_type(kn) == KERNFS_LINK) kernfs_put(kn->symlink.target_kn);
    kfree_const(kn->name);
    kernfs_free_iattrs(kn);
    {
      spin_guard g(&kernfs_idr_lock);
      // Returning the ino to the hierarchy's allocator lets a later node reuse the number.
      idr_remove(root->ino_idr, (int)kn->ino);
    }
    kmem_cache_free(kernfs_node_cache, kn);
    // Each child holds one count on its parent, taken in kernfs_new_node, so the parent is dropped
    // next.
    kn = parent;
    // Only the root node has no parent, so this is the one place the hierarchy's memory goes away.
    if (!kn) {
      // The root node went: the hierarchy goes with it.
      idr_destroy(root->ino_idr);
      kfree(root->ino_idr);
      kfree(root);
      return;
    }
    if (!atomic_dec_and_test(&kn->count)) return;
  }
}

// --- the child tree ---

static int kernfs_sd_compare(const struct kernfs_node *left, const struct kernfs_node *right) {
  // Tree order uses the stored hash, so it must be set before linking, as kernfs_add_one and
  // kernfs_rename_ns do.
  return kernfs_name_compare(left->hash, left->name, left->ns, right);
}

// Binary descent to the empty slot; an equal key returns -EEXIST with the tree untouched. subdirs
// counts directory children and moves with every link and unlink. kernfs_mutex held.
static int kernfs_link_sibling(struct kernfs_node *kn) {
  struct rb_node **node = &kn->parent->dir.children.rb_node, *parent = nullptr;
  while (*node) {
    struct kernfs_node *pos = rb_to_kn(*node);
    parent = *node;
    int result = kernfs_sd_compare(kn, pos);
    if (result < 0)
      node = &pos->rb.left;
    else if (result > 0)
      node = &pos->rb.right;
    else
      return -EEXIST;
  }
  rb_link_node(&kn->rb, parent, node);
  rb_insert_color(&kn->rb, &kn->parent->dir.children);
  if (kernfs_type(kn) == KERNFS_DIR) kn->parent->dir.subdirs++;
  return 0;
}

// Unlinks a node once; false when it was already unlinked.
static bool kernfs_unlink_sibling(struct kernfs_node *kn) {
  // An empty rb node marks a node as unlinked; __kernfs_new_node sets it and so does this
  // function.
  if (RB_EMPTY_NODE(&kn->rb)) return false;
  if (kernfs_type(kn) == KERNFS_DIR) kn->parent->dir.subdirs--;
  rb_erase(&kn->rb, &kn->parent->dir.children);
  RB_CLEAR_NODE(&kn->rb);
  return true;
}

// A namespace-enabled directory needs a tag on every child and a plain one accepts none; a
// mismatch is logged and refused.
static bool kernfs_ns_matches(struct kernfs_node *parent, bool has_ns, const char *name) {
  if (has_ns == kernfs_ns_enabled(parent)) return true;
  pr_warn("kernfs: ns %s in '%s' for '%s'\n", kernfs_ns_enabled(parent) ? "required" : "invalid", parent->name,
          name);
  return false;
}

// Runs under kernfs_mutex and returns no reference; deactivated nodes are found too, so callers
// check kernfs_active where it matters.
struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name, const void *ns) {
  if (!kernfs_ns_matches(parent, ns != nullptr, name)) return nullptr;
  unsigned int hash = kernfs_name_hash(name, ns);
  struct rb_node *node = parent->dir.children.rb_node;
  while (node) {
    struct kernfs_node *kn = rb_to_kn(node);
    int result = kernfs_name_compare(hash, name, ns, kn);
    if (result < 0)
      node = node->left;
    else if (result > 0)
      node = node->right;
    else
      return kn;
  }
  return nullptr;
}

// --- creation ---

static struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, const char *name, umode_t mode,
                                             unsigned flags) {
  // Each failure path below undoes only what was done before it, in reverse; kfree_const pairs
  // with kstrdup_const.
  const char *copy = kstrdup_const(name, GFP_KERNEL);
  if (!copy) return nullptr;
  auto *kn = static_cast<struct kernfs_node *>(kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL));
  if (!kn) {
    kfree_const(copy);
    return nullptr;
  }
  int ino;
  // Preloading may sleep, so it happens outside the spinlock; the GFP_ATOMIC allocation inside
  // uses the preloaded memory. Numbers start at 1, and an end of 0 sets no upper limit.
  idr_preload(GFP_KERNEL);
  {
    spin_guard g(&kernfs_idr_lock);
    ino = idr_alloc(root->ino_idr, kn, 1, 0, GFP_ATOMIC);
  }
  idr_preload_end();
  if (ino < 0) {
    kmem_cache_free(kernfs_node_cache, kn);
    kfree_const(copy);
    return nullptr;
  }
  // The notification worker passes this same number to ilookup.
  kn->ino = (unsigned int)ino;
  atomic_set(&kn->count, 1);
  // Starting deactivated and unlinked, no one can take an active reference before kernfs_activate
  // runs.
  atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
  RB_CLEAR_NODE(&kn->rb);
  kn->name = copy;
  kn->mode = mode;
  kn->flags = (unsigned short)flags;
  return kn;
}

// The parent count taken here is the one kernfs_put drops when the child is freed; the child is
// not linked yet.
struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode, unsigned flags) {
  struct kernfs_node *kn = __kernfs_new_node(kernfs_root(parent), name, mode, flags);
  if (kn) {
    kernfs_get(parent);
    kn->parent = parent;
  }
  return kn;
}

// On failure the node stays unlinked and the caller drops its reference. A parent that was
// activated but is no longer active is being removed and refuses with -ENOENT; a parent never
// activated, under deactivated creation, still accepts children.
int kernfs_add_one(struct kernfs_node *kn) {
  struct kernfs_node *parent = kn->parent;
  {
    mutex_guard g(&kernfs_mutex);
    if (!kernfs_ns_matches(parent, kn->ns != nullptr, kn->name)) return -EINVAL;
    if (kernfs_type(parent) != KERNFS_DIR) return -EINVAL;
    if (parent->flags & KERNFS_EMPTY_DIR) return -ENOENT;
    if ((parent->flags & KERNFS_ACTIVATED) && !kernfs_active(parent)) return -ENOENT;
    kn->hash = kernfs_name_hash(kn->name, kn->ns);
    int ret = kernfs_link_sibling(kn);
    if (ret) return ret;
    kernfs_touch_parent(parent);
  }
  // Without the deactivated-creation flag a node is visible as soon as it is added; with it, the
  // user activates whole subtrees once they are complete.
  if (!(kernfs_root(kn)->flags & KERNFS_ROOT_CREATE_DEACTIVATED)) kernfs_activate(kn);
  return 0;
}

// Error pointers report failure; each failure frees what was already allocated, in reverse order.
struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags, void *priv) {
  auto *root = static_cast<struct kernfs_root *>(kzalloc(sizeof(struct kernfs_root), GFP_KERNEL));
  if (!root) return static_cast<struct kernfs_root *>(ERR_PTR(-ENOMEM));
  root->ino_idr = static_cast<struct idr *>(kzalloc(sizeof(struct idr), GFP_KERNEL));
  if (!root->ino_idr) {
    kfree(root);
    return static_cast<struct kernfs_root *>(ERR_PTR(-ENOMEM));
  }
  idr_init(root->ino_idr);
  INIT_LIST_HEAD(&root->supers);
  init_waitqueue_head(&root->deactivate_waitq);
  root->flags = flags;
  root->syscall_ops = scops;

  // The root node has no parent, which is what lets kernfs_put free the whole hierarchy when its
  // count reaches zero.
  struct kernfs_node *kn = __kernfs_new_node(root, "", S_IFDIR | 0555, KERNFS_DIR);
  if (!kn) {
    idr_destroy(root->ino_idr);
    kfree(root->ino_idr);
    kfree(root);
    return static_cast<struct kernfs_root *>(ERR_PTR(-ENOMEM));
  }
  kn->priv = priv;
  kn->dir.root = root;
  root->kn = kn;
  if (!(flags & KERNFS_ROOT_CREATE_DEACTIVATED)) kernfs_activate(kn);
  return root;
}

// Because the root node has no parent, removal drops its creation reference too, and the hierarchy
// is freed once no other count remains.
void kernfs_destroy_root(struct kernfs_root *root) { kernfs_remove(root->kn); }

// On success the returned pointer borrows the creation reference, which __kernfs_remove drops when
// it unlinks the node; on failure it is dropped here, freeing the node and releasing the parent.
struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode, void *priv,
                                         const void *ns) {
  struct kernfs_node *kn = kernfs_new_node(parent, name, mode | S_IFDIR, KERNFS_DIR);
  if (!kn) return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));
  kn->dir.root = kernfs_root(parent);
  kn->ns = ns;
  kn->priv = priv;
  int rc = kernfs_add_one(kn);
  if (!rc) return kn;
  kernfs_put(kn);
  return static_cast<struct kernfs_node *>(ERR_PTR(rc));
}

struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name) {
  struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFDIR | 0555, KERNFS_DIR);
  if (!kn) return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));
  // With this flag kernfs_add_one and kernfs_rename_ns refuse to put anything inside, with
  // -ENOENT.
  kn->flags |= KERNFS_EMPTY_DIR;
  kn->dir.root = kernfs_root(parent);
  int rc = kernfs_add_one(kn);
  if (!rc) return kn;
  kernfs_put(kn);
  return static_cast<struct kernfs_node *>(ERR_PTR(rc));
}

// --- the post-order walk ---

static struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos) {
  // Follows the first child of each directory down to a file or an empty directory, where a
  // post-order walk begins.
  for (;;) {
    if (kernfs_type(pos) != KERNFS_DIR) return pos;
    struct rb_node *rbn = rb_first(&pos->dir.children);
    if (!rbn) return pos;
    pos = rb_to_kn(rbn);
  }
}

// Post-order: after a node comes its next sibling's leftmost descendant, or else its parent, and
// the walk ends after root. Example: root R with A (holding a1, a2) and B visits a1, a2, A, B, R,
// so children always precede their parent.
static struct kernfs_node *kernfs_next_descendant_post(struct kernfs_node *pos, struct kernfs_node *root) {
  if (!pos) return kernfs_leftmost_descendant(root);
  if (pos == root) return nullptr;
  struct rb_node *rbn = rb_next(&pos->rb);
  if (rbn) return kernfs_leftmost_descendant(rb_to_kn(rbn));
  return pos->parent;
}

// Subtracting the bias brings a fresh counter from the bias to zero users. Already activated nodes
// are skipped, so repeated calls are harmless; the flag is never cleared in this file, so a
// removed node is not reactivated.
void kernfs_activate(struct kernfs_node *kn) {
  mutex_guard g(&kernfs_mutex);
  struct kernfs_node *pos = nullptr;
  while ((pos = kernfs_next_descendant_post(pos, kn))) {
    if (pos->flags & KERNFS_ACTIVATED) continue;
    WARN_ON_ONCE(pos->parent && RB_EMPTY_NODE(&pos->rb));
    WARN_ON_ONCE(atomic_read(&pos->active) != KN_DEACTIVATED_BIAS);
    atomic_sub(KN_DEACTIVATED_BIAS, &pos->active);
    pos->flags |= KERNFS_ACTIVATED;
  }
}

// --- removal ---

// Entered and left with kernfs_mutex held; releases it while draining active users.
static void __kernfs_remove(struct kernfs_node *kn) {
  // A non-root node already unlinked was removed by someone else; the root has no parent and
  // always proceeds.
  if (!kn || (kn->parent && RB_EMPTY_NODE(&kn->rb))) return;

  // No new active reference from here on.
  struct kernfs_node *pos = nullptr;
  // Only active nodes get the bias, so a never activated or already deactivated node is not pushed
  // down twice.
  while ((pos = kernfs_next_descendant_post(pos, kn)))
    if (kernfs_active(pos)) atomic_add(KN_DEACTIVATED_BIAS, &pos->active);

  struct kernfs_root *root = kernfs_root(kn);
  // Each pass takes the leftmost remaining descendant; unlinking it exposes the next, and the loop
  // ends once kn itself is done.
  do {
    pos = kernfs_leftmost_descendant(kn);
    // The count keeps pos allocated through the unlocked drain, even if another path drops its own
    // reference meanwhile.
    kernfs_get(pos);
    // Only an activated subtree can have had active users; one never activated goes straight to
    // unlinking.
    if (kn->flags & KERNFS_ACTIVATED) {
      mutex_unlock(&kernfs_mutex);
      kernfs_wait(root, [pos] { return atomic_read(&pos->active) == KN_DEACTIVATED_BIAS; });
      // Drained and unmapped: later faults go through the kernfs vm wrappers, which find the node
      // inactive.
      kernfs_unmap_bin_file(pos);
      mutex_lock(&kernfs_mutex);
    } else {
      WARN_ON_ONCE(atomic_read(&pos->active) != KN_DEACTIVATED_BIAS);
    }
    // The drain released the mutex: another removal may have unlinked the node meanwhile.
    if (!pos->parent || kernfs_unlink_sibling(pos)) {
      // This first put releases the reference the tree held since creation; the second balances
      // the kernfs_get above.
      kernfs_touch_parent(pos->parent);
      kernfs_put(pos);
    }
    kernfs_put(pos);
  } while (pos != kn);
}

void kernfs_remove(struct kernfs_node *kn) {
  mutex_guard g(&kernfs_mutex);
  __kernfs_remove(kn);
}

// For a callback removing its own node while holding an active reference. The first caller sets
// SUICIDAL and removes; any later caller waits until SUICIDED is set and every other user has
// left. Only the remover gets true.
bool kernfs_remove_self(struct kernfs_node *kn) {
  bool ret;
  mutex_lock(&kernfs_mutex);
  kernfs_break_active_protection(kn);
  if (!(kn->flags & KERNFS_SUICIDAL)) {
    kn->flags |= KERNFS_SUICIDAL;
    __kernfs_remove(kn);
    kn->flags |= KERNFS_SUICIDED;
    ret = true;
  } else {
    // Another caller is removing it: wait until it is done and the node is drained.
    struct kernfs_root *root = kernfs_root(kn);
    for (;;) {
      DEFINE_WAIT(wait);
      prepare_to_wait_event(&root->deactivate_waitq, &wait, TASK_UNINTERRUPTIBLE);
      // The mutex is dropped only around schedule(), and the condition is tested after queuing, so
      // a wake from kernfs_put_active is not missed.
      if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS) {
        finish_wait(&root->deactivate_waitq, &wait);
        break;
      }
      mutex_unlock(&kernfs_mutex);
      schedule();
      finish_wait(&root->deactivate_waitq, &wait);
      mutex_lock(&kernfs_mutex);
    }
    WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
    ret = false;
  }
  // The caller's file operation drops its active reference as usual.
  kernfs_unbreak_active_protection(kn);
  mutex_unlock(&kernfs_mutex);
  return ret;
}

// Lookup and removal share one hold of kernfs_mutex, so the node found cannot be unlinked in
// between.
int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns) {
  if (!parent) {
    pr_warn("kernfs: can not remove '%s', no directory\n", name);
    return -ENOENT;
  }
  mutex_guard g(&kernfs_mutex);
  struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
  if (!kn) return -ENOENT;
  __kernfs_remove(kn);
  return 0;
}

// --- renaming ---

int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
                     const void *new_ns) {
  // The root node has no parent and cannot be renamed.
  if (!kn->parent) return -EINVAL;
  mutex_guard g(&kernfs_mutex);
  if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR)) return -ENOENT;
  // Same parent, tag and name: success with nothing changed.
  if (kn->parent == new_parent && kn->ns == new_ns && !strcmp(kn->name, new_name)) return 0;
  // Fails before any change; inactive nodes count as taken because kernfs_find_ns does not check
  // activity.
  if (kernfs_find_ns(new_parent, new_name, new_ns)) return -EEXIST;

  const char *old_name = nullptr;
  const char *name = kn->name;
  // The name is copied only when it changes; the old string is freed after the switch, so readers
  // under kernfs_rename_lock never see it freed.
  if (strcmp(kn->name, new_name)) {
    name = kstrdup_const(new_name, GFP_KERNEL);
    if (!name) return -ENOMEM;
    old_name = kn->name;
  }

  // The node leaves the tree before the fields that order it change and returns after the new hash
  // is set; under the same hold of kernfs_mutex the lookup above already showed the new slot free.
  kernfs_unlink_sibling(kn);
  // The new parent gains its child count before the switch and the old one loses it after, keeping
  // one count per child.
  kernfs_get(new_parent);
  struct kernfs_node *old_parent;
  {
    // Parent, tag and name change together under kernfs_rename_lock, so kernfs_get_parent and path
    // printing see a consistent set.
    spin_guard_irqsave rg(&kernfs_rename_lock);
    old_parent = kn->parent;
    kn->parent = new_parent;
    kn->ns = new_ns;
    kn->name = name;
  }
  kn->hash = kernfs_name_hash(kn->name, kn->ns);
  kernfs_link_sibling(kn);
  kernfs_put(old_parent);
  kfree_const(old_name);
  return 0;
}

// --- lookup ---

struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns) {
  // The count taken under the mutex keeps the node allocated after return; a miss passes nullptr
  // through kernfs_get.
  mutex_guard g(&kernfs_mutex);
  struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
  kernfs_get(kn);
  return kn;
}

// The path is split in the shared buffer, hence kernfs_rename_lock; a too-long path gives nullptr.
// Empty components are skipped and a missing one nulls parent, which ends the loop. Example:
// "a//b/" yields a, empty, b, empty and finds b inside a, with ns used at every step.
struct kernfs_node *kernfs_walk_and_get_ns(struct kernfs_node *parent, const char *path, const void *ns) {
  mutex_guard g(&kernfs_mutex);
  spin_guard_irq rg(&kernfs_rename_lock);
  if (strlcpy(kernfs_pr_cont_buf, path, sizeof(kernfs_pr_cont_buf)) >= sizeof(kernfs_pr_cont_buf)) return nullptr;
  char *p = kernfs_pr_cont_buf, *name;
  while ((name = strsep(&p, "/")) && parent) {
    if (!*name) continue;
    parent = kernfs_find_ns(parent, name, ns);
  }
  kernfs_get(parent);
  return parent;
}

// Reading the parent and taking its count under kernfs_rename_lock keeps a rename from swapping it
// in between; the root gives nullptr.
struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn) {
  spin_guard_irqsave g(&kernfs_rename_lock);
  struct kernfs_node *parent = kn->parent;
  kernfs_get(parent);
  return parent;
}

// --- log lines ---

void pr_cont_kernfs_name(struct kernfs_node *kn) {
  // The shared text buffer is why the lock is held.
  spin_guard_irqsave g(&kernfs_rename_lock);
  kernfs_name_locked(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
  pr_cont("%s", kernfs_pr_cont_buf);
}

void pr_cont_kernfs_path(struct kernfs_node *kn) {
  spin_guard_irqsave g(&kernfs_rename_lock);
  // A negative size is an error; a size of at least the buffer means the path did not fit.
  int sz = kernfs_path_from_node_locked(kn, nullptr, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
  if (sz < 0)
    pr_cont("(error)");
  else if ((size_t)sz >= sizeof(kernfs_pr_cont_buf))
    pr_cont("(name too long)");
  else
    pr_cont("%s", kernfs_pr_cont_buf);
}

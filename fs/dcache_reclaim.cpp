// Dentry reclaim: unused dentries leave their super block's LRU for a private shrink list and are
// killed from there, with the parents that become unused; subtrees are shrunk, invalidated or torn
// down at unmount through d_walk, the one subtree walk, which starts over holding rename_lock
// when a rename moved something under it.
//
// A dentry is on the LRU when DF_LRU_LIST is set alone, on a shrink list when DF_SHRINK_LIST is
// set (with DF_LRU_LIST). Only the owner of a shrink list takes dentries off it; whoever kills a
// dentry that is on one leaves the freeing to the owner (DF_MAY_FREE).
#include "internal.h"
#include "mount.h"
#include "seqretry.h"

#include <vorex/bug.h>
#include <vorex/irqflags.h>
#include <vorex/dcache.h>
#include <vorex/fs.h>
#include <vorex/list_lru.h>
#include <vorex/nodemask.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/shrinker.h>

// ---- Flag bookkeeping (d_lock held) ----

static void nr_unused_add(long delta) {
  unsigned long flags;
  local_irq_save(flags);
  *this_cpu_ptr(&nr_dentry_unused) += delta;
  local_irq_restore(flags);
}

void d_shrink_add(struct dentry *dentry, struct list_head *list) VX_REQUIRES(dentry->d_lock) {
  WARN_ON_ONCE(dentry->d_flags & (DF_LRU_LIST | DF_SHRINK_LIST));
  dentry->d_flags |= DF_LRU_LIST | DF_SHRINK_LIST;
  nr_unused_add(1);
  list_add(&dentry->d_lru, list);
}

void d_shrink_del(struct dentry *dentry) VX_REQUIRES(dentry->d_lock) {
  WARN_ON_ONCE((dentry->d_flags & (DF_LRU_LIST | DF_SHRINK_LIST)) != (DF_LRU_LIST | DF_SHRINK_LIST));
  list_del_init(&dentry->d_lru);
  dentry->d_flags &= ~(DF_LRU_LIST | DF_SHRINK_LIST);
  nr_unused_add(-1);
}

// From inside an LRU walk: off the LRU (an in-use dentry found there lazily) ...
static void d_lru_isolate(struct list_lru_one *lru, struct dentry *dentry) VX_REQUIRES(dentry->d_lock) {
  WARN_ON_ONCE((dentry->d_flags & (DF_LRU_LIST | DF_SHRINK_LIST)) != DF_LRU_LIST);
  dentry->d_flags &= ~DF_LRU_LIST;
  nr_unused_add(-1);
  list_lru_isolate(lru, &dentry->d_lru);
}

// ... or onto a shrink list, still counted unused until it leaves that list.
static void d_lru_shrink_move(struct list_lru_one *lru, struct dentry *dentry, struct list_head *list)
    VX_REQUIRES(dentry->d_lock) {
  WARN_ON_ONCE((dentry->d_flags & (DF_LRU_LIST | DF_SHRINK_LIST)) != DF_LRU_LIST);
  dentry->d_flags |= DF_SHRINK_LIST;
  list_lru_isolate_move(lru, &dentry->d_lru, list);
}

// ---- Killing a shrink list ----

// With the dentry's d_lock held, also takes its parent's (null for a root or a killed dentry). The
// parent is only tried while the child is held; when that fails both are taken in order, and a
// rename meanwhile means the right parent is looked up again.
struct dentry *lock_parent(struct dentry *dentry) VX_NO_THREAD_SAFETY_ANALYSIS {
  if (IS_ROOT(dentry) || dentry->d_lockref.count < 0) return nullptr;
  struct dentry *parent = dentry->d_parent;
  if (likely(spin_trylock(&parent->d_lock))) return parent;
  rcu_read_lock();
  spin_unlock(&dentry->d_lock);
  for (;;) {
    parent = READ_ONCE(dentry->d_parent);
    spin_lock(&parent->d_lock);
    if (likely(parent == dentry->d_parent)) break;
    spin_unlock(&parent->d_lock);
  }
  rcu_read_unlock();
  if (parent != dentry) {
    spin_lock(&dentry->d_lock);
  } else {
    parent = nullptr;
  }
  return parent;
}

static void unlock_pair(struct dentry *dentry, struct dentry *parent) VX_NO_THREAD_SAFETY_ANALYSIS {
  spin_unlock(&dentry->d_lock);
  if (parent) spin_unlock(&parent->d_lock);
}

// Locks a dentry and its parent only when they exist; the analysis cannot follow the null tests.
void shrink_dentry_list(struct list_head *list) VX_NO_THREAD_SAFETY_ANALYSIS {
  while (!list_empty(list)) {
    struct dentry *dentry = list_entry(list->prev, struct dentry, d_lru);
    spin_lock(&dentry->d_lock);
    struct dentry *parent = lock_parent(dentry);
    d_shrink_del(dentry);

    // Taken back by someone while it waited here: it just leaves the list.
    if (dentry->d_lockref.count > 0) {
      unlock_pair(dentry, parent);
      continue;
    }
    // Killed by a dput meanwhile, which left the freeing to us.
    if (unlikely(dentry->d_lockref.count < 0)) {
      bool can_free = dentry->d_flags & DF_MAY_FREE;
      unlock_pair(dentry, parent);
      if (can_free) dentry_free(dentry);
      continue;
    }
    struct inode *inode = dentry->d_inode;
    if (inode && unlikely(!spin_trylock(&inode->i_lock))) {
      // The inode is busy: we meet the dentry again later.
      d_shrink_add(dentry, list);
      unlock_pair(dentry, parent);
      continue;
    }
    __dentry_kill(dentry);

    // The parents that lose their last reference with it go too.
    dentry = parent;
    while (dentry && !lockref_put_or_lock(&dentry->d_lockref)) {
      parent = lock_parent(dentry);
      if (dentry->d_lockref.count != 1) {
        dentry->d_lockref.count--;
        unlock_pair(dentry, parent);
        break;
      }
      inode = dentry->d_inode;
      if (inode && unlikely(!spin_trylock(&inode->i_lock))) {
        unlock_pair(dentry, parent);
        _cond_resched();
        continue;
      }
      __dentry_kill(dentry);
      dentry = parent;
    }
  }
}

// ---- The super block's LRU ----

// The shrinker's walk: in-use dentries leave the LRU, referenced ones get a second chance, the
// rest go to the dispose list. Runs under the LRU's node lock, so it only tries d_lock.
static enum lru_status dentry_lru_isolate(struct list_head *item, struct list_lru_one *lru, spinlock_t *,
                                          void *arg) VX_NO_THREAD_SAFETY_ANALYSIS {
  auto *freeable = static_cast<struct list_head *>(arg);
  struct dentry *dentry = container_of(item, struct dentry, d_lru);
  if (!spin_trylock(&dentry->d_lock)) return LRU_SKIP;
  if (dentry->d_lockref.count) {
    d_lru_isolate(lru, dentry);
    spin_unlock(&dentry->d_lock);
    return LRU_REMOVED;
  }
  if (dentry->d_flags & DF_REFERENCED) {
    dentry->d_flags &= ~DF_REFERENCED;
    spin_unlock(&dentry->d_lock);
    return LRU_ROTATE;
  }
  d_lru_shrink_move(lru, dentry, freeable);
  spin_unlock(&dentry->d_lock);
  return LRU_REMOVED;
}

// The whole-super-block walk: everything it can lock goes to the dispose list.
static enum lru_status dentry_lru_isolate_shrink(struct list_head *item, struct list_lru_one *lru, spinlock_t *,
                                                 void *arg) VX_NO_THREAD_SAFETY_ANALYSIS {
  auto *freeable = static_cast<struct list_head *>(arg);
  struct dentry *dentry = container_of(item, struct dentry, d_lru);
  if (!spin_trylock(&dentry->d_lock)) return LRU_SKIP;
  d_lru_shrink_move(lru, dentry, freeable);
  spin_unlock(&dentry->d_lock);
  return LRU_REMOVED;
}

long prune_dcache_sb(struct super_block *sb, struct shrink_control *sc) {
  LIST_HEAD(dispose);
  unsigned long freed =
      list_lru_walk_one(&sb->s_dentry_lru, sc->nid, sc->memcg, dentry_lru_isolate, &dispose, &sc->nr_to_scan);
  shrink_dentry_list(&dispose);
  return (long)freed;
}

void shrink_dcache_sb(struct super_block *sb) {
  unsigned long freed;
  do {
    LIST_HEAD(dispose);
    freed = 0;
    for (int nid = 0; nid < MAX_NUMNODES; nid++) {
      unsigned long budget = ~0ul;
      freed += list_lru_walk_node(&sb->s_dentry_lru, nid, dentry_lru_isolate_shrink, &dispose, &budget);
    }
    shrink_dentry_list(&dispose);
    _cond_resched();
  } while (freed > 0);
}

// ---- The subtree walk ----

void d_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *),
            void (*finish)(void *)) VX_NO_THREAD_SAFETY_ANALYSIS {
  unsigned int seq = 0;
  bool retry = true;
  struct dentry *this_parent;
  struct list_head *next;

again:
  read_seqbegin_or_lock(&rename_lock, &seq);
  this_parent = parent;
  spin_lock(&this_parent->d_lock);
  switch (enter(data, this_parent)) {
  case D_WALK_CONTINUE:
    break;
  case D_WALK_QUIT:
  case D_WALK_SKIP:
    goto out_unlock;
  case D_WALK_NORETRY:
    retry = false;
    break;
  }

repeat:
  next = this_parent->d_subdirs.next;
resume:
  while (next != &this_parent->d_subdirs) {
    struct dentry *dentry = list_entry(next, struct dentry, d_child);
    next = next->next;
    if (unlikely(dentry->d_flags & DF_CURSOR)) continue;
    spin_lock(&dentry->d_lock);
    switch (enter(data, dentry)) {
    case D_WALK_CONTINUE:
      break;
    case D_WALK_QUIT:
      spin_unlock(&dentry->d_lock);
      goto out_unlock;
    case D_WALK_NORETRY:
      retry = false;
      break;
    case D_WALK_SKIP:
      spin_unlock(&dentry->d_lock);
      continue;
    }
    if (!list_empty(&dentry->d_subdirs)) {
      // Down: the child's lock stays held and becomes the current directory's.
      spin_unlock(&this_parent->d_lock);
      this_parent = dentry;
      goto repeat;
    }
    spin_unlock(&dentry->d_lock);
  }

  // Up. The directory we leave may be killed once its lock is dropped; the grace period keeps its
  // record, whose d_child still leads on to its next sibling.
  rcu_read_lock();
ascend:
  if (this_parent != parent) {
    struct dentry *child = this_parent;
    this_parent = child->d_parent;
    spin_unlock(&child->d_lock);
    spin_lock(&this_parent->d_lock);
    // A rename may have moved the child elsewhere: its siblings are not ours any more.
    if (need_seqretry(&rename_lock, seq)) goto rename_retry;
    do {
      next = child->d_child.next;
      if (next == &this_parent->d_subdirs) goto ascend;
      child = list_entry(next, struct dentry, d_child);
    } while (unlikely(child->d_flags & DF_KILLED));
    rcu_read_unlock();
    goto resume;
  }
  if (need_seqretry(&rename_lock, seq)) goto rename_retry;
  rcu_read_unlock();
  if (finish) finish(data);

out_unlock:
  spin_unlock(&this_parent->d_lock);
  done_seqretry(&rename_lock, seq);
  return;

rename_retry:
  spin_unlock(&this_parent->d_lock);
  rcu_read_unlock();
  VX_ASSERT(!(seq & 1));
  if (!retry) return;
  seq = 1;
  goto again;
}

// ---- Mount points ----

static enum d_walk_ret check_mount(void *data, struct dentry *dentry) {
  if (d_mountpoint(dentry)) {
    *static_cast<int *>(data) = 1;
    return D_WALK_QUIT;
  }
  return D_WALK_CONTINUE;
}

int have_submounts(struct dentry *parent) {
  int ret = 0;
  d_walk(parent, &ret, check_mount, nullptr);
  return ret;
}

// rename_lock keeps the ancestry still while it is checked.
int d_set_mounted(struct dentry *dentry) {
  int ret = -ENOENT;
  write_seqlock(&rename_lock);
  for (struct dentry *p = dentry->d_parent; !IS_ROOT(p); p = p->d_parent) {
    spin_lock(&p->d_lock);
    bool gone = d_unhashed(p);
    spin_unlock(&p->d_lock);
    if (gone) goto out;
  }
  spin_lock(&dentry->d_lock);
  if (!d_unlinked(dentry)) {
    dentry->d_flags |= DF_MOUNTED;
    ret = 0;
  }
  spin_unlock(&dentry->d_lock);
out:
  write_sequnlock(&rename_lock);
  return ret;
}

// ---- Subtree shrinking ----

struct select_data {
  struct dentry *start;
  struct list_head dispose;
  long found;
};

// Collects the unused dentries below the start (d_lock held). Having collected something, the
// walk must not start over after a rename: the caller shrinks and walks again anyway.
static enum d_walk_ret select_collect(void *arg, struct dentry *dentry) VX_NO_THREAD_SAFETY_ANALYSIS {
  auto *data = static_cast<struct select_data *>(arg);
  if (data->start == dentry) return D_WALK_CONTINUE;
  if (dentry->d_flags & DF_SHRINK_LIST) {
    // On someone's shrink list: not ours to take, but not gone yet either.
    data->found++;
  } else {
    if (dentry->d_flags & DF_LRU_LIST) d_lru_del(dentry);
    if (!dentry->d_lockref.count) {
      d_shrink_add(dentry, &data->dispose);
      data->found++;
    }
  }
  if (!list_empty(&data->dispose)) return need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
  return D_WALK_CONTINUE;
}

void shrink_dcache_parent(struct dentry *parent) {
  for (;;) {
    struct select_data data = {parent, {}, 0};
    INIT_LIST_HEAD(&data.dispose);
    d_walk(parent, &data, select_collect, nullptr);
    if (!data.found) break;
    shrink_dentry_list(&data.dispose);
    _cond_resched();
  }
}

// ---- Invalidation ----

struct detach_data {
  struct select_data select;
  struct dentry *mountpoint;
};

static enum d_walk_ret detach_and_collect(void *arg, struct dentry *dentry) VX_NO_THREAD_SAFETY_ANALYSIS {
  auto *data = static_cast<struct detach_data *>(arg);
  if (d_mountpoint(dentry)) {
    dget_dlock(dentry);
    data->mountpoint = dentry;
    return D_WALK_QUIT;
  }
  return select_collect(&data->select, dentry);
}

// At the end of a complete walk, with the start's d_lock held: nothing mounted, nothing unused
// left below, so the start can go from the hash.
static void check_and_drop(void *arg) VX_NO_THREAD_SAFETY_ANALYSIS {
  auto *data = static_cast<struct detach_data *>(arg);
  if (!data->mountpoint && !data->select.found) __d_drop(data->select.start);
}

void d_invalidate(struct dentry *dentry) {
  spin_lock(&dentry->d_lock);
  if (d_unhashed(dentry)) {
    spin_unlock(&dentry->d_lock);
    return;
  }
  spin_unlock(&dentry->d_lock);
  // A negative dentry has nothing below it.
  if (!dentry->d_inode) {
    d_drop(dentry);
    return;
  }
  for (;;) {
    struct detach_data data = {{dentry, {}, 0}, nullptr};
    INIT_LIST_HEAD(&data.select.dispose);
    d_walk(dentry, &data, detach_and_collect, check_and_drop);
    if (data.select.found) shrink_dentry_list(&data.select.dispose);
    if (data.mountpoint) {
      if (d_mountpoint(data.mountpoint)) __detach_mounts(data.mountpoint);
      dput(data.mountpoint);
    }
    if (!data.mountpoint && !data.select.found) return;
    _cond_resched();
  }
}

// ---- Unmount ----

// Reports a dentry still present at unmount; interior dentries are reported through their leaves.
static enum d_walk_ret umount_check(void *arg, struct dentry *dentry) {
  auto *root = static_cast<struct dentry *>(arg);
  if (!list_empty(&dentry->d_subdirs)) return D_WALK_CONTINUE;
  // The root's one reference is the teardown's own.
  if (dentry == root && d_count(dentry) == 1) return D_WALK_CONTINUE;
  struct inode *inode = dentry->d_inode;
  printk(KERN_ERR "BUG: Dentry %p{i=%lx,n=%pd}  still in use (%d) [unmount of %s %s]\n", dentry,
         inode ? inode->i_ino : 0ul, dentry, d_count(dentry), dentry->d_sb->s_type->name, dentry->d_sb->s_id);
  WARN_ON(1);
  return D_WALK_CONTINUE;
}

static void do_one_tree(struct dentry *dentry) {
  shrink_dcache_parent(dentry);
  d_walk(dentry, dentry, umount_check, nullptr);
  d_drop(dentry);
  dput(dentry);
}

void shrink_dcache_for_umount(struct super_block *sb) {
  // The caller must hold s_umount for writing; a read lock we could take is given back.
  if (down_read_trylock(&sb->s_umount)) {
    WARN(1, "s_umount should've been locked");
    up_read(&sb->s_umount);
  }
  struct dentry *dentry = sb->s_root;
  sb->s_root = nullptr;
  if (dentry) do_one_tree(dentry);
  while (!hlist_bl_empty(&sb->s_anon)) {
    dentry = dget(container_of(hlist_bl_first(&sb->s_anon), struct dentry, d_hash));
    do_one_tree(dentry);
  }
}

// ---- In-memory file systems' teardown ----

// Drops the tree's own reference (the one that kept the entry in the memory-only tree) of each
// positive hashed dentry below the start, once per dentry.
static enum d_walk_ret d_genocide_kill(void *arg, struct dentry *dentry) VX_NO_THREAD_SAFETY_ANALYSIS {
  auto *root = static_cast<struct dentry *>(arg);
  if (dentry == root) return D_WALK_CONTINUE;
  if (d_unhashed(dentry) || !dentry->d_inode) return D_WALK_SKIP;
  if (!(dentry->d_flags & DF_GENOCIDE)) {
    dentry->d_flags |= DF_GENOCIDE;
    dentry->d_lockref.count--;
  }
  return D_WALK_CONTINUE;
}

void d_genocide(struct dentry *parent) { d_walk(parent, parent, d_genocide_kill, nullptr); }

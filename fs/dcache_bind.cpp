// Binding inodes to dentries and rearranging the tree: instantiation, d_add and the alias splice
// of lookups (a directory keeps one connected name), aliases for inodes found by file handle,
// turning a dentry negative after an unlink, and moves and exchanges of two dentries.
//
// Lock order: rename_lock (writers), an inode's i_lock, parents' d_lock (an ancestor's first),
// then dentries' d_lock (lower address first), then the bit locks of the chains. Every change of
// a dentry's name, parent or inode is made inside a d_seq write so that lock-free walkers retry.
#include "internal.h"

#include <vorex/bug.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fsnotify.h>
#include <vorex/kernel.h>
#include <vorex/lock_assert.h>
#include <vorex/mutex.h>
#include <vorex/printk.h>
#include <vorex/ratelimit.h>
#include <vorex/rwsem.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

// ---- Helpers ----

// Marks the parent directory inode's i_dir_seq odd while an in-lookup dentry becomes a hashed
// one, so that d_alloc_parallel, which checks it, never misses the dentry in both places.
static u32 start_dir_add(struct inode *dir) {
  for (;;) {
    u32 n = READ_ONCE(dir->i_dir_seq);
    if (!(n & 1) && cmpxchg(&dir->i_dir_seq, n, n + 1) == n) return n;
    barrier();
  }
}

static void end_dir_add(struct inode *dir, u32 n) { __atomic_store_n(&dir->i_dir_seq, n + 2, __ATOMIC_RELEASE); }

// Child events: the parent directory's watchers want them when its mask asks for events on
// children and for any event a child can have.
#define PARENT_WATCHED_EVENTS 0x303ffu
static void update_parent_watched(struct dentry *dentry) VX_REQUIRES(dentry->d_lock) {
  struct inode *dir = READ_ONCE(dentry->d_parent->d_inode);
  u32 mask = dir ? READ_ONCE(dir->i_fsnotify_mask) : 0;
  if ((mask & FS_EVENT_ON_CHILD) && (mask & PARENT_WATCHED_EVENTS))
    dentry->d_flags |= DF_PARENT_WATCHED;
  else
    dentry->d_flags &= ~DF_PARENT_WATCHED;
}

static void d_set_inode_and_type(struct dentry *dentry, struct inode *inode, unsigned int type)
    VX_REQUIRES(dentry->d_lock) {
  dentry->d_flags = (dentry->d_flags & ~(DF_TYPE | DF_FALLTHRU)) | type;
  WRITE_ONCE(dentry->d_inode, inode);
}

// Binds `inode` (i_lock held) to the dentry under its d_lock.
static void bind_inode_dlock(struct dentry *dentry, struct inode *inode) VX_REQUIRES(dentry->d_lock) {
  unsigned int type = d_flags_for_inode(inode);
  hlist_add_head(&dentry->d_alias, &inode->i_dentry);
  write_seqcount_begin(&dentry->d_seq);
  d_set_inode_and_type(dentry, inode, type);
  write_seqcount_end(&dentry->d_seq);
  update_parent_watched(dentry);
}

static void __d_instantiate(struct dentry *dentry, struct inode *inode) {
  VX_ASSERT_HELD(&inode->i_lock);
  WARN_ON(d_in_lookup(dentry));
  spin_lock(&dentry->d_lock);
  bind_inode_dlock(dentry, inode);
  spin_unlock(&dentry->d_lock);
}

// Same name as `name` under the dentry's parent's rules; the caller keeps the dentry from being
// renamed.
static bool same_name(const struct dentry *dentry, const struct dentry *parent, const struct qstr *name) {
  if (parent->d_flags & DF_OP_COMPARE)
    return parent->d_op->d_compare(dentry, dentry->d_name.len, reinterpret_cast<const char *>(dentry->d_name.name),
                                   name) == 0;
  return dentry->d_name.len == name->len && memcmp(dentry->d_name.name, name->name, name->len) == 0;
}

// ---- Instantiation ----

void d_instantiate(struct dentry *dentry, struct inode *inode) {
  // While in lookup the alias link holds the in-lookup chain: that misuse is warned about below.
  VX_ASSERT(d_in_lookup(dentry) || hlist_unhashed(&dentry->d_alias));
  if (!inode) return;
  spin_lock(&inode->i_lock);
  __d_instantiate(dentry, inode);
  spin_unlock(&inode->i_lock);
}

int d_instantiate_no_diralias(struct dentry *dentry, struct inode *inode) {
  VX_ASSERT(hlist_unhashed(&dentry->d_alias));
  spin_lock(&inode->i_lock);
  if (S_ISDIR(inode->i_mode) && !hlist_empty(&inode->i_dentry)) {
    spin_unlock(&inode->i_lock);
    iput(inode);
    return -EBUSY;
  }
  __d_instantiate(dentry, inode);
  spin_unlock(&inode->i_lock);
  return 0;
}

void d_tmpfile(struct dentry *dentry, struct inode *inode) {
  drop_nlink(inode);
  __mark_inode_dirty(inode, IST_DIRTY_SYNC | IST_DIRTY_DATASYNC | IST_DIRTY_PAGES);
  VX_ASSERT(!dname_external(dentry));
  VX_ASSERT(hlist_unhashed(&dentry->d_alias));
  VX_ASSERT(d_unlinked(dentry));
  // The length changes, the hash stays: an unhashed dentry is in no chain that depends on it.
  spin_lock(&dentry->d_parent->d_lock);
  spin_lock(&dentry->d_lock);
  dentry->d_name.len = (u32)snprintf(reinterpret_cast<char *>(dentry->d_iname), DNAME_INLINE_LEN, "#%llu",
                                     (unsigned long long)inode->i_ino);
  spin_unlock(&dentry->d_lock);
  spin_unlock(&dentry->d_parent->d_lock);
  d_instantiate(dentry, inode);
}

// Binds (inode may be null) and hashes; ends the dentry's lookup. Releases the inode's i_lock,
// which the caller took when there is an inode: held or not by a null test, beyond the analysis.
static void __d_add(struct dentry *dentry, struct inode *inode) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct inode *dir = nullptr;
  u32 n = 0;
  spin_lock(&dentry->d_lock);
  if (unlikely(d_in_lookup(dentry))) {
    dir = dentry->d_parent->d_inode;
    n = start_dir_add(dir);
    __d_lookup_done(dentry);
  }
  if (inode) bind_inode_dlock(dentry, inode);
  __d_rehash(dentry);
  if (dir) end_dir_add(dir, n);
  spin_unlock(&dentry->d_lock);
  if (inode) spin_unlock(&inode->i_lock);
}

void d_add(struct dentry *dentry, struct inode *inode) VX_NO_THREAD_SAFETY_ANALYSIS {
  if (inode) spin_lock(&inode->i_lock);
  __d_add(dentry, inode);
}

// ---- Ancestry ----

struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2) {
  for (struct dentry *p = p2; !IS_ROOT(p); p = p->d_parent)
    if (p->d_parent == p1) return p;
  return nullptr;
}

int is_subdir(struct dentry *new_dentry, struct dentry *old_dentry) {
  if (new_dentry == old_dentry) return 1;
  int result;
  u32 seq;
  do {
    seq = read_seqbegin(&rename_lock);
    rcu_read_lock();
    result = d_ancestor(old_dentry, new_dentry) != nullptr;
    rcu_read_unlock();
  } while (read_seqretry(&rename_lock, seq));
  return result;
}

// ---- Moves ----

// The dentry takes the target's name. An external name is shared, the dentry's old external name
// loses this holder's count (freed after a grace period: lock-free readers may still read it).
static void copy_name(struct dentry *dentry, struct dentry *target) {
  struct external_name *old_name = dname_external(dentry) ? external_name(dentry) : nullptr;
  if (unlikely(dname_external(target))) {
    atomic_inc(&external_name(target)->u.count);
    dentry->d_name = target->d_name;
  } else {
    memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
    dentry->d_name.name = dentry->d_iname;
    dentry->d_name.hash_len = target->d_name.hash_len;
  }
  if (old_name && atomic_dec_and_test(&old_name->u.count)) kfree_rcu(old_name, u.head);
}

static void swap_names(struct dentry *dentry, struct dentry *target) {
  if (unlikely(dname_external(target))) {
    if (unlikely(dname_external(dentry))) {
      const unsigned char *p = dentry->d_name.name;
      dentry->d_name.name = target->d_name.name;
      target->d_name.name = p;
    } else {
      // The inline bytes move to the target's buffer; the record moves to the dentry.
      memcpy(target->d_iname, dentry->d_name.name, dentry->d_name.len + 1);
      dentry->d_name.name = target->d_name.name;
      target->d_name.name = target->d_iname;
    }
  } else if (unlikely(dname_external(dentry))) {
    memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
    target->d_name.name = dentry->d_name.name;
    dentry->d_name.name = dentry->d_iname;
  } else {
    static_assert(DNAME_INLINE_LEN % sizeof(long) == 0);
    for (unsigned int i = 0; i < DNAME_INLINE_LEN / sizeof(long); i++) {
      long *a = reinterpret_cast<long *>(dentry->d_iname) + i;
      long *b = reinterpret_cast<long *>(target->d_iname) + i;
      long t = *a;
      *a = *b;
      *b = t;
    }
  }
  u64 t = dentry->d_name.hash_len;
  dentry->d_name.hash_len = target->d_name.hash_len;
  target->d_name.hash_len = t;
}

// rename_lock held for writing. Which d_locks are taken depends on the shapes of the two trees
// (roots, shared parents), beyond the analysis; the order is the comment's.
static void __d_move(struct dentry *dentry, struct dentry *target, bool exchange) VX_NO_THREAD_SAFETY_ANALYSIS {
  if (!dentry->d_inode) pr_warn("VFS: moving negative dcache entry\n");
  VX_ASSERT(dentry != target);
  VX_ASSERT(!d_ancestor(dentry, target) && !d_ancestor(target, dentry));

  // Parents first, an ancestor before its descendant; a parent that is one of the two dentries
  // (a root is its own parent) is locked below as that dentry.
  struct dentry *old_parent = dentry->d_parent;
  struct dentry *new_parent = target->d_parent;
  struct dentry *first = nullptr, *second = nullptr;
  if (IS_ROOT(dentry) || old_parent == new_parent) {
    first = new_parent;
  } else if (d_ancestor(old_parent, new_parent)) {
    first = old_parent;
    second = new_parent;
  } else {
    first = new_parent;
    second = old_parent;
  }
  if (first == target || first == dentry) first = nullptr;
  if (second == target || second == dentry) second = nullptr;
  if (first) spin_lock(&first->d_lock);
  if (second) spin_lock(&second->d_lock);
  if (target < dentry) {
    spin_lock(&target->d_lock);
    spin_lock(&dentry->d_lock);
  } else {
    spin_lock(&dentry->d_lock);
    spin_lock(&target->d_lock);
  }

  struct inode *dir = nullptr;
  u32 n = 0;
  if (unlikely(d_in_lookup(target))) {
    dir = target->d_parent->d_inode;
    n = start_dir_add(dir);
    __d_lookup_done(target);
  }

  write_seqcount_begin(&dentry->d_seq);
  write_seqcount_begin(&target->d_seq);
  __d_drop(dentry);
  __d_drop(target);

  if (exchange)
    swap_names(dentry, target);
  else
    copy_name(dentry, target);

  if (IS_ROOT(dentry)) {
    // A disconnected tree is spliced in: the target's place (and the reference it held on its
    // parent) goes to the dentry, and the target is left as a root of its own.
    dentry->d_flags |= DF_RCU_FREE;
    dentry->d_parent = target->d_parent;
    target->d_parent = target;
    list_del_init(&target->d_child);
    list_move(&dentry->d_child, &dentry->d_parent->d_subdirs);
  } else {
    struct dentry *p = dentry->d_parent;
    dentry->d_parent = target->d_parent;
    target->d_parent = p;
    list_move(&target->d_child, &target->d_parent->d_subdirs);
    list_move(&dentry->d_child, &dentry->d_parent->d_subdirs);
    if (exchange) update_parent_watched(target);
    update_parent_watched(dentry);
  }
  // Hashed under the new name and parent: the chain depends on both.
  __d_rehash(dentry);
  if (exchange) __d_rehash(target);

  write_seqcount_end(&target->d_seq);
  write_seqcount_end(&dentry->d_seq);
  if (dir) end_dir_add(dir, n);

  if (second) spin_unlock(&second->d_lock);
  if (first) spin_unlock(&first->d_lock);
  spin_unlock(&target->d_lock);
  spin_unlock(&dentry->d_lock);
}

void d_move(struct dentry *dentry, struct dentry *target) {
  write_seqlock(&rename_lock);
  __d_move(dentry, target, false);
  write_sequnlock(&rename_lock);
}

void d_exchange(struct dentry *dentry1, struct dentry *dentry2) {
  write_seqlock(&rename_lock);
  WARN_ON(!dentry1->d_inode);
  WARN_ON(!dentry2->d_inode);
  WARN_ON(IS_ROOT(dentry1));
  WARN_ON(IS_ROOT(dentry2));
  __d_move(dentry1, dentry2, true);
  write_sequnlock(&rename_lock);
}

// ---- Aliases ----

static struct dentry *__d_find_any_alias(struct inode *inode) {
  VX_ASSERT_HELD(&inode->i_lock);
  if (hlist_empty(&inode->i_dentry)) return nullptr;
  return dget(hlist_entry(inode->i_dentry.first, struct dentry, d_alias));
}

struct dentry *d_find_any_alias(struct inode *inode) {
  spin_lock(&inode->i_lock);
  struct dentry *de = __d_find_any_alias(inode);
  spin_unlock(&inode->i_lock);
  return de;
}

static bool alias_qualifies(const struct inode *inode, const struct dentry *alias) VX_REQUIRES(alias->d_lock) {
  return S_ISDIR(inode->i_mode) || !d_unhashed(alias);
}

// Connected aliases first; a disconnected root only when there is nothing better.
static struct dentry *__d_find_alias(struct inode *inode) {
  VX_ASSERT_HELD(&inode->i_lock);
  for (;;) {
    struct dentry *discon = nullptr;
    struct dentry *alias;
    hlist_for_each_entry(alias, &inode->i_dentry, d_alias) {
      spin_lock(&alias->d_lock);
      if (alias_qualifies(inode, alias)) {
        if (IS_ROOT(alias) && (alias->d_flags & DF_DISCONNECTED)) {
          discon = alias;
        } else {
          dget_dlock(alias);
          spin_unlock(&alias->d_lock);
          return alias;
        }
      }
      spin_unlock(&alias->d_lock);
    }
    if (!discon) return nullptr;
    spin_lock(&discon->d_lock);
    if (alias_qualifies(inode, discon)) {
      dget_dlock(discon);
      spin_unlock(&discon->d_lock);
      return discon;
    }
    spin_unlock(&discon->d_lock);
  }
}

struct dentry *d_find_alias(struct inode *inode) {
  if (hlist_empty(&inode->i_dentry)) return nullptr;
  spin_lock(&inode->i_lock);
  struct dentry *de = __d_find_alias(inode);
  spin_unlock(&inode->i_lock);
  return de;
}

struct dentry *d_exact_alias(struct dentry *entry, struct inode *inode) {
  u32 hash = entry->d_name.hash;
  struct dentry *parent = entry->d_parent;
  struct dentry *alias;
  spin_lock(&inode->i_lock);
  hlist_for_each_entry(alias, &inode->i_dentry, d_alias) {
    if (alias->d_name.hash != hash || alias->d_parent != parent || !same_name(alias, parent, &entry->d_name))
      continue;
    spin_lock(&alias->d_lock);
    if (!d_unhashed(alias)) {
      spin_unlock(&alias->d_lock);
      alias = nullptr;
    } else {
      dget_dlock(alias);
      __d_rehash(alias);
      spin_unlock(&alias->d_lock);
    }
    spin_unlock(&inode->i_lock);
    return alias;
  }
  spin_unlock(&inode->i_lock);
  return nullptr;
}

static struct dentry *__d_obtain_alias(struct inode *inode, bool disconnected) {
  if (!inode) return ERR_PTR(-ESTALE);
  if (IS_ERR(inode)) return ERR_CAST<struct dentry>(inode);

  struct dentry *res = d_find_any_alias(inode);
  if (res) goto out_iput;
  {
    struct dentry *tmp = __d_alloc(inode->i_sb, nullptr);
    if (!tmp) {
      res = ERR_PTR(-ENOMEM);
      goto out_iput;
    }
    spin_lock(&inode->i_lock);
    res = __d_find_any_alias(inode);
    if (res) {
      spin_unlock(&inode->i_lock);
      dput(tmp);
      goto out_iput;
    }
    unsigned int type = d_flags_for_inode(inode);
    if (disconnected) type |= DF_DISCONNECTED;
    spin_lock(&tmp->d_lock);
    d_set_inode_and_type(tmp, inode, type);
    hlist_add_head(&tmp->d_alias, &inode->i_dentry);
    // The super block's list of anonymous dentries is their hash chain: they count as hashed.
    hlist_bl_lock(&tmp->d_sb->s_anon);
    hlist_bl_add_head_rcu(&tmp->d_hash, &tmp->d_sb->s_anon);
    hlist_bl_unlock(&tmp->d_sb->s_anon);
    spin_unlock(&tmp->d_lock);
    spin_unlock(&inode->i_lock);
    return tmp;
  }
out_iput:
  iput(inode);
  return res;
}

struct dentry *d_obtain_alias(struct inode *inode) { return __d_obtain_alias(inode, true); }
struct dentry *d_obtain_root(struct inode *inode) { return __d_obtain_alias(inode, false); }

// ---- Splicing ----

// At most 10 loop reports in any 5 seconds: a corrupt directory tree would flood the log.
static DEFINE_RATELIMIT_STATE(splice_loop_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// Moves a connected directory alias onto `dentry`; rename_lock held for writing. Another parent
// needs the rename mutex and the alias parent's directory lock, which must not be waited for
// here (their holders may wait for rename_lock): either busy is -ESTALE.
static int __d_unalias(struct dentry *dentry, struct dentry *alias) {
  if (alias->d_parent == dentry->d_parent) {
    __d_move(alias, dentry, false);
    return 0;
  }
  struct mutex *m = &dentry->d_sb->s_vfs_rename_mutex;
  if (!mutex_trylock(m)) return -ESTALE;
  struct rw_semaphore *sem = &alias->d_parent->d_inode->i_rwsem;
  if (!down_read_trylock(sem)) {
    mutex_unlock(m);
    return -ESTALE;
  }
  __d_move(alias, dentry, false);
  up_read(sem);
  mutex_unlock(m);
  return 0;
}

// The inode's i_lock is held or not depending on a null test on the path to __d_add.
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry) VX_NO_THREAD_SAFETY_ANALYSIS {
  if (IS_ERR(inode)) return ERR_CAST<struct dentry>(inode);
  VX_ASSERT(d_unhashed(dentry));
  if (!inode) {
    __d_add(dentry, nullptr);
    return nullptr;
  }
  spin_lock(&inode->i_lock);
  if (S_ISDIR(inode->i_mode)) {
    struct dentry *alias = __d_find_any_alias(inode);
    if (alias) {
      spin_unlock(&inode->i_lock);
      struct dentry *result = alias;
      write_seqlock(&rename_lock);
      if (unlikely(d_ancestor(alias, dentry))) {
        write_sequnlock(&rename_lock);
        dput(alias);
        result = ERR_PTR(-ELOOP);
        struct super_block *sb = inode->i_sb;
        if (__ratelimit(&splice_loop_rs))
          pr_warn("VFS: Lookup of '%s' in %s %s would have caused loop\n", dentry->d_name.name,
                  sb->s_type ? sb->s_type->name : "?", sb->s_id);
      } else if (!IS_ROOT(alias)) {
        int err = __d_unalias(dentry, alias);
        write_sequnlock(&rename_lock);
        if (err) {
          dput(alias);
          result = ERR_PTR(err);
        }
      } else {
        // A disconnected root found by file handle: its tree becomes connected here.
        __d_move(alias, dentry, false);
        write_sequnlock(&rename_lock);
      }
      iput(inode);
      return result;
    }
  }
  __d_add(dentry, inode);
  return nullptr;
}

struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name) {
  struct dentry *found = d_hash_and_lookup(dentry->d_parent, name);
  if (found) {
    iput(inode);
    return found;
  }
  if (d_in_lookup(dentry)) {
    found = d_alloc_parallel(dentry->d_parent, name, dentry->d_wait);
    if (IS_ERR(found) || !d_in_lookup(found)) {
      iput(inode);
      return found;
    }
  } else {
    found = d_alloc(dentry->d_parent, name);
    if (!found) {
      iput(inode);
      return ERR_PTR(-ENOMEM);
    }
  }
  struct dentry *res = d_splice_alias(inode, found);
  if (res) {
    // A failed splice leaves `found` in lookup: end it before the last reference goes.
    d_lookup_done(found);
    dput(found);
    return res;
  }
  return found;
}

// ---- Names ----

void dentry_update_name_case(struct dentry *dentry, struct qstr *name) {
  VX_ASSERT(rwsem_is_locked(&dentry->d_parent->d_inode->i_rwsem));
  VX_ASSERT(dentry->d_name.len == name->len);
  spin_lock(&dentry->d_lock);
  write_seqcount_begin(&dentry->d_seq);
  memcpy(const_cast<unsigned char *>(dentry->d_name.name), name->name, name->len);
  write_seqcount_end(&dentry->d_seq);
  spin_unlock(&dentry->d_lock);
}

// ---- Removal ----

// The inode's i_lock is released by dentry_unlink_inode, under a name the analysis does not
// connect.
void d_delete(struct dentry *dentry) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct inode *inode = dentry->d_inode;
  bool isdir = inode && S_ISDIR(inode->i_mode);
  u32 mask = FS_DELETE | (isdir ? FS_ISDIR : 0);
  for (;;) {
    spin_lock(&dentry->d_lock);
    inode = dentry->d_inode;
    if (dentry->d_lockref.count == 1 && !inode) {
      // Already negative: nothing to give back, and it stays for the next lookup.
      spin_unlock(&dentry->d_lock);
      break;
    }
    if (dentry->d_lockref.count == 1) {
      // Only the caller uses it: it becomes negative and stays hashed for the next lookup.
      if (unlikely(!spin_trylock(&inode->i_lock))) {
        spin_unlock(&dentry->d_lock);
        barrier();
        continue;
      }
      dentry->d_flags &= ~DF_CANT_MOUNT;
      dentry_unlink_inode(dentry);
      break;
    }
    // Others hold it: it keeps its inode but no lookup finds it any more.
    __d_drop(dentry);
    spin_unlock(&dentry->d_lock);
    break;
  }
  __fsnotify_parent(nullptr, dentry, mask);
}

// Locks taken per alias and released by __dentry_kill, beyond the analysis.
void d_prune_aliases(struct inode *inode) VX_NO_THREAD_SAFETY_ANALYSIS {
restart:
  spin_lock(&inode->i_lock);
  struct dentry *dentry;
  hlist_for_each_entry(dentry, &inode->i_dentry, d_alias) {
    spin_lock(&dentry->d_lock);
    if (dentry->d_lockref.count == 0) {
      struct dentry *parent = lock_parent(dentry);
      if (likely(dentry->d_lockref.count == 0)) {
        // Releases the dentry's, the parent's and the inode's locks.
        __dentry_kill(dentry);
        dput(parent);
        goto restart;
      }
      if (parent) spin_unlock(&parent->d_lock);
    }
    spin_unlock(&dentry->d_lock);
  }
  spin_unlock(&inode->i_lock);
}

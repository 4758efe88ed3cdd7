// The dentry cache: allocation and freeing of dentries, the global name hash with its bit-locked
// chains, lookups with and without locks, the merging of parallel lookups of one name, unhashing,
// and the reference counting that decides when an unused dentry is kept and when it is killed.
//
// Lock order, outermost first: rename_lock (writers), a parent's d_lock, a child's d_lock, the
// bit locks of the hash and in-lookup chains. An inode's i_lock comes before its aliases' d_lock;
// code that holds a d_lock and needs the inode's i_lock or the parent's d_lock only tries them and
// starts over when they are busy.
#include "internal.h"

#include <vorex/bug.h>
#include <vorex/cpumask.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/fs.h>
#include <vorex/fsnotify.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/kernel.h>
#include <vorex/kstrtox.h>
#include <vorex/limits.h>
#include <vorex/list_lru.h>
#include <vorex/lock_assert.h>
#include <vorex/mm.h>
#include <vorex/percpu.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/smp.h>
#include <vorex/string.h>

DEFINE_SEQLOCK(rename_lock);
struct kmem_cache *names_cachep;
static struct kmem_cache *dentry_cache;

unsigned int d_hash_shift;
unsigned int d_hash_mask;
static struct hlist_bl_head *dentry_hashtable;

// Dentries in lookup, chained by (parent, hash).
#define IN_LOOKUP_SHIFT 10
static struct hlist_bl_head in_lookup_hashtable[1 << IN_LOOKUP_SHIFT];

// "dhash_entries=": 0 sizes the table from memory.
static unsigned long dhash_entries;

DEFINE_PER_CPU(long, nr_dentry);
DEFINE_PER_CPU(long, nr_dentry_unused);

// The counters change with interrupts off, so an interrupt on this CPU never sees half an update.
static void nr_add(long *counter, long delta) {
  unsigned long flags;
  local_irq_save(flags);
  *this_cpu_ptr(counter) += delta;
  local_irq_restore(flags);
}

static long nr_sum(long *counter) {
  long sum = 0;
  unsigned int cpu;
  for_each_possible_cpu(cpu) sum += *per_cpu_ptr(counter, cpu);
  return sum < 0 ? 0 : sum;
}

long get_nr_dentry() { return nr_sum(&nr_dentry); }
long get_nr_dentry_unused() { return nr_sum(&nr_dentry_unused); }

// The chain of a hash: its top d_hash_shift bits.
static inline struct hlist_bl_head *d_hash_chain(u32 hash) { return dentry_hashtable + (hash >> (32 - d_hash_shift)); }

// The in-lookup chain of (parent, hash). The parent's address is divided by the cache-line size
// so that its low bits, equal in every dentry, do not weaken the mix.
static inline struct hlist_bl_head *in_lookup_hash(const struct dentry *parent, u32 hash) {
  u32 key = (u32)((hash + (unsigned long)parent / 64) * 0x61C88647u);
  return in_lookup_hashtable + (key >> (32 - IN_LOOKUP_SHIFT));
}


// ---- Freeing ----

static void __d_free(struct rcu_head *head) {
  struct dentry *dentry = container_of(head, struct dentry, d_rcu);
  kmem_cache_free(dentry_cache, dentry);
}

static void __d_free_external(struct rcu_head *head) {
  struct dentry *dentry = container_of(head, struct dentry, d_rcu);
  kfree(external_name(dentry));
  kmem_cache_free(dentry_cache, dentry);
}

// Frees a killed dentry: after a grace period when lock-free readers may still hold it or its
// external name, else at once. A shared external name loses only this holder's count.
void dentry_free(struct dentry *dentry) {
  WARN_ON(!hlist_unhashed(&dentry->d_alias));
  if (unlikely(dname_external(dentry))) {
    struct external_name *p = external_name(dentry);
    if (likely(atomic_dec_and_test(&p->u.count))) {
      call_rcu(&dentry->d_rcu, __d_free_external);
      return;
    }
  }
  if (dentry->d_flags & DF_RCU_FREE)
    call_rcu(&dentry->d_rcu, __d_free);
  else
    __d_free(&dentry->d_rcu);
}

// ---- Allocation ----

void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op) {
  WARN_ON_ONCE(dentry->d_op);
  WARN_ON_ONCE(dentry->d_flags & DF_OP_REPLACED);
  dentry->d_op = op;
  if (!op) return;
  if (op->d_hash) dentry->d_flags |= DF_OP_HASH;
  if (op->d_compare) dentry->d_flags |= DF_OP_COMPARE;
  if (op->d_revalidate) dentry->d_flags |= DF_OP_REVALIDATE;
  if (op->d_weak_revalidate) dentry->d_flags |= DF_OP_WEAK_REVALIDATE;
  if (op->d_delete) dentry->d_flags |= DF_OP_DELETE;
  if (op->d_prune) dentry->d_flags |= DF_OP_PRUNE;
  if (op->d_real) dentry->d_flags |= DF_OP_REAL;
}

// Test image: "dcache.alloc" may fail an allocation; args point at the step (0 the dentry, 1 its
// external name).
static bool dcache_alloc_fails(int step) {
  long answer;
  return fault_point("dcache.alloc", &step, &answer);
}

// The new dentry is seen by nobody until it is returned, so its fields are set without its lock.
struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name) {
  static const struct qstr slash = QSTR_INIT("/", 1);
  if (dcache_alloc_fails(0)) return nullptr;
  auto *dentry = static_cast<struct dentry *>(kmem_cache_alloc(dentry_cache, GFP_KERNEL));
  if (!dentry) return nullptr;

  // A reader racing a rename may see the old inline name while it is overwritten; the last byte
  // stays NUL so that it never runs past the buffer.
  dentry->d_iname[DNAME_INLINE_LEN - 1] = 0;
  if (!name) name = &slash;
  unsigned char *dname;
  if (name->len > DNAME_INLINE_LEN - 1) {
    size_t size = __builtin_offsetof(struct external_name, name[1]);
    auto *p = dcache_alloc_fails(1) ? nullptr
                                    : static_cast<struct external_name *>(kmalloc(size + name->len, GFP_KERNEL_ACCOUNT));
    if (!p) {
      kmem_cache_free(dentry_cache, dentry);
      return nullptr;
    }
    atomic_set(&p->u.count, 1);
    dname = p->name;
  } else {
    dname = dentry->d_iname;
  }
  dentry->d_name.len = name->len;
  dentry->d_name.hash = name->hash;
  memcpy(dname, name->name, name->len);
  dname[name->len] = 0;
  // Lock-free readers must never see the pointer before the bytes.
  smp_wmb();
  WRITE_ONCE(dentry->d_name.name, dname);

  spin_lock_init(&dentry->d_lock);
  // The count sits under the lock like every later change of it; nobody can contend for it yet.
  spin_lock(&dentry->d_lock);
  dentry->d_lockref.count = 1;
  spin_unlock(&dentry->d_lock);
  dentry->d_flags = 0;
  dentry->d_seq.sequence = 0;
  dentry->d_inode = nullptr;
  dentry->d_parent = dentry;
  dentry->d_sb = sb;
  dentry->d_op = nullptr;
  dentry->d_time = 0;
  dentry->d_fsdata = nullptr;
  INIT_HLIST_BL_NODE(&dentry->d_hash);
  INIT_LIST_HEAD(&dentry->d_lru);
  INIT_LIST_HEAD(&dentry->d_subdirs);
  INIT_LIST_HEAD(&dentry->d_child);
  INIT_HLIST_NODE(&dentry->d_alias);
  d_set_d_op(dentry, sb->s_d_op);

  if (dentry->d_op && dentry->d_op->d_init && dentry->d_op->d_init(dentry)) {
    if (dname_external(dentry)) kfree(external_name(dentry));
    kmem_cache_free(dentry_cache, dentry);
    return nullptr;
  }
  nr_add(&nr_dentry, 1);
  return dentry;
}

struct dentry *d_alloc(struct dentry *parent, const struct qstr *name) {
  struct dentry *dentry = __d_alloc(parent->d_sb, name);
  if (!dentry) return nullptr;
  dentry->d_flags |= DF_RCU_FREE;
  spin_lock(&parent->d_lock);
  // The child holds a reference on its parent until it is killed.
  dget_dlock(parent);
  dentry->d_parent = parent;
  list_add(&dentry->d_child, &parent->d_subdirs);
  spin_unlock(&parent->d_lock);
  return dentry;
}

struct dentry *d_alloc_name(struct dentry *parent, const char *name) {
  struct qstr q;
  q.name = reinterpret_cast<const unsigned char *>(name);
  q.hash_len = hashlen_string(parent, name);
  return d_alloc(parent, &q);
}

struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name) { return __d_alloc(sb, name); }

struct dentry *d_alloc_cursor(struct dentry *parent) {
  struct dentry *dentry = __d_alloc(parent->d_sb, nullptr);
  if (dentry) {
    dentry->d_flags |= DF_CURSOR | DF_RCU_FREE;
    dentry->d_parent = dget(parent);
  }
  return dentry;
}

struct dentry *d_make_root(struct inode *root_inode) {
  if (!root_inode) return nullptr;
  struct dentry *res = __d_alloc(root_inode->i_sb, nullptr);
  if (!res) {
    iput(root_inode);
    return nullptr;
  }
  d_instantiate(res, root_inode);
  return res;
}

void d_set_fallthru(struct dentry *dentry) {
  spin_lock(&dentry->d_lock);
  dentry->d_flags |= DF_FALLTHRU;
  spin_unlock(&dentry->d_lock);
}

// The facts about i_op are cached in i_opflags on first use. The flag word is written without a
// lock: every writer sets the same bits from the same table.
unsigned int d_flags_for_inode(struct inode *inode) {
  if (!inode) return DF_MISS_TYPE;
  unsigned int add = DF_REGULAR_TYPE;
  if (S_ISDIR(inode->i_mode)) {
    add = DF_DIRECTORY_TYPE;
    if (unlikely(!(inode->i_opflags & IOP_LOOKUP))) {
      if (unlikely(!inode->i_op->lookup))
        add = DF_AUTODIR_TYPE;
      else
        inode->i_opflags |= IOP_LOOKUP;
    }
  } else {
    if (unlikely(!(inode->i_opflags & IOP_NOFOLLOW))) {
      if (unlikely(inode->i_op->get_link)) {
        add = DF_SYMLINK_TYPE;
        goto type_determined;
      }
      inode->i_opflags |= IOP_NOFOLLOW;
    }
    if (unlikely(!S_ISREG(inode->i_mode))) add = DF_SPECIAL_TYPE;
  }
type_determined:
  if (unlikely(inode->i_flags & S_AUTOMOUNT)) add |= DF_NEED_AUTOMOUNT;
  return add;
}

// ---- Names ----

// Compares a dentry's name bytes with `ct` (len bytes). The pointer is read once: a concurrent
// rename may swap it, and the caller's d_seq check catches a torn result.
static inline int dentry_cmp(const struct dentry *dentry, const unsigned char *ct, unsigned int len) {
  const unsigned char *cs = READ_ONCE(dentry->d_name.name);
  smp_rmb();
  for (unsigned int i = 0; i < len; i++)
    if (cs[i] != ct[i]) return 1;
  return 0;
}

// Same name under `parent`'s rules; the caller holds the dentry's d_lock or the chain lock that
// keeps it from being renamed.
static inline bool d_same_name(const struct dentry *dentry, const struct dentry *parent, const struct qstr *name) {
  if (likely(!(parent->d_flags & DF_OP_COMPARE))) {
    if (dentry->d_name.len != name->len) return false;
    return dentry_cmp(dentry, name->name, name->len) == 0;
  }
  return parent->d_op->d_compare(dentry, dentry->d_name.len, reinterpret_cast<const char *>(dentry->d_name.name),
                                 name) == 0;
}

// ---- Lookup ----

struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned int *seqp) {
  u64 hashlen = name->hash_len;
  const unsigned char *str = name->name;
  struct hlist_bl_head *b = d_hash_chain(hashlen_hash(hashlen));

  for (struct hlist_bl_node *node = hlist_bl_first(b); node; node = READ_ONCE(node->next)) {
    struct dentry *dentry = container_of(node, struct dentry, d_hash);
    unsigned int seq;
  seqretry:
    // A sample taken during a change is made even, so that the caller's check fails.
    seq = raw_read_seqcount(&dentry->d_seq) & ~1u;
    if (READ_ONCE(dentry->d_parent) != parent) continue;
    if (d_unhashed(dentry)) continue;

    if (unlikely(parent->d_flags & DF_OP_COMPARE)) {
      if (READ_ONCE(dentry->d_name.hash) != hashlen_hash(hashlen)) continue;
      unsigned int tlen = READ_ONCE(dentry->d_name.len);
      const unsigned char *tname = READ_ONCE(dentry->d_name.name);
      // d_compare must see a name and length that belong together.
      if (read_seqcount_retry(&dentry->d_seq, seq)) goto seqretry;
      if (parent->d_op->d_compare(dentry, tlen, reinterpret_cast<const char *>(tname), name) != 0) continue;
    } else {
      if (READ_ONCE(dentry->d_name.hash_len) != hashlen) continue;
      if (dentry_cmp(dentry, str, hashlen_len(hashlen)) != 0) continue;
    }
    *seqp = seq;
    return dentry;
  }
  return nullptr;
}

struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name) {
  u32 hash = name->hash;
  struct hlist_bl_head *b = d_hash_chain(hash);
  struct dentry *found = nullptr;

  rcu_read_lock();
  for (struct hlist_bl_node *node = hlist_bl_first(b); node; node = READ_ONCE(node->next)) {
    struct dentry *dentry = container_of(node, struct dentry, d_hash);
    if (READ_ONCE(dentry->d_name.hash) != hash) continue;
    spin_lock(&dentry->d_lock);
    if (dentry->d_parent == parent && !d_unhashed(dentry) && d_same_name(dentry, parent, name)) {
      dentry->d_lockref.count++;
      found = dentry;
    }
    spin_unlock(&dentry->d_lock);
    if (found) break;
  }
  rcu_read_unlock();
  return found;
}

// A rename moves a dentry between chains: a miss that overlapped one is retried.
struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name) {
  struct dentry *dentry;
  u32 seq;
  do {
    seq = read_seqbegin(&rename_lock);
    dentry = __d_lookup(parent, name);
    if (dentry) break;
  } while (read_seqretry(&rename_lock, seq));
  return dentry;
}

struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name) {
  name->hash = full_name_hash(dir, reinterpret_cast<const char *>(name->name), name->len);
  if (dir->d_flags & DF_OP_HASH) {
    int err = dir->d_op->d_hash(dir, name);
    if (unlikely(err < 0)) return ERR_PTR(err);
  }
  return d_lookup(dir, name);
}

// ---- Parallel lookups ----

// Sleeps while another task looks the dentry up. The wait entry removes itself when woken, so it
// is never left on the looker's queue, which may live on that task's stack.
static void d_wait_lookup(struct dentry *dentry) VX_REQUIRES(dentry->d_lock) {
  DEFINE_WAIT(wait);
  while (d_in_lookup(dentry)) {
    prepare_to_wait(dentry->d_wait, &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock(&dentry->d_lock);
    schedule();
    spin_lock(&dentry->d_lock);
  }
  __set_current_state(TASK_RUNNING);
}

struct dentry *d_alloc_parallel(struct dentry *parent, const struct qstr *name, wait_queue_head_t *wq) {
  u32 hash = name->hash;
  struct hlist_bl_head *b = in_lookup_hash(parent, hash);
  struct dentry *newd = d_alloc(parent, name);
  if (unlikely(!newd)) return ERR_PTR(-ENOMEM);
  u32 *dir_seq = &parent->d_inode->i_dir_seq;

  for (;;) {
    rcu_read_lock();
    u32 seq = READ_ONCE(*dir_seq) & ~1u;
    smp_rmb();
    u32 r_seq = read_seqbegin(&rename_lock);
    unsigned int d_seq;
    struct dentry *dentry = __d_lookup_rcu(parent, name, &d_seq);
    if (dentry) {
      if (!lockref_get_not_dead(&dentry->d_lockref)) {
        rcu_read_unlock();
        continue;
      }
      if (read_seqcount_retry(&dentry->d_seq, d_seq)) {
        rcu_read_unlock();
        dput(dentry);
        continue;
      }
      rcu_read_unlock();
      dput(newd);
      return dentry;
    }
    if (unlikely(read_seqretry(&rename_lock, r_seq))) {
      rcu_read_unlock();
      continue;
    }

    // Not hashed. An in-lookup dentry that was completed between the lock-free search and the
    // chain lock moved i_dir_seq: start over rather than miss it in both places.
    hlist_bl_lock(b);
    if (unlikely(READ_ONCE(*dir_seq) != seq)) {
      hlist_bl_unlock(b);
      rcu_read_unlock();
      continue;
    }
    struct dentry *match = nullptr;
    for (struct hlist_bl_node *node = hlist_bl_first(b); node; node = node->next) {
      struct dentry *d = container_of(node, struct dentry, d_in_lookup_hash);
      if (d->d_name.hash == hash && d->d_parent == parent && d_same_name(d, parent, name)) {
        match = d;
        break;
      }
    }
    if (!match) {
      rcu_read_unlock();
      // Ours is the lookup: the caller ends it by completing or dropping the dentry.
      newd->d_flags |= DF_PAR_LOOKUP;
      newd->d_wait = wq;
      hlist_bl_add_head_rcu(&newd->d_in_lookup_hash, b);
      hlist_bl_unlock(b);
      return newd;
    }

    // Someone else is looking the name up: wait for their result.
    hlist_bl_unlock(b);
    if (!lockref_get_not_dead(&match->d_lockref)) {
      rcu_read_unlock();
      continue;
    }
    rcu_read_unlock();
    spin_lock(&match->d_lock);
    d_wait_lookup(match);
    // The lookup failed, or the dentry was renamed while we slept: start over.
    if (match->d_name.hash != hash || match->d_parent != parent || d_unhashed(match) ||
        !d_same_name(match, parent, name)) {
      spin_unlock(&match->d_lock);
      dput(match);
      continue;
    }
    spin_unlock(&match->d_lock);
    dput(newd);
    return match;
  }
}

void __d_lookup_done(struct dentry *dentry) {
  struct hlist_bl_head *b = in_lookup_hash(dentry->d_parent, dentry->d_name.hash);
  hlist_bl_lock(b);
  dentry->d_flags &= ~DF_PAR_LOOKUP;
  __hlist_bl_del(&dentry->d_in_lookup_hash);
  wake_up_all(dentry->d_wait);
  dentry->d_wait = nullptr;
  hlist_bl_unlock(b);
  INIT_HLIST_NODE(&dentry->d_alias);
  INIT_LIST_HEAD(&dentry->d_lru);
}

// ---- Hashing ----

void __d_drop(struct dentry *dentry) {
  if (d_unhashed(dentry)) return;
  // Roots sit on their super block's list of anonymous dentries, which serves as their chain.
  struct hlist_bl_head *b = IS_ROOT(dentry) ? &dentry->d_sb->s_anon : d_hash_chain(dentry->d_name.hash);
  hlist_bl_lock(b);
  __hlist_bl_del(&dentry->d_hash);
  dentry->d_hash.pprev = nullptr;
  hlist_bl_unlock(b);
  // Lock-free walkers that sampled d_seq before the unhash now fail their check.
  smp_wmb();
  WRITE_ONCE(dentry->d_seq.sequence, dentry->d_seq.sequence + 2);
}

void d_drop(struct dentry *dentry) {
  spin_lock(&dentry->d_lock);
  __d_drop(dentry);
  spin_unlock(&dentry->d_lock);
}

void __d_rehash(struct dentry *dentry) {
  VX_ASSERT(d_unhashed(dentry));
  struct hlist_bl_head *b = d_hash_chain(dentry->d_name.hash);
  hlist_bl_lock(b);
  hlist_bl_add_head_rcu(&dentry->d_hash, b);
  hlist_bl_unlock(b);
}

void d_rehash(struct dentry *dentry) {
  spin_lock(&dentry->d_lock);
  __d_rehash(dentry);
  spin_unlock(&dentry->d_lock);
}

// ---- References ----

struct dentry *dget_parent(struct dentry *dentry) {
  // Fast path: a parent that is in use and still ours.
  rcu_read_lock();
  struct dentry *ret = READ_ONCE(dentry->d_parent);
  int got = lockref_get_not_zero(&ret->d_lockref);
  rcu_read_unlock();
  if (likely(got)) {
    if (likely(ret == READ_ONCE(dentry->d_parent))) return ret;
    dput(ret);
  }

  for (;;) {
    rcu_read_lock();
    ret = READ_ONCE(dentry->d_parent);
    spin_lock(&ret->d_lock);
    if (likely(ret == dentry->d_parent)) break;
    // Renamed meanwhile: lock the new parent.
    spin_unlock(&ret->d_lock);
    rcu_read_unlock();
  }
  rcu_read_unlock();
  // A child keeps its parent referenced, so the count cannot be 0 here.
  VX_ASSERT(ret->d_lockref.count > 0);
  ret->d_lockref.count++;
  spin_unlock(&ret->d_lock);
  return ret;
}

void d_lru_add(struct dentry *dentry) {
  WARN_ON_ONCE(dentry->d_flags & (DF_LRU_LIST | DF_SHRINK_LIST));
  dentry->d_flags |= DF_LRU_LIST;
  nr_add(&nr_dentry_unused, 1);
  WARN_ON_ONCE(!list_lru_add(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

void d_lru_del(struct dentry *dentry) {
  WARN_ON_ONCE((dentry->d_flags & (DF_LRU_LIST | DF_SHRINK_LIST)) != DF_LRU_LIST);
  dentry->d_flags &= ~DF_LRU_LIST;
  nr_add(&nr_dentry_unused, -1);
  WARN_ON_ONCE(!list_lru_del(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

void dentry_unlink_inode(struct dentry *dentry) VX_RELEASE(dentry->d_lock) {
  struct inode *inode = dentry->d_inode;
  // Taken by dentry_kill with the dentry's own, under a name the analysis does not connect.
  VX_ASSERT_HELD(&inode->i_lock);
  bool hashed = !d_unhashed(dentry);
  if (hashed) write_seqcount_begin(&dentry->d_seq);
  dentry->d_flags &= ~(DF_TYPE | DF_FALLTHRU);
  WRITE_ONCE(dentry->d_inode, nullptr);
  hlist_del_init(&dentry->d_alias);
  if (hashed) write_seqcount_end(&dentry->d_seq);
  spin_unlock(&dentry->d_lock);
  spin_unlock(&inode->i_lock);
  if (!inode->i_nlink) fsnotify_inoderemove(inode);
  if (dentry->d_op && dentry->d_op->d_iput)
    dentry->d_op->d_iput(dentry, inode);
  else
    iput(inode);
}

// Takes a killed dentry off its parent's children. Its next pointer stays, so a walk paused on it
// can resume; it is moved past cursors, which may move while the walk does not hold the parent.
static void dentry_unlist(struct dentry *dentry, struct dentry *parent) {
  dentry->d_flags |= DF_KILLED;
  if (unlikely(list_empty(&dentry->d_child))) return;
  __list_del_entry(&dentry->d_child);
  struct list_head *next = dentry->d_child.next;
  while (next != &parent->d_subdirs) {
    struct dentry *d = list_entry(next, struct dentry, d_child);
    if (likely(!(d->d_flags & DF_CURSOR))) break;
    next = next->next;
  }
  dentry->d_child.next = next;
}

void __dentry_kill(struct dentry *dentry) VX_RELEASE(dentry->d_lock) {
  struct dentry *parent = IS_ROOT(dentry) ? nullptr : dentry->d_parent;
  lockref_mark_dead(&dentry->d_lockref);

  if (dentry->d_flags & DF_OP_PRUNE) dentry->d_op->d_prune(dentry);
  // A dentry on a shrink list stays there: the list's owner takes it off.
  if ((dentry->d_flags & (DF_LRU_LIST | DF_SHRINK_LIST)) == DF_LRU_LIST) d_lru_del(dentry);
  __d_drop(dentry);
  dentry_unlist(dentry, parent);
  if (parent) {
    VX_ASSERT_HELD(&parent->d_lock);  // taken by dentry_kill with the child's
    spin_unlock(&parent->d_lock);
  }
  if (dentry->d_inode)
    dentry_unlink_inode(dentry);
  else
    spin_unlock(&dentry->d_lock);
  nr_add(&nr_dentry, -1);
  if (dentry->d_op && dentry->d_op->d_release) dentry->d_op->d_release(dentry);

  bool can_free = true;
  spin_lock(&dentry->d_lock);
  if (dentry->d_flags & DF_SHRINK_LIST) {
    dentry->d_flags |= DF_MAY_FREE;
    can_free = false;
  }
  spin_unlock(&dentry->d_lock);
  if (likely(can_free)) dentry_free(dentry);
}

// d_lock held, count 1. Kills the dentry when the inode's and the parent's locks can be had and
// returns the parent (null for a root), whose reference the caller now drops. When either is
// busy, releases everything and returns the dentry itself, still counted, to be tried again.
//
// The inode's and the parent's locks are taken only when they exist, a lock held or not
// depending on a null test, which the analysis cannot follow.
static struct dentry *dentry_kill(struct dentry *dentry) VX_RELEASE(dentry->d_lock) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct inode *inode = dentry->d_inode;
  struct dentry *parent = nullptr;
  if (inode && unlikely(!spin_trylock(&inode->i_lock))) goto failed;
  if (!IS_ROOT(dentry)) {
    parent = dentry->d_parent;
    if (unlikely(!spin_trylock(&parent->d_lock))) {
      if (inode) spin_unlock(&inode->i_lock);
      goto failed;
    }
  }
  __dentry_kill(dentry);
  return parent;
failed:
  spin_unlock(&dentry->d_lock);
  return dentry;
}

void dput(struct dentry *dentry) {
  while (dentry) {
    // lockref_put_or_lock: a count of 2 or more is only decremented.
    if (lockref_put_or_lock(&dentry->d_lockref)) return;

    // The last reference, with d_lock held.
    WARN_ON(d_in_lookup(dentry));
    bool kill = d_unhashed(dentry) || (dentry->d_flags & DF_DISCONNECTED) ||
                ((dentry->d_flags & DF_OP_DELETE) && dentry->d_op->d_delete(dentry));
    if (!kill) {
      // Kept for the next lookup: on the LRU, marked used.
      dentry->d_flags |= DF_REFERENCED;
      if (!(dentry->d_flags & DF_LRU_LIST)) d_lru_add(dentry);
      dentry->d_lockref.count--;
      spin_unlock(&dentry->d_lock);
      return;
    }
    // Either the same dentry again (a lock was busy) or its parent, losing the child's reference.
    dentry = dentry_kill(dentry);
    _cond_resched();
  }
}

// ---- Start-up ----

static int __init set_dhash_entries(char *str) {
  if (!str || !*str) return 0;
  dhash_entries = simple_strtoul(str, &str, 0);
  return 1;
}
__setup("dhash_entries=", set_dhash_entries);

void __init dcache_init_early() {
  dentry_hashtable = static_cast<struct hlist_bl_head *>(alloc_large_system_hash(
      "Dentry cache", sizeof(struct hlist_bl_head), dhash_entries, 13, HASH_EARLY, &d_hash_shift, &d_hash_mask, 0, 0));
  for (unsigned int i = 0; i <= d_hash_mask; i++) INIT_HLIST_BL_HEAD(&dentry_hashtable[i]);
}

void __init dcache_init() {
  dentry_cache = kmem_cache_create("dentry", sizeof(struct dentry), 8,
                                   SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_SPREAD_MEMORY | SLAB_CHARGE_MEMCG, nullptr);
}

void __init vfs_caches_init_early() {
  dcache_init_early();
  inode_init_early();
}

void __init vfs_caches_init() {
  names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  dcache_init();
  inode_init();
  files_init();
  files_maxfiles_init();
  mnt_init();
  bdev_cache_init();
  chrdev_init();
}

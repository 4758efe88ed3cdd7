// The inode cache: allocation and set-up of inodes, the global hash of (super block, number)
// with the lookup-or-create calls file systems read inodes through, the new-inode handshake,
// reference counting and the last-reference decision, eviction, the per-super-block LRU of
// unused inodes and its reclaim walk, and unmount's eviction of everything unused.
//
// Lock order: inode_hash_lock, then the super block's inode-list lock, then an inode's i_lock;
// the LRU's node lock is taken before i_lock, and the LRU walk takes i_lock by try-lock only.
#include "internal.h"
#include "inode_hash.h"

#include <vorex/bug.h>
#include <vorex/cdev.h>
#include <vorex/errno.h>
#include <vorex/fsnotify.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/kstrtox.h>
#include <vorex/posix_acl.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/preempt.h>
#include <vorex/sched.h>
#include <vorex/shrinker.h>
#include <vorex/slab.h>
#include <vorex/smp.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/sysctl.h>
#include <vorex/vmstat.h>
#include <vorex/wait.h>

struct hlist_head *inode_hashtable;
unsigned int i_hash_shift;
unsigned int i_hash_mask;
DEFINE_SPINLOCK(inode_hash_lock);
struct kmem_cache *inode_cachep;
unsigned long ihash_entries;

DEFINE_PER_CPU(long, nr_inodes);
DEFINE_PER_CPU(long, nr_unused);
unsigned long inodes_stat[7];

atomic_t shared_last_ino;
DEFINE_PER_CPU(unsigned int, last_ino);
unsigned long iunique_counter;
static DEFINE_SPINLOCK(iunique_lock);

constinit const struct inode_operations empty_iops = {};
constinit const struct address_space_operations empty_aops = {};

// Opening an inode whose file system never chose its file operations fails.
static int no_open(struct inode *, struct file *) { return -ENXIO; }
constinit const struct file_operations no_open_fops = {.open = no_open};

// ---- Counters -----------------------------------------------------------------------------------

static void count_add(long *var, long delta) {
  preempt_disable();
  *this_cpu_ptr(var) += delta;
  preempt_enable();
}

// The sum over all possible CPUs; a negative sum (increments and decrements on different CPUs
// read in between) reads as 0.
static long count_sum(long *var) {
  long sum = 0;
  int cpu;
  for_each_possible_cpu(cpu) sum += *per_cpu_ptr(var, cpu);
  return sum < 0 ? 0 : sum;
}

long get_nr_dirty_inodes() {
  long dirty = count_sum(&nr_inodes) - count_sum(&nr_unused);
  return dirty > 0 ? dirty : 0;
}

int proc_nr_inodes(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  inodes_stat[0] = (unsigned long)count_sum(&nr_inodes);
  inodes_stat[1] = (unsigned long)count_sum(&nr_unused);
  return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}


// ---- Allocation and set-up ------------------------------------------------------------------------

int inode_init_always(struct super_block *sb, struct inode *inode) {
  struct address_space *const mapping = &inode->i_data;

  inode->i_sb = sb;
  inode->i_blkbits = sb->s_blocksize_bits;
  inode->i_flags = 0;
  atomic_set(&inode->i_count, 1);
  inode->i_op = &empty_iops;
  inode->i_fop = &no_open_fops;
  inode->i_nlink = 1;
  inode->i_opflags = 0;
  inode->i_uid = kuid_t{0};
  inode->i_gid = kgid_t{0};
  atomic_set(&inode->i_writecount, 0);
  inode->i_size = 0;
  inode->i_generation = 0;
  inode->i_pipe = nullptr;  // the whole kind-specific word
  inode->i_rdev = 0;
  inode->dirtied_when = 0;

  spin_lock_init(&inode->i_lock);
  // The block count sits under the lock like every later change of it; nobody contends yet.
  spin_lock(&inode->i_lock);
  inode->i_blocks = 0;
  inode->i_bytes = 0;
  spin_unlock(&inode->i_lock);
  init_rwsem(&inode->i_rwsem);
  atomic_set(&inode->i_dio_count, 0);

  mapping->a_ops = &empty_aops;
  mapping->host = inode;
  mapping->flags = MAPPING_DEFAULT_GFP;
  atomic_set(&mapping->i_mmap_writable, 0);
  mapping->private_data = nullptr;
  mapping->writeback_index = 0;
  inode->i_private = nullptr;
  inode->i_mapping = mapping;
  // Shares its storage with i_rcu, which the previous use of a recycled object may have written.
  INIT_HLIST_HEAD(&inode->i_dentry);
  inode->i_acl = inode->i_default_acl = ACL_NOT_CACHED;
  inode->i_fsnotify_mask = 0;
  inode->i_flctx = nullptr;
  count_add(&nr_inodes, 1);
  return 0;
}

void address_space_init_once(struct address_space *mapping) {
  memset(mapping, 0, sizeof(*mapping));
  INIT_RADIX_TREE(&mapping->page_tree, MAPPING_TREE_GFP);
  spin_lock_init(&mapping->tree_lock);
  init_rwsem(&mapping->i_mmap_rwsem);
  INIT_LIST_HEAD(&mapping->private_list);
  spin_lock_init(&mapping->private_lock);
  mapping->i_mmap = RB_ROOT;
}

void inode_init_once(void *obj) {
  struct inode *inode = static_cast<struct inode *>(obj);
  memset(inode, 0, sizeof(*inode));
  INIT_HLIST_NODE(&inode->i_hash);
  INIT_LIST_HEAD(&inode->i_devices);
  INIT_LIST_HEAD(&inode->i_io_list);
  INIT_LIST_HEAD(&inode->i_wb_list);
  INIT_LIST_HEAD(&inode->i_lru);
  INIT_LIST_HEAD(&inode->i_sb_list);
  address_space_init_once(&inode->i_data);
}

struct inode *alloc_inode(struct super_block *sb) {
  struct inode *inode;
  if (sb->s_op->alloc_inode)
    inode = sb->s_op->alloc_inode(sb);
  else
    inode = static_cast<struct inode *>(kmem_cache_alloc(inode_cachep, GFP_KERNEL));
  if (!inode) return nullptr;
  inode_init_always(sb, inode);
  return inode;
}

void free_inode_nonrcu(struct inode *inode) { kmem_cache_free(inode_cachep, inode); }

static void i_callback(struct rcu_head *head) {
  free_inode_nonrcu(container_of(head, struct inode, i_rcu));
}

void __destroy_inode(struct inode *inode) {
  BUG_ON(inode_has_buffers(inode));
  __fsnotify_inode_delete(inode);
  locks_free_lock_context(inode);
  if (!inode->i_nlink) {
    WARN_ON(atomic_long_read(&inode->i_sb->s_remove_count) == 0);
    atomic_long_add(-1, &inode->i_sb->s_remove_count);
  }
  if (inode->i_acl && !is_uncached_acl(inode->i_acl)) posix_acl_release(inode->i_acl);
  if (inode->i_default_acl && !is_uncached_acl(inode->i_default_acl)) posix_acl_release(inode->i_default_acl);
  count_add(&nr_inodes, -1);
}

static void destroy_inode(struct inode *inode) {
  BUG_ON(!list_empty(&inode->i_lru));
  __destroy_inode(inode);
  if (inode->i_sb->s_op->destroy_inode)
    inode->i_sb->s_op->destroy_inode(inode);
  else
    call_rcu(&inode->i_rcu, i_callback);
}

void inode_sb_list_add(struct inode *inode) {
  struct super_block *sb = inode->i_sb;
  spin_lock(&sb->s_inode_list_lock);
  list_add(&inode->i_sb_list, &sb->s_inodes);
  spin_unlock(&sb->s_inode_list_lock);
}

static void inode_sb_list_del(struct inode *inode) {
  struct super_block *sb = inode->i_sb;
  if (list_empty(&inode->i_sb_list)) return;
  spin_lock(&sb->s_inode_list_lock);
  list_del_init(&inode->i_sb_list);
  spin_unlock(&sb->s_inode_list_lock);
}

struct inode *new_inode_pseudo(struct super_block *sb) {
  struct inode *inode = alloc_inode(sb);
  if (inode) {
    spin_lock(&inode->i_lock);
    inode->i_state = 0;
    spin_unlock(&inode->i_lock);
    INIT_LIST_HEAD(&inode->i_sb_list);
  }
  return inode;
}

struct inode *new_inode(struct super_block *sb) {
  struct inode *inode = new_inode_pseudo(sb);
  if (inode) inode_sb_list_add(inode);
  return inode;
}

// ---- References ---------------------------------------------------------------------------------

void __iget(struct inode *inode) { atomic_inc(&inode->i_count); }

void ihold(struct inode *inode) { WARN_ON(atomic_inc_return(&inode->i_count) < 2); }

struct inode *igrab(struct inode *inode) {
  spin_lock(&inode->i_lock);
  if (inode->i_state & (IST_FREEING | IST_WILL_FREE)) {
    // Being freed: no new reference. Callers treat it as gone.
    spin_unlock(&inode->i_lock);
    return nullptr;
  }
  __iget(inode);
  spin_unlock(&inode->i_lock);
  return inode;
}

// ---- The LRU ------------------------------------------------------------------------------------

static void inode_lru_list_add(struct inode *inode) {
  if (list_lru_add(&inode->i_sb->s_inode_lru, &inode->i_lru)) count_add(&nr_unused, 1);
}

static void inode_lru_list_del(struct inode *inode) {
  if (list_lru_del(&inode->i_sb->s_inode_lru, &inode->i_lru)) count_add(&nr_unused, -1);
}

// Caller holds i_lock. Only unused, clean inodes of a live super block go on the LRU; a dirty
// one is added when writeback cleans it.
void inode_add_lru(struct inode *inode) {
  if (!(inode->i_state & (IST_DIRTY_ALL | IST_SYNC | IST_FREEING | IST_WILL_FREE)) &&
      !atomic_read(&inode->i_count) && (inode->i_sb->s_flags & MS_ACTIVE))
    inode_lru_list_add(inode);
}

// ---- The hash -----------------------------------------------------------------------------------

static struct hlist_head *inode_chain(struct super_block *sb, unsigned long hashval) {
  return inode_hashtable + inode_hash_mix((u32)(unsigned long)sb, (u32)hashval, i_hash_shift, i_hash_mask);
}

void __insert_inode_hash(struct inode *inode, unsigned long hashval) {
  struct hlist_head *b = inode_chain(inode->i_sb, hashval);
  spin_lock(&inode_hash_lock);
  spin_lock(&inode->i_lock);
  hlist_add_head(&inode->i_hash, b);
  spin_unlock(&inode->i_lock);
  spin_unlock(&inode_hash_lock);
}

void __remove_inode_hash(struct inode *inode) {
  spin_lock(&inode_hash_lock);
  spin_lock(&inode->i_lock);
  hlist_del_init(&inode->i_hash);
  spin_unlock(&inode->i_lock);
  spin_unlock(&inode_hash_lock);
}

void wait_on_inode(struct inode *inode) {
  if (READ_ONCE(inode->i_state) & IST_NEW)
    out_of_line_wait_on_bit(&inode->i_state, __IST_NEW, bit_wait, TASK_UNINTERRUPTIBLE);
}

// Called with inode_hash_lock and the inode's i_lock held, on an inode being freed: sleeps until
// eviction has unhashed it and woken bit IST_NEW's queue. Returns with only inode_hash_lock held
// (taken again); the chain may have changed meanwhile, so callers restart their walk.
static void __wait_on_freeing_inode(struct inode *inode) VX_REQUIRES(inode_hash_lock) VX_RELEASE(inode->i_lock) {
  struct wait_queue_head *wq = bit_waitqueue(&inode->i_state, __IST_NEW);
  struct wait_bit_queue wait = {__WAIT_BIT_KEY_INITIALIZER(&inode->i_state, __IST_NEW), {}};
  wait.wait.priv = current;
  wait.wait.func = wake_bit_function;
  INIT_LIST_HEAD(&wait.wait.task_list);
  // Queued before the locks go, so eviction's wake-up (under i_lock) cannot be missed.
  prepare_to_wait(wq, &wait.wait, TASK_UNINTERRUPTIBLE);
  spin_unlock(&inode->i_lock);
  spin_unlock(&inode_hash_lock);
  schedule();
  finish_wait(wq, &wait.wait);
  spin_lock(&inode_hash_lock);
}

// The live inode of (sb, test) in chain `head` with a new reference; waits out freeing ones.
static struct inode *find_inode(struct super_block *sb, struct hlist_head *head,
                                int (*test)(struct inode *, void *), void *data) VX_REQUIRES(inode_hash_lock) {
  struct inode *inode;
repeat:
  hlist_for_each_entry(inode, head, i_hash) {
    if (inode->i_sb != sb) continue;
    if (!test(inode, data)) continue;
    spin_lock(&inode->i_lock);
    if (inode->i_state & (IST_FREEING | IST_WILL_FREE)) {
      __wait_on_freeing_inode(inode);
      goto repeat;
    }
    __iget(inode);
    spin_unlock(&inode->i_lock);
    return inode;
  }
  return nullptr;
}

// find_inode for a plain inode number.
static struct inode *find_inode_fast(struct super_block *sb, struct hlist_head *head, unsigned long ino)
    VX_REQUIRES(inode_hash_lock) {
  struct inode *inode;
repeat:
  hlist_for_each_entry(inode, head, i_hash) {
    if (inode->i_ino != ino || inode->i_sb != sb) continue;
    spin_lock(&inode->i_lock);
    if (inode->i_state & (IST_FREEING | IST_WILL_FREE)) {
      __wait_on_freeing_inode(inode);
      goto repeat;
    }
    __iget(inode);
    spin_unlock(&inode->i_lock);
    return inode;
  }
  return nullptr;
}

// Hashes a freshly allocated inode as new (lookups wait for unlock_new_inode) and puts it on its
// super block's list.
static void hash_new_inode(struct inode *inode, struct hlist_head *head) VX_REQUIRES(inode_hash_lock) {
  spin_lock(&inode->i_lock);
  inode->i_state = IST_NEW;
  hlist_add_head(&inode->i_hash, head);
  spin_unlock(&inode->i_lock);
  inode_sb_list_add(inode);
}

struct inode *iget_locked(struct super_block *sb, unsigned long ino) {
  struct hlist_head *head = inode_chain(sb, ino);

  spin_lock(&inode_hash_lock);
  struct inode *inode = find_inode_fast(sb, head, ino);
  spin_unlock(&inode_hash_lock);
  if (inode) {
    wait_on_inode(inode);
    return inode;
  }

  inode = alloc_inode(sb);
  if (!inode) return nullptr;
  spin_lock(&inode_hash_lock);
  // The allocation may have slept: another task may have hashed the same number meanwhile.
  struct inode *old = find_inode_fast(sb, head, ino);
  if (!old) {
    inode->i_ino = ino;
    hash_new_inode(inode, head);
    spin_unlock(&inode_hash_lock);
    // The caller fills the inode and calls unlock_new_inode (or iget_failed).
    return inode;
  }
  spin_unlock(&inode_hash_lock);
  destroy_inode(inode);
  wait_on_inode(old);
  return old;
}

struct inode *iget5_locked(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
                           int (*set)(struct inode *, void *), void *data) {
  struct hlist_head *head = inode_chain(sb, hashval);

  spin_lock(&inode_hash_lock);
  struct inode *inode = find_inode(sb, head, test, data);
  spin_unlock(&inode_hash_lock);
  if (inode) {
    wait_on_inode(inode);
    return inode;
  }

  inode = alloc_inode(sb);
  if (!inode) return nullptr;
  spin_lock(&inode_hash_lock);
  struct inode *old = find_inode(sb, head, test, data);
  if (!old) {
    if (set(inode, data)) {
      spin_unlock(&inode_hash_lock);
      destroy_inode(inode);
      return nullptr;
    }
    hash_new_inode(inode, head);
    spin_unlock(&inode_hash_lock);
    return inode;
  }
  spin_unlock(&inode_hash_lock);
  destroy_inode(inode);
  wait_on_inode(old);
  return old;
}

struct inode *ilookup(struct super_block *sb, unsigned long ino) {
  struct hlist_head *head = inode_chain(sb, ino);
  spin_lock(&inode_hash_lock);
  struct inode *inode = find_inode_fast(sb, head, ino);
  spin_unlock(&inode_hash_lock);
  if (inode) wait_on_inode(inode);
  return inode;
}

struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
                              void *data) {
  struct hlist_head *head = inode_chain(sb, hashval);
  spin_lock(&inode_hash_lock);
  struct inode *inode = find_inode(sb, head, test, data);
  spin_unlock(&inode_hash_lock);
  return inode;
}

struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
                       void *data) {
  struct inode *inode = ilookup5_nowait(sb, hashval, test, data);
  if (inode) wait_on_inode(inode);
  return inode;
}

struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
                                int (*match)(struct inode *, unsigned long, void *), void *data) {
  struct hlist_head *head = inode_chain(sb, hashval);
  struct inode *inode, *ret = nullptr;
  spin_lock(&inode_hash_lock);
  hlist_for_each_entry(inode, head, i_hash) {
    if (inode->i_sb != sb) continue;
    int mval = match(inode, hashval, data);
    if (mval == 0) continue;
    if (mval == 1) ret = inode;
    break;
  }
  spin_unlock(&inode_hash_lock);
  return ret;
}

// The hashed inode of (sb, same) that is not on its way out, with a new reference.
template <typename Same>
static struct inode *find_live(struct super_block *sb, struct hlist_head *head, Same same)
    VX_REQUIRES(inode_hash_lock) {
  struct inode *p;
  hlist_for_each_entry(p, head, i_hash) {
    if (p->i_sb != sb || !same(p)) continue;
    spin_lock(&p->i_lock);
    bool dying = p->i_state & (IST_FREEING | IST_WILL_FREE);
    if (!dying) __iget(p);
    spin_unlock(&p->i_lock);
    if (!dying) return p;
  }
  return nullptr;
}

// Both insert calls: `same` tells whether a hashed inode has the new one's identity.
template <typename Same>
static int insert_locked(struct inode *inode, struct hlist_head *head, Same same) {
  for (;;) {
    spin_lock(&inode_hash_lock);
    struct inode *old = find_live(inode->i_sb, head, same);
    if (!old) {
      spin_lock(&inode->i_lock);
      inode->i_state |= IST_NEW;
      hlist_add_head(&inode->i_hash, head);
      spin_unlock(&inode->i_lock);
      spin_unlock(&inode_hash_lock);
      return 0;
    }
    spin_unlock(&inode_hash_lock);
    wait_on_inode(old);
    // Still hashed once it is set up: a live inode has this identity. Unhashed: a failed
    // set-up released it, so try again.
    bool live = !inode_unhashed(old);
    iput(old);
    if (live) return -EBUSY;
  }
}

int insert_inode_locked(struct inode *inode) {
  unsigned long ino = inode->i_ino;
  return insert_locked(inode, inode_chain(inode->i_sb, ino), [ino](struct inode *p) { return p->i_ino == ino; });
}

int insert_inode_locked4(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
                         void *data) {
  return insert_locked(inode, inode_chain(inode->i_sb, hashval),
                       [test, data](struct inode *p) { return test(p, data) != 0; });
}

void unlock_new_inode(struct inode *inode) {
  spin_lock(&inode->i_lock);
  WARN_ON(!(inode->i_state & IST_NEW));
  inode->i_state &= ~IST_NEW;
  // The cleared bit must be visible before the waiters look at it again.
  smp_mb();
  wake_up_bit(&inode->i_state, __IST_NEW);
  spin_unlock(&inode->i_lock);
}

// Whether a hashed inode of `sb` has number `ino`.
static bool test_inode_iunique(struct super_block *sb, unsigned long ino) {
  struct hlist_head *b = inode_chain(sb, ino);
  struct inode *inode;
  bool used = false;
  spin_lock(&inode_hash_lock);
  hlist_for_each_entry(inode, b, i_hash) {
    if (inode->i_ino == ino && inode->i_sb == sb) {
      used = true;
      break;
    }
  }
  spin_unlock(&inode_hash_lock);
  return used;
}

unsigned long iunique(struct super_block *sb, unsigned long max_reserved) {
  unsigned long res;
  spin_lock(&iunique_lock);
  do {
    if (iunique_counter <= max_reserved) iunique_counter = max_reserved + 1;
    res = iunique_counter++;
  } while (test_inode_iunique(sb, res));
  spin_unlock(&iunique_lock);
  return res;
}

#define LAST_INO_BATCH 1024

unsigned int get_next_ino() {
  unsigned int *p = &per_cpu(last_ino, get_cpu());
  unsigned int res = *p;
  if ((res & (LAST_INO_BATCH - 1)) == 0) {
    // This CPU's batch is used up (or it never had one): take the next from the shared counter.
    res = (unsigned int)atomic_add_return(LAST_INO_BATCH, &shared_last_ino) - LAST_INO_BATCH;
  }
  res++;
  // 0 is no inode number, also after the counter wraps.
  if (!res) res++;
  *p = res;
  put_cpu();
  return res;
}

// ---- Eviction -----------------------------------------------------------------------------------

void clear_inode(struct inode *inode) {
  spin_lock_irq(&inode->i_data.tree_lock);
  BUG_ON(inode->i_data.nrpages);
  BUG_ON(inode->i_data.nrexceptional);
  spin_unlock_irq(&inode->i_data.tree_lock);
  BUG_ON(!list_empty(&inode->i_data.private_list));
  BUG_ON(!(inode->i_state & IST_FREEING));
  BUG_ON(inode->i_state & IST_CLEAR);
  BUG_ON(!list_empty(&inode->i_wb_list));
  inode->i_state = IST_FREEING | IST_CLEAR;
}

// Tears down an inode that has IST_FREEING set and is off the LRU, and frees it.
static void evict(struct inode *inode) {
  const struct super_operations *op = inode->i_sb->s_op;

  BUG_ON(!(inode->i_state & IST_FREEING));
  BUG_ON(!list_empty(&inode->i_lru));

  if (!list_empty(&inode->i_io_list)) inode_io_list_del(inode);
  inode_sb_list_del(inode);
  // Writeback may still hold it: IST_FREEING keeps new writeback away, this waits out the last.
  inode_wait_for_writeback(inode);

  if (op->evict_inode) {
    op->evict_inode(inode);
  } else {
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
  }
  if (S_ISBLK(inode->i_mode) && inode->i_bdev) bd_forget(inode);
  if (S_ISCHR(inode->i_mode) && inode->i_cdev) cd_forget(inode);

  // An inode only marked hashed was never on a chain: just unmark it, as the cache's object
  // keeps the mark into its next life otherwise (and writeback would queue that inode).
  if (inode->i_hash.pprev == &inode->i_hash.next)
    inode->i_hash.pprev = nullptr;
  else
    remove_inode_hash(inode);

  spin_lock(&inode->i_lock);
  wake_up_bit(&inode->i_state, __IST_NEW);
  BUG_ON(inode->i_state != (IST_FREEING | IST_CLEAR));
  spin_unlock(&inode->i_lock);

  destroy_inode(inode);
}

static void dispose_list(struct list_head *head) {
  while (!list_empty(head)) {
    struct inode *inode = list_first_entry(head, struct inode, i_lru);
    list_del_init(&inode->i_lru);
    evict(inode);
    _cond_resched();
  }
}

int generic_delete_inode(struct inode *) { return 1; }

static int generic_drop_inode(struct inode *inode) { return !inode->i_nlink || inode_unhashed(inode); }

// The last reference is gone; entered with i_lock held (taken with the count's drop to 0).
static void iput_final(struct inode *inode) VX_RELEASE(inode->i_lock) {
  struct super_block *sb = inode->i_sb;
  const struct super_operations *op = sb->s_op;

  WARN_ON(inode->i_state & IST_NEW);
  int drop = op->drop_inode ? op->drop_inode(inode) : generic_drop_inode(inode);

  if (!drop && (sb->s_flags & MS_ACTIVE)) {
    inode->i_state |= IST_REFERENCED;
    inode_add_lru(inode);
    spin_unlock(&inode->i_lock);
    return;
  }
  if (!drop) {
    // The super block is going: write the inode out before it is evicted.
    inode->i_state |= IST_WILL_FREE;
    spin_unlock(&inode->i_lock);
    write_inode_now(inode, 1);
    spin_lock(&inode->i_lock);
    WARN_ON(inode->i_state & IST_NEW);
    inode->i_state &= ~IST_WILL_FREE;
  }

  inode->i_state |= IST_FREEING;
  if (!list_empty(&inode->i_lru)) inode_lru_list_del(inode);
  spin_unlock(&inode->i_lock);
  evict(inode);
}

void iput(struct inode *inode) {
  if (!inode) return;
  BUG_ON(inode->i_state & IST_CLEAR);
  for (;;) {
    if (!atomic_dec_and_lock(&inode->i_count, &inode->i_lock)) return;
    if (inode->i_nlink && (inode->i_state & IST_DIRTY_TIME)) {
      // Lazy time stamps only: have them written (marking the inode dirty), then decide again.
      atomic_inc(&inode->i_count);
      inode->i_state &= ~IST_DIRTY_TIME;
      spin_unlock(&inode->i_lock);
      __mark_inode_dirty(inode, IST_DIRTY_SYNC);
      continue;
    }
    iput_final(inode);
    return;
  }
}

// ---- Reclaim and unmount ------------------------------------------------------------------------

static bool current_is_kswapd() { return current == NODE_DATA(0)->kswapd; }

// The LRU walk's callback, under the LRU node's lock: keeps, rotates or isolates one inode.
static enum lru_status inode_lru_isolate(struct list_head *item, struct list_lru_one *lru, spinlock_t *lru_lock,
                                         void *arg) VX_REQUIRES(*lru_lock) {
  struct list_head *freeable = static_cast<struct list_head *>(arg);
  struct inode *inode = container_of(item, struct inode, i_lru);

  // The usual order is i_lock before the LRU lock: only a try-lock here.
  if (!spin_trylock(&inode->i_lock)) return LRU_SKIP;

  // In use again, or dirty or on its way out: it does not belong here.
  if (atomic_read(&inode->i_count) || (inode->i_state & ~IST_REFERENCED)) {
    list_lru_isolate(lru, &inode->i_lru);
    spin_unlock(&inode->i_lock);
    count_add(&nr_unused, -1);
    return LRU_REMOVED;
  }

  // Used since it came here: a second round.
  if (inode->i_state & IST_REFERENCED) {
    inode->i_state &= ~IST_REFERENCED;
    spin_unlock(&inode->i_lock);
    return LRU_ROTATE;
  }

  if (inode_has_buffers(inode) || inode->i_data.nrpages) {
    // Strip its clean pages rather than evict it with them.
    __iget(inode);
    spin_unlock(&inode->i_lock);
    spin_unlock(lru_lock);
    if (remove_inode_buffers(inode)) {
      unsigned long reap = invalidate_mapping_pages(&inode->i_data, 0, ~0UL);
      count_vm_events(current_is_kswapd() ? KSWAPD_INODESTEAL : PGINODESTEAL, (long)reap);
      if (current_reclaim_state()) current_reclaim_state()->reclaimed_slab += reap;
    }
    iput(inode);
    spin_lock(lru_lock);
    return LRU_RETRY;
  }

  WARN_ON(inode->i_state & IST_NEW);
  inode->i_state |= IST_FREEING;
  list_lru_isolate_move(lru, &inode->i_lru, freeable);
  spin_unlock(&inode->i_lock);
  count_add(&nr_unused, -1);
  return LRU_REMOVED;
}

long prune_icache_sb(struct super_block *sb, struct shrink_control *sc) {
  LIST_HEAD(freeable);
  long freed = (long)list_lru_walk_one(&sb->s_inode_lru, sc->nid, sc->memcg, inode_lru_isolate, &freeable,
                                       &sc->nr_to_scan);
  dispose_list(&freeable);
  return freed;
}

void evict_inodes(struct super_block *sb) {
  struct inode *inode, *next;
  LIST_HEAD(dispose);
again:
  spin_lock(&sb->s_inode_list_lock);
  list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
    if (atomic_read(&inode->i_count)) continue;
    spin_lock(&inode->i_lock);
    if (inode->i_state & (IST_NEW | IST_FREEING | IST_WILL_FREE)) {
      spin_unlock(&inode->i_lock);
      continue;
    }
    inode->i_state |= IST_FREEING;
    inode_lru_list_del(inode);
    spin_unlock(&inode->i_lock);
    list_add(&inode->i_lru, &dispose);
    // Evicting everything may take long: give the CPU away between batches. The list may have
    // changed while the lock was dropped, so the scan starts over.
    if (need_resched()) {
      spin_unlock(&sb->s_inode_list_lock);
      _cond_resched();
      dispose_list(&dispose);
      goto again;
    }
  }
  spin_unlock(&sb->s_inode_list_lock);
  dispose_list(&dispose);
}

int invalidate_inodes(struct super_block *sb, bool kill_dirty) {
  int busy = 0;
  struct inode *inode, *next;
  LIST_HEAD(dispose);

  spin_lock(&sb->s_inode_list_lock);
  list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
    spin_lock(&inode->i_lock);
    if (inode->i_state & (IST_NEW | IST_FREEING | IST_WILL_FREE)) {
      spin_unlock(&inode->i_lock);
      continue;
    }
    if (((inode->i_state & IST_DIRTY_ALL) && !kill_dirty) || atomic_read(&inode->i_count)) {
      spin_unlock(&inode->i_lock);
      busy = 1;
      continue;
    }
    inode->i_state |= IST_FREEING;
    inode_lru_list_del(inode);
    spin_unlock(&inode->i_lock);
    list_add(&inode->i_lru, &dispose);
  }
  spin_unlock(&sb->s_inode_list_lock);
  dispose_list(&dispose);
  return busy;
}

// ---- Small helpers ------------------------------------------------------------------------------

bool inode_needs_sync(struct inode *inode) {
  if ((inode->i_sb->s_flags & MS_SYNCHRONOUS) || (inode->i_flags & S_SYNC)) return true;
  if (S_ISDIR(inode->i_mode) && ((inode->i_sb->s_flags & MS_DIRSYNC) || (inode->i_flags & S_DIRSYNC))) return true;
  return false;
}

void inode_nohighmem(struct inode *inode) {
  struct address_space *m = inode->i_mapping;
  m->flags = (m->flags & ~(unsigned long)MAPPING_GFP_MASK) | MAPPING_NOHIGHMEM_GFP;
}

sector_t bmap(struct inode *inode, sector_t block) {
  const struct address_space_operations *a_ops = inode->i_mapping->a_ops;
  return a_ops->bmap ? a_ops->bmap(inode->i_mapping, block) : 0;
}

void inode_dio_wait(struct inode *inode) {
  struct wait_queue_head *wq = bit_waitqueue(&inode->i_state, __IST_DIO_WAKEUP);
  struct wait_bit_queue q = {__WAIT_BIT_KEY_INITIALIZER(&inode->i_state, __IST_DIO_WAKEUP), {}};
  q.wait.priv = current;
  q.wait.func = wake_bit_function;
  INIT_LIST_HEAD(&q.wait.task_list);
  for (;;) {
    prepare_to_wait(wq, &q.wait, TASK_UNINTERRUPTIBLE);
    if (!atomic_read(&inode->i_dio_count)) break;
    schedule();
  }
  finish_wait(wq, &q.wait);
}

void inode_dio_end(struct inode *inode) {
  if (atomic_dec_and_test(&inode->i_dio_count)) wake_up_bit(&inode->i_state, __IST_DIO_WAKEUP);
}

// ---- Boot ---------------------------------------------------------------------------------------

int __init set_ihash_entries(char *str) {
  if (!str) return 0;
  ihash_entries = simple_strtoul(str, &str, 0);
  return 1;
}
__setup("ihash_entries=", set_ihash_entries);

void __init inode_init_early() {
  inode_hashtable = static_cast<struct hlist_head *>(alloc_large_system_hash(
      "Inode-cache", sizeof(struct hlist_head), ihash_entries, 14, HASH_EARLY, &i_hash_shift, &i_hash_mask, 0, 0));
  for (unsigned int i = 0; i <= i_hash_mask; i++) INIT_HLIST_HEAD(&inode_hashtable[i]);
}

#define INODE_CACHE_FLAGS (SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_SPREAD_MEMORY | SLAB_CHARGE_MEMCG)
static_assert(INODE_CACHE_FLAGS == 0x4160000);

void __init inode_init() {
  inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), 0, INODE_CACHE_FLAGS, inode_init_once);
}

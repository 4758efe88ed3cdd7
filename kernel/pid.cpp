// Process identifiers. A `pid` is shared by every task that uses it as thread id, process group
// or session; it is found through one global hash by (number, namespace). Numbers come from a
// bitmap per namespace, handed out in rising order; after a wrap the scan restarts at
// RESERVED_PIDS, so the low numbers of system daemons are only handed out on the first pass.
#include <vorex/bitops.h>
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/pid.h>
#include <vorex/proc_fs.h>
#include <vorex/printk.h>
#include <vorex/rculist.h>
#include <vorex/rwlock.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/wait.h>

// A bucket array of 1 << pidhash_shift chains. Its size comes from pidhash_init, which also sets
// the shift.
static struct hlist_head *pid_hash;
unsigned int pidhash_shift = 4;

// sysctl_pid_max_write accepts values in the range pid_max_min..pid_max_max, bounds included.
// pidmap_init raises both lower values by CPU count.
int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;

// The pid of the idle tasks: a single number, 0, in the root namespace, with one reference.
struct pid init_struct_pid = {
    .count = ATOMIC_INIT(1),
    .level = 0,
    .tasks = {{nullptr}, {nullptr}, {nullptr}},
    .rcu = {},
    .numbers = {{.nr = 0, .ns = &init_pid_ns, .pid_chain = {}}},
};

// The root namespace starts with the adding flag set in nr_hashed, so alloc_pid accepts it. Its
// first bitmap page and its pid cache are set up by pidmap_init.
struct pid_namespace init_pid_ns = {
    .count = ATOMIC_INIT(2),
    .pidmap = {{ATOMIC_INIT(BITS_PER_PAGE), nullptr}},
    .rcu = {},
    .last_pid = 0,
    .nr_hashed = PIDNS_HASH_ADDING,
    .child_reaper = &init_task,
    .pid_cachep = nullptr,
    .level = 0,
    .parent = nullptr,
    .proc_mnt = nullptr,
    .user_ns = nullptr,
    .proc_inum = 0xeffffffcu,
};

// Guards the hash chains (writers), the hashed counts and the installation of bitmap pages.
static DEFINE_SPINLOCK(pidmap_lock);

// Mixes the number with the namespace address, multiplies, and keeps the top pidhash_shift bits.
// With the shift at 4, that gives a bucket index in 0..15.
static unsigned int pid_hashfn(int nr, const struct pid_namespace *ns) {
  u32 v = (u32)nr + (u32)(unsigned long)ns;
  return (u32)(v * 0x61c88647u) >> (32 - pidhash_shift);
}

// The page index within ns->pidmap times BITS_PER_PAGE, plus the offset. For example, page 2 and
// offset 5 give 2*BITS_PER_PAGE+5.
static inline int mk_pid(const struct pidmap *map, const struct pid_namespace *ns, int off) {
  return (int)(map - ns->pidmap) * BITS_PER_PAGE + off;
}

static void free_pidmap(const struct upid *upid) {
  // The page is nr / BITS_PER_PAGE and the bit is nr & BITS_PER_PAGE_MASK, the inverse of mk_pid.
  int nr = upid->nr;
  struct pidmap *map = upid->ns->pidmap + nr / BITS_PER_PAGE;
  clear_bit(nr & BITS_PER_PAGE_MASK, (volatile u32 *)map->page);
  atomic_inc(&map->nr_free);
}

// Is `pid` within (base, pid_max) counting forward from `base`, modulo 2^32?
static bool pid_before(int base, int a, int b) {
  // Unsigned subtraction makes the comparison wrap. With base 100, a=105 and b=110 give 5 < 10, so
  // true. With a=95, the difference becomes a huge unsigned value, so false.
  return (unsigned)(a - base) < (unsigned)(b - base);
}

// The last pid only moves forward: a racing allocator that handed out a later number wins.
static void set_last_pid(struct pid_namespace *ns, int base, int pid) {
  // Retries while last_pid was changed by someone else to a number still before `pid`, counting
  // from `base`. The loop stops once the store succeeds or a later number is already there.
  int prev;
  int last_write = base;
  do {
    prev = last_write;
    last_write = cmpxchg(&ns->last_pid, prev, pid);
  } while (prev != last_write && pid_before(base, last_write, pid));
}

static int alloc_pidmap(struct pid_namespace *ns) {
  // `last` is read once. It marks the start of the scan and, after a wrap, the point where the
  // search gives up.
  int i, offset, max_scan, pid, last = ns->last_pid;
  struct pidmap *map;

  pid = last + 1;
  if (pid >= pid_max) pid = RESERVED_PIDS;
  offset = pid & BITS_PER_PAGE_MASK;
  map = &ns->pidmap[pid / BITS_PER_PAGE];
  // The count of pages up to pid_max. One extra pass is allowed when the start offset is non-zero,
  // so the low part of the first page is revisited after the wrap.
  max_scan = (pid_max + BITS_PER_PAGE - 1) / BITS_PER_PAGE - !offset;
  for (i = 0; i <= max_scan; ++i) {
    if (!map->page) {
      // The page is allocated outside the lock. If another allocator installed one first, this
      // page is freed. -ENOMEM is returned only when no page ends up installed.
      void *page = (void *)__get_free_page(GFP_KERNEL);
      if (page) memset(page, 0, PAGE_SIZE);
      spin_lock_irq(&pidmap_lock);
      if (!map->page) {
        map->page = page;
        page = nullptr;
      }
      spin_unlock_irq(&pidmap_lock);
      if (page) free_page((unsigned long)page);
      if (!map->page) return -ENOMEM;
    }
    // A page with no free bits is skipped without scanning.
    if (atomic_read(&map->nr_free)) {
      for (;;) {
        // The atomic test-and-set claims the bit. When two allocators race for one number, the
        // loser moves on to the next zero bit.
        if (!test_and_set_bit(offset, (volatile u32 *)map->page)) {
          atomic_dec(&map->nr_free);
          set_last_pid(ns, last, pid);
          return pid;
        }
        offset = (int)find_next_zero_bit((const u32 *)map->page, BITS_PER_PAGE, offset);
        if (offset >= BITS_PER_PAGE) break;
        pid = mk_pid(map, ns, offset);
        // Bits past pid_max on the last page are never handed out.
        if (pid >= pid_max) break;
      }
    }
    // After the page that holds pid_max-1, the scan returns to page 0 at offset RESERVED_PIDS.
    if (map < &ns->pidmap[(pid_max - 1) / BITS_PER_PAGE]) {
      ++map;
      offset = 0;
    } else {
      map = &ns->pidmap[0];
      offset = RESERVED_PIDS;
      if (last == offset) break;  // a full circle without a free number
    }
    pid = mk_pid(map, ns, offset);
  }
  return -EAGAIN;
}

int next_pidmap(struct pid_namespace *pid_ns, unsigned int last) {
  // Returns the next number above `last` whose bit is set, or -1 when there is none. Pages that
  // were never installed are skipped.
  if (last >= PID_MAX_LIMIT) return -1;
  int offset = (int)((last + 1) & BITS_PER_PAGE_MASK);
  struct pidmap *map = &pid_ns->pidmap[(last + 1) / BITS_PER_PAGE];
  struct pidmap *end = &pid_ns->pidmap[PIDMAP_ENTRIES];
  for (; map < end; map++, offset = 0) {
    if (!map->page) continue;
    offset = (int)find_next_bit((const u32 *)map->page, BITS_PER_PAGE, offset);
    if (offset < BITS_PER_PAGE) return mk_pid(map, pid_ns, offset);
  }
  return -1;
}

void put_pid(struct pid *pid) {
  if (!pid) return;
  struct pid_namespace *ns = pid->numbers[pid->level].ns;
  // A sole owner frees without the atomic decrement. The pid goes back to the cache of its deepest
  // namespace.
  if (atomic_read(&pid->count) == 1 || atomic_dec_and_test(&pid->count)) {
    kmem_cache_free(ns->pid_cachep, pid);
  }
}

static void delayed_put_pid(struct rcu_head *rhp) { put_pid(container_of(rhp, struct pid, rcu)); }

void free_pid(struct pid *pid) {
  unsigned long flags;
  // Every level's chain entry and hashed count are updated under one lock, so lookups see all
  // levels leave together.
  spin_lock_irqsave(&pidmap_lock, flags);
  for (unsigned int i = 0; i <= pid->level; i++) {
    struct upid *upid = pid->numbers + i;
    struct pid_namespace *ns = upid->ns;
    hlist_del_rcu(&upid->pid_chain);
    // nr_hashed holds the PIDNS_HASH_ADDING flag plus the count of hashed pids. Cases 2, 1 and 0
    // are only reached after disable_pid_allocation has cleared the flag.
    switch (--ns->nr_hashed) {
      case 2:
      case 1:
        // The reaper may be waiting for its last children to go.
        if (ns->child_reaper) wake_up_process(ns->child_reaper);
        break;
      // The count reached zero while the flag was still set. Clearing the flag here also stops any
      // later alloc_pid in this namespace.
      case PIDNS_HASH_ADDING:
        WARN_ON(ns->child_reaper);
        ns->nr_hashed = 0;
        break;
      case 0:
        // The last pid of a namespace went: its internal /proc goes from process context.
        schedule_work(&ns->proc_work);
        break;
    }
  }
  spin_unlock_irqrestore(&pidmap_lock, flags);

  // Bitmap bits are released outside the lock. The struct itself is freed only after an RCU grace
  // period, so lookups already in progress can still read it.
  for (unsigned int i = 0; i <= pid->level; i++) free_pidmap(pid->numbers + i);
  call_rcu_sched(&pid->rcu, delayed_put_pid);
}

// Returns a pid with one reference, or an ERR_PTR holding the errno.
struct pid *alloc_pid(struct pid_namespace *ns) {
  struct pid *pid = (struct pid *)kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL);
  if (!pid) return ERR_PTR(-ENOMEM);

  int retval = -ENOMEM;
  struct pid_namespace *tmp = ns;
  pid->level = ns->level;
  int i;
  // numbers[ns->level] gets the number in ns, and each lower index gets the number in the next
  // parent, ending with the root at index 0.
  for (i = (int)ns->level; i >= 0; i--) {
    int nr = alloc_pidmap(tmp);
    if (nr < 0) {
      retval = nr;
      goto out_free;
    }
    pid->numbers[i].nr = nr;
    pid->numbers[i].ns = tmp;
    tmp = tmp->parent;
  }
  // A namespace's first process brings its internal /proc instance.
  // A failure leaves retval at -ENOMEM, the answer for a pid that cannot be made.
  if (unlikely(is_child_reaper(pid)) && pid_ns_prepare_proc(ns)) goto out_free;

  // The count and task lists are set before hashing, because a lookup can find the pid as soon as
  // it is hashed.
  atomic_set(&pid->count, 1);
  for (int type = 0; type < PIDTYPE_MAX; ++type) INIT_HLIST_HEAD(&pid->tasks[type]);

  spin_lock_irq(&pidmap_lock);
  // disable_pid_allocation clears this flag. After that, new pids are refused.
  if (!(ns->nr_hashed & PIDNS_HASH_ADDING)) {
    spin_unlock_irq(&pidmap_lock);
    goto out_free;
  }
  for (int l = (int)ns->level; l >= 0; l--) {
    struct upid *upid = pid->numbers + l;
    hlist_add_head_rcu(&upid->pid_chain, &pid_hash[pid_hashfn(upid->nr, upid->ns)]);
    upid->ns->nr_hashed++;
  }
  spin_unlock_irq(&pidmap_lock);
  return pid;

// `i` is the failed level, or -1 if every level succeeded, so ++i frees only the filled numbers.
// For example, with level 2 and a failure at i=1, only numbers[2] is released.
out_free:
  while (++i <= (int)ns->level) free_pidmap(pid->numbers + i);
  kmem_cache_free(ns->pid_cachep, pid);
  return ERR_PTR(retval);
}

void disable_pid_allocation(struct pid_namespace *ns) {
  spin_lock_irq(&pidmap_lock);
  ns->nr_hashed &= ~PIDNS_HASH_ADDING;
  spin_unlock_irq(&pidmap_lock);
}

struct pid *find_pid_ns(int nr, struct pid_namespace *ns) {
  struct upid *pnr;
  hlist_for_each_entry(pnr, &pid_hash[pid_hashfn(nr, ns)], pid_chain) {
    // The match is numbers[ns->level], so stepping back by the level reaches numbers[0], and
    // subtracting its offset yields the pid.
    if (pnr->nr == nr && pnr->ns == ns)
      return (struct pid *)((char *)(pnr - ns->level) - __builtin_offsetof(struct pid, numbers));
  }
  return nullptr;
}

struct pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(current)); }

// link->pid must already be set. The task joins that pid's list for `type`.
void attach_pid(struct task_struct *task, enum pid_type type) {
  struct pid_link *link = &task->pids[type];
  hlist_add_head_rcu(&link->node, &link->pid->tasks[type]);
}

// The pid is freed once no task of any type still links to it.
static void __change_pid(struct task_struct *task, enum pid_type type, struct pid *new_pid) {
  struct pid_link *link = &task->pids[type];
  struct pid *pid = link->pid;
  hlist_del_rcu(&link->node);
  link->pid = new_pid;
  for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
    if (!hlist_empty(&pid->tasks[tmp])) return;
  free_pid(pid);
}

void detach_pid(struct task_struct *task, enum pid_type type) { __change_pid(task, type, nullptr); }

void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid) {
  __change_pid(task, type, pid);
  attach_pid(task, type);
}

// The new task takes over the old task's place in the pid's list.
void transfer_pid(struct task_struct *old_task, struct task_struct *new_task, enum pid_type type) {
  // The new node takes the old node's neighbours and patches the links that pointed at the old
  // node. The old node is then poisoned, so a later use of it cannot pass for a live entry.
  struct hlist_node *o = &old_task->pids[type].node, *n = &new_task->pids[type].node;
  new_task->pids[type].pid = old_task->pids[type].pid;
  n->next = o->next;
  n->pprev = o->pprev;
  WRITE_ONCE(*n->pprev, n);
  if (n->next) n->next->pprev = &n->next;
  o->next = (struct hlist_node *)LIST_POISON1;
  o->pprev = (struct hlist_node **)LIST_POISON2;
}

// Returns the first task on the list. The link's index `type` is used to step back to pids[0],
// then to the task.
struct task_struct *pid_task(struct pid *pid, enum pid_type type) {
  if (!pid) return nullptr;
  struct hlist_node *first = READ_ONCE(pid->tasks[type].first);
  if (!first) return nullptr;
  struct pid_link *link = container_of(first, struct pid_link, node);
  return (struct task_struct *)((char *)(link - type) - __builtin_offsetof(struct task_struct, pids));
}

struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns) {
  return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

struct task_struct *find_task_by_vpid(pid_t vnr) { return find_task_by_pid_ns(vnr, task_active_pid_ns(current)); }

struct pid *get_task_pid(struct task_struct *task, enum pid_type type) {
  rcu_read_lock();
  // Every type other than PIDTYPE_PID is read from the thread group leader.
  if (type != PIDTYPE_PID) task = task->group_leader;
  struct pid *pid = get_pid(READ_ONCE(task->pids[type].pid));
  rcu_read_unlock();
  return pid;
}

struct task_struct *get_pid_task(struct pid *pid, enum pid_type type) {
  rcu_read_lock();
  struct task_struct *result = pid_task(pid, type);
  // The task is returned with a reference taken under the RCU read lock.
  if (result) get_task_struct(result);
  rcu_read_unlock();
  return result;
}

struct pid *find_get_pid(pid_t nr) {
  rcu_read_lock();
  struct pid *pid = get_pid(find_vpid(nr));
  rcu_read_unlock();
  return pid;
}

pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns) {
  // Returns 0 when ns is deeper than the pid, or when the pid's number at that level belongs to
  // another namespace.
  if (pid && ns->level <= pid->level) {
    struct upid *upid = &pid->numbers[ns->level];
    if (upid->ns == ns) return upid->nr;
  }
  return 0;
}

pid_t pid_vnr(struct pid *pid) { return pid_nr_ns(pid, task_active_pid_ns(current)); }

int task_pid_nr(struct task_struct *tsk) { return tsk->pid; }

pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns) {
  pid_t nr = 0;
  rcu_read_lock();
  if (!ns) ns = task_active_pid_ns(current);
  // A task whose own pid is already detached yields 0. A null ns means the caller's namespace.
  if (task->pids[PIDTYPE_PID].pid) {
    if (type != PIDTYPE_PID) task = task->group_leader;
    nr = pid_nr_ns(READ_ONCE(task->pids[type].pid), ns);
  }
  rcu_read_unlock();
  return nr;
}

pid_t task_tgid_nr_ns(struct task_struct *task, struct pid_namespace *ns) {
  return pid_nr_ns(task->group_leader->pids[PIDTYPE_PID].pid, ns);
}

struct pid_namespace *task_active_pid_ns(struct task_struct *task) {
  return ns_of_pid(task->pids[PIDTYPE_PID].pid);
}

// Returns the pid of nr or of the next allocated number above it. A bit that is set but not hashed
// is stepped over, and the result is null once next_pidmap returns -1.
struct pid *find_ge_pid(int nr, struct pid_namespace *ns) {
  struct pid *pid;
  do {
    pid = find_pid_ns(nr, ns);
    if (pid) break;
    nr = next_pidmap(ns, (unsigned int)nr);
  } while (nr > 0);
  return pid;
}

int sysctl_pid_max_write(int value) {
  if (value < pid_max_min || value > pid_max_max) return -EINVAL;
  pid_max = value;
  return 0;
}

void __init pidhash_init() {
  pid_hash = (struct hlist_head *)alloc_large_system_hash("PID", sizeof(*pid_hash), 0, 18,
                                                          HASH_EARLY | HASH_SMALL, &pidhash_shift, nullptr, 0,
                                                          4096);
  // The shift is set by alloc_large_system_hash, so the loop covers every bucket it allocated.
  for (unsigned int i = 0; i < (1u << pidhash_shift); i++) INIT_HLIST_HEAD(&pid_hash[i]);
}

void __init pidmap_init() {
  int possible = __builtin_popcount(possible_cpu_bits());
  // For example, with 4 possible CPUs pid_max becomes at least 4096 and pid_max_min at least 32,
  // with pid_max still capped at pid_max_max.
  pid_max = min(pid_max_max, max(pid_max, 1024 * possible));
  pid_max_min = max(pid_max_min, 8 * possible);
  printk(KERN_INFO "pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);

  // Not expected to fail this early; should it, the first allocation installs the page and the
  // wrap to RESERVED_PIDS still never reaches 0.
  void *page = (void *)__get_free_page(GFP_KERNEL);
  if (page) {
    memset(page, 0, PAGE_SIZE);
    // Pid 0 belongs to the idle tasks and is never handed out.
    set_bit(0, (volatile u32 *)page);
    // The free count is lowered to match the bit set by hand, so the nr_free check in alloc_pidmap
    // stays correct.
    atomic_dec(&init_pid_ns.pidmap[0].nr_free);
    init_pid_ns.pidmap[0].page = page;
  }
  // Every namespace's allocations use this cache, and a failure to create it panics.
  init_pid_ns.pid_cachep =
      kmem_cache_create("pid", sizeof(struct pid), alignof(struct pid),
                        SLAB_PANIC_ON_FAILURE | SLAB_CACHELINE_ALIGN | SLAB_CHARGE_MEMCG, nullptr);
}

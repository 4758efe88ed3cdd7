// Host stand-ins for kernel services whose owners are not built yet, for the unit tests that
// link portable code calling them without caring about them. Each is weak: a test that does care
// defines its own. They behave like the kernel's stand-ins, natively.
// Host headers first (the kernel's `current` is a macro); none of them may bring the host's
// errno values, which differ from the kernel's.
#include <sched.h>
#include <string.h>

#include <asm/timex.h>
#include <vorex/bug.h>
#include <vorex/clk.h>
#include <vorex/cpumask.h>
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/device.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/kmod.h>
#include <vorex/fs.h>
#include <vorex/signal.h>
#include <vorex/signalfd.h>
#include <vorex/interrupt.h>
#include <vorex/hrtimer.h>
#include <vorex/irq_work.h>
#include <vorex/itimer.h>
#include <vorex/jiffies.h>
#include <vorex/module.h>
#include <vorex/posix-timers.h>
#include <vorex/rcupdate.h>
#include <vorex/smp.h>
#include <vorex/srcu.h>
#include <vorex/stop_machine.h>
#include <vorex/timekeeper_internal.h>
#include <vorex/timekeeping.h>
#include <vorex/timex.h>
#include <vorex/jump_label.h>
#include <vorex/kernel.h>
#include <vorex/kallsyms.h>
#include <vorex/mm.h>
#include <vorex/mutex.h>
#include <vorex/notifier.h>
#include <vorex/percpu.h>
#include <vorex/random.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/swap.h>
#include <vorex/sysctl.h>
#include <vorex/errno.h>
#include <vorex/timer.h>
#include <vorex/topology.h>
#include <vorex/tty.h>
#include <vorex/uaccess.h>
#include <vorex/uio.h>
#include <vorex/wait.h>
#include <vorex/workqueue.h>

#define HOST_STANDIN __attribute__((weak))

// Time and CPUs: one CPU, online; a tick count nobody advances.
HOST_STANDIN volatile unsigned long jiffies;
// The swap caches: the page dump's map count links the page questions, which name them.
HOST_STANDIN struct address_space swapper_spaces[MAX_SWAPFILES];
HOST_STANDIN unsigned int nr_cpu_ids = 1;
HOST_STANDIN struct cpumask __cpu_online_mask = {{1}};
HOST_STANDIN cpumask_t cpu_sibling_map[NR_CPUS] = {{{3}}, {{3}}};
HOST_STANDIN cpumask_t cpu_core_map[NR_CPUS] = {{{3}}, {{3}}};
HOST_STANDIN int register_cpu_notifier(struct notifier_block *) { return 0; }
HOST_STANDIN void add_timer(struct timer_list *) {}

// Entropy: the tick count, stretched.
HOST_STANDIN unsigned long random_get_entropy() { return jiffies; }
HOST_STANDIN void get_random_bytes(void *buf, int nbytes) {
  u32 x = (u32)random_get_entropy() * 2654435761u + 0x9e3779b9u;
  u8 *p = static_cast<u8 *>(buf);
  for (int i = 0; i < nbytes; i++) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    p[i] = (u8)(x >> 24);
  }
}

// Static keys without code patching, warning as the kernel's do when used too early.
HOST_STANDIN bool static_key_initialized;
HOST_STANDIN void static_key_slow_dec(struct static_key *key) {
  if (!static_key_initialized)
    warn_slowpath_fmt("include/vorex/jump_label", 202, "%s used before call to jump_label_init",
                      "static_key_slow_dec");
  __atomic_fetch_sub(&key->enabled, 1, __ATOMIC_SEQ_CST);
}

// Work items are never queued.
HOST_STANDIN struct workqueue_struct *system_wq;
HOST_STANDIN bool queue_work_on(int, struct workqueue_struct *, struct work_struct *) { return false; }
HOST_STANDIN bool cancel_work_sync(struct work_struct *) { return false; }
HOST_STANDIN struct workqueue_struct *system_unbound_wq;
HOST_STANDIN bool flush_work(struct work_struct *) { return false; }
// One host thread stands for every CPU: the function runs once, here.
HOST_STANDIN int schedule_on_each_cpu(work_func_t func) {
  struct work_struct work;
  INIT_WORK(&work, func);
  func(&work);
  return 0;
}
// No module loader yet: no alias is ever found.
HOST_STANDIN int __request_module(bool, const char *, ...) { return -2; }

// Tasks: one flow of control per host thread; a sleep returns at once as if interrupted.
HOST_STANDIN struct task_struct *get_current() { return nullptr; }
HOST_STANDIN void set_current_state(long) { barrier(); }
HOST_STANDIN void schedule() { sched_yield(); }
HOST_STANDIN int _cond_resched() { return 0; }
HOST_STANDIN int wake_up_process(struct task_struct *) { return 0; }
HOST_STANDIN int signal_pending_state(long state, struct task_struct *) { return state != TASK_RUNNING; }
HOST_STANDIN int fatal_signal_pending(struct task_struct *) { return 0; }
HOST_STANDIN void __init_waitqueue_head(struct wait_queue_head *q, const char *, struct lock_class_key *) {
  spin_lock_init(&q->lock);
  INIT_LIST_HEAD(&q->task_list);
}
HOST_STANDIN int autoremove_wake_function(struct wait_queue_entry *, unsigned, int, void *) { return 0; }
HOST_STANDIN void prepare_to_wait(struct wait_queue_head *, struct wait_queue_entry *, int) {}
HOST_STANDIN void finish_wait(struct wait_queue_head *, struct wait_queue_entry *) {}
HOST_STANDIN void __wake_up(struct wait_queue_head *, unsigned int, int, void *) {}

HOST_STANDIN void __mutex_init(struct mutex *lock, const char *, struct lock_class_key *) {
  lock->count.counter = 1;
  spin_lock_init(&lock->wait_lock);
  INIT_LIST_HEAD(&lock->wait_list);
}
HOST_STANDIN void mutex_lock(struct mutex *lock) {
  while (__atomic_exchange_n(&lock->count.counter, 0, __ATOMIC_ACQUIRE) != 1) sched_yield();
}
HOST_STANDIN void mutex_unlock(struct mutex *lock) { __atomic_store_n(&lock->count.counter, 1, __ATOMIC_RELEASE); }

// Read-write semaphores: one flow of control per test, so only the activity is kept.
HOST_STANDIN void __init_rwsem(struct rw_semaphore *sem, const char *, struct lock_class_key *) { sem->activity = 0; }
HOST_STANDIN void down_read(struct rw_semaphore *sem) { sem->activity++; }
HOST_STANDIN void up_read(struct rw_semaphore *sem) { sem->activity--; }
HOST_STANDIN int down_read_trylock(struct rw_semaphore *sem) {
  if (sem->activity < 0) return 0;
  sem->activity++;
  return 1;
}
HOST_STANDIN void down_write(struct rw_semaphore *sem) { sem->activity = -1; }
HOST_STANDIN void up_write(struct rw_semaphore *sem) { sem->activity = 0; }

// The system has finished booting.
HOST_STANDIN enum system_states system_state = SYSTEM_RUNNING;

// Credentials: nobody holds a capability.
HOST_STANDIN bool has_capability_noaudit(struct task_struct *, int) { return false; }
HOST_STANDIN bool capable(int) { return false; }
HOST_STANDIN const struct cred *current_cred() {
  static const struct cred boot_cred = {};
  return &boot_cred;
}

// Interrupt affinity notifiers: a line takes none.
HOST_STANDIN int irq_set_affinity_notifier(unsigned int, struct irq_affinity_notify *notify) {
  return notify ? -ENOSYS : 0;
}

// Memory: no per-CPU allocator. Pages and page records come from the real page allocator in the
// portable library, over whatever memory map a suite builds; a suite without one supplies its
// own whole-page pair.
HOST_STANDIN void *__alloc_percpu_gfp(size_t, size_t, gfp_t) { return nullptr; }
HOST_STANDIN void *__alloc_percpu(size_t size, size_t align) { return __alloc_percpu_gfp(size, align, GFP_KERNEL); }
HOST_STANDIN void free_percpu(void *) {}
HOST_STANDIN int get_user_pages_fast(unsigned long, int, int, struct page **) { return -EFAULT; }
HOST_STANDIN int get_cmdline(struct task_struct *, char *, int) { return 0; }
HOST_STANDIN const char *kstrdup_const(const char *s, gfp_t gfp) {
  if (!s) return nullptr;
  size_t len = strlen(s) + 1;
  char *p = static_cast<char *>(kmalloc(len, gfp));
  if (p) memcpy(p, s, len);
  return p;
}
HOST_STANDIN void kfree_const(const void *s) { kfree(s); }

// User access: host addresses count as user addresses; faults come from the kernel fixture.
HOST_STANDIN unsigned long current_addr_limit() { return 0x80000000ul; }
static int pagefault_disable_count;
HOST_STANDIN void pagefault_disable() {
  pagefault_disable_count++;
  barrier();
}
HOST_STANDIN void pagefault_enable() {
  barrier();
  if (--pagefault_disable_count < 0) {
    pagefault_disable_count = 0;
    warn_slowpath_null("include/vorex/uaccess.h", 15);
  }
}
HOST_STANDIN int pagefault_disabled() { return pagefault_disable_count != 0; }

// Files and symbols: no path walk, no symbol table, no clocks.
HOST_STANDIN char *file_path(struct file *, char *, int) { return static_cast<char *>(ERR_PTR(-ENAMETOOLONG)); }
HOST_STANDIN const char *kallsyms_lookup(unsigned long, unsigned long *, unsigned long *, char **, char *) {
  return nullptr;
}
HOST_STANDIN unsigned long clk_get_rate(struct clk *) { return 0; }
// Signal descriptors: nothing hooks a signal-handler table's queue in the native tests.
HOST_STANDIN void signalfd_cleanup(struct sighand_struct *) {}

// The time code's neighbours: no vDSO, no hrtimers, no other CPU, no persistent clock to write.
HOST_STANDIN void ntp_notify_cmos_timer() {}
HOST_STANDIN void update_vsyscall(struct timekeeper *) {}
HOST_STANDIN void clock_was_set() {}
HOST_STANDIN void clock_was_set_delayed() {}
HOST_STANDIN void hrtimer_interrupt(struct clock_event_device *) {}
HOST_STANDIN void read_persistent_clock(struct timespec *ts) { ts->tv_sec = 0, ts->tv_nsec = 0; }
HOST_STANDIN int timekeeping_suspend() { return 0; }
HOST_STANDIN void timekeeping_resume() {}
HOST_STANDIN void run_local_timers() {}
HOST_STANDIN void run_posix_cpu_timers(struct task_struct *) {}
HOST_STANDIN void hrtimer_init(struct hrtimer *timer, int, enum hrtimer_mode) { memset(timer, 0, sizeof(*timer)); }
HOST_STANDIN enum hrtimer_restart it_real_fn(struct hrtimer *) { return HRTIMER_NORESTART; }
HOST_STANDIN void rcu_check_callbacks(int) {}
HOST_STANDIN void irq_work_tick() {}
HOST_STANDIN void scheduler_tick() {}
HOST_STANDIN void account_process_tick(struct task_struct *, int) {}
HOST_STANDIN void calc_global_load(unsigned long) {}
HOST_STANDIN bool try_module_get(struct module *) { return true; }
HOST_STANDIN void module_put(struct module *) {}
HOST_STANDIN void put_device(struct device *) {}
HOST_STANDIN int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *) { return fn(data); }
HOST_STANDIN int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int) {
  if (cpu != 0) return -ENXIO;
  func(info);
  return 0;
}
HOST_STANDIN bool irq_can_set_affinity(unsigned int) { return false; }
HOST_STANDIN int __irq_set_affinity(unsigned int, const struct cpumask *, bool) { return -EINVAL; }

// The taint mask: the bit is only recorded.
HOST_STANDIN unsigned long tainted_mask;
HOST_STANDIN void add_taint(unsigned flag, int) { tainted_mask |= 1ul << flag; }
// Reclaim's neighbours and the block layer, as the page allocator's reports see them natively.
HOST_STANDIN unsigned long nr_blockdev_pages() { return 0; }
HOST_STANDIN void show_swap_cache_info() {}
// File locks: no mandatory lock conflicts with any transfer.
HOST_STANDIN int locks_mandatory_area(struct inode *, struct file *, loff_t, loff_t, unsigned char) { return 0; }
HOST_STANDIN void lru_add_drain_cpu(int) {}
// Cross-CPU calls: only this CPU exists.
HOST_STANDIN void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool) {
  if (cpumask_test_cpu(smp_processor_id(), mask)) func(info);
}
// No test arms a fault point natively: as in the product image, none is taken.
HOST_STANDIN bool fault_point(const char *, void *, long *) { return false; }
HOST_STANDIN int mutex_trylock(struct mutex *lock) {
  return __atomic_exchange_n(&lock->count.counter, 0, __ATOMIC_ACQUIRE) == 1;
}
// The host allocator serves kmalloc from the start.
HOST_STANDIN bool slab_is_available() { return true; }

// Sleepable RCU for the notifier chains' SRCU form: readers cost nothing, a grace period is the
// fixture's.
HOST_STANDIN int init_srcu_struct(struct srcu_struct *) { return 0; }
HOST_STANDIN int __srcu_read_lock(struct srcu_struct *) { return 0; }
HOST_STANDIN void __srcu_read_unlock(struct srcu_struct *, int) {}
HOST_STANDIN void synchronize_srcu(struct srcu_struct *) { synchronize_sched(); }

// The memory controller while there are no control groups (as mm's stand-ins).
#include <vorex/memcontrol.h>
#include <vorex/mmzone.h>
#include <vorex/shrinker.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>
HOST_STANDIN struct static_key memory_cgrp_subsys_enabled_key = STATIC_KEY_INIT_FALSE;
HOST_STANDIN struct static_key memcg_kmem_enabled_key = STATIC_KEY_INIT_FALSE;
HOST_STANDIN int memcg_nr_cache_ids;
HOST_STANDIN void memcg_get_cache_ids() {}
HOST_STANDIN void memcg_put_cache_ids() {}
HOST_STANDIN int memcg_cache_id(struct mem_cgroup *) { return -1; }
HOST_STANDIN unsigned short mem_cgroup_id(struct mem_cgroup *) { return 0; }
HOST_STANDIN struct mem_cgroup *mem_cgroup_from_id(unsigned short) { return nullptr; }
HOST_STANDIN unsigned long mem_cgroup_node_nr_lru_pages(struct mem_cgroup *, int, unsigned int) { return 0; }
HOST_STANDIN struct lruvec *mem_cgroup_lruvec(struct pglist_data *pgdat, struct mem_cgroup *) { return &pgdat->lruvec; }
HOST_STANDIN unsigned long lruvec_lru_size(struct lruvec *lruvec, enum lru_list lru) {
  return node_page_state(container_of(lruvec, struct pglist_data, lruvec), (enum node_stat_item)((int)NR_INACTIVE_ANON + (int)lru));
}
HOST_STANDIN int register_shrinker(struct shrinker *) { return 0; }

// /proc natively: no instance to prepare for a namespace, and registrations make no entry.
#include <vorex/proc_fs.h>
HOST_STANDIN int pid_ns_prepare_proc(struct pid_namespace *) { return 0; }
HOST_STANDIN struct proc_dir_entry *proc_create_data(const char *, umode_t, struct proc_dir_entry *,
                                                     const struct file_operations *, void *) {
  return nullptr;
}

// The dumpable mode natively: the two low bits of the map's flag word, as the kernel keeps them.
#include <vorex/binfmts.h>
#include <vorex/mm_types.h>
HOST_STANDIN int suid_dumpable;
HOST_STANDIN void set_dumpable(struct mm_struct *mm, int value) {
  if (value >= 0 && value <= SUID_DUMP_ROOT) mm->flags = (mm->flags & ~MMF_DUMPABLE_MASK) | (unsigned long)value;
}

// Terminals: no host task holds a controlling terminal, so there is none to let go of.
HOST_STANDIN void proc_clear_tty(struct task_struct *) {}

// Per-case accounting of tasks and free pages for the in-kernel test runner.
#include "case_accounting.h"

#include <vorex/file.h>
#include <vorex/cpu.h>
#include <vorex/exit.h>
#include <vorex/gfp.h>
#include <vorex/ktest.h>
#include <vorex/list.h>
#include <vorex/mmzone.h>
#include <vorex/mutex.h>
#include <vorex/pid.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/signal.h>
#include <vorex/swap.h>
#include <vorex/sched.h>
#include <vorex/vmstat.h>
#include <vorex/wait.h>
#include <vorex/workqueue.h>

#include "mm/percpu_internal.h"
#include "mm/slab_internal.h"

static int count_tasks(int *workers_out = nullptr) {
  int workers = 0;
  struct task_struct *p;
  read_lock(&tasklist_lock);
  int n = nr_threads;
  for_each_process(p)
    if (p->flags & TF_WQ_WORKER) workers++;  // workers are never part of a thread group
  read_unlock(&tasklist_lock);
  if (workers_out) *workers_out = workers;
  return n - workers;
}

static DECLARE_WAIT_QUEUE_HEAD(park_wq);
static bool parking_open = true;  // early cases and cases run outside the runner park for good

void ktest_parking(bool open) {
  WRITE_ONCE(parking_open, open);
  if (!open) wake_up_all(&park_wq);
}

void ktest_park() {
  DEFINE_WAIT(wait);
  for (;;) {
    prepare_to_wait(&park_wq, &wait, TASK_INTERRUPTIBLE);
    if (!READ_ONCE(parking_open)) break;
    schedule();
  }
  finish_wait(&park_wq, &wait);
  do_exit(0);
}

// The exact count: the global counter lags by what each CPU has not folded in yet.
static unsigned long counter(enum zone_stat_item item) {
  unsigned long n = 0;
  struct zone *zone;
  for_each_populated_zone(zone) n += zone_page_state_snapshot(zone, item);
  return n;
}

// The runner is init: like any init it collects the children that ended and that nobody else
// will (its own helper threads, and orphans handed to it), whatever their exit signal.
static void reap_children() {
  while (sys_wait4(-1, nullptr, WNOHANG | __WALL, nullptr) > 0) {
  }
}

void ktest_settle_usage(struct ktest_usage *u, int tasks, long wait_jiffies) {
  reap_children();
  for (long i = 0; i < wait_jiffies && count_tasks() > tasks; i++) {
    schedule_timeout_uninterruptible(1);
    reap_children();
  }
  // Files a kernel thread closed are released by delayed work a tick later.
  flush_delayed_fput();
  // A reaped task's record and stack go after a grace period; their slab objects then sit in
  // the per-CPU arrays and their pages on the per-CPU page lists until those are emptied.
  rcu_barrier();
  rcu_barrier_sched();
  rcu_barrier_bh();
  get_online_cpus();
  mutex_lock(&slab_mutex);
  struct kmem_cache *c;
  int i = 0;
  list_for_each_entry(c, &slab_caches, list) {
    (void)__kmem_cache_shrink(c, false);
    if (i < KTEST_CACHES) {
      struct slab_usage su = {};
      get_slabinfo(c, &su);
      u->caches[i] = c;
      u->cache_slabs[i] = su.num_slabs;
      u->cache_objs[i++] = su.active_objs;
    }
  }
  u->nr_caches = i;
  mutex_unlock(&slab_mutex);
  put_online_cpus();
  // Caches whose memory readers may still see after a free (task signal handlers) give their
  // empty slabs back only after a grace period.
  rcu_barrier();
  rcu_barrier_sched();
  // The settling sets off work of its own: callbacks run by the barriers queue work items, and
  // a pool whose last idle worker takes one forks a new worker. Until that worker has started
  // it is an ordinary task; a thread a callback started may still be ending. Either resolves
  // within a few ticks, whereas a task the case left stays.
  for (long i = 0; i < wait_jiffies && count_tasks() > tasks; i++) {
    schedule_timeout_uninterruptible(1);
    reap_children();
  }
  u->tasks = count_tasks(&u->workers);
  // What the settling itself set off (softirq threads woken by the callbacks, idle workers) has
  // its turn before the next case starts.
  schedule_timeout_uninterruptible(2);
  u->last_pid = READ_ONCE(init_pid_ns.last_pid);
  // Frees of per-CPU memory (the case's, or the callbacks') queue the per-CPU allocator's balance
  // work, which gives a surplus empty chunk's pages back: until it is done they may be counted
  // twice or not at all.
  flush_work(&pcpu_balance_work);
  // A page on its way to the LRU lists is held by the per-CPU vector it waits in: a page the case
  // dropped from the page cache is freed only when that vector drains, which depends on how
  // full the case found it.
  lru_add_drain_all();
  // Pages freed since, by the balance work or anything that ran during the wait, sit on the
  // per-CPU page lists, which the free count leaves out: empty them right before the count.
  drain_all_pages(nullptr);
  // The per-CPU allocator keeps populated pages of free areas for atomic requests (one page
  // per CPU unit for each): a cache, counted as free.
  u->free_pages = counter(NR_FREE_PAGES) + (unsigned long)READ_ONCE(pcpu_nr_empty_pop_pages) * (unsigned long)pcpu_nr_units;
  u->slab_pages = counter(NR_SLAB_RECLAIMABLE) + counter(NR_SLAB_UNRECLAIMABLE);
  u->stack_kb = counter(NR_KERNEL_STACK_KB);
}

void ktest_show_new_tasks(const struct ktest_usage *before, const char *suite, const char *name) {
  struct task_struct *p;
  read_lock(&tasklist_lock);
  // Pids are handed out upwards; the runs are far too short to wrap.
  for_each_process(p)
    if (p->pid > before->last_pid && !(p->flags & TF_WQ_WORKER)) printk("ktest: %s.%s: left task %d (%s)\n", suite, name, p->pid, p->comm);
  read_unlock(&tasklist_lock);
}

void ktest_show_cache_growth(const struct ktest_usage *before, const struct ktest_usage *after,
                             const char *suite, const char *name) {
  for (int i = 0; i < after->nr_caches; i++) {
    unsigned long objs = 0, slabs = 0;
    for (int j = 0; j < before->nr_caches; j++)
      if (before->caches[j] == after->caches[i]) objs = before->cache_objs[j], slabs = before->cache_slabs[j];
    if (after->cache_objs[i] > objs || after->cache_slabs[i] > slabs)
      printk("ktest: %s.%s: %ld more object(s) and %ld more slab(s) in %s\n", suite, name,
             (long)(after->cache_objs[i] - objs), (long)(after->cache_slabs[i] - slabs), after->caches[i]->name);
  }
}

// Kernel threads on the running system: creation through kthreadd, stopping, parking, binding,
// abandoned requests and the kthread workers.
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/ktest.h>
#include <vorex/rcupdate.h>
#include <vorex/kthread.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <asm/thread_info.h>
#include <asm/thread_info_offsets.h>

#include "../../mm/slab_internal.h"
#include "../sched/sched.h"

namespace {

struct runner {
  struct completion started, unparked;
  int runs;
  int parks;
};

void init_runner(struct runner *r) {
  init_completion(&r->started);
  init_completion(&r->unparked);
  r->runs = r->parks = 0;
}

// Runs until stopped, parking when asked; returns 42.
int run_until_stopped(void *data) {
  struct runner *r = (struct runner *)data;
  WRITE_ONCE(r->runs, r->runs + 1);
  complete(&r->started);
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) break;
    if (kthread_should_park()) {
      __set_current_state(TASK_RUNNING);
      WRITE_ONCE(r->parks, r->parks + 1);
      kthread_parkme();
      complete(&r->unparked);
      continue;
    }
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return 42;
}

struct drain {
  struct kmem_cache *cache;
  struct completion done;
};

int drain_here(void *data) {
  struct drain *d = (struct drain *)data;
  kmem_cache_shrink(d->cache);
  complete(&d->done);
  while (!kthread_should_stop()) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (!kthread_should_stop()) schedule();
    __set_current_state(TASK_RUNNING);
  }
  return 0;
}

// Active objects of the kmalloc class of `size`. Records freed after a grace period are freed
// first; objects parked in the CPUs' arrays count as active: each CPU's array is emptied, the
// other CPU's by a thread bound to it.
unsigned long kmalloc_active(size_t size) {
  rcu_barrier_sched();
  struct drain d = {kmalloc_slab(size, GFP_KERNEL), {}};
  init_completion(&d.done);
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    if (cpu == task_cpu(current) || !cpu_online(cpu)) continue;
    struct task_struct *t = kthread_create_on_cpu(drain_here, &d, cpu, "kt-drain/%u");
    if (IS_ERR(t)) continue;
    kthread_unpark(t);
    wait_for_completion(&d.done);
    kthread_stop(t);
  }
  kmem_cache_shrink(d.cache);
  struct slab_usage u = {};
  get_slabinfo(d.cache, &u);
  return u.active_objs;
}

}  // namespace

KTEST_LATE(kthread, created_thread_context_and_stop_before_run) {
  struct runner r;
  init_runner(&r);
  struct task_struct *k = kthread_create(run_until_stopped, &r, "%s-%d", "a-rather-long-thread-name", 7);
  KASSERT_TRUE(!IS_ERR(k));
  // Cut to 15 characters and the terminating zero.
  KEXPECT_EQ(0, strcmp("a-rather-long-t", k->comm));
  // Clean context: a child of kthreadd sharing its fs and files, no address space, all CPUs,
  // normal policy at nice 0.
  KEXPECT_TRUE(k->flags & TF_KTHREAD);
  KEXPECT_EQ(kthreadd_task, k->real_parent);
  KEXPECT_EQ(kthreadd_task->fs, k->fs);
  KEXPECT_EQ(kthreadd_task->files, k->files);
  KEXPECT_TRUE(k->mm == nullptr);
  KEXPECT_EQ(0u, k->policy);
  KEXPECT_EQ(120, k->static_prio);
  KEXPECT_EQ(120, k->prio);
  struct cpumask all = CPU_MASK_ALL;
  KEXPECT_TRUE(cpumask_equal(&all, &k->cpus_allowed));
  KEXPECT_EQ((void *)&r, kthread_data(k));
  KEXPECT_EQ((void *)&r, probe_kthread_data(k));
  KEXPECT_TRUE(probe_kthread_data(&init_task) == nullptr);
  // Never woken: it exits with -EINTR without running its function.
  KEXPECT_EQ(-EINTR, kthread_stop(k));
  KEXPECT_EQ(0, r.runs);
  // kthreadd itself: task 2, named, never frozen.
  KEXPECT_EQ(2, kthreadd_task->pid);
  KEXPECT_EQ(0, strcmp("kthreadd", kthreadd_task->comm));
  KEXPECT_TRUE(kthreadd_task->flags & TF_NO_FREEZE);
}

KTEST_LATE(kthread, run_then_stop_returns_the_function_result) {
  struct runner r = {};
  init_runner(&r);
  struct task_struct *k = kthread_run(run_until_stopped, &r, "kt-run");
  KASSERT_TRUE(!IS_ERR(k));
  wait_for_completion(&r.started);
  KEXPECT_EQ(1, r.runs);
  KEXPECT_EQ(42, kthread_stop(k));
}

KTEST_LATE(kthread, park_unpark_and_park_errors) {
  struct runner r = {};
  init_runner(&r);
  struct task_struct *k = kthread_run(run_until_stopped, &r, "kt-park");
  KASSERT_TRUE(!IS_ERR(k));
  wait_for_completion(&r.started);

  KEXPECT_EQ(0, kthread_park(k));
  KEXPECT_EQ(1, r.parks);
  KEXPECT_EQ((long)TASK_PARKED, k->state);
  // Already parked: returns at once, no second park.
  KEXPECT_EQ(0, kthread_park(k));
  KEXPECT_EQ(1, r.parks);
  kthread_unpark(k);
  wait_for_completion(&r.unparked);
  // Parking again works, and a stop takes a parked thread out of its park.
  KEXPECT_EQ(0, kthread_park(k));
  KEXPECT_EQ(2, r.parks);
  KEXPECT_EQ(42, kthread_stop(k));
  KEXPECT_EQ(2, r.parks);

  // No control record: the idle task and this (plain kernel_thread) task.
  KEXPECT_EQ(-ENOSYS, kthread_park(&init_task));
  KEXPECT_EQ(-ENOSYS, kthread_park(current));
}

namespace {
struct self_park {
  struct completion done;
  bool asked_after;
  int ret;
};
int park_self(void *data) {
  struct self_park *s = (struct self_park *)data;
  // On itself the call only sets the bit: it must not wait for its own park.
  s->ret = kthread_park(current);
  s->asked_after = kthread_should_park();
  complete(&s->done);
  while (!kthread_should_stop()) {
    if (kthread_should_park()) kthread_parkme();
  }
  return 0;
}
}  // namespace

KTEST_LATE(kthread, park_on_itself_sets_the_bit_without_waiting) {
  struct self_park s = {};
  init_completion(&s.done);
  struct task_struct *k = kthread_run(park_self, &s, "kt-selfpark");
  KASSERT_TRUE(!IS_ERR(k));
  wait_for_completion(&s.done);
  KEXPECT_EQ(0, s.ret);
  KEXPECT_TRUE(s.asked_after);
  KEXPECT_EQ(0, kthread_stop(k));
}

KTEST_LATE(kthread, per_cpu_thread_and_binding) {
  unsigned int cpu = num_online_cpus() > 1 ? 1 : 0;
  struct runner r = {};
  init_runner(&r);
  struct task_struct *k = kthread_create_on_cpu(run_until_stopped, &r, cpu, "kt-cpu/%u");
  KASSERT_TRUE(!IS_ERR(k));
  char want[16];
  snprintf(want, sizeof(want), "kt-cpu/%u", cpu);
  KEXPECT_EQ(0, strcmp(want, k->comm));
  // Returned parked, before its function ever ran; bound at the first unpark.
  KEXPECT_EQ((long)TASK_PARKED, k->state);
  KEXPECT_EQ(0, r.runs);
  kthread_unpark(k);
  wait_for_completion(&r.started);
  KEXPECT_TRUE(cpumask_equal(cpumask_of(cpu), &k->cpus_allowed));
  KEXPECT_TRUE(k->flags & TF_NO_SETAFFINITY);
  KEXPECT_EQ(cpu, task_cpu(k));
  KEXPECT_EQ(42, kthread_stop(k));

  // kthread_bind on a created thread fixes it to that CPU.
  struct task_struct *b = kthread_create(run_until_stopped, &r, "kt-bind");
  KASSERT_TRUE(!IS_ERR(b));
  KEXPECT_TRUE(!(b->flags & TF_NO_SETAFFINITY));
  kthread_bind(b, 0);
  KEXPECT_TRUE(cpumask_equal(cpumask_of(0), &b->cpus_allowed));
  KEXPECT_TRUE(b->flags & TF_NO_SETAFFINITY);
  KEXPECT_EQ(-EINTR, kthread_stop(b));
}

static int must_not_run(void *) { return 99; }

// Tasks other than the workqueue pools' workers, which the pools start and end on their own.
static int tasks_but_workers() {
  int n = 0;
  struct task_struct *p;
  read_lock(&tasklist_lock);
  for_each_process(p)
    if (!(p->flags & TF_WQ_WORKER)) n++;
  read_unlock(&tasklist_lock);
  return n;
}

KTEST_LATE(kthread, killed_requester_gets_eintr_and_the_request_is_freed_once) {
  // Everything on this CPU: kernel code is not preempted, so kthreadd serves nothing until this
  // task sleeps, and each thread it creates runs to its end once it runs.
  struct cpumask saved = kthreadd_task->cpus_allowed;
  set_cpus_allowed_ptr(kthreadd_task, cpumask_of(task_cpu(current)));
  int before = tasks_but_workers();
  const size_t request_size = sizeof(void *) * 5 + sizeof(struct list_head);
  // What one created-and-stopped thread leaves in the request's size class (records that are
  // freed only after a grace period), as the measure for the rounds below.
  unsigned long active = kmalloc_active(request_size);
  {
    struct runner r;
    init_runner(&r);
    struct task_struct *b = kthread_create(run_until_stopped, &r, "kt-control");
    KASSERT_TRUE(!IS_ERR(b));
    KEXPECT_EQ(-EINTR, kthread_stop(b));
  }
  unsigned long per_thread = kmalloc_active(request_size) - active;
  active = kmalloc_active(request_size);

  volatile u32 *ti_flags = (volatile u32 *)((char *)current->stack + TI_FLAGS);
  *ti_flags = *ti_flags | (1u << TIF_SIGPENDING);
  current->pending.signal.sig[0] |= 1ul << (9 - 1);  // SIGKILL
  struct task_struct *k = kthread_create(must_not_run, nullptr, "kt-killed");
  current->pending.signal.sig[0] &= ~(1ul << (9 - 1));
  *ti_flags = *ti_flags & ~(1u << TIF_SIGPENDING);
  KEXPECT_EQ((long)-EINTR, PTR_ERR(k));

  // Further requests, waited for, let kthreadd and the thread it made for the abandoned request
  // run while this task sleeps; that thread frees the request and exits. The abandoned request
  // may not even be served yet (its thread not counted yet): kthreadd serves in
  // order, so one more request waited for means it was.
  int rounds = 0;
  for (; rounds < 20 && (rounds == 0 || tasks_but_workers() != before); rounds++) {
    struct runner r;
    init_runner(&r);
    struct task_struct *b = kthread_create(run_until_stopped, &r, "kt-after");
    KASSERT_TRUE(!IS_ERR(b));
    KEXPECT_EQ(-EINTR, kthread_stop(b));
  }
  // The last stopped thread may still be on its way out.
  for (int i = 0; i < 100 && tasks_but_workers() != before; i++) schedule_timeout_uninterruptible(1);
  KEXPECT_EQ(before, tasks_but_workers());
  KEXPECT_EQ(active + per_thread * (unsigned long)(rounds + 1), kmalloc_active(request_size));
  set_cpus_allowed_ptr(kthreadd_task, &saved);
}

namespace {
struct blocker {
  struct kthread_work work;
  struct completion entered, release;
};
void block_fn(struct kthread_work *work) {
  struct blocker *b = container_of(work, struct blocker, work);
  complete(&b->entered);
  wait_for_completion(&b->release);
}
int counted_runs;
void count_fn(struct kthread_work *) { counted_runs++; }
}  // namespace

KTEST_LATE(kthread, worker_queue_and_flush) {
  DEFINE_KTHREAD_WORKER(worker);
  struct task_struct *k = kthread_run(kthread_worker_fn, &worker, "kt-worker");
  KASSERT_TRUE(!IS_ERR(k));

  struct kthread_work never;
  init_kthread_work(&never, count_fn);
  flush_kthread_work(&never);  // never queued: returns at once
  KEXPECT_TRUE(never.worker == nullptr);

  struct blocker b;
  init_kthread_work(&b.work, block_fn);
  init_completion(&b.entered);
  init_completion(&b.release);
  counted_runs = 0;
  struct kthread_work counted;
  init_kthread_work(&counted, count_fn);

  KEXPECT_TRUE(queue_kthread_work(&worker, &b.work));
  wait_for_completion(&b.entered);
  {
    spin_guard_irq guard(&worker.lock);
    KEXPECT_EQ(&b.work, worker.current_work);
  }
  KEXPECT_TRUE(queue_kthread_work(&worker, &counted));
  // Queued already: refused, nothing changes.
  KEXPECT_TRUE(!queue_kthread_work(&worker, &counted));
  {
    spin_guard_irq guard(&worker.lock);
    KEXPECT_EQ(worker.work_list.next, &counted.node);
    KEXPECT_EQ(worker.work_list.prev, &counted.node);
  }
  complete(&b.release);
  flush_kthread_work(&counted);
  KEXPECT_EQ(1, counted_runs);
  KEXPECT_TRUE(list_empty(&counted.node));
  flush_kthread_work(&counted);  // no longer queued nor running

  KEXPECT_TRUE(queue_kthread_work(&worker, &counted));
  flush_kthread_worker(&worker);
  KEXPECT_EQ(2, counted_runs);

  KEXPECT_EQ(0, kthread_stop(k));
  KEXPECT_TRUE(worker.task == nullptr);
}

// Changing allowed CPUs with real threads on both CPUs: a running thread moves before the call
// returns, a dying CPU's tasks go elsewhere, kernel threads may use an online CPU that is not
// active, and the affinity calls' checks and user-copy rules.
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/kthread.h>
#include <vorex/ktest.h>
#include <vorex/mm_types.h>
#include <vorex/percpu.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/smp.h>
#include <asm/mmu_context.h>

#include "../sched.h"
#include "wait_until.h"


namespace {

struct spinner {
  volatile int cpu_seen;
  volatile unsigned long spins;
  struct task_struct *task;
};

int spin_fn(void *arg) {
  auto *s = static_cast<spinner *>(arg);
  while (!kthread_should_stop()) {
    s->cpu_seen = smp_processor_id();
    s->spins = s->spins + 1;
    _cond_resched();
  }
  return 0;
}

cpumask_t mask_of_bits(unsigned long bits) {
  cpumask_t m;
  cpumask_clear(&m);
  m.bits[0] = bits;
  return m;
}

// Waits (bounded) until the spinner has run on `cpu` after this call.
bool seen_running_on(spinner *s, int cpu) {
  for (int i = 0; i < 500; i++) {
    unsigned long before = s->spins;
    schedule_timeout_uninterruptible(1);
    if (s->spins != before && s->cpu_seen == cpu) return true;
  }
  return false;
}

// A spinning kernel thread allowed only on `cpu` (not bound: user-style mask changes apply).
bool start_spinner(spinner *s, int cpu) {
  s->cpu_seen = -1;
  s->spins = 0;
  s->task = kthread_create(spin_fn, s, "affinity-spin");
  if (IS_ERR(s->task)) return false;
  if (set_cpus_allowed_ptr(s->task, cpumask_of((unsigned int)cpu)) != 0) return false;
  wake_up_process(s->task);
  return seen_running_on(s, cpu);
}

int down(unsigned int cpu) {
  cpu_maps_update_begin();
  int ret = _cpu_down(cpu, 0, CPUHP_OFFLINE);
  cpu_maps_update_done();
  return ret;
}

void allow_all() { (void)set_cpus_allowed_ptr(current, cpu_possible_mask); }

}  // namespace

KTEST_LATE(affinity, running_tasks_move_before_return) {
  KASSERT_TRUE(cpu_active(1));
  // The caller itself: it is running, so its own CPU's stopper moves it.
  KASSERT_EQ(0, set_cpus_allowed_ptr(current, cpumask_of(0)));
  KEXPECT_EQ(0, smp_processor_id());
  KASSERT_EQ(0, set_cpus_allowed_ptr(current, cpumask_of(1)));
  KEXPECT_EQ(1, smp_processor_id());
  KASSERT_EQ(0, set_cpus_allowed_ptr(current, cpumask_of(0)));

  // Another thread running on CPU 1.
  spinner s;
  KASSERT_TRUE(start_spinner(&s, 1));
  KEXPECT_EQ(0, set_cpus_allowed_ptr(s.task, cpumask_of(0)));
  KEXPECT_EQ(0u, task_cpu(s.task));
  KEXPECT_TRUE(seen_running_on(&s, 0));
  // A mask without a usable CPU is refused and changes nothing.
  cpumask_t none = mask_of_bits(0x4);
  KEXPECT_EQ(-EINVAL, set_cpus_allowed_ptr(s.task, &none));
  KEXPECT_TRUE(cpumask_equal(cpumask_of(0), &s.task->cpus_allowed));
  KEXPECT_EQ(1, s.task->nr_cpus_allowed);
  kthread_stop(s.task);
  allow_all();
}

// The caller of sched_exec sleeps while its CPU's stopper runs, so the stopper finds it off the
// queue and leaves it to the wake-up's placement: the offer goes through the stopper and returns.
KTEST_LATE(affinity, exec_offer_goes_through_the_stopper) {
  spinner s;
  KASSERT_EQ(0, set_cpus_allowed_ptr(current, cpumask_of(0)));
  KASSERT_TRUE(start_spinner(&s, 0));
  // Long enough for the spinner's load to show in CPU 0's averages.
  schedule_timeout_uninterruptible(100);
  allow_all();
  KEXPECT_EQ(1, current->sched_class->select_task_rq(current, 0, SD_BALANCE_EXEC, 0));
  sched_exec();
  KEXPECT_TRUE(cpu_active((unsigned int)smp_processor_id()));
  kthread_stop(s.task);
}

KTEST_LATE(affinity, dying_cpu_hands_its_tasks_over) {
  KASSERT_TRUE(cpu_online(1));
  spinner s;
  KASSERT_TRUE(start_spinner(&s, 1));
  KASSERT_EQ(0, down(1));
  // Nothing left for it on CPU 1: it falls back to every possible CPU and runs on CPU 0.
  KEXPECT_EQ(0u, task_cpu(s.task));
  KEXPECT_TRUE(cpumask_equal(cpu_possible_mask, &s.task->cpus_allowed));
  KEXPECT_TRUE(seen_running_on(&s, 0));

  // Only an offline CPU: refused, the mask stays.
  cpumask_t before = current->cpus_allowed;
  KEXPECT_EQ(-EINVAL, sched_setaffinity(0, cpumask_of(1)));
  KEXPECT_TRUE(cpumask_equal(&before, &current->cpus_allowed));
  // What is read back is the allowed CPUs that are active.
  cpumask_t got;
  KEXPECT_EQ(0l, sched_getaffinity(0, &got));
  KEXPECT_TRUE(cpumask_equal(cpumask_of(0), &got));

  KASSERT_EQ(0, cpu_up(1));
  KEXPECT_TRUE(cpu_active(1));
  KEXPECT_EQ(0, set_cpus_allowed_ptr(s.task, cpumask_of(1)));
  KEXPECT_TRUE(seen_running_on(&s, 1));
  kthread_stop(s.task);
}

KTEST_LATE(affinity, kernel_thread_runs_on_online_inactive_cpu) {
  KASSERT_TRUE(cpu_online(1));
  set_cpu_active(1, false);
  synchronize_sched();
  spinner s;
  bool ran = start_spinner(&s, 1);
  if (!IS_ERR(s.task)) kthread_stop(s.task);
  set_cpu_active(1, true);
  KEXPECT_TRUE(ran);
}

KTEST_LATE(affinity, system_calls) {
  u32 words[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
  // The length must cover the CPU ids and be a whole number of words.
  KEXPECT_EQ(-EINVAL, sys_sched_getaffinity(0, 0, words));
  KEXPECT_EQ(-EINVAL, sys_sched_getaffinity(0, 2, words));
  KEXPECT_EQ(-EINVAL, sys_sched_getaffinity(0, 6, words));
  KEXPECT_EQ(4l, sys_sched_getaffinity(0, 8, words));
  KEXPECT_EQ(0x3u, words[0]);
  KEXPECT_EQ(0xFFFFFFFFu, words[1]);
  KEXPECT_EQ(-ESRCH, sys_sched_getaffinity(32000, 4, words));

  // A short mask fills the low bytes only.
  u8 byte = 0x02;
  KEXPECT_EQ(0l, sys_sched_setaffinity(0, 1, &byte));
  KEXPECT_EQ(1, smp_processor_id());
  KEXPECT_TRUE(cpumask_equal(cpumask_of(1), &current->cpus_allowed));
  KEXPECT_EQ(-EINVAL, sys_sched_setaffinity(0, 0, &byte));
  KEXPECT_TRUE(cpumask_equal(cpumask_of(1), &current->cpus_allowed));
  u32 word = 0x1;
  KEXPECT_EQ(0l, sys_sched_setaffinity(0, 4, &word));
  KEXPECT_EQ(0, smp_processor_id());
  KEXPECT_EQ(-ESRCH, sys_sched_setaffinity(32000, 4, &word));
  allow_all();
}

KTEST_LATE(affinity, bound_threads_refuse_only_the_system_call) {
  spinner s;
  s.cpu_seen = -1;
  s.spins = 0;
  s.task = kthread_create(spin_fn, &s, "affinity-bound");
  KASSERT_TRUE(!IS_ERR(s.task));
  kthread_bind(s.task, 0);
  KEXPECT_TRUE((s.task->flags & TF_NO_SETAFFINITY) != 0);
  cpumask_t both = mask_of_bits(0x3);
  KEXPECT_EQ(-EINVAL, sched_setaffinity(s.task->pid, &both));
  KEXPECT_TRUE(cpumask_equal(cpumask_of(0), &s.task->cpus_allowed));
  KEXPECT_EQ(0, set_cpus_allowed_ptr(s.task, &both));
  KEXPECT_TRUE(cpumask_equal(&both, &s.task->cpus_allowed));
  wake_up_process(s.task);
  kthread_stop(s.task);
}

// Two running threads on different CPUs exchange their CPUs through both stoppers; a task not
// allowed on the other CPU, or two tasks on one CPU, are refused.
KTEST_LATE(affinity, migrate_swap_exchanges_running_tasks) {
  KASSERT_TRUE(cpu_active(1));
  spinner a, b;
  KASSERT_TRUE(start_spinner(&a, 0));
  KASSERT_TRUE(start_spinner(&b, 1));
  KEXPECT_EQ(-EINVAL, migrate_swap(a.task, b.task));
  KEXPECT_EQ(-EINVAL, migrate_swap(a.task, a.task));
  KEXPECT_EQ(0u, task_cpu(a.task));
  KEXPECT_EQ(1u, task_cpu(b.task));

  cpumask_t both = mask_of_bits(0x3);
  KEXPECT_EQ(0, set_cpus_allowed_ptr(a.task, &both));
  KEXPECT_EQ(0, set_cpus_allowed_ptr(b.task, &both));
  unsigned int ca = task_cpu(a.task), cb = task_cpu(b.task);
  if (ca != cb) {
    KEXPECT_EQ(0, migrate_swap(a.task, b.task));
    KEXPECT_EQ(cb, task_cpu(a.task));
    KEXPECT_EQ(ca, task_cpu(b.task));
    KEXPECT_TRUE(seen_running_on(&a, (int)cb));
  }
  kthread_stop(a.task);
  kthread_stop(b.task);
}

// The cpuset code's questions: a thread user space may not re-mask may not move, a plain one
// may; a set may shrink only while the deadline bandwidth granted fits on the CPUs left.
KTEST_LATE(affinity, cpuset_checks) {
  spinner s;
  s.task = kthread_create(spin_fn, &s, "affinity-attach");
  KASSERT_TRUE(!IS_ERR(s.task));
  cpumask_t both = mask_of_bits(0x3);
  KEXPECT_EQ(0, task_can_attach(s.task, &both));
  kthread_bind(s.task, 0);
  KEXPECT_EQ(-EINVAL, task_can_attach(s.task, &both));
  wake_up_process(s.task);
  kthread_stop(s.task);

  cpumask_t none = mask_of_bits(0);
  KEXPECT_EQ(1, cpuset_cpumask_can_shrink(&none, &none));
  struct dl_bw *dl_b = dl_bw_of(0);
  KASSERT_TRUE(dl_b->bw != (u64)-1);
  unsigned long flags;
  raw_spin_lock_irqsave(&dl_b->lock, flags);
  u64 saved = dl_b->total_bw;
  // One and a half CPUs' worth granted: two CPUs hold it, one does not.
  dl_b->total_bw = dl_b->bw + dl_b->bw / 2;
  raw_spin_unlock_irqrestore(&dl_b->lock, flags);
  KEXPECT_EQ(1, cpuset_cpumask_can_shrink(&both, &both));
  KEXPECT_EQ(0, cpuset_cpumask_can_shrink(&both, cpumask_of(0)));
  KEXPECT_EQ(0, cpuset_cpumask_can_shrink(&both, &none));
  raw_spin_lock_irqsave(&dl_b->lock, flags);
  dl_b->total_bw = saved;
  raw_spin_unlock_irqrestore(&dl_b->lock, flags);
  KEXPECT_EQ(1, cpuset_cpumask_can_shrink(&both, cpumask_of(0)));
}

// "maxcpus=1" (a boot of its own): CPU 1 never came up, so it is inactive and outside every root
// domain. A deadline task may not move to a set holding only that CPU: there is no root domain to
// admit its bandwidth on.
KTEST_ALONE(affinity_up, deadline_task_to_inactive_cpu_is_busy) {
  KASSERT_TRUE(cpu_present(1) && !cpu_active(1));
  struct task_struct *t = kthread_create(spin_fn, nullptr, "affinity-dl");
  KASSERT_TRUE(!IS_ERR(t));
  const u64 ms = 1000000ull;
  KASSERT_EQ(0, sched_setattr_kthread(t, SCHED_DEADLINE, 0, 10 * ms, 100 * ms, 100 * ms));
  KEXPECT_EQ(-EBUSY, task_can_attach(t, cpumask_of(1)));
  KEXPECT_EQ(0, task_can_attach(t, cpumask_of(0)));
  KEXPECT_EQ(0, sched_setattr_kthread(t, SCHED_NORMAL, 0, 0, 0, 0));
  kthread_stop(t);
}

namespace {

struct mm_struct *lent_mm;
volatile int lent;

// Loads a borrowed address space the way a kernel thread does (with a reference of its own, and
// the one on the space it borrowed before given back), and leaves it to the next task on this
// CPU when it sleeps.
int lend_fn(void *) {
  preempt_disable();
  struct mm_struct *old = current->active_mm;
  mmgrab(lent_mm);
  current->active_mm = lent_mm;
  switch_mm(old, lent_mm);
  preempt_enable();
  mmdrop(old);
  lent = 1;
  while (!kthread_should_stop()) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (!kthread_should_stop()) schedule();
    __set_current_state(TASK_RUNNING);
  }
  return 0;
}

}  // namespace

DECLARE_PER_CPU(struct task_struct *, idle_threads);

// An offline CPU's idle task gives back the address space it was lent: it leaves with the
// kernel's own, and the space no longer counts the CPU as one that has it loaded.
KTEST_LATE(affinity, offline_idle_task_gives_back_borrowed_space) {
  KASSERT_TRUE(cpu_online(1));
  lent_mm = mm_alloc();
  KASSERT_TRUE(lent_mm != nullptr);
  lent = 0;
  struct task_struct *t = kthread_create(lend_fn, nullptr, "affinity-lend");
  KASSERT_TRUE(!IS_ERR(t));
  KASSERT_EQ(0, set_cpus_allowed_ptr(t, cpumask_of(1)));
  wake_up_process(t);
  KWAIT_WITHIN(500, lent);
  KASSERT_EQ(1, lent);
  schedule_timeout_uninterruptible(2);
  KEXPECT_TRUE(cpumask_test_cpu(1, mm_cpumask(lent_mm)));

  KASSERT_EQ(0, down(1));
  struct task_struct *idle = per_cpu(idle_threads, 1);
  bool given_back = idle->active_mm == &init_mm && !cpumask_test_cpu(1, mm_cpumask(lent_mm));
  KEXPECT_TRUE(given_back);
  KEXPECT_EQ(0, cpu_up(1));
  kthread_stop(t);
  // Every borrower gave its reference back: the users' one is left, and the last user frees it.
  KEXPECT_EQ(1, atomic_read(&lent_mm->mm_count));
  KEXPECT_EQ(1, atomic_read(&lent_mm->mm_users));
  // Freed only when no CPU can still have it loaded.
  if (given_back) mmput(lent_mm);
}

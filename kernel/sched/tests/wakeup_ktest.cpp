// Wake-ups with real kernel threads on both CPUs: the wake list's one IPI per burst (counted by
// the model's test register block), wake queues, state masks, tasks still queued, and the
// reset-on-fork rule for a forking thread's nice value.
#include <asm/tlmd-regs.h>
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <vorex/irqflags.h>
#include <vorex/ktest.h>
#include <vorex/percpu.h>
#include <vorex/pid.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/smp.h>

#include "../sched.h"


namespace {

[[noreturn]] void park() {
  ktest_park();
}

void move_to(int cpu) {
  (void)set_cpus_allowed_ptr(current, cpumask_of((unsigned int)cpu));
  while (smp_processor_id() != cpu) schedule_timeout_uninterruptible(1);
}

struct task_struct *task_of(long pid) {
  rcu_read_lock();
  struct task_struct *t = find_task_by_vpid((int)pid);
  rcu_read_unlock();
  return t;
}

// A thread that sleeps uninterruptibly on `cpu` and counts its wake-ups.
struct sleeper {
  int cpu;
  volatile int wakeups;
  volatile int asleep;
  volatile int stop;
  struct task_struct *task;
};

int sleep_loop(void *arg) {
  auto *s = static_cast<sleeper *>(arg);
  move_to(s->cpu);
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (s->stop) break;
    s->asleep = 1;
    schedule();
    s->asleep = 0;
    s->wakeups = s->wakeups + 1;
  }
  __set_current_state(TASK_RUNNING);
  do_exit(0);
}

// Ends a started sleeper when the case leaves the scope.
struct sleeper_end {
  sleeper *s;
  ~sleeper_end() {
    s->stop = 1;
    wake_up_process(s->task);
  }
};

// Starts the sleeper and waits until it is off its CPU, asleep.
bool start_sleeper(sleeper *s, int cpu) {
  s->cpu = cpu;
  s->wakeups = 0;
  s->asleep = 0;
  s->stop = 0;
  long pid = kernel_thread(sleep_loop, s, 0);
  if (pid <= 0) return false;
  s->task = task_of(pid);
  if (!s->task) return false;
  while (!s->asleep || __atomic_load_n(&s->task->on_cpu, __ATOMIC_ACQUIRE) || s->task->on_rq ||
         task_cpu(s->task) != (unsigned int)cpu)
    schedule_timeout_uninterruptible(1);
  return true;
}

void wait_for_sleep(sleeper *s) {
  while (!s->asleep || __atomic_load_n(&s->task->on_cpu, __ATOMIC_ACQUIRE) || s->task->on_rq)
    schedule_timeout_uninterruptible(1);
}

}  // namespace

// wake_q_add twice for one task queues it once, with one reference, and wakes it once.
KTEST_LATE(wakeup, wake_queue_takes_a_task_once) {
  static sleeper s;
  KASSERT_TRUE(start_sleeper(&s, 0));
  sleeper_end end{&s};
  int usage = atomic_read(&s.task->usage);
  DEFINE_WAKE_Q(q);
  wake_q_add(&q, s.task);
  wake_q_add(&q, s.task);
  KEXPECT_EQ(usage + 1, atomic_read(&s.task->usage));
  wake_up_q(&q);
  KEXPECT_EQ(usage, atomic_read(&s.task->usage));
  while (s.wakeups == 0) schedule_timeout_uninterruptible(1);
  wait_for_sleep(&s);
  KEXPECT_EQ(1, s.wakeups);
}

// A state outside the mask: 0 and nothing changes. A task still queued (it set its state but has
// not switched away): 1, it is running again, and it is not queued a second time.
KTEST_LATE(wakeup, state_mask_and_still_queued) {
  static sleeper s;
  KASSERT_TRUE(start_sleeper(&s, 0));
  sleeper_end end{&s};
  KEXPECT_EQ(0, wake_up_state(s.task, TASK_INTERRUPTIBLE));
  KEXPECT_EQ((long)TASK_UNINTERRUPTIBLE, s.task->state);
  KEXPECT_EQ(0, s.task->on_rq);
  KEXPECT_EQ(0, s.wakeups);
  wake_up_process(s.task);  // leave it as it was found

  struct rq *rq = cpu_rq(smp_processor_id());
  unsigned int running = rq->nr_running;
  set_current_state(TASK_INTERRUPTIBLE);
  KEXPECT_EQ(1, wake_up_process(current));
  KEXPECT_EQ((long)TASK_RUNNING, current->state);
  KEXPECT_EQ(TASK_ON_RQ_QUEUED, current->on_rq);
  KEXPECT_EQ(running, rq->nr_running);
}

namespace {

constexpr u32 kSoftIrqs1 = 0x4FF000 + 0x14;  // software-interrupt exceptions taken by thread 1
volatile int holding, release;

// Keeps CPU 1 in an interrupt handler (interrupts off) until released, so that wake-ups queue up
// on its wake list without being run.
void hold_cpu1(void *) {
  holding = 1;
  while (!release) {
  }
}

}  // namespace

// Two wake-ups sent to CPU 1 before it runs its wake list raise one IPI between them. Needs the
// model's test register block (board option --test-block): run by its own test entry.
KTEST_ALONE(wakeup_tb, two_wakeups_one_ipi) {
  KASSERT_TRUE(cpu_online(1));
  static sleeper a, b;
  KASSERT_TRUE(start_sleeper(&a, 1));
  sleeper_end end_a{&a};
  KASSERT_TRUE(start_sleeper(&b, 1));
  sleeper_end end_b{&b};
  holding = 0;
  release = 0;
  KASSERT_EQ(0, smp_call_function_single(1, hold_cpu1, nullptr, 0));
  while (!holding) {
  }
  tlmd_reg_write_sync(kSoftIrqs1, 0);
  KEXPECT_EQ(1, wake_up_process(a.task));
  KEXPECT_EQ(1, wake_up_process(b.task));
  KEXPECT_TRUE(cpu_rq(1)->wake_list.first != nullptr);
  release = 1;
  while (a.wakeups == 0 || b.wakeups == 0) schedule_timeout_uninterruptible(1);
  wait_for_sleep(&a);
  wait_for_sleep(&b);
  KEXPECT_EQ(1u, tlmd_reg_read(kSoftIrqs1));
  KEXPECT_EQ(1, a.wakeups);
  KEXPECT_EQ(1, b.wakeups);
}

namespace {

struct fork_result {
  int child_prio;
  unsigned long child_weight;
  struct completion go, done;
};

int forked_child(void *) { park(); }

// Waits until its nice value is set (while it is off the run queue), then forks.
int fork_when_told(void *arg) {
  auto *r = static_cast<fork_result *>(arg);
  wait_for_completion(&r->go);
  struct task_struct *child = task_of(kernel_thread(forked_child, nullptr, 0));
  if (child) {
    r->child_prio = child->static_prio;
    r->child_weight = child->se.load.weight;
  }
  complete(&r->done);
  park();
}

}  // namespace

// Reset-on-fork brings a negative nice back to 0 (weight 1024) and keeps a positive one.
KTEST_LATE(wakeup, reset_on_fork_nice) {
  static const struct {
    int nice, prio;
    unsigned long weight;
  } cases[] = {{-5, 120, 1024}, {5, 125, 335}};
  for (const auto &c : cases) {
    static fork_result r;
    r = {};
    init_completion(&r.go);
    init_completion(&r.done);
    struct task_struct *t = task_of(kernel_thread(fork_when_told, &r, 0));
    KASSERT_TRUE(t != nullptr);
    // Its weight changes only while it is off the queue, so the queue's load stays consistent.
    while (t->state == TASK_RUNNING || t->on_rq || __atomic_load_n(&t->on_cpu, __ATOMIC_ACQUIRE))
      schedule_timeout_uninterruptible(1);
    t->static_prio = 120 + c.nice;
    t->prio = t->normal_prio = t->static_prio;
    set_load_weight(t);
    t->sched_reset_on_fork = 1;
    complete(&r.go);
    wait_for_completion(&r.done);
    KEXPECT_EQ(c.prio, r.child_prio);
    KEXPECT_EQ(c.weight, r.child_weight);
  }
}

// The line-discipline semaphore with its parties on both CPUs: real timed sleeps, writer
// preference across CPUs, and mutual exclusion under load. Each party is a kernel thread bound to
// one CPU; the test task only starts, releases and collects them.
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <asm/delay.h>
#include <vorex/err.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/percpu.h>
#include <vorex/sched.h>
#include <vorex/timer.h>
#include <vorex/tty_ldsem.h>

#include "wait_until.h"

namespace {

// The readers waiting on `sem`, read under its wait lock.
unsigned int wait_readers(struct ld_semaphore *sem) {
  unsigned long flags;
  raw_spin_lock_irqsave(&sem->wait_lock, flags);
  unsigned int n = sem->wait_readers;
  raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
  return n;
}

struct party {
  struct ld_semaphore *sem;
  bool write;
  long timeout;
  int result;            // what the down call returned
  int cpu;               // where it ran
  unsigned long waited;  // jiffies spent in the down call
  int count_after;       // the count right after the down call
  int seq;               // order in which the side was granted
  struct completion done;
};

atomic_t grant_seq;
atomic_t inside_readers, inside_writers;
atomic_t overlaps;

// Takes the asked side once, notes when and how, holds it for `hold_ms`, and releases it.
int hold_ms;
int take_once(void *arg) {
  auto *p = static_cast<party *>(arg);
  p->cpu = smp_processor_id();
  unsigned long start = jiffies;
  p->result = p->write ? ldsem_down_write(p->sem, p->timeout) : ldsem_down_read(p->sem, p->timeout);
  p->waited = jiffies - start;
  p->count_after = atomic_read(&p->sem->count);
  if (p->result) {
    p->seq = atomic_inc_return(&grant_seq);
    if (hold_ms) mdelay(hold_ms);
    if (p->write)
      ldsem_up_write(p->sem);
    else
      ldsem_up_read(p->sem);
  }
  complete(&p->done);
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}

struct task_struct *start_on(unsigned int cpu, int (*fn)(void *), void *arg) {
  struct task_struct *k = kthread_create(fn, arg, "ldsem-t%u", cpu);
  if (IS_ERR(k)) return k;
  kthread_bind(k, cpu);
  wake_up_process(k);
  return k;
}

void init_party(party &p, struct ld_semaphore *sem, bool write, long timeout) {
  p = {};
  p.sem = sem;
  p.write = write;
  p.timeout = timeout;
  init_completion(&p.done);
}

}  // namespace

KTEST_LATE(tty_ldsem, timed_waits_on_the_other_cpu_give_up_and_restore_the_count) {
  if (num_online_cpus() < 2) return;
  struct ld_semaphore sem;
  init_ldsem(&sem);
  hold_ms = 0;

  // A writer holds it: a reader on CPU 1 waits 10 jiffies and leaves the count as it found it.
  KASSERT_EQ(1, ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT));
  KEXPECT_EQ(0xFFFF0001u, unsigned(atomic_read(&sem.count)));
  static party p;
  init_party(p, &sem, false, 10);
  struct task_struct *k = start_on(1, take_once, &p);
  KASSERT_TRUE(!IS_ERR(k));
  KASSERT_TRUE(wait_for_completion_timeout(&p.done, 2000) > 0);
  KEXPECT_EQ(1, p.cpu);
  KEXPECT_EQ(0, p.result);
  KEXPECT_TRUE(p.waited >= 10);
  KEXPECT_EQ(-0xFFFF, p.count_after);
  KEXPECT_EQ(-0xFFFF, atomic_read(&sem.count));
  KEXPECT_EQ(0u, wait_readers(&sem));
  KEXPECT_TRUE(list_empty(&sem.read_wait));
  KEXPECT_EQ(0, kthread_stop(k));
  ldsem_up_write(&sem);
  KEXPECT_EQ(0, atomic_read(&sem.count));

  // A reader holds it: a writer on CPU 1 gives up the same way.
  KASSERT_EQ(1, ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT));
  init_party(p, &sem, true, 10);
  k = start_on(1, take_once, &p);
  KASSERT_TRUE(!IS_ERR(k));
  KASSERT_TRUE(wait_for_completion_timeout(&p.done, 2000) > 0);
  KEXPECT_EQ(0, p.result);
  KEXPECT_TRUE(p.waited >= 10);
  KEXPECT_EQ(1, atomic_read(&sem.count));
  KEXPECT_TRUE(list_empty(&sem.write_wait));
  KEXPECT_EQ(0, kthread_stop(k));
  ldsem_up_read(&sem);
  KEXPECT_EQ(0, atomic_read(&sem.count));
}

KTEST_LATE(tty_ldsem, a_writer_on_cpu0_goes_before_a_reader_that_waited_earlier_on_cpu1) {
  if (num_online_cpus() < 2) return;
  struct ld_semaphore sem;
  init_ldsem(&sem);
  atomic_set(&grant_seq, 0);
  hold_ms = 20;  // long enough for a wrongly woken reader to show up inside

  KASSERT_EQ(1, ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT));
  static party r, w;
  init_party(r, &sem, false, MAX_SCHEDULE_TIMEOUT);
  init_party(w, &sem, true, MAX_SCHEDULE_TIMEOUT);
  struct task_struct *kr = start_on(1, take_once, &r);
  KASSERT_TRUE(!IS_ERR(kr));
  KASSERT_WITHIN(2000, !list_empty(&sem.read_wait));
  struct task_struct *kw = start_on(0, take_once, &w);
  KASSERT_TRUE(!IS_ERR(kw));
  KASSERT_WITHIN(2000, !list_empty(&sem.write_wait));
  KEXPECT_EQ(-0xFFFF + 2 * LDSEM_WAIT_BIAS, atomic_read(&sem.count));

  ldsem_up_write(&sem);
  KASSERT_TRUE(wait_for_completion_timeout(&w.done, 2000) > 0);
  KASSERT_TRUE(wait_for_completion_timeout(&r.done, 2000) > 0);
  KEXPECT_EQ(1, r.result);
  KEXPECT_EQ(1, w.result);
  KEXPECT_EQ(1, r.cpu);
  KEXPECT_EQ(0, w.cpu);
  KEXPECT_EQ(1, w.seq);
  KEXPECT_EQ(2, r.seq);
  KEXPECT_EQ(0, atomic_read(&sem.count));
  KEXPECT_EQ(0, kthread_stop(kr));
  KEXPECT_EQ(0, kthread_stop(kw));
  hold_ms = 0;
}

namespace {
struct mixer {
  struct ld_semaphore *sem;
  bool write;
  struct completion done;
};

// Takes one side 300 times, checking nobody of the other kind (or another writer) is inside.
int mix(void *arg) {
  auto *m = static_cast<mixer *>(arg);
  for (int i = 0; i < 300; i++) {
    if (m->write) {
      ldsem_down_write(m->sem, MAX_SCHEDULE_TIMEOUT);
      if (atomic_inc_return(&inside_writers) != 1 || atomic_read(&inside_readers)) atomic_inc(&overlaps);
      udelay(20);
      atomic_dec(&inside_writers);
      ldsem_up_write(m->sem);
    } else {
      ldsem_down_read(m->sem, MAX_SCHEDULE_TIMEOUT);
      atomic_inc(&inside_readers);
      if (atomic_read(&inside_writers)) atomic_inc(&overlaps);
      udelay(20);
      atomic_dec(&inside_readers);
      ldsem_up_read(m->sem);
    }
    if (i % 16 == 0) yield();
  }
  complete(&m->done);
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}
}  // namespace

KTEST_LATE(tty_ldsem, readers_and_writers_on_both_cpus_exclude_each_other) {
  if (num_online_cpus() < 2) return;
  struct ld_semaphore sem;
  init_ldsem(&sem);
  atomic_set(&inside_readers, 0);
  atomic_set(&inside_writers, 0);
  atomic_set(&overlaps, 0);
  // A writer and a reader on each CPU.
  static mixer m[4];
  struct task_struct *k[4];
  for (int i = 0; i < 4; i++) {
    m[i].sem = &sem;
    m[i].write = (i & 1) == 0;
    init_completion(&m[i].done);
    k[i] = start_on(unsigned(i >> 1), mix, &m[i]);
    KASSERT_TRUE(!IS_ERR(k[i]));
  }
  for (int i = 0; i < 4; i++) KEXPECT_TRUE(wait_for_completion_timeout(&m[i].done, 30000) > 0);
  KEXPECT_EQ(0, atomic_read(&overlaps));
  KEXPECT_EQ(0, atomic_read(&sem.count));
  KEXPECT_EQ(0u, wait_readers(&sem));
  KEXPECT_TRUE(list_empty(&sem.read_wait) && list_empty(&sem.write_wait));
  for (int i = 0; i < 4; i++) KEXPECT_EQ(0, kthread_stop(k[i]));
}

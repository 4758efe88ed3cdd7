// Two CPU-bound threads on one CPU share it in turns: each turn ends at the first tick after the
// thread's slice (6 ms: the 12 ms latency of two CPUs split between two tasks), measured with the
// CPU's Count register (50,000 counts per ms at the default clock).
#include <asm/mipsregs.h>
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <vorex/ktest.h>
#include <vorex/percpu.h>
#include <vorex/sched.h>
#include <vorex/smp.h>

#include "../sched.h"


namespace {

constexpr int kTurns = 12;

struct turns {
  volatile int last = -1;
  volatile int count = 0;
  u32 started = 0;
  u32 length[kTurns];
  u32 switches[kTurns];  // CPU 0's context switches when each turn began
  int finished = 0;
  int off_cpu0 = 0;  // turns begun anywhere but on CPU 0
  struct completion done;
};

turns t;

int spin(void *arg) {
  const int me = (int)(long)arg;
  while (t.count < kTurns) {
    if (t.last != me) {
      u32 now = read_c0_count();
      if (t.last >= 0) t.length[t.count] = now - t.started;
      t.switches[t.count] = (u32)READ_ONCE(cpu_rq(0)->nr_switches);
      t.started = now;
      t.last = me;
      t.count = t.count + 1;
      if (smp_processor_id() != 0) t.off_cpu0++;
    }
    (void)_cond_resched();
  }
  if (__atomic_add_fetch(&t.finished, 1, __ATOMIC_SEQ_CST) == 2) complete(&t.done);
  ktest_park();
}

}  // namespace

KTEST_LATE(fair_turns, cpu_bound_threads_alternate_per_slice) {
  t = {};
  init_completion(&t.done);
  // Bound to CPU 0 before they first run (this thread forks them there).
  struct cpumask saved = current->cpus_allowed;
  (void)set_cpus_allowed_ptr(current, cpumask_of(0));
  KASSERT_TRUE(kernel_thread(spin, (void *)0l, 0) > 0);
  KASSERT_TRUE(kernel_thread(spin, (void *)1l, 0) > 0);
  wait_for_completion(&t.done);
  (void)set_cpus_allowed_ptr(current, &saved);
  // The first turns settle the two threads' virtual times; every later one is a full slice,
  // ended by the tick that finds it used up (a tick's handling, spurious-interrupt accounting
  // included, shifts the ends by up to a few hundred counts either way).
  // A third task run on CPU 0 (a worker woken by an earlier suite's timers) lengthens the turn it
  // falls in and shortens the next, whose thread is owed less: only turns that, like the one
  // before them, had exactly one switch (the one that began them) are measured, and most turns
  // must be such.
  u32 per_ms = 50000, slice = 6 * per_ms;
  int measured = 0;
  for (int i = 3; i < kTurns; i++) {
    if (t.switches[i] - t.switches[i - 1] != 1 || t.switches[i - 1] - t.switches[i - 2] != 1) continue;
    measured++;
    if (t.length[i] < slice - per_ms / 20 || t.length[i] > slice + per_ms + per_ms / 10)
      ktest_fail(ctx, __FILE__, __LINE__, "turn length", t.length[i], slice, true);
  }
  KEXPECT_TRUE(measured >= (kTurns - 3) / 2);
  KEXPECT_EQ(0, t.off_cpu0);
}

// The atomics under contention from both hardware threads.
//
// The first case that needs the contention run starts the second thread's part on CPU 1 with a
// cross-CPU call (not waited for), and both CPUs then hammer the same shared variables: 64-bit atomics behind their hashed locks, load-linked/store-conditional counters,
// compare-and-exchange loops on 32-, 16- and 8-bit fields, and a lockref. Each total must come
// out exactly as if the increments had run one after the other.
//
// The run happens once and every case checks its part of the recorded result.
#include <asm/barrier.h>
#include <asm/mipsregs.h>
#include <vorex/atomic.h>
#include <vorex/ktest.h>
#include <vorex/lockref.h>
#include <vorex/printk.h>
#include <vorex/string.h>

#include <vorex/cpumask.h>
#include <vorex/smp.h>

namespace {

constexpr int ITERATIONS = 20000;
static_assert(ITERATIONS % 16 == 0, "the spread counters split the iterations evenly");

// Bounds on the waits for CPU 1, far beyond what the run needs (a few million cycles).
constexpr u32 START_SPINS = 10000000;
constexpr u32 FINISH_SPINS = 100000000;

// The variables both threads update; each group on its own cache line.
struct alignas(64) shared_vars {
  atomic64_t a64_add;      // atomic64_add_return(1); starts just below a 32-bit carry
  atomic64_t a64_cmpxchg;  // atomic64_cmpxchg increment loop
  // One counter per 64-byte line: consecutive lines hash to all 16 locks.
  struct alignas(64) {
    atomic64_t v;
  } a64_spread[16];
  alignas(64) atomic_t inc;        // atomic_inc
  alignas(64) atomic_t inc_return; // atomic_inc_return: its results show the interleaving
  alignas(64) u32 cx32;            // 32-bit cmpxchg increment loop
  alignas(64) union {
    u32 word;
    u8 b[4];   // b[0] counted by CPU 0 only, b[1] by CPU 1 only
    u16 h[2];  // h[1] counted by both
  } small;
  alignas(64) struct lockref ref;
};

constexpr s64 A64_START = 0xffffffffll - ITERATIONS;  // crosses into the high word mid-run

// What each thread saw; each thread writes only its own line.
struct alignas(64) thread_stats {
  u32 handoffs;          // atomic_inc_return results that skipped values (the other thread ran)
  u32 handoffs64;        // the same for atomic64_add_return
  u32 cx32_retries;      // cmpxchg that found the word changed since it was read
  u32 cx16_retries;
  u32 a64_retries;
  u32 bad_put;           // lockref_put_or_lock that unexpectedly kept the lock
  u32 first_jump[2];     // the first values at which handoffs happened
  u32 first_jump64[2];
};

shared_vars vars;
thread_stats stats[2];
atomic_t phase_barrier;

// Start and finish handshakes, written by one side, polled by the other.
volatile u32 t1_alive, go, t1_done;

enum class run_state { not_run, ok, no_thread1, thread1_stuck };
run_state state = run_state::not_run;

// A short pause of pseudo-random length. Both threads otherwise run loops of nearly fixed
// length, and the points where one thread's turn ends could keep landing in the same place of
// the loop, never inside some of the windows the test is about.
void jitter(u32 *seed) {
  *seed = *seed * 1664525u + 1013904223u;
  for (u32 n = *seed >> 27; n; n--) barrier();
}

// Both threads arrive before either goes on (each gives up after a bound, which the checks of
// the totals then catch).
void rendezvous() {
  atomic_inc(&phase_barrier);
  for (u32 i = 0; i < FINISH_SPINS && atomic_read(&phase_barrier) < 2; i++) {
  }
}

// Counters and fields updated through load-linked/store-conditional alone.
void hammer_llsc(int cpu, thread_stats &st) {
  u32 seed = (u32)cpu + 1;
  int last = 0;
  for (int i = 0; i < ITERATIONS; i++) {
    jitter(&seed);
    atomic_inc(&vars.inc);

    int r = atomic_inc_return(&vars.inc_return);
    if (i && r != last + 1) {
      if (st.handoffs < 2) st.first_jump[st.handoffs] = (u32)r;
      st.handoffs++;
    }
    last = r;

    u32 o = READ_ONCE(vars.cx32), p;
    while ((p = cmpxchg(&vars.cx32, o, o + 1)) != o) {
      o = p;
      st.cx32_retries++;
    }

    // Only this thread changes its byte, so this swap always succeeds; the neighbouring byte
    // and half-word that the other thread changes meanwhile must survive it.
    u8 ob = READ_ONCE(vars.small.b[cpu]);
    (void)cmpxchg(&vars.small.b[cpu], ob, (u8)(ob + 1));
    u16 oh = READ_ONCE(vars.small.h[1]), ph;
    while ((ph = cmpxchg(&vars.small.h[1], oh, (u16)(oh + 1))) != oh) {
      oh = ph;
      st.cx16_retries++;
    }
  }
}

// 64-bit atomics and the lockref, all behind spin locks. A thread whose turn ends while it
// holds a lock makes the other spin, which would hide the windows of the loops above, so this
// runs as a phase of its own.
void hammer_locked(int cpu, thread_stats &st) {
  u32 seed = (u32)cpu + 7;
  s64 last = 0;
  for (int i = 0; i < ITERATIONS; i++) {
    jitter(&seed);
    s64 r = atomic64_add_return(1, &vars.a64_add);
    if (i && r != last + 1) {
      if (st.handoffs64 < 2) st.first_jump64[st.handoffs64] = (u32)(r - A64_START);
      st.handoffs64++;
    }
    last = r;
    atomic64_inc(&vars.a64_spread[i & 15].v);

    s64 o64 = atomic64_read(&vars.a64_cmpxchg), p64;
    while ((p64 = atomic64_cmpxchg(&vars.a64_cmpxchg, o64, o64 + 1)) != o64) {
      o64 = p64;
      st.a64_retries++;
    }

    // Two references taken, one dropped: the count never falls to 1, so the put never needs
    // the slow path.
    lockref_get(&vars.ref);
    lockref_get(&vars.ref);
    if (!lockref_put_or_lock(&vars.ref)) {
      st.bad_put++;
      spin_unlock(&vars.ref.lock);
    }
  }
}

void hammer(int cpu) {
  thread_stats &st = stats[cpu];
  hammer_llsc(cpu, st);
  rendezvous();
  hammer_locked(cpu, st);
}

// CPU 1's part, run from its cross-call interrupt with interrupts off.
void secondary_side(void *) {
  t1_alive = 1;
  while (!go) {
  }
  smp_mb();
  hammer(1);
  smp_mb();
  t1_done = 1;
}

// Held while the ticket being served differs from the next ticket (the lock word's halves).
bool held(const raw_spinlock_t *l) { return (l->lock & 0xffff) != (l->lock >> 16); }

bool spin_until(volatile u32 *flag, u32 spins) {
  for (u32 i = 0; i < spins; i++)
    if (*flag) return true;
  return false;
}

// Runs the contention once; later calls return the recorded outcome.
run_state contention_run() {
  if (state != run_state::not_run) return state;
  if (!cpu_online(1)) {
    printk(KERN_ERR "smp_atomic: CPU 1 is not online\n");
    return state = run_state::no_thread1;
  }

  atomic64_set(&vars.a64_add, A64_START);
  atomic64_set(&vars.a64_cmpxchg, 0);
  for (auto &s : vars.a64_spread) atomic64_set(&s.v, 0);
  atomic_set(&vars.inc, 0);
  atomic_set(&vars.inc_return, 0);
  vars.cx32 = 0;
  vars.small.word = 0;
  vars.ref = {__SPIN_LOCK_UNLOCKED(vars.ref.lock), 1};
  memset(stats, 0, sizeof(stats));
  atomic_set(&phase_barrier, 0);
  smp_mb();

  if (smp_call_function_single(1, secondary_side, nullptr, 0)) return state = run_state::no_thread1;
  if (!spin_until(&t1_alive, START_SPINS)) {
    printk(KERN_ERR "smp_atomic: CPU 1 did not start its part\n");
    return state = run_state::no_thread1;
  }
  go = 1;
  hammer(0);
  if (!spin_until(&t1_done, FINISH_SPINS)) {
    printk(KERN_ERR "smp_atomic: CPU 1 did not finish its part\n");
    return state = run_state::thread1_stuck;
  }
  smp_mb();

  const thread_stats &s0 = stats[0], &s1 = stats[1];
  // CPU 0 / CPU 1: how often each saw the other's increments land between two of its own
  // (and the first such values), and how often a compare-and-exchange lost a race.
  printk(KERN_INFO "smp_atomic: %d iterations per thread and phase; handoffs %u/%u (first at %u %u / "
                   "%u %u), 64-bit %u/%u (first at %u %u / %u %u); cmpxchg retries 32-bit %u/%u, "
                   "16-bit %u/%u, 64-bit %u/%u\n",
         ITERATIONS, s0.handoffs, s1.handoffs, s0.first_jump[0], s0.first_jump[1], s1.first_jump[0],
         s1.first_jump[1], s0.handoffs64, s1.handoffs64, s0.first_jump64[0], s0.first_jump64[1],
         s1.first_jump64[0], s1.first_jump64[1], s0.cx32_retries, s1.cx32_retries, s0.cx16_retries,
         s1.cx16_retries, s0.a64_retries, s1.a64_retries);
  return state = run_state::ok;
}

}  // namespace

#define KASSERT_RUN()                                        \
  do {                                                       \
    run_state __s = contention_run();                        \
    KEXPECT_EQ((int)run_state::ok, (int)__s);                \
    if (__s != run_state::ok) return;                        \
  } while (0)

// Thread 1 started, ran alongside CPU 0 (each saw the other's increments land between its own)
// and the load-linked/store-conditional counters lost nothing.
KTEST_LATE(smp_atomic, llsc_counters) {
  KASSERT_RUN();
  KEXPECT_TRUE(stats[0].handoffs > 0);
  KEXPECT_TRUE(stats[1].handoffs > 0);
  KEXPECT_EQ(2 * ITERATIONS, atomic_read(&vars.inc));
  KEXPECT_EQ(2 * ITERATIONS, atomic_read(&vars.inc_return));
}

// Retry loops on compare-and-exchange, on a whole word and on sub-word fields that share one
// word: the swaps of one thread never undo the other thread's neighbouring byte.
KTEST_LATE(smp_atomic, cmpxchg_fields) {
  KASSERT_RUN();
  KEXPECT_TRUE(stats[0].cx32_retries + stats[1].cx32_retries > 0);
  KEXPECT_TRUE(stats[0].cx16_retries + stats[1].cx16_retries > 0);
  KEXPECT_EQ((u32)(2 * ITERATIONS), vars.cx32);
  KEXPECT_EQ(ITERATIONS & 0xff, (int)vars.small.b[0]);
  KEXPECT_EQ(ITERATIONS & 0xff, (int)vars.small.b[1]);
  KEXPECT_EQ((2 * ITERATIONS) & 0xffff, (int)vars.small.h[1]);
}

// The 64-bit atomics behind their hashed locks: adds across the carry into the high word, and a
// compare-and-exchange loop.
KTEST_LATE(smp_atomic, atomic64_hashed_locks) {
  KASSERT_RUN();
  KEXPECT_TRUE(stats[0].handoffs64 > 0);
  KEXPECT_TRUE(stats[1].handoffs64 > 0);
  KEXPECT_EQ(A64_START + 2 * ITERATIONS, atomic64_read(&vars.a64_add));
  KEXPECT_EQ((s64)(2 * ITERATIONS), atomic64_read(&vars.a64_cmpxchg));
  u32 locks_seen = 0;
  for (int i = 0; i < 16; i++) {
    KEXPECT_EQ((s64)(2 * ITERATIONS / 16), atomic64_read(&vars.a64_spread[i].v));
    int first = i;
    for (int j = 0; j < i; j++)
      if (atomic64_lock_addr(&vars.a64_spread[j].v) == atomic64_lock_addr(&vars.a64_spread[i].v)) first = j;
    if (first == i) locks_seen++;
  }
  KEXPECT_EQ(16u, locks_seen);
  KEXPECT_TRUE(!held(atomic64_lock_addr(&vars.a64_add)));
}

KTEST_LATE(smp_atomic, lockref_get_put) {
  KASSERT_RUN();
  KEXPECT_EQ(0u, stats[0].bad_put + stats[1].bad_put);
  // Tried, not taken: a lock left held is reported below rather than waited on.
  if (spin_trylock(&vars.ref.lock)) {
    KEXPECT_EQ(1 + 2 * ITERATIONS, vars.ref.count);
    spin_unlock(&vars.ref.lock);
  }
  KEXPECT_TRUE(!held(&vars.ref.lock.rlock));
}

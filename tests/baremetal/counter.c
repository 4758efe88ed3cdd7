// Two hardware threads add to one counter with LL/SC. Each thread counts the SCs it had to
// retry: how often the other thread broke its link depends on where the model switched threads,
// while the total never may. Then thread 0 times a loop of branches with Count: however the
// threads are switched (even between a branch and its delay slot), a pass of two instructions
// takes one tick.
#include "bm.h"

#define ROUNDS 20000
static volatile uint32_t counter, retries[2], done[2];

static void add_all(int id) {
  uint32_t tries = 0;
  for (int i = 0; i < ROUNDS; i++) {
    uint32_t v, ok;
    do {
      __asm__ volatile("ll %0, 0(%2)\n\taddiu %1, %0, 1\n\tsc %1, 0(%2)"
                       : "=&r"(v), "=&r"(ok) : "r"(&counter) : "memory");
      if (!ok) tries++;
    } while (!ok);
  }
  retries[id] = tries;
  done[id] = 1;
}

void thread1_main(void) {
  MTC0(12, 0, 0);
  add_all(1);
  for (;;) __asm__ volatile("wait");
}

int main(void) {
  bm_install_vectors();
  bm_start_thread1();
  add_all(0);
  while (!done[1]) {
  }
  out_str("counter: total ");
  out_u64(counter);
  out_str(" retries ");
  out_u64(retries[0]);
  out_str(" ");
  out_u64(retries[1]);
  out_str("\n");
  CHECK_EQ(counter, 2 * ROUNDS, "total");
  uint32_t n = 100000, t0 = MFC0(9, 0);
  __asm__ volatile(".set push\n\t.set noreorder\n1:\n\tbnez %0, 1b\n\taddiu %0, %0, -1\n\t.set pop"
                   : "+r"(n));
  uint32_t ticks = MFC0(9, 0) - t0;
  bm_check(ticks >= 100000 && ticks <= 100010, "Count ticks of 100000 branch passes", ticks, 100000);
  return bm_failures;
}

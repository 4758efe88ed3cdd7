// Two hardware threads: releasing thread 1 through the relocation word and 22.2, software
// interrupts between the threads, and an SC that fails after the other thread stored to the
// linked word.
#include "bm.h"

extern char bm_thread1_entry[];
static volatile uint32_t flag, word, t1_id, t1_status, t1_cause_seen, t1_step;

void thread1_main(void) {
  t1_id = MFC0(22, 3);
  t1_status = MFC0(12, 0);
  MTC0(12, 0, 0);  // leave ERL/BEV: kernel mode, interrupts off
  flag = 1;
  // Step 2: store to the word thread 0 has linked.
  while (t1_step != 2) {
  }
  word = 99;
  t1_step = 3;
  // Step 4: raise software interrupt 0, which belongs to thread 0.
  while (t1_step != 4) {
  }
  t1_cause_seen = MFC0(13, 0);  // thread 1 must not see SW0
  MTC0(13, 0, 1u << 8);
  t1_step = 5;
  for (;;) __asm__ volatile("wait");
}

int main(void) {
  bm_install_vectors();
  // Thread 1 enters at 0xA0000000 (physical 0) under relocation word 0xA0080800.
  uint32_t t = (uint32_t)bm_thread1_entry;
  volatile uint32_t *v = (volatile uint32_t *)0x80000000u;
  v[0] = 0x3C1A0000u | (t >> 16);
  v[1] = 0x375A0000u | (t & 0xFFFF);
  v[2] = 0x03400008u;
  v[3] = 0;
  CHECK_EQ(MFC0(22, 3) >> 31, 0, "22.3 bit 31 clear on thread 0");
  *(volatile uint32_t *)0xBFF38000u = 0xA0080800u;
  MTC0(22, 2, MFC0(22, 2) | 1);
  for (int i = 0; i < 1000000 && !flag; i++) {
  }
  CHECK_EQ(flag, 1, "thread 1 runs after release");
  CHECK_EQ(t1_id >> 31, 1, "22.3 bit 31 set on thread 1");
  CHECK_EQ(t1_status, 0x00400004u, "thread 1 reset Status");

  // LL here, store on thread 1, SC here must fail.
  uint32_t val, ok;
  __asm__ volatile("ll %0, 0(%1)" : "=r"(val) : "r"(&word) : "memory");
  t1_step = 2;
  while (t1_step != 3) {
  }
  ok = val + 1;
  __asm__ volatile("sc %0, 0(%1)" : "+r"(ok) : "r"(&word) : "memory");
  CHECK_EQ(ok, 0, "SC fails after the other thread stored to the word");
  CHECK_EQ(word, 99, "the other thread's store stands");

  // Software interrupt 0 raised by thread 1 reaches thread 0.
  uint32_t n = bm_exc.count;
  MTC0(12, 0, (MFC0(12, 0) & ~0xFF00u) | (1u << 8) | 1);
  t1_step = 4;
  for (int i = 0; i < 1000000 && bm_exc.count == n; i++) {
  }
  CHECK_EQ(bm_exc.count - n, 1, "SW0 from thread 1 interrupts thread 0");
  CHECK_EQ((bm_exc.cause >> 8) & 3, 1, "thread 0 sees only SW0");
  CHECK_EQ((t1_cause_seen >> 8) & 3, 0, "thread 1 saw no software bit");
  MTC0(13, 0, 0);
  CHECK_EQ((MFC0(13, 0) >> 8) & 3, 0, "owner clears SW0");
  out_str(bm_failures ? "smp: FAILED\n" : "smp: ALL PASS\n");
  return bm_failures;
}

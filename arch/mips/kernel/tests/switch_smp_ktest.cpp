// The register switch on both CPUs with real kernel threads: pairs ping-pong through completions
// with their own register patterns, a thread moved to the other CPU takes that CPU's interrupt
// mask, and kernelsp follows the running thread.
#include <asm/mipsregs.h>
#include <asm/smp.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <vorex/irqflags.h>
#include <vorex/ktest.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/smp.h>

extern unsigned long kernelsp[NR_CPUS];
extern "C" u32 ktest_with_pattern(u32 base, void (*fn)(void *), void *arg);

namespace {

[[noreturn]] void park() {
  ktest_park();
}

// Moves the running thread to `cpu`: the mask changes now, and the wake-up after a one-jiffy
// sleep queues it there.
void move_to(int cpu) {
  (void)set_cpus_allowed_ptr(current, cpumask_of((unsigned int)cpu));
  while (smp_processor_id() != cpu) schedule_timeout_uninterruptible(1);
}

bool kernelsp_is_mine() {
  unsigned long flags;
  local_irq_save(flags);
  bool ok = kernelsp[smp_processor_id()] == (unsigned long)task_thread_info(current) + THREAD_SIZE - 32;
  local_irq_restore(flags);
  return ok;
}

constexpr int kRounds = 100000;

struct pair {
  int cpu[2];
  struct completion go[2];
  struct completion done;
  int finished;
  u32 bad_regs[2];
  int bad_kernelsp[2];
  int wrong_cpu[2];
};

struct side {
  struct pair *p;
  int me;
};

// One switch away and back: the other side runs in between.
void hand_over(void *arg) {
  auto *s = static_cast<side *>(arg);
  struct pair *p = s->p;
  if (s->me == 0) {
    complete(&p->go[1]);
    wait_for_completion(&p->go[0]);
  } else {
    wait_for_completion(&p->go[1]);
    complete(&p->go[0]);
  }
  if (!kernelsp_is_mine()) p->bad_kernelsp[s->me]++;
  if (smp_processor_id() != p->cpu[s->me]) p->wrong_cpu[s->me]++;
}

template <int Me>
int ping_pong(void *arg) {
  static_assert(Me == 0 || Me == 1);
  side s = {static_cast<pair *>(arg), Me};
  move_to(s.p->cpu[Me]);
  for (int i = 0; i < kRounds; i++) {
    u32 base = 0x5A000000u + ((u32)Me << 20) + (u32)(i & 0xFFFF) * 16;
    s.p->bad_regs[Me] |= ktest_with_pattern(base, hand_over, &s);
  }
  if (__atomic_add_fetch(&s.p->finished, 1, __ATOMIC_SEQ_CST) == 2) complete(&s.p->done);
  park();
}

void run_pair(struct ktest_ctx *ctx, pair *p, int cpu0, int cpu1) {
  *p = {};
  p->cpu[0] = cpu0;
  p->cpu[1] = cpu1;
  init_completion(&p->go[0]);
  init_completion(&p->go[1]);
  init_completion(&p->done);
  KASSERT_TRUE(kernel_thread(ping_pong<0>, p, 0) > 0);
  KASSERT_TRUE(kernel_thread(ping_pong<1>, p, 0) > 0);
}

void check_pair(struct ktest_ctx *ctx, pair *p) {
  wait_for_completion(&p->done);
  for (int me = 0; me < 2; me++) {
    KEXPECT_EQ(0u, p->bad_regs[me]);
    KEXPECT_EQ(0, p->bad_kernelsp[me]);
    KEXPECT_EQ(0, p->wrong_cpu[me]);
  }
}

}  // namespace

// Three pairs at once: both threads on CPU 0, both on CPU 1, and one on each (every switch of
// the last pair is a cross-CPU wake-up).
// Before the first switch, kernelsp is what the boot entry stored: the top of the boot stack,
// where an exception from user mode (or an NMI) would put its frame.
KTEST(switch_smp, boot_entry_sets_kernelsp) {
  KEXPECT_EQ((unsigned long)&init_thread_union + THREAD_SIZE - 32, kernelsp[0]);
  KEXPECT_TRUE(current == &init_task);
}

KTEST_LATE(switch_smp, ping_pong_keeps_registers_and_kernelsp) {
  KASSERT_TRUE(cpu_online(1));
  static pair on0, on1, across;
  run_pair(ctx, &on0, 0, 0);
  run_pair(ctx, &on1, 1, 1);
  run_pair(ctx, &across, 0, 1);
  check_pair(ctx, &on0);
  check_pair(ctx, &on1);
  check_pair(ctx, &across);
}

namespace {

struct mover {
  u32 before, after;
  struct completion done;
};

int move_and_report(void *arg) {
  auto *m = static_cast<mover *>(arg);
  move_to(0);
  m->before = read_c0_status();
  move_to(1);
  m->after = read_c0_status();
  complete(&m->done);
  park();
}

}  // namespace

// A thread that last ran on CPU 0 comes out on CPU 1 with CPU 1's interrupt mask (IP7 timer,
// IP3 its interrupt controller, IP1 and IP0 the IPIs) and IE set, and every other Status bit
// its own.
KTEST_LATE(switch_smp, moved_thread_takes_the_new_cpus_mask) {
  KASSERT_TRUE(cpu_online(1));
  // CPU 0's mask is read on CPU 0: the balancer may have put this task on either CPU.
  cpumask_t saved = current->cpus_allowed;
  KASSERT_EQ(0, set_cpus_allowed_ptr(current, cpumask_of(0)));
  const u32 cpu0_im = read_c0_status() & 0xFF00u, cpu1_im = 0x8B00u;
  (void)set_cpus_allowed_ptr(current, &saved);
  KEXPECT_EQ(0x8700u, cpu0_im);
  // CPU 1's idle loop runs with no preemption count, or its first switch to a task is "scheduling
  // while atomic". Sampled: an interrupt on CPU 1 adds to it for a moment.
  int zero_samples = 0;
  for (int i = 0; i < 100; i++) zero_samples += task_thread_info(idle_task(1))->preempt_count == 0;
  KEXPECT_TRUE(zero_samples > 0);
  static mover m;
  init_completion(&m.done);
  KASSERT_TRUE(kernel_thread(move_and_report, &m, 0) > 0);
  wait_for_completion(&m.done);
  KEXPECT_EQ(cpu0_im | 1u, m.before & 0xFF01u);
  KEXPECT_EQ(cpu1_im | 1u, m.after & 0xFF01u);
  KEXPECT_EQ(m.before & ~0xFF01u, m.after & ~0xFF01u);
}

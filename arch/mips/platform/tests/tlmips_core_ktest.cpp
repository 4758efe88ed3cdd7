// The TLMIPSC core set-up on both CPUs, RI/XI pages on each CPU, the reserved-instruction hook,
// the CPU clock divider on the model, unaligned FP accesses and the module section hook.
#include <asm/cpu-info.h>
#include <asm/delay.h>
#include <asm/irqflags.h>
#include <asm/cacheflush.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/tlmd-timer.h>
#include <asm/tlmips-core.h>
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/irqflags.h>
#include <vorex/kthread.h>
#include <vorex/ktest.h>
#include <vorex/mutex.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/string.h>
#include <vorex/vmalloc.h>

#include "log_scan.h"
#include "user_mode.h"

using namespace ktest_user;

#define SNIPPET(name, body) USER_SNIPPET(tcsnip, name, body)

namespace {

// Runs fn on each online CPU in turn, pinned there; returns to where it started.
template <typename F>
void on_each_cpu_pinned(F fn) {
  cpumask_t saved = current->cpus_allowed;
  const int home = smp_processor_id();
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
    if (!cpu_online(cpu)) continue;
    if (set_cpus_allowed_ptr(current, cpumask_of(cpu))) continue;
    fn((int)cpu);
  }
  (void)set_cpus_allowed_ptr(current, cpumask_of(home));
  (void)set_cpus_allowed_ptr(current, &saved);
}

struct core_bits {
  u32 r0, r2;
};
void read_core_bits(void *info) {
  auto *b = static_cast<core_bits *>(info);
  b->r0 = read_c0_tlcore(0);
  b->r2 = read_c0_tlcore(2);
}

}  // namespace

KTEST_LATE(tlmips_setup, core_bits_on_each_cpu_and_the_caps_line) {
  KASSERT_TRUE(cpu_has_rixi);
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
    if (!cpu_online(cpu)) continue;
    core_bits b = {};
    KASSERT_EQ(0, smp_call_function_single((int)cpu, read_core_bits, &b, 1));
    KEXPECT_EQ(TLCORE0_RIXI, b.r0 & TLCORE0_RIXI);
    KEXPECT_EQ(0u, b.r0 & TLCORE0_BIT21);
    KEXPECT_EQ(TLCORE2_RIXI, b.r2 & TLCORE2_RIXI);
  }
  KEXPECT_TRUE(cpu_online(1));
  KEXPECT_EQ(1, fixed_counter_freq);
  // The caps line is printed once, at boot. A boot that runs many suites may have overwritten it
  // in the log buffer by now; its test entry checks the console for it instead.
  if (log_holds_all()) {
    KEXPECT_EQ(1, log_count(0, "PM: CP0 COUNT/COMPARE frequency does not depend on divisor"));
    KEXPECT_EQ(0, log_count(0, "PM: CP0 COUNT/COMPARE frequency depends"));
  }
}

// ---- RI/XI pages on each CPU ----

SNIPPET(load_ri, "\tlui $8, 0x60\n\tlw $2, 0($8)\n\tsyscall")
SNIPPET(fetch_xi, "\tlui $8, 0x60\n\tori $8, $8, 0x1000\n\tjr $8\n\tnop")
SNIPPET(load_xi_page, "\tlui $8, 0x60\n\tlw $2, 0x1000($8)\n\tsyscall")

namespace {

// A global pair at 0x00600000 in a wired slot of this CPU: the even page read-inhibited, the
// odd one execute-inhibited. The odd page holds "li v0, 77; syscall", so a fetch that is let
// through ends the program by its system call.
alignas(4096) u32 rixi_pages[2][1024];
constexpr u32 kEntryLoRI = 1u << 31, kEntryLoXI = 1u << 30;

class rixi_mapping {
 public:
  rixi_mapping() {
    flags_ = arch_local_irq_save();
    hi_ = read_c0_entryhi();
    wired_ = read_c0_wired();
    write_c0_index(wired_);
    tlb_read();
    saved_[0] = read_c0_entryhi(), saved_[1] = read_c0_entrylo0(), saved_[2] = read_c0_entrylo1();
    saved_[3] = read_c0_pagemask();
    write_c0_wired(wired_ + 1);
    write_c0_pagemask(0);
    write_c0_entryhi(0x00600000u);
    write_c0_entrylo0(lo(rixi_pages[0]) | kEntryLoRI);
    write_c0_entrylo1(lo(rixi_pages[1]) | kEntryLoXI);
    write_c0_index(wired_);
    tlb_write_indexed();
    write_c0_entryhi(hi_);
    arch_local_irq_restore(flags_);
  }
  ~rixi_mapping() {
    flags_ = arch_local_irq_save();
    write_c0_index(wired_);
    write_c0_entryhi(saved_[0]);
    write_c0_entrylo0(saved_[1]);
    write_c0_entrylo1(saved_[2]);
    write_c0_pagemask(saved_[3]);
    tlb_write_indexed();
    write_c0_wired(wired_);
    write_c0_entryhi(hi_);
    arch_local_irq_restore(flags_);
  }

 private:
  static u32 lo(const void *page) { return ((((u32)page - 0x80000000u) >> 12) << 6) | 0x1Fu; }
  unsigned long flags_;
  u32 hi_, wired_, saved_[4];
};

}  // namespace

KTEST_LATE(tlmips_rixi, inhibited_pages_fault_on_each_cpu) {
  rixi_pages[0][0] = 0x5A5A1234u;
  rixi_pages[1][0] = 0x2402004Du;  // li v0, 77
  rixi_pages[1][1] = 0x0000000Cu;  // syscall
  local_flush_icache_range((unsigned long)rixi_pages[1], (unsigned long)rixi_pages[1] + 8);
  int cpus = 0;
  on_each_cpu_pinned([&](int cpu) {
    cpus++;
    preempt_disable();
    {
      rixi_mapping map;
      user_result ri = run_user(load_ri.program());
      KEXPECT_TRUE(!ri.by_syscall);
      KEXPECT_EQ((u32)SIGSEGV, (u32)ri.last.si_signo);
      KEXPECT_EQ(2u, (ri.cause & CAUSEF_EXCCODE) >> CAUSEB_EXCCODE);  // TLBL
      KEXPECT_EQ(USER_CODE + 4, ri.epc);

      user_result xi = run_user(fetch_xi.program());
      KEXPECT_TRUE(!xi.by_syscall);
      KEXPECT_EQ((u32)SIGSEGV, (u32)xi.last.si_signo);
      KEXPECT_EQ(0x00601000u, xi.epc);

      // The execute-inhibited page is readable: the inhibit bits are not a plain "invalid".
      user_result rd = run_user(load_xi_page.program());
      KEXPECT_TRUE(rd.by_syscall);
      KEXPECT_EQ(0x2402004Du, rd.regs[2]);
    }
    preempt_enable();
    KEXPECT_EQ(cpu, smp_processor_id());
  });
  KEXPECT_EQ(2, cpus);
}

// ---- the reserved-instruction hook ----

SNIPPET(mfc0_prid, "\tmfc0 $2, $15\n\tsyscall")
SNIPPET(rdhwr5, "\trdhwr $5, $29\n\tsyscall")
SNIPPET(rdhwr5_3b, "\t.word 0xEC05E83B\n\tsyscall")
SNIPPET(rdhwr3_fast, "\trdhwr $3, $29\n\tsyscall")
SNIPPET(mfc0_status, "\tmfc0 $2, $12\n\tsyscall")

KTEST_LATE(tlmips_hook, user_words_and_results) {
  static const struct {
    const char *what;
    const snippet *s;
    int reg;      // register that gets the result (-1: the program gets SIGILL)
    bool tls;     // the result is the thread pointer (else the PRId)
    int counted;  // rise of tlmd_rdhwr_count
  } cases[] = {
      {"mfc0 $2,$15", &mfc0_prid, 2, false, 0},
      {"rdhwr $5,$29", &rdhwr5, 5, true, 1},
      {"rdhwr $5,$29 in the 0x3b form", &rdhwr5_3b, 5, true, 1},
      {"rdhwr $3,$29 (fast path)", &rdhwr3_fast, 3, true, 0},
      {"mfc0 $2,$12", &mfc0_status, -1, false, 0},
  };
  for (const auto &c : cases) {
    user_program p = c.s->program();
    p.tls = 0x7FFE5678;
    int before = atomic_read(&tlmd_rdhwr_count);
    user_result r = run_user(p);
    int rise = atomic_read(&tlmd_rdhwr_count) - before;
    if (c.reg < 0) {
      if (r.by_syscall || r.last.si_signo != SIGILL) ktest_fail(ctx, __FILE__, __LINE__, c.what, r.last.si_signo, SIGILL, true);
      KEXPECT_EQ(USER_CODE, r.epc);
      continue;
    }
    if (!r.by_syscall) {
      ktest_fail(ctx, __FILE__, __LINE__, c.what, r.last.si_signo, 0, true);
      continue;
    }
    u32 want = c.tls ? 0x7FFE5678u : 0x0002A044u;
    if (r.regs[c.reg] != want) ktest_fail(ctx, __FILE__, __LINE__, c.what, (long)r.regs[c.reg], (long)want, true);
    if (rise != c.counted) ktest_fail(ctx, __FILE__, __LINE__, c.what, rise, c.counted, true);
    KEXPECT_EQ(USER_CODE + 4, r.epc);
  }
}

// ---- the divider ----

namespace {

const char *div_store_text(int n) {
  static const char *texts[] = {"", "1", "2", "", "4", "", "", "", "8"};
  return texts[n];
}

int store(const char *text) { return tlmd_pm_store_cpu_div(nullptr, nullptr, text, strlen(text)); }

// Divider, cpu_div and each online CPU's delay value agree, given each CPU's value at
// divisor 1.
bool div_state_agrees(const u32 base[2]) {
  u32 r5 = read_c0_tlcore(5) & (TLCORE5_DIV_EN | TLCORE5_DIV_LOG2);
  u32 want = cpu_div == 1 ? 0 : TLCORE5_DIV_EN | (tlmd_div_log2((u32)cpu_div) << TLCORE5_DIV_SHIFT);
  if (r5 != want) return false;
  for (int cpu = 0; cpu < 2; cpu++)
    if (cpu_online(cpu) && cpu_udelay_val(cpu) != base[cpu] / (u32)cpu_div) return false;
  return true;
}

// Count ticks (50 MHz on the model, whatever the divider) of udelay(1000), interrupts off.
u32 udelay_ticks() {
  unsigned long flags = arch_local_irq_save();
  u32 c0 = read_c0_count();
  udelay(1000);
  u32 ticks = read_c0_count() - c0;
  arch_local_irq_restore(flags);
  return ticks;
}

}  // namespace

KTEST_LATE(tlmips_div, store_show_and_rejected_texts) {
  KASSERT_EQ(1, cpu_div);
  const u32 base[2] = {(u32)cpu_udelay_val(0), (u32)cpu_udelay_val(1)};
  const u32 r5 = read_c0_tlcore(5);
  static const char *const bad_texts[] = {"3", "0", "16", "x", "", "-2"};
  for (const char *bad : bad_texts) {
    if (store(bad) != -EINVAL) ktest_fail(ctx, __FILE__, __LINE__, bad, store(bad), -EINVAL, true);
  }
  KEXPECT_EQ(1, cpu_div);
  KEXPECT_EQ(r5, read_c0_tlcore(5));
  KEXPECT_EQ(base[0], (u32)cpu_udelay_val(0));
  KEXPECT_EQ(base[1], (u32)cpu_udelay_val(1));

  KEXPECT_EQ(2, store("2\n"));
  KEXPECT_EQ(2, cpu_div);
  KEXPECT_EQ(TLCORE5_DIV_EN | (1u << 29), read_c0_tlcore(5) & 0x70000000u);
  KEXPECT_EQ(base[0] / 2, (u32)cpu_udelay_val(0));
  KEXPECT_EQ(base[1] / 2, (u32)cpu_udelay_val(1));
  KEXPECT_EQ(base[0], orig_udelay_val[0]);
  KEXPECT_EQ(0u, fixup_ticks_ratio);  // Count does not depend on the divider here
  static char buf[PAGE_SIZE];
  KEXPECT_EQ(2, tlmd_pm_show_cpu_div(nullptr, nullptr, buf));
  KEXPECT_EQ(0, strcmp(buf, "2\n"));

  KEXPECT_EQ(1, store("1"));
  KEXPECT_EQ(0u, read_c0_tlcore(5) & 0x70000000u);
  KEXPECT_EQ(base[0], (u32)cpu_udelay_val(0));
  KEXPECT_EQ(base[1], (u32)cpu_udelay_val(1));
}

KTEST_LATE(tlmips_div, pending_compare_keeps_its_distance) {
  // The step itself, on this CPU with interrupts off, as the cross call runs it.
  unsigned long flags = arch_local_irq_save();
  struct tlmd_cpu_speed_req to2 = {1, 2, tlmd_adj_cpu_khz, tlmd_adj_cpu_khz};
  struct tlmd_cpu_speed_req to1 = {2, 1, tlmd_adj_cpu_khz, tlmd_adj_cpu_khz};
  u32 old_compare = read_c0_compare();
  u32 armed = read_c0_count();
  write_c0_compare(armed + 1000000);
  tlmd_set_cpu_speed(&to2);
  u32 now = read_c0_count();
  s32 left = (s32)(read_c0_compare() - now);
  // What the step took: longer while the other hardware thread is busy, so measured, not assumed.
  s32 took = (s32)(now - armed);
  tlmd_set_cpu_speed(&to1);
  write_c0_compare(old_compare);
  if ((s32)(read_c0_compare() - read_c0_count()) <= 0) write_c0_compare(read_c0_count() + 1000);
  arch_local_irq_restore(flags);
  // The same wall-clock distance, less at most the ticks the step itself took.
  if (left < 1000000 - took || left > 1000000) ktest_fail(ctx, __FILE__, __LINE__, "ticks left", left, 1000000, true);
  KEXPECT_EQ(0u, read_c0_tlcore(5) & 0x70000000u);
}

// A pending timer scaled down to a tick or two is not lost behind Count while it is written:
// it still fires (or is still ahead) afterwards, not a whole wrap of Count later.
KTEST_LATE(tlmips_div, pending_compare_scaled_to_nothing_still_fires) {
  unsigned long flags = arch_local_irq_save();
  struct tlmd_cpu_speed_req shrink = {1, 1, 1000000, 1};  // r' = r / 1000000
  const int cpu = smp_processor_id();
  const unsigned long lpj = cpu_udelay_val(cpu);  // the request rescales it too
  u32 old_compare = read_c0_compare();
  write_c0_compare(read_c0_count() + 1000000);
  tlmd_set_cpu_speed(&shrink);
  bool ahead = (s32)(read_c0_compare() - read_c0_count()) > 0;
  bool fired = read_c0_cause() & CAUSEF_TI;
  set_cpu_udelay_val(cpu, lpj);
  write_c0_compare(old_compare);
  if ((s32)(read_c0_compare() - read_c0_count()) <= 0) write_c0_compare(read_c0_count() + 1000);
  arch_local_irq_restore(flags);
  KEXPECT_TRUE(ahead || fired);
}

KTEST_LATE(tlmips_div, udelay_keeps_time_at_each_divisor) {
  static const int divisors[] = {1, 2, 4, 8};
  for (int n : divisors) {
    KASSERT_EQ(1, store(div_store_text(n)));
    u32 ticks = udelay_ticks();
    // 1 ms of Count at 50 MHz, within 5 %.
    if (ticks < 47500 || ticks > 52500) ktest_fail(ctx, __FILE__, __LINE__, div_store_text(n), (long)ticks, 50000, true);
  }
  KEXPECT_EQ(1, store("1"));
}

// With XKS01 on, the write-back around a change goes to the block, not to upper RAM at
// 0xbff00004: a pattern planted in the block word reads back through the address the divider
// uses, and survives a change.
KTEST_LATE(tlmips_div, write_back_reaches_the_block) {
  KASSERT_TRUE(read_c0_tlcore(3) & (1u << 12));
  volatile u32 *word = (volatile u32 *)(uintptr_t)(tlmips_core_block_cached(read_c0_tlcore(6)) + 4);
  u32 keep = *word;
  u32 ram = *(volatile u32 *)0xBFF00004u;
  u32 pattern = ~ram ^ 0x00A5A500u;
  *word = pattern;
  KEXPECT_EQ(0x9FF00000u, tlmd_core_block_uncached());
  KEXPECT_EQ(pattern, *(volatile u32 *)(uintptr_t)(tlmd_core_block_uncached() + 4));
  KEXPECT_EQ(1, store("2"));
  KEXPECT_EQ(1, store("1"));
  KEXPECT_EQ(pattern, *word);
  *word = keep;
}

namespace {

struct div_racer {
  int first;
  int rounds;        // at least this many stores...
  const int *looks;  // ...and on until the reader has looked this often: the race holds looks
  int min_looks;     // between stores however the threads are interleaved
  int errors;
  struct completion done;
};

int div_race_thread(void *arg) {
  auto *r = static_cast<div_racer *>(arg);
  static const char *seq[] = {"2", "4", "8", "1"};
  for (int i = 0; i < r->rounds || READ_ONCE(*r->looks) < r->min_looks; i++) {
    const char *t = seq[(i + r->first) & 3];
    if (store(t) != (int)strlen(t)) r->errors++;
  }
  complete(&r->done);
  return 0;
}

}  // namespace

// Two writers on the two CPUs, and a reader that takes the divider's lock between their
// stores: whenever it gets the lock, the divider, cpu_div and the delay values are all from
// one request.
KTEST_LATE(tlmips_div, racing_stores_leave_one_state) {
  const u32 base[2] = {(u32)cpu_udelay_val(0), (u32)cpu_udelay_val(1)};
  KASSERT_EQ(1, cpu_div);
  int looks = 0, disagreements = 0;
  div_racer r[2] = {{0, 60, &looks, 3, 0, {}}, {2, 60, &looks, 3, 0, {}}};
  for (int i = 0; i < 2; i++) init_completion(&r[i].done);
  for (int i = 0; i < 2; i++) {
    struct task_struct *t = kthread_create(div_race_thread, &r[i], "divrace%d", i);
    KASSERT_TRUE(!IS_ERR(t));
    kthread_bind(t, (unsigned int)i);
    wake_up_process(t);
  }
  while (!completion_done(&r[0].done) || !completion_done(&r[1].done)) {
    {
      mutex_guard guard(&tlmd_cpu_div_lock);
      WRITE_ONCE(looks, looks + 1);
      if (!div_state_agrees(base)) disagreements++;
    }
    (void)schedule_timeout_uninterruptible(1);
  }
  for (int i = 0; i < 2; i++) wait_for_completion(&r[i].done);
  KEXPECT_EQ(0, r[0].errors + r[1].errors);
  KEXPECT_EQ(0, disagreements);
  KEXPECT_TRUE(looks >= 3);
  KEXPECT_TRUE(div_state_agrees(base));
  KEXPECT_EQ(1, store("1"));
  KEXPECT_TRUE(div_state_agrees(base));
}

// ---- unaligned FP accesses ----

namespace {

// The current task's saved FP registers and address limit, put back at the end.
struct fp_fixture {
  u64 saved[32];
  unsigned long limit;
  fp_fixture() {
    memcpy(saved, current->thread.fpu.fpr, sizeof(saved));
    limit = current_thread_info()->addr_limit;
    for (int i = 0; i < 32; i++) current->thread.fpu.fpr[i] = 0x1111111111111111ull * (u64)(i & 15);
  }
  ~fp_fixture() {
    memcpy(current->thread.fpu.fpr, saved, sizeof(saved));
    current_thread_info()->addr_limit = limit;
  }
};

constexpr u32 lwc1(u32 ft) { return (49u << 26) | (ft << 16); }
constexpr u32 ldc1(u32 ft) { return (53u << 26) | (ft << 16); }
constexpr u32 sdc1(u32 ft) { return (61u << 26) | (ft << 16); }
constexpr u32 lwxc1(u32 fd) { return (19u << 26) | (4u << 21) | (5u << 16) | (fd << 6) | 0; }
constexpr u32 madd_s = (19u << 26) | (1u << 21) | (2u << 16) | (3u << 11) | (4u << 6) | 0x20;

}  // namespace

KTEST_LATE(tlmips_fp, unaligned_loads_stores_and_errors) {
  fp_fixture fx;
  u64 *fpr = current->thread.fpu.fpr;
  alignas(8) static u8 mem[32];
  for (int i = 0; i < 32; i++) mem[i] = (u8)(0xA0 + i);
  int count0 = atomic_read(&tlmd_unaligned_fp_count);

  // Kernel addresses with a kernel address limit: the emulation's own work.
  current_thread_info()->addr_limit = 0;
  u32 insn = lwc1(3);
  KEXPECT_EQ(0, tlmd_unaligned_fp((unsigned long)&mem[1], &insn));
  KEXPECT_EQ(0xA4A3A2A122222222ull, fpr[2]);  // $f3: the high word of slot 2
  KEXPECT_EQ(count0 + 1, atomic_read(&tlmd_unaligned_fp_count));

  fpr[4] = 0x0807060504030201ull;
  insn = sdc1(4);
  KEXPECT_EQ(0, tlmd_unaligned_fp((unsigned long)&mem[9], &insn));
  for (int i = 0; i < 8; i++) KEXPECT_EQ(i + 1, (int)mem[9 + i]);
  KEXPECT_EQ(0xA8, (int)mem[8]);
  KEXPECT_EQ(0xB1, (int)mem[17]);

  insn = lwxc1(6);  // the address is what the handler computed: base + index
  KEXPECT_EQ(0, tlmd_unaligned_fp((unsigned long)&mem[21], &insn));
  KEXPECT_EQ(0x66666666B8B7B6B5ull, fpr[6]);

  // A load whose last bytes fault (the guard page after a vmalloc area) changes nothing.
  u8 *area = (u8 *)vmalloc(PAGE_SIZE);
  KASSERT_TRUE(area != nullptr);
  memset(area, 0x5C, PAGE_SIZE);
  insn = ldc1(10);
  u64 f10 = fpr[10];
  KEXPECT_EQ(-EFAULT, tlmd_unaligned_fp((unsigned long)area + PAGE_SIZE - 3, &insn));
  KEXPECT_EQ(f10, fpr[10]);
  vfree(area);

  insn = madd_s;
  KEXPECT_EQ(-EINVAL, tlmd_unaligned_fp((unsigned long)&mem[1], &insn));
  KEXPECT_EQ(count0 + 3, atomic_read(&tlmd_unaligned_fp_count));

  // User limit: the last byte past it, and a mapped-nowhere user address.
  current_thread_info()->addr_limit = 0x80000000ul;
  insn = ldc1(8);
  KEXPECT_EQ(-EINVAL, tlmd_unaligned_fp(0x7FFFFFF9ul, &insn));
  u64 before = fpr[8];
  KEXPECT_EQ(-EFAULT, tlmd_unaligned_fp(0x00700003ul, &insn));
  KEXPECT_EQ(before, fpr[8]);  // nothing loaded
  KEXPECT_EQ(count0 + 3, atomic_read(&tlmd_unaligned_fp_count));
}

// ---- the module section hook ----

namespace {
int frob_5(struct elf32_hdr *, struct elf32_shdr *, char *, struct module *) { return 5; }
int frob_enomem(struct elf32_hdr *, struct elf32_shdr *, char *, struct module *) { return -12; }
}  // namespace

KTEST_LATE(tlmips_fp, module_frob_hook_results) {
  KEXPECT_EQ(0, module_frob_arch_sections(nullptr, nullptr, nullptr, nullptr));
  module_frob_sections = frob_5;
  KEXPECT_EQ(0, module_frob_arch_sections(nullptr, nullptr, nullptr, nullptr));
  module_frob_sections = frob_enomem;
  KEXPECT_EQ(-12, module_frob_arch_sections(nullptr, nullptr, nullptr, nullptr));
  module_frob_sections = nullptr;
}

// ---- Benchmark ("ktest=bench_traps", make bench): a user RDHWR 29 that the trap entry's fast
// path does not take (register 5) and a user mfc0 $15, each through the reserved-instruction
// handler and the hook, in emulated instructions per instruction (Count runs at half the rate).

SNIPPET(loop_rdhwr5, "\tli $8, 1000\n1:\trdhwr $5, $29\n\taddiu $8, $8, -1\n\tbnez $8, 1b\n\tnop\n\tsyscall")
SNIPPET(loop_prid, "\tli $8, 1000\n1:\tmfc0 $5, $15\n\taddiu $8, $8, -1\n\tbnez $8, 1b\n\tnop\n\tsyscall")
SNIPPET(loop_empty, "\tli $8, 1000\n1:\tnop\n\taddiu $8, $8, -1\n\tbnez $8, 1b\n\tnop\n\tsyscall")

KTEST_ALONE(bench_traps, tlmips_hook_rdhwr_and_prid) {
  u32 base = user_instructions(loop_empty.program());
  u32 rdhwr = user_instructions(loop_rdhwr5.program());
  u32 prid = user_instructions(loop_prid.program());
  KASSERT_TRUE(base && rdhwr > base && prid > base);
  printk("ktest: bench rdhwr29 through the hook %u instructions per read\n", (rdhwr - base) / 1000);
  printk("ktest: bench user mfc0 $15 %u instructions per read\n", (prid - base) / 1000);
}

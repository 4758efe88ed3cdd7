// The TLMIPSC core's set-up at boot, on the second CPU and at resume, the check of how Count
// depends on the CPU clock divider, and the divider itself with its "cpu_div" attribute.
#include <asm/bootinfo.h>
#include <asm/cpu-info.h>
#include <asm/delay.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <asm/tlmd-timer.h>
#include <asm/tlmips-core.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/mutex.h>
#include <vorex/printk.h>
#include <vorex/scanf.h>
#include <vorex/smp.h>
#include <vorex/sprintf.h>

int fixed_counter_freq;
int cpu_div = 1;
u32 orig_udelay_val[2];
// Serialises divider changes: two writers interleaving their cross calls would leave the
// divider, cpu_div and the delay values each from a different request.
DEFINE_MUTEX(tlmd_cpu_div_lock);

namespace {

inline void core_sync() { __asm__ __volatile__("sync" ::: "memory"); }
inline u32 block_read(u32 addr) { return *(volatile u32 *)(uintptr_t)addr; }
inline void block_write(u32 addr, u32 v) { *(volatile u32 *)(uintptr_t)addr = v; }

struct core_regs {
  u32 prid() { return read_c0_prid(); }
  u32 read22(int sel) {
    switch (sel) {
      case 0: return read_c0_tlcore(0);
      case 2: return read_c0_tlcore(2);
      default: return read_c0_tlcore(6);
    }
  }
  void write22(int sel, u32 v) {
    if (sel == 0)
      write_c0_tlcore(0, v);
    else
      write_c0_tlcore(2, v);
  }
  bool has_rixi() { return cpu_has_rixi; }
  u32 read_blk(u32 addr) { return block_read(addr); }
  void write_blk(u32 addr, u32 v) { block_write(addr, v); }
};

struct divider_regs {
  u32 read5() { return read_c0_tlcore(5); }
  void write5(u32 v) { write_c0_tlcore(5, v); }
  void slots(int n) {
    for (int i = 0; i < n; i++) __asm__ __volatile__("ssnop");
  }
  void sync() { core_sync(); }
  u32 read_blk(u32 addr) { return block_read(addr); }
  void write_blk(u32 addr, u32 v) { block_write(addr, v); }
};

}  // namespace

// Runs on CPU 0 from the platform set-up at boot, on CPU 1 from its start-up (select 0 and 2
// are core-wide, but CPU 1 checks them for itself and only CPU 0 writes PageGrain), and at
// resume. Not init code: CPU 1 starts again after being taken offline.
void tlmdstb_cpu_setup() {
  core_regs regs;
  tlmips_core_setup(regs);
}

int __init tlmips_check_caps() {
  fixed_counter_freq = (read_c0_tlcore(0) & TLCORE0_FIXED_COUNT) ? 1 : 0;
  pr_info("PM: CP0 COUNT/COMPARE frequency %s on divisor\n",
          fixed_counter_freq ? "does not depend" : "depends");
  return 0;
}
late_initcall(tlmips_check_caps);

u32 tlmd_core_block_uncached() {
  bool xks01 = read_c0_tlcore(3) & (1u << 12);
  return tlmips_core_block_uncached(read_c0_tlcore(6), xks01);
}

// One CPU's part of a divider change, in a cross call with interrupts off. Each CPU writes
// only its own delay value and timer; CPU 0 alone writes the clock-event ratio and the
// divider, which are shared.
void tlmd_set_cpu_speed(void *info) {
  const auto *req = static_cast<const struct tlmd_cpu_speed_req *>(info);
  int cpu = smp_processor_id();
  if (!orig_udelay_val[cpu]) orig_udelay_val[cpu] = (u32)cpu_udelay_val(cpu);
  set_cpu_udelay_val(cpu, tlmd_div_udelay(orig_udelay_val[cpu], req->new_div, req->khz_old,
                                          req->khz_new, tlmd_cpu_khz));

  // A pending timer fires at the same wall time at the new speed.
  s32 left = (s32)(read_c0_compare() - read_c0_count());
  if (left > 0) {
    u32 ticks = tlmd_div_compare_left((u32)left, req->cur_div, req->new_div, req->khz_old,
                                      req->khz_new, fixed_counter_freq);
    // Count runs on while Compare is written: a Compare it has already reached would not fire
    // before Count wraps (minutes), so a timer that is due goes a little further out instead.
    for (u32 margin = ticks;; margin = margin < 16 ? 16 : margin * 2) {
      write_c0_compare(read_c0_count() + margin);
      if ((s32)(read_c0_compare() - read_c0_count()) > 0) break;
    }
  }
  if (cpu != 0) return;

  u32 ratio = tlmd_div_ratio(tlmd_adj_cpu_khz, tlmd_cpu_khz, req->new_div, fixed_counter_freq);
  fixup_ticks_ratio = ratio;
  pr_debug("ratio=%lu adj=%lu freq=%lu new_div=%d\n", (unsigned long)ratio,
           (unsigned long)tlmd_adj_cpu_khz, (unsigned long)tlmd_cpu_khz, (int)req->new_div);
  divider_regs regs;
  tlmd_div_program(regs, tlmd_div_log2(req->new_div), tlmd_core_block_uncached());
}

ssize_t tlmd_pm_show_cpu_div(struct device *, struct device_attribute *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%d\n", cpu_div);
}

// Takes "1", "2", "4" or "8"; anything else is -22 and changes nothing. May sleep.
ssize_t tlmd_pm_store_cpu_div(struct device *, struct device_attribute *, const char *buf,
                              size_t count) {
  int n;
  if (sscanf(buf, "%d", &n) < 1) return -EINVAL;
  if (!tlmd_div_valid(n)) return -EINVAL;
  mutex_guard guard(&tlmd_cpu_div_lock);
  // The reference clock is taken on first use; normally the tick has done so long ago.
  if (!tlmd_adj_cpu_khz) tlmd_adj_cpu_khz = tlmd_cpu_khz;
  struct tlmd_cpu_speed_req req = {(u32)cpu_div, (u32)n, tlmd_adj_cpu_khz, tlmd_adj_cpu_khz};
  on_each_cpu(tlmd_set_cpu_speed, &req, 1);
  cpu_div = n;
  return (ssize_t)count;
}

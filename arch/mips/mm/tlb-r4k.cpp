// The local CPU's TLB: start-up configuration, invalidation of everything, of an address
// space, of a range or a page, the preload after a fault, wired entries, and ASIDs.
//
// Every operation runs with local interrupts disabled: EntryHi, EntryLo, Index and PageMask
// are shared by all code on the CPU, and EntryHi's ASID must be back in place before an
// interrupt can return to user mappings.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <vorex/bitops.h>
#include <vorex/cmdline.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>

// Manages the local CPU's TLB through CP0 registers. Each operation disables interrupts, saves
// EntryHi, pauses the hardware walker with the nested htw_stop/htw_start counter, rewrites
// entries, then restores EntryHi. Invalidated entries get zero EntryLo values and a per-index
// kernel-segment EntryHi, so they never match. ASIDs come from a per-CPU counter: the bits under
// cpu_asid_mask are the hardware ASID and the bits above are a generation. get_new_mmu_context
// flushes the whole TLB when the hardware bits wrap, and switch_mm or drop_mmu_context call it
// when an address space's value is stale. tlb_init resets Wired and PageMask, flushes, applies
// ntlb and builds the refill handler.
int ntlb;
// Next temporary slot, counted down from tlb_entries - 1 (set by tlb_init) by add_temporary_entry.
int temp_tlb_entry;

#define write_c0_pwctl(v) __write_c0(6, 6, v)
#define read_c0_pwctl() __read_c0(6, 6)

// After writing EntryHi/EntryLo/Index, before tlbp or tlbwi.
static inline void mtc0_tlbw_hazard() {
  __asm__ __volatile__("ssnop\n\tssnop\n\tehb" ::: "memory");
}
// After tlbp/tlbwi/tlbwr, and after a CP0 write that is read back at once.
static inline void tlbw_use_hazard() {
  __asm__ __volatile__("ssnop\n\tssnop\n\tssnop\n\tehb" ::: "memory");
}
static inline void tlbinvf() { __asm__ __volatile__(".word 0x42000004" ::: "memory"); }

// An EntryHi in the unmapped kernel segment, distinct per index, so invalidated entries never
// match any lookup nor each other.
static inline u32 unique_entryhi(int idx) {
  // Example: index 5 gives 0x80000000 + 5 * 0x2000 = 0x8000A000. Each step of 0x2000 spans one
  // even/odd pair of 4K pages, so no two indices share a pair address.
  return (0x80000000u + (u32)idx * 0x2000u) | (cpu_has_tlbinv ? 0x400u : 0u);
}

// The hardware walker must not refill behind our back while we rewrite entries.
static void htw_stop() {
  if (!cpu_has_htw) return;
  unsigned long flags;
  local_irq_save(flags);
  // Only the outermost stop clears PwCtl's top bit, and only the matching outermost start sets it
  // again. So a flush nested in get_new_mmu_context inside switch_mm keeps the walker off until
  // switch_mm's own htw_start.
  if (!current_cpu_data.htw_stop_depth++) write_c0_pwctl(read_c0_pwctl() & ~0x80000000u);
  local_irq_restore(flags);
}
static void htw_start() {
  if (!cpu_has_htw) return;
  unsigned long flags;
  local_irq_save(flags);
  if (!--current_cpu_data.htw_stop_depth) write_c0_pwctl(read_c0_pwctl() | 0x80000000u);
  local_irq_restore(flags);
}

void local_flush_tlb_all() {
  unsigned long flags;
  local_irq_save(flags);
  u32 old_ctx = read_c0_entryhi();
  htw_stop();
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  // Rewriting starts at Wired, so pinned entries below it survive the plain flush.
  int entry = (int)read_c0_wired();
  if (cpu_has_tlbinv) {
    const struct cpuinfo_mips &c = current_cpu_data;
    // With tlbinv, tlbinvf is issued once at index 0 when a variable part exists. It is then
    // issued once per index from vtlb_entries to vtlb_entries + ftlb_sets - 1.
    if (c.vtlb_entries) {
      write_c0_index(0);
      mtc0_tlbw_hazard();
      tlbinvf();
    }
    for (entry = c.vtlb_entries; entry < c.vtlb_entries + c.ftlb_sets; entry++) {
      write_c0_index(entry);
      mtc0_tlbw_hazard();
      tlbinvf();
    }
  } else {
    for (; entry < current_cpu_data.tlb_entries; entry++) {
      write_c0_entryhi(unique_entryhi(entry));
      write_c0_index(entry);
      mtc0_tlbw_hazard();
      tlb_write_indexed();
    }
  }
  tlbw_use_hazard();
  // The loop left a kernel-segment address with ASID 0 in EntryHi. Restoring it brings the running
  // address space's ASID back before interrupts return to user code.
  write_c0_entryhi(old_ctx);
  htw_start();
  local_irq_restore(flags);
}

void get_new_mmu_context(struct mm_struct *mm, unsigned long cpu) {
  // Example with an 8-bit ASID: cache 0x1FF + 1 = 0x200 has zero low bits, so the TLB is flushed
  // and 0x200 opens a new generation. If the sum wraps to 0 (from 0xFFFFFFFF), counting restarts
  // at cpu_asid_first_version, which the tests expect to be 0x100.
  u32 asid = asid_cache(cpu) + cpu_asid_inc();
  if (!(asid & cpu_asid_mask())) {
    // This generation's 256 hardware ASIDs are used up: start a new one on an empty TLB.
    local_flush_tlb_all();
    if (!asid) asid = cpu_asid_first_version();
  }
  cpu_context(cpu, mm) = asid_cache(cpu) = asid;
}

void switch_mm(struct mm_struct *prev, struct mm_struct *next) {
  unsigned int cpu = smp_processor_id();
  unsigned long flags;
  local_irq_save(flags);
  htw_stop();
  // A context from another generation, including 0 for one never assigned, gets a new ASID.
  // Example: context 1 against cache 0x100 differs in the generation bits, so it becomes 0x101.
  if ((cpu_context(cpu, next) ^ asid_cache(cpu)) & asid_version_mask(cpu))
    get_new_mmu_context(next, cpu);
  write_c0_entryhi(cpu_asid(cpu, next));
  setup_pgd(next->pgd);
  // With the walker enabled, the new pgd also goes to CP0 register 5 select 5, so hardware refills
  // read the next address space's table.
  if (cpu_has_htw) __write_c0(5, 5, (unsigned long)next->pgd);
  // Other CPUs read the masks to decide whom to send flushes to.
  if (prev) cpumask_clear_cpu(cpu, mm_cpumask(prev));
  cpumask_set_cpu(cpu, mm_cpumask(next));
  htw_start();
  local_irq_restore(flags);
}

void drop_mmu_context(struct mm_struct *mm, unsigned int cpu) {
  unsigned long flags;
  local_irq_save(flags);
  htw_stop();
  // If this CPU is running mm, it needs a fresh ASID now, and EntryHi is updated so the old
  // entries stop matching. Otherwise a zero context makes the next switch_mm allocate one.
  if (cpumask_test_cpu(cpu, mm_cpumask(mm))) {
    get_new_mmu_context(mm, cpu);
    write_c0_entryhi(cpu_asid(cpu, mm));
  } else {
    cpu_context(cpu, mm) = 0;
  }
  htw_start();
  local_irq_restore(flags);
}

void local_flush_tlb_mm(struct mm_struct *mm) {
  unsigned int cpu = smp_processor_id();
  // A zero context means mm has no ASID on this CPU, so nothing can be cached for it.
  if (cpu_context(cpu, mm) != 0) drop_mmu_context(mm, cpu);
}

// Probe for the pair at `entryhi` and invalidate it when present. Caller saved EntryHi and
// stopped the walker, interrupts off.
static void probe_and_invalidate(u32 entryhi) {
  write_c0_entryhi(entryhi);
  mtc0_tlbw_hazard();
  tlb_probe();
  tlbw_use_hazard();
  // A miss sets Index's top bit, which reads here as a negative value.
  int idx = (int)read_c0_index();
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  if (idx < 0) return;
  // The hit entry is overwritten rather than left in place, so it can no longer match the probed
  // pair.
  write_c0_entryhi(unique_entryhi(idx));
  mtc0_tlbw_hazard();
  tlb_write_indexed();
}

static int flush_threshold() {
  // Example: 64 entries without FTLB give 32 pairs, the limit the range test checks; with FTLB, 64
  // / 8 = 8.
  return current_cpu_data.tlb_entries / (cpu_has_ftlb ? 8 : 2);
}

void local_flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end) {
  struct mm_struct *mm = vma->vm_mm;
  unsigned int cpu = smp_processor_id();
  if (!cpu_context(cpu, mm)) return;
  unsigned long flags;
  local_irq_save(flags);
  // The range is rounded outward to pair boundaries: start 0x00403000 and end 0x00405000 become
  // 0x00402000 and 0x00406000, two pairs.
  start &= ~(2 * PAGE_SIZE - 1);
  end = (end + 2 * PAGE_SIZE - 1) & ~(2 * PAGE_SIZE - 1);
  long pairs = (long)((end - start) / (2 * PAGE_SIZE));
  if (pairs <= flush_threshold()) {
    u32 old = read_c0_entryhi();
    htw_stop();
    for (; start < end; start += 2 * PAGE_SIZE) probe_and_invalidate((u32)start | cpu_asid(cpu, mm));
    tlbw_use_hazard();
    write_c0_entryhi(old);
    htw_start();
  } else {
    // Past the threshold, a new ASID replaces probing each pair, and the old entries become
    // unreachable.
    drop_mmu_context(mm, cpu);
  }
  local_irq_restore(flags);
}

void local_flush_tlb_kernel_range(unsigned long start, unsigned long end) {
  unsigned long flags;
  local_irq_save(flags);
  // Pages are counted rounding up, then paired: 3 pages give (3 + 1) / 2 = 2 pairs. The probes
  // below carry no ASID bits.
  long pages = (long)((end - start + PAGE_SIZE - 1) >> PAGE_SHIFT);
  long pairs = (pages + 1) / 2;
  if (pairs <= flush_threshold()) {
    start &= ~(2 * PAGE_SIZE - 1);
    end = (end + 2 * PAGE_SIZE - 1) & ~(2 * PAGE_SIZE - 1);
    u32 old = read_c0_entryhi();
    htw_stop();
    for (; start < end; start += 2 * PAGE_SIZE) probe_and_invalidate((u32)start);
    tlbw_use_hazard();
    write_c0_entryhi(old);
    htw_start();
  } else {
    // Kernel entries have no ASID that could be dropped instead, so the whole TLB is flushed.
    local_flush_tlb_all();
  }
  local_irq_restore(flags);
}

void local_flush_tlb_page(struct vm_area_struct *vma, unsigned long page) {
  unsigned int cpu = smp_processor_id();
  if (!cpu_context(cpu, vma->vm_mm)) return;
  unsigned long flags;
  local_irq_save(flags);
  u32 old = read_c0_entryhi();
  htw_stop();
  probe_and_invalidate(((u32)page & ~(2 * PAGE_SIZE - 1)) | cpu_asid(cpu, vma->vm_mm));
  tlbw_use_hazard();
  write_c0_entryhi(old);
  htw_start();
  local_irq_restore(flags);
}

void local_flush_tlb_one(unsigned long page) {
  unsigned long flags;
  local_irq_save(flags);
  u32 old = read_c0_entryhi();
  htw_stop();
  probe_and_invalidate((u32)page & ~(2 * PAGE_SIZE - 1));
  tlbw_use_hazard();
  write_c0_entryhi(old);
  htw_start();
  local_irq_restore(flags);
}

void __update_tlb(struct vm_area_struct *vma, unsigned long address, pte_t) {
  // A debugger touching another process's memory: its entries are not ours to load.
  if (current_active_mm() != vma->vm_mm) return;
  unsigned long flags;
  local_irq_save(flags);
  htw_stop();
  address &= ~(2 * PAGE_SIZE - 1);
  // The pair base keeps the current ASID from EntryHi, so the probe finds an existing entry for
  // either page of the pair.
  write_c0_entryhi((u32)address | (read_c0_entryhi() & cpu_asid_mask()));
  mtc0_tlbw_hazard();
  tlb_probe();
  tlbw_use_hazard();
  int idx = (int)read_c0_index();
  // address is aligned to the even page, so ptep[0] and ptep[1] are the even and odd halves of the
  // pair.
  pte_t *ptep = pte_offset(vma->vm_mm->pgd, address);
  write_c0_entrylo0(pte_to_entrylo(ptep[0], cpu_has_rixi));
  write_c0_entrylo1(pte_to_entrylo(ptep[1], cpu_has_rixi));
  mtc0_tlbw_hazard();
  // A hit is rewritten in place so two entries never match one address; a miss goes to the Random
  // index, which stays at or above Wired.
  if (idx < 0)
    tlb_write_random();
  else
    tlb_write_indexed();
  tlbw_use_hazard();
  htw_start();
  local_irq_restore(flags);
}

void add_wired_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                     unsigned long pagemask) {
  unsigned long flags;
  local_irq_save(flags);
  u32 old_ctx = read_c0_entryhi();
  u32 old_pagemask = read_c0_pagemask();
  htw_stop();
  u32 wired = read_c0_wired();
  // The entry takes the old Wired index, then Wired grows past it so random writes and later
  // flushes skip it.
  write_c0_wired(wired + 1);
  write_c0_index(wired);
  tlbw_use_hazard();
  write_c0_pagemask(pagemask);
  write_c0_entryhi(entryhi);
  write_c0_entrylo0(entrylo0);
  write_c0_entrylo1(entrylo1);
  mtc0_tlbw_hazard();
  tlb_write_indexed();
  tlbw_use_hazard();
  write_c0_entryhi(old_ctx);
  tlbw_use_hazard();
  htw_start();
  write_c0_pagemask(old_pagemask);
  local_flush_tlb_all();
  local_irq_restore(flags);
}

int add_temporary_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                        unsigned long pagemask) {
  int ret = 0;
  unsigned long flags;
  local_irq_save(flags);
  htw_stop();
  u32 old_ctx = read_c0_entryhi();
  u32 old_pagemask = read_c0_pagemask();
  u32 wired = read_c0_wired();
  // Slots are taken from the top downward: with 64 entries the first goes to 63, the next to 62.
  // Reaching the wired region returns -ENOSPC.
  if (--temp_tlb_entry < (int)wired) {
    printk(KERN_WARNING "No TLB space left for add_temporary_entry\n");
    ret = -ENOSPC;
  } else {
    write_c0_index(temp_tlb_entry);
    write_c0_pagemask(pagemask);
    write_c0_entryhi(entryhi);
    write_c0_entrylo0(entrylo0);
    write_c0_entrylo1(entrylo1);
    mtc0_tlbw_hazard();
    tlb_write_indexed();
    tlbw_use_hazard();
    write_c0_entryhi(old_ctx);
    write_c0_pagemask(old_pagemask);
  }
  htw_start();
  local_irq_restore(flags);
  return ret;
}

static int __init set_ntlb(char *str) {
  get_option(&str, &ntlb);
  return 1;
}
__setup("ntlb=", set_ntlb);

void tlb_init() {
  write_c0_pagemask(PM_4K);
  // Reading PageMask back shows whether the CPU accepted the 4K mask.
  if (read_c0_pagemask() != PM_4K) panic("MMU doesn't support PAGE_SIZE=0x%lx", PAGE_SIZE);
  write_c0_wired(0);
  if (cpu_has_rixi) write_c0_pagegrain(read_c0_pagegrain() | 0xC0000000u);  // RIE | XIE
  temp_tlb_entry = current_cpu_data.tlb_entries - 1;
  local_flush_tlb_all();

  if (ntlb) {
    // Example with 64 entries: ntlb=16 gives Wired 48 and Index 47. ntlb=1 or ntlb=65 is ignored,
    // leaving Wired at 0.
    if (ntlb > 1 && ntlb <= current_cpu_data.tlb_entries) {
      int wired = current_cpu_data.tlb_entries - ntlb;
      write_c0_wired(wired);
      write_c0_index(wired - 1);
      printk("Restricting TLB to %d entries\n", ntlb);
    } else {
      printk("Ignoring invalid argument ntlb=%d\n", ntlb);
    }
  }

  // The refill handler is built after the flush and Wired set-up, and tlbex-install copies it to
  // the exception base.
  build_tlb_refill_handler();
}

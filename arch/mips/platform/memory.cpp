// SoC memory windows: fixed register and RAM windows for ioremap, the wired mapping of the upper
// RAM, RAM sizing and the wrap-around check.
#include <asm/addrspace.h>
#include <asm/mipsregs.h>
#include <asm/pgtable.h>
#include <asm/io.h>
#include <asm/cpu-info.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <asm/tlmd.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/percpu.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/printk.h>
#include <vorex/tlmd_coherent.h>

// The wired entry: virtual 0xc0000000-0xcfffffff onto physical 0x40000000-0x4fffffff, cached
// non-coherent, dirty, valid, global; the odd half is global only (invalid).
static const u32 uppermem_mappings[4] = {0x0100001F, 0x00000001, 0xC0000000, PM_256M};

// The virtual page pair used for short-lived uncached probes of physical memory.
#define PROBE_VA 0xFF1FE000u
#define PROBE_ATTR 0x17u  // uncached, dirty, valid, global
constinit const u32 tlmd_probe_va = PROBE_VA;

unsigned long plat_ioremap(phys_addr_t phys, unsigned long size, unsigned long flags) {
  u64 end = (u64)phys + size;
  if (size == 0 || end - 1 < phys || end - 1 > 0xffffffffull || phys > 0x40000000u) return 0;
  if (phys < 0x10000000u) return (end <= 0x40000000u && flags == 0x600) ? phys + PAGE_OFFSET : 0;
  if (end <= 0x20000000u && (flags == 0x400 || flags == 0x600)) return phys + PAGE_OFFSET;
  if (end <= 0x40000000u && flags == 0x600) return phys + PAGE_OFFSET;
  return 0;
}

int plat_iounmap(const volatile void *addr) {
  uintptr_t a = (uintptr_t)addr;
  return a >= 0x80000000u && a <= 0xBFFFFFFFu;
}

void plat_wired_tlb_setup() {
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  write_c0_pagemask(0);
  write_c0_wired(0);
  u32 entries = ((read_c0_config1() & MIPS_CONF1_TLBS_MASK) >> MIPS_CONF1_TLBS_SHIFT) + 1;
  for (u32 i = 0; i < entries; i++) {
    write_c0_entryhi(0x80000000u + i * 0x2000u);
    write_c0_index(i);
    tlb_write_indexed();
  }
  write_c0_wired(0);
  write_c0_wired(1);
  write_c0_entrylo0(uppermem_mappings[0]);
  write_c0_entrylo1(uppermem_mappings[1]);
  write_c0_entryhi(uppermem_mappings[2]);
  write_c0_pagemask(uppermem_mappings[3]);
  write_c0_index(0);
  tlb_write_indexed();
  write_c0_pagemask(0);
}

// Per-CPU TLB set-up. CPU 0 runs the generic initialisation (which also generates and installs
// the refill handler) and then wires the upper-memory entry again after it, since the generic
// code starts from an empty, unwired TLB. The second CPU's TLB was prepared by its reset vector.
void tlmd_tlb_init() {
  if (smp_processor_id() != 0) {
    current_cpu_data.tlb_entries = cpu_data[0].tlb_entries;
    build_tlb_refill_handler();
    return;
  }
  tlb_init();
  if (tlmd_dram0_size_mb <= 256) return;
  // With "ntlb=" the generic code has already wired away the slots below the usable ones: the
  // entry takes the lowest of those, so the usable count stays the one asked for (one fewer
  // than ntlb=2 asks leaves a single random slot, and user space never gets an instruction's
  // page and its data page mapped at once).
  if (!read_c0_wired()) write_c0_wired(1);
  write_c0_entrylo0(uppermem_mappings[0]);
  write_c0_entrylo1(uppermem_mappings[1]);
  write_c0_entryhi(uppermem_mappings[2]);
  write_c0_pagemask(uppermem_mappings[3]);
  write_c0_index(0);
  tlb_write_indexed();
  write_c0_pagemask(0);
}

// Maps physical `a` and `b` uncached at the probe pair, in the first free (unwired) TLB slot.
void tlmd_probe_map(phys_addr_t a, phys_addr_t b) {
  u32 slot = read_c0_wired();
  write_c0_pagemask(PM_4K);
  write_c0_entrylo0(((a >> 12) << 6) | PROBE_ATTR);
  write_c0_entrylo1(((b >> 12) << 6) | PROBE_ATTR);
  write_c0_entryhi(PROBE_VA);
  write_c0_index(slot);
  tlb_write_indexed();
}

void tlmd_probe_unmap() {
  u32 slot = read_c0_wired();
  write_c0_entrylo0(1);
  write_c0_entrylo1(1);
  write_c0_entryhi(0x80000000u + slot * 0x2000u);
  write_c0_index(slot);
  tlb_write_indexed();
}

static volatile u32 *probe_word(int half, phys_addr_t pa) {
  return (volatile u32 *)(uintptr_t)(PROBE_VA + half * 0x1000u + (pa & 0xfffu));
}

// Does the word at `mid` alias the word at `base`? Both are read uncached, so a cache cannot
// make a write look as if it reached (or missed) the other address.
static bool aliases(phys_addr_t base, phys_addr_t mid) {
  tlmd_probe_map(base, mid);
  volatile u32 *b = probe_word(0, base), *m = probe_word(1, mid);
  u32 first = *b;
  u32 saved = *m;
  *m = saved ^ 0x55555555u;
  u32 second = *b;
  *m = saved;
  u32 third = *b;
  tlmd_probe_unmap();
  return second != first || third != first;
}

void board_get_ram_size(unsigned int *dram0_mb, unsigned int *dram1_mb) {
  if (*dram0_mb) {
    printk(KERN_INFO "Using %lu MB + %lu MB RAM (from QBL)\n", (unsigned long)*dram0_mb,
           (unsigned long)*dram1_mb);
    return;
  }
  printk(KERN_INFO "Probing system memory size... ");
  unsigned long flags = arch_local_irq_save();
  unsigned int size = 256;
  // Written and read through uncached mappings, so the cache's write policy cannot hide or
  // fake an alias.
  for (unsigned int mb = 4; mb <= 128; mb <<= 1) {
    tlmd_probe_map(0, (phys_addr_t)mb << 20);
    volatile u32 *base = probe_word(0, 0), *alias = probe_word(1, (phys_addr_t)mb << 20);
    u32 saved = *base;
    bool wraps = false;
    *base = 0xDEADBEEFu;
    if (*alias == 0xDEADBEEFu) {
      *base = 0xFEEDCAFEu;
      wraps = *alias == 0xFEEDCAFEu;
    }
    *base = saved;
    tlmd_probe_unmap();
    if (wraps) {
      size = mb;
      break;
    }
  }
  arch_local_irq_restore(flags);
  printk(KERN_CONT "found %u MB\n", size);
  *dram0_mb = size;
}

static void __tlmd_wraparound_check(phys_addr_t base, phys_addr_t mid, int memc) {
  if (aliases(base, mid)) panic("DRAM%d wraparound detected at 0x%lx\n", memc, (unsigned long)mid);
}

void tlmd_wraparound_check() {
  phys_addr_t mid = (phys_addr_t)tlmd_dram0_size_mb * 512 * 1024;
  if (tlmd_dram0_size_mb >= 512) mid += 0x10000000u;
  __tlmd_wraparound_check(0, mid, 0);
  if (tlmd_dram1_size_mb)
    __tlmd_wraparound_check(0x60000000u, 0x60000000u + (phys_addr_t)tlmd_dram1_size_mb * 512 * 1024, 1);
}

bool __uncached_access(struct file *file, phys_addr_t phys) {
  if (file->f_flags & 0x4010u) return true;  // O_SYNC or O_DSYNC
  return (phys >= 0x10000000u && phys < 0x20000000u) || phys >= 0xA0000000u;
}

int consistent_init() {
  pgd_t *pgd = swapper_pg_dir + pgd_index(CONSISTENT_BASE);
  if (*pgd == (pgd_t)invalid_pte_table) {
    pte_t *table = pte_alloc_kernel_table();
    if (!table) {
      printk(KERN_ERR "%s: no pte tables\n", "consistent_init");
      return -ENOMEM;
    }
    *pgd = (pgd_t)table;
  }
  consistent_pte = (u32 *)*pgd;
  return 0;
}
core_initcall(consistent_init);

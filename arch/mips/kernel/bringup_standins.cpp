// STANDIN: every function in this file stands in for code that is not built yet; each says
// what it stands for. The issue that builds the real code removes the stand-in from here.
#include <asm/bootinfo.h>
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/cpu-probe.h>
#include <asm/mipsregs.h>
#include <asm/reboot.h>
#include <asm/smp-ops.h>
#include <asm/tlmd.h>
#include <vorex/console.h>
#include <vorex/lib-format-deps.h>
#include <vorex/printk.h>
#include <vorex/string.h>
#include <vorex/root_dev.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/slab.h>
#include <vorex/preempt.h>
#include <vorex/sprintf.h>
#include <vorex/spinlock.h>
#include <vorex/irqflags.h>
#include <vorex/percpu.h>
#include <vorex/init.h>

#include "../../../init/standins.h"

// STANDIN: CPU identification.
void cpu_probe() {
  printk(KERN_DEBUG "STANDIN: cpu_probe\n");
  cpu_info_fill_from_config(0);
}
void cpu_report() { printk(KERN_DEBUG "STANDIN: cpu_report\n"); }

// STANDIN: core set-up of the TLMIPSC core.
void tlmdstb_cpu_setup() { printk(KERN_DEBUG "STANDIN: tlmdstb_cpu_setup\n"); }

// STANDIN: the console core's dummy console and preferred-console table.
void setup_dummy_console() {}
int add_preferred_console(const char *name, int idx, const char *options) {
  printk(KERN_DEBUG "STANDIN: add_preferred_console %s%d,%s\n", name, idx, options);
  return 0;
}
int panic_timeout;

// STANDIN: root device selection.
u32 ROOT_DEV;
unsigned long root_mountflags = MS_RDONLY;

// STANDIN: exception base set-up and SMP operations.
void (*board_ebase_setup)();
// Thread 0's reset relocation word points at the kernel's vector page, and the exception base is
// the kernel's. STANDIN: the NMI/reset vector copies arrive with the SMP bring-up.
extern unsigned long ebase;
void tlmips_ebase_setup() {
  u32 core = (read_c0_tlcore(6) & 0xFFFC0000u) | 0x80000000u;
  *(volatile u32 *)(uintptr_t)(core + 0x30000) = 0x80080800u;
  __asm__ __volatile__("sync\n\tehb" ::: "memory");
  ebase = 0x80000400;
}
const struct plat_smp_ops tlmipsbc_smp_ops = {nullptr};
void register_smp_ops(const struct plat_smp_ops *) {}
extern "C" void start_secondary() { panic("STANDIN: start_secondary"); }

// STANDIN: restart, halt and power-off.
void (*_machine_restart)(char *command);
void (*_machine_halt)();
void (*pm_power_off)();
void tlmd_machine_restart(const char *) { panic("STANDIN: tlmd_machine_restart"); }
void tlmd_machine_halt() { panic("STANDIN: tlmd_machine_halt"); }

// STANDIN: the boot-time allocators, the sparse memory model, the reserved-memory regions, the
// resource tree, the CPU masks and the kernel page tables belong to their own subsystems. Until
// they exist the architecture set-up drives these, which only report what they were given.
unsigned long init_bootmem_node(int, unsigned long mapstart, unsigned long start_pfn, unsigned long end_pfn) {
  printk(KERN_DEBUG "STANDIN: init_bootmem_node map %#lx frames %#lx-%#lx\n", mapstart, start_pfn, end_pfn);
  return ((end_pfn - start_pfn + 7) / 8 + 3) & ~3ul;
}
int memblock_add_node(phys_addr_t base, phys_addr_t size, int) {
  printk(KERN_DEBUG "STANDIN: memblock_add_node %#x+%#x\n", base, size);
  return 0;
}
void tlmd_free_bootmem(phys_addr_t start, phys_addr_t size) {
  printk(KERN_DEBUG "STANDIN: tlmd_free_bootmem %#x+%#x\n", start, size);
}
void memory_present(int, unsigned long, unsigned long) {}
int reserve_bootmem(phys_addr_t addr, unsigned long size, int) {
  printk(KERN_DEBUG "STANDIN: reserve_bootmem %#x+%#lx\n", addr, size);
  return 0;
}
void sparse_init() { printk(KERN_DEBUG "STANDIN: sparse_init\n"); }
void reserve_memblock_reserved_regions() {}
void *alloc_bootmem(unsigned long size) {
  void *p = memblock_virt_alloc(size, 8);
  if (!p) panic("STANDIN: boot memory exhausted");
  memset(p, 0, size);
  return p;
}
struct resource iomem_resource = {0, 0xffffffffu, "PCI mem", IORESOURCE_MEM};
int request_resource(struct resource *, struct resource *) { return 0; }
// Only CPU 0 is possible until the SMP bring-up marks the second thread.
unsigned int possible_cpu_bits() { return 1u; }
static unsigned int cpu_possible_bits;
void set_cpu_possible(unsigned int cpu, bool possible) {
  if (possible) cpu_possible_bits |= 1u << cpu;
  else cpu_possible_bits &= ~(1u << cpu);
}
void plat_smp_setup() {
  if (tlmipsbc_smp_ops.smp_setup) tlmipsbc_smp_ops.smp_setup();
}
void paging_init() { printk(KERN_DEBUG "STANDIN: paging_init\n"); }

// ---- The start-up sequence (see init/standins.h) ----

#define STARTUP_STANDIN(fn) \
  void fn() { printk(KERN_DEBUG "STANDIN: " #fn "\n"); }

STARTUP_STANDIN(set_task_stack_end_magic)
STARTUP_STANDIN(cgroup_init_early)
STARTUP_STANDIN(boot_cpu_init)
STARTUP_STANDIN(init_mm_cpumask_clear)
STARTUP_STANDIN(setup_nr_cpu_ids)
STARTUP_STANDIN(setup_per_cpu_areas)
STARTUP_STANDIN(boot_cpu_state_init)
STARTUP_STANDIN(smp_prepare_boot_cpu)
STARTUP_STANDIN(build_all_zonelists)
STARTUP_STANDIN(page_alloc_init)
STARTUP_STANDIN(setup_log_buf)
STARTUP_STANDIN(pidhash_init)
STARTUP_STANDIN(vfs_caches_init_early)
STARTUP_STANDIN(sort_main_extable)
// STANDIN: the exception vectors and handlers are not built yet. What exists runs: the board's
// exception base, and the per-CPU TLB set-up, which generates and installs the TLB refill
// handler. The other vectors get the board model's stop-with-diagnostic word (an SDBBP with
// code 0x5642), so an exception stops the model with a report instead of running wild.
void trap_init() {
  static const u32 board_stop_word = 0x7000003Fu | (0x5642u << 6);
  if (board_ebase_setup) board_ebase_setup();
  static const unsigned long vectors[] = {0x100, 0x180, 0x200};
  for (unsigned long off : vectors) {
    *(u32 *)(ebase + off) = board_stop_word;
    flush_icache_range(ebase + off, ebase + off + 4);
  }
  write_c0_context((u32)smp_processor_id() << 25);
  tlmd_tlb_init();
}
STARTUP_STANDIN(mem_init)
STARTUP_STANDIN(kmem_cache_init)
STARTUP_STANDIN(percpu_init_late)
STARTUP_STANDIN(vmalloc_init)
STARTUP_STANDIN(sched_init)
STARTUP_STANDIN(rcu_init)
STARTUP_STANDIN(early_irq_init)
STARTUP_STANDIN(init_IRQ)
STARTUP_STANDIN(tick_init)
STARTUP_STANDIN(init_timers)
STARTUP_STANDIN(hrtimers_init)
STARTUP_STANDIN(softirq_init)
STARTUP_STANDIN(timekeeping_init)
STARTUP_STANDIN(time_init)
STARTUP_STANDIN(sched_clock_postinit)
STARTUP_STANDIN(printk_nmi_init)
STARTUP_STANDIN(call_function_init)
STARTUP_STANDIN(kmem_cache_init_late)
STARTUP_STANDIN(console_init)
STARTUP_STANDIN(setup_per_cpu_pageset)
STARTUP_STANDIN(sched_clock_init)
STARTUP_STANDIN(calibrate_delay)
STARTUP_STANDIN(pidmap_init)
STARTUP_STANDIN(anon_vma_init)
STARTUP_STANDIN(cred_init)
STARTUP_STANDIN(fork_init)
STARTUP_STANDIN(proc_caches_init)
STARTUP_STANDIN(buffer_init)
STARTUP_STANDIN(key_init)
STARTUP_STANDIN(vfs_caches_init)
STARTUP_STANDIN(signals_init)
STARTUP_STANDIN(page_writeback_init)
STARTUP_STANDIN(proc_root_init)
STARTUP_STANDIN(nsfs_init)
STARTUP_STANDIN(cpuset_init)
STARTUP_STANDIN(cgroup_init)
STARTUP_STANDIN(check_bugs)
STARTUP_STANDIN(rcu_scheduler_starting)
STARTUP_STANDIN(wait_for_kthreadd)
STARTUP_STANDIN(allow_all_nodes_and_cpus)
STARTUP_STANDIN(smp_prepare_cpus)
STARTUP_STANDIN(smp_init)
STARTUP_STANDIN(sched_init_smp)
STARTUP_STANDIN(page_alloc_init_late)
STARTUP_STANDIN(cpuset_init_smp)
STARTUP_STANDIN(shmem_init)
STARTUP_STANDIN(driver_init)
STARTUP_STANDIN(init_irq_proc)
STARTUP_STANDIN(usermodehelper_enable)
STARTUP_STANDIN(random_int_secret_init)
STARTUP_STANDIN(prepare_namespace)
STARTUP_STANDIN(load_default_elevator_module)
STARTUP_STANDIN(async_synchronize_full)
STARTUP_STANDIN(free_initmem)
STARTUP_STANDIN(flush_delayed_fput)
STARTUP_STANDIN(rcu_end_inkernel_boot)

void (*late_time_init)();
unsigned int gfp_allowed_mask;

[[noreturn]] void cpu_startup_entry() {
  panic("STANDIN: the boot CPU's idle loop is not built yet; start-up ends here");
}

// No VFS yet: there is no /dev/console, no file to access and no program to execute.
int open_console() {
  printk(KERN_DEBUG "STANDIN: open_console\n");
  return -ENOENT;
}
int sys_access(const char *filename, int) {
  printk(KERN_DEBUG "STANDIN: sys_access %s\n", filename);
  return -ENOENT;
}
int do_execve(const char *filename, const char *const *, const char *const *) {
  printk(KERN_DEBUG "STANDIN: do_execve %s\n", filename);
  return -ENOENT;
}

// STANDIN: the console log level belongs to printk (console, default, minimum, boot default).
__weak int console_printk[4] = {7, 4, 1, 7};

// STANDIN: boot memory comes from a fixed pool until the boot allocator exists. Never freed.
__weak void *memblock_virt_alloc(size_t size, size_t align) {
  static char pool[32768] __aligned(64);
  static size_t used;
  if (!align) align = 8;
  size_t start = (used + align - 1) & ~(align - 1);
  if (start > sizeof(pool) || size > sizeof(pool) - start) return nullptr;
  used = start + size;
  __builtin_memset(pool + start, 0, size);
  return pool + start;
}

// STANDIN: no slab allocator yet: allocations fail, caches are not created.
__weak void *__kmalloc(size_t size, gfp_t) {
  printk(KERN_DEBUG "STANDIN: kmalloc %zu\n", size);
  return nullptr;
}
__weak void kfree(const void *) {}
__weak struct kmem_cache *kmem_cache_create(const char *name, size_t, size_t, unsigned long,
                                            void (*)(void *)) {
  printk(KERN_DEBUG "STANDIN: kmem_cache_create %s\n", name);
  return nullptr;
}

// STANDIN: no symbol table in the image yet; names print as addresses.
__weak int sprint_symbol_no_offset(char *buffer, unsigned long address) {
  return snprintf(buffer, KSYM_SYMBOL_LEN, "0x%lx", address);
}

// STANDIN: no monotonic clock yet.
__weak s64 ktime_get() { return 0; }

// STANDIN: no tasks yet; the initcalls run on the boot task.
__weak int initcall_caller_pid() { return 0; }

// STANDIN: the preemption counter lives in thread_info, which the thread code brings; until
// then one boot-wide counter stands for it.
static unsigned int boot_preempt_count;
__weak unsigned int preempt_count() { return boot_preempt_count; }
__weak void preempt_disable() { boot_preempt_count++; }
__weak void preempt_enable_no_resched() { boot_preempt_count--; }
__weak void preempt_enable() { boot_preempt_count--; }

// STANDIN: bottom-half disabling belongs to the softirq code. Until it exists nothing raises
// softirqs, so enabling has nothing to run and only takes the count back off.
__weak void __local_bh_disable_ip(unsigned long, unsigned int cnt) { boot_preempt_count += cnt; }
__weak void __local_bh_enable_ip(unsigned long, unsigned int cnt) { boot_preempt_count -= cnt; }

// STANDIN: the per-CPU areas are not set up yet, so every CPU's copy is the variable itself;
// only the boot CPU runs.
__weak unsigned long __per_cpu_offset[NR_CPUS];
__weak int smp_processor_id() { return 0; }

// STANDIN: the bit-counting helper the compiler calls for __builtin_popcount, until the bit
// operations provide it.
extern "C" __weak int __popcountsi2(unsigned int x) {
  int n = 0;
  for (; x; x &= x - 1) n++;
  return n;
}

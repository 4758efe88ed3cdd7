// Stand-ins for the architecture's memory code that is not built yet: the page-fault entry, the
// memory initialisation and the kernel page tables. Each goes when its real definition lands.
#include <asm/extable.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/tlbex.h>
#include <vorex/bootmem.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/printk.h>
#include <vorex/standin.h>

// The kernel's page directory, filled by the page-table set-up.
alignas(4096) VX_STANDIN(arch/mips/mm) pgd_t swapper_pg_dir[PTRS_PER_PGD];

VX_STANDIN_STEP(arch/mips/mm, free_initmem)

// The empty-page-table entries arrive with the memory initialisation; a zeroed directory is
// what its callers hand in.
VX_STANDIN(arch/mips/mm) void pgd_init(unsigned long) {}

// Until the kernel page tables exist, paging set-up only sizes the zones: all of low memory is
// one Normal zone.
VX_STANDIN(arch/mips/mm) void paging_init() {
  printk(KERN_DEBUG "STANDIN: paging_init\n");
  unsigned long max_zone_pfns[MAX_NR_ZONES] = {max_low_pfn, 0};
  free_area_init_nodes(max_zone_pfns);
}

// The memory initialisation only releases boot memory to the page allocator and prints the
// summary so far.
VX_STANDIN(arch/mips/mm) void mem_init() {
  printk(KERN_DEBUG "STANDIN: mem_init\n");
  free_all_bootmem();
  mem_init_print_info(nullptr);
}

// The fault entry of the exception code (fault_standin.S calls this with a built frame). Until
// the page-fault handler exists a kernel access listed in the fix-up table continues at its
// fix-up; any other fault stops the kernel with the address.
// VX_STANDIN(arch/mips/mm): tlb_do_page_fault_0, tlb_do_page_fault_1
extern "C" VX_STANDIN(arch/mips/mm) void tlb_fault_standin(struct pt_regs *regs, unsigned long write, unsigned long address) {
  if (!user_mode(regs) && fixup_exception(regs)) return;
  panic("STANDIN: no page-fault handler yet (%s at %08lx)", write ? "store" : "load", address);
}
// The table every absent directory entry points at (all entries empty), until the page-table
// set-up of the memory initialisation defines it.
alignas(4096) VX_STANDIN(arch/mips/mm) pte_t invalid_pte_table[PTRS_PER_PTE];

// The memory-attribute registers arrive with the memory initialisation; this CPU has none.
VX_STANDIN(arch/mips/mm) void maar_init() {}

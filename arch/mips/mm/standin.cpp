// Stand-ins for the architecture's memory code that is not built yet: the page-fault entry, the
// memory initialisation and the kernel page tables. Each goes when its real definition lands.
#include <asm/pgtable.h>
#include <asm/tlbex.h>
#include <vorex/bootmem.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/printk.h>
#include <vorex/standin.h>

// The kernel's page directory, filled by the page-table set-up.
alignas(4096) VX_STANDIN(arch/mips/mm) pgd_t swapper_pg_dir[PTRS_PER_PGD];

VX_STANDIN_STEP(arch/mips/mm, free_initmem)

// Until the kernel page tables exist, paging set-up only sizes the zones: all of low memory is
// one Normal zone.
VX_STANDIN(arch/mips/mm) void paging_init() {
  printk(KERN_DEBUG "STANDIN: paging_init\n");
  unsigned long max_zone_pfns[MAX_NR_ZONES] = {max_low_pfn, 0};
  free_area_init_nodes(max_zone_pfns);
}

// The memory initialisation only releases boot memory to the page allocator so far.
VX_STANDIN(arch/mips/mm) void mem_init() {
  printk(KERN_DEBUG "STANDIN: mem_init\n");
  free_all_bootmem();
}

// The fault entry of the exception code. Until it exists a fault the fast paths cannot serve
// stops the kernel with the address. The two entry points below are weak for the same reason.
// VX_STANDIN(arch/mips/mm): tlb_do_page_fault_0, tlb_do_page_fault_1
extern "C" [[noreturn]] VX_STANDIN(arch/mips/mm) void tlb_fault_standin(unsigned long write, unsigned long address) {
  panic("STANDIN: no page-fault handler yet (%s at %08lx)", write ? "store" : "load", address);
}
__asm__(".text\n\t.set push\n\t.set noreorder\n"
        "\t.weak tlb_do_page_fault_0\ntlb_do_page_fault_0:\n"
        "\tmfc0 $5, $8\n\tj tlb_fault_standin\n\tli $4, 0\n"
        "\t.weak tlb_do_page_fault_1\ntlb_do_page_fault_1:\n"
        "\tmfc0 $5, $8\n\tj tlb_fault_standin\n\tli $4, 1\n"
        "\t.set pop\n");

// The memory-attribute registers arrive with the memory initialisation; this CPU has none.
VX_STANDIN(arch/mips/mm) void maar_init() {}

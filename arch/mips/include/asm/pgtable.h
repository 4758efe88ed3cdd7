// Two-level page tables: a 1024-entry directory of PTE-table pointers, 1024 PTEs per table.
#pragma once

#include <asm/page.h>
#include <asm/pgtable-bits.h>
#include <vorex/types.h>

#define PGDIR_SHIFT 22
#define PGDIR_SIZE (1ul << PGDIR_SHIFT)
#define PTRS_PER_PGD 1024
#define PTRS_PER_PTE 1024

typedef u32 pte_t;
// A directory entry: the kernel address of a PTE table (invalid_pte_table when absent).
typedef unsigned long pgd_t;

#define pte_val(x) (x)
#define pgd_index(addr) (((addr) >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1))
#define pte_index(addr) (((addr) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1))

extern pgd_t swapper_pg_dir[PTRS_PER_PGD];
extern pte_t invalid_pte_table[PTRS_PER_PTE];

// The PTE of `addr` in directory `pgd` (never NULL: absent tables are invalid_pte_table).
static inline pte_t *pte_offset(pgd_t *pgd, unsigned long addr) {
  return (pte_t *)pgd[pgd_index(addr)] + pte_index(addr);
}

// Cache attribute of normal mappings (cca << 9), and the protection of each mapping kind
// (index: bit 0 read, 1 write, 2 exec, 3 shared).
extern unsigned long _page_cachable_default;
extern unsigned long protection_map[16];

// Fills half a directory (512 entries) with invalid_pte_table: both kernel halves at boot and
// the user half of every new address space.
void pgd_init(pgd_t *pgd);
// A zeroed page for a kernel PTE table, or NULL.
pte_t *pte_alloc_kernel_table();

// End of the directly mapped memory (kernel address) and the number of page records.
extern void *high_memory;
extern unsigned long max_mapnr;
// The zero page (kernel address) and the mask of its colour block (0: one page).
extern unsigned long empty_zero_page;
extern unsigned long zero_page_mask;

// 1 when a RAM entry of the boot memory map holds the whole frame.
int page_is_ram(unsigned long pfn);
bool __virt_addr_valid(const volatile void *kaddr);
void free_initrd_mem(unsigned long start, unsigned long end);
void maar_init();
// Installs a zeroed PTE table in a kernel directory slot (the generic memory code's): 0 or
// -ENOMEM.
int __pte_alloc_kernel(pgd_t *pgd, unsigned long address);

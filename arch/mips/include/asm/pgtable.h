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
// Fills a new page directory with the entries of an empty address space.
void pgd_init(unsigned long page);
extern pte_t invalid_pte_table[PTRS_PER_PTE];

// The PTE of `addr` in directory `pgd` (never NULL: absent tables are invalid_pte_table).
static inline pte_t *pte_offset(pgd_t *pgd, unsigned long addr) {
  return (pte_t *)pgd[pgd_index(addr)] + pte_index(addr);
}

// Cache attribute of normal mappings (cca << 9), and the protection of each mapping kind
// (index: bit 0 read, 1 write, 2 exec, 3 shared).
extern unsigned long _page_cachable_default;
extern unsigned long protection_map[16];

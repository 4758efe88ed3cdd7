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

// ---- Entry rules of user tables ----
// VALID and DIRTY are what the TLB honours; they are set only together with the software bits
// that justify them, so the first read or write of a page traps and the software bits stay true.
// A swap entry (neither empty nor present): area type in bits 8-12, slot offset in bits 13-31.
static inline bool pte_none(pte_t pte) { return !(pte & ~_PAGE_GLOBAL); }
static inline bool pte_present(pte_t pte) { return pte & _PAGE_PRESENT; }
static inline bool pte_young(pte_t pte) { return pte & _PAGE_ACCESSED; }
static inline bool pte_dirty(pte_t pte) { return pte & _PAGE_MODIFIED; }
static inline bool pte_write(pte_t pte) { return pte & _PAGE_WRITE; }
static inline unsigned long pte_pfn(pte_t pte) { return pte >> _PFN_SHIFT; }
static inline pte_t pfn_pte(unsigned long pfn, unsigned long prot) { return (pte_t)((pfn << _PFN_SHIFT) | prot); }
static inline pte_t pte_mkyoung(pte_t pte) {
  pte |= _PAGE_ACCESSED;
  if (!(pte & _PAGE_NO_READ)) pte |= _PAGE_VALID;
  return pte;
}
static inline pte_t pte_mkold(pte_t pte) { return pte & ~(_PAGE_ACCESSED | _PAGE_VALID); }
static inline pte_t pte_mkdirty(pte_t pte) {
  pte |= _PAGE_MODIFIED;
  if (pte & _PAGE_WRITE) pte |= _PAGE_DIRTY;
  return pte;
}
static inline pte_t pte_mkclean(pte_t pte) { return pte & ~(_PAGE_MODIFIED | _PAGE_DIRTY); }
static inline pte_t pte_mkwrite(pte_t pte) {
  pte |= _PAGE_WRITE;
  if (pte & _PAGE_MODIFIED) pte |= _PAGE_DIRTY;
  return pte;
}
static inline pte_t pte_wrprotect(pte_t pte) { return pte & ~(_PAGE_WRITE | _PAGE_DIRTY); }
// The entry with the protection bits of prot: the frame and the accessed and written state stay,
// and the hardware bits follow the new rights.
static inline pte_t pte_modify(pte_t pte, unsigned long prot) {
  pte_t entry = (pte & (_PFN_MASK | _PAGE_ACCESSED | _PAGE_MODIFIED)) |
                (prot & ~(_PFN_MASK | _PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_VALID | _PAGE_DIRTY));
  if ((entry & _PAGE_ACCESSED) && !(entry & _PAGE_NO_READ)) entry |= _PAGE_VALID;
  if ((entry & _PAGE_MODIFIED) && (entry & _PAGE_WRITE)) entry |= _PAGE_DIRTY;
  return entry;
}
static_assert((_PAGE_ACCESSED | _PAGE_VALID) == 0x84 && (_PAGE_MODIFIED | _PAGE_DIRTY) == 0x108 &&
              (_PAGE_WRITE | _PAGE_DIRTY) == 0x102);

// Swap entries: type << 25 | offset as a value; type in bits 8-12, offset in 13-31 of an entry.
typedef struct {
  unsigned long val;
} swp_entry_t;
#define SWP_TYPE_SHIFT 25
static inline unsigned long swp_type(swp_entry_t e) { return e.val >> SWP_TYPE_SHIFT; }
static inline unsigned long swp_offset(swp_entry_t e) { return e.val & ((1ul << SWP_TYPE_SHIFT) - 1); }
static inline swp_entry_t pte_to_swp_entry(pte_t pte) {
  return {((pte >> 8) & 0x1Fu) << SWP_TYPE_SHIFT | (pte >> 13)};
}
static inline pte_t swp_entry_to_pte(swp_entry_t e) { return (pte_t)(swp_type(e) << 8 | swp_offset(e) << 13); }
static_assert(0x1Fu << 8 == 0x1F00u && (0xFFFFFFFFu >> 13) == (1u << 19) - 1, "type 8-12, offset 13-31");

// Directory entries: a table's kernel address, invalid_pte_table when empty; low bits set: bad.
static inline bool pmd_none(pgd_t pmd) { return pmd == (pgd_t)invalid_pte_table; }
static inline bool pmd_bad(pgd_t pmd) { return pmd & ~PAGE_MASK; }
static inline pgd_t *pmd_offset(pgd_t *pgd, unsigned long addr) { return pgd + pgd_index(addr); }
static inline pte_t *pte_offset_map(pgd_t *pmd, unsigned long addr) { return (pte_t *)*pmd + pte_index(addr); }
static inline unsigned long pgd_addr_end(unsigned long addr, unsigned long end) {
  unsigned long boundary = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
  return boundary - 1 < end - 1 ? boundary : end;
}
struct mm_struct;
// The one way user entries are written: the cache-alias update for a new frame, the store, and
// the partner's global bit.
void set_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte);
// Clears an entry, keeping the global bit when the TLB partner has it.
void pte_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep);
pte_t ptep_get_and_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep);

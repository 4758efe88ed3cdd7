// Page-table entry bits (one 32-bit word per 4 KB page).
#pragma once

#define _PAGE_PRESENT (1u << 0)   // mapped (software)
#define _PAGE_WRITE (1u << 1)     // writes allowed (software)
#define _PAGE_ACCESSED (1u << 2)  // referenced since last cleared (software)
#define _PAGE_MODIFIED (1u << 3)  // written since last cleared (software)
#define _PAGE_NO_EXEC (1u << 4)   // XI on CPUs with read/execute inhibit
#define _PAGE_NO_READ (1u << 5)   // RI on CPUs with read/execute inhibit
#define _PAGE_READ _PAGE_NO_READ  // read permission on CPUs without inhibit bits
#define _PAGE_GLOBAL (1u << 6)    // EntryLo G
#define _PAGE_VALID (1u << 7)     // EntryLo V
#define _PAGE_DIRTY (1u << 8)     // EntryLo D
#define _CACHE_SHIFT 9
#define _CACHE_MASK (7u << _CACHE_SHIFT)
#define _CACHE_UNCACHED (2u << _CACHE_SHIFT)
#define _CACHE_CACHABLE_NONCOHERENT (3u << _CACHE_SHIFT)
#define _PFN_SHIFT 12
#define _PFN_MASK 0xFFFFF000u

// The PTE's hardware bits start at bit 6; EntryLo's at bit 0.
#define _PAGE_GLOBAL_SHIFT 6

// PTE word to EntryLo value.
static inline unsigned int pte_to_entrylo(unsigned int pte, bool rixi) {
  unsigned int lo = pte >> _PAGE_GLOBAL_SHIFT;
  if (rixi) lo |= (pte << 26) & 0xC0000000u;  // no-exec (4) -> XI (30), no-read (5) -> RI (31)
  return lo;
}

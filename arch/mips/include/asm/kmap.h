// Colour-matched temporary kernel mappings of user pages, and the copies built on them.
#pragma once

#include <vorex/atomic.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>

// A page whose kernel view may hold lines not yet written back (the architecture's page flag).
static inline bool PageDcacheDirty(const struct page *page) { return page_flag_test(page, PG_arch_1); }
static inline void SetPageDcacheDirty(struct page *page) { page_flag_set(page, PG_arch_1); }
static inline void ClearPageDcacheDirty(struct page *page) { page_flag_clear(page, PG_arch_1); }

// Maps page at the colour of user address addr (a wired TLB entry at index Wired, which then
// grows by one); the caller must not fault until kunmap_coherent. The page must not be marked
// D-cache dirty.
void *kmap_coherent(struct page *page, unsigned long addr);
void *kmap_noncoherent(struct page *page, unsigned long addr);
// Releases the innermost mapping.
void kunmap_coherent();

void copy_user_highpage(struct page *to, struct page *from, unsigned long vaddr, struct vm_area_struct *vma);
void copy_to_user_page(struct vm_area_struct *vma, struct page *page, unsigned long vaddr, void *dst,
                       const void *src, unsigned long len);
void copy_from_user_page(struct vm_area_struct *vma, struct page *page, unsigned long vaddr, void *dst,
                         const void *src, unsigned long len);

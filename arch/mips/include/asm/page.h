// Page size and the generated page clear/copy routines.
#pragma once

#include <vorex/types.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1ul << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))

// Generated at boot (see arch/mips/mm/page.cpp); called through these buffers.
extern "C" u32 __clear_page_start[], __clear_page_end[];
extern "C" u32 __copy_page_start[], __copy_page_end[];

static inline void clear_page(void *page) {
  ((void (*)(void *))(void *)__clear_page_start)(page);
}
static inline void copy_page(void *to, const void *from) {
  ((void (*)(void *, const void *))(void *)__copy_page_start)(to, from);
}

void build_clear_page();
void build_copy_page();
// The generators themselves, without the run-once guard.
void build_clear_page_code();
void build_copy_page_code();

// Page flags: bits 0-20 of a page record's `flags`, tested and changed atomically (or with the
// __ forms on records nobody else can see yet).
#pragma once

#include <vorex/bitops.h>
#include <vorex/mm_types.h>

enum pageflags {
  PG_locked,
  PG_error,
  PG_referenced,
  PG_uptodate,
  PG_dirty,
  PG_lru,
  PG_active,
  PG_slab,
  PG_owner_priv_1,
  PG_arch_1,
  PG_reserved,
  PG_private,
  PG_private_2,
  PG_writeback,
  PG_head,
  PG_swapcache,
  PG_mappedtodisk,
  PG_reclaim,
  PG_swapbacked,
  PG_unevictable,
  PG_mlocked,
  __NR_PAGEFLAGS,
};
static_assert(__NR_PAGEFLAGS == 21);

// The flag word as the bit operations see it: its low 32 bits.
static inline volatile u32 *page_flag_word(struct page *page) {
  return reinterpret_cast<volatile u32 *>(&page->flags);
}

static inline bool PageReserved(const struct page *page) { return (page->flags >> PG_reserved) & 1; }
static inline void SetPageReserved(struct page *page) { set_bit(PG_reserved, page_flag_word(page)); }
static inline void ClearPageReserved(struct page *page) { clear_bit(PG_reserved, page_flag_word(page)); }
static inline void __ClearPageReserved(struct page *page) { page->flags &= ~(1ul << PG_reserved); }

static inline int page_count(const struct page *page) { return atomic_read(&page->_refcount); }
static inline void set_page_count(struct page *page, int v) { atomic_set(&page->_refcount, v); }
static inline void init_page_count(struct page *page) { set_page_count(page, 1); }
static inline void page_mapcount_reset(struct page *page) { atomic_set(&page->page_map_count, -1); }

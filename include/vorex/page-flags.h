// Page flags: bits 0-20 of a page record's flags word, with atomic and non-atomic accessors
// (the non-atomic ones for records nobody else can see yet).
#pragma once

#include <vorex/mm_types.h>

// Bit numbers follow declaration order, PG_locked as bit 0 up to PG_mlocked as bit 20, and
// __NR_PAGEFLAGS counts them, so adding or reordering a flag changes the count and both masks
// below.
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

// With 21 flags this is (1 << 21) - 1 = 0x1fffff: every flag bit and nothing above it.
#define PAGE_FLAGS_MASK ((1u << __NR_PAGEFLAGS) - 1)
// Flags a page may not carry when it is freed, and when it is handed out.
#define PAGE_FLAGS_CHECK_AT_FREE                                                                       \
  (1u << PG_lru | 1u << PG_locked | 1u << PG_private | 1u << PG_private_2 | 1u << PG_writeback |      \
   1u << PG_reserved | 1u << PG_slab | 1u << PG_swapcache | 1u << PG_active | 1u << PG_unevictable | \
   1u << PG_mlocked)
// Every flag bit must be clear when a page is handed out, so the prep check is the whole mask.
#define PAGE_FLAGS_CHECK_AT_PREP PAGE_FLAGS_MASK
// Pins both masks to fixed values, so an added or reordered flag fails the build instead of
// silently changing which bits the free and prep checks look at.
static_assert(PAGE_FLAGS_CHECK_AT_FREE == 0x18bce1u && PAGE_FLAGS_CHECK_AT_PREP == 0x1fffffu);

// A relaxed load gives a snapshot of the bit with no ordering against other memory accesses.
static inline bool page_flag_test(const struct page *page, int nr) {
  return (__atomic_load_n(&page->flags, __ATOMIC_RELAXED) >> nr) & 1;
}
// An atomic read-modify-write on the whole word, so setting one bit never loses a concurrent
// change to another bit of the same page.
static inline void page_flag_set(struct page *page, int nr) { __atomic_fetch_or(&page->flags, 1u << nr, __ATOMIC_SEQ_CST); }
static inline void page_flag_clear(struct page *page, int nr) {
  __atomic_fetch_and(&page->flags, ~(1u << nr), __ATOMIC_SEQ_CST);
}
// The fetch returns the word as it was before the change, so the result is the bit's old value:
// false means this caller was the one that set it.
static inline bool page_flag_test_and_set(struct page *page, int nr) {
  return (__atomic_fetch_or(&page->flags, 1u << nr, __ATOMIC_SEQ_CST) >> nr) & 1;
}
static inline bool page_flag_test_and_clear(struct page *page, int nr) {
  return (__atomic_fetch_and(&page->flags, ~(1u << nr), __ATOMIC_SEQ_CST) >> nr) & 1;
}
// Plain read-modify-write: a concurrent atomic update of another bit could be overwritten, so
// these are only for records no other CPU can reach.
static inline void __page_flag_set(struct page *page, int nr) { page->flags |= 1u << nr; }
static inline void __page_flag_clear(struct page *page, int nr) { page->flags &= ~(1u << nr); }

// Generates seven accessors per flag; for example, PAGEFLAG_ACCESSORS(Dirty, dirty) yields
// PageDirty, SetPageDirty, ClearPageDirty, __SetPageDirty, __ClearPageDirty, TestSetPageDirty and
// TestClearPageDirty, all on PG_dirty.
#define PAGEFLAG_ACCESSORS(uname, lname)                                                     \
  static inline bool Page##uname(const struct page *p) { return page_flag_test(p, PG_##lname); } \
  static inline void SetPage##uname(struct page *p) { page_flag_set(p, PG_##lname); }            \
  static inline void ClearPage##uname(struct page *p) { page_flag_clear(p, PG_##lname); }        \
  static inline void __SetPage##uname(struct page *p) { __page_flag_set(p, PG_##lname); }        \
  static inline void __ClearPage##uname(struct page *p) { __page_flag_clear(p, PG_##lname); }    \
  static inline bool TestSetPage##uname(struct page *p) { return page_flag_test_and_set(p, PG_##lname); } \
  static inline bool TestClearPage##uname(struct page *p) { return page_flag_test_and_clear(p, PG_##lname); }

// PG_owner_priv_1, PG_arch_1, PG_private_2 and PG_mappedtodisk get no accessors from this list and
// are reached through page_flag_* with their bit numbers.
PAGEFLAG_ACCESSORS(Locked, locked)
PAGEFLAG_ACCESSORS(Error, error)
PAGEFLAG_ACCESSORS(Referenced, referenced)
PAGEFLAG_ACCESSORS(Uptodate, uptodate)
PAGEFLAG_ACCESSORS(Dirty, dirty)
PAGEFLAG_ACCESSORS(LRU, lru)
PAGEFLAG_ACCESSORS(Active, active)
PAGEFLAG_ACCESSORS(Slab, slab)
PAGEFLAG_ACCESSORS(Reserved, reserved)
PAGEFLAG_ACCESSORS(Private, private)
PAGEFLAG_ACCESSORS(Writeback, writeback)
PAGEFLAG_ACCESSORS(Head, head)
PAGEFLAG_ACCESSORS(SwapCache, swapcache)
PAGEFLAG_ACCESSORS(Reclaim, reclaim)
PAGEFLAG_ACCESSORS(SwapBacked, swapbacked)
PAGEFLAG_ACCESSORS(Unevictable, unevictable)
PAGEFLAG_ACCESSORS(Mlocked, mlocked)
#undef PAGEFLAG_ACCESSORS
// Readahead's marker shares bit 17 with the reclaim flag: a page under reclaim is never one
// readahead just inserted.
static inline bool PageReadahead(const struct page *p) { return page_flag_test(p, PG_reclaim); }
// Setting the readahead marker sets PG_reclaim itself, so PageReclaim also reads true and
// ClearPageReclaim removes the marker.
static inline void SetPageReadahead(struct page *p) { page_flag_set(p, PG_reclaim); }
static inline void ClearPageReadahead(struct page *p) { page_flag_clear(p, PG_reclaim); }
static inline bool TestClearPageReadahead(struct page *p) { return page_flag_test_and_clear(p, PG_reclaim); }

// Compound pages: a tail has bit 0 of its compound_head word set.
static inline bool PageTail(const struct page *page) { return __atomic_load_n(&page->compound_head, __ATOMIC_RELAXED) & 1; }
// A head carries PG_head while a tail carries only the tag in compound_head, so both tests are
// needed to cover every page of a block.
static inline bool PageCompound(const struct page *page) { return PageHead(page) || PageTail(page); }
// A tail stores its head's address plus 1; for a head at 0x1000 each tail holds 0x1001, and
// subtracting 1 gives 0x1000 back. A head or single page returns itself.
static inline struct page *compound_head(struct page *page) {
  unsigned long head = __atomic_load_n(&page->compound_head, __ATOMIC_RELAXED);
  return (head & 1) ? (struct page *)(head - 1) : page;
}
// The head's address must have bit 0 clear, or the stored word would not read as a tail.
static inline void set_compound_head(struct page *page, struct page *head) {
  __atomic_store_n(&page->compound_head, (unsigned long)head + 1, __ATOMIC_RELAXED);
}
// Zero makes PageTail false and compound_head return the page itself.
static inline void clear_compound_head(struct page *page) { __atomic_store_n(&page->compound_head, 0ul, __ATOMIC_RELAXED); }
// Anonymous memory: bit 0 of the head's mapping word.
static inline bool PageAnon(struct page *page) { return (unsigned long)compound_head(page)->mapping & 1ul; }
// The order is kept in the first tail, page[1], so this reads past the head; any non-head page,
// tails included, answers 0.
static inline unsigned int compound_order(const struct page *page) { return PageHead(page) ? page[1].compound_order : 0; }

// The head of a free buddy block carries PAGE_BUDDY_MAPCOUNT in its mapping count.
static inline bool PageBuddy(const struct page *page) { return atomic_read(&page->page_map_count) == PAGE_BUDDY_MAPCOUNT; }
// Buddy marking reuses the mapping count rather than a flag bit. Clearing writes -1, the same
// value page_mapcount_reset stores.
static inline void __SetPageBuddy(struct page *page) { atomic_set(&page->page_map_count, PAGE_BUDDY_MAPCOUNT); }
static inline void __ClearPageBuddy(struct page *page) { atomic_set(&page->page_map_count, -1); }

// References and mappings of a page record.
static inline int page_count(const struct page *page) { return atomic_read(&page->_refcount); }
static inline void set_page_count(struct page *page, int v) { atomic_set(&page->_refcount, v); }
static inline void init_page_count(struct page *page) { set_page_count(page, 1); }
static inline void page_mapcount_reset(struct page *page) { atomic_set(&page->page_map_count, -1); }

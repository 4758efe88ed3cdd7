// A page's LRU list and the counted moves on and off the lists, shared by the vectors, the
// release paths and reclaim. Every call here needs the page's node lru_lock.
#pragma once

#include <vorex/list.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/vmstat.h>

// The list a page belongs on by its flags: unevictable, else file (swapbacked clear) or
// anonymous, plus one when active.
static inline enum lru_list page_lru_base_type(const struct page *page) {
  return PageSwapBacked(page) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
}
static inline enum lru_list page_lru(const struct page *page) {
  if (PageUnevictable(page)) return LRU_UNEVICTABLE;
  return (enum lru_list)(page_lru_base_type(page) + (PageActive(page) ? LRU_ACTIVE : 0));
}
static inline int page_is_file_cache(const struct page *page) { return !PageSwapBacked(page); }

// The list a page is leaving, clearing the flag that put it there (unevictable or active).
static inline enum lru_list page_off_lru(struct page *page) {
  if (PageUnevictable(page)) {
    __ClearPageUnevictable(page);
    return LRU_UNEVICTABLE;
  }
  enum lru_list lru = page_lru_base_type(page);
  if (PageActive(page)) {
    __ClearPageActive(page);
    lru = (enum lru_list)(lru + LRU_ACTIVE);
  }
  return lru;
}

// The node list counter, the zone counter and the group's list size, by the pages the page holds.
void update_lru_size(struct lruvec *lruvec, enum lru_list lru, struct page *page, int nr_pages);

static inline void add_page_to_lru_list(struct page *page, struct lruvec *lruvec, enum lru_list lru) {
  update_lru_size(lruvec, lru, page, 1 << compound_order(page));
  list_add(&page->lru, &lruvec->lists[lru]);
}
static inline void add_page_to_lru_list_tail(struct page *page, struct lruvec *lruvec, enum lru_list lru) {
  update_lru_size(lruvec, lru, page, 1 << compound_order(page));
  list_add_tail(&page->lru, &lruvec->lists[lru]);
}
static inline void del_page_from_lru_list(struct page *page, struct lruvec *lruvec, enum lru_list lru) {
  list_del(&page->lru);
  update_lru_size(lruvec, lru, page, -(1 << compound_order(page)));
}

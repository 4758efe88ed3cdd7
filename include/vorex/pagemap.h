// Page locks as the page cache uses them.
#pragma once

#include <vorex/page-flags.h>

// Takes the page lock without sleeping: true when this caller got it.
static inline bool trylock_page(struct page *page) { return !page_flag_test_and_set(page, PG_locked); }
// Releases the page lock and wakes its waiters.
void unlock_page(struct page *page);

struct address_space;
// The locked page at `index` of the mapping, created when absent; null when out of memory.
struct page *grab_cache_page_write_begin(struct address_space *mapping, unsigned long index, unsigned flags);
// Writes the mapping's dirty pages in [lstart, lend] and waits for them: 0 or the first error.
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend);

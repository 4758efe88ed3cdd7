// Page locks as the page cache uses them.
#pragma once

#include <vorex/page-flags.h>

// Takes the page lock without sleeping: true when this caller got it.
static inline bool trylock_page(struct page *page) { return !page_flag_test_and_set(page, PG_locked); }
// Releases the page lock and wakes its waiters.
void unlock_page(struct page *page);

// The page dump's map count: for a page of an anonymous compound page it includes the mappings of
// the whole compound page, as page_mapcount counts them.
#include <vorex/gfp.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmdebug.h>
#include <vorex/page-flags.h>

#include "log_scan.h"

KTEST_LATE(mm_util, dump_page_counts_compound_mappings) {
  struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
  KASSERT_TRUE(head != nullptr);
  struct page *tail = head + 1;
  struct address_space *saved = head->mapping;
  // Mapped once by itself and once as a whole: two mappings of the tail page.
  head->mapping = (struct address_space *)PAGE_MAPPING_ANON;
  atomic_set(&tail->page_map_count, 0);
  atomic_set(&tail->compound_mapcount, 0);
  KEXPECT_EQ(2, page_mapcount(tail));
  u64 from = log_seq_now();
  dump_page(tail, nullptr);
  KEXPECT_EQ(1, log_count(from, "mapcount:2 "));
  atomic_set(&tail->page_map_count, -1);
  atomic_set(&tail->compound_mapcount, -1);
  head->mapping = saved;
  KEXPECT_EQ(0, page_mapcount(tail));
  __free_pages(head, 1);
}

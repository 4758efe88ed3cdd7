// What maps a page: its page cache or swap cache, its anon_vma, and whether page tables map it.
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/swap.h>

// A swap entry keeps its area's number in the top five bits of the page's private word.
#define SWP_TYPE_SHIFT 25

struct address_space *page_mapping(struct page *page) {
  page = compound_head(page);
  if (PageSlab(page)) return nullptr;
  if (PageSwapCache(page)) return &swapper_spaces[page->private_ >> SWP_TYPE_SHIFT];
  unsigned long mapping = (unsigned long)page->mapping;
  if (mapping & PAGE_MAPPING_ANON) return nullptr;
  return (struct address_space *)(mapping & ~PAGE_MAPPING_FLAGS);
}

void *page_rmapping(struct page *page) {
  page = compound_head(page);
  return (void *)((unsigned long)page->mapping & ~PAGE_MAPPING_FLAGS);
}

struct anon_vma *page_anon_vma(struct page *page) {
  page = compound_head(page);
  unsigned long mapping = (unsigned long)page->mapping;
  if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON) return nullptr;
  return (struct anon_vma *)(mapping & ~PAGE_MAPPING_FLAGS);
}

bool page_mapped(const struct page *page) {
  if (!PageCompound(page)) return atomic_read(&page->page_map_count) >= 0;
  const struct page *head = compound_head(const_cast<struct page *>(page));
  // Without large pages in page tables, only the head's own count can be set besides the
  // compound one.
  if (atomic_read(&head[1].compound_mapcount) >= 0) return true;
  return atomic_read(&head->page_map_count) >= 0;
}

int __page_mapcount(struct page *page) {
  int ret = atomic_read(&page->page_map_count) + 1;
  struct page *head = compound_head(page);
  if (PageAnon(head)) ret += atomic_read(&head[1].compound_mapcount) + 1;
  return ret;
}

int page_mapcount(struct page *page) {
  if (PageCompound(page)) return __page_mapcount(page);
  return atomic_read(&page->page_map_count) + 1;
}

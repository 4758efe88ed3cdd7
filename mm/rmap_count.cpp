// Map counts of pages: how many page-table entries map a page (stored as count - 1), with the
// node counters "nr_anon_pages" and "nr_mapped" following the first and last mapping. An
// anonymous page's mapping word names its anon_vma (plus the anonymous bit) and its index is its
// page offset in the area where it was first mapped, so reverse mapping can find every copy.
#include <vorex/rmap.h>

#include <vorex/bug.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/vmstat.h>

static unsigned long linear_page_index(struct vm_area_struct *vma, unsigned long address) {
  return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

// Sets the mapping word and index of an anonymous page: the area's own anon_vma when the page is
// exclusive to it, else the family's root, which every copy of the page can reach.
static void __page_set_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address,
                                 bool exclusive) {
  struct anon_vma *anon_vma = vma->anon_vma;
  VX_ASSERT(anon_vma);
  if (PageAnon(page)) return;
  if (!exclusive) anon_vma = anon_vma->root;
  page = compound_head(page);
  WRITE_ONCE(page->mapping, (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON));
  page->index = linear_page_index(vma, address);
}

void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, bool compound) {
  VX_ASSERT(vma->anon_vma);
  __SetPageSwapBacked(page);
  if (compound) {
    atomic_set(&page[1].compound_mapcount, 0);
    inc_node_page_state(page, NR_ANON_THPS);
  } else {
    atomic_set(&page->page_map_count, 0);
  }
  inc_node_page_state(page, NR_ANON_MAPPED);
  __page_set_anon_rmap(page, vma, address, true);
}

void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, int flags) {
  bool compound = flags & RMAP_COMPOUND;
  bool first = compound ? atomic_inc_and_test(&page[1].compound_mapcount)
                        : atomic_inc_and_test(&page->page_map_count);
  if (first) {
    if (compound) inc_node_page_state(page, NR_ANON_THPS);
    inc_node_page_state(page, NR_ANON_MAPPED);
    __page_set_anon_rmap(page, vma, address, flags & RMAP_EXCLUSIVE);
  }
}

void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, bool compound) {
  do_page_add_anon_rmap(page, vma, address, compound ? RMAP_COMPOUND : 0);
}

// The memory groups' statistics lock is not needed while the controller is disabled: the node
// counter is updated with interrupts off.
void page_add_file_rmap(struct page *page, bool compound) {
  (void)compound;
  if (atomic_inc_and_test(&page->page_map_count)) inc_node_page_state(page, NR_FILE_MAPPED);
}

void page_remove_rmap(struct page *page, bool compound) {
  if (!PageAnon(page)) {
    if (!atomic_add_negative(-1, &page->page_map_count)) return;
    dec_node_page_state(page, NR_FILE_MAPPED);
    if (PageMlocked(page)) clear_page_mlock(page);
    return;
  }
  if (compound) {
    // No page-directory-sized mappings exist: only the compound count changes.
    atomic_add_negative(-1, &page[1].compound_mapcount);
    return;
  }
  if (!atomic_add_negative(-1, &page->page_map_count)) return;
  dec_node_page_state(page, NR_ANON_MAPPED);
  if (PageMlocked(page)) clear_page_mlock(page);
  // The mapping word stays: a walker may still hold the anon_vma's lock for this page, and
  // finds it unmapped.
}

void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma) {
  struct anon_vma *anon_vma = vma->anon_vma;
  VX_ASSERT(anon_vma);
  page = compound_head(page);
  // One store: a reader of the mapping word sees the old or the new anon_vma, never a mix.
  WRITE_ONCE(page->mapping, (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON));
}

// Page vectors: small fixed batches of page pointers, so that a run of pages is moved between
// the LRU lists, looked up or released with one lock round-trip.
#pragma once

#include <vorex/types.h>

struct address_space;
struct page;

#define PAGEVEC_SIZE 14

struct pagevec {
  unsigned long nr;
  unsigned long cold;  // free the pages to the cold end of the per-CPU lists
  struct page *pages[PAGEVEC_SIZE];
};
#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct pagevec) == 64 && __builtin_offsetof(struct pagevec, pages) == 8,
              "count, cold and 14 pointers");
#endif

static inline void pagevec_init(struct pagevec *pvec, int cold) {
  pvec->nr = 0;
  pvec->cold = (unsigned long)cold;
}
static inline void pagevec_reinit(struct pagevec *pvec) { pvec->nr = 0; }
static inline unsigned int pagevec_count(const struct pagevec *pvec) { return (unsigned int)pvec->nr; }
static inline unsigned int pagevec_space(const struct pagevec *pvec) { return PAGEVEC_SIZE - (unsigned int)pvec->nr; }
// Adds a page; the room left afterwards (0: the vector just became full).
static inline unsigned int pagevec_add(struct pagevec *pvec, struct page *page) {
  pvec->pages[pvec->nr++] = page;
  return pagevec_space(pvec);
}

// Drains this CPU's LRU vectors, then drops one reference on each page; the vector is empty after.
void __pagevec_release(struct pagevec *pvec);
static inline void pagevec_release(struct pagevec *pvec) {
  if (pagevec_count(pvec)) __pagevec_release(pvec);
}
// Puts every page of the vector on its LRU list and releases the vector.
void __pagevec_lru_add(struct pagevec *pvec);
// Fills the vector with up to nr_pages pages of the mapping from start; the number found.
unsigned int pagevec_lookup(struct pagevec *pvec, struct address_space *mapping, unsigned long start,
                            unsigned int nr_pages);
// The same for pages carrying `tag`; *index moves past the last page found.
unsigned int pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping, unsigned long *index, int tag,
                                unsigned int nr_pages);
// The same with shadow entries kept, and their indices in `indices`.
unsigned int pagevec_lookup_entries(struct pagevec *pvec, struct address_space *mapping, unsigned long start,
                                    unsigned int nr_entries, unsigned long *indices);
// Drops the exceptional (shadow and swap) entries, keeping the pages in their order.
void pagevec_remove_exceptionals(struct pagevec *pvec);

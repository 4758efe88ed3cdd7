// Per-CPU chunks: the slot lists by free size and the area map that carves a unit into areas.
// Callers hold pcpu_lock; nothing here allocates or sleeps.
#include <vorex/bitmap.h>
#include <vorex/bitops.h>
#include <vorex/bug.h>
#include <vorex/kernel.h>
#include <vorex/list.h>
#include <vorex/string.h>

#include "percpu_internal.h"

#define PCPU_PAGE_SIZE 4096
#define PCPU_PAGE_SHIFT 12

int pcpu_unit_pages;
int pcpu_unit_size;
int pcpu_nr_units;
int pcpu_atom_size;
int pcpu_nr_slots;
size_t pcpu_chunk_struct_size;
struct pcpu_chunk *pcpu_reserved_chunk;
struct list_head *pcpu_slot;

int __pcpu_size_to_slot(int size) {
  int highbit = fls((u32)size);
  int slot = highbit - PCPU_SLOT_BASE_SHIFT + 2;
  return slot < 1 ? 1 : slot;
}

int pcpu_size_to_slot(int size) {
  if (size == pcpu_unit_size) return pcpu_nr_slots - 1;
  return __pcpu_size_to_slot(size);
}

int pcpu_chunk_slot(const struct pcpu_chunk *chunk) {
  if (chunk->free_size < (int)sizeof(int) || chunk->contig_hint < (int)sizeof(int)) return 0;
  return pcpu_size_to_slot(chunk->free_size);
}

// A chunk moving to a higher slot goes to the front, so that fuller chunks of a slot are tried
// first; one moving down goes to the back. The reserved chunk is never on a slot list.
void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot) {
  int nslot = pcpu_chunk_slot(chunk);
  if (chunk == pcpu_reserved_chunk || oslot == nslot) return;
  if (oslot < nslot)
    list_move(&chunk->list, &pcpu_slot[nslot]);
  else
    list_move_tail(&chunk->list, &pcpu_slot[nslot]);
}

void pcpu_next_unpop(const struct pcpu_chunk *chunk, int *rs, int *re, int end) {
  *rs = (int)find_next_zero_bit(chunk->populated, (unsigned long)end, (unsigned long)*rs);
  *re = (int)find_next_bit(chunk->populated, (unsigned long)end, (unsigned long)(*rs + 1));
}

void pcpu_next_pop(const struct pcpu_chunk *chunk, int *rs, int *re, int end) {
  *rs = (int)find_next_bit(chunk->populated, (unsigned long)end, (unsigned long)*rs);
  *re = (int)find_next_zero_bit(chunk->populated, (unsigned long)end, (unsigned long)(*rs + 1));
}

static int round_down_page(int x) { return x & ~(PCPU_PAGE_SIZE - 1); }
static int round_up_page(int x) { return (x + PCPU_PAGE_SIZE - 1) & ~(PCPU_PAGE_SIZE - 1); }

// Whole pages covered by area i together with the free areas around it that reach the page
// boundaries next to it: the pages it makes busy when allocated, or free when freed.
int pcpu_count_occupied_pages(const struct pcpu_chunk *chunk, int i) {
  int off = chunk->map[i] & ~1;
  int end = chunk->map[i + 1] & ~1;

  if (off % PCPU_PAGE_SIZE && i > 0) {
    int prev = chunk->map[i - 1];
    if (!(prev & 1) && prev <= round_down_page(off)) off = round_down_page(off);
  }
  if (end % PCPU_PAGE_SIZE && i + 1 < chunk->map_used) {
    int next = chunk->map[i + 1];
    int nend = chunk->map[i + 2] & ~1;
    if (!(next & 1) && nend >= round_up_page(end)) end = round_up_page(end);
  }
  int pages = (end >> PCPU_PAGE_SHIFT) - ((off + PCPU_PAGE_SIZE - 1) >> PCPU_PAGE_SHIFT);
  return pages > 0 ? pages : 0;
}

// The head an allocation of size at align needs inside the free area [off, off + this_size),
// or -1 when it does not fit. With pop_only the allocation must lie on populated pages: its
// start moves past each unpopulated page in the way.
static int pcpu_fit_in_area(const struct pcpu_chunk *chunk, int off, int this_size, int size, int align,
                            bool pop_only) {
  int cand_off = off;
  for (;;) {
    int head = ((cand_off + align - 1) & ~(align - 1)) - off;
    if (this_size < head + size) return -1;
    if (!pop_only) return head;

    int page_start = (head + off) >> PCPU_PAGE_SHIFT;
    int page_end = (head + off + size + PCPU_PAGE_SIZE - 1) >> PCPU_PAGE_SHIFT;
    int rs = page_start, re;
    pcpu_next_unpop(chunk, &rs, &re, page_end);
    if (rs >= page_end) return head;
    cand_off = re * PCPU_PAGE_SIZE;
  }
}

int pcpu_alloc_area(struct pcpu_chunk *chunk, int size, int align, bool pop_only, int *occ_pages) {
  int oslot = pcpu_chunk_slot(chunk);
  int max_contig = 0;
  bool seen_free = false;
  int i = chunk->first_free;
  int *p = chunk->map + i;

  for (; i < chunk->map_used; i++, p++) {
    int off = *p;
    if (off & 1) continue;

    int this_size = (p[1] & ~1) - off;
    int head = pcpu_fit_in_area(chunk, off, this_size, size, align, pop_only);
    if (head < 0) {
      if (!seen_free) {
        chunk->first_free = i;
        seen_free = true;
      }
      max_contig = max(this_size, max_contig);
      continue;
    }

    // A small head, or one after a free area, joins the previous area: an area in use keeps
    // the bytes (out of free_size) until it is freed, which avoids a map entry for them.
    if (head && (head < (int)sizeof(int) || !(p[-1] & 1))) {
      *p = off += head;
      if (p[-1] & 1)
        chunk->free_size -= head;
      else
        max_contig = max(*p - p[-1], max_contig);
      this_size -= head;
      head = 0;
    }

    // A tail too small to be worth an entry goes with the allocation.
    int tail = this_size - head - size;
    if (tail < (int)sizeof(int)) {
      tail = 0;
      size = this_size - head;
    }

    if (head || tail) {
      int nr_extra = !!head + !!tail;
      memmove(p + nr_extra + 1, p + 1, sizeof(chunk->map[0]) * (size_t)(chunk->map_used - i));
      chunk->map_used += nr_extra;
      if (head) {
        if (!seen_free) {
          chunk->first_free = i;
          seen_free = true;
        }
        *++p = off += head;
        ++i;
        max_contig = max(head, max_contig);
      }
      if (tail) {
        p[1] = off + size;
        max_contig = max(tail, max_contig);
      }
    }

    if (!seen_free) chunk->first_free = i + 1;

    // The hint is exact only when the whole map was scanned.
    if (i + 1 == chunk->map_used)
      chunk->contig_hint = max_contig;
    else
      chunk->contig_hint = max(chunk->contig_hint, max_contig);

    chunk->free_size -= size;
    *p |= 1;

    *occ_pages = pcpu_count_occupied_pages(chunk, i);
    pcpu_chunk_relocate(chunk, oslot);
    return off;
  }

  chunk->contig_hint = max_contig;
  pcpu_chunk_relocate(chunk, oslot);
  return -1;
}

void pcpu_free_area(struct pcpu_chunk *chunk, int freeme, int *occ_pages) {
  int oslot = pcpu_chunk_slot(chunk);
  int off = 0;
  int i = 0, j = chunk->map_used;

  *occ_pages = 0;
  freeme |= 1;
  while (i != j) {
    int k = (i + j) / 2;
    off = chunk->map[k];
    if (off < freeme)
      i = k + 1;
    else if (off > freeme)
      j = k;
    else
      i = j = k;
  }
  if (WARN_ON(off != freeme)) return;

  if (i < chunk->first_free) chunk->first_free = i;

  int *p = chunk->map + i;
  *p = off &= ~1;
  chunk->free_size += (p[1] & ~1) - off;
  *occ_pages = pcpu_count_occupied_pages(chunk, i);

  // Merge with the following and the preceding areas when they are free.
  int to_free = 0;
  if (!(p[1] & 1)) to_free++;
  if (i > 0 && !(p[-1] & 1)) {
    to_free++;
    i--;
    p--;
  }
  if (to_free) {
    chunk->map_used -= to_free;
    memmove(p + 1, p + 1 + to_free, (size_t)(chunk->map_used - i) * sizeof(chunk->map[0]));
  }

  chunk->contig_hint = max((chunk->map[i + 1] & ~1) - chunk->map[i], chunk->contig_hint);
  pcpu_chunk_relocate(chunk, oslot);
}

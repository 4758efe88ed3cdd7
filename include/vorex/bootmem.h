// The boot-time bitmap allocator: one bit per frame of the node, set while the frame is reserved
// or allocated. It hands out zeroed blocks from the architecture's set-up until the page
// allocator takes over (`free_all_bootmem`).
#pragma once

#include <vorex/list.h>
#include <vorex/types.h>

struct bootmem_data {
  unsigned long node_min_pfn;
  unsigned long node_low_pfn;
  void *node_bootmem_map;
  unsigned long last_end_off;
  unsigned long hint_idx;
  struct list_head list;
};
#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct bootmem_data) == 28);
#endif

extern struct bootmem_data bootmem_node_data[];
extern unsigned long min_low_pfn, max_low_pfn, max_pfn;
extern unsigned long totalram_pages;

// Reservation flags.
#define BOOTMEM_DEFAULT 0
#define BOOTMEM_EXCLUSIVE (1 << 0)

// Allocations prefer memory above the first 16 MB.
#define BOOTMEM_LOW_LIMIT 0x1000000ul
#define BOOTMEM_ALLOC_ACCESSIBLE 0
#define BOOTMEM_ALLOC_ANYWHERE (~(phys_addr_t)0)

unsigned long bootmem_bootmap_pages(unsigned long pages);
unsigned long init_bootmem_node(int nid, unsigned long freepfn, unsigned long startpfn,
                                unsigned long endpfn);
unsigned long init_bootmem(unsigned long start, unsigned long pages);

void free_bootmem_node(int nid, unsigned long physaddr, unsigned long size);
void free_bootmem(unsigned long physaddr, unsigned long size);
void free_bootmem_late(unsigned long physaddr, unsigned long size);
// 0, or -EBUSY when an exclusive reservation meets a reserved page (nothing stays changed).
int reserve_bootmem_node(int nid, unsigned long physaddr, unsigned long size, int flags);
int reserve_bootmem(unsigned long addr, unsigned long size, int flags);

// Zeroed blocks at kernel addresses. The plain forms panic when memory is exhausted; the
// _nopanic forms return NULL.
void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_node(int nid, unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_node_nopanic(int nid, unsigned long size, unsigned long align,
                                   unsigned long goal);
void *___alloc_bootmem_node(int nid, unsigned long size, unsigned long align, unsigned long goal,
                            unsigned long limit);
void *___alloc_bootmem_node_nopanic(int nid, unsigned long size, unsigned long align,
                                    unsigned long goal, unsigned long limit);
void *__alloc_bootmem_node_high(int nid, unsigned long size, unsigned long align,
                                unsigned long goal);
void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low_node(int nid, unsigned long size, unsigned long align,
                               unsigned long goal);

// Zeroed boot memory for data the kernel keeps (a cache line aligned block); panics when none
// is left.
void *alloc_bootmem(unsigned long size);
// Boot memory that is never freed (the blacklist, the command-line copies): zeroed, or NULL.
// An alignment of 0 means a cache line (64 bytes).
void *memblock_virt_alloc(size_t size, size_t align);

// Hands every free page of boot memory, and the bitmaps, to the page allocator; returns the
// number of pages released.
unsigned long free_all_bootmem();
void reset_node_managed_pages(struct pglist_data *pgdat);
void reset_all_zones_managed_pages();

extern int bootmem_debug;

// The early memory map: sorted arrays of the physical ranges that exist and of those set aside.
// Filled by the architecture during set-up, read by the zone set-up, discarded after boot.
#pragma once

#include <vorex/compiler.h>
#include <vorex/types.h>

// Region arrays of memblock_type start with room for this many entries; `max` records the actual
// capacity.
#define INIT_MEMBLOCK_REGIONS 128
#define MAX_NUMNODES 1
// -1 in a node argument means any node, as memblock_find_in_range_node takes it.
#define NUMA_NO_NODE (-1)

// Region flags.
#define MB_NONE 0x0ul
// Each flag is a separate bit, so one region can carry several; each memblock_is_* helper below
// tests one bit.
#define MB_HOTPLUG 0x1ul
#define MB_MIRROR 0x2ul
#define MB_NOMAP 0x4ul

// One physical range of `size` bytes starting at `base`, with its flag bits and its node number.
struct memblock_region {
  phys_addr_t base;
  phys_addr_t size;
  unsigned long flags;
  int nid;
};

// `regions` points at an array of `max` entries, of which the first `cnt` are in use and kept
// sorted.
struct memblock_type {
  unsigned long cnt;  // regions in use, never below 1
  unsigned long max;  // capacity of `regions`
  phys_addr_t total_size;
  struct memblock_region *regions;
};

// `memory` lists the ranges that exist and `reserved` those set aside; the free-range walk passes
// them as the two types.
struct memblock {
  bool bottom_up;
  phys_addr_t current_limit;
  struct memblock_type memory;
  struct memblock_type reserved;
};

#if !defined(VOREX_NATIVE)
// Sixteen bytes holds only when phys_addr_t, unsigned long and int are each four bytes, so native
// builds with wider types skip both checks.
static_assert(sizeof(struct memblock_region) == 16, "memblock regions are four 32-bit words");
static_assert(sizeof(struct memblock_type) == 16);
#endif

// As an upper bound this is the largest phys_addr_t, so it excludes no address.
#define MEMBLOCK_ALLOC_ANYWHERE (~(phys_addr_t)0)
#define MEMBLOCK_ALLOC_ACCESSIBLE 0

extern struct memblock memblock;
extern int memblock_debug;
// The "memblock=debug" boot option: turns memblock_debug on.
int early_memblock(char *p);
extern bool system_has_some_mirror;

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid);
void memblock_allow_resize();

// Highest free block of `size` bytes aligned to `align` inside [start, end) of node `nid` (-1:
// any); 0 when none. Never below 4096.
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                        phys_addr_t end, int nid, unsigned long flags);
// Argument order differs from memblock_find_in_range_node: start and end come first here, then
// size and align, so swapping the two calls needs the arguments reordered.
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                   phys_addr_t align);

phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                 phys_addr_t end, unsigned long flags);
phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid);
phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                          phys_addr_t max_addr, int nid);
void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                  phys_addr_t max_addr, int nid);
void __memblock_free_early(phys_addr_t base, phys_addr_t size);
void __memblock_free_late(phys_addr_t base, phys_addr_t size);

// Iteration. A cursor starts at 0 (upwards) or ULLONG_MAX (downwards) and is ULLONG_MAX at the end.
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
                          unsigned long *out_end_pfn, int *out_nid);
// Walks ranges of type_a combined with type_b, filtered by node and flags. Each call moves the
// cursor and writes the next range through the out pointers.
void __next_mem_range(u64 *idx, int nid, unsigned long flags, struct memblock_type *type_a,
                      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
                      int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, unsigned long flags, struct memblock_type *type_a,
                          struct memblock_type *type_b, phys_addr_t *out_start,
                          phys_addr_t *out_end, int *out_nid);
void __next_reserved_mem_region(u64 *idx, phys_addr_t *out_start, phys_addr_t *out_end);

// Unlike the u64 walks, this cursor is an int. It starts at -1 and the loop runs while it is
// non-negative, so the helper ends the walk by setting it below zero.
#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)            \
  for (i = -1, __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); i >= 0; \
       __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))
// The first helper call sits in the init clause, so the body sees the first range at once. If no
// range matches, the cursor becomes ULLONG_MAX and the body never runs.
#define for_each_mem_range(i, type_a, type_b, nid, flags, p_start, p_end, p_nid)        \
  for (i = 0, __next_mem_range(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid); \
       i != (u64)ULLONG_MAX; __next_mem_range(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid))
// The start value ULLONG_MAX equals the end sentinel. The first call in the init clause must move
// the cursor off it, or the loop ends before its body.
#define for_each_mem_range_rev(i, type_a, type_b, nid, flags, p_start, p_end, p_nid)        \
  for (i = (u64)ULLONG_MAX,                                                                 \
      __next_mem_range_rev(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid);          \
       i != (u64)ULLONG_MAX; __next_mem_range_rev(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid))
// Passes memblock.memory as type_a and memblock.reserved as type_b.
#define for_each_free_mem_range(i, nid, flags, p_start, p_end, p_nid) \
  for_each_mem_range(i, &memblock.memory, &memblock.reserved, nid, flags, p_start, p_end, p_nid)
// Same cursor scheme as for_each_mem_range, starting at 0 and ending at ULLONG_MAX, but over a
// single type.
#define for_each_reserved_mem_region(i, p_start, p_end)                               \
  for (i = 0, __next_reserved_mem_region(&i, p_start, p_end); i != (u64)ULLONG_MAX; \
       __next_reserved_mem_region(&i, p_start, p_end))

int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_map_memory(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
phys_addr_t memblock_phys_mem_size();
phys_addr_t memblock_mem_size(unsigned long limit_pfn);
phys_addr_t memblock_start_of_DRAM();
phys_addr_t memblock_end_of_DRAM();
void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_mem_limit_remove_map(phys_addr_t limit);
void memblock_trim_memory(phys_addr_t align);
// The value set here is what memblock_get_current_limit returns, kept in memblock.current_limit.
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit();
phys_addr_t get_allocated_memblock_memory_regions_info(phys_addr_t *addr);
phys_addr_t get_allocated_memblock_reserved_regions_info(phys_addr_t *addr);
void __memblock_dump_all();

static inline bool memblock_is_hotpluggable(const struct memblock_region *m) { return m->flags & MB_HOTPLUG; }
static inline bool memblock_is_mirror(const struct memblock_region *m) { return m->flags & MB_MIRROR; }
static inline bool memblock_is_nomap(const struct memblock_region *m) { return m->flags & MB_NOMAP; }

// Boot-allocator reservations of every non-empty reserved region (the architecture's set-up).
void reserve_memblock_reserved_regions();

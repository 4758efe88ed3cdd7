// The early memory map: two sorted arrays of physical ranges, the memory that exists and the
// memory set aside. The architecture registers its RAM here; the zone set-up walks it to size
// the node and its zones and to map frames to nodes.
//
// Addresses are 32-bit. A size is capped so that base + size never passes the top of the address
// space, so a region's end (base + size) always fits. Regions of one type are sorted, never
// overlap, and neighbours with the same node and flags are merged. An empty type holds one
// region of size 0, so `cnt` is never 0.
//
// Used by one CPU during early boot only; nothing here takes a lock.
#include <vorex/bootmem.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/memblock.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/moduleparam.h>
#include <vorex/page-flags.h>
#include <vorex/pfn.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/string.h>

// All-ones physical address: the top of the 32-bit address space, used as "no limit" and as the
// end of the gap above the last reserved region.
#define PHYS_ADDR_MAX (~(phys_addr_t)0)
// Default alignment used when a caller passes align 0 to memblock_alloc_range_nid or
// memblock_virt_alloc_internal.
#define SMP_CACHE_BYTES 64

// Backing storage for both types until memblock_double_array replaces it; the doubling code and
// allocated_regions_info compare against these addresses to tell static storage from allocated
// storage, so these arrays are never freed or reported.
static struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
static struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS];

// The static arrays start with one empty region of node 0.
struct memblock memblock = {
    .bottom_up = false,
    .current_limit = MEMBLOCK_ALLOC_ANYWHERE,
    .memory = {1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions},
    .reserved = {1, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions},
};

// Set by the "memblock" early parameter; gates every memblock_dbg line.
int memblock_debug;
// Set by memblock_mark_mirror; once true, choose_memblock_flags makes searches ask for mirrored
// memory first and fall back without it.
bool system_has_some_mirror;
// Set only by memblock_allow_resize; while it is 0, memblock_double_array fails at once and any
// add that needs more entries returns -ENOMEM.
static int memblock_can_resize;
// Records whether each type's current array came from kmalloc, so that the next doubling frees it
// with kfree rather than memblock_free.
static int memblock_memory_in_slab;
static int memblock_reserved_in_slab;

// The do/while(0) makes the macro a single statement, so it is safe after an if without braces.
#define memblock_dbg(fmt, ...) \
  do { if (memblock_debug) printk(KERN_INFO fmt, ##__VA_ARGS__); } while (0)

// Gives the name used in log lines; any type other than the two global ones prints as "unknown".
static const char *memblock_type_name(const struct memblock_type *type) {
  if (type == &memblock.memory) return "memory";
  if (type == &memblock.reserved) return "reserved";
  return "unknown";
}

// base + size must not pass the top of the address space.
static phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size) {
  // Example: base 0xFFFFF000 with size 0x2000 gives room 0xFFF, so size becomes 0xFFF and base +
  // size is 0xFFFFFFFF without wrapping. A returned 0 lets callers stop on an empty range.
  phys_addr_t room = PHYS_ADDR_MAX - base;
  if (*size > room) *size = room;
  return *size;
}

// Computed in 64 bits so that a region ending exactly at the top of the address space does not
// wrap to 0.
static inline u64 region_end(const struct memblock_region *r) { return (u64)r->base + r->size; }

static bool memblock_addrs_overlap(phys_addr_t base1, phys_addr_t size1, phys_addr_t base2,
                                   phys_addr_t size2) {
  // Ranges are half-open, so touching ranges such as [0x0,0x1000) and [0x1000,0x2000) do not
  // overlap.
  return (u64)base1 < (u64)base2 + size2 && (u64)base2 < (u64)base1 + size1;
}

static bool memblock_overlaps_region(const struct memblock_type *type, phys_addr_t base,
                                     phys_addr_t size) {
  // Linear scan over all regions; the empty placeholder of size 0 never overlaps anything because
  // base2 + 0 cannot exceed base1.
  for (unsigned long i = 0; i < type->cnt; i++)
    if (memblock_addrs_overlap(base, size, type->regions[i].base, type->regions[i].size))
      return true;
  return false;
}

static inline phys_addr_t clamp_phys(phys_addr_t v, phys_addr_t lo, phys_addr_t hi) {
  // Expects lo <= hi; memblock_find_in_range_node raises end to start to keep this true.
  return v < lo ? lo : v > hi ? hi : v;
}

// Mirrored memory is requested only after some range has been marked mirrored.
static int choose_memblock_flags() { return system_has_some_mirror ? MB_MIRROR : MB_NONE; }

// ---- Finding free space ----

static phys_addr_t __memblock_find_range_top_down(phys_addr_t start, phys_addr_t end,
                                                  phys_addr_t size, phys_addr_t align, int nid,
                                                  unsigned long flags) {
  phys_addr_t this_start, this_end;
  u64 i;
  // Walks the free ranges (memory minus reserved) from the highest address down, so allocations
  // are taken from the top.
  for_each_mem_range_rev(i, &memblock.memory, &memblock.reserved, nid, flags, &this_start,
                         &this_end, nullptr) {
    // Clamping both ends into [start, end] shrinks each free range to the window; a range wholly
    // outside it collapses to a single point and cannot hold a nonzero size.
    this_start = clamp_phys(this_start, start, end);
    this_end = clamp_phys(this_end, start, end);
    // Guards the subtraction below from wrapping below 0.
    if (this_end < size) continue;
    // Places the block at the top of the range and rounds it down; the mask requires align to be a
    // power of two. Example: this_end 0x9F000, size 0x3000, align 0x1000 give 0x9C000, which is
    // accepted if the range starts at or below it.
    phys_addr_t cand = (this_end - size) & ~(align - 1);
    if (cand >= this_start) return cand;
  }
  // 0 means nothing was found; the caller raises start to at least PAGE_SIZE, so a real result is
  // never 0.
  return 0;
}

phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                        phys_addr_t end, int nid, unsigned long flags) {
  // MEMBLOCK_ALLOC_ACCESSIBLE stands for the limit last set by memblock_set_current_limit.
  if (end == MEMBLOCK_ALLOC_ACCESSIBLE) end = memblock.current_limit;
  // The first page is never handed out.
  if (start < PAGE_SIZE) start = PAGE_SIZE;
  // Keeps lo <= hi for clamp_phys; with end equal to start nothing can be found.
  if (end < start) end = start;
  return __memblock_find_range_top_down(start, end, size, align, nid, flags);
}

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                   phys_addr_t align) {
  // Tries mirrored memory first when any exists, then retries without it.
  unsigned long flags = choose_memblock_flags();
  for (;;) {
    phys_addr_t ret = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
    // A hit, or a search already made without the mirror flag, ends the loop, so at most two
    // searches run.
    if (ret || !(flags & MB_MIRROR)) return ret;
    printk(KERN_WARNING "Could not allocate %pap bytes of mirrored memory\n", &size);
    flags &= ~MB_MIRROR;
  }
}

// ---- Region array primitives ----

static void memblock_remove_region(struct memblock_type *type, unsigned long r) {
  type->total_size -= type->regions[r].size;
  // Shifts the entries after r down over it; the byte count covers only those later entries.
  memmove(&type->regions[r], &type->regions[r + 1],
          (type->cnt - (r + 1)) * sizeof(type->regions[r]));
  type->cnt--;
  // Keeps the rule that cnt is never 0: the last removal leaves the one empty placeholder, whose
  // node MAX_NUMNODES is also what memblock_add gives regions without a node.
  if (type->cnt == 0) {
    WARN_ON(type->total_size != 0);
    type->cnt = 1;
    type->regions[0].base = 0;
    type->regions[0].size = 0;
    type->regions[0].flags = 0;
    type->regions[0].nid = MAX_NUMNODES;
  }
}

// Grows a type's array to twice its size. Refused unless resizing was allowed, which nothing in
// this system does, so the arrays keep their 128 entries.
static int memblock_double_array(struct memblock_type *type, phys_addr_t new_area_start,
                                 phys_addr_t new_area_size) {
  // Returning -1 makes the callers report -ENOMEM.
  if (!memblock_can_resize) return -1;

  // Byte sizes of the old and doubled arrays; the page-rounded sizes are what is searched for and
  // reserved in boot memory.
  phys_addr_t old_size = type->max * sizeof(struct memblock_region);
  phys_addr_t new_size = old_size << 1;
  phys_addr_t old_alloc_size = PFN_ALIGN(old_size);
  phys_addr_t new_alloc_size = PFN_ALIGN(new_size);
  // Picks the slab flag belonging to this type; any type other than memory is treated as reserved.
  int *in_slab = type == &memblock.memory ? &memblock_memory_in_slab : &memblock_reserved_in_slab;
  // Before the slab allocator is up, the new array is carved out of memblock's own free ranges.
  bool use_slab = slab_is_available();
  struct memblock_region *new_array;
  phys_addr_t addr = 0;

  if (use_slab) {
    new_array = static_cast<struct memblock_region *>(kmalloc(new_size, GFP_KERNEL));
    addr = new_array ? __pa(new_array) : 0;
  } else {
    // Only the reserved array must avoid the area being added; the memory array may lie anywhere.
    phys_addr_t min_addr = type == &memblock.reserved ? new_area_start + new_area_size : 0;
    // Searches up to the current limit; for the reserved type the search starts above the area
    // being added, so the new array does not land inside it.
    addr = memblock_find_in_range(min_addr, memblock.current_limit, new_alloc_size, PAGE_SIZE);
    // Falls back to the space below the new area, but only when there is a new area (nonzero
    // size).
    if (!addr && new_area_size) {
      phys_addr_t top = new_area_start < memblock.current_limit ? new_area_start : memblock.current_limit;
      addr = memblock_find_in_range(0, top, new_alloc_size, PAGE_SIZE);
    }
    new_array = addr ? static_cast<struct memblock_region *>(__va(addr)) : nullptr;
  }
  // addr 0 marks failure on both paths, since a NULL from kmalloc was mapped to 0 above.
  if (!addr) {
    printk(KERN_ERR "memblock: Failed to double %s array from %ld to %ld entries !\n",
           memblock_type_name(type), (long)type->max, (long)type->max * 2);
    return -1;
  }
  memblock_dbg("memblock: %s is doubled to %ld at [%#010llx-%#010llx]", memblock_type_name(type),
               (long)type->max * 2, (unsigned long long)addr, (unsigned long long)addr + new_size - 1);

  // Copies the old entries and zeroes the new upper half; cnt stays as it was.
  memcpy(new_array, type->regions, old_size);
  memset(new_array + type->max, 0, old_size);
  struct memblock_region *old_array = type->regions;
  type->regions = new_array;
  type->max <<= 1;

  // The old array is released the way it was obtained: kfree for slab memory, memblock_free for a
  // boot-memory array, and nothing for the static initial arrays.
  if (*in_slab)
    kfree(old_array);
  else if (old_array != memblock_memory_init_regions && old_array != memblock_reserved_init_regions)
    memblock_free(__pa(old_array), old_alloc_size);

  // Reserving only after the switch means that, when the reserved array is the one being doubled,
  // it already has the room this insert may need; failure here is fatal.
  if (!use_slab) BUG_ON(memblock_reserve(addr, new_alloc_size));
  *in_slab = use_slab;
  return 0;
}

// Merges neighbours that touch and share node and flags; overlapping neighbours are a bug.
static void memblock_merge_regions(struct memblock_type *type) {
  // Index of the region compared with its right neighbour; it advances only when no merge happens.
  unsigned long i = 0;
  while (i + 1 < type->cnt) {
    struct memblock_region *cur = &type->regions[i];
    struct memblock_region *next = &type->regions[i + 1];
    // Not mergeable when there is a gap between them or the node or the flags differ.
    if (region_end(cur) != next->base || cur->nid != next->nid || cur->flags != next->flags) {
      // Sorted regions must not overlap, so a neighbour starting inside cur is fatal.
      BUG_ON(region_end(cur) > next->base);
      i++;
      continue;
    }
    // Example: [0x0,0x1000) and [0x1000,0x3000) with equal node and flags become [0x0,0x3000); i
    // is kept so the merged region is compared with the next one too.
    cur->size += next->size;
    // Pulls the entries after next down over it.
    memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
    type->cnt--;
  }
}

static void memblock_insert_region(struct memblock_type *type, unsigned long idx,
                                   phys_addr_t base, phys_addr_t size, int nid,
                                   unsigned long flags) {
  // Callers make room first: memblock_add_range counts its pieces and memblock_isolate_range
  // ensures two spare entries.
  BUG_ON(type->cnt >= type->max);
  struct memblock_region *rgn = &type->regions[idx];
  // Opens slot idx by shifting entries idx..cnt-1 up by one.
  memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
  rgn->base = base;
  rgn->size = size;
  rgn->flags = flags;
  rgn->nid = nid;
  type->cnt++;
  // total_size is the sum of all sizes; memblock_isolate_range subtracts a split-off part before
  // inserting it so the sum is unchanged.
  type->total_size += size;
}

// Adds [base, base + size) to `type`, filling only the gaps between existing regions: the
// overlapping parts keep their node and flags. The first pass counts the new pieces so that the
// array can be made large enough before anything changes.
static int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
                              int nid, unsigned long flags) {
  // A capped size of 0 means an empty range, which adds nothing.
  if (!memblock_cap_size(base, &size)) return 0;
  phys_addr_t end = base + size;

  // The empty placeholder is simply overwritten, with no merge pass needed.
  if (type->regions[0].size == 0) {
    WARN_ON(type->cnt != 1 || type->total_size);
    type->regions[0].base = base;
    type->regions[0].size = size;
    type->regions[0].flags = flags;
    type->regions[0].nid = nid;
    type->total_size = size;
    return 0;
  }

  // Two passes: with insert false the new pieces are only counted, with insert true they are
  // written.
  bool insert = false;
  for (;;) {
    // cur is the lowest address of the new range not yet covered.
    phys_addr_t cur = base;
    int nr_new = 0;
    unsigned long i;
    for (i = 0; i < type->cnt; i++) {
      struct memblock_region *rgn = &type->regions[i];
      phys_addr_t rbase = rgn->base;
      u64 rend = region_end(rgn);
      // Regions are sorted, so no later region can reach the range.
      if (rbase >= end) break;
      // This region lies wholly below what is left to add.
      if (rend <= cur) continue;
      // The gap below this region is a new piece; it borders a region of its own node and flags.
      if (rbase > cur) {
        nr_new++;
        if (insert) {
          WARN_ON(nid != rgn->nid);
          WARN_ON(flags != rgn->flags);
          // After the insert the region just examined moves to i + 1; i++ keeps i on it, and cur
          // below uses rend, read before the move.
          memblock_insert_region(type, i++, cur, rbase - cur, nid, flags);
        }
      }
      // Skips over the existing region. Example: adding [0x1000,0x5000) over a region
      // [0x2000,0x3000) inserts [0x1000,0x2000), moves cur to 0x3000, and the tail [0x3000,0x5000)
      // is added after the loop.
      cur = (phys_addr_t)(rend < end ? rend : end);
    }
    // The part above the last overlapping region is one more new piece.
    if (cur < end) {
      nr_new++;
      if (insert) memblock_insert_region(type, i, cur, end - cur, nid, flags);
    }
    // The range was already fully covered, so nothing changes, not even a merge.
    if (!nr_new) return 0;
    if (insert) break;
    // Grows the array until cnt + nr_new fits, before any insert, so a failure leaves the array as
    // it was.
    while (type->cnt + nr_new > type->max)
      if (memblock_double_array(type, base, size) < 0) return -ENOMEM;
    insert = true;
  }
  // New pieces may touch neighbours of the same node and flags.
  memblock_merge_regions(type);
  return 0;
}

// Registers memory with a known node and no flags.
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid) {
  return memblock_add_range(&memblock.memory, base, size, nid, 0);
}

int memblock_add(phys_addr_t base, phys_addr_t size) {
  memblock_dbg("memblock_add: [%#016llx-%#016llx] flags %#02lx %pF\n", (unsigned long long)base,
               (unsigned long long)base + size - 1, 0ul, __builtin_return_address(0));
  // MAX_NUMNODES marks a region with no node yet; memblock_set_node can assign one later.
  return memblock_add_range(&memblock.memory, base, size, MAX_NUMNODES, 0);
}

// Splits regions at base and base + size so that the range is made of whole regions;
// [*start_rgn, *end_rgn) are their indexes (both 0 when there are none).
static int memblock_isolate_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
                                  unsigned long *start_rgn, unsigned long *end_rgn) {
  *start_rgn = *end_rgn = 0;
  // A capped size of 0 isolates nothing and leaves both indexes 0.
  if (!memblock_cap_size(base, &size)) return 0;
  phys_addr_t end = base + size;

  // Splitting at both ends of one range adds at most two regions.
  while (type->cnt + 2 > type->max)
    if (memblock_double_array(type, base, size) < 0) return -ENOMEM;

  for (unsigned long idx = 0; idx < type->cnt; idx++) {
    struct memblock_region *rgn = &type->regions[idx];
    phys_addr_t rbase = rgn->base;
    u64 rend = region_end(rgn);
    if (rbase >= end) break;
    if (rend <= base) continue;
    if (rbase < base) {
      // Reaches into the range from below: the lower part becomes a region of its own and the
      // walk goes on with the upper part.
      rgn->base = base;
      // Example: region [0x1000,0x5000) with the range starting at 0x3000 becomes [0x3000,0x5000),
      // and [0x1000,0x3000) is inserted at idx; the loop's idx++ then reaches the upper part.
      rgn->size -= base - rbase;
      // Subtracted here because the insert adds the split-off size back, which keeps total_size
      // unchanged.
      type->total_size -= base - rbase;
      memblock_insert_region(type, idx, rbase, base - rbase, rgn->nid, rgn->flags);
    } else if (rend > end) {
      // Reaches past the end: the lower part is inserted and examined again.
      rgn->base = end;
      rgn->size -= end - rbase;
      type->total_size -= end - rbase;
      memblock_insert_region(type, idx, rbase, end - rbase, rgn->nid, rgn->flags);
      // With idx-- the loop's idx++ lands on the inserted lower piece, which now lies wholly
      // inside and is recorded by the else branch.
      idx--;
    } else {
      // Index 0 can be a valid start, so an end_rgn still 0 is what shows that nothing has been
      // recorded yet.
      if (!*end_rgn) *start_rgn = idx;
      *end_rgn = idx + 1;
    }
  }
  return 0;
}

static int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size) {
  unsigned long start_rgn, end_rgn;
  int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
  if (ret) return ret;
  // Removing from the top down keeps the lower indexes valid.
  for (unsigned long i = end_rgn; i > start_rgn; i--) memblock_remove_region(type, i - 1);
  return 0;
}

// Removes RAM from the memory map and leaves reservations as they are.
int memblock_remove(phys_addr_t base, phys_addr_t size) {
  return memblock_remove_range(&memblock.memory, base, size);
}

// Ends a reservation; the memory map is unchanged.
int memblock_free(phys_addr_t base, phys_addr_t size) {
  memblock_dbg("   memblock_free: [%#016llx-%#016llx] %pF\n", (unsigned long long)base,
               (unsigned long long)base + size - 1, __builtin_return_address(0));
  return memblock_remove_range(&memblock.reserved, base, size);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size) {
  memblock_dbg("memblock_reserve: [%#016llx-%#016llx] flags %#02lx %pF\n",
               (unsigned long long)base, (unsigned long long)base + size - 1, 0ul,
               __builtin_return_address(0));
  // Reserved regions carry no node.
  return memblock_add_range(&memblock.reserved, base, size, MAX_NUMNODES, 0);
}

// Flags are only ever set or cleared on the memory type.
static int memblock_setclr_flag(phys_addr_t base, phys_addr_t size, int set, unsigned long flag) {
  struct memblock_type *type = &memblock.memory;
  unsigned long start_rgn, end_rgn;
  int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
  if (ret) return ret;
  for (unsigned long i = start_rgn; i < end_rgn; i++) {
    if (set)
      type->regions[i].flags |= flag;
    else
      type->regions[i].flags &= ~flag;
  }
  // Marked regions can now merge with equally flagged neighbours, which undoes the isolate splits
  // where the flags match.
  memblock_merge_regions(type);
  return 0;
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size) {
  return memblock_setclr_flag(base, size, 1, MB_HOTPLUG);
}
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size) {
  return memblock_setclr_flag(base, size, 0, MB_HOTPLUG);
}
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size) {
  // Set before marking, so later searches and allocations ask for mirrored memory first.
  system_has_some_mirror = true;
  return memblock_setclr_flag(base, size, 1, MB_MIRROR);
}
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size) {
  return memblock_setclr_flag(base, size, 1, MB_NOMAP);
}

// Unlike the flag helpers, this works on whichever type the caller passes.
int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid) {
  unsigned long start_rgn, end_rgn;
  int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
  if (ret) return ret;
  for (unsigned long i = start_rgn; i < end_rgn; i++) type->regions[i].nid = nid;
  memblock_merge_regions(type);
  return 0;
}

// Lets memblock_double_array grow the arrays; until then the number of regions is bounded by the
// initial arrays.
void memblock_allow_resize() { memblock_can_resize = 1; }

// ---- Iteration ----

static inline int warn_max_numnodes(int nid) {
  // MAX_NUMNODES passed as a node is turned into NUMA_NO_NODE, with a one-time warning.
  if (WARN_ONCE(nid == MAX_NUMNODES, "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
    return NUMA_NO_NODE;
  return nid;
}

// Whether region `m` of type a is skipped for this walk.
static bool skip_region(const struct memblock_region *m, int nid, unsigned long flags) {
  // NUMA_NO_NODE matches any node.
  if (nid != NUMA_NO_NODE && nid != m->nid) return true;
  // With MB_MIRROR only mirrored regions are walked; nomap regions are skipped unless MB_NOMAP is
  // asked for.
  if ((flags & MB_MIRROR) && !memblock_is_mirror(m)) return true;
  if (!(flags & MB_NOMAP) && memblock_is_nomap(m)) return true;
  return false;
}

// Packs both walk positions into the one 64-bit cursor: a in the low 32 bits, b in the high 32;
// ULLONG_MAX marks the end.
static inline u64 encode_idx(int a, int b) { return (u32)a | (u64)(u32)b << 32; }

void __next_mem_range(u64 *idx, int nid, unsigned long flags, struct memblock_type *type_a,
                      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
                      int *out_nid) {
  // A starting cursor of 0 means both positions are 0.
  int idx_a = (int)(*idx & 0xffffffff);
  int idx_b = (int)(*idx >> 32);
  nid = warn_max_numnodes(nid);

  for (; idx_a < (int)type_a->cnt; idx_a++) {
    const struct memblock_region *m = &type_a->regions[idx_a];
    u64 m_start = m->base, m_end = region_end(m);
    if (skip_region(m, nid, flags)) continue;
    if (!type_b) {
      if (out_start) *out_start = (phys_addr_t)m_start;
      if (out_end) *out_end = (phys_addr_t)m_end;
      if (out_nid) *out_nid = m->nid;
      *idx = encode_idx(idx_a + 1, idx_b);
      return;
    }
    // Walk the gaps of type b: gap j runs from the end of region j - 1 (or 0) to the start of
    // region j (or the top after the last).
    for (; idx_b < (int)type_b->cnt + 1; idx_b++) {
      // When idx_b equals cnt, only r - 1 is read, for the end of the last region; r->base is not
      // used.
      const struct memblock_region *r = &type_b->regions[idx_b];
      u64 r_start = idx_b ? region_end(r - 1) : 0;
      u64 r_end = idx_b < (int)type_b->cnt ? (u64)r->base : (u64)PHYS_ADDR_MAX;
      // Later gaps lie beyond m and cannot overlap it; the next region of a resumes at this same
      // gap.
      if (r_start >= m_end) break;
      // Gap and region overlap, and the result is their intersection. Example: memory
      // [0x0,0x10000) with one reservation [0x4000,0x6000) yields [0x0,0x4000) and then
      // [0x6000,0x10000).
      if (m_start < r_end) {
        if (out_start) *out_start = (phys_addr_t)(m_start > r_start ? m_start : r_start);
        if (out_end) *out_end = (phys_addr_t)(m_end < r_end ? m_end : r_end);
        if (out_nid) *out_nid = m->nid;
        // Whichever of the two ends first is advanced for the next call.
        if (m_end <= r_end)
          idx_a++;
        else
          idx_b++;
        *idx = encode_idx(idx_a, idx_b);
        return;
      }
    }
  }
  *idx = ULLONG_MAX;
}

void __next_mem_range_rev(u64 *idx, int nid, unsigned long flags, struct memblock_type *type_a,
                          struct memblock_type *type_b, phys_addr_t *out_start,
                          phys_addr_t *out_end, int *out_nid) {
  int idx_a = (int)(*idx & 0xffffffff);
  int idx_b = (int)(*idx >> 32);
  nid = warn_max_numnodes(nid);

  // Reverse walks start from ULLONG_MAX, the same value that ends them, so the cursor is set to
  // the last region and the gap above the last reserved region.
  if (*idx == ULLONG_MAX) {
    idx_a = (int)type_a->cnt - 1;
    idx_b = type_b ? (int)type_b->cnt : 0;
  }
  for (; idx_a >= 0; idx_a--) {
    const struct memblock_region *m = &type_a->regions[idx_a];
    u64 m_start = m->base, m_end = region_end(m);
    if (skip_region(m, nid, flags)) continue;
    if (!type_b) {
      if (out_start) *out_start = (phys_addr_t)m_start;
      if (out_end) *out_end = (phys_addr_t)m_end;
      if (out_nid) *out_nid = m->nid;
      *idx = encode_idx(idx_a - 1, idx_b);
      return;
    }
    for (; idx_b >= 0; idx_b--) {
      const struct memblock_region *r = &type_b->regions[idx_b];
      u64 r_start = idx_b ? region_end(r - 1) : 0;
      u64 r_end = idx_b < (int)type_b->cnt ? (u64)r->base : (u64)PHYS_ADDR_MAX;
      // This gap and all lower ones lie below m; the next lower region resumes from this gap.
      if (r_end <= m_start) break;
      if (m_end > r_start) {
        if (out_start) *out_start = (phys_addr_t)(m_start > r_start ? m_start : r_start);
        if (out_end) *out_end = (phys_addr_t)(m_end < r_end ? m_end : r_end);
        if (out_nid) *out_nid = m->nid;
        // Advances whichever of the two reaches lower.
        if (m_start >= r_start)
          idx_a--;
        else
          idx_b--;
        *idx = encode_idx(idx_a, idx_b);
        return;
      }
    }
  }
  *idx = ULLONG_MAX;
}

void __next_reserved_mem_region(u64 *idx, phys_addr_t *out_start, phys_addr_t *out_end) {
  struct memblock_type *type = &memblock.reserved;
  // Walks the reserved regions in order by plain index, with no node or flag filter.
  if (*idx < type->cnt) {
    const struct memblock_region *r = &type->regions[*idx];
    if (out_start) *out_start = r->base;
    // The end is inclusive, unlike the other walks. Example: a region at 0x1000 of size 0x2000
    // gives 0x1000 to 0x2FFF.
    if (out_end) *out_end = r->base + r->size - 1;
    *idx += 1;
    return;
  }
  *idx = ULLONG_MAX;
}

// Memory regions that hold at least one whole page, as frame ranges; node 1 means any.
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
                          unsigned long *out_end_pfn, int *out_nid) {
  struct memblock_type *type = &memblock.memory;
  // *idx starts at -1, so the pre-increment reaches region 0 first.
  while (++*idx < (int)type->cnt) {
    const struct memblock_region *r = &type->regions[*idx];
    // Skips regions with no whole page. Example with a page size of 0x1000: [0x1800,0x2800) gives
    // PFN_UP 2 and PFN_DOWN 2, so it is skipped.
    if (PFN_UP((u64)r->base) >= PFN_DOWN(region_end(r))) continue;
    // MAX_NUMNODES matches any node.
    if (nid == MAX_NUMNODES || nid == r->nid) break;
  }
  if (*idx >= (int)type->cnt) {
    *idx = -1;
    return;
  }
  const struct memblock_region *r = &type->regions[*idx];
  // Partial pages at both ends are left out.
  if (out_start_pfn) *out_start_pfn = (unsigned long)PFN_UP((u64)r->base);
  if (out_end_pfn) *out_end_pfn = (unsigned long)PFN_DOWN(region_end(r));
  if (out_nid) *out_nid = r->nid;
}

// ---- Allocation (offered to the architecture; this system allocates from bootmem) ----

static phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                            phys_addr_t end, int nid, unsigned long flags) {
  if (!align) align = SMP_CACHE_BYTES;
  phys_addr_t found = memblock_find_in_range_node(size, align, start, end, nid, flags);
  // A found range is reserved at once; 0 is returned when either the search or the reserve fails.
  if (found && !memblock_reserve(found, size)) return found;
  return 0;
}

phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                 phys_addr_t end, unsigned long flags) {
  return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, flags);
}

static phys_addr_t memblock_alloc_base_nid(phys_addr_t size, phys_addr_t align,
                                           phys_addr_t max_addr, int nid, unsigned long flags) {
  return memblock_alloc_range_nid(size, align, 0, max_addr, nid, flags);
}

phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid) {
  unsigned long flags = choose_memblock_flags();
  for (;;) {
    phys_addr_t ret = memblock_alloc_base_nid(size, align, MEMBLOCK_ALLOC_ACCESSIBLE, nid, flags);
    // Same two-step mirror fallback as memblock_find_in_range, without the warning.
    if (ret || !(flags & MB_MIRROR)) return ret;
    flags &= ~MB_MIRROR;
  }
}

phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr) {
  return memblock_alloc_base_nid(size, align, max_addr, NUMA_NO_NODE, MB_NONE);
}

phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr) {
  phys_addr_t alloc = __memblock_alloc_base(size, align, max_addr);
  // 0 means not found, because the first page is never handed out.
  if (alloc == 0)
    panic("ERROR: Failed to allocate 0x%llx bytes below 0x%llx.\n", (unsigned long long)size,
          (unsigned long long)max_addr);
  return alloc;
}

phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align) {
  return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid) {
  // Falls back to any node, without the mirror preference, since __memblock_alloc_base passes
  // MB_NONE.
  phys_addr_t res = memblock_alloc_nid(size, align, nid);
  if (res) return res;
  return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

static void *memblock_virt_alloc_internal(phys_addr_t size, phys_addr_t align,
                                          phys_addr_t min_addr, phys_addr_t max_addr, int nid) {
  unsigned long flags = choose_memblock_flags();
  nid = warn_max_numnodes(nid);
  // Once the slab allocator is up, boot memory is the wrong source.
  if (WARN_ON_ONCE(slab_is_available())) return kzalloc(size, GFP_NOWAIT);
  if (!align) align = SMP_CACHE_BYTES;
  // Results never lie above the current limit, even if the caller asks for more.
  if (max_addr > memblock.current_limit) max_addr = memblock.current_limit;

  // Fallback order: the requested node, then any node, then dropping min_addr, then dropping the
  // mirror flag; each retry runs the whole order again.
  for (;;) {
    phys_addr_t alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, nid, flags);
    if (alloc && !memblock_reserve(alloc, size)) {
      void *ptr = __va(alloc);
      // Boot memory handed out here is always zeroed.
      memset(ptr, 0, size);
      return ptr;
    }
    if (nid != NUMA_NO_NODE) {
      alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, NUMA_NO_NODE, flags);
      if (alloc && !memblock_reserve(alloc, size)) {
        void *ptr = __va(alloc);
        memset(ptr, 0, size);
        return ptr;
      }
    }
    // Retries from address 0 when nothing fits above min_addr.
    if (min_addr) {
      min_addr = 0;
      continue;
    }
    if (flags & MB_MIRROR) {
      flags &= ~MB_MIRROR;
      printk(KERN_WARNING "Could not allocate %pap bytes of mirrored memory\n", &size);
      continue;
    }
    return nullptr;
  }
}

void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                          phys_addr_t max_addr, int nid) {
  memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
               (unsigned long long)size, (unsigned long long)align, nid,
               (unsigned long long)min_addr, (unsigned long long)max_addr,
               __builtin_return_address(0));
  // Returns nullptr on failure, where memblock_virt_alloc_try_nid panics instead.
  return memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
}

void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                  phys_addr_t max_addr, int nid) {
  memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
               (unsigned long long)size, (unsigned long long)align, nid,
               (unsigned long long)min_addr, (unsigned long long)max_addr,
               __builtin_return_address(0));
  void *ptr = memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
  if (ptr) return ptr;
  panic("%s: Failed to allocate %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx\n",
        __func__, (unsigned long long)size, (unsigned long long)align, nid,
        (unsigned long long)min_addr, (unsigned long long)max_addr);
}

void __memblock_free_early(phys_addr_t base, phys_addr_t size) {
  memblock_dbg("%s: [%#016llx-%#016llx] %pF\n", __func__, (unsigned long long)base,
               (unsigned long long)base + size - 1, __builtin_return_address(0));
  // Only the reservation is removed; unlike __memblock_free_late, no page goes to the page
  // allocator.
  memblock_remove_range(&memblock.reserved, base, size);
}

// Hands the whole pages of the range to the page allocator.
void __memblock_free_late(phys_addr_t base, phys_addr_t size) {
  memblock_dbg("%s: [%#016llx-%#016llx] %pF\n", __func__, (unsigned long long)base,
               (unsigned long long)base + size - 1, __builtin_return_address(0));
  // Rounds inward so that only whole pages are freed; a range smaller than a page frees nothing.
  u64 cursor = PFN_UP((u64)base);
  u64 end = PFN_DOWN((u64)base + size);
  for (; cursor < end; cursor++) {
    __free_pages_bootmem(pfn_to_page((unsigned long)cursor), (unsigned long)cursor, 0);
    // Each freed page counts toward totalram_pages, which the boot memory summary uses to compute
    // the reserved figure.
    totalram_pages++;
  }
}

// ---- Queries ----

static int memblock_search(const struct memblock_type *type, phys_addr_t addr) {
  // Binary search over sorted, non-overlapping regions; returns the index of the region containing
  // addr, or -1.
  unsigned long left = 0, right = type->cnt;
  while (left < right) {
    unsigned long mid = (right + left) / 2;
    const struct memblock_region *r = &type->regions[mid];
    if (addr < r->base)
      right = mid;
    else if ((u64)addr >= region_end(r))
      left = mid + 1;
    else
      return (int)mid;
  }
  return -1;
}

// Each check is one lookup of a single address.
bool memblock_is_reserved(phys_addr_t addr) { return memblock_search(&memblock.reserved, addr) != -1; }
bool memblock_is_memory(phys_addr_t addr) { return memblock_search(&memblock.memory, addr) != -1; }

bool memblock_is_map_memory(phys_addr_t addr) {
  int i = memblock_search(&memblock.memory, addr);
  // nomap regions count as memory but not as mapped memory.
  return i != -1 && !memblock_is_nomap(&memblock.memory.regions[i]);
}

int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn) {
  const struct memblock_type *type = &memblock.memory;
  // Frames whose address would not fit in 32 bits are rejected before PFN_PHYS is applied.
  if (pfn >= (1ul << (32 - PAGE_SHIFT))) return -1;
  int mid = memblock_search(type, PFN_PHYS(pfn));
  if (mid == -1) return -1;
  *start_pfn = PFN_DOWN(type->regions[mid].base);
  *end_pfn = (unsigned long)PFN_DOWN(region_end(&type->regions[mid]));
  return type->regions[mid].nid;
}

bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size) {
  // The whole range must lie in the one region that contains base, so a range spanning two
  // adjacent unmerged regions gives false.
  int idx = memblock_search(&memblock.memory, base);
  if (idx == -1) return false;
  memblock_cap_size(base, &size);
  const struct memblock_region *r = &memblock.memory.regions[idx];
  return r->base <= base && region_end(r) >= (u64)base + size;
}

bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size) {
  // Any overlap with a reservation counts, even a single byte.
  memblock_cap_size(base, &size);
  return memblock_overlaps_region(&memblock.reserved, base, size);
}

// The running sum kept by the insert and remove helpers.
phys_addr_t memblock_phys_mem_size() { return memblock.memory.total_size; }

phys_addr_t memblock_mem_size(unsigned long limit_pfn) {
  unsigned long pages = 0, start_pfn, end_pfn;
  int i;
  // Only regions holding whole pages, each clipped to limit_pfn. Example: frame ranges [0x0,0x100)
  // and [0x200,0x300) with limit 0x250 give 0x100 + 0x50 = 0x150 pages.
  for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) {
    if (start_pfn > limit_pfn) start_pfn = limit_pfn;
    if (end_pfn > limit_pfn) end_pfn = limit_pfn;
    pages += end_pfn - start_pfn;
  }
  return PFN_PHYS(pages);
}

// Regions are sorted, so region 0 is the lowest; with no memory it is the placeholder, at base 0.
phys_addr_t memblock_start_of_DRAM() { return memblock.memory.regions[0].base; }

phys_addr_t memblock_end_of_DRAM() {
  // The last region has the highest end; cnt is at least 1, so the index is valid.
  const struct memblock_region *r = &memblock.memory.regions[memblock.memory.cnt - 1];
  return r->base + r->size;
}

// Where the first `limit` bytes of memory end; all-ones when memory is smaller.
static phys_addr_t __find_max_addr(phys_addr_t limit) {
  for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
    const struct memblock_region *r = &memblock.memory.regions[i];
    // Example: regions of 0x1000 bytes at 0x0 and 0x4000 bytes at 0x10000 with limit 0x2000: the
    // first uses 0x1000, and the second returns 0x10000 + 0x1000 = 0x11000.
    if (limit <= r->size) return r->base + limit;
    limit -= r->size;
  }
  return PHYS_ADDR_MAX;
}

void memblock_enforce_memory_limit(phys_addr_t limit) {
  // A limit of 0 means no limit.
  if (!limit) return;
  phys_addr_t max_addr = __find_max_addr(limit);
  if (max_addr == PHYS_ADDR_MAX) return;
  // Size PHYS_ADDR_MAX is capped to reach the top, so everything from max_addr up goes,
  // reservations included.
  memblock_remove_range(&memblock.memory, max_addr, PHYS_ADDR_MAX);
  memblock_remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

void memblock_mem_limit_remove_map(phys_addr_t limit) {
  if (!limit) return;
  phys_addr_t max_addr = __find_max_addr(limit);
  if (max_addr == PHYS_ADDR_MAX) return;
  struct memblock_type *type = &memblock.memory;
  unsigned long start_rgn, end_rgn;
  // Splitting at max_addr means only regions wholly above the limit are looked at.
  if (memblock_isolate_range(type, max_addr, PHYS_ADDR_MAX, &start_rgn, &end_rgn)) return;
  // Regions above the limit that the kernel must not map stay.
  for (unsigned long i = end_rgn; i > start_rgn; i--)
    if (!memblock_is_nomap(&type->regions[i - 1])) memblock_remove_region(type, i - 1);
  memblock_remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

void memblock_trim_memory(phys_addr_t align) {
  struct memblock_type *mem = &memblock.memory;
  for (unsigned long i = 0; i < mem->cnt; i++) {
    struct memblock_region *r = &mem->regions[i];
    u64 orig_end = region_end(r);
    // Rounds start up and end down to align, which must be a power of two.
    u64 start = ((u64)r->base + align - 1) & ~((u64)align - 1);
    u64 end = orig_end & ~((u64)align - 1);
    if (start == r->base && end == orig_end) continue;
    // Keeps the aligned middle and takes the trimmed edges off total_size. Example:
    // [0x1800,0x5400) with align 0x1000 becomes [0x2000,0x5000).
    if (start < end) {
      mem->total_size -= r->size - (phys_addr_t)(end - start);
      r->base = (phys_addr_t)start;
      r->size = (phys_addr_t)(end - start);
    } else {
      // Too small to hold an aligned block, so it is removed; i-- makes the region moved into slot
      // i be examined next.
      memblock_remove_region(mem, i);
      i--;
    }
  }
}

// Caps MEMBLOCK_ALLOC_ACCESSIBLE searches and memblock_virt_alloc_* results.
void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }
phys_addr_t memblock_get_current_limit() { return memblock.current_limit; }

static phys_addr_t allocated_regions_info(const struct memblock_type *type, phys_addr_t *addr) {
  // Static arrays report size 0 and leave *addr untouched.
  if (type->regions == memblock_memory_init_regions || type->regions == memblock_reserved_init_regions)
    return 0;
  *addr = __pa(type->regions);
  // Page-rounded, like the size reserved in memblock_double_array.
  return PFN_ALIGN(sizeof(struct memblock_region) * type->max);
}

phys_addr_t get_allocated_memblock_memory_regions_info(phys_addr_t *addr) {
  return allocated_regions_info(&memblock.memory, addr);
}
phys_addr_t get_allocated_memblock_reserved_regions_info(phys_addr_t *addr) {
  return allocated_regions_info(&memblock.reserved, addr);
}

static void memblock_dump(const struct memblock_type *type) {
  const char *name = memblock_type_name(type);
  printk(KERN_INFO " %s.cnt  = 0x%lx\n", name, (unsigned long)type->cnt);
  for (unsigned long idx = 0; idx < type->cnt; idx++) {
    const struct memblock_region *rgn = &type->regions[idx];
    printk(KERN_INFO " %s[%#x]\t[%#016llx-%#016llx], %#llx bytes", name, (unsigned)idx,
           (unsigned long long)rgn->base, (unsigned long long)rgn->base + rgn->size - 1,
           (unsigned long long)rgn->size);
    // The node is printed only when one has been assigned.
    if (rgn->nid != MAX_NUMNODES) printk(KERN_CONT " on node %d", rgn->nid);
    printk(KERN_CONT " flags: %#lx\n", (unsigned long)rgn->flags);
  }
}

void __memblock_dump_all() {
  printk(KERN_INFO "MEMBLOCK configuration:\n");
  printk(KERN_INFO " memory size = %#llx reserved size = %#llx\n",
         (unsigned long long)memblock.memory.total_size,
         (unsigned long long)memblock.reserved.total_size);
  memblock_dump(&memblock.memory);
  memblock_dump(&memblock.reserved);
}

// Every non-empty reserved region stays reserved in the boot allocator.
void reserve_memblock_reserved_regions() {
  const struct memblock_type *type = &memblock.reserved;
  // Walks every reserved region by index; the size test skips the empty placeholder.
  for (unsigned long i = 0; i < type->cnt; i++)
    if (type->regions[i].size)
      reserve_bootmem(type->regions[i].base, type->regions[i].size, BOOTMEM_DEFAULT);
}

// "memblock=debug" logs every add, reserve, free and allocation.
int __init early_memblock(char *p) {
  // Any argument containing "debug" turns logging on; nothing here turns it off.
  if (p && strstr(p, "debug")) memblock_debug = 1;
  return 0;
}
// Registers the handler for the "memblock" boot parameter.
early_param("memblock", early_memblock);

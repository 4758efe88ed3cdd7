// The boot-time bitmap allocator. Each node's record covers a frame range with one bit per
// frame: 1 reserved or allocated, 0 free. The architecture creates it with everything reserved,
// frees the RAM it knows to be usable and reserves what it must keep; boot code then allocates
// zeroed, aligned blocks from it until `free_all_bootmem` hands the free pages, and the bitmaps,
// to the buddy lists.
//
// Single-threaded early boot; the bits are still changed with atomic test-and-set/clear.
#include <vorex/bitops.h>
#include <vorex/bootmem.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/list.h>
#include <vorex/memblock.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/moduleparam.h>
#include <vorex/pfn.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/string.h>

// free_all_bootmem_core reads the bitmap as 32-bit words, so 32 frames are handled per word.
#define BITMAP_WORD_BITS 32
// This is the default alignment used by alloc_bootmem and memblock_virt_alloc.
#define SMP_CACHE_BYTES 64
// Low memory ends where 32-bit physical addresses do.
#define ARCH_LOW_ADDRESS_LIMIT 0xffffffffUL

// There is one record per node. node_index works out a record's node from its position in this
// array.
struct bootmem_data bootmem_node_data[MAX_NUMNODES];
// Holds the records that have been set up, sorted by node_min_pfn; mark_bootmem and
// alloc_bootmem_core depend on that order.
static LIST_HEAD(bdata_list);
// Makes sure the zone counters are zeroed only once.
static int reset_managed_pages_done;
int bootmem_debug;

#define bdebug(fmt, ...)                                                   \
  do {                                                                     \
    if (unlikely(bootmem_debug))                                           \
      printk(KERN_INFO "bootmem::%s " fmt, __func__, ##__VA_ARGS__);       \
  } while (0)

static inline u32 *bitmap_of(const struct bootmem_data *bdata) {
  return static_cast<u32 *>(bdata->node_bootmem_map);
}
// The pointer difference is only meaningful for records inside bootmem_node_data.
static inline ptrdiff_t node_index(const struct bootmem_data *bdata) {
  return bdata - bootmem_node_data;
}

// ceil(frames / 8) bytes, rounded up to whole 32-bit words.
static unsigned long bootmap_bytes(unsigned long pages) {
  // Example: 100 frames need 13 bytes, which round up to 16 bytes, or four words.
  unsigned long bytes = (pages + 7) / 8;
  return (bytes + sizeof(u32) - 1) & ~(sizeof(u32) - 1);
}

// Example: 100000 frames need 12500 bytes. PFN_ALIGN rounds that up to a whole page, so with 4 KB
// pages the bitmap takes 4 pages.
unsigned long bootmem_bootmap_pages(unsigned long pages) {
  return PFN_ALIGN(bootmap_bytes(pages)) >> PAGE_SHIFT;
}

// Keeps `bdata_list` sorted by first frame. Setting a record up again moves it.
static void link_bootmem(struct bootmem_data *bdata) {
  // A nonzero next pointer means the record is already linked. This relies on the static array
  // starting out zeroed.
  if (bdata->list.next) list_del(&bdata->list);
  for (struct list_head *pos = bdata_list.next; pos != &bdata_list; pos = pos->next) {
    struct bootmem_data *ent = container_of(pos, struct bootmem_data, list);
    // The comparison is strict, so a record with the same first frame as an existing one goes
    // after it.
    if (bdata->node_min_pfn < ent->node_min_pfn) {
      list_add_tail(&bdata->list, &ent->list);
      return;
    }
  }
  list_add_tail(&bdata->list, &bdata_list);
}

static unsigned long init_bootmem_core(struct bootmem_data *bdata, unsigned long mapstart,
                                       unsigned long start, unsigned long end) {
  // start and end are passed by address, so the range recorded below is whatever this call leaves
  // in them.
  mminit_validate_memmodel_limits(&start, &end);
  bdata->node_bootmem_map = __va(PFN_PHYS(mapstart));
  bdata->node_min_pfn = start;
  bdata->node_low_pfn = end;
  // Clearing these turns off packing against an earlier block and makes the search start at the
  // first frame.
  bdata->last_end_off = 0;
  bdata->hint_idx = 0;
  link_bootmem(bdata);

  // Everything starts reserved; the architecture frees what is usable.
  unsigned long mapsize = bootmap_bytes(end - start);
  memset(bdata->node_bootmem_map, 0xff, mapsize);
  bdebug("nid=%td start=%lx map=%lx end=%lx mapsize=%lx\n", node_index(bdata), start, mapstart,
         end, mapsize);
  // Returns the size of the bitmap in bytes.
  return mapsize;
}

unsigned long init_bootmem_node(int nid, unsigned long freepfn, unsigned long startpfn,
                                unsigned long endpfn) {
  return init_bootmem_core(NODE_DATA(nid)->bdata, freepfn, startpfn, endpfn);
}

// Node 0 covers frames 0 to pages, and its bitmap is placed at frame start. The function also sets
// the global low-frame bounds.
unsigned long init_bootmem(unsigned long start, unsigned long pages) {
  max_low_pfn = pages;
  min_low_pfn = start;
  return init_bootmem_core(NODE_DATA(0)->bdata, start, 0, pages);
}

// ---- Release to the page allocator ----

void reset_node_managed_pages(struct pglist_data *pgdat) {
  for (struct zone &z : pgdat->node_zones) z.managed_pages = 0;
}

void reset_all_zones_managed_pages() {
  if (reset_managed_pages_done) return;
  // Only node 0's zones are reset; after that the flag turns any later call into a no-op.
  reset_node_managed_pages(NODE_DATA(0));
  reset_managed_pages_done = 1;
}

// Hands every free frame of the record to the page allocator, then the bitmap pages themselves. It
// returns how many pages were released. Afterwards the map is null, so allocating, freeing or
// reserving through this record no longer works.
static unsigned long free_all_bootmem_core(struct bootmem_data *bdata) {
  if (!bdata->node_bootmem_map) return 0;
  const u32 *map = bitmap_of(bdata);
  unsigned long start = bdata->node_min_pfn;
  unsigned long end = bdata->node_low_pfn;
  unsigned long count = 0;
  bdebug("nid=%td start=%lx end=%lx\n", node_index(bdata), start, end);

  while (start < end) {
    unsigned long idx = start - bdata->node_min_pfn;
    // Example with node_min_pfn 0 and start 35: idx is 35 and shift is 3. vec = ~map[1] >> 3 puts
    // frames 35 to 63 in bits 0 to 28. If at least 32 frames are left, bits 29 to 31 are filled
    // from ~map[2] for frames 64 to 66.
    unsigned shift = idx & (BITMAP_WORD_BITS - 1);
    // The free pages from `start` on: bit 0 stands for `start`.
    u32 vec = ~map[idx / BITMAP_WORD_BITS];
    if (shift) {
      vec >>= shift;
      if (end - start >= BITMAP_WORD_BITS)
        vec |= ~map[idx / BITMAP_WORD_BITS + 1] << (BITMAP_WORD_BITS - shift);
    }
    // An aligned run of 32 free pages goes as one order-5 block.
    if ((start & (BITMAP_WORD_BITS - 1)) == 0 && vec == ~0u) {
      __free_pages_bootmem(pfn_to_page(start), start, 5);
      count += BITMAP_WORD_BITS;
      start += BITMAP_WORD_BITS;
    } else {
      unsigned long cur = start;
      // Moves start up to the next 32-aligned frame, so from 35 it goes to 64. The loop then frees
      // each free frame below that one and stops early once no free bit is left in vec.
      start = (start + BITMAP_WORD_BITS) & ~(unsigned long)(BITMAP_WORD_BITS - 1);
      while (vec && cur != start) {
        if (vec & 1) {
          __free_pages_bootmem(pfn_to_page(cur), cur, 0);
          count++;
        }
        vec >>= 1;
        ++cur;
      }
    }
  }

  // The bitmap itself goes last.
  unsigned long cur = PFN_DOWN(__pa(bdata->node_bootmem_map));
  unsigned long pages = bootmem_bootmap_pages(bdata->node_low_pfn - bdata->node_min_pfn);
  count += pages;
  while (pages--) {
    __free_pages_bootmem(pfn_to_page(cur), cur, 0);
    cur++;
  }
  // With the map set to null, a second call returns 0.
  bdata->node_bootmem_map = nullptr;
  bdebug("nid=%td released=%lx\n", node_index(bdata), count);
  return count;
}

// Walks the records in frame order and adds the released pages to totalram_pages.
unsigned long free_all_bootmem() {
  unsigned long total_pages = 0;
  reset_all_zones_managed_pages();
  for (struct list_head *pos = bdata_list.next; pos != &bdata_list; pos = pos->next)
    total_pages += free_all_bootmem_core(container_of(pos, struct bootmem_data, list));
  totalram_pages += total_pages;
  return total_pages;
}

// Frees directly to the page allocator once bootmem is gone. Only whole pages inside the range are
// freed: with 4 KB pages, physaddr 0x1800 and size 0x2000 free frame 2 only.
void free_bootmem_late(unsigned long physaddr, unsigned long size) {
  unsigned long cursor = PFN_UP(physaddr);
  unsigned long end = PFN_DOWN(physaddr + size);
  for (; cursor < end; cursor++) {
    __free_pages_bootmem(pfn_to_page(cursor), cursor, 0);
    totalram_pages++;
  }
}

// ---- Marking ----

static void __free(struct bootmem_data *bdata, unsigned long sidx, unsigned long eidx) {
  bdebug("nid=%td start=%lx end=%lx\n", node_index(bdata), sidx + bdata->node_min_pfn,
         eidx + bdata->node_min_pfn);
  if (WARN_ON(bdata->node_bootmem_map == nullptr)) return;
  // Lowering the hint lets the next allocation search start at the space just freed.
  if (bdata->hint_idx > sidx) bdata->hint_idx = sidx;
  // Freeing a page that is already free is a double free: stop.
  for (unsigned long idx = sidx; idx < eidx; idx++)
    if (!test_and_clear_bit(idx, bitmap_of(bdata))) BUG();
}

// Without BOOTMEM_EXCLUSIVE, a bit that is already set is only logged. With it, the first such bit
// ends the call with -EBUSY.
static int __reserve(struct bootmem_data *bdata, unsigned long sidx, unsigned long eidx, int flags) {
  int exclusive = flags & BOOTMEM_EXCLUSIVE;
  bdebug("nid=%td start=%lx end=%lx flags=%x\n", node_index(bdata), sidx + bdata->node_min_pfn,
         eidx + bdata->node_min_pfn, flags);
  if (WARN_ON(bdata->node_bootmem_map == nullptr)) return 0;
  for (unsigned long idx = sidx; idx < eidx; idx++) {
    if (!test_and_set_bit(idx, bitmap_of(bdata))) continue;
    if (exclusive) {
      // Undo what this call set: the bits from sidx up to the one found reserved.
      __free(bdata, sidx, idx);
      return -EBUSY;
    }
    bdebug("silent double reserve of PFN %lx\n", idx + bdata->node_min_pfn);
  }
  return 0;
}

static int mark_bootmem_node(struct bootmem_data *bdata, unsigned long start, unsigned long end,
                             int reserve, int flags) {
  bdebug("nid=%td start=%lx end=%lx reserve=%d flags=%x\n", node_index(bdata), start, end,
         reserve, flags);
  // The range must lie inside this record; it is then turned into bitmap indices.
  BUG_ON(start < bdata->node_min_pfn);
  BUG_ON(end > bdata->node_low_pfn);
  unsigned long sidx = start - bdata->node_min_pfn;
  unsigned long eidx = end - bdata->node_min_pfn;
  if (reserve) return __reserve(bdata, sidx, eidx, flags);
  __free(bdata, sidx, eidx);
  return 0;
}

// Marks [start, end) across the records in order. A hole between records, or a range no record
// holds, stops the system; a failed reservation gives back what it took in earlier records.
static int mark_bootmem(unsigned long start, unsigned long end, int reserve, int flags) {
  unsigned long pos = start;
  for (struct list_head *it = bdata_list.next; it != &bdata_list; it = it->next) {
    struct bootmem_data *bdata = container_of(it, struct bootmem_data, list);
    // Only records before the first one containing start may be skipped. After that, each
    // following record must begin exactly at pos, so a gap between records hits the BUG_ON.
    if (pos < bdata->node_min_pfn || pos >= bdata->node_low_pfn) {
      BUG_ON(pos != start);
      continue;
    }
    unsigned long max = bdata->node_low_pfn < end ? bdata->node_low_pfn : end;
    int err = mark_bootmem_node(bdata, pos, max, reserve, flags);
    if (reserve && err) {
      // Gives back only the earlier records' part, [start, pos). Within this record, __reserve has
      // already undone its own bits.
      mark_bootmem(start, pos, 0, 0);
      return err;
    }
    if (max == end) return 0;
    pos = bdata->node_low_pfn;
  }
  // Reached only when no record contains start.
  BUG();
}

// Frees take the whole pages inside the range; reservations every page it touches.
void free_bootmem_node(int nid, unsigned long physaddr, unsigned long size) {
  // Example with 4 KB pages: physaddr 0x1800 and size 0x2000 give the range [2, 3), so only frame
  // 2 is freed.
  unsigned long start = PFN_UP(physaddr);
  unsigned long end = PFN_DOWN(physaddr + size);
  // Uses only this node's record; a range that runs outside it hits the BUG_ON in
  // mark_bootmem_node.
  mark_bootmem_node(NODE_DATA(nid)->bdata, start, end, 0, 0);
}

void free_bootmem(unsigned long physaddr, unsigned long size) {
  unsigned long start = PFN_UP(physaddr);
  unsigned long end = PFN_DOWN(physaddr + size);
  mark_bootmem(start, end, 0, 0);
}

int reserve_bootmem_node(int nid, unsigned long physaddr, unsigned long size, int flags) {
  unsigned long start = PFN_DOWN(physaddr);
  unsigned long end = PFN_UP(physaddr + size);
  return mark_bootmem_node(NODE_DATA(nid)->bdata, start, end, 1, flags);
}

int reserve_bootmem(unsigned long addr, unsigned long size, int flags) {
  // Example with 4 KB pages: addr 0x1800 and size 0x2000 give the range [1, 4), so frames 1 to 3
  // are reserved.
  unsigned long start = PFN_DOWN(addr);
  unsigned long end = PFN_UP(addr + size);
  return mark_bootmem(start, end, 1, flags);
}

// ---- Allocation ----

// Alignment is of absolute frame numbers and addresses, not of offsets into the record.
static unsigned long align_idx(const struct bootmem_data *bdata, unsigned long idx, unsigned long step) {
  unsigned long base = bdata->node_min_pfn;
  // Example: with node_min_pfn 3, idx 0 and step 4, the result is (3 + 0 + 3) & ~3, minus 3, which
  // is 1. Index 1 is the aligned frame 4.
  return ((base + idx + step - 1) & ~(step - 1)) - base;
}

static unsigned long align_off(const struct bootmem_data *bdata, unsigned long off, unsigned long align) {
  unsigned long base = PFN_PHYS(bdata->node_min_pfn);
  // An align of 0 leaves the offset unchanged. Otherwise the physical address, not the offset, is
  // rounded up to align.
  if (!align) return off;
  return ((base + off + align - 1) & ~(align - 1)) - base;
}

// Finds a free, aligned run of frames that starts at the goal or the hint and ends below the
// limit. It reserves the run, possibly packing it against the end of the previous block, and
// returns the zeroed memory. It returns nullptr when the record has no room.
static void *alloc_bootmem_bdata(struct bootmem_data *bdata, unsigned long size,
                                 unsigned long align, unsigned long goal, unsigned long limit) {
  bdebug("nid=%td size=%lx [%lu pages] align=%lx goal=%lx limit=%lx\n", node_index(bdata), size,
         PFN_ALIGN(size) >> PAGE_SHIFT, align, goal, limit);
  BUG_ON(!size);
  // align must be zero or a power of two, and a goal must leave room for size below a nonzero
  // limit.
  BUG_ON(align & (align - 1));
  BUG_ON(limit && goal + size > limit);

  if (!bdata->node_bootmem_map) return nullptr;
  unsigned long min = bdata->node_min_pfn;
  unsigned long max = bdata->node_low_pfn;
  goal >>= PAGE_SHIFT;
  limit >>= PAGE_SHIFT;
  // A nonzero limit lowers the top of the search, and limit is now a frame number.
  if (limit && max > limit) max = limit;
  if (max <= min) return nullptr;

  unsigned long step = align >> PAGE_SHIFT;
  if (step < 1) step = 1;
  unsigned long start;
  // The goal is used only when it lies strictly inside (min, max). Either way the start is rounded
  // up to a multiple of step in absolute frames.
  if (goal && min < goal && goal < max)
    start = (goal + step - 1) & ~(step - 1);
  else
    start = (min + step - 1) & ~(step - 1);

  unsigned long sidx = start - bdata->node_min_pfn;
  unsigned long midx = max - bdata->node_min_pfn;
  // Start at the hint, but come back to the start once if nothing is found above it; the +1
  // keeps a start index of 0 distinguishable from "no fallback".
  unsigned long fallback = 0;
  // When the hint is above the start, the search begins at the hint. The original start is kept,
  // plus one, for a single retry.
  if (bdata->hint_idx > sidx) {
    fallback = sidx + 1;
    sidx = align_idx(bdata, bdata->hint_idx, step);
  }

  for (;;) {
    sidx = find_next_zero_bit(bitmap_of(bdata), midx, sidx);
    sidx = align_idx(bdata, sidx, step);
    unsigned long eidx = sidx + PFN_UP(size);
    // When no run fits below midx, the search retries once from the original start, or returns
    // nullptr if that retry was already made.
    if (sidx >= midx || eidx > midx) {
      if (!fallback) return nullptr;
      sidx = align_idx(bdata, fallback - 1, step);
      fallback = 0;
      continue;
    }

    bool busy = false;
    for (unsigned long i = sidx; i < eidx; i++) {
      if (test_bit(i, bitmap_of(bdata))) {
        unsigned long next = align_idx(bdata, i, step);
        // Restarts at the next aligned index strictly after the busy frame. With step 4 and
        // node_min_pfn 0, a busy frame 5 gives 8, and a busy frame 8 gives 12.
        sidx = next == i ? next + step : next;
        busy = true;
        break;
      }
    }
    if (busy) continue;

    // Pack small blocks: when the previous allocation ended inside the page just before this
    // one, continue from there; that page is already reserved.
    unsigned long start_off;
    // Example with 4 KB pages: last_end_off 0x2100 ends inside page 2. If sidx is 3, the block
    // starts at 0x2100 rounded up to align. merge then becomes 1 because page 2 is already
    // reserved.
    if ((bdata->last_end_off & (PAGE_SIZE - 1)) && PFN_DOWN(bdata->last_end_off) + 1 == sidx)
      start_off = align_off(bdata, bdata->last_end_off, align);
    else
      start_off = PFN_PHYS(sidx);
    int merge = PFN_DOWN(start_off) < sidx;
    unsigned long end_off = start_off + size;
    // Both values are recorded for packing and for the hint of the next allocation.
    bdata->last_end_off = end_off;
    bdata->hint_idx = PFN_UP(end_off);

    // The frames were just checked to be free, so a failed exclusive reservation means the bitmap
    // is inconsistent.
    if (__reserve(bdata, PFN_DOWN(start_off) + merge, PFN_UP(end_off), BOOTMEM_EXCLUSIVE)) BUG();
    void *region = __va(PFN_PHYS(bdata->node_min_pfn) + start_off);
    memset(region, 0, size);
    return region;
  }
}

static void *alloc_bootmem_core(unsigned long size, unsigned long align, unsigned long goal,
                                unsigned long limit) {
  // Once the slab allocator is running, the call warns once and falls back to kzalloc.
  if (WARN_ON_ONCE(slab_is_available())) return kzalloc(size, GFP_NOWAIT);
  for (struct list_head *it = bdata_list.next; it != &bdata_list; it = it->next) {
    struct bootmem_data *bdata = container_of(it, struct bootmem_data, list);
    // The list is sorted, so records that end at or below the goal are skipped, and the walk stops
    // at the first record starting at or above the limit.
    if (goal && bdata->node_low_pfn <= PFN_DOWN(goal)) continue;
    if (limit && bdata->node_min_pfn >= PFN_DOWN(limit)) break;
    void *region = alloc_bootmem_bdata(bdata, size, align, goal, limit);
    if (region) return region;
  }
  return nullptr;
}

static void *___alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal,
                                      unsigned long limit) {
  for (;;) {
    void *ptr = alloc_bootmem_core(size, align, goal, limit);
    // If nothing is found with a goal, the search is repeated once with no goal.
    if (ptr || !goal) return ptr;
    goal = 0;
  }
}

static void *___alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal,
                              unsigned long limit) {
  void *mem = ___alloc_bootmem_nopanic(size, align, goal, limit);
  if (mem) return mem;
  printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
  panic("Out of memory");
}

void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal) {
  return ___alloc_bootmem_nopanic(size, align, goal, 0);
}

void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal) {
  return ___alloc_bootmem(size, align, goal, 0);
}

void *___alloc_bootmem_node_nopanic(int nid, unsigned long size, unsigned long align,
                                    unsigned long goal, unsigned long limit) {
  if (WARN_ON_ONCE(slab_is_available())) return kzalloc(size, GFP_NOWAIT);
  for (;;) {
    // A goal above the limit would trip the record's check: drop the limit instead.
    if (limit && goal + size > limit) limit = 0;
    // Tries this node's record first, then any record, and repeats with no goal if both fail.
    void *ptr = alloc_bootmem_bdata(NODE_DATA(nid)->bdata, size, align, goal, limit);
    if (ptr) return ptr;
    ptr = alloc_bootmem_core(size, align, goal, limit);
    if (ptr || !goal) return ptr;
    goal = 0;
  }
}

void *__alloc_bootmem_node_nopanic(int nid, unsigned long size, unsigned long align,
                                   unsigned long goal) {
  if (WARN_ON_ONCE(slab_is_available())) return kzalloc(size, GFP_NOWAIT);
  return ___alloc_bootmem_node_nopanic(nid, size, align, goal, 0);
}

void *___alloc_bootmem_node(int nid, unsigned long size, unsigned long align, unsigned long goal,
                            unsigned long limit) {
  void *ptr = ___alloc_bootmem_node_nopanic(nid, size, align, goal, limit);
  if (ptr) return ptr;
  printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
  panic("Out of memory");
}

void *__alloc_bootmem_node(int nid, unsigned long size, unsigned long align, unsigned long goal) {
  if (WARN_ON_ONCE(slab_is_available())) return kzalloc(size, GFP_NOWAIT);
  return ___alloc_bootmem_node(nid, size, align, goal, 0);
}

// 32-bit physical addresses have no memory above 4 GB.
void *__alloc_bootmem_node_high(int nid, unsigned long size, unsigned long align,
                                unsigned long goal) {
  // Does the same as __alloc_bootmem_node.
  return __alloc_bootmem_node(nid, size, align, goal);
}

void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal) {
  // The limit caps each record's search at frame ARCH_LOW_ADDRESS_LIMIT >> PAGE_SHIFT.
  return ___alloc_bootmem(size, align, goal, ARCH_LOW_ADDRESS_LIMIT);
}

void *__alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal) {
  return ___alloc_bootmem_nopanic(size, align, goal, ARCH_LOW_ADDRESS_LIMIT);
}

void *__alloc_bootmem_low_node(int nid, unsigned long size, unsigned long align,
                               unsigned long goal) {
  if (WARN_ON_ONCE(slab_is_available())) return kzalloc(size, GFP_NOWAIT);
  return ___alloc_bootmem_node(nid, size, align, goal, ARCH_LOW_ADDRESS_LIMIT);
}

void *alloc_bootmem(unsigned long size) {
  // Uses 64-byte alignment with BOOTMEM_LOW_LIMIT as the goal. The goal is dropped on a retry, and
  // the call panics if that also fails.
  return __alloc_bootmem(size, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);
}

void *memblock_virt_alloc(size_t size, size_t align) {
  // An align of 0 becomes 64, and a failed allocation returns nullptr instead of panicking.
  return __alloc_bootmem_nopanic(size, align ? align : SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);
}

// "bootmem_debug" logs every boot-allocator operation.
static int __init bootmem_debug_setup(char *) {
  // Returning 0 tells the early parameter parser that the option was handled.
  bootmem_debug = 1;
  return 0;
}
early_param("bootmem_debug", bootmem_debug_setup);

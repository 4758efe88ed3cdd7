// Sparse memory sections: physical memory in sections of 65536 frames, each with its own array
// of page records (the memory map) and its pageblock usage map. The architecture marks the
// sections that hold memory; `sparse_init` then gives each of them its maps from boot memory and
// encodes them into `mem_section`, after which every frame-to-record translation works.
#include <vorex/bootmem.h>
#include <vorex/bug.h>
#include <vorex/init.h>
#include <vorex/mmzone.h>
#include <vorex/pfn.h>
#include <vorex/printk.h>

#define SMP_CACHE_BYTES 64

struct mem_section mem_section[NR_MEM_SECTIONS];

// Frames beyond what 35-bit physical addresses reach have no section.
void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn) {
  static bool warned;
  const unsigned long max_sparsemem_pfn = 1ul << (MAX_PHYSMEM_BITS - PAGE_SHIFT);
  if (*start_pfn > max_sparsemem_pfn) {
    WARN(!warned, "Start of range %lu -> %lu exceeds SPARSEMEM max %lu\n", *start_pfn, *end_pfn,
         max_sparsemem_pfn);
    warned = true;
    *start_pfn = max_sparsemem_pfn;
    *end_pfn = max_sparsemem_pfn;
  } else if (*end_pfn > max_sparsemem_pfn) {
    WARN(!warned, "End of range %lu -> %lu exceeds SPARSEMEM max %lu\n", *start_pfn, *end_pfn,
         max_sparsemem_pfn);
    warned = true;
    *end_pfn = max_sparsemem_pfn;
  }
}

unsigned long __section_nr(struct mem_section *ms) { return (unsigned long)(ms - mem_section); }

static inline int sparse_early_nid(const struct mem_section *ms) {
  return (int)(ms->section_mem_map >> SECTION_NID_SHIFT);
}

// Marks the sections of [start, end) present for `nid`; a section already marked keeps its node.
void memory_present(int nid, unsigned long start, unsigned long end) {
  start &= PAGE_SECTION_MASK;
  mminit_validate_memmodel_limits(&start, &end);
  for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
    struct mem_section *ms = __nr_to_section(pfn_to_section_nr(pfn));
    if (!ms->section_mem_map)
      ms->section_mem_map = ((unsigned long)nid << SECTION_NID_SHIFT) | SECTION_MARKED_PRESENT;
  }
}

// The encoded word is the map's address less the section's first frame in records, so that
// adding any frame number of the section gives that frame's record.
static unsigned long sparse_encode_mem_map(struct page *mem_map, unsigned long pnum) {
  return (uintptr_t)mem_map - section_nr_to_pfn(pnum) * sizeof(struct page);
}

struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum) {
  coded_mem_map &= SECTION_MAP_MASK;
  return reinterpret_cast<struct page *>(coded_mem_map + section_nr_to_pfn(pnum) * sizeof(struct page));
}

static void sparse_init_one_section(struct mem_section *ms, unsigned long pnum,
                                    struct page *mem_map, unsigned long *pageblock_bitmap) {
  if (!present_section(ms)) return;
  ms->section_mem_map &= ~SECTION_MAP_MASK;
  ms->section_mem_map |= sparse_encode_mem_map(mem_map, pnum) | SECTION_HAS_MEM_MAP;
  ms->pageblock_flags = pageblock_bitmap;
}

// 64 pageblocks of 4 bits.
unsigned long usemap_size() {
  return (PAGES_PER_SECTION / pageblock_nr_pages) * NR_PAGEBLOCK_BITS / 8;
}

static unsigned long section_map_bytes() {
  return PFN_ALIGN(sizeof(struct page) * PAGES_PER_SECTION);
}

// One section's memory map, page-aligned and above 16 MB when possible; NULL when boot memory
// cannot hold it. The caller drops the section then, so this never panics.
struct page *sparse_mem_map_populate(unsigned long, int nid) {
  return static_cast<struct page *>(___alloc_bootmem_node_nopanic(nid, section_map_bytes(),
                                                                  PAGE_SIZE, BOOTMEM_LOW_LIMIT, 0));
}

static void sparse_map_failed(unsigned long pnum, const char *who) {
  printk(KERN_ERR "%s: sparsemem memory map backing failed some memory will not be available\n", who);
  __nr_to_section(pnum)->section_mem_map = 0;
}

void sparse_mem_maps_populate_node(struct page **map_map, unsigned long pnum_begin,
                                   unsigned long pnum_end, unsigned long map_count, int nodeid) {
  unsigned long size = section_map_bytes();
  char *map = static_cast<char *>(___alloc_bootmem_node_nopanic(nodeid, size * map_count, PAGE_SIZE,
                                                                BOOTMEM_LOW_LIMIT, 0));
  if (map) {
    for (unsigned long pnum = pnum_begin; pnum < pnum_end; pnum++) {
      if (!present_section_nr(pnum)) continue;
      map_map[pnum] = reinterpret_cast<struct page *>(map);
      map += size;
    }
    return;
  }
  // No room for them together: each section alone.
  for (unsigned long pnum = pnum_begin; pnum < pnum_end; pnum++) {
    if (!present_section_nr(pnum)) continue;
    map_map[pnum] = sparse_mem_map_populate(pnum, nodeid);
    if (!map_map[pnum]) sparse_map_failed(pnum, __func__);
  }
}

void sparse_early_usemaps_alloc_node(void *data, unsigned long pnum_begin, unsigned long pnum_end,
                                     unsigned long usemap_count, int nodeid) {
  auto **usemap_map = static_cast<unsigned long **>(data);
  unsigned long size = usemap_size();
  char *usemap = static_cast<char *>(
      __alloc_bootmem_node_nopanic(nodeid, size * usemap_count, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT));
  if (!usemap) {
    printk(KERN_WARNING "%s: allocation failed\n", __func__);
    return;
  }
  for (unsigned long pnum = pnum_begin; pnum < pnum_end; pnum++) {
    if (!present_section_nr(pnum)) continue;
    usemap_map[pnum] = reinterpret_cast<unsigned long *>(usemap);
    usemap += size;
  }
}

static struct page *sparse_early_mem_map_alloc(unsigned long pnum) {
  struct mem_section *ms = __nr_to_section(pnum);
  struct page *map = sparse_mem_map_populate(pnum, sparse_early_nid(ms));
  if (!map) sparse_map_failed(pnum, "sparse_early_mem_map_alloc");
  return map;
}

// Calls `alloc_func` for each run of present sections of one node (absent sections between
// them do not end a run).
static void alloc_usemap_and_memmap(void (*alloc_func)(void *, unsigned long, unsigned long,
                                                       unsigned long, int),
                                    void *data) {
  unsigned long pnum, pnum_begin = 0, map_count = 0;
  int nodeid_begin = 0;
  for (pnum = 0; pnum < NR_MEM_SECTIONS; pnum++) {
    if (!present_section_nr(pnum)) continue;
    int nodeid = sparse_early_nid(__nr_to_section(pnum));
    if (map_count && nodeid == nodeid_begin) {
      map_count++;
      continue;
    }
    if (map_count) alloc_func(data, pnum_begin, pnum, map_count, nodeid_begin);
    nodeid_begin = nodeid;
    pnum_begin = pnum;
    map_count = 1;
  }
  if (map_count) alloc_func(data, pnum_begin, NR_MEM_SECTIONS, map_count, nodeid_begin);
}

void sparse_init() {
  const unsigned long size = sizeof(unsigned long *) * NR_MEM_SECTIONS;
  auto **usemap_map = static_cast<unsigned long **>(
      __alloc_bootmem_nopanic(size, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT));
  if (!usemap_map) panic("can not allocate usemap_map\n");

  alloc_usemap_and_memmap(sparse_early_usemaps_alloc_node, usemap_map);

  for (unsigned long pnum = 0; pnum < NR_MEM_SECTIONS; pnum++) {
    if (!present_section_nr(pnum)) continue;
    unsigned long *usemap = usemap_map[pnum];
    if (!usemap) continue;
    struct page *map = sparse_early_mem_map_alloc(pnum);
    if (!map) continue;
    sparse_init_one_section(__nr_to_section(pnum), pnum, map, usemap);
  }
  vmemmap_populate_print_last();
  free_bootmem(__pa(usemap_map), size);
}

unsigned long node_memmap_size_bytes(int nid, unsigned long start_pfn, unsigned long end_pfn) {
  unsigned long nr_pages = 0;
  mminit_validate_memmodel_limits(&start_pfn, &end_pfn);
  for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
    if (nid != early_pfn_to_nid(pfn)) continue;
    if (pfn_present(pfn)) nr_pages += PAGES_PER_SECTION;
  }
  return nr_pages * sizeof(struct page);
}

// Nothing to report in this memory model.
void vmemmap_populate_print_last() {}

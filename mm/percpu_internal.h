// The per-CPU allocator's chunks and area maps, shared by its files and its tests.
#pragma once

#include <vorex/list.h>
#include <vorex/percpu.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

struct work_struct;

// A chunk: one unit per CPU, all with the same layout, so that one offset names an object in
// every CPU's copy.
struct pcpu_chunk {
  struct list_head list;  // in the slot of the free size
  int free_size;          // free bytes per unit
  int contig_hint;        // largest free area: exact after a full scan, an upper bound otherwise
  void *base_addr;        // a CPU's unit lies at base_addr + pcpu_unit_offsets[cpu]
  int map_used;           // index of the end entry: the number of areas
  int map_alloc;          // entries of map
  // Area i starts at map[i] & ~1 (bit 0: in use) and ends where area i + 1 starts; map[map_used]
  // is the unit size with bit 0 set.
  int *map;
  struct list_head map_extend_list;  // in pcpu_map_extend_chunks while an extension is pending
  void *data;                        // the chunk's vm areas, one per group (none for the first)
  int first_free;                    // no free area starts below this map index
  bool immutable;                    // the first chunk's records: never populated or depopulated
  int nr_populated;                  // populated pages per unit
  u32 populated[];                   // one bit per page of a unit
};

#define PCPU_SLOT_BASE_SHIFT 5
#define PCPU_DFL_MAP_ALLOC 16
#define PCPU_ATOMIC_MAP_MARGIN_LOW 32
#define PCPU_ATOMIC_MAP_MARGIN_HIGH 64
#define PCPU_EMPTY_POP_PAGES_LOW 2
#define PCPU_EMPTY_POP_PAGES_HIGH 4
#define PCPU_FIRST_MAP_ENTRIES 128

// Set once by the first chunk's set-up.
extern int pcpu_unit_pages;
extern int pcpu_unit_size;
extern int pcpu_nr_units;
extern int pcpu_atom_size;
extern int pcpu_nr_slots;
extern size_t pcpu_chunk_struct_size;
extern int pcpu_nr_groups;
extern unsigned long *pcpu_group_offsets;
extern size_t *pcpu_group_sizes;
extern const int *pcpu_unit_map;
extern const unsigned long *pcpu_unit_offsets;
extern unsigned int pcpu_low_unit_cpu, pcpu_high_unit_cpu;
extern void *pcpu_base_addr;
extern struct pcpu_chunk *pcpu_first_chunk;
extern struct pcpu_chunk *pcpu_reserved_chunk;
extern int pcpu_reserved_chunk_limit;

// The first chunk's two area maps until the slab allocator can hold them.
extern int pcpu_boot_maps[2][PCPU_FIRST_MAP_ENTRIES];

// Guards the maps, slots, populated bitmaps, counters and the extension list.
extern spinlock_t pcpu_lock;

// Changing state. The slots' lists are under pcpu_lock. The count of populated free pages is
// written under it and read without it as a hint (whether to start the balance work, how much
// it populates; the tests' and the case accounting's figures at rest). The failure flag is set
// by a failed atomic allocation and cleared by the balance work, both without the lock: a hint
// to populate more, whose loss costs at most one more failure.
extern struct list_head *pcpu_slot VX_PT_GUARDED_BY(pcpu_lock);
extern int pcpu_nr_empty_pop_pages;
extern bool pcpu_atomic_alloc_failed;

// Slots by free size (1-15 bytes: 1, 16-31: 2, ...); the last slot holds empty chunks.
int __pcpu_size_to_slot(int size);
int pcpu_size_to_slot(int size);
int pcpu_chunk_slot(const struct pcpu_chunk *chunk);
// Files the chunk in the slot of its free size (oslot: where it was, -1 for nowhere).
void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot) VX_REQUIRES(pcpu_lock);

// Runs of unpopulated and populated pages at or after *rs and below end.
void pcpu_next_unpop(const struct pcpu_chunk *chunk, int *rs, int *re, int end);
void pcpu_next_pop(const struct pcpu_chunk *chunk, int *rs, int *re, int end);

// Area-map operations, under pcpu_lock. pcpu_alloc_area returns the offset of a new area (and
// the pages it newly occupies) or -1; pcpu_free_area returns the pages that became wholly free.
int pcpu_count_occupied_pages(const struct pcpu_chunk *chunk, int i);
int pcpu_alloc_area(struct pcpu_chunk *chunk, int size, int align, bool pop_only, int *occ_pages)
    VX_REQUIRES(pcpu_lock);
void pcpu_free_area(struct pcpu_chunk *chunk, int freeme, int *occ_pages) VX_REQUIRES(pcpu_lock);

// First-chunk layout for the possible CPUs (bit n: CPU n): static_size bytes of template,
// reserved_size for modules, at least dyn_size dynamic, groups aligned to atom_size. NULL
// when the record cannot be had.
struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(struct pcpu_alloc_info *ai);
struct pcpu_alloc_info *pcpu_build_alloc_info(size_t static_size, size_t reserved_size, size_t dyn_size,
                                              size_t atom_size, unsigned int possible);
void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai, unsigned int possible);
// The boot line naming the embedded first chunk.
void pcpu_print_embedded(const struct pcpu_alloc_info *ai, const void *base);

// The kernel side (percpu.cpp), for its tests.
struct pcpu_chunk *pcpu_chunk_addr_search(void *addr);
void pcpu_balance_workfn(struct work_struct *work);
// The balance work as queued. While it gives a surplus empty chunk's pages back they are
// counted both as populated free pages and as free pages, or (still on a per-CPU page list)
// as neither: whoever measures free memory flushes it first.
extern struct work_struct pcpu_balance_work;
extern bool pcpu_async_enabled;

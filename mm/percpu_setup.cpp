// Boot of the per-CPU allocator: the first chunk embedded in boot memory (every possible CPU's
// copy of the static per-CPU template, the modules' reserve and the first dynamic area), the
// CPU offsets, and the move of the first chunk's area maps to the slab once it is up.
#include <asm/addrspace.h>
#include <asm/page.h>
#include <vorex/bitops.h>
#include <vorex/bitmap.h>
#include <vorex/bootmem.h>
#include <vorex/bug.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/vmalloc.h>

#include "percpu_internal.h"

// The linker bounds the static per-CPU template between these two symbols; their distance becomes
// static_size, and each CPU's offset is measured from __per_cpu_start.
extern "C" char __per_cpu_start[], __per_cpu_end[];

// Adding a CPU's entry to the address of a template variable gives that CPU's copy;
// setup_per_cpu_areas sets it only for possible CPUs.
unsigned long __per_cpu_offset[NR_CPUS];

// Row 0 holds the static record's map and row 1 the dynamic record's, until percpu_init_late
// copies both into the slab.
int pcpu_boot_maps[2][PCPU_FIRST_MAP_ENTRIES];

// The first chunk is allocated near this address, above the low memory drivers may need.
static constexpr unsigned long PCPU_BOOT_GOAL = 16ul << 20;
// Cast to int this is -1: the unit_map value of a CPU with no unit.
static constexpr unsigned long PCPU_UNIT_UNUSED = ~0ul;

static bool pcpu_possible(unsigned int cpu) { return possible_cpu_bits() & (1u << cpu); }
static bool offset_in_page(unsigned long x) { return x & (PAGE_SIZE - 1); }

// Prints the failed condition, the possible-CPU mask and the whole layout before BUG().
static void pcpu_setup_failed(const char *what, const struct pcpu_alloc_info *ai) {
  u32 possible = possible_cpu_bits();
  pr_emerg("percpu: failed to initialize, %s\n", what);
  pr_emerg("percpu: cpu_possible_mask=%*pb\n", (int)nr_cpu_ids, &possible);
  pcpu_dump_alloc_info(KERN_EMERG, ai, possible);
  BUG();
}
// Expects a variable named ai in scope, since the report dumps that layout.
#define PCPU_SETUP_BUG_ON(cond) \
  do {                          \
    if (unlikely(cond)) pcpu_setup_failed(#cond, ai); \
  } while (0)

// Builds the allocator's view of the first chunk laid out by ai at base: the static template
// with the modules' reserve (the reserved chunk) and the dynamic area (the first chunk), both
// fully populated and never released.
static int pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr) {
  // A copy, because it is zeroed when there is no reserve, so that no separate dynamic record is
  // built.
  size_t dyn_size = ai->dyn_size;
  const size_t size_sum = ai->static_size + ai->reserved_size + dyn_size;

  PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
  PCPU_SETUP_BUG_ON(!ai->static_size);
  PCPU_SETUP_BUG_ON(offset_in_page((unsigned long)__per_cpu_start));
  PCPU_SETUP_BUG_ON(!base_addr);
  PCPU_SETUP_BUG_ON(offset_in_page((unsigned long)base_addr));
  PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
  PCPU_SETUP_BUG_ON(offset_in_page(ai->unit_size));
  PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
  PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);

  unsigned long *group_offsets = (unsigned long *)__alloc_bootmem((size_t)ai->nr_groups * sizeof(group_offsets[0]),
                                                                  sizeof(long), 0);
  size_t *group_sizes = (size_t *)__alloc_bootmem((size_t)ai->nr_groups * sizeof(group_sizes[0]), sizeof(long), 0);
  int *unit_map = (int *)__alloc_bootmem(NR_CPUS * sizeof(unit_map[0]), sizeof(long), 0);
  unsigned long *unit_off = (unsigned long *)__alloc_bootmem(NR_CPUS * sizeof(unit_off[0]), sizeof(long), 0);

  // Starting every CPU as unused lets the checks at 352 catch a CPU listed twice and those at 361
  // a possible CPU given no unit.
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) unit_map[cpu] = (int)PCPU_UNIT_UNUSED;

  // NR_CPUS means none found yet; the loop keeps the CPUs whose units lie at the lowest and
  // highest offsets.
  pcpu_low_unit_cpu = NR_CPUS;
  pcpu_high_unit_cpu = NR_CPUS;
  int unit = 0;
  for (int group = 0; group < ai->nr_groups; group++) {
    const struct pcpu_group_info *gi = &ai->groups[group];
    group_offsets[group] = gi->base_offset;
    // Counts padding units too, so the group size covers the whole allocation.
    group_sizes[group] = (size_t)gi->nr_units * ai->unit_size;
    for (int i = 0; i < gi->nr_units; i++) {
      unsigned int cpu = gi->cpu_map[i];
      // A padding unit keeps its index but belongs to no CPU.
      if (cpu == NR_CPUS) continue;
      PCPU_SETUP_BUG_ON(cpu >= nr_cpu_ids);
      PCPU_SETUP_BUG_ON(!pcpu_possible(cpu));
      PCPU_SETUP_BUG_ON(unit_map[cpu] != (int)PCPU_UNIT_UNUSED);
      // Unit indices run on across groups: with 4 units in group 0, group 1's first unit is 4.
      unit_map[cpu] = unit + i;
      // With base_offset 0 and unit_size 0x8000, the unit at i = 2 starts at 0x10000.
      unit_off[cpu] = gi->base_offset + (unsigned long)i * ai->unit_size;
      if (pcpu_low_unit_cpu == NR_CPUS || unit_off[cpu] < unit_off[pcpu_low_unit_cpu]) pcpu_low_unit_cpu = cpu;
      if (pcpu_high_unit_cpu == NR_CPUS || unit_off[cpu] > unit_off[pcpu_high_unit_cpu]) pcpu_high_unit_cpu = cpu;
    }
    unit += gi->nr_units;
  }
  pcpu_nr_units = unit;
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
    if (pcpu_possible(cpu)) PCPU_SETUP_BUG_ON(unit_map[cpu] == (int)PCPU_UNIT_UNUSED);

  pcpu_dump_alloc_info(KERN_DEBUG, ai, possible_cpu_bits());

  pcpu_nr_groups = ai->nr_groups;
  pcpu_group_offsets = group_offsets;
  pcpu_group_sizes = group_sizes;
  pcpu_unit_map = unit_map;
  pcpu_unit_offsets = unit_off;

  // unit_size is whole pages (checked at 328), so the shift and the shift back at 373 lose
  // nothing.
  pcpu_unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);
  pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
  pcpu_atom_size = (int)ai->atom_size;
  // Adds the populated bitmap, one bit per page rounded up to u32 words: 12 pages take one word.
  pcpu_chunk_struct_size = sizeof(struct pcpu_chunk) + BITS_TO_U32(pcpu_unit_pages) * sizeof(u32);

  // Room for every slot a free size up to the unit size maps to, plus the last slot, which holds
  // empty chunks.
  pcpu_nr_slots = __pcpu_size_to_slot(pcpu_unit_size) + 2;
  pcpu_slot = (struct list_head *)__alloc_bootmem((size_t)pcpu_nr_slots * sizeof(pcpu_slot[0]), sizeof(long), 0);
  for (int i = 0; i < pcpu_nr_slots; i++) INIT_LIST_HEAD(&pcpu_slot[i]);

  // The static record: the template in use, then the modules' reserve.
  struct pcpu_chunk *schunk = (struct pcpu_chunk *)__alloc_bootmem(pcpu_chunk_struct_size, sizeof(long), 0);
  memset(schunk, 0, pcpu_chunk_struct_size);
  INIT_LIST_HEAD(&schunk->list);
  INIT_LIST_HEAD(&schunk->map_extend_list);
  schunk->base_addr = base_addr;
  schunk->map = pcpu_boot_maps[0];
  schunk->map_alloc = PCPU_FIRST_MAP_ENTRIES;
  schunk->immutable = true;
  // Embedded memory is all present, so every page counts as populated from the start.
  bitmap_fill(schunk->populated, (unsigned int)pcpu_unit_pages);
  schunk->nr_populated = pcpu_unit_pages;

  // With a reserve, this record hands out only the reserve, and offsets below
  // pcpu_reserved_chunk_limit belong to it.
  if (ai->reserved_size) {
    schunk->free_size = (int)ai->reserved_size;
    pcpu_reserved_chunk = schunk;
    pcpu_reserved_chunk_limit = (int)(ai->static_size + ai->reserved_size);
  } else {
    // Without a reserve the free area after the template is the dynamic area itself.
    schunk->free_size = (int)dyn_size;
    dyn_size = 0;  // the static record serves the dynamic area too
  }
  schunk->contig_hint = schunk->free_size;
  // Area 0 is the template in use. With static 0x5000 and free 0x2000 the map becomes {1, 0x5000,
  // 0x7001}, map_used 2; with no free bytes, map[1] itself becomes the end marker at 406.
  schunk->map[0] = 1;
  schunk->map[1] = (int)ai->static_size;
  schunk->map_used = 1;
  if (schunk->free_size) schunk->map[++schunk->map_used] = (int)ai->static_size + schunk->free_size;
  schunk->map[schunk->map_used] |= 1;

  // The dynamic record: everything below the reserve's end in use.
  struct pcpu_chunk *dchunk = nullptr;
  if (dyn_size) {
    dchunk = (struct pcpu_chunk *)__alloc_bootmem(pcpu_chunk_struct_size, sizeof(long), 0);
    memset(dchunk, 0, pcpu_chunk_struct_size);
    INIT_LIST_HEAD(&dchunk->list);
    INIT_LIST_HEAD(&dchunk->map_extend_list);
    dchunk->base_addr = base_addr;
    dchunk->map = pcpu_boot_maps[1];
    dchunk->map_alloc = PCPU_FIRST_MAP_ENTRIES;
    dchunk->immutable = true;
    bitmap_fill(dchunk->populated, (unsigned int)pcpu_unit_pages);
    dchunk->nr_populated = pcpu_unit_pages;
    dchunk->contig_hint = dchunk->free_size = (int)dyn_size;
    dchunk->map[0] = 1;
    // Everything below the reserve's end is one area in use, so this record never hands out
    // template or reserve offsets.
    dchunk->map[1] = pcpu_reserved_chunk_limit;
    dchunk->map[2] = (pcpu_reserved_chunk_limit + (int)dyn_size) | 1;
    dchunk->map_used = 2;
  }

  // The dynamic record exists only when there is a reserve; otherwise the static record is the
  // first chunk.
  pcpu_first_chunk = dchunk ? dchunk : schunk;
  // Adds the pages counted for area 1, the free dynamic area, to the count of populated free
  // pages.
  pcpu_nr_empty_pop_pages += pcpu_count_occupied_pages(pcpu_first_chunk, 1);
  {
    spin_guard_irqsave g(&pcpu_lock);  // nothing else runs yet; taken for the slots' rule
    pcpu_chunk_relocate(pcpu_first_chunk, -1);
  }
  pcpu_base_addr = base_addr;
  return 0;
}

// Lays out the first chunk, allocates each group of units from boot memory, copies the static
// template into every used unit and gives back what the units do not use.
static int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size) {
  // The template's size, as bounded by the linker symbols.
  const size_t static_size = (size_t)(__per_cpu_end - __per_cpu_start);
  struct pcpu_alloc_info *ai = pcpu_build_alloc_info(static_size, reserved_size, dyn_size, atom_size, possible_cpu_bits());
  if (!ai) return -EINVAL;

  const size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
  // Page-rounded for boot memory: one group of 8-byte pointers still takes 4096 bytes.
  const size_t areas_size = ((size_t)ai->nr_groups * sizeof(void *) + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1);
  // Starts at the highest address so that the lowest group start wins at 465.
  char *base = (char *)~0ul;
  int rc = 0;

  char **areas = (char **)__alloc_bootmem_nopanic(areas_size, sizeof(void *), 0);
  if (!areas) {
    rc = -ENOMEM;
    goto out_free;
  }
  memset(areas, 0, areas_size);

  for (int group = 0; group < ai->nr_groups; group++) {
    const struct pcpu_group_info *gi = &ai->groups[group];
    // Each group's units in one allocation aligned to atom_size, sought near PCPU_BOOT_GOAL.
    char *ptr = (char *)__alloc_bootmem_nopanic((unsigned long)gi->nr_units * ai->unit_size, atom_size, PCPU_BOOT_GOAL);
    if (!ptr) {
      rc = -ENOMEM;
      goto out_free_areas;
    }
    areas[group] = ptr;
    if (ptr < base) base = ptr;
  }

  {
    size_t max_distance = 0;
    for (int group = 0; group < ai->nr_groups; group++) {
      // The span from base to the end of this group; above three quarters of the vmalloc space
      // only a warning is printed.
      size_t end = (size_t)(areas[group] - base) + (size_t)ai->groups[group].nr_units * ai->unit_size;
      if (end > max_distance) max_distance = end;
    }
    const unsigned long vmalloc_total = VMALLOC_END - VMALLOC_START;
    if (max_distance > vmalloc_total / 4 * 3)
      pr_warn("percpu: max_distance=0x%zx too large for vmalloc space 0x%lx\n", max_distance, vmalloc_total);
  }

  for (int group = 0; group < ai->nr_groups; group++) {
    const struct pcpu_group_info *gi = &ai->groups[group];
    char *ptr = areas[group];
    for (int i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
      // A padding unit goes back to boot memory whole.
      if (gi->cpu_map[i] == NR_CPUS) {
        free_bootmem(__pa(ptr), ai->unit_size);
        continue;
      }
      memcpy(ptr, __per_cpu_start, ai->static_size);
      // Only the tail past the three areas is returned: a 0x8000 unit with size_sum 0x6000 gives
      // back 0x2000.
      if (ai->unit_size > size_sum) free_bootmem(__pa(ptr + size_sum), ai->unit_size - size_sum);
    }
  }

  // Offsets become relative to base, which the unit offsets built at 354 depend on.
  for (int group = 0; group < ai->nr_groups; group++) ai->groups[group].base_offset = (unsigned long)(areas[group] - base);

  pcpu_print_embedded(ai, base);
  rc = pcpu_setup_first_chunk(ai, base);
  // On success the groups stay allocated; only the layout record and the areas array are freed.
  goto out_free;

out_free_areas:
  // The areas array was zeroed, so groups never allocated are skipped.
  for (int group = 0; group < ai->nr_groups; group++)
    if (areas[group]) free_bootmem(__pa(areas[group]), (unsigned long)ai->groups[group].nr_units * ai->unit_size);
out_free:
  // Freed on every path: the setup copied what it needs into its own boot arrays.
  pcpu_free_alloc_info(ai);
  if (areas) free_bootmem(__pa(areas), areas_size);
  return rc;
}

void setup_per_cpu_areas() {
  // Atom size is one page; any failure here is fatal.
  if (pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE) < 0)
    panic("Failed to initialize percpu areas.");
  // A template variable at __per_cpu_start + x ends up at pcpu_base_addr + unit offset + x.
  const unsigned long delta = (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start;
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
    if (pcpu_possible(cpu)) __per_cpu_offset[cpu] = delta + pcpu_unit_offsets[cpu];
}

// The first chunk's maps move from their boot arrays to the slab, so that they can grow.
void percpu_init_late() {
  // The reserved chunk is null when there is no reserve.
  struct pcpu_chunk *const targets[] = {pcpu_first_chunk, pcpu_reserved_chunk};
  for (struct pcpu_chunk *chunk : targets) {
    if (!chunk) continue;
    // Same size as the boot arrays, so map_alloc stays valid.
    const size_t size = PCPU_FIRST_MAP_ENTRIES * sizeof(chunk->map[0]);
    int *map = (int *)kzalloc(size, GFP_KERNEL);
    if (!map) panic("percpu: cannot move the first chunk's area map");
    unsigned long flags;
    // Copying and switching under the lock means no map change made in between is lost.
    spin_lock_irqsave(&pcpu_lock, flags);
    memcpy(map, chunk->map, size);
    chunk->map = map;
    spin_unlock_irqrestore(&pcpu_lock, flags);
  }
}

// Only the embedded first chunk exists: every allocator choice is reported and ignored.
static int __init percpu_alloc_setup(char *str) {
  // No value is an error; any value given is warned about and accepted.
  if (!str) return -EINVAL;
  pr_warn("percpu: unknown allocator %s specified\n", str);
  return 0;
}
early_param("percpu_alloc", percpu_alloc_setup);

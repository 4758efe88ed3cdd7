// Layout of the first per-CPU chunk: how much of each CPU's unit goes to the static template,
// the modules' reserve and the dynamic area, and how units are grouped into allocations.
#include <vorex/bug.h>
#include <vorex/kernel.h>
#include <vorex/log2.h>
#include <vorex/printk.h>
#include <vorex/string.h>

#if defined(VOREX_NATIVE)
#include <vorex/slab.h>
#else
#include <vorex/bootmem.h>
#include <vorex/pfn.h>
#endif

#include "percpu_internal.h"

#define PCPU_PAGE_SIZE 4096ul

static size_t page_align(size_t x) { return (x + PCPU_PAGE_SIZE - 1) & ~(PCPU_PAGE_SIZE - 1); }

// The record, its group records and the CPU maps of all units in one block (from boot memory:
// it is built before the page allocator exists).
struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units) {
  size_t base_size = ALIGN(sizeof(struct pcpu_alloc_info) + (size_t)nr_groups * sizeof(struct pcpu_group_info),
                           alignof(unsigned int));
  size_t ai_size = base_size + (size_t)nr_units * sizeof(unsigned int);
#if defined(VOREX_NATIVE)
  void *block = kzalloc(page_align(ai_size), GFP_KERNEL);
#else
  void *block = __alloc_bootmem_nopanic(page_align(ai_size), PCPU_PAGE_SIZE, 0);
#endif
  if (!block) return nullptr;
  memset(block, 0, page_align(ai_size));
  struct pcpu_alloc_info *ai = static_cast<struct pcpu_alloc_info *>(block);
  ai->groups[0].cpu_map = reinterpret_cast<unsigned int *>(static_cast<char *>(block) + base_size);
  for (int unit = 0; unit < nr_units; unit++) ai->groups[0].cpu_map[unit] = NR_CPUS;
  ai->nr_groups = nr_groups;
  ai->__ai_size = page_align(ai_size);
  return ai;
}

void pcpu_free_alloc_info(struct pcpu_alloc_info *ai) {
#if defined(VOREX_NATIVE)
  kfree(ai);
#else
  free_bootmem(__pa(ai), ai->__ai_size);
#endif
}

struct pcpu_alloc_info *pcpu_build_alloc_info(size_t static_size, size_t reserved_size, size_t dyn_size,
                                              size_t atom_size, unsigned int possible) {
  possible &= (1u << NR_CPUS) - 1;
  const int nr_possible = __builtin_popcount(possible);

  // The unit holds the template, the reserve and the dynamic area in whole pages; whatever
  // rounding adds goes to the dynamic area.
  size_t size_sum = page_align(static_size + reserved_size + max(dyn_size, (size_t)PERCPU_DYNAMIC_EARLY_SIZE));
  dyn_size = size_sum - static_size - reserved_size;

  // Units per allocation: as many as fit in one atom-aligned allocation, in whole pages.
  size_t min_unit_size = max(size_sum, (size_t)PCPU_MIN_UNIT_SIZE);
  size_t alloc_size = roundup(min_unit_size, atom_size);
  int upa = (int)(alloc_size / min_unit_size);
  while (upa > 1 && (alloc_size % upa || (alloc_size / upa) % PCPU_PAGE_SIZE)) upa--;
  const int max_upa = upa;

  // Every possible CPU is in group 0: nothing tells CPUs apart by distance.
  const int nr_groups = 1;
  const int group_cnt[1] = {nr_possible};

  // The fewest allocations that waste no more than a third of the CPUs' worth of units.
  int best_upa = 0, last_allocs = 0x7fffffff;
  for (upa = max_upa; upa; upa--) {
    if (alloc_size % upa || (alloc_size / upa) % PCPU_PAGE_SIZE) continue;
    int allocs = 0, wasted = 0;
    for (int group = 0; group < nr_groups; group++) {
      int this_allocs = DIV_ROUND_UP(group_cnt[group], upa);
      allocs += this_allocs;
      wasted += this_allocs * upa - group_cnt[group];
    }
    if (wasted > nr_possible / 3) continue;
    if (allocs > last_allocs) break;
    last_allocs = allocs;
    best_upa = upa;
  }
  upa = best_upa;
  if (!upa) return nullptr;

  int nr_units = 0;
  for (int group = 0; group < nr_groups; group++) nr_units += roundup(group_cnt[group], upa);

  struct pcpu_alloc_info *ai = pcpu_alloc_alloc_info(nr_groups, nr_units);
  if (!ai) return nullptr;

  ai->static_size = static_size;
  ai->reserved_size = reserved_size;
  ai->dyn_size = dyn_size;
  ai->unit_size = alloc_size / upa;
  ai->atom_size = atom_size;
  ai->alloc_size = alloc_size;

  unsigned int *cpu_map = ai->groups[0].cpu_map;
  for (int group = 0, unit = 0; group < nr_groups; group++) {
    struct pcpu_group_info *gi = &ai->groups[group];
    gi->base_offset = (unsigned long)unit * ai->unit_size;
    gi->cpu_map = cpu_map + unit;
    gi->nr_units = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
      if (possible & (1u << cpu)) gi->cpu_map[gi->nr_units++] = cpu;
    gi->nr_units = roundup(gi->nr_units, upa);
    unit += gi->nr_units;
  }
  return ai;
}

void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai, unsigned int possible) {
  int group_width = 1, cpu_width = 1;
  char empty_str[] = "--------";

  for (int v = ai->nr_groups; v /= 10;) group_width++;
  for (int v = __builtin_popcount(possible & ((1u << NR_CPUS) - 1)); v /= 10;) cpu_width++;
  empty_str[min(cpu_width, (int)sizeof(empty_str) - 1)] = '\0';

  const int upa = (int)(ai->alloc_size / ai->unit_size);
  const int width = upa * (cpu_width + 1) + group_width + 3;
  const int apl = (int)rounddown_pow_of_two((unsigned long)max(60 / width, 1));

  printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size, ai->reserved_size, ai->dyn_size,
         ai->unit_size, ai->alloc_size / ai->atom_size, ai->atom_size);

  int alloc = 0, alloc_end = 0;
  for (int group = 0; group < ai->nr_groups; group++) {
    const struct pcpu_group_info *gi = &ai->groups[group];
    int unit = 0, unit_end = 0;
    for (alloc_end += gi->nr_units / upa; alloc < alloc_end; alloc++) {
      if (!(alloc % apl)) {
        pr_cont("\n");
        printk("%spcpu-alloc: ", lvl);
      }
      pr_cont("[%0*d] ", group_width, group);
      for (unit_end += upa; unit < unit_end; unit++) {
        if (gi->cpu_map[unit] != NR_CPUS)
          pr_cont("%0*d ", cpu_width, (int)gi->cpu_map[unit]);
        else
          pr_cont("%s ", empty_str);
      }
    }
  }
  pr_cont("\n");
}

void pcpu_print_embedded(const struct pcpu_alloc_info *ai, const void *base) {
  size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
  pr_info("percpu: Embedded %zu pages/cpu @%p s%zu r%zu d%zu u%zu\n", (size_t)(size_sum / PCPU_PAGE_SIZE), base,
          ai->static_size, ai->reserved_size, ai->dyn_size, ai->unit_size);
}

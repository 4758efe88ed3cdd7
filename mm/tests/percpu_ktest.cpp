// The per-CPU allocator on the running kernel: the first chunk's layout from the image's own
// static per-CPU size, the allocation limits, chunk growth, the reserved area, atomic
// allocations and the balance work.
#include <vorex/cpumask.h>
#include <vorex/gfp.h>
#include <vorex/kmsg_dump.h>
#include <vorex/ktest.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/spinlock.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/vmalloc.h>
#include <vorex/kernel.h>
#include <asm/page.h>

#include "../percpu_internal.h"
#include "../../kernel/printk/internal.h"

extern "C" char __per_cpu_start[], __per_cpu_end[];

static DEFINE_PER_CPU(int, pcpu_test_static);

namespace {

// The first line of the log since boot that contains text, copied out; false when none.
bool log_find(const char *text, char *line, size_t size) {
  struct kmsg_dumper d = {};
  d.active = true;
  kmsg_dump_rewind(&d);
  size_t len;
  while (kmsg_dump_get_line(&d, false, line, size - 1, &len)) {
    line[len] = '\0';
    if (strstr(line, text)) return true;
  }
  return false;
}

// Lines of the log containing text.
int log_count(const char *text) {
  char line[256];
  struct kmsg_dumper d = {};
  d.active = true;
  kmsg_dump_rewind(&d);
  size_t len;
  int n = 0;
  while (kmsg_dump_get_line(&d, false, line, sizeof(line) - 1, &len)) {
    line[len] = '\0';
    if (strstr(line, text)) n++;
  }
  return n;
}

// The map index of the area at offset off of chunk, or -1.
int area_index(const struct pcpu_chunk *chunk, int off) {
  for (int i = 0; i < chunk->map_used; i++)
    if ((chunk->map[i] & ~1) == off) return i;
  return -1;
}

int chunk_offset(void *ptr, struct pcpu_chunk **chunk) {
  char *addr = (char *)ptr + ((char *)pcpu_base_addr - __per_cpu_start);
  *chunk = pcpu_chunk_addr_search(addr);
  return (int)(addr - (char *)(*chunk)->base_addr);
}

int nr_empty_chunks() {
  int n = 0;
  unsigned long flags;
  spin_lock_irqsave(&pcpu_lock, flags);
  for (struct list_head *p = pcpu_slot[pcpu_nr_slots - 1].next; p != &pcpu_slot[pcpu_nr_slots - 1]; p = p->next) n++;
  spin_unlock_irqrestore(&pcpu_lock, flags);
  return n;
}

}  // namespace

// The first chunk follows the layout rule from the image's own static size, and the boot line
// says so.
KTEST_LATE(percpu, first_chunk_layout_and_boot_line) {
  const size_t static_size = (size_t)(__per_cpu_end - __per_cpu_start);
  const size_t size_sum = (static_size + 8192 + 20480 + 4095) & ~4095ul;
  const size_t unit = size_sum > 32768 ? size_sum : 32768;

  KEXPECT_EQ(0ul, (unsigned long)__per_cpu_start & 4095);
  KEXPECT_EQ((int)unit, pcpu_unit_size);
  KEXPECT_EQ(__pcpu_size_to_slot((int)unit) + 2, pcpu_nr_slots);
  KEXPECT_EQ((int)(static_size + 8192), pcpu_reserved_chunk_limit);
  KEXPECT_EQ((int)(size_sum - static_size - 8192), pcpu_first_chunk->map[pcpu_first_chunk->map_used] - 1 -
                                                      pcpu_reserved_chunk_limit);

  char want[128], line[256];
  snprintf(want, sizeof(want), "percpu: Embedded %zu pages/cpu @%p s%zu r8192 d%zu u%zu", size_sum / 4096,
           pcpu_base_addr, static_size, size_sum - static_size - 8192, unit);
  // In a run of every suite the log may have wrapped past the boot line (the percpu suite's
  // own run always has it).
  bool found = log_find("percpu: Embedded ", line, sizeof(line));
  if (found || log_first_seq == 0) {
    KASSERT_TRUE(found);
    KEXPECT_TRUE(strstr(line, want) != nullptr);
    if (!strstr(line, want)) printk("percpu ktest: want \"%s\", have \"%s\"\n", want, line);
  }

  // Every possible CPU's copy of a static variable lies in its own unit of the first chunk,
  // and only the copies (not the template) count as per-CPU addresses.
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
    if (!(possible_cpu_bits() & (1u << cpu))) continue;
    KEXPECT_EQ((unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start + pcpu_unit_offsets[cpu],
               __per_cpu_offset[cpu]);
    KEXPECT_TRUE(is_kernel_percpu_address((unsigned long)per_cpu_ptr(&pcpu_test_static, cpu)));
    KEXPECT_EQ((phys_addr_t)((unsigned long)per_cpu_ptr(&pcpu_test_static, cpu) - 0x80000000ul),
               per_cpu_ptr_to_phys(per_cpu_ptr(&pcpu_test_static, cpu)));
  }
  KEXPECT_TRUE(!is_kernel_percpu_address((unsigned long)&pcpu_test_static));
}

// Sizes above a unit's minimum, zero sizes and alignments above a page are refused with a
// warning; the largest allowed size is served.
KTEST_LATE(percpu, illegal_size_and_align) {
  static const struct {
    size_t size, align;
    bool ok;
    const char *warning;
  } cases[] = {
      {0, 4, false, "illegal size (0) or align (4) for percpu allocation"},
      {32770, 4, false, "illegal size (32770) or align (4) for percpu allocation"},
      {4, 8192, false, "illegal size (4) or align (8192) for percpu allocation"},
      {32768, 4, true, nullptr},
      {4, 4096, true, nullptr},
  };
  for (const auto &c : cases) {
    int before = c.warning ? log_count(c.warning) : 0;
    void *p = __alloc_percpu(c.size, c.align);
    KEXPECT_EQ(c.ok, p != nullptr);
    if (c.warning) KEXPECT_EQ(before + 1, log_count(c.warning));
    if (p && c.align > 2) KEXPECT_EQ(0ul, (unsigned long)per_cpu_ptr(p, 0) & (c.align - 1));
    free_percpu(p);
  }
}

// An odd size is rounded up to even: 3 bytes take a 4-byte area. Each CPU's copy is zeroed
// and separate.
KTEST_LATE(percpu, small_allocations) {
  void *p = __alloc_percpu(3, 1);
  KASSERT_TRUE(p != nullptr);
  struct pcpu_chunk *chunk;
  int off = chunk_offset(p, &chunk);
  int i = area_index(chunk, off);
  KASSERT_TRUE(i >= 0);
  KEXPECT_EQ(1, chunk->map[i] & 1);
  KEXPECT_EQ(4, (chunk->map[i + 1] & ~1) - off);

  int *q = (int *)__alloc_percpu(sizeof(int), 4);
  KASSERT_TRUE(q != nullptr);
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
    if (!(possible_cpu_bits() & (1u << cpu))) continue;
    KEXPECT_EQ(0, *per_cpu_ptr(q, cpu));
    *per_cpu_ptr(q, cpu) = 100 + (int)cpu;
  }
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
    if (possible_cpu_bits() & (1u << cpu)) KEXPECT_EQ(100 + (int)cpu, *per_cpu_ptr(q, cpu));
  free_percpu(q);
  free_percpu(p);
  free_percpu(nullptr);
}

// Allocations the first chunk cannot hold go to new chunks in the virtual area space, whose
// pages are populated for every CPU and found again by free_percpu; of the chunks emptied by
// the frees, the balance work keeps one.
KTEST_LATE(percpu, chunks_grow_and_empty_ones_are_released) {
  void *big[3];
  for (auto &b : big) {
    b = __alloc_percpu(32768, 8);
    KASSERT_TRUE(b != nullptr);
  }
  for (void *b : big) {
    struct pcpu_chunk *chunk;
    int off = chunk_offset(b, &chunk);
    KEXPECT_TRUE(!chunk->immutable);
    unsigned long a = (unsigned long)chunk->base_addr + (unsigned long)off;
    KEXPECT_TRUE(a >= VMALLOC_START && a < VMALLOC_END);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
      if (!(possible_cpu_bits() & (1u << cpu))) continue;
      char *copy = (char *)per_cpu_ptr(b, cpu);
      KEXPECT_EQ(0, copy[0] | copy[32767]);
      copy[0] = copy[32767] = (char)(cpu + 1);
    }
  }
  for (void *b : big) free_percpu(b);
  KEXPECT_TRUE(nr_empty_chunks() >= 2);
  pcpu_balance_workfn(nullptr);
  KEXPECT_EQ(1, nr_empty_chunks());
}

// The reserved area serves reserved requests and gets them back; its pages do not count as
// populated free pages.
KTEST_LATE(percpu, reserved_area) {
  const int free_before = pcpu_reserved_chunk->free_size;
  const int empty_before = pcpu_nr_empty_pop_pages;
  void *p = __alloc_reserved_percpu(4096, 4096);
  KASSERT_TRUE(p != nullptr);
  struct pcpu_chunk *chunk;
  chunk_offset(p, &chunk);
  KEXPECT_TRUE(chunk == pcpu_reserved_chunk);
  KEXPECT_EQ(free_before - 4096, pcpu_reserved_chunk->free_size);
  KEXPECT_EQ(empty_before, pcpu_nr_empty_pop_pages);
  free_percpu(p);
  KEXPECT_EQ(free_before, pcpu_reserved_chunk->free_size);
  KEXPECT_EQ(empty_before, pcpu_nr_empty_pop_pages);
  KEXPECT_TRUE(__alloc_reserved_percpu(8192 + 2, 2) == nullptr);
}

// The unpopulated pages a balance pass finds first: in each slot that can hold a page, those of
// the first chunk that has any.
static int first_unpopulated_pages() {
  int total = 0;
  unsigned long flags;
  spin_lock_irqsave(&pcpu_lock, flags);
  for (int slot = pcpu_size_to_slot((int)PAGE_SIZE); slot < pcpu_nr_slots; slot++) {
    struct pcpu_chunk *chunk;
    list_for_each_entry(chunk, &pcpu_slot[slot], list) {
      if (chunk->nr_populated < pcpu_unit_pages) {
        total += pcpu_unit_pages - chunk->nr_populated;
        break;
      }
    }
  }
  spin_unlock_irqrestore(&pcpu_lock, flags);
  return total;
}

// An atomic allocation never populates: one that would need an unpopulated page fails and
// marks the failure, and the next balance pass populates four pages.
KTEST_LATE(percpu, atomic_failure_then_balance_populates) {
  // Use up whatever populated room there is for the largest size until an atomic request finds
  // none. The first round makes sure a chunk with unpopulated pages exists (the balance work
  // creates one when none does); the second fails on it.
  void *held[16];
  int nr_held = 0;
  int before = 0, unpopulated = 0;
  for (int round = 0; round < 2; round++) {
    void *p;
    while (nr_held < 16 && (p = __alloc_percpu_gfp(32768, 4, GFP_ATOMIC))) held[nr_held++] = p;
    KEXPECT_TRUE(nr_held < 16);
    KEXPECT_TRUE(pcpu_atomic_alloc_failed);
    before = pcpu_nr_empty_pop_pages;
    unpopulated = first_unpopulated_pages();
    pcpu_balance_workfn(nullptr);
    KEXPECT_TRUE(!pcpu_atomic_alloc_failed);
  }
  // Four pages, unless the chunks the pass visits hold fewer unpopulated ones (how many depends
  // on what the rest of the kernel has allocated by now); the chunk the failed request saw has
  // some.
  KEXPECT_TRUE(unpopulated > 0);
  KEXPECT_EQ(before + min(4, unpopulated), pcpu_nr_empty_pop_pages);

  // A small atomic allocation is served from populated pages.
  void *q = __alloc_percpu_gfp(64, 8, GFP_ATOMIC);
  KEXPECT_TRUE(q != nullptr);
  free_percpu(q);
  while (nr_held) free_percpu(held[--nr_held]);
}

// CPU affinity reverse maps: for each CPU, which of a set of objects (typically interrupts) is
// nearest to it, kept up to date as the objects' affinities change.
#pragma once

#include <vorex/gfp.h>
#include <vorex/interrupt.h>
#include <vorex/percpu.h>
#include <vorex/types.h>

#define CPU_RMAP_DIST_INF 0xffff

struct cpu_rmap {
  s32 refs;  // reference count
  u16 capacity;
  u16 filled;
  void **objects;  // follows the map in the same allocation
  struct {
    u16 nearest;   // index of the nearest object
    u16 distance;  // 0 in its affinity, 1 sibling thread, 2 same package, 3 online, 0xffff none
  } near[NR_CPUS];
};

// A map for `size` objects, NULL if size > 0xffff or out of memory.
struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags);
// Appends an object and returns its index.
int cpu_rmap_add(struct cpu_rmap *rmap, void *obj);
// Drops a reference; 1 if that freed the map.
int cpu_rmap_put(struct cpu_rmap *rmap);
// Object `index` is now affine to the CPUs in `affinity` (a CPU bit mask).
int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const unsigned long *affinity);

static inline u16 cpu_rmap_lookup_index(struct cpu_rmap *rmap, unsigned int cpu) { return rmap->near[cpu].nearest; }
static inline void *cpu_rmap_lookup_obj(struct cpu_rmap *rmap, unsigned int cpu) {
  return rmap->objects[rmap->near[cpu].nearest];
}

// Interrupt glue: the map follows the affinity of the interrupts added to it.
int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq);
void free_irq_cpu_rmap(struct cpu_rmap *rmap);
static inline struct cpu_rmap *alloc_irq_cpu_rmap(unsigned int size) { return alloc_cpu_rmap(size, GFP_KERNEL); }

// Per-CPU variables: each CPU's copy lies at the variable's address plus __per_cpu_offset[cpu].
// Static ones live in the image's per-CPU section (the template); at boot every possible CPU gets
// its own copy of it in the first chunk, and dynamic ones are carved from the same chunks.
#pragma once

#include <vorex/compiler.h>
#include <vorex/types.h>

#define NR_CPUS 2

extern unsigned long __per_cpu_offset[NR_CPUS];
// The running CPU's number (also for <vorex/smp.h>, which includes this header).
int smp_processor_id();

#if defined(VOREX_NATIVE)
#define DEFINE_PER_CPU(type, name) type name
#else
#define DEFINE_PER_CPU(type, name) __section(".data..percpu") type name
#endif
#define DECLARE_PER_CPU(type, name) extern type name

#define per_cpu_ptr(ptr, cpu) ((__typeof__(ptr))((char *)(ptr) + __per_cpu_offset[(cpu)]))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), cpu))
#define this_cpu_ptr(ptr) per_cpu_ptr(ptr, smp_processor_id())
#define __this_cpu_read(var) (*this_cpu_ptr(&(var)))
#define __this_cpu_write(var, v) (*this_cpu_ptr(&(var)) = (v))

// The smallest unit of a chunk, and so the largest single allocation.
#define PCPU_MIN_UNIT_SIZE (32 << 10)
// Room in the first chunk for the static per-CPU data of loadable modules.
#define PERCPU_MODULE_RESERVE (8 << 10)
// The dynamic area the first chunk asks for, and the least it may have.
#define PERCPU_DYNAMIC_RESERVE (20 << 10)
#define PERCPU_DYNAMIC_EARLY_SIZE (12 << 10)

// Layout of the first chunk: groups of units, one unit per CPU (2, the CPU limit, marks an
// unused unit in a group's CPU map).
struct pcpu_group_info {
  int nr_units;               // units in this group
  unsigned long base_offset;  // from the lowest group's base
  unsigned int *cpu_map;      // CPU of each unit
};

struct pcpu_alloc_info {
  size_t static_size;
  size_t reserved_size;
  size_t dyn_size;
  size_t unit_size;
  size_t atom_size;
  size_t alloc_size;
  size_t __ai_size;  // bytes of this record, with the groups and CPU maps after it
  int nr_groups;
  struct pcpu_group_info groups[];
};

// Start-up: the first chunk from boot memory, then the chunks' area maps moved to the slab
// once it is up.
void setup_per_cpu_areas();
void percpu_init_late();

// Zeroed per-CPU memory (one copy per possible CPU, reached with per_cpu_ptr) or NULL. An
// allocation is atomic (only populated pages, never sleeps) unless gfp holds all of GFP_KERNEL.
void *__alloc_percpu(size_t size, size_t align);
void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
// From the area reserved for modules' static per-CPU data.
void *__alloc_reserved_percpu(size_t size, size_t align);
// NULL is ignored; any context.
void free_percpu(void *ptr);

// True when addr lies in some possible CPU's copy of the static per-CPU variables.
bool is_kernel_percpu_address(unsigned long addr);
// Physical address of a CPU's copy of a per-CPU object.
phys_addr_t per_cpu_ptr_to_phys(void *addr);

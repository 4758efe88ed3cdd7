// Per-CPU variables: each CPU's copy lies at the variable's address plus __per_cpu_offset[cpu].
#pragma once

#include <vorex/compiler.h>
#include <vorex/types.h>

#define NR_CPUS 2

extern unsigned long __per_cpu_offset[NR_CPUS];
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

// Start-up of the per-CPU areas, and of the per-CPU allocator once the slab is up.
void setup_per_cpu_areas();
void percpu_init_late();

// Zeroed per-CPU memory (one copy per possible CPU, reached with per_cpu_ptr) or NULL.
void *__alloc_percpu(size_t size, size_t align);
void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void free_percpu(void *ptr);

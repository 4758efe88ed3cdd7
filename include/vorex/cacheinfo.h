// Cache information: what the architecture reports of each CPU's caches, shown under
// /sys/devices/system/cpu/cpu<N>/cache/index<M>.
#pragma once

#include <vorex/cpumask.h>
#include <vorex/types.h>

enum cache_type {
  CACHE_TYPE_NOCACHE = 0,
  CACHE_TYPE_INST = 1,
  CACHE_TYPE_DATA = 2,
  CACHE_TYPE_UNIFIED = 4,
};
static_assert(CACHE_TYPE_INST == 1 && CACHE_TYPE_DATA == 2 && CACHE_TYPE_UNIFIED == 4);

// One cache leaf.
struct cacheinfo {
  enum cache_type type;
  unsigned int level;
  unsigned int coherency_line_size;
  unsigned int number_of_sets;
  unsigned int ways_of_associativity;  // 0: fully associative
  unsigned int physical_line_partition;
  unsigned int size;  // bytes
  cpumask_t shared_cpu_map;
  unsigned int attributes;
#define CACHE_WRITE_THROUGH 0x1u
#define CACHE_WRITE_BACK 0x2u
#define CACHE_WRITE_POLICY_MASK (CACHE_WRITE_THROUGH | CACHE_WRITE_BACK)
#define CACHE_READ_ALLOCATE 0x4u
#define CACHE_WRITE_ALLOCATE 0x8u
#define CACHE_ALLOCATE_POLICY_MASK (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE)
  void *of_node;
  bool disable_sysfs;
  void *priv;
};

struct cpu_cacheinfo {
  struct cacheinfo *info_list;
  unsigned int num_levels;
  unsigned int num_leaves;
};

struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu);
// The architecture's hooks: count the levels and leaves, then fill the leaves. 0 or -errno.
int init_cache_level(unsigned int cpu);
int populate_cache_leaves(unsigned int cpu);

// Start-up: each online CPU's information and directories, then the CPU notifier; 0 or the first
// error (then no notifier is registered).
int cacheinfo_sysfs_init();
// Steps of the start-up and the notifier, for tests.
int detect_cache_attributes(unsigned int cpu);
int cache_add_dev(unsigned int cpu);
void free_cache_attributes(unsigned int cpu);
// Whether the CPU notifier was registered.
bool cacheinfo_notifier_registered();

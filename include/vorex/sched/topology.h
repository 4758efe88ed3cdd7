// Scheduling domains: the per-CPU hierarchy of CPU sets the fair balancer works over, the
// groups each level is split into, the topology table they are built from, and the calls that
// replace the set of domain partitions (CPU hot-plug, cpusets).
#pragma once

#include <vorex/atomic.h>
#include <vorex/cpumask.h>
#include <vorex/rcupdate.h>
#include <vorex/types.h>

// Domain flags.
#define SDF_LOAD_BALANCE 0x0001
#define SDF_BALANCE_NEWIDLE 0x0002
#define SDF_BALANCE_EXEC 0x0004
#define SDF_BALANCE_FORK 0x0008
#define SDF_BALANCE_WAKE 0x0010
#define SDF_WAKE_AFFINE 0x0020
#define SDF_SHARE_CPUCAPACITY 0x0080
#define SDF_SHARE_POWERDOMAIN 0x0100
#define SDF_SHARE_PKG_RESOURCES 0x0200
#define SDF_SERIALIZE 0x0400
#define SDF_ASYM_PACKING 0x0800
#define SDF_PREFER_SIBLING 0x1000
#define SDF_OVERLAP 0x2000
#define SDF_NUMA 0x4000

// A topology level's flags function may only return these.
#define TOPOLOGY_SD_FLAGS \
  (SDF_SHARE_CPUCAPACITY | SDF_SHARE_POWERDOMAIN | SDF_SHARE_PKG_RESOURCES | SDF_ASYM_PACKING | SDF_NUMA)
// Flags that only mean something when a domain has more than one group.
#define SDF_NEEDS_GROUPS                                                                                \
  (SDF_LOAD_BALANCE | SDF_BALANCE_NEWIDLE | SDF_BALANCE_EXEC | SDF_BALANCE_FORK | SDF_SHARE_CPUCAPACITY | \
   SDF_SHARE_POWERDOMAIN | SDF_SHARE_PKG_RESOURCES)

// Level flag: the groups of this level overlap.
#define SDTL_OVERLAP 0x01

#define SCHED_CAPACITY_SCALE 1024u

// Capacity shared by the groups that name the same CPU set at one level.
struct sched_group_capacity {
  atomic_t ref;
  u32 capacity;
  unsigned long next_update;
  int imbalance;  // affinity kept a pass from balancing this group
  atomic_t nr_busy_cpus;
  cpumask_t balance_mask;  // the CPUs that may balance for the group
};

// One group of a domain; the groups of a domain form a ring.
struct sched_group {
  struct sched_group *next;
  atomic_t ref;
  unsigned int group_weight;
  struct sched_group_capacity *sgc;
  cpumask_t cpumask;
};

struct sched_domain {
  struct sched_domain *parent;
  struct sched_domain *child;
  struct sched_group *groups;
  unsigned long min_interval;  // ms
  unsigned long max_interval;  // ms
  unsigned int busy_factor;
  unsigned int imbalance_pct;
  unsigned int cache_nice_tries;
  unsigned int busy_idx;
  unsigned int idle_idx;
  unsigned int newidle_idx;
  unsigned int wake_idx;
  unsigned int forkexec_idx;
  unsigned int smt_gain;
  int nohz_idle;
  int flags;
  int level;
  unsigned long last_balance;  // jiffies
  unsigned int balance_interval;  // ms
  unsigned int nr_balance_failed;
  u64 max_newidle_lb_cost;  // ns
  unsigned long next_decay_max_lb_cost;  // jiffies
  union {
    void *private_data;  // the level storage, while being built
    struct rcu_head rcu;  // the free after a grace period
  };
  unsigned int span_weight;
  cpumask_t span;
};

// Per-level scratch of one build: each CPU's records at that level.
struct sd_data {
  struct sched_domain *sd[NR_CPUS];
  struct sched_group *sg[NR_CPUS];
  struct sched_group_capacity *sgc[NR_CPUS];
};

typedef const struct cpumask *(*sched_domain_mask_f)(int cpu);
typedef int (*sched_domain_flags_f)();

// One level of the topology description; a table ends with a null mask function.
struct sched_domain_topology_level {
  sched_domain_mask_f mask;
  sched_domain_flags_f sd_flags;
  int flags;
  int numa_level;
  struct sd_data data;
};

// Attributes of a partition: how far up wake-up and new-idle balancing reach (-1: default).
struct sched_domain_attr {
  int relax_domain_level;
};

static inline struct cpumask *sched_domain_span(struct sched_domain *sd) { return &sd->span; }
static inline struct cpumask *sched_group_cpus(struct sched_group *sg) { return &sg->cpumask; }
static inline struct cpumask *sched_group_mask(struct sched_group *sg) { return &sg->sgc->balance_mask; }

// Replaces the current partitions by `ndoms_new` (masks null: one over the active, non-isolated
// CPUs). Takes ownership of both arrays.
void partition_sched_domains(int ndoms_new, cpumask_t *doms_new, struct sched_domain_attr *dattr_new);
cpumask_t *alloc_sched_domains(unsigned int ndoms);
void free_sched_domains(cpumask_t *doms, unsigned int ndoms);
int arch_update_cpu_topology();
void set_sched_topology(struct sched_domain_topology_level *tl);
const struct cpumask *cpu_cpu_mask(int cpu);
int group_balance_cpu(struct sched_group *sg);

extern struct sched_domain_topology_level *sched_domain_topology;
extern int sched_domain_level_max;
extern int default_relax_domain_level;
extern cpumask_t cpu_isolated_map;

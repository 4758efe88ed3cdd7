// Scheduling domains and root domains: building one partition's domain hierarchy from the
// topology table, trimming useless levels, attaching it to the run queues, and replacing the
// set of partitions when CPUs come and go. Readers reach the domains through the run queue under
// RCU; replaced records are freed after a scheduler grace period.
#include "sched.h"

#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/mutex.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/smp.h>
#include <vorex/string.h>

// Set by update_top_cache_domain for each CPU: sd_llc is the highest level where every level below
// also shares package resources, sd_llc_id the first CPU of its span (or the CPU itself when there
// is none) and sd_llc_size its weight (else 1), and sd_busy that level's parent.
DEFINE_PER_CPU(struct sched_domain *, sd_llc);
DEFINE_PER_CPU(int, sd_llc_size);
DEFINE_PER_CPU(int, sd_llc_id);
DEFINE_PER_CPU(struct sched_domain *, sd_busy);
DEFINE_PER_CPU(struct sched_domain *, sd_numa);
DEFINE_PER_CPU(struct sched_domain *, sd_asym);

// Serializes init_sched_domains and partition_sched_domains, and with them the current partition
// set below and the scratch mask that build_sched_groups borrows.
static DEFINE_MUTEX(sched_domains_mutex);
// Either an array from alloc_sched_domains holding ndoms_cur masks, or &fallback_doms, which is
// never freed. A null dattr_cur means every partition uses the default attributes.
static cpumask_t *doms_cur;
static int ndoms_cur;
static struct sched_domain_attr *dattr_cur;
static cpumask_t fallback_doms;
// Raised by build_sched_domain to the deepest level built so far; nothing here lowers it.
int sched_domain_level_max;
static cpumask_t sched_domains_tmpmask;

const struct cpumask *sched_active_mask() { return cpu_active_mask; }

// Every CPU's package level spans all online CPUs, whichever CPU is asked.
const struct cpumask *cpu_cpu_mask(int) { return cpu_online_mask; }

// One level: the whole package.
static struct sched_domain_topology_level default_topology[] = {
    {cpu_cpu_mask, nullptr, 0, 0, {}},
    {nullptr, nullptr, 0, 0, {}},
};
// Must end with an entry whose mask is null, where for_each_sd_topology stops. Each entry's data
// holds the per-CPU records of the build in progress.
struct sched_domain_topology_level *sched_domain_topology = default_topology;
#define for_each_sd_topology(tl) for (struct sched_domain_topology_level *tl = sched_domain_topology; tl->mask; tl++)

// Applies from the next build on. The table stays referenced, so it must outlive every later
// build.
void set_sched_topology(struct sched_domain_topology_level *tl) { sched_domain_topology = tl; }

// The topology of this machine never changes.
int arch_update_cpu_topology() { return 0; }

struct dl_bw *dl_bw_of(int cpu) { return &cpu_rq(cpu)->rd->dl_bw; }

// ---- Root domains ----

int init_rootdomain(struct root_domain *rd) {
  // Zeroing leaves refcount at 0 and span and online empty, so the first rq_attach_root gives the
  // first reference. On failure nothing set up is left behind, but the caller still owns and frees
  // rd itself.
  memset(rd, 0, sizeof(*rd));
  init_dl_bw(&rd->dl_bw);
  if (cpudl_init(&rd->cpudl) != 0) return -ENOMEM;
  if (cpupri_init(&rd->cpupri) != 0) {
    cpudl_cleanup(&rd->cpudl);
    return -ENOMEM;
  }
  return 0;
}

// Runs as an RCU callback from rq_attach_root, or directly from build_sched_domains when no queue
// ever took the domain.
static void free_rootdomain(struct rcu_head *rcu) {
  struct root_domain *rd = container_of(rcu, struct root_domain, rcu);
  cpupri_cleanup(&rd->cpupri);
  cpudl_cleanup(&rd->cpudl);
  kfree(rd);
}

// Does nothing if the queue is already online. The CPU is marked in rd->online before the classes'
// hooks run, and set_rq_offline reverses the order. The shown caller holds rq->lock.
void set_rq_online(struct rq *rq) {
  if (rq->online) return;
  cpumask_set_cpu((unsigned int)rq->cpu, &rq->rd->online);
  rq->online = 1;
  for_each_class(c) if (c->rq_online) c->rq_online(rq);
}

void set_rq_offline(struct rq *rq) {
  if (!rq->online) return;
  for_each_class(c) if (c->rq_offline) c->rq_offline(rq);
  cpumask_clear_cpu(rq->cpu, &rq->rd->online);
  rq->online = 0;
}

// Moves the queue from its current root domain to rd under rq->lock. Example: two CPUs share the
// old domain with refcount 2. The first to move leaves 1 and frees nothing; the second drops it to
// 0 and queues the free.
void rq_attach_root(struct rq *rq, struct root_domain *rd) {
  struct root_domain *old_rd = nullptr;
  unsigned long flags;
  raw_spin_lock_irqsave(&rq->lock, flags);
  if (rq->rd) {
    old_rd = rq->rd;
    if (cpumask_test_cpu(rq->cpu, &old_rd->online)) set_rq_offline(rq);
    cpumask_clear_cpu(rq->cpu, &old_rd->span);
    // The last queue to leave frees the domain; otherwise it is still in use.
    if (!atomic_dec_and_test(&old_rd->refcount)) old_rd = nullptr;
  }
  atomic_inc(&rd->refcount);
  rq->rd = rd;
  cpumask_set_cpu((unsigned int)rq->cpu, &rd->span);
  // A CPU that is not active joins the span but stays offline.
  if (cpumask_test_cpu(rq->cpu, sched_active_mask())) set_rq_online(rq);
  raw_spin_unlock_irqrestore(&rq->lock, flags);
  // Queued after the lock is dropped; readers that still hold the old pointer finish before the
  // memory goes.
  if (old_rd) call_rcu_sched(&old_rd->rcu, free_rootdomain);
}

// ---- Domain records ----

int group_balance_cpu(struct sched_group *sg) {
  // Returns the lowest CPU that is both in the group and in its mask, or nr_cpu_ids when there is
  // none. Only that CPU sets a group's capacity in init_sched_groups_capacity.
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
    if (cpumask_test_cpu(cpu, sched_group_cpus(sg)) && cpumask_test_cpu(cpu, sched_group_mask(sg))) return (int)cpu;
  return (int)nr_cpu_ids;
}

// Walks the circular ring once from sg, so the ring must be closed. With free_sgc, each capacity
// record is freed when its last reference drops.
static void free_sched_groups(struct sched_group *sg, bool free_sgc) {
  if (!sg) return;
  struct sched_group *first = sg;
  do {
    struct sched_group *next = sg->next;
    if (free_sgc && atomic_dec_and_test(&sg->sgc->ref)) kfree(sg->sgc);
    kfree(sg);
    sg = next;
  } while (sg != first);
}

// Each domain holds one reference on its own shared group, taken in build_sched_groups. The last
// domain to drop it frees the group together with its capacity record.
static void free_sched_domain(struct rcu_head *rcu) {
  struct sched_domain *sd = container_of(rcu, struct sched_domain, rcu);
  // Overlapping domains own their ring; otherwise the group is shared by the CPUs it names.
  if (sd->flags & SDF_OVERLAP) {
    free_sched_groups(sd->groups, true);
  } else if (atomic_dec_and_test(&sd->groups->ref)) {
    kfree(sd->groups->sgc);
    kfree(sd->groups);
  }
  kfree(sd);
}

// Deferred, so readers walking a CPU's domains under RCU-sched still see valid records.
static void destroy_sched_domain(struct sched_domain *sd) { call_rcu_sched(&sd->rcu, free_sched_domain); }

// Reads the parent before queuing each record, then frees the whole chain up to the top.
static void destroy_sched_domains(struct sched_domain *sd) {
  while (sd) {
    struct sched_domain *parent = sd->parent;
    destroy_sched_domain(sd);
    sd = parent;
  }
}

// sd_init gives every domain it builds SDF_WAKE_AFFINE, so a domain from this file counts as
// useless only when it spans one CPU.
static bool sd_degenerate(struct sched_domain *sd) {
  if (cpumask_weight(sched_domain_span(sd)) == 1) return true;
  if ((sd->flags & SDF_NEEDS_GROUPS) && sd->groups != sd->groups->next) return false;
  if (sd->flags & SDF_WAKE_AFFINE) return false;
  return true;
}

// Example: child flags A|B and parent flags A|SDF_NEEDS_GROUPS with a single group. The group-only
// flags are dropped, leaving A, and ~(A|B) & A is 0, so the parent adds nothing and is removed.
static bool sd_parent_degenerate(struct sched_domain *sd, struct sched_domain *parent) {
  if (sd_degenerate(parent)) return true;
  if (!cpumask_equal(sched_domain_span(sd), sched_domain_span(parent))) return false;
  int pflags = parent->flags;
  if (parent->groups == parent->groups->next) pflags &= ~(SDF_NEEDS_GROUPS | SDF_PREFER_SIBLING | SDF_SERIALIZE);
  return (~sd->flags & pflags) == 0;
}

// The highest domain of `cpu` that has `flag`, climbing while each level has it.
static struct sched_domain *highest_flag_domain(int cpu, int flag) {
  struct sched_domain *hsd = nullptr;
  for_each_domain(cpu, sd) {
    if (!(sd->flags & flag)) break;
    hsd = sd;
  }
  return hsd;
}

static struct sched_domain *lowest_flag_domain(int cpu, int flag) {
  for_each_domain(cpu, sd) if (sd->flags & flag) return sd;
  return nullptr;
}

// Runs after cpu_attach_domain has installed the new hierarchy, so every lookup climbs the new
// domains.
static void update_top_cache_domain(int cpu) {
  struct sched_domain *sd = highest_flag_domain(cpu, SDF_SHARE_PKG_RESOURCES);
  struct sched_domain *busy_sd = nullptr;
  int id = cpu, size = 1;
  if (sd) {
    id = (int)cpumask_first(sched_domain_span(sd));
    size = (int)sd->span_weight;
    busy_sd = sd->parent;
  }
  rcu_assign_pointer(per_cpu(sd_busy, cpu), busy_sd);
  rcu_assign_pointer(per_cpu(sd_llc, cpu), sd);
  per_cpu(sd_llc_size, cpu) = size;
  per_cpu(sd_llc_id, cpu) = id;
  rcu_assign_pointer(per_cpu(sd_numa, cpu), lowest_flag_domain(cpu, SDF_NUMA));
  rcu_assign_pointer(per_cpu(sd_asym, cpu), highest_flag_domain(cpu, SDF_ASYM_PACKING));
}

// Trims the useless levels of `sd`'s hierarchy and installs it as `cpu`'s, in root domain `rd`.
static void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu) {
  // A removed parent is spliced out and tmp stays where it is, so the next parent up is tested as
  // well. A removed level passes SDF_PREFER_SIBLING down to the level below.
  struct rq *rq = cpu_rq(cpu);
  for (struct sched_domain *tmp = sd; tmp;) {
    struct sched_domain *parent = tmp->parent;
    if (!parent) break;
    if (sd_parent_degenerate(tmp, parent)) {
      tmp->parent = parent->parent;
      if (parent->parent) parent->parent->child = tmp;
      if (parent->flags & SDF_PREFER_SIBLING) tmp->flags |= SDF_PREFER_SIBLING;
      destroy_sched_domain(parent);
    } else {
      tmp = parent;
    }
  }
  // After the trim, the bottom level itself is tested once and dropped if it is useless; its
  // parent then becomes the bottom.
  if (sd && sd_degenerate(sd)) {
    struct sched_domain *tmp = sd;
    sd = sd->parent;
    destroy_sched_domain(tmp);
    if (sd) sd->child = nullptr;
  }
  // The root domain is attached before the new domains are published. With sd null, as in
  // detach_destroy_domains, the CPU is left with no domains.
  rq_attach_root(rq, rd);
  struct sched_domain *old = rq->sd;
  rcu_assign_pointer(rq->sd, sd);
  destroy_sched_domains(old);
  update_top_cache_domain(cpu);
}

// ---- Building one partition ----

static void set_domain_attribute(struct sched_domain *sd, const struct sched_domain_attr *attr) {
  // The level comes from attr when it is 0 or more, else from the default when that is 0 or more,
  // else the flags stay as they are. Example: a request of 0 keeps wake and newidle balancing at
  // level 0 and clears it at level 1 and above.
  int request;
  if (!attr || attr->relax_domain_level < 0) {
    if (default_relax_domain_level < 0) return;
    request = default_relax_domain_level;
  } else {
    request = attr->relax_domain_level;
  }
  if (request < sd->level) sd->flags &= ~(SDF_BALANCE_WAKE | SDF_BALANCE_NEWIDLE);
  else sd->flags |= SDF_BALANCE_WAKE | SDF_BALANCE_NEWIDLE;
}

static struct sched_domain *sd_init(struct sched_domain_topology_level *tl, int cpu) {
  // Reuses the record that sdt_alloc made for this CPU and level. The memset below also resets
  // level to 0.
  struct sched_domain *sd = tl->data.sd[cpu];
  unsigned int w = cpumask_weight(tl->mask(cpu));
  int level_flags = tl->sd_flags ? tl->sd_flags() : 0;
  if (WARN_ONCE(level_flags & ~TOPOLOGY_SD_FLAGS, "wrong sd_flags in topology description\n"))
    level_flags &= TOPOLOGY_SD_FLAGS;
  memset(sd, 0, sizeof(*sd));
  // The intervals scale with the weight of the level's full mask, not with the part inside
  // cpu_map. Example: 4 CPUs give min 4, max 8 and balance_interval 4.
  sd->min_interval = w;
  sd->max_interval = 2 * w;
  sd->busy_factor = 32;
  sd->imbalance_pct = 125;
  sd->flags = SDF_LOAD_BALANCE | SDF_BALANCE_NEWIDLE | SDF_BALANCE_EXEC | SDF_BALANCE_FORK | SDF_WAKE_AFFINE |
              level_flags;
  sd->last_balance = jiffies;
  sd->balance_interval = w;
  sd->next_decay_max_lb_cost = jiffies;
  if (sd->flags & SDF_SHARE_CPUCAPACITY) {
    sd->flags |= SDF_PREFER_SIBLING;
    sd->imbalance_pct = 110;
    sd->smt_gain = 1178;
  } else if (sd->flags & SDF_SHARE_PKG_RESOURCES) {
    sd->imbalance_pct = 117;
    sd->cache_nice_tries = 1;
    sd->busy_idx = 2;
  } else {
    sd->flags |= SDF_PREFER_SIBLING;
    sd->cache_nice_tries = 1;
    sd->busy_idx = 2;
    sd->idle_idx = 1;
  }
  // The group builders and claim_allocations reach this level's per-CPU slots through this link.
  sd->private_data = &tl->data;
  return sd;
}

static struct sched_domain *build_sched_domain(struct sched_domain_topology_level *tl, const struct cpumask *cpu_map,
                                               const struct sched_domain_attr *attr, struct sched_domain *child,
                                               int cpu) {
  // A level with no slot for this CPU is skipped, and the child comes back unchanged.
  if (!tl->data.sd[cpu]) return child;
  struct sched_domain *sd = sd_init(tl, cpu);
  cpumask_and(sched_domain_span(sd), cpu_map, tl->mask(cpu));
  if (child) {
    sd->level = child->level + 1;
    if (sd->level > sched_domain_level_max) sched_domain_level_max = sd->level;
    child->parent = sd;
    sd->child = child;
    // When a child span does not fit inside its parent's, the error is printed and the parent is
    // widened so that the levels still nest.
    if (!cpumask_subset(sched_domain_span(child), sched_domain_span(sd))) {
      printk(KERN_ERR "BUG: arch topology borken\n");
      cpumask_or(sched_domain_span(sd), sched_domain_span(sd), sched_domain_span(child));
    }
  }
  set_domain_attribute(sd, attr);
  return sd;
}

// Frees whatever is still in the slots. Records claimed by claim_allocations were nulled there and
// survive. An overlap domain still in its slot belongs to a failed build, so its private ring is
// freed too, while its capacity records go with the sgc slots.
static void sdt_free(const struct cpumask *cpu_map) {
  for_each_sd_topology(tl) {
    struct sd_data *sdd = &tl->data;
    unsigned int j;
    for_each_cpu(j, cpu_map) {
      struct sched_domain *sd = sdd->sd[j];
      if (sd && (sd->flags & SDF_OVERLAP)) free_sched_groups(sd->groups, false);
      kfree(sdd->sd[j]);
      kfree(sdd->sg[j]);
      kfree(sdd->sgc[j]);
      sdd->sd[j] = nullptr;
      sdd->sg[j] = nullptr;
      sdd->sgc[j] = nullptr;
    }
  }
}

// Allocates one domain, group and capacity record per CPU and level. A partial failure leaves
// earlier records in place for sdt_free to release. Each group starts as a ring of one.
static int sdt_alloc(const struct cpumask *cpu_map) {
  for_each_sd_topology(tl) {
    struct sd_data *sdd = &tl->data;
    unsigned int j;
    for_each_cpu(j, cpu_map) {
      sdd->sd[j] = (struct sched_domain *)kzalloc(sizeof(struct sched_domain), GFP_KERNEL);
      sdd->sg[j] = (struct sched_group *)kzalloc(sizeof(struct sched_group), GFP_KERNEL);
      sdd->sgc[j] = (struct sched_group_capacity *)kzalloc(sizeof(struct sched_group_capacity), GFP_KERNEL);
      if (!sdd->sd[j] || !sdd->sg[j] || !sdd->sgc[j]) return -ENOMEM;
      sdd->sg[j]->next = sdd->sg[j];
    }
  }
  return 0;
}

// The CPU that names `cpu`'s group at this level; with `sg`, that CPU's group record.
static int get_group(int cpu, struct sd_data *sdd, struct sched_group **sg) {
  // A group is named by the first CPU of the child's span. Example: at a level whose children are
  // {0,1} and {2,3}, CPU 3's group is 2, held in sdd->sg[2]. At the bottom level a CPU names
  // itself.
  struct sched_domain *child = sdd->sd[cpu]->child;
  if (child) cpu = (int)cpumask_first(sched_domain_span(child));
  if (sg) {
    *sg = sdd->sg[cpu];
    (*sg)->sgc = sdd->sgc[cpu];
    // Every call with sg sets the capacity record's reference back to 1 rather than adding to it.
    atomic_set(&(*sg)->sgc->ref, 1);
  }
  return cpu;
}

// Groups shared by the CPUs they name: the first CPU of the span links the ring.
static void build_sched_groups(struct sched_domain *sd, int cpu) {
  struct sd_data *sdd = (struct sd_data *)sd->private_data;
  const struct cpumask *span = sched_domain_span(sd);
  get_group(cpu, sdd, &sd->groups);
  // Every CPU of the span takes a reference on its own group, but only the span's first CPU links
  // the ring. The scratch mask is shared, which relies on the mutex that the callers hold.
  atomic_inc(&sd->groups->ref);
  if ((unsigned int)cpu != cpumask_first(span)) return;
  cpumask_t *covered = &sched_domains_tmpmask;
  cpumask_clear(covered);
  struct sched_group *first = nullptr, *last = nullptr;
  unsigned int i;
  for_each_cpu(i, span) {
    if (cpumask_test_cpu(i, covered)) continue;
    struct sched_group *sg;
    int group = get_group((int)i, sdd, &sg);
    // Example: span {0-3} with children {0,1} and {2,3} gives groups 0 and 2, each listing its two
    // CPUs, linked as 0→2→0.
    cpumask_setall(sched_group_mask(sg));
    unsigned int j;
    for_each_cpu(j, span) {
      if (get_group((int)j, sdd, nullptr) != group) continue;
      cpumask_set_cpu(j, covered);
      cpumask_set_cpu(j, sched_group_cpus(sg));
    }
    if (!first) first = sg;
    if (last) last->next = sg;
    last = sg;
  }
  // last is never null here, because the span holds at least this CPU.
  last->next = first;
}

// The CPUs of an overlapping group whose own domain at this level covers them.
static void build_group_mask(struct sched_domain *sd, struct sched_group *sg) {
  struct sd_data *sdd = (struct sd_data *)sd->private_data;
  unsigned int j;
  for_each_cpu(j, sched_group_cpus(sg)) {
    struct sched_domain *sibling = sdd->sd[j];
    if (!cpumask_test_cpu(j, sched_domain_span(sibling))) continue;
    cpumask_set_cpu(j, sched_group_mask(sg));
  }
}

// Private groups, one per distinct child span, sharing the capacity records.
static int build_overlap_sched_groups(struct sched_domain *sd, int cpu) {
  // Example: with nr_cpu_ids 4 and cpu 2 the walk visits 2, 3, 0, 1. Each uncovered CPU whose own
  // domain contains it gets a fresh group covering its child's span, or just itself at the bottom.
  struct sd_data *sdd = (struct sd_data *)sd->private_data;
  const struct cpumask *span = sched_domain_span(sd);
  cpumask_t covered;
  cpumask_clear(&covered);
  struct sched_group *first = nullptr, *last = nullptr, *groups = nullptr;
  // Start the walk at `cpu` so that its own group comes first.
  for (unsigned int n = 0; n < nr_cpu_ids; n++) {
    unsigned int i = ((unsigned int)cpu + n) % nr_cpu_ids;
    if (!cpumask_test_cpu(i, span) || cpumask_test_cpu(i, &covered)) continue;
    struct sched_domain *sibling = sdd->sd[i];
    if (!cpumask_test_cpu(i, sched_domain_span(sibling))) continue;
    struct sched_group *sg = (struct sched_group *)kzalloc(sizeof(*sg), GFP_KERNEL);
    if (!sg) {
      // The ring is closed after every append, so this path can hand a valid ring to
      // free_sched_groups.
      if (last) last->next = first;
      free_sched_groups(first, false);
      return -ENOMEM;
    }
    if (sibling->child) cpumask_copy(sched_group_cpus(sg), sched_domain_span(sibling->child));
    else cpumask_set_cpu(i, sched_group_cpus(sg));
    cpumask_or(&covered, &covered, sched_group_cpus(sg));
    sg->sgc = sdd->sgc[i];
    // Capacity records are shared through sdd->sgc[i]; only their first user fills in the mask.
    if (atomic_inc_return(&sg->sgc->ref) == 1) build_group_mask(sd, sg);
    // Capacity is one SCHED_CAPACITY_SCALE per CPU; a two-CPU group gets twice the scale.
    sg->sgc->capacity = SCHED_CAPACITY_SCALE * cpumask_weight(sched_group_cpus(sg));
    // The first group holding cpu is taken, but a later group whose balance CPU is cpu replaces
    // it.
    if ((!groups && cpumask_test_cpu((unsigned int)cpu, sched_group_cpus(sg))) || group_balance_cpu(sg) == cpu)
      groups = sg;
    if (!first) first = sg;
    if (last) last->next = sg;
    last = sg;
    last->next = first;
  }
  sd->groups = groups;
  return 0;
}

// Takes the records this domain uses out of the build's slots so they outlive the build.
static void claim_allocations(int cpu, struct sched_domain *sd) {
  // Clears the domain slot so sdt_free keeps the record. Group and capacity slots are cleared only
  // when something references them; the rest are freed by sdt_free.
  struct sd_data *sdd = (struct sd_data *)sd->private_data;
  WARN_ON_ONCE(sdd->sd[cpu] != sd);
  sdd->sd[cpu] = nullptr;
  if (atomic_read(&sdd->sg[cpu]->ref)) sdd->sg[cpu] = nullptr;
  if (atomic_read(&sdd->sgc[cpu]->ref)) sdd->sgc[cpu] = nullptr;
}

static void init_sched_groups_capacity(int cpu, struct sched_domain *sd) {
  struct sched_group *sg = sd->groups;
  if (WARN_ON(!sg)) return;
  do {
    sg->group_weight = cpumask_weight(sched_group_cpus(sg));
    sg = sg->next;
  } while (sg != sd->groups);
  // After the loop, sg is back at the CPU's own group. Only its balance CPU updates the capacity
  // and sets the busy count to the group's weight.
  if (cpu != group_balance_cpu(sg)) return;
  update_group_capacity(sd, cpu);
  atomic_set(&sg->sgc->nr_busy_cpus, (int)sg->group_weight);
}

// Builds the domains of one partition and attaches them: 0 or -ENOMEM (nothing changed).
static int build_sched_domains(const struct cpumask *cpu_map, const struct sched_domain_attr *attr) {
  // bottom[i] keeps each CPU's lowest domain: the first topology level's result, or the child
  // carried past it when that level is skipped.
  struct sched_domain *bottom[NR_CPUS] = {};
  struct root_domain *rd = nullptr;
  int ret = -ENOMEM;
  unsigned int i;
  if (sdt_alloc(cpu_map)) goto out;
  rd = (struct root_domain *)kzalloc(sizeof(*rd), GFP_KERNEL);
  if (!rd) goto out;
  if (init_rootdomain(rd)) {
    kfree(rd);
    rd = nullptr;
    goto out;
  }
  for_each_cpu(i, cpu_map) {
    struct sched_domain *sd = nullptr;
    for_each_sd_topology(tl) {
      sd = build_sched_domain(tl, cpu_map, attr, sd, (int)i);
      if (tl == sched_domain_topology) bottom[i] = sd;
      if (tl->flags & SDTL_OVERLAP) sd->flags |= SDF_OVERLAP;
      // Climbing stops at the first level that spans the whole partition.
      if (cpumask_equal(cpu_map, sched_domain_span(sd))) break;
    }
  }
  for_each_cpu(i, cpu_map) {
    for (struct sched_domain *sd = bottom[i]; sd; sd = sd->parent) {
      sd->span_weight = cpumask_weight(sched_domain_span(sd));
      if (sd->flags & SDF_OVERLAP) {
        // Nothing has been claimed yet, so sdt_free releases every domain and group built so far,
        // and rd is freed with no reference taken.
        if (build_overlap_sched_groups(sd, (int)i)) goto out;
      } else {
        build_sched_groups(sd, (int)i);
      }
    }
  }
  // Highest CPU first: a ring's first CPU finds the other groups' capacities already set.
  for (int c = (int)nr_cpu_ids - 1; c >= 0; c--) {
    if (!cpumask_test_cpu((unsigned int)c, cpu_map)) continue;
    for (struct sched_domain *sd = bottom[c]; sd; sd = sd->parent) {
      claim_allocations(c, sd);
      init_sched_groups_capacity(c, sd);
    }
  }
  rcu_read_lock();
  for_each_cpu(i, cpu_map) cpu_attach_domain(bottom[i], rd, (int)i);
  rcu_read_unlock();
  ret = 0;
out:
  // rd is freed directly only when no queue took it: on failure, or when cpu_map is empty. It was
  // never published, so no grace period is needed.
  if (rd && !atomic_read(&rd->refcount)) free_rootdomain(&rd->rcu);
  // Runs on success too, releasing the slot records that no domain claimed.
  sdt_free(cpu_map);
  return ret;
}

cpumask_t *alloc_sched_domains(unsigned int ndoms) {
  // Returns null when the allocation fails, including when ndoms times the mask size overflows.
  // partition_sched_domains takes the array over and later frees it with free_sched_domains.
  return (cpumask_t *)kmalloc_array(ndoms, sizeof(cpumask_t), GFP_KERNEL);
}

// The count is not used; one kfree releases the array.
void free_sched_domains(cpumask_t *doms, unsigned int) { kfree(doms); }

// The first partition, over `cpu_map` minus the isolated CPUs. Called with the mutex held.
static void init_sched_domains_locked(const struct cpumask *cpu_map) {
  arch_update_cpu_topology();
  ndoms_cur = 1;
  doms_cur = alloc_sched_domains(1);
  // The fallback mask stands in when the allocation fails; partition_sched_domains never frees it.
  if (!doms_cur) doms_cur = &fallback_doms;
  // Isolated CPUs are left out, so they get no domains from this build.
  cpumask_andnot(doms_cur, cpu_map, &cpu_isolated_map);
  // On -ENOMEM the CPUs keep whatever domains they already had.
  build_sched_domains(doms_cur, nullptr);
}

void init_sched_domains(const struct cpumask *cpu_map) {
  mutex_lock(&sched_domains_mutex);
  init_sched_domains_locked(cpu_map);
  mutex_unlock(&sched_domains_mutex);
}

static void detach_destroy_domains(const struct cpumask *cpu_map) {
  unsigned int i;
  rcu_read_lock();
  // Each CPU loses its domains and joins def_root_domain. The old records go after a grace period,
  // and the old root domain goes once its last queue leaves.
  for_each_cpu(i, cpu_map) cpu_attach_domain(nullptr, &def_root_domain, (int)i);
  rcu_read_unlock();
}

// A missing attribute array counts as every partition at the default level.
static bool dattrs_equal(const struct sched_domain_attr *cur, int idx_cur, const struct sched_domain_attr *nw,
                         int idx_new) {
  // A missing side is compared with a default record whose first field is -1. The comparison
  // covers the whole record byte by byte.
  static const struct sched_domain_attr dflt = {-1};
  if (!nw && !cur) return true;
  return memcmp(cur ? cur + idx_cur : &dflt, nw ? nw + idx_new : &dflt, sizeof(dflt)) == 0;
}

// Takes over doms_new and dattr_new; they are freed by the next call. Every removal comes before
// any build. Example: current {0,1} and {2,3}, new {0-3}: both old partitions are detached, then
// {0-3} is built. When the topology reports a change, everything is rebuilt.
void partition_sched_domains(int ndoms_new, cpumask_t *doms_new, struct sched_domain_attr *dattr_new) {
  mutex_lock(&sched_domains_mutex);
  int new_topology = arch_update_cpu_topology();
  // The current partitions as they stand, even when they sit in the fallback mask rewritten below.
  cpumask_t old_fallback;
  cpumask_t *cur = doms_cur;
  if (doms_cur == &fallback_doms) {
    cpumask_copy(&old_fallback, &fallback_doms);
    cur = &old_fallback;
  }
  // The null-doms_new partition is built from this stack copy and then saved into fallback_doms,
  // so doms_cur never points into this frame.
  cpumask_t new_fallback;
  bool use_fallback = !doms_new;
  if (use_fallback) {
    cpumask_andnot(&new_fallback, sched_active_mask(), &cpu_isolated_map);
    doms_new = &new_fallback;
    ndoms_new = 1;
    WARN_ON_ONCE(dattr_new);
  }
  for (int i = 0; i < ndoms_cur; i++) {
    bool keep = false;
    for (int j = 0; j < ndoms_new && !new_topology && !keep; j++)
      keep = cpumask_equal(&cur[i], &doms_new[j]) && dattrs_equal(dattr_cur, i, dattr_new, j);
    if (!keep) detach_destroy_domains(&cur[i]);
  }
  for (int i = 0; i < ndoms_new; i++) {
    bool match = false;
    for (int j = 0; j < ndoms_cur && !new_topology && !match; j++)
      match = cpumask_equal(&doms_new[i], &cur[j]) && dattrs_equal(dattr_new, i, dattr_cur, j);
    if (!match) build_sched_domains(&doms_new[i], dattr_new ? dattr_new + i : nullptr);
  }
  // The old array is freed unless it is the fallback mask. dattr_cur may be null.
  if (doms_cur != &fallback_doms) free_sched_domains(doms_cur, (unsigned int)ndoms_cur);
  kfree(dattr_cur);
  if (use_fallback) {
    cpumask_copy(&fallback_doms, &new_fallback);
    doms_new = &fallback_doms;
  }
  doms_cur = doms_new;
  dattr_cur = dattr_new;
  ndoms_cur = ndoms_new;
  mutex_unlock(&sched_domains_mutex);
}

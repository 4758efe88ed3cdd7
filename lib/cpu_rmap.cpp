// CPU affinity reverse maps and their interrupt glue.
#include <vorex/bug.h>
#include <vorex/cpu_rmap.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/interrupt.h>
#include <vorex/slab.h>
#include <vorex/topology.h>

namespace {

void cpu_rmap_get(struct cpu_rmap *rmap) {
  s32 old = __atomic_fetch_add(&rmap->refs, 1, __ATOMIC_RELAXED);
  if (old < 1) warn_slowpath_null("include/vorex/kref", 46);
}

// Copies the nearest object of the first CPU in `mask` that is at most `dist` away from its
// own object, if that brings `cpu` closer than it is.
bool cpu_rmap_copy_neigh(struct cpu_rmap *rmap, unsigned int cpu, unsigned long mask, u16 dist) {
  for (unsigned int n = 0; n < nr_cpu_ids; n++) {
    if (!((mask >> n) & 1)) continue;
    if (rmap->near[cpu].distance > dist && rmap->near[n].distance <= dist) {
      rmap->near[cpu].nearest = rmap->near[n].nearest;
      rmap->near[cpu].distance = dist;
      return true;
    }
  }
  return false;
}

}  // namespace

struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags) {
  if (size > 0xffff) return nullptr;
  size_t obj_offset = (sizeof(struct cpu_rmap) + sizeof(void *) - 1) & ~(sizeof(void *) - 1);
  auto *rmap = static_cast<struct cpu_rmap *>(kzalloc(obj_offset + size * sizeof(void *), flags));
  if (!rmap) return nullptr;
  rmap->refs = 1;
  rmap->objects = reinterpret_cast<void **>(reinterpret_cast<char *>(rmap) + obj_offset);
  rmap->capacity = (u16)size;
  // Until affinities are known every CPU points somewhere valid, spread over the objects. A map
  // for no objects points nowhere useful; index 0 keeps lookups from dividing by zero.
  for (unsigned int cpu = 0; cpu < nr_cpu_ids && cpu < NR_CPUS; cpu++) {
    rmap->near[cpu].nearest = size ? (u16)(cpu % size) : 0;
    rmap->near[cpu].distance = CPU_RMAP_DIST_INF;
  }
  return rmap;
}

int cpu_rmap_put(struct cpu_rmap *rmap) {
  if (__atomic_sub_fetch(&rmap->refs, 1, __ATOMIC_ACQ_REL) == 0) {
    kfree(rmap);
    return 1;
  }
  return 0;
}

int cpu_rmap_add(struct cpu_rmap *rmap, void *obj) {
  BUG_ON(rmap->filled >= rmap->capacity);
  u16 index = rmap->filled++;
  rmap->objects[index] = obj;
  return index;
}

int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const unsigned long *affinity) {
  unsigned long online = cpumask_bits(cpu_online_mask)[0], update = 0;

  // CPUs that pointed at this object lose it; their nearest object is found again below.
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    if (!cpu_online(cpu) || rmap->near[cpu].nearest != index) continue;
    rmap->near[cpu].distance = CPU_RMAP_DIST_INF;
    update |= 1ul << cpu;
  }
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    if (!((affinity[0] >> cpu) & 1)) continue;
    rmap->near[cpu].nearest = index;
    rmap->near[cpu].distance = 0;
    update |= online;
  }
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    if (!((update >> cpu) & 1)) continue;
    if (cpu_rmap_copy_neigh(rmap, cpu, cpumask_bits(topology_sibling_cpumask(cpu))[0], 1)) continue;
    if (cpu_rmap_copy_neigh(rmap, cpu, cpumask_bits(topology_core_cpumask(cpu))[0], 2)) continue;
    cpu_rmap_copy_neigh(rmap, cpu, online, 3);
  }
  return 0;
}

namespace {

struct irq_glue {
  struct irq_affinity_notify notify;
  struct cpu_rmap *rmap;
  u16 index;
};

void irq_cpu_rmap_notify(struct irq_affinity_notify *notify, const unsigned long *mask) {
  auto *glue = container_of(notify, struct irq_glue, notify);
  cpu_rmap_update(glue->rmap, glue->index, mask);
}

void irq_cpu_rmap_release(struct irq_affinity_notify *notify) {
  auto *glue = container_of(notify, struct irq_glue, notify);
  cpu_rmap_put(glue->rmap);
  kfree(glue);
}

}  // namespace

int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq) {
  auto *glue = static_cast<struct irq_glue *>(kzalloc(sizeof(struct irq_glue), GFP_KERNEL));
  if (!glue) return -ENOMEM;
  glue->notify.irq = (unsigned int)irq;
  glue->notify.notify = irq_cpu_rmap_notify;
  glue->notify.release = irq_cpu_rmap_release;
  glue->rmap = rmap;
  cpu_rmap_get(rmap);
  glue->index = (u16)cpu_rmap_add(rmap, glue);
  int rc = irq_set_affinity_notifier((unsigned int)irq, &glue->notify);
  if (rc) {
    // The object's slot stays used; lookups that land on it find the freed glue, so clear it.
    rmap->objects[glue->index] = nullptr;
    cpu_rmap_put(glue->rmap);
    kfree(glue);
  }
  return rc;
}

void free_irq_cpu_rmap(struct cpu_rmap *rmap) {
  if (!rmap) return;
  for (u16 index = 0; index < rmap->filled; index++) {
    auto *glue = static_cast<struct irq_glue *>(rmap->objects[index]);
    if (glue) irq_set_affinity_notifier(glue->notify.irq, nullptr);
  }
  cpu_rmap_put(rmap);
}

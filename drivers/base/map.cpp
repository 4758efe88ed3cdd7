// Device-number maps: for a character or block device number, the object that serves it.
//
// A range is entered in the chain of every major it touches (major mod 255), and each chain is
// kept in ascending order of width, so the first record that contains a number is the narrowest
// one; between equal widths the newest comes first. Every chain ends in the base record, whose
// range covers every number, so a walk always stops there.
#include <vorex/errno.h>
#include <vorex/kobj_map.h>
#include <vorex/module.h>
#include <vorex/mutex.h>
#include <vorex/root_dev.h>
#include <vorex/slab.h>

namespace {

constexpr unsigned kChains = 255;

struct probe {
  struct probe *next;
  dev_t dev;
  unsigned long range;
  struct module *owner;
  kobj_probe_t *get;
  int (*lock)(dev_t, void *);
  void *data;
};

// How many chains a range touches: one per major, at most every chain once.
unsigned chains_of(dev_t dev, unsigned long range) {
  unsigned long n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
  return n > kChains ? kChains : (unsigned)n;
}

}  // namespace

static_assert(kChains == 255, "a map has 255 chains");

struct kobj_map {
  struct probe *probes[kChains];
  struct mutex *lock;
};

int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module, kobj_probe_t *probe,
             int (*lock)(dev_t, void *), void *data) {
  unsigned n = chains_of(dev, range);
  unsigned index = MAJOR(dev);
  auto *p = static_cast<struct probe *>(kmalloc_array(n, sizeof(struct probe), GFP_KERNEL));
  if (!p) return -ENOMEM;
  for (unsigned i = 0; i < n; i++) p[i] = {nullptr, dev, range, module, probe, lock, data};
  mutex_guard g(domain->lock);
  for (unsigned i = 0; i < n; i++, p++) {
    struct probe **s = &domain->probes[(index + i) % kChains];
    while (*s && (*s)->range < range) s = &(*s)->next;
    p->next = *s;
    *s = p;
  }
  return 0;
}

void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range) {
  unsigned n = chains_of(dev, range);
  unsigned index = MAJOR(dev);
  struct probe *found = nullptr;
  {
    mutex_guard g(domain->lock);
    for (unsigned i = 0; i < n; i++) {
      for (struct probe **s = &domain->probes[(index + i) % kChains]; *s; s = &(*s)->next) {
        struct probe *p = *s;
        if (p->dev == dev && p->range == range) {
          *s = p->next;
          if (!found) found = p;
          break;
        }
      }
    }
  }
  kfree(found);
}

struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index) {
  unsigned long best = ~0ul;
retry:
  mutex_lock(domain->lock);
  for (struct probe *p = domain->probes[MAJOR(dev) % kChains]; p; p = p->next) {
    if (dev < p->dev || dev - p->dev > p->range - 1) continue;
    if (p->range - 1 >= best) break;
    if (!try_module_get(p->owner)) continue;
    struct module *owner = p->owner;
    kobj_probe_t *probe = p->get;
    void *data = p->data;
    best = p->range - 1;
    *index = (int)(dev - p->dev);
    if (p->lock && p->lock(dev, data) < 0) {
      module_put(owner);
      continue;
    }
    // The probe may sleep or load a driver that maps more ranges: it runs without the lock, with
    // the owner held so that it cannot go meanwhile.
    mutex_unlock(domain->lock);
    struct kobject *kobj = probe(dev, index, data);
    module_put(owner);
    if (kobj) return kobj;
    goto retry;
  }
  mutex_unlock(domain->lock);
  return nullptr;
}

struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock) {
  auto *p = static_cast<struct kobj_map *>(kzalloc(sizeof(struct kobj_map), GFP_KERNEL));
  auto *base = static_cast<struct probe *>(kzalloc(sizeof(struct probe), GFP_KERNEL));
  if (!p || !base) {
    kfree(p);
    kfree(base);
    return nullptr;
  }
  base->dev = 1;
  base->range = ~0ul;
  base->get = base_probe;
  for (auto &chain : p->probes) chain = base;
  p->lock = lock;
  return p;
}

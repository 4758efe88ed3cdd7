// Cache information in sysfs: per CPU a "cache" directory with one "index<M>" directory per
// cache leaf the architecture describes. Leaves above level 1 are shared with the other online
// CPUs that report the same leaf; level-1 caches count as private.
#include <vorex/cacheinfo.h>
#include <vorex/cpu.h>
#include <vorex/cpu_device.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/notifier.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>

// Each CPU's cache description. info_list holds num_leaves leaves: detect_cache_attributes
// allocates it and free_cache_attributes frees it. A null info_list means the CPU has no
// description.
static DEFINE_PER_CPU(struct cpu_cacheinfo, ci_cpu_cacheinfo);
// The CPU's "cache" directory device, made by cache_add_dev and cleared by cpu_cache_sysfs_exit.
static DEFINE_PER_CPU(struct device *, ci_cache_dev);
// Array of num_leaves index<M> device pointers for the CPU; an entry stays null for a leaf marked
// disable_sysfs.
static DEFINE_PER_CPU(struct device **, ci_index_dev);
// CPUs whose cache directories exist.
static cpumask_t cache_dev_map;
// Set only after every online CPU at start-up got its directories and the hotplug notifier was
// registered.
static bool cacheinfo_notifier_on;

// Returns the per-CPU record even for a CPU that was never detected, so callers test info_list
// before using the leaves.
struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu) { return &per_cpu(ci_cpu_cacheinfo, cpu); }

// No bounds check here: callers keep index below the CPU's num_leaves, and for siblings they
// compare with that CPU's own count first.
static struct cacheinfo *leaf_of(unsigned int cpu, unsigned int index) {
  return get_cpu_cacheinfo(cpu)->info_list + index;
}

// Fills the shared_cpu_map of each of cpu's leaves. Leaves are matched across CPUs by index alone:
// index M of this CPU is taken to be the same cache as index M of any other online CPU with more
// than M leaves. Each link is made both ways, so a CPU coming online later also adds itself to the
// maps of CPUs already present.
static void cache_shared_cpu_map_setup(unsigned int cpu) {
  struct cpu_cacheinfo *this_cpu_ci = get_cpu_cacheinfo(cpu);
  for (unsigned int index = 0; index < this_cpu_ci->num_leaves; index++) {
    struct cacheinfo *this_leaf = leaf_of(cpu, index);
    // A map that is not empty was filled earlier, by populate_cache_leaves or by a sibling's
    // setup, and is kept. The leaves come from kcalloc, so an untouched map is empty.
    if (!cpumask_empty(&this_leaf->shared_cpu_map)) continue;
    cpumask_set_cpu(cpu, &this_leaf->shared_cpu_map);
    // Level-1 leaves keep only their own CPU.
    if (this_leaf->level == 1) continue;
    int i;
    for_each_online_cpu(i) {
      if ((unsigned int)i == cpu) continue;
      struct cpu_cacheinfo *sib_ci = get_cpu_cacheinfo(i);
      // CPUs not detected, or with fewer leaves, are skipped. Example: CPU1 comes online with leaf
      // 2 at level 2 while CPU0 has three leaves. CPU0's leaf 2 gains bit 1 and CPU1's leaf 2
      // gains bit 0, so both maps read {0,1}.
      if (!sib_ci->info_list || index >= sib_ci->num_leaves) continue;
      cpumask_set_cpu(cpu, &leaf_of(i, index)->shared_cpu_map);
      cpumask_set_cpu(i, &this_leaf->shared_cpu_map);
    }
  }
}

// Undoes the setup for cpu: cpu leaves each sibling's map and each sibling leaves cpu's map.
// Afterwards each of cpu's leaves has at most its own bit.
static void cache_shared_cpu_map_remove(unsigned int cpu) {
  struct cpu_cacheinfo *this_cpu_ci = get_cpu_cacheinfo(cpu);
  for (unsigned int index = 0; index < this_cpu_ci->num_leaves; index++) {
    struct cacheinfo *this_leaf = leaf_of(cpu, index);
    int sibling;
    for_each_cpu(sibling, &this_leaf->shared_cpu_map) {
      if ((unsigned int)sibling == cpu) continue;
      struct cpu_cacheinfo *sib_ci = get_cpu_cacheinfo(sibling);
      // A sibling whose list is gone or shorter has no leaf at this index to clear.
      if (sib_ci->info_list && index < sib_ci->num_leaves)
        cpumask_clear_cpu(cpu, &leaf_of(sibling, index)->shared_cpu_map);
      cpumask_clear_cpu(sibling, &this_leaf->shared_cpu_map);
    }
  }
}

// Does nothing for a CPU without info_list, so a second call is harmless. The CPU is taken out of
// its siblings' maps before its leaves are freed. The counts go back to zero, so later loops over
// num_leaves do nothing.
void free_cache_attributes(unsigned int cpu) {
  struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
  if (!ci->info_list) return;
  cache_shared_cpu_map_remove(cpu);
  kfree(ci->info_list);
  ci->info_list = nullptr;
  ci->num_leaves = 0;
  ci->num_levels = 0;
}

int detect_cache_attributes(unsigned int cpu) {
  struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
  // init_cache_level sets num_leaves. A failure, or zero leaves, gives -ENOENT with nothing
  // allocated.
  if (init_cache_level(cpu) || !ci->num_leaves) return -ENOENT;
  // kcalloc zeroes the leaves, so every shared_cpu_map starts empty, which
  // cache_shared_cpu_map_setup relies on.
  ci->info_list = static_cast<struct cacheinfo *>(kcalloc(ci->num_leaves, sizeof(struct cacheinfo), GFP_KERNEL));
  if (!ci->info_list) return -ENOMEM;
  int ret = populate_cache_leaves(cpu);
  if (ret) {
    // Frees the list again. No map has been linked yet, so no sibling is touched.
    free_cache_attributes(cpu);
    return ret;
  }
  // Shared maps are set only once the leaves are filled, since the setup reads each leaf's level.
  cache_shared_cpu_map_setup(cpu);
  return 0;
}

// ---- The index<M> files ----

static struct cacheinfo *dev_leaf(struct device *dev) { return static_cast<struct cacheinfo *>(dev_get_drvdata(dev)); }

// Every show function reads the leaf that cache_add_dev stored as driver data of the index<M>
// device.
static ssize_t type_show(struct device *dev, struct device_attribute *, char *buf) {
  switch (dev_leaf(dev)->type) {
    case CACHE_TYPE_DATA: return sprintf(buf, "Data\n");
    case CACHE_TYPE_INST: return sprintf(buf, "Instruction\n");
    case CACHE_TYPE_UNIFIED: return sprintf(buf, "Unified\n");
    // A type of 0 hides the file; any other unknown value reads as -EINVAL.
    default: return -EINVAL;
  }
}
static ssize_t level_show(struct device *dev, struct device_attribute *, char *buf) {
  return sprintf(buf, "%u\n", dev_leaf(dev)->level);
}
static ssize_t shared_cpu_map_show(struct device *dev, struct device_attribute *, char *buf) {
  return cpumap_print_to_pagebuf(false, buf, &dev_leaf(dev)->shared_cpu_map);
}
static ssize_t shared_cpu_list_show(struct device *dev, struct device_attribute *, char *buf) {
  return cpumap_print_to_pagebuf(true, buf, &dev_leaf(dev)->shared_cpu_map);
}
static ssize_t coherency_line_size_show(struct device *dev, struct device_attribute *, char *buf) {
  return sprintf(buf, "%u\n", dev_leaf(dev)->coherency_line_size);
}
static ssize_t ways_of_associativity_show(struct device *dev, struct device_attribute *, char *buf) {
  return sprintf(buf, "%u\n", dev_leaf(dev)->ways_of_associativity);
}
static ssize_t number_of_sets_show(struct device *dev, struct device_attribute *, char *buf) {
  return sprintf(buf, "%u\n", dev_leaf(dev)->number_of_sets);
}
// Bytes to KiB, rounded down: 32768 gives "32K" and 1536 gives "1K".
static ssize_t size_show(struct device *dev, struct device_attribute *, char *buf) {
  return sprintf(buf, "%uK\n", dev_leaf(dev)->size >> 10);
}
static ssize_t allocation_policy_show(struct device *dev, struct device_attribute *, char *buf) {
  // With both allocate bits set, ReadWriteAllocate wins over the single-bit tests. With no bit set
  // the read is empty, but the file is hidden then.
  unsigned int a = dev_leaf(dev)->attributes & CACHE_ALLOCATE_POLICY_MASK;
  if (a == CACHE_ALLOCATE_POLICY_MASK) return sprintf(buf, "ReadWriteAllocate\n");
  if (a & CACHE_READ_ALLOCATE) return sprintf(buf, "ReadAllocate\n");
  if (a & CACHE_WRITE_ALLOCATE) return sprintf(buf, "WriteAllocate\n");
  return 0;
}
static ssize_t write_policy_show(struct device *dev, struct device_attribute *, char *buf) {
  unsigned int a = dev_leaf(dev)->attributes;
  // Write-through wins when both bits are set.
  if (a & CACHE_WRITE_THROUGH) return sprintf(buf, "WriteThrough\n");
  if (a & CACHE_WRITE_BACK) return sprintf(buf, "WriteBack\n");
  return 0;
}
static ssize_t physical_line_partition_show(struct device *dev, struct device_attribute *, char *buf) {
  return sprintf(buf, "%u\n", dev_leaf(dev)->physical_line_partition);
}

static struct device_attribute dev_attr_type = {{"type", 0444}, type_show, nullptr};
static struct device_attribute dev_attr_level = {{"level", 0444}, level_show, nullptr};
static struct device_attribute dev_attr_shared_cpu_map = {{"shared_cpu_map", 0444}, shared_cpu_map_show, nullptr};
static struct device_attribute dev_attr_shared_cpu_list = {{"shared_cpu_list", 0444}, shared_cpu_list_show, nullptr};
static struct device_attribute dev_attr_coherency_line_size = {{"coherency_line_size", 0444},
                                                               coherency_line_size_show, nullptr};
static struct device_attribute dev_attr_ways_of_associativity = {{"ways_of_associativity", 0444},
                                                                 ways_of_associativity_show, nullptr};
static struct device_attribute dev_attr_number_of_sets = {{"number_of_sets", 0444}, number_of_sets_show, nullptr};
static struct device_attribute dev_attr_size = {{"size", 0444}, size_show, nullptr};
static struct device_attribute dev_attr_allocation_policy = {{"allocation_policy", 0444}, allocation_policy_show,
                                                             nullptr};
static struct device_attribute dev_attr_write_policy = {{"write_policy", 0444}, write_policy_show, nullptr};
static struct device_attribute dev_attr_physical_line_partition = {{"physical_line_partition", 0444},
                                                                   physical_line_partition_show, nullptr};

// Null-ended list shared by all index<M> devices. The is_visible hook below decides, per leaf,
// which of these files appear.
static struct attribute *cache_default_attrs[] = {
    &dev_attr_type.attr,
    &dev_attr_level.attr,
    &dev_attr_shared_cpu_map.attr,
    &dev_attr_shared_cpu_list.attr,
    &dev_attr_coherency_line_size.attr,
    &dev_attr_ways_of_associativity.attr,
    &dev_attr_number_of_sets.attr,
    &dev_attr_size.attr,
    &dev_attr_allocation_policy.attr,
    &dev_attr_write_policy.attr,
    &dev_attr_physical_line_partition.attr,
    nullptr,
};

// A file is shown only when the leaf has the value it prints.
static umode_t cache_default_attrs_is_visible(struct kobject *kobj, struct attribute *attr, int) {
  // Returning 0 hides the file for this leaf; otherwise the attribute's own 0444 mode is kept.
  // Example: a leaf with number_of_sets 0 gets no number_of_sets file.
  const struct cacheinfo *leaf = dev_leaf(kobj_to_dev(kobj));
  umode_t mode = attr->mode;
  if (attr == &dev_attr_type.attr) return leaf->type ? mode : 0;
  if (attr == &dev_attr_level.attr) return leaf->level ? mode : 0;
  if (attr == &dev_attr_shared_cpu_map.attr || attr == &dev_attr_shared_cpu_list.attr)
    return cpumask_empty(&leaf->shared_cpu_map) ? 0 : mode;
  if (attr == &dev_attr_coherency_line_size.attr) return leaf->coherency_line_size ? mode : 0;
  if (attr == &dev_attr_ways_of_associativity.attr) return leaf->size ? mode : 0;
  if (attr == &dev_attr_number_of_sets.attr) return leaf->number_of_sets ? mode : 0;
  if (attr == &dev_attr_size.attr) return leaf->size ? mode : 0;
  if (attr == &dev_attr_allocation_policy.attr) return (leaf->attributes & CACHE_ALLOCATE_POLICY_MASK) ? mode : 0;
  if (attr == &dev_attr_write_policy.attr) return (leaf->attributes & CACHE_WRITE_POLICY_MASK) ? mode : 0;
  if (attr == &dev_attr_physical_line_partition.attr) return leaf->physical_line_partition ? mode : 0;
  // Attributes not tested above stay visible.
  return mode;
}

static const struct attribute_group cache_default_group = {.is_visible = cache_default_attrs_is_visible,
                                                           .attrs = cache_default_attrs};
// Passed to cpu_device_create, so each index<M> device gets these files when it is made.
static const struct attribute_group *cache_default_groups[] = {&cache_default_group, nullptr};

// ---- Directories ----

static void cpu_cache_sysfs_exit(unsigned int cpu) {
  // Tears down in reverse: the index devices first, then the parent "cache" device. It loops over
  // num_leaves, so it must run before free_cache_attributes zeroes that count. It also works on a
  // half-built CPU, since null entries are skipped.
  struct device **index = per_cpu(ci_index_dev, cpu);
  if (index) {
    for (unsigned int i = 0; i < get_cpu_cacheinfo(cpu)->num_leaves; i++)
      if (index[i]) device_unregister(index[i]);
    kfree(index);
    per_cpu(ci_index_dev, cpu) = nullptr;
  }
  if (per_cpu(ci_cache_dev, cpu)) device_unregister(per_cpu(ci_cache_dev, cpu));
  per_cpu(ci_cache_dev, cpu) = nullptr;
}

int cache_add_dev(unsigned int cpu) {
  struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
  // detect_cache_attributes must already have run for this CPU.
  if (!ci->info_list) return -ENOENT;
  // The parent directory, named "cache", under the CPU's device. It has no driver data and no
  // files of its own.
  struct device *parent = cpu_device_create(get_cpu_device(cpu), nullptr, nullptr, "cache");
  if (IS_ERR(parent)) return (int)PTR_ERR(parent);
  per_cpu(ci_cache_dev, cpu) = parent;
  auto **index = static_cast<struct device **>(kcalloc(ci->num_leaves, sizeof(struct device *), GFP_KERNEL));
  if (!index) {
    // Removes the parent device made above.
    cpu_cache_sysfs_exit(cpu);
    return -ENOMEM;
  }
  per_cpu(ci_index_dev, cpu) = index;
  for (unsigned int i = 0; i < ci->num_leaves; i++) {
    struct cacheinfo *leaf = leaf_of(cpu, i);
    // Leaves marked disable_sysfs get no directory, and their array entry stays null.
    if (leaf->disable_sysfs) continue;
    // Names come out as index0, index1, and so on. The leaf pointer becomes the driver data read
    // by every show function.
    struct device *d = cpu_device_create(parent, leaf, cache_default_groups, "index%1u", i);
    if (IS_ERR(d)) {
      // Removes every directory made so far, the parent included.
      cpu_cache_sysfs_exit(cpu);
      return (int)PTR_ERR(d);
    }
    index[i] = d;
  }
  // Set only once every directory exists; cache_remove_dev tests this bit.
  cpumask_set_cpu(cpu, &cache_dev_map);
  return 0;
}

static void cache_remove_dev(unsigned int cpu) {
  // A CPU whose directories were never completed has nothing to remove here.
  if (!cpumask_test_cpu(cpu, &cache_dev_map)) return;
  cpumask_clear_cpu(cpu, &cache_dev_map);
  cpu_cache_sysfs_exit(cpu);
}

static int cacheinfo_cpu_online(unsigned int cpu) {
  // A detect failure leaves nothing allocated, so it is returned as it is.
  int rc = detect_cache_attributes(cpu);
  if (rc) return rc;
  rc = cache_add_dev(cpu);
  if (rc) {
    // cache_add_dev has already removed its directories; this frees the leaves and the sibling map
    // bits.
    free_cache_attributes(cpu);
    pr_err("error populating cacheinfo..cpu%d\n", cpu);
  }
  return rc;
}

static int cacheinfo_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu) {
  auto cpu = (unsigned int)(unsigned long)hcpu;
  int rc = 0;
  // Frozen variants of the events are handled like the plain ones.
  switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
      rc = cacheinfo_cpu_online(cpu);
      break;
    case CPU_DEAD:
      // Directories go before the leaves, since their teardown reads num_leaves.
      cache_remove_dev(cpu);
      free_cache_attributes(cpu);
      break;
  }
  // 0 becomes a plain success value, and any error becomes one the notifier chain reports.
  return notifier_from_errno(rc);
}

static struct notifier_block cacheinfo_cpu_notifier = {cacheinfo_cpu_callback, nullptr, 0};

bool cacheinfo_notifier_registered() { return cacheinfo_notifier_on; }

// The architecture describes no caches here, so this ends with -ENOENT at the first CPU and no
// directory or notifier is made; the start-up of the system goes on.
int __init cacheinfo_sysfs_init() {
  int rc = 0;
  // The walk over the online CPUs and the notifier registration both run between
  // cpu_maps_update_begin and cpu_maps_update_done.
  cpu_maps_update_begin();
  int cpu;
  for_each_online_cpu(cpu) {
    rc = cacheinfo_cpu_online((unsigned int)cpu);
    // The first failure stops the walk. CPUs already handled keep their directories, and the
    // notifier stays unregistered.
    if (rc) break;
  }
  if (!rc) {
    __register_cpu_notifier(&cacheinfo_cpu_notifier);
    cacheinfo_notifier_on = true;
  }
  cpu_maps_update_done();
  return rc;
}
device_initcall(cacheinfo_sysfs_init);

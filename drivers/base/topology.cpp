// The "topology" group of each online CPU's device: its package and core and the CPUs it shares
// them with, as the architecture's maps hold them. It comes and goes with the CPU.
#include <vorex/cpu.h>
#include <vorex/cpu_device.h>
#include <vorex/cpumask.h>
#include <vorex/init.h>
#include <vorex/notifier.h>
#include <vorex/sprintf.h>
#include <vorex/topology.h>

#include <asm/cpu-info.h>

static ssize_t physical_package_id_show(struct device *dev, struct device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", cpu_data[dev->id].package);
}
static ssize_t core_id_show(struct device *dev, struct device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", cpu_data[dev->id].core);
}
static ssize_t thread_siblings_show(struct device *dev, struct device_attribute *, char *buf) {
  return cpumap_print_to_pagebuf(false, buf, topology_sibling_cpumask(dev->id));
}
static ssize_t thread_siblings_list_show(struct device *dev, struct device_attribute *, char *buf) {
  return cpumap_print_to_pagebuf(true, buf, topology_sibling_cpumask(dev->id));
}
static ssize_t core_siblings_show(struct device *dev, struct device_attribute *, char *buf) {
  return cpumap_print_to_pagebuf(false, buf, topology_core_cpumask(dev->id));
}
static ssize_t core_siblings_list_show(struct device *dev, struct device_attribute *, char *buf) {
  return cpumap_print_to_pagebuf(true, buf, topology_core_cpumask(dev->id));
}

static struct device_attribute dev_attr_physical_package_id = {{"physical_package_id", 0444},
                                                               physical_package_id_show, nullptr};
static struct device_attribute dev_attr_core_id = {{"core_id", 0444}, core_id_show, nullptr};
static struct device_attribute dev_attr_thread_siblings = {{"thread_siblings", 0444}, thread_siblings_show, nullptr};
static struct device_attribute dev_attr_thread_siblings_list = {{"thread_siblings_list", 0444},
                                                                thread_siblings_list_show, nullptr};
static struct device_attribute dev_attr_core_siblings = {{"core_siblings", 0444}, core_siblings_show, nullptr};
static struct device_attribute dev_attr_core_siblings_list = {{"core_siblings_list", 0444},
                                                              core_siblings_list_show, nullptr};

static struct attribute *default_attrs[] = {
    &dev_attr_physical_package_id.attr, &dev_attr_core_id.attr,
    &dev_attr_thread_siblings.attr,     &dev_attr_thread_siblings_list.attr,
    &dev_attr_core_siblings.attr,       &dev_attr_core_siblings_list.attr,
    nullptr,
};
const struct attribute_group topology_attr_group = {.name = "topology", .attrs = default_attrs};

// CPUs whose group exists. A failed bring-up is undone without the "dead" notification, so the
// group can outlive the attempt: the next "prepare" must find it there rather than fail on it,
// or the CPU could never come up again. Changed only from the CPU chain or under the maps lock.
static cpumask_t topology_shown;

static int topology_add_dev(unsigned int cpu) {
  struct device *dev = get_cpu_device(cpu);
  if (!dev || cpumask_test_cpu(cpu, &topology_shown)) return 0;
  int rc = sysfs_create_group(&dev->kobj, &topology_attr_group);
  if (!rc) cpumask_set_cpu(cpu, &topology_shown);
  return rc;
}
static void topology_remove_dev(unsigned int cpu) {
  struct device *dev = get_cpu_device(cpu);
  if (!dev || !cpumask_test_cpu(cpu, &topology_shown)) return;
  sysfs_remove_group(&dev->kobj, &topology_attr_group);
  cpumask_clear_cpu(cpu, &topology_shown);
}

int topology_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu) {
  auto cpu = (unsigned int)(unsigned long)hcpu;
  int rc = 0;
  switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE | CPU_TASKS_FROZEN:
      rc = topology_add_dev(cpu);
      break;
    case CPU_UP_CANCELED:
    case CPU_UP_CANCELED | CPU_TASKS_FROZEN:
    case CPU_DEAD:
    case CPU_DEAD | CPU_TASKS_FROZEN:
      topology_remove_dev(cpu);
      break;
  }
  return notifier_from_errno(rc);
}

static struct notifier_block topology_cpu_notifier = {topology_cpu_callback, nullptr, 0};

// Under the CPU maps lock no CPU comes or goes between the walk and the notifier's arrival.
int __init topology_sysfs_init() {
  int rc = 0;
  cpu_maps_update_begin();
  int cpu;
  for_each_online_cpu(cpu) {
    rc = topology_add_dev((unsigned int)cpu);
    if (rc) break;
  }
  if (!rc) __register_cpu_notifier(&topology_cpu_notifier);
  cpu_maps_update_done();
  return rc;
}
device_initcall(topology_sysfs_init);

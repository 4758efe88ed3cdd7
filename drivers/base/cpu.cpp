// The "cpu" subsystem: one device per present CPU under /sys/devices/system/cpu, the system-wide
// CPU masks on its root, the online switch of hot-pluggable CPUs and the hotplug state files.
#include <vorex/bug.h>
#include <vorex/cpu.h>
#include <vorex/cpu_device.h>
#include <vorex/cpumask.h>
#include <vorex/init.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/sched/topology.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <asm/page.h>

#include "base.h"

// Holds each CPU's registered device, indexed by CPU number. register_cpu sets it, unregister_cpu
// clears it and get_cpu_device reads it. It stays null for CPUs that were never registered.
static DEFINE_PER_CPU(struct device *, cpu_sys_devices);

// No driver binds to a CPU device.
static int cpu_subsys_match(struct device *, struct device_driver *) { return 0; }
// The bus's online and offline hooks use the device's id as the CPU number and pass back whatever
// cpu_up or cpu_down returns.
static int cpu_subsys_online(struct device *dev) { return cpu_up(dev->id); }
static int cpu_subsys_offline(struct device *dev) { return cpu_down(dev->id); }

struct bus_type cpu_subsys = {
    .name = "cpu",
    .dev_name = "cpu",
    .match = cpu_subsys_match,
    .online = cpu_subsys_online,
    .offline = cpu_subsys_offline,
};

// ---- The root's files ----

static ssize_t print_cpus_list(char *buf, const struct cpumask *m) { return cpumap_print_to_pagebuf(true, buf, m); }

// Each mask handler prints a range list through cpumap_print_to_pagebuf with list set to true.
static ssize_t online_cpus_show(struct device *, struct device_attribute *, char *buf) {
  return print_cpus_list(buf, cpu_online_mask);
}
static ssize_t possible_cpus_show(struct device *, struct device_attribute *, char *buf) {
  return print_cpus_list(buf, cpu_possible_mask);
}
static ssize_t present_cpus_show(struct device *, struct device_attribute *, char *buf) {
  return print_cpus_list(buf, cpu_present_mask);
}
static ssize_t kernel_max_show(struct device *, struct device_attribute *, char *buf) {
  // Prints the highest CPU number the build supports; for example, NR_CPUS of 64 prints 63.
  return sprintf(buf, "%d\n", NR_CPUS - 1);
}
// The list is cut two bytes short of the page so that the newline and the terminator fit.
static ssize_t offline_show(struct device *, struct device_attribute *, char *buf) {
  cpumask_t offline;
  // Offline means possible but not online. For example, possible 0-7 and online 0-3,6 leave 4-5,7.
  cpumask_andnot(&offline, cpu_possible_mask, cpu_online_mask);
  // scnprintf returns the count actually written, at most PAGE_SIZE - 3, so the two bytes added
  // below always stay inside the page.
  int n = scnprintf(buf, PAGE_SIZE - 2, "%*pbl", nr_cpu_ids, cpumask_bits(&offline));
  buf[n++] = '\n';
  buf[n] = '\0';
  return n;
}
static ssize_t isolated_show(struct device *, struct device_attribute *, char *buf) {
  return print_cpus_list(buf, &cpu_isolated_map);
}

// Every root file is read-only: mode 0444 with a null store handler.
static struct device_attribute cpu_attr_online = {{"online", 0444}, online_cpus_show, nullptr};
static struct device_attribute cpu_attr_possible = {{"possible", 0444}, possible_cpus_show, nullptr};
static struct device_attribute cpu_attr_present = {{"present", 0444}, present_cpus_show, nullptr};
static struct device_attribute dev_attr_kernel_max = {{"kernel_max", 0444}, kernel_max_show, nullptr};
static struct device_attribute dev_attr_offline = {{"offline", 0444}, offline_show, nullptr};
static struct device_attribute dev_attr_isolated = {{"isolated", 0444}, isolated_show, nullptr};

static struct attribute *cpu_root_attrs[] = {
    &cpu_attr_online.attr,     &cpu_attr_possible.attr, &cpu_attr_present.attr,
    &dev_attr_kernel_max.attr, &dev_attr_offline.attr,  &dev_attr_isolated.attr,
    nullptr,
};
// The group has no name, so its files sit directly on the subsystem root rather than in a
// subdirectory.
static const struct attribute_group cpu_root_attr_group = {.attrs = cpu_root_attrs};
static const struct attribute_group *cpu_root_attr_groups[] = {&cpu_root_attr_group, nullptr};

void __init cpu_dev_init() {
  // A registration failure panics instead of returning an error.
  if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups)) panic("Failed to register CPU subsystem");
}

// ---- CPU devices ----

// The record is static: nothing to free.
static void cpu_device_release(struct device *) {}

// The caller must set hotpluggable beforehand. dev is zeroed before it is filled, so anything
// already in it is discarded, and node_id is forced to 0.
int register_cpu(struct cpu *cpu, int num) {
  cpu->node_id = 0;
  memset(&cpu->dev, 0, sizeof(cpu->dev));
  cpu->dev.id = (u32)num;
  cpu->dev.bus = &cpu_subsys;
  cpu->dev.release = cpu_device_release;
  cpu->dev.offline_disabled = !cpu->hotpluggable;
  // Marks the device offline when the CPU is not running at registration time.
  cpu->dev.offline = !cpu_online(num);
  // The common and the hot-pluggable attribute sets are both empty here: a CPU's own files are
  // the device core's "uevent" and, when it may go offline, "online".
  int error = device_register(&cpu->dev);
  if (error) {
    // Drops the reference on failure; the release hook frees nothing and the per-CPU slot is left
    // unset.
    put_device(&cpu->dev);
    return error;
  }
  // Set only after a successful registration, so get_cpu_device never returns a device that failed
  // to register.
  per_cpu(cpu_sys_devices, num) = &cpu->dev;
  return 0;
}

void unregister_cpu(struct cpu *cpu) {
  unsigned int num = cpu->dev.id;
  device_unregister(&cpu->dev);
  // Clearing the slot makes later get_cpu_device calls for this CPU return null.
  per_cpu(cpu_sys_devices, num) = nullptr;
}

struct device *get_cpu_device(unsigned int cpu) {
  // The range check runs before the per-CPU lookup, so an out-of-range or impossible number yields
  // null and never indexes a slot.
  if (cpu >= nr_cpu_ids || !cpu_possible(cpu)) return nullptr;
  return per_cpu(cpu_sys_devices, cpu);
}

bool cpu_is_hotpluggable(unsigned int cpu) {
  struct device *dev = get_cpu_device(cpu);
  // Registered devices are embedded in struct cpu, which lets container_of reach the flag. A
  // missing device gives false.
  return dev && container_of(dev, struct cpu, dev)->hotpluggable;
}

static void device_create_release(struct device *dev) { kfree(dev); }

// On every failure the result is an ERR_PTR, never null. If naming fails, device_add is skipped;
// put_device then reaches device_create_release, which frees the allocation.
struct device *cpu_device_create(struct device *parent, void *drvdata, const struct attribute_group **groups,
                                 const char *fmt, ...) {
  auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
  if (!dev) return ERR_PTR(-ENOMEM);
  device_initialize(dev);
  dev->parent = parent;
  dev->groups = groups;
  dev->release = device_create_release;
  dev_set_drvdata(dev, drvdata);
  va_list args;
  va_start(args, fmt);
  int error = kobject_set_name_vargs(&dev->kobj, fmt, args);
  va_end(args);
  if (!error) error = device_add(dev);
  if (error) {
    put_device(dev);
    return ERR_PTR(error);
  }
  return dev;
}

// ---- The hotplug state files ----

static ssize_t cpuhp_states_show(struct device *, struct device_attribute *, char *buf) {
  return show_cpuhp_states(buf);
}
static ssize_t cpuhp_state_show(struct device *dev, struct device_attribute *, char *buf) {
  // The per-CPU hotplug handlers pass the device id through as the CPU number.
  return show_cpuhp_state(dev->id, buf);
}
static ssize_t cpuhp_target_show(struct device *dev, struct device_attribute *, char *buf) {
  return show_cpuhp_target(dev->id, buf);
}
static ssize_t cpuhp_target_store(struct device *dev, struct device_attribute *, const char *buf, size_t count) {
  return write_cpuhp_target(dev->id, buf, count);
}

static struct device_attribute dev_attr_states = {{"states", 0444}, cpuhp_states_show, nullptr};
static struct device_attribute dev_attr_state = {{"state", 0444}, cpuhp_state_show, nullptr};
// Only target is writable (0644). write_cpuhp_target's return value becomes the write's result.
static struct device_attribute dev_attr_target = {{"target", 0644}, cpuhp_target_show, cpuhp_target_store};

static struct attribute *cpuhp_cpu_attrs[] = {&dev_attr_state.attr, &dev_attr_target.attr, nullptr};
// Naming the group "hotplug" places its files in a subdirectory. Each CPU gets state and target;
// the root gets states.
static const struct attribute_group cpuhp_cpu_attr_group = {.name = "hotplug", .attrs = cpuhp_cpu_attrs};
static struct attribute *cpuhp_cpu_root_attrs[] = {&dev_attr_states.attr, nullptr};
static const struct attribute_group cpuhp_cpu_root_attr_group = {.name = "hotplug", .attrs = cpuhp_cpu_root_attrs};

// After the CPU devices: every possible CPU that has one gets its group.
int __init cpuhp_sysfs_init() {
  int ret = sysfs_create_group(&cpu_subsys.dev_root->kobj, &cpuhp_cpu_root_attr_group);
  if (ret) return ret;
  int cpu;
  for_each_possible_cpu(cpu) {
    struct device *dev = get_cpu_device((unsigned int)cpu);
    if (!dev) continue;
    ret = sysfs_create_group(&dev->kobj, &cpuhp_cpu_attr_group);
    // A failure returns at once, and the groups already created on earlier CPUs stay in place.
    if (ret) return ret;
  }
  return 0;
}
device_initcall(cpuhp_sysfs_init);

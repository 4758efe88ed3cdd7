// CPUs in the device model: one device "cpu<N>" per present CPU on the "cpu" subsystem
// (/sys/devices/system/cpu), its online switch, and the per-CPU "topology" group.
#pragma once

#include <vorex/device.h>
#include <vorex/percpu.h>

// One per possible CPU; the architecture fills `hotpluggable` before registering it.
struct cpu {
  int node_id;       // memory node: always 0
  int hotpluggable;  // nonzero: the CPU may be taken offline (the device gets an "online" file)
  struct device dev;
};

extern struct bus_type cpu_subsys;

// Registers `cpu` as device "cpu<num>": 0 or the device core's error.
int register_cpu(struct cpu *cpu, int num);
void unregister_cpu(struct cpu *cpu);
// The registered device of CPU `cpu`, or null (not registered, not possible, out of range).
struct device *get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);
// A plain device below `parent` (no bus, no class), freed on its last put: the device or an
// ERR_PTR.
__printf(4, 5) struct device *cpu_device_create(struct device *parent, void *drvdata,
                                                const struct attribute_group **groups, const char *fmt, ...);

// Start-up of the per-CPU groups (the subsystem itself is cpu_dev_init, from driver_init).
int topology_sysfs_init();
// The hotplug files: "hotplug/states" on the root, "hotplug/state" and "hotplug/target" per CPU.
int cpuhp_sysfs_init();

// The topology notifier on the CPU chain, for tests: adds the group on prepare, removes it when
// bringing up was cancelled or the CPU died.
int topology_cpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu);
extern const struct attribute_group topology_attr_group;

// /sys/devices/system/clockevents/clockevent<cpu>: one device per possible CPU with its tick
// device's files. Kept apart from clockevents.cpp so that the tick devices build without the
// driver core.
#include <vorex/clockchips.h>
#include <vorex/cpumask.h>
#include <vorex/device.h>
#include <vorex/init.h>

// dev->id holds the CPU number set in tick_init_sysfs.
static ssize_t current_device_attr_show(struct device *dev, struct device_attribute *, char *buf) {
  return current_device_show((int)dev->id, buf);
}
static ssize_t unbind_device_attr_store(struct device *dev, struct device_attribute *, const char *buf, size_t count) {
  return unbind_device_store((int)dev->id, buf, count);
}

// current_device is read-only for everyone and has no store. unbind_device is write-only for the
// owner and has no show.
static const struct device_attribute dev_attr_current_device = {{"current_device", 0444}, current_device_attr_show,
                                                                 nullptr};
static const struct device_attribute dev_attr_unbind_device = {{"unbind_device", 0200}, nullptr,
                                                               unbind_device_attr_store};

static struct bus_type clockevents_subsys = {.name = "clockevents", .dev_name = "clockevent"};
// One slot per possible CPU number, though only possible CPUs are registered.
static struct device tick_percpu_dev[NR_CPUS];

// The files are created only after the device registers, and each step runs only if the previous
// one succeeded.
static int tick_init_sysfs(int cpu) {
  struct device *dev = &tick_percpu_dev[cpu];
  dev->id = (u32)cpu;
  dev->bus = &clockevents_subsys;
  int error = device_register(dev);
  if (!error) error = device_create_file(dev, &dev_attr_current_device);
  if (!error) error = device_create_file(dev, &dev_attr_unbind_device);
  return error;
}

// The subsystem must exist before any device on its bus. The loop stops at the first error and
// leaves earlier CPUs registered.
static int clockevents_init_sysfs() {
  int error = subsys_system_register(&clockevents_subsys, nullptr);
  int cpu;
  for_each_possible_cpu(cpu) {
    if (error) break;
    error = tick_init_sysfs(cpu);
  }
  return error;
}
device_initcall(clockevents_init_sysfs);

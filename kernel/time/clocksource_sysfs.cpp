// /sys/devices/system/clocksource/clocksource0: the device-model side of the clock source files.
// Kept apart from clocksource.cpp so that the registry and its text handlers build without the
// driver core.
#include <vorex/clocksource.h>
#include <vorex/device.h>
#include <vorex/init.h>

// The three files, over the registry's text handlers (vorex/clocksource.h).
static ssize_t current_clocksource_attr_show(struct device *, struct device_attribute *, char *buf) {
  // The device and attribute are ignored since there is only one clocksource device.
  return current_clocksource_show(buf);
}
static ssize_t current_clocksource_attr_store(struct device *, struct device_attribute *, const char *buf, size_t count) {
  return current_clocksource_store(buf, count);
}
static ssize_t unbind_clocksource_attr_store(struct device *, struct device_attribute *, const char *buf, size_t count) {
  return unbind_clocksource_store(buf, count);
}
static ssize_t available_clocksource_attr_show(struct device *, struct device_attribute *, char *buf) {
  return available_clocksource_show(buf);
}

// current_clocksource is readable by all and writable by the owner. Writing a name sets the
// override and triggers a new selection.
static struct device_attribute dev_attr_current_clocksource = {
    {"current_clocksource", 0644}, current_clocksource_attr_show, current_clocksource_attr_store};
// Write-only for the owner. The handler removes the named source and returns -EBUSY if it is
// current and no other source could be selected.
static struct device_attribute dev_attr_unbind_clocksource = {
    {"unbind_clocksource", 0200}, nullptr, unbind_clocksource_attr_store};
// Read-only. In one-shot mode it lists only sources valid for high resolution.
static struct device_attribute dev_attr_available_clocksource = {
    {"available_clocksource", 0444}, available_clocksource_attr_show, nullptr};

static struct bus_type clocksource_subsys = {.name = "clocksource", .dev_name = "clocksource"};
// With id 0 and the bus dev_name "clocksource", the device appears as clocksource0.
static struct device device_clocksource;

// The steps run in order: subsystem, device, then the three files. The first error stops the
// sequence, and earlier steps are not undone.
static int init_clocksource_sysfs() {
  device_clocksource.id = 0;
  device_clocksource.bus = &clocksource_subsys;
  int error = subsys_system_register(&clocksource_subsys, nullptr);
  if (!error) error = device_register(&device_clocksource);
  if (!error) error = device_create_file(&device_clocksource, &dev_attr_current_clocksource);
  if (!error) error = device_create_file(&device_clocksource, &dev_attr_unbind_clocksource);
  if (!error) error = device_create_file(&device_clocksource, &dev_attr_available_clocksource);
  return error;
}
device_initcall(init_clocksource_sysfs);

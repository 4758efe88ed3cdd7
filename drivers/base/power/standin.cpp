// Wake-up sources before suspend exists: a source keeps only its name and whether it is active,
// so callers and their checks see the sources they hold; nothing blocks a suspend.
#include <vorex/pm_wakeup.h>

#include <vorex/slab.h>
#include <vorex/standin.h>
#include <vorex/string.h>

VX_STANDIN(drivers/base/power) struct wakeup_source *wakeup_source_register(const char *name) {
  struct wakeup_source *ws = (struct wakeup_source *)kzalloc(sizeof(*ws), GFP_KERNEL);
  if (!ws) return nullptr;
  if (name) {
    ws->name = kstrdup(name, GFP_KERNEL);
    if (!ws->name) {
      kfree(ws);
      return nullptr;
    }
  }
  return ws;
}
VX_STANDIN(drivers/base/power) void wakeup_source_unregister(struct wakeup_source *ws) {
  if (!ws) return;
  kfree(ws->name);
  kfree(ws);
}
VX_STANDIN(drivers/base/power) void __pm_stay_awake(struct wakeup_source *ws) {
  if (ws) __atomic_store_n(&ws->active, true, __ATOMIC_RELAXED);
}
VX_STANDIN(drivers/base/power) void __pm_relax(struct wakeup_source *ws) {
  if (ws) __atomic_store_n(&ws->active, false, __ATOMIC_RELAXED);
}

// No suspend to abort: the wake-up line is only recorded.
VX_STANDIN(drivers/base/power) unsigned int pm_wakeup_irq;
VX_STANDIN(drivers/base/power) void pm_system_irq_wakeup(unsigned int irq_number) { pm_wakeup_irq = irq_number; }

// No suspend is in progress, so no wake-up can be pending.
VX_STANDIN(drivers/base/power) bool pm_wakeup_pending() { return false; }
// Device power management (the sleep list, "power" directories, runtime PM) is not built: a
// device keeps only its runtime usage count, so holds and releases balance where they are taken.
#include <vorex/device.h>
#include "../base.h"
VX_STANDIN(drivers/base/power) void device_pm_init(struct device *dev) {
  atomic_set(&dev->power.usage_count, 0);
  INIT_LIST_HEAD(&dev->power.entry);
}
VX_STANDIN(drivers/base/power) void device_pm_add(struct device *) {}
VX_STANDIN(drivers/base/power) void device_pm_remove(struct device *) {}
VX_STANDIN(drivers/base/power) void device_pm_move_last(struct device *) {}
VX_STANDIN(drivers/base/power) int dpm_sysfs_add(struct device *) { return 0; }
VX_STANDIN(drivers/base/power) void dpm_sysfs_remove(struct device *) {}
VX_STANDIN(drivers/base/power) void pm_runtime_get_noresume(struct device *dev) { atomic_inc(&dev->power.usage_count); }
VX_STANDIN(drivers/base/power) void pm_runtime_put_noidle(struct device *dev) { atomic_dec(&dev->power.usage_count); }
VX_STANDIN(drivers/base/power) void pm_runtime_reinit(struct device *) {}

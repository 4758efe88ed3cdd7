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

// No wake-up source can report an event yet: one is pending only when a test says so or an armed
// wake-up line fired, until the next suspend clears it.
VX_STANDIN(drivers/base/power) bool standin_wakeup_pending;
VX_STANDIN(drivers/base/power) bool pm_wakeup_pending() { return __atomic_load_n(&standin_wakeup_pending, __ATOMIC_RELAXED); }

// The wake-up line is recorded and aborts a suspend in progress.
VX_STANDIN(drivers/base/power) unsigned int pm_wakeup_irq;
VX_STANDIN(drivers/base/power) void pm_system_irq_wakeup(unsigned int irq_number) {
  pm_wakeup_irq = irq_number;
  __atomic_store_n(&standin_wakeup_pending, true, __ATOMIC_RELAXED);
}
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

// Wake-up events before the wake-up core exists: the count stays 0 and nothing is ever active,
// so a saved count always matches.
VX_STANDIN(drivers/base/power) bool events_check_enabled;
VX_STANDIN(drivers/base/power) void pm_wakeup_clear() { __atomic_store_n(&standin_wakeup_pending, false, __ATOMIC_RELAXED); }
VX_STANDIN(drivers/base/power) bool pm_get_wakeup_count(unsigned int *count, bool) {
  *count = 0;
  return true;
}
VX_STANDIN(drivers/base/power) bool pm_save_wakeup_count(unsigned int count) {
  events_check_enabled = count == 0;
  return events_check_enabled;
}
VX_STANDIN(drivers/base/power) void pm_print_active_wakeup_sources() {}

// The device sleep phases before device power management exists: each records its call (for the
// suspend sequence's tests) and succeeds unless a test asked it to fail, in which case it counts
// and records the failure as the real phase would.
#include <vorex/pm.h>
#include <vorex/suspend.h>
VX_STANDIN(drivers/base/power) char standin_dpm_calls[256];
VX_STANDIN(drivers/base/power) int standin_dpm_fail_suspend_start;
VX_STANDIN(drivers/base/power) int standin_dpm_fail_suspend_late;
VX_STANDIN(drivers/base/power) int standin_dpm_fail_suspend_noirq;
static void standin_dpm_record(const char *phase) {
  size_t len = strlen(standin_dpm_calls);
  if (len + strlen(phase) + 2 < sizeof(standin_dpm_calls)) {
    if (len) standin_dpm_calls[len++] = ' ';
    strcpy(standin_dpm_calls + len, phase);
  }
}
static int standin_dpm_result(int *fail, int *counter, enum suspend_stat_step step) {
  int error = *fail;
  if (!error) return 0;
  (*counter)++;
  dpm_save_failed_step(step);
  dpm_save_failed_errno(error);
  return error;
}
VX_STANDIN(drivers/base/power) int dpm_suspend_start(pm_message_t) {
  standin_dpm_record("suspend_start");
  return standin_dpm_result(&standin_dpm_fail_suspend_start, &suspend_stats.failed_suspend, SUSPEND_SUSPEND);
}
VX_STANDIN(drivers/base/power) int dpm_suspend_late(pm_message_t) {
  standin_dpm_record("suspend_late");
  return standin_dpm_result(&standin_dpm_fail_suspend_late, &suspend_stats.failed_suspend_late,
                            SUSPEND_SUSPEND_LATE);
}
VX_STANDIN(drivers/base/power) int dpm_suspend_noirq(pm_message_t) {
  standin_dpm_record("suspend_noirq");
  return standin_dpm_result(&standin_dpm_fail_suspend_noirq, &suspend_stats.failed_suspend_noirq,
                            SUSPEND_SUSPEND_NOIRQ);
}
VX_STANDIN(drivers/base/power) void dpm_resume_noirq(pm_message_t) { standin_dpm_record("resume_noirq"); }
VX_STANDIN(drivers/base/power) void dpm_resume_early(pm_message_t) { standin_dpm_record("resume_early"); }
VX_STANDIN(drivers/base/power) void dpm_resume_end(pm_message_t) { standin_dpm_record("resume_end"); }

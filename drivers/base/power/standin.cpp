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

// No suspend is in progress, so no wake-up can be pending.
VX_STANDIN(drivers/base/power) bool pm_wakeup_pending() { return false; }

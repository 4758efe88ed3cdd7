// Wake-up sources: a named object that, while active, keeps the system from suspending.
#pragma once

struct wakeup_source {
  const char *name;
  bool active;
};

// A new registered source (the name is copied), or null when out of memory.
struct wakeup_source *wakeup_source_register(const char *name);
// Unregisters and frees a source (null: nothing).
void wakeup_source_unregister(struct wakeup_source *ws);
// Marks a source active or inactive (null: nothing).
void __pm_stay_awake(struct wakeup_source *ws);
void __pm_relax(struct wakeup_source *ws);

// Whether a wake-up event arrived since the system began to suspend.
bool pm_wakeup_pending();

// An event on an armed wake-up interrupt line during suspend: aborts the suspend and records the
// line as the wake-up source (pm_wakeup_irq, 0 when none).
void pm_system_irq_wakeup(unsigned int irq_number);
extern unsigned int pm_wakeup_irq;

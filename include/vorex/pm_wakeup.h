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
// Clears the wake-up abort flag before tasks freeze.
void pm_wakeup_clear();
// The wake-up event count; with block, waits until no event is in progress (false: interrupted).
bool pm_get_wakeup_count(unsigned int *count, bool block);
// Saves the count user space read; false when it moved on or an event is in progress.
bool pm_save_wakeup_count(unsigned int count);
// Logs the sources that are active now.
void pm_print_active_wakeup_sources();
// Set while a saved wake-up count must be checked before sleeping.
extern bool events_check_enabled;

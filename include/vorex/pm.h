// Device power management: the system sleep phases the suspend sequence drives over every device.
#pragma once

// What a phase is doing, handed to every device callback.
struct pm_message {
  int event;
};
typedef struct pm_message pm_message_t;
#define PM_EVENT_ON 0x0000
#define PM_EVENT_SUSPEND 0x0002
#define PM_EVENT_RESUME 0x0010
#define PMSG_SUSPEND (pm_message_t{PM_EVENT_SUSPEND})
#define PMSG_RESUME (pm_message_t{PM_EVENT_RESUME})

// Prepare and suspend, late suspend, suspend without interrupts: 0 or the first device's error
// (the phase has undone itself); the resume phases in reverse.
int dpm_suspend_start(pm_message_t state);
int dpm_suspend_late(pm_message_t state);
int dpm_suspend_noirq(pm_message_t state);
void dpm_resume_noirq(pm_message_t state);
void dpm_resume_early(pm_message_t state);
void dpm_resume_end(pm_message_t state);

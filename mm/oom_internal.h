// What the OOM killer's files share among themselves.
#pragma once

#include <vorex/ratelimit.h>
#include <vorex/types.h>

struct mm_struct;
struct task_struct;

// Init and kernel threads are never scored, killed or listed.
bool oom_unkillable_task(const struct task_struct *p);
// The address-space bits MMFLAG_REAPED and MMFLAG_UNREAPABLE: read, and set (the old value).
bool oom_mm_flag(struct mm_struct *mm, int bit);
bool oom_set_mm_flag(struct mm_struct *mm, int bit);
// The entries waiting for the reaper, counted up to `limit` (a loop in the list reaches it).
unsigned int oom_reaper_queue_length(unsigned int limit);
// Starts the reaper thread (oom_init's work); on failure says so and leaves oom_reaper_th null.
void oom_reaper_start();
struct oom_control;
// The system-wide scan over every process: false when a victim still alive makes it wait;
// otherwise the chosen process (with a reference) or null, and its points. oom_lock is held.
bool oom_select_process(struct oom_control *oc, unsigned long totalpages, struct task_struct **chosen,
                        unsigned long *points);
// The full report's rate limit (a test starts a fresh window).
extern struct ratelimit_state oom_rs;

// Hibernation to swap: what the hibernation core and the architecture share.
#pragma once

#include <vorex/types.h>

// One page of the loaded image: the copy it was read into, where it belongs, the next one.
struct pbe {
  void *address;
  void *orig_address;
  struct pbe *next;
};

// The pages of the image to copy home when it is restored.
extern struct pbe *restore_pblist;

// Takes the snapshot: 0 or a negative errno.
extern "C" int swsusp_save();

// Power-management notifier actions: before and after a hibernation or a suspend.
#define PM_HIBERNATION_PREPARE 1
#define PM_POST_HIBERNATION 2
#define PM_SUSPEND_PREPARE 3
#define PM_POST_SUSPEND 4

struct notifier_block;
// Adds a block to the power-management notifier chain, called with one of the actions above.
int register_pm_notifier(struct notifier_block *nb);
int unregister_pm_notifier(struct notifier_block *nb);

// Hibernates now: 0 after the resume, or a negative errno (-EPERM: unavailable).
int hibernate();

// The architecture's part.
void save_processor_state();
void restore_processor_state();
bool pfn_is_nosave(unsigned long pfn);
extern "C" int swsusp_arch_suspend();
extern "C" [[noreturn]] void swsusp_arch_resume();

// ---------------------------------------------------------------------------------------------
// System sleep: the sleep states, the platform's operations, the suspend sequence and its
// statistics.

// Sleep states; PM_SUSPEND_MAX is one past the last (the state file decodes "disk" to it).
typedef int suspend_state_t;
#define PM_SUSPEND_ON 0
#define PM_SUSPEND_FREEZE 1
#define PM_SUSPEND_STANDBY 2
#define PM_SUSPEND_MEM 3
#define PM_SUSPEND_MIN PM_SUSPEND_FREEZE
#define PM_SUSPEND_MAX 4
static_assert(PM_SUSPEND_ON == 0 && PM_SUSPEND_FREEZE == 1 && PM_SUSPEND_STANDBY == 2 && PM_SUSPEND_MEM == 3 &&
              PM_SUSPEND_MAX == 4);

// The restore events of the chain (sent by the snapshot and restore paths).
#define PM_RESTORE_PREPARE 5
#define PM_POST_RESTORE 6
static_assert(PM_HIBERNATION_PREPARE == 1 && PM_POST_HIBERNATION == 2 && PM_SUSPEND_PREPARE == 3 &&
              PM_POST_SUSPEND == 4 && PM_RESTORE_PREPARE == 5 && PM_POST_RESTORE == 6);

// The platform's suspend operations; any slot may be empty.
struct platform_suspend_ops {
  bool (*valid)(suspend_state_t state);
  int (*begin)(suspend_state_t state);
  int (*prepare)();
  int (*prepare_late)();
  int (*enter)(suspend_state_t state);
  void (*wake)();
  void (*finish)();
  bool (*suspend_again)();
  void (*end)();
  void (*recover)();
};

// The platform's suspend-to-idle operations; optional, any slot may be empty.
struct platform_freeze_ops {
  int (*begin)();
  int (*prepare)();
  void (*restore)();
  void (*end)();
};

// The offerable names in order, then a null end mark; the name offered for each state (entry 0
// unused, null: not offered).
extern const char *const pm_labels[];
extern const char *pm_states[PM_SUSPEND_MAX];
// Set by "relative_sleep_states=1": the deepest valid states take "mem", then "standby".
extern bool relative_states;

// Installs the platform's operations and recomputes the offered names.
void suspend_set_ops(const struct platform_suspend_ops *ops);
void freeze_set_ops(const struct platform_freeze_ops *ops);
// A ready-made `valid` slot: only suspend to RAM.
bool suspend_valid_only_mem(suspend_state_t state);
// The whole suspend sequence for states 1 to 3: 0 after the wake-up, or a negative errno.
int pm_suspend(suspend_state_t state);
// The device and platform part of a suspend (the caller has frozen the tasks).
int suspend_devices_and_enter(suspend_state_t state);
// Ends a suspend to idle; any context.
void freeze_wake();
// 0 none, 1 entered, 2 woken.
enum freeze_state { FREEZE_STATE_NONE = 0, FREEZE_STATE_ENTER = 1, FREEZE_STATE_WAKE = 2 };
extern int suspend_freeze_state;
// Interrupts off and on around the platform's enter.
void arch_suspend_disable_irqs();
void arch_suspend_enable_irqs();
// Flags the platform code keeps for one suspend; cleared by every attempt.
extern unsigned int pm_suspend_global_flags;

// Decodes a write to /sys/power/state: the state number, PM_SUSPEND_MAX for "disk", or
// PM_SUSPEND_ON when no offered name matches.
suspend_state_t decode_state(const char *buf, size_t n);
// Recomputes the offered names for `ops` (the caller holds the system sleep lock).
void suspend_offer_names(const struct platform_suspend_ops *ops);
// The text of /sys/power/state into buf (a page): 0 bytes when nothing is offered.
ssize_t pm_state_text(char *buf, bool hibernation_available);

// The power-management notifier chain: calls at most nr_to_call callbacks (-1: all), counts them
// in *nr_calls, and turns a refusal into its errno.
int __pm_notifier_call_chain(unsigned long val, int nr_to_call, int *nr_calls);
int pm_notifier_call_chain(unsigned long val);
// A chain result as __pm_notifier_call_chain returns it: 0 or the refusing callback's errno.
int pm_notifier_result(int ret);

// The system sleep lock: held for a whole suspend, hibernation or snapshot-device operation.
// Taking it marks the caller freezer-skip, so a freezing sibling does not wait for it.
struct mutex;
extern struct mutex pm_mutex;
void lock_system_sleep();
void unlock_system_sleep();

// The "pm" workqueue (freezable) of runtime power management.
struct workqueue_struct;
extern struct workqueue_struct *pm_wq;
// /sys/power.
struct kobject;
extern struct kobject *power_kobj;
// Whether device callbacks may run asynchronously.
extern int pm_async_enabled;

// Suspend steps, as recorded in the statistics.
enum suspend_stat_step {
  SUSPEND_FREEZE = 1,
  SUSPEND_PREPARE,
  SUSPEND_SUSPEND,
  SUSPEND_SUSPEND_LATE,
  SUSPEND_SUSPEND_NOIRQ,
  SUSPEND_RESUME_NOIRQ,
  SUSPEND_RESUME_EARLY,
  SUSPEND_RESUME,
};
static_assert(SUSPEND_FREEZE == 1 && SUSPEND_PREPARE == 2 && SUSPEND_SUSPEND == 3 && SUSPEND_SUSPEND_LATE == 4 &&
              SUSPEND_SUSPEND_NOIRQ == 5 && SUSPEND_RESUME_NOIRQ == 6 && SUSPEND_RESUME_EARLY == 7 &&
              SUSPEND_RESUME == 8);
// The printed name of a step ("" for the late steps and any unknown number).
const char *suspend_step_name(int step);

#define REC_FAILED_NUM 2
struct suspend_stats {
  int success;
  int fail;
  int failed_freeze;
  int failed_prepare;
  int failed_suspend;
  int failed_suspend_late;
  int failed_suspend_noirq;
  int failed_resume;
  int failed_resume_early;
  int failed_resume_noirq;
  int last_failed_dev;
  char failed_devs[REC_FAILED_NUM][40];
  int last_failed_errno;
  int errno_[REC_FAILED_NUM];
  int last_failed_step;
  enum suspend_stat_step failed_steps[REC_FAILED_NUM];
};
static_assert(sizeof(struct suspend_stats) == 11 * 4 + 80 + 4 + 8 + 4 + 8);
extern struct suspend_stats suspend_stats;

// Each ring keeps the two most recent records; the index names the slot written next.
static inline void dpm_save_failed_dev(const char *name) {
  char *slot = suspend_stats.failed_devs[suspend_stats.last_failed_dev];
  __builtin_strncpy(slot, name, sizeof(suspend_stats.failed_devs[0]) - 1);
  slot[sizeof(suspend_stats.failed_devs[0]) - 1] = '\0';
  suspend_stats.last_failed_dev = (suspend_stats.last_failed_dev + 1) % REC_FAILED_NUM;
}
static inline void dpm_save_failed_errno(int err) {
  suspend_stats.errno_[suspend_stats.last_failed_errno] = err;
  suspend_stats.last_failed_errno = (suspend_stats.last_failed_errno + 1) % REC_FAILED_NUM;
}
static inline void dpm_save_failed_step(enum suspend_stat_step step) {
  suspend_stats.failed_steps[suspend_stats.last_failed_step] = step;
  suspend_stats.last_failed_step = (suspend_stats.last_failed_step + 1) % REC_FAILED_NUM;
}
// The "suspend_stats" text.
struct seq_file;
int suspend_stats_show(struct seq_file *s, void *unused);

// The SysRq 'o' handler: queues the power-off on the system workqueue.
void handle_poweroff(int key);

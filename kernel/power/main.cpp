// System sleep's common ground: the system sleep lock, the power-management notifier chain, the
// "pm" workqueue, /sys/power with its general attributes, the statistics file and the SysRq
// power-off key.
#include <vorex/debugfs.h>
#include <vorex/errno.h>
#include <vorex/freezer.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/kobject.h>
#include <vorex/kstrtox.h>
#include <vorex/mutex.h>
#include <vorex/notifier.h>
#include <vorex/pm_wakeup.h>
#include <vorex/reboot.h>
#include <vorex/scanf.h>
#include <vorex/sched.h>
#include <vorex/seq_file.h>
#include <vorex/sprintf.h>
#include <vorex/suspend.h>
#include <vorex/sysfs.h>
#include <vorex/sysrq.h>
#include <vorex/workqueue.h>

#include "power.h"

// Serializes whole system-sleep transitions. enter_state in suspend.cpp only try-locks it, so a
// second sleep request fails with -EBUSY instead of queueing. Registering platform operations
// takes it through lock_system_sleep, so the operations cannot change mid-transition.
DEFINE_MUTEX(pm_mutex);

// The skip flag is set before blocking, because the mutex may be held for a whole suspend,
// including its freeze. try_to_freeze_tasks leaves tasks with this flag out of its count of tasks
// still to freeze.
void lock_system_sleep() {
  // A sibling that freezes meanwhile does not wait for us.
  current->flags |= TF_FREEZER_SKIP;
  mutex_lock(&pm_mutex);
}

// The task that called lock_system_sleep must call this. It clears the skip flag so the next
// freeze counts this task again.
void unlock_system_sleep() {
  current->flags &= ~TF_FREEZER_SKIP;
  mutex_unlock(&pm_mutex);
}

// A blocking chain, so its callbacks may sleep. suspend_prepare sends PM_SUSPEND_PREPARE through
// it and suspend_finish sends PM_POST_SUSPEND.
static BLOCKING_NOTIFIER_HEAD(pm_chain_head);

int register_pm_notifier(struct notifier_block *nb) { return blocking_notifier_chain_register(&pm_chain_head, nb); }

int unregister_pm_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_unregister(&pm_chain_head, nb);
}

// nr_to_call caps how many callbacks run (-1 means all of them). *nr_calls, when given, receives
// how many ran. suspend_prepare uses that count to undo only the callbacks that were reached. The
// chain's raw result is converted by pm_notifier_result before returning.
int __pm_notifier_call_chain(unsigned long val, int nr_to_call, int *nr_calls) {
  int ret = __blocking_notifier_call_chain(&pm_chain_head, val, nullptr, nr_to_call, nr_calls);
  return pm_notifier_result(ret);
}

// Runs every callback and does not report the count.
int pm_notifier_call_chain(unsigned long val) { return __pm_notifier_call_chain(val, -1, nullptr); }

// Created freezable in pm_init, so its work items wait while tasks are frozen. It is null before
// that initcall has run.
struct workqueue_struct *pm_wq;
struct kobject *power_kobj;
// Only ever set to 0 or 1, through pm_async_store.
int pm_async_enabled = 1;

// ---- /sys/power ----

static ssize_t state_show(struct kobject *, struct kobj_attribute *, char *buf) {
  // pm_state_text builds the listing. hibernation_available() decides whether hibernation is
  // offered in it.
  return pm_state_text(buf, hibernation_available());
}

// PM_SUSPEND_MAX selects hibernation. Any other decoded value goes to pm_suspend, which rejects
// states outside (ON, MAX) with -EINVAL. Success consumes the whole write.
static ssize_t state_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n) {
  suspend_state_t state = decode_state(buf, n);
  int error = state == PM_SUSPEND_MAX ? hibernate() : pm_suspend(state);
  return error ? error : (ssize_t)n;
}

static ssize_t pm_async_show(struct kobject *, struct kobj_attribute *, char *buf) {
  return sprintf(buf, "%d\n", pm_async_enabled);
}

// Accepts only decimal 0 or 1. For example, "1\n" sets 1, while "2" gives -EINVAL.
static ssize_t pm_async_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n) {
  unsigned long val;
  if (kstrtoul(buf, 10, &val) || val > 1) return -EINVAL;
  pm_async_enabled = (int)val;
  return (ssize_t)n;
}

static ssize_t wakeup_count_show(struct kobject *, struct kobj_attribute *, char *buf) {
  unsigned int val;
  // A false return from pm_get_wakeup_count is reported to the reader as -EINTR.
  if (!pm_get_wakeup_count(&val, true)) return -EINTR;
  return sprintf(buf, "%u\n", val);
}

static ssize_t wakeup_count_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n) {
  unsigned int val;
  if (sscanf(buf, "%u", &val) != 1) return -EINVAL;
  // The write succeeds only if pm_save_wakeup_count accepts the value read back by the caller.
  if (pm_save_wakeup_count(val)) return (ssize_t)n;
  // The count moved on or an event is in progress: say which sources hold the system up.
  pm_print_active_wakeup_sources();
  return -EINVAL;
}

static ssize_t pm_freeze_timeout_show(struct kobject *, struct kobj_attribute *, char *buf) {
  return sprintf(buf, "%u\n", freeze_timeout_msecs);
}

// The new bound applies from the next freezing attempt onward.
static ssize_t pm_freeze_timeout_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n) {
  unsigned int val;
  if (kstrtouint(buf, 10, &val)) return -EINVAL;
  freeze_timeout_msecs = val;
  return (ssize_t)n;
}

static struct kobj_attribute state_attr = {{"state", 0644}, state_show, state_store};
static struct kobj_attribute pm_async_attr = {{"pm_async", 0644}, pm_async_show, pm_async_store};
static struct kobj_attribute wakeup_count_attr = {{"wakeup_count", 0644}, wakeup_count_show, wakeup_count_store};
static struct kobj_attribute pm_freeze_timeout_attr = {{"pm_freeze_timeout", 0644}, pm_freeze_timeout_show,
                                                       pm_freeze_timeout_store};

static struct attribute *power_attrs[] = {
    &state_attr.attr, &pm_async_attr.attr, &wakeup_count_attr.attr, &pm_freeze_timeout_attr.attr, nullptr,
};
// Only the attribute list is set, and it must end with the nullptr above.
static const struct attribute_group power_attr_group = {nullptr, nullptr, nullptr, power_attrs, nullptr};

// Runs at core_initcall. It creates the workqueue first and then /sys/power with its files. Any
// failure returns an error code.
static int __init pm_init() {
  pm_wq = alloc_workqueue("pm", WQ_FREEZABLE, 0);
  if (!pm_wq) return -ENOMEM;
  power_kobj = kobject_create_and_add("power", nullptr);
  if (!power_kobj) return -ENOMEM;
  return sysfs_create_group(power_kobj, &power_attr_group);
}
core_initcall(pm_init);

// ---- debugfs: suspend_stats ----

static int suspend_stats_open(struct inode *, struct file *file) { return single_open(file, suspend_stats_show, nullptr); }

static const struct file_operations suspend_stats_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = suspend_stats_open,
    .release = single_release,
};

// Always returns 0, whether or not the read-only file could be created.
static int __init pm_debugfs_init() {
  debugfs_create_file("suspend_stats", 0444, nullptr, nullptr, &suspend_stats_operations);
  return 0;
}
late_initcall(pm_debugfs_init);

// ---- SysRq 'o' ----

// The power-off sleeps: it runs from a work item, never from the key handler's context.
static void do_poweroff(struct work_struct *) { kernel_power_off(); }
static DECLARE_WORK(poweroff_work, do_poweroff);

// The work is queued on the first online CPU.
void handle_poweroff(int) { schedule_work_on(cpumask_first(cpu_online_mask), &poweroff_work); }

// Registered for SysRq key 'o' by pm_sysrq_init.
static struct sysrq_key_op sysrq_poweroff_op = {handle_poweroff, "poweroff(o)", "Power Off", SYSRQ_ENABLE_BOOT};

static int __init pm_sysrq_init() {
  register_sysrq_key('o', &sysrq_poweroff_op);
  return 0;
}
subsys_initcall(pm_sysrq_init);

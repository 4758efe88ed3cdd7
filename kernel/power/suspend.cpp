// The suspend sequence: syncing, notifying, freezing, then the device phases and the platform's
// operations, each undone in reverse on the way back; suspend to idle; the platform operations
// and the names they offer.
#include <vorex/console.h>
#include <vorex/cpu.h>
#include <vorex/errno.h>
#include <vorex/freezer.h>
#include <vorex/gfp.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/mutex.h>
#include <vorex/pm.h>
#include <vorex/pm_wakeup.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/spinlock.h>
#include <vorex/suspend.h>
#include <vorex/syscalls.h>
#include <vorex/syscore_ops.h>
#include <vorex/wait.h>

// Null until a platform registers. Until then only PM_SUSPEND_FREEZE is supported.
static const struct platform_suspend_ops *suspend_ops;
static const struct platform_freeze_ops *freeze_ops;
// Cleared at the start of each enter_state.
unsigned int pm_suspend_global_flags;

static DEFINE_SPINLOCK(suspend_freeze_lock);
// NONE outside suspend to idle, ENTER while waiting in freeze_enter, and WAKE once freeze_wake has
// run.
int suspend_freeze_state VX_GUARDED_BY(suspend_freeze_lock);
static DECLARE_WAIT_QUEUE_HEAD(suspend_freeze_wait_head);

// "relative_sleep_states=1": before any platform registers, suspend to idle is named "mem".
static int __init sleep_states_setup(char *str) {
  // Any value other than '1' selects label 2. Returning 1 marks the option as handled.
  relative_states = str[0] == '1';
  pm_states[PM_SUSPEND_FREEZE] = pm_labels[relative_states ? 0 : 2];
  return 1;
}
__setup("relative_sleep_states=", sleep_states_setup);

void freeze_set_ops(const struct platform_freeze_ops *ops) {
  lock_system_sleep();
  freeze_ops = ops;
  unlock_system_sleep();
}

// Taking the system sleep lock keeps the operations and the offered names from changing during a
// transition.
void suspend_set_ops(const struct platform_suspend_ops *ops) {
  lock_system_sleep();
  suspend_ops = ops;
  suspend_offer_names(ops);
  unlock_system_sleep();
}

static bool sleep_state_supported(suspend_state_t state) {
  // Suspend to idle needs no platform. Every other state needs an enter callback.
  return state == PM_SUSPEND_FREEZE || (suspend_ops && suspend_ops->enter);
}

// Only non-freeze states pass through this check, in enter_state.
static bool valid_state(suspend_state_t state) {
  return suspend_ops && suspend_ops->valid && suspend_ops->valid(state);
}

void freeze_wake() {
  spin_guard_irqsave guard(&suspend_freeze_lock);
  // This does nothing outside a freeze, so a wake that arrives before freeze_enter has started is
  // not remembered here. freeze_enter checks pm_wakeup_pending itself.
  if (suspend_freeze_state > FREEZE_STATE_NONE) {
    suspend_freeze_state = FREEZE_STATE_WAKE;
    wake_up_all(&suspend_freeze_wait_head);
  }
}

static bool freeze_woken() {
  spin_guard_irqsave guard(&suspend_freeze_lock);
  return suspend_freeze_state == FREEZE_STATE_WAKE;
}

// Every CPU idles (WAIT, the clock fast-forwarding) until freeze_wake.
static void freeze_enter() {
  spin_lock_irq(&suspend_freeze_lock);
  // A pending wake-up is checked under the lock, before ENTER is set, so such a wake skips the
  // wait entirely.
  if (!pm_wakeup_pending()) {
    suspend_freeze_state = FREEZE_STATE_ENTER;
    spin_unlock_irq(&suspend_freeze_lock);
    get_online_cpus();
    // Idle CPUs go back to their idle loop and find nothing to do.
    wake_up_all_idle_cpus();
    DEFINE_WAIT(wait);
    for (;;) {
      // The task is queued before the state is tested, so a freeze_wake between the test and
      // schedule() still wakes it.
      prepare_to_wait(&suspend_freeze_wait_head, &wait, TASK_UNINTERRUPTIBLE);
      if (freeze_woken()) break;
      schedule();
    }
    finish_wait(&suspend_freeze_wait_head, &wait);
    put_online_cpus();
    spin_lock_irq(&suspend_freeze_lock);
  }
  // Back to NONE, so later freeze_wake calls do nothing.
  suspend_freeze_state = FREEZE_STATE_NONE;
  spin_unlock_irq(&suspend_freeze_lock);
}

void arch_suspend_disable_irqs() { local_irq_disable(); }
void arch_suspend_enable_irqs() { local_irq_enable(); }

static int platform_suspend_prepare(suspend_state_t state) {
  // Non-freeze states reach these helpers only after sleep_state_supported, so suspend_ops is set.
  // The names are shifted: the "late" step runs freeze_ops->prepare and the "noirq" step runs
  // suspend_ops->prepare_late.
  return state != PM_SUSPEND_FREEZE && suspend_ops->prepare ? suspend_ops->prepare() : 0;
}
static int platform_suspend_prepare_late(suspend_state_t state) {
  return state == PM_SUSPEND_FREEZE && freeze_ops && freeze_ops->prepare ? freeze_ops->prepare() : 0;
}
static int platform_suspend_prepare_noirq(suspend_state_t state) {
  return state != PM_SUSPEND_FREEZE && suspend_ops->prepare_late ? suspend_ops->prepare_late() : 0;
}
static void platform_resume_noirq(suspend_state_t state) {
  if (state != PM_SUSPEND_FREEZE && suspend_ops->wake) suspend_ops->wake();
}
static void platform_resume_early(suspend_state_t state) {
  if (state == PM_SUSPEND_FREEZE && freeze_ops && freeze_ops->restore) freeze_ops->restore();
}
static void platform_resume_finish(suspend_state_t state) {
  if (state != PM_SUSPEND_FREEZE && suspend_ops->finish) suspend_ops->finish();
}
static int platform_suspend_begin(suspend_state_t state) {
  // For suspend to idle without a freeze begin hook, this falls through to
  // suspend_ops->begin(FREEZE). platform_resume_end picks its end hook the same way.
  if (state == PM_SUSPEND_FREEZE && freeze_ops && freeze_ops->begin) return freeze_ops->begin();
  if (suspend_ops && suspend_ops->begin) return suspend_ops->begin(state);
  return 0;
}
static void platform_resume_end(suspend_state_t state) {
  if (state == PM_SUSPEND_FREEZE && freeze_ops && freeze_ops->end)
    freeze_ops->end();
  else if (suspend_ops && suspend_ops->end)
    suspend_ops->end();
}
static void platform_recover(suspend_state_t state) {
  if (state != PM_SUSPEND_FREEZE && suspend_ops->recover) suspend_ops->recover();
}
static bool platform_suspend_again(suspend_state_t state) {
  return state != PM_SUSPEND_FREEZE && suspend_ops->suspend_again ? suspend_ops->suspend_again() : false;
}

// One pass into the sleep state and back; *wakeup tells whether a wake-up event stopped it.
static int suspend_enter(suspend_state_t state, bool *wakeup) {
  // The labels undo the steps in reverse, and each failure jumps past what never ran. For example,
  // a dpm_suspend_noirq failure runs platform_resume_early, dpm_resume_early and
  // platform_resume_finish.
  int error = platform_suspend_prepare(state);
  if (error) goto platform_finish;

  error = dpm_suspend_late(PMSG_SUSPEND);
  if (error) {
    pr_err("PM: late suspend of devices failed\n");
    goto platform_finish;
  }
  error = platform_suspend_prepare_late(state);
  if (error) goto devices_early_resume;

  error = dpm_suspend_noirq(PMSG_SUSPEND);
  if (error) {
    pr_err("PM: noirq suspend of devices failed\n");
    goto platform_early_resume;
  }
  error = platform_suspend_prepare_noirq(state);
  if (error) goto platform_wake;

  // Suspend to idle skips the CPU, interrupt and syscore steps, and leaves *wakeup false.
  if (state == PM_SUSPEND_FREEZE) {
    freeze_enter();
    goto platform_wake;
  }

  error = disable_nonboot_cpus();
  if (error) goto enable_cpus;

  arch_suspend_disable_irqs();
  error = syscore_suspend();
  if (!error) {
    *wakeup = pm_wakeup_pending();
    if (!*wakeup) {
      error = suspend_ops->enter(state);
      events_check_enabled = false;
    } else {
      error = -EBUSY;
    }
    syscore_resume();
  }
  arch_suspend_enable_irqs();

enable_cpus:
  enable_nonboot_cpus();
platform_wake:
  platform_resume_noirq(state);
  dpm_resume_noirq(PMSG_RESUME);
platform_early_resume:
  platform_resume_early(state);
devices_early_resume:
  dpm_resume_early(PMSG_RESUME);
platform_finish:
  platform_resume_finish(state);
  return error;
}

int suspend_devices_and_enter(suspend_state_t state) {
  // Returns -ENOSYS when no platform can enter the state.
  if (!sleep_state_supported(state)) return -ENOSYS;

  int error = platform_suspend_begin(state);
  if (error) goto close;

  suspend_console();
  error = dpm_suspend_start(PMSG_SUSPEND);
  if (error) {
    pr_err("PM: Some devices failed to suspend, or early wake event detected\n");
    // The platform's recover hook runs before the devices are resumed.
    platform_recover(state);
    goto resume_devices;
  }
  {
    bool wakeup = false;
    // The sleep is re-entered only while each pass succeeds, no wake-up stopped it, and the
    // platform asks for another pass.
    do {
      error = suspend_enter(state, &wakeup);
    } while (!error && !wakeup && platform_suspend_again(state));
  }

resume_devices:
  dpm_resume_end(PMSG_RESUME);
  resume_console();
close:
  platform_resume_end(state);
  return error;
}

// Syncs, notifies and freezes; on a failure everything done is undone.
static int suspend_prepare(suspend_state_t state) {
  // Returns -EPERM when the state is unsupported.
  if (!sleep_state_supported(state)) return -EPERM;

  int nr_calls = 0;
  int error = __pm_notifier_call_chain(PM_SUSPEND_PREPARE, -1, &nr_calls);
  if (error) {
    // The refusing callback and those after it never accepted.
    __pm_notifier_call_chain(PM_POST_SUSPEND, nr_calls - 1, nullptr);
    return error;
  }
  error = freeze_processes();
  if (!error) {
    error = freeze_kernel_threads();
    if (error) thaw_processes();
  }
  if (!error) return 0;
  // A freeze failure is counted, and PM_POST_SUSPEND goes to every callback that was reached.
  suspend_stats.failed_freeze++;
  dpm_save_failed_step(SUSPEND_FREEZE);
  __pm_notifier_call_chain(PM_POST_SUSPEND, nr_calls, nullptr);
  return error;
}

static void suspend_finish() {
  thaw_processes();
  pm_notifier_call_chain(PM_POST_SUSPEND);
}

static int enter_state(suspend_state_t state) {
  if (state == PM_SUSPEND_FREEZE) {
    // Suspend to idle skips valid_state. Its wake state is reset while pm_mutex is held.
    if (!mutex_trylock(&pm_mutex)) return -EBUSY;
    spin_lock_irq(&suspend_freeze_lock);
    suspend_freeze_state = FREEZE_STATE_NONE;
    spin_unlock_irq(&suspend_freeze_lock);
  } else {
    if (!valid_state(state)) return -EINVAL;
    if (!mutex_trylock(&pm_mutex)) return -EBUSY;
  }

  pr_info("PM: Syncing filesystems ... ");
  sys_sync();
  pr_cont("done.\n");
  pm_suspend_global_flags = 0;

  int error = suspend_prepare(state);
  if (!error) {
    // The allocation mask is restricted only around the device phase, and restored before tasks
    // are thawed.
    pm_restrict_gfp_mask();
    error = suspend_devices_and_enter(state);
    pm_restore_gfp_mask();
    suspend_finish();
  }
  mutex_unlock(&pm_mutex);
  return error;
}

int pm_suspend(suspend_state_t state) {
  // Only states strictly between ON and MAX are accepted. Every other result updates the
  // statistics.
  if (state <= PM_SUSPEND_ON || state >= PM_SUSPEND_MAX) return -EINVAL;
  int error = enter_state(state);
  if (error) {
    suspend_stats.fail++;
    dpm_save_failed_errno(error);
  } else {
    suspend_stats.success++;
  }
  return error;
}

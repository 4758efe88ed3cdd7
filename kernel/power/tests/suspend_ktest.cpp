// In-kernel checks of the suspend sequence: with test platform operations that record every
// slot, each failing step undoes exactly what was done, in reverse; the notifier chain's counted
// rollback; the system sleep lock refusing a second suspend; a late wake-up; the statistics;
// suspend to idle ended by a timer.
#include <vorex/cpu.h>
#include <vorex/errno.h>
#include <vorex/freezer.h>
#include <vorex/jiffies.h>
#include <vorex/kthread.h>
#include <vorex/ktest.h>
#include <vorex/notifier.h>
#include <vorex/rcupdate.h>
#include <vorex/seq_file.h>
#include <vorex/string.h>
#include <vorex/suspend.h>
#include <vorex/syscore_ops.h>
#include <vorex/timekeeping.h>
#include <vorex/timer.h>

#include "freezer_support.h"
#include "wait_until.h"

// The device phases' stand-ins record into the same line as the test operations below.
extern char standin_dpm_calls[256];
extern int standin_dpm_fail_suspend_start;
extern int standin_dpm_fail_suspend_late;
extern int standin_dpm_fail_suspend_noirq;
extern bool standin_wakeup_pending;

namespace {

const char *fail_slot;   // the slot that fails with -EIO
bool wake_in_syscore;    // a wake-up event arrives during the system-core suspend
int during_cpu_up = 1;   // cpu_up's answer from inside the sequence
bool during_expedited;   // grace periods were expedited inside the sequence
int during_second_writer = 1;

void record(const char *slot) {
  size_t len = strlen(standin_dpm_calls);
  if (len + strlen(slot) + 2 >= sizeof(standin_dpm_calls)) return;
  if (len) standin_dpm_calls[len++] = ' ';
  strcpy(standin_dpm_calls + len, slot);
}

int slot_result(const char *slot) {
  record(slot);
  return fail_slot && !strcmp(fail_slot, slot) ? -EIO : 0;
}

int second_writer(void *) {
  during_second_writer = pm_suspend(PM_SUSPEND_MEM);
  return 0;
}

bool ops_valid(suspend_state_t state) { return state == PM_SUSPEND_STANDBY || state == PM_SUSPEND_MEM; }
int ops_begin(suspend_state_t) {
  during_cpu_up = cpu_up(1);
  during_expedited = rcu_gp_is_expedited();
  return slot_result("begin");
}
int ops_prepare() { return slot_result("prepare"); }
int ops_prepare_late() { return slot_result("prepare_late"); }
int ops_enter(suspend_state_t) { return slot_result("enter"); }
void ops_wake() { record("wake"); }
void ops_finish() { record("finish"); }
bool ops_suspend_again() {
  record("suspend_again");
  return false;
}
void ops_end() { record("end"); }
void ops_recover() { record("recover"); }

const struct platform_suspend_ops test_ops = {
    ops_valid, ops_begin, ops_prepare, ops_prepare_late, ops_enter,
    ops_wake,  ops_finish, ops_suspend_again, ops_end, ops_recover,
};

int syscore_test_suspend() {
  if (wake_in_syscore) standin_wakeup_pending = true;
  return slot_result("syscore");
}
void syscore_test_resume() { record("syscore_resume"); }
struct syscore_ops test_syscore = {{}, syscore_test_suspend, syscore_test_resume, nullptr};

// Installs the test operations and a system-core step for one case, and takes them away after.
struct TestPlatform {
  TestPlatform() {
    suspend_set_ops(&test_ops);
    register_syscore_ops(&test_syscore);
    reset();
  }
  ~TestPlatform() {
    unregister_syscore_ops(&test_syscore);
    suspend_set_ops(nullptr);
    reset();
  }
  static void reset() {
    standin_dpm_calls[0] = '\0';
    fail_slot = nullptr;
    wake_in_syscore = false;
    standin_wakeup_pending = false;
    standin_dpm_fail_suspend_start = standin_dpm_fail_suspend_late = standin_dpm_fail_suspend_noirq = 0;
  }
};

int *dpm_failure(const char *slot) {
  if (!strcmp(slot, "suspend_start")) return &standin_dpm_fail_suspend_start;
  if (!strcmp(slot, "suspend_late")) return &standin_dpm_fail_suspend_late;
  if (!strcmp(slot, "suspend_noirq")) return &standin_dpm_fail_suspend_noirq;
  return nullptr;
}

bool stats_contain(const char *text) {
  static char buf[1024];
  struct seq_file m = {};
  m.buf = buf;
  m.size = sizeof(buf) - 1;
  suspend_stats_show(&m, nullptr);
  buf[m.count] = '\0';
  return strstr(buf, text) != nullptr;
}

}  // namespace

KTEST_LATE(suspend, each_failure_unwinds_in_reverse) {
  TestPlatform platform;
  const char *head = "begin suspend_start prepare suspend_late suspend_noirq prepare_late";
  static char with_head[256];
  const struct {
    const char *fail;
    const char *calls;  // after `head` when it starts with '+', else the whole line
  } rows[] = {
      {"begin", "begin end"},
      {"suspend_start", "begin suspend_start recover resume_end end"},
      {"prepare", "begin suspend_start prepare finish resume_end end"},
      {"suspend_late", "begin suspend_start prepare suspend_late finish resume_end end"},
      {"suspend_noirq", "begin suspend_start prepare suspend_late suspend_noirq resume_early finish resume_end end"},
      {"prepare_late", "+ wake resume_noirq resume_early finish resume_end end"},
      {"syscore", "+ syscore wake resume_noirq resume_early finish resume_end end"},
      {"enter", "+ syscore enter syscore_resume wake resume_noirq resume_early finish resume_end end"},
      {nullptr, "+ syscore enter syscore_resume wake resume_noirq resume_early finish suspend_again resume_end end"},
  };
  for (const auto &row : rows) {
    TestPlatform::reset();
    int *dpm = row.fail ? dpm_failure(row.fail) : nullptr;
    if (dpm)
      *dpm = -EIO;
    else
      fail_slot = row.fail;
    int fails = suspend_stats.fail, successes = suspend_stats.success;
    int error = pm_suspend(PM_SUSPEND_MEM);
    KEXPECT_EQ(row.fail ? -EIO : 0, error);
    const char *expect = row.calls;
    if (expect[0] == '+') {
      strcpy(with_head, head);
      strcat(with_head, expect + 1);
      expect = with_head;
    }
    if (strcmp(expect, standin_dpm_calls)) pr_err("ktest: failing %s\n", row.fail ? row.fail : "nothing");
    KEXPECT_STR(expect, standin_dpm_calls);
    KEXPECT_EQ(fails + (row.fail ? 1 : 0), suspend_stats.fail);
    KEXPECT_EQ(successes + (row.fail ? 0 : 1), suspend_stats.success);
    // Whatever failed, the system runs again.
    KEXPECT_TRUE(!(pm_freezing));
    KEXPECT_TRUE(!(mutex_is_locked(&pm_mutex)));
    KEXPECT_EQ(2u, num_online_cpus());
    if (row.fail && !strcmp(row.fail, "suspend_noirq")) KEXPECT_TRUE(stats_contain("  last_failed_step:\tsuspend_noirq\n"));
    if (row.fail && !strcmp(row.fail, "suspend_late")) KEXPECT_TRUE(stats_contain("  last_failed_step:\t\n"));
  }
}

// A wake-up event noticed just before entering: -EBUSY, and the platform is not asked to go on.
KTEST_LATE(suspend, wakeup_before_enter_is_busy) {
  TestPlatform platform;
  wake_in_syscore = true;
  KEXPECT_EQ(-EBUSY, pm_suspend(PM_SUSPEND_MEM));
  KEXPECT_STR(
      "begin suspend_start prepare suspend_late suspend_noirq prepare_late syscore syscore_resume wake "
      "resume_noirq resume_early finish resume_end end",
      standin_dpm_calls);
  standin_wakeup_pending = false;
}

// Around a suspend the CPU-hotplug and RCU callbacks hold hotplug off and expedite grace periods;
// a second suspend meanwhile is refused at once.
KTEST_LATE(suspend, chain_and_lock_during_a_suspend) {
  TestPlatform platform;
  during_cpu_up = 1;
  during_expedited = false;
  int fails = suspend_stats.fail;
  // The second writer starts from inside the sequence and must not wait for it.
  struct Hook {
    static int prepare() {
      kthread_run(second_writer, nullptr, "vxwriter");
      KWAIT_WITHIN(1000, during_second_writer != 1);
      return slot_result("prepare");
    }
  };
  struct platform_suspend_ops ops = test_ops;
  ops.prepare = Hook::prepare;
  suspend_set_ops(&ops);
  during_second_writer = 1;
  KEXPECT_EQ(0, pm_suspend(PM_SUSPEND_MEM));
  KEXPECT_EQ(-EBUSY, during_cpu_up);
  KEXPECT_TRUE(during_expedited);
  KEXPECT_EQ(-EBUSY, during_second_writer);
  KEXPECT_EQ(fails + 1, suspend_stats.fail);
  KEXPECT_TRUE(!(rcu_gp_is_expedited()));
  suspend_set_ops(&test_ops);
}

namespace {
struct Listener {
  struct notifier_block nb;
  int refuse;
  unsigned long events[4];
  int n;
};
int listen(struct notifier_block *nb, unsigned long event, void *) {
  Listener *l = container_of(nb, Listener, nb);
  if (l->n < 4) l->events[l->n++] = event;
  return event == PM_SUSPEND_PREPARE && l->refuse ? notifier_from_errno(l->refuse) : NOTIFY_OK;
}
}  // namespace

KTEST_LATE(suspend, refusing_callback_rolls_back_those_before_it) {
  TestPlatform platform;
  Listener ls[5] = {};
  ls[2].refuse = -EAGAIN;
  for (auto &l : ls) {
    l.nb.notifier_call = listen;
    register_pm_notifier(&l.nb);
  }
  KEXPECT_EQ(-EAGAIN, pm_suspend(PM_SUSPEND_MEM));
  for (int i = 0; i < 5; i++) {
    int expect_n = i < 2 ? 2 : i == 2 ? 1 : 0;
    KEXPECT_EQ(expect_n, ls[i].n);
    if (ls[i].n > 0) KEXPECT_EQ((unsigned long)PM_SUSPEND_PREPARE, ls[i].events[0]);
    if (ls[i].n > 1) KEXPECT_EQ((unsigned long)PM_POST_SUSPEND, ls[i].events[1]);
  }
  // Nothing beyond the chain ran.
  KEXPECT_STR("", standin_dpm_calls);
  for (auto &l : ls) unregister_pm_notifier(&l.nb);
}

KTEST_LATE(suspend, state_errors) {
  KEXPECT_EQ(-EINVAL, pm_suspend(PM_SUSPEND_ON));
  KEXPECT_EQ(-EINVAL, pm_suspend(PM_SUSPEND_MAX));
  // No platform: standby and mem are not valid, and the refusal counts.
  int fails = suspend_stats.fail;
  KEXPECT_EQ(-EINVAL, pm_suspend(PM_SUSPEND_MEM));
  KEXPECT_EQ(fails + 1, suspend_stats.fail);
  KEXPECT_EQ(-ENOSYS, suspend_devices_and_enter(PM_SUSPEND_STANDBY));
}

namespace {
struct timer_list wake_timer;
void wake_fn(unsigned long) { freeze_wake(); }
}  // namespace

// Suspend to idle sleeps until something calls freeze_wake: here a timer, a second later.
KTEST_LATE(suspend, suspend_to_idle_until_freeze_wake) {
  int successes = suspend_stats.success;
  setup_timer(&wake_timer, wake_fn, 0);
  mod_timer(&wake_timer, jiffies + HZ);
  ktime_t start = ktime_get();
  KEXPECT_EQ(0, pm_suspend(PM_SUSPEND_FREEZE));
  s64 slept_ms = (ktime_get() - start) / 1000000;
  KEXPECT_TRUE(slept_ms >= 1000);
  KEXPECT_EQ(0, suspend_freeze_state);
  KEXPECT_EQ(successes + 1, suspend_stats.success);
  del_timer_sync(&wake_timer);
  // A freeze_wake with nobody in suspend to idle changes nothing.
  freeze_wake();
  KEXPECT_EQ(0, suspend_freeze_state);
}

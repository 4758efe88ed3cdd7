// In-kernel checks of the reboot call and the ends of the machine. The cases that end the boot
// run alone; their boot cases read the order of the lines printed here and the model's status.
#include <asm/reboot.h>
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/kernel.h>
#include <vorex/ktest.h>
#include <vorex/notifier.h>
#include <vorex/printk.h>
#include <vorex/reboot.h>
#include <vorex/smp.h>
#include <vorex/syscore_ops.h>
#include <vorex/string.h>
#include <vorex/sysctl.h>
#include <vorex/workqueue.h>

// Runs fn with the caller's credentials less capability `cap`.
template <typename F>
static void without_cap(int cap, F fn) {
  struct cred *c = prepare_creds();
  c->cap_effective.cap[cap / 32] &= ~(1u << (cap % 32));
  const struct cred *old = override_creds(c);
  fn();
  revert_creds(old);
  put_cred(c);
}

KTEST_LATE(reboot, call_errors_and_cad) {
  without_cap(CAP_SYS_BOOT, [&] { KEXPECT_EQ(-EPERM, sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2, 0, nullptr)); });
  KEXPECT_EQ(-EINVAL, sys_reboot(0x12345678, (int)REBOOT_MAGIC2, REBOOT_CMD_CAD_OFF, nullptr));
  KEXPECT_EQ(-EINVAL, sys_reboot((int)REBOOT_MAGIC1, 1, REBOOT_CMD_CAD_OFF, nullptr));
  KEXPECT_EQ(-EINVAL, sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2, 0x1111, nullptr));
  // Hibernation is not available here.
  KEXPECT_EQ(-EPERM, sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2C, REBOOT_CMD_SW_SUSPEND, nullptr));
  KEXPECT_EQ(0, sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2A, REBOOT_CMD_CAD_OFF, nullptr));
  KEXPECT_EQ(0, C_A_D);
  KEXPECT_EQ(0, sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2B, REBOOT_CMD_CAD_ON, nullptr));
  KEXPECT_EQ(1, C_A_D);
}

// Without force, an orderly power-off whose command cannot start leaves the system running.
KTEST_LATE(reboot, orderly_poweroff_without_force_keeps_running) {
  enum system_states before = system_state;
  char saved[256];
  strscpy(saved, poweroff_cmd, sizeof(saved));
  strscpy(poweroff_cmd, "/sbin/no-such-poweroff", sizeof(poweroff_cmd));
  KEXPECT_EQ(0, orderly_poweroff(false));
  flush_scheduled_work();
  strscpy(poweroff_cmd, saved, sizeof(poweroff_cmd));
  KEXPECT_EQ(before, system_state);  // the power-off path would have moved it
}

KTEST_LATE(capability, xattr_guard_and_mmap_min_addr) {
  KEXPECT_EQ(0, cap_inode_setxattr(nullptr, "security.capability", nullptr, 0, 0));
  KEXPECT_EQ(0, cap_inode_setxattr(nullptr, "user.x", nullptr, 0, 0));
  without_cap(CAP_SETFCAP, [&] {
    KEXPECT_EQ(-EPERM, cap_inode_setxattr(nullptr, "security.capability", nullptr, 0, 0));
    KEXPECT_EQ(-EPERM, cap_inode_removexattr(nullptr, "security.capability"));
    KEXPECT_EQ(0, cap_inode_setxattr(nullptr, "security.x", nullptr, 0, 0));
  });
  without_cap(CAP_SYS_ADMIN, [&] {
    KEXPECT_EQ(-EPERM, cap_inode_setxattr(nullptr, "security.x", nullptr, 0, 0));
    KEXPECT_EQ(0, cap_inode_setxattr(nullptr, "security.capability", nullptr, 0, 0));
    KEXPECT_EQ(0, cap_inode_setxattr(nullptr, "trusted.x", nullptr, 0, 0));
  });
  KEXPECT_EQ(4096ul, mmap_min_addr);
  KEXPECT_EQ(0, cap_mmap_addr(0));
  without_cap(CAP_SYS_RAWIO, [&] {
    KEXPECT_EQ(-EPERM, cap_mmap_addr(0));
    KEXPECT_EQ(-EPERM, cap_mmap_addr(4095));
    KEXPECT_EQ(0, cap_mmap_addr(4096));
  });
}

// The ends of the machine, each its own boot: each step prints a line, so the boot case sees the
// order (notifier, system-core shutdown, then the handlers by priority) and the CPU it ran on.
static int note_event(struct notifier_block *, unsigned long event, void *cmd) {
  printk(KERN_EMERG "reboot-test: notifier event %lu cmd %s\n", event, cmd ? static_cast<char *>(cmd) : "-");
  return NOTIFY_DONE;
}
static int note_high(struct notifier_block *, unsigned long, void *) {
  printk(KERN_EMERG "reboot-test: handler 200 on CPU %d\n", smp_processor_id());
  return NOTIFY_DONE;
}
// The platform's own reset, taken out of the way so that the handlers run; the last handler
// resets the chip with it.
static void (*platform_restart)(char *);
static int note_low(struct notifier_block *, unsigned long, void *cmd) {
  printk(KERN_EMERG "reboot-test: handler 100\n");
  platform_restart(static_cast<char *>(cmd));
  return NOTIFY_DONE;
}
static void note_syscore() { printk(KERN_EMERG "reboot-test: syscore shutdown\n"); }

static struct notifier_block event_nb = {.notifier_call = note_event};
static struct notifier_block low_nb = {.notifier_call = note_low, .priority = 100};
static struct notifier_block high_nb = {.notifier_call = note_high, .priority = 200};
static struct syscore_ops test_syscore = {.shutdown = note_syscore};

static void register_observers() {
  platform_restart = _machine_restart;
  _machine_restart = nullptr;
  register_reboot_notifier(&event_nb);
  register_restart_handler(&low_nb);
  register_restart_handler(&high_nb);
  register_syscore_ops(&test_syscore);
}

KTEST_ALONE(reboot_end, restart_order) {
  register_observers();
  static char cmd[] = "rescue";
  kernel_restart(cmd);
}

KTEST_ALONE(reboot_end, emergency_restart_skips_notifiers) {
  register_observers();
  emergency_restart();
}

KTEST_ALONE(reboot_end, orderly_poweroff_forced) {
  strscpy(poweroff_cmd, "/sbin/no-such-poweroff", sizeof(poweroff_cmd));
  orderly_poweroff(true);
  flush_scheduled_work();
  printk(KERN_EMERG "reboot-test: still running\n");
}

// Stopping the machine in order: the reboot call, the restart, halt and power-off paths that
// tell drivers and shut devices down before handing over to the platform, the emergency restart
// of panics, Ctrl-Alt-Del, and the orderly commands that first ask user space.
#include <asm/reboot.h>
#include <vorex/capability.h>
#include <vorex/cmdline.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/device.h>
#include <vorex/errno.h>
#include <vorex/exit.h>
#include <vorex/fs.h>
#include <vorex/kernel.h>
#include <vorex/kmod.h>
#include <vorex/kmsg_dump.h>
#include <vorex/mutex.h>
#include <vorex/notifier.h>
#include <vorex/pid.h>
#include <vorex/printk.h>
#include <vorex/reboot.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/suspend.h>
#include <vorex/syscore_ops.h>
#include <vorex/sysctl.h>
#include <vorex/uaccess.h>
#include <vorex/workqueue.h>

// Ctrl-Alt-Del restarts (1) or signals cad_pid (0); "ctrl-alt-del" and "cad_pid" under kernel/.
int C_A_D = 1;
// The process that gets SIGINT on Ctrl-Alt-Del while C_A_D is 0.
struct pid *cad_pid;
// argv_split splits this into words, and the first word is the program run.
char poweroff_cmd[256] = "/sbin/poweroff";
const char reboot_cmd[] = "/sbin/reboot";

// Runs only on the power-off path, after device shutdown and before moving to the reboot CPU.
void (*pm_power_off_prepare)();

// Reboot notifiers may sleep, since reboot_prepare calls them from process context. Restart
// handlers form an atomic chain and receive reboot_mode as the event.
static BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
static ATOMIC_NOTIFIER_HEAD(restart_handler_list);

int register_reboot_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}
int unregister_reboot_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}
int register_restart_handler(struct notifier_block *nb) {
  return atomic_notifier_chain_register(&restart_handler_list, nb);
}
int unregister_restart_handler(struct notifier_block *nb) {
  return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

void do_kernel_restart(char *cmd) { atomic_notifier_call_chain(&restart_handler_list, reboot_mode, cmd); }

void migrate_to_reboot_cpu() {
  // No CPU may come or go from here on.
  cpu_hotplug_disable();
  int cpu = reboot_cpu;
  // An out-of-range or offline reboot_cpu falls back to the first online CPU, for example
  // reboot_cpu = 8 on a four-CPU system.
  if (cpu < 0 || (unsigned int)cpu >= nr_cpu_ids || !cpu_online(cpu)) cpu = (int)cpumask_first(cpu_online_mask);
  // TF_NO_SETAFFINITY keeps anyone from moving this task off the chosen CPU.
  current->flags |= TF_NO_SETAFFINITY;
  set_cpus_allowed_ptr(current, cpumask_of(cpu));
}

// The steps every orderly end shares before the platform takes over.
static void reboot_prepare(unsigned long event, char *cmd, enum system_states state) {
  // Notifiers run while the system state is still the old one. Helpers are disabled before devices
  // shut down, so no user program starts against stopped devices.
  blocking_notifier_call_chain(&reboot_notifier_list, event, cmd);
  system_state = state;
  usermodehelper_disable();
  device_shutdown();
}

void kernel_restart_prepare(char *cmd) { reboot_prepare(SYS_RESTART, cmd, SYSTEM_RESTART); }

void kernel_restart(char *cmd) {
  kernel_restart_prepare(cmd);
  migrate_to_reboot_cpu();
  syscore_shutdown();
  if (!cmd)
    pr_emerg("reboot: Restarting system\n");
  else
    pr_emerg("reboot: Restarting system with command '%s'\n", cmd);
  kmsg_dump(KMSG_DUMP_RESTART);
  machine_restart(cmd);
}

void kernel_halt() {
  reboot_prepare(SYS_HALT, nullptr, SYSTEM_HALT);
  migrate_to_reboot_cpu();
  syscore_shutdown();
  pr_emerg("reboot: System halted\n");
  kmsg_dump(KMSG_DUMP_HALT);
  machine_halt();
}

void kernel_power_off() {
  reboot_prepare(SYS_POWER_OFF, nullptr, SYSTEM_POWER_OFF);
  if (pm_power_off_prepare) pm_power_off_prepare();
  migrate_to_reboot_cpu();
  syscore_shutdown();
  pr_emerg("reboot: Power down\n");
  kmsg_dump(KMSG_DUMP_POWEROFF);
  machine_power_off();
}

// Skips the notifiers, device shutdown and CPU migration, and only saves the log before the
// platform restart.
void emergency_restart() {
  kmsg_dump(KMSG_DUMP_EMERG);
  machine_restart(nullptr);
}

static DEFINE_MUTEX(reboot_mutex);

extern "C" long sys_reboot(int magic1, int magic2, unsigned int cmd, void *arg) {
  // The capability is checked in the initial user namespace, and both magic numbers must match.
  if (!ns_capable(&init_user_ns, CAP_SYS_BOOT)) return -EPERM;
  if ((u32)magic1 != REBOOT_MAGIC1 ||
      ((u32)magic2 != REBOOT_MAGIC2 && (u32)magic2 != REBOOT_MAGIC2A && (u32)magic2 != REBOOT_MAGIC2B &&
       (u32)magic2 != REBOOT_MAGIC2C))
    return -EINVAL;
  // Without a way to cut the power, stop as a halt does.
  if (cmd == REBOOT_CMD_POWER_OFF && !pm_power_off) cmd = REBOOT_CMD_HALT;

  // The guard serialises callers and unlocks on every return.
  mutex_guard guard(&reboot_mutex);
  switch (cmd) {
    case REBOOT_CMD_RESTART:
      kernel_restart(nullptr);
    case REBOOT_CMD_CAD_ON:
      C_A_D = 1;
      return 0;
    case REBOOT_CMD_CAD_OFF:
      C_A_D = 0;
      return 0;
    case REBOOT_CMD_HALT:
      kernel_halt();
    case REBOOT_CMD_POWER_OFF:
      kernel_power_off();
    case REBOOT_CMD_RESTART2: {
      char buffer[256];
      // At most 255 bytes are copied and the end is always terminated, so a longer command is cut
      // short.
      if (strncpy_from_user(buffer, static_cast<const char *>(arg), sizeof(buffer) - 1) < 0) return -EFAULT;
      buffer[sizeof(buffer) - 1] = '\0';
      kernel_restart(buffer);
    }
    case REBOOT_CMD_SW_SUSPEND:
      return hibernate();
    default:
      return -EINVAL;
  }
}

static void deferred_cad(struct work_struct *) { kernel_restart(nullptr); }

void ctrl_alt_del() {
  // The restart runs from the work queue, because kernel_restart calls blocking notifiers and
  // shuts devices down.
  static DECLARE_WORK(cad_work, deferred_cad);
  if (C_A_D)
    schedule_work(&cad_work);
  else
    kill_pid(cad_pid, SIGINT, 1);
}

// Starts the command line in user space: 0 once it has started, else a negative errno.
static int run_cmd(const char *cmd) {
  static char *envp[] = {const_cast<char *>("HOME=/"), const_cast<char *>("PATH=/sbin:/bin:/usr/sbin:/usr/bin"),
                         nullptr};
  char **argv = argv_split(GFP_KERNEL, cmd, nullptr);
  if (!argv) return -ENOMEM;
  // UMH_WAIT_EXEC waits only until the program has started, not until it has finished.
  int ret = call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
  argv_free(argv);
  return ret;
}

static bool poweroff_force;

static void poweroff_work_func(struct work_struct *) {
  // Without force, a failure to start the command only leaves the system running.
  if (run_cmd(poweroff_cmd) && poweroff_force) {
    pr_warn("reboot: Failed to start orderly shutdown: forcing the issue\n");
    emergency_sync();
    kernel_power_off();
  }
}
static DECLARE_WORK(poweroff_work, poweroff_work_func);

int orderly_poweroff(bool force) {
  if (force) poweroff_force = true;  // sticky: a later unforced request keeps the force
  schedule_work(&poweroff_work);
  return 0;
}

static void reboot_work_func(struct work_struct *) {
  // An orderly reboot always falls back to a forced restart when the command cannot be started.
  if (run_cmd(reboot_cmd)) {
    pr_warn("reboot: Failed to start orderly reboot: forcing the issue\n");
    emergency_sync();
    kernel_restart(nullptr);
  }
}
static DECLARE_WORK(reboot_work, reboot_work_func);

int orderly_reboot() {
  schedule_work(&reboot_work);
  return 0;
}

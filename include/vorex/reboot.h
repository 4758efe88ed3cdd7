// Restart, halt and power-off: the orderly paths, their notifier chains and the reboot call.
#pragma once

#include <vorex/types.h>

struct notifier_block;

// The machine's end points: none returns.
[[noreturn]] void machine_restart(char *cmd);
[[noreturn]] void machine_halt();
[[noreturn]] void machine_power_off();

// Reboot-notifier events: restart (with the command text or null), halt, power off (null).
#define SYS_DOWN 0x0001
#define SYS_RESTART SYS_DOWN
#define SYS_HALT 0x0002
#define SYS_POWER_OFF 0x0003
static_assert(SYS_RESTART == 1 && SYS_HALT == 2 && SYS_POWER_OFF == 3);

// The reboot call's magic words (what the C library's wrapper passes) and its commands.
#define REBOOT_MAGIC1 0xfee1deadu
#define REBOOT_MAGIC2 672274793u
#define REBOOT_MAGIC2A 85072278u
#define REBOOT_MAGIC2B 369367448u
#define REBOOT_MAGIC2C 537993216u
#define REBOOT_CMD_RESTART 0x01234567u
#define REBOOT_CMD_HALT 0xcdef0123u
#define REBOOT_CMD_CAD_ON 0x89abcdefu
#define REBOOT_CMD_CAD_OFF 0x00000000u
#define REBOOT_CMD_POWER_OFF 0x4321fedcu
#define REBOOT_CMD_RESTART2 0xa1b2c3d4u
#define REBOOT_CMD_SW_SUSPEND 0xd000fce2u
static_assert(REBOOT_MAGIC1 == 0xfee1deadu && REBOOT_MAGIC2 == 0x28121969u && REBOOT_MAGIC2A == 0x05121996u &&
              REBOOT_MAGIC2B == 0x16041998u && REBOOT_MAGIC2C == 0x20112000u);
static_assert(REBOOT_CMD_RESTART == 0x01234567u && REBOOT_CMD_HALT == 0xcdef0123u &&
              REBOOT_CMD_CAD_ON == 0x89abcdefu && REBOOT_CMD_CAD_OFF == 0 && REBOOT_CMD_POWER_OFF == 0x4321fedcu &&
              REBOOT_CMD_RESTART2 == 0xa1b2c3d4u && REBOOT_CMD_SW_SUSPEND == 0xd000fce2u);

// How the platform restarts the chip ("reboot=") and on which CPU the end runs.
enum reboot_mode { REBOOT_COLD = 0, REBOOT_WARM = 1, REBOOT_HARD = 2, REBOOT_SOFT = 3, REBOOT_GPIO = 4 };
extern enum reboot_mode reboot_mode;
extern int reboot_cpu;
// The "reboot=" option's parser: always handled (1).
int reboot_setup(char *str);

// Callbacks on the way down (process context, may sleep): 0 or a negative errno.
int register_reboot_notifier(struct notifier_block *nb);
int unregister_reboot_notifier(struct notifier_block *nb);
// Restart handlers, called by the platform's restart in priority order (atomic context).
int register_restart_handler(struct notifier_block *nb);
int unregister_restart_handler(struct notifier_block *nb);
// Runs the registered restart handlers; returns when none restarted the machine.
void do_kernel_restart(char *cmd);

// The orderly ends: notifiers, device shutdown, then the platform. None returns.
void kernel_restart_prepare(char *cmd);
[[noreturn]] void kernel_restart(char *cmd);
[[noreturn]] void kernel_halt();
[[noreturn]] void kernel_power_off();
// emergency_restart (kernel.h): restarts at once from any context, no notifier, no device shutdown.
// Pins the caller to the reboot CPU for good and stops CPU hotplug.
void migrate_to_reboot_cpu();
// Ctrl-Alt-Del: restart, or SIGINT to cad_pid when the "ctrl-alt-del" setting is 0.
void ctrl_alt_del();
// Run the user-space power-off or reboot command from the system workqueue; when it cannot be
// started the reboot is forced, and the power-off only when `force` was asked (sticky). Return 0.
int orderly_poweroff(bool force);
int orderly_reboot();
// The orderly reboot command.
extern const char reboot_cmd[];
// Optional platform hook run before the last steps of power-off.
extern void (*pm_power_off_prepare)();

extern "C" long sys_reboot(int magic1, int magic2, unsigned int cmd, void *arg);

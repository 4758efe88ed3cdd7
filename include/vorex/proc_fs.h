// The proc file system.
#pragma once

void proc_root_init();

// Drops the cached /proc entries of a task being released.
struct task_struct;
void proc_flush_task(struct task_struct *task);

struct tty_driver;
// /proc/tty/driver/<driver_name> of a terminal driver that has a name and /proc operations.
void proc_tty_register_driver(struct tty_driver *driver);
void proc_tty_unregister_driver(struct tty_driver *driver);

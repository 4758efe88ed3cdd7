// The proc file system.
#pragma once

void proc_root_init();
// Inode numbers for namespace files and other dynamic entries: 0 with *inum set, or a negative
// errno; freeing gives the number back.
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);

struct proc_dir_entry;
struct file_operations;
// A /proc file `name` under `parent` (null: the top of /proc); mode 0 makes it readable by all.
// Null when it cannot be made.
struct proc_dir_entry *proc_create(const char *name, unsigned short mode, struct proc_dir_entry *parent,
                                   const struct file_operations *proc_fops);

// Drops the cached /proc entries of a task being released.
struct task_struct;
void proc_flush_task(struct task_struct *task);

struct tty_driver;
// /proc/tty/driver/<driver_name> of a terminal driver that has a name and /proc operations.
void proc_tty_register_driver(struct tty_driver *driver);
void proc_tty_unregister_driver(struct tty_driver *driver);

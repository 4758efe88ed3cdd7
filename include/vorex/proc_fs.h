// The proc file system: the /proc entry tree that subsystems register their files in.
#pragma once

#include <vorex/types.h>
#include <vorex/uidgid.h>

struct file_operations;
struct inode;
struct pid_namespace;
struct proc_dir_entry;
struct task_struct;
struct tty_driver;

// Start-up, from start_kernel: the inode cache, the type and the fixed entries of the root.
void proc_root_init();

// Inode numbers for namespace files and other dynamic entries: 0 with *inum set, or -ENOMEM or
// -ENOSPC; freeing gives the number back.
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);

// Creation. A null parent is the top of /proc; a name may hold slashes, every component but the
// last naming an existing directory. Each returns the new entry, or null with nothing registered
// (bad name, duplicate, no memory). A file's mode without type bits is a regular file; without
// permission bits 0444. A directory's mode 0 is 0555.
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                        const struct file_operations *proc_fops, void *data);
static inline struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                                 const struct file_operations *proc_fops) {
  return proc_create_data(name, mode, parent, proc_fops, nullptr);
}
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data);
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *target);
// A permanently empty directory under the root, for another file system to be mounted on.
struct proc_dir_entry *proc_create_mount_point(const char *name);

// Removal. Both wait until no caller is inside the entry's file operations and call the release
// still owed to every open file; may sleep. remove_proc_entry removes one entry (a directory's
// children are left behind, with a warning); remove_proc_subtree the entry and everything below
// it, children first: 0 or -ENOENT. proc_remove(null) does nothing.
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent);
void proc_remove(struct proc_dir_entry *de);

// Attributes that reach inodes made afterwards.
void proc_set_size(struct proc_dir_entry *de, loff_t size);
void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid);

// The creator's data of the entry behind a proc inode, and of its parent.
void *PDE_DATA(const struct inode *inode);
void *proc_get_parent_data(const struct inode *inode);

// A new pid namespace's internal mount of proc: 0 or an error; the release unmounts it.
int pid_ns_prepare_proc(struct pid_namespace *ns);
void pid_ns_release_proc(struct pid_namespace *ns);
// The work a new pid namespace's proc_work runs: pid_ns_release_proc of that namespace.
struct work_struct;
void proc_cleanup_work(struct work_struct *work);

// Drops the cached /proc entries of a task being released.
void proc_flush_task(struct task_struct *task);

// /proc/tty/driver/<driver_name> of a terminal driver that has a name and /proc operations.
void proc_tty_register_driver(struct tty_driver *driver);
void proc_tty_unregister_driver(struct tty_driver *driver);

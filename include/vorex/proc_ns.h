// The name-space file system and the namespace files of /proc.
#pragma once

void nsfs_init();

struct file;
struct inode;
struct nsproxy;
struct task_struct;
struct ns_common;

// A namespace type: its name, clone flag and how a namespace joins a namespace set.
struct proc_ns_operations {
  const char *name;
  int type;
  // Puts `ns` into `nsproxy` (a private copy of the caller's set); 0 or a negative errno.
  int (*install)(struct nsproxy *nsproxy, struct ns_common *ns);
  // A counted reference on the task's namespace of this kind (null when it has none), and its put.
  struct ns_common *(*get)(struct task_struct *task);
  void (*put)(struct ns_common *ns);
};

struct ns_common {
  const struct proc_ns_operations *ops;
  unsigned int inum;
};

// The open file of descriptor `fd` when it is a namespace file (+1 reference), else an error
// pointer (-EBADF, -EINVAL).
struct file *proc_ns_fget(int fd);
// The namespace a namespace file's inode stands for.
struct ns_common *get_proc_ns(struct inode *inode);

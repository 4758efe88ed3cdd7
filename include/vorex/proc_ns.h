// The name-space file system and the namespace files of /proc.
#pragma once

struct file;
struct inode;
struct nsproxy;
struct task_struct;
struct ns_common;
struct dentry;

// Boot: mounts the namespace file system (panics when it cannot).
void nsfs_init();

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

// The head of every namespace object. `stashed` is the namespace's one nsfs dentry while somebody
// holds it (set by compare-and-exchange, cleared when the dentry dies); zero it at allocation.
struct ns_common {
  struct dentry *stashed;
  const struct proc_ns_operations *ops;
  unsigned int inum;
};

// The namespace file system's magic: "nsfs" from the most significant byte down.
#define NSFS_MAGIC 0x6e736673
static_assert(NSFS_MAGIC == ('n' << 24 | 's' << 16 | 'f' << 8 | 's'));

struct path;
struct seq_file;
// The nsfs path of the task's namespace of this kind into `path` (a mount and dentry reference):
// null, or an error pointer (-ENOENT when the task has none, -ENOMEM).
void *ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops);
// "%s:[%u]" (kind, inode number) of the task's namespace into buf: the text's length, or -ENOENT.
int ns_get_name(char *buf, unsigned int size, struct task_struct *task, const struct proc_ns_operations *ns_ops);

// The open file of descriptor `fd` when it is a namespace file (+1 reference), else an error
// pointer (-EBADF, -EINVAL).
struct file *proc_ns_fget(int fd);
// The namespace a namespace file's inode stands for.
struct ns_common *get_proc_ns(struct inode *inode);

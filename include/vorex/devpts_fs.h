// The pseudo-terminal file system: one instance per mount of "devpts", holding the slave nodes
// of the pairs opened through its "ptmx" node (or a /dev/ptmx beside it), and the calls the pty
// driver makes into it.
#pragma once

#include <vorex/types.h>

struct dentry;
struct file;
struct pts_fs_info;

#define DEVPTS_SUPER_MAGIC 0x1CD1
// Inode numbers: the root, the ptmx node, and slave n at n + PTY_FIRST_INO.
#define DEVPTS_ROOT_INO 1
#define DEVPTS_PTMX_INO 2
#define DEVPTS_FIRST_PTY_INO 3
// The highest index plus one an instance may hand out.
#define NR_UNIX98_PTY_MAX (1 << 20)
#define NR_UNIX98_PTY_DEFAULT 4096
#define NR_UNIX98_PTY_RESERVE 1024
static_assert(DEVPTS_SUPER_MAGIC == 0x1CD1 && DEVPTS_ROOT_INO == 1 && DEVPTS_PTMX_INO == 2 &&
              DEVPTS_FIRST_PTY_INO == 3);
static_assert(NR_UNIX98_PTY_MAX == 1048576 && NR_UNIX98_PTY_DEFAULT == 4096 && NR_UNIX98_PTY_RESERVE == 1024);

// The instance a file opened on a ptmx node belongs to, with an active reference on its super
// block; -ENODEV when the file is neither on devpts nor beside a "pts" devpts mount.
struct pts_fs_info *devpts_acquire(struct file *filp);
void devpts_release(struct pts_fs_info *fsi);

// A free index of the instance: >= 0, or -ENOMEM, -ENOSPC (system limit or the instance's max),
// -EIO. devpts_kill_index gives it back.
int devpts_new_index(struct pts_fs_info *fsi);
void devpts_kill_index(struct pts_fs_info *fsi, int idx);

// Creates the slave node of `index` holding `priv`: its dentry, or -ENOMEM as an error pointer.
// The caller holds devpts_mutex (drivers/tty/pty.cpp) for this, the lookup and the removal.
struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv);
// The pointer stored with the node, or null when the dentry is not on devpts.
void *devpts_get_priv(struct dentry *dentry);
void devpts_pty_kill(struct dentry *dentry);

// The system-wide counters behind /proc/sys/kernel/pty.
extern int pty_count, pty_limit, pty_reserve;

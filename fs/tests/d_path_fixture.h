// A private copy of the test task's file-system context (root, working directory) for a case
// that moves them, given back at the end: the in-kernel tests run as init, whose context the
// kernel threads share.
#pragma once

#include <vorex/fs_struct.h>
#include <vorex/sched.h>

struct private_fs_struct {
  struct fs_struct *saved;
  int err;
  private_fs_struct() : saved(current->fs) {
    spin_lock(&saved->lock);
    saved->users++;
    spin_unlock(&saved->lock);
    err = unshare_fs_struct();
  }
  ~private_fs_struct() {
    struct fs_struct *mine = current->fs;
    task_lock(current);
    current->fs = saved;
    task_unlock(current);
    // Without a copy (err), this only gives back the count taken above.
    spin_lock(&mine->lock);
    bool kill = !--mine->users;
    spin_unlock(&mine->lock);
    if (kill) free_fs_struct(mine);
  }
  private_fs_struct(const private_fs_struct &) = delete;
};

// Mandatory locking: on a super block mounted with it, a file whose mode is set-group-id without
// group execute has its byte-range locks enforced on read, write, truncate and shared writable
// mappings.
#include "locks_internal.h"

#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>

int locks_mandatory_locked(struct file *file) {
  struct inode *inode = file_inode(file);
  struct file_lock_context *ctx = locks_inode_context(inode);
  if (!ctx || list_empty(&ctx->flc_posix)) return 0;
  void *owner = current->files;
  int ret = 0;
  spin_lock(&ctx->flc_lock);
  struct file_lock *fl;
  list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
    if (fl->fl_owner != owner && fl->fl_owner != file) {
      ret = -EAGAIN;
      break;
    }
  }
  spin_unlock(&ctx->flc_lock);
  return ret;
}

int locks_mandatory_area(struct inode *inode, struct file *filp, loff_t start, loff_t end, unsigned char type) {
  struct file_lock fl;
  locks_init_lock(&fl);
  fl.fl_pid = (unsigned int)current->tgid;
  fl.fl_file = filp;
  fl.fl_flags = FL_POSIX | FL_ACCESS;
  fl.fl_type = type;
  fl.fl_start = start;
  fl.fl_end = end;

  // The file's own open-file locks never block its I/O.
  if (filp) {
    fl.fl_owner = filp;
    if (!posix_lock_inode(inode, &fl, nullptr)) return 0;
  }
  fl.fl_owner = current->files;
  if (filp && !(filp->f_flags & O_NONBLOCK)) fl.fl_flags |= FL_SLEEP;
  for (;;) {
    int error = posix_lock_inode(inode, &fl, nullptr);
    if (error != FILE_LOCK_DEFERRED) return error;
    error = locks_wait_unblocked(&fl);
    if (error) {
      posix_unblock_lock(&fl);
      return error;
    }
    // Woken: the file may have left mandatory locking meanwhile (its mode changed); the mount's
    // flag cannot change under an open file's I/O.
    if ((inode->i_mode & (S_ISGID | S_IXGRP)) != S_ISGID) return 0;
  }
}

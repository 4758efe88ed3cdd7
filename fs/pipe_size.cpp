// Ring sizes: F_SETPIPE_SZ and F_GETPIPE_SZ, the per-user limits and their sysctls.
#include <vorex/pipe_fs_i.h>

#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/kernel.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/sysctl.h>

#include "pipe_internal.h"

// The largest ring an unprivileged F_SETPIPE_SZ gets, in bytes.
unsigned int pipe_max_size = 1048576;
// Ring slots a user may hold: past the hard limit no new pipe, past the soft one new pipes get
// one slot. 0: no limit.
unsigned long pipe_user_pages_hard;
unsigned long pipe_user_pages_soft = PIPE_DEF_BUFFERS * 1024;

// Moves the filled slots, oldest first, to the start of a ring of `nr_pages` slots.
static long pipe_set_size(struct pipe_inode_info *pipe, unsigned int nr_pages) {
  if (nr_pages < pipe->nrbufs) return -EBUSY;
  auto *bufs = (struct pipe_buffer *)kcalloc(nr_pages, sizeof(struct pipe_buffer), GFP_KERNEL_ACCOUNT | __GFP_NOWARN);
  if (unlikely(!bufs)) return -ENOMEM;

  if (pipe->nrbufs) {
    // The filled run may wrap past the old ring's end: copy it in two pieces.
    unsigned int head = min(pipe->nrbufs, pipe->buffers - pipe->curbuf);
    unsigned int tail = pipe->nrbufs - head;
    memcpy(bufs, pipe->bufs + pipe->curbuf, head * sizeof(struct pipe_buffer));
    if (tail) memcpy(bufs + head, pipe->bufs, tail * sizeof(struct pipe_buffer));
  }
  account_pipe_buffers(pipe->user, pipe->buffers, nr_pages);
  pipe->curbuf = 0;
  kfree(pipe->bufs);
  pipe->bufs = bufs;
  pipe->buffers = nr_pages;
  return (long)(nr_pages * PIPE_BUF_SIZE);
}

long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct pipe_inode_info *pipe = get_pipe_info(file);
  if (!pipe) return -EBADF;

  long ret;
  pipe_lock(pipe);
  switch (cmd) {
    case F_SETPIPE_SZ: {
      unsigned int nr_pages = round_pipe_pages((u32)arg);
      if (!nr_pages) {
        ret = -EINVAL;
        break;
      }
      unsigned long size = (unsigned long)nr_pages * PIPE_BUF_SIZE;
      if (size > pipe_max_size && !capable(CAP_SYS_RESOURCE)) {
        ret = -EPERM;
        break;
      }
      if (pipe_user_over_limits(pipe->user) && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN)) {
        ret = -EPERM;
        break;
      }
      ret = pipe_set_size(pipe, nr_pages);
      break;
    }
    case F_GETPIPE_SZ:
      ret = (long)(pipe->buffers * PIPE_BUF_SIZE);
      break;
    default:
      ret = -EINVAL;
      break;
  }
  pipe_unlock(pipe);
  return ret;
}

// An integer of at least one page like any bounded integer sysctl, then rounded as F_SETPIPE_SZ
// rounds, so that the limit is a size a ring can have.
int pipe_proc_fn(struct ctl_table *table, int write, void *buf, size_t *lenp, loff_t *ppos) {
  int ret = proc_dointvec_minmax(table, write, buf, lenp, ppos);
  if (ret < 0 || !write) return ret;
  unsigned int nr_pages = round_pipe_pages(pipe_max_size);
  if (nr_pages) pipe_max_size = nr_pages * PIPE_BUF_SIZE;
  return 0;
}

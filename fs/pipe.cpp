// The pipe ring: buffers, locking, read, write, poll, FIONREAD, SIGIO, FIFO open and release.
//
// A pipe is a power-of-two ring of page buffers. Writers append at (curbuf + nrbufs), readers
// consume at curbuf; a small write is merged into the last buffer's page so that a stream of
// short writes does not take a page each. One spare page (tmp_page) is recycled between a read
// that empties a buffer and the next write.
#include <vorex/pipe_fs_i.h>

#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/ioctl.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/poll.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/sysctl.h>
#include <vorex/bug.h>
#include <vorex/uaccess.h>
#include <vorex/uio.h>

#include "pipe_internal.h"

// ---- Locking and sleeping ----------------------------------------------------------------------

// A pipe without files belongs to one caller (a task's internal splice pipe): nobody else can
// reach it, so it is never locked.
void pipe_lock(struct pipe_inode_info *pipe) {
  if (pipe->files) mutex_lock(&pipe->mutex);
}

void pipe_unlock(struct pipe_inode_info *pipe) {
  if (pipe->files) mutex_unlock(&pipe->mutex);
}

// Address order, so two tasks locking the same two pipes from opposite ends cannot deadlock.
void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2) {
  BUG_ON(pipe1 == pipe2);
  if (pipe1 < pipe2) {
    pipe_lock(pipe1);
    pipe_lock(pipe2);
  } else {
    pipe_lock(pipe2);
    pipe_lock(pipe1);
  }
}

void pipe_wait(struct pipe_inode_info *pipe) {
  DEFINE_WAIT(wait);
  // Queued before the unlock, so a wake-up between the unlock and the sleep is not lost.
  prepare_to_wait(&pipe->wait, &wait, TASK_INTERRUPTIBLE);
  pipe_unlock(pipe);
  schedule();
  finish_wait(&pipe->wait, &wait);
  pipe_lock(pipe);
}

void pipe_wakeup_readers(struct pipe_inode_info *pipe) {
  __wake_up_sync_key(&pipe->wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)(POLLIN | POLLRDNORM));
  kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

void pipe_wakeup_writers(struct pipe_inode_info *pipe) {
  __wake_up_sync_key(&pipe->wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)POLLOUT);
  kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

// Readers are woken once per batch of buffers (when *wake_readers says a batch is waiting), not
// once per buffer.
int pipe_wait_for_room(struct pipe_inode_info *pipe, bool nonblock, bool *wake_readers) {
  if (nonblock) return -EAGAIN;
  if (signal_pending(current)) return -ERESTARTSYS;
  if (wake_readers && *wake_readers) {
    pipe_wakeup_readers(pipe);
    *wake_readers = false;
  }
  pipe->waiting_writers++;
  pipe_wait(pipe);
  pipe->waiting_writers--;
  return 0;
}

// ---- Buffer operations ---------------------------------------------------------------------------

int generic_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *) { return 0; }

void generic_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *buf) { get_page(buf->page); }

void generic_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf) { put_page(buf->page); }

// Only a page nobody else holds can be handed over; it comes back locked.
int generic_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf) {
  if (page_count(buf->page) != 1) return 1;
  lock_page(buf->page);
  return 0;
}

int generic_pipe_buf_nosteal(struct pipe_inode_info *, struct pipe_buffer *) { return 1; }

// A page only the pipe holds becomes the spare for the next write instead of going back.
static void anon_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf) {
  struct page *page = buf->page;
  if (page_count(page) == 1 && !pipe->tmp_page)
    pipe->tmp_page = page;
  else
    put_page(page);
}

static int anon_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf) {
  // Our page alone: nobody can hold its lock, so taking it never waits.
  if (page_count(buf->page) != 1 || !trylock_page(buf->page)) return 1;
  return 0;
}

static constinit const struct pipe_buf_operations anon_pipe_buf_ops = {
    .can_merge = 1,
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = anon_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// Packet mode: every write is its own buffer, never merged into.
static constinit const struct pipe_buf_operations packet_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = anon_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

int pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf) {
  if (buf->ops->confirm == generic_pipe_buf_confirm) return 0;
  return buf->ops->confirm(pipe, buf);
}

void pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf) {
  const struct pipe_buf_operations *ops = buf->ops;
  buf->ops = nullptr;
  ops->release(pipe, buf);
}

// ---- Read and write ------------------------------------------------------------------------------

static ssize_t pipe_read(struct kiocb *iocb, struct iov_iter *to) {
  size_t total_len = iov_iter_count(to);
  struct file *filp = iocb->ki_filp;
  struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
  bool do_wakeup = false;
  ssize_t ret = 0;

  if (!total_len) return 0;
  pipe_lock(pipe);
  for (;;) {
    unsigned int bufs = pipe->nrbufs;
    if (bufs) {
      struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
      size_t chars = min((size_t)buf->len, total_len);
      int error = pipe_buf_confirm(pipe, buf);
      if (error) {
        if (!ret) ret = error;
        break;
      }
      if (copy_page_to_iter(buf->page, buf->offset, chars, to) != chars) {
        if (!ret) ret = -EFAULT;
        break;
      }
      ret += chars;
      buf->offset += chars;
      buf->len -= chars;
      // A packet is read whole or its rest is lost: the next read starts at the next packet.
      if (buf->flags & PIPE_BUF_FLAG_PACKET) {
        total_len = chars;
        buf->len = 0;
      }
      if (!buf->len) {
        pipe_buf_release(pipe, buf);
        pipe->curbuf = pipe_slot(pipe->curbuf, 1, pipe->buffers);
        pipe->nrbufs = --bufs;
        do_wakeup = true;
      }
      total_len -= chars;
      if (!total_len) break;
      if (bufs) continue;
    }
    if (!pipe->writers) break;
    // A blocking reader goes on sleeping after data while a writer is in the middle of a write,
    // so that the write's data arrives in one read.
    if (ret && !pipe->waiting_writers) break;
    // Non-blocking readers never sleep, writer waiting or not.
    if (filp->f_flags & O_NONBLOCK) {
      if (!ret) ret = -EAGAIN;
      break;
    }
    if (signal_pending(current)) {
      if (!ret) ret = -ERESTARTSYS;
      break;
    }
    if (do_wakeup) {
      pipe_wakeup_writers(pipe);
      do_wakeup = false;
    }
    pipe_wait(pipe);
  }
  pipe_unlock(pipe);

  if (do_wakeup) pipe_wakeup_writers(pipe);
  if (ret > 0 && !(filp->f_flags & O_NOATIME)) touch_atime(&filp->f_path);
  return ret;
}

static bool is_packetized(const struct file *file) { return (file->f_flags & O_DIRECT) != 0; }

static ssize_t pipe_write(struct kiocb *iocb, struct iov_iter *from) {
  struct file *filp = iocb->ki_filp;
  struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
  size_t total_len = iov_iter_count(from);
  bool do_wakeup = false;
  ssize_t ret = 0;

  if (!total_len) return 0;
  pipe_lock(pipe);
  if (!pipe->readers) {
    send_sig(SIGPIPE, current, 0);
    ret = -EPIPE;
    goto out;
  }

  // The part of the write beyond whole pages is appended to the last buffer when it fits, so
  // the rest is a multiple of a page and fills fresh pages.
  if (size_t chars = total_len & (PIPE_BUF_SIZE - 1); pipe->nrbufs && chars) {
    struct pipe_buffer *buf = pipe->bufs + pipe_slot(pipe->curbuf, pipe->nrbufs - 1, pipe->buffers);
    unsigned int offset = buf->offset + buf->len;
    if (buf->ops->can_merge && offset + chars <= PIPE_BUF_SIZE) {
      int error = pipe_buf_confirm(pipe, buf);
      if (error) {
        ret = error;
        goto out;
      }
      size_t copied = copy_page_from_iter(buf->page, offset, chars, from);
      if (copied < chars) {
        ret = -EFAULT;
        goto out;
      }
      do_wakeup = true;
      buf->len += (unsigned int)copied;
      ret = (ssize_t)copied;
      if (!iov_iter_count(from)) goto out;
    }
  }

  for (;;) {
    if (!pipe->readers) {
      send_sig(SIGPIPE, current, 0);
      if (!ret) ret = -EPIPE;
      break;
    }
    unsigned int bufs = pipe->nrbufs;
    if (bufs < pipe->buffers) {
      struct page *page = pipe->tmp_page;
      if (!page) {
        page = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
        if (unlikely(!page)) {
          if (!ret) ret = -ENOMEM;
          break;
        }
        pipe->tmp_page = page;
      }
      size_t copied = copy_page_from_iter(page, 0, PIPE_BUF_SIZE, from);
      if (unlikely(copied < PIPE_BUF_SIZE && iov_iter_count(from))) {
        if (!ret) ret = -EFAULT;
        break;
      }
      ret += copied;

      struct pipe_buffer *buf = pipe->bufs + pipe_slot(pipe->curbuf, bufs, pipe->buffers);
      buf->page = page;
      buf->offset = 0;
      buf->len = (unsigned int)copied;
      buf->private_ = 0;
      if (is_packetized(filp)) {
        buf->ops = &packet_pipe_buf_ops;
        buf->flags = PIPE_BUF_FLAG_PACKET;
      } else {
        buf->ops = &anon_pipe_buf_ops;
        buf->flags = 0;
      }
      pipe->nrbufs = ++bufs;
      pipe->tmp_page = nullptr;
      do_wakeup = true;
      if (!iov_iter_count(from)) break;
    }
    if (bufs < pipe->buffers) continue;
    int err = pipe_wait_for_room(pipe, filp->f_flags & O_NONBLOCK, &do_wakeup);
    if (err) {
      if (!ret) ret = err;
      break;
    }
  }
out:
  pipe_unlock(pipe);
  if (do_wakeup) pipe_wakeup_readers(pipe);
  if (ret > 0) {
    struct super_block *sb = file_inode(filp)->i_sb;
    if (sb_start_write_trylock(sb)) {
      int err = file_update_time(filp);
      if (err) ret = err;
      sb_end_write(sb);
    }
  }
  return ret;
}

// ---- Poll, ioctl, SIGIO --------------------------------------------------------------------------

static unsigned int pipe_poll(struct file *filp, poll_table *wait) {
  struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
  poll_wait(filp, &pipe->wait, wait);

  unsigned int nrbufs = READ_ONCE(pipe->nrbufs);
  unsigned int mask = 0;
  if (filp->f_mode & FM_READ) {
    if (nrbufs) mask = POLLIN | POLLRDNORM;
    // The version word holds the writer count a non-blocking FIFO reader saw at open: no hang-up
    // is reported before a writer has come and gone.
    if (!READ_ONCE(pipe->writers) && filp->f_version != READ_ONCE(pipe->w_counter)) mask |= POLLHUP;
  }
  if (filp->f_mode & FM_WRITE) {
    if (nrbufs < READ_ONCE(pipe->buffers)) mask |= POLLOUT | POLLWRNORM;
    if (!READ_ONCE(pipe->readers)) mask |= POLLERR;
  }
  return mask;
}

static long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg) {
  struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
  if (cmd != FIONREAD) return -ENOIOCTLCMD;

  pipe_lock(pipe);
  int count = 0;
  for (unsigned int i = 0; i < pipe->nrbufs; i++)
    count += (int)pipe->bufs[pipe_slot(pipe->curbuf, i, pipe->buffers)].len;
  pipe_unlock(pipe);
  return copy_to_user((void *)arg, &count, sizeof(count)) ? -EFAULT : 0;
}

static int pipe_fasync(int fd, struct file *filp, int on) {
  struct pipe_inode_info *pipe = (struct pipe_inode_info *)filp->private_data;
  int retval = 0;

  pipe_lock(pipe);
  if (filp->f_mode & FM_READ) retval = fasync_helper(fd, filp, on, &pipe->fasync_readers);
  if ((filp->f_mode & FM_WRITE) && retval >= 0) {
    retval = fasync_helper(fd, filp, on, &pipe->fasync_writers);
    // A read-write file is on both lists or on neither.
    if (retval < 0 && (filp->f_mode & FM_READ)) fasync_helper(-1, filp, 0, &pipe->fasync_readers);
  }
  pipe_unlock(pipe);
  return retval;
}

// ---- Pipe records --------------------------------------------------------------------------------

static bool too_many_pipe_buffers(unsigned long held, unsigned long limit) { return limit && held >= limit; }

bool pipe_user_over_limits(struct user_struct *user) {
  unsigned long held = (unsigned long)atomic_long_read(&user->pipe_bufs);
  return too_many_pipe_buffers(held, pipe_user_pages_soft) || too_many_pipe_buffers(held, pipe_user_pages_hard);
}

void account_pipe_buffers(struct user_struct *user, unsigned long old_bufs, unsigned long new_bufs) {
  atomic_long_add((long)new_bufs - (long)old_bufs, &user->pipe_bufs);
}

struct pipe_inode_info *alloc_pipe_info() {
  struct user_struct *user = get_uid(current_cred()->user);
  auto *pipe = (struct pipe_inode_info *)kzalloc(sizeof(struct pipe_inode_info), GFP_KERNEL_ACCOUNT);
  if (!pipe) {
    free_uid(user);
    return nullptr;
  }

  unsigned int nr_bufs = PIPE_DEF_BUFFERS;
  unsigned long held = (unsigned long)atomic_long_read(&user->pipe_bufs);
  // Past the soft limit a user's pipes still work, with one page of room.
  if (too_many_pipe_buffers(held, pipe_user_pages_soft)) nr_bufs = PIPE_MIN_DEF_BUFFERS;
  if (!too_many_pipe_buffers(held, pipe_user_pages_hard))
    pipe->bufs = (struct pipe_buffer *)kcalloc(nr_bufs, sizeof(struct pipe_buffer), GFP_KERNEL_ACCOUNT);
  if (!pipe->bufs) {
    kfree(pipe);
    free_uid(user);
    return nullptr;
  }

  init_waitqueue_head(&pipe->wait);
  pipe->r_counter = pipe->w_counter = 1;
  pipe->buffers = nr_bufs;
  pipe->user = user;
  account_pipe_buffers(user, 0, nr_bufs);
  mutex_init(&pipe->mutex);
  return pipe;
}

void free_pipe_info(struct pipe_inode_info *pipe) {
  account_pipe_buffers(pipe->user, pipe->buffers, 0);
  free_uid(pipe->user);
  for (unsigned int i = 0; i < pipe->buffers; i++) {
    struct pipe_buffer *buf = pipe->bufs + i;
    if (buf->ops) pipe_buf_release(pipe, buf);
  }
  // After the buffers: releasing one may have made its page the spare.
  if (pipe->tmp_page) __free_page(pipe->tmp_page);
  kfree(pipe->bufs);
  kfree(pipe);
}

// Drops a file's reference; the last one detaches the pipe from its inode and frees it.
static void put_pipe_info(struct inode *inode, struct pipe_inode_info *pipe) {
  bool kill = false;
  spin_lock(&inode->i_lock);
  if (!--pipe->files) {
    inode->i_pipe = nullptr;
    kill = true;
  }
  spin_unlock(&inode->i_lock);
  if (kill) free_pipe_info(pipe);
}

struct pipe_inode_info *get_pipe_info(struct file *file) {
  return file->f_op == &pipefifo_fops ? (struct pipe_inode_info *)file->private_data : nullptr;
}

// ---- Release and FIFO open -----------------------------------------------------------------------

static int pipe_release(struct inode *inode, struct file *file) {
  struct pipe_inode_info *pipe = (struct pipe_inode_info *)file->private_data;

  pipe_lock(pipe);
  if (file->f_mode & FM_READ) pipe->readers--;
  if (file->f_mode & FM_WRITE) pipe->writers--;
  if (pipe->readers || pipe->writers) {
    __wake_up_sync_key(&pipe->wait, TASK_INTERRUPTIBLE, 1,
                       (void *)(unsigned long)(POLLIN | POLLOUT | POLLRDNORM | POLLERR | POLLHUP));
    kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
    kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
  }
  pipe_unlock(pipe);
  put_pipe_info(inode, pipe);
  return 0;
}

static void wake_up_partner(struct pipe_inode_info *pipe) { wake_up_interruptible(&pipe->wait); }

// Sleeps until the other side's open counter moves: 0, or -ERESTARTSYS on a signal before it did.
static int wait_for_partner(struct pipe_inode_info *pipe, unsigned int *cnt) {
  unsigned int cur = *cnt;
  while (cur == READ_ONCE(*cnt)) {
    pipe_wait(pipe);
    if (signal_pending(current)) break;
  }
  return cur == READ_ONCE(*cnt) ? -ERESTARTSYS : 0;
}

static int fifo_open(struct inode *inode, struct file *filp) {
  struct pipe_inode_info *pipe;
  bool is_pipe = inode->i_sb->s_magic == PIPEFS_MAGIC;
  int ret;

  filp->f_version = 0;
  spin_lock(&inode->i_lock);
  if (inode->i_pipe) {
    pipe = inode->i_pipe;
    pipe->files++;
    spin_unlock(&inode->i_lock);
  } else {
    spin_unlock(&inode->i_lock);
    pipe = alloc_pipe_info();
    if (!pipe) return -ENOMEM;
    pipe->files = 1;
    spin_lock(&inode->i_lock);
    if (unlikely(inode->i_pipe)) {
      // Another opener attached one meanwhile: share it.
      struct pipe_inode_info *other = inode->i_pipe;
      other->files++;
      spin_unlock(&inode->i_lock);
      free_pipe_info(pipe);
      pipe = other;
    } else {
      inode->i_pipe = pipe;
      spin_unlock(&inode->i_lock);
    }
  }
  filp->private_data = pipe;
  pipe_lock(pipe);
  // A pipe has no positions. The open-time bookkeeping bits (write access taken, notification
  // off) stay: the final release undoes them.
  filp->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE | FM_ATOMIC_POS);

  switch (filp->f_mode & (FM_READ | FM_WRITE)) {
    case FM_READ:
      pipe->r_counter++;
      if (pipe->readers++ == 0) wake_up_partner(pipe);
      if (!is_pipe && !pipe->writers) {
        if (filp->f_flags & O_NONBLOCK) {
          // No hang-up until a writer has come and gone.
          filp->f_version = pipe->w_counter;
        } else if (wait_for_partner(pipe, &pipe->w_counter)) {
          if (!--pipe->readers) wake_up_partner(pipe);
          ret = -ERESTARTSYS;
          goto err;
        }
      }
      break;

    case FM_WRITE:
      ret = -ENXIO;
      if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers) goto err;
      pipe->w_counter++;
      if (!pipe->writers++) wake_up_partner(pipe);
      if (!is_pipe && !pipe->readers && wait_for_partner(pipe, &pipe->r_counter)) {
        if (!--pipe->writers) wake_up_partner(pipe);
        ret = -ERESTARTSYS;
        goto err;
      }
      break;

    case FM_READ | FM_WRITE:
      // Its own partner: never waits.
      pipe->readers++;
      pipe->writers++;
      pipe->r_counter++;
      pipe->w_counter++;
      if (pipe->readers == 1 || pipe->writers == 1) wake_up_partner(pipe);
      break;

    default:
      ret = -EINVAL;
      goto err;
  }
  pipe_unlock(pipe);
  return 0;

err:
  pipe_unlock(pipe);
  put_pipe_info(inode, pipe);
  return ret;
}

constinit const struct file_operations pipefifo_fops = {
    .llseek = no_llseek,
    .read_iter = pipe_read,
    .write_iter = pipe_write,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .open = fifo_open,
    .release = pipe_release,
    .fasync = pipe_fasync,
};

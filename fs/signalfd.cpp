// Signal descriptors. The descriptor holds only the set of signals it serves; the pending
// signals, and the queue its readers and pollers wait on, are those of whichever task reads or
// polls. So a descriptor passed to another process serves that process's signals.
#include <vorex/signalfd.h>

#include <vorex/anon_inodes.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/poll.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/seq_file.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>
#include <vorex/wait.h>

#include "proc/internal.h"

namespace {

// The complement of the signals of interest, so that it serves directly as the blocked mask of
// a dequeue. Read and replaced under the siglock of the task that reads or changes it.
struct signalfd_ctx {
  kernel_sigset_t sigmask;
};

// Whether the current task or its group has a signal of the set pending. Siglock held.
bool signalfd_pending_locked(const struct signalfd_ctx *ctx) VX_REQUIRES(current->sighand->siglock) {
  return next_signal(&current->pending, &ctx->sigmask) || next_signal(&current->signal->shared_pending, &ctx->sigmask);
}

unsigned int signalfd_poll(struct file *file, poll_table *wait) {
  auto *ctx = (struct signalfd_ctx *)file->private_data;
  poll_wait(file, &current->sighand->signalfd_wqh, wait);
  spin_guard_irq guard(&current->sighand->siglock);
  return signalfd_pending_locked(ctx) ? POLLIN : 0;
}

// The record of `info`, filled by the class in the upper 16 bits of its code. Pointers and
// times are sign-extended to the record's 64-bit fields.
void signalfd_fill(struct signalfd_siginfo *r, const struct siginfo *info) {
  memset(r, 0, sizeof(*r));
  const auto &f = info->_sifields;
  r->ssi_signo = (u32)info->si_signo;
  r->ssi_errno = info->si_errno;
  r->ssi_code = (s16)(info->si_code & 0xffff);
  switch ((u32)info->si_code & __SI_MASK) {
    case __SI_KILL:
      r->ssi_pid = (u32)f._kill._pid;
      r->ssi_uid = f._kill._uid;
      break;
    case __SI_TIMER:
      r->ssi_tid = (u32)f._timer._tid;
      r->ssi_overrun = (u32)f._timer._overrun;
      r->ssi_int = f._timer._sigval;
      r->ssi_ptr = (u64)(s64)f._timer._sigval;
      break;
    case __SI_POLL:
      r->ssi_band = (u32)f._sigpoll._band;
      r->ssi_fd = f._sigpoll._fd;
      break;
    case __SI_FAULT:
      r->ssi_addr = (u64)(s64)(long)f._sigfault._addr;
      // The machine-check codes carry the granularity of the bad address beside it.
      if (info->si_signo == SIGBUS && ((info->si_code & 0xffff) == 4 || (info->si_code & 0xffff) == 5))
        memcpy(&r->ssi_addr_lsb, (const char *)info + 16, sizeof(r->ssi_addr_lsb));
      break;
    case __SI_CHLD:
      r->ssi_pid = (u32)f._sigchld._pid;
      r->ssi_uid = f._sigchld._uid;
      r->ssi_status = f._sigchld._status;
      r->ssi_utime = (u64)(s64)f._sigchld._utime;
      r->ssi_stime = (u64)(s64)f._sigchld._stime;
      break;
    default:  // real-time, message queue, user-made codes and anything else
      r->ssi_pid = (u32)f._rt._pid;
      r->ssi_uid = f._rt._uid;
      r->ssi_int = f._rt._sigval;
      r->ssi_ptr = (u64)(s64)f._rt._sigval;
      break;
  }
}

// Takes one signal of the set off the current task's queues into *info: its number,
// -EAGAIN when none is pending and `nonblock`, -ERESTARTSYS when a signal outside the set
// interrupts the wait.
int signalfd_dequeue(struct signalfd_ctx *ctx, struct siginfo *info, bool nonblock) {
  struct sighand_struct *sighand = current->sighand;
  spin_lock_irq(&sighand->siglock);
  int ret = dequeue_signal(current, &ctx->sigmask, info);
  if (ret || nonblock) {
    spin_unlock_irq(&sighand->siglock);
    return ret ? ret : -EAGAIN;
  }
  wait_queue_entry_t wait;
  init_waitqueue_entry(&wait, current);
  add_wait_queue(&sighand->signalfd_wqh, &wait);
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    ret = dequeue_signal(current, &ctx->sigmask, info);
    if (ret) break;
    if (signal_pending(current)) {
      ret = -ERESTARTSYS;
      break;
    }
    spin_unlock_irq(&sighand->siglock);
    schedule();
    spin_lock_irq(&sighand->siglock);
  }
  spin_unlock_irq(&sighand->siglock);
  remove_wait_queue(&sighand->signalfd_wqh, &wait);
  __set_current_state(TASK_RUNNING);
  return ret;
}

// Stores the record of `info` at `dst`; a store that fails puts the signal back on the
// reader's queue so that it is not lost. 0 or -EFAULT.
int signalfd_store(struct signalfd_siginfo *dst, struct siginfo *info) {
  struct signalfd_siginfo rec;
  signalfd_fill(&rec, info);
  long ignored;
  fault_point("signalfd.store", dst, &ignored);
  if (!copy_to_user(dst, &rec, sizeof(rec))) return 0;
  // A timer's signal re-armed its timer when it was taken: the copy must not do it again.
  if (((u32)info->si_code & __SI_MASK) == (u32)__SI_TIMER) info->_sifields._timer._sys_private = 0;
  send_sig_info(info->si_signo, info, current);
  return -EFAULT;
}

ssize_t signalfd_read(struct file *file, char *buf, size_t count, loff_t *) {
  auto *ctx = (struct signalfd_ctx *)file->private_data;
  size_t records = count / sizeof(struct signalfd_siginfo);
  if (!records) return -EINVAL;
  size_t bytes = records * sizeof(struct signalfd_siginfo);
  // Signals are dequeued before their records are stored: fault the whole range in first, so
  // that a bad buffer takes nothing.
  if (!access_ok(buf, bytes) || clear_user(buf, bytes)) return -EFAULT;

  auto *rec = (struct signalfd_siginfo *)buf;
  bool nonblock = file->f_flags & O_NONBLOCK;
  ssize_t total = 0;
  for (; records; records--, rec++) {
    struct siginfo info;
    int ret = signalfd_dequeue(ctx, &info, nonblock);
    if (ret > 0) ret = signalfd_store(rec, &info);
    if (ret < 0) return total ? total : ret;
    total += sizeof(*rec);
    nonblock = true;  // only the first record waits
  }
  return total;
}

int signalfd_release(struct inode *, struct file *file) {
  kfree(file->private_data);
  return 0;
}

void signalfd_show_fdinfo(struct seq_file *m, struct file *file) {
  auto *ctx = (struct signalfd_ctx *)file->private_data;
  kernel_sigset_t wanted;
  {
    spin_guard_irq guard(&current->sighand->siglock);
    wanted = ctx->sigmask;
  }
  signotset(&wanted);
  render_sigset_t(m, "sigmask:\t", &wanted);
}

constinit const struct file_operations signalfd_fops = {
    .llseek = noop_llseek,
    .read = signalfd_read,
    .poll = signalfd_poll,
    .release = signalfd_release,
    .show_fdinfo = signalfd_show_fdinfo,
};

}  // namespace

void signalfd_cleanup(struct sighand_struct *sighand) {
  if (waitqueue_active(&sighand->signalfd_wqh))
    __wake_up(&sighand->signalfd_wqh, TASK_NORMAL, 0, (void *)(unsigned long)(POLLHUP | POLLFREE));
}

extern "C" long sys_signalfd4(int ufd, const void *user_mask, size_t sizemask, int flags) {
  if (flags & ~(SFD_CLOEXEC | SFD_NONBLOCK)) return -EINVAL;
  kernel_sigset_t mask;
  if (sizemask != sizeof(mask) || copy_from_user(&mask, user_mask, sizeof(mask))) return -EINVAL;
  sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
  signotset(&mask);

  if (ufd == -1) {
    auto *ctx = (struct signalfd_ctx *)kmalloc(sizeof(struct signalfd_ctx), GFP_KERNEL);
    if (!ctx) return -ENOMEM;
    ctx->sigmask = mask;
    int fd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx, O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
    if (fd < 0) kfree(ctx);
    return fd;
  }

  struct fd f = fdget((unsigned int)ufd);
  if (!f.file) return -EBADF;
  if (f.file->f_op != &signalfd_fops) {
    fdput(f);
    return -EINVAL;
  }
  auto *ctx = (struct signalfd_ctx *)f.file->private_data;
  {
    spin_guard_irq guard(&current->sighand->siglock);
    ctx->sigmask = mask;
  }
  // Readers blocked on the old set look again.
  wake_up(&current->sighand->signalfd_wqh);
  fdput(f);
  return ufd;
}

extern "C" long sys_signalfd(int ufd, const void *user_mask, size_t sizemask) {
  return sys_signalfd4(ufd, user_mask, sizemask, 0);
}

// Event counters. Every change of the count happens under the wait queue's lock with interrupts
// off, because eventfd_signal may run from a hard interrupt. Readers and writers wait
// non-exclusively on that queue and re-check their condition under the lock after each wake-up.
#include <vorex/eventfd.h>

#include <vorex/anon_inodes.h>
#include <vorex/atomic.h>
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/poll.h>
#include <vorex/sched.h>
#include <vorex/seq_file.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/uaccess.h>
#include <vorex/wait.h>

namespace {

constexpr u64 EVENTFD_MAX = ~0ull;  // never reached by write: poll reports it as an error

}  // namespace

struct eventfd_ctx {
  atomic_t refs;  // the file's, plus one per kernel user that looked the counter up
  wait_queue_head_t wqh;
  u64 count VX_GUARDED_BY(wqh.lock);
  unsigned int flags;  // EFD_SEMAPHORE and the creation's open-file flags
};

namespace {

void eventfd_free(struct eventfd_ctx *ctx) { kfree(ctx); }

// What one read takes of a non-zero count, and the wake of writers that made room.
u64 eventfd_take_locked(struct eventfd_ctx *ctx) VX_REQUIRES(ctx->wqh.lock) {
  u64 taken = (ctx->flags & EFD_SEMAPHORE) ? 1 : ctx->count;
  ctx->count -= taken;
  if (waitqueue_active(&ctx->wqh)) __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)(unsigned long)POLLOUT);
  return taken;
}

// The two conditions a caller waits for: something to take, and room for `value`.
bool eventfd_readable(struct eventfd_ctx *ctx, u64) VX_REQUIRES(ctx->wqh.lock) { return ctx->count > 0; }
bool eventfd_room_for(struct eventfd_ctx *ctx, u64 value) VX_REQUIRES(ctx->wqh.lock) {
  return EVENTFD_MAX - ctx->count > value;
}

// Sleeps on the counter's queue until ready(ctx, arg) holds: 0, or -ERESTARTSYS when a signal
// came first. Entered and left with the lock held and interrupts off.
int eventfd_wait_locked(struct eventfd_ctx *ctx, bool (*ready)(struct eventfd_ctx *, u64), u64 arg)
    VX_REQUIRES(ctx->wqh.lock) {
  wait_queue_entry_t wait;
  init_waitqueue_entry(&wait, current);
  __add_wait_queue(&ctx->wqh, &wait);
  int res = 0;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (ready(ctx, arg)) break;
    if (signal_pending(current)) {
      res = -ERESTARTSYS;
      break;
    }
    spin_unlock_irq(&ctx->wqh.lock);
    schedule();
    spin_lock_irq(&ctx->wqh.lock);
  }
  __remove_wait_queue(&ctx->wqh, &wait);
  __set_current_state(TASK_RUNNING);
  return res;
}

ssize_t eventfd_read(struct file *file, char *buf, size_t count, loff_t *) {
  struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
  if (count < sizeof(u64)) return -EINVAL;
  // The count is taken before it is stored: make sure the store can land first, so that a bad
  // buffer loses nothing.
  if (!access_ok(buf, sizeof(u64)) || clear_user(buf, sizeof(u64))) return -EFAULT;
  u64 taken;
  ssize_t res = eventfd_ctx_read(ctx, file->f_flags & O_NONBLOCK, &taken);
  if (res < 0) return res;
  long ignored;
  fault_point("eventfd.store", buf, &ignored);
  if (copy_to_user(buf, &taken, sizeof(taken))) {
    // The page went away between the check and the store: give the events back.
    eventfd_signal(ctx, taken);
    return -EFAULT;
  }
  return sizeof(taken);
}

ssize_t eventfd_write(struct file *file, const char *buf, size_t count, loff_t *) {
  struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
  if (count < sizeof(u64)) return -EINVAL;
  u64 value;
  if (copy_from_user(&value, buf, sizeof(value))) return -EFAULT;
  if (value == EVENTFD_MAX) return -EINVAL;

  spin_guard_irq guard(&ctx->wqh.lock);
  if (!eventfd_room_for(ctx, value)) {
    if (file->f_flags & O_NONBLOCK) return -EAGAIN;
    int err = eventfd_wait_locked(ctx, eventfd_room_for, value);
    if (err) return err;
  }
  ctx->count += value;
  if (waitqueue_active(&ctx->wqh)) __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)(unsigned long)POLLIN);
  return sizeof(value);
}

// The count is read without the lock: a torn read on this 32-bit CPU can only misreport
// readiness for a moment, and the waiter re-polls after the wake that follows every change.
unsigned int eventfd_poll(struct file *file, poll_table *wait) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
  poll_wait(file, &ctx->wqh, wait);
  u64 count = READ_ONCE(ctx->count);
  unsigned int events = 0;
  if (count > 0) events |= POLLIN;
  if (count == EVENTFD_MAX) events |= POLLERR;
  if (count < EVENTFD_MAX - 1) events |= POLLOUT;
  return events;
}

int eventfd_release(struct inode *, struct file *file) {
  struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
  __wake_up(&ctx->wqh, TASK_NORMAL, 0, (void *)(unsigned long)POLLHUP);
  eventfd_ctx_put(ctx);
  return 0;
}

void eventfd_show_fdinfo(struct seq_file *m, struct file *file) {
  struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
  u64 count;
  {
    spin_guard_irq guard(&ctx->wqh.lock);
    count = ctx->count;
  }
  seq_printf(m, "eventfd-count: %16llx\n", (unsigned long long)count);
}

constinit const struct file_operations eventfd_fops = {
    .llseek = noop_llseek,
    .read = eventfd_read,
    .write = eventfd_write,
    .poll = eventfd_poll,
    .release = eventfd_release,
    .show_fdinfo = eventfd_show_fdinfo,
};

}  // namespace

struct eventfd_ctx *eventfd_ctx_get(struct eventfd_ctx *ctx) {
  WARN_ON_ONCE(atomic_inc_return(&ctx->refs) == 1);
  return ctx;
}

void eventfd_ctx_put(struct eventfd_ctx *ctx) {
  if (atomic_dec_and_test(&ctx->refs)) eventfd_free(ctx);
}

struct file *eventfd_fget(int fd) {
  struct file *file = fget((unsigned int)fd);
  if (!file) return (struct file *)ERR_PTR(-EBADF);
  if (file->f_op != &eventfd_fops) {
    fput(file);
    return (struct file *)ERR_PTR(-EINVAL);
  }
  return file;
}

struct eventfd_ctx *eventfd_ctx_fileget(struct file *file) {
  if (file->f_op != &eventfd_fops) return (struct eventfd_ctx *)ERR_PTR(-EINVAL);
  return eventfd_ctx_get((struct eventfd_ctx *)file->private_data);
}

struct eventfd_ctx *eventfd_ctx_fdget(int fd) {
  struct fd f = fdget((unsigned int)fd);
  if (!f.file) return (struct eventfd_ctx *)ERR_PTR(-EBADF);
  struct eventfd_ctx *ctx = eventfd_ctx_fileget(f.file);
  fdput(f);
  return ctx;
}

u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n) {
  spin_guard_irqsave guard(&ctx->wqh.lock);
  if (EVENTFD_MAX - ctx->count < n) n = EVENTFD_MAX - ctx->count;
  ctx->count += n;
  if (waitqueue_active(&ctx->wqh)) __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)(unsigned long)POLLIN);
  return n;
}

ssize_t eventfd_ctx_read(struct eventfd_ctx *ctx, int no_wait, u64 *cnt) {
  *cnt = 0;
  spin_guard_irq guard(&ctx->wqh.lock);
  if (!eventfd_readable(ctx, 0)) {
    if (no_wait) return -EAGAIN;
    int err = eventfd_wait_locked(ctx, eventfd_readable, 0);
    if (err) return err;
  }
  *cnt = eventfd_take_locked(ctx);
  return 0;
}

int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, wait_queue_entry_t *wait, u64 *cnt) {
  spin_guard_irqsave guard(&ctx->wqh.lock);
  *cnt = ctx->count > 0 ? eventfd_take_locked(ctx) : 0;
  __remove_wait_queue(&ctx->wqh, wait);
  return *cnt ? 0 : -EAGAIN;
}

struct file *eventfd_file_create(unsigned int count, int flags) {
  if (flags & ~EFD_FLAGS_SET) return (struct file *)ERR_PTR(-EINVAL);
  auto *ctx = (struct eventfd_ctx *)kmalloc(sizeof(struct eventfd_ctx), GFP_KERNEL);
  if (!ctx) return (struct file *)ERR_PTR(-ENOMEM);
  atomic_set(&ctx->refs, 1);
  init_waitqueue_head(&ctx->wqh);
  {
    spin_guard_irq guard(&ctx->wqh.lock);
    ctx->count = count;
  }
  ctx->flags = (unsigned int)flags;
  struct file *file = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx, O_RDWR | (flags & EFD_SHARED_FCNTL_FLAGS));
  if (IS_ERR(file)) eventfd_free(ctx);
  return file;
}

extern "C" long sys_eventfd2(unsigned int count, int flags) {
  // The descriptor is reserved before the flags are looked at: a full table answers EMFILE
  // whatever the flags.
  int fd = get_unused_fd_flags((unsigned int)flags & EFD_SHARED_FCNTL_FLAGS);
  if (fd < 0) return fd;
  struct file *file = eventfd_file_create(count, flags);
  if (IS_ERR(file)) {
    put_unused_fd((unsigned int)fd);
    return PTR_ERR(file);
  }
  fd_install((unsigned int)fd, file);
  return fd;
}

extern "C" long sys_eventfd(unsigned int count) { return sys_eventfd2(count, 0); }

// Pipes for the in-kernel suites: a pipe's two descriptors in the case's table, a poll without
// waiting, FIFO opens on testfs nodes as an open makes them, and SIGPIPE caught for a look.
#pragma once

#include <vorex/err.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/pipe_fs_i.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/pagemap.h>
#include <vorex/splice.h>
#include <vorex/syscalls.h>

#include "fs/tests/testfs.h"
#include "rw_fixture.h"

namespace pipe_fixture {

// Closes a descriptor and runs the release now (a kernel thread's last fput is deferred), so the
// other end sees it at once.
inline int close_now(int fd) {
  int ret = (int)sys_close((unsigned int)fd);
  flush_delayed_fput();
  return ret;
}

// A pipe made by pipe2 with `flags`; the ends still open are closed at the end of the scope.
struct pipe_pair {
  int r = -1, w = -1;
  int err;
  explicit pipe_pair(int flags) {
    int fds[2];
    err = do_pipe_flags(fds, flags);
    if (!err) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~pipe_pair() {
    close_r();
    close_w();
  }
  pipe_pair(const pipe_pair &) = delete;
  bool ok() const { return err == 0; }
  int close_r() { return close_end(&r); }
  int close_w() { return close_end(&w); }
  struct pipe_inode_info *pipe() const {
    struct file *f = fget((unsigned int)(r >= 0 ? r : w));
    if (!f) return nullptr;
    struct pipe_inode_info *pipe = get_pipe_info(f);
    fput(f);  // the descriptor keeps the file
    return pipe;
  }

private:
  static int close_end(int *fd) {
    if (*fd < 0) return 0;
    int ret = close_now(*fd);
    *fd = -1;
    return ret;
  }
};

// What poll reports for the file now, without registering to wait.
inline unsigned int poll(struct file *f) { return f->f_op->poll(f, nullptr); }

// An open of a FIFO node with open flags `flags`, as an open makes it (the flags in place before
// the file operations' open runs): the file, or null with *err set.
inline struct file *open_fifo_file(rw_fixture::table &t, struct dentry *d, fmode_t mode, unsigned int flags, int *err) {
  struct inode *inode = d->d_inode;
  struct file *f = t.fs.open(d, mode, inode->i_fop);
  if (IS_ERR(f)) {
    *err = (int)PTR_ERR(f);
    return nullptr;
  }
  f->f_flags = flags;
  *err = f->f_op->open(inode, f);
  if (*err) {
    // A failed open never reaches the release.
    static constinit const struct file_operations none = {};
    f->f_op = &none;
    __fput_sync(f);
    return nullptr;
  }
  if (f->f_mode & FM_READ) f->f_mode |= FM_CAN_READ;
  if (f->f_mode & FM_WRITE) f->f_mode |= FM_CAN_WRITE;
  return f;
}

// The same, installed in the case's table: the descriptor or the open's error.
inline int open_fifo(rw_fixture::table &t, struct dentry *d, fmode_t mode, unsigned int flags) {
  int err;
  struct file *f = open_fifo_file(t, d, mode, flags, &err);
  if (!f) return err;
  int fd = get_unused_fd_flags(0);
  if (fd < 0) {
    fput(f);
    return fd;
  }
  fd_install((unsigned int)fd, f);
  return fd;
}

// Blocks `sig` for the scope (a kernel thread ignores it otherwise), so that one sent to the case
// stays pending where caught() sees it; clear() and the scope's end discard it.
struct signal_catcher {
  int sig;
  kernel_sigset_t saved;
  explicit signal_catcher(int s) : sig(s) {
    saved = current->blocked;
    kernel_sigset_t blocked = saved;
    sigaddset(&blocked, sig);
    set_current_blocked(&blocked);
  }
  ~signal_catcher() {
    clear();
    set_current_blocked(&saved);
  }
  bool caught() const {
    return sigismember(&current->pending.signal, sig) || sigismember(&current->signal->shared_pending.signal, sig);
  }
  void clear() {
    kernel_sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, sig);
    spin_lock_irq(&current->sighand->siglock);
    flush_sigqueue_mask(&mask, &current->pending);
    flush_sigqueue_mask(&mask, &current->signal->shared_pending);
    spin_unlock_irq(&current->sighand->siglock);
  }
};

// Page-cache files of testfs with the generic read, write and splice slots.
inline constinit const struct file_operations cached_fops = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

inline constexpr fmode_t kFileMode = FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE;

// A new testfs file in the case's table, opened with `fops`, open flags `flags` and `mode`: the
// descriptor or an errno.
inline int cached_file(rw_fixture::table &t, const char *name, const struct file_operations *fops = &cached_fops,
                       unsigned int flags = O_RDWR, fmode_t mode = kFileMode) {
  struct dentry *d = testfs_create(t.fs.mnt->mnt_root, name, S_IFREG | 0644);
  if (IS_ERR(d)) return (int)PTR_ERR(d);
  int fd = t.install(d, mode, fops, flags);
  dput(d);
  return fd;
}

}  // namespace pipe_fixture

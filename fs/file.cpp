// Descriptor tables: the lowest free descriptor through a two-level bitmap, growth in units of
// 256 slots, lock-free installation and lookup, close, the dup family and close-on-exec.
//
// fdt_lock serialises every change. Lookups take no lock: they read `fdt` and the slot under
// rcu_read_lock_sched and take a reference only if the file's count is not already zero; a
// replaced table and a released file are freed only after a grace period.
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/resource.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/vmalloc.h>
#include <vorex/wait.h>

// The initial task's table: fdt points at the embedded fdtab, whose slots and bitmaps live inside
// the files_struct itself, so it is never freed.
struct files_struct init_files = {
    .count = ATOMIC_INIT(1),
    .resize_in_progress = false,
    .resize_wait = __WAIT_QUEUE_HEAD_INITIALIZER(init_files.resize_wait),
    .fdt = &init_files.fdtab,
    .fdtab = {.max_fds = NR_OPEN_DEFAULT,
              .fd = &init_files.fd_array[0],
              .close_on_exec = init_files.close_on_exec_init,
              .open_fds = init_files.open_fds_init,
              .full_fds_bits = init_files.full_fds_bits_init,
              .rcu = {}},
    .fdt_lock = __SPIN_LOCK_UNLOCKED(init_files.fdt_lock),
    .next_fd = 0,
    .close_on_exec_init = {0},
    .open_fds_init = {0},
    .full_fds_bits_init = {0},
    .fd_array = {},
};

// The ceiling on any table's size: expand_files refuses descriptors at or above it, and
// fdtable_size_for caps growth to it rounded up to a bitmap word.
unsigned int sysctl_nr_open = 1024 * 1024;

static_assert(EBADF == 9 && EBUSY == 16 && EINVAL == 22 && ENFILE == 23 && EMFILE == 24);

// The soft limit of descriptors the caller's process may have.
static unsigned long nofile_limit() { return task_rlimit(current, RLIMIT_NOFILE); }

// Slot arrays and bitmap blocks: small ones physically contiguous without retrying or warning,
// larger ones (or when that fails) virtually contiguous.
static void *fdtable_mem_alloc(size_t size) {
  // Up to 32768 bytes, kmalloc is tried first; a failure there falls back to vmalloc, and kvfree
  // releases either kind.
  if (size <= 32768) {
    void *p = kmalloc(size, GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
    if (p) return p;
  }
  return vmalloc(size);
}

// open_fds is the start of the single bitmap block that also holds close_on_exec and
// full_fds_bits, so freeing it frees all three bitmaps.
static void __free_fdtable(struct fdtable *fdt) {
  kvfree(fdt->fd);
  kvfree(fdt->open_fds);
  kfree(fdt);
}

static void free_fdtable_rcu(struct rcu_head *rcu) { __free_fdtable(container_of(rcu, struct fdtable, rcu)); }

static struct fdtable *alloc_fdtable(unsigned int nr) {
  // The size is rounded to the smallest 256 × 2^k above nr, so nr 300 gives 512, and nr 256 also
  // gives 512.
  nr = fdtable_size_for(nr, sysctl_nr_open);
  auto *fdt = static_cast<struct fdtable *>(kmalloc(sizeof(struct fdtable), GFP_KERNEL));
  if (!fdt) return nullptr;
  fdt->max_fds = nr;
  fdt->fd = static_cast<struct file **>(fdtable_mem_alloc((size_t)nr * sizeof(struct file *)));
  if (!fdt->fd) goto out_fdt;
  {
    // One block holds the three bitmaps back to back: open_fds, then close_on_exec nr/8 bytes on,
    // then full_fds_bits after another nr/8.
    char *data = static_cast<char *>(fdtable_mem_alloc(fdtable_bitmap_bytes(nr)));
    if (!data) goto out_arr;
    fdt->open_fds = (u32 *)data;
    data += nr / 8;
    fdt->close_on_exec = (u32 *)data;
    data += nr / 8;
    fdt->full_fds_bits = (u32 *)data;
  }
  return fdt;

out_arr:
  kvfree(fdt->fd);
out_fdt:
  kfree(fdt);
  return nullptr;
}

static void copy_fdtable(struct fdtable *nfdt, const struct fdtable *ofdt) {
  unsigned int cpy = ofdt->max_fds * sizeof(struct file *);
  // Slots beyond the old size are zeroed, so the new part of the table starts empty.
  unsigned int set = (nfdt->max_fds - ofdt->max_fds) * sizeof(struct file *);
  memcpy(nfdt->fd, ofdt->fd, cpy);
  memset((char *)nfdt->fd + cpy, 0, set);
  copy_fd_bitmaps(nfdt, ofdt, ofdt->max_fds);
}

// Grows the table to hold `nr`. Called with fdt_lock held; drops and retakes it.
static int expand_fdtable(struct files_struct *files, unsigned int nr) VX_REQUIRES(files->fdt_lock) {
  // The lock is dropped because the allocations and synchronize_sched may sleep; the caller learns
  // of it through the return of 1.
  spin_unlock(&files->fdt_lock);
  struct fdtable *new_fdt = alloc_fdtable(nr);
  // An installer of a shared table may have read the old `fdt` before we set
  // resize_in_progress: let its store land before the slots are copied.
  if (atomic_read(&files->count) > 1) synchronize_sched();
  spin_lock(&files->fdt_lock);
  if (!new_fdt) return -ENOMEM;
  // Only a size capped by sysctl_nr_open can fail to exceed nr; such a table could not hold the
  // descriptor, so it is -EMFILE.
  if (new_fdt->max_fds <= nr) {
    __free_fdtable(new_fdt);
    return -EMFILE;
  }
  struct fdtable *cur_fdt = files->fdt;
  copy_fdtable(new_fdt, cur_fdt);
  // The release store publishes the new table only after its slots and bitmaps are filled, so a
  // lockless reader never sees an unfilled table.
  __atomic_store_n(&files->fdt, new_fdt, __ATOMIC_RELEASE);
  // The embedded table is never freed. Others are freed only after a sched grace period, once
  // readers under rcu_read_lock_sched are done with them.
  if (cur_fdt != &files->fdtab) call_rcu_sched(&cur_fdt->rcu, free_fdtable_rcu);
  return 1;
}

static void wait_for_resize(struct files_struct *files) {
  struct wait_queue_entry wait;
  init_waitqueue_entry(&wait, current);
  INIT_LIST_HEAD(&wait.task_list);  // prepare_to_wait adds only an entry on no list
  for (;;) {
    // The task joins the queue before testing the flag, so a wake-up that comes between the test
    // and schedule() is not lost.
    prepare_to_wait(&files->resize_wait, &wait, TASK_UNINTERRUPTIBLE);
    if (!__atomic_load_n(&files->resize_in_progress, __ATOMIC_ACQUIRE)) break;
    schedule();
  }
  finish_wait(&files->resize_wait, &wait);
}

// Returns 0 when nr already fits and the lock was never dropped, 1 when the lock was dropped (by
// growing or waiting), or a negative error. Called and returns with fdt_lock held.
int expand_files(struct files_struct *files, unsigned int nr) {
  int expanded = 0;
repeat:
  struct fdtable *fdt = files->fdt;
  if (nr < fdt->max_fds) return expanded;
  if (nr >= sysctl_nr_open) return -EMFILE;
  // Only one grower runs at a time: others wait for it and then test again, since its table may
  // already be big enough.
  if (files->resize_in_progress) {
    spin_unlock(&files->fdt_lock);
    wait_for_resize(files);
    spin_lock(&files->fdt_lock);
    expanded = 1;
    goto repeat;
  }
  // The flag is set under fdt_lock and cleared with release order, so __fd_install waiters see the
  // new fdt once it goes false.
  __atomic_store_n(&files->resize_in_progress, true, __ATOMIC_RELAXED);
  expanded = expand_fdtable(files, nr);
  __atomic_store_n(&files->resize_in_progress, false, __ATOMIC_RELEASE);
  wake_up_all(&files->resize_wait);
  return expanded;
}

static inline void __set_close_on_exec(unsigned int fd, struct fdtable *fdt) {
  fdt->close_on_exec[fd / 32] |= 1u << (fd % 32);
}
static inline void __clear_close_on_exec(unsigned int fd, struct fdtable *fdt) {
  u32 *w = &fdt->close_on_exec[fd / 32];
  // The word is written only when the bit is actually set.
  if (*w & (1u << (fd % 32))) *w &= ~(1u << (fd % 32));
}
static inline bool fd_is_open(unsigned int fd, const struct fdtable *fdt) {
  return fdt->open_fds[fd / 32] & (1u << (fd % 32));
}

int __alloc_fd(struct files_struct *files, unsigned int start, unsigned int end, unsigned int flags) {
  int error;
  unsigned int fd;
  spin_lock(&files->fdt_lock);
repeat:
  struct fdtable *fdt = files->fdt;
  // next_fd is a hint with no free descriptor below it. For example, start 0 with next_fd 3 begins
  // the search at 3.
  fd = start > files->next_fd ? start : files->next_fd;
  // A start past the table leaves fd there; the growth below then makes room for it.
  if (fd < fdt->max_fds) fd = find_next_fd(fdt, fd);
  // The limit is checked before growing: a table is never grown for a descriptor that may not
  // be handed out.
  error = -EMFILE;
  if (fd >= end) goto out;
  // Growth comes only after the end check, and a dropped lock means another task may have taken
  // fd, so the search runs again.
  error = expand_files(files, fd);
  if (error < 0) goto out;
  if (error) goto repeat;  // the lock was dropped: look again
  // The hint moves only when the search began at it; a higher start may skip free descriptors
  // below fd.
  if (start <= files->next_fd) files->next_fd = fd + 1;
  fdt = files->fdt;
  fdt_set_open_fd(fdt, fd);
  if (flags & O_CLOEXEC)
    __set_close_on_exec(fd, fdt);
  else
    __clear_close_on_exec(fd, fdt);
  error = (int)fd;
  if (fdt->fd[fd]) {
    printk(KERN_WARNING "alloc_fd: slot %d not NULL!\n", fd);
    __atomic_store_n(&fdt->fd[fd], nullptr, __ATOMIC_RELEASE);
  }
out:
  spin_unlock(&files->fdt_lock);
  return error;
}

int get_unused_fd_flags(unsigned int flags) {
  return __alloc_fd(current->files, 0, (unsigned int)nofile_limit(), flags);
}

// Frees the descriptor's bitmap bits and lowers the hint so the next allocation can find it.
// Called with fdt_lock held.
void __put_unused_fd(struct files_struct *files, unsigned int fd) {
  fdt_clear_open_fd(files->fdt, fd);
  if (fd < files->next_fd) files->next_fd = fd;
}

void put_unused_fd(unsigned int fd) {
  struct files_struct *files = current->files;
  spin_lock(&files->fdt_lock);
  __put_unused_fd(files, fd);
  spin_unlock(&files->fdt_lock);
}

// The slot must have been reserved by __alloc_fd and still be empty.
void __fd_install(struct files_struct *files, unsigned int fd, struct file *file) {
  rcu_read_lock_sched();
  // While a resize copies the slots, a store into the old table would be lost, so the installer
  // waits it out.
  while (__atomic_load_n(&files->resize_in_progress, __ATOMIC_ACQUIRE)) {
    rcu_read_unlock_sched();
    wait_for_resize(files);
    rcu_read_lock_sched();
  }
  // Pairs with the barrier of the growth that published `fdt`.
  smp_rmb();
  struct fdtable *fdt = files_fdtable(files);
  VX_ASSERT(fdt->fd[fd] == nullptr);
  __atomic_store_n(&fdt->fd[fd], file, __ATOMIC_RELEASE);
  rcu_read_unlock_sched();
}

void fd_install(unsigned int fd, struct file *file) { __fd_install(current->files, fd, file); }

// A reference unless the count already reached zero (the file is being released).
static bool get_file_unless_zero(struct file *file) {
  long c = atomic_long_read(&file->f_count);
  while (c) {
    // On failure the exchange reloads c with the current count, and the loop retries until it wins
    // or sees zero.
    if (__atomic_compare_exchange_n(&file->f_count.counter, &c, c + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
      return true;
  }
  return false;
}

struct file *__fget(unsigned int fd, unsigned int mask) {
  struct files_struct *files = current->files;
  struct file *file;
  rcu_read_lock_sched();
  for (;;) {
    file = fcheck_files(files, fd);
    if (!file) break;
    // A file whose mode has any bit of mask set is refused; fget passes FM_PATH to exclude
    // path-only files.
    if (file->f_mode & mask) {
      file = nullptr;
      break;
    }
    if (get_file_unless_zero(file)) break;
    // The file is being released: whatever the slot holds now is what we want.
  }
  rcu_read_unlock_sched();
  return file;
}

struct file *fget(unsigned int fd) { return __fget(fd, FM_PATH); }
struct file *fget_raw(unsigned int fd) { return __fget(fd, 0); }

// A table no other task uses cannot lose the descriptor under us: no reference is needed.
static unsigned long __fget_light(unsigned int fd, unsigned int mask) {
  struct files_struct *files = current->files;
  // The result packs the file pointer with flag bits; FDPUT_FPUT tells fdput that a reference was
  // taken and must be dropped.
  if (atomic_read(&files->count) == 1) {
    struct file *file = fcheck_files(files, fd);
    if (!file || (file->f_mode & mask)) return 0;
    return (unsigned long)file;
  }
  struct file *file = __fget(fd, mask);
  return file ? (unsigned long)file | FDPUT_FPUT : 0;
}

unsigned long __fdget(unsigned int fd) { return __fget_light(fd, FM_PATH); }
unsigned long __fdget_raw(unsigned int fd) { return __fget_light(fd, 0); }

unsigned long __fdget_pos(unsigned int fd) {
  unsigned long v = __fdget(fd);
  // The low two bits are flags, and they are stripped to get the pointer.
  struct file *file = (struct file *)(v & ~3ul);
  // The position lock is taken only for files with FM_ATOMIC_POS that are shared (count above 1),
  // and FDPUT_POS_UNLOCK marks it for release.
  if (file && (file->f_mode & FM_ATOMIC_POS) && atomic_long_read(&file->f_count) > 1) {
    v |= FDPUT_POS_UNLOCK;
    mutex_lock(&file->f_pos_lock);
  }
  return v;
}

void __f_unlock_pos(struct file *f) { mutex_unlock(&f->f_pos_lock); }

int __close_fd(struct files_struct *files, unsigned int fd) {
  spin_lock(&files->fdt_lock);
  struct fdtable *fdt = files->fdt;
  struct file *file = fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
  if (!file) {
    spin_unlock(&files->fdt_lock);
    return -EBADF;
  }
  // The slot is emptied and the descriptor freed under the lock; the file is closed after
  // unlocking, because filp_close may sleep.
  __atomic_store_n(&fdt->fd[fd], nullptr, __ATOMIC_RELEASE);
  __clear_close_on_exec(fd, fdt);
  __put_unused_fd(files, fd);
  spin_unlock(&files->fdt_lock);
  return filp_close(file, files);
}

void do_close_on_exec(struct files_struct *files) {
  spin_lock(&files->fdt_lock);
  for (unsigned int i = 0;; i++) {
    struct fdtable *fdt = files->fdt;
    unsigned int fd = i * 32;
    if (fd >= fdt->max_fds) break;
    // A word is cleared before its files are closed, so bits for the same descriptors are not seen
    // again after the lock is retaken.
    u32 set = fdt->close_on_exec[i];
    if (!set) continue;
    fdt->close_on_exec[i] = 0;
    for (; set; fd++, set >>= 1) {
      if (!(set & 1)) continue;
      struct file *file = fdt->fd[fd];
      if (!file) continue;
      __atomic_store_n(&fdt->fd[fd], nullptr, __ATOMIC_RELEASE);
      __put_unused_fd(files, fd);
      spin_unlock(&files->fdt_lock);
      filp_close(file, files);
      _cond_resched();
      spin_lock(&files->fdt_lock);
      fdt = files->fdt;  // it may have grown while the lock was dropped
    }
  }
  spin_unlock(&files->fdt_lock);
}

// Called with fdt_lock held, after the table was grown to cover fd; it releases the lock on every
// path.
int do_dup2(struct files_struct *files, struct file *file, unsigned int fd, unsigned int flags) {
  struct fdtable *fdt = files->fdt;
  struct file *tofree = fdt->fd[fd];
  // A descriptor reserved by an open that has not installed its file yet.
  if (!tofree && fd_is_open(fd, fdt)) {
    spin_unlock(&files->fdt_lock);
    return -EBUSY;
  }
  get_file(file);
  __atomic_store_n(&fdt->fd[fd], file, __ATOMIC_RELEASE);
  fdt_set_open_fd(fdt, fd);
  if (flags & O_CLOEXEC)
    __set_close_on_exec(fd, fdt);
  else
    __clear_close_on_exec(fd, fdt);
  spin_unlock(&files->fdt_lock);
  // The displaced file is closed only after unlocking, once the slot already holds the new file.
  if (tofree) filp_close(tofree, files);
  return (int)fd;
}

int replace_fd(unsigned int fd, struct file *file, unsigned int flags) {
  struct files_struct *files = current->files;
  // A null file closes fd instead.
  if (!file) return __close_fd(files, fd);
  if (fd >= nofile_limit()) return -EBADF;
  spin_lock(&files->fdt_lock);
  int err = expand_files(files, fd);
  if (err < 0) {
    spin_unlock(&files->fdt_lock);
    return err;
  }
  return do_dup2(files, file, fd, flags);
}

int f_dupfd(unsigned int from, struct file *file, unsigned int flags) {
  unsigned long limit = nofile_limit();
  // A starting descriptor at or above the limit is -EINVAL here, not -EMFILE.
  if (from >= limit) return -EINVAL;
  int err = __alloc_fd(current->files, from, (unsigned int)limit, flags);
  if (err >= 0) {
    get_file(file);
    fd_install((unsigned int)err, file);
  }
  return err;
}

void set_close_on_exec(unsigned int fd, int flag) {
  struct files_struct *files = current->files;
  spin_lock(&files->fdt_lock);
  struct fdtable *fdt = files->fdt;
  if (flag)
    __set_close_on_exec(fd, fdt);
  else
    __clear_close_on_exec(fd, fdt);
  spin_unlock(&files->fdt_lock);
}

bool get_close_on_exec(unsigned int fd) {
  struct files_struct *files = current->files;
  rcu_read_lock_sched();
  struct fdtable *fdt = files_fdtable(files);
  bool res = fd < fdt->max_fds && (__atomic_load_n(&fdt->close_on_exec[fd / 32], __ATOMIC_RELAXED) & (1u << (fd % 32)));
  rcu_read_unlock_sched();
  return res;
}

// ---- The dup calls ---------------------------------------------------------------------------------

extern "C" long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags) {
  struct files_struct *files = current->files;
  if ((unsigned int)flags & ~O_CLOEXEC) return -EINVAL;
  if (oldfd == newfd) return -EINVAL;
  if (newfd >= nofile_limit()) return -EBADF;

  spin_lock(&files->fdt_lock);
  // The table is grown before oldfd is looked up, because growth may drop and retake the lock.
  int err = expand_files(files, newfd);
  struct file *file = fcheck_files(files, oldfd);
  if (!file) {
    spin_unlock(&files->fdt_lock);
    return -EBADF;
  }
  if (err < 0) {
    spin_unlock(&files->fdt_lock);
    // Too big a target descriptor is reported as -EBADF, as with newfd beyond the limit.
    return err == -EMFILE ? -EBADF : err;
  }
  return do_dup2(files, file, newfd, (unsigned int)flags);
}

extern "C" long sys_dup2(unsigned int oldfd, unsigned int newfd) {
  if (oldfd == newfd) {
    // dup2 onto itself changes nothing and returns oldfd if it is open, -EBADF if not.
    long retval = (long)oldfd;
    rcu_read_lock_sched();
    if (!fcheck_files(current->files, oldfd)) retval = -EBADF;
    rcu_read_unlock_sched();
    return retval;
  }
  return sys_dup3(oldfd, newfd, 0);
}

extern "C" long sys_dup(unsigned int fildes) {
  // The reference fget_raw takes is handed to the new slot, or dropped if no descriptor is free.
  struct file *file = fget_raw(fildes);
  if (!file) return -EBADF;
  int ret = get_unused_fd_flags(0);
  if (ret >= 0)
    fd_install((unsigned int)ret, file);
  else
    fput(file);
  return ret;
}

// ---- Whole tables ------------------------------------------------------------------------------------

// Descriptors up to the last non-empty word of open_fds, in whole words, at least 32.
static unsigned int count_open_files(const struct fdtable *fdt) {
  unsigned int size = fdt->max_fds;
  unsigned int i = size / 32;
  while (i > 0)
    if (fdt->open_fds[--i]) break;
  unsigned int n = (i + 1) * 32;
  return n < NR_OPEN_DEFAULT ? NR_OPEN_DEFAULT : n;
}

struct files_struct *dup_fd(struct files_struct *oldf, int *errorp) {
  *errorp = -ENOMEM;
  auto *newf = static_cast<struct files_struct *>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
  if (!newf) return nullptr;
  atomic_set(&newf->count, 1);
  newf->resize_in_progress = false;
  init_waitqueue_head(&newf->resize_wait);
  spin_lock_init(&newf->fdt_lock);
  newf->next_fd = 0;
  struct fdtable *new_fdt = &newf->fdtab;
  new_fdt->max_fds = NR_OPEN_DEFAULT;
  new_fdt->close_on_exec = newf->close_on_exec_init;
  new_fdt->open_fds = newf->open_fds_init;
  new_fdt->full_fds_bits = newf->full_fds_bits_init;
  new_fdt->fd = &newf->fd_array[0];

  spin_lock(&oldf->fdt_lock);
  struct fdtable *old_fdt = oldf->fdt;
  unsigned int open_files = count_open_files(old_fdt);
  // The table we allocated may already be too small once the lock is retaken: go round again.
  while (open_files > new_fdt->max_fds) {
    spin_unlock(&oldf->fdt_lock);
    if (new_fdt != &newf->fdtab) __free_fdtable(new_fdt);
    // Asking for open_files - 1 yields a table whose max_fds is at least open_files unless
    // sysctl_nr_open caps it, which the next check catches.
    new_fdt = alloc_fdtable(open_files - 1);
    if (!new_fdt) {
      *errorp = -ENOMEM;
      goto out_release;
    }
    if (new_fdt->max_fds < open_files) {
      __free_fdtable(new_fdt);
      *errorp = -EMFILE;
      goto out_release;
    }
    spin_lock(&oldf->fdt_lock);
    old_fdt = oldf->fdt;
    open_files = count_open_files(old_fdt);
  }

  copy_fd_bitmaps(new_fdt, old_fdt, open_files);
  // Each copied file gains a reference, so both tables own their files.
  for (unsigned int i = 0; i < open_files; i++) {
    struct file *f = old_fdt->fd[i];
    if (f) {
      get_file(f);
    } else {
      // Reserved by a sibling's open and not installed: free in the copy.
      fdt_clear_open_fd(new_fdt, i);
    }
    new_fdt->fd[i] = f;
  }
  spin_unlock(&oldf->fdt_lock);
  // Slots beyond the copied range start empty; the bitmaps were already zeroed there by
  // copy_fd_bitmaps.
  memset(&new_fdt->fd[open_files], 0, (new_fdt->max_fds - open_files) * sizeof(struct file *));
  __atomic_store_n(&newf->fdt, new_fdt, __ATOMIC_RELEASE);
  return newf;

out_release:
  kmem_cache_free(files_cachep, newf);
  return nullptr;
}

static void close_files(struct files_struct *files) {
  // The last user is gone: nobody changes the table any more, so no lock is needed.
  struct fdtable *fdt = files->fdt;
  unsigned int i = 0;
  for (unsigned int j = 0; j * 32 < fdt->max_fds; j++) {
    i = j * 32;
    for (u32 set = fdt->open_fds[j]; set; i++, set >>= 1) {
      if (!(set & 1)) continue;
      // The exchange empties each slot as its file is taken, so a file is closed once.
      struct file *file = __atomic_exchange_n(&fdt->fd[i], nullptr, __ATOMIC_ACQ_REL);
      if (file) {
        filp_close(file, files);
        if (!_cond_resched()) rcu_note_context_switch();
      }
    }
  }
}

struct files_struct *get_files_struct(struct task_struct *task) {
  task_lock(task);
  struct files_struct *files = task->files;
  if (files) atomic_inc(&files->count);
  task_unlock(task);
  return files;
}

void put_files_struct(struct files_struct *files) {
  // Only the last reference closes the files and frees the table and the struct.
  if (!atomic_dec_and_test(&files->count)) return;
  close_files(files);
  struct fdtable *fdt = files->fdt;
  if (fdt != &files->fdtab) __free_fdtable(fdt);
  kmem_cache_free(files_cachep, files);
}

void reset_files_struct(struct files_struct *files) {
  struct task_struct *tsk = current;
  task_lock(tsk);
  struct files_struct *old = tsk->files;
  // The swap happens under task_lock; the old table's reference is dropped only after it.
  tsk->files = files;
  task_unlock(tsk);
  put_files_struct(old);
}

void exit_files(struct task_struct *tsk) {
  struct files_struct *files = tsk->files;
  if (!files) return;
  task_lock(tsk);
  tsk->files = nullptr;
  task_unlock(tsk);
  put_files_struct(files);
}

// Walks descriptors from n upward and stops at the first non-zero return of f, which is returned;
// f runs under fdt_lock, a spinlock. A null files gives 0.
int iterate_fd(struct files_struct *files, unsigned int n, int (*f)(const void *, struct file *, unsigned int),
               const void *p) {
  if (!files) return 0;
  int res = 0;
  spin_lock(&files->fdt_lock);
  for (struct fdtable *fdt = files->fdt; n < fdt->max_fds; n++) {
    struct file *file = fdt->fd[n];
    if (!file) continue;
    res = f(p, file, n);
    if (res) break;
  }
  spin_unlock(&files->fdt_lock);
  return res;
}

// Descriptor tables: a task's open descriptors, shared by the tasks created with shared files
// and copied by fork.
#pragma once

#include <vorex/atomic.h>
#include <vorex/rcupdate.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>
#include <vorex/wait.h>

struct file;
struct task_struct;

// Slots of the table inside every files_struct; grown tables have 256 × 2^k slots.
#define NR_OPEN_DEFAULT 32
// Words of the bitmaps are 32 descriptors each.
#define FD_BITS_PER_WORD 32

// The array form of a table. Lock-free readers (under rcu_read_lock_sched) read `fdt`, then its
// max_fds and slots; a retired fdtable is freed only after a scheduler grace period.
struct fdtable {
  unsigned int max_fds;  // a multiple of 32
  struct file **fd;      // slot n: descriptor n, or null (free or reserved)
  u32 *close_on_exec;
  u32 *open_fds;       // allocated: reserved or installed
  u32 *full_fds_bits;  // bit w: word w of open_fds is all ones
  struct rcu_head rcu;
};

struct files_struct {
  atomic_t count;  // tasks using the table
  bool resize_in_progress;
  struct wait_queue_head resize_wait;  // installers wait here for a growth to finish
  struct fdtable *fdt;                 // published with a write barrier
  struct fdtable fdtab;                // over the inline arrays, until the first growth
  // Writers take the lock on a line of their own, away from the readers' fields above.
  alignas(64) spinlock_t fdt_lock;
  unsigned int next_fd;  // under fdt_lock: no descriptor below it is free
  u32 close_on_exec_init[1];
  u32 open_fds_init[1];
  u32 full_fds_bits_init[1];
  struct file *fd_array[NR_OPEN_DEFAULT];
};
static_assert(__builtin_offsetof(struct files_struct, fdt_lock) % 64 == 0);
static_assert(sizeof(((struct files_struct *)nullptr)->fd_array) == NR_OPEN_DEFAULT * sizeof(void *));

// The bitmap block of a grown table: open_fds, close_on_exec, then full_fds_bits, at least 64
// bytes.
static inline constexpr unsigned int fdtable_bitmap_bytes(unsigned int max_fds) {
  unsigned int words = (max_fds + FD_BITS_PER_WORD - 1) / FD_BITS_PER_WORD;
  unsigned int full = 4 * ((words + FD_BITS_PER_WORD - 1) / FD_BITS_PER_WORD);
  unsigned int n = 2 * max_fds / 8 + full;
  return n < 64 ? 64 : n;
}
static_assert(fdtable_bitmap_bytes(256) == 68 && fdtable_bitmap_bytes(32) == 64);

// Portable table arithmetic (fd_bitmap.cpp):
// The slots of a table grown to hold descriptor `nr`: the smallest 256 × 2^k above nr, cut to
// `nr_open` rounded up to 32.
unsigned int fdtable_size_for(unsigned int nr, unsigned int nr_open);
// The lowest clear bit of open_fds at or above `start` (max_fds when none), skipping full words.
unsigned int find_next_fd(const struct fdtable *fdt, unsigned int start);
// Copies the bitmaps of the first `count` descriptors of `ofdt` into `nfdt` and clears the rest.
void copy_fd_bitmaps(struct fdtable *nfdt, const struct fdtable *ofdt, unsigned int count);
// Sets and clears an open bit, keeping full_fds_bits exact.
void fdt_set_open_fd(struct fdtable *fdt, unsigned int fd);
void fdt_clear_open_fd(struct fdtable *fdt, unsigned int fd);

extern struct files_struct init_files;
#define NR_OPEN_MAX 1073741792u      // the largest value fs.nr_open takes (~0x1f)

// The table of `files` as lock-free readers see it (rcu_read_lock_sched, or fdt_lock held).
static inline struct fdtable *files_fdtable(struct files_struct *files) {
  return __atomic_load_n(&files->fdt, __ATOMIC_CONSUME);
}

// The file in slot `fd`, or null; without a reference (rcu_read_lock_sched, or fdt_lock held).
static inline struct file *fcheck_files(struct files_struct *files, unsigned int fd) {
  struct fdtable *fdt = files_fdtable(files);
  if (fd >= fdt->max_fds) return nullptr;
  return __atomic_load_n(&fdt->fd[fd], __ATOMIC_CONSUME);
}

// The general allocator: the lowest free descriptor in [max(start, next_fd), end), reserved
// with O_CLOEXEC of `flags` deciding its close-on-exec bit; -EMFILE or -ENOMEM. May sleep.
int __alloc_fd(struct files_struct *files, unsigned int start, unsigned int end, unsigned int flags);
// Grows the table to hold `nr`: 0 (fits), 1 (grown or waited; the lock was dropped), -EMFILE,
// -ENOMEM. Called and returns with fdt_lock held.
int expand_files(struct files_struct *files, unsigned int nr) VX_REQUIRES(files->fdt_lock);
void __put_unused_fd(struct files_struct *files, unsigned int fd) VX_REQUIRES(files->fdt_lock);
// Stores `file` into the reserved slot `fd` without a lock, taking over the caller's reference.
void __fd_install(struct files_struct *files, unsigned int fd, struct file *file);
// Closes one descriptor: filp_close's result, or -EBADF.
int __close_fd(struct files_struct *files, unsigned int fd);
// Installs `file` (a new reference) at `fd` and closes what was there; -EBUSY when fd is
// reserved and not installed. Called with fdt_lock held, returns with it released.
int do_dup2(struct files_struct *files, struct file *file, unsigned int fd, unsigned int flags)
    VX_RELEASE(files->fdt_lock);
void do_close_on_exec(struct files_struct *files);

// Copy for fork and unshare: the new table, or null with *errorp set (-ENOMEM, -EMFILE).
struct files_struct *dup_fd(struct files_struct *oldf, int *errorp);
// A reference on a task's table, taken under the task lock (null when it has none).
struct files_struct *get_files_struct(struct task_struct *task);
// Drops a reference; the last closes every descriptor and frees the table.
void put_files_struct(struct files_struct *files);
// Makes `files` the current task's table and drops the old one.
void reset_files_struct(struct files_struct *files);
void exit_files(struct task_struct *tsk);
// Calls f(p, file, fd) on each installed descriptor from `n` upward until one answers non-zero
// (that answer is returned; 0 when all answered 0 or files is null). f runs under fdt_lock.
int iterate_fd(struct files_struct *files, unsigned int n, int (*f)(const void *, struct file *, unsigned int),
               const void *p);

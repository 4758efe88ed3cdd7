// Open files as the rest of the kernel reaches them: allocating and releasing file objects,
// descriptors of the current task and their lookups.
#pragma once

#include <vorex/fs.h>
#include <vorex/types.h>

struct file;
struct files_struct;
struct path;
struct file_operations;
struct ctl_table;

// Open-file objects (file_table.cpp).
//
// An empty file with count 1 and the caller's credentials: ENFILE past file-max for a caller
// without CAP_SYS_ADMIN, ENOMEM. May sleep.
struct file *get_empty_filp();
// An empty file bound to `path` (the caller's references are handed over), with `mode` plus
// FM_CAN_READ/FM_CAN_WRITE as `fop` allows; an ERR_PTR when none can be had.
struct file *alloc_file(const struct path *path, unsigned int mode, const struct file_operations *fop);
// Drops a reference of a file that was never opened: the last frees it without releasing.
void put_filp(struct file *file);
// Drops a reference and releases at once when it was the last: kernel threads only.
void __fput_sync(struct file *file);
// Runs every deferred release now.
void flush_delayed_fput();
unsigned long get_max_files();
// The /proc/sys/fs "file-nr" handler: the three files_stat words, the first refreshed.
int proc_nr_files(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

// The system-wide file counts, as "file-nr" and "file-max" show them.
struct files_stat_struct {
  unsigned long nr_files;
  unsigned long nr_free_files;  // always 0
  unsigned long max_files;
};
extern struct files_stat_struct files_stat;
// The exact number of file objects, summed over the CPUs (the limit's second look).
unsigned long get_nr_files_exact();
// The /proc/sys/fs entries of open files and descriptor tables: "file-nr", "file-max", "nr_open".
extern struct ctl_table files_sysctls[];

// Descriptors of the current task (file.cpp).
//
// Reserves the lowest free descriptor below RLIMIT_NOFILE; O_CLOEXEC in flags marks it.
int get_unused_fd_flags(unsigned int flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
// A new reference on the file at `fd`, or null; a file whose mode has a bit of `mask` is absent.
struct file *__fget(unsigned int fd, unsigned int mask);
struct file *fget(unsigned int fd);      // path-only files are absent
struct file *fget_raw(unsigned int fd);  // path-only files too
int replace_fd(unsigned int fd, struct file *file, unsigned int flags);
int f_dupfd(unsigned int from, struct file *file, unsigned int flags);
void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);

// The light lookups answer a handle word: the file pointer with FDPUT_FPUT when a reference
// was taken (drop it with fput) and FDPUT_POS_UNLOCK when f_pos_lock was taken; 0 for none.
#define FDPUT_FPUT 1u
#define FDPUT_POS_UNLOCK 2u
static_assert(FDPUT_FPUT == 0x1 && FDPUT_POS_UNLOCK == 0x2);
unsigned long __fdget(unsigned int fd);
unsigned long __fdget_raw(unsigned int fd);
unsigned long __fdget_pos(unsigned int fd);
void __f_unlock_pos(struct file *file);

struct fd {
  struct file *file;
  unsigned int flags;
};
static inline struct fd __to_fd(unsigned long v) { return {(struct file *)(v & ~3ul), (unsigned int)(v & 3)}; }
static inline struct fd fdget(unsigned int fd) { return __to_fd(__fdget(fd)); }
static inline struct fd fdget_raw(unsigned int fd) { return __to_fd(__fdget_raw(fd)); }
static inline struct fd fdget_pos(unsigned int fd) { return __to_fd(__fdget_pos(fd)); }
static inline void fdput(struct fd f) {
  if (f.flags & FDPUT_FPUT) fput(f.file);
}
static inline void fdput_pos(struct fd f) {
  if (f.flags & FDPUT_POS_UNLOCK) __f_unlock_pos(f.file);
  fdput(f);
}

// The ceiling of any table and of RLIMIT_NOFILE (fs.nr_open, 32 to 1073741792).
extern unsigned int sysctl_nr_open;

extern "C" {
long sys_dup(unsigned int fildes);
long sys_dup2(unsigned int oldfd, unsigned int newfd);
long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
}

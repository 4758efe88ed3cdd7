// Stand-ins for the VFS, which is not built yet: there is no /dev/console, no file to access and
// no program to execute. Each goes when its real definition lands.
#include <vorex/binfmts.h>
#include <vorex/fs_struct.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/spinlock.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/printk.h>
#include <vorex/proc_ns.h>
#include <vorex/slab.h>
#include <vorex/standin.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>
#include <vorex/timerfd.h>
#include <vorex/uio.h>
#include <vorex/seq_file.h>
#include <vorex/sprintf.h>
#include <stdarg.h>

VX_STANDIN_STEP(fs, vfs_caches_init_early)
VX_STANDIN_STEP(fs, buffer_init)
VX_STANDIN_STEP(fs, vfs_caches_init)
VX_STANDIN_STEP(fs, nsfs_init)
VX_STANDIN_STEP(fs, flush_delayed_fput)

VX_STANDIN(fs) int sys_open(const char *filename, int, unsigned short) {
  printk(KERN_DEBUG "STANDIN: sys_open %s\n", filename);
  return -ENOENT;
}
VX_STANDIN(fs) int sys_access(const char *filename, int) {
  printk(KERN_DEBUG "STANDIN: sys_access %s\n", filename);
  return -ENOENT;
}
VX_STANDIN(fs) int do_execve(const char *filename, const char *const *, const char *const *) {
  printk(KERN_DEBUG "STANDIN: do_execve %s\n", filename);
  return -ENOENT;
}

// No path walk yet; the path never fits.
VX_STANDIN(fs) char *file_path(struct file *, char *, int) { return ERR_PTR(-ENAMETOOLONG); }

VX_STANDIN_SETUP(fs, "dhash_entries=", standin_dhash_entries);
VX_STANDIN_SETUP(fs, "ihash_entries=", standin_ihash_entries);
VX_STANDIN_SETUP(fs, "mphash_entries=", standin_mphash_entries);
VX_STANDIN_SETUP(fs, "mhash_entries=", standin_mhash_entries);

// Sequential files' output, until the VFS's seq_file code lands: formatted into the buffer;
// an overflow marks the buffer full.
VX_STANDIN(fs) void seq_printf(struct seq_file *m, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (m->count < m->size) {
    int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
    m->count = m->count + (size_t)len < m->size ? m->count + (size_t)len : m->size;
  }
  va_end(args);
}
VX_STANDIN(fs) void seq_puts(struct seq_file *m, const char *s) { seq_printf(m, "%s", s); }
VX_STANDIN(fs) void seq_putc(struct seq_file *m, char c) {
  if (m->count < m->size) m->buf[m->count++] = c;
}

// No timer file descriptors yet: nobody waits for the wall clock to be set.
VX_STANDIN(fs) void timerfd_clock_was_set() {}
// No block devices yet, so no pages cached for them.
VX_STANDIN(fs) unsigned long nr_blockdev_pages() { return 0; }
// The boot task's file-system context and open-file table: empty records, copied and counted
// by creation and exit until the VFS owns them.
VX_STANDIN(fs) struct fs_struct init_fs = {1, __SPIN_LOCK_UNLOCKED(init_fs.lock), 0, 0022};
VX_STANDIN(fs) struct files_struct init_files = {ATOMIC_INIT(1)};
VX_STANDIN(fs) struct fs_struct *copy_fs_struct(struct fs_struct *old) {
  struct fs_struct *fs = (struct fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
  if (!fs) return nullptr;
  fs->users = 1;
  fs->in_exec = 0;
  spin_lock_init(&fs->lock);
  fs->umask = old->umask;
  return fs;
}
VX_STANDIN(fs) void free_fs_struct(struct fs_struct *fs) { kmem_cache_free(fs_cachep, fs); }
VX_STANDIN(fs) void exit_fs(struct task_struct *tsk) {
  struct fs_struct *fs = tsk->fs;
  if (!fs) return;
  task_lock(tsk);
  spin_lock(&fs->lock);
  tsk->fs = nullptr;
  int kill = !--fs->users;
  spin_unlock(&fs->lock);
  task_unlock(tsk);
  if (kill) free_fs_struct(fs);
}
VX_STANDIN(fs) struct files_struct *dup_fd(struct files_struct *, int *errorp) {
  struct files_struct *newf = (struct files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
  if (!newf) {
    *errorp = -ENOMEM;
    return nullptr;
  }
  atomic_set(&newf->count, 1);
  return newf;
}
VX_STANDIN(fs) void put_files_struct(struct files_struct *files) {
  if (atomic_dec_and_test(&files->count)) kmem_cache_free(files_cachep, files);
}
VX_STANDIN(fs) void exit_files(struct task_struct *tsk) {
  struct files_struct *files = tsk->files;
  if (!files) return;
  task_lock(tsk);
  tsk->files = nullptr;
  task_unlock(tsk);
  put_files_struct(files);
}

// Open files come with the file layer: dropping a reference only counts down (the layer's
// records are not freed here).
VX_STANDIN(fs) void fput(struct file *file) { atomic_long_add(-1, &file->f_count); }

// The single files of a process directory: its memory, environment and command line, limits,
// name, system call, wait channel, out-of-memory settings, core-dump filter, timer slack, and
// the cwd, root and exe links. Each finds its task anew from the inode; a task that has gone
// gives -ESRCH. Files that show another process's memory or insides check ptrace access.
#include <vorex/capability.h>
#include <vorex/dcache.h>
#include <vorex/kernel.h>
#include <vorex/namei.h>
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/gfp.h>
#include <vorex/kallsyms.h>
#include <vorex/kstrtox.h>
#include <vorex/libfs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mutex.h>
#include <vorex/oom.h>
#include <vorex/path.h>
#include <vorex/printk.h>
#include <vorex/ptrace.h>
#include <vorex/rcupdate.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/sched_signal.h>
#include <vorex/seq_file.h>
#include <vorex/signal.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/syscall_query.h>
#include <vorex/uaccess.h>
#include <asm/bitops.h>
#include <asm/processor.h>

#include "internal.h"

// Serves per-process files that read or change another process's state. The memory-backed files
// (environ, mem) take the target's map once at open and keep only a count reference in
// private_data. On each read or write they revive a users reference with proc_mm_get_user, move
// data a page at a time through a bounce_page, and drop the users reference before returning;
// release drops the count reference. cmdline and the small text files instead look the task up on
// every call. The out-of-memory writers all go through __set_oom_adj, which serialises on one
// mutex and copies a new value to other processes that share the map.
struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode) {
  struct task_struct *task = get_proc_task(inode);
  if (!task) return static_cast<struct mm_struct *>(ERR_PTR(-ESRCH));
  // mm_access gives an error pointer when access is refused, null when the task has no map, or a
  // map holding a users reference.
  struct mm_struct *mm = mm_access(task, mode | PTRACE_MODE_FSCREDS);
  put_task_struct(task);
  if (!IS_ERR_OR_NULL(mm)) {
    // Keep the record, not the mappings: an open file must not keep a dead process's memory.
    mmgrab(mm);
    // The count reference is taken before the users reference is dropped, so the struct cannot be
    // freed in between.
    mmput(mm);
  }
  return mm;
}

// Succeeds only while at least one user still holds the map; once the count has reached zero it
// stays false, and the readers treat that as end of file.
bool proc_mm_get_user(struct mm_struct *mm) { return atomic_inc_not_zero(&mm->mm_users); }

namespace {

// A page to bounce user memory through, freed with the scope.
class bounce_page {
 public:
  // __get_free_page may fail and leave page_ null, so every caller checks get() before use.
  bounce_page() : page_(reinterpret_cast<char *>(__get_free_page(GFP_KERNEL))) {}
  ~bounce_page() {
    if (page_) free_page(reinterpret_cast<unsigned long>(page_));
  }
  // Copying is deleted so that exactly one destructor frees the page.
  bounce_page(const bounce_page &) = delete;
  bounce_page &operator=(const bounce_page &) = delete;
  char *get() const { return page_; }

 private:
  char *page_;
};

// On success the count reference from proc_mem_open belongs to the file and is dropped by
// mem_release.
int mem_open_mode(struct inode *inode, struct file *file, unsigned int mode) {
  struct mm_struct *mm = proc_mem_open(inode, mode);
  if (IS_ERR(mm)) return (int)PTR_ERR(mm);
  file->private_data = mm;
  return 0;
}

// private_data is null when the task had no map at open, so there is nothing to drop.
int mem_release(struct inode *, struct file *file) {
  auto *mm = static_cast<struct mm_struct *>(file->private_data);
  if (mm) mmdrop(mm);
  return 0;
}

// ---- environ ----------------------------------------------------------------------------------

int environ_open(struct inode *inode, struct file *file) { return mem_open_mode(inode, file, PTRACE_MODE_READ); }

// The file position is an offset from env_start, not an address; with env_start 0x1000, env_end
// 0x1400 and *ppos 0x100, at most 0x300 bytes are read, starting at 0x1100.
ssize_t environ_read(struct file *file, char *buf, size_t count, loff_t *ppos) {
  auto *mm = static_cast<struct mm_struct *>(file->private_data);
  // An env_end of zero means the environment bounds were never set, so the file reads as empty.
  if (!mm || !READ_ONCE(mm->env_end)) return 0;
  bounce_page page;
  if (!page.get()) return -ENOMEM;
  // The page is allocated before the users reference is taken, so an allocation failure needs no
  // mmput.
  if (!proc_mm_get_user(mm)) return 0;
  down_read(&mm->mmap_sem);
  // The bounds are copied under the semaphore, so both come from one consistent snapshot.
  unsigned long env_start = mm->env_start, env_end = mm->env_end;
  up_read(&mm->mmap_sem);
  unsigned long src = (unsigned long)*ppos;
  ssize_t ret = 0;
  while (count > 0 && src < env_end - env_start) {
    // Each pass is capped by the page, the caller's count and what is left of the environment.
    size_t this_len = min(min((size_t)PAGE_SIZE, count), (size_t)(env_end - env_start - src));
    int got = access_remote_vm(mm, env_start + src, page.get(), (int)this_len, 0);
    if (got <= 0) {
      ret = got;
      break;
    }
    if (copy_to_user(buf, page.get(), (unsigned long)got)) {
      ret = -EFAULT;
      break;
    }
    ret += got;
    src += (unsigned long)got;
    buf += got;
    count -= (size_t)got;
  }
  *ppos = (loff_t)src;
  mmput(mm);
  return ret;
}

// ---- mem --------------------------------------------------------------------------------------

int mem_open(struct inode *inode, struct file *file) {
  // mm_access is asked for attach rights here, because this file can also write the target's
  // memory.
  int ret = mem_open_mode(inode, file, PTRACE_MODE_ATTACH);
  // The position is a user address: every 32-bit value is one.
  file->f_mode |= FM_UNSIGNED_OFFSET;
  return ret;
}

}  // namespace

// Shared by mem_read and mem_write: write is 1 to copy from the caller into the target, 0 for the
// other direction. Each pass moves at most one page, and data passes through the bounce page in
// both directions.
ssize_t mem_rw(struct file *file, char *buf, size_t count, loff_t *ppos, int write) {
  auto *mm = static_cast<struct mm_struct *>(file->private_data);
  if (!mm) return 0;
  bounce_page page;
  if (!page.get()) return -ENOMEM;
  if (!proc_mm_get_user(mm)) return 0;
  unsigned long addr = (unsigned long)*ppos;
  ssize_t copied = 0;
  while (count > 0) {
    size_t this_len = min(count, (size_t)PAGE_SIZE);
    if (write && copy_from_user(page.get(), buf, this_len)) {
      copied = -EFAULT;
      break;
    }
    int moved = access_remote_vm(mm, addr, page.get(), (int)this_len, write);
    if (moved <= 0) {
      // A partial transfer returns the bytes moved so far; -EIO is returned only when nothing was
      // moved.
      if (!copied) copied = -EIO;
      break;
    }
    // copy_to_user reports a fault, and that -EFAULT replaces any count already gathered.
    if (!write && copy_to_user(buf, page.get(), (unsigned long)moved)) {
      copied = -EFAULT;
      break;
    }
    buf += moved;
    addr += (unsigned long)moved;
    copied += moved;
    count -= (size_t)moved;
  }
  *ppos = (loff_t)addr;
  mmput(mm);
  return copied;
}

// The position is a raw address, so no bounds check applies and SEEK_END has no meaning.
loff_t mem_lseek(struct file *file, loff_t offset, int whence) {
  switch (whence) {
    case SEEK_SET:
      file->f_pos = offset;
      break;
    case SEEK_CUR:
      file->f_pos += offset;
      break;
    default:
      return -EINVAL;
  }
  return file->f_pos;
}

namespace {

ssize_t mem_read(struct file *file, char *buf, size_t count, loff_t *ppos) { return mem_rw(file, buf, count, ppos, 0); }

ssize_t mem_write(struct file *file, const char *buf, size_t count, loff_t *ppos) {
  return mem_rw(file, const_cast<char *>(buf), count, ppos, 1);
}

// ---- cmdline ----------------------------------------------------------------------------------

ssize_t cmdline_read(struct file *file, char *buf, size_t count, loff_t *pos) {
  // The task is looked up anew on every read; no open handler caches anything for this file.
  struct task_struct *task = get_proc_task(file_inode(file));
  if (!task) return -ESRCH;
  struct mm_struct *mm = get_task_mm(task);
  put_task_struct(task);
  if (!mm) return 0;
  ssize_t rv = 0;
  bounce_page page;
  // An env_end of zero means exec has not set the layout yet, so the file reads as empty.
  if (!mm->env_end) goto out_mmput;
  if (!page.get()) {
    rv = -ENOMEM;
    goto out_mmput;
  }
  {
    down_read(&mm->mmap_sem);
    unsigned long arg_start = mm->arg_start, arg_end = mm->arg_end;
    unsigned long env_start = mm->env_start, env_end = mm->env_end;
    up_read(&mm->mmap_sem);
    // Empty or reversed ranges give an empty read rather than an error.
    if (arg_end <= arg_start || env_end < env_start) goto out_mmput;
    unsigned long len1 = arg_end - arg_start, len2 = env_end - env_start;
    char last = 0;
    // The last argument byte decides the format: zero means the layout exec made is intact.
    int got = access_remote_vm(mm, arg_end - 1, &last, 1, 0);
    if (got != 1) {
      // A short read of that one byte gives an empty result, and an error is passed on.
      rv = got < 0 ? got : 0;
      goto out_mmput;
    }
    unsigned long p = (unsigned long)*pos;
    if (last == 0) {
      // Zero-separated arguments, as exec laid them out.
      while (count > 0 && p < len1) {
        size_t n = min(min(count, (size_t)PAGE_SIZE), (size_t)(len1 - p));
        got = access_remote_vm(mm, arg_start + p, page.get(), (int)n, 0);
        if (got <= 0) {
          if (got < 0 && !rv) rv = got;
          break;
        }
        if (copy_to_user(buf, page.get(), (unsigned long)got)) {
          rv = -EFAULT;
          goto out_mmput;
        }
        p += (unsigned long)got;
        buf += got;
        count -= (size_t)got;
        rv += got;
      }
    } else {
      // The process wrote one string over its arguments; it may run on into the environment.
      // It ends at the first zero byte.
      bool ended = false;
      while (count > 0 && !ended && p < len1 + len2) {
        // Positions past len1 continue into the environment: with len1 = 10 and p = 13, reading
        // starts at env_start + 3.
        unsigned long base = p < len1 ? arg_start + p : env_start + (p - len1);
        unsigned long left = p < len1 ? len1 - p : len1 + len2 - p;
        size_t n = min(min(count, (size_t)PAGE_SIZE), (size_t)left);
        got = access_remote_vm(mm, base, page.get(), (int)n, 0);
        if (got <= 0) {
          if (got < 0 && !rv) rv = got;
          break;
        }
        size_t len = strnlen(page.get(), (size_t)got);
        // A zero inside the chunk ends the string; the zero itself is not copied.
        if (len < (size_t)got) ended = true;
        if (copy_to_user(buf, page.get(), len)) {
          rv = -EFAULT;
          goto out_mmput;
        }
        p += len;
        buf += len;
        count -= len;
        rv += (ssize_t)len;
      }
    }
    *pos = (loff_t)p;
  }
out_mmput:
  mmput(mm);
  return rv;
}

// ---- Limits, auxv, personality, syscall, wchan -------------------------------------------------

struct limit_name {
  // A null unit makes proc_pid_limits end the row without a Units column.
  const char *name;
  const char *unit;
};
// Rows are indexed by resource number, so the order must match the rlimit numbering.
constexpr struct limit_name lnames[RLIM_NLIMITS] = {
    {"Max cpu time", "seconds"},       {"Max file size", "bytes"},      {"Max data size", "bytes"},
    {"Max stack size", "bytes"},       {"Max core file size", "bytes"}, {"Max open files", "files"},
    {"Max address space", "bytes"},    {"Max resident set", "bytes"},   {"Max processes", "processes"},
    {"Max locked memory", "bytes"},    {"Max file locks", "locks"},     {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"},    {"Max nice priority", nullptr},  {"Max realtime priority", nullptr},
    {"Max realtime timeout", "us"},
};

}  // namespace

// Copying all the limits under the sighand lock gives one consistent snapshot and keeps the
// formatting outside the lock.
int proc_pid_limits(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task) {
  struct rlimit rlim[RLIM_NLIMITS];
  unsigned long flags;
  // The lock fails when the task is exiting, and the file then reads as empty.
  if (!__lock_task_sighand(task, &flags)) return 0;
  memcpy(rlim, task->signal->rlim, sizeof(rlim));
  unlock_task_sighand(task, &flags);
  seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
  for (unsigned int i = 0; i < RLIM_NLIMITS; i++) {
    if (rlim[i].rlim_cur == RLIM_INFINITY)
      seq_printf(m, "%-25s %-20s ", lnames[i].name, "unlimited");
    else
      seq_printf(m, "%-25s %-20lu ", lnames[i].name, rlim[i].rlim_cur);
    if (rlim[i].rlim_max == RLIM_INFINITY)
      seq_printf(m, "%-20s ", "unlimited");
    else
      seq_printf(m, "%-20lu ", rlim[i].rlim_max);
    if (lnames[i].unit)
      seq_printf(m, "%-10s\n", lnames[i].unit);
    else
      seq_putc(m, '\n');
  }
  return 0;
}

// Writes the raw auxiliary vector as binary words rather than text.
int proc_pid_auxv(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task) {
  struct mm_struct *mm = mm_access(task, PTRACE_MODE_READ_FSCREDS);
  if (IS_ERR(mm)) return (int)PTR_ERR(mm);
  if (!mm) return 0;
  unsigned int n = 0;
  // Counts pairs up to and including the first pair whose type word is zero. With {6, 4096, 0, 0,
  // ...}, n becomes 2, then 4, then stops, so four words are written. The array size stops the
  // loop if no zero is found.
  do {
    n += 2;
  } while (n < ARRAY_SIZE(mm->saved_auxv) && mm->saved_auxv[n - 2] != 0);
  seq_write(m, mm->saved_auxv, n * sizeof(mm->saved_auxv[0]));
  mmput(mm);
  return 0;
}

namespace {

// Holds the target's exec lock while a file reads its insides, so that an exec cannot change
// whose they are between the check and the read. -EINTR, -EPERM or 0 (locked).
int lock_trace(struct task_struct *task) {
  int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
  if (err) return err;
  if (!ptrace_may_access(task, PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS)) {
    mutex_unlock(&task->signal->cred_guard_mutex);
    return -EPERM;
  }
  return 0;
}

// Must pair with a successful lock_trace, and only with one that succeeded.
void unlock_trace(struct task_struct *task) { mutex_unlock(&task->signal->cred_guard_mutex); }

}  // namespace

int proc_pid_personality(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task) {
  int err = lock_trace(task);
  if (err) return err;
  seq_printf(m, "%08x\n", task->personality);
  unlock_trace(task);
  return 0;
}

int proc_pid_syscall(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task) {
  int err = lock_trace(task);
  if (err) return err;
  long nr;
  unsigned long args[6], sp, pc;
  // A nonzero result means the task is running and could not be sampled, so only "running" is
  // shown.
  if (task_current_syscall(task, &nr, args, 6, &sp, &pc))
    seq_puts(m, "running\n");
  else if (nr < 0)
    seq_printf(m, "%ld 0x%lx 0x%lx\n", nr, sp, pc);
  else
    seq_printf(m, "%ld 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx\n", nr, args[0], args[1], args[2], args[3],
               args[4], args[5], sp, pc);
  unlock_trace(task);
  return 0;
}

int proc_pid_wchan(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task) {
  unsigned long wchan = get_wchan(task);
  char symname[KSYM_NAME_LEN];
  // Prints '0' when there is no wait channel, the caller may not read the task, or the address has
  // no symbol, so a raw address is never printed.
  if (wchan && ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS) && !lookup_symbol_name(wchan, symname))
    seq_printf(m, "%s", symname);
  else
    seq_putc(m, '0');
  return 0;
}

// ---- Links --------------------------------------------------------------------------------------

namespace {

// task_lock guards task->fs, which can be null once the task has exited; that gives -ENOENT. On
// success the path carries a reference that the caller must release.
int get_fs_path(struct dentry *dentry, struct path *path, bool root) {
  struct task_struct *task = get_proc_task(dentry->d_inode);
  if (!task) return -ENOENT;
  int result = -ENOENT;
  task_lock(task);
  if (task->fs) {
    if (root)
      get_fs_root(task->fs, path);
    else
      get_fs_pwd(task->fs, path);
    result = 0;
  }
  task_unlock(task);
  put_task_struct(task);
  return result;
}

}  // namespace

// The working-directory link resolves through get_fs_path.
int proc_cwd_link(struct dentry *dentry, struct path *path) { return get_fs_path(dentry, path, false); }
// The root-directory link resolves through get_fs_path.
int proc_root_link(struct dentry *dentry, struct path *path) { return get_fs_path(dentry, path, true); }

int proc_exe_link(struct dentry *dentry, struct path *exe_path) {
  struct task_struct *task = get_proc_task(dentry->d_inode);
  if (!task) return -ENOENT;
  struct file *exe_file = get_task_exe_file(task);
  put_task_struct(task);
  if (!exe_file) return -ENOENT;
  *exe_path = exe_file->f_path;
  // The path takes its own reference before the file is put, so it stays valid after fput.
  path_get(exe_path);
  fput(exe_file);
  return 0;
}

// ---- Out-of-memory settings ---------------------------------------------------------------------

int proc_oom_score(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task) {
  // The score is the task's badness as a share of memory plus swap, scaled to 1000: a badness of
  // 250000 out of 1000000 pages prints 250.
  unsigned long totalpages = totalram_pages + (unsigned long)total_swap_pages;
  unsigned long long points = 0;
  if (totalpages) points = (unsigned long long)oom_badness(task, nullptr, nullptr, totalpages) * 1000 / totalpages;
  seq_printf(m, "%lu\n", (unsigned long)points);
  return 0;
}

namespace {

// Serialises every out-of-memory adjustment write, so a value copied to processes that share a map
// cannot interleave with another writer.
DEFINE_MUTEX(oom_adj_mutex);

// The legacy scale: -17 (never kill) .. 15 (first to go).
constexpr int OOM_DISABLE = -17;
constexpr int OOM_ADJUST_MAX = 15;
// The conversions below assume the modern range runs from -1000 to 1000.
static_assert(OOM_SCORE_ADJ_MIN == -1000 && OOM_SCORE_ADJ_MAX == 1000);

// A vfork child runs on its parent's map until it execs or exits: its adjustment is its own.
bool in_vfork(struct task_struct *task) {
  rcu_read_lock();
  bool ret = task->vfork_done && READ_ONCE(task->real_parent) && READ_ONCE(task->real_parent)->mm == task->mm;
  rcu_read_unlock();
  return ret;
}

// Threads of one group share a signal struct, so this tests membership in the same thread group.
bool same_group(const struct task_struct *a, const struct task_struct *b) { return a->signal == b->signal; }

// oom_adj is already on the modern scale. Legacy writers need CAP_SYS_RESOURCE to go below the
// current value; modern writers need it to go below the stored floor.
int __set_oom_adj(struct file *file, int oom_adj, bool legacy) {
  struct task_struct *task = get_proc_task(file_inode(file));
  if (!task) return -ESRCH;
  int err = 0;
  struct mm_struct *mm = nullptr;
  mutex_lock(&oom_adj_mutex);
  if (legacy) {
    if (oom_adj < task->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
      err = -EACCES;
      goto err_unlock;
    }
    // The deprecation warning is printed only once, on the first legacy write.
    static bool warned;
    if (!warned) {
      warned = true;
      pr_warn("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
              current->comm, task_pid_nr(current), task_pid_nr(task), task_pid_nr(task));
    }
  } else if ((short)oom_adj < task->signal->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
    err = -EACCES;
    goto err_unlock;
  }
  // A map shared with other processes (not by vfork) gets the same setting in all of them, or
  // the killer would find a process it may not kill holding the memory of one it may.
  if (!in_vfork(task)) {
    struct task_struct *p = find_lock_task_mm(task);
    if (p) {
      vx_lock_word_taken(&p->alloc_lock);
      // A map used only by this process needs no spreading, so no reference is taken.
      if (atomic_read(&p->mm->mm_users) > 1) {
        mm = p->mm;
        // The count reference keeps the map struct alive for the pointer comparison in the loop
        // below.
        mmgrab(mm);
      }
      task_unlock(p);
    }
  }
  {
    // Only a privileged modern write moves the floor too; after that, unprivileged writers cannot
    // go below it.
    bool set_min = !legacy && has_capability_noaudit(current, CAP_SYS_RESOURCE);
    task->signal->oom_score_adj = (short)oom_adj;
    if (set_min) task->signal->oom_score_adj_min = (short)oom_adj;
    if (mm) {
      struct task_struct *p;
      rcu_read_lock();
      for_each_process(p) {
        // Skips the target's own group, whose shared signal struct already holds the value, as
        // well as kernel threads and process 1.
        if (same_group(task, p) || task_is_kthread(p) || task_pid_nr(p) == 1) continue;
        task_lock(p);
        if (!in_vfork(p) && p->mm == mm) {
          pr_info("updating oom_score_adj for %d (%s) from %d to %d because it shares mm with %d (%s). Report if "
                  "this is unexpected.\n",
                  task_pid_nr(p), p->comm, p->signal->oom_score_adj, oom_adj, task_pid_nr(task), task->comm);
          p->signal->oom_score_adj = (short)oom_adj;
          if (set_min) p->signal->oom_score_adj_min = (short)oom_adj;
        }
        task_unlock(p);
      }
      rcu_read_unlock();
      mmdrop(mm);
    }
  }
err_unlock:
  mutex_unlock(&oom_adj_mutex);
  put_task_struct(task);
  return err;
}

// The number a write to an adjustment file carries: the count used (at most 12) or an error.
ssize_t parse_adj_write(const char *buf, size_t count, int *value) {
  // The zero-filled buffer and the clamp leave room for a terminating zero. strstrip removes a
  // trailing newline, and base 0 accepts a 0x or 0 prefix.
  char buffer[PROC_NUMBUF] = {};
  if (count > sizeof(buffer) - 1) count = sizeof(buffer) - 1;
  if (copy_from_user(buffer, buf, count)) return -EFAULT;
  int err = kstrtoint(strstrip(buffer), 0, value);
  if (err) return err;
  return (ssize_t)count;
}

ssize_t oom_adj_read(struct file *file, char *buf, size_t count, loff_t *ppos) {
  struct task_struct *task = get_proc_task(file_inode(file));
  if (!task) return -ESRCH;
  int adj = task->signal->oom_score_adj;
  // Converts to the legacy scale by multiplying by 17/1000 and truncating: -1000 gives -17 and 500
  // gives 8. The maximum maps exactly to 15, since 1000 would otherwise give 17.
  int oom_adj = adj == OOM_SCORE_ADJ_MAX ? OOM_ADJUST_MAX : adj * -OOM_DISABLE / OOM_SCORE_ADJ_MAX;
  put_task_struct(task);
  char buffer[PROC_NUMBUF];
  size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%d\n", oom_adj);
  return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

ssize_t oom_adj_write(struct file *file, const char *buf, size_t count, loff_t *) {
  int oom_adj;
  ssize_t used = parse_adj_write(buf, count, &oom_adj);
  if (used < 0) return used;
  if (oom_adj < OOM_DISABLE || oom_adj > OOM_ADJUST_MAX) return -EINVAL;
  // The legacy scale maps its maximum exactly; the rest scales and truncates toward zero.
  oom_adj = oom_adj == OOM_ADJUST_MAX ? OOM_SCORE_ADJ_MAX : oom_adj * OOM_SCORE_ADJ_MAX / -OOM_DISABLE;
  int err = __set_oom_adj(file, oom_adj, true);
  // Success reports the bytes parsed, which can be fewer than count.
  return err ? err : used;
}

ssize_t oom_score_adj_read(struct file *file, char *buf, size_t count, loff_t *ppos) {
  struct task_struct *task = get_proc_task(file_inode(file));
  if (!task) return -ESRCH;
  short adj = task->signal->oom_score_adj;
  put_task_struct(task);
  char buffer[PROC_NUMBUF];
  // simple_read_from_buffer applies *ppos, so a second read returns 0.
  size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%hd\n", adj);
  return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

ssize_t oom_score_adj_write(struct file *file, const char *buf, size_t count, loff_t *) {
  int adj;
  ssize_t used = parse_adj_write(buf, count, &adj);
  if (used < 0) return used;
  if (adj < OOM_SCORE_ADJ_MIN || adj > OOM_SCORE_ADJ_MAX) return -EINVAL;
  int err = __set_oom_adj(file, adj, false);
  return err ? err : used;
}

// ---- comm -----------------------------------------------------------------------------------------

int comm_show(struct seq_file *m, void *) {
  // single_open stored the inode as priv.
  auto *inode = static_cast<struct inode *>(m->priv);
  struct task_struct *task = get_proc_task(inode);
  if (!task) return -ESRCH;
  char name[TASK_COMM_LEN];
  task_lock(task);
  memcpy(name, task->comm, sizeof(name));
  task_unlock(task);
  // Forces a terminator even if the name filled the whole buffer.
  name[TASK_COMM_LEN - 1] = 0;
  seq_printf(m, "%s\n", name);
  put_task_struct(task);
  return 0;
}

int comm_open(struct inode *inode, struct file *file) { return single_open(file, comm_show, inode); }

ssize_t comm_write(struct file *file, const char *buf, size_t count, loff_t *) {
  char buffer[TASK_COMM_LEN] = {};
  // Longer input is cut to TASK_COMM_LEN - 1 bytes; the zero-filled buffer supplies the
  // terminator.
  size_t len = min(count, sizeof(buffer) - 1);
  if (copy_from_user(buffer, buf, len)) return -EFAULT;
  struct task_struct *task = get_proc_task(file_inode(file));
  if (!task) return -ESRCH;
  // Only a thread of the same group may rename the task; any other writer gets -EINVAL.
  bool own = same_group(current, task);
  if (own) __set_task_comm(task, buffer, false);
  put_task_struct(task);
  return own ? (ssize_t)count : -EINVAL;
}

}  // namespace

// Threads of the target's own group may read and write the name whatever the file's mode bits say;
// execute, and every other caller, go through the normal mode check.
int proc_tid_comm_permission(struct inode *inode, int mask) {
  struct task_struct *task = get_proc_task(inode);
  if (!task) return -ESRCH;
  bool own = same_group(current, task);
  put_task_struct(task);
  if (own && !(mask & MAY_EXEC)) return 0;
  return generic_permission(inode, mask);
}

// ---- coredump_filter ------------------------------------------------------------------------------

namespace {

// The filter's nine bits live in the map's flags from bit 2 up.
constexpr unsigned int MMF_DUMP_FILTER_SHIFT = 2;
constexpr unsigned int MMF_DUMP_FILTER_BITS = 9;

ssize_t coredump_filter_read(struct file *file, char *buf, size_t count, loff_t *ppos) {
  struct task_struct *task = get_proc_task(file_inode(file));
  if (!task) return -ESRCH;
  struct mm_struct *mm = get_task_mm(task);
  put_task_struct(task);
  if (!mm) return 0;
  // The nine bits are shifted down to start at bit 0, so a value of 0x1ff means every filter bit
  // is set.
  unsigned long filter = (mm->flags >> MMF_DUMP_FILTER_SHIFT) & ((1ul << MMF_DUMP_FILTER_BITS) - 1);
  mmput(mm);
  char buffer[PROC_NUMBUF];
  size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%08lx\n", filter);
  return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

ssize_t coredump_filter_write(struct file *file, const char *buf, size_t count, loff_t *) {
  unsigned int val;
  // kstrtouint_from_user with base 0 accepts hex, octal or decimal.
  int err = kstrtouint_from_user(buf, count, 0, &val);
  if (err) return err;
  struct task_struct *task = get_proc_task(file_inode(file));
  if (!task) return -ESRCH;
  struct mm_struct *mm = get_task_mm(task);
  put_task_struct(task);
  if (!mm) return -ESRCH;
  auto *flags = reinterpret_cast<volatile u32 *>(&mm->flags);
  // Each of the nine bits is written separately: 0x33 sets flag bits 2, 3, 6 and 7 and clears the
  // other five. Bits of val above the ninth are ignored.
  for (unsigned int i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
    if (val & (1u << i))
      set_bit(i + MMF_DUMP_FILTER_SHIFT, flags);
    else
      clear_bit(i + MMF_DUMP_FILTER_SHIFT, flags);
  }
  mmput(mm);
  return (ssize_t)count;
}

// ---- timerslack_ns --------------------------------------------------------------------------------

int timerslack_ns_show(struct seq_file *m, void *) {
  auto *inode = static_cast<struct inode *>(m->priv);
  struct task_struct *task = get_proc_task(inode);
  if (!task) return -ESRCH;
  int err = 0;
  // Reading the slack needs the same attach rights as changing it.
  if (ptrace_may_access(task, PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS)) {
    task_lock(task);
    unsigned long long slack = task->timer_slack_ns;
    task_unlock(task);
    seq_printf(m, "%llu\n", slack);
  } else {
    err = -EPERM;
  }
  put_task_struct(task);
  return err;
}

int timerslack_ns_open(struct inode *inode, struct file *file) { return single_open(file, timerslack_ns_show, inode); }

ssize_t timerslack_ns_write(struct file *file, const char *buf, size_t count, loff_t *) {
  unsigned long long slack_ns;
  int err = kstrtoull_from_user(buf, count, 10, &slack_ns);
  if (err) return err;
  struct task_struct *task = get_proc_task(file_inode(file));
  if (!task) return -ESRCH;
  if (!ptrace_may_access(task, PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS)) {
    put_task_struct(task);
    return -EPERM;
  }
  task_lock(task);
  // Writing 0 restores the task's default slack rather than setting zero.
  task->timer_slack_ns = slack_ns ? slack_ns : task->default_timer_slack_ns;
  task_unlock(task);
  put_task_struct(task);
  return (ssize_t)count;
}

}  // namespace

// environ ops: open takes the map with read access, and release drops it.
constinit const struct file_operations proc_environ_operations = {
    .llseek = generic_file_llseek,
    .read = environ_read,
    .open = environ_open,
    .release = mem_release,
};

// mem ops use mem_lseek, because positions are addresses and not file offsets.
constinit const struct file_operations proc_mem_operations = {
    .llseek = mem_lseek,
    .read = mem_read,
    .write = mem_write,
    .open = mem_open,
    .release = mem_release,
};

// cmdline has no open or release; each read finds the task itself.
constinit const struct file_operations proc_pid_cmdline_ops = {
    .llseek = generic_file_llseek,
    .read = cmdline_read,
};

constinit const struct file_operations proc_oom_adj_operations = {
    .llseek = generic_file_llseek,
    .read = oom_adj_read,
    .write = oom_adj_write,
};

// oom_score_adj ops: the text read and write handlers defined above.
constinit const struct file_operations proc_oom_score_adj_operations = {
    .llseek = default_llseek,
    .read = oom_score_adj_read,
    .write = oom_score_adj_write,
};

// comm ops: the name is shown through a single-record seq_file, and writes rename the task.
constinit const struct file_operations proc_pid_set_comm_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = comm_write,
    .open = comm_open,
    .release = single_release,
};

// coredump_filter ops: the read shows the nine filter bits, and the write replaces them.
constinit const struct file_operations proc_coredump_filter_operations = {
    .llseek = generic_file_llseek,
    .read = coredump_filter_read,
    .write = coredump_filter_write,
};

// timerslack_ns ops: a seq_file show, with writes checked against attach rights.
constinit const struct file_operations proc_pid_set_timerslack_ns_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = timerslack_ns_write,
    .open = timerslack_ns_open,
    .release = single_release,
};

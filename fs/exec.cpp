// Program execution, the common path: the execve family, the binary record from allocation to
// release, the new map with its one-page stack, and the strings copied onto it.
//
// Order matters: the credential-guard mutex is taken before the credentials are prepared and
// held until install_exec_creds (or the record is freed), so a ptrace attach never sees a
// half-computed set of ids. Until flush_old_exec sets bprm->mm to none every failure leaves the
// old program intact.
#include <asm/cacheflush.h>
#include <vorex/binfmts.h>
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/kasprintf.h>
#include <vorex/mount.h>
#include <vorex/ptrace.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/namei.h>
#include <vorex/open.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>
#include <vorex/vma.h>

#include "exec_internal.h"

static_assert(STACK_TOP_MAX == 0x80000000ul && STACK_TOP_MAX == TASK_SIZE);

// ---- Opening the file ----

struct file *do_open_execat(int fd, struct filename *name, int flags) {
  if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return (struct file *)ERR_PTR(-EINVAL);
  struct open_intent op = {
      .open_flag = O_LARGEFILE | O_RDONLY,
      .mode = 0,
      .acc_mode = MAY_EXEC | MAY_OPEN,
      .intent = LK_OPEN,
      .lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW,
  };
  if (flags & AT_EMPTY_PATH) op.lookup_flags |= LK_EMPTY;

  struct file *file = do_filp_open(fd, name, &op);
  if (IS_ERR(file)) return file;

  int err = -EACCES;
  if (!S_ISREG(file_inode(file)->i_mode)) goto exit;
  if (path_noexec(&file->f_path)) goto exit;
  err = deny_write_access(file);
  if (err) goto exit;
  return file;

exit:
  fput(file);
  return (struct file *)ERR_PTR(err);
}

struct file *open_exec(const char *name) {
  struct filename *filename = getname_kernel(name);
  if (IS_ERR(filename)) return (struct file *)filename;
  struct file *f = do_open_execat(AT_FDCWD, filename, 0);
  putname(filename);
  return f;
}

// ---- The new map and its temporary stack ----

// Charges the stack pages to the caller's anonymous count, so the out-of-memory accounting sees
// a huge argument list; the caller's own map, not the new one (which nobody runs yet).
void acct_arg_size(struct vorex_binprm *bprm, unsigned long pages) {
  struct mm_struct *mm = current->mm;
  long diff = (long)(pages - bprm->vma_pages);
  if (!mm || !diff) return;
  bprm->vma_pages = (u32)pages;
  add_mm_counter(mm, MM_ANONPAGES, diff);
}

// One page just below the top of the user space, readable and writable, growing down; the two
// read hints together mark it as a stack still being set up.
static int bprm_mm_init(struct vorex_binprm *bprm) {
  struct mm_struct *mm = bprm->mm = mm_alloc();
  if (!mm) return -ENOMEM;

  auto *vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
  if (!vma) return -ENOMEM;
  bprm->vma = vma;
  INIT_LIST_HEAD(&vma->anon_vma_chain);

  if (down_write_killable(&mm->mmap_sem)) {
    kmem_cache_free(vm_area_cachep, vma);
    bprm->vma = nullptr;
    return -EINTR;
  }
  vma->vm_mm = mm;
  vma->vm_end = STACK_TOP_MAX;
  vma->vm_start = vma->vm_end - PAGE_SIZE;
  vma->vm_flags = VM_STACK_FLAGS | VM_STACK_INCOMPLETE_SETUP;
  if (current->personality & READ_IMPLIES_EXEC) vma->vm_flags |= VM_EXEC;
  vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
  int err = insert_vm_struct(mm, vma);
  if (err) {
    up_write(&mm->mmap_sem);
    kmem_cache_free(vm_area_cachep, vma);
    bprm->vma = nullptr;
    return err;
  }
  mm->stack_vm = mm->total_vm = 1;
  up_write(&mm->mmap_sem);
  bprm->p = vma->vm_end - sizeof(void *);
  return 0;
}

// Pins the page of the new stack holding pos, faulting it in for writing; charges the stack.
static struct page *get_arg_page(struct vorex_binprm *bprm, unsigned long pos) {
  struct page *page;
  down_read(&bprm->mm->mmap_sem);
  long ret = get_user_pages_remote(current, bprm->mm, pos, 1, 1, 1, &page, nullptr);
  up_read(&bprm->mm->mmap_sem);
  if (ret <= 0) return nullptr;

  unsigned long size = bprm->vma->vm_end - bprm->vma->vm_start;
  acct_arg_size(bprm, size / PAGE_SIZE);
  // 32 pages are always allowed; beyond them the strings may use a quarter of the stack limit,
  // so that the program keeps room to run.
  if (size > MIN_ARG_STACK && size > task_rlimit(current, RLIMIT_STACK) / 4) {
    put_page(page);
    return nullptr;
  }
  return page;
}

static void put_arg_page(struct page *page) { put_page(page); }

static void flush_arg_page(struct vorex_binprm *, unsigned long, struct page *page) { __flush_dcache_page(page); }

static void free_arg_pages(struct vorex_binprm *) {}

// ---- Counting and copying the strings ----

// Reads entry nr of a string array (user or kernel, by the caller's address limit).
static const char *get_arg_ptr(const char *const *argv, int nr) {
  const char *native;
  if (!access_ok(argv + nr, sizeof(native)) || copy_from_user(&native, argv + nr, sizeof(native)))
    return (const char *)ERR_PTR(-EFAULT);
  return native;
}

// The number of strings before the first null entry, or a negative errno.
static int count(const char *const *argv, int max) {
  int i = 0;
  if (!argv) return 0;
  for (;;) {
    const char *p = get_arg_ptr(argv, i);
    if (!p) break;
    if (IS_ERR(p)) return -EFAULT;
    if (i >= max) return -E2BIG;
    ++i;
    if (fatal_signal_pending(current)) return -ERESTARTNOHAND;
    _cond_resched();
  }
  return i;
}

// Pushes argc strings from argv onto the new stack, the last first, in pieces that never cross a
// page; at most one stack page is held at a time. kernel: argv and its strings are kernel memory
// (read directly, the address limit is never touched); otherwise they are read with the caller's
// address limit.
static int copy_strings(int argc, const char *const *argv, struct vorex_binprm *bprm, bool kernel) {
  struct page *kmapped_page = nullptr;
  char *kaddr = nullptr;
  unsigned long kpos = 0;
  int ret;

  while (argc-- > 0) {
    const char *str = kernel ? argv[argc] : get_arg_ptr(argv, argc);
    ret = -EFAULT;
    if (IS_ERR(str)) goto out;
    long len = kernel ? (long)strnlen(str, MAX_ARG_STRLEN) + 1 : strnlen_user(str, MAX_ARG_STRLEN);
    if (!len) goto out;
    ret = -E2BIG;
    if (len > MAX_ARG_STRLEN) goto out;

    // Lowered first: the bytes are copied from the end towards the start.
    unsigned long pos = bprm->p;
    str += len;
    bprm->p -= len;

    while (len > 0) {
      ret = -ERESTARTNOHAND;
      if (fatal_signal_pending(current)) goto out;
      _cond_resched();

      unsigned long offset = pos % PAGE_SIZE;
      if (offset == 0) offset = PAGE_SIZE;
      long bytes_to_copy = (long)offset;
      if (bytes_to_copy > len) bytes_to_copy = len;
      offset -= bytes_to_copy;
      pos -= bytes_to_copy;
      str -= bytes_to_copy;
      len -= bytes_to_copy;

      if (!kmapped_page || kpos != (pos & PAGE_MASK)) {
        struct page *page = get_arg_page(bprm, pos);
        if (!page) {
          ret = -E2BIG;
          goto out;
        }
        if (kmapped_page) {
          flush_arg_page(bprm, kpos, kmapped_page);
          put_arg_page(kmapped_page);
        }
        kmapped_page = page;
        kaddr = (char *)page_address(kmapped_page);
        kpos = pos & PAGE_MASK;
        __flush_anon_page(kmapped_page, kpos);
      }
      if (kernel) {
        memcpy(kaddr + offset, str, (size_t)bytes_to_copy);
      } else if (copy_from_user(kaddr + offset, str, (unsigned long)bytes_to_copy)) {
        ret = -EFAULT;
        goto out;
      }
    }
  }
  ret = 0;
out:
  if (kmapped_page) {
    flush_arg_page(bprm, kpos, kmapped_page);
    put_arg_page(kmapped_page);
  }
  return ret;
}

int copy_strings_kernel(int argc, const char *const *argv, struct vorex_binprm *bprm) {
  return copy_strings(argc, argv, bprm, true);
}

// Moves p past the first string (its NUL included) and forgets it.
int remove_arg_zero(struct vorex_binprm *bprm) {
  int ret = 0;
  unsigned long offset;
  if (!bprm->argc) return 0;
  do {
    offset = bprm->p & ~PAGE_MASK;
    struct page *page = get_arg_page(bprm, bprm->p);
    if (!page) {
      ret = -EFAULT;
      goto out;
    }
    char *kaddr = (char *)page_address(page);
    for (; offset < PAGE_SIZE && kaddr[offset]; offset++, bprm->p++) {
    }
    put_arg_page(page);
  } while (offset == PAGE_SIZE);
  bprm->p++;
  bprm->argc--;
out:
  return ret;
}

int bprm_change_interp(const char *interp, struct vorex_binprm *bprm) {
  // A name made by this record earlier is freed; the original is owned by the caller.
  if (bprm->interp != bprm->filename) kfree(bprm->interp);
  bprm->interp = kstrdup(interp, GFP_KERNEL);
  if (!bprm->interp) return -ENOMEM;
  return 0;
}

// ---- Credentials ----

// Why a privilege gain would be unsafe; marks the file-system context as in exec when nobody
// outside the thread group shares it (a concurrent clone then cannot start sharing it).
static void check_unsafe_exec(struct vorex_binprm *bprm) {
  struct task_struct *p = current;
  if (p->ptrace) bprm->unsafe |= (p->ptrace & PT_PTRACE_CAP) ? LSM_UNSAFE_PTRACE_CAP : LSM_UNSAFE_PTRACE;
  if (task_no_new_privs(p)) bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;

  int n_fs = 1;
  spin_lock(&p->fs->lock);
  rcu_read_lock();
  struct task_struct *t;
  list_for_each_entry(t, &p->signal->thread_head, thread_node)
    if (t != p && t->fs == p->fs) n_fs++;
  rcu_read_unlock();
  if (p->fs->users > n_fs)
    bprm->unsafe |= LSM_UNSAFE_SHARE;
  else
    p->fs->in_exec = 1;
  spin_unlock(&p->fs->lock);
}

static void bprm_fill_uid(struct vorex_binprm *bprm) {
  // A second call (for an interpreter) starts again from the caller's ids.
  bprm->cred->euid = current_cred()->euid;
  bprm->cred->egid = current_cred()->egid;

  if (!mnt_may_suid(bprm->file->f_path.mnt)) return;
  if (task_no_new_privs(current)) return;

  struct inode *inode = file_inode(bprm->file);
  unsigned int mode = __atomic_load_n(&inode->i_mode, __ATOMIC_RELAXED);
  if (!(mode & (S_ISUID | S_ISGID))) return;

  // The mode and owner may be changing under us: read them once, together, under the lock.
  inode_lock(inode);
  mode = inode->i_mode;
  kuid_t uid = inode->i_uid;
  kgid_t gid = inode->i_gid;
  inode_unlock(inode);

  if (!uid_valid(uid) || !gid_valid(gid)) return;
  if (mode & S_ISUID) {
    bprm->per_clear |= PER_CLEAR_ON_SETID;
    bprm->cred->euid = uid;
  }
  if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
    bprm->per_clear |= PER_CLEAR_ON_SETID;
    bprm->cred->egid = gid;
  }
}

int prepare_binprm(struct vorex_binprm *bprm) {
  bprm_fill_uid(bprm);
  int retval = cap_bprm_set_creds(bprm);
  if (retval) return retval;
  bprm->cred_prepared = 1;
  memset(bprm->buf, 0, BINPRM_BUF_SIZE);
  return kernel_read(bprm->file, 0, bprm->buf, BINPRM_BUF_SIZE);
}

// ---- The record ----

static void free_bprm(struct vorex_binprm *bprm) {
  free_arg_pages(bprm);
  if (bprm->cred) {
    mutex_unlock(&current->signal->cred_guard_mutex);
    abort_creds(bprm->cred);
  }
  if (bprm->file) {
    allow_write_access(bprm->file);
    fput(bprm->file);
  }
  // A name made by a handler or by this file belongs to the record.
  if (bprm->interp != bprm->filename) kfree(bprm->interp);
  kfree(bprm);
}

// ---- The common path ----

static int do_execveat_common(int fd, struct filename *filename, const char *const *argv,
                              const char *const *envp, int flags) {
  char *pathbuf = nullptr;
  struct files_struct *displaced;
  int retval;

  if (IS_ERR(filename)) return (int)PTR_ERR(filename);

  // A fork that went over RLIMIT_NPROC only marked the task: refuse the exec that would run
  // the new program while the user is still above the limit.
  if ((current->flags & TF_NPROC_EXCEEDED) &&
      (unsigned long)atomic_read(&current_cred()->user->processes) > task_rlimit(current, RLIMIT_NPROC)) {
    retval = -EAGAIN;
    goto out_ret;
  }
  current->flags &= ~TF_NPROC_EXCEEDED;

  retval = unshare_files(&displaced);
  if (retval) goto out_ret;

  struct vorex_binprm *bprm;
  retval = -ENOMEM;
  bprm = (struct vorex_binprm *)kzalloc(sizeof(*bprm), GFP_KERNEL);
  if (!bprm) goto out_files;

  retval = prepare_bprm_creds(bprm);
  if (retval) goto out_free;

  check_unsafe_exec(bprm);
  current->in_execve = 1;

  struct file *file;
  file = do_open_execat(fd, filename, flags);
  retval = (int)PTR_ERR(file);
  if (IS_ERR(file)) goto out_unmark;

  sched_exec();

  bprm->file = file;
  if (fd == AT_FDCWD || filename->name[0] == '/') {
    bprm->filename = filename->name;
  } else {
    if (filename->name[0] == '\0')
      pathbuf = kasprintf(GFP_TEMPORARY, "/dev/fd/%d", fd);
    else
      pathbuf = kasprintf(GFP_TEMPORARY, "/dev/fd/%d/%s", fd, filename->name);
    if (!pathbuf) {
      retval = -ENOMEM;
      goto out_unmark;
    }
    // A close-on-exec descriptor is gone once the program runs: so is this name (a script
    // loader must not hand it to an interpreter).
    if (get_close_on_exec((unsigned int)fd)) bprm->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;
    bprm->filename = pathbuf;
  }
  bprm->interp = bprm->filename;

  retval = bprm_mm_init(bprm);
  if (retval) goto out;

  bprm->argc = count(argv, MAX_ARG_STRINGS);
  if ((retval = bprm->argc) < 0) goto out;
  bprm->envc = count(envp, MAX_ARG_STRINGS);
  if ((retval = bprm->envc) < 0) goto out;

  retval = prepare_binprm(bprm);
  if (retval < 0) goto out;

  retval = copy_strings_kernel(1, &bprm->filename, bprm);
  if (retval < 0) goto out;
  bprm->exec = bprm->p;
  retval = copy_strings(bprm->envc, envp, bprm, false);
  if (retval < 0) goto out;
  retval = copy_strings(bprm->argc, argv, bprm, false);
  if (retval < 0) goto out;

  retval = exec_binprm(bprm);
  if (retval < 0) goto out;

  // The new program runs.
  current->fs->in_exec = 0;
  current->in_execve = 0;
  free_bprm(bprm);
  kfree(pathbuf);
  putname(filename);
  if (displaced) put_files_struct(displaced);
  return retval;

out:
  if (bprm->mm) {
    acct_arg_size(bprm, 0);
    mmput(bprm->mm);
  }

out_unmark:
  current->fs->in_exec = 0;
  current->in_execve = 0;

out_free:
  free_bprm(bprm);
  kfree(pathbuf);

out_files:
  if (displaced) reset_files_struct(displaced);
out_ret:
  putname(filename);
  return retval;
}

int do_execve(const char *filename, const char *const *argv, const char *const *envp) {
  return do_execveat_common(AT_FDCWD, getname_kernel(filename), argv, envp, 0);
}

int do_execve(struct filename *filename, const char *const *argv, const char *const *envp) {
  return do_execveat_common(AT_FDCWD, filename, argv, envp, 0);
}

int do_execveat(int fd, struct filename *filename, const char *const *argv, const char *const *envp, int flags) {
  return do_execveat_common(fd, filename, argv, envp, flags);
}

// ---- System calls ----

extern "C" long sys_execve(const char *filename, const char *const *argv, const char *const *envp) {
  return do_execve(getname(filename), argv, envp);
}

extern "C" long sys_execveat(int fd, const char *filename, const char *const *argv, const char *const *envp,
                             int flags) {
  int lookup_flags = (flags & AT_EMPTY_PATH) ? LK_EMPTY : 0;
  return do_execveat(fd, getname_flags(filename, lookup_flags, nullptr), argv, envp, flags);
}

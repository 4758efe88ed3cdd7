// process_vm_readv and process_vm_writev: copies between the caller's I/O vectors and another
// process's, through the other process's pages pinned in passes, with no bounce buffer.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/pid.h>
#include <vorex/ptrace.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/slab.h>
#include <vorex/syscalls.h>
#include <vorex/uio.h>

#include "gup.h"

// Page pointers on the stack for small requests; larger ones take an array of at most this many
// bytes, which bounds one pinning pass.
#define PVM_MAX_KMALLOC_PAGES 16
#define PVM_MAX_PP_ARRAY_BYTES 8192
#define PVM_MAX_PAGES_PER_PASS (PVM_MAX_PP_ARRAY_BYTES / sizeof(struct page *))
static_assert(PVM_MAX_PAGES_PER_PASS == 2048);
// Attach mode with the real credentials.
static_assert((PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS) == 0x12);

// Copies between the pinned pages and the local iterator: 0 or -EFAULT for a short local copy.
static int process_vm_rw_pages(struct page **pages, unsigned long offset, unsigned long len,
                               struct iov_iter *iter, int vm_write) {
  while (len && iov_iter_count(iter)) {
    struct page *page = *pages++;
    size_t copy = PAGE_SIZE - offset;
    if (copy > len) copy = len;
    size_t copied;
    if (vm_write) {
      copied = copy_page_from_iter(page, offset, copy, iter);
      set_page_dirty_lock(page);
    } else {
      copied = copy_page_to_iter(page, offset, copy, iter);
    }
    len -= copied;
    if (copied < copy && iov_iter_count(iter)) return -EFAULT;
    offset = 0;
  }
  return 0;
}

// Transfers one remote segment, pass by pass.
static int process_vm_rw_single_vec(unsigned long addr, unsigned long len, struct iov_iter *iter,
                                    struct page **process_pages, struct mm_struct *mm, struct task_struct *task,
                                    int vm_write) {
  unsigned long pa = addr & PAGE_MASK;
  unsigned long start_offset = addr - pa;
  if (len == 0) return 0;
  unsigned long nr_pages = (addr + len - 1) / PAGE_SIZE - addr / PAGE_SIZE + 1;
  int rc = 0;
  while (!rc && nr_pages && iov_iter_count(iter)) {
    unsigned long want = nr_pages < PVM_MAX_PAGES_PER_PASS ? nr_pages : PVM_MAX_PAGES_PER_PASS;
    // The target's lock is held only inside each pin.
    long pages = __get_user_pages_unlocked(task, mm, pa, want, vm_write, 0, process_pages, GUP_REMOTE);
    if (pages <= 0) return -EFAULT;
    unsigned long bytes = (unsigned long)pages * PAGE_SIZE - start_offset;
    if (bytes > len) bytes = len;
    rc = process_vm_rw_pages(process_pages, start_offset, bytes, iter, vm_write);
    len -= bytes;
    start_offset = 0;
    nr_pages -= (unsigned long)pages;
    pa += (unsigned long)pages * PAGE_SIZE;
    while (pages) put_page(process_pages[--pages]);
  }
  return rc;
}

static ssize_t process_vm_rw_core(pid_t pid, struct iov_iter *iter, const struct iovec *rvec,
                                  unsigned long riovcnt, int vm_write) {
  struct page *pp_stack[PVM_MAX_KMALLOC_PAGES];
  struct page **process_pages = pp_stack;
  unsigned long nr_pages = 0;
  for (unsigned long i = 0; i < riovcnt; i++) {
    if (rvec[i].len == 0) continue;
    const unsigned long base = (unsigned long)rvec[i].base;
    const unsigned long n = (base + rvec[i].len) / PAGE_SIZE - base / PAGE_SIZE + 1;
    if (n > nr_pages) nr_pages = n;
  }
  if (nr_pages == 0) return 0;
  if (nr_pages > PVM_MAX_KMALLOC_PAGES) {
    size_t bytes = sizeof(struct page *) * nr_pages;
    if (bytes > PVM_MAX_PP_ARRAY_BYTES) bytes = PVM_MAX_PP_ARRAY_BYTES;
    process_pages = (struct page **)kmalloc(bytes, GFP_KERNEL);
    if (!process_pages) return -ENOMEM;
  }

  ssize_t rc = 0;
  const size_t total_len = iov_iter_count(iter);
  struct mm_struct *mm;
  rcu_read_lock();
  struct task_struct *task = find_task_by_vpid(pid);
  if (task) get_task_struct(task);
  rcu_read_unlock();
  if (!task) {
    rc = -ESRCH;
    goto free_proc_pages;
  }
  mm = mm_access(task, PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS);
  if (!mm || IS_ERR(mm)) {
    rc = !mm ? -ESRCH : PTR_ERR(mm);
    // Permission is refused as a ptrace attach would be: EPERM, not EACCES.
    if (rc == -EACCES) rc = -EPERM;
    goto put_task_struct;
  }
  for (unsigned long i = 0; i < riovcnt && iov_iter_count(iter) && !rc; i++)
    rc = process_vm_rw_single_vec((unsigned long)rvec[i].base, rvec[i].len, iter, process_pages, mm, task,
                                  vm_write);
  {
    // Bytes copied win over an error: a partial transfer reports its count.
    const size_t done = total_len - iov_iter_count(iter);
    if (done) rc = (ssize_t)done;
  }
  mmput(mm);
put_task_struct:
  put_task_struct(task);
free_proc_pages:
  if (process_pages != pp_stack) kfree(process_pages);
  return rc;
}

static ssize_t process_vm_rw(pid_t pid, const struct iovec *lvec, unsigned long liovcnt,
                             const struct iovec *rvec, unsigned long riovcnt, unsigned long flags, int vm_write) {
  if (flags != 0) return -EINVAL;
  struct iovec iovstack_l[UIO_FASTIOV];
  struct iovec iovstack_r[UIO_FASTIOV];
  struct iovec *iov_l = iovstack_l;
  struct iovec *iov_r = iovstack_r;
  struct iov_iter iter;
  ssize_t rc = import_iovec(vm_write ? WRITE : READ, lvec, (unsigned)liovcnt, UIO_FASTIOV, &iov_l, &iter);
  if (rc < 0) return rc;
  if (!iov_iter_count(&iter)) goto free_iovecs;
  // The remote addresses belong to the other space: only the vector itself is checked here.
  rc = rw_copy_check_uvector(-1, rvec, riovcnt, UIO_FASTIOV, iovstack_r, &iov_r);
  if (rc <= 0) goto free_iovecs;
  rc = process_vm_rw_core(pid, &iter, iov_r, riovcnt, vm_write);
free_iovecs:
  if (iov_r != iovstack_r) kfree(iov_r);
  kfree(iov_l);
  return rc;
}

extern "C" long sys_process_vm_readv(pid_t pid, const struct iovec *lvec, unsigned long liovcnt,
                                     const struct iovec *rvec, unsigned long riovcnt, unsigned long flags) {
  return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 0);
}

extern "C" long sys_process_vm_writev(pid_t pid, const struct iovec *lvec, unsigned long liovcnt,
                                      const struct iovec *rvec, unsigned long riovcnt, unsigned long flags) {
  return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 1);
}

// remap_file_pages: the old call that rearranged the pages of a shared file mapping. Nothing
// keeps non-linear mappings any more; the call is served by a fixed shared mmap of the same file
// that replaces the range, which gives the same pages at the same addresses.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/printk.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/syscalls.h>

extern "C" long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
                                     unsigned long pgoff, unsigned long flags) {
  struct mm_struct *mm = current->mm;
  unsigned long populate = 0;
  long ret = -EINVAL;

  static bool warned;
  if (!warned) {
    warned = true;
    pr_warn("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See Documentation/vm/remap_file_pages.txt.\n",
            current->comm, task_pid_nr(current));
  }

  if (prot) return ret;
  start &= PAGE_MASK;
  size &= PAGE_MASK;
  if (start + size <= start) return ret;
  if (pgoff + (size >> PAGE_SHIFT) < pgoff) return ret;

  if (down_write_killable(&mm->mmap_sem)) return -EINTR;

  struct vm_area_struct *vma = find_vma(mm, start);
  if (!vma || !(vma->vm_flags & VM_SHARED) || start < vma->vm_start) goto out;

  if (start + size > vma->vm_end) {
    // The range may span several areas, but only a contiguous run of one file with one set of
    // flags, as a single earlier mmap would have left it.
    struct vm_area_struct *prev = vma, *next;
    for (next = vma->vm_next; next; prev = next, next = next->vm_next) {
      if (next->vm_start != prev->vm_end) goto out;
      if (next->vm_file != vma->vm_file || next->vm_flags != vma->vm_flags) goto out;
      if (start + size <= next->vm_end) break;
    }
    if (!next) goto out;
  }

  {
    prot |= (vma->vm_flags & VM_READ) ? PROT_READ : 0;
    prot |= (vma->vm_flags & VM_WRITE) ? PROT_WRITE : 0;
    prot |= (vma->vm_flags & VM_EXEC) ? PROT_EXEC : 0;
    flags &= MAP_NONBLOCK;
    flags |= MAP_SHARED | MAP_FIXED | MAP_POPULATE;
    if (vma->vm_flags & VM_LOCKED) flags |= MAP_LOCKED;

    // The old area (and with it the file reference it holds) goes away inside do_mmap.
    struct file *file = get_file(vma->vm_file);
    ret = (long)do_mmap(file, start, size, prot, flags, 0, pgoff, &populate);
    fput(file);
  }
out:
  up_write(&mm->mmap_sem);
  if (populate) __mm_populate((unsigned long)ret, populate, 1);
  if (!IS_ERR_VALUE((unsigned long)ret)) ret = 0;
  return ret;
}

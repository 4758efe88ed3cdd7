// msync: writes the pages of shared file mappings back. Only MS_SYNC does I/O: dirty pages are
// written back in time anyway, and no cached copy is kept apart from the page cache.
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/pfn.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/syscalls.h>

extern "C" long sys_msync(unsigned long start, size_t len, int flags) {
  struct mm_struct *mm = current->mm;
  if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC)) return -EINVAL;
  if (start & ~PAGE_MASK) return -EINVAL;
  if ((flags & MS_ASYNC) && (flags & MS_SYNC)) return -EINVAL;
  len = PFN_ALIGN(len);
  const unsigned long end = start + len;
  if (end < start) return -ENOMEM;
  if (end == start) return 0;

  // A gap in the range is reported after the mapped parts are done.
  int unmapped_error = 0;
  int error = -ENOMEM;
  down_read(&mm->mmap_sem);
  struct vm_area_struct *vma = find_vma(mm, start);
  for (;;) {
    error = -ENOMEM;
    if (!vma) goto out_unlock;
    if (start < vma->vm_start) {
      start = vma->vm_start;
      if (start >= end) goto out_unlock;
      unmapped_error = -ENOMEM;
    }
    if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED)) {
      error = -EBUSY;
      goto out_unlock;
    }
    {
      struct file *file = vma->vm_file;
      const loff_t fstart = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
      const loff_t fend = fstart + (loff_t)((end < vma->vm_end ? end : vma->vm_end) - start) - 1;
      start = vma->vm_end;
      if ((flags & MS_SYNC) && file && (vma->vm_flags & VM_SHARED)) {
        // The file is synced without the lock: the area list may change meanwhile, so the next
        // area is looked up again by address.
        get_file(file);
        up_read(&mm->mmap_sem);
        error = vfs_fsync_range(file, fstart, fend, 1);
        fput(file);
        if (error || start >= end) return error ? error : unmapped_error;
        down_read(&mm->mmap_sem);
        vma = find_vma(mm, start);
      } else {
        error = 0;
        if (start >= end) goto out_unlock;
        vma = vma->vm_next;
      }
    }
  }
out_unlock:
  up_read(&mm->mmap_sem);
  return error ? error : unmapped_error;
}

// Faults on mappings of page-cache files: the fault handler with its read-around, fault-around
// over cached neighbours, the first write to a shared page, and mmap of page-cache files.
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/memcontrol.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/pagemap.h>
#include <vorex/sched.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>
#include <vorex/writeback.h>

#include "internal.h"

static_assert(VM_SEQ_READ == 0x8000 && VM_RAND_READ == 0x10000 && VM_SHARED == 0x8 && VM_MAYWRITE == 0x20);
static_assert(FAULT_FLAG_TRIED == 32 && VM_FAULT_OOM == 1 && VM_FAULT_SIGBUS == 2 && VM_FAULT_MAJOR == 4);

// Beyond this many more misses than hits, a file's mappings get no read-around.
#define MMAP_LOTSAMISS 100

// A fault missed the cache: read the page in with its neighbours, as the area's access hints say.
static void do_sync_mmap_readahead(struct vm_area_struct *vma, struct file_ra_state *ra, struct file *file,
                                   unsigned long offset) {
  struct address_space *mapping = file->f_mapping;
  if (vma->vm_flags & VM_RAND_READ) return;
  if (!ra->ra_pages) return;
  if (vma->vm_flags & VM_SEQ_READ) {
    page_cache_sync_readahead(mapping, ra, file, offset, ra->ra_pages);
    return;
  }
  // The count is capped so that a long run of misses can still be undone by hits.
  if (ra->mmap_miss < MMAP_LOTSAMISS * 10) ra->mmap_miss++;
  // Far more misses than hits: random access, where reading around only wastes memory.
  if (ra->mmap_miss > MMAP_LOTSAMISS) return;

  // Read around the fault, the last quarter of the window read ahead asynchronously next time.
  long start = (long)offset - (long)(ra->ra_pages / 2);
  ra->start = start > 0 ? (unsigned long)start : 0;
  ra->size = ra->ra_pages;
  ra->async_size = ra->ra_pages / 4;
  __do_page_cache_readahead(mapping, file, ra->start, ra->size, ra->async_size);
}

// A fault found the page cached: a hit for the miss count, and the next window at the marker.
static void do_async_mmap_readahead(struct vm_area_struct *vma, struct file_ra_state *ra, struct file *file,
                                    struct page *page, unsigned long offset) {
  if (vma->vm_flags & VM_RAND_READ) return;
  if (ra->mmap_miss > 0) ra->mmap_miss--;
  if (PageReadahead(page)) page_cache_async_readahead(file->f_mapping, ra, file, page, offset, ra->ra_pages);
}

static unsigned long size_in_pages(struct inode *inode) {
  return (unsigned long)((i_size_read(inode) + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf) {
  struct file *file = vma->vm_file;
  struct address_space *mapping = file->f_mapping;
  struct file_ra_state *ra = &file->f_ra;
  struct inode *inode = mapping->host;
  unsigned long offset = vmf->pgoff;
  struct page *page;
  int ret = 0;
  int error;

  if (offset >= size_in_pages(inode)) return VM_FAULT_SIGBUS;

  page = find_get_page(mapping, offset);
  if (page && !(vmf->flags & FAULT_FLAG_TRIED)) {
    do_async_mmap_readahead(vma, ra, file, page, offset);
  } else if (!page) {
    do_sync_mmap_readahead(vma, ra, file, offset);
    count_vm_event(PGMAJFAULT);
    mem_cgroup_count_vm_event(vma->vm_mm, PGMAJFAULT);
    ret = VM_FAULT_MAJOR;
  retry_find:
    page = find_get_page(mapping, offset);
    if (!page) goto no_cached_page;
  }

  if (!__lock_page_or_retry(page, vma->vm_mm, vmf->flags)) {
    put_page(page);
    return ret | VM_FAULT_RETRY;
  }
  // Truncated, or invalidated and read again into another page, while we slept on the lock.
  if (page->mapping != mapping) {
    unlock_page(page);
    put_page(page);
    goto retry_find;
  }
  if (!PageUptodate(page)) goto page_not_uptodate;

  // The size again, under the page lock: a truncation that started before it holds it now.
  if (offset >= size_in_pages(inode)) {
    unlock_page(page);
    put_page(page);
    return VM_FAULT_SIGBUS;
  }
  vmf->page = page;
  return ret | VM_FAULT_LOCKED;

no_cached_page:
  // Readahead brought nothing in (none asked, or no memory for it): read this page alone.
  error = 0;
  do {
    page = __page_cache_alloc(vmf->gfp_mask | __GFP_COLD);
    if (!page) {
      error = -ENOMEM;
      break;
    }
    error = add_to_page_cache_lru(page, mapping, offset, vmf->gfp_mask & GFP_KERNEL);
    if (error == 0) error = mapping->a_ops->readpage(file, page);
    else if (error == -EEXIST) error = 0;
    put_page(page);
  } while (error == AOP_TRUNCATED_PAGE);
  if (error >= 0) goto retry_find;
  // Out of memory is the fault handler's to report; any other read error is the program's bus
  // error.
  if (error == -ENOMEM) return VM_FAULT_OOM;
  return VM_FAULT_SIGBUS;

page_not_uptodate:
  // An earlier read failed (its readahead's errors are ignored). Try once more, synchronously,
  // before giving the program a bus error.
  ClearPageError(page);
  error = mapping->a_ops->readpage(file, page);
  if (!error) {
    wait_on_page_locked(page);
    if (!PageUptodate(page)) error = -EIO;
  }
  put_page(page);
  if (!error || error == AOP_TRUNCATED_PAGE) goto retry_find;
  ra->ra_pages /= 4;
  return VM_FAULT_SIGBUS;
}

void filemap_map_pages(struct fault_env *fc, unsigned long start_pgoff, unsigned long end_pgoff) {
  struct vm_area_struct *vma = fc->vma;
  struct file *file = vma->vm_file;
  struct address_space *mapping = file->f_mapping;
  unsigned long last_pgoff = start_pgoff;
  unsigned long index = start_pgoff;
  struct page *pages[16];

  // Batches of the lock-free gang lookup; each page comes with a speculative reference. Nothing
  // here sleeps: page locks are only tried.
  bool past = false;
  while (!past && index <= end_pgoff) {
    unsigned long want = end_pgoff - index + 1;
    unsigned int nr = find_get_pages(mapping, index, want < 16 ? (unsigned int)want : 16, pages);
    if (!nr) break;
    for (unsigned int n = 0; n < nr; n++) {
      struct page *page = pages[n];
      // The lookup skips holes, so it may hand back pages beyond the window.
      if (page->index > end_pgoff) {
        past = true;
        put_page(page);
        continue;
      }
      index = page->index + 1;
      if (!PageUptodate(page) || PageReadahead(page)) goto skip;
      if (!trylock_page(page)) goto skip;
      if (page->mapping != mapping || !PageUptodate(page)) goto unlock;
      if (page->index >= size_in_pages(mapping->host)) goto unlock;
      if (file->f_ra.mmap_miss > 0) file->f_ra.mmap_miss--;
      fc->address += (page->index - last_pgoff) << PAGE_SHIFT;
      if (fc->pte) fc->pte += page->index - last_pgoff;
      last_pgoff = page->index;
      if (alloc_set_pte(fc, nullptr, page)) goto unlock;
      // The entry holds the reference now.
      unlock_page(page);
      continue;
    unlock:
      unlock_page(page);
    skip:
      put_page(page);
    }
    if (index == 0) break;  // wrapped past the last index
  }
}

int filemap_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf) {
  struct page *page = vmf->page;
  struct inode *inode = file_inode(vma->vm_file);
  int ret = VM_FAULT_LOCKED;

  sb_start_pagefault(inode->i_sb);
  file_update_time(vma->vm_file);
  lock_page(page);
  if (page->mapping != inode->i_mapping) {
    unlock_page(page);
    ret = VM_FAULT_NOPAGE;
    goto out;
  }
  // Dirty it now rather than at the write itself: the page must already be dirty when the entry
  // becomes writable, or writeback could clean it between the two and lose the store.
  set_page_dirty(page);
  wait_for_stable_page(page);
out:
  sb_end_pagefault(inode->i_sb);
  return ret;
}

constinit const struct vm_operations_struct generic_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(struct file *file, struct vm_area_struct *vma) {
  struct address_space *mapping = file->f_mapping;
  if (!mapping->a_ops->readpage) return -ENOEXEC;
  if (!(file->f_flags & O_NOATIME)) touch_atime(&file->f_path);
  vma->vm_ops = &generic_file_vm_ops;
  return 0;
}

int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma) {
  if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE)) return -EINVAL;
  return generic_file_mmap(file, vma);
}

// tmpfs regular files: reads that serve holes as zeros, the buffered-write hooks, splice into
// pipes, seeking for data and holes, the fault handler of mappings, and the operation tables.
#include <vorex/bug.h>
#include <vorex/kernel.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/libfs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/pagevec.h>
#include <vorex/pipe_fs_i.h>
#include <vorex/radix-tree.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/shmem_fs.h>
#include <vorex/splice.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/uio.h>
#include <vorex/wait.h>
#include <asm/cacheflush.h>

#include "shmem_internal.h"

// ---- Reading ----

ssize_t shmem_file_read_iter(struct kiocb *iocb, struct iov_iter *to) {
  struct file *file = iocb->ki_filp;
  struct inode *inode = file_inode(file);
  struct address_space *mapping = inode->i_mapping;
  // A user buffer reads a hole as zeros without allocating. A kernel or page buffer may be
  // handed on (splice, loop devices) and written through: it gets real pages, dirty because a
  // hole was filled.
  enum sgp_type sgp = iter_is_iovec(to) ? SGP_READ : SGP_CACHE;
  unsigned long index = (unsigned long)(iocb->ki_pos >> PAGE_SHIFT);
  unsigned long offset = (unsigned long)iocb->ki_pos & ~PAGE_MASK;
  ssize_t retval = 0;
  int error = 0;

  for (;;) {
    loff_t isize = i_size_read(inode);
    unsigned long end_index = (unsigned long)(isize >> PAGE_SHIFT);
    if (index > end_index || (index == end_index && ((unsigned long)isize & ~PAGE_MASK) <= offset)) break;

    struct page *page = nullptr;
    error = shmem_getpage(inode, index, &page, sgp);
    if (error) {
      if (error == -EINVAL) error = 0;  // truncated under us: the read ends here
      break;
    }
    if (page) {
      if (sgp == SGP_CACHE) set_page_dirty(page);
      unlock_page(page);
    }

    // Reads do not hold the inode lock: the end of file may have moved during the lookup.
    isize = i_size_read(inode);
    end_index = (unsigned long)(isize >> PAGE_SHIFT);
    unsigned long nr = PAGE_SIZE;
    if (index >= end_index) {
      nr = index == end_index ? ((unsigned long)isize & ~PAGE_MASK) : 0;
      if (nr <= offset) {
        if (page) put_page(page);
        break;
      }
    }
    nr -= offset;

    size_t copied;
    if (page) {
      if (mapping_writably_mapped(mapping)) __flush_dcache_page(page);
      if (!offset) mark_page_accessed(page);
      copied = copy_page_to_iter(page, offset, nr, to);
      put_page(page);
    } else {
      copied = iov_iter_zero(nr, to);
    }
    retval += copied;
    offset += copied;
    index += offset >> PAGE_SHIFT;
    offset &= ~PAGE_MASK;

    if (!iov_iter_count(to)) break;
    if (copied < nr) {
      error = -EFAULT;
      break;
    }
    _cond_resched();
  }

  iocb->ki_pos = ((loff_t)index << PAGE_SHIFT) + offset;
  file_accessed(file);
  return retval ? retval : error;
}

// ---- Writing ----

int shmem_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                      struct page **pagep, void **fsdata) {
  struct inode *inode = mapping->host;
  unsigned int seals = SHMEM_I(inode)->seals;
  if (seals & F_SEAL_WRITE) return -EPERM;
  if ((seals & F_SEAL_GROW) && pos + len > inode->i_size) return -EPERM;
  return shmem_getpage(inode, (unsigned long)(pos >> PAGE_SHIFT), pagep, SGP_WRITE);
}

int shmem_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                    struct page *page, void *fsdata) {
  struct inode *inode = mapping->host;
  if (pos + copied > inode->i_size) i_size_write(inode, pos + copied);
  if (!PageUptodate(page)) {
    // A new or preallocated page: what the copy did not cover must read as zeros.
    unsigned int from = (unsigned int)(pos & ~PAGE_MASK);
    char *kaddr = (char *)page_address(page);
    memset(kaddr, 0, from);
    memset(kaddr + from + copied, 0, PAGE_SIZE - from - copied);
    __flush_dcache_page(page);
    SetPageUptodate(page);
  }
  set_page_dirty(page);
  unlock_page(page);
  put_page(page);
  return (int)copied;
}

// ---- Splice ----

ssize_t shmem_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                               unsigned int flags) {
  struct inode *inode = file_inode(in);
  struct page *pages[PIPE_DEF_BUFFERS];
  struct partial_page partial[PIPE_DEF_BUFFERS];
  struct splice_pipe_desc spd = {
      .pages = pages,
      .partial = partial,
      .nr_pages = 0,
      .nr_pages_max = PIPE_DEF_BUFFERS,
      .flags = flags,
      .ops = &page_cache_pipe_buf_ops,
      .spd_release = spd_release_page,
  };
  if (splice_grow_spd(pipe, &spd)) return -ENOMEM;

  loff_t isize = i_size_read(inode);
  loff_t pos = *ppos;
  if (pos >= isize || !len) {
    splice_shrink_spd(&spd);
    return 0;
  }
  if ((loff_t)len > isize - pos) len = (size_t)(isize - pos);

  unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
  unsigned int offset = (unsigned int)(pos & ~PAGE_MASK);
  int error = 0;
  while (len && spd.nr_pages < (int)spd.nr_pages_max) {
    // Cache mode: holes get real pages, so the pipe holds something every reader can share.
    struct page *page;
    error = shmem_getpage(inode, index, &page, SGP_CACHE);
    if (error) {
      if (error == -EINVAL) error = 0;  // truncated meanwhile
      break;
    }
    unlock_page(page);
    // The end of file may have moved while the page was found.
    isize = i_size_read(inode);
    loff_t page_start = (loff_t)index << PAGE_SHIFT;
    unsigned int this_len = (unsigned int)min_t(size_t, len, PAGE_SIZE - offset);
    if (page_start + offset + this_len > isize) {
      if (page_start + offset >= isize) {
        put_page(page);
        break;
      }
      this_len = (unsigned int)(isize - page_start - offset);
    }
    spd.pages[spd.nr_pages] = page;
    spd.partial[spd.nr_pages].offset = offset;
    spd.partial[spd.nr_pages].len = this_len;
    spd.nr_pages++;
    len -= this_len;
    offset = 0;
    index++;
  }

  ssize_t spliced = 0;
  if (spd.nr_pages) {
    spliced = splice_to_pipe(pipe, &spd);
    if (spliced > 0) {
      *ppos += spliced;
      file_accessed(in);
    }
  }
  splice_shrink_spd(&spd);
  return spliced ? spliced : error;
}

// ---- Seeking ----

// The first page at or after `index` (before `end`) that is data or a hole as `whence` asks;
// `end` when there is none. Swap entries and up-to-date pages are data; missing entries and
// preallocated pages are holes.
static unsigned long shmem_seek_hole_data(struct address_space *mapping, unsigned long index, unsigned long end,
                                          int whence) {
  struct pagevec pvec;
  unsigned long indices[PAGEVEC_SIZE];
  unsigned int batch = 1;  // most seeks are answered by the first entry
  bool done = false;
  pagevec_init(&pvec, 0);
  while (!done) {
    pvec.nr = find_get_entries(mapping, index, batch, pvec.pages, indices);
    if (!pvec.nr) {
      if (whence == SEEK_DATA) index = end;
      break;
    }
    for (unsigned int i = 0; i < pvec.nr; i++, index++) {
      if (index < indices[i]) {
        if (whence == SEEK_HOLE) {
          done = true;
          break;
        }
        index = indices[i];
      }
      struct page *page = pvec.pages[i];
      bool data = page && (radix_tree_exceptional_entry(page) || PageUptodate(page));
      if (index >= end || data == (whence == SEEK_DATA)) {
        done = true;
        break;
      }
    }
    pagevec_remove_exceptionals(&pvec);
    pagevec_release(&pvec);
    batch = PAGEVEC_SIZE;
    _cond_resched();
  }
  return index;
}

loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence) {
  struct address_space *mapping = file->f_mapping;
  struct inode *inode = mapping->host;
  if (whence != SEEK_DATA && whence != SEEK_HOLE)
    return generic_file_llseek_size(file, offset, whence, SHMEM_MAX_BYTES, i_size_read(inode));

  inode_lock(inode);
  loff_t size = inode->i_size;
  if (offset < 0) {
    offset = -EINVAL;
  } else if (offset >= size) {
    offset = -ENXIO;
  } else {
    unsigned long start = (unsigned long)(offset >> PAGE_SHIFT);
    unsigned long end = (unsigned long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    loff_t found = (loff_t)shmem_seek_hole_data(mapping, start, end, whence) << PAGE_SHIFT;
    if (found > offset) {
      if (found < size) {
        offset = found;
      } else {
        offset = whence == SEEK_DATA ? -ENXIO : size;
      }
    }
  }
  if (offset >= 0) offset = vfs_setpos(file, offset, SHMEM_MAX_BYTES);
  inode_unlock(inode);
  return offset;
}

// ---- Mappings ----

// A fault in a range being hole-punched sleeps until the punch ends: faulting pages back in
// would keep the punch from ever finishing. -1 when no punch covers the page.
static int shmem_fault_wait_punch(struct vm_area_struct *vma, struct vm_fault *vmf, struct inode *inode) {
  spin_lock(&inode->i_lock);
  auto *falloc = (struct shmem_falloc_state *)inode->i_private;
  if (!falloc || !falloc->waitq || vmf->pgoff < falloc->start || vmf->pgoff >= falloc->next) {
    spin_unlock(&inode->i_lock);
    return -1;
  }
  wait_queue_head_t *waitq = falloc->waitq;
  int ret = VM_FAULT_NOPAGE;
  if ((vmf->flags & FAULT_FLAG_ALLOW_RETRY) && !(vmf->flags & FAULT_FLAG_RETRY_NOWAIT)) {
    up_read(&vma->vm_mm->mmap_sem);
    ret = VM_FAULT_RETRY;
  }
  DEFINE_WAIT(wait);
  prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
  spin_unlock(&inode->i_lock);
  schedule();
  // The queue lives on the puncher's stack: it is only touched again under the lock the
  // puncher takes to end the punch.
  spin_lock(&inode->i_lock);
  finish_wait(waitq, &wait);
  spin_unlock(&inode->i_lock);
  return ret;
}

int shmem_fault(struct vm_area_struct *vma, struct vm_fault *vmf) {
  struct inode *inode = file_inode(vma->vm_file);
  if (unlikely(inode->i_private)) {
    int ret = shmem_fault_wait_punch(vma, vmf, inode);
    if (ret >= 0) return ret;
  }
  int ret = VM_FAULT_LOCKED;
  int error = shmem_getpage_gfp(inode, vmf->pgoff, &vmf->page, SGP_CACHE, mapping_gfp_mask(inode->i_mapping),
                                vma->vm_mm, &ret);
  if (error) return error == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
  return ret;
}

int shmem_mmap(struct file *file, struct vm_area_struct *vma) {
  file_accessed(file);
  vma->vm_ops = &shmem_vm_ops;
  return 0;
}

// ---- Operation tables ----

constinit const struct file_operations shmem_file_operations = {
    .llseek = shmem_file_llseek,
    .read_iter = shmem_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = shmem_mmap,
    .fsync = noop_fsync,
    .get_unmapped_area = shmem_get_unmapped_area,
    .splice_write = iter_file_splice_write,
    .splice_read = shmem_file_splice_read,
    .fallocate = shmem_fallocate,
};

constinit const struct address_space_operations shmem_aops = {
    .writepage = shmem_writepage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = shmem_write_begin,
    .write_end = shmem_write_end,
    .error_remove_page = generic_error_remove_page,
};

constinit const struct vm_operations_struct shmem_vm_ops = {
    .fault = shmem_fault,
    .map_pages = filemap_map_pages,
};

// Creating mappings: the mmap call and do_mmap's checks, the choice of range, and mmap_region,
// which creates (or merges) the area with its limits and committed-memory charge.
#include <asm/processor.h>
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/moduleparam.h>
#include <vorex/mount.h>
#include <vorex/printk.h>
#include <vorex/resource.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/vma.h>

// Non-zero: new programs get the bottom-up layout ("legacy_va_layout").
int sysctl_legacy_va_layout;

bool ignore_rlimit_data;
core_param(ignore_rlimit_data, ignore_rlimit_data, bool, 0644);

// A stack is a grows-down area on this architecture.
#ifndef VM_STACK
#define VM_STACK VM_GROWSDOWN
#endif

static inline unsigned long rlimit(unsigned int limit) { return task_rlimit(current, limit); }
static inline unsigned long rlimit_max(unsigned int limit) {
  return READ_ONCE(current->signal->rlim[limit].rlim_max);
}

static inline unsigned long page_align(unsigned long a) { return (a + PAGE_SIZE - 1) & PAGE_MASK; }
static inline bool offset_in_page(unsigned long a) { return a & ~PAGE_MASK; }

// The class an area's pages are counted in.
static inline bool is_exec_mapping(unsigned long flags) {
  return (flags & (VM_EXEC | VM_WRITE | VM_STACK)) == VM_EXEC;
}
static inline bool is_stack_mapping(unsigned long flags) { return (flags & VM_STACK) == VM_STACK; }
static inline bool is_data_mapping(unsigned long flags) {
  return (flags & (VM_WRITE | VM_SHARED | VM_STACK)) == VM_WRITE;
}

bool may_expand_vm(struct mm_struct *mm, unsigned long flags, unsigned long npages) {
  if (mm->total_vm + npages > rlimit(RLIMIT_AS) >> PAGE_SHIFT) return false;
  if (!is_data_mapping(flags) || mm->data_vm + npages <= rlimit(RLIMIT_DATA) >> PAGE_SHIFT) return true;
  // A soft limit of 0 with room under the hard one is a program asking to be told, not refused.
  if (rlimit(RLIMIT_DATA) == 0 && mm->data_vm + npages <= rlimit_max(RLIMIT_DATA) >> PAGE_SHIFT) return true;
  if (ignore_rlimit_data) return true;
  static bool warned;
  if (!warned) {
    warned = true;
    pr_warn("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits or use boot option "
            "ignore_rlimit_data.\n",
            current->comm, task_pid_nr(current), (mm->data_vm + npages) << PAGE_SHIFT, rlimit(RLIMIT_DATA));
  }
  return false;
}

void vm_stat_account(struct mm_struct *mm, unsigned long flags, long npages) {
  mm->total_vm += npages;
  if (is_exec_mapping(flags))
    mm->exec_vm += npages;
  else if (is_stack_mapping(flags))
    mm->stack_vm += npages;
  else if (is_data_mapping(flags))
    mm->data_vm += npages;
}

unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags) {
  if (len > TASK_SIZE) return (unsigned long)-ENOMEM;

  unsigned long (*search)(struct file *, unsigned long, unsigned long, unsigned long, unsigned long) =
      current->mm->get_unmapped_area;
  if (file) {
    if (file->f_op->get_unmapped_area) search = file->f_op->get_unmapped_area;
  } else if (flags & MAP_SHARED) {
    // An anonymous shared mapping is a tmpfs object: offset 0, whatever the caller passed.
    pgoff = 0;
    search = shmem_get_unmapped_area;
  }

  addr = search(file, addr, len, pgoff, flags);
  if (IS_ERR_VALUE(addr)) return addr;
  if (addr > TASK_SIZE - len) return (unsigned long)-ENOMEM;
  if (offset_in_page(addr)) return (unsigned long)-EINVAL;

  int error = cap_mmap_addr(addr);
  return error ? (unsigned long)error : addr;
}

static inline unsigned long calc_vm_prot_bits(unsigned long prot) {
  return prot & (PROT_READ | PROT_WRITE | PROT_EXEC);  // one to one onto VM_READ/WRITE/EXEC
}
static inline unsigned long calc_vm_flag_bits(unsigned long flags) {
  return ((flags & MAP_GROWSDOWN) ? VM_GROWSDOWN : 0) | ((flags & MAP_DENYWRITE) ? VM_DENYWRITE : 0) |
         ((flags & MAP_LOCKED) ? VM_LOCKED : 0);
}
static_assert(PROT_READ == VM_READ && PROT_WRITE == VM_WRITE && PROT_EXEC == VM_EXEC);

// Mandatory locking applies to the file: a mount that allows it and set-group-id without
// group-execute.
static bool mandatory_lock(struct inode *inode) {
  return (inode->i_sb->s_flags & MS_MANDLOCK) && (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, unsigned long vm_flags, unsigned long pgoff, unsigned long *populate) {
  struct mm_struct *mm = current->mm;

  *populate = 0;
  if (!len) return (unsigned long)-EINVAL;

  if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
    if (!(file && path_noexec(&file->f_path))) prot |= PROT_EXEC;

  // A hint is only a hint: one below the lowest mappable address (100, say) asks for the lowest.
  if (!(flags & MAP_FIXED)) addr = (addr && addr < mmap_min_addr) ? page_align(mmap_min_addr) : addr & PAGE_MASK;

  unsigned long rounded = page_align(len);
  if (!rounded) return (unsigned long)-ENOMEM;
  len = rounded;

  if (pgoff + (len >> PAGE_SHIFT) < pgoff) return (unsigned long)-EOVERFLOW;

  if (mm->map_count > sysctl_max_map_count) return (unsigned long)-ENOMEM;

  addr = get_unmapped_area(file, addr, len, pgoff, flags);
  if (offset_in_page(addr)) return addr;

  vm_flags |= calc_vm_prot_bits(prot) | calc_vm_flag_bits(flags) | mm->def_flags | VM_MAYREAD | VM_MAYWRITE |
              VM_MAYEXEC;

  if ((flags & MAP_LOCKED) && !can_do_mlock()) return (unsigned long)-EPERM;

  if (vm_flags & VM_LOCKED) {
    unsigned long locked = mm->locked_vm + (len >> PAGE_SHIFT);
    if (locked > rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT && !capable(CAP_IPC_LOCK)) return (unsigned long)-EAGAIN;
  }

  if (file) {
    struct inode *inode = file_inode(file);
    switch (flags & MAP_TYPE) {
      case MAP_SHARED:
        if ((prot & PROT_WRITE) && !(file->f_mode & FM_WRITE)) return (unsigned long)-EACCES;
        // A writable descriptor of an append-only file may not rewrite it through a mapping.
        if ((inode->i_flags & S_APPEND) && (file->f_mode & FM_WRITE)) return (unsigned long)-EACCES;
        if (mandatory_lock(inode) && locks_mandatory_locked(file)) return (unsigned long)-EAGAIN;
        vm_flags |= VM_SHARED | VM_MAYSHARE;
        if (!(file->f_mode & FM_WRITE)) vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
        [[fallthrough]];
      case MAP_PRIVATE:
        if (!(file->f_mode & FM_READ)) return (unsigned long)-EACCES;
        if (path_noexec(&file->f_path)) {
          if (vm_flags & VM_EXEC) return (unsigned long)-EPERM;
          vm_flags &= ~VM_MAYEXEC;
        }
        if (!file->f_op->mmap) return (unsigned long)-ENODEV;
        if (vm_flags & VM_GROWSDOWN) return (unsigned long)-EINVAL;
        break;
      default:
        return (unsigned long)-EINVAL;
    }
  } else {
    switch (flags & MAP_TYPE) {
      case MAP_SHARED:
        if (vm_flags & VM_GROWSDOWN) return (unsigned long)-EINVAL;
        pgoff = 0;
        vm_flags |= VM_SHARED | VM_MAYSHARE;
        break;
      case MAP_PRIVATE:
        pgoff = addr >> PAGE_SHIFT;
        break;
      default:
        return (unsigned long)-EINVAL;
    }
  }

  if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER) vm_flags |= VM_NORESERVE;

  addr = mmap_region(file, addr, len, vm_flags, pgoff);
  if (!IS_ERR_VALUE(addr) && ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
    *populate = len;
  return addr;
}

// Pages of existing areas inside [addr, end): a fixed mapping replaces them, so they do not count
// against the limits twice.
static unsigned long count_vma_pages_range(struct mm_struct *mm, unsigned long addr, unsigned long end) {
  unsigned long pages = 0;
  for (struct vm_area_struct *vma = find_vma(mm, addr); vma && vma->vm_start < end; vma = vma->vm_next) {
    unsigned long from = vma->vm_start > addr ? vma->vm_start : addr;
    unsigned long to = vma->vm_end < end ? vma->vm_end : end;
    pages += (to - from) >> PAGE_SHIFT;
  }
  return pages;
}

// Private writable memory is what the commit check charges; shared and "noreserve" memory is not.
static inline bool accountable_mapping(unsigned long vm_flags) {
  return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

// The inode's write count goes down unless writers hold it (-ETXTBSY); the mapping's writable
// count goes up unless a seal forbids writable maps (-EPERM).
static int deny_write_access_of(struct file *file) {
  atomic_t *v = &file_inode(file)->i_writecount;
  for (int c = atomic_read(v);;) {
    if (c > 0) return -ETXTBSY;
    int old = atomic_cmpxchg(v, c, c - 1);
    if (old == c) return 0;
    c = old;
  }
}
static int mapping_map_writable(struct address_space *mapping) {
  atomic_t *v = &mapping->i_mmap_writable;
  for (int c = atomic_read(v);;) {
    if (c < 0) return -EPERM;
    int old = atomic_cmpxchg(v, c, c + 1);
    if (old == c) return 0;
    c = old;
  }
}

unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff) {
  struct mm_struct *mm = current->mm;
  struct vm_area_struct *vma, *prev;
  struct rb_node **rb_link, *rb_parent;
  unsigned long charged = 0;
  int error;

  if (!may_expand_vm(mm, vm_flags, len >> PAGE_SHIFT)) {
    unsigned long nr_pages = count_vma_pages_range(mm, addr, addr + len);
    if (!may_expand_vm(mm, vm_flags, (len >> PAGE_SHIFT) - nr_pages)) return (unsigned long)-ENOMEM;
  }

  while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent))
    if (do_munmap(mm, addr, len)) return (unsigned long)-ENOMEM;

  if (accountable_mapping(vm_flags)) {
    charged = len >> PAGE_SHIFT;
    if (__vm_enough_memory(mm, (long)charged, cap_vm_enough_memory(mm, (long)charged))) return (unsigned long)-ENOMEM;
    vm_flags |= VM_ACCOUNT;
  }

  vma = vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, file, pgoff);
  if (vma) goto out;

  vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
  if (!vma) {
    error = -ENOMEM;
    goto unacct_error;
  }
  vma->vm_mm = mm;
  vma->vm_start = addr;
  vma->vm_end = addr + len;
  vma->vm_flags = vm_flags;
  vma->vm_page_prot = vm_get_page_prot(vm_flags);
  vma->vm_pgoff = pgoff;
  INIT_LIST_HEAD(&vma->anon_vma_chain);

  if (file) {
    if (vm_flags & VM_DENYWRITE) {
      error = deny_write_access_of(file);
      if (error) goto free_vma;
    }
    if (vm_flags & VM_SHARED) {
      error = mapping_map_writable(file->f_mapping);
      if (error) goto allow_write_and_free_vma;
    }
    vma->vm_file = get_file(file);
    error = file->f_op->mmap(file, vma);
    if (error) goto unmap_and_free_vma;
    // The owner may have moved the area (it should not): the address follows it.
    if (vma->vm_start != addr) {
      static bool warned;
      if (!warned) {
        warned = true;
        warn_slowpath_null("mm/mmap", 1529);
      }
      addr = vma->vm_start;
    }
    vm_flags = vma->vm_flags;
  } else if (vm_flags & VM_SHARED) {
    error = shmem_zero_setup(vma);
    if (error) goto free_vma;
  }

  vma_link(mm, vma, prev, rb_link, rb_parent);
  // The area now holds its own counts through the file tree; drop the temporary ones.
  if (file) {
    if (vm_flags & VM_SHARED) atomic_dec(&file->f_mapping->i_mmap_writable);
    if (vm_flags & VM_DENYWRITE) atomic_inc(&file_inode(file)->i_writecount);
  }

out:
  vm_stat_account(mm, vm_flags, (long)(len >> PAGE_SHIFT));
  if (vm_flags & VM_LOCKED) {
    if (vm_flags & VM_SPECIAL)
      vma->vm_flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
    else
      mm->locked_vm += len >> PAGE_SHIFT;
  }
  vma_set_page_prot(vma);
  return addr;

unmap_and_free_vma:
  vma->vm_file = nullptr;
  fput(file);
  // Undo whatever the owner's mmap mapped before it failed.
  unmap_region(mm, vma, prev, vma->vm_start, vma->vm_end);
  if (vm_flags & VM_SHARED) atomic_dec(&file->f_mapping->i_mmap_writable);
allow_write_and_free_vma:
  if (vm_flags & VM_DENYWRITE) atomic_inc(&file_inode(file)->i_writecount);
free_vma:
  kmem_cache_free(vm_area_cachep, vma);
unacct_error:
  // Every failure gives the charge back, a failed mmap operation included: nothing was created.
  if (charged) vm_unacct_memory((long)charged);
  return (unsigned long)error;
}

extern "C" long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                               unsigned long fd, unsigned long pgoff) {
  struct file *file = nullptr;
  unsigned long retval;

  if (!(flags & MAP_ANONYMOUS)) {
    file = fget((unsigned int)fd);
    if (!file) return -EBADF;
    if (flags & MAP_HUGETLB) {
      fput(file);
      return -EINVAL;
    }
  } else if (flags & MAP_HUGETLB) {
    return -EINVAL;
  }

  // Only the kernel's own callers may deny writes to the file or mark it the executable.
  flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
  retval = vm_mmap_pgoff(file, addr, len, prot, flags, pgoff);
  if (file) fput(file);
  return (long)retval;
}

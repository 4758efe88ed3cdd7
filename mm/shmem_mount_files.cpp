// Unlinked tmpfs files on the internal instance: the backing of System V shared memory, of shared
// anonymous mappings and of memfd files. Such a file has no name in any directory; its pseudo
// dentry only gives it a name for /proc and the like.
#include <vorex/shmem_fs.h>

#include <asm/processor.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mount.h>
#include <vorex/path.h>
#include <vorex/sched.h>
#include <vorex/string.h>

namespace {

// Shown as "/<name> (deleted)".
constinit const struct dentry_operations anon_ops = {
    .d_dname = simple_dname,
};

struct file *__shmem_file_setup(const char *name, loff_t size, unsigned long flags, unsigned int i_flags) {
  if (IS_ERR(shm_mnt)) return ERR_CAST<struct file>(shm_mnt);
  if (size < 0 || size > SHMEM_MAX_BYTES) return static_cast<struct file *>(ERR_PTR(-EINVAL));
  // A file without the no-reserve flag commits its whole size now; one with it, page by page.
  if (!(flags & SHMEM_NORESERVE) && shmem_acct_size(flags, size)) return static_cast<struct file *>(ERR_PTR(-ENOMEM));

  struct super_block *sb = shm_mnt->mnt_sb;
  struct qstr this_name = QSTR_INIT(name, (u32)strlen(name));
  struct path path;
  path.dentry = d_alloc_pseudo(sb, &this_name);
  if (!path.dentry) {
    shmem_unacct_size(flags, size);
    return static_cast<struct file *>(ERR_PTR(-ENOMEM));
  }
  d_set_d_op(path.dentry, &anon_ops);
  path.mnt = mntget(shm_mnt);

  struct file *res;
  struct inode *inode = shmem_get_inode(sb, nullptr, S_IFREG | 0777, 0, flags);
  if (!inode) {
    // No inode yet to give the charge back at its eviction.
    shmem_unacct_size(flags, size);
    res = static_cast<struct file *>(ERR_PTR(-ENOSPC));
    goto put_path;
  }
  inode->i_flags |= i_flags;
  d_instantiate(path.dentry, inode);
  inode->i_size = size;
  clear_nlink(inode);  // no directory holds it

  res = alloc_file(&path, FM_WRITE | FM_READ, &shmem_file_operations);
  if (IS_ERR(res)) goto put_path;
  return res;

put_path:
  path_put(&path);
  return res;
}

}  // namespace

struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags) {
  return __shmem_file_setup(name, size, flags, 0);
}

// For the kernel's own use: the inode is private, so no security check applies to it.
struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags) {
  return __shmem_file_setup(name, size, flags, S_PRIVATE);
}

int shmem_zero_setup(struct vm_area_struct *vma) {
  loff_t size = (loff_t)(vma->vm_end - vma->vm_start);
  // The area's no-reserve flag decides how the memory is committed.
  struct file *file = __shmem_file_setup("dev/zero", size, vma->vm_flags, S_PRIVATE);
  if (IS_ERR(file)) return (int)PTR_ERR(file);
  if (vma->vm_file) fput(vma->vm_file);
  vma->vm_file = file;
  vma->vm_ops = &shmem_vm_ops;
  return 0;
}

unsigned long shmem_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                      unsigned long flags) {
  if (len > TASK_SIZE) return (unsigned long)-ENOMEM;
  return current->mm->get_unmapped_area(file, addr, len, pgoff, flags);
}

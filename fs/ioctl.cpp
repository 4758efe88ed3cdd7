// The ioctl call: the commands every file answers (close-on-exec, non-blocking and
// asynchronous mode, sizes, freezing, extent maps, clone and dedupe), those of regular files
// (block map, bytes readable, space reservation), and the file's own slot for the rest.
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fiemap.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/ioctl.h>
#include <vorex/pagemap.h>
#include <vorex/slab.h>
#include <vorex/uaccess.h>

namespace {

// Copies one int from the user address held in arg; any uncopied byte turns into -EFAULT, so
// callers only ever see 0 or -EFAULT, and put_user_int below works the same way in the other
// direction.
int get_user_int(int *val, unsigned long arg) {
  return copy_from_user(val, reinterpret_cast<void *>(arg), sizeof(*val)) ? -EFAULT : 0;
}
int put_user_int(int val, unsigned long arg) {
  return copy_to_user(reinterpret_cast<void *>(arg), &val, sizeof(val)) ? -EFAULT : 0;
}

// FIBMAP rewrites the user's int in place: it goes in as a logical block of the file and comes
// back as whatever the mapping's bmap returns. A mapping without bmap fails with -EINVAL before
// the capability check can give -EPERM.
int ioctl_fibmap(struct file *filp, unsigned long arg) {
  struct address_space *mapping = filp->f_mapping;
  if (!mapping || !mapping->a_ops || !mapping->a_ops->bmap) return -EINVAL;
  if (!capable(CAP_SYS_RAWIO)) return -EPERM;
  int block;
  if (get_user_int(&block, arg)) return -EFAULT;
  sector_t res = mapping->a_ops->bmap(mapping, (sector_t)block);
  return put_user_int((int)res, arg);
}

// Cuts the range to the largest file: *new_len the length the file system is asked.
int fiemap_check_ranges(struct super_block *sb, u64 start, u64 len, u64 *new_len) {
  u64 maxbytes = (u64)sb->s_maxbytes;
  *new_len = len;
  // Example with s_maxbytes 1000: start 900 and len 500 pass both checks, but 1000 - 500 is below
  // 900, so the length becomes 100. Subtracting from maxbytes cannot wrap once len is known not to
  // exceed it, which start + len could.
  if (len == 0) return -EINVAL;
  if (start > maxbytes) return -EFBIG;
  if (len > maxbytes || (maxbytes - len) < start) *new_len = maxbytes - start;
  return 0;
}

int ioctl_fiemap(struct file *filp, unsigned long arg) {
  struct inode *inode = file_inode(filp);
  auto *ufiemap = reinterpret_cast<struct fiemap *>(arg);
  if (!inode->i_op->fiemap) return -EOPNOTSUPP;
  struct fiemap fiemap;
  if (copy_from_user(&fiemap, ufiemap, sizeof(fiemap))) return -EFAULT;
  // A count of zero skips the access_ok check, since no extent array is used; otherwise the array
  // sits directly after the header in user memory.
  if (fiemap.fm_extent_count > FIEMAP_MAX_EXTENTS) return -EINVAL;
  u64 len;
  int error = fiemap_check_ranges(inode->i_sb, fiemap.fm_start, fiemap.fm_length, &len);
  if (error) return error;
  struct fiemap_extent_info fieinfo;
  fieinfo.fi_flags = fiemap.fm_flags;
  fieinfo.fi_extents_mapped = 0;
  fieinfo.fi_extents_max = fiemap.fm_extent_count;
  fieinfo.fi_extents_start = reinterpret_cast<struct fiemap_extent *>(arg + sizeof(struct fiemap));
  if (fiemap.fm_extent_count &&
      !access_ok(fieinfo.fi_extents_start, fieinfo.fi_extents_max * sizeof(struct fiemap_extent)))
    return -EFAULT;
  // With FIEMAP_FLAG_SYNC, the whole file's dirty pages are written and waited on before the file
  // system is asked for extents.
  if (fieinfo.fi_flags & FIEMAP_FLAG_SYNC) filemap_write_and_wait_range(inode->i_mapping, 0, LLONG_MAX);
  error = inode->i_op->fiemap(inode, &fieinfo, fiemap.fm_start, len);
  // The header goes back whatever the answer: -EBADR reports the refused flags in it.
  fiemap.fm_flags = fieinfo.fi_flags;
  fiemap.fm_mapped_extents = fieinfo.fi_extents_mapped;
  if (copy_to_user(ufiemap, &fiemap, sizeof(fiemap))) error = -EFAULT;
  return error;
}

long ioctl_file_clone(struct file *dst_file, unsigned long srcfd, u64 off, u64 olen, u64 destoff) {
  // FICLONE calls this with arg itself as the source descriptor and zero for offsets and length.
  // The fdget reference stays held across the clone and is dropped afterwards.
  struct fd src = fdget((unsigned int)srcfd);
  if (!src.file) return -EBADF;
  long ret = vfs_clone_file_range(src.file, (loff_t)off, dst_file, (loff_t)destoff, olen);
  fdput(src);
  return ret;
}

long ioctl_file_clone_range(struct file *file, unsigned long arg) {
  struct file_clone_range args;
  if (copy_from_user(&args, reinterpret_cast<void *>(arg), sizeof(args))) return -EFAULT;
  // A descriptor no int can name is no descriptor.
  if (args.src_fd < 0 || args.src_fd > 0x7fffffff) return -EBADF;
  return ioctl_file_clone(file, (unsigned long)args.src_fd, args.src_offset, args.src_length, args.dest_offset);
}

// FIDEDUPERANGE: the request with its per-destination results goes back to the caller.
long ioctl_file_dedupe_range(struct file *file, unsigned long arg) {
  auto *argp = reinterpret_cast<struct file_dedupe_range *>(arg);
  u16 count;
  if (copy_from_user(&count, &argp->dest_count, sizeof(count))) return -EFAULT;
  // A u16 count keeps this sum small. Anything over 4096 bytes is refused as -ENOMEM before
  // allocating, and the whole request, count included, is then copied in again.
  unsigned int size = (unsigned int)(sizeof(struct file_dedupe_range) + count * sizeof(struct file_dedupe_range_info));
  if (size > 4096) return -ENOMEM;
  auto *same = static_cast<struct file_dedupe_range *>(kmalloc(size, GFP_KERNEL));
  if (!same) return -ENOMEM;
  long ret = 0;
  if (copy_from_user(same, argp, size)) {
    ret = -EFAULT;
  } else {
    // The count was read first: a change meanwhile must not grow the request.
    same->dest_count = count;
    ret = vfs_dedupe_file_range(file, same);
    // Results go back to the caller only when the dedupe itself succeeded; on an error, user
    // memory is left unchanged.
    if (!ret && copy_to_user(argp, same, size)) ret = -EFAULT;
  }
  kfree(same);
  return ret;
}

int ioctl_fionbio(struct file *filp, unsigned long arg) {
  int on;
  if (get_user_int(&on, arg)) return -EFAULT;
  // f_lock serialises this read-modify-write of f_flags against other changes to the same word.
  spin_lock(&filp->f_lock);
  if (on)
    filp->f_flags |= O_NONBLOCK;
  else
    filp->f_flags &= ~O_NONBLOCK;
  spin_unlock(&filp->f_lock);
  return 0;
}

int ioctl_fioasync(unsigned int fd, struct file *filp, unsigned long arg) {
  int on;
  if (get_user_int(&on, arg)) return -EFAULT;
  // Any nonzero int means on. A file without a fasync handler fails with -ENOTTY only when the
  // mode would actually change, and a positive handler result is reported as 0.
  unsigned int flag = on ? FASYNC : 0;
  int error = 0;
  // Nothing changes: the driver is not asked.
  if ((flag ^ filp->f_flags) & FASYNC) error = filp->f_op->fasync ? filp->f_op->fasync((int)fd, filp, on) : -ENOTTY;
  return error < 0 ? error : 0;
}

int ioctl_fsfreeze(struct file *filp) {
  struct super_block *sb = file_inode(filp)->i_sb;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  // The super block's own freeze_super takes precedence. The generic freeze is used only when
  // freeze_fs exists, whereas thaw checks for no such support.
  if (!sb->s_op->freeze_fs && !sb->s_op->freeze_super) return -EOPNOTSUPP;
  if (sb->s_op->freeze_super) return sb->s_op->freeze_super(sb);
  return freeze_super(sb);
}

int ioctl_fsthaw(struct file *filp) {
  struct super_block *sb = file_inode(filp)->i_sb;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (sb->s_op->thaw_super) return sb->s_op->thaw_super(sb);
  return thaw_super(sb);
}

long file_ioctl(struct file *filp, unsigned int cmd, unsigned long arg) {
  struct inode *inode = file_inode(filp);
  switch (cmd) {
    case FIBMAP:
      return ioctl_fibmap(filp, arg);
    case FIONREAD:
      // Bytes from the current position to the end: a size of 100 with f_pos 30 gives 70.
      return put_user_int((int)(i_size_read(inode) - filp->f_pos), arg);
    case FS_IOC_RESVSP:
    case FS_IOC_RESVSP64:
      return ioctl_preallocate(filp, reinterpret_cast<void *>(arg));
  }
  return vfs_ioctl(filp, cmd, arg);
}

}  // namespace

long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg) {
  if (!filp->f_op->unlocked_ioctl) return -ENOTTY;
  long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
  // A driver's -ENOIOCTLCMD means it does not know the command, and it is reported to user space
  // as -ENOTTY.
  if (error == -ENOIOCTLCMD) error = -ENOTTY;
  return error;
}

int ioctl_preallocate(struct file *filp, void *argp) {
  struct inode *inode = file_inode(filp);
  struct space_resv sr;
  if (copy_from_user(&sr, argp, sizeof(sr))) return -EFAULT;
  // l_start is made absolute: for SEEK_CUR with f_pos 4096 and l_start -100, the reservation
  // starts at 3996. FALLOC_FL_KEEP_SIZE reserves space without moving the file size.
  switch (sr.l_whence) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      sr.l_start += filp->f_pos;
      break;
    case SEEK_END:
      sr.l_start += i_size_read(inode);
      break;
    default:
      return -EINVAL;
  }
  return vfs_fallocate(filp, FALLOC_FL_KEEP_SIZE, sr.l_start, sr.l_len);
}

int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg) {
  struct inode *inode = file_inode(filp);
  // The descriptor-wide commands are matched here before any file's own handler, so a driver
  // cannot redefine them. Unknown commands go through file_ioctl for regular files and straight to
  // vfs_ioctl for everything else.
  switch (cmd) {
    case FIOCLEX:
      set_close_on_exec(fd, 1);
      return 0;
    case FIONCLEX:
      set_close_on_exec(fd, 0);
      return 0;
    case FIONBIO:
      return ioctl_fionbio(filp, arg);
    case FIOASYNC:
      return ioctl_fioasync(fd, filp, arg);
    case FIOQSIZE: {
      // Only directories, regular files and symlinks report their used bytes; other inode types
      // answer -ENOTTY.
      if (!S_ISDIR(inode->i_mode) && !S_ISREG(inode->i_mode) && !S_ISLNK(inode->i_mode)) return -ENOTTY;
      loff_t res = inode_get_bytes(inode);
      return copy_to_user(reinterpret_cast<void *>(arg), &res, sizeof(res)) ? -EFAULT : 0;
    }
    case FIFREEZE:
      return ioctl_fsfreeze(filp);
    case FITHAW:
      return ioctl_fsthaw(filp);
    case FS_IOC_FIEMAP:
      return ioctl_fiemap(filp, arg);
    case FIGETBSZ:
      return put_user_int((int)inode->i_sb->s_blocksize, arg);
    case FICLONE:
      return (int)ioctl_file_clone(filp, arg, 0, 0, 0);
    case FICLONERANGE:
      return (int)ioctl_file_clone_range(filp, arg);
    case FIDEDUPERANGE:
      return (int)ioctl_file_dedupe_range(filp, arg);
    default:
      if (S_ISREG(inode->i_mode)) return (int)file_ioctl(filp, cmd, arg);
      return (int)vfs_ioctl(filp, cmd, arg);
  }
}

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg) {
  // The fdget reference keeps the file alive for the whole dispatch and is released by fdput
  // whatever the result.
  struct fd f = fdget(fd);
  if (!f.file) return -EBADF;
  long error = do_vfs_ioctl(f.file, fd, cmd, arg);
  fdput(f);
  return error;
}

int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len,
                         get_block_t *get_block) {
  // The inode lock is held for the whole block walk, so the caller must not already hold it.
  inode_lock(inode);
  int ret = __generic_block_fiemap(inode, fieinfo, (loff_t)start, (loff_t)len, get_block);
  inode_unlock(inode);
  return ret;
}

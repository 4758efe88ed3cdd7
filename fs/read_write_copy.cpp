// Transfers between two files: sendfile, copy_file_range, and the range clone and dedupe
// operations the FICLONE family of ioctls reaches.
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/mount.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>
#include <vorex/uio.h>

#include "read_write.h"

// The largest position a file opened without large-file support can reach.
#define MAX_NON_LFS 0x7fffffffLL

// The input must be readable. With a null ppos the transfer starts at and advances the input
// file's own position. With ppos it uses *ppos instead and needs a file that allows positioned
// reads, else -ESPIPE. The output always writes at and advances its own position. A zero max means
// the smaller of the two super blocks' file size limits.
ssize_t do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max) {
  struct fd in = fdget((unsigned int)in_fd), out = {};
  struct inode *in_inode, *out_inode;
  loff_t pos, out_pos;
  ssize_t retval = -EBADF;
  if (!in.file) return -EBADF;
  if (!(in.file->f_mode & FM_READ)) goto fput_in;
  retval = -ESPIPE;
  if (!ppos) {
    pos = in.file->f_pos;
  } else {
    pos = *ppos;
    if (!(in.file->f_mode & FM_PREAD)) goto fput_in;
  }
  retval = rw_verify_area(READ, in.file, &pos, count);
  if (retval < 0) goto fput_in;
  // The range check runs on the caller's full count first. Only then is the count cut to the
  // largest single transfer.
  if (count > MAX_RW_COUNT) count = MAX_RW_COUNT;

  retval = -EBADF;
  out = fdget((unsigned int)out_fd);
  if (!out.file) goto fput_in;
  if (!(out.file->f_mode & FM_WRITE)) goto fput_out;
  in_inode = file_inode(in.file);
  out_inode = file_inode(out.file);
  out_pos = out.file->f_pos;
  retval = rw_verify_area(WRITE, out.file, &out_pos, count);
  if (retval < 0) goto fput_out;

  if (!max) max = in_inode->i_sb->s_maxbytes < out_inode->i_sb->s_maxbytes ? in_inode->i_sb->s_maxbytes
                                                                            : out_inode->i_sb->s_maxbytes;
  // The count is cut to end at max. For example, pos 100, count 50 and max 120 send 20 bytes,
  // while a pos of 120 or more sends nothing and fails with -EOVERFLOW.
  if (pos + (loff_t)count > max) {
    retval = -EOVERFLOW;
    if (pos >= max) goto fput_out;
    count = (size_t)(max - pos);
  }

  // The output's freeze protection is held only for the splice itself.
  file_start_write(out.file);
  retval = do_splice_direct(in.file, &pos, out.file, &out_pos, count, 0);
  file_end_write(out.file);
  // Positions move only when bytes were moved, and the events go to both files' watchers.
  if (retval > 0) {
    rw_notify_access(in.file);
    rw_notify_modify(out.file);
    out.file->f_pos = out_pos;
    if (ppos)
      *ppos = pos;
    else
      in.file->f_pos = pos;
  }
  // An input position left beyond max turns the result into -EOVERFLOW, even though the positions
  // above were already stored.
  if (pos > max) retval = -EOVERFLOW;

fput_out:
  fdput(out);
fput_in:
  fdput(in);
  return retval;
}

// The 32-bit offset caps the input position at MAX_NON_LFS. The offset is copied back whatever the
// transfer returned.
extern "C" long sys_sendfile(int out_fd, int in_fd, off_t *offset, size_t count) {
  if (!offset) return do_sendfile(out_fd, in_fd, nullptr, count, 0);
  off_t off;
  if (copy_from_user(&off, offset, sizeof(off))) return -EFAULT;
  loff_t pos = off;
  ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, MAX_NON_LFS);
  off = (off_t)pos;
  if (copy_to_user(offset, &off, sizeof(off))) return -EFAULT;
  return ret;
}

// No cap of its own is given here, so the limit falls back to the file systems' maximum sizes.
extern "C" long sys_sendfile64(int out_fd, int in_fd, loff_t *offset, size_t count) {
  if (!offset) return do_sendfile(out_fd, in_fd, nullptr, count, 0);
  loff_t pos;
  if (copy_from_user(&pos, offset, sizeof(pos))) return -EFAULT;
  ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
  if (copy_to_user(offset, &pos, sizeof(pos))) return -EFAULT;
  return ret;
}

// Both ranges are checked before the open modes. Files on different super blocks fail with -EXDEV.
// When the output file's own method is missing or answers -EOPNOTSUPP, a direct splice of at most
// MAX_RW_COUNT bytes copies instead.
ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out, size_t len,
                            unsigned int flags) {
  struct inode *inode_in = file_inode(file_in);
  struct inode *inode_out = file_inode(file_out);
  if (flags != 0) return -EINVAL;
  ssize_t ret = rw_verify_area(READ, file_in, &pos_in, len);
  if (ret >= 0) ret = rw_verify_area(WRITE, file_out, &pos_out, len);
  if (ret < 0) return ret;
  if (!(file_in->f_mode & FM_READ) || !(file_out->f_mode & FM_WRITE) || (file_out->f_flags & O_APPEND))
    return -EBADF;
  if (inode_in->i_sb != inode_out->i_sb) return -EXDEV;
  // A zero length succeeds before any write access to the mount is taken.
  if (len == 0) return 0;

  ret = mnt_want_write_file(file_out);
  if (ret) return ret;
  ret = -EOPNOTSUPP;
  if (file_out->f_op->copy_file_range)
    ret = file_out->f_op->copy_file_range(file_in, pos_in, file_out, pos_out, len, flags);
  if (ret == -EOPNOTSUPP)
    ret = do_splice_direct(file_in, &pos_in, file_out, &pos_out, len > MAX_RW_COUNT ? MAX_RW_COUNT : len, 0);
  if (ret > 0) {
    rw_notify_access(file_in);
    rw_notify_modify(file_out);
  }
  mnt_drop_write_file(file_out);
  return ret;
}

// A null offset pointer means that side uses and advances its file's own position. On success both
// positions move by the bytes copied. A failed copy back to user space returns -EFAULT although
// the data was already copied.
extern "C" long sys_copy_file_range(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len,
                                    unsigned int flags) {
  loff_t pos_in, pos_out;
  ssize_t ret = -EBADF;
  struct fd f_out = {};
  struct fd f_in = fdget((unsigned int)fd_in);
  // Each label releases only what was acquired before the jump.
  if (!f_in.file) goto out2;
  f_out = fdget((unsigned int)fd_out);
  if (!f_out.file) goto out1;
  ret = -EFAULT;
  if (off_in) {
    if (copy_from_user(&pos_in, off_in, sizeof(loff_t))) goto out;
  } else {
    pos_in = f_in.file->f_pos;
  }
  if (off_out) {
    if (copy_from_user(&pos_out, off_out, sizeof(loff_t))) goto out;
  } else {
    pos_out = f_out.file->f_pos;
  }
  ret = vfs_copy_file_range(f_in.file, pos_in, f_out.file, pos_out, len, flags);
  if (ret > 0) {
    pos_in += ret;
    pos_out += ret;
    if (off_in) {
      if (copy_to_user(off_in, &pos_in, sizeof(loff_t))) ret = -EFAULT;
    } else {
      f_in.file->f_pos = pos_in;
    }
    if (off_out) {
      if (copy_to_user(off_out, &pos_out, sizeof(loff_t))) ret = -EFAULT;
    } else {
      f_out.file->f_pos = pos_out;
    }
  }
out:
  fdput(f_out);
out1:
  fdput(f_in);
out2:
  return ret;
}

// The range checks of clone and dedupe: no negative or overflowing range, and no mandatory lock
// of another owner over it (len 0 reaches to the end of any file).
static int clone_verify_area(struct file *file, loff_t pos, u64 len, bool write) {
  struct inode *inode = file_inode(file);
  // The end is computed in unsigned arithmetic. For example, a pos 10 below OFFSET_MAX with len 20
  // wraps negative and is rejected.
  if (pos < 0 || (loff_t)((u64)pos + len) < 0) return -EINVAL;
  if (inode->i_flctx && (inode->i_sb->s_flags & MS_MANDLOCK) && (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID) {
    loff_t end = len ? pos + (loff_t)len - 1 : OFFSET_MAX;
    int ret = locks_mandatory_area(inode, file, pos, end, write ? F_WRLCK : F_RDLCK);
    if (ret < 0) return ret;
  }
  return 0;
}

// Both files must share a super block and a mount. A directory on either side gives -EISDIR before
// other non-regular files give -EINVAL. Events follow only a zero return.
int vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out, u64 len) {
  struct inode *inode_in = file_inode(file_in);
  struct inode *inode_out = file_inode(file_out);
  if (inode_in->i_sb != inode_out->i_sb || file_in->f_path.mnt != file_out->f_path.mnt) return -EXDEV;
  if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode)) return -EISDIR;
  if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode)) return -EINVAL;
  if (!(file_in->f_mode & FM_READ) || !(file_out->f_mode & FM_WRITE) || (file_out->f_flags & O_APPEND))
    return -EBADF;
  if (!file_in->f_op->clone_file_range) return -EOPNOTSUPP;
  int ret = clone_verify_area(file_in, pos_in, len, false);
  if (ret) return ret;
  ret = clone_verify_area(file_out, pos_out, len, true);
  if (ret) return ret;
  // The source range must lie within the source file. With size 4096, pos 4000 and len 200 reach
  // 4200 and fail.
  if (pos_in + (loff_t)len > inode_in->i_size) return -EINVAL;
  ret = mnt_want_write_file(file_out);
  if (ret) return ret;
  ret = file_in->f_op->clone_file_range(file_in, pos_in, file_out, pos_out, len);
  if (!ret) {
    rw_notify_access(file_in);
    rw_notify_modify(file_out);
  }
  mnt_drop_write_file(file_out);
  return ret;
}

// One destination of a dedupe request: its result goes into its own status.
static void dedupe_one(struct file *file, u64 off, u64 len, struct file_dedupe_range_info *info, bool is_admin) {
  // The descriptor is a 64-bit field: one that no int can name is no descriptor, not another one.
  struct fd dst = {};
  if (info->dest_fd >= 0 && info->dest_fd <= 0x7fffffff) dst = fdget((unsigned int)info->dest_fd);
  if (!dst.file) {
    info->status = -EBADF;
    return;
  }
  struct file *dst_file = dst.file;
  // Write access is held across all the checks below and dropped on every path at the end.
  int ret = mnt_want_write_file(dst_file);
  if (ret) {
    info->status = ret;
    fdput(dst);
    return;
  }
  ret = clone_verify_area(dst_file, (loff_t)info->dest_offset, len, true);
  if (ret < 0) {
    info->status = ret;
  } else if (info->reserved) {
    info->status = -EINVAL;
  } else if (!(is_admin || (dst_file->f_mode & FM_WRITE))) {
    info->status = -EINVAL;
  } else if (file->f_path.mnt != dst_file->f_path.mnt) {
    info->status = -EXDEV;
  } else if (S_ISDIR(file_inode(dst_file)->i_mode)) {
    info->status = -EISDIR;
  } else if (!dst_file->f_op->dedupe_file_range) {
    info->status = -EINVAL;
  } else {
    ssize_t deduped = dst_file->f_op->dedupe_file_range(file, off, len, dst_file, info->dest_offset);
    // Content that differs is a status, not an error. Bytes deduped add to the zero the caller
    // stored.
    if (deduped == -EBADE)
      info->status = FILE_DEDUPE_RANGE_DIFFERS;
    else if (deduped < 0)
      info->status = (s32)deduped;
    else
      info->bytes_deduped += (u64)deduped;
  }
  mnt_drop_write_file(dst_file);
  fdput(dst);
}

// Each destination's failure is its own: once the source passes, the call succeeds and every
// entry's status tells what happened to it.
int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same) {
  struct inode *src = file_inode(file);
  u64 off = same->src_offset, len = same->src_length;
  u16 count = same->dest_count;
  if (!(file->f_mode & FM_READ)) return -EINVAL;
  if (same->reserved1 || same->reserved2) return -EINVAL;
  if (S_ISDIR(src->i_mode)) return -EISDIR;
  if (!S_ISREG(src->i_mode)) return -EINVAL;
  int ret = clone_verify_area(file, (loff_t)off, len, false);
  if (ret < 0) return ret;
  bool is_admin = capable(CAP_SYS_ADMIN);
  // Every entry starts as SAME with zero bytes, so entries the loop never reaches keep those
  // values.
  for (u16 i = 0; i < count; i++) {
    same->info[i].bytes_deduped = 0;
    same->info[i].status = FILE_DEDUPE_RANGE_SAME;
  }
  for (u16 i = 0; i < count; i++) {
    dedupe_one(file, off, len, &same->info[i], is_admin);
    // A fatal signal stops the walk early, yet the call still returns 0.
    if (fatal_signal_pending(current)) break;
  }
  return 0;
}

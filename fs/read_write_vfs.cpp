// The data path between an open file and its operations: the checks every transfer passes, the
// choice between the plain and the iterator slots, and the vector transfers.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/uaccess.h>
#include <vorex/uio.h>
#include <asm/thread_info.h>

#include "read_write.h"

// Turns the open file's flags into the kiocb's flags. IOCB_DSYNC is set from any of three sources:
// the file's O_DSYNC, the superblock's MS_SYNCHRONOUS or the inode's S_SYNC. The position starts
// at 0, so callers set ki_pos after this call.
void init_sync_kiocb(struct kiocb *kiocb, struct file *filp) {
  struct inode *inode = file_inode(filp);
  int flags = 0;
  if (filp->f_flags & O_APPEND) flags |= IOCB_APPEND;
  if (filp->f_flags & O_DIRECT) flags |= IOCB_DIRECT;
  if ((filp->f_flags & O_DSYNC) || (inode->i_sb->s_flags & MS_SYNCHRONOUS) || (inode->i_flags & S_SYNC))
    flags |= IOCB_DSYNC;
  if (filp->f_flags & __O_SYNC) flags |= IOCB_SYNC;
  *kiocb = {filp, 0, nullptr, nullptr, flags};
}

// One synchronous call of an iterator slot at *ppos. The read path stores the kiocb's position
// back whatever the result, the write path only after a transfer.
static ssize_t new_sync_read(struct file *filp, char *buf, size_t len, loff_t *ppos) {
  struct iovec iov = {buf, (u32)len};
  struct iov_iter iter;
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, filp);
  kiocb.ki_pos = *ppos;
  iov_iter_init(&iter, READ, &iov, 1, len);
  ssize_t ret = filp->f_op->read_iter(&kiocb, &iter);
  // A kiocb built by init_sync_kiocb is synchronous: the slot must finish the transfer before it
  // returns, not queue it.
  VX_ASSERT(ret != -EIOCBQUEUED);
  *ppos = kiocb.ki_pos;
  return ret;
}

static ssize_t new_sync_write(struct file *filp, const char *buf, size_t len, loff_t *ppos) {
  struct iovec iov = {const_cast<char *>(buf), (u32)len};
  struct iov_iter iter;
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, filp);
  kiocb.ki_pos = *ppos;
  iov_iter_init(&iter, WRITE, &iov, 1, len);
  ssize_t ret = filp->f_op->write_iter(&kiocb, &iter);
  VX_ASSERT(ret != -EIOCBQUEUED);
  if (ret > 0) *ppos = kiocb.ki_pos;
  return ret;
}

ssize_t __vfs_read(struct file *file, char *buf, size_t count, loff_t *pos) {
  // The plain slot wins when both slots exist; a file with neither gets EINVAL.
  if (file->f_op->read) return file->f_op->read(file, buf, count, pos);
  if (file->f_op->read_iter) return new_sync_read(file, buf, count, pos);
  return -EINVAL;
}

ssize_t __vfs_write(struct file *file, const char *p, size_t count, loff_t *pos) {
  if (file->f_op->write) return file->f_op->write(file, p, count, pos);
  if (file->f_op->write_iter) return new_sync_write(file, p, count, pos);
  return -EINVAL;
}

ssize_t vfs_read(struct file *file, char *buf, size_t count, loff_t *pos) {
  // A descriptor not opened for reading is EBADF; one opened for reading whose file cannot read is
  // EINVAL.
  if (!(file->f_mode & FM_READ)) return -EBADF;
  if (!(file->f_mode & FM_CAN_READ)) return -EINVAL;
  if (!access_ok(buf, count)) return -EFAULT;
  int ret = rw_verify_area(READ, file, pos, count);
  if (ret) return ret;
  // The clamp comes after rw_verify_area, which saw the full count; a larger request simply
  // returns a short count.
  if (count > MAX_RW_COUNT) count = MAX_RW_COUNT;
  ssize_t n = __vfs_read(file, buf, count, pos);
  // Only a transfer of at least one byte notifies; end of file (0) and errors do not.
  if (n > 0) rw_notify_access(file);
  return n;
}

ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos) {
  if (!(file->f_mode & FM_WRITE)) return -EBADF;
  if (!(file->f_mode & FM_CAN_WRITE)) return -EINVAL;
  if (!access_ok(buf, count)) return -EFAULT;
  int ret = rw_verify_area(WRITE, file, pos, count);
  if (ret) return ret;
  if (count > MAX_RW_COUNT) count = MAX_RW_COUNT;
  // file_start_write and file_end_write bracket the write whatever its result.
  file_start_write(file);
  ssize_t n = __vfs_write(file, buf, count, pos);
  if (n > 0) rw_notify_modify(file);
  file_end_write(file);
  return n;
}

// The buffer is kernel memory: the address limit is lifted to the kernel's for the call.
ssize_t __kernel_write(struct file *file, const char *buf, size_t count, loff_t *pos) {
  if (!(file->f_mode & FM_CAN_WRITE)) return -EINVAL;
  struct thread_info *ti = current_thread_info();
  unsigned long old_limit = ti->addr_limit;
  ti->addr_limit = 0;
  if (count > MAX_RW_COUNT) count = MAX_RW_COUNT;
  ssize_t ret = __vfs_write(file, buf, count, pos);
  // The old limit is restored before the notification, whatever __vfs_write returned.
  ti->addr_limit = old_limit;
  if (ret > 0) rw_notify_modify(file);
  return ret;
}

static ssize_t iter_call(struct file *file, struct iov_iter *iter, loff_t *ppos, int rw, int flags) {
  struct kiocb kiocb;
  init_sync_kiocb(&kiocb, file);
  kiocb.ki_pos = *ppos;
  // The caller's flags are added to those derived from the open flags; they never clear any.
  kiocb.ki_flags |= flags;
  ssize_t ret = rw == READ ? file->f_op->read_iter(&kiocb, iter) : file->f_op->write_iter(&kiocb, iter);
  VX_ASSERT(ret != -EIOCBQUEUED);
  if (ret > 0) *ppos = kiocb.ki_pos;
  return ret;
}

ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos) {
  if (!file->f_op->read_iter) return -EINVAL;
  // The iterator's direction bit is forced to match the call: cleared for a read here, set for a
  // write below.
  iter->type &= ~WRITE;
  return iter_call(file, iter, ppos, READ, 0);
}

ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos) {
  if (!file->f_op->write_iter) return -EINVAL;
  iter->type |= WRITE;
  return iter_call(file, iter, ppos, WRITE, 0);
}

// The plain slot once per segment: an error counts only when nothing moved before it, and a
// short transfer ends the loop.
static ssize_t do_loop_readv_writev(struct file *filp, const struct iovec *iov, unsigned long nr_segs,
                                    loff_t *ppos, int rw, int flags) {
  // RWF_HIPRI is the only flag accepted on this path, and it goes no further.
  if (flags & ~RWF_HIPRI) return -EOPNOTSUPP;
  ssize_t ret = 0;
  for (unsigned long seg = 0; seg < nr_segs; seg++) {
    ssize_t nr = rw == READ ? filp->f_op->read(filp, static_cast<char *>(iov[seg].base), iov[seg].len, ppos)
                            : filp->f_op->write(filp, static_cast<const char *>(iov[seg].base), iov[seg].len, ppos);
    if (nr < 0) {
      if (!ret) ret = nr;
      break;
    }
    ret += nr;
    // Segments of 100 and 100 bytes where the first read returns 60: ret is 60 and the second
    // segment is never tried. An error on the second segment after a full first one returns 100.
    if ((u32)nr != iov[seg].len) break;
  }
  return ret;
}

static int rwf_to_iocb(int flags) {
  int kflags = 0;
  if (flags & RWF_HIPRI) kflags |= IOCB_HIPRI;
  if (flags & RWF_DSYNC) kflags |= IOCB_DSYNC;
  // RWF_SYNC implies data sync as well, so it sets both bits.
  if (flags & RWF_SYNC) kflags |= IOCB_DSYNC | IOCB_SYNC;
  return kflags;
}

static ssize_t do_readv_writev(int rw, struct file *file, const struct iovec *uvector, unsigned long nr_segs,
                               loff_t *pos, int flags) {
  struct iovec iovstack[UIO_FASTIOV];
  struct iovec *iov = iovstack;
  struct iov_iter iter;
  // On failure nothing needs freeing and the error returns at once; every later path goes through
  // out, where iov is freed.
  ssize_t ret = import_iovec(rw, uvector, (unsigned)nr_segs, UIO_FASTIOV, &iov, &iter);
  if (ret < 0) return ret;
  size_t tot_len = iov_iter_count(&iter);
  // A zero total length skips the file entirely: no area check, no slot call, and ret keeps the
  // value import_iovec returned.
  if (!tot_len) goto out;
  ret = rw_verify_area(rw, file, pos, tot_len);
  if (ret < 0) goto out;
  if (rw == WRITE) file_start_write(file);
  // The iterator slot is used when the file has one for this direction; otherwise each segment
  // goes through the plain slot.
  if (rw == READ ? file->f_op->read_iter != nullptr : file->f_op->write_iter != nullptr) {
    // Flags outside RWF_SUPPORTED give EOPNOTSUPP, and file_end_write still runs after this.
    if (flags & ~RWF_SUPPORTED)
      ret = -EOPNOTSUPP;
    else
      ret = iter_call(file, &iter, pos, rw, rwf_to_iocb(flags));
  } else {
    const struct iovec *segs = iov ? iov : iovstack;
    ret = do_loop_readv_writev(file, segs, nr_segs, pos, rw, flags);
  }
  if (rw == WRITE) file_end_write(file);
out:
  kfree(iov);
  // A read of nothing still counts as an access; a write of nothing is no modification.
  if ((ret + (rw == READ)) > 0) {
    if (rw == READ)
      rw_notify_access(file);
    else
      rw_notify_modify(file);
  }
  return ret;
}

ssize_t vfs_readv(struct file *file, const struct iovec *vec, unsigned long vlen, loff_t *pos, int flags) {
  if (!(file->f_mode & FM_READ)) return -EBADF;
  if (!(file->f_mode & FM_CAN_READ)) return -EINVAL;
  return do_readv_writev(READ, file, vec, vlen, pos, flags);
}

ssize_t vfs_writev(struct file *file, const struct iovec *vec, unsigned long vlen, loff_t *pos, int flags) {
  if (!(file->f_mode & FM_WRITE)) return -EBADF;
  if (!(file->f_mode & FM_CAN_WRITE)) return -EINVAL;
  return do_readv_writev(WRITE, file, vec, vlen, pos, flags);
}

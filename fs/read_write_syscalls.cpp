// The read, write and seek system calls: descriptors to files, positions to and from user space.
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>

// The calls on the file position work on a copy, stored back when the transfer did not fail;
// fdget_pos holds f_pos_lock meanwhile when the file is shared.
extern "C" long sys_read(unsigned int fd, char *buf, size_t count) {
  // The file position is read while fdget_pos still holds the descriptor, and stored back before
  // fdput_pos releases it.
  struct fd f = fdget_pos(fd);
  if (!f.file) return -EBADF;
  loff_t pos = f.file->f_pos;
  ssize_t ret = vfs_read(f.file, buf, count, &pos);
  // A failed read leaves f_pos as it was, so a retry starts at the same place; on success pos has
  // moved past the bytes read.
  if (ret >= 0) f.file->f_pos = pos;
  fdput_pos(f);
  return ret;
}

extern "C" long sys_write(unsigned int fd, const char *buf, size_t count) {
  struct fd f = fdget_pos(fd);
  if (!f.file) return -EBADF;
  loff_t pos = f.file->f_pos;
  ssize_t ret = vfs_write(f.file, buf, count, &pos);
  if (ret >= 0) f.file->f_pos = pos;
  fdput_pos(f);
  return ret;
}

extern "C" long sys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos) {
  // The offset is checked before the descriptor lookup, so a negative offset gives EINVAL even for
  // a bad descriptor.
  if (pos < 0) return -EINVAL;
  struct fd f = fdget(fd);
  if (!f.file) return -EBADF;
  // A file whose mode lacks FM_PREAD cannot take an explicit offset and gets ESPIPE; the reference
  // is still dropped below. The offset is a local copy, so f_pos never changes here.
  ssize_t ret = -ESPIPE;
  if (f.file->f_mode & FM_PREAD) ret = vfs_read(f.file, buf, count, &pos);
  fdput(f);
  return ret;
}

extern "C" long sys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos) {
  if (pos < 0) return -EINVAL;
  struct fd f = fdget(fd);
  if (!f.file) return -EBADF;
  ssize_t ret = -ESPIPE;
  if (f.file->f_mode & FM_PWRITE) ret = vfs_write(f.file, buf, count, &pos);
  fdput(f);
  return ret;
}

static long do_readv(unsigned long fd, const struct iovec *vec, unsigned long vlen, int flags) {
  struct fd f = fdget_pos((unsigned int)fd);
  if (!f.file) return -EBADF;
  loff_t pos = f.file->f_pos;
  ssize_t ret = vfs_readv(f.file, vec, vlen, &pos, flags);
  if (ret >= 0) f.file->f_pos = pos;
  fdput_pos(f);
  return ret;
}

static long do_writev(unsigned long fd, const struct iovec *vec, unsigned long vlen, int flags) {
  struct fd f = fdget_pos((unsigned int)fd);
  if (!f.file) return -EBADF;
  loff_t pos = f.file->f_pos;
  ssize_t ret = vfs_writev(f.file, vec, vlen, &pos, flags);
  if (ret >= 0) f.file->f_pos = pos;
  fdput_pos(f);
  return ret;
}

// Joins two 32-bit halves into one offset, high half first: high 1 and low 0x10 give 0x100000010.
static inline loff_t pos_from_hilo(unsigned long high, unsigned long low) { return (loff_t)(((u64)high << 32) | low); }

static long do_preadv(unsigned long fd, const struct iovec *vec, unsigned long vlen, loff_t pos, int flags) {
  if (pos < 0) return -EINVAL;
  struct fd f = fdget((unsigned int)fd);
  if (!f.file) return -EBADF;
  ssize_t ret = -ESPIPE;
  if (f.file->f_mode & FM_PREAD) ret = vfs_readv(f.file, vec, vlen, &pos, flags);
  fdput(f);
  return ret;
}

static long do_pwritev(unsigned long fd, const struct iovec *vec, unsigned long vlen, loff_t pos, int flags) {
  if (pos < 0) return -EINVAL;
  struct fd f = fdget((unsigned int)fd);
  if (!f.file) return -EBADF;
  ssize_t ret = -ESPIPE;
  if (f.file->f_mode & FM_PWRITE) ret = vfs_writev(f.file, vec, vlen, &pos, flags);
  fdput(f);
  return ret;
}

extern "C" long sys_readv(unsigned long fd, const struct iovec *vec, unsigned long vlen) {
  return do_readv(fd, vec, vlen, 0);
}

extern "C" long sys_writev(unsigned long fd, const struct iovec *vec, unsigned long vlen) {
  return do_writev(fd, vec, vlen, 0);
}

// The low half comes before the high half in the arguments, while pos_from_hilo takes the high
// half first.
extern "C" long sys_preadv(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l,
                           unsigned long pos_h) {
  return do_preadv(fd, vec, vlen, pos_from_hilo(pos_h, pos_l), 0);
}

extern "C" long sys_pwritev(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l,
                            unsigned long pos_h) {
  return do_pwritev(fd, vec, vlen, pos_from_hilo(pos_h, pos_l), 0);
}

// Position -1 means the file's own position, as readv does.
extern "C" long sys_preadv2(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l,
                            unsigned long pos_h, int flags) {
  loff_t pos = pos_from_hilo(pos_h, pos_l);
  if (pos == -1) return do_readv(fd, vec, vlen, flags);
  // Any other negative position reaches do_preadv and gets EINVAL there.
  return do_preadv(fd, vec, vlen, pos, flags);
}

extern "C" long sys_pwritev2(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l,
                             unsigned long pos_h, int flags) {
  loff_t pos = pos_from_hilo(pos_h, pos_l);
  if (pos == -1) return do_writev(fd, vec, vlen, flags);
  return do_pwritev(fd, vec, vlen, pos, flags);
}

extern "C" long sys_lseek(unsigned int fd, off_t offset, unsigned int whence) {
  struct fd f = fdget_pos(fd);
  if (!f.file) return -EBADF;
  loff_t retval = -EINVAL;
  // A whence above SEEK_MAX gives EINVAL without calling vfs_llseek.
  if (whence <= SEEK_MAX) {
    // vfs_llseek returns the new position or a negative error. An error always fits in off_t, so
    // it passes the check below unchanged.
    loff_t res = vfs_llseek(f.file, offset, (int)whence);
    retval = res;
    // The 32-bit call cannot carry a larger position: the 64-bit one (_llseek) can.
    if (res != (loff_t)(off_t)res) retval = -EOVERFLOW;
  }
  fdput_pos(f);
  return (long)retval;
}

extern "C" long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t *result,
                           unsigned int whence) {
  struct fd f = fdget_pos(fd);
  if (!f.file) return -EBADF;
  long retval = -EINVAL;
  if (whence <= SEEK_MAX) {
    loff_t offset = vfs_llseek(f.file, pos_from_hilo(offset_high, offset_low), (int)whence);
    retval = (long)offset;
    // Only a successful seek is stored to *result, and the call then returns 0, not the position.
    // If that copy fails the call returns EFAULT, although the seek has already moved the file
    // position.
    if (offset >= 0) retval = copy_to_user(result, &offset, sizeof(offset)) ? -EFAULT : 0;
  }
  fdput_pos(f);
  return retval;
}

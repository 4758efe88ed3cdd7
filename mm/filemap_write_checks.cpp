// The limits every write to a regular file is held to before it starts: O_APPEND's position, the
// task's file-size limit, the 2 GB limit of files opened without O_LARGEFILE and the file
// system's maximum size.
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/pagemap.h>
#include <vorex/resource.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/uio.h>

// The largest offset a file opened without O_LARGEFILE may reach.
#define MAX_NON_LFS 0x7fffffffll
static_assert(MAX_NON_LFS == 0x7fffffff && O_LARGEFILE == 0x2000 && O_NOATIME == 0x40000);
static_assert(SIGXFSZ == 31 && RLIM_INFINITY == 0x7fffffff);

ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from) {
  struct file *file = iocb->ki_filp;
  struct inode *inode = file->f_mapping->host;
  if (!iov_iter_count(from)) return 0;

  // The size cannot move under us: the caller holds the inode lock.
  if (iocb->ki_flags & IOCB_APPEND) iocb->ki_pos = i_size_read(inode);
  loff_t pos = iocb->ki_pos;

  unsigned long limit = task_rlimit(current, RLIMIT_FSIZE);
  if (limit != RLIM_INFINITY) {
    if (pos >= (loff_t)limit) {
      send_sig(SIGXFSZ, current, 0);
      return -EFBIG;
    }
    iov_iter_truncate(from, (u64)((loff_t)limit - pos));
  }

  if (!(file->f_flags & O_LARGEFILE) && pos + (loff_t)iov_iter_count(from) > MAX_NON_LFS) {
    if (pos >= MAX_NON_LFS) return -EFBIG;
    iov_iter_truncate(from, (u64)(MAX_NON_LFS - pos));
  }

  loff_t max = inode->i_sb->s_maxbytes;
  if (pos >= max) return -EFBIG;
  iov_iter_truncate(from, (u64)(max - pos));
  return (ssize_t)iov_iter_count(from);
}

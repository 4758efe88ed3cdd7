// The read and write paths' checks on what user space hands them.
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/slab.h>
#include <vorex/uaccess.h>
#include <vorex/uio.h>

// A user I/O vector: copied into the fast array or an allocated one (the out pointer names which,
// even on failure, so the caller frees what was allocated), each segment checked, and the total
// cut to the largest transfer one call may make.
ssize_t rw_copy_check_uvector(int type, const struct iovec *uvector, unsigned long nr_segs,
                              unsigned long fast_segs, struct iovec *fast_pointer,
                              struct iovec **ret_pointer) {
  struct iovec *iov = fast_pointer;
  ssize_t ret = 0;
  if (nr_segs == 0) goto out;
  if (nr_segs > UIO_MAXIOV) {
    ret = -EINVAL;
    goto out;
  }
  if (nr_segs > fast_segs) {
    iov = static_cast<struct iovec *>(kmalloc_array(nr_segs, sizeof(struct iovec), GFP_KERNEL));
    if (!iov) {
      ret = -ENOMEM;
      goto out;
    }
  }
  if (copy_from_user(iov, uvector, nr_segs * sizeof(*uvector))) {
    ret = -EFAULT;
    goto out;
  }
  for (unsigned long seg = 0; seg < nr_segs; seg++) {
    u32 len = iov[seg].len;
    if ((s32)len < 0) {
      ret = -EINVAL;
      goto out;
    }
    if (type >= 0 && !access_ok(iov[seg].base, len)) {
      ret = -EFAULT;
      goto out;
    }
    if (len > MAX_RW_COUNT - ret) {
      len = (u32)(MAX_RW_COUNT - ret);
      iov[seg].len = len;
    }
    ret += len;
  }
out:
  *ret_pointer = iov;
  return ret;
}

// fcntl's lock records and the byte ranges they name: the range a request covers, and the answer
// F_GETLK gives back in the 64-bit or 32-bit record.
#include <vorex/errno.h>
#include <vorex/filelock.h>

int flock_range(int whence, loff_t base, loff_t start, loff_t len, loff_t *out_start, loff_t *out_end) {
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -EINVAL;
  // base is a position or a size, never negative; the sums are checked, never wrapped.
  loff_t first;
  if (__builtin_add_overflow(base, start, &first)) return -EOVERFLOW;
  if (first < 0) return -EINVAL;
  loff_t last;
  if (len > 0) {
    if (__builtin_add_overflow(first, len - 1, &last)) return -EOVERFLOW;
  } else if (len == 0) {
    last = OFFSET_MAX;
  } else {
    // A negative length covers the bytes before start.
    last = first - 1;
    first += len;
    if (first < 0) return -EINVAL;
  }
  *out_start = first;
  *out_end = last;
  return 0;
}

void flock_widen(struct flock64 *out, const struct flock *in) {
  *out = {};
  out->l_type = in->l_type;
  out->l_whence = in->l_whence;
  out->l_start = in->l_start;
  out->l_len = in->l_len;
  out->l_pid = in->l_pid;
}

void posix_lock_to_flock64(struct flock64 *out, const struct file_lock *fl) {
  out->l_pid = (fl->fl_flags & FL_OFDLCK) ? -1 : (s32)fl->fl_pid;
  out->l_start = fl->fl_start;
  out->l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
  out->l_whence = SEEK_SET;
  out->l_type = fl->fl_type;
}

int posix_lock_to_flock(struct flock *out, const struct file_lock *fl) {
  constexpr loff_t max32 = 0x7fffffff;
  if (fl->fl_start > max32) return -EOVERFLOW;
  if (fl->fl_end != OFFSET_MAX && fl->fl_end > max32) return -EOVERFLOW;
  struct flock64 wide;
  posix_lock_to_flock64(&wide, fl);
  out->l_pid = wide.l_pid;
  out->l_start = (s32)wide.l_start;
  out->l_len = (s32)wide.l_len;
  out->l_whence = wide.l_whence;
  out->l_type = wide.l_type;
  return 0;
}

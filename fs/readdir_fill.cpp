// Packing directory entries into the user records of readdir, getdents and getdents64. Each
// actor writes only the bytes of the record it names; padding is left as it was.
#include "readdir.h"

#include <vorex/errno.h>
#include <vorex/kernel.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/uaccess.h>

template <typename T>
static inline bool put_field(T *user, T value) {
  return copy_to_user(user, &value, sizeof(T)) == 0;
}

int fillonedir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned int) {
  auto *buf = container_of(ctx, struct readdir_callback, ctx);
  if (buf->result) return -EINVAL;
  u32 d_ino = (u32)ino;
  if (d_ino != ino) {
    buf->result = -EOVERFLOW;
    return -EOVERFLOW;
  }
  buf->result++;
  struct readdir_record *dirent = buf->dirent;
  char zero = 0;
  if (!access_ok(dirent, __builtin_offsetof(struct readdir_record, d_name) + (unsigned long)namlen + 1) ||
      !put_field(&dirent->d_ino, d_ino) || !put_field(&dirent->d_offset, (u32)offset) ||
      !put_field(&dirent->d_namlen, (u16)namlen) || copy_to_user(dirent->d_name, name, (unsigned long)namlen) ||
      copy_to_user(dirent->d_name + namlen, &zero, 1)) {
    buf->result = -EFAULT;
    return -EFAULT;
  }
  return 0;
}

// The position of an entry is only known when the next one is offered (or at the end of the
// call), so each record's position field is written into the previous record.
int filldir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned int d_type) {
  auto *buf = container_of(ctx, struct getdents_callback, ctx);
  int reclen = getdents_reclen(namlen);
  buf->error = -EINVAL;  // stays only if this call fails
  if (reclen > buf->count) return -EINVAL;
  u32 d_ino = (u32)ino;
  if (d_ino != ino) {
    buf->error = -EOVERFLOW;
    return -EOVERFLOW;
  }
  struct getdents_record *dirent = buf->previous;
  char zero = 0, type = (char)d_type;
  if (dirent) {
    if (signal_pending(current)) return -EINTR;
    if (!put_field(&dirent->d_off, (u32)offset)) goto efault;
  }
  dirent = buf->current_dir;
  if (!put_field(&dirent->d_ino, d_ino) || !put_field(&dirent->d_reclen, (u16)reclen) ||
      copy_to_user(dirent->d_name, name, (unsigned long)namlen) || copy_to_user(dirent->d_name + namlen, &zero, 1) ||
      copy_to_user(reinterpret_cast<char *>(dirent) + reclen - 1, &type, 1))
    goto efault;
  buf->previous = dirent;
  buf->current_dir = reinterpret_cast<struct getdents_record *>(reinterpret_cast<char *>(dirent) + reclen);
  buf->count -= reclen;
  return 0;
efault:
  buf->error = -EFAULT;
  return -EFAULT;
}

int filldir64(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned int d_type) {
  auto *buf = container_of(ctx, struct getdents_callback64, ctx);
  int reclen = getdents64_reclen(namlen);
  buf->error = -EINVAL;
  if (reclen > buf->count) return -EINVAL;
  struct getdents64_record *dirent = buf->previous;
  char zero = 0;
  if (dirent) {
    if (signal_pending(current)) return -EINTR;
    if (!put_field(&dirent->d_off, (s64)offset)) goto efault;
  }
  dirent = buf->current_dir;
  if (!put_field(&dirent->d_ino, ino) || !put_field(&dirent->d_off, (s64)0) ||
      !put_field(&dirent->d_reclen, (u16)reclen) || !put_field(&dirent->d_type, (u8)d_type) ||
      copy_to_user(dirent->d_name, name, (unsigned long)namlen) || copy_to_user(dirent->d_name + namlen, &zero, 1))
    goto efault;
  buf->previous = dirent;
  buf->current_dir = reinterpret_cast<struct getdents64_record *>(reinterpret_cast<char *>(dirent) + reclen);
  buf->count -= reclen;
  return 0;
efault:
  buf->error = -EFAULT;
  return -EFAULT;
}

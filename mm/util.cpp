// Memory-management utilities: copies of strings and buffers in allocated memory, from the
// kernel or from user space.
#include <vorex/err.h>
#include <vorex/mm.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>

char *kstrdup(const char *s, gfp_t gfp) {
  if (!s)
    return nullptr;
  size_t len = strlen(s) + 1;
  char *p = static_cast<char *>(__kmalloc_track_caller(len, gfp, VX_RET_IP()));
  if (p)
    memcpy(p, s, len);
  return p;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp) {
  if (!s)
    return nullptr;
  size_t len = strnlen(s, max);
  char *p = static_cast<char *>(__kmalloc_track_caller(len + 1, gfp, VX_RET_IP()));
  if (p) {
    memcpy(p, s, len);
    p[len] = '\0';
  }
  return p;
}

void *kmemdup(const void *src, size_t len, gfp_t gfp) {
  void *p = __kmalloc_track_caller(len, gfp, VX_RET_IP());
  if (p)
    memcpy(p, src, len);
  return p;
}

namespace {

// len bytes from user space in an allocation of `size` bytes (at least len), charged to `caller`.
void *dup_from_user(const void *src, size_t len, size_t size, unsigned long caller) {
  void *p = __kmalloc_track_caller(size, GFP_KERNEL, caller);
  if (!p)
    return ERR_PTR(-ENOMEM);
  if (copy_from_user(p, src, len)) {
    kfree(p);
    return ERR_PTR(-EFAULT);
  }
  return p;
}

}  // namespace

void *memdup_user(const void *src, size_t len) { return dup_from_user(src, len, len, VX_RET_IP()); }

void *memdup_user_nul(const void *src, size_t len) {
  char *p = static_cast<char *>(dup_from_user(src, len, len + 1, VX_RET_IP()));
  if (!IS_ERR(p))
    p[len] = '\0';
  return p;
}

char *strndup_user(const char *s, long n) {
  long length = strnlen_user(s, n);  // with the 0; n + 1 when none came within n bytes
  if (!length)
    return ERR_PTR(-EFAULT);
  if (length > n)
    return ERR_PTR(-EINVAL);
  char *p = static_cast<char *>(memdup_user(s, length));
  if (IS_ERR(p))
    return p;
  // The string may have changed between measuring and copying: the copy ends where measured.
  p[length - 1] = '\0';
  return p;
}

// Kernel space is not mapped through page tables here, so there is nothing to propagate.
void vmalloc_sync_all() {}

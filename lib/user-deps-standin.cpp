// STANDIN: weak placeholders for the services of <vorex/lib-user-deps.h>, replaced by memory
// management's, the user-access layer's and the VFS's strong definitions once they exist.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/lib-user-deps.h>
#include <vorex/libcore-deps.h>
#include <vorex/slab.h>
#include <vorex/uio.h>
#if !defined(VOREX_NATIVE)
#include <asm/uaccess-asm.h>
#endif

// STANDIN: no page descriptors exist before memory management, so nobody can hold one to ask.
__weak void *page_address(const struct page *) { BUG(); }
__weak void get_page(struct page *) { BUG(); }

// STANDIN: user pages cannot be pinned until page faults and page tables exist.
__weak int get_user_pages_fast(unsigned long, int, int, struct page **) { return -EFAULT; }

// STANDIN: the address limit is read where the user-copy routines read it, in the running
// thread's thread_info (reached through gp), until the thread code provides the accessor.
#if !defined(VOREX_NATIVE)
__weak unsigned long lib_addr_limit_mask() {
  unsigned long gp;
  __asm__("move %0, $28" : "=r"(gp));
  return *reinterpret_cast<const u32 *>(gp + TI_ADDR_LIMIT);
}
#else
__weak unsigned long lib_addr_limit_mask() { return 0x80000000ul; }
#endif

namespace {
int pagefault_disabled;
}
__weak void pagefault_disable() {
  pagefault_disabled++;
  barrier();
}
// Unbalanced enables are reported under the line the warning has always carried.
__weak void pagefault_enable() {
  barrier();
  if (--pagefault_disabled < 0) {
    pagefault_disabled = 0;
    warn_slowpath_null("include/vorex/uaccess.h", 15);
  }
}

// STANDIN: the VFS's vector check, until the VFS provides it.
__weak ssize_t rw_copy_check_uvector(int type, const struct iovec *uvector, unsigned long nr_segs,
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
    if (type >= 0 && !lib_access_ok(iov[seg].base, len)) {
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

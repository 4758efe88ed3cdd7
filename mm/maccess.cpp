// Access to kernel memory that may not be valid (freed, never mapped): through the fault-aware
// user-copy routines, with page faults disabled, so a bad address ends in the copy's fix-up and
// comes back as -EFAULT instead of an oops. Never sleeps: callable with interrupts disabled.
#include <asm/thread_info.h>
#include <vorex/errno.h>
#include <vorex/uaccess.h>

namespace {

// Lets the user-copy routines take kernel addresses, and makes a fault in them fail at once,
// for the guard's lifetime.
class kernel_access_window {
 public:
  kernel_access_window() : saved_limit_(current_thread_info()->addr_limit) {
    current_thread_info()->addr_limit = KERNEL_DS;
    pagefault_disable();
  }
  ~kernel_access_window() {
    pagefault_enable();
    current_thread_info()->addr_limit = saved_limit_;
  }
  kernel_access_window(const kernel_access_window &) = delete;
  kernel_access_window &operator=(const kernel_access_window &) = delete;

 private:
  unsigned long saved_limit_;
};

}  // namespace

long probe_kernel_read(void *dst, const void *src, size_t size) {
  kernel_access_window window;
  return __copy_from_user_inatomic(dst, src, size) ? -EFAULT : 0;
}

long probe_kernel_write(void *dst, const void *src, size_t size) {
  kernel_access_window window;
  return __copy_to_user(dst, src, size) ? -EFAULT : 0;
}

long strncpy_from_unsafe(char *dst, const void *unsafe_addr, long count) {
  if (count <= 0) return 0;
  const char *src = (const char *)unsafe_addr;
  char *d = dst;
  bool faulted;
  {
    kernel_access_window window;
    // One byte per load, so the copy stops at the string's end and never reads past it.
    do {
      faulted = __copy_from_user_inatomic(d, src++, 1) != 0;
    } while (!faulted && *d++ && --count > 0);
  }
  // Always terminated: the 0 lands on the last byte written (or the first, after a fault there).
  if (faulted) *d = 0;
  else d[-1] = 0;
  return faulted ? -EFAULT : src - (const char *)unsafe_addr;
}

// Fault-aware copies between kernel and user memory, on top of the assembly routines.
#include <vorex/uaccess.h>
#include <vorex/string.h>

namespace {

// Calls one of the copy routines with its register convention: a0 destination, a1 source,
// a2 length and at = source + length; the bytes not done come back in a2.
inline unsigned long call_copy(void (*fn)(), void *to, const void *from, unsigned long n) {
  register void *a0 __asm__("$4") = to;
  register const void *a1 __asm__("$5") = from;
  register unsigned long a2 __asm__("$6") = n;
  register void (*t9)() __asm__("$25") = fn;
  __asm__ __volatile__(
      ".set push\n\t.set noat\n\t"
      "addu $1, %1, %2\n\t"
      "jalr %3\n\t"
      "nop\n\t"
      ".set pop"
      : "+r"(a0), "+r"(a1), "+r"(a2), "+r"(t9)
      :
      : "$1", "$3", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$31", "memory");
  return a2;
}

inline unsigned long call_bzero(void *to, unsigned long n) {
  register void *a0 __asm__("$4") = to;
  register unsigned long a1 __asm__("$5") = 0;
  register unsigned long a2 __asm__("$6") = n;
  register void (*t9)() __asm__("$25") = __bzero;
  __asm__ __volatile__("jalr %3\n\tnop"
                       : "+r"(a0), "+r"(a1), "+r"(a2), "+r"(t9)
                       :
                       : "$1", "$3", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15",
                         "$24", "$31", "memory");
  return a2;
}

}  // namespace

unsigned long __copy_to_user(void *to, const void *from, unsigned long n) {
  return call_copy(__copy_user, to, from, n);
}

unsigned long __copy_from_user(void *to, const void *from, unsigned long n) {
  return call_copy(__copy_user, to, from, n);
}

unsigned long __copy_from_user_inatomic(void *to, const void *from, unsigned long n) {
  return call_copy(__copy_user_inatomic, to, from, n);
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n) {
  if (!access_ok(to, n)) return n;
  return __copy_to_user(to, from, n);
}

// A refused or faulting source leaves the rest of the destination zeroed, never stale.
unsigned long copy_from_user(void *to, const void *from, unsigned long n) {
  if (!access_ok(from, n)) {
    memset(to, 0, n);
    return n;
  }
  return __copy_from_user(to, from, n);
}

unsigned long clear_user(void *to, unsigned long n) {
  if (!access_ok(to, n)) return n;
  return call_bzero(to, n);
}

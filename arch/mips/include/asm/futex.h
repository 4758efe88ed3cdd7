// The futex code's accesses to user words: a read, a compare-and-exchange and the wake-op's
// read-modify-write, each with page faults disabled (the caller holds a bucket lock). Every load
// and store that may fault carries a fix-up entry, so a bad or absent page answers -EFAULT and
// the caller faults it in with its lock dropped and tries again.
#pragma once

#include <asm/cmpxchg.h>
#include <vorex/errno.h>
#include <vorex/futex.h>
#include <vorex/uaccess.h>

// Compare-and-exchange of the user word: *uval gets the value found; the word becomes newval
// when that was oldval. 0, -EFAULT, or -ENOSYS without load-linked/store-conditional. Faults
// must be disabled.
static inline int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 *uaddr, u32 oldval, u32 newval) {
  if (!access_ok(uaddr, sizeof(u32))) return -EFAULT;
  if (!cpu_has_llsc) return -ENOSYS;
  int err = 0;
  u32 prev, tmp;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	noreorder\n"
      "1:	ll	%[prev], 0(%[addr])\n"
      "	bne	%[prev], %[old], 3f\n"
      "	move	%[tmp], %[nval]\n"
      "2:	sc	%[tmp], 0(%[addr])\n"
      "	beqz	%[tmp], 1b\n"
      "	nop\n"
      "3:\n"
      "	.section .fixup, \"ax\"\n"
      "4:	li	%[err], %[efault]\n"
      "	j	3b\n"
      "	nop\n"
      "	.previous\n"
      "	.section __ex_table, \"a\"\n"
      "	.word	1b, 4b\n"
      "	.word	2b, 4b\n"
      "	.previous\n"
      "	.set	pop\n"
      : [prev] "=&r"(prev), [tmp] "=&r"(tmp), [err] "+r"(err)
      : [addr] "r"(uaddr), [old] "r"(oldval), [nval] "r"(newval), [efault] "i"(-EFAULT)
      : "memory");
  *uval = prev;
  return err;
}

// Reads the user word with faults disabled: 0 or -EFAULT.
static inline int get_futex_value_locked(u32 *dest, const u32 *from) {
  pagefault_disable();
  unsigned long left = __copy_from_user_inatomic(dest, from, sizeof(u32));
  pagefault_enable();
  return left ? -EFAULT : 0;
}

// futex_atomic_cmpxchg_inatomic with faults disabled.
static inline int cmpxchg_futex_value_locked(u32 *curval, u32 *uaddr, u32 uval, u32 newval) {
  pagefault_disable();
  int ret = futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
  pagefault_enable();
  return ret;
}

// Applies the encoded wake-op to the user word atomically (faults disabled) and returns the
// comparison of its old value: 1 or 0, -ENOSYS for an operation or comparison outside the table
// (the word is left alone), -EFAULT.
static inline int futex_atomic_op_inuser(u32 encoded_op, u32 *uaddr) {
  struct futex_op_code op;
  int ret = futex_decode_op(encoded_op, &op);
  if (ret) return ret;
  if (!access_ok(uaddr, sizeof(u32))) return -EFAULT;
  u32 old, seen;
  pagefault_disable();
  ret = __copy_from_user_inatomic(&old, uaddr, sizeof(u32)) ? -EFAULT : 0;
  while (!ret) {
    ret = futex_atomic_cmpxchg_inatomic(&seen, uaddr, old, futex_op_apply(&op, old));
    if (ret || seen == old) break;
    old = seen;
  }
  pagefault_enable();
  if (ret) return ret;
  return futex_op_compare(&op, old) ? 1 : 0;
}

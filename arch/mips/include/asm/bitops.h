// Atomic single-bit operations on 32-bit words (included by <vorex/bitops.h>).
//
// Each is a load-linked/store-conditional loop on the word that holds the bit. A CPU without
// that pair would use the out-of-line __mips_* fallbacks, which disable local interrupts around
// a plain update and so are atomic only against this CPU.
#pragma once

#include <asm/barrier.h>
#include <asm/cmpxchg.h>
#include <vorex/types.h>

extern "C" {
void __mips_set_bit(unsigned long nr, volatile u32 *addr);
void __mips_clear_bit(unsigned long nr, volatile u32 *addr);
void __mips_change_bit(unsigned long nr, volatile u32 *addr);
int __mips_test_and_set_bit(unsigned long nr, volatile u32 *addr);
int __mips_test_and_set_bit_lock(unsigned long nr, volatile u32 *addr);
int __mips_test_and_clear_bit(unsigned long nr, volatile u32 *addr);
int __mips_test_and_change_bit(unsigned long nr, volatile u32 *addr);
}

// One read-modify-write of the word holding bit nr; evaluates to the word's old value.
#define __BIT_LLSC(insn, mask_expr, m)                      \
  ({                                                        \
    u32 __old, __tmp;                                       \
    __asm__ __volatile__("1:	ll	%0, %2\n"                  \
                         "	" insn "	%1, %0, %3\n"           \
                         "	sc	%1, %2\n"                   \
                         "	beqz	%1, 1b\n"                 \
                         : "=&r"(__old), "=&r"(__tmp), "+R"(*(m)) \
                         : "r"(mask_expr)                   \
                         : "memory");                       \
    __old;                                                  \
  })

static inline void set_bit(unsigned long nr, volatile u32 *addr) {
  if (!cpu_has_llsc) return __mips_set_bit(nr, addr);
  (void)__BIT_LLSC("or", 1u << (nr & 31), addr + (nr >> 5));
}
static inline void clear_bit(unsigned long nr, volatile u32 *addr) {
  if (!cpu_has_llsc) return __mips_clear_bit(nr, addr);
  (void)__BIT_LLSC("and", ~(1u << (nr & 31)), addr + (nr >> 5));
}
static inline void change_bit(unsigned long nr, volatile u32 *addr) {
  if (!cpu_has_llsc) return __mips_change_bit(nr, addr);
  (void)__BIT_LLSC("xor", 1u << (nr & 31), addr + (nr >> 5));
}
static inline bool test_and_set_bit(unsigned long nr, volatile u32 *addr) {
  if (!cpu_has_llsc) return __mips_test_and_set_bit(nr, addr);
  smp_mb__before_llsc();
  u32 old = __BIT_LLSC("or", 1u << (nr & 31), addr + (nr >> 5));
  smp_llsc_mb();
  return (old >> (nr & 31)) & 1;
}
static inline bool test_and_clear_bit(unsigned long nr, volatile u32 *addr) {
  if (!cpu_has_llsc) return __mips_test_and_clear_bit(nr, addr);
  smp_mb__before_llsc();
  u32 old = __BIT_LLSC("and", ~(1u << (nr & 31)), addr + (nr >> 5));
  smp_llsc_mb();
  return (old >> (nr & 31)) & 1;
}
static inline bool test_and_change_bit(unsigned long nr, volatile u32 *addr) {
  if (!cpu_has_llsc) return __mips_test_and_change_bit(nr, addr);
  smp_mb__before_llsc();
  u32 old = __BIT_LLSC("xor", 1u << (nr & 31), addr + (nr >> 5));
  smp_llsc_mb();
  return (old >> (nr & 31)) & 1;
}
// Acquire semantics only: what follows a successful lock stays after it.
static inline bool test_and_set_bit_lock(unsigned long nr, volatile u32 *addr) {
  if (!cpu_has_llsc) return __mips_test_and_set_bit_lock(nr, addr);
  u32 old = __BIT_LLSC("or", 1u << (nr & 31), addr + (nr >> 5));
  smp_llsc_mb();
  return (old >> (nr & 31)) & 1;
}
static inline void clear_bit_unlock(unsigned long nr, volatile u32 *addr) {
  smp_mb__before_atomic();
  clear_bit(nr, addr);
}

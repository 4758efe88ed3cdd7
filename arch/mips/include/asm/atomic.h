// 32-bit atomic counters as load-linked/store-conditional loops (included by <vorex/atomic.h>).
//
// Operations without a result are unordered; operations that return a value are fully ordered
// (a barrier before and after), so they can publish and consume data.
#pragma once

#ifndef VOREX_ATOMIC_TYPES_DEFINED
#error "include <vorex/atomic.h>, not <asm/atomic.h>"
#endif

#include <asm/barrier.h>
#include <asm/cmpxchg.h>
#include <asm/irqflags.h>
#include <vorex/compiler.h>

// Single plain accesses through READ_ONCE/WRITE_ONCE, with no barrier before or after.
static inline int atomic_read(const atomic_t *v) { return READ_ONCE(v->counter); }
static inline void atomic_set(atomic_t *v, int i) { WRITE_ONCE(v->counter, i); }

// Without load-linked/store-conditional the update runs with local interrupts off.
#define __ATOMIC_FALLBACK(expr)                           \
  do {                                                    \
    unsigned long __flags = arch_local_irq_save();        \
    expr;                                                 \
    arch_local_irq_restore(__flags);                      \
  } while (0)

// LL loads the counter into temp, the operation combines it with i, and SC writes temp back,
// leaving 1 in temp on success or 0 if the word was written since the LL; beqz then retries from
// the LL. temp is early-clobber so it cannot share a register with i. The fallback computes in
// unsigned so overflow wraps: 0x7fffffff plus 1 stores 0x80000000.
#define __ATOMIC_OP(op, c_op, insn)                                          \
  static inline void atomic_##op(int i, atomic_t *v) {                      \
    if (cpu_has_llsc) {                                                      \
      int temp;                                                              \
      __asm__ __volatile__("1:	ll	%0, %1\n"                                \
                           "	" insn "	%0, %0, %2\n"                         \
                           "	sc	%0, %1\n"                                 \
                           "	beqz	%0, 1b\n"                               \
                           : "=&r"(temp), "+R"(v->counter)                  \
                           : "r"(i));                                        \
    } else {                                                                 \
      __ATOMIC_FALLBACK(v->counter = (int)((unsigned)v->counter c_op (unsigned)i)); \
    }                                                                        \
  }

// SC overwrites %0 with its success flag, so after the loop the operation is applied again to the
// loaded value in %1 to get the returned new value: counter 5, atomic_add_return(3, v) stores 8
// and returns 8. The barriers surround both the LL/SC path and the fallback.
#define __ATOMIC_OP_RETURN(op, c_op, insn)                                   \
  static inline int atomic_##op##_return(int i, atomic_t *v) {              \
    int result;                                                              \
    smp_mb__before_llsc();                                                   \
    if (cpu_has_llsc) {                                                      \
      int temp;                                                              \
      __asm__ __volatile__("1:	ll	%1, %2\n"                                \
                           "	" insn "	%0, %1, %3\n"                         \
                           "	sc	%0, %2\n"                                 \
                           "	beqz	%0, 1b\n"                               \
                           "	" insn "	%0, %1, %3\n"                         \
                           : "=&r"(result), "=&r"(temp), "+R"(v->counter)   \
                           : "r"(i));                                        \
    } else {                                                                 \
      __ATOMIC_FALLBACK(result = v->counter = (int)((unsigned)v->counter c_op (unsigned)i)); \
    }                                                                        \
    smp_llsc_mb();                                                           \
    return result;                                                           \
  }

// The loaded value stays in %0 while the new value goes to temp, which SC consumes, so the old
// value is returned: counter 5, atomic_fetch_sub(2, v) stores 3 and returns 5.
#define __ATOMIC_FETCH_OP(op, c_op, insn)                                    \
  static inline int atomic_fetch_##op(int i, atomic_t *v) {                 \
    int result;                                                              \
    smp_mb__before_llsc();                                                   \
    if (cpu_has_llsc) {                                                      \
      int temp;                                                              \
      __asm__ __volatile__("1:	ll	%0, %2\n"                                \
                           "	" insn "	%1, %0, %3\n"                         \
                           "	sc	%1, %2\n"                                 \
                           "	beqz	%1, 1b\n"                               \
                           : "=&r"(result), "=&r"(temp), "+R"(v->counter)   \
                           : "r"(i));                                        \
    } else {                                                                 \
      __ATOMIC_FALLBACK((result = v->counter, v->counter = (int)((unsigned)result c_op (unsigned)i))); \
    }                                                                        \
    smp_llsc_mb();                                                           \
    return result;                                                           \
  }

// addu and subu do not raise the overflow exception, matching the wrapping fallback. Only add and
// sub get _return forms; all five operations get fetch forms.
__ATOMIC_OP(add, +, "addu")
__ATOMIC_OP(sub, -, "subu")
__ATOMIC_OP(and, &, "and")
__ATOMIC_OP(or, |, "or")
__ATOMIC_OP(xor, ^, "xor")
__ATOMIC_OP_RETURN(add, +, "addu")
__ATOMIC_OP_RETURN(sub, -, "subu")
__ATOMIC_FETCH_OP(add, +, "addu")
__ATOMIC_FETCH_OP(sub, -, "subu")
__ATOMIC_FETCH_OP(and, &, "and")
__ATOMIC_FETCH_OP(or, |, "or")
__ATOMIC_FETCH_OP(xor, ^, "xor")

#undef __ATOMIC_OP
#undef __ATOMIC_OP_RETURN
#undef __ATOMIC_FETCH_OP

static inline int atomic_cmpxchg(atomic_t *v, int old, int val) { return cmpxchg(&v->counter, old, val); }
// atomic_cmpxchg returns the value it found, and the store happens only when that equals old.
static inline int atomic_xchg(atomic_t *v, int val) { return xchg(&v->counter, val); }

// Compare-and-exchange and exchange on 8-, 16- and 32-bit objects.
//
// The CPU's load-linked/store-conditional pair works on aligned 32-bit words only, so 8- and
// 16-bit objects are updated through the word that contains them: the other bytes of that word
// are carried over unchanged, and a store-conditional that lost a race is simply retried.
// Both operations are fully ordered (a barrier before and after).
#pragma once

#include <asm/barrier.h>
#include <asm/irqflags.h>
#include <vorex/types.h>

// This configuration's cores all have load-linked/store-conditional.
#ifndef cpu_has_llsc
#define cpu_has_llsc 1
#endif

static inline u32 __cmpxchg_u32(volatile u32 *m, u32 old, u32 val) {
  u32 ret;
  if (cpu_has_llsc) {
    u32 tmp;
    __asm__ __volatile__(
        "1:	ll	%0, %2\n"
        "	bne	%0, %3, 2f\n"
        "	move	%1, %4\n"
        "	sc	%1, %2\n"
        "	beqz	%1, 1b\n"
        "2:\n"
        : "=&r"(ret), "=&r"(tmp), "+R"(*m)
        : "r"(old), "r"(val)
        : "memory");
  } else {
    unsigned long flags = arch_local_irq_save();
    ret = *m;
    if (ret == old) *m = val;
    arch_local_irq_restore(flags);
  }
  return ret;
}

static inline u32 __xchg_u32(volatile u32 *m, u32 val) {
  u32 ret;
  if (cpu_has_llsc) {
    u32 tmp;
    __asm__ __volatile__(
        "1:	ll	%0, %2\n"
        "	move	%1, %3\n"
        "	sc	%1, %2\n"
        "	beqz	%1, 1b\n"
        : "=&r"(ret), "=&r"(tmp), "+R"(*m)
        : "r"(val)
        : "memory");
  } else {
    unsigned long flags = arch_local_irq_save();
    ret = *m;
    *m = val;
    arch_local_irq_restore(flags);
  }
  return ret;
}

// An 8- or 16-bit field inside its aligned word (little-endian: byte k is bits 8k..8k+7).
template <typename T>
static inline u32 __small_field(volatile T *ptr, volatile u32 **word, u32 *mask) {
  uintptr_t addr = (uintptr_t)ptr;
  unsigned int shift = (unsigned int)(addr & 3) * 8;
  *word = (volatile u32 *)(addr & ~(uintptr_t)3);
  *mask = (sizeof(T) == 1 ? 0xffu : 0xffffu) << shift;
  return shift;
}

template <typename T>
static inline T __cmpxchg_small(volatile T *ptr, T old, T val) {
  volatile u32 *word;
  u32 mask;
  unsigned int shift = __small_field(ptr, &word, &mask);
  u32 want = ((u32)old << shift) & mask, put = ((u32)val << shift) & mask;
  for (;;) {
    u32 load = *word;
    if ((load & mask) != want) return (T)((load & mask) >> shift);
    if (__cmpxchg_u32(word, load, (load & ~mask) | put) == load) return old;
  }
}

template <typename T>
static inline T __xchg_small(volatile T *ptr, T val) {
  volatile u32 *word;
  u32 mask;
  unsigned int shift = __small_field(ptr, &word, &mask);
  u32 put = ((u32)val << shift) & mask;
  for (;;) {
    u32 load = *word;
    if (__cmpxchg_u32(word, load, (load & ~mask) | put) == load) return (T)((load & mask) >> shift);
  }
}

template <typename T, typename U, typename V>
static inline T __arch_cmpxchg(volatile T *ptr, U old_in, V new_in) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "cmpxchg of an unsupported size");
  T old = (T)old_in, val = (T)new_in, ret;
  smp_mb__before_llsc();
  if constexpr (sizeof(T) == 4)
    ret = __builtin_bit_cast(T, __cmpxchg_u32((volatile u32 *)ptr, __builtin_bit_cast(u32, old),
                                              __builtin_bit_cast(u32, val)));
  else
    ret = __cmpxchg_small(ptr, old, val);
  smp_llsc_mb();
  return ret;
}

template <typename T, typename V>
static inline T __arch_xchg(volatile T *ptr, V new_in) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "xchg of an unsupported size");
  T val = (T)new_in, ret;
  smp_mb__before_llsc();
  if constexpr (sizeof(T) == 4)
    ret = __builtin_bit_cast(T, __xchg_u32((volatile u32 *)ptr, __builtin_bit_cast(u32, val)));
  else
    ret = __xchg_small(ptr, val);
  smp_llsc_mb();
  return ret;
}

// Stores new in *ptr when *ptr equals old; evaluates to the value *ptr held before.
#define cmpxchg(ptr, old, new) __arch_cmpxchg((ptr), (old), (new))
#define cmpxchg_relaxed(ptr, old, new) __arch_cmpxchg((ptr), (old), (new))
// Stores new in *ptr; evaluates to the value it held before.
#define xchg(ptr, new) __arch_xchg((ptr), (new))

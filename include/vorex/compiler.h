// Compiler helpers, section markers and the lock annotations that clang checks.
#pragma once

// C linkage for declarations that C sources (third-party code built with the kernel's flags)
// share with the kernel.
#ifdef __cplusplus
#define VX_EXTERN_C_BEGIN extern "C" {
#define VX_EXTERN_C_END }
#define VX_EXTERN_C extern "C"
#else
#include <stdbool.h>
#define VX_EXTERN_C_BEGIN
#define VX_EXTERN_C_END
#define VX_EXTERN_C extern
#endif

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define barrier() __asm__ __volatile__("" ::: "memory")
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define noinline __attribute__((noinline))
#define __noreturn __attribute__((noreturn))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __maybe_unused __attribute__((unused))
#define __used __attribute__((used))
#define __weak __attribute__((weak))
#define __section(s) __attribute__((section(s)))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __scanf(a, b) __attribute__((format(scanf, a, b)))
#define __must_check [[nodiscard]]

// Boot-only code and data live in the init sections, freed (and poisoned) before the first
// user program starts. Natively there is no such thing, so the markers vanish.
#if defined(VOREX_NATIVE)
#define __init
#define __initdata
#define __initconst
#define __exit
#else
#define __init __section(".init.text") noinline
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#define __exit __section(".exit.text")
#endif

// The scheduler's sleeping entry points live in one text section of their own, so that the
// wait-channel walk can tell them by address (in_sched_functions) and report the first caller
// outside them. A clone would be a function no symbol look-up knows, hence noclone; every
// function so marked has external linkage (static helpers are always inlined into them).
#if defined(VOREX_NATIVE)
#define __sched
#else
#define __sched __section(".sched.text") __attribute__((noclone))
#endif

// The address the calling function returns to: who called it, for traces and diagnostics.
#define VX_RET_IP() ((unsigned long)__builtin_return_address(0))

#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, v) (*(volatile __typeof__(x) *)&(x) = (v))

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define container_of(ptr, type, member) \
  ((type *)((char *)(ptr) - __builtin_offsetof(type, member)))

// Lock annotations: checked by clang's -Wthread-safety (the build runs it over the kernel
// sources); GCC has no such analysis and would only warn about unknown attributes.
#if defined(__clang__)
#define VX_TA(x) __attribute__((x))
#else
#define VX_TA(x)
#endif
#define VX_CAPABILITY(x) VX_TA(capability(x))
#define VX_SCOPED_CAPABILITY VX_TA(scoped_lockable)
#define VX_GUARDED_BY(x) VX_TA(guarded_by(x))
#define VX_PT_GUARDED_BY(x) VX_TA(pt_guarded_by(x))
#define VX_REQUIRES(...) VX_TA(requires_capability(__VA_ARGS__))
#define VX_REQUIRES_SHARED(...) VX_TA(requires_shared_capability(__VA_ARGS__))
#define VX_ACQUIRE(...) VX_TA(acquire_capability(__VA_ARGS__))
#define VX_RELEASE(...) VX_TA(release_capability(__VA_ARGS__))
#define VX_TRY_ACQUIRE(...) VX_TA(try_acquire_capability(__VA_ARGS__))
#define VX_ACQUIRE_SHARED(...) VX_TA(acquire_shared_capability(__VA_ARGS__))
#define VX_RELEASE_SHARED(...) VX_TA(release_shared_capability(__VA_ARGS__))
#define VX_TRY_ACQUIRE_SHARED(...) VX_TA(try_acquire_shared_capability(__VA_ARGS__))
#define VX_EXCLUDES(...) VX_TA(locks_excluded(__VA_ARGS__))
#define VX_ASSERT_CAPABILITY(x) VX_TA(assert_capability(x))
// On a function returning a pointer to a lock: the lock returned is `x`. The lock wrappers use it
// to tell the analysis that the lock inside a wrapper is the wrapper itself.
#define VX_RETURN_CAPABILITY(x) VX_TA(lock_returned(x))
#define VX_NO_THREAD_SAFETY_ANALYSIS VX_TA(no_thread_safety_analysis)

#ifdef __cplusplus
// The lock words are changed by atomics or assembly, where the analysis sees no lock taken or
// dropped. The lock primitives say what they did through these, so their callers and the rest
// of their bodies stay checked. Two other uses: a lock known to the analysis under two names (the
// same run queue passed twice) dropped under the second, and the lglock, whose per-CPU locks the
// analysis knows under the lglock's name. Code that holds a lock it cannot name uses
// VX_ASSERT_HELD instead, which is checked at run time.
template <typename L> static inline void vx_lock_word_taken([[maybe_unused]] L *l) VX_ASSERT_CAPABILITY(*l) {}
template <typename L>
static inline void vx_lock_word_taken_shared([[maybe_unused]] L *l) VX_TA(assert_shared_capability(*l)) {}
// A release cannot be stated without switching the analysis off; this empty body is the one
// place that does it for every lock word.
template <typename L>
static inline void vx_lock_word_dropped([[maybe_unused]] L *l) VX_TA(release_generic_capability(*l))
    VX_NO_THREAD_SAFETY_ANALYSIS {}
#endif

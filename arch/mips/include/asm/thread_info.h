// thread_info: the per-task record at the base of each 8 KB kernel stack. In kernel mode gp
// points at the running task's; the entry and return assembly read it through the offsets of
// <asm/thread_info_offsets.h>, which the record is checked against here.
#pragma once

#include <asm/ptrace.h>
#include <asm/thread_info_offsets.h>
#include <vorex/types.h>

struct task_struct;
struct pt_regs;

struct thread_info {
  struct task_struct *task;
  u32 flags;                 // TIF_* bits, changed atomically
  unsigned long tls_pointer;  // the user thread pointer RDHWR 29 returns
  u32 cpu;
  s32 preempt_count;
  unsigned long addr_limit;  // address bits user accesses may not set: 0x80000000 user, 0 kernel
  struct pt_regs *frame;     // the exception being handled, NULL outside one
  s32 syscall_nr;            // the system call in progress
};
static_assert(__builtin_offsetof(struct thread_info, task) == TI_TASK);
static_assert(__builtin_offsetof(struct thread_info, flags) == TI_FLAGS);
static_assert(__builtin_offsetof(struct thread_info, tls_pointer) == TI_TP_VALUE);
static_assert(__builtin_offsetof(struct thread_info, cpu) == TI_CPU);
static_assert(__builtin_offsetof(struct thread_info, preempt_count) == TI_PRE_COUNT);
static_assert(__builtin_offsetof(struct thread_info, addr_limit) == TI_ADDR_LIMIT);
static_assert(__builtin_offsetof(struct thread_info, frame) == TI_REGS);
static_assert(__builtin_offsetof(struct thread_info, syscall_nr) == TI_SYSCALL);
static_assert(sizeof(struct thread_info) == 32);

// The top of a task's kernel stack and its user frame: the last 32 bytes stay free.
#define KERNEL_STACK_TOP_GAP 32

// The address limits of user tasks and kernel threads.
#define USER_DS 0x80000000ul
#define KERNEL_DS 0ul

// The other thread flag bits.
#define TIF_RESTORE_SIGMASK 9
#define TIF_USEDFPU 16
#define TIF_FIXADE 20
#define TIF_LOGADE 21
#define TIF_LOAD_WATCH 25
#define TIF_32BIT_FPREGS 27
#define TIF_HYBRID_FPREGS 28
#define TIF_USEDMSA 29
#define TIF_MSA_CTX_LIVE 30

static_assert(_TIF_WORK_SYSCALL_ENTRY == ((1u << TIF_SYSCALL_AUDIT) | (1u << TIF_SECCOMP) | (1u << TIF_NOHZ) |
                                          (1u << TIF_SYSCALL_TRACEPOINT) | (1u << TIF_SYSCALL_TRACE)));

union thread_union {
  struct thread_info thread_info;
  unsigned long stack[THREAD_SIZE / sizeof(unsigned long)];
};
extern union thread_union init_thread_union;

#if !defined(VOREX_NATIVE)
// The running task's record: gp in kernel mode.
static inline struct thread_info *current_thread_info() {
  register struct thread_info *gp __asm__("$28");
  return gp;
}
#endif

#if !defined(VOREX_NATIVE)
// The running task's user frame: at the top of its kernel stack, 32 bytes below the end.
static inline struct pt_regs *current_pt_regs() {
  return (struct pt_regs *)((unsigned long)current_thread_info() + THREAD_SIZE - KERNEL_STACK_TOP_GAP -
                            PT_SIZE);
}
#endif

// The record at the base of a task's stack (a template so that it needs the task record only
// where it is used).
template <typename T = struct task_struct>
static inline struct thread_info *task_thread_info(const T *p) {
  return (struct thread_info *)p->stack;
}

#if !defined(VOREX_NATIVE)
#include <asm/bitops.h>
// Atomic changes of thread flags (LL/SC, or interrupts off on a CPU without them).
static inline void set_ti_thread_flag(struct thread_info *ti, int flag) { set_bit(flag, &ti->flags); }
static inline void clear_ti_thread_flag(struct thread_info *ti, int flag) { clear_bit(flag, &ti->flags); }
static inline bool test_ti_thread_flag(const struct thread_info *ti, int flag) {
  return (*(const volatile u32 *)&ti->flags >> flag) & 1;
}
#endif

static inline unsigned long thread_stack_top(const void *stack) {
  return (unsigned long)stack + THREAD_SIZE - KERNEL_STACK_TOP_GAP;
}

// The user registers a task saved on entry to the kernel, at the top of its kernel stack (a
// template for the same reason as task_thread_info).
template <typename T = struct task_struct>
static inline struct pt_regs *task_pt_regs(const T *t) {
  return (struct pt_regs *)(thread_stack_top(t->stack) - PT_SIZE);
}

// Where the entry and return code find the running thread's record: gp in kernel mode points at
// thread_info, the base of the 8 KB kernel stack (task, flags, tls_pointer, cpu, preempt_count,
// addr_limit, frame, syscall_nr), and kernelsp holds the stack base + 8192 - 32 of each CPU's
// running task.
// struct thread_info (<asm/thread_info.h>) checks itself against these offsets.
#pragma once

#define THREAD_SIZE 8192
#define THREAD_MASK (THREAD_SIZE - 1)
#define TI_TASK 0
#define TI_FLAGS 4
#define TI_TP_VALUE 8
#define TI_CPU 12
#define TI_PRE_COUNT 16
#define TI_ADDR_LIMIT 20
#define TI_REGS 24
#define TI_SYSCALL 28

// Thread flag bits the return paths test.
#define TIF_SIGPENDING 1
#define TIF_NEED_RESCHED 2
#define TIF_SYSCALL_AUDIT 3
#define TIF_SECCOMP 4
#define TIF_NOTIFY_RESUME 5
#define TIF_UPROBE 6
#define TIF_OOM_VICTIM 18  // an OOM victim: may use the memory reserves to exit
#define TIF_NOHZ 19
#define TIF_SYSCALL_TRACEPOINT 26
#define TIF_SYSCALL_TRACE 31
#define _TIF_WORK_MASK 0x66            // signal, reschedule, notify-resume, user probe
#define _TIF_WORK_SYSCALL_EXIT 0x84080008  // audit, no-HZ, trace point, trace
#define _TIF_ALLWORK_MASK 0x8408006e
#define _TIF_WORK_SYSCALL_ENTRY 0x84080018  // audit, secure computing, no-HZ, trace point, trace

#ifndef __ASSEMBLY__
#include <vorex/types.h>
static inline u32 *current_thread_info_word(int offset) {
  unsigned long gp;
  __asm__("move %0, $28" : "=r"(gp));
  return (u32 *)(gp + offset);
}
#endif

// The boot task's kernel stack with its thread_info, and the per-CPU saved kernel stack pointers.
#include <asm/thread_info.h>
#include <vorex/percpu.h>
#include <vorex/sched.h>
#include <vorex/types.h>

extern struct task_struct init_task;

// The boot task runs on CPU 0 in kernel mode (address limit 0) and owns no exception frame.
alignas(THREAD_SIZE) __attribute__((section(".data..init_task"))) union thread_union init_thread_union = {
    {&init_task, 0, 0, 0, 0, KERNEL_DS, nullptr, 0}};

// Each CPU's kernel stack pointer, found by the exception entry through CP0 Context >> 23: the
// running task's stack base + 8192 - 32.
unsigned long kernelsp[NR_CPUS];

// The boot task's kernel stack and the per-CPU saved kernel stack pointers.
#include <vorex/percpu.h>
#include <vorex/types.h>

#define THREAD_SIZE 8192

// VX_STANDIN(arch/mips/kernel): the thread_info record at the base of the stack arrives with the thread code; until
// then the boot stack is a bare, suitably aligned block.
union thread_union {
  unsigned long stack[THREAD_SIZE / sizeof(unsigned long)];
};
// Its first word is thread_info's task pointer: the boot task is `current` from the first
// instruction on.
extern struct task_struct init_task;
alignas(THREAD_SIZE) __attribute__((section(".data..init_task"))) union thread_union init_thread_union = {
    {(unsigned long)&init_task}};

// Each CPU's kernel stack pointer, found by the exception entry through CP0 Context >> 23.
unsigned long kernelsp[NR_CPUS];

// The boot task's kernel stack and the per-CPU saved kernel stack pointers.
#include <vorex/percpu.h>
#include <vorex/types.h>

#define THREAD_SIZE 8192

// VX_STANDIN(arch/mips/kernel): the thread_info record at the base of the stack arrives with the thread code; until
// then the boot stack is a bare, suitably aligned block.
// Its first word names the boot task, as the thread record's task pointer will.
struct task_struct;
extern struct task_struct init_task;
union thread_union {
  struct task_struct *task;
  unsigned long stack[THREAD_SIZE / sizeof(unsigned long)];
};
alignas(THREAD_SIZE) __attribute__((section(".data..init_task"))) union thread_union init_thread_union = {&init_task};

// Each CPU's kernel stack pointer, found by the exception entry through CP0 Context >> 23.
unsigned long kernelsp[NR_CPUS];

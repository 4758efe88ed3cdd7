// Offsets into the task record that the assembly needs (the switch, the fault continuations of
// the user-copy routines). Compiled to assembly at build time only; each line "->NAME value" of
// the output becomes a #define in <asm/asm-offsets.h>.
#include <vorex/sched.h>

#define OFFSET(sym, type, member) \
  __asm__ volatile("\n.ascii \"->" #sym " %0\"" : : "i"(__builtin_offsetof(type, member)))

// Kept although nothing calls it: only its assembly is wanted.
[[gnu::used]] static void vorex_asm_offsets() {
  OFFSET(TASK_FLAGS, struct task_struct, flags);
  OFFSET(TASK_STACK, struct task_struct, stack);
  OFFSET(THREAD_REG16, struct task_struct, thread.saved_s[0]);
  OFFSET(THREAD_REG17, struct task_struct, thread.saved_s[1]);
  OFFSET(THREAD_REG18, struct task_struct, thread.saved_s[2]);
  OFFSET(THREAD_REG19, struct task_struct, thread.saved_s[3]);
  OFFSET(THREAD_REG20, struct task_struct, thread.saved_s[4]);
  OFFSET(THREAD_REG21, struct task_struct, thread.saved_s[5]);
  OFFSET(THREAD_REG22, struct task_struct, thread.saved_s[6]);
  OFFSET(THREAD_REG23, struct task_struct, thread.saved_s[7]);
  OFFSET(THREAD_REG29, struct task_struct, thread.saved_sp);
  OFFSET(THREAD_REG30, struct task_struct, thread.saved_fp);
  OFFSET(THREAD_REG31, struct task_struct, thread.saved_ra);
  OFFSET(THREAD_STATUS, struct task_struct, thread.saved_status);
  OFFSET(THREAD_FPU, struct task_struct, thread.fpu);
  OFFSET(THREAD_FCR31, struct task_struct, thread.fpu.fcsr);
  OFFSET(THREAD_BVADDR, struct task_struct, thread.cp0_badvaddr);
  OFFSET(THREAD_BUADDR, struct task_struct, thread.cp0_baduaddr);
}

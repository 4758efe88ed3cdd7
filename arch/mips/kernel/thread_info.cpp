// What the rest of the kernel reads of the running task's thread_info: its CPU and its
// preemption count.
#include <asm/thread_info.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>

int smp_processor_id() { return (int)current_thread_info()->cpu; }

unsigned int preempt_count() { return (unsigned int)current_thread_info()->preempt_count; }
void preempt_count_add(unsigned int val) { current_thread_info()->preempt_count += val; }
void preempt_count_sub(unsigned int val) { current_thread_info()->preempt_count -= val; }
void preempt_disable() {
  current_thread_info()->preempt_count++;
  barrier();
}
void preempt_enable_no_resched() {
  barrier();
  current_thread_info()->preempt_count--;
}
// No kernel preemption: a reschedule waits for the next return to user mode or an explicit call.
void preempt_enable() { preempt_enable_no_resched(); }

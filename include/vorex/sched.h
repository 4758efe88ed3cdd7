// The scheduler and the task core: start-up of the scheduler, the idle loop, task creation.
#pragma once

#include <vorex/types.h>

// Start-up: run-queue set-up on the boot CPU, and its SMP part once every CPU is up.
void sched_init();
void sched_init_smp();
// The boot CPU becomes its idle task; never returns.
[[noreturn]] void cpu_startup_entry();
// Marks the end of the boot task's stack so an overflow can be seen.
void set_task_stack_end_magic();
// Task creation: limits from memory size, and the caches of the task records.
void fork_init();
void proc_caches_init();
// The first thread waits until kthreadd has started before it goes on.
void wait_for_kthreadd();
// The first thread may run on every CPU and allocate from every node.
void allow_all_nodes_and_cpus();
// Process id of the task running initcalls (for initcall_debug).
int initcall_caller_pid();

// The current task's active address space on this CPU.
struct mm_struct;
struct mm_struct *current_active_mm();
void set_current_active_mm(struct mm_struct *mm);

// Task states (the task's state word).
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_WAKEKILL 128
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

struct task_struct;
#if defined(VOREX_NATIVE)
// The task running on this CPU (host tests provide it).
struct task_struct *get_current();
#define current get_current()
#else
#include <asm/current.h>
#endif

// Whether the current task should give up the CPU (its reschedule flag).
bool need_resched();
// Whether `p` is a CPU's idle task (pid 0).
bool is_idle_task(const struct task_struct *p);

// Sets the current task's state, followed by a full memory barrier.
void set_current_state(long state);
// The same as a plain store, without the barrier.
void __set_current_state(long state);
// Gives up the CPU when a reschedule is pending; 1 if it rescheduled.
int _cond_resched();
// Wakes the task if it sleeps; nonzero if it was woken.
int wake_up_process(struct task_struct *p);
// Nonzero when the task has a signal pending that ends a sleep in `state` (interruptible: any
// signal; killable: a fatal one).
int signal_pending_state(long state, struct task_struct *p);

// The unlimited timeout of the sleeping calls.
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffl
// Sleeps for up to `timeout` jiffies in the state set beforehand; returns the jiffies left
// (0 when the time ran out).
long schedule_timeout(long timeout);
// The same, counted as waiting for I/O.
long io_schedule_timeout(long timeout);
// Wakes the task if its state matches `state`; nonzero if it was woken. wake_flags: WF_SYNC.
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
int wake_up_state(struct task_struct *p, unsigned int state);
// True when the current task is a kernel thread that has been asked to stop.
bool is_kthread_should_stop();

// Gives up the CPU while a reschedule is requested; returns when this task runs again.
extern "C" void schedule();
// Finishes the switch on a new task's first run (called from ret_from_fork).
extern "C" void schedule_tail(struct task_struct *prev);

// Tick duties of the scheduler and the CPU-time accounting.
void scheduler_tick();
void account_process_tick(struct task_struct *p, int user_tick);
void calc_global_load(unsigned long ticks);

// The current task's flags word and the bits the memory code reads or sets in it.
#define PF_EXITING 0x00000004u
#define PF_WQ_WORKER 0x00000020u
#define PF_DUMPCORE 0x00000200u
#define PF_MEMALLOC 0x00000800u
#define PF_MEMALLOC_NOIO 0x00080000u
unsigned int current_flags();
void current_flags_set(unsigned int bits);
void current_flags_clear(unsigned int bits);
// The current task's name (its comm).
const char *current_comm();
// True when the current task has a real-time priority (below 100).
bool current_rt_task();
// True when the current thread is marked as an OOM victim (thread flag 18).
bool current_oom_victim();
// The reclaim-state record the current task carries while it reclaims, or NULL.
struct reclaim_state;
struct reclaim_state *current_reclaim_state();
void set_current_reclaim_state(struct reclaim_state *rs);
// Sleeps uninterruptibly for up to `timeout` jiffies.
long schedule_timeout_uninterruptible(long timeout);

// Read-copy-update: read sections, deferred frees and the waits for grace periods.
#pragma once

#include <vorex/compiler.h>
#include <vorex/types.h>

struct rcu_head {
  struct rcu_head *next;
  void (*func)(struct rcu_head *head);
};
typedef void (*rcu_callback_t)(struct rcu_head *head);

// Read sections cost nothing beyond compiler barriers in this non-preemptible kernel.
static inline void rcu_read_lock() { barrier(); }
static inline void rcu_read_unlock() { barrier(); }
static inline void rcu_read_lock_sched() { barrier(); }
static inline void rcu_read_unlock_sched() { barrier(); }
static inline void rcu_read_lock_bh() { barrier(); }
static inline void rcu_read_unlock_bh() { barrier(); }

// Queue func(head) to run (in the RCU softirq) after a grace period of the flavour. Plain RCU is
// the sched flavour. kfree_call_rcu queues a free of the block that holds `head` at `offset`.
void call_rcu(struct rcu_head *head, rcu_callback_t func);
void call_rcu_sched(struct rcu_head *head, rcu_callback_t func);
void call_rcu_bh(struct rcu_head *head, rcu_callback_t func);
void kfree_call_rcu(struct rcu_head *head, rcu_callback_t offset);
// Callback "functions" below this value are offsets of an rcu_head in a block to kfree.
#define __is_kfree_rcu_offset(offset) ((unsigned long)(offset) < 4096)
#define kfree_rcu(ptr, field) \
  kfree_call_rcu(&(ptr)->field, (rcu_callback_t)(unsigned long)__builtin_offsetof(__typeof__(*(ptr)), field))

// Sleep until a full grace period of the flavour has passed (may sleep; not in atomic context).
void synchronize_rcu();
void synchronize_sched();
void synchronize_rcu_bh();
void synchronize_rcu_expedited();
void synchronize_sched_expedited();
// Wait until every callback queued before the call has run.
void rcu_barrier();
void rcu_barrier_sched();
void rcu_barrier_bh();
// A cookie for a later cond_synchronize_*: that call sleeps only when no full grace period has
// passed since the cookie was taken.
unsigned long get_state_synchronize_rcu();
void cond_synchronize_rcu(unsigned long oldstate);
unsigned long get_state_synchronize_sched();
void cond_synchronize_sched(unsigned long oldstate);

#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_dereference_sched(p) READ_ONCE(p)
#define rcu_dereference_bh(p) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_assign_pointer(p, v) do { __atomic_thread_fence(__ATOMIC_RELEASE); WRITE_ONCE(p, v); } while (0)
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

// Interrupt entry and exit as RCU sees them, and the quiescent state after a softirq pass.
void rcu_irq_enter();
void rcu_irq_exit();
void rcu_irq_enter_irqson();
void rcu_irq_exit_irqson();
void rcu_nmi_enter();
void rcu_nmi_exit();
void rcu_bh_qs();
void rcu_sched_qs();
// Whether RCU watches this CPU (it is not in an extended quiescent state).
bool rcu_is_watching();

// The scheduler's and idle loop's reports: a context switch, a voluntary reschedule point, idle.
void rcu_note_context_switch();
void rcu_all_qs();
void rcu_idle_enter();
void rcu_idle_exit();

// Start-up: the RCU core, the scheduler going live, the end of the in-kernel boot.
void rcu_init();
void rcu_scheduler_starting();
void rcu_end_inkernel_boot();
// Nothing to clean up at task exit in this configuration.
static inline void exit_rcu() {}

// The tick's RCU duty: notes a quiescent state and raises the RCU softirq when work waits.
void rcu_check_callbacks(int user);

// Switches between expedited and normal grace periods.
extern int rcu_expedited;
extern int rcu_normal;
// The handlers of /sys/kernel/rcu_expedited and /sys/kernel/rcu_normal: show writes "%d\n";
// store takes an integer in any base (the length, or -EINVAL).
long rcu_expedited_show(char *buf);
long rcu_expedited_store(const char *buf, size_t count);
long rcu_normal_show(char *buf);
long rcu_normal_store(const char *buf, size_t count);
bool rcu_gp_is_expedited();
bool rcu_gp_is_normal();
void rcu_expedite_gp();
void rcu_unexpedite_gp();

// Waits for one grace period of each listed flavour at the same time.
struct completion;
struct rcu_synchronize;
typedef void (*call_rcu_func_t)(struct rcu_head *head, rcu_callback_t func);
void wakeme_after_rcu(struct rcu_head *head);
void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array, struct rcu_synchronize *rs_array);
// A blocking wait for one grace period through `crcu`.
void wait_rcu_gp(call_rcu_func_t crcu);

// Stall-warning hooks for SysRq output and for code that stops the clock (a debugger, say).
void rcu_sysrq_start();
void rcu_sysrq_end();
void rcu_cpu_stall_reset();
extern int rcu_cpu_stall_suppress;
extern int rcu_cpu_stall_timeout;

// Test hooks: no tracing in this build.
static inline void do_trace_rcu_torture_read(const char *, struct rcu_head *, unsigned long, unsigned long,
                                             unsigned long) {}
static inline void rcu_early_boot_tests() {}

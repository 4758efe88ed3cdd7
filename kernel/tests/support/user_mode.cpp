// The user-mode fixture of the in-kernel tests (see user_mode.h).
#include "user_mode.h"

#include <asm/cacheflush.h>
#include <asm/current.h>
#include <asm/mipsregs.h>
#include <asm/signal.h>
#include <asm/thread_info.h>
#include <asm/thread_info_offsets.h>
#include <asm/traps.h>
#include <vorex/cred.h>
#include <vorex/fault_point.h>
#include <vorex/sched.h>
#include <vorex/itimer.h>
#include <vorex/sched_signal.h>
#include <vorex/smp.h>
#include <vorex/string.h>

extern unsigned long kernelsp[];

extern "C" {
// Saved kernel context of the test: s0-s7, fp, gp, sp, ra, Status.
u32 ut_jmpbuf[13];
u32 ut_syscall_regs[34];  // r0-r31, EPC, Cause at the exit syscall
u32 ut_pass_syscalls;     // nonzero: only v0 = EXIT_NR ends the program
// Saves the context and enters user mode from `frame` (0 through the syscall exit, 0 through the
// kernel-exit escape; the caller tells them apart by the recorded state).
int ut_enter(struct pt_regs *frame);
// Calls fn(arg) with the context saved; 1 when it returned, 0 when escaped.
int ut_call(void (*fn)(void *), void *arg);
[[noreturn]] void ut_escape();
void ut_syscall_exit();
}

namespace ktest_user {
namespace {

alignas(THREAD_SIZE) u8 ut_stack[THREAD_SIZE];
alignas(4096) u32 user_pages[2][1024];
user_result *result;

u32 *ti_word(int offset) { return (u32 *)(ut_stack + offset); }
unsigned long stack_top() { return (unsigned long)ut_stack + THREAD_SIZE - 32; }
struct pt_regs *user_frame() { return (struct pt_regs *)(stack_top() - PT_SIZE); }

constexpr u32 kFrameCanary = 0xDEADBEEFu;

// The thread_info of the run in progress: its program's own (user runs) or the caller's
// (kernel-mode runs).
unsigned long run_thread_info;

unsigned long this_thread_info() {
  unsigned long gp;
  __asm__("move %0, $28" : "=r"(gp));
  return gp & ~(unsigned long)(THREAD_SIZE - 1);
}

// Ends a run the kernel ended: only an exit in the run itself is the fixture's (another task may
// exit on the other CPU meanwhile).
bool exit_hook(void *, void *args, long *) {
  if (this_thread_info() != run_thread_info) return false;
  long code = *(long *)args;
  if (result) {
    result->by_syscall = false;
    result->exit_code = code;
    struct pt_regs *f = user_frame();
    memcpy(result->regs, f->regs, sizeof(result->regs));
    result->epc = f->cp0_epc;
    result->cause = f->cp0_cause;
  }
  ut_escape();
}

// The program of the run in progress, and how many of its injected signals went.
const user_program *program;
int injections_done;

// Takes every signal queued for t (under its siglock) into r: how many there were.
int take_signals(struct task_struct *t, user_result *r) {
  kernel_sigset_t none = {};
  struct siginfo info;
  int n = 0, sig;
  unsigned long flags;
  spin_lock_irqsave(&t->sighand->siglock, flags);
  while ((sig = dequeue_signal(t, &none, &info)) > 0) {
    n++;
    r->last = info;
    r->last.si_signo = sig;
  }
  spin_unlock_irqrestore(&t->sighand->siglock, flags);
  r->signals += n;
  return n;
}

// Answers for the signal core on the run's way back to user mode: the next injected signal,
// else the signals queued for the run's task, which end the run as a default action would.
bool signal_hook(void *, void *args, long *answer) {
  if (this_thread_info() != run_thread_info || !result) return false;
  if (program && program->real_signals) return false;
  auto *ksig = static_cast<struct ksignal *>(args);
  if (program && injections_done < program->injected) {
    *ksig = program->inject[injections_done++];
    if (injections_done == program->injected) *ti_word(TI_FLAGS) &= ~(1u << TIF_SIGPENDING);
    *answer = 1;
    return true;
  }
  struct task_struct *t = (struct task_struct *)(unsigned long)*ti_word(TI_TASK);
  if (!take_signals(t, result)) {
    *ti_word(TI_FLAGS) &= ~(1u << TIF_SIGPENDING);
    *answer = 0;
    return true;
  }
  result->by_syscall = false;
  result->exit_code = result->last.si_signo;
  struct pt_regs *f = user_frame();
  memcpy(result->regs, f->regs, sizeof(result->regs));
  result->epc = f->cp0_epc;
  result->cause = f->cp0_cause;
  ut_escape();
}

// The run's task stands on the run's stack for the run (so the signal code marks the run's
// thread_info when it queues a signal for it). It also gets signal records of the fixture's own,
// with the task's actions and limits copied in: a fatal signal of the run then ends the run's
// group, never the caller's (the test runner is init). A task without credentials runs as root.
struct sighand_struct run_sighand;
struct signal_struct run_signal;
class run_task_scope {
 public:
  explicit run_task_scope(struct task_struct *t)
      : t_(t), stack_(t->stack), sighand_(t->sighand), signal_(t->signal), real_cred_(t->real_cred), cred_(t->cred) {
    if (!t->real_cred) t->real_cred = &init_cred;
    if (!t->cred) t->cred = &init_cred;
    memset(&run_sighand, 0, sizeof(run_sighand));
    atomic_set(&run_sighand.count, 1);
    spin_lock_init(&run_sighand.siglock);
    init_waitqueue_head(&run_sighand.signalfd_wqh);
    if (sighand_) memcpy(run_sighand.action, sighand_->action, sizeof(run_sighand.action));
    t->sighand = &run_sighand;
    memset(&run_signal, 0, sizeof(run_signal));
    INIT_LIST_HEAD(&run_signal.shared_pending.list);
    INIT_LIST_HEAD(&run_signal.thread_head);
    INIT_LIST_HEAD(&run_signal.posix_timers);
    for (auto &l : run_signal.cpu_timers) INIT_LIST_HEAD(&l);
    hrtimer_init(&run_signal.real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    run_signal.real_timer.function = it_real_fn;
    run_signal.nr_threads = 1;
    if (signal_) memcpy(run_signal.rlim, signal_->rlim, sizeof(run_signal.rlim));
    t->signal = &run_signal;
    if (!t->pending.list.next) INIT_LIST_HEAD(&t->pending.list);
    t->stack = ut_stack;
  }
  ~run_task_scope() {
    // Work the scheduler asked of the caller while it stood on the run's stack stays asked.
    u32 resched = *ti_word(TI_FLAGS) & (1u << TIF_NEED_RESCHED);
    // An alarm the run set must not fire into the record once it is reused.
    hrtimer_cancel(&run_signal.real_timer);
    t_->stack = stack_;
    if (resched && t_ == current) set_ti_thread_flag(current_thread_info(), TIF_NEED_RESCHED);
    // Actions the run changed are the task's.
    if (sighand_) memcpy(sighand_->action, run_sighand.action, sizeof(run_sighand.action));
    t_->sighand = sighand_;
    t_->signal = signal_;
    t_->real_cred = real_cred_;
    t_->cred = cred_;
  }

 private:
  struct task_struct *t_;
  void *stack_;
  struct sighand_struct *sighand_;
  struct signal_struct *signal_;
  const struct cred *real_cred_;
  const struct cred *cred_;
};

// A TLB entry for the code and data pages, in a wired slot for the run.
class user_mapping {
 public:
  user_mapping() {
    old_hi_ = read_c0_entryhi();
    old_wired_ = read_c0_wired();
    write_c0_index(old_wired_);
    tlb_read();
    saved_[0] = read_c0_entryhi(), saved_[1] = read_c0_entrylo0(), saved_[2] = read_c0_entrylo1();
    saved_[3] = read_c0_pagemask();
    write_c0_wired(old_wired_ + 1);
    write_c0_pagemask(0);
    write_c0_entryhi(USER_CODE);
    write_c0_entrylo0(entrylo(user_pages[0]));
    write_c0_entrylo1(entrylo(user_pages[1]));
    write_c0_index(old_wired_);
    tlb_write_indexed();
    write_c0_entryhi(old_hi_);
  }
  ~user_mapping() {
    write_c0_index(old_wired_);
    write_c0_entryhi(saved_[0]);
    write_c0_entrylo0(saved_[1]);
    write_c0_entrylo1(saved_[2]);
    write_c0_pagemask(saved_[3]);
    tlb_write_indexed();
    write_c0_wired(old_wired_);
    write_c0_entryhi(old_hi_);
  }

 private:
  // Cacheable, dirty, valid, global.
  static u32 entrylo(const void *kseg0) {
    u32 pa = (u32)(unsigned long)kseg0 & 0x1FFFFFFFu;
    return ((pa >> 12) << 6) | (3u << 3) | 0x4 | 0x2 | 0x1;
  }
  u32 old_hi_, old_wired_, saved_[4];
};

// Swaps in what a run needs and puts everything back afterwards. Interrupts stay off in the
// test's own code from here to the end, and nothing on the way schedules (the run's thread_info
// never has a reschedule flag: the scheduler sets it on the real task's), so the run starts and
// ends on one CPU: the one whose kernelsp slot the entry from user mode reads.
class run_scope {
 public:
  explicit run_scope(user_result *r)
      : flags_(irq_save()), cpu_(smp_processor_id()), sp_(kernelsp[cpu_]), sys_(exception_handlers[8]),
        armed_(fault_point_arm("kernel.do_exit", exit_hook, nullptr) == 0),
        signals_armed_(fault_point_arm("arch.get_signal", signal_hook, nullptr) == 0) {
    result = r;
    set_except_vector(8, (void *)ut_syscall_exit);
  }
  ~run_scope() {
    ut_pass_syscalls = 0;
    set_except_vector(8, (void *)sys_);
    if (armed_) fault_point_disarm("kernel.do_exit");
    if (signals_armed_) fault_point_disarm("arch.get_signal");
    kernelsp[cpu_] = sp_;
    result = nullptr;
    program = nullptr;
    write_c0_status(flags_);
  }
  int cpu() const { return cpu_; }

 private:
  static u32 irq_save() {
    u32 s = read_c0_status();
    write_c0_status(s & ~1u);
    return s;
  }
  // Initialised in this order: interrupts go off before the CPU is read.
  u32 flags_;
  int cpu_;
  unsigned long sp_, sys_;
  bool armed_, signals_armed_;
};

}  // namespace

user_result run_user(const user_program &p) {
  user_result r = {};
  struct task_struct *task = p.task ? p.task : current;
  // The caller stands on the run's stack for the run: it stays on this CPU should it schedule.
  cpumask_t allowed = current->cpus_allowed;
  if (task == current) set_cpus_allowed_ptr(current, cpumask_of(smp_processor_id()));
  {
  run_scope scope(&r);
  run_thread_info = (unsigned long)ut_stack;
  program = &p;
  injections_done = 0;
  r.frame_addr = stack_top() - PT_SIZE;
  memset(user_pages, 0, sizeof(user_pages));
  memcpy(user_pages[0], p.code, p.words * 4);
  local_flush_icache_range((unsigned long)user_pages[0], (unsigned long)user_pages[0] + 4096);

  user_mapping map;

  // The program's thread_info stands for the task running it on this CPU: the exception
  // handlers enable interrupts, and the tick, the scheduler and the per-CPU data they reach
  // read the running task and the CPU number from it.
  memset(ut_stack, 0, 64);
  *ti_word(TI_TP_VALUE) = p.tls;
  *ti_word(TI_TASK) = (u32)(unsigned long)task;
  *ti_word(TI_CPU) = (u32)scope.cpu();
  run_task_scope task_scope(task);
  // A run starts with nothing queued: what was left before it is not its.
  user_result before = {};
  take_signals(task, &before);
  *ti_word(TI_FLAGS) = p.ti_flags | (p.injected ? 1u << TIF_SIGPENDING : 0);
  if (p.queued) send_sig(p.queued, task, 1);
  ut_pass_syscalls = p.real_syscalls;
  *ti_word(TI_ADDR_LIMIT) = 0x80000000u;
  kernelsp[scope.cpu()] = stack_top();

  struct pt_regs *f = user_frame();
  memset(f, 0, sizeof(*f));
  f->regs[0] = kFrameCanary;  // the entry code stores 0 here: a built frame shows
  f->regs[4] = p.a0;
  f->regs[5] = p.a1;
  f->regs[29] = p.sp;
  f->cp0_epc = USER_CODE;
  f->cp0_status = (read_c0_status() & ~(ST0_CU0 | 0x1Fu)) | ST0_KSU_USER | ST0_EXL;
  if (p.irqs_on) f->cp0_status |= ST0_IE;

  if (ut_enter(f)) {
    r.by_syscall = true;
    memcpy(r.regs, ut_syscall_regs, sizeof(r.regs));
    r.epc = ut_syscall_regs[32];
    r.cause = ut_syscall_regs[33];
  }
  r.frame_built = f->regs[0] != kFrameCanary;
  // Signals queued for the task and not taken by the run are the run's too.
  take_signals(task, &r);
  }
  if (task == current) set_cpus_allowed_ptr(current, &allowed);
  return r;
}

const u32 *user_data_page() { return user_pages[1]; }

bool run_kernel(void (*fn)(void *), void *arg, long *code) {
  user_result r = {};
  run_scope scope(&r);
  run_thread_info = this_thread_info();
  if (ut_call(fn, arg)) return true;
  *code = r.exit_code;
  return false;
}

u32 user_instructions(const user_program &p) {
  u32 before = read_c0_count();
  user_result r = run_user(p);
  u32 after = read_c0_count();
  return r.by_syscall ? (after - before) * 2 : 0;
}

u32 syscall_snippet_instructions(const snippet &s, struct task_struct *task) {
  user_program p = s.program();
  p.real_syscalls = true;
  p.sp = USER_DATA + 4096 - 32;
  p.task = task;
  return user_instructions(p);
}

}  // namespace ktest_user

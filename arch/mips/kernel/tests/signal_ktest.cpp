// Signal frames as user code sees them: a handler's registers and frame, the state that comes
// back after rt_sigreturn and sigreturn (registers, HI/LO, the FP context, a pending FP
// exception), frames that cannot be placed, the restart decision for interrupted calls, and the
// restart record each thread keeps.
//
// The signal to deliver is handed to the frame code by the user-mode fixture (user_program's
// inject), so these cases see the frame code alone; handlers return through trampolines at the
// vDSO offsets of a stand-in vDSO placed at the start of the program's code page.
#include <asm/fpu_csr.h>
#include <asm/signal.h>
#include <asm/thread_info.h>
#include <asm/vdso.h>
#include <vorex/completion.h>
#include <vorex/errno.h>
#include <vorex/kthread.h>
#include <vorex/ktest.h>
#include <vorex/mm_types.h>
#include <vorex/printk.h>
#include <vorex/restart_block.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/string.h>

#include "user_mode.h"

using namespace ktest_user;

extern pgd_t swapper_pg_dir[];

#define SNIPPET(name, body) USER_SNIPPET(sigsnip, name, body)

// Patterns in s0-s7, gp, fp, HI and LO, then a call (4017, which fails at once): the signal is
// delivered on its way back. Afterwards t1/t2 = HI/LO, t3/t4 = the call's v0/a3, and the exit.
SNIPPET(patterns_then_call,
        "\tli $16, 0x51510000\n\tli $17, 0x51510001\n\tli $18, 0x51510002\n\tli $19, 0x51510003\n"
        "\tli $20, 0x51510004\n\tli $21, 0x51510005\n\tli $22, 0x51510006\n\tli $23, 0x51510007\n"
        "\tli $28, 0x6060aaaa\n\tli $30, 0xf0f05555\n\tli $8, 0x12345678\n\tmthi $8\n"
        "\tli $8, 0x9abcdef0\n\tmtlo $8\n\tli $2, 4017\n"
        "sigsnip_call_insn:\n\tsyscall\n"
        "\tmfhi $9\n\tmflo $10\n\tmove $11, $2\n\tmove $12, $7\n\tli $2, 0x7E57\n\tsyscall")
// The same patterns (and t5-t7), then a loop until a handler has run (data word 5 set): the
// signal comes on the way back from an interrupt, which saved every register.
SNIPPET(patterns_then_wait,
        "\tli $16, 0x51510000\n\tli $17, 0x51510001\n\tli $18, 0x51510002\n\tli $19, 0x51510003\n"
        "\tli $20, 0x51510004\n\tli $21, 0x51510005\n\tli $22, 0x51510006\n\tli $23, 0x51510007\n"
        "\tli $28, 0x6060aaaa\n\tli $30, 0xf0f05555\n\tli $8, 0x12345678\n\tmthi $8\n"
        "\tli $8, 0x9abcdef0\n\tmtlo $8\n\tli $13, 0x13131313\n\tli $14, 0x14141414\n\tli $15, 0x15151515\n"
        "\tlui $24, 0x40\n\tori $24, $24, 0x1000\n"
        "sigsnip_wait_insn:\n\tlw $8, 20($24)\n\tbeqz $8, sigsnip_wait_insn\n\tnop\n"
        "\tmfhi $9\n\tmflo $10\n\tli $2, 0x7E57\n\tsyscall")
// The handler: a0, a1, a2, ra and sp to the data page's first words, then every callee-saved
// register, HI and LO overwritten before it returns.
SNIPPET(recording_handler,
        "\tlui $8, 0x40\n\tori $8, $8, 0x1000\n\tsw $4, 0($8)\n\tsw $5, 4($8)\n\tsw $6, 8($8)\n"
        "\tsw $31, 12($8)\n\tsw $29, 16($8)\n\tli $9, 1\n\tsw $9, 20($8)\n"
        "\tli $13, -1\n\tli $14, -1\n\tli $15, -1\n\tli $16, -1\n\tli $17, -1\n\tli $18, -1\n\tli $19, -1\n\tli $20, -1\n\tli $21, -1\n"
        "\tli $22, -1\n\tli $23, -1\n\tli $28, -1\n\tli $30, -1\n\tmthi $0\n\tmtlo $0\n"
        "\tjr $31\n\tnop")
// A handler that sets the inexact cause and enable in the saved FCSR (the context at a2 + 24
// in a real-time frame, its fcsr at + 532) and puts 0x600dbeef into the saved $f20's low word.
SNIPPET(fcsr_handler,
        "\tlw $8, 556($6)\n\tori $8, $8, 0x1080\n\tsw $8, 556($6)\n"
        "\tli $8, 0x600dbeef\n\tsw $8, 456($6)\n"
        "\tlui $8, 0x40\n\tori $8, $8, 0x1000\n\tsw $6, 8($8)\n"
        "\tjr $31\n\tnop")
// sp just above the kernel's half (or an sp the test put in a0), then the call.
SNIPPET(high_sp_then_call, "\tlui $29, 0x8000\n\tori $29, $29, 0x100\n\tli $2, 4017\n\tsyscall\n"
                           "\tli $2, 0x7E57\n\tsyscall")

extern "C" const u32 sigsnip_call_insn[], sigsnip_wait_insn[];

namespace {

constexpr u32 HANDLER_OFF = 0x300;
constexpr u32 VDSO_BASE = USER_CODE;

struct task_struct sig_task;
struct mm_struct sig_mm;
u32 code[VDSO_OFF_SIGRETURN / 4 + 2];

// The program: `main` at the start, `handler` at HANDLER_OFF, the trampolines at their vDSO
// offsets (the vDSO is taken to start at the code page).
user_program program_with(const snippet &main, const snippet &handler) {
  memset(code, 0, sizeof(code));
  memcpy(code, main.start, (main.end - main.start) * 4);
  memcpy(code + HANDLER_OFF / 4, handler.start, (handler.end - handler.start) * 4);
  code[VDSO_OFF_RT_SIGRETURN / 4] = VDSO_INSN_LI_RT_SIGRETURN;
  code[VDSO_OFF_RT_SIGRETURN / 4 + 1] = VDSO_INSN_SYSCALL;
  code[VDSO_OFF_SIGRETURN / 4] = VDSO_INSN_LI_SIGRETURN;
  code[VDSO_OFF_SIGRETURN / 4 + 1] = VDSO_INSN_SYSCALL;
  memset(&sig_task, 0, sizeof(sig_task));
  memset(&sig_mm, 0, sizeof(sig_mm));
  sig_mm.pgd = swapper_pg_dir;
  init_rwsem(&sig_mm.mmap_sem);
  sig_mm.context.vdso = VDSO_BASE;
  sig_task.mm = &sig_mm;
  user_program p = {code, (unsigned int)(sizeof(code) / 4)};
  p.real_syscalls = true;
  p.task = &sig_task;
  return p;
}

struct ksignal usr1(u32 flags) {
  struct ksignal k = {};
  k.sig = SIGUSR1;
  k.info.si_signo = SIGUSR1;
  k.info.si_code = -6;  // SI_TKILL
  k.ka.sa_flags = flags;
  k.ka.handler = (void (*)(int))(unsigned long)(USER_CODE + HANDLER_OFF);
  return k;
}

// The data page word i (what the handlers recorded), and the address of word i.
u32 data_word(int i) { return user_data_page()[i]; }
u32 word_at(u32 uaddr) { return user_data_page()[(uaddr - USER_DATA) / 4]; }

}  // namespace

// Both frame kinds: the handler's registers, the frame's place, and the interrupted state back
// intact after the handler clobbered it.
KTEST_LATE(signal_frame, handler_registers_and_state_after_return) {
  struct {
    const char *what;
    u32 flags;
    u32 size, a1_off, a2_off, tramp;
  } cases[] = {
      {"siginfo", SA_SIGINFO, 784, 24, 152, VDSO_OFF_RT_SIGRETURN},
      {"plain", 0, 632, 0, 24, VDSO_OFF_SIGRETURN},
  };
  for (auto &c : cases) {
    user_program p = program_with(patterns_then_call, recording_handler);
    struct ksignal k = usr1(c.flags);
    p.inject = &k;
    p.injected = 1;
    user_result r = run_user(p);
    KASSERT_TRUE(r.by_syscall);
    u32 sp = data_word(4);
    KEXPECT_EQ(0u, sp & 7);
    KEXPECT_TRUE(sp + c.size + 32 <= p.sp);
    KEXPECT_EQ((u32)SIGUSR1, data_word(0));
    KEXPECT_EQ(c.a1_off ? sp + c.a1_off : 0u, data_word(1));
    KEXPECT_EQ(sp + c.a2_off, data_word(2));
    KEXPECT_EQ(VDSO_BASE + c.tramp, data_word(3));
    if (c.flags & SA_SIGINFO) {
      KEXPECT_EQ((u32)SIGUSR1, word_at(sp + 24));        // si_signo
      KEXPECT_EQ((u32)-6, word_at(sp + 24 + 4));         // si_code
      KEXPECT_EQ(0u, word_at(sp + 152) | word_at(sp + 156));  // uc_flags, uc_link
    }
    // The context's pc is the instruction after the call (the call had returned).
    u32 sc = sp + c.a2_off + (c.flags & SA_SIGINFO ? 24 : 0);
    u32 call = USER_CODE + 4 * (u32)(sigsnip_call_insn - sigsnip_patterns_then_call);
    KEXPECT_EQ(call + 4, word_at(sc + 8));
    KEXPECT_EQ(0u, word_at(sc + 12));
    KEXPECT_EQ(0x51510003u, word_at(sc + 16 + 8 * 19));
    KEXPECT_EQ(0u, word_at(sc + 540));  // no FP state
    for (int i = 0; i < 8; i++) KEXPECT_EQ(0x51510000u + i, r.regs[16 + i]);
    KEXPECT_EQ(0x6060aaaau, r.regs[28]);
    KEXPECT_EQ(0xf0f05555u, r.regs[30]);
    KEXPECT_EQ(89u, r.regs[11]);  // the call's own result (ENOSYS), not overwritten on the way out
    KEXPECT_EQ(1u, r.regs[12]);
    KEXPECT_EQ(0, r.signals);
  }
}

// A signal taken on the way back from an interrupt: the context's pc is the interrupted
// instruction, and HI, LO and the temporaries come back too.
KTEST_LATE(signal_frame, interrupted_code_resumes_intact) {
  user_program p = program_with(patterns_then_wait, recording_handler);
  p.irqs_on = true;
  struct ksignal k = usr1(SA_SIGINFO);
  p.inject = &k;
  p.injected = 1;
  user_result r = run_user(p);
  KASSERT_TRUE(r.by_syscall);
  u32 sc = data_word(2) + 24;
  u32 pc = word_at(sc + 8);
  u32 wait = USER_CODE + 4 * (u32)(sigsnip_wait_insn - sigsnip_patterns_then_wait);
  KEXPECT_TRUE(pc >= wait && pc <= wait + 8);
  for (int i = 0; i < 8; i++) KEXPECT_EQ(0x51510000u + i, r.regs[16 + i]);
  KEXPECT_EQ(0x6060aaaau, r.regs[28]);
  KEXPECT_EQ(0xf0f05555u, r.regs[30]);
  KEXPECT_EQ(0x12345678u, r.regs[9]);
  KEXPECT_EQ(0x9abcdef0u, r.regs[10]);
  KEXPECT_EQ(0x13131313u, r.regs[13]);
  KEXPECT_EQ(0x14141414u, r.regs[14]);
  KEXPECT_EQ(0x15151515u, r.regs[15]);
}

// The FP context goes into the frame and comes back from it; an enabled exception pending in the
// saved FCSR gives SIGFPE after the return, with those bits cleared in the user's copy.
KTEST_LATE(signal_frame, fp_context_and_pending_fp_exception) {
  user_program p = program_with(patterns_then_call, fcsr_handler);
  sig_task.flags |= TF_USED_MATH;
  for (int i = 0; i < 32; i++) sig_task.thread.fpu.fpr[i] = 0x4000000000000000ull + i;
  sig_task.thread.fpu.fcsr = FPU_CSR_RZ;
  struct ksignal k = usr1(SA_SIGINFO);
  p.inject = &k;
  p.injected = 1;
  user_result r = run_user(p);
  KEXPECT_TRUE(!r.by_syscall);
  KEXPECT_EQ(SIGFPE, (int)r.exit_code);
  KEXPECT_EQ(SIGFPE, r.last.si_signo);
  u32 uc = data_word(2), sc = uc + 24;
  KEXPECT_EQ(USED_FP | USED_FR1, word_at(sc + 540));
  KEXPECT_EQ(0x40000000u, word_at(sc + 272 + 8 * 31 + 4));
  KEXPECT_EQ(31u, word_at(sc + 272 + 8 * 31));
  // The handler's inexact enable stays, its cause is cleared in the saved copy and in the task.
  KEXPECT_EQ(FPU_CSR_RZ | FPU_CSR_INE_E, word_at(sc + 532));
  KEXPECT_EQ(FPU_CSR_RZ | FPU_CSR_INE_E, sig_task.thread.fpu.fcsr);
  KEXPECT_EQ(0x4000000000000000ull | 0x600dbeefu, sig_task.thread.fpu.fpr[20]);
  KEXPECT_EQ(0x4000000000000000ull + 21, sig_task.thread.fpu.fpr[21]);
}

// A frame that cannot be written is not: the task dies of SIGSEGV. Below an sp just above the
// user half the frame would cross into the kernel's; an alternate stack on an unmapped page
// faults.
KTEST_LATE(signal_frame, unwritable_frames_end_in_sigsegv) {
  static const u32 kinds[] = {0u, (u32)SA_SIGINFO};
  for (u32 flags : kinds) {
    user_program p = program_with(high_sp_then_call, recording_handler);
    struct ksignal k = usr1(flags);
    p.inject = &k;
    p.injected = 1;
    user_result r = run_user(p);
    KEXPECT_TRUE(!r.by_syscall);
    KEXPECT_EQ(SIGSEGV, (int)r.exit_code);
    KEXPECT_EQ(0u, data_word(0));  // the handler never ran
  }
  user_program p = program_with(patterns_then_call, recording_handler);
  sig_task.sas_ss_sp = 0x00600000;
  sig_task.sas_ss_size = 8192;
  struct ksignal k = usr1(SA_SIGINFO | SA_ONSTACK);
  p.inject = &k;
  p.injected = 1;
  user_result r = run_user(p);
  KEXPECT_TRUE(!r.by_syscall);
  KEXPECT_EQ(SIGSEGV, (int)r.exit_code);
  KEXPECT_EQ(0u, data_word(0));
}

// Where a frame goes: 32 bytes below sp, or at the top of the alternate stack when the action
// asks for it and sp is not on it already (or the stack is disarmed on use).
KTEST_LATE(signal_frame, frame_placement) {
  struct {
    const char *what;
    u32 flags, ss_sp, ss_size, ss_flags, sp, want;
  } cases[] = {
      {"below sp", 0, 0, 0, 0, 0x7f001003, (0x7f001003u - 32 - 784) & ~7u},
      {"no on-stack flag", 0, 0x10000, 0x4000, 0, 0x7f001000, 0x7f001000u - 32 - 784},
      {"no alternate stack", SA_ONSTACK, 0, 0, 0, 0x7f001000, 0x7f001000u - 32 - 784},
      {"to the alternate stack", SA_ONSTACK, 0x10000, 0x4000, 0, 0x7f001000, 0x14000u - 784},
      {"nested on it", SA_ONSTACK, 0x10000, 0x4000, 0, 0x13000, 0x13000u - 32 - 784},
      {"disarmed on use", SA_ONSTACK, 0x10000, 0x4000, SS_AUTODISARM, 0x13000, 0x14000u - 784},
  };
  struct task_struct *t = current;
  unsigned long sp0 = t->sas_ss_sp;
  size_t size0 = t->sas_ss_size;
  unsigned int flags0 = t->sas_ss_flags;
  for (auto &c : cases) {
    t->sas_ss_sp = c.ss_sp;
    t->sas_ss_size = c.ss_size;
    t->sas_ss_flags = c.ss_flags;
    struct pt_regs regs = {};
    regs.regs[29] = c.sp;
    struct ksignal k = usr1(c.flags);
    u32 got = (u32)(unsigned long)get_sigframe(&k, &regs, sizeof(struct rt_sigframe));
    if (got != c.want) ktest_fail(ctx, __FILE__, __LINE__, c.what, got, c.want, false);
  }
  t->sas_ss_sp = sp0;
  t->sas_ss_size = size0;
  t->sas_ss_flags = flags0;
}

// The restart decision: by the interrupted call's code, with or without a handler (and its
// restart flag). The call is 4003 made with a3 = 0x3333; the failed call left v0 = the code,
// a3 = 1 and EPC past the SYSCALL.
KTEST_LATE(signal_frame, restart_decision) {
  enum { NONE, PLAIN, RESTARTING };
  struct {
    u32 code;
    int handler;
    u32 v0, a3, epc;
  } cases[] = {
      {ERESTARTSYS, PLAIN, EINTR, 1, 0x1004},           {ERESTARTSYS, RESTARTING, 4003, 0x3333, 0x1000},
      {ERESTARTNOINTR, PLAIN, 4003, 0x3333, 0x1000},    {ERESTARTNOHAND, RESTARTING, EINTR, 1, 0x1004},
      {ERESTART_RESTARTBLOCK, RESTARTING, EINTR, 1, 0x1004},
      {ERESTARTSYS, NONE, 4003, 0x3333, 0x1000},        {ERESTARTNOINTR, NONE, 4003, 0x3333, 0x1000},
      {ERESTARTNOHAND, NONE, 4003, 0x3333, 0x1000},     {ERESTART_RESTARTBLOCK, NONE, 4253, 0x3333, 0x1000},
      {EINTR, PLAIN, EINTR, 1, 0x1004},                 {EAGAIN, NONE, EAGAIN, 1, 0x1004},
  };
  for (auto &c : cases) {
    struct pt_regs regs = {};
    regs.regs[0] = 4003;
    regs.regs[2] = c.code;
    regs.regs[7] = 1;
    regs.regs[26] = 0x3333;
    regs.cp0_epc = 0x1004;
    struct k_sigaction ka = {};
    ka.sa_flags = c.handler == RESTARTING ? SA_RESTART : 0;
    handle_syscall_restart(&regs, c.handler == NONE ? nullptr : &ka);
    u32 id = c.code * 10 + c.handler;
    if (regs.regs[2] != c.v0) ktest_fail(ctx, __FILE__, __LINE__, "v0", id * 100000 + regs.regs[2], c.v0, false);
    if (regs.regs[7] != c.a3) ktest_fail(ctx, __FILE__, __LINE__, "a3", id * 100000 + regs.regs[7], c.a3, false);
    if (regs.cp0_epc != c.epc) ktest_fail(ctx, __FILE__, __LINE__, "epc", id * 100000 + regs.cp0_epc, c.epc, false);
    KEXPECT_EQ(0u, regs.regs[0]);
  }
  // Without the marker nothing changes.
  struct pt_regs regs = {};
  regs.regs[2] = ERESTARTSYS;
  regs.cp0_epc = 0x1004;
  handle_syscall_restart(&regs, nullptr);
  KEXPECT_EQ((u32)ERESTARTSYS, regs.regs[2]);
  KEXPECT_EQ(0x1004u, regs.cp0_epc);
}

namespace {
long restart_mark_a(struct restart_block *) { return 1; }
long restart_mark_b(struct restart_block *) { return 2; }
struct completion restart_written;
int write_restart_block(void *) {
  current_restart_block()->fn = restart_mark_b;
  complete(&restart_written);
  return 0;
}
}  // namespace

// Each thread has its own restart record: another thread on the same CPU that sets its own while
// this one is switched out leaves this one's alone.
KTEST_LATE(signal_frame, restart_record_is_per_thread) {
  cpumask_t saved = current->cpus_allowed;
  unsigned int cpu = smp_processor_id();
  KASSERT_EQ(0, set_cpus_allowed_ptr(current, cpumask_of(cpu)));
  current_restart_block()->fn = restart_mark_a;
  init_completion(&restart_written);
  struct task_struct *k = kthread_create(write_restart_block, nullptr, "ktest-restart");
  KASSERT_TRUE(!IS_ERR(k));
  kthread_bind(k, cpu);
  wake_up_process(k);
  wait_for_completion(&restart_written);
  KEXPECT_TRUE(current_restart_block()->fn == restart_mark_a);
  set_cpus_allowed_ptr(current, &saved);
}

namespace {
constexpr u32 bit(int sig) { return 1u << ((sig - 1) % 32); }
}  // namespace

// The old sigaction record: flags, handler and the first mask word go in and come back; the
// other three words are neither taken nor reported (written as zero).
KTEST_LATE(signal_frame, old_sigaction_record) {
  struct k_sigaction saved;
  KASSERT_EQ(0, do_sigaction(SIGUSR2, nullptr, &saved));
  struct sigaction32 act = {SA_RESTART | SA_SIGINFO, 0x00401234u, {bit(SIGHUP) | bit(SIGTERM), ~0u, ~0u, ~0u}};
  struct sigaction32 old;
  memset(&old, 0xaa, sizeof(old));
  KEXPECT_EQ(0, sys_sigaction(SIGUSR2, &act, nullptr));
  KEXPECT_EQ(0, sys_sigaction(SIGUSR2, nullptr, &old));
  KEXPECT_EQ((u32)(SA_RESTART | SA_SIGINFO), old.sa_flags);
  KEXPECT_EQ(0x00401234u, old.sa_handler);
  KEXPECT_EQ(bit(SIGHUP) | bit(SIGTERM), old.sa_mask[0]);
  for (int i = 1; i < 4; i++) KEXPECT_EQ(0u, old.sa_mask[i]);
  struct k_sigaction now;
  KASSERT_EQ(0, do_sigaction(SIGUSR2, nullptr, &now));
  KEXPECT_EQ(bit(SIGHUP) | bit(SIGTERM), (u32)now.sa_mask.sig[0]);
  for (int i = 1; i < _NSIG_WORDS; i++) KEXPECT_EQ(0u, (u32)now.sa_mask.sig[i]);

  // Errors, each leaving the action as it was.
  KEXPECT_EQ(-(long)EINVAL, sys_sigaction(SIGKILL, &act, nullptr));
  KEXPECT_EQ(-(long)EINVAL, sys_sigaction(0, &act, nullptr));
  KEXPECT_EQ(-(long)EFAULT, sys_sigaction(SIGUSR2, (const struct sigaction32 *)0x10, nullptr));
  KEXPECT_EQ(0, sys_sigaction(SIGKILL, nullptr, &old));  // reading it is allowed
  KEXPECT_EQ(0u, old.sa_handler);
  KEXPECT_EQ(0, sys_sigaction(SIGUSR2, nullptr, &old));
  KEXPECT_EQ(0x00401234u, old.sa_handler);
  KEXPECT_EQ(0, do_sigaction(SIGUSR2, &saved, nullptr));
}

// The mask to wait under (SIGINT) from the data page, the call whose number is in a0, its v0 and
// a3 into s0/s1 (a call may change the temporaries), then the mask in force after it
// (rt_sigprocmask) to data + 0x40.
SNIPPET(suspend_then_mask,
        "\tmove $2, $4\n\tlui $24, 0x40\n\tori $24, $24, 0x1000\n\tli $8, 2\n\tsw $8, 0x80($24)\n"
        "\taddiu $4, $24, 0x80\n\tli $5, 16\n\tsyscall\n"
        "\tmove $16, $2\n\tmove $17, $7\n\tlui $24, 0x40\n\tori $24, $24, 0x1000\n"
        "\tli $4, 1\n\tli $5, 0\n\taddiu $6, $24, 0x40\n\tli $7, 16\n\tli $2, 4195\n\tsyscall\n"
        "\tli $2, 0x7E57\n\tsyscall")
// A handler that records a2 and the mask in force while it runs (to data + 0x20).
SNIPPET(mask_handler,
        "\tlui $24, 0x40\n\tori $24, $24, 0x1000\n\tsw $6, 8($24)\n"
        "\tli $4, 1\n\tli $5, 0\n\taddiu $6, $24, 0x20\n\tli $7, 16\n\tli $2, 4195\n\tsyscall\n"
        "\tjr $31\n\tnop")

// sigsuspend and rt_sigsuspend from user mode, with SIGUSR1 pending and blocked until the call
// swaps in a mask without it: the handler runs under the call's mask plus its own, the frame
// keeps the mask from before the call, and after the handler the call fails with EINTR and the
// old mask is back.
KTEST_LATE(signal_frame, sigsuspend_handler_then_eintr) {
  struct {
    u32 nr, flags, mask_off;  // mask_off: the saved mask's offset from the handler's a2
  } cases[] = {
      {4072, 0, 592},
      {4199, SA_SIGINFO, 616},
  };
  const u32 before0 = bit(SIGUSR1) | bit(SIGUSR2), before1 = bit(40);
  for (auto &c : cases) {
    user_program p = program_with(suspend_then_mask, mask_handler);
    p.a0 = c.nr;
    p.queued = SIGUSR1;
    INIT_LIST_HEAD(&sig_task.thread_group);  // a process of one thread, for the send
    sig_task.blocked.sig[0] = before0;
    sig_task.blocked.sig[1] = before1;
    struct ksignal k = usr1(c.flags);
    k.ka.sa_mask.sig[0] = bit(SIGTERM);
    p.inject = &k;
    p.injected = 1;
    user_result r = run_user(p);
    KASSERT_TRUE(r.by_syscall);
    KEXPECT_EQ((u32)EINTR, r.regs[16]);
    KEXPECT_EQ(1u, r.regs[17]);
    KEXPECT_EQ(bit(SIGINT) | bit(SIGTERM) | bit(SIGUSR1), data_word(0x20 / 4));
    KEXPECT_EQ(0u, data_word(0x24 / 4));
    u32 saved = data_word(2) + c.mask_off;
    KEXPECT_EQ(before0, word_at(saved));
    KEXPECT_EQ(before1, word_at(saved + 4));
    KEXPECT_EQ(before0, data_word(0x40 / 4));
    KEXPECT_EQ(before1, data_word(0x44 / 4));
    KEXPECT_EQ(1, r.signals);  // the queued SIGUSR1, blocked again, left for the end
  }
}

SNIPPET(one_call, "\tli $2, 4017\n\tsyscall\n\tli $2, 0x7E57\n\tsyscall")
SNIPPET(bare_handler, "\tjr $31\n\tnop")

namespace {
constexpr int kBenchRuns = 100;

// Emulated instructions of kBenchRuns runs of one call, each with one signal handed over on the
// call's way back (or none).
u32 delivery_runs(bool signal, u32 flags) {
  u32 total = 0;
  for (int i = 0; i < kBenchRuns; i++) {
    user_program p = program_with(one_call, bare_handler);
    struct ksignal k = usr1(flags);
    p.inject = &k;
    p.injected = signal ? 1 : 0;
    p.sp = USER_DATA + 4096 - 32;
    u32 n = user_instructions(p);
    if (!n) return 0;
    total += n;
  }
  return total;
}
}  // namespace

// The frame code's share of a signal: building the frame, entering a handler that returns at
// once, and the return through the trampoline and sigreturn (the signal core's choice is not in
// it: the fixture hands the signal over), in emulated instructions per signal, against the same
// runs without a signal.
KTEST_ALONE(bench_kernel, signal_frame_round_trip) {
  u32 base = delivery_runs(false, 0);
  u32 rt = delivery_runs(true, SA_SIGINFO);
  u32 plain = delivery_runs(true, 0);
  KASSERT_TRUE(base && rt > base && plain > base);
  printk("ktest: bench signal frame round trip (siginfo) %u instructions per signal\n", (rt - base) / kBenchRuns);
  printk("ktest: bench signal frame round trip (plain) %u instructions per signal\n", (plain - base) / kBenchRuns);
}

// A SA_SIGINFO action for SIGUSR1 (the handler at HANDLER_OFF) set by the program itself, its
// pid in s1, then a0 kill(pid, a1) calls: with a1 = SIGUSR1 each is delivered on the call's way
// back, runs the handler and returns through the trampoline and rt_sigreturn.
SNIPPET(kill_self_loop,
        "\tmove $16, $4\n\tmove $18, $5\n\tlui $24, 0x40\n\tori $24, $24, 0x1000\n\tli $8, 8\n\tsw $8, 0x100($24)\n"
        "\tlui $8, 0x40\n\tori $8, $8, 0x300\n\tsw $8, 0x104($24)\n"
        "\tli $4, 16\n\taddiu $5, $24, 0x100\n\tli $6, 0\n\tli $7, 16\n\tli $2, 4194\n\tsyscall\n"
        "\tli $2, 4020\n\tsyscall\n\tmove $17, $2\n\tbeqz $16, 2f\n\tnop\n"
        "1:\tmove $4, $17\n\tmove $5, $18\n\tli $2, 4037\n\tsyscall\n"
        "\taddiu $16, $16, -1\n\tbnez $16, 1b\n\tnop\n2:\tli $2, 0x7E57\n\tsyscall")
// A handler that counts its runs in data word 0x80 / 4.
SNIPPET(counting_handler,
        "\tlui $8, 0x40\n\tori $8, $8, 0x1000\n\tlw $9, 0x80($8)\n\taddiu $9, $9, 1\n\tsw $9, 0x80($8)\n"
        "\tjr $31\n\tnop")

namespace {
// For a run as the test task itself (it has a pid to send to), with the signal core choosing:
// lends the task the stand-in vDSO's mm for the scope; its SIGUSR1 action and its mask go back
// as they were.
class as_self_scope {
 public:
  as_self_scope() : mm_(current->mm), blocked_(current->blocked) {
    do_sigaction(SIGUSR1, nullptr, &action_);
    current->mm = &sig_mm;
  }
  ~as_self_scope() {
    current->mm = mm_;
    do_sigaction(SIGUSR1, &action_, nullptr);
    set_current_blocked(&blocked_);
  }
  static void prepare(user_program &p) {
    p.task = nullptr;
    p.real_signals = true;
    p.sp = USER_DATA + 4096 - 32;
  }

 private:
  struct mm_struct *mm_;
  kernel_sigset_t blocked_;
  struct k_sigaction action_;
};

// Emulated instructions of the kill loop of `calls` calls with signal `sig` (0: the permission
// check alone).
u32 kill_loop(u32 calls, int sig) {
  user_program p = program_with(kill_self_loop, counting_handler);
  as_self_scope::prepare(p);
  p.a0 = calls;
  p.a1 = (u32)sig;
  u32 n;
  {
    as_self_scope scope;
    n = user_instructions(p);
  }
  // Every signal ran the handler once.
  return data_word(0x80 / 4) == (sig ? calls : 0) ? n : 0;
}
}  // namespace

// kill(self, SIGUSR1) through the signal core, a handler that returns at once and rt_sigreturn,
// per signal; beside it the same kill with signal 0 (the call alone, no delivery).
KTEST_ALONE(bench_kernel, kill_self_handler_round_trip) {
  constexpr u32 kCalls = 200;
  u32 none = kill_loop(0, SIGUSR1);
  u32 check = kill_loop(kCalls, 0);
  u32 full = kill_loop(kCalls, SIGUSR1);
  KASSERT_TRUE(none && check > none && full > check);
  printk("ktest: bench kill(self, 0) %u instructions per call\n", (check - none) / kCalls);
  printk("ktest: bench kill(self, SIGUSR1) through the handler and rt_sigreturn %u instructions per signal\n",
         (full - none) / kCalls);
}

// SIGUSR1 handled with the action flags in a0: blocked, sent to itself (kill), then rt_sigsuspend
// with an empty mask; its v0 and a3 into s0/s1.
SNIPPET(kill_then_suspend,
        "\tmove $19, $4\n\tlui $24, 0x40\n\tori $24, $24, 0x1000\n\tsw $19, 0x100($24)\n"
        "\tlui $8, 0x40\n\tori $8, $8, 0x300\n\tsw $8, 0x104($24)\n"
        "\tli $4, 16\n\taddiu $5, $24, 0x100\n\tli $6, 0\n\tli $7, 16\n\tli $2, 4194\n\tsyscall\n"
        "\tlui $24, 0x40\n\tori $24, $24, 0x1000\n\tli $8, 0x8000\n\tsw $8, 0x120($24)\n"
        "\tli $4, 1\n\taddiu $5, $24, 0x120\n\tli $6, 0\n\tli $7, 16\n\tli $2, 4195\n\tsyscall\n"
        "\tli $2, 4020\n\tsyscall\n\tmove $4, $2\n\tli $5, 16\n\tli $2, 4037\n\tsyscall\n"
        "\tlui $24, 0x40\n\tori $24, $24, 0x1000\n\taddiu $4, $24, 0x140\n\tli $5, 16\n\tli $2, 4199\n\tsyscall\n"
        "\tmove $16, $2\n\tmove $17, $7\n\tli $2, 0x7E57\n\tsyscall")

// The whole path from user mode: a signal sent with kill and chosen by the signal core ends
// rt_sigsuspend through its handler, and the call fails with EINTR (a3 = 1) even when the action
// asks for restarts.
KTEST_LATE(signal_frame, rt_sigsuspend_ends_with_eintr_after_the_handler) {
  static const u32 flags[] = {(u32)SA_SIGINFO, (u32)(SA_SIGINFO | SA_RESTART), 0u};
  for (u32 f : flags) {
    user_program p = program_with(kill_then_suspend, counting_handler);
    as_self_scope::prepare(p);
    p.a0 = f;
    user_result r;
    {
      as_self_scope scope;
      r = run_user(p);
    }
    KASSERT_TRUE(r.by_syscall);
    KEXPECT_EQ((u32)EINTR, r.regs[16]);
    KEXPECT_EQ(1u, r.regs[17]);
    KEXPECT_EQ(1u, data_word(0x80 / 4));
    KEXPECT_EQ(0, r.signals);
  }
}

// The CPU part of the task record: what the switch saves, the FP and DSP contexts, the
// delay-slot emulation state, the ptrace watch settings and the last fault.
#pragma once

#include <vorex/restart_block.h>
#include <vorex/types.h>

struct mips_abi;

struct mips_fpu_struct {
  u64 fpr[32];
  u32 fcsr;
  u32 vector_csr;
};

struct mips_dsp_state {
  u32 acc[6];  // hi1, lo1, hi2, lo2, hi3, lo3
  u32 control;
};

// ptrace watch-register settings: up to eight address/mask pairs.
struct mips3264_watch_reg_state {
  u32 watchlo[8];
  u16 watchhi[8];
};

struct thread_struct {
  u32 saved_s[8];  // s0..s7 at switch-out
  u32 saved_sp;
  u32 saved_fp;
  u32 saved_ra;
  u32 saved_status;
  struct mips_fpu_struct fpu;
  s32 emu_frame;  // delay-slot emulation frame index, 0x80000000 for none
  u32 emu_branch_pc;
  u32 emu_cont_pc;
  struct mips_dsp_state dsp;
  struct mips3264_watch_reg_state watch;
  // The last fault: bad address, trap number and error code.
  u32 cp0_badvaddr;
  u32 cp0_baduaddr;
  u32 trap_nr;
  u32 error_code;
  const struct mips_abi *abi;
  // The restart record of a system call interrupted by a signal (restart_syscall).
  struct restart_block restart_block;
};

// "No delay-slot emulation frame" in emu_frame.
#define BD_EMUFRAME_NONE ((s32)0x80000000)
// The clone flag that gives the child its own thread pointer.
#define CLONE_SETTLS 0x00080000ul
// Personality flag that turns off address-space randomisation for the process.
#define ADDR_NO_RANDOMIZE 0x0040000u
// The top of the user address space.
#define TASK_SIZE 0x80000000ul
// Personality flag asking for the bottom-up mapping layout.
#define ADDR_COMPAT_LAYOUT 0x0200000u

struct task_struct;
struct pt_regs;
struct mm_struct;

// Building, resetting and releasing a task's CPU state (process.cpp).
int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long kthread_arg, struct task_struct *p);
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
void start_thread(struct pt_regs *regs, unsigned long pc, unsigned long sp);
void exit_thread(struct task_struct *tsk);

// The register switch (switch.S): returns prev, on next's stack.
extern "C" struct task_struct *resume(struct task_struct *prev, struct task_struct *next, void *next_ti);
// The switch sequence the scheduler runs with interrupts off: FPU and DSP hand-over, the LL bit,
// UserLocal, then resume. Returns the task that ran before on this CPU.
struct task_struct *switch_to(struct task_struct *prev, struct task_struct *next);

// The live FPU and thread.fpu (FR=0 register pairs and FCSR); _init_fpu enables the FPU for a
// first use with the given FCSR.
void _save_fp(struct task_struct *t);
void _restore_fp(struct task_struct *t);
void _init_fpu(u32 fcsr);

// FPU ownership: the coprocessor-unusable handler's step for a user COP1 instruction.
void fpu_use_or_emulate(struct pt_regs *regs);
// Gives the running task the FPU, loaded from its saved registers: true when it then owns it.
bool own_fpu_with_context();
// Gives up the running task's FPU, saving the live registers first when `save`.
void lose_fpu(bool save);
// prctl's floating-point register mode.
int mips_get_process_fp_mode(struct task_struct *task);
int mips_set_process_fp_mode(struct task_struct *task, unsigned int value);
void prepare_for_fp_mode_switch(void *mm);

// Where a sleeping task is blocked, and the stack walk behind it.
struct mips_frame_info {
  void *func;
  unsigned long func_size;
  int frame_size;
  int pc_offset;
};
int get_frame_info(struct mips_frame_info *info);
unsigned long thread_saved_pc(struct task_struct *tsk);
unsigned long get_wchan(struct task_struct *task);
// The user program counter and stack pointer a task saved on entry (task_pt_regs, thread_info.h).
#define KSTK_EIP(tsk) (task_pt_regs(tsk)->cp0_epc)
#define KSTK_ESP(tsk) (task_pt_regs(tsk)->regs[29])
unsigned long unwind_stack_by_address(unsigned long stack_page, unsigned long *sp, unsigned long pc,
                                      unsigned long *ra);
unsigned long unwind_stack(struct task_struct *task, unsigned long *sp, unsigned long pc, unsigned long *ra);

unsigned long arch_align_stack(unsigned long sp);
void arch_trigger_all_cpu_backtrace();
void arch_cpu_idle_dead();

// The record iterator of /proc/cpuinfo: one record per online CPU.
struct seq_operations;
extern const struct seq_operations cpuinfo_op;

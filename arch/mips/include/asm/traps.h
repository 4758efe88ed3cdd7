// Exception vectors, trap handlers and the oops report.
#pragma once

#include <asm/branch.h>
#include <asm/dsemul.h>
#include <vorex/atomic.h>
#include <vorex/types.h>

struct pt_regs;
struct notifier_block;

// Boot-time set-up of every vector (boot CPU), and the per-CPU part of it.
void trap_init();
void per_cpu_trap_init(bool is_boot_cpu);

// The exception base: where the vectors are copied (KSEG0).
extern unsigned long ebase;
// First-level handler of each Cause exception code.
extern unsigned long exception_handlers[32];
// Value written to HWREna, and the CPU interrupt lines of the timer, the performance counters
// and the fast debug channel (-1: none).
extern u32 hwrena;
extern int cp0_compare_irq, cp0_compare_irq_shift, cp0_perfcount_irq, cp0_fdc_irq;
// Set by the boot options "rdhwr_noopt" and "noulri".
extern int rdhwr_noopt, noulri;

// Board hooks called by trap_init when set.
extern void (*board_ebase_setup)();
extern void (*board_ejtag_handler_setup)();
extern void (*board_be_init)();
extern void (*board_nmi_handler_setup)();
extern void (*board_cache_error_setup)();
// Decides on a bus error: 0 discard, 1 fix up, anything else fatal.
extern int (*board_be_handler)(struct pt_regs *regs, int is_fixup);

// Stores the first-level handler of exception code n; returns the previous one. Code 0 also
// rewrites the jump at ebase + 0x200.
unsigned long set_except_vector(int n, void *addr);
// Copies `size` bytes of code to ebase + offset (cached, flushed) or to its uncached alias.
void set_handler(unsigned long offset, const void *addr, unsigned long size);
void set_uncached_handler(unsigned long offset, const void *addr, unsigned long size);
// Vectored interrupts do not exist on this system: stops the kernel.
void *set_vi_handler(int n, void (*addr)());

int register_nmi_notifier(struct notifier_block *nb);
int register_cu2_notifier(struct notifier_block *nb);
int cu2_notifier_call_chain(unsigned long val, void *v);
// The coprocessor-2 chain's actions: an unaligned LWC2, LDC2, SWC2 or SDC2 (the frame as data).
#define CU2_EXCEPTION 0
#define CU2_LWC2_OP 1
#define CU2_LDC2_OP 2
#define CU2_SWC2_OP 3
#define CU2_SDC2_OP 4

// Address errors. unaligned_action: 0 emulate, 1 never emulate (signal, or an oops in kernel
// mode), 2 print the registers before each emulation; other values act as 0. Read once per
// exception. unaligned_instructions counts the emulated instructions (a plain increment).
#define UNALIGNED_ACTION_QUIET 0
#define UNALIGNED_ACTION_SIGNAL 1
#define UNALIGNED_ACTION_SHOW 2
extern u32 unaligned_action;
extern u32 unaligned_instructions;
// Makes "unaligned_action" (0644) and "unaligned_instructions" (0444) under mips_debugfs_dir:
// 0, -ENODEV without the directory, -ENOMEM when a file cannot be made.
int debugfs_unaligned();

// The emulated LL/SC link of CPUs without LL/SC: set by LL, cleared by every context switch.
extern int ll_bit;
extern struct task_struct *ll_task;

// Turns an emulator result into a signal; 0 when sig was 0, else 1.
int process_fpemu_return(int sig, void *fault_addr, unsigned long fcr31);
// The common handling of BREAK and trap codes.
void do_trap_or_bp(struct pt_regs *regs, unsigned int code, int si_code, const char *str);

// The oops report: ends the current task, or panics in interrupt context or under
// panic-on-oops. Never returns. Takes only die_lock, so it may be called with any other lock held.
[[noreturn]] void die(const char *str, struct pt_regs *regs);
// The register dump ("$ 0   :" rows, Hi, Lo, epc, ra, Status, Cause, BadVA, PrId).
void show_regs(struct pt_regs *regs);
// show_regs, the modules, the process line, the stack and call trace, and the code around EPC.
void show_registers(struct pt_regs *regs);
// The nine instruction words around pc; reads through the user-access routines (the caller sets
// the address limit).
void show_code(unsigned int *pc);
// Set by the boot option "raw_show_trace": call traces list every text address on the stack.
extern int raw_show_trace;
// The CPU printing a stack dump (dump_stack), -1 when none.
extern atomic_t dump_lock;

// The handler functions the first-level handlers call.
extern "C" {
void do_ade(struct pt_regs *regs);
void do_be(struct pt_regs *regs);
void do_bp(struct pt_regs *regs);
void do_tr(struct pt_regs *regs);
void do_ri(struct pt_regs *regs);
void do_cpu(struct pt_regs *regs);
void do_ov(struct pt_regs *regs);
void do_fpe(struct pt_regs *regs, unsigned long fcr31);
void do_msa_fpe(struct pt_regs *regs, unsigned int msacsr);
void do_msa(struct pt_regs *regs);
void do_mdmx(struct pt_regs *regs);
void do_watch(struct pt_regs *regs);
void do_mcheck(struct pt_regs *regs);
void do_mt(struct pt_regs *regs);
void do_dsp(struct pt_regs *regs);
void do_reserved(struct pt_regs *regs);
void do_ftlb();
[[noreturn]] void cache_parity_error();
[[noreturn]] void nmi_exception_handler(struct pt_regs *regs);
void plat_irq_dispatch();
void do_notify_resume(struct pt_regs *regs, void *unused, u32 thread_info_flags);
// System-call tracing around the call: the number to run (the one given unless refused).
long syscall_trace_enter(struct pt_regs *regs, long syscall);
void syscall_trace_leave(struct pt_regs *regs);
// The TLB exceptions' no-page path: the fault handler over (frame, write, address).
void do_page_fault(struct pt_regs *regs, unsigned long write, unsigned long address);
// The line the verbose first-level handlers print ("Got mcheck at ...").
void exception_report(const char *fmt, unsigned long epc);
// The kernel-thread start path once the thread's function returned: ends the thread with the
// function's result.
[[noreturn]] void kernel_thread_returned(long code);
}

// The SoC's opcode emulation: 0 when it emulated the instruction.
int tlmd_simulate_opcode(struct pt_regs *regs, u32 opcode);
// The TLB dump of the machine-check report.
void dump_tlb_regs();
void dump_tlb_all();

// Entry points the vectors and handlers are built from (assembly).
extern "C" {
extern char except_vec3_generic[], except_vec4[], except_vec_nmi[], except_vec_nmi_end[];
extern char handle_int[], rollback_handle_int[];
extern char handle_adel[], handle_ades[], handle_ibe[], handle_dbe[], handle_sys[], handle_bp[];
extern char handle_ri[], handle_ri_rdhwr[], handle_cpu[], handle_ov[], handle_tr[];
extern char handle_msa_fpe[], handle_fpe[], handle_ftlb[], handle_msa[], handle_mdmx[];
extern char handle_watch[], handle_mcheck[], handle_mt[], handle_dsp[], handle_reserved[];
extern char ret_from_exception[], ret_from_irq[], restore_all[], restore_partial[];
extern char ret_from_fork[], ret_from_kernel_thread[], syscall_exit[];
// The cache-error stub (copied uncached to ebase + 0x100) and the TLB handlers' exits into
// do_page_fault for a load (0) and a store (1).
extern char except_vec2_generic[], except_vec2_generic_end[];
extern char tlb_do_page_fault_0[], tlb_do_page_fault_1[];
}

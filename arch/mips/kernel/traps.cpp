// Exception set-up and the trap handlers.
//
// trap_init copies the vector stubs to the exception base and fills exception_handlers; the
// handler functions below turn user faults into signals and kernel faults into fix-ups or
// oops reports.
#include <asm/cacheflush.h>
#include <asm/cmpxchg.h>
#include <asm/cpu-info.h>
#include <asm/current.h>
#include <asm/extable.h>
#include <asm/fpu_emulator.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/module.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/tlbex.h>
#include <asm/tlmd.h>
#include <asm/traps.h>
#include <asm/processor.h>
#include <vorex/uaccess.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/kdebug.h>
#include <vorex/mm_types.h>
#include <vorex/mm.h>
#include <vorex/rwsem.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/signal.h>
#include <vorex/smp.h>
#include <vorex/sprintf.h>

#include <asm/idle.h>
#include "kernel_limit.h"
#include <vorex/string.h>


// Base address of the exception vectors. trap_init sets it to 0x80000000 before the board hook
// runs, and set_handler and set_except_vector write code at fixed offsets from it, so it must be
// final before the first of those calls.
unsigned long ebase;
// Indexed by the exception code in Cause. set_except_vector stores each entry and returns the
// previous one. trap_init first fills all 32 entries with handle_reserved, so a code with no
// handler of its own reaches do_reserved.
unsigned long exception_handlers[32];
// Mask last computed by per_cpu_trap_init. Bits 0-3 are set on release 6 ISAs and bit 29 for ULRI
// unless noulri. HWREna bit n lets user mode run RDHWR n without trapping into simulate_rdhwr.
u32 hwrena;
int cp0_compare_irq, cp0_compare_irq_shift, cp0_perfcount_irq, cp0_fdc_irq;
// Both are set only by the boot options at the end of this file. rdhwr_noopt picks handle_ri over
// handle_ri_rdhwr for code 10, and noulri keeps bit 29 out of hwrena.
int rdhwr_noopt, noulri;

// Optional board hooks; each is called only when non-null.
void (*board_ebase_setup)();
void (*board_ejtag_handler_setup)();
void (*board_be_init)();
void (*board_nmi_handler_setup)();
// Its return value replaces do_be's action, and 0 means the bus error was handled.
int (*board_be_handler)(struct pt_regs *regs, int is_fixup);

// Run by nmi_exception_handler before it dies.
static struct raw_notifier_head nmi_chain;
// Run by do_cpu for coprocessor 2. trap_init registers default_cu2_call on it last.
static struct raw_notifier_head cu2_chain;

// The kernel's initial address space, on the kernel page directory.
struct mm_struct init_mm = {.pgd = swapper_pg_dir,
                            .mm_users = ATOMIC_INIT(2),
                            .mm_count = ATOMIC_INIT(1),
                            .page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
                            .mmap_sem = __RWSEM_INITIALIZER(init_mm.mmap_sem)};

// C linkage keeps the name unmangled. The format gets epc as its only argument.
extern "C" void exception_report(const char *fmt, unsigned long epc) { printk(fmt, epc); }

// ---- Vector set-up ----

// Encodings written at ebase + 0x200: a J within the vector's 256 MB region, else the full
// address through k0 (lui/ori, jr, nop), which runs past the 8-byte row into free space.
static constexpr u32 insn_j(unsigned long target) { return 0x08000000u | (u32)((target >> 2) & 0x03FFFFFFu); }
// Fills the branch delay slot after J or JR.
static constexpr u32 kNop = 0;
// jr k0.
static constexpr u32 kJrK0 = 0x03400008u;
// lui k0 with the upper 16 bits. For a handler at 0x9FC01234 this gives 0x3C1A9FC0.
static constexpr u32 insn_lui_k0(unsigned long v) { return 0x3C1A0000u | (u32)(v >> 16); }
// ori k0, k0 with the low 16 bits. For 0x9FC01234 this gives 0x375A1234, so k0 ends up holding the
// full address.
static constexpr u32 insn_ori_k0(unsigned long v) { return 0x375A0000u | (u32)(v & 0xFFFF); }

// Installs a handler for exception code n and returns the old one. With LL/SC the store is an
// atomic exchange; without it, interrupts are off around the read and write so nothing runs
// between them. For code 0 on CPUs with the dedicated interrupt vector, it also rewrites the jump
// at ebase + 0x200, so that vector follows the table.
unsigned long set_except_vector(int n, void *addr) {
  unsigned long handler = (unsigned long)addr;
  unsigned long old;
  if (cpu_opt(CPU_OPT_LLSC)) {
    old = __xchg_u32((volatile u32 *)&exception_handlers[n], (u32)handler);
  } else {
    unsigned long flags = arch_local_irq_save();
    old = exception_handlers[n];
    exception_handlers[n] = handler;
    arch_local_irq_restore(flags);
  }
  if (n == 0 && cpu_opt(CPU_OPT_DIVEC)) {
    u32 *buf = (u32 *)(ebase + 0x200);
    unsigned long end;
    // J keeps the top four bits of the address of its delay slot. The short form works only when
    // the handler shares them with ebase + 0x200. Example: ebase 0x80000000 and handler 0x80012340
    // give a top nibble of 0 after the XOR, so J is used; a handler at 0xC0001000 gives 4, so the
    // long form is used.
    if (((handler ^ (ebase + 0x200)) & 0xF0000000ul) == 0) {
      // 0x80012340 >> 2 is 0x200048D0, masked to 0x000048D0, giving 0x080048D0.
      buf[0] = insn_j(handler);
      buf[1] = kNop;
      end = (unsigned long)(buf + 2);
    } else {
      buf[0] = insn_lui_k0(handler);
      buf[1] = insn_ori_k0(handler);
      buf[2] = kJrK0;
      buf[3] = kNop;
      end = (unsigned long)(buf + 4);
    }
    // The words were written through the data cache; without this flush the CPU could fetch the
    // old instructions.
    local_flush_icache_range((unsigned long)buf, end);
  }
  return old;
}

// Copies size bytes of vector code to ebase + offset and flushes that range from the instruction
// cache. trap_init calls it only after ebase is final.
void set_handler(unsigned long offset, const void *addr, unsigned long size) {
  memcpy((void *)(ebase + offset), addr, size);
  local_flush_icache_range(ebase + offset, ebase + offset + size);
}

// Writes through an address built from ebase's low 29 bits with bit 31 set. A null handler panics
// before anything is copied.
void set_uncached_handler(unsigned long offset, const void *addr, unsigned long size) {
  unsigned long uncached_ebase = (ebase & 0x1FFFFFFFul) | 0x80000000ul;
  if (!addr) panic("Trying to set NULL cache error exception handler");
  memcpy((void *)(uncached_ebase + offset), addr, size);
}

// Always BUG()s, so no caller gets a return value.
void *set_vi_handler(int, void (*)()) {
  BUG();  // neither vectored interrupts nor an external interrupt controller here
}

int register_nmi_notifier(struct notifier_block *nb) { return raw_notifier_chain_register(&nmi_chain, nb); }
int register_cu2_notifier(struct notifier_block *nb) { return raw_notifier_chain_register(&cu2_chain, nb); }
int cu2_notifier_call_chain(unsigned long val, void *v) { return raw_notifier_call_chain(&cu2_chain, val, v); }

// Default coprocessor 2 action: kernel mode dies, and user mode gets SIGILL.
static int default_cu2_call(struct notifier_block *, unsigned long, void *data) {
  struct pt_regs *regs = (struct pt_regs *)data;
  if (!user_mode(regs)) die("COP2: Unhandled kernel unaligned access or invalid instruction", regs);
  force_sig(SIGILL, current);
  return NOTIFY_OK;
}
// (int)0x80000000 is the most negative int, which is the lowest priority this notifier can have.
static struct notifier_block default_cu2_call_nb = {default_cu2_call, nullptr, (int)0x80000000};

// Sets up the running CPU's trap state: Status, HWREna, the interrupt vector mode, the ASID
// counter, the active mm, caches, the TLB, Context and pgd_current. It must run on a task with no
// user mm, which the BUG_ON checks.
void per_cpu_trap_init(bool is_boot_cpu) {
  unsigned int cpu = (unsigned int)smp_processor_id();
  struct cpuinfo_mips &c = cpu_data[cpu];

  u32 status_set = ST0_CU0;
  if (c.isa_bits & MIPS_CPU_ISA_IV) status_set |= ST0_XX;
  if (c.ase_bits & CPU_ASE_DSP) status_set |= ST0_MX;
  // Clears the bits in 0xF76000E0 and sets CU0, plus XX for MIPS IV and MX for DSP.
  write_c0_status((read_c0_status() & ~0xF76000E0u) | status_set);

  hwrena = 0;
  bool write_hwrena = false;
  if (c.isa_bits & (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6)) hwrena |= 0xF, write_hwrena = true;
  if ((c.option_bits & CPU_OPT_ULRI) && !noulri) hwrena |= 1u << 29, write_hwrena = true;
  // HWREna is written only when some bit is set; otherwise the register is left as it was, though
  // hwrena still reads 0.
  if (write_hwrena) write_c0_hwrena(hwrena);

  // IV sends interrupts to the vector at ebase + 0x200 that set_except_vector(0) keeps.
  if (c.option_bits & CPU_OPT_DIVEC) write_c0_cause(read_c0_cause() | CAUSEF_IV);

  // Not release 6: the timer is IP7, no performance-counter or fast-debug-channel line.
  cp0_compare_irq = 7;
  cp0_compare_irq_shift = 7;
  cp0_perfcount_irq = -1;
  cp0_fdc_irq = -1;

  // Only the first call on a CPU seeds the counter; later calls keep its value.
  if (!c.asid_counter) c.asid_counter = cpu_asid_first_version();

  // The CPU runs on init_mm as its active mm, so it takes a reference first.
  mmgrab(&init_mm);
  BUG_ON(current->mm);
  set_current_active_mm(&init_mm);

  // Only secondary CPUs initialise their caches here.
  if (!is_boot_cpu) cpu_cache_init();
  tlmd_tlb_init();

  // The CPU number goes into Context bits 25 and up, and this CPU's pgd_current slot starts on the
  // kernel page directory.
  write_c0_context(cpu << 25);
  pgd_current[cpu] = (unsigned long)init_mm.pgd;
}

// Boot-time vector set-up. ebase comes first, then the boot CPU's own state, and an early general
// handler so faults during the rest reach the table. Next every code gets handle_reserved, then
// the specific handlers overwrite theirs. Later set_except_vector calls win over earlier ones.
void __init trap_init() {
  check_wait();

  ebase = 0x80000000ul;
  if (board_ebase_setup) board_ebase_setup();
  per_cpu_trap_init(true);

  // Any early exception now reaches the table.
  set_handler(0x180, except_vec3_generic, 0x80);

  // With the dedicated interrupt vector, the call for code 0 also writes the jump at ebase +
  // 0x200, which the call at 623 rewrites.
  for (int i = 0; i < 32; i++) set_except_vector(i, handle_reserved);

  if (cpu_opt(CPU_OPT_EJTAG) && board_ejtag_handler_setup) board_ejtag_handler_setup();
  if (cpu_opt(CPU_OPT_WATCH)) set_except_vector(23, handle_watch);
  // Copies except_vec4 to 0x200. With DIVEC, set_except_vector(0) below overwrites its first two
  // or four words with the jump to handle_int.
  if (cpu_opt(CPU_OPT_DIVEC)) set_handler(0x200, except_vec4, 8);
  if (board_be_init) board_be_init();

  // Which entry point code 0 gets depends on whether the idle routine is r4k_wait.
  set_except_vector(0, cpu_wait == r4k_wait ? (void *)rollback_handle_int : (void *)handle_int);
  set_except_vector(1, handle_tlbm);
  set_except_vector(2, handle_tlbl);
  set_except_vector(3, handle_tlbs);
  set_except_vector(4, handle_adel);
  set_except_vector(5, handle_ades);
  set_except_vector(6, handle_ibe);
  set_except_vector(7, handle_dbe);
  set_except_vector(8, handle_sys);
  set_except_vector(9, handle_bp);
  // Code 10 handler as chosen by the rdhwr_noopt boot option.
  set_except_vector(10, rdhwr_noopt ? (void *)handle_ri : (void *)handle_ri_rdhwr);
  set_except_vector(11, handle_cpu);
  set_except_vector(12, handle_ov);
  set_except_vector(13, handle_tr);
  set_except_vector(14, handle_msa_fpe);

  if (board_nmi_handler_setup) board_nmi_handler_setup();

  // The FP exception vector is installed only when the CPU has an FPU that raises it.
  if (cpu_opt(CPU_OPT_FPU) && !cpu_opt(CPU_OPT_NOFPUEX)) set_except_vector(15, handle_fpe);
  set_except_vector(16, handle_ftlb);
  // Read-inhibit and execute-inhibit exceptions go to the page-fault path only when the CPU raises
  // them separately.
  if (cpu_has_rixi && cpu_has_rixi_except) {
    set_except_vector(19, tlb_do_page_fault_0);
    set_except_vector(20, tlb_do_page_fault_0);
  }
  set_except_vector(21, handle_msa);
  set_except_vector(22, handle_mdmx);
  if (cpu_opt(CPU_OPT_MCHECK)) set_except_vector(24, handle_mcheck);
  if (boot_cpu_data.ase_bits & CPU_ASE_MT) set_except_vector(25, handle_mt);
  set_except_vector(26, handle_dsp);

  if (board_cache_error_setup) board_cache_error_setup();

  // The R4000 exception model: the general vector at 0x180 (no virtual-coherency exceptions
  // on this family; older models would take it at 0x080).
  if (cpu_opt(CPU_OPT_R4K_EXC))
    set_handler(0x180, except_vec3_generic, 0x80);
  else
    set_handler(0x080, except_vec3_generic, 0x80);

  // 0x400 covers every offset written above, 0x080 through 0x200 plus its stub.
  local_flush_icache_range(ebase, ebase + 0x400);

  // The bus-error fix-up table is empty in this system: nothing to sort.

  register_cu2_notifier(&default_cu2_call_nb);
}

// ---- Shared helpers of the handlers ----

namespace {

// Reads the instruction word at `addr` through the fault-tolerant user access; -EFAULT when
// the address fails the limit check or the read faults.
int read_insn(const struct pt_regs *regs, unsigned long addr, u32 *word) {
  // Constructed with true only for kernel-mode faults, and kept until the copy below returns.
  kernel_limit_if limit(!user_mode(regs));
  if (!access_ok((const void *)addr, 4)) return -EFAULT;
  return copy_from_user(word, (const void *)addr, 4) ? -EFAULT : 0;
}

// All other siginfo fields stay zero.
void force_sig_fault(int sig, int code, unsigned long addr) {
  struct siginfo info = {};
  info.si_signo = sig;
  info.si_code = code;
  info.si_addr = (void *)addr;
  force_sig_info(sig, &info, current);
}

}  // namespace

// ---- Break and trap codes ----

void do_trap_or_bp(struct pt_regs *regs, unsigned int code, int si_code, const char *str) {
  // Longer messages are cut to fit by scnprintf.
  char b[40];
  // A notifier that returns NOTIFY_STOP consumes the trap with no signal.
  if (notify_die(DIE_TRAP, str, regs, code, 0, SIGTRAP) == NOTIFY_STOP) return;

  switch (code) {
    case 6:  // overflow
    case 7:  // divide by zero
      if (!user_mode(regs)) {
        scnprintf(b, sizeof(b), "%s instruction in kernel code", str);
        die(b, regs);
      }
      // Code 7 becomes FPE_INTDIV and code 6 FPE_INTOVF, reported at the faulting EPC.
      force_sig_fault(SIGFPE, code == 7 ? FPE_INTDIV : FPE_INTOVF, regs->cp0_epc);
      break;
    case 12:  // failed kernel assertion
      if (!user_mode(regs)) die("Kernel bug detected", regs);
      force_sig(SIGTRAP, current);
      break;
    case 514:  // return from an emulated delay slot
      // A nonzero result means the delay-slot emulation return was handled and no signal follows.
      if (do_dsemulret(regs)) break;
      if (!user_mode(regs)) die("Math emu break/trap", regs);
      force_sig(SIGTRAP, current);
      break;
    default:
      if (!user_mode(regs)) {
        scnprintf(b, sizeof(b), "%s instruction in kernel code", str);
        die(b, regs);
      }
      // do_bp passes TRAP_BRKPT, which reports address 0; do_tr passes 0, which gives a plain
      // SIGTRAP.
      if (si_code)
        force_sig_fault(SIGTRAP, si_code, 0);
      else
        force_sig(SIGTRAP, current);
  }
}

extern "C" void do_bp(struct pt_regs *regs) {
  u32 opcode;
  // The instruction at the EPC; one that cannot be read gives SIGSEGV instead of a trap.
  if (read_insn(regs, exception_epc(regs), &opcode)) {
    force_sig(SIGSEGV, current);
    return;
  }
  // The 20-bit code field is instruction bits 25..6. Example: code 13 placed in bits 25..16 reads
  // as 13 << 10 = 13312. That is at least 1024, so the swap below gives (0 << 10) | 13 = 13.
  unsigned int bcode = (opcode >> 6) & ((1u << 20) - 1);
  // Assemblers that put the code in bits 25..16 leave it in the upper half of the field.
  if (bcode >= (1u << 10)) bcode = ((bcode & ((1u << 10) - 1)) << 10) | (bcode >> 10);

  // The uprobe, debug and single-step codes are offered to their notifiers first. If not stopped,
  // they and every other code go on to do_trap_or_bp.
  switch (bcode) {
    case 13:
      if (notify_die(DIE_UPROBE, "uprobe", regs, bcode, 9, SIGTRAP) == NOTIFY_STOP) return;
      break;
    case 14:
      if (notify_die(DIE_UPROBE_XOL, "uprobe_xol", regs, bcode, 9, SIGTRAP) == NOTIFY_STOP) return;
      break;
    case 515:
      if (notify_die(DIE_BREAK, "debug", regs, bcode, 9, SIGTRAP) == NOTIFY_STOP) return;
      break;
    case 516:
      if (notify_die(DIE_SSTEPBP, "single_step", regs, bcode, 9, SIGTRAP) == NOTIFY_STOP) return;
      break;
    default:
      break;
  }
  do_trap_or_bp(regs, bcode, TRAP_BRKPT, "Break");
}

extern "C" void do_tr(struct pt_regs *regs) {
  u32 opcode;
  if (read_insn(regs, exception_epc(regs), &opcode)) {
    force_sig(SIGSEGV, current);
    return;
  }
  // Register traps (major opcode 0) carry a 10-bit code; the immediate forms none.
  unsigned int tcode = (opcode >> 26) == 0 ? (opcode >> 6) & ((1u << 10) - 1) : 0;
  // Example: teq with code 7 gives tcode 7, so a user task gets SIGFPE with FPE_INTDIV.
  do_trap_or_bp(regs, tcode, 0, "Trap");
}

extern "C" void do_ov(struct pt_regs *regs) {
  // Kernel-mode overflow dies; user mode gets SIGFPE FPE_INTOVF at the EPC.
  if (!user_mode(regs)) die("Integer overflow", regs);
  force_sig_fault(SIGFPE, FPE_INTOVF, regs->cp0_epc);
}

// ---- Reserved instructions ----

namespace {

// Major opcodes and function fields that do_ri tests.
constexpr u32 kOpSpecial = 0, kOpSpecial3 = 31, kFuncRdhwr = 59, kFuncSync = 15;
constexpr u32 kOpLl = 48, kOpSc = 56;

// True for COP1, COP1X and the FP loads and stores LWC1, LDC1, SWC1 and SDC1.
bool is_fp_insn(u32 opcode) {
  switch (opcode >> 26) {
    case 17: case 19: case 49: case 53: case 57: case 61: return true;
    default: return false;
  }
}

}  // namespace

// LL/SC for CPUs without them: one link bit and the task that owns it. The switch clears the bit.
int ll_bit;
// Last task to run an emulated LL; an SC succeeds only for this task with ll_bit set.
struct task_struct *ll_task;

namespace {

// Returns -1 for anything but LL or SC, 0 when emulated, or a signal number. The address is base
// plus the sign-extended offset: base 0x1000 with offset 0xFFFC gives 0xFFC. A misaligned address
// gives SIGBUS before any access, and rt 0 is never written since $zero stays 0.
int simulate_llsc(struct pt_regs *regs, u32 opcode) {
  u32 op = opcode >> 26;
  if (op != kOpLl && op != kOpSc) return -1;
  unsigned long vaddr = regs->regs[(opcode >> 21) & 31] + (unsigned long)(long)(s16)(opcode & 0xFFFF);
  u32 rt = (opcode >> 16) & 31;
  if (vaddr & 3) return SIGBUS;
  if (op == kOpLl) {
    u32 value;
    if (!access_ok((void *)vaddr, 4) || copy_from_user(&value, (void *)vaddr, 4)) return SIGSEGV;
    // An LL by a new task clears the bit even as it takes ownership. Example: A holds the link and
    // B runs LL, so the bit is 0 and B's SC stores nothing and writes 0. B's next LL finds itself
    // the owner, sets the bit to 1, and its SC stores and writes 1.
    ll_bit = (!ll_task || ll_task == current) ? 1 : 0;
    ll_task = current;
    if (rt) regs->regs[rt] = value;
    return 0;
  }
  if (ll_bit == 0 || ll_task != current) {
    if (rt) regs->regs[rt] = 0;
    return 0;
  }
  u32 value = regs->regs[rt];
  if (!access_ok((void *)vaddr, 4) || copy_to_user((void *)vaddr, &value, 4)) return SIGSEGV;
  if (rt) regs->regs[rt] = 1;
  return 0;
}

// RDHWR: the CPU number, the SYNCI step, Count, its resolution and the thread pointer.
int simulate_rdhwr(struct pt_regs *regs, u32 opcode) {
  if ((opcode >> 26) != kOpSpecial3 || (opcode & 0x3F) != kFuncRdhwr) return -1;
  u32 rt = (opcode >> 16) & 31, rd = (opcode >> 11) & 31;
  u32 value;
  const struct cpuinfo_mips &c = current_cpu_data;
  switch (rd) {
    case 0: value = (u32)smp_processor_id(); break;
    case 1: value = c.icache.linesz < c.dcache.linesz ? c.icache.linesz : c.dcache.linesz; break;
    case 2: value = read_c0_count(); break;
    case 3: value = 2; break;
    case 29: value = *current_thread_info_word(TI_TP_VALUE); break;
    default: return -1;
  }
  if (rt) regs->regs[rt] = value;
  return 0;
}

// A SYNC that traps is treated as done.
bool is_sync(u32 opcode) { return (opcode >> 26) == kOpSpecial && (opcode & 0x3F) == kFuncSync; }

}  // namespace

// Saves EPC and ra first because compute_return_epc moves them past the instruction. Emulations
// are tried in order: LL/SC (only without hardware LL/SC), tlmd, RDHWR, SYNC, FP. A nonzero status
// restores both values, so the signal points at the faulting instruction.
extern "C" void do_ri(struct pt_regs *regs) {
  unsigned long old_epc = regs->cp0_epc, old31 = regs->regs[31];
  unsigned long epc = exception_epc(regs);
  u32 opcode = 0;

  if (notify_die(DIE_RI, "RI Fault", regs, 0, 10, SIGILL) == NOTIFY_STOP) return;
  if (!user_mode(regs)) die("Reserved instruction in kernel code", regs);
  // A negative result ends the handler with nothing emulated.
  if (compute_return_epc(regs) < 0) return;

  int status;
  if (read_insn(regs, epc, &opcode)) {
    status = SIGSEGV;
  } else {
    status = -1;
    if (!cpu_opt(CPU_OPT_LLSC)) status = simulate_llsc(regs, opcode);
    if (status < 0 && tlmd_simulate_opcode(regs, opcode) == 0) status = 0;
    if (status < 0) status = simulate_rdhwr(regs, opcode);
    if (status < 0 && is_sync(opcode)) status = 0;
    if (status < 0 && is_fp_insn(opcode)) {
      // The FP emulator gets the registers as they were at the fault.
      regs->cp0_epc = old_epc;
      regs->regs[31] = old31;
      void *fault_addr = nullptr;
      int sig = fpu_emulator_cop1Handler(regs, &current->thread.fpu, 0, &fault_addr);
      process_fpemu_return(sig, fault_addr, 0);
      return;
    }
    if (status < 0) status = SIGILL;
  }
  // Status 0 keeps the advanced EPC so the task resumes after the emulated instruction.
  if (status > 0) {
    regs->cp0_epc = old_epc;
    regs->regs[31] = old31;
    if (status == SIGILL || status == SIGSEGV || status == SIGBUS)
      force_sig_fault(status, 0, old_epc);
    else
      force_sig(status, current);
  }
}

// ---- Coprocessor unusable ----

extern "C" void do_cpu(struct pt_regs *regs) {
  // Coprocessor number from Cause bits 29..28.
  unsigned int cpid = (regs->cp0_cause >> 28) & 3;
  unsigned long old_epc = regs->cp0_epc, old31 = regs->regs[31];

  // Coprocessor 2 goes to the notifier chain from either mode; the default notifier dies in kernel
  // mode.
  if (cpid == 2) {
    raw_notifier_call_chain(&cu2_chain, 0, regs);
    return;
  }
  if (!user_mode(regs)) die("do_cpu invoked from kernel context!", regs);

  // For CP0 only LL/SC is emulated. With hardware LL/SC, status stays -1 and becomes SIGILL.
  if (cpid == 0) {
    unsigned long epc = exception_epc(regs);
    if (compute_return_epc(regs) < 0) return;
    u32 opcode;
    int status = -1;
    if (read_insn(regs, epc, &opcode))
      status = SIGSEGV;
    else if (!cpu_opt(CPU_OPT_LLSC))
      status = simulate_llsc(regs, opcode);
    if (status < 0) status = SIGILL;
    if (status > 0) {
      regs->cp0_epc = old_epc;
      regs->regs[31] = old31;
      force_sig(status, current);
    }
    return;
  }
  // Coprocessor 3 is SIGILL when the CPU has an FPU, or when its ISA has no COP1X (IV, V or
  // release 6).
  if (cpid == 3 && ((current_cpu_data.option_bits & CPU_OPT_FPU) ||
                    !(current_cpu_data.isa_bits & (MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V |
                                                   MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6)))) {
    force_sig(SIGILL, current);
    return;
  }
  // Coprocessor 1 (or 3 standing for COP1X): the task owns the FPU, or the instruction is
  // emulated.
  fpu_use_or_emulate(regs);
}

// Returns 0 for sig 0, else 1 after sending the signal. For SIGFPE the code comes from bits both
// raised (12..16) and enabled (7..11), taken in the order invalid, divide, overflow, underflow,
// inexact. Example: bits 15 and 10 both give 0x08, which is FPE_FLTDIV. No common bit, as with
// fcr31 0 from do_ri, gives code 0.
int process_fpemu_return(int sig, void *fault_addr, unsigned long fcr31) {
  if (sig == 0) return 0;
  if (sig == SIGFPE) {
    u32 enabled = ((fcr31 >> 12) & 0x1F) & (((fcr31 >> 7) & 0x1F));
    int code = 0;
    if (enabled & 0x10) code = FPE_FLTINV;
    else if (enabled & 0x08) code = FPE_FLTDIV;
    else if (enabled & 0x04) code = FPE_FLTOVF;
    else if (enabled & 0x02) code = FPE_FLTUND;
    else if (enabled & 0x01) code = FPE_FLTRES;
    force_sig_fault(SIGFPE, code, (unsigned long)fault_addr);
  } else if (sig == SIGBUS) {
    force_sig_fault(SIGBUS, BUS_ADRERR, (unsigned long)fault_addr);
  } else if (sig == SIGSEGV) {
    // An address some area holds was refused for its access rights; any other is unmapped.
    int code = SEGV_MAPERR;
    struct mm_struct *mm = current->mm;
    if (mm) {
      down_read(&mm->mmap_sem);
      struct vm_area_struct *vma = find_vma(mm, (unsigned long)fault_addr);
      // find_vma returns the first area ending above the address. The address lies inside it only
      // if the area starts at or below it; a gap is SEGV_MAPERR.
      if (vma && vma->vm_start <= (unsigned long)fault_addr) code = SEGV_ACCERR;
      up_read(&mm->mmap_sem);
    }
    force_sig_fault(SIGSEGV, code, (unsigned long)fault_addr);
  } else {
    force_sig(sig, current);
  }
  return 1;
}

extern "C" void do_fpe(struct pt_regs *regs, unsigned long fcr31) {
  if (notify_die(DIE_FP, "FP exception", regs, 0, 15, SIGFPE) == NOTIFY_STOP) return;
  // Interrupts go on only after the notifiers have had the exception.
  arch_local_irq_enable();
  if (!user_mode(regs)) die("FP exception in kernel code", regs);
  // The FP exception is reported at the EPC with its code taken from fcr31.
  process_fpemu_return(SIGFPE, (void *)(unsigned long)regs->cp0_epc, fcr31);
}

extern "C" void do_msa_fpe(struct pt_regs *regs, unsigned int) {
  if (notify_die(DIE_MSAFP, "MSA FP exception", regs, 0, 14, SIGFPE) == NOTIFY_STOP) return;
  arch_local_irq_enable();
  if (!user_mode(regs)) die("do_msa_fpe invoked from kernel context!", regs);
  force_sig(SIGFPE, current);
}

extern "C" void do_msa(struct pt_regs *) { force_sig(SIGILL, current); }
extern "C" void do_mdmx(struct pt_regs *) { force_sig(SIGILL, current); }

// This CPU has no watch registers (Config1.WR = 0), so a watch exception can only be stale.
extern "C" void do_watch(struct pt_regs *) {
  // Clears the pending watch bit so the exception is not taken again.
  write_c0_cause(read_c0_cause() & ~CAUSEF_WP);
  arch_local_irq_enable();
}

extern "C" void do_mcheck(struct pt_regs *regs) {
  // ST0_TS selects whether the TLB is dumped and the wording of the panic, which always follows.
  bool multi_match = regs->cp0_status & ST0_TS;
  show_regs(regs);
  if (multi_match) {
    dump_tlb_regs();
    printk("\n");
    dump_tlb_all();
  }
  {
    kernel_limit_if limit(!user_mode(regs));
    show_code((unsigned int *)(unsigned long)regs->cp0_epc);
  }
  panic("Caught Machine Check exception - %scaused by multiple matching entries in the TLB.",
        multi_match ? "" : "not ");
}

extern "C" void do_mt(struct pt_regs *regs) {
  // VPEControl does not exist on this core (no MT extension): the reason reads as unknown.
  printk(KERN_DEBUG "*** UNKNOWN THREAD EXCEPTION %d ***\n", 0);
  // The log line comes first in both modes; kernel mode then dies and user mode gets SIGILL.
  if (!user_mode(regs)) die("MIPS MT Thread exception in kernel", regs);
  force_sig(SIGILL, current);
}

extern "C" void do_dsp(struct pt_regs *) {
  // On a CPU with DSP this exception is unexpected and panics; without DSP the task gets SIGILL.
  if (boot_cpu_data.ase_bits & CPU_ASE_DSP) panic("Unexpected DSP exception");
  force_sig(SIGILL, current);
}

extern "C" void do_reserved(struct pt_regs *regs) {
  show_regs(regs);
  // The exception code is Cause bits 6..2, so a Cause of 0x7C prints 31.
  panic("Caught reserved exception %ld - should not happen.", (long)((regs->cp0_cause & 0x7F) >> 2));
}

extern "C" void do_ftlb() {
  printk(KERN_ERR "FTLB error exception\n");
  // Never returns: cache_parity_error panics.
  cache_parity_error();
}

extern "C" void cache_parity_error() {
  u32 reg_val = __read_c0(27, 0);  // CacheErr
  printk("Cache error exception:\n");
  printk("cp0_errorepc == %0*lx\n", 8, (unsigned long)read_c0_errorepc());
  printk("c0_cacheerr == %08x\n", reg_val);
  // Bit 30 tells primary from secondary cache and bit 31 data from instruction. Bits 29..22 are
  // the error flags and 21..0 the index printed below.
  printk("Decoded c0_cacheerr: %s cache fault in %s reference.\n",
         (reg_val & (1u << 30)) ? "secondary" : "primary", (reg_val & (1u << 31)) ? "data" : "insn");
  printk(KERN_ERR "Error bits: %s%s%s%s%s%s%s\n", (reg_val & (1u << 29)) ? "ED " : "",
         (reg_val & (1u << 28)) ? "ET " : "", (reg_val & (1u << 26)) ? "EE " : "",
         (reg_val & (1u << 25)) ? "EB " : "", (reg_val & (1u << 24)) ? "EI " : "",
         (reg_val & (1u << 23)) ? "E1 " : "", (reg_val & (1u << 22)) ? "E0 " : "");
  printk("IDX: 0x%08x\n", reg_val & ((1u << 22) - 1));
  // E0 and E1 also choose which of the two error-address registers get printed.
  if (reg_val & (1u << 22)) printk("DErrAddr0: 0x%0*lx\n", 8, (unsigned long)__read_c0(26, 1));
  if (reg_val & (1u << 23)) printk("DErrAddr1: 0x%0*lx\n", 8, (unsigned long)__read_c0(27, 1));
  panic("Can't handle the cache error!");
}

extern "C" void nmi_exception_handler(struct pt_regs *regs) {
  static bool in_nmi;
  char str[100];
  // Catches an NMI taken while another is being handled on the same path, since in_nmi is never
  // cleared here.
  VX_ASSERT(!in_nmi);
  in_nmi = true;
  raw_notifier_call_chain(&nmi_chain, 0, regs);
  scnprintf(str, sizeof(str), "CPU%d NMI taken, CP0_EPC=%lx\n", smp_processor_id(),
            (unsigned long)regs->cp0_epc);
  // The message keeps the EPC at entry, while die sees the ErrorEPC, where the NMI struck.
  regs->cp0_epc = read_c0_errorepc();
  die(str, regs);
}

extern "C" void do_be(struct pt_regs *regs) {
  // Cause bit 2 separates code 7 (0x1C, data) from code 6 (0x18, instruction).
  bool data = regs->cp0_cause & 4;
  int action = 2;  // fatal
  if (data && !user_mode(regs)) {
    // The kernel's own bus-error table is empty; loaded modules may carry one.
    const struct exception_table_entry *fixup = search_module_dbetables(regs->cp0_epc);
    if (fixup) {
      regs->cp0_epc = fixup->nextinsn;
      action = 0;
    }
  }
  // The board handler's result replaces the fix-up decision, even one already found.
  if (board_be_handler) action = board_be_handler(regs, 0);
  if (action == 0) return;
  printk(KERN_ALERT "%s bus error, epc == %0*lx, ra == %0*lx\n", data ? "Data" : "Instruction", 8,
         (unsigned long)regs->cp0_epc, 8, (unsigned long)regs->regs[31]);
  // The exception code from Cause bits 6..2 is passed as the trap number.
  if (notify_die(DIE_OOPS, "bus error", regs, 0, (int)((regs->cp0_cause & 0x7C) >> 2), SIGBUS) == NOTIFY_STOP)
    return;
  if (!user_mode(regs)) die("Oops", regs);
  force_sig(SIGBUS, current);
}

// ---- Boot options ----

static int __init set_rdhwr_noopt(char *) {
  // Read by trap_init when it chooses the code 10 handler.
  rdhwr_noopt = 1;
  return 1;
}
__setup("rdhwr_noopt", set_rdhwr_noopt);

static int __init ulri_disable(char *) {
  printk(KERN_INFO "Disabling ulri\n");
  // Read by per_cpu_trap_init, which then leaves bit 29 out of hwrena.
  noulri = 1;
  return 1;
}
__setup("noulri", ulri_disable);

// Parity protection is not configurable on this core: accepted and ignored.
static int __init nol1parity(char *) { return 1; }
// Returning 1 marks the option as consumed.
__setup("nol1par", nol1parity);
static int __init nol2parity(char *) { return 1; }
__setup("nol2par", nol2parity);

// The page-fault handler behind the TLB fast paths, and the pinning of user pages.
#include <asm/current.h>
#include <asm/extable.h>
#include <asm/irqflags.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/tlbex.h>
#include <asm/uaccess.h>
#include <vorex/interrupt.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/ratelimit.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/bug.h>
#include <vorex/debug_locks.h>
#include <vorex/uaccess.h>

#include <asm/cpu-info.h>
#include <asm/traps.h>

// The vmalloc area, where faults only copy the kernel's directory entry into the current one.
static constexpr unsigned long VMALLOC_FAULT_START = 0xE0000000ul;
static constexpr unsigned long VMALLOC_FAULT_END = 0xFF1ED000ul;  // inclusive

// The signal code's fault class in the upper half of si_code.
static constexpr int SI_FAULT = 3 << 16;

// Only the value 0x10 in the two masked Status bits counts as user mode; 0x00, 0x08 and 0x18 are
// all treated as kernel frames, so their bad accesses go to no_context instead of raising a
// signal.
static bool frame_from_user(const struct pt_regs *regs) { return (regs->cp0_status & 0x18u) == 0x10u; }
// Takes five bits starting at bit 2 of the saved Cause register; a Cause of 0x0000000C gives 3.
// The result is stored as trap_nr before a signal is sent.
static unsigned int exception_code(const struct pt_regs *regs) { return (regs->cp0_cause >> 2) & 0x1Fu; }

// One limit is shared by every task's SIGSEGV report; the signal itself is sent whether or not the
// report is printed.
static DEFINE_RATELIMIT_STATE(segv_report_limit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// Reads only the first word of the task's own pending set, where SIGKILL (signal 9) is bit 8.
static bool sigkill_pending(const struct task_struct *tsk) {
  return tsk->pending.signal.sig[0] & (1ul << (SIGKILL - 1));
}

// The siginfo starts zeroed, so fields not set here read as zero; SI_FAULT is ORed into the code
// to mark it as a fault-class code.
static void send_fault_signal(int sig, int code, unsigned long address) {
  struct siginfo info = {};
  info.si_signo = sig;
  info.si_errno = 0;
  info.si_code = code | SI_FAULT;
  info.si_addr = (void *)address;
  force_sig_info(sig, &info, current);
}

// A kernel access with no fix-up ends here.
static void no_context(struct pt_regs *regs, unsigned long address) {
  // A nonzero return means the faulting access has a fix-up; the address is still recorded in the
  // thread before returning.
  if (fixup_exception(regs)) {
    current->thread.cp0_baduaddr = address;
    return;
  }
  // Set before printing so that the report is not held up by a lock taken at the time of the
  // fault.
  bust_spinlocks(1);
  // Width 8 with zero padding prints 0x1f0 as 000001f0; ra is general register 31.
  printk(KERN_ALERT "CPU %d Unable to handle kernel paging request at virtual address %0*lx, epc == %0*lx, ra == %0*lx\n",
         smp_processor_id(), 8, address, 8, (unsigned long)regs->cp0_epc, 8, (unsigned long)regs->regs[31]);
  die("Oops", regs);
}

// Copies the kernel's directory entry for a vmalloc address into the directory this CPU uses;
// the access then retries. Takes no lock: it may run in interrupt context or mid-switch.
static void vmalloc_fault(struct pt_regs *regs, unsigned long address) {
  unsigned int i = pgd_index(address);
  // The directory this CPU is currently using, which may belong to a user task rather than be
  // swapper_pg_dir.
  pgd_t *pgd = (pgd_t *)pgd_current[smp_processor_id()] + i;
  pgd_t *pgd_k = init_mm.pgd + i;
  *pgd = *pgd_k;
  // The entry is already copied when this is tested; an entry still pointing at invalid_pte_table
  // means the kernel has no table for the address either, so this is a real bad kernel access.
  if (*pgd_k == (pgd_t)invalid_pte_table) return no_context(regs, address);
  // A directory entry holds the PTE table's address directly, so indexing it yields the kernel
  // PTE.
  pte_t *pte_k = (pte_t *)*pgd_k + pte_index(address);
  if (!(*pte_k & _PAGE_PRESENT)) return no_context(regs, address);
}

// error_code is nonzero for a store fault. si_code is SEGV_MAPERR when no VMA covered the address
// and SEGV_ACCERR when one did but denied the access.
static void bad_area_user(struct pt_regs *regs, unsigned long write, unsigned long address, int si_code) {
  struct task_struct *tsk = current;
  tsk->thread.cp0_baduaddr = address;
  tsk->thread.error_code = write;
  // All three conditions must hold for the report to print: show_unhandled_signals set, no handler
  // for SIGSEGV, and the shared rate limit allowing it.
  if (show_unhandled_signals && unhandled_signal(tsk, SIGSEGV) && __ratelimit(&segv_report_limit)) {
    printk(KERN_INFO "\ndo_page_fault(): sending SIGSEGV to %s for invalid %s %0*lx", tsk->comm,
           write ? "write access to" : "read access from", 8, address);
    printk(KERN_INFO "epc = %0*lx in", 8, (unsigned long)regs->cp0_epc);
    print_vma_addr(" ", regs->cp0_epc);
    printk(KERN_INFO "ra  = %0*lx in", 8, (unsigned long)regs->regs[31]);
    print_vma_addr(" ", regs->regs[31]);
    printk(KERN_INFO "\n");
  }
  tsk->thread.trap_nr = exception_code(regs);
  send_fault_signal(SIGSEGV, si_code, address);
}

static void __do_page_fault(struct pt_regs *regs, unsigned long write, unsigned long address) {
  int si_code = SEGV_MAPERR;

  // Tested before the mm and atomic-context checks, because a vmalloc fault is served without
  // mmap_sem. The bounds are inclusive.
  if (address >= VMALLOC_FAULT_START && address <= VMALLOC_FAULT_END) return vmalloc_fault(regs, address);

  struct task_struct *tsk = current;
  struct mm_struct *mm = tsk->mm;
  bool from_user = frame_from_user(regs);
  unsigned int flags = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
  struct vm_area_struct *vma;
  int fault;
  // With page faults disabled, a nonzero preempt count, or no user address space, the code neither
  // sleeps on mmap_sem nor searches VMAs; this label skips up_read because the lock was never
  // taken.
  if (pagefault_disabled() || preempt_count() || !mm) goto bad_area_nosemaphore;
  if (from_user) flags |= FAULT_FLAG_USER;

retry:
  down_read(&mm->mmap_sem);
  // find_vma returns the first VMA that ends above the address, and that VMA may start above it;
  // the next test lets a grows-down stack expand to cover the address.
  vma = find_vma(mm, address);
  if (!vma) goto bad_area;
  if (vma->vm_start > address) {
    if (!(vma->vm_flags & VM_GROWSDOWN) || expand_stack(vma, address)) goto bad_area;
  }
  // From here on a VMA covers the address, so any rejection is a permission error.
  si_code = SEGV_ACCERR;
  if (write) {
    if (!(vma->vm_flags & VM_WRITE)) goto bad_area;
    flags |= FAULT_FLAG_WRITE;
  } else if (cpu_has_rixi) {
    // With RIXI, an access at the EPC is a fetch and needs VM_EXEC. A VMA without VM_READ is
    // accepted only when the address equals exception_epc(regs).
    if (address == regs->cp0_epc && !(vma->vm_flags & VM_EXEC)) goto bad_area;
    if (!(vma->vm_flags & VM_READ) && exception_epc(regs) != address) goto bad_area;
  } else if (!(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))) {
    goto bad_area;
  }

  fault = handle_mm_fault(vma, address, flags);
  // On VM_FAULT_RETRY the lock has already been released, so this path returns without up_read.
  if ((fault & VM_FAULT_RETRY) && sigkill_pending(tsk)) return;

  if (fault & VM_FAULT_ERROR) {
    if (fault & VM_FAULT_OOM) {
      up_read(&mm->mmap_sem);
      // A kernel access that runs out of memory goes to the fix-up path. A user access calls the
      // OOM handler and then returns.
      if (!from_user) return no_context(regs, address);
      pagefault_out_of_memory();
      return;
    }
    // Still holding the lock, so the fault goes through bad_area, which releases it.
    if (fault & VM_FAULT_SIGSEGV) goto bad_area;
    if (fault & VM_FAULT_SIGBUS) {
      up_read(&mm->mmap_sem);
      if (!from_user) return no_context(regs, address);
      tsk->thread.trap_nr = exception_code(regs);
      tsk->thread.cp0_baduaddr = address;
      send_fault_signal(SIGBUS, BUS_ADRERR, address);
      return;
    }
    BUG();
  }
  // The first pass always has ALLOW_RETRY set and so counts the fault. A retried second pass has
  // it cleared, so that pass neither counts the fault again nor retries: the loop runs at most
  // twice.
  if (flags & FAULT_FLAG_ALLOW_RETRY) {
    if (fault & VM_FAULT_MAJOR)
      tsk->maj_flt++;
    else
      tsk->min_flt++;
    if (fault & VM_FAULT_RETRY) {
      // The generic code has dropped the lock already.
      flags &= ~FAULT_FLAG_ALLOW_RETRY;
      flags |= FAULT_FLAG_TRIED;
      goto retry;
    }
  }
  up_read(&mm->mmap_sem);
  return;

// bad_area releases the lock and falls through. User frames get a signal; kernel frames go to
// no_context, which tries the exception-table fix-up first.
bad_area:
  up_read(&mm->mmap_sem);
bad_area_nosemaphore:
  if (from_user) return bad_area_user(regs, write, address, si_code);
  no_context(regs, address);
}

// C linkage so that the exception code can call it by its plain name.
extern "C" void do_page_fault(struct pt_regs *regs, unsigned long write, unsigned long address) {
  __do_page_fault(regs, write, address);
}

// ---- Pinning user pages ----

// Always the sleeping path: the data cache aliases, so a page must not be pinned behind the
// generic code's back.
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages) {
  // Only the low 20 bits of the count are kept, so a count of -1 becomes 1048575 pages. start is
  // rounded down to its page.
  return (int)get_user_pages_unlocked(start & PAGE_MASK, (unsigned long)nr_pages & 0xFFFFFu, write, 0, pages);
}

// Never sleeps. It returns how many entries of pages were filled, which can be fewer than
// nr_pages; a rejected range returns 0.
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages) {
  start &= PAGE_MASK;
  unsigned long len = (unsigned long)nr_pages << PAGE_SHIFT;
  unsigned long end = start + len;
  if ((start | end | len) & current_addr_limit()) return 0;

  int nr = 0;
  // Interrupts stay off from the first table read to the last reference taken. The saved flags
  // restore the caller's previous state.
  unsigned long flags = arch_local_irq_save();
  pgd_t *pgd = (pgd_t *)pgd_current[smp_processor_id()];
  for (unsigned long addr = start; addr < end;) {
    pgd_t table = pgd[pgd_index(addr)];
    if (table == (pgd_t)invalid_pte_table) break;
    unsigned long next = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
    // next is the start of the following directory span, clamped to end. When addr lies in the
    // last span, next wraps to 0, next - 1 is the largest value, and next becomes end.
    if (next - 1 >= end - 1) next = end;
    bool stopped = false;
    for (; addr < next; addr += PAGE_SIZE) {
      pte_t pte = ((pte_t *)table)[pte_index(addr)];
      // A missing PTE, or a read-only one when writing, ends the whole walk and not just this
      // span; the pages pinned before it stay pinned and counted.
      if (!(pte & _PAGE_PRESENT) || (write && !(pte & _PAGE_WRITE))) {
        stopped = true;
        break;
      }
      struct page *page = pfn_to_page(pte >> _PFN_SHIFT);
      get_page(page);  // takes the head page's reference
      SetPageReferenced(page);
      pages[nr++] = page;
    }
    if (stopped) break;
  }
  arch_local_irq_restore(flags);
  return nr;
}

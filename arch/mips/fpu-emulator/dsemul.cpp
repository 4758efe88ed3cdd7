// Delay-slot emulation frames. When the FPU emulator takes a floating-point branch whose delay
// slot holds an instruction it cannot emulate, that instruction runs natively from a frame in a
// per-process page at DSEMUL_PAGE: the instruction, then break 514. The break brings the thread
// to do_dsemulret, which sends it on to where the branch went.
//
// The page is mapped readable and executable only: a page that user code could also write at a
// fixed address would let any code it can be tricked into writing run there. The kernel writes
// a frame through a colour-matched kernel mapping of the page, found by a forced write access
// (which breaks copy-on-write the way a debugger's write does), then makes the words visible to
// instruction fetch.
#include <asm/cacheflush.h>
#include <asm/cmpxchg.h>
#include <asm/dsemul.h>
#include <asm/fpu_emulator.h>
#include <asm/kmap.h>
#include <asm/mmu.h>
#include <asm/mmu_context.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <vorex/bitmap.h>
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/wait.h>

static_assert(BD_EMUFRAME_NONE == (s32)0x80000000);

namespace {

unsigned long frame_address(int idx) { return DSEMUL_PAGE + (unsigned long)idx * sizeof(struct emuframe); }

bool has_free_frame(struct mm_struct *mm) {
  spin_guard g(&mm->context.dsemul_lock);
  return !mm->context.dsemul_allocmap ||
         find_next_zero_bit(mm->context.dsemul_allocmap, DSEMUL_FRAMES, 0) < (unsigned int)DSEMUL_FRAMES;
}

// A free frame of mm, waiting (killably) while all are taken: its index, or -ENOMEM (no bitmap)
// or -EINTR (a fatal signal came while waiting).
int alloc_emuframe(struct mm_struct *mm) {
  for (;;) {
    int idx;
    {
      spin_guard g(&mm->context.dsemul_lock);
      if (!mm->context.dsemul_allocmap) {
        mm->context.dsemul_allocmap = (u32 *)kzalloc(DSEMUL_FRAMES / 8, GFP_ATOMIC);
        if (!mm->context.dsemul_allocmap) return -ENOMEM;
      }
      idx = bitmap_find_free_region(mm->context.dsemul_allocmap, DSEMUL_FRAMES, 0);
    }
    if (idx >= 0) return idx;
    // Every release wakes all waiters; they race for the frame under the lock above and the
    // losers come back here.
    for (;;) {
      DEFINE_WAIT(wait);
      long err = prepare_to_wait_event(&mm->context.dsemul_waitq, &wait, TASK_KILLABLE);
      if (has_free_frame(mm)) {
        finish_wait(&mm->context.dsemul_waitq, &wait);
        break;
      }
      if (err) return -EINTR;
      schedule();
      finish_wait(&mm->context.dsemul_waitq, &wait);
    }
  }
}

// Writes the frame's two words through a kernel mapping of the page at the user address's
// colour: 0 or a negative errno.
int write_frame(struct mm_struct *mm, int idx, u32 ir) {
  const unsigned long addr = frame_address(idx);
  struct page *page;
  down_read(&mm->mmap_sem);
  long got = get_user_pages_remote(current, mm, addr, 1, 1, 1, &page, nullptr);
  up_read(&mm->mmap_sem);
  if (got != 1) return got < 0 ? (int)got : -EFAULT;
  u32 *kaddr = (u32 *)((char *)kmap_coherent(page, addr) + (addr & ~PAGE_MASK));
  kaddr[0] = ir;
  kaddr[1] = BREAK_MATH;
  kunmap_coherent();
  put_page(page);
  return 0;
}

}  // namespace

void free_emuframe(int idx, struct mm_struct *mm) {
  {
    spin_guard g(&mm->context.dsemul_lock);
    bitmap_clear(mm->context.dsemul_allocmap, (unsigned int)idx, 1);
  }
  wake_up_all(&mm->context.dsemul_waitq);
}

void dsemul_mm_cleanup(struct mm_struct *mm) {
  u32 *map;
  {
    spin_guard g(&mm->context.dsemul_lock);
    map = mm->context.dsemul_allocmap;
    mm->context.dsemul_allocmap = nullptr;
  }
  kfree(map);
}

bool dsemul_thread_cleanup(struct task_struct *tsk) {
  // Only one of the thread's own do_dsemulret and its exit can see the old index.
  s32 idx = (s32)__xchg_u32((volatile u32 *)&tsk->thread.emu_frame, (u32)BD_EMUFRAME_NONE);
  if (idx == BD_EMUFRAME_NONE) return false;
  task_lock(tsk);
  if (tsk->mm) free_emuframe(idx, tsk->mm);
  task_unlock(tsk);
  return true;
}

bool dsemul_thread_rollback(struct pt_regs *regs) {
  struct task_struct *t = current;
  if (regs->cp0_epc < DSEMUL_PAGE || regs->cp0_epc > DSEMUL_PAGE + 4095) return false;
  const s32 idx = t->thread.emu_frame;
  if (idx == BD_EMUFRAME_NONE) return false;
  const unsigned long frame = frame_address(idx);
  if (regs->cp0_epc == frame)
    regs->cp0_epc = t->thread.emu_branch_pc;  // the slot has not run: the branch runs again
  else if (regs->cp0_epc == frame + 4)
    regs->cp0_epc = t->thread.emu_cont_pc;  // the slot ran: on to where the branch went
  t->thread.emu_frame = BD_EMUFRAME_NONE;
  free_emuframe(idx, t->mm);
  return true;
}

bool do_dsemulret(struct pt_regs *regs) {
  if (!dsemul_thread_cleanup(current)) {
    MIPS_FPU_EMU_INC_STATS(errors);
    return false;
  }
  regs->cp0_epc = current->thread.emu_cont_pc;
  MIPS_FPU_EMU_INC_STATS(ds_emul);
  return true;
}

int mips_dsemul(struct pt_regs *regs, u32 ir, unsigned long branch_pc, unsigned long cont_pc) {
  struct task_struct *t = current;
  struct mm_struct *mm = t->mm;
  if (ir == 0) return -1;  // a NOP: nothing to run
  if (!mm) return SIGBUS;

  int idx = t->thread.emu_frame;
  if (idx == BD_EMUFRAME_NONE) {
    idx = alloc_emuframe(mm);
    if (idx < 0) return SIGBUS;
  }
  if (write_frame(mm, idx, ir)) {
    MIPS_FPU_EMU_INC_STATS(errors);
    free_emuframe(idx, mm);
    t->thread.emu_frame = BD_EMUFRAME_NONE;
    return SIGBUS;
  }
  t->thread.emu_branch_pc = branch_pc;
  t->thread.emu_cont_pc = cont_pc;
  t->thread.emu_frame = idx;
  regs->cp0_epc = frame_address(idx);
  flush_cache_sigtramp(regs->cp0_epc);
  return 0;
}
void arch_exit_mmap(struct mm_struct *mm) { dsemul_mm_cleanup(mm); }

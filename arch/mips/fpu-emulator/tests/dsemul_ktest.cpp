// Delay-slot emulation frames on a hand-made address space: its frame page is a real page behind
// a real page-table entry, which the frame code finds by walking the tables and writes through a
// colour-matched kernel mapping. Test threads adopt the space as a user thread would have it.
#include <asm/cacheflush.h>
#include <asm/dsemul.h>
#include <asm/fpu_emulator.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <vorex/completion.h>
#include <vorex/fault_point.h>
#include <vorex/vma.h>
#include <vorex/gfp.h>
#include <vorex/kthread.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/percpu.h>
#include <vorex/rmap.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/signal.h>
#include <vorex/string.h>

#include "adopt_mm.h"
#include "user_mode.h"
#include "wait_until.h"

namespace {

// An address space whose frame page is present (or, with `mapped` false, absent).
struct frame_space {
  struct mm_struct *mm = nullptr;
  struct page *page = nullptr;
  pte_t *table = nullptr;

  // writable: the entry allows writes (a page the space already owns); otherwise it is the
  // read-and-execute entry user space has, and a write must go through a forced fault.
  bool init(bool mapped = true, bool writable = true) {
    mm = mm_alloc();
    if (!mm) return false;
    if (!mapped) return true;
    page = other_colour_page();
    table = (pte_t *)get_zeroed_page(GFP_KERNEL);
    if (!page || !table) return false;
    mm->pgd[pgd_index(DSEMUL_PAGE)] = (unsigned long)table;
    // An anonymous page this space alone maps, as after a first write: a forced write reuses it.
    page->mapping = (struct address_space *)PAGE_MAPPING_ANON;
    atomic_set(&page->page_map_count, 0);
    // Readable and executable as the exec code maps it, already referenced (valid).
    table[pte_index(DSEMUL_PAGE)] = (pte_t)(page_to_pfn(page) << _PFN_SHIFT) | protection_map[VM_READ | VM_EXEC] |
                                    _PAGE_ACCESSED | _PAGE_VALID | (writable ? _PAGE_WRITE : 0u);
    return true;
  }
  ~frame_space() {
    if (table) {
      mm->pgd[pgd_index(DSEMUL_PAGE)] = (unsigned long)invalid_pte_table;
      free_page((unsigned long)table);
    }
    if (page) {
      page->mapping = nullptr;
      page_mapcount_reset(page);
      __free_page(page);
    }
    if (mm) mmput(mm);
  }
  // The frame's words as the kernel reads them through its own address; the frame code has
  // written them back from the user's colour by then.
  const u32 *words() const { return (const u32 *)page_address(page); }
  // A page whose kernel address has the other colour than the frame's user address, so a frame
  // written through the user's colour and never written back shows up as an alias instead of
  // depending on which page the allocator hands out.
  static struct page *other_colour_page() {
    struct page *kept[8] = {};
    struct page *found = nullptr;
    for (struct page *&p : kept) {
      p = alloc_page(GFP_KERNEL | __GFP_ZERO);
      if (!p) break;
      if (!shm_align_mask || (((unsigned long)page_address(p) ^ DSEMUL_PAGE) & shm_align_mask)) {
        found = p;
        p = nullptr;
        break;
      }
    }
    for (struct page *p : kept)
      if (p) __free_page(p);
    return found;
  }
  bool has_map() {
    spin_guard g(&mm->context.dsemul_lock);
    return mm->context.dsemul_allocmap != nullptr;
  }
  bool frame_in_use(int idx) {
    spin_guard g(&mm->context.dsemul_lock);
    return mm->context.dsemul_allocmap && (mm->context.dsemul_allocmap[idx / 32] >> (idx % 32) & 1);
  }
};

// The space adopted for a case, with no delay-slot frame of the thread's left over on either side.
class adopt_frame_mm : public adopt_mm {
 public:
  explicit adopt_frame_mm(struct mm_struct *mm) : adopt_mm(mm) { current->thread.emu_frame = BD_EMUFRAME_NONE; }
  ~adopt_frame_mm() { current->thread.emu_frame = BD_EMUFRAME_NONE; }
};

u32 stat(u32 mips_fpu_emulator_stats::*field) { return this_cpu_ptr(&fpuemustats)->*field; }

constexpr u32 kAddu = 0x00851021;  // addu v0, a0, a1
constexpr u32 kBranch = 0x00400100, kCont = 0x00400200;

}  // namespace

namespace {

// The frame page's area, as the exec code maps it: readable and executable, writable only by a
// forced access. The fault answers for the area and records its flags.
struct frame_area {
  struct vm_area_struct vma;
  unsigned int fault_flags;
  int faults;
};
// Links the frame's area into its space for the scope, as exec's mapping would, with the frame
// page as the area's anonymous page (its anon_vma prepared, mapped once).
class area_link {
 public:
  area_link(struct vm_area_struct *vma, struct page *page) : vma_(vma), page_(page) {
    INIT_LIST_HEAD(&vma->anon_vma_chain);
    error_ = insert_vm_struct(vma->vm_mm, vma);
    if (error_) return;
    linked_ = true;
    error_ = anon_vma_prepare(vma);
    if (error_) return;
    page_mapcount_reset(page);
    page_add_new_anon_rmap(page, vma, vma->vm_start, false);
    rmapped_ = true;
  }
  ~area_link() {
    if (rmapped_) {
      page_remove_rmap(page_, false);
      __ClearPageSwapBacked(page_);
    }
    if (linked_) vma_unlink(vma_->vm_mm, vma_);
    unlink_anon_vmas(vma_);
  }
  int error() const { return error_; }
  area_link(const area_link &) = delete;
  area_link &operator=(const area_link &) = delete;

 private:
  struct vm_area_struct *vma_;
  struct page *page_;
  int error_ = 0;
  bool linked_ = false, rmapped_ = false;
};

// The area over a frame_space's page, with the flags exec gives it.
struct frame_area frame_area_of(const frame_space &fs) {
  return {{.vm_start = DSEMUL_PAGE, .vm_end = DSEMUL_PAGE + 4096, .vm_mm = fs.mm,
           .vm_flags = VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC},
          0, 0};
}

}  // namespace

KTEST_LATE(dsemul, frame_written_through_the_kernel_into_a_read_only_page) {
  frame_space fs;
  KASSERT_TRUE(fs.init(true, false));
  struct frame_area area = {{.vm_start = DSEMUL_PAGE, .vm_end = DSEMUL_PAGE + 4096, .vm_mm = fs.mm, .vm_flags = VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC},
                            0, 0};
  area_link fv(&area.vma, fs.page);
  KASSERT_EQ(0, fv.error());
  adopt_frame_mm as(fs.mm);
  struct pt_regs regs = {};
  KEXPECT_EQ(0, mips_dsemul(&regs, kAddu, kBranch, kCont));
  // The forced write was served in place: the entry is dirty, the page the same.
  KEXPECT_TRUE(*pte_offset(fs.mm->pgd, DSEMUL_PAGE) & _PAGE_MODIFIED);
  KEXPECT_EQ(kAddu, fs.words()[0]);
  KEXPECT_EQ(BREAK_MATH, fs.words()[1]);
  // User space still cannot write it.
  KEXPECT_EQ(0u, *pte_offset(fs.mm->pgd, DSEMUL_PAGE) & (_PAGE_WRITE | _PAGE_DIRTY));
  dsemul_thread_cleanup(current);
}

KTEST_LATE(dsemul, frame_run_and_return) {
  frame_space fs;
  KASSERT_TRUE(fs.init());
  // The frame is pinned through its area, as in a space exec made.
  struct frame_area area = frame_area_of(fs);
  area_link fv(&area.vma, fs.page);
  KASSERT_EQ(0, fv.error());
  adopt_frame_mm as(fs.mm);
  struct task_struct *t = current;
  struct pt_regs regs = {};

  // A NOP needs no frame.
  u32 ds = stat(&mips_fpu_emulator_stats::ds_emul);
  KEXPECT_EQ(-1, mips_dsemul(&regs, 0, kBranch, kCont));
  KEXPECT_EQ(BD_EMUFRAME_NONE, t->thread.emu_frame);
  KEXPECT_TRUE(!fs.has_map());

  KEXPECT_EQ(0, mips_dsemul(&regs, kAddu, kBranch, kCont));
  KEXPECT_EQ(0, t->thread.emu_frame);
  KEXPECT_EQ(DSEMUL_PAGE, (unsigned long)regs.cp0_epc);
  KEXPECT_EQ(kAddu, fs.words()[0]);
  KEXPECT_EQ(BREAK_MATH, fs.words()[1]);
  KEXPECT_TRUE(fs.frame_in_use(0));

  // The break at the frame's second word: on to the continuation, the frame free again.
  regs.cp0_epc = DSEMUL_PAGE + 4;
  KEXPECT_TRUE(do_dsemulret(&regs));
  KEXPECT_EQ(kCont, (u32)regs.cp0_epc);
  KEXPECT_EQ(ds + 1, stat(&mips_fpu_emulator_stats::ds_emul));
  KEXPECT_EQ(BD_EMUFRAME_NONE, t->thread.emu_frame);
  KEXPECT_TRUE(!fs.frame_in_use(0));

  // A break 514 of the program's own: no frame, an error counted, left to the breakpoint handler.
  u32 errors = stat(&mips_fpu_emulator_stats::errors);
  KEXPECT_TRUE(!do_dsemulret(&regs));
  KEXPECT_EQ(errors + 1, stat(&mips_fpu_emulator_stats::errors));
  KEXPECT_EQ(kCont, (u32)regs.cp0_epc);

  // A thread that never reached the break keeps its frame for the next slot, which gets the
  // new word.
  KEXPECT_EQ(0, mips_dsemul(&regs, kAddu, kBranch, kCont));
  KEXPECT_EQ(0, mips_dsemul(&regs, kAddu + 1, kBranch + 16, kCont + 16));
  KEXPECT_EQ(0, t->thread.emu_frame);
  KEXPECT_EQ(kAddu + 1, fs.words()[0]);
  KEXPECT_EQ(kCont + 16, t->thread.emu_cont_pc);
  KEXPECT_TRUE(dsemul_thread_cleanup(t));
  KEXPECT_TRUE(!dsemul_thread_cleanup(t));  // freed once
  KEXPECT_TRUE(!fs.frame_in_use(0));
}

KTEST_LATE(dsemul, rollback_by_position) {
  frame_space fs;
  KASSERT_TRUE(fs.init());
  // The frame is pinned through its area, as in a space exec made.
  struct frame_area area = frame_area_of(fs);
  area_link fv(&area.vma, fs.page);
  KASSERT_EQ(0, fv.error());
  adopt_frame_mm as(fs.mm);
  struct task_struct *t = current;
  static const struct {
    const char *what;
    u32 epc_offset;  // from the frame
    bool in_page;
    bool rolled;
    u32 epc_after;
  } cases[] = {
      {"slot not run: back to the branch", 0, true, true, kBranch},
      {"slot run: on to the continuation", 4, true, true, kCont},
      {"elsewhere in the page: EPC kept", 0x100, true, true, DSEMUL_PAGE + 0x100},
      {"outside the page", 0, false, false, kBranch + 0x1000},
  };
  for (const auto &c : cases) {
    struct pt_regs regs = {};
    KASSERT_EQ(0, mips_dsemul(&regs, kAddu, kBranch, kCont));
    regs.cp0_epc = c.in_page ? DSEMUL_PAGE + c.epc_offset : kBranch + 0x1000;
    KEXPECT_EQ(c.rolled, dsemul_thread_rollback(&regs));
    KEXPECT_EQ(c.epc_after, (u32)regs.cp0_epc);
    KEXPECT_EQ(!c.rolled, fs.frame_in_use(0));
    dsemul_thread_cleanup(t);
  }
  struct pt_regs regs = {};
  regs.cp0_epc = DSEMUL_PAGE;
  KEXPECT_TRUE(!dsemul_thread_rollback(&regs));  // no frame held
}

KTEST_LATE(dsemul, frame_page_missing_gives_sigbus) {
  frame_space fs;
  KASSERT_TRUE(fs.init(false));
  adopt_frame_mm as(fs.mm);
  struct pt_regs regs = {};
  regs.cp0_epc = kBranch;
  u32 errors = stat(&mips_fpu_emulator_stats::errors);
  KEXPECT_EQ(SIGBUS, mips_dsemul(&regs, kAddu, kBranch, kCont));
  KEXPECT_EQ(errors + 1, stat(&mips_fpu_emulator_stats::errors));
  KEXPECT_EQ(BD_EMUFRAME_NONE, current->thread.emu_frame);
  KEXPECT_EQ(kBranch, (u32)regs.cp0_epc);
  KEXPECT_TRUE(!fs.frame_in_use(0));
}

namespace {

struct waiter {
  struct mm_struct *mm;
  struct completion done;
  int result;
  int frame;
  struct task_struct *task;
};

int wait_for_frame(void *arg) {
  struct waiter *w = (struct waiter *)arg;
  {
    adopt_frame_mm as(w->mm);
    struct pt_regs regs = {};
    w->result = mips_dsemul(&regs, kAddu, kBranch, kCont);
    w->frame = current->thread.emu_frame;
    if (w->result == 0) dsemul_thread_cleanup(current);
  }
  // The fatal signal of the second case is the test's: it is not left pending on the way out.
  current->pending.signal.sig[0] &= ~(1ul << (SIGKILL - 1));
  volatile u32 *flags = (volatile u32 *)((char *)current->stack + TI_FLAGS);
  *flags = *flags & ~(1u << TIF_SIGPENDING);
  complete(&w->done);
  ktest_park();
}

bool sleeping(struct task_struct *t) { return READ_ONCE(t->state) == TASK_KILLABLE; }

}  // namespace

KTEST_LATE(dsemul, full_page_waits_killably) {
  frame_space fs;
  KASSERT_TRUE(fs.init());
  // The frame is pinned through its area, as in a space exec made.
  struct frame_area area = frame_area_of(fs);
  area_link fv(&area.vma, fs.page);
  KASSERT_EQ(0, fv.error());
  {
    // 512 threads each holding a frame, as this one thread taking them in turn.
    adopt_frame_mm as(fs.mm);
    for (int i = 0; i < DSEMUL_FRAMES; i++) {
      struct pt_regs regs = {};
      current->thread.emu_frame = BD_EMUFRAME_NONE;
      KASSERT_EQ(0, mips_dsemul(&regs, kAddu, kBranch, kCont));
      KASSERT_EQ(i, current->thread.emu_frame);
    }
  }

  // A 513th waits until one is freed, and gets that one.
  struct waiter w = {fs.mm, {}, -100, -1, nullptr};
  init_completion(&w.done);
  w.task = kthread_run(wait_for_frame, &w, "dsemul-wait");
  KASSERT_TRUE(!IS_ERR(w.task));
  KEXPECT_WITHIN(1000, sleeping(w.task));
  KEXPECT_TRUE(!completion_done(&w.done));
  free_emuframe(300, fs.mm);
  KEXPECT_WITHIN(1000, completion_done(&w.done));
  KEXPECT_EQ(0, w.result);
  KEXPECT_EQ(300, w.frame);
  KEXPECT_TRUE(!fs.frame_in_use(300));  // it released it again

  // All taken once more: a fatal signal while waiting gives SIGBUS and takes no frame.
  {
    adopt_frame_mm as(fs.mm);
    struct pt_regs regs = {};
    KASSERT_EQ(0, mips_dsemul(&regs, kAddu, kBranch, kCont));
    current->thread.emu_frame = BD_EMUFRAME_NONE;  // the frame stays taken
  }
  struct waiter k = {fs.mm, {}, -100, -1, nullptr};
  init_completion(&k.done);
  k.task = kthread_run(wait_for_frame, &k, "dsemul-kill");
  KASSERT_TRUE(!IS_ERR(k.task));
  KEXPECT_WITHIN(1000, sleeping(k.task));
  k.task->pending.signal.sig[0] |= 1ul << (SIGKILL - 1);
  volatile u32 *flags = (volatile u32 *)((char *)k.task->stack + TI_FLAGS);
  *flags = *flags | (1u << TIF_SIGPENDING);
  wake_up_process(k.task);
  KEXPECT_WITHIN(1000, completion_done(&k.done));
  KEXPECT_EQ(SIGBUS, k.result);
  KEXPECT_EQ(BD_EMUFRAME_NONE, k.frame);
  for (int i = 0; i < DSEMUL_FRAMES; i++) KEXPECT_TRUE(fs.frame_in_use(i));
}

KTEST_LATE(dsemul, exit_cleanup_of_a_task) {
  // Exit frees the frame of the task it is given, while that task still has its address space;
  // one that has already let go of it only loses the index.
  frame_space fs;
  KASSERT_TRUE(fs.init());
  // The frame is pinned through its area, as in a space exec made.
  struct frame_area area = frame_area_of(fs);
  area_link fv(&area.vma, fs.page);
  KASSERT_EQ(0, fv.error());
  struct task_struct *self = current;
  adopt_frame_mm as(fs.mm);
  struct pt_regs regs = {};
  KASSERT_EQ(0, mips_dsemul(&regs, kAddu, kBranch, kCont));
  const s32 mine = self->thread.emu_frame;
  KEXPECT_TRUE(fs.frame_in_use(mine));
  KEXPECT_TRUE(dsemul_thread_cleanup(self));
  KEXPECT_TRUE(!fs.frame_in_use(mine));
  KEXPECT_EQ(BD_EMUFRAME_NONE, self->thread.emu_frame);

  KASSERT_EQ(0, mips_dsemul(&regs, kAddu, kBranch, kCont));
  self->mm = nullptr;
  KEXPECT_TRUE(dsemul_thread_cleanup(self));
  self->mm = fs.mm;
  KEXPECT_EQ(BD_EMUFRAME_NONE, self->thread.emu_frame);
  KEXPECT_TRUE(fs.frame_in_use(mine));  // nothing freed without the space
}

KTEST_LATE(dsemul, statistics_sum_the_cpus) {
  KASSERT_TRUE(cpu_online(1));
  struct mips_fpu_emulator_stats saved0 = per_cpu(fpuemustats, 0), saved1 = per_cpu(fpuemustats, 1);
  per_cpu(fpuemustats, 0).ds_emul = 7;
  per_cpu(fpuemustats, 1).ds_emul = 5;
  per_cpu(fpuemustats, 0).loads = 0xFFFFFFFF;
  per_cpu(fpuemustats, 1).loads = 2;
  u64 v = 0;
  KEXPECT_EQ(0, fpuemu_stat_get((void *)__builtin_offsetof(struct mips_fpu_emulator_stats, ds_emul), &v));
  KEXPECT_EQ(12ull, v);
  KEXPECT_EQ(0, fpuemu_stat_get((void *)__builtin_offsetof(struct mips_fpu_emulator_stats, loads), &v));
  KEXPECT_EQ(0x100000001ull, v);  // summed in 64 bits
  per_cpu(fpuemustats, 0) = saved0;
  per_cpu(fpuemustats, 1) = saved1;
}

// ---- On the model: user code whose FP branch slots run from the frame page ----

namespace {

#define DS_SNIPPET(name, body)                                                                     \
  extern "C" const u32 dsnip_##name[], dsnip_##name##_end[];                                        \
  __asm__(".pushsection .rodata.ut_snippets, \"a\"\n\t.set push\n\t.set noreorder\n"                \
          "\t.set noat\n\t.set hardfloat\n\t.set mips32r2\n\t.align 2\ndsnip_" #name ":\n" body      \
          "\ndsnip_" #name "_end:\n\t.set pop\n\t.popsection\n");                                   \
  static const ktest_user::snippet name = {dsnip_##name, dsnip_##name##_end};

// A taken BC1T (0 == 0) whose slot computes v0 from a0 and a1; the li is jumped over, the
// syscall at +16 ends the run.
DS_SNIPPET(bc1t_addu, "\tc.eq.s $f0, $f0\n\tbc1t 1f\n\taddu $2, $4, $5\n\tli $2, 0\n1:\tsyscall")
DS_SNIPPET(bc1t_subu, "\tc.eq.s $f0, $f0\n\tbc1t 1f\n\tsubu $2, $4, $5\n\tli $2, 0\n1:\tsyscall")
DS_SNIPPET(bc1t_nop, "\tc.eq.s $f0, $f0\n\tbc1t 1f\n\tnop\n\tli $2, 0\n1:\tsyscall")
DS_SNIPPET(own_break514, "\tbreak 514\n\tsyscall")

// The program's task: an FP user, with the frame space as its address space.
struct task_struct ds_task;

ktest_user::user_result run_in(struct mm_struct *mm, const ktest_user::snippet &s) {
  memset(&ds_task, 0, sizeof(ds_task));
  spin_lock_init(&ds_task.alloc_lock);
  strcpy(ds_task.comm, "dsemul");
  ds_task.flags = TF_USED_MATH;
  ds_task.mm = ds_task.active_mm = mm;
  ds_task.thread.emu_frame = BD_EMUFRAME_NONE;
  ktest_user::user_program p = s.program();
  p.task = &ds_task;
  p.a0 = 7;
  p.a1 = 5;
  return ktest_user::run_user(p);
}

}  // namespace

KTEST_LATE(dsemul, user_slot_runs_from_the_frame) {
  using ktest_user::USER_CODE;
  frame_space fs;
  KASSERT_TRUE(fs.init(true, false));  // read and execute only, as exec maps it
  struct frame_area area = {{.vm_start = DSEMUL_PAGE, .vm_end = DSEMUL_PAGE + 4096, .vm_mm = fs.mm, .vm_flags = VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC},
                            0, 0};
  area_link fv(&area.vma, fs.page);
  KASSERT_EQ(0, fv.error());
  adopt_frame_mm as(fs.mm);  // this CPU runs on the space's page tables and ASID

  static const struct {
    const char *what;
    const ktest_user::snippet *s;
    u32 v0;        // at the syscall
    u32 ds_emul;   // frames completed
    u32 frame_word;
  } cases[] = {
      {"addu from the frame", &bc1t_addu, 12, 1, 0x00851021},
      {"a new slot word is the one run", &bc1t_subu, 2, 1, 0x00851023},
      {"a NOP needs no frame", &bc1t_nop, 0, 0, 0x00851023},
  };
  for (const auto &c : cases) {
    u32 ds = stat(&mips_fpu_emulator_stats::ds_emul);
    ktest_user::user_result r = run_in(fs.mm, *c.s);
    KEXPECT_TRUE(r.by_syscall);
    KEXPECT_EQ(USER_CODE + 16, r.epc);
    KEXPECT_EQ(c.v0, r.regs[2]);
    KEXPECT_EQ(c.ds_emul, stat(&mips_fpu_emulator_stats::ds_emul) - ds);
    KEXPECT_EQ(c.frame_word, fs.words()[0]);
    KEXPECT_EQ(BD_EMUFRAME_NONE, ds_task.thread.emu_frame);
    KEXPECT_TRUE(!fs.frame_in_use(0));
    KEXPECT_EQ(0, r.signals);
  }

  // A break 514 of the program's own: SIGTRAP, an error counted.
  u32 errors = stat(&mips_fpu_emulator_stats::errors);
  ktest_user::user_result r = run_in(fs.mm, own_break514);
  KEXPECT_TRUE(!r.by_syscall);
  KEXPECT_EQ(SIGTRAP, r.last.si_signo);
  KEXPECT_EQ(errors + 1, stat(&mips_fpu_emulator_stats::errors));
}

// The cost of a delay slot run through a frame (the CpU trap, the frame written, the break 514
// and the return), over the same branch with a NOP in its slot, in emulated instructions.
KTEST_ALONE(bench_dsemul, bc1t_slot_through_a_frame) {
  frame_space fs;
  KASSERT_TRUE(fs.init(true, false));
  struct frame_area area = {{.vm_start = DSEMUL_PAGE, .vm_end = DSEMUL_PAGE + 4096, .vm_mm = fs.mm, .vm_flags = VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC},
                            0, 0};
  area_link fv(&area.vma, fs.page);
  adopt_frame_mm as(fs.mm);
  auto cost = [&](const ktest_user::snippet &s) {
    memset(&ds_task, 0, sizeof(ds_task));
    spin_lock_init(&ds_task.alloc_lock);
    ds_task.flags = TF_USED_MATH;
    ds_task.mm = ds_task.active_mm = fs.mm;
    ds_task.thread.emu_frame = BD_EMUFRAME_NONE;
    ktest_user::user_program p = s.program();
    p.task = &ds_task;
    return ktest_user::user_instructions(p);
  };
  u32 nop = cost(bc1t_nop), frame = cost(bc1t_addu);
  KASSERT_TRUE(nop && frame > nop);
  printk("ktest: bench dsemul %u instructions for a slot through a frame (%u for the run without)\n",
         frame - nop, nop);
}

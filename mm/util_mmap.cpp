// Mapping on behalf of the kernel (the mmap calls and the program loader), and which area is a
// task's stack.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>

unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flag, unsigned long pgoff) {
  struct mm_struct *mm = current->mm;
  unsigned long populate;
  if (down_write_killable(&mm->mmap_sem)) return (unsigned long)-EINTR;
  unsigned long ret = do_mmap(file, addr, len, prot, flag, 0, pgoff, &populate);
  up_write(&mm->mmap_sem);
  if (populate) __mm_populate(ret, populate, 1);
  return ret;
}

unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flag, unsigned long offset) {
  if (offset + ((len + PAGE_SIZE - 1) & PAGE_MASK) < offset) return (unsigned long)-EINVAL;
  if (offset & ~PAGE_MASK) return (unsigned long)-EINVAL;
  return vm_mmap_pgoff(file, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

// The user frame sits at the top of the task's kernel stack.
static const struct pt_regs *task_user_regs(struct task_struct *t) {
  return (const struct pt_regs *)((unsigned long)task_thread_info(t) + THREAD_SIZE - KERNEL_STACK_TOP_GAP -
                                  PT_SIZE);
}

bool vma_is_stack_for_task(struct vm_area_struct *vma, struct task_struct *t) {
  unsigned long sp = task_user_regs(t)->regs[29];
  return vma->vm_start <= sp && sp <= vma->vm_end;
}

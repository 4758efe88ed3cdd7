// Reading and writing another address space through pinned pages: the debugger's peek and poke,
// the delay-slot frames and /proc's command line. Also lets a kernel thread borrow a user space.
#include <asm/kmap.h>
#include <asm/mmu_context.h>
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/pagemap.h>
#include <vorex/preempt.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/string.h>

int set_page_dirty_lock(struct page *page) {
  lock_page(page);
  int ret = set_page_dirty(page);
  unlock_page(page);
  return ret;
}

int __access_remote_vm(struct task_struct *tsk, struct mm_struct *mm, unsigned long addr, void *buf, int len,
                       int write) {
  char *cursor = (char *)buf;
  // The lock is held across the whole copy: the pages stay where the walk found them.
  down_read(&mm->mmap_sem);
  while (len > 0) {
    struct page *page;
    struct vm_area_struct *vma;
    // Always forced: a debugger reads what is unreadable and writes private copies of text.
    if (get_user_pages_remote(tsk, mm, addr, 1, write, 1, &page, &vma) <= 0) break;
    const unsigned long offset = addr & (PAGE_SIZE - 1);
    int bytes = (int)(PAGE_SIZE - offset);
    if (bytes > len) bytes = len;
    char *kaddr = (char *)page_address(page);
    if (write) {
      copy_to_user_page(vma, page, addr, kaddr + offset, cursor, (unsigned long)bytes);
      set_page_dirty_lock(page);
    } else {
      copy_from_user_page(vma, page, addr, cursor, kaddr + offset, (unsigned long)bytes);
    }
    put_page(page);
    len -= bytes;
    cursor += bytes;
    addr += (unsigned long)bytes;
  }
  up_read(&mm->mmap_sem);
  return (int)(cursor - (char *)buf);
}

int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, int write) {
  return __access_remote_vm(nullptr, mm, addr, buf, len, write);
}

int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, int write) {
  struct mm_struct *mm = get_task_mm(tsk);
  if (!mm) return 0;
  int ret = __access_remote_vm(tsk, mm, addr, buf, len, write);
  mmput(mm);
  return ret;
}

int get_cmdline(struct task_struct *task, char *buffer, int buflen) {
  struct mm_struct *mm = get_task_mm(task);
  if (!mm) return 0;
  int res = 0;
  if (!mm->arg_end) goto out;  // still being set up by exec

  unsigned long arg_start, arg_end, env_start, env_end;
  down_read(&mm->mmap_sem);
  arg_start = mm->arg_start;
  arg_end = mm->arg_end;
  env_start = mm->env_start;
  env_end = mm->env_end;
  up_read(&mm->mmap_sem);
  {
    unsigned long len = arg_end - arg_start;
    if (len > (unsigned long)buflen) len = (unsigned long)buflen;
    res = access_process_vm(task, arg_start, buffer, (int)len, 0);
    // A process that rewrote its arguments past their end (setproctitle) may run on into the
    // environment: the command line is then the string up to the first NUL.
    if (res > 0 && buffer[res - 1] != '\0' && len < (unsigned long)buflen) {
      int n = (int)strnlen(buffer, (size_t)res);
      if (n < res) {
        res = n;
      } else {
        unsigned long more = env_end - env_start;
        if (more > (unsigned long)(buflen - res)) more = (unsigned long)(buflen - res);
        res += access_process_vm(task, env_start, buffer + res, (int)more, 0);
        res = (int)strnlen(buffer, (size_t)res);
      }
    }
  }
out:
  mmput(mm);
  return res;
}

void use_mm(struct mm_struct *mm) {
  struct task_struct *tsk = current;
  task_lock(tsk);
  struct mm_struct *active_mm = tsk->active_mm;
  if (active_mm != mm) {
    mmgrab(mm);
    tsk->active_mm = mm;
  }
  tsk->mm = mm;
  preempt_disable();
  switch_mm(active_mm, mm);
  preempt_enable();
  task_unlock(tsk);
  if (active_mm != mm) mmdrop(active_mm);
}

void unuse_mm(struct mm_struct *mm) {
  (void)mm;
  struct task_struct *tsk = current;
  task_lock(tsk);
  // The space stays the active one (its page tables stay loaded) until the next switch.
  tsk->mm = nullptr;
  task_unlock(tsk);
}

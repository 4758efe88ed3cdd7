// Locking memory: the mlock family of calls, the per-area flag change with its accounting, the
// marking of pages that locked areas map, and the charge for locked System V segments.
//
// A page mapped by a locked area is "mlocked" and kept on the unevictable list, where reclaim
// does not look; it goes back to an evictable list when the last area that locks it lets go.
#include <asm/pgtable.h>
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/pfn.h>
#include <vorex/memcontrol.h>
#include <vorex/resource.h>
#include <vorex/rmap.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/spinlock.h>
#include <vorex/swap.h>
#include <vorex/syscalls.h>
#include <vorex/vma.h>
#include <vorex/vmstat.h>

#include "gup.h"
#include "lru.h"

static_assert(VM_LOCKED == 0x2000 && VM_LOCKONFAULT == 0x80000);
static_assert((1u << PG_mlocked) == 0x100000 && (1u << PG_unevictable) == 0x80000);
// Both lock bits always go together.
static constexpr unsigned long kLockedClear = VM_LOCKED | VM_LOCKONFAULT;

bool can_do_mlock() { return task_rlimit(current, RLIMIT_MEMLOCK) != 0 || capable(CAP_IPC_LOCK); }

// ---- Pages ----

void mlock_vma_page(struct page *page) {
  VX_ASSERT(PageLocked(page));
  page = compound_head(page);
  if (TestSetPageMlocked(page)) return;
  inc_zone_page_state(page, NR_MLOCK);
  count_vm_event(UNEVICTABLE_PGMLOCKED);
  // Off its list and back: putback_lru_page sees "mlocked" and chooses the unevictable list.
  if (!isolate_lru_page(page)) putback_lru_page(page);
}

void clear_page_mlock(struct page *page) {
  if (!TestClearPageMlocked(page)) return;
  dec_zone_page_state(page, NR_MLOCK);
  count_vm_event(UNEVICTABLE_PGCLEARED);
  if (!isolate_lru_page(page)) putback_lru_page(page);
  else if (PageUnevictable(page)) count_vm_event(UNEVICTABLE_PGSTRANDED);
}

// An isolated page whose mark was cleared: unless another area still locks it (which marks it
// again), it counts as unlocked; either way it goes back to the list its flags choose.
static void munlock_isolated_page(struct page *page) {
  int ret = SWAP_AGAIN;
  if (page_mapcount(page) > 1) ret = try_to_munlock(page);
  if (ret != SWAP_MLOCK) count_vm_event(UNEVICTABLE_PGMUNLOCKED);
  putback_lru_page(page);
}

void munlock_vma_page(struct page *page) {
  VX_ASSERT(PageLocked(page));
  struct pglist_data *pgdat = page_pgdat(page);
  bool isolated = false;
  {
    spin_guard_irq g(&pgdat->lru_lock);
    if (!TestClearPageMlocked(page)) return;
    __mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
    if (PageLRU(page)) {
      struct lruvec *lruvec = mem_cgroup_page_lruvec(page, pgdat);
      get_page(page);
      ClearPageLRU(page);
      del_page_from_lru_list(page, lruvec, page_lru(page));
      isolated = true;
    }
  }
  if (isolated) {
    munlock_isolated_page(page);
    return;
  }
  // Someone else has it off its list (reclaim, migration): they put it back.
  count_vm_event(PageUnevictable(page) ? UNEVICTABLE_PGSTRANDED : UNEVICTABLE_PGMUNLOCKED);
}

void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end) {
  vma->vm_flags &= ~kLockedClear;
  while (start < end) {
    unsigned int page_mask = 0;
    // Zero pages and frames without a page record were never marked.
    struct page *page = follow_page_mask(vma, start, GUP_GET | GUP_DUMP, &page_mask);
    unsigned long step = 1;
    if (page && !IS_ERR(page)) {
      lock_page(page);
      munlock_vma_page(page);
      unlock_page(page);
      put_page(page);
      step = page_mask + 1;
    }
    start += step << PAGE_SHIFT;
    _cond_resched();
  }
}

// ---- Areas ----

// Gives [start, end) of vma the flags newflags (only the lock bits differ), merging or splitting,
// and keeps locked_vm and the pages' marks in step.
static int mlock_fixup(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                       unsigned long end, unsigned long newflags) {
  struct mm_struct *mm = vma->vm_mm;
  const unsigned long oldflags = vma->vm_flags;
  // Device and special areas have no pages of their own to lock: they stay as they are.
  if (newflags == oldflags || (oldflags & VM_SPECIAL)) {
    *prev = vma;
    return 0;
  }
  const int ret = vma_isolate_range(&vma, prev, start, end, newflags);
  if (ret) return ret;
  // locked_vm counts the pages of locked areas once: only a change between unlocked and locked
  // moves it. Re-locking a lock-on-fault range (or the reverse) changes nothing.
  const long nr_pages = (long)((end - start) >> PAGE_SHIFT);
  const bool lock = newflags & VM_LOCKED;
  if (lock && !(oldflags & VM_LOCKED)) mm->locked_vm += nr_pages;
  else if (!lock && (oldflags & VM_LOCKED)) mm->locked_vm -= nr_pages;
  if (lock) vma->vm_flags = newflags;
  else munlock_vma_pages_range(vma, start, end);
  *prev = vma;
  return 0;
}

static int apply_vma_lock_flags(unsigned long start, size_t len, unsigned long flags) {
  const unsigned long end = start + len;
  if (end < start) return -EINVAL;
  if (end == start) return 0;
  struct mm_struct *mm = current->mm;
  struct vm_area_struct *vma = find_vma(mm, start);
  if (!vma || vma->vm_start > start) return -ENOMEM;
  struct vm_area_struct *prev = start > vma->vm_start ? vma : vma->vm_prev;
  for (unsigned long nstart = start;;) {
    const unsigned long newflags = (vma->vm_flags & ~kLockedClear) | flags;
    const unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
    int error = mlock_fixup(vma, &prev, nstart, tmp, newflags);
    if (error) return error;
    nstart = tmp;
    if (nstart < prev->vm_end) nstart = prev->vm_end;
    if (nstart >= end) return 0;
    vma = prev->vm_next;
    // A hole: the part before it stays locked.
    if (!vma || vma->vm_start != nstart) return -ENOMEM;
  }
}

// Rounds [start, start + len) out to whole pages.
static void page_round(unsigned long *start, size_t *len) {
  *len = PFN_ALIGN(*len + (*start & ~PAGE_MASK));
  *start &= PAGE_MASK;
}

static long do_mlock(unsigned long start, size_t len, unsigned long flags) {
  if (!can_do_mlock()) return -EPERM;
  lru_add_drain_all();  // pages still in a CPU's vector could not be moved to the unevictable list
  page_round(&start, &len);
  const unsigned long lock_limit = task_rlimit(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT;
  struct mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  long error = -ENOMEM;
  if (mm->locked_vm + (len >> PAGE_SHIFT) <= lock_limit || capable(CAP_IPC_LOCK))
    error = apply_vma_lock_flags(start, len, flags);
  up_write(&mm->mmap_sem);
  if (error) return error;
  error = __mm_populate(start, len, 0);
  if (error == -EFAULT) return -ENOMEM;
  if (error == -ENOMEM) return -EAGAIN;
  return error;
}

extern "C" long sys_mlock(unsigned long start, size_t len) { return do_mlock(start, len, VM_LOCKED); }

extern "C" long sys_mlock2(unsigned long start, size_t len, int flags) {
  if ((unsigned int)flags & ~MLOCK_ONFAULT) return -EINVAL;
  return do_mlock(start, len, VM_LOCKED | ((flags & MLOCK_ONFAULT) ? VM_LOCKONFAULT : 0));
}

extern "C" long sys_munlock(unsigned long start, size_t len) {
  struct mm_struct *mm = current->mm;
  page_round(&start, &len);
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  const long ret = apply_vma_lock_flags(start, len, 0);
  up_write(&mm->mmap_sem);
  return ret;
}

static void apply_mlockall_flags(int flags) {
  struct mm_struct *mm = current->mm;
  mm->def_flags &= ~kLockedClear;
  if (flags & MCL_FUTURE) {
    mm->def_flags |= VM_LOCKED | ((flags & MCL_ONFAULT) ? VM_LOCKONFAULT : 0);
    if (!(flags & MCL_CURRENT)) return;
  }
  // Without MCL_CURRENT nothing is added, so flags of only MCL_ONFAULT unlock every area.
  unsigned long to_add = 0;
  if (flags & MCL_CURRENT) to_add = VM_LOCKED | ((flags & MCL_ONFAULT) ? VM_LOCKONFAULT : 0);
  struct vm_area_struct *prev = nullptr;
  for (struct vm_area_struct *vma = mm->vma_list; vma; vma = prev->vm_next) {
    const unsigned long newflags = (vma->vm_flags & ~kLockedClear) | to_add;
    mlock_fixup(vma, &prev, vma->vm_start, vma->vm_end, newflags);  // errors ignored: best effort
    _cond_resched();
  }
}

extern "C" long sys_mlockall(int flags) {
  if (!flags || ((unsigned int)flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT))) return -EINVAL;
  if (!can_do_mlock()) return -EPERM;
  if (flags & MCL_CURRENT) lru_add_drain_all();
  const unsigned long lock_limit = task_rlimit(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT;
  struct mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  if ((flags & MCL_CURRENT) && mm->total_vm > lock_limit && !capable(CAP_IPC_LOCK)) {
    up_write(&mm->mmap_sem);
    return -ENOMEM;
  }
  apply_mlockall_flags(flags);
  up_write(&mm->mmap_sem);
  if (flags & MCL_CURRENT) __mm_populate(0, TASK_SIZE, 1);
  return 0;
}

extern "C" long sys_munlockall() {
  struct mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  apply_mlockall_flags(0);
  up_write(&mm->mmap_sem);
  return 0;
}

// ---- Locked System V segments ----

static DEFINE_SPINLOCK(shmlock_user_lock);

bool user_shm_lock(size_t size, struct user_struct *user) {
  const unsigned long locked = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
  const unsigned long rlim = task_rlimit(current, RLIMIT_MEMLOCK);
  spin_guard g(&shmlock_user_lock);
  if (rlim != RLIM_INFINITY && locked + user->locked_shm > (rlim >> PAGE_SHIFT) && !capable(CAP_IPC_LOCK))
    return false;
  get_uid(user);
  user->locked_shm += locked;
  return true;
}

void user_shm_unlock(size_t size, struct user_struct *user) {
  {
    spin_guard g(&shmlock_user_lock);
    user->locked_shm -= (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
  }
  free_uid(user);
}

// Locked pages in a real address space: the unevictable list, "nr_mlock" and the unlock events,
// the lock counted once when a lock-on-fault range is locked again, unmapping a locked range,
// special areas, and the charge for locked segments.
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/resource.h>
#include <vorex/sched_signal.h>
#include <vorex/swap.h>
#include <vorex/syscalls.h>
#include <vorex/vmstat.h>

#include "gup_space.h"

namespace {
unsigned long nr_mlock(struct page *page) { return zone_page_state_snapshot(page_zone(page), NR_MLOCK); }
unsigned long event(enum vm_event_item item) {
  static unsigned long ev[NR_VM_EVENT_ITEMS];
  all_vm_events(ev);
  return ev[item];
}
}  // namespace

KTEST_LATE(mlock, page_goes_unevictable_and_back) {
  gup_space s;
  const unsigned long base = s.map(0, 2 * P, RW, ANON);
  KASSERT_TRUE(!IS_ERR_VALUE(base));
  struct page *page;
  KASSERT_EQ(1L, s.pin(base, 1, 1, 0, &page));  // faulted in before the lock
  lru_add_drain();
  const unsigned long before = nr_mlock(page);
  const unsigned long mlocked = event(UNEVICTABLE_PGMLOCKED), munlocked = event(UNEVICTABLE_PGMUNLOCKED);

  KASSERT_EQ(0L, sys_mlock(base, P));
  lru_add_drain();
  KEXPECT_TRUE(PageMlocked(page));
  KEXPECT_TRUE(PageUnevictable(page) && PageLRU(page));
  KEXPECT_EQ(before + 1, nr_mlock(page));
  KEXPECT_EQ(mlocked + 1, event(UNEVICTABLE_PGMLOCKED));
  KEXPECT_EQ(1ul, s.mm->locked_vm);

  KASSERT_EQ(0L, sys_munlock(base, P));
  lru_add_drain();
  KEXPECT_TRUE(!PageMlocked(page));
  KEXPECT_TRUE(!PageUnevictable(page) && PageLRU(page));
  KEXPECT_EQ(before, nr_mlock(page));
  KEXPECT_EQ(munlocked + 1, event(UNEVICTABLE_PGMUNLOCKED));
  KEXPECT_EQ(0ul, s.mm->locked_vm);
  put_page(page);
}

// Unmapping a locked range takes its pages out of the locked count.
KTEST_LATE(mlock, munmap_of_a_locked_range_unlocks_its_pages) {
  gup_space s;
  const unsigned long base = s.map(0, 4 * P, RW, ANON);
  KASSERT_TRUE(!IS_ERR_VALUE(base));
  struct page *page;
  KASSERT_EQ(1L, s.pin(base, 1, 1, 0, &page));
  const unsigned long before = nr_mlock(page);
  KASSERT_EQ(0L, sys_mlock(base, 4 * P));
  KEXPECT_EQ(before + 4, nr_mlock(page));
  KASSERT_EQ(0L, sys_munmap(base, 4 * P));
  KEXPECT_TRUE(!PageMlocked(page));
  KEXPECT_EQ(before, nr_mlock(page));
  put_page(page);
}

// locked_vm counts a range once, however its lock changes between on-fault and plain.
KTEST_LATE(mlock, relocking_counts_once) {
  gup_space s;
  const unsigned long base = s.map(0, 4 * P, RW, ANON);
  KASSERT_TRUE(!IS_ERR_VALUE(base));
  KASSERT_EQ(0L, sys_mlock2(base, 4 * P, 1));
  KEXPECT_EQ(VM_LOCKED | VM_LOCKONFAULT, s.at(base)->vm_flags & (VM_LOCKED | VM_LOCKONFAULT));
  KEXPECT_EQ(4ul, s.mm->locked_vm);
  KASSERT_EQ(0L, sys_mlock(base, 4 * P));
  KEXPECT_EQ(VM_LOCKED, s.at(base)->vm_flags & (VM_LOCKED | VM_LOCKONFAULT));
  KEXPECT_EQ(4ul, s.mm->locked_vm);
  KASSERT_EQ(0L, sys_mlock2(base + P, P, 1));  // the middle page back to on-fault: a split, no charge
  KEXPECT_EQ(4ul, s.mm->locked_vm);
  KASSERT_EQ(0L, sys_mlockall(MCL_CURRENT));
  const unsigned long all = s.mm->locked_vm;
  KASSERT_EQ(0L, sys_mlockall(MCL_CURRENT));
  KEXPECT_EQ(all, s.mm->locked_vm);
  KASSERT_EQ(0L, sys_munlockall());
  KEXPECT_EQ(0ul, s.mm->locked_vm);
}

// A special area (device memory) accepts mlock and stays unlocked, uncounted.
KTEST_LATE(mlock, special_area_locks_nothing) {
  gup_space s;
  const unsigned long base = s.map(0, P, RW, ANON);
  KASSERT_TRUE(!IS_ERR_VALUE(base));
  s.at(base)->vm_flags |= VM_IO;
  KEXPECT_EQ(0L, sys_mlock(base, P));
  KEXPECT_EQ(0ul, s.at(base)->vm_flags & VM_LOCKED);
  KEXPECT_EQ(0ul, s.mm->locked_vm);
  s.at(base)->vm_flags &= ~VM_IO;
}

KTEST_LATE(mlock, segment_charge) {
  struct rlimit *rl = &current->signal->rlim[RLIMIT_MEMLOCK];
  const struct rlimit saved = *rl;
  struct user_struct *user = current_cred()->user;
  const unsigned long charged = user->locked_shm;
  rl->rlim_cur = RLIM_INFINITY;
  KEXPECT_TRUE(user_shm_lock(1 << 20, user));
  KEXPECT_EQ(charged + 256, user->locked_shm);
  user_shm_unlock(1 << 20, user);
  // Above the limit: this thread may lock any amount.
  rl->rlim_cur = 2 * P;
  KEXPECT_TRUE(user_shm_lock(3 * P + 1, user));
  KEXPECT_EQ(charged + 4, user->locked_shm);
  user_shm_unlock(3 * P + 1, user);
  KEXPECT_EQ(charged, user->locked_shm);
  *rl = saved;
}

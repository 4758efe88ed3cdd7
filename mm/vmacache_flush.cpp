// Emptying every thread's lookup cache when an address space's sequence number wraps to 0: a
// cache filled 2^32 invalidations ago would otherwise match again.
#include <vorex/vma.h>

#include <vorex/atomic.h>
#include <vorex/list.h>
#include <vorex/rwlock.h>
#include <vorex/sched.h>

void vmacache_flush_all(struct mm_struct *mm) {
  // A single user is the caller itself, whose cache fails the sequence test at its next lookup.
  if (atomic_read(&mm->mm_users) == 1) return;
  // The caller holds mmap_sem for writing, so no thread of mm is inside a lookup.
  read_lock(&tasklist_lock);
  struct task_struct *g;
  for_each_process(g) {
    struct task_struct *p = g;
    do {
      if (p->mm == mm)
        for (int i = 0; i < VMACACHE_SIZE; i++) p->vmacache[i] = nullptr;
      p = list_entry(p->thread_group.next, struct task_struct, thread_group);
    } while (p != g);
  }
  read_unlock(&tasklist_lock);
}

// Inode numbers of /proc entries and namespace files: 0xF0000000 plus the lowest free id.
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/idr.h>
#include <vorex/spinlock.h>

#include "internal.h"

namespace {
DEFINE_IDA(proc_inum_ida);
DEFINE_SPINLOCK(proc_inum_lock);
}  // namespace

int proc_alloc_inum(unsigned int *inum) {
  long answer;
  // A fault point may force a result: its answer is returned as the error before the allocator is
  // touched.
  if (fault_point("proc.alloc_inum", nullptr, &answer)) return (int)answer;
  int i;
  for (;;) {
    // Memory is preloaded outside the spin lock. If a racing caller uses up the preload,
    // ida_get_new returns -EAGAIN and the loop preloads again.
    if (!ida_pre_get(&proc_inum_ida, GFP_KERNEL)) return -ENOMEM;
    unsigned long flags;
    spin_lock_irqsave(&proc_inum_lock, flags);
    int error = ida_get_new(&proc_inum_ida, &i);
    spin_unlock_irqrestore(&proc_inum_lock, flags);
    if (error == -EAGAIN) continue;
    if (error) return error;
    break;
  }
  // An id above PROC_DYNAMIC_MAX_ID is given back at once and refused with -ENOSPC.
  if ((unsigned int)i > PROC_DYNAMIC_MAX_ID) {
    unsigned long flags;
    spin_lock_irqsave(&proc_inum_lock, flags);
    ida_remove(&proc_inum_ida, i);
    spin_unlock_irqrestore(&proc_inum_lock, flags);
    return -ENOSPC;
  }
  *inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
  return 0;
}

void proc_free_inum(unsigned int inum) {
  unsigned long flags;
  spin_lock_irqsave(&proc_inum_lock, flags);
  // This undoes the allocation: the id is the inode number minus PROC_DYNAMIC_FIRST.
  ida_remove(&proc_inum_ida, (int)(inum - PROC_DYNAMIC_FIRST));
  spin_unlock_irqrestore(&proc_inum_lock, flags);
}

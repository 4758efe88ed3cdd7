// The calling kernel thread uses an address space for a scope, as a user thread would: mm and
// active_mm both, the space loaded. Its faults, user copies and forks then act on that space.
#pragma once

#include <asm/mmu_context.h>
#include <vorex/bug.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>

class adopt_mm {
 public:
  explicit adopt_mm(struct mm_struct *mm) : t_(current), old_mm_(t_->mm), old_active_(t_->active_mm) {
    mmgrab(mm);
    t_->mm = mm;
    t_->active_mm = mm;
    switch_mm(old_active_, mm);
  }
  ~adopt_mm() {
    struct mm_struct *mm = t_->mm;
    switch_mm(mm, old_active_);
    t_->active_mm = old_active_;
    t_->mm = old_mm_;
    mmdrop(mm);
  }
  adopt_mm(const adopt_mm &) = delete;
  adopt_mm &operator=(const adopt_mm &) = delete;

 private:
  struct task_struct *t_;
  struct mm_struct *old_mm_, *old_active_;
};

// A fresh address space with the top-down layout below 0x78000000, put when the scope ends (after
// an adopt_mm declared later has let go of it).
struct space_ref {
  struct mm_struct *mm;
  space_ref() : mm(mm_alloc()) {
    VX_ASSERT(mm);
    mm->mmap_base = 0x78000000;
    mm->get_unmapped_area = arch_get_unmapped_area_topdown;
  }
  ~space_ref() { mmput(mm); }
  space_ref(const space_ref &) = delete;
  space_ref &operator=(const space_ref &) = delete;
};

// The calling kernel thread uses an address space for a scope, as a user thread would: mm and
// active_mm both, the space loaded. Its faults, user copies and forks then act on that space.
#pragma once

#include <asm/mmu_context.h>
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

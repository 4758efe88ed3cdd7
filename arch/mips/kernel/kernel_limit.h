// The thread's address limit, switched to the kernel value for a frame that came from kernel
// mode: the fault-tolerant user-access routines then reach the kernel addresses a kernel
// instruction used. The destructor puts the saved limit back on every way out of the scope, so
// a caller that may end in `die` leaves the scope first.
#pragma once

#include <asm/current.h>
#include <asm/thread_info.h>

class kernel_limit_if {
 public:
  explicit kernel_limit_if(bool kernel) : saved_(*current_thread_info_word(TI_ADDR_LIMIT)), set_(kernel) {
    if (set_) *current_thread_info_word(TI_ADDR_LIMIT) = KERNEL_DS;
  }
  ~kernel_limit_if() {
    if (set_) *current_thread_info_word(TI_ADDR_LIMIT) = saved_;
  }
  kernel_limit_if(const kernel_limit_if &) = delete;
  kernel_limit_if &operator=(const kernel_limit_if &) = delete;

 private:
  u32 saved_;
  bool set_;
};

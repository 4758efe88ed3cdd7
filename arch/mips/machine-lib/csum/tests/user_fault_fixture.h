// Test fixtures for user copies on the CPU: a user page followed by an invalid one, and the
// user-copy tests' fault vectors, which fix up listed instructions as the kernel's fault path
// does.
#pragma once

#include <asm/mipsregs.h>
#include <asm/uaccess-asm.h>
#include <vorex/types.h>

namespace csum_test {

// Maps the user page pair at 0x7fffe000 onto two kernel pages through the last TLB entry for
// the life of the object; the upper page is left invalid, so accesses to it fault.
inline constexpr unsigned long USER_PAIR = 0x7fffe000ul;
inline constexpr unsigned long BOUNDARY = USER_PAIR + 4096;
alignas(4096) inline u8 user_pages[2][4096];

class user_page_then_hole {
 public:
  user_page_then_hole() {
    u32 tlbs = ((read_c0_config1() & MIPS_CONF1_TLBS_MASK) >> MIPS_CONF1_TLBS_SHIFT) + 1;
    index_ = tlbs - 1;
    old_hi_ = read_c0_entryhi();
    write_c0_index(index_);
    tlb_read();
    saved_hi_ = read_c0_entryhi();
    saved_lo0_ = read_c0_entrylo0();
    saved_lo1_ = read_c0_entrylo1();
    saved_mask_ = read_c0_pagemask();
    write_c0_pagemask(PM_4K);
    write_c0_entryhi(USER_PAIR | (old_hi_ & 0xff));
    u32 pa = (u32)(unsigned long)user_pages[0] & 0x1fffffffu;
    write_c0_entrylo0(((pa >> 12) << 6) | (3u << 3) | 0x7);  // cacheable, dirty, valid, global
    write_c0_entrylo1(0x1u);                                  // global, invalid
    write_c0_index(index_);
    tlb_write_indexed();
  }
  ~user_page_then_hole() {
    write_c0_index(index_);
    write_c0_pagemask(saved_mask_);
    write_c0_entryhi(saved_hi_);
    write_c0_entrylo0(saved_lo0_);
    write_c0_entrylo1(saved_lo1_);
    tlb_write_indexed();
    write_c0_entryhi(old_hi_);
  }

 private:
  u32 index_, old_hi_, saved_hi_, saved_lo0_, saved_lo1_, saved_mask_;
};

// The user-copy tests' fault vectors: they fix up listed instructions as the kernel's fault
// path does and record the bad address in a stand-in task of the current thread.
extern "C" char ktest_fault_vectors[];
extern "C" unsigned int ktest_fault_count;

inline u32 *thread_info_word(int offset) {
  unsigned long gp;
  __asm__("move %0, $28" : "=r"(gp));
  return (u32 *)(gp + offset);
}

class fault_catcher {
 public:
  fault_catcher() : saved_ebase_(read_c0_ebase()), saved_task_(*thread_info_word(TI_TASK)) {
    *thread_info_word(TI_TASK) = (u32)(unsigned long)fake_task_;
    ktest_fault_count = 0;
    __write_c0(15, 1, (u32)(unsigned long)ktest_fault_vectors);
  }
  ~fault_catcher() {
    __write_c0(15, 1, saved_ebase_);
    *thread_info_word(TI_TASK) = saved_task_;
  }

 private:
  u32 saved_ebase_, saved_task_;
  alignas(8) static inline u8 fake_task_[4096];
};

// Gives the current thread a user task's address limit for its lifetime.
class user_limit {
 public:
  user_limit() : saved_(*thread_info_word(TI_ADDR_LIMIT)) { *thread_info_word(TI_ADDR_LIMIT) = 0x80000000u; }
  ~user_limit() { *thread_info_word(TI_ADDR_LIMIT) = saved_; }

 private:
  u32 saved_;
};

}  // namespace csum_test

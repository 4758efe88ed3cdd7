// In-kernel test fixtures for user copies on the CPU: a user page pair mapped onto kernel pages
// (optionally with its upper page invalid, so accesses to it fault), a user task's address limit,
// and the fault vectors that fix up listed instructions as the kernel's fault path does.
#pragma once

#include <asm/mipsregs.h>
#include <asm/uaccess-asm.h>
#include <vorex/types.h>

namespace ktest_user {

// The last two pages below the kernel's half, and the first address of the upper one.
inline constexpr unsigned long USER_PAIR = 0x7fffe000ul;
inline constexpr unsigned long BOUNDARY = USER_PAIR + 4096;
alignas(4096) inline u8 user_pages[2][4096];

inline u32 *thread_info_word(int offset) {
  unsigned long gp;
  __asm__("move %0, $28" : "=r"(gp));
  return (u32 *)(gp + offset);
}

// Maps USER_PAIR onto user_pages through the last TLB entry for the life of the object. Without
// `second_valid` the upper page is left invalid, so accesses to it fault.
class user_pair_mapping {
 public:
  explicit user_pair_mapping(bool second_valid = true) {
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
    write_c0_entrylo0(entrylo(user_pages[0]));
    write_c0_entrylo1(second_valid ? entrylo(user_pages[1]) : 0x1u /* global, invalid */);
    write_c0_index(index_);
    tlb_write_indexed();
  }
  ~user_pair_mapping() {
    write_c0_index(index_);
    write_c0_pagemask(saved_mask_);
    write_c0_entryhi(saved_hi_);
    write_c0_entrylo0(saved_lo0_);
    write_c0_entrylo1(saved_lo1_);
    tlb_write_indexed();
    write_c0_entryhi(old_hi_);
  }

 private:
  // Cacheable, dirty (writable), valid, global.
  static u32 entrylo(const void *kseg0) {
    u32 pa = (u32)(unsigned long)kseg0 & 0x1fffffffu;
    return ((pa >> 12) << 6) | (3u << 3) | 0x4 | 0x2 | 0x1;
  }
  u32 index_, old_hi_, saved_hi_, saved_lo0_, saved_lo1_, saved_mask_;
};

// The user page followed by an invalid one.
struct user_page_then_hole : user_pair_mapping {
  user_page_then_hole() : user_pair_mapping(false) {}
};

// Gives the current thread a user task's address limit for its lifetime.
class user_limit {
 public:
  user_limit() : saved_(*thread_info_word(TI_ADDR_LIMIT)) { *thread_info_word(TI_ADDR_LIMIT) = 0x80000000u; }
  ~user_limit() { *thread_info_word(TI_ADDR_LIMIT) = saved_; }

 private:
  u32 saved_;
};

extern "C" char ktest_fault_vectors[];
extern "C" unsigned int ktest_fault_count;

// For the life of the object, faults are taken by the fixture vectors, which fix up listed
// instructions the way the kernel's fault path does, recording the bad address in a stand-in
// task of the current thread.
class fault_catcher {
 public:
  fault_catcher() : saved_ebase_(read_c0_ebase()), saved_task_(*thread_info_word(TI_TASK)) {
    static_assert(THREAD_BUADDR + 4 <= sizeof(fake_task_), "the stand-in task is too small");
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

}  // namespace ktest_user

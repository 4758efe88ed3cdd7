// In-kernel test fixtures for user copies on the CPU: a user page pair mapped onto kernel pages
// (optionally with its upper page invalid, so accesses to it fault through the kernel's page-fault
// path to their fix-ups), a user task's address limit, and the bad address the fault path records.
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

// The bad address the kernel's fault path records for the running task when it takes a fix-up.
inline u32 &recorded_bad_address() {
  return *(u32 *)(*thread_info_word(TI_TASK) + THREAD_BUADDR);
}

}  // namespace ktest_user

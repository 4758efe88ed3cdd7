// Coprocessor-0 registers of the TLMIPSC core and their accessors.
#pragma once

#include <vorex/types.h>

// Status bits.
#define ST0_IE 0x00000001u
#define ST0_EXL 0x00000002u
#define ST0_ERL 0x00000004u
#define ST0_KSU 0x00000018u
#define ST0_UX 0x00000020u
#define ST0_SX 0x00000040u
#define ST0_KX 0x00000080u
// One bit per CPU interrupt line, IP0 in bit 8 through IP7 in bit 15, in the same positions as the
// pending bits of CAUSEF_IP.
#define ST0_IM 0x0000ff00u
#define ST0_NMI 0x00080000u
#define ST0_SR 0x00100000u
#define ST0_TS 0x00200000u
#define ST0_BEV 0x00400000u
// CU1 has to be set before a coprocessor-1 instruction can run without a Coprocessor Unusable
// exception.
#define ST0_CU0 0x10000000u
#define ST0_CU1 0x20000000u

// Cause bits.
#define CAUSEF_BD 0x80000000u
#define CAUSEF_TI 0x40000000u
#define CAUSEF_IV 0x00800000u
#define CAUSEF_IP 0x0000ff00u
#define CAUSEB_EXCCODE 2
// The exception code sits in bits 6..2: for Cause 0x00000024, (0x24 & 0x7c) >> 2 gives 9.
#define CAUSEF_EXCCODE 0x0000007cu

// Config0 K0 field and Config1 TLB size.
#define CONF_CM_CMASK 7u
#define MIPS_CONF1_TLBS_SHIFT 25
// The field is six bits, 30..25: (config1 & MIPS_CONF1_TLBS_MASK) >> 25 gives a value from 0 to
// 63.
#define MIPS_CONF1_TLBS_MASK (0x3fu << MIPS_CONF1_TLBS_SHIFT)

#define PM_4K 0x00000000u
// The mask bits 28..13 cover the page offset beyond 4 KB, so the zero mask of PM_4K selects the
// smallest page size.
#define PM_256M 0x1fffe000u

// reg and sel are pasted into the instruction text, so both must be literal constants; for
// example, (16, 1) reads Config1.
#define __read_c0(reg, sel)                                            \
  ({                                                                   \
    u32 __v;                                                           \
    __asm__ __volatile__("mfc0 %0, $" #reg ", " #sel : "=r"(__v));     \
    __v;                                                               \
  })
// The "Jr" constraint with %z lets a constant zero go out as $zero. The ehb clears the write
// hazard, so the next instruction sees the new value. The memory clobber stops the compiler from
// moving memory accesses across the write.
#define __write_c0(reg, sel, val) \
  __asm__ __volatile__("mtc0 %z0, $" #reg ", " #sel "\n\tehb" : : "Jr"((u32)(val)) : "memory")

#define read_c0_index() __read_c0(0, 0)
#define write_c0_index(v) __write_c0(0, 0, v)
#define read_c0_random() __read_c0(1, 0)
#define read_c0_entrylo0() __read_c0(2, 0)
#define write_c0_entrylo0(v) __write_c0(2, 0, v)
#define read_c0_entrylo1() __read_c0(3, 0)
#define write_c0_entrylo1(v) __write_c0(3, 0, v)
#define read_c0_context() __read_c0(4, 0)
#define write_c0_context(v) __write_c0(4, 0, v)
#define read_c0_userlocal() __read_c0(4, 2)
#define write_c0_userlocal(v) __write_c0(4, 2, v)
#define read_c0_pagemask() __read_c0(5, 0)
#define write_c0_pagemask(v) __write_c0(5, 0, v)
#define read_c0_pagegrain() __read_c0(5, 1)
#define write_c0_pagegrain(v) __write_c0(5, 1, v)
#define read_c0_wired() __read_c0(6, 0)
#define write_c0_wired(v) __write_c0(6, 0, v)
#define read_c0_hwrena() __read_c0(7, 0)
#define write_c0_hwrena(v) __write_c0(7, 0, v)
#define read_c0_badvaddr() __read_c0(8, 0)
#define read_c0_count() __read_c0(9, 0)
#define write_c0_count(v) __write_c0(9, 0, v)
#define read_c0_entryhi() __read_c0(10, 0)
#define write_c0_entryhi(v) __write_c0(10, 0, v)
#define read_c0_compare() __read_c0(11, 0)
#define write_c0_compare(v) __write_c0(11, 0, v)
#define read_c0_status() __read_c0(12, 0)
#define write_c0_status(v) __write_c0(12, 0, v)
#define read_c0_cause() __read_c0(13, 0)
#define write_c0_cause(v) __write_c0(13, 0, v)
#define read_c0_epc() __read_c0(14, 0)
#define write_c0_epc(v) __write_c0(14, 0, v)
#define read_c0_prid() __read_c0(15, 0)
#define read_c0_ebase() __read_c0(15, 1)
#define read_c0_config() __read_c0(16, 0)
#define write_c0_config(v) __write_c0(16, 0, v)
#define read_c0_config1() __read_c0(16, 1)
#define read_c0_config2() __read_c0(16, 2)
#define read_c0_config3() __read_c0(16, 3)
#define read_c0_errorepc() __read_c0(30, 0)

// The core's own register 22 (selects 0-7; see the core set-up code).
#define read_c0_tlcore(sel) __read_c0(22, sel)
#define write_c0_tlcore(sel, v) __write_c0(22, sel, v)

// Each TLB operation is followed by ehb, so a later CP0 read (Index after tlbp, EntryHi or EntryLo
// after tlbr) sees its result.
static inline void tlb_write_indexed() { __asm__ __volatile__("tlbwi\n\tehb" ::: "memory"); }
static inline void tlb_write_random() { __asm__ __volatile__("tlbwr\n\tehb" ::: "memory"); }
static inline void tlb_probe() { __asm__ __volatile__("tlbp\n\tehb" ::: "memory"); }
static inline void tlb_read() { __asm__ __volatile__("tlbr\n\tehb" ::: "memory"); }

// SoC registers, named by their offset in the register space and reached through the fixed
// uncached window at virtual 0x90000000. A write that must reach the hardware before the code
// goes on is followed by a read of the same register (tlmd_reg_write_sync).
#pragma once

#include <asm/addrspace.h>
#include <vorex/types.h>

static inline volatile u32 *tlmd_reg(u32 off) { return (volatile u32 *)(uintptr_t)(SOC_REG_VIRT + off); }
static inline u32 tlmd_reg_read(u32 off) { return *tlmd_reg(off); }
static inline void tlmd_reg_write(u32 off, u32 v) { *tlmd_reg(off) = v; }
static inline void tlmd_reg_write_sync(u32 off, u32 v) {
  *tlmd_reg(off) = v;
  (void)*tlmd_reg(off);
}

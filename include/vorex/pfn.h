// Page frame numbers, physical addresses and the direct map.
//
// Every frame of RAM is mapped at PAGE_OFFSET + physical address, so the kernel address of frame
// n is PAGE_OFFSET + n * PAGE_SIZE. Natively (the unit tests of the boot allocators) the direct
// map is a host buffer: `vx_direct_map_base` is the host address standing for physical 0, and
// __va/__pa follow the same rule over it.
#pragma once

#include <vorex/types.h>

#if defined(VOREX_NATIVE)
#include <stdint.h>
#define PAGE_SHIFT 12
#define PAGE_SIZE (1ul << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
extern uintptr_t vx_direct_map_base;
#define __pa(x) ((phys_addr_t)((uintptr_t)(x) - vx_direct_map_base))
#define __va(x) ((void *)((uintptr_t)(phys_addr_t)(x) + vx_direct_map_base))
#else
#include <asm/addrspace.h>
#include <asm/page.h>
#endif

#define PFN_ALIGN(x) (((unsigned long)(x) + (PAGE_SIZE - 1)) & PAGE_MASK)
#define PFN_UP(x) (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#define PFN_DOWN(x) ((x) >> PAGE_SHIFT)
#define PFN_PHYS(x) ((phys_addr_t)(x) << PAGE_SHIFT)
#define PHYS_PFN(x) ((unsigned long)((x) >> PAGE_SHIFT))

// A frame number with flag bits: the frame in the low 32 bits, flags in the high word (which
// nothing on this system acts upon).
typedef struct {
  u64 val;
} pfn_t;
static inline pfn_t __pfn_to_pfn_t(unsigned long pfn, u64 flags) { return {(u64)(u32)pfn | flags}; }
static inline unsigned long pfn_t_to_pfn(pfn_t pfn) { return (unsigned long)(u32)pfn.val; }

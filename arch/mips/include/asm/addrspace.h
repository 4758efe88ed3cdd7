// Kernel segments of the TLMIPSC core with the extended kernel-segment mode (XKS01) on:
// 0x80000000 cached and 0x90000000 uncached over physical 0-0x1fffffff, 0xa0000000 cached over
// physical 0x20000000-0x3fffffff.
#pragma once

#include <vorex/types.h>

#define PAGE_OFFSET 0x80000000u
#define KSEG0 0x80000000u
#define KSEG1 0xa0000000u
#define SOC_REG_PHYS 0x10000000u
#define SOC_REG_VIRT 0x90000000u

#define CPHYSADDR(a) ((u32)(a) & 0x1fffffffu)
#define __pa(x) ((u32)(x) - PAGE_OFFSET)
#define __va(x) ((void *)((u32)(x) + PAGE_OFFSET))

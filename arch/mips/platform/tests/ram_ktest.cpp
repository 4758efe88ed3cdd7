// Every RAM range of the boot memory map is really there: a distinct pattern written to the last
// word of each range (all of them first, then read back, so ranges that alias each other or
// RAM that is mapped but not backed both show) survives.
#include <asm/addrspace.h>
#include <asm/bootinfo.h>
#include <vorex/ktest.h>

KTEST(ram, top_of_every_mapped_range_holds_a_pattern) {
  volatile u32 *top[BOOT_MEM_MAP_MAX];
  u32 saved[BOOT_MEM_MAP_MAX];
  int n = 0;
  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    const boot_mem_map_entry &e = boot_mem_map.map[i];
    if (e.type != BOOT_MEM_RAM || e.size < 4) continue;
    top[n] = (volatile u32 *)__va(e.addr + e.size - 4);
    saved[n] = *top[n];
    *top[n] = 0x5A00C3A5u ^ ((u32)i << 8);
    n++;
  }
  KEXPECT_TRUE(n > 0);
  for (int i = 0, k = 0; i < boot_mem_map.nr_map; i++) {
    const boot_mem_map_entry &e = boot_mem_map.map[i];
    if (e.type != BOOT_MEM_RAM || e.size < 4) continue;
    KEXPECT_EQ(0x5A00C3A5u ^ ((u32)i << 8), *top[k]);
    *top[k] = saved[k];
    k++;
  }
}

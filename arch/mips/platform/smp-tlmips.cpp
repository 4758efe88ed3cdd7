// The TLMIPS core's two hardware threads: the exception base both use.
#include <asm/bootinfo.h>
#include <asm/mipsregs.h>
#include <asm/traps.h>
#include <vorex/types.h>

// Thread 0's reset relocation word points at the kernel's vector page (relocated vectors with
// BEV clear at 0x80000400), and the exception base is set to match.
void tlmips_ebase_setup() {
  u32 core = (read_c0_tlcore(6) & 0xFFFC0000u) | 0x80000000u;
  *(volatile u32 *)(uintptr_t)(core + 0x30000) = 0x80080800u;
  __asm__ __volatile__("sync\n\tehb" ::: "memory");
  ebase = 0x80000400;
}

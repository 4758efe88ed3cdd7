// Calibrated busy-wait loops.
#include <asm/delay.h>
#include <vorex/compiler.h>
#include <vorex/cpumask.h>
#include <vorex/percpu.h>

void __delay(unsigned long loops) {
  // Two instructions per pass: the branch, and the decrement in its delay slot, which also runs
  // on the pass that falls through (so loops + 1 passes).
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	noreorder\n"
      "	.align	3\n"
      "1:	bnez	%0, 1b\n"
      "	 subu	%0, 1\n"
      "	.set	pop\n"
      : "=r"(loops)
      : "0"(loops));
}

// 2^32 / 10^6 rounded up (0x10c7), times HZ = 1000: (us * lpj * 4295000) >> 32 is the number of
// passes in us microseconds when lpj passes take one jiffy. The nanosecond factor is
// 5 (2^32 / 10^9 rounded up) times HZ.
void __udelay(unsigned long us) {
  u64 loops = (u64)us * cpu_udelay_val(smp_processor_id()) * (0x10c7ull * 1000);
  __delay((unsigned long)(loops >> 32));
}

void __ndelay(unsigned long ns) {
  u64 loops = (u64)ns * cpu_udelay_val(smp_processor_id()) * (0x5ull * 1000);
  __delay((unsigned long)(loops >> 32));
}

// VX_STANDIN(arch/mips/kernel): the delay-loop value belongs in each CPU's record of the CPU identification code,
// which is not built yet. Until calibration stores a measured value, a CPU uses the customary
// uncalibrated value of 4096 loops per jiffy.
static unsigned long udelay_val_standin[NR_CPUS] = {4096, 4096};
__weak unsigned long cpu_udelay_val(int cpu) {
  return (unsigned int)cpu < NR_CPUS ? udelay_val_standin[cpu] : udelay_val_standin[0];
}
__weak void set_cpu_udelay_val(int cpu, unsigned long lpj) {
  if ((unsigned int)cpu < NR_CPUS) udelay_val_standin[cpu] = lpj;
}

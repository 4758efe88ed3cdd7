// Calibrated busy-wait loops.
#include <asm/cpu-info.h>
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

// The delay-loop value of each CPU lives in its record, stored by the errata checks (CPU 0)
// and the secondary start-up once calibration has run.
unsigned long cpu_udelay_val(int cpu) {
  return (unsigned int)cpu < NR_CPUS ? cpu_data[cpu].delay_loops : cpu_data[0].delay_loops;
}
void set_cpu_udelay_val(int cpu, unsigned long lpj) {
  if ((unsigned int)cpu < NR_CPUS) cpu_data[cpu].delay_loops = (u32)lpj;
}

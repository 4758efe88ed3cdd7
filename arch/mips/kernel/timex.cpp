// The cycle counter as a source of fast-changing values: CP0 Count where the CPU has one, else
// the TLB's Random index, else nothing.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/timex.h>
#include <vorex/percpu.h>

unsigned long random_get_entropy() {
  unsigned long long opts = current_cpu_data.option_bits;
  if (opts & CPU_OPT_COUNTER) return read_c0_count();
  if (opts & CPU_OPT_TLB) return read_c0_random();
  return 0;
}

// The errata checks at the end of start-up, which also fix the boot CPU's delay-loop value.
#include <asm/bugs.h>
#include <asm/cpu-info.h>
#include <asm/cpu-probe.h>
#include <vorex/delay.h>
#include <vorex/init.h>

void __init check_bugs() {
  cpu_data[0].delay_loops = (u32)loops_per_jiffy;
  check_bugs32();
}

// Stand-ins of this directory's boot options: until the code that owns them is built, each option
// keeps the text it was given.
#include <vorex/init.h>
#include <vorex/standin.h>

VX_STANDIN_SETUP(kernel/time, "highres=", standin_highres);
VX_STANDIN_SETUP(kernel/time, "ntp_tick_adj=", standin_ntp_tick_adj);
VX_STANDIN_SETUP(kernel/time, "clock=", standin_clock);
VX_STANDIN_SETUP(kernel/time, "clocksource=", standin_clocksource);
VX_STANDIN_EARLY_PARAM(kernel/time, "skew_tick", standin_skew_tick);

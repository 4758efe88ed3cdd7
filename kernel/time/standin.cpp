// Stand-ins for timekeeping across suspend, which is not built yet. Each goes when its real
// definition lands.
#include <vorex/standin.h>
#include <vorex/timekeeping.h>

// No system suspend yet.
VX_STANDIN(kernel/time) int timekeeping_suspend() { return 0; }
VX_STANDIN(kernel/time) void timekeeping_resume() {}

// Stand-ins for library code that is not built yet. Each goes when its real definition lands.
#include <vorex/debug_locks.h>
#include <vorex/standin.h>

// Breaking the console's locks for an oops report arrives with the log buffer; until then the
// report prints through the early console, which takes no lock.
VX_STANDIN(lib) void bust_spinlocks(int) {}

// Stand-ins for the part of the start-up code that is not built yet. Each goes when its real
// definition lands.
#include <vorex/init.h>
#include <vorex/standin.h>

VX_STANDIN_SETUP(init, "retain_initrd", standin_retain_initrd);

// Stand-ins for the driver core, which is not built yet.
#include <vorex/device.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(drivers/base, driver_init)

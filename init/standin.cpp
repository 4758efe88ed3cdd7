// Stand-ins for the parts of the start-up code that are not built yet: the root mount and the
// delay-loop calibration. Each goes when its real definition lands.
#include <vorex/delay.h>
#include <vorex/root_dev.h>
#include <vorex/standin.h>

#include "do_mounts.h"

VX_STANDIN_STEP(init, calibrate_delay)
VX_STANDIN_STEP(init, prepare_namespace)

// The root device and its mount flags, as the root options choose them.
VX_STANDIN(init) u32 ROOT_DEV;
VX_STANDIN(init) unsigned long root_mountflags = MS_RDONLY;

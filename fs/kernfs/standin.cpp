// Stand-ins for kernfs, which is not built yet.
#include <vorex/kernfs.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(fs/kernfs, kernfs_init)

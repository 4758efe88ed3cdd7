// Stand-ins for the proc file system, which is not built yet.
#include <vorex/proc_fs.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(fs/proc, proc_root_init)

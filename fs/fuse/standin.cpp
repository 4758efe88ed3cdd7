// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(fs/fuse) unsigned int param_fuse__max_user_congthresh;
VX_STANDIN(fs/fuse) unsigned int param_fuse__max_user_bgreq;

VX_STANDIN_PARAM(fs/fuse, "fuse.max_user_congthresh", &param_ops_uint, 0644, 0, &param_fuse__max_user_congthresh);
VX_STANDIN_PARAM(fs/fuse, "fuse.max_user_bgreq", &param_ops_uint, 0644, 0, &param_fuse__max_user_bgreq);

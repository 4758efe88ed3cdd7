// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(fs/cifs) bool param_cifs__enable_oplocks;
VX_STANDIN(fs/cifs) unsigned int param_cifs__cifs_max_pending;
VX_STANDIN(fs/cifs) unsigned int param_cifs__cifs_min_small;
VX_STANDIN(fs/cifs) unsigned int param_cifs__cifs_min_rcv;
VX_STANDIN(fs/cifs) unsigned int param_cifs__CIFSMaxBufSize;

VX_STANDIN_PARAM(fs/cifs, "cifs.enable_oplocks", &param_ops_bool, 0644, 0, &param_cifs__enable_oplocks);
VX_STANDIN_PARAM(fs/cifs, "cifs.cifs_max_pending", &param_ops_uint, 0644, 0, &param_cifs__cifs_max_pending);
VX_STANDIN_PARAM(fs/cifs, "cifs.cifs_min_small", &param_ops_uint, 0, 0, &param_cifs__cifs_min_small);
VX_STANDIN_PARAM(fs/cifs, "cifs.cifs_min_rcv", &param_ops_uint, 0, 0, &param_cifs__cifs_min_rcv);
VX_STANDIN_PARAM(fs/cifs, "cifs.CIFSMaxBufSize", &param_ops_uint, 0, 0, &param_cifs__CIFSMaxBufSize);

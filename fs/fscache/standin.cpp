// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(fs/fscache) unsigned int param_fscache__debug;
VX_STANDIN(fs/fscache) unsigned int param_fscache__defer_create;
VX_STANDIN(fs/fscache) unsigned int param_fscache__defer_lookup;

VX_STANDIN_PARAM(fs/fscache, "fscache.debug", &param_ops_uint, 0644, 0, &param_fscache__debug);
VX_STANDIN_PARAM(fs/fscache, "fscache.defer_create", &param_ops_uint, 0644, 0, &param_fscache__defer_create);
VX_STANDIN_PARAM(fs/fscache, "fscache.defer_lookup", &param_ops_uint, 0644, 0, &param_fscache__defer_lookup);

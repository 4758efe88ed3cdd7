// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(drivers/char) unsigned short param_rng_core__default_quality;
VX_STANDIN(drivers/char) unsigned short param_rng_core__current_quality;

VX_STANDIN_PARAM(drivers/char, "rng_core.default_quality", &param_ops_ushort, 0644, 0, &param_rng_core__default_quality);
VX_STANDIN_PARAM(drivers/char, "rng_core.current_quality", &param_ops_ushort, 0644, 0, &param_rng_core__current_quality);

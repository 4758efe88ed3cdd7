// Stand-ins for the hardware random-number core, which is not built yet: its parameters.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(drivers/char) unsigned short param_rng_core__default_quality;
VX_STANDIN(drivers/char) unsigned short param_rng_core__current_quality;

VX_STANDIN_PARAM(drivers/char, "rng_core.default_quality", &param_ops_ushort, 0644, 0, &param_rng_core__default_quality);
VX_STANDIN_PARAM(drivers/char, "rng_core.current_quality", &param_ops_ushort, 0644, 0, &param_rng_core__current_quality);

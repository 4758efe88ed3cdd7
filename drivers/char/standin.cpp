// Stand-ins for the random device, which is not built yet.
#include <vorex/moduleparam.h>
#include <vorex/random.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(drivers/char, random_int_secret_init)

VX_STANDIN(drivers/char) unsigned short param_rng_core__default_quality;
VX_STANDIN(drivers/char) unsigned short param_rng_core__current_quality;

VX_STANDIN_PARAM(drivers/char, "rng_core.default_quality", &param_ops_ushort, 0644, 0, &param_rng_core__default_quality);
VX_STANDIN_PARAM(drivers/char, "rng_core.current_quality", &param_ops_ushort, 0644, 0, &param_rng_core__current_quality);

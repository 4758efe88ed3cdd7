// Stand-ins for the random device, which is not built yet.
#include <vorex/random.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(drivers/char, random_int_secret_init)

// Stand-ins for key management, which is not built yet.
#include <vorex/key.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(security/keys, key_init)

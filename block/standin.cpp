// Stand-ins for the block layer, which is not built yet.
#include <vorex/elevator.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(block, load_default_elevator_module)

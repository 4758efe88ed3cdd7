// Stand-ins of this directory's boot options and built-in parameters: until the code that owns
// them is built, each option keeps the text it was given and each parameter stores its value in a
// variable of its own here.
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN_SETUP(drivers/block, "max_loop=", standin_max_loop);

VX_STANDIN(drivers/block) int param_loop__max_part;
VX_STANDIN(drivers/block) int param_loop__max_loop;

VX_STANDIN_PARAM(drivers/block, "loop.max_part", &param_ops_int, 0644, 0, &param_loop__max_part);
VX_STANDIN_PARAM(drivers/block, "loop.max_loop", &param_ops_int, 0644, 0, &param_loop__max_loop);

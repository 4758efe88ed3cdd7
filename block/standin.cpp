// Stand-ins of this directory's boot options and built-in parameters: until the code that owns
// them is built, each option keeps the text it was given and each parameter stores its value in a
// variable of its own here.
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN_SETUP(block, "elevator=", standin_elevator);
VX_STANDIN_SETUP(block, "gpt", standin_gpt);

VX_STANDIN(block) unsigned long param_block__events_dfl_poll_msecs;

VX_STANDIN_PARAM(block, "block.events_dfl_poll_msecs", &param_ops_ulong, 0644, 0, &param_block__events_dfl_poll_msecs);

// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(net/rfkill) unsigned int param_rfkill__default_state;
VX_STANDIN(net/rfkill) unsigned int param_rfkill__master_switch_mode;

VX_STANDIN_PARAM(net/rfkill, "rfkill.default_state", &param_ops_uint, 0644, 0, &param_rfkill__default_state);
VX_STANDIN_PARAM(net/rfkill, "rfkill.master_switch_mode", &param_ops_uint, 0, 0, &param_rfkill__master_switch_mode);

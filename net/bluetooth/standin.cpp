// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(net/bluetooth) bool param_bluetooth__disable_ertm;
VX_STANDIN(net/bluetooth) bool param_bluetooth__disable_esco;

VX_STANDIN_PARAM(net/bluetooth, "bluetooth.disable_ertm", &param_ops_bool, 0644, 0, &param_bluetooth__disable_ertm);
VX_STANDIN_PARAM(net/bluetooth, "bluetooth.disable_esco", &param_ops_bool, 0644, 0, &param_bluetooth__disable_esco);

// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(drivers/bluetooth) bool param_btusb__reset;
VX_STANDIN(drivers/bluetooth) bool param_btusb__force_scofix;
VX_STANDIN(drivers/bluetooth) bool param_btusb__disable_scofix;

VX_STANDIN_PARAM(drivers/bluetooth, "btusb.reset", &param_ops_bool, 0644, 0, &param_btusb__reset);
VX_STANDIN_PARAM(drivers/bluetooth, "btusb.force_scofix", &param_ops_bool, 0644, 0, &param_btusb__force_scofix);
VX_STANDIN_PARAM(drivers/bluetooth, "btusb.disable_scofix", &param_ops_bool, 0644, 0, &param_btusb__disable_scofix);

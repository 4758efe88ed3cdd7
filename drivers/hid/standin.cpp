// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

// Each variable here holds one parameter's value. Its type must match the ops named for it below,
// such as int with param_ops_int or bool with param_ops_bool.
VX_STANDIN(drivers/hid) int param_hid__ignore_special_drivers;
VX_STANDIN(drivers/hid) int param_hid__debug;
VX_STANDIN(drivers/hid) bool param_hid_logitech_hidpp__disable_tap_to_click;
VX_STANDIN(drivers/hid) bool param_hid_logitech_hidpp__disable_raw_mode;
// Holds up to four string pointers. The param_array below describes them to param_array_ops by
// count, element size and element ops.
VX_STANDIN(drivers/hid) char *param_usbhid__quirks[4];
static const struct param_array param_usbhid__quirks_arr = {4, sizeof(char *), nullptr, &param_ops_charp, param_usbhid__quirks};
VX_STANDIN(drivers/hid) unsigned int param_usbhid__ignoreled;
VX_STANDIN(drivers/hid) unsigned int param_usbhid__mousepoll;

// Mode 0600 gives read and write to the owner only, while the other parameters here use 0644. The
// quoted name, not the variable's name, is what the parameter is known by.
VX_STANDIN_PARAM(drivers/hid, "hid.ignore_special_drivers", &param_ops_int, 0600, 0, &param_hid__ignore_special_drivers);
VX_STANDIN_PARAM(drivers/hid, "hid.debug", &param_ops_int, 0600, 0, &param_hid__debug);
VX_STANDIN_PARAM(drivers/hid, "hid_logitech_hidpp.disable_tap_to_click", &param_ops_bool, 0644, 0, &param_hid_logitech_hidpp__disable_tap_to_click);
VX_STANDIN_PARAM(drivers/hid, "hid_logitech_hidpp.disable_raw_mode", &param_ops_bool, 0644, 0, &param_hid_logitech_hidpp__disable_raw_mode);
VX_STANDIN_PARAM(drivers/hid, "usbhid.quirks", &param_array_ops, 0644, 0, &param_usbhid__quirks_arr);
VX_STANDIN_PARAM(drivers/hid, "usbhid.ignoreled", &param_ops_uint, 0644, 0, &param_usbhid__ignoreled);
VX_STANDIN_PARAM(drivers/hid, "usbhid.mousepoll", &param_ops_uint, 0644, 0, &param_usbhid__mousepoll);

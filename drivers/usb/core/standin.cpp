// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

// Each parameter has a variable of its own, and its type matches the ops named for it below: int,
// bool or unsigned int.
VX_STANDIN(drivers/usb/core) int param_usbcore__autosuspend;
VX_STANDIN(drivers/usb/core) bool param_usbcore__nousb;
VX_STANDIN(drivers/usb/core) bool param_usbcore__use_both_schemes;
VX_STANDIN(drivers/usb/core) bool param_usbcore__old_scheme_first;
VX_STANDIN(drivers/usb/core) int param_usbcore__initial_descriptor_timeout;
VX_STANDIN(drivers/usb/core) bool param_usbcore__blinkenlights;
VX_STANDIN(drivers/usb/core) int param_usbcore__authorized_default;
VX_STANDIN(drivers/usb/core) unsigned int param_usbcore__usbfs_memory_mb;
VX_STANDIN(drivers/usb/core) unsigned int param_usbcore__usbfs_snoop_max;
VX_STANDIN(drivers/usb/core) bool param_usbcore__usbfs_snoop;

// Each registration links the name "usbcore.<name>" to its ops and variable; all ten share mode
// 0644 and the same trailing 0, so they differ only in name, type and target.
VX_STANDIN_PARAM(drivers/usb/core, "usbcore.autosuspend", &param_ops_int, 0644, 0, &param_usbcore__autosuspend);
VX_STANDIN_PARAM(drivers/usb/core, "usbcore.nousb", &param_ops_bool, 0644, 0, &param_usbcore__nousb);
VX_STANDIN_PARAM(drivers/usb/core, "usbcore.use_both_schemes", &param_ops_bool, 0644, 0, &param_usbcore__use_both_schemes);
VX_STANDIN_PARAM(drivers/usb/core, "usbcore.old_scheme_first", &param_ops_bool, 0644, 0, &param_usbcore__old_scheme_first);
VX_STANDIN_PARAM(drivers/usb/core, "usbcore.initial_descriptor_timeout", &param_ops_int, 0644, 0, &param_usbcore__initial_descriptor_timeout);
VX_STANDIN_PARAM(drivers/usb/core, "usbcore.blinkenlights", &param_ops_bool, 0644, 0, &param_usbcore__blinkenlights);
VX_STANDIN_PARAM(drivers/usb/core, "usbcore.authorized_default", &param_ops_int, 0644, 0, &param_usbcore__authorized_default);
VX_STANDIN_PARAM(drivers/usb/core, "usbcore.usbfs_memory_mb", &param_ops_uint, 0644, 0, &param_usbcore__usbfs_memory_mb);
VX_STANDIN_PARAM(drivers/usb/core, "usbcore.usbfs_snoop_max", &param_ops_uint, 0644, 0, &param_usbcore__usbfs_snoop_max);
VX_STANDIN_PARAM(drivers/usb/core, "usbcore.usbfs_snoop", &param_ops_bool, 0644, 0, &param_usbcore__usbfs_snoop);

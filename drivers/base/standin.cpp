// Stand-ins for the driver core, which is not built yet.
#include <vorex/device.h>
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(drivers/base, driver_init)

VX_STANDIN_EARLY_PARAM(drivers/base, "sysfs.deprecated", standin_sysfs_deprecated);
VX_STANDIN_SETUP(drivers/base, "devtmpfs.mount=", standin_devtmpfs_mount);

VX_STANDIN(drivers/base) char param_firmware_class__path_buf[256];
static const struct param_string param_firmware_class__path_str = {256, param_firmware_class__path_buf};

VX_STANDIN_PARAM(drivers/base, "firmware_class.path", &param_ops_string, 0644, 0, &param_firmware_class__path_str);

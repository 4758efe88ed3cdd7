// Stand-ins for the driver core, which is not built yet.
#include <vorex/device.h>
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(drivers/base) char param_firmware_class__path_buf[256];
static const struct param_string param_firmware_class__path_str = {256, param_firmware_class__path_buf};

VX_STANDIN_PARAM(drivers/base, "firmware_class.path", &param_ops_string, 0644, 0, &param_firmware_class__path_str);

// Device properties are not built: a platform device cannot carry any.
#include <vorex/errno.h>
#include <vorex/platform_device.h>
VX_STANDIN(drivers/base) int platform_device_add_properties(struct platform_device *, const struct property_entry *) {
  return -ENOSYS;
}

// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(drivers/usb/storage) char param_usb_storage__quirks_buf[128];
static const struct param_string param_usb_storage__quirks_str = {128, param_usb_storage__quirks_buf};
VX_STANDIN(drivers/usb/storage) unsigned int param_usb_storage__delay_use;
VX_STANDIN(drivers/usb/storage) int param_usb_storage__swi_tru_install;
VX_STANDIN(drivers/usb/storage) unsigned int param_usb_storage__option_zero_cd;

VX_STANDIN_PARAM(drivers/usb/storage, "usb_storage.quirks", &param_ops_string, 0644, 0, &param_usb_storage__quirks_str);
VX_STANDIN_PARAM(drivers/usb/storage, "usb_storage.delay_use", &param_ops_uint, 0644, 0, &param_usb_storage__delay_use);
VX_STANDIN_PARAM(drivers/usb/storage, "usb_storage.swi_tru_install", &param_ops_int, 0644, 0, &param_usb_storage__swi_tru_install);
VX_STANDIN_PARAM(drivers/usb/storage, "usb_storage.option_zero_cd", &param_ops_uint, 0644, 0, &param_usb_storage__option_zero_cd);

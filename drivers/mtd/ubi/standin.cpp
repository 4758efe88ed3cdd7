// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(drivers/mtd/ubi) bool param_ubi__fm_debug;
VX_STANDIN(drivers/mtd/ubi) bool param_ubi__fm_autoconvert;
VX_STANDIN(drivers/mtd/ubi) char *param_ubi__mtd;

VX_STANDIN_PARAM(drivers/mtd/ubi, "ubi.fm_debug", &param_ops_bool, 0, 0, &param_ubi__fm_debug);
VX_STANDIN_PARAM(drivers/mtd/ubi, "ubi.fm_autoconvert", &param_ops_bool, 0644, 0, &param_ubi__fm_autoconvert);
VX_STANDIN_PARAM(drivers/mtd/ubi, "ubi.mtd", &param_ops_charp, 0, 0, &param_ubi__mtd);

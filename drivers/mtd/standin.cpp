// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(drivers/mtd) char *param_block2mtd__block2mtd;

VX_STANDIN_PARAM(drivers/mtd, "block2mtd.block2mtd", &param_ops_charp, 0200, 0, &param_block2mtd__block2mtd);

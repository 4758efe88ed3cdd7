// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(drivers/mtd/nand) int param_tlmdstb_nand__wp_on;

VX_STANDIN_PARAM(drivers/mtd/nand, "tlmdstb_nand.wp_on", &param_ops_int, 0644, 0, &param_tlmdstb_nand__wp_on);

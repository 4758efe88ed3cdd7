/* An init function with a chosen result: init_enodev fails, init_one returns 1. */
#include <vorex_module.h>

static int __init result_init(void) { return __this_module.name[5] == 'e' ? -ENODEV : 1; }
static void __exit result_exit(void) {}
module_init(result_init);
module_exit(result_exit);

/* An init function and no exit function: loaded for good. */
#include <vorex_module.h>

static int __init noexit_init(void) { return 0; }
module_init(noexit_init);

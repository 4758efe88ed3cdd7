/* Exports a variable and two functions for mod_b. */
#include <vorex_module.h>

int a_value = 7;
int a_add(int x, int y) { return x + y; }
int a_mul(int x, int y) { return x * y; }
EXPORT_SYMBOL(a_value);
EXPORT_SYMBOL(a_add);
EXPORT_SYMBOL(a_mul);

static int __init a_init(void) { return 0; }
static void __exit a_exit(void) {}
module_init(a_init);
module_exit(a_exit);

/* Exports a name the kernel already exports: the loader must refuse it. */
#include <vorex_module.h>

int printk(const char *fmt, ...) { return 0; }
EXPORT_SYMBOL(printk);

static int __init dup_init(void) { return 0; }
static void __exit dup_exit(void) {}
module_init(dup_init);
module_exit(dup_exit);

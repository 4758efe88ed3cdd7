/* One writable integer parameter, x. */
#include <vorex_module.h>

/* Logs the value of parameter x once at init; exit does nothing. */
static int x;
module_param(x, int, 0644);

static int __init params_init(void) {
  printk(KERN_INFO "params: x=%d\n", x);
  return 0;
}
static void __exit params_exit(void) {}
module_init(params_init);
module_exit(params_exit);

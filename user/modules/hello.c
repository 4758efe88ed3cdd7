/* The smallest module: a message at init and at exit. */
#include <vorex_module.h>

static int __init hello_init(void) {
  printk(KERN_INFO "hello: init\n");
  return 0;
}

static void __exit hello_exit(void) { printk(KERN_INFO "hello: exit\n"); }

module_init(hello_init);
module_exit(hello_exit);

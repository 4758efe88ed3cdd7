/* Uses three symbols of mod_a: one dependency, one reference. */
#include <vorex_module.h>

extern int a_value;
int a_add(int x, int y);
int a_mul(int x, int y);

static int __init b_init(void) {
  int r = a_mul(a_add(a_value, 1), 2);
  printk(KERN_INFO "mod_b: a says %d\n", r);
  return r == 16 ? 0 : -EINVAL;
}
static void __exit b_exit(void) {}
module_init(b_init);
module_exit(b_exit);

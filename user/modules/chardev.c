/* A character device "vxmodchr" owned by the module: an open file holds a reference. Writing
 * reads the first byte through the module's own fix-up table, so a bad user pointer gives
 * EFAULT instead of a kernel fault. */
#include <vorex_module.h>

static int major;

/* Reads one user byte: 0, or -EFAULT when the access faults. */
static int read_user_byte(const char *p, int *val) {
  int err = 0, v = 0;
  __asm__ volatile(
      "1: lb %1, 0(%2)\n"
      "2:\n"
      "   .section .fixup,\"ax\"\n"
      "3: li %0, %3\n"
      "   j 2b\n"
      "   .previous\n"
      "   .section __ex_table,\"a\"\n"
      "   .word 1b, 3b\n"
      "   .previous\n"
      : "+r"(err), "=&r"(v)
      : "r"(p), "i"(-EFAULT));
  *val = v;
  return err;
}

static long chardev_write(void *file, const char *buf, unsigned long count, long long *pos) {
  int c;
  int err = read_user_byte(buf, &c);
  if (err) return err;
  printk(KERN_INFO "chardev: first byte %d\n", c);
  return (long)count;
}

static struct file_operations chardev_fops = {.slot = {[FOP_OWNER] = THIS_MODULE, [FOP_WRITE] = chardev_write}};

static int __init chardev_init(void) {
  major = __register_chrdev(0, 0, 1, "vxmodchr", &chardev_fops);
  return major < 0 ? major : 0;
}
static void __exit chardev_exit(void) { __unregister_chrdev(major, 0, 1, "vxmodchr"); }
module_init(chardev_init);
module_exit(chardev_exit);

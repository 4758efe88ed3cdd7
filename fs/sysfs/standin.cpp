// Stand-ins for sysfs, which is not built yet: nothing can be shown, so start-up has nothing to do.
#include <vorex/standin.h>
#include <vorex/sysfs.h>

VX_STANDIN(fs/sysfs) int sysfs_init() {
  printk(KERN_DEBUG "STANDIN: sysfs_init\n");
  return 0;
}

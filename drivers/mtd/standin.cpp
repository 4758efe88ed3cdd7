// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(drivers/mtd) char *param_block2mtd__block2mtd;

VX_STANDIN_PARAM(drivers/mtd, "block2mtd.block2mtd", &param_ops_charp, 0200, 0, &param_block2mtd__block2mtd);

// No chip drivers and no MTD core yet: the absent-chip probe finds no device, so the whole-device
// fallback registers nothing.
#include <vorex/errno.h>
#include <vorex/mtd/partitions.h>

VX_STANDIN(drivers/mtd) struct mtd_info *do_map_probe(const char *name, struct map_info *) {
  printk(KERN_DEBUG "STANDIN: do_map_probe %s\n", name);
  return nullptr;
}
VX_STANDIN(drivers/mtd) int mtd_device_parse_register(struct mtd_info *, const char *const *, void *,
                                                       const struct mtd_partition *, int) {
  return -ENODEV;
}

// The flash partition map the boot firmware describes in its environment (imported into the
// tlmd_mtd_* variables at boot), and the OCAP area query.
#include <asm/tlmd.h>
#include <vorex/errno.h>
#include <vorex/mtd/partitions.h>
#include <vorex/slab.h>

static void set_part(struct mtd_partition *p, const char *name, u32 offset, u32 size) {
  p->name = name;
  p->offset = offset;
  p->size = size;
}

// The root area twice (the second is its redundant copy, over the same range), then the kernel
// and the MAC-address areas when the firmware knows them. The MACADR_PART pair wins over the
// older VOREX_MACADDR naming.
int board_get_partition_map(struct mtd_partition **p) {
  if (tlmd_mtd_rootfs_len == 0) return -ENODEV;
  bool have_mac = tlmd_mtd_macadr_len || tlmd_mtd_macaddr_len;
  int count = 2 + (tlmd_mtd_kernel_len != 0) + have_mac;
  struct mtd_partition *parts =
      static_cast<struct mtd_partition *>(kcalloc(count, sizeof(*parts), GFP_KERNEL));
  if (!parts) return -ENOMEM;
  int i = 0;
  set_part(&parts[i++], "rootfs", tlmd_mtd_rootfs_start, tlmd_mtd_rootfs_len);
  set_part(&parts[i++], "rootfs(redundant)", tlmd_mtd_rootfs_start, tlmd_mtd_rootfs_len);
  if (tlmd_mtd_kernel_len) set_part(&parts[i++], "kernel", tlmd_mtd_kernel_start, tlmd_mtd_kernel_len);
  if (tlmd_mtd_macadr_len)
    set_part(&parts[i++], "mac", tlmd_mtd_macadr_start, tlmd_mtd_macadr_len);
  else if (tlmd_mtd_macaddr_len)
    set_part(&parts[i++], "mac", tlmd_mtd_macaddr_start, tlmd_mtd_macaddr_len);
  *p = parts;
  return count;
}

// This system is never a DOCSIS platform.
void tlmd_get_ocap_info(struct tlmd_ocap_info *info) {
  info->start = tlmd_mtd_ocap_start;
  info->len = tlmd_mtd_ocap_len;
  info->docsis_platform = 0;
}

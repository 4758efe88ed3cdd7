// Mounting the root by trying file-system types in turn: the "rootfstype=" list or every type
// that needs a device, then the whole list again read-only.
#include "do_mounts.h"

#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/genhd.h>
#include <vorex/gfp.h>
#include <vorex/pfn.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>
#include <vorex/string.h>

// The platform start-up sets the default root (8:1, read-write) before the options are read.
u32 ROOT_DEV;
unsigned long root_mountflags = MS_RDONLY;

char saved_root_name[64];
char *root_device_name = saved_root_name;
char *root_fs_names;
char *root_mount_data;

// Fills `page` with zero-separated type names ended by an empty one.
static void __init get_fs_names(char *page) {
  if (root_fs_names) {
    strlcpy(page, root_fs_names, PAGE_SIZE - 1);
    char *s = page;
    for (; *s; s++)
      if (*s == ',') *s = '\0';
    s[1] = '\0';
    return;
  }
  // "nodev\tNAME\n" or "\tNAME\n" per type, in registration order.
  int len = get_filesystem_list(page);
  page[len] = '\0';
  char *out = page;
  for (char *line = page; *line;) {
    char *nl = strchr(line, '\n');
    if (nl) *nl = '\0';
    if (line[0] == '\t') {
      size_t n = strlen(line + 1);
      memmove(out, line + 1, n + 1);
      out += n + 1;
    }
    if (!nl) break;
    line = nl + 1;
  }
  *out = '\0';
}

void __init mount_block_root(const char *name, int flags) {
  unsigned long page = __get_free_page(GFP_KERNEL);
  if (!page) panic("VFS: no memory for the list of root file-system types");
  char *fs_names = reinterpret_cast<char *>(page);
  char b[BDEVNAME_SIZE];
  get_fs_names(fs_names);

  for (;;) {
    for (char *p = fs_names; *p; p += strlen(p) + 1) {
      int err = do_mount_root(name, p, flags, root_mount_data);
      if (!err) {
        free_page(page);
        return;
      }
      if (err == -EACCES || err == -EINVAL) continue;
      // Anything else means the device itself cannot be opened: no other type will do better.
      __bdevname(ROOT_DEV, b);
      printk(KERN_ERR "VFS: Cannot open root device \"%s\" or %s: error %d\n", root_device_name, b, err);
      printk(KERN_ERR "Please append a correct \"root=\" boot option; here are the available partitions:\n");
      printk_all_partitions();
      panic("VFS: Unable to mount root fs on %s", b);
    }
    if (flags & MS_RDONLY) break;
    flags |= MS_RDONLY;
  }

  printk(KERN_ERR "List of all partitions:\n");
  printk_all_partitions();
  printk(KERN_ERR "No filesystem could mount root, tried: ");
  for (char *p = fs_names; *p; p += strlen(p) + 1) printk(KERN_CONT " %s", p);
  printk(KERN_CONT "\n");
  __bdevname(ROOT_DEV, b);
  panic("VFS: Unable to mount root fs on %s", b);
}

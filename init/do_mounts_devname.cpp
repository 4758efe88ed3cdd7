// Root device names: turning the text of "root=" into a device number.
#include <vorex/ctype.h>
#include <vorex/genhd.h>
#include <vorex/kstrtox.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>
#include <vorex/scanf.h>
#include <vorex/stat.h>
#include <vorex/string.h>

int root_wait;

// "PARTUUID=<uuid>[/PARTNROFF=<n>]", the prefix already taken off.
static dev_t devt_from_partuuid(const char *uuid_str) {
  const char *slash = strchr(uuid_str, '/');
  size_t len = slash ? (size_t)(slash - uuid_str) : strlen(uuid_str);
  int offset = 0;
  if (slash) {
    char tail;
    // The number must end the text: a second conversion means something follows it.
    if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &tail) != 1) goto invalid;
  }
  if (!len) goto invalid;
  return blk_lookup_partuuid(uuid_str, len, offset);

invalid:
  pr_err("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
  if (root_wait) pr_err("Disabling rootwait; root= is invalid.\n");
  root_wait = 0;
  return 0;
}

dev_t name_to_dev_t(const char *name) {
  if (strncmp(name, "PARTUUID=", 9) == 0) return devt_from_partuuid(name + 9);

  if (strncmp(name, "/dev/", 5) != 0) {
    unsigned int maj, min, offset;
    char tail;
    if (sscanf(name, "%u:%u%c", &maj, &min, &tail) == 2 ||
        sscanf(name, "%u:%u:%u:%c", &maj, &min, &offset, &tail) == 3) {
      dev_t res = MKDEV(maj, min);
      if (maj != MAJOR(res) || min != MINOR(res)) return 0;
      return res;
    }
    char *end;
    unsigned long old = simple_strtoul(name, &end, 16);
    if (*end) return 0;
    return new_decode_dev((u32)old);
  }

  name += 5;
  if (strcmp(name, "nfs") == 0) return Root_NFS;
  if (strcmp(name, "ram") == 0) return Root_RAM0;

  char s[32];
  if (strlen(name) > 31) return 0;
  strcpy(s, name);
  char *p;
  for (p = s; *p; p++)
    if (*p == '/') *p = '!';
  dev_t res = blk_lookup_devt(s, 0);
  if (res) return res;

  // "sda1": disk "sda", partition 1, which may appear only once the disk is revalidated. The
  // number may not be the whole name nor start with 0.
  while (p > s && isdigit(p[-1])) p--;
  if (p == s || !*p || *p == '0') return 0;
  int part = (int)simple_strtoul(p, nullptr, 10);
  *p = '\0';
  res = blk_lookup_devt(s, part);
  if (res) return res;

  // "mmcblk0p1": a disk name that ends in a digit takes a "p" before the partition number.
  if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p') return 0;
  p[-1] = '\0';
  return blk_lookup_devt(s, part);
}

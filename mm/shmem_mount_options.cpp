// tmpfs mount options: parsing the option text of a mount or remount into the per-mount record,
// and showing the options that differ from the defaults in the mount tables.
#include <vorex/shmem_fs.h>

#include <vorex/bootmem.h>
#include <vorex/cmdline.h>
#include <vorex/ctype.h>
#include <vorex/dcache.h>
#include <vorex/fs.h>
#include <vorex/kstrtox.h>
#include <vorex/printk.h>
#include <vorex/seq_file.h>
#include <vorex/string.h>

namespace {

// A count of pages or inodes that does not fit the record's field would wrap to a small limit,
// or to 0, which means unlimited: such a value is refused instead.
bool fits_ulong(unsigned long long v) { return v <= (unsigned long long)(unsigned long)-1; }

// "size": bytes with a size suffix, or a share of the RAM with "%". The result is in pages.
bool parse_size(const char *value, unsigned long *pages) {
  char *rest;
  unsigned long long size = memparse(value, &rest);
  if (*rest == '%') {
    // A share whose byte count would overflow is as bad as any other unusable value.
    if (totalram_pages && size > (~0ULL >> PAGE_SHIFT) / totalram_pages) return false;
    size = (size << PAGE_SHIFT) * (unsigned long long)totalram_pages / 100;
    rest++;
  }
  if (*rest) return false;
  unsigned long long n = size / PAGE_SIZE + (size % PAGE_SIZE ? 1 : 0);
  if (!fits_ulong(n)) return false;
  *pages = (unsigned long)n;
  return true;
}

bool parse_count(const char *value, unsigned long *count) {
  char *rest;
  unsigned long long n = memparse(value, &rest);
  if (*rest || !fits_ulong(n)) return false;
  *count = (unsigned long)n;
  return true;
}

// An owner id: decimal, 0x hex or 0 octal. The id that maps to nobody is refused.
bool parse_id(const char *value, u32 *id) {
  char *rest;
  unsigned long long n = simple_strtoull(value, &rest, 0);
  if (*rest || n >= 0xffffffffULL) return false;
  *id = (u32)n;
  return true;
}

// Ends the option at `p` and returns where the next one starts (or null). A comma followed by
// a digit belongs to the value, as in "size=1,5".
char *next_option(char *p) {
  for (;;) {
    p = strchr(p, ',');
    if (!p) return nullptr;
    p++;
    if (!isdigit((unsigned char)*p)) {
      p[-1] = '\0';
      return p;
    }
  }
}

}  // namespace

unsigned long shmem_default_max_blocks() { return totalram_pages / 2; }
unsigned long shmem_default_max_inodes() { return totalram_pages / 2; }

int shmem_parse_options(char *options, struct shmem_sb *sbinfo, bool remount) {
  while (options && *options) {
    char *this_char = options;
    options = next_option(options);
    if (!*this_char) continue;

    char *value = strchr(this_char, '=');
    if (!value) {
      printk(KERN_ERR "tmpfs: No value for mount option '%s'\n", this_char);
      return 1;
    }
    *value++ = '\0';

    bool ok;
    if (!strcmp(this_char, "size")) {
      ok = parse_size(value, &sbinfo->max_blocks);
    } else if (!strcmp(this_char, "nr_blocks")) {
      ok = parse_count(value, &sbinfo->max_blocks);
    } else if (!strcmp(this_char, "nr_inodes")) {
      ok = parse_count(value, &sbinfo->max_inodes);
    } else if (!strcmp(this_char, "mode")) {
      // The root's mode and owner are the mount's: a remount leaves them as they are.
      if (remount) continue;
      char *rest;
      unsigned long mode = simple_strtoul(value, &rest, 8);
      ok = !*rest;
      if (ok) sbinfo->mode = (umode_t)(mode & 07777);
    } else if (!strcmp(this_char, "uid")) {
      if (remount) continue;
      u32 id;
      ok = parse_id(value, &id);
      if (ok) sbinfo->uid = kuid_t{id};
    } else if (!strcmp(this_char, "gid")) {
      if (remount) continue;
      u32 id;
      ok = parse_id(value, &id);
      if (ok) sbinfo->gid = kgid_t{id};
    } else {
      printk(KERN_ERR "tmpfs: Bad mount option %s\n", this_char);
      return 1;
    }
    if (!ok) {
      printk(KERN_ERR "tmpfs: Bad value '%s' for mount option '%s'\n", value, this_char);
      return 1;
    }
  }
  return 0;
}

int shmem_show_options(struct seq_file *seq, struct dentry *root) {
  const struct shmem_sb *sbinfo = SHMEM_SB(root->d_sb);
  if (sbinfo->max_blocks != shmem_default_max_blocks())
    seq_printf(seq, ",size=%luk", sbinfo->max_blocks << (PAGE_SHIFT - 10));
  if (sbinfo->max_inodes != shmem_default_max_inodes()) seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
  if (sbinfo->mode != SHMEM_DEFAULT_MODE) seq_printf(seq, ",mode=%03ho", (unsigned short)sbinfo->mode);
  // There is one user namespace: an owner id is shown as it is stored.
  if (sbinfo->uid.val != 0) seq_printf(seq, ",uid=%u", sbinfo->uid.val);
  if (sbinfo->gid.val != 0) seq_printf(seq, ",gid=%u", sbinfo->gid.val);
  return 0;
}

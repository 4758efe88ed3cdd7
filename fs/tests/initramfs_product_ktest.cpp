// The built-in tree after start-up: every entry of the product list (user/initramfs and the
// busybox line the build adds) is in the root with the type, permissions, owner and device number
// the list gives it.
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/kstrtox.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>
#include <vorex/stat.h>
#include <vorex/string.h>

namespace {

const char kProductList[] =
#include "initramfs_product_list.inc"
    ;

// Splits the next line of `*text` into at most 12 blank-separated words in `buf`; false at the
// end. Comments and empty lines give zero words.
bool next_line(const char **text, char *buf, size_t size, char **words, int *n) {
  if (!**text) return false;
  const char *end = strchr(*text, '\n');
  size_t len = end ? (size_t)(end - *text) : strlen(*text);
  if (len >= size) len = size - 1;
  memcpy(buf, *text, len);
  buf[len] = '\0';
  *text += len + (end ? 1 : 0);
  if (char *hash = strchr(buf, '#')) *hash = '\0';
  *n = 0;
  for (char *p = buf; *p && *n < 12;) {
    while (*p == ' ' || *p == '\t') *p++ = '\0';
    if (!*p) break;
    words[(*n)++] = p;
    while (*p && *p != ' ' && *p != '\t') p++;
  }
  return true;
}

unsigned int octal(const char *s) { return (unsigned int)simple_strtoul(s, nullptr, 8); }
unsigned int decimal(const char *s) { return (unsigned int)simple_strtoul(s, nullptr, 10); }

// 0 when the tree holds the entry of one list line, else the first difference (a negative errno
// from the status call, or 1).
int check_entry(char **w, int n, const char **why) {
  const char *kind = w[0];
  umode_t type;
  int perm_at = 2;
  if (!strcmp(kind, "dir")) type = S_IFDIR;
  else if (!strcmp(kind, "file")) type = S_IFREG, perm_at = 3;
  else if (!strcmp(kind, "slink")) type = S_IFLNK, perm_at = 3;
  else if (!strcmp(kind, "nod")) type = !strcmp(w[5], "b") ? S_IFBLK : S_IFCHR;
  else if (!strcmp(kind, "pipe")) type = S_IFIFO;
  else type = S_IFSOCK;
  if (n < perm_at + 3) return *why = "short line", 1;

  struct kstat st;
  int err = vfs_lstat(w[1], &st);
  if (err) return *why = "status", err;
  if ((st.mode & S_IFMT) != type) return *why = "type", 1;
  // Symbolic links always carry every permission bit.
  unsigned int perm = type == S_IFLNK ? 0777 : octal(w[perm_at]);
  if ((st.mode & 07777) != perm) return *why = "permissions", 1;
  if (st.uid.val != decimal(w[perm_at + 1]) || st.gid.val != decimal(w[perm_at + 2])) return *why = "owner", 1;
  if (type == S_IFCHR || type == S_IFBLK) {
    if (n < 8 || st.rdev != MKDEV(decimal(w[6]), decimal(w[7]))) return *why = "device number", 1;
  }
  if (type == S_IFLNK && st.size != (loff_t)strlen(w[2])) return *why = "link target", 1;
  if (type == S_IFREG && st.size == 0) return *why = "empty file", 1;
  // Hard links of a file are the same inode.
  for (int i = perm_at + 3; type == S_IFREG && i < n; i++) {
    struct kstat other;
    if (vfs_lstat(w[i], &other) || other.ino != st.ino) return *why = "hard link", 1;
  }
  return 0;
}

}  // namespace

KTEST_LATE(initramfs_product, every_list_entry_is_in_the_root) {
  const char *text = kProductList;
  char buf[512], *w[12];
  int n, entries = 0;
  while (next_line(&text, buf, sizeof(buf), w, &n)) {
    if (!n) continue;
    entries++;
    const char *why = "";
    int err = check_entry(w, n, &why);
    if (err) printk(KERN_ERR "initramfs_product: %s: %s (%d)\n", w[1], why, err);
    KEXPECT_EQ(0, err);
  }
  // The console, the shell and /init at least: an empty list would check nothing.
  KEXPECT_TRUE(entries >= 10);
}

// The check itself tells a wrong entry from a right one, on the root directory that every first
// tree has (mode 0755, owned by root).
KTEST_LATE(initramfs_product, a_wrong_entry_is_caught) {
  static const struct {
    const char *line;
    int want;
  } cases[] = {
      {"dir / 755 0 0", 0},
      {"dir / 700 0 0", 1},                // permissions
      {"dir / 755 1 0", 1},                // owner
      {"nod / 755 0 0 c 5 1", 1},          // type
      {"dir /no-such-directory 755 0 0", -ENOENT},
      {"slink /no-such-link busybox 777 0 0", -ENOENT},
  };
  for (const auto &c : cases) {
    const char *text = c.line;
    char buf[128], *w[12];
    int n;
    KASSERT_TRUE(next_line(&text, buf, sizeof(buf), w, &n));
    const char *why = "";
    KEXPECT_EQ(c.want, check_entry(w, n, &why));
  }
}

// The unpacker through the system calls: into a testfs tree that is the task's root, every kind
// of record lands with its type, mode, owner, time, size and device number; into rootfs, file
// bodies are written (testfs has no write operation).
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>
#include <vorex/sprintf.h>
#include <vorex/stat.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>

#include "fs/tests/namei_fixture.h"
#include "init/initramfs.h"

namespace {

// Appends one newc record to `out` at `*len` (the buffer is large enough).
void record(char *out, size_t *len, const char *name, unsigned mode, const char *body, unsigned ino, unsigned nlink,
            unsigned mtime, unsigned rmaj = 0, unsigned rmin = 0) {
  size_t ns = strlen(name) + 1, bl = strlen(body);
  *len += snprintf(out + *len, 111, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", ino, mode, 7u, 8u,
                   nlink, mtime, (unsigned)bl, 0u, 0u, rmaj, rmin, (unsigned)ns, 0u);
  memcpy(out + *len, name, ns);
  *len += ns;
  while (*len % 4) out[(*len)++] = 0;  // header (110) plus name, padded to 4
  memcpy(out + *len, body, bl);
  *len += bl;
  while (*len % 4) out[(*len)++] = 0;
}

}  // namespace

KTEST_LATE(initramfs, unpacks_every_kind_through_the_calls) {
  namei_fixture::tree t;
  static char buf[2048];
  size_t len = 0;
  record(buf, &len, "d", S_IFDIR | 0750, "", 1, 2, 1000);
  record(buf, &len, "d/f", S_IFREG | 0640, "", 2, 2, 2000);
  record(buf, &len, "d/g", S_IFREG | 0640, "", 2, 2, 2000);  // a hard link of d/f
  record(buf, &len, "d/l", S_IFLNK | 0777, "f", 3, 1, 3000);
  record(buf, &len, "d/c", S_IFCHR | 0600, "", 4, 1, 4000, 5, 1);
  record(buf, &len, "d/p", S_IFIFO | 0644, "", 5, 1, 5000);
  record(buf, &len, "TRAILER!!!", 0, "", 0, 1, 0);
  const char *err = unpack_to_rootfs(buf, len);
  if (err) printk("initramfs: %s\n", err);
  KEXPECT_TRUE(err == nullptr);

  struct row {
    const char *name;
    unsigned mode;
    long long size;
    unsigned nlink, mtime;
    u32 rdev;
  } rows[] = {
      {"d", S_IFDIR | 0750, -1, 0, 1000, 0},        {"d/f", S_IFREG | 0640, 0, 2, 2000, 0},
      {"d/g", S_IFREG | 0640, 0, 2, 2000, 0},       {"d/l", S_IFLNK | 0777, 1, 1, 3000, 0},
      {"d/c", S_IFCHR | 0600, 0, 1, 4000, MKDEV(5, 1)}, {"d/p", S_IFIFO | 0644, 0, 1, 5000, 0},
  };
  for (const row &r : rows) {
    struct kstat st;
    int err = vfs_lstat(r.name, &st);
    if (err) printk("initramfs: lstat %s: %d\n", r.name, err);
    KASSERT_EQ(0, err);
    KEXPECT_EQ(r.mode, (unsigned)st.mode);
    KEXPECT_EQ(7u, st.uid.val);
    KEXPECT_EQ(8u, st.gid.val);
    KEXPECT_EQ((long)r.mtime, (long)st.mtime.tv_sec);
    if (r.size >= 0) KEXPECT_EQ(r.size, (long long)st.size);
    if (r.nlink) KEXPECT_EQ(r.nlink, st.nlink);
    if (r.rdev) KEXPECT_EQ(r.rdev, (u32)st.rdev);
  }
}

// Needs a writable rootfs (the real "rootfs" type): the stand-in root is read-only.
KTEST_LATE(initramfs_rootfs, writes_file_bodies) {
  static char buf[1024];
  size_t len = 0;
  record(buf, &len, "vx-initramfs-ktest", S_IFDIR | 0755, "", 1, 2, 1000);
  record(buf, &len, "vx-initramfs-ktest/a", S_IFREG | 0644, "", 2, 2, 2000);
  record(buf, &len, "vx-initramfs-ktest/b", S_IFREG | 0644, "shared body", 2, 2, 2000);
  record(buf, &len, "TRAILER!!!", 0, "", 0, 1, 0);
  const char *err = unpack_to_rootfs(buf, len);
  if (err) printk("initramfs: %s\n", err);
  KEXPECT_TRUE(err == nullptr);
  static const char *const names[] = {"/vx-initramfs-ktest/a", "/vx-initramfs-ktest/b"};
  for (const char *name : names) {
    struct kstat st;
    KASSERT_EQ(0, vfs_lstat(name, &st));
    KEXPECT_EQ(11LL, (long long)st.size);
    KEXPECT_EQ(2u, st.nlink);
    KEXPECT_EQ(2000L, (long)st.mtime.tv_sec);
  }
  sys_unlink("/vx-initramfs-ktest/a");
  sys_unlink("/vx-initramfs-ktest/b");
  sys_rmdir("/vx-initramfs-ktest");
}

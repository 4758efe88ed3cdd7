/* statfs, fstatfs, statfs64, fstatfs64 and ustat on a ramfs of the case's own, through glibc and
 * the raw calls; busybox df over it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "statfs_util.h"
#include "utest.h"

#define RAMFS_MAGIC 0x858458f6

/* The kernel's 64-bit record, as the call fills it. */
struct raw_statfs64 {
  uint32_t type, bsize, frsize, pad;
  uint64_t blocks, bfree, files, ffree, bavail;
  uint32_t fsid[2], namelen, flags, spare[5], pad2;
};
struct raw_ustat {
  uint32_t tfree, tinode;
  char fname[6], fpack[6];
};

/* A ramfs mounted with `flags` at a fresh directory (its path in `dir`): 0 or -1. */
static int ramfs_at(struct utest_ctx *ctx, char *dir, size_t size, const char *tag, unsigned long flags) {
  UEXPECT_EQ(0, fresh_dir(dir, size, tag));
  int r = mount("none", dir, "ramfs", flags, "mode=755");
  UEXPECT_EQ(0, r);
  return r;
}

/* The type, sizes and flags; the flags follow the mount through a remount and its options. */
UTEST(statfs, ramfs_type_sizes_and_flags) {
  char dir[64], dir2[64];
  if (ramfs_at(ctx, dir, sizeof(dir), "statfs", 0) || ramfs_at(ctx, dir2, sizeof(dir2), "statfs-nosuid", MS_NOSUID))
    return;
  struct statfs st;
  UASSERT_EQ(0, statfs(dir, &st));
  UEXPECT_EQ(RAMFS_MAGIC, (unsigned long)st.f_type);
  UEXPECT_EQ(4096, st.f_bsize);
  UEXPECT_EQ(4096, st.f_frsize); /* ramfs leaves it 0: the block size stands in */
  UEXPECT_EQ(0x1020, st.f_flags);

  UASSERT_EQ(0, mount(NULL, dir, NULL, MS_REMOUNT | MS_RDONLY, NULL));
  UASSERT_EQ(0, statfs(dir, &st));
  UEXPECT_EQ(0x1021, st.f_flags);
  UASSERT_EQ(0, statfs(dir2, &st));
  UEXPECT_EQ(0x1022, st.f_flags);
  umount(dir);
  umount(dir2);
}

/* The raw records: the 32-bit one, the 64-bit one with its exact size, and the descriptor forms
 * (a path-only descriptor will do; a closed one will not). */
UTEST(statfs, raw_records_and_descriptors) {
  char dir[64];
  if (ramfs_at(ctx, dir, sizeof(dir), "statfs-raw", 0)) return;
  uint32_t rec[17];
  memset(rec, 0xa5, sizeof(rec));
  UASSERT_EQ(0, syscall(SYS_statfs, dir, rec));
  UEXPECT_EQ(RAMFS_MAGIC, rec[0]);
  UEXPECT_EQ(4096, rec[1]);
  UEXPECT_EQ(0x1020, rec[11]);
  for (int i = 12; i < 17; i++) UEXPECT_EQ(0, rec[i]);

  struct raw_statfs64 r64;
  memset(&r64, 0xa5, sizeof(r64));
  UEXPECT_EQ(96, sizeof(r64));
  UASSERT_EQ(0, syscall(SYS_statfs64, dir, sizeof(r64), &r64));
  UEXPECT_EQ(RAMFS_MAGIC, r64.type);
  UEXPECT_EQ(0, r64.pad);
  UEXPECT_EQ(0x1020, r64.flags);
  UEXPECT_EQ(0, r64.pad2);
  static const size_t bad_sizes[] = {88, 92, 100};
  for (size_t i = 0; i < sizeof(bad_sizes) / sizeof(bad_sizes[0]); i++)
    UEXPECT_ERRNO(EINVAL, syscall(SYS_statfs64, dir, bad_sizes[i], &r64));

  int fd = open(dir, O_PATH | O_DIRECTORY);
  UASSERT_TRUE(fd >= 0);
  memset(rec, 0, sizeof(rec));
  UEXPECT_EQ(0, syscall(SYS_fstatfs, fd, rec));
  UEXPECT_EQ(RAMFS_MAGIC, rec[0]);
  UEXPECT_EQ(0, syscall(SYS_fstatfs64, fd, sizeof(r64), &r64));
  UEXPECT_EQ(RAMFS_MAGIC, r64.type);
  UEXPECT_ERRNO(EINVAL, syscall(SYS_fstatfs64, fd, 92, &r64));
  close(fd);
  UEXPECT_ERRNO(EBADF, syscall(SYS_fstatfs, fd, rec));
  UEXPECT_ERRNO(EFAULT, syscall(SYS_statfs, dir, (void *)16));
  UEXPECT_ERRNO(ENOENT, syscall(SYS_statfs, "/no/such/dir", rec));
  umount(dir);
}

/* ustat finds the instance by its device number (the user encoding); an unused number is refused. */
UTEST(statfs, ustat_by_device_number) {
  char dir[64];
  if (ramfs_at(ctx, dir, sizeof(dir), "statfs-ustat", 0)) return;
  struct stat sb;
  UASSERT_EQ(0, stat(dir, &sb));
  struct raw_ustat u;
  memset(&u, 0xa5, sizeof(u));
  UEXPECT_EQ(0, syscall(SYS_ustat, (unsigned int)sb.st_dev, &u));
  for (int i = 0; i < 6; i++) {
    UEXPECT_EQ(0, u.fname[i]);
    UEXPECT_EQ(0, u.fpack[i]);
  }
  UEXPECT_ERRNO(EINVAL, syscall(SYS_ustat, (unsigned int)makedev(0x999, 0x99), &u));
  umount(dir);
}

/* busybox df names the mount in one line under its header. */
UTEST(statfs, busybox_df_one_line) {
  char dir[64], out[1024];
  UASSERT_EQ(0, ensure_proc()); /* df finds the mount in /proc/mounts */
  if (ramfs_at(ctx, dir, sizeof(dir), "statfs-df", 0)) return;
  const char *argv[] = {"df", dir, NULL};
  UEXPECT_EQ(0, run_busybox(out, sizeof(out), argv));
  int lines = 0;
  for (char *p = out; *p; p++) lines += *p == '\n';
  UEXPECT_EQ(2, lines);
  /* The second line names the mount point last; columns are padded with runs of blanks. */
  char tail[80];
  snprintf(tail, sizeof(tail), " %s\n", dir);
  size_t len = strlen(out), tlen = strlen(tail);
  UEXPECT_TRUE(len > tlen && !strcmp(out + len - tlen, tail));
  if (lines != 2 || len <= tlen || strcmp(out + len - tlen, tail)) printf("df printed:\n%s", out);
  umount(dir);
}

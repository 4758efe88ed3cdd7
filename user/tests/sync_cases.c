/* sync, syncfs, fsync, fdatasync and sync_file_range as programs call them, on a tmpfs of the
 * case's own and on a pipe; busybox sync and fsync. */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "statfs_util.h"
#include "utest.h"

/* A file of 8 KB on a fresh tmpfs: its path in `name` and a descriptor open for writing. */
static int tmpfs_file(struct utest_ctx *ctx, char *dir, size_t dsize, char *name, size_t nsize) {
  UEXPECT_EQ(0, fresh_dir(dir, dsize, "sync"));
  if (mount("tmpfs", dir, "tmpfs", 0, NULL) != 0) {
    UEXPECT_EQ(0, errno);
    return -1;
  }
  snprintf(name, nsize, "%s/f", dir);
  int fd = open(name, O_RDWR | O_CREAT, 0644);
  UEXPECT_TRUE(fd >= 0);
  char data[8192];
  memset(data, 'x', sizeof(data));
  UEXPECT_EQ((long)sizeof(data), write(fd, data, sizeof(data)));
  return fd;
}

UTEST(sync, fsync_family_on_files_and_pipes) {
  char dir[64], name[96];
  int fd = tmpfs_file(ctx, dir, sizeof(dir), name, sizeof(name));
  UASSERT_TRUE(fd >= 0);
  UEXPECT_EQ(0, fsync(fd));
  UEXPECT_EQ(0, fdatasync(fd));
  UEXPECT_EQ(0, syncfs(fd));
  int p[2];
  UASSERT_EQ(0, pipe(p));
  UEXPECT_ERRNO(EINVAL, fsync(p[0]));
  UEXPECT_ERRNO(EINVAL, fdatasync(p[1]));
  UEXPECT_EQ(0, syncfs(p[0])); /* the pipe's own instance has nothing to write */
  close(p[0]);
  close(p[1]);
  close(fd);
  UEXPECT_ERRNO(EBADF, fsync(fd));
  UEXPECT_ERRNO(EBADF, fdatasync(fd));
  UEXPECT_ERRNO(EBADF, syncfs(fd));
  UEXPECT_ERRNO(EBADF, syncfs(-1));
  /* A path-only descriptor opens nothing to flush. */
  int pfd = open(name, O_PATH);
  UASSERT_TRUE(pfd >= 0);
  UEXPECT_ERRNO(EBADF, fsync(pfd));
  close(pfd);
  sync(); /* returns nothing, fails never */
  umount(dir);
}

UTEST(sync, sync_file_range_arguments) {
  char dir[64], name[96];
  int fd = tmpfs_file(ctx, dir, sizeof(dir), name, sizeof(name));
  UASSERT_TRUE(fd >= 0);
  const long long reach = 1ll << 44;
  static const struct {
    long long offset, count;
    unsigned int flags;
    int err; /* 0: success */
  } cases[] = {
      {0, 4096, SYNC_FILE_RANGE_WRITE, 0},
      {0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER, 0}, /* to the end */
      {4096, 100, 0, 0},
      {0, 4096, 8, EINVAL},
      {-1, 10, SYNC_FILE_RANGE_WRITE, EINVAL},
      {10, -20, SYNC_FILE_RANGE_WRITE, EINVAL},              /* end below the offset */
      {0x7fffffffffffff00ll, 0x200, SYNC_FILE_RANGE_WRITE, EINVAL}, /* the end overflows */
      {(1ll << 44) - 4096, 1ll << 20, SYNC_FILE_RANGE_WRITE, 0},   /* runs past the reach: to the end */
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    errno = 0;
    int r = sync_file_range(fd, cases[i].offset, cases[i].count, cases[i].flags);
    int err = r ? errno : 0;
    UEXPECT_EQ(cases[i].err ? -1 : 0, r);
    UEXPECT_EQ(cases[i].err, err);
    if (err != cases[i].err) printf("sync_file_range case %zu: %d, errno %d\n", i, r, err);
  }
  int p[2];
  UASSERT_EQ(0, pipe(p));
  UEXPECT_ERRNO(ESPIPE, sync_file_range(p[0], 0, 0, SYNC_FILE_RANGE_WRITE));
  close(p[0]);
  close(p[1]);
  close(fd);
  UEXPECT_ERRNO(EBADF, sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE));
  /* Beyond the page cache's reach nothing can be cached: done before the descriptor is looked at. */
  UEXPECT_EQ(0, sync_file_range(fd, reach, 10, SYNC_FILE_RANGE_WRITE));
  umount(dir);
}

/* busybox sync, silent and successful; "sync -f FILE" is syncfs of the file's instance. (The
 * fsync applet is not in the board's busybox.) */
UTEST(sync, busybox_sync) {
  char dir[64], name[96], out[512];
  int fd = tmpfs_file(ctx, dir, sizeof(dir), name, sizeof(name));
  UASSERT_TRUE(fd >= 0);
  close(fd);
  const char *sync_argv[] = {"sync", NULL};
  UEXPECT_EQ(0, run_busybox(out, sizeof(out), sync_argv));
  UEXPECT_EQ(0, out[0]);
  const char *syncfs_argv[] = {"sync", "-f", name, NULL};
  UEXPECT_EQ(0, run_busybox(out, sizeof(out), syncfs_argv));
  UEXPECT_EQ(0, out[0]);
  if (out[0]) printf("busybox printed: %s\n", out);
  umount(dir);
}

/* The memory and random character devices through the C library, on nodes made with mknod in a
 * tmpfs directory: null, zero, full, the empty minors, /dev/mem's limits, the random devices'
 * sizes and ioctls, getrandom's flags and the kernel/random files. */
#define _GNU_SOURCE
/* A 64-bit off_t lets mem_limits pass the 1<<32 offsets and the -1 seek to pread, pwrite and lseek
   unchanged, even in a 32-bit build. */
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

/* The random devices' ioctl numbers (MIPS encoding: 'R', a size, read 0x4, write 0x8, none 0x2). */
#define RNDGETENTCNT 0x40045200u
#define RNDADDTOENTCNT 0x80045201u
#define RNDADDENTROPY 0x80085203u
#define RNDZAPENTCNT 0x20005204u

/* Opens a fresh node for (1, minor) under a private tmpfs. */
static int memdev_open(int minor, int flags) {
  /* Errors from mkdir and mount are ignored, so a later call, with the directory already there,
     still goes on to make its node. */
  mkdir("/memdev", 0755);
  mount("tmpfs", "/memdev", "tmpfs", 0, NULL);
  char path[64];
  snprintf(path, sizeof(path), "/memdev/m%d", minor);
  /* Removes a node that an earlier call for the same minor left behind, so mknod does not fail
     with EEXIST. */
  unlink(path);
  if (mknod(path, S_IFCHR | 0666, makedev(1, minor)) != 0) return -1;
  /* open's result and errno come back unchanged, so callers can check an open failure such as
     ENXIO; a mknod failure also gives -1. */
  return open(path, flags);
}

UTEST(random, null_reads_nothing_and_swallows_everything) {
  int fd = memdev_open(3, O_RDWR);
  UASSERT_TRUE(fd >= 0);
  char buf[16];
  UEXPECT_EQ(0, (int)read(fd, buf, sizeof(buf)));
  /* A 1 MiB zero-filled write must be taken whole in one call. */
  size_t big = 1 << 20;
  char *p = calloc(1, big);
  UEXPECT_EQ((long)big, (long)write(fd, p, big));
  /* The seek succeeds, but the position reported is 0 rather than 1234. */
  UEXPECT_EQ(0, (int)lseek(fd, 1234, SEEK_SET));
  free(p);
  close(fd);
}

UTEST(random, full_refuses_writes_and_reads_zeros) {
  int fd = memdev_open(7, O_RDWR);
  UASSERT_TRUE(fd >= 0);
  UEXPECT_ERRNO(ENOSPC, write(fd, "x", 1));
  char buf[32];
  /* Filling with 0x55 first shows the read stored the zeros rather than leaving the buffer
     untouched. */
  memset(buf, 0x55, sizeof(buf));
  UEXPECT_EQ(32, (int)read(fd, buf, sizeof(buf)));
  for (int i = 0; i < 32; i++) UEXPECT_EQ(0, buf[i]);
  close(fd);
}

UTEST(random, empty_minors_give_enxio) {
  int minors[] = {4, 6, 10, 12};
  for (unsigned i = 0; i < sizeof(minors) / sizeof(minors[0]); i++) UEXPECT_ERRNO(ENXIO, memdev_open(minors[i], O_RDONLY));
}

UTEST(random, shared_zero_mapping_is_shared_private_is_not) {
  int fd = memdev_open(5, O_RDWR);
  UASSERT_TRUE(fd >= 0);
  /* Both mappings come from the same descriptor. The child writes 42 through each of them, and the
     parent then reads them back. */
  volatile int *shared = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  volatile int *priv = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  UASSERT_TRUE(shared != MAP_FAILED && priv != MAP_FAILED);
  pid_t pid = fork();
  if (pid == 0) {
    shared[0] = 42;
    priv[0] = 42;
    _exit(0);
  }
  /* Once the child has exited, only the shared page shows its write. The child's private write
     went to its own copy, so the parent still reads 0. */
  waitpid(pid, NULL, 0);
  UEXPECT_EQ(42, shared[0]);
  UEXPECT_EQ(0, priv[0]);
  close(fd);
}

UTEST(random, mem_limits) {
  int fd = memdev_open(1, O_RDWR);
  UASSERT_TRUE(fd >= 0);
  char buf[4];
  /* At offset 4 GiB a read ends at once with 0 bytes and a write fails with EFBIG. A negative seek
     gives EOVERFLOW, and a seek from the end gives EINVAL. */
  UEXPECT_EQ(0, (int)pread(fd, buf, sizeof(buf), 1ll << 32));
  UEXPECT_ERRNO(EFBIG, pwrite(fd, buf, sizeof(buf), 1ll << 32));
  UEXPECT_ERRNO(EOVERFLOW, lseek(fd, -1, SEEK_SET));
  UEXPECT_ERRNO(EINVAL, lseek(fd, 0, SEEK_END));
  close(fd);
}

UTEST(random, urandom_and_random_sizes) {
  int fd = memdev_open(9, O_RDONLY);
  UASSERT_TRUE(fd >= 0);
  char a[100], b[100];
  UEXPECT_EQ(100, (int)read(fd, a, sizeof(a)));
  UEXPECT_EQ(100, (int)read(fd, b, sizeof(b)));
  UEXPECT_TRUE(memcmp(a, b, sizeof(a)) != 0);
  close(fd);
  fd = memdev_open(8, O_RDONLY | O_NONBLOCK);
  UASSERT_TRUE(fd >= 0);
  char big[1000];
  ssize_t n = read(fd, big, sizeof(big));
  /* The nonblocking read either fails or returns at most 512 of the 1000 bytes asked for. */
  UEXPECT_TRUE(n <= 512);
  /* After the count is zeroed, the next nonblocking read must fail with EAGAIN rather than block. */
  UEXPECT_EQ(0, ioctl(fd, RNDZAPENTCNT));
  UEXPECT_ERRNO(EAGAIN, read(fd, big, sizeof(big)));
  close(fd);
}

UTEST(random, ioctls) {
  int fd = memdev_open(8, O_RDONLY);
  UASSERT_TRUE(fd >= 0);
  int bits = -1;
  UEXPECT_EQ(0, ioctl(fd, RNDGETENTCNT, &bits));
  UEXPECT_TRUE(bits >= 0 && bits <= 4096);
  struct {
    int bits, size;
    char data[4];
  } rec = {-1, 4, "abc"};
  /* A negative bit count in the record is refused with EINVAL. */
  UEXPECT_ERRNO(EINVAL, ioctl(fd, RNDADDENTROPY, &rec));
  /* A number in the same range but none of the four defined above must give EINVAL. */
  UEXPECT_ERRNO(EINVAL, ioctl(fd, 0x5200 | 0x7f));
  pid_t pid = fork();
  if (pid == 0) {
    /* The child exits 0 only when, as uid 1000, RNDADDTOENTCNT fails with EPERM. It exits 2 if
       setuid fails and 1 in every other case. */
    if (setuid(1000) != 0) _exit(2);
    int one = 1;
    _exit(ioctl(fd, RNDADDTOENTCNT, &one) < 0 && errno == EPERM ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  UEXPECT_EQ(0, WEXITSTATUS(status));
  close(fd);
}

UTEST(random, getrandom_flags) {
  char buf[16];
  /* Flags 0x4 must be refused with EINVAL, while flags 0 must fill all 16 bytes. */
  UEXPECT_ERRNO(EINVAL, syscall(SYS_getrandom, buf, sizeof(buf), 0x4));
  UEXPECT_EQ(16, (int)syscall(SYS_getrandom, buf, sizeof(buf), 0));
}

static int read_proc(const char *path, char *out, size_t size) {
  mkdir("/proc", 0555);
  /* Mounts proc only when /proc/self is missing, so an existing proc mount is reused. */
  if (access("/proc/self", F_OK) != 0) mount("proc", "/proc", "proc", 0, NULL);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  /* A single read of at most size-1 bytes leaves room for the terminating NUL. */
  ssize_t n = read(fd, out, size - 1);
  close(fd);
  if (n < 0) return -1;
  out[n] = 0;
  return (int)n;
}

static int is_uuid_line(const char *s) {
  /* Needs dashes at 8, 13, 18 and 23 and lowercase hex elsewhere, then a newline at 36. That makes
     the 37 bytes the tests require from read_proc. */
  for (int i = 0; i < 36; i++) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return 0;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return 0;
    }
  }
  return s[36] == '\n';
}

UTEST(random, boot_id_is_fixed_uuid_is_not) {
  char a[64], b[64];
  UASSERT_EQ(37, read_proc("/proc/sys/kernel/random/boot_id", a, sizeof(a)));
  UASSERT_EQ(37, read_proc("/proc/sys/kernel/random/boot_id", b, sizeof(b)));
  /* boot_id must be the same on both reads, while uuid below must differ between reads. */
  UEXPECT_EQ(0, strcmp(a, b));
  UEXPECT_TRUE(is_uuid_line(a));
  UASSERT_EQ(37, read_proc("/proc/sys/kernel/random/uuid", a, sizeof(a)));
  UASSERT_EQ(37, read_proc("/proc/sys/kernel/random/uuid", b, sizeof(b)));
  UEXPECT_TRUE(strcmp(a, b) != 0);
  UEXPECT_TRUE(is_uuid_line(a) && is_uuid_line(b));
  int fd = open("/proc/sys/kernel/random/read_wakeup_threshold", O_WRONLY);
  UASSERT_TRUE(fd >= 0);
  /* Writing 7 to this file must be refused with EINVAL. */
  UEXPECT_ERRNO(EINVAL, write(fd, "7\n", 2));
  close(fd);
}

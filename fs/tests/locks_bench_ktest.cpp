// Benchmarks ("ktest=bench_locks", make bench), in emulated instructions of the measuring hardware
// thread: an uncontended F_SETLK64 write lock and its unlock (per pair), the close of a descriptor
// whose file was never locked (per dup and close), flock LOCK_EX then LOCK_UN (per pair), and a
// read of /proc/locks listing 100 locks (per read).
#include <asm/mipsregs.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/filelock.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/syscalls.h>

#include "fs/proc/tests/proc_fixture.h"
#include "rw_fixture.h"

namespace {

constexpr int kRounds = 200;
constinit const struct file_operations plain_fops = {};
char text[16384];

long setlk(int fd, short type, loff_t start, loff_t len) {
  struct flock64 l = {};
  l.l_type = type;
  l.l_start = start;
  l.l_len = len;
  return sys_fcntl64((unsigned int)fd, F_SETLK64, (unsigned long)&l);
}

}  // namespace

KTEST_ALONE(bench_locks, setlk_close_flock_and_listing) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.node(S_IFREG | 0644, 100);
  KASSERT_TRUE(d != nullptr);
  int fd = t.install(d, FM_READ | FM_WRITE, &plain_fops, O_RDWR);
  struct dentry *clean = t.node(S_IFREG | 0644, 100);
  KASSERT_TRUE(clean != nullptr);
  int cfd = t.install(clean, FM_READ | FM_WRITE, &plain_fops, O_RDWR);
  KASSERT_TRUE(fd >= 0 && cfd >= 0);

  KEXPECT_EQ(0, setlk(fd, F_WRLCK, 0, 10));  // warm: the inode's lock context exists
  KEXPECT_EQ(0, setlk(fd, F_UNLCK, 0, 10));
  u32 c0 = read_c0_count();
  for (int i = 0; i < kRounds; i++) {
    KEXPECT_EQ(0, setlk(fd, F_WRLCK, 0, 10));
    KEXPECT_EQ(0, setlk(fd, F_UNLCK, 0, 10));
  }
  u32 per_setlk = (read_c0_count() - c0) * 2 / kRounds;

  c0 = read_c0_count();
  for (int i = 0; i < kRounds; i++) KEXPECT_EQ(0, sys_close((unsigned int)sys_dup((unsigned int)cfd)));
  u32 per_close = (read_c0_count() - c0) * 2 / kRounds;

  c0 = read_c0_count();
  for (int i = 0; i < kRounds; i++) {
    KEXPECT_EQ(0, sys_flock((unsigned int)fd, LOCK_EX));
    KEXPECT_EQ(0, sys_flock((unsigned int)fd, LOCK_UN));
  }
  u32 per_flock = (read_c0_count() - c0) * 2 / kRounds;

  // 100 separate locks: every other byte.
  for (int i = 0; i < 100; i++) KEXPECT_EQ(0, setlk(fd, F_RDLCK, 2 * i, 1));
  struct file proc;
  KASSERT_EQ(0, proc_test_open("locks", &proc));
  auto read_all = [&] {
    proc.f_pos = 0;
    return proc.f_op->read(&proc, text, sizeof(text), &proc.f_pos);
  };
  KEXPECT_TRUE(read_all() > 0);  // warm: the buffer has grown
  constexpr int kReads = 10;
  c0 = read_c0_count();
  for (int i = 0; i < kReads; i++) KEXPECT_TRUE(read_all() > 0);
  u32 per_listing = (read_c0_count() - c0) * 2 / kReads;
  testfs_close(&proc);
  KEXPECT_EQ(0, setlk(fd, F_UNLCK, 0, 0));

  printk("ktest: bench uncontended F_SETLK64 write lock and unlock: %u instructions per pair\n", per_setlk);
  printk("ktest: bench dup and close of a never-locked file: %u instructions per pair\n", per_close);
  printk("ktest: bench flock LOCK_EX then LOCK_UN: %u instructions per pair\n", per_flock);
  printk("ktest: bench read of /proc/locks with 100 locks: %u instructions per read\n", per_listing);
  dput(clean);
  dput(d);
}

// Costs of tmpfs names and memfd files in emulated instructions (two per Count tick): create +
// unlink in an empty directory and beside 1,000 names (the dentry hash must keep it flat), and
// memfd_create + close.
#include <asm/mipsregs.h>
#include <vorex/sprintf.h>
#include <vorex/ktest.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/printk.h>
#include <vorex/shmem_fs.h>
#include <vorex/syscalls.h>

#include "mm/tests/shmem_ns_fixture.h"

namespace {

constexpr int kRounds = 64;

// Instructions per create + unlink of one name in the instance's root.
u32 create_unlink_cost(shmem_ns::instance &t) {
  u32 total = 0;
  for (int i = 0; i < kRounds; i++) {
    u32 c0 = read_c0_count();
    long f = sys_openat(t.fd, "bench", O_CREAT | O_EXCL | O_RDWR, 0644);
    if (f < 0) return 0;
    sys_close((unsigned int)f);
    if (sys_unlinkat(t.fd, "bench", 0)) return 0;
    total += read_c0_count() - c0;
    flush_delayed_fput();  // outside the count: it may sleep
  }
  return total * 2 / kRounds;
}

}  // namespace

KTEST_ALONE(bench_shmem_ns, create_unlink_memfd) {
  shmem_ns::instance t;
  KASSERT_TRUE(t.ok());
  u32 empty = create_unlink_cost(t);
  char name[16];
  for (int i = 0; i < 1000; i++) {
    snprintf(name, sizeof(name), "f%d", i);
    KASSERT_EQ(0L, t.create(name));
  }
  u32 full = create_unlink_cost(t);
  KEXPECT_TRUE(empty && full);
  printk("ktest: bench tmpfs create+unlink %u instructions in an empty directory, %u beside 1000 names\n", empty,
         full);
  KEXPECT_TRUE(full < 2 * empty);
  for (int i = 0; i < 1000; i++) {
    snprintf(name, sizeof(name), "f%d", i);
    KEXPECT_EQ(0L, sys_unlinkat(t.fd, name, 0));
  }

  u32 memfd = 0;
  for (int i = 0; i < kRounds; i++) {
    u32 c0 = read_c0_count();
    long fd = sys_memfd_create("bench", 0);
    KASSERT_TRUE(fd >= 0);
    sys_close((unsigned int)fd);
    memfd += read_c0_count() - c0;
    flush_delayed_fput();  // a kernel thread's last fput is deferred
  }
  printk("ktest: bench memfd_create+close %u instructions\n", memfd * 2 / kRounds);
}

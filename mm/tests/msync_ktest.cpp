// msync through its system-call body: the request checks, gaps reported after the mapped parts,
// locked mappings and a shared tmpfs mapping synced.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>

#include "gup_space.h"

KTEST_LATE(msync, requests_gaps_and_locks) {
  gup_space s;
  data_file file;
  KASSERT_TRUE(file.fd >= 0);
  KASSERT_EQ(0L, sys_ftruncate((unsigned int)file.fd, 3 * P));
  const unsigned long base = s.map(0, 3 * P, RW, MAP_SHARED, file.fd);
  KASSERT_TRUE(!IS_ERR_VALUE(base));
  const struct {
    unsigned long start, len;
    int flags;
    long want;
  } cases[] = {
      {base, P, MS_ASYNC | MS_SYNC, -EINVAL},
      {base, P, 8, -EINVAL},
      {base + 1, P, MS_SYNC, -EINVAL},
      {base, 0, MS_SYNC, 0},
      {base, 0xFFFFE001ul, MS_SYNC, -ENOMEM},  // the end wraps
      {base, 3 * P, MS_SYNC, 0},
      {base, 3 * P, MS_ASYNC | MS_INVALIDATE, 0},
      {0x1000, P, MS_SYNC, -ENOMEM},  // nothing mapped
  };
  for (const auto &c : cases) KEXPECT_EQ(c.want, sys_msync(c.start, c.len, c.flags));

  KASSERT_EQ(0L, sys_munmap(base + P, P));
  KEXPECT_EQ(-ENOMEM, sys_msync(base, 3 * P, MS_SYNC));
  KEXPECT_EQ(-ENOMEM, sys_msync(base, 3 * P, MS_ASYNC));
  KEXPECT_EQ(0, sys_msync(base + 2 * P, P, MS_SYNC));

  s.at(base)->vm_flags |= VM_LOCKED;
  KEXPECT_EQ(-EBUSY, sys_msync(base, P, MS_INVALIDATE));
  KEXPECT_EQ(0, sys_msync(base, P, MS_SYNC));
  s.at(base)->vm_flags &= ~VM_LOCKED;
}

// Stores through a shared tmpfs mapping are what read() returns once synced.
KTEST_LATE(msync, shared_tmpfs_stores_reach_read) {
  gup_space s;
  data_file file;
  KASSERT_TRUE(file.fd >= 0);
  const unsigned long addr = s.map(0, P, RW, MAP_SHARED, file.fd);
  KASSERT_TRUE(!IS_ERR_VALUE(addr));
  KASSERT_EQ(0ul, copy_to_user((void *)(addr + 100), "synced", 7));
  KEXPECT_EQ(0, sys_msync(addr, P, MS_SYNC));
  char got[7] = {};
  KEXPECT_EQ(7L, sys_pread64((unsigned int)file.fd, got, 7, 100));
  KEXPECT_EQ(0, memcmp(got, "synced", 7));
}

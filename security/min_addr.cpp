// The lowest address a process may map: low pages stay unmapped so that a kernel NULL-pointer
// dereference cannot reach data user space placed there.
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/sysctl.h>

constexpr unsigned long default_mmap_min_addr = 4096;

// As set through vm/mmap_min_addr.
unsigned long dac_mmap_min_addr = default_mmap_min_addr;
// What the memory manager enforces; always dac_mmap_min_addr.
unsigned long mmap_min_addr;

static void update_mmap_min_addr() { mmap_min_addr = dac_mmap_min_addr; }

int mmap_min_addr_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  if (write && !capable(CAP_SYS_RAWIO)) return -EPERM;
  int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
  update_mmap_min_addr();
  return ret;
}

[[maybe_unused]] static int __init init_mmap_min_addr() {
  update_mmap_min_addr();
  return 0;
}
pure_initcall(init_mmap_min_addr);

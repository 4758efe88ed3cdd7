// Committed memory: the charge private writable mappings (and tmpfs, and fork's copies) take against
// the overcommit policy, the limit of the strict policy, the reserves kept back for a user's and
// an administrator's recovery, and the vm tunables that set them.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/mmzone.h>
#include <vorex/percpu_counter.h>
#include <vorex/sched_mm.h>
#include <vorex/swap.h>
#include <vorex/sysctl.h>
#include <vorex/vmstat.h>

int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;
unsigned long sysctl_user_reserve_kbytes = 1ul << 17;  // 128 MB
unsigned long sysctl_admin_reserve_kbytes = 1ul << 13;  // 8 MB

struct percpu_counter vm_committed_as;
s32 vm_committed_as_batch = 32;

void mmap_init() {
  int ret = percpu_counter_init(&vm_committed_as, 0, GFP_KERNEL);
  VX_ASSERT(ret == 0);
}

unsigned long vm_commit_limit() {
  unsigned long allowed;
  if (sysctl_overcommit_kbytes)
    allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
  else
    allowed = (unsigned long)((u64)totalram_pages * (unsigned)sysctl_overcommit_ratio / 100);
  return allowed + (unsigned long)total_swap_pages;
}

unsigned long vm_memory_committed() { return (unsigned long)percpu_counter_read_positive(&vm_committed_as); }

void vm_acct_memory(long pages) { __percpu_counter_add(&vm_committed_as, pages, vm_committed_as_batch); }
void vm_unacct_memory(long pages) { vm_acct_memory(-pages); }

int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin) {
  // Charged first, so that two callers racing for the last memory cannot both see room.
  vm_acct_memory(pages);

  if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS) return 0;

  if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
    // What could be made free: free pages, page cache that is not tmpfs, free swap and
    // reclaimable slab.
    long free = (long)global_page_state(NR_FREE_PAGES);
    long file = (long)global_node_page_state(NR_FILE_PAGES) - (long)global_node_page_state(NR_SHMEM);
    free += file;
    long swap = atomic_long_read(&nr_swap_pages);
    free += swap < 0 ? 0 : swap;
    free += (long)global_page_state(NR_SLAB_RECLAIMABLE);

    if (free <= (long)totalreserve_pages) goto error;
    free -= (long)totalreserve_pages;
    if (!cap_sys_admin) free -= (long)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
    if (free > pages) return 0;
    goto error;
  }

  {
    long allowed = (long)vm_commit_limit();
    if (!cap_sys_admin) allowed -= (long)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
    // One process may not take what a user needs to kill it.
    if (mm) {
      long reserve = (long)(sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
      long share = (long)(mm->total_vm / 32);
      allowed -= share < reserve ? share : reserve;
    }
    if (percpu_counter_read_positive(&vm_committed_as) < allowed) return 0;
  }
error:
  vm_unacct_memory(pages);
  return -ENOMEM;
}

// The ratio and the absolute size are two ways to give one limit: setting one clears the other,
// and only once the write was taken.
int overcommit_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  int ret = proc_dointvec(table, write, buffer, lenp, ppos);
  if (ret == 0 && write) sysctl_overcommit_kbytes = 0;
  return ret;
}

int overcommit_kbytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
  if (ret == 0 && write) sysctl_overcommit_ratio = 0;
  return ret;
}

static int zero;
static int two = 2;

// The vm entries of mappings and commitment, for the sysctl core to register under /proc/sys/vm.
struct ctl_table mmap_vm_table[] = {
    {"overcommit_memory", &sysctl_overcommit_memory, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
     &zero, &two},
    {"overcommit_ratio", &sysctl_overcommit_ratio, sizeof(int), 0644, nullptr, overcommit_ratio_handler, nullptr,
     nullptr, nullptr},
    {"overcommit_kbytes", &sysctl_overcommit_kbytes, sizeof(unsigned long), 0644, nullptr, overcommit_kbytes_handler,
     nullptr, nullptr, nullptr},
    {"max_map_count", &sysctl_max_map_count, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     nullptr},
    {"user_reserve_kbytes", &sysctl_user_reserve_kbytes, sizeof(unsigned long), 0644, nullptr,
     proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"admin_reserve_kbytes", &sysctl_admin_reserve_kbytes, sizeof(unsigned long), 0644, nullptr,
     proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {},
};

// The reserves scale down on small machines: a thirty-second of the free memory at boot, capped
// at the defaults. They are not recomputed later.
static unsigned long free_kbytes() { return global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10); }

static int init_user_reserve() {
  unsigned long kb = free_kbytes() / 32;
  sysctl_user_reserve_kbytes = kb < (1ul << 17) ? kb : (1ul << 17);
  return 0;
}
subsys_initcall(init_user_reserve);

static int init_admin_reserve() {
  unsigned long kb = free_kbytes() / 32;
  sysctl_admin_reserve_kbytes = kb < (1ul << 13) ? kb : (1ul << 13);
  return 0;
}
subsys_initcall(init_admin_reserve);

// Memory hot-plug would recompute the reserves; the board has none, so nothing is registered.
static int init_reserve_notifier() { return 0; }
subsys_initcall(init_reserve_notifier);

// mmap, munmap and brk through their system-call bodies, run by the test thread in an address
// space of its own: the checks of a mapping request, the areas and counters they leave, the heap's
// no-change rules, the data limit and the committed-memory charge with the overcommit policies.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/mount.h>
#include <vorex/percpu_counter.h>
#include <vorex/resource.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/sched_signal.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/syscalls.h>
#include <vorex/sysctl.h>
#include <vorex/uaccess.h>
#include <vorex/vma.h>
#include <vorex/vmstat.h>

#include "adopt_mm.h"
#include "log_scan.h"

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;

// A fresh space adopted by the test thread for the scope; the thread's limits come back as they
// were.
struct test_space {
  struct rlimit saved[RLIM_NLIMITS];
  space_ref ref;
  adopt_mm adopted;  // goes first, then the space
  struct mm_struct *mm;
  test_space() : ref(), adopted(ref.mm), mm(ref.mm) {
    memcpy(saved, current->signal->rlim, sizeof(saved));
  }
  ~test_space() { memcpy(current->signal->rlim, saved, sizeof(saved)); }
  unsigned long map(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd = (unsigned long)-1, unsigned long pgoff = 0) {
    return (unsigned long)sys_mmap_pgoff(addr, len, prot, flags, fd, pgoff);
  }
  struct vm_area_struct *at(unsigned long addr) {
    struct vm_area_struct *v = find_vma(mm, addr);
    return v && v->vm_start <= addr ? v : nullptr;
  }
};

// A file of the test's own with a configurable mmap operation; the test keeps one reference.
int file_mmap_ok(struct file *, struct vm_area_struct *) { return 0; }
int file_mmap_fails(struct file *, struct vm_area_struct *) { return -EIO; }
const struct file_operations mappable_fops = {.mmap = file_mmap_ok};
const struct file_operations failing_fops = {.mmap = file_mmap_fails};
const struct file_operations unmappable_fops = {};

struct test_file {
  struct file file;
  struct inode inode;
  struct address_space mapping;
  struct super_block sb;
  struct vfsmount mnt;
  test_file(const struct file_operations *fops, fmode_t mode, int mnt_flags = 0) {
    memset(this, 0, sizeof(*this));
    atomic_long_set(&file.f_count, 1);
    file.f_op = fops;
    file.f_mode = mode;
    file.f_inode = &inode;
    file.f_mapping = &mapping;
    file.f_path.mnt = &mnt;
    mnt.mnt_flags = mnt_flags;
    inode.i_sb = &sb;
    inode.i_mode = S_IFREG | 0644;
    mapping.host = &inode;
    mapping.i_mmap = RB_ROOT;
    init_rwsem(&mapping.i_mmap_rwsem);
  }
};

unsigned long mmap_file(struct test_file &f, unsigned long len, unsigned long prot, unsigned long flags,
                        unsigned long pgoff = 0) {
  return vm_mmap_pgoff(&f.file, 0, len, prot, flags, pgoff);
}

s64 committed_exact() { return percpu_counter_sum(&vm_committed_as); }

}  // namespace

KTEST_LATE(mmap, request_checks) {
  test_space s;
  KASSERT_TRUE(s.mm != nullptr);
  constexpr unsigned long EINVAL_ = (unsigned long)-EINVAL, ENOMEM_ = (unsigned long)-ENOMEM;
  const struct {
    unsigned long addr, len, prot, flags, pgoff, want;
  } cases[] = {
      {0, 0, RW, ANON, 0, EINVAL_},
      {0, 0xFFFFF001ul, RW, ANON, 0, ENOMEM_},
      {0, 2 * P, RW, ANON, 0xFFFFFFFFul, (unsigned long)-EOVERFLOW},
      {0, P, RW, MAP_SHARED | MAP_ANONYMOUS | MAP_GROWSDOWN, 0, EINVAL_},
      {0, P, RW, ANON | MAP_HUGETLB, 0, EINVAL_},
      {0, P, RW, MAP_ANONYMOUS, 0, EINVAL_},  // type 0
      {0x80000000ul - P, 2 * P, RW, ANON | MAP_FIXED, 0, EINVAL_},
      {100, P, RW, ANON, 0, 0x1000},  // a hint below the minimum asks for the lowest page
  };
  for (const auto &c : cases) KEXPECT_EQ(c.want, s.map(c.addr, c.len, c.prot, c.flags, -1ul, c.pgoff));
  KEXPECT_EQ(-EBADF, sys_mmap_pgoff(0, P, PROT_READ, MAP_PRIVATE, 1000, 0));
  KEXPECT_EQ(-EINVAL, (long)vm_mmap(nullptr, 0, P, RW, ANON, 4097));

  // The map count above "max_map_count" refuses before anything is searched.
  int saved = sysctl_max_map_count;
  sysctl_max_map_count = s.mm->map_count - 1;
  KEXPECT_EQ(ENOMEM_, s.map(0, P, RW, ANON));
  sysctl_max_map_count = saved;
}

KTEST_LATE(mmap, file_checks) {
  test_space s;
  KASSERT_TRUE(s.mm != nullptr);
  // Five files with their inodes and super blocks leave too little of a kernel stack for the
  // calls: they live outside it (the case runs once per boot).
  static test_file ro(&mappable_fops, FM_READ), none(&unmappable_fops, FM_READ | FM_WRITE),
      noexec(&mappable_fops, FM_READ, MNT_NOEXEC), rw(&mappable_fops, FM_READ | FM_WRITE),
      wo(&mappable_fops, FM_WRITE);

  KEXPECT_EQ((unsigned long)-EACCES, mmap_file(ro, P, RW, MAP_SHARED));
  unsigned long a = mmap_file(ro, P, PROT_READ, MAP_SHARED);
  KASSERT_TRUE(!IS_ERR_VALUE(a));
  struct vm_area_struct *v = s.at(a);
  KASSERT_TRUE(v != nullptr);
  // A read-only descriptor's shared map can never become writable.
  KEXPECT_EQ(0ul, v->vm_flags & (VM_MAYWRITE | VM_SHARED | VM_WRITE));
  KEXPECT_TRUE(v->vm_flags & VM_MAYSHARE);
  KEXPECT_TRUE(v->vm_file == &ro.file);

  KEXPECT_EQ((unsigned long)-ENODEV, mmap_file(none, P, PROT_READ, MAP_PRIVATE));
  KEXPECT_EQ((unsigned long)-EACCES, mmap_file(wo, P, PROT_READ, MAP_PRIVATE));
  KEXPECT_EQ((unsigned long)-EPERM, mmap_file(noexec, P, PROT_READ | PROT_EXEC, MAP_PRIVATE));
  a = mmap_file(noexec, P, PROT_READ, MAP_PRIVATE);
  KEXPECT_TRUE(!IS_ERR_VALUE(a) && s.at(a) && !(s.at(a)->vm_flags & VM_MAYEXEC));
  KEXPECT_EQ((unsigned long)-EINVAL, mmap_file(rw, P, PROT_READ, MAP_PRIVATE | MAP_GROWSDOWN));
  KEXPECT_EQ((unsigned long)-EINVAL, mmap_file(rw, P, PROT_READ, 0));

  // A "denywrite" map of a file open for writing; without writers it holds the count down.
  atomic_set(&rw.inode.i_writecount, 1);
  KEXPECT_EQ((unsigned long)-ETXTBSY, vm_mmap(&rw.file, 0, P, PROT_READ, MAP_PRIVATE | MAP_DENYWRITE, 0));
  atomic_set(&rw.inode.i_writecount, 0);
  a = vm_mmap(&rw.file, 0, P, PROT_READ, MAP_PRIVATE | MAP_DENYWRITE, 0);
  KEXPECT_TRUE(!IS_ERR_VALUE(a));
  KEXPECT_EQ(-1, atomic_read(&rw.inode.i_writecount));
  KEXPECT_EQ(0, vm_munmap(a, P));
  KEXPECT_EQ(0, atomic_read(&rw.inode.i_writecount));

  // A shared writable map counts in i_mmap_writable while it exists; a sealed file refuses it.
  a = mmap_file(rw, P, RW, MAP_SHARED);
  KEXPECT_TRUE(!IS_ERR_VALUE(a));
  KEXPECT_EQ(1, atomic_read(&rw.mapping.i_mmap_writable));
  KEXPECT_EQ(0, vm_munmap(a, P));
  KEXPECT_EQ(0, atomic_read(&rw.mapping.i_mmap_writable));
  atomic_set(&rw.mapping.i_mmap_writable, -1);
  KEXPECT_EQ((unsigned long)-EPERM, mmap_file(rw, P, RW, MAP_SHARED));
  atomic_set(&rw.mapping.i_mmap_writable, 0);
  KEXPECT_EQ(1l, atomic_long_read(&rw.file.f_count));
}

// Counters and charge of a private writable map come and go with it; a fixed map replaces what
// it overlaps; munmap's argument rules.
KTEST_LATE(mmap, areas_counters_and_munmap) {
  test_space s;
  KASSERT_TRUE(s.mm != nullptr);
  s64 c0 = committed_exact();
  unsigned long a = s.map(0x20000000, 2 * P, RW, ANON | MAP_FIXED);
  KASSERT_EQ(0x20000000ul, a);
  struct vm_area_struct *v = s.at(a);
  KASSERT_TRUE(v != nullptr);
  KEXPECT_EQ(VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT, v->vm_flags);
  KEXPECT_EQ(a >> PAGE_SHIFT, v->vm_pgoff);
  KEXPECT_EQ(2ul, s.mm->total_vm);
  KEXPECT_EQ(2ul, s.mm->data_vm);
  KEXPECT_EQ(c0 + 2, committed_exact());

  // Executable pages count as exec; read-only and "noreserve" maps are not charged.
  unsigned long b = s.map(0x20010000, P, PROT_READ | PROT_EXEC, ANON | MAP_FIXED);
  KEXPECT_EQ(0x20010000ul, b);
  KEXPECT_EQ(1ul, s.mm->exec_vm);
  unsigned long nr = s.map(0x20020000, P, RW, ANON | MAP_FIXED | MAP_NORESERVE);
  KEXPECT_EQ(0x20020000ul, nr);
  KEXPECT_TRUE(s.at(nr) && (s.at(nr)->vm_flags & VM_NORESERVE) && !(s.at(nr)->vm_flags & VM_ACCOUNT));
  KEXPECT_EQ(c0 + 2, committed_exact());
  // Adjacent maps of different protections stay two areas.
  unsigned long d = s.map(0x20002000, P, PROT_READ, ANON | MAP_FIXED);
  KEXPECT_EQ(0x20002000ul, d);
  KEXPECT_TRUE(s.at(d) != s.at(a));
  KEXPECT_EQ(4, s.mm->map_count);

  // A fixed map over a whole area replaces it: counters and charge follow (the "noreserve" page
  // is still data). Now read-only like the area after it, the range joins that area, which grows
  // down over it and keeps offsets that follow the address.
  KEXPECT_EQ(a, s.map(a, 2 * P, PROT_READ, ANON | MAP_FIXED));
  KEXPECT_EQ(1ul, s.mm->data_vm);
  KEXPECT_EQ(c0, committed_exact());
  KEXPECT_EQ(3, s.mm->map_count);
  KEXPECT_TRUE(s.at(a) && s.at(a) == s.at(d) && s.at(a)->vm_start == a && s.at(a)->vm_end == d + P);
  KEXPECT_TRUE(s.at(a) && s.at(a)->vm_pgoff == a >> PAGE_SHIFT);

  KEXPECT_EQ(-EINVAL, sys_munmap(a + 1, P));
  KEXPECT_EQ(-EINVAL, sys_munmap(a, 0));
  KEXPECT_EQ(-EINVAL, sys_munmap(0x7FFFF000, 2 * P));
  KEXPECT_EQ(0, sys_munmap(0x30000000, 16 * P));  // nothing there
  KEXPECT_EQ(3, s.mm->map_count);

  // Cutting a hole at the limit of areas is refused with nothing changed.
  int saved = sysctl_max_map_count;
  sysctl_max_map_count = s.mm->map_count;
  unsigned long big = s.map(0x21000000, 3 * P, RW, ANON | MAP_FIXED);
  sysctl_max_map_count = s.mm->map_count;
  KEXPECT_EQ(-ENOMEM, sys_munmap(big + P, P));
  sysctl_max_map_count = saved;
  KEXPECT_TRUE(s.at(big) && s.at(big)->vm_start == big && s.at(big)->vm_end == big + 3 * P);
  KEXPECT_EQ(4, s.mm->map_count);

  unsigned long hw = s.mm->total_vm;
  KEXPECT_EQ(0, sys_munmap(0x20000000, 0x2000000));  // every area at once
  KEXPECT_EQ(0, s.mm->map_count);
  KEXPECT_EQ(0ul, s.mm->total_vm);
  KEXPECT_EQ(0ul, s.mm->data_vm + s.mm->exec_vm);
  KEXPECT_EQ(hw, s.mm->hiwater_vm);
  KEXPECT_EQ(0ul, s.mm->highest_vm_end);
  KEXPECT_EQ(c0, committed_exact());
}

KTEST_LATE(mmap_merge, adjacent_maps_become_one_area) {
  test_space s;
  KASSERT_TRUE(s.mm != nullptr);
  KASSERT_EQ(0x20000000ul, s.map(0x20000000, P, RW, ANON | MAP_FIXED));
  KASSERT_EQ(0x20001000ul, s.map(0x20001000, P, RW, ANON | MAP_FIXED));
  KEXPECT_EQ(1, s.mm->map_count);
  KASSERT_EQ(0x20003000ul, s.map(0x20003000, P, RW, ANON | MAP_FIXED));
  KASSERT_EQ(0x20002000ul, s.map(0x20002000, P, RW, ANON | MAP_FIXED));  // fills the hole
  KEXPECT_EQ(1, s.mm->map_count);
  KEXPECT_EQ(4ul, s.mm->total_vm);
}

KTEST_LATE(mmap_merge, munmap_of_the_middle_splits) {
  test_space s;
  KASSERT_TRUE(s.mm != nullptr);
  s64 c0 = committed_exact();
  KASSERT_EQ(0x20000000ul, s.map(0x20000000, 4 * P, RW, ANON | MAP_FIXED));
  KEXPECT_EQ(0, sys_munmap(0x20001000, 2 * P));
  KEXPECT_EQ(2, s.mm->map_count);
  KEXPECT_TRUE(s.at(0x20000000) && s.at(0x20000000)->vm_end == 0x20001000);
  KEXPECT_TRUE(s.at(0x20001000) == nullptr && s.at(0x20003000) != nullptr);
  KEXPECT_EQ(2ul, s.mm->data_vm);
  KEXPECT_EQ(c0 + 2, committed_exact());
}

KTEST_LATE(mmap, brk_rules) {
  test_space s;
  KASSERT_TRUE(s.mm != nullptr);
  struct mm_struct *mm = s.mm;
  const unsigned long base = 0x10000000;
  mm->start_data = mm->end_data = mm->start_brk = mm->brk = base;
  KASSERT_EQ(base + 0x10000, s.map(base + 0x10000, P, PROT_READ, ANON | MAP_FIXED));

  KEXPECT_EQ((long)base, sys_brk(base - P));  // below the end of data
  KEXPECT_EQ((long)(base + 0x4000), sys_brk(base + 0x4000));
  KEXPECT_EQ(4ul, mm->data_vm);
  KEXPECT_EQ((long)(base + 0x4000), sys_brk(base + 0xF001));  // within a page of the next map
  KEXPECT_EQ((long)(base + 0xF000), sys_brk(base + 0xF000));
  KEXPECT_EQ((long)(base + 0xE800), sys_brk(base + 0xE800));  // same page: only the value moves
  KEXPECT_EQ(base + 0xE800, mm->brk);
  current->signal->rlim[RLIMIT_DATA].rlim_cur = 0x20000;
  KEXPECT_EQ((long)(base + 0xE800), sys_brk(base + 0x21000));  // beyond the data limit
  current->signal->rlim[RLIMIT_DATA].rlim_cur = RLIM_INFINITY;

  // Shrinking unmaps: the next access finds a new zero page.
  u32 word = 0x5a5a5a5a;
  KEXPECT_EQ(0ul, copy_to_user((void *)(base + 0x5000), &word, 4));
  KEXPECT_EQ((long)(base + 0x4000), sys_brk(base + 0x4000));
  KEXPECT_TRUE(s.at(base + 0x5000) == nullptr);
  KEXPECT_EQ(4ul, mm->data_vm);
  KEXPECT_EQ((long)(base + 0x6000), sys_brk(base + 0x6000));
  KEXPECT_EQ(0ul, copy_from_user(&word, (const void *)(base + 0x5000), 4));
  KEXPECT_EQ(0u, word);
}

KTEST_LATE(mmap, data_limit_and_its_warning) {
  test_space s;
  KASSERT_TRUE(s.mm != nullptr);
  current->signal->rlim[RLIMIT_DATA].rlim_cur = 1 << 20;
  u64 from = log_seq_now();
  KEXPECT_EQ((unsigned long)-ENOMEM, s.map(0, 2 << 20, RW, ANON));
  KEXPECT_EQ(1, log_count(from, "VmData 2097152 exceed data ulimit 1048576. Update limits or use boot option "
                                "ignore_rlimit_data."));
  from = log_seq_now();
  KEXPECT_EQ((unsigned long)-ENOMEM, s.map(0, 2 << 20, RW, ANON));
  KEXPECT_EQ(0, log_count(from, "VmData"));
  // Not data: read-only or shared memory is not limited by it.
  KEXPECT_TRUE(!IS_ERR_VALUE(s.map(0, 2 << 20, PROT_READ, ANON)));
  ignore_rlimit_data = true;
  unsigned long a = s.map(0, 2 << 20, RW, ANON);
  ignore_rlimit_data = false;
  KEXPECT_TRUE(!IS_ERR_VALUE(a));
  // The address-space limit holds regardless.
  current->signal->rlim[RLIMIT_AS].rlim_cur = s.mm->total_vm << PAGE_SHIFT;
  KEXPECT_EQ((unsigned long)-ENOMEM, s.map(0, P, PROT_READ, ANON));
}

namespace {
// The strict policy over a pretended 256 MB without swap, restored afterwards.
struct strict_policy {
  int memory = sysctl_overcommit_memory, ratio = sysctl_overcommit_ratio;
  unsigned long kbytes = sysctl_overcommit_kbytes, admin = sysctl_admin_reserve_kbytes,
                user = sysctl_user_reserve_kbytes, ram = totalram_pages;
  long swap = total_swap_pages;
  strict_policy() {
    sysctl_overcommit_memory = OVERCOMMIT_NEVER;
    sysctl_overcommit_ratio = 50;
    sysctl_overcommit_kbytes = 0;
    sysctl_admin_reserve_kbytes = 8192;
    totalram_pages = 65536;
    total_swap_pages = 0;
    // Fold the per-CPU parts, so the batched read the check makes is exact.
    percpu_counter_set(&vm_committed_as, percpu_counter_sum(&vm_committed_as));
  }
  ~strict_policy() {
    sysctl_overcommit_memory = memory;
    sysctl_overcommit_ratio = ratio;
    sysctl_overcommit_kbytes = kbytes;
    sysctl_admin_reserve_kbytes = admin;
    sysctl_user_reserve_kbytes = user;
    totalram_pages = ram;
    total_swap_pages = swap;
  }
};
}  // namespace

KTEST_LATE(overcommit, strict_limit_and_reserves) {
  strict_policy policy;
  KEXPECT_EQ(32768ul, vm_commit_limit());
  long c = (long)vm_memory_committed();
  KASSERT_TRUE(c < 30000);
  // The committed count after the charge must stay below the limit; without CAP_SYS_ADMIN the
  // 2048 pages of the administrator's reserve are not available.
  const struct {
    long pages;
    int admin;
    int want;
  } cases[] = {
      {32768 - c - 1, 1, 0}, {32768 - c, 1, -ENOMEM},
      {32768 - 2048 - c - 1, 0, 0}, {32768 - 2048 - c, 0, -ENOMEM},
  };
  for (const auto &k : cases) {
    s64 before = committed_exact();
    int got = __vm_enough_memory(nullptr, k.pages, k.admin);
    KEXPECT_EQ(k.want, got);
    if (!got) vm_unacct_memory(k.pages);
    KEXPECT_EQ(before, committed_exact());
  }
  // A process also leaves a user's reserve: a 32nd of its size, at most user_reserve_kbytes.
  struct mm_struct fake = {};
  fake.total_vm = 32 * 100;
  sysctl_user_reserve_kbytes = 131072;
  KEXPECT_EQ(-ENOMEM, __vm_enough_memory(&fake, 32768 - 2048 - 100 - c, 0));
  KEXPECT_EQ(0, __vm_enough_memory(&fake, 32768 - 2048 - 100 - c - 1, 0));
  vm_unacct_memory(32768 - 2048 - 100 - c - 1);
  sysctl_user_reserve_kbytes = 40;  // 10 pages
  KEXPECT_EQ(0, __vm_enough_memory(&fake, 32768 - 2048 - 10 - c - 1, 0));
  vm_unacct_memory(32768 - 2048 - 10 - c - 1);

  sysctl_overcommit_kbytes = 4096;  // replaces the ratio
  KEXPECT_EQ(1024ul, vm_commit_limit());
  sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
  KEXPECT_EQ(0, __vm_enough_memory(nullptr, 1 << 24, 0));
  vm_unacct_memory(1 << 24);
}

KTEST_LATE(overcommit, heuristic_policy) {
  strict_policy policy;
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
  // Far more than the machine has is refused, a page is not.
  KEXPECT_EQ(-ENOMEM, __vm_enough_memory(nullptr, (long)totalram_pages * 2 + 0x100000, 1));
  KEXPECT_EQ(0, __vm_enough_memory(nullptr, 1, 0));
  vm_unacct_memory(1);
}

namespace {
int write_entry(const char *name, const char *text) {
  for (struct ctl_table *t = mmap_vm_table; t->procname; t++) {
    if (strcmp(t->procname, name)) continue;
    char buf[32];
    strscpy(buf, text, sizeof(buf));
    size_t len = strlen(buf);
    loff_t pos = 0;
    return t->proc_handler(t, 1, buf, &len, &pos);
  }
  return -ENOENT;
}
}  // namespace

KTEST_LATE(overcommit, tunables) {
  strict_policy policy;
  KEXPECT_EQ(-EINVAL, write_entry("overcommit_memory", "3"));
  KEXPECT_EQ(OVERCOMMIT_NEVER, sysctl_overcommit_memory);
  KEXPECT_EQ(0, write_entry("overcommit_memory", "1"));
  KEXPECT_EQ(OVERCOMMIT_ALWAYS, sysctl_overcommit_memory);

  KEXPECT_EQ(0, write_entry("overcommit_kbytes", "65536"));
  KEXPECT_EQ(65536ul, sysctl_overcommit_kbytes);
  KEXPECT_EQ(0, sysctl_overcommit_ratio);
  KEXPECT_TRUE(write_entry("overcommit_ratio", "x") < 0);  // a failed write clears nothing
  KEXPECT_EQ(65536ul, sysctl_overcommit_kbytes);
  KEXPECT_EQ(0, write_entry("overcommit_ratio", "40"));
  KEXPECT_EQ(40, sysctl_overcommit_ratio);
  KEXPECT_EQ(0ul, sysctl_overcommit_kbytes);
  KEXPECT_TRUE(write_entry("overcommit_kbytes", "-") < 0);
  KEXPECT_EQ(40, sysctl_overcommit_ratio);
}

// Every failing private writable map gives its charge back, a failed mmap operation included.
KTEST_LATE(overcommit, failed_file_mmap_returns_its_charge) {
  test_space s;
  KASSERT_TRUE(s.mm != nullptr);
  test_file bad(&failing_fops, FM_READ | FM_WRITE);
  s64 before = committed_exact();
  int fails = 0;
  for (int i = 0; i < 1000; i++) fails += mmap_file(bad, P, RW, MAP_PRIVATE) == (unsigned long)-EIO;
  KEXPECT_EQ(1000, fails);
  KEXPECT_EQ(before, committed_exact());
  KEXPECT_EQ(0, s.mm->map_count);
  KEXPECT_EQ(0ul, s.mm->total_vm);
  KEXPECT_EQ(1l, atomic_long_read(&bad.file.f_count));
}

// The reserves computed at boot: on the default board a thirty-second of free memory is above
// 8192 KB for the administrator and below the 131072 KB cap for a user.
KTEST_LATE(overcommit, boot_reserves) {
  KEXPECT_EQ(8192ul, sysctl_admin_reserve_kbytes);
  unsigned long ram_kb = totalram_pages << (PAGE_SHIFT - 10);
  KEXPECT_TRUE(sysctl_user_reserve_kbytes < 131072);
  KEXPECT_TRUE(sysctl_user_reserve_kbytes * 32 <= ram_kb);
  KEXPECT_TRUE(sysctl_user_reserve_kbytes * 32 > ram_kb / 2);  // most memory was free then
  KEXPECT_EQ(DEFAULT_MAX_MAP_COUNT, sysctl_max_map_count);
}

KTEST_LATE(mmap, remap_file_pages_is_emulated) {
  test_space s;
  KASSERT_TRUE(s.mm != nullptr);
  test_file f(&mappable_fops, FM_READ | FM_WRITE);
  u64 from = log_seq_now();
  KEXPECT_EQ(-EINVAL, sys_remap_file_pages(0x20000000, P, PROT_READ, 0, 0));
  KEXPECT_TRUE(log_count(from, "uses deprecated remap_file_pages() syscall. See "
                               "Documentation/vm/remap_file_pages.txt.") <= 1);
  unsigned long a = vm_mmap(&f.file, 0x20000000, 4 * P, RW, MAP_SHARED | MAP_FIXED, 0);
  KASSERT_EQ(0x20000000ul, a);
  from = log_seq_now();
  KEXPECT_EQ(0, sys_remap_file_pages(a, 4 * P, 0, 8, 0));
  KEXPECT_EQ(0, log_count(from, "remap_file_pages"));
  struct vm_area_struct *v = s.at(a);
  KEXPECT_TRUE(v && v->vm_pgoff == 8 && v->vm_file == &f.file && (v->vm_flags & VM_SHARED));
  KEXPECT_EQ(-EINVAL, sys_remap_file_pages(a + 4 * P, P, 0, 0, 0));  // no shared area there
  KEXPECT_EQ(-EINVAL, sys_remap_file_pages(a, 0, 0, 0, 0));
  KEXPECT_EQ(0, vm_munmap(a, 4 * P));
  KEXPECT_EQ(1l, atomic_long_read(&f.file.f_count));
}

// The stack of a task is the area holding its saved user stack pointer, its end included.
KTEST_LATE(mmap, stack_area_of_a_task) {
  test_space s;
  KASSERT_TRUE(s.mm != nullptr);
  unsigned long a = s.map(0x7F000000, 4 * P, RW, ANON | MAP_FIXED | MAP_GROWSDOWN);
  KASSERT_EQ(0x7F000000ul, a);
  struct vm_area_struct *v = s.at(a);
  KASSERT_TRUE(v != nullptr);
  KEXPECT_EQ(4ul, s.mm->stack_vm);
  struct pt_regs *regs = current_pt_regs();
  unsigned long saved = regs->regs[29];
  const struct {
    unsigned long sp;
    bool want;
  } cases[] = {{a - 1, false}, {a, true}, {a + 4 * P, true}, {a + 4 * P + 1, false}};
  for (const auto &c : cases) {
    regs->regs[29] = c.sp;
    KEXPECT_EQ(c.want, vma_is_stack_for_task(v, current));
  }
  regs->regs[29] = saved;
}

// mprotect's checks of its arguments, before any area is looked at or changed.
KTEST_LATE(mprotect, request_checks) {
  test_space s;
  KASSERT_TRUE(s.mm != nullptr);
  const unsigned long base = s.map(0, 2 * P, RW, ANON);
  KASSERT_TRUE(!IS_ERR_VALUE(base));
  const struct {
    unsigned long start, len, prot;
    long want;
  } cases[] = {
      {base + 1, P, PROT_READ, -EINVAL},
      {base, 0, PROT_READ, 0},
      {base, P, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP, -EINVAL},
      {base, P, PROT_READ | 0x8, -EINVAL},
      {base, 0xFFFFF001ul, PROT_READ, -ENOMEM},  // the end wraps
      {base, P, PROT_READ | PROT_GROWSUP, -EINVAL},
      {base, P, PROT_READ | PROT_GROWSDOWN, -EINVAL},  // not a stack
      {0x1000, P, PROT_READ, -ENOMEM},                   // nothing mapped there
  };
  for (const auto &c : cases) KEXPECT_EQ(c.want, sys_mprotect(c.start, c.len, c.prot));
  KEXPECT_EQ(RW, s.at(base)->vm_flags & RW);  // none of them changed the area
  KEXPECT_EQ(base + 2 * P, s.at(base)->vm_end);
}

// A read-only middle splits the area in three; the written page keeps its data but refuses the
// kernel's next store through it; making it writable again merges the three back into one.
KTEST_LATE(mprotect, split_rewrite_and_merge) {
  test_space s;
  KASSERT_TRUE(s.mm != nullptr);
  const unsigned long base = s.map(0, 4 * P, RW, ANON);
  KASSERT_TRUE(!IS_ERR_VALUE(base));
  u32 word = 0x12345678;
  KASSERT_EQ(0ul, copy_to_user((void *)(base + P), &word, 4));
  const int areas = s.mm->map_count;

  KEXPECT_EQ(0, sys_mprotect(base + P, 2 * P, PROT_READ));
  KEXPECT_EQ(areas + 2, s.mm->map_count);
  struct vm_area_struct *mid = s.at(base + P);
  KASSERT_TRUE(mid != nullptr);
  KEXPECT_EQ(base + P, mid->vm_start);
  KEXPECT_EQ(base + 3 * P, mid->vm_end);
  KEXPECT_EQ(VM_READ, mid->vm_flags & (VM_READ | VM_WRITE | VM_EXEC));
  KEXPECT_TRUE(!pte_write(*pte_offset(s.mm->pgd, base + P)));
  word = 0;
  KEXPECT_EQ(0ul, copy_from_user(&word, (const void *)(base + P), 4));
  KEXPECT_EQ(0x12345678u, word);
  KEXPECT_TRUE(copy_to_user((void *)(base + P), &word, 4) != 0);
  KEXPECT_EQ(0ul, copy_to_user((void *)base, &word, 4));  // the part below is still writable

  KEXPECT_EQ(0, sys_mprotect(base + P, 2 * P, RW));
  KEXPECT_EQ(areas, s.mm->map_count);
  KEXPECT_EQ(base, s.at(base + P)->vm_start);
  KEXPECT_EQ(base + 4 * P, s.at(base + P)->vm_end);
  KEXPECT_EQ(0ul, copy_to_user((void *)(base + P), &word, 4));
}

// A right the area may never have is refused; a hole in the range stops the walk with ENOMEM,
// the part before it keeping its new rights.
KTEST_LATE(mprotect, refusals_and_holes) {
  test_space s;
  KASSERT_TRUE(s.mm != nullptr);
  const unsigned long base = s.map(0, 3 * P, RW, ANON);
  KASSERT_TRUE(!IS_ERR_VALUE(base));
  KEXPECT_EQ(0, sys_munmap(base + P, P));
  s.at(base)->vm_flags &= ~VM_MAYEXEC;
  KEXPECT_EQ(-EACCES, sys_mprotect(base, P, PROT_READ | PROT_EXEC));
  KEXPECT_EQ(RW, s.at(base)->vm_flags & (VM_READ | VM_WRITE | VM_EXEC));

  KEXPECT_EQ(-ENOMEM, sys_mprotect(base, 3 * P, PROT_READ));
  KEXPECT_EQ(VM_READ, s.at(base)->vm_flags & (VM_READ | VM_WRITE | VM_EXEC));
  KEXPECT_EQ(RW, s.at(base + 2 * P)->vm_flags & (VM_READ | VM_WRITE | VM_EXEC));
}

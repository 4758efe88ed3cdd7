// In-kernel checks of tmpfs file data: the lookup modes and their accounting, holes read as
// zeros, the block limit and its recalculation, preallocation and its rollback, faults (beyond
// the end, during a hole punch), seeking for data and holes, truncation and punching with seals,
// eviction, and writepage without swap.
#include <vorex/completion.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/ktest.h>
#include <vorex/mman.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/printk.h>
#include <vorex/radix-tree.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/vmstat.h>
#include <vorex/writeback.h>
#include <asm/thread_info.h>
#include <asm/thread_info_offsets.h>

#include "cpu_thread.h"
#include "shmem_data_fixture.h"
#include "wait_until.h"

using namespace shmem_data;

namespace {

u8 g_buf[3 * 4096];

// Runs shmem_getpage and keeps the page's state; the page is unlocked and released.
struct lookup {
  int error;
  bool page, uptodate;
};
lookup get(tfile &f, unsigned long index, enum sgp_type sgp) {
  struct page *page = nullptr;
  lookup r = {shmem_getpage(f.inode, index, &page, sgp), page != nullptr, page && PageUptodate(page)};
  if (page) {
    unlock_page(page);
    put_page(page);
  }
  return r;
}

struct fault_result {
  int ret;
  bool page_zeroed;
};
fault_result fault(tfile &f, unsigned long pgoff, unsigned int flags = 0) {
  struct vm_area_struct vma = {};
  vma.vm_mm = &init_mm;
  vma.vm_start = 0x10000000;
  vma.vm_end = vma.vm_start + 16 * PAGE_SIZE;
  vma.vm_flags = VM_READ | VM_SHARED;
  vma.vm_file = f.f;
  struct vm_fault vmf = {};
  vmf.pgoff = pgoff;
  vmf.flags = flags;
  vmf.gfp_mask = GFP_KERNEL;
  fault_result r = {shmem_fault(&vma, &vmf), false};
  if (r.ret & VM_FAULT_LOCKED) {
    r.page_zeroed = all_bytes(page_address(vmf.page), PAGE_SIZE, 0);
    unlock_page(vmf.page);
    put_page(vmf.page);
  }
  return r;
}

// Committed memory, exactly (the per-CPU parts included).
unsigned long committed() { return (unsigned long)percpu_counter_sum(&vm_committed_as); }

}  // namespace

// The four modes on a hole, inside and beyond the end of file, and what each allocates.
KTEST_LATE(shmem_data, lookup_modes) {
  instance in;
  KASSERT_TRUE(in.ok);
  tfile f(in, 2 * PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  unsigned long shmem_before = node_page_state_snapshot(NODE_DATA(0), NR_SHMEM);
  static const struct {
    unsigned long index;
    enum sgp_type sgp;
    int error;
    bool page, uptodate;
    unsigned long allocated;  // afterwards
  } cases[] = {
      {0, SGP_READ, 0, false, false, 0},         // a hole: no page, nothing allocated
      {2, SGP_CACHE, -EINVAL, false, false, 0},  // beyond the end
      {2, SGP_READ, -EINVAL, false, false, 0},
      {0, SGP_CACHE, 0, true, true, 1},          // allocated and zeroed
      {0, SGP_READ, 0, true, true, 1},           // found
      {1, SGP_FALLOC, 0, true, false, 2},        // preallocated: not up to date
      {1, SGP_READ, 0, false, false, 2},         // which reads as a hole
      {5, SGP_WRITE, 0, true, false, 3},         // beyond the end: the writer fills it
      {SHMEM_MAX_INDEX + 1, SGP_WRITE, -EFBIG, false, false, 3},
  };
  for (const auto &c : cases) {
    lookup r = get(f, c.index, c.sgp);
    if (r.error != c.error || r.page != c.page) printk("case index %lu mode %d\n", c.index, c.sgp);
    KEXPECT_EQ(c.error, r.error);
    KEXPECT_EQ(c.page, r.page);
    KEXPECT_EQ(c.uptodate, r.uptodate);
    KEXPECT_EQ(c.allocated, f.allocated());
  }
  KEXPECT_EQ(3ul, f.mapping->nrpages);
  KEXPECT_EQ(24ull, f.blocks());
  KEXPECT_EQ(shmem_before + 3, node_page_state_snapshot(NODE_DATA(0), NR_SHMEM));
  // The kernel's own users: a hole comes back up to date and unlocked; beyond the end an error.
  struct page *p = shmem_read_mapping_page(f.mapping, 0);
  KASSERT_TRUE(!IS_ERR(p));
  KEXPECT_TRUE(PageUptodate(p) && !PageLocked(p));
  put_page(p);
  KEXPECT_EQ((long)-EINVAL, PTR_ERR(shmem_read_mapping_page(f.mapping, 2)));
  f.close();
  KEXPECT_EQ(shmem_before, node_page_state_snapshot(NODE_DATA(0), NR_SHMEM));
}

// A user buffer reads a hole as zeros and allocates nothing; a kernel iterator gets a real page,
// dirty because the hole was filled.
KTEST_LATE(shmem_data, hole_reads) {
  instance in;
  KASSERT_TRUE(in.ok);
  tfile f(in, 3 * PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  memset(g_buf, 0x5a, sizeof(g_buf));
  KEXPECT_EQ(5000, f.write(g_buf, 5000, 2 * PAGE_SIZE));  // page 2 and beyond: the file grows
  KEXPECT_EQ(2 * (loff_t)PAGE_SIZE + 5000, f.inode->i_size);

  memset(g_buf, 0xff, sizeof(g_buf));
  KEXPECT_EQ(3 * 4096, f.read_user(g_buf, 3 * 4096, 100));
  KEXPECT_TRUE(all_bytes(g_buf, 2 * 4096 - 100, 0));
  KEXPECT_TRUE(all_bytes(g_buf + 2 * 4096 - 100, 4096 + 100, 0x5a));
  KEXPECT_TRUE(!f.cached(0) && !f.cached(1));
  KEXPECT_EQ(2ul, f.allocated());

  memset(g_buf, 0xff, sizeof(g_buf));
  KEXPECT_EQ(4096, f.read(g_buf, 4096, 0));
  KEXPECT_TRUE(all_bytes(g_buf, 4096, 0));
  KEXPECT_TRUE(f.uptodate(0) && f.dirty(0));
  KEXPECT_EQ(3ul, f.allocated());
  // The read stops at the end of file.
  KEXPECT_EQ(5000 - 4096, f.read(g_buf, 3 * 4096, 3 * PAGE_SIZE));
  KEXPECT_EQ(0, f.read(g_buf, 10, 2 * PAGE_SIZE + 5000));
}

// One page of room: a second page is refused, unless pages freed behind tmpfs's back can be
// given back first (the one recalculation before giving up).
KTEST_LATE(shmem_data, block_limit) {
  instance in(1);
  KASSERT_TRUE(in.ok);
  tfile f(in, 4 * PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  memset(g_buf, 1, 4096);
  KEXPECT_EQ(4096, f.write(g_buf, 4096, 0));
  KEXPECT_EQ(1, (int)in.used_blocks());
  KEXPECT_EQ(-ENOSPC, (int)f.write(g_buf, 4096, PAGE_SIZE));
  KEXPECT_EQ(-ENOSPC, get(f, 1, SGP_CACHE).error);
  KEXPECT_EQ(1ul, f.allocated());

  // Page 0 leaves the cache as reclaim or a racing truncation might: still counted.
  struct page *p = f.cached(0);
  KASSERT_TRUE(p);
  lock_page(p);
  ClearPageDirty(p);
  delete_from_page_cache(p);
  unlock_page(p);
  put_page(p);
  KEXPECT_EQ(1ul, f.allocated());
  KEXPECT_EQ(0, get(f, 1, SGP_CACHE).error);
  KEXPECT_EQ(1ul, f.allocated());
  KEXPECT_EQ(8ull, f.blocks());
  KEXPECT_EQ(1, (int)in.used_blocks());
  // fallocate beyond the limit is refused before it allocates anything.
  KEXPECT_EQ(-ENOSPC, (int)shmem_fallocate(f.f, 0, 0, 2 * PAGE_SIZE));
  KEXPECT_EQ(1ul, f.mapping->nrpages);
  f.close();
  KEXPECT_EQ(0, (int)in.used_blocks());
}

// Preallocation: pages not up to date, dirty, reading as zeros, counted; keep-size leaves the
// size alone; other modes are refused.
KTEST_LATE(shmem_data, fallocate) {
  instance in;
  KASSERT_TRUE(in.ok);
  tfile f(in, 0);
  KASSERT_TRUE(f.ok);
  KEXPECT_EQ(0, (int)shmem_fallocate(f.f, FALLOC_FL_KEEP_SIZE, 0, 10 * PAGE_SIZE));
  KEXPECT_EQ(0ll, f.inode->i_size);
  KEXPECT_EQ(10ul, f.allocated());
  KEXPECT_EQ(80ull, f.blocks());
  for (unsigned long i = 0; i < 10; i++) KEXPECT_TRUE(!f.uptodate(i) && f.dirty(i));

  KEXPECT_EQ(0, (int)shmem_fallocate(f.f, 0, 100, 3 * PAGE_SIZE));
  KEXPECT_EQ(100 + 3 * (loff_t)PAGE_SIZE, f.inode->i_size);
  memset(g_buf, 0xff, sizeof(g_buf));
  KEXPECT_EQ(3 * 4096, f.read_user(g_buf, 3 * 4096, 0));
  KEXPECT_TRUE(all_bytes(g_buf, 3 * 4096, 0));
  KEXPECT_EQ(10ul, f.allocated());
  // A write into a preallocated page keeps the rest of it zero.
  memset(g_buf, 7, 10);
  KEXPECT_EQ(10, f.write(g_buf, 10, PAGE_SIZE + 20));
  KEXPECT_TRUE(f.uptodate(1));
  KEXPECT_EQ(4096, f.read(g_buf, 4096, PAGE_SIZE));
  KEXPECT_TRUE(all_bytes(g_buf, 20, 0) && all_bytes(g_buf + 20, 10, 7) && all_bytes(g_buf + 30, 4096 - 30, 0));

  static const int bad_modes[] = {0x4, 0x8, 0x10, 0x20, 0x40, FALLOC_FL_KEEP_SIZE | 0x8};
  for (int mode : bad_modes) KEXPECT_EQ(-EOPNOTSUPP, (int)shmem_fallocate(f.f, mode, 0, PAGE_SIZE));
  // Beyond the largest file.
  KEXPECT_EQ(-EFBIG, (int)shmem_fallocate(f.f, 0, SHMEM_MAX_BYTES, PAGE_SIZE));
}

namespace {

bool signal_at_index_4(void *, void *args, long *) {
  if (*static_cast<unsigned long *>(args) == 4) set_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
  return false;
}

}  // namespace

// A signal after three new pages: EINTR, and those pages go; data, and a preallocation beyond
// the range, stay.
KTEST_LATE(shmem_data, fallocate_interrupted) {
  instance in;
  KASSERT_TRUE(in.ok);
  tfile f(in, 8 * PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  memset(g_buf, 0x33, 4096);
  KEXPECT_EQ(4096, f.write(g_buf, 4096, PAGE_SIZE));
  KEXPECT_EQ(0, get(f, 7, SGP_FALLOC).error);  // an earlier preallocation outside the range
  long ret;
  {
    fault_point_scope fp("shmem.fallocate_page", signal_at_index_4, nullptr);
    KASSERT_EQ(0, fp.error());
    ret = shmem_fallocate(f.f, 0, 0, 6 * PAGE_SIZE);
  }
  bool pending = signal_pending(current);
  clear_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
  KEXPECT_TRUE(pending);
  KEXPECT_EQ(-EINTR, (int)ret);
  KEXPECT_EQ(8 * (loff_t)PAGE_SIZE, f.inode->i_size);
  KEXPECT_TRUE(!f.cached(0) && !f.cached(2) && !f.cached(3));
  KEXPECT_TRUE(f.uptodate(1));
  struct page *kept = f.cached(7);
  KEXPECT_TRUE(kept != nullptr);
  if (kept) put_page(kept);
  KEXPECT_EQ(2ul, f.allocated());
  KEXPECT_EQ(16ull, f.blocks());
  KEXPECT_EQ(4096, f.read(g_buf, 4096, PAGE_SIZE));
  KEXPECT_TRUE(all_bytes(g_buf, 4096, 0x33));
}

// Faults: beyond the end a bus error; a hole is filled with a zeroed page; a write there
// through the write hooks grows the file and the fault then succeeds.
KTEST_LATE(shmem_data, faults) {
  instance in;
  KASSERT_TRUE(in.ok);
  tfile f(in, PAGE_SIZE + 1);
  KASSERT_TRUE(f.ok);
  KEXPECT_EQ(VM_FAULT_SIGBUS, fault(f, 2).ret);
  KEXPECT_EQ(0ul, f.allocated());
  fault_result r = fault(f, 1);
  KEXPECT_EQ(VM_FAULT_LOCKED, r.ret);
  KEXPECT_TRUE(r.page_zeroed);
  KEXPECT_EQ(1ul, f.allocated());
  memset(g_buf, 9, 1);
  KEXPECT_EQ(1, f.write(g_buf, 1, 2 * PAGE_SIZE));
  KEXPECT_EQ(2 * (loff_t)PAGE_SIZE + 1, f.inode->i_size);
  r = fault(f, 2);
  KEXPECT_EQ(VM_FAULT_LOCKED, r.ret);
  KEXPECT_TRUE(!r.page_zeroed);
}

namespace {

struct punch_fault {
  tfile *f;
  unsigned long pgoff;
  unsigned int flags;
  int ret;
  bool mmap_sem_released;
  struct completion done;
};

int fault_during_punch(void *arg) {
  auto *pf = static_cast<punch_fault *>(arg);
  down_read(&init_mm.mmap_sem);
  pf->ret = fault(*pf->f, pf->pgoff, pf->flags).ret;
  // With retry the fault gave the map lock up: a writer gets it now.
  pf->mmap_sem_released = down_write_trylock(&init_mm.mmap_sem);
  if (pf->mmap_sem_released) {
    up_write(&init_mm.mmap_sem);
  } else {
    up_read(&init_mm.mmap_sem);
  }
  complete(&pf->done);
  return 0;
}

}  // namespace

// A fault in a range being punched sleeps until the punch ends, then answers no-page, or retry
// (having released the map lock) when it may be retried; outside the range it goes ahead.
KTEST_LATE(shmem_data, fault_waits_for_punch) {
  instance in;
  KASSERT_TRUE(in.ok);
  tfile f(in, 8 * PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  static const struct {
    unsigned int flags;
    int ret;
    bool released;
  } cases[] = {
      {0, VM_FAULT_NOPAGE, false},
      {FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT, VM_FAULT_NOPAGE, false},
      {FAULT_FLAG_ALLOW_RETRY, VM_FAULT_RETRY, true},
  };
  for (const auto &c : cases) {
    DECLARE_WAIT_QUEUE_HEAD(waitq);
    struct shmem_falloc_state punch = {&waitq, 2, 5, 0, 0};
    spin_lock(&f.inode->i_lock);
    f.inode->i_private = &punch;
    spin_unlock(&f.inode->i_lock);

    KEXPECT_EQ(VM_FAULT_LOCKED, fault(f, 5).ret);  // just past the punched range

    static punch_fault pf;
    pf = {&f, 4, c.flags, -1, false, {}};
    init_completion(&pf.done);
    struct task_struct *t = ktest_cpu::start_on(ktest_cpu::other_cpu(), fault_during_punch, &pf, "shmem_pf");
    KASSERT_TRUE(!IS_ERR(t));
    KEXPECT_WITHIN(2000, waitqueue_active(&waitq));
    KEXPECT_TRUE(!completion_done(&pf.done));
    spin_lock(&f.inode->i_lock);
    f.inode->i_private = nullptr;
    wake_up_all(&waitq);
    spin_unlock(&f.inode->i_lock);
    wait_for_completion(&pf.done);
    KEXPECT_EQ(c.ret, pf.ret);
    KEXPECT_EQ(c.released, pf.mmap_sem_released);
    KEXPECT_TRUE(!f.cached(4));
  }
}

// SEEK_DATA and SEEK_HOLE over pages 0 and 2 with data, page 1 a hole, page 3 preallocated.
KTEST_LATE(shmem_data, seek_data_hole) {
  instance in;
  KASSERT_TRUE(in.ok);
  tfile f(in, 4 * PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  memset(g_buf, 1, 4096);
  KEXPECT_EQ(4096, f.write(g_buf, 4096, 0));
  KEXPECT_EQ(4096, f.write(g_buf, 4096, 2 * PAGE_SIZE));
  KEXPECT_EQ(0, get(f, 3, SGP_FALLOC).error);
  static const struct {
    loff_t offset;
    int whence;
    loff_t result;
  } cases[] = {
      {4096, SEEK_DATA, 8192},       // from the hole to the next data
      {0, SEEK_HOLE, 4096},
      {100, SEEK_DATA, 100},         // inside data: the offset itself
      {4196, SEEK_HOLE, 4196},       // inside a hole: the offset itself
      {8192 + 5, SEEK_HOLE, 12288},  // the preallocated page is a hole
      {12288, SEEK_DATA, -ENXIO},    // only holes after it
      {16384, SEEK_HOLE, -ENXIO},    // at the size
      {-1, SEEK_DATA, -EINVAL},
      {-1, SEEK_HOLE, -EINVAL},
      {5, SEEK_SET, 5},
  };
  for (const auto &c : cases) {
    loff_t got = shmem_file_llseek(f.f, c.offset, c.whence);
    if (got != c.result) printk("case %lld whence %d: %lld\n", c.offset, c.whence, got);
    KEXPECT_EQ(c.result, got);
    if (c.result >= 0) KEXPECT_EQ(c.result, f.f->f_pos);
  }
  // A file without holes: the hole is the size.
  tfile full(in, 2 * PAGE_SIZE - 10);
  KASSERT_TRUE(full.ok);
  KEXPECT_EQ(2 * 4096 - 10, full.write(g_buf, 2 * 4096 - 10, 0));
  KEXPECT_EQ(2 * (loff_t)PAGE_SIZE - 10, shmem_file_llseek(full.f, 10, SEEK_HOLE));
  KEXPECT_EQ(10ll, shmem_file_llseek(full.f, 10, SEEK_DATA));
}

// Shrinking drops whole pages and zeroes the tail of the last one; punching removes whole pages
// and zeroes partial ones; the seals refuse what they forbid.
KTEST_LATE(shmem_data, truncate_punch_seals) {
  instance in;
  KASSERT_TRUE(in.ok);
  tfile f(in, 3 * PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  memset(g_buf, 0x44, sizeof(g_buf));
  KEXPECT_EQ(3 * 4096, f.write(g_buf, 3 * 4096, 0));
  KEXPECT_EQ(0, shmem_setsize(f.inode, 5000));
  KEXPECT_EQ(5000ll, f.inode->i_size);
  KEXPECT_TRUE(!f.cached(2));
  KEXPECT_EQ(2ul, f.allocated());
  KEXPECT_EQ(16ull, f.blocks());
  // Growing again shows zeros past the old tail.
  KEXPECT_EQ(0, shmem_setsize(f.inode, 3 * PAGE_SIZE));
  KEXPECT_EQ(3 * 4096, f.read(g_buf, 3 * 4096, 0));
  KEXPECT_TRUE(all_bytes(g_buf, 5000, 0x44) && all_bytes(g_buf + 5000, 3 * 4096 - 5000, 0));

  memset(g_buf, 0x44, sizeof(g_buf));
  KEXPECT_EQ(2 * 4096, f.write(g_buf, 2 * 4096, 0));
  static const struct {
    loff_t offset, len;
    unsigned long pages;  // cached afterwards
    unsigned int zero_from, zero_to;  // the bytes of page 1 zeroed
  } punches[] = {
      {4096 + 100, 100, 3, 100, 200},    // inside one page
      {4096 + 100, 8192, 2, 100, 4096},  // the tail of page 1 and all of page 2
      {4096, 4096, 2, 0, 0},             // exactly page 1: it goes
  };
  for (const auto &c : punches) {
    memset(g_buf, 0x44, sizeof(g_buf));
    KEXPECT_EQ(3 * 4096, f.write(g_buf, 3 * 4096, 0));
    KEXPECT_EQ(0, (int)shmem_fallocate(f.f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, c.offset, c.len));
    KEXPECT_EQ(c.pages, f.mapping->nrpages);
    KEXPECT_EQ(c.pages, f.allocated());
    KEXPECT_EQ(3 * 4096, f.read_user(g_buf, 3 * 4096, 0));
    KEXPECT_TRUE(all_bytes(g_buf, 4096, 0x44));
    if (c.zero_to) {
      KEXPECT_TRUE(all_bytes(g_buf + 4096, c.zero_from, 0x44));
      KEXPECT_TRUE(all_bytes(g_buf + 4096 + c.zero_from, c.zero_to - c.zero_from, 0));
      KEXPECT_TRUE(all_bytes(g_buf + 4096 + c.zero_to, 4096 - c.zero_to, 0x44));
    } else {
      KEXPECT_TRUE(!f.cached(1));
    }
  }

  struct shmem_inode *info = SHMEM_I(f.inode);
  info->seals = F_SEAL_WRITE;
  KEXPECT_EQ(-EPERM, (int)shmem_fallocate(f.f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096));
  KEXPECT_EQ(-EPERM, (int)f.write(g_buf, 1, 0));
  info->seals = F_SEAL_SHRINK;
  KEXPECT_EQ(-EPERM, shmem_setsize(f.inode, 10));
  KEXPECT_EQ(0, shmem_setsize(f.inode, 4 * PAGE_SIZE));
  info->seals = F_SEAL_GROW;
  KEXPECT_EQ(-EPERM, shmem_setsize(f.inode, 5 * PAGE_SIZE));
  // Written page by page: the byte before the end goes in, the one past it is refused.
  KEXPECT_EQ(1, (int)f.write(g_buf, 2, 4 * PAGE_SIZE - 1));
  KEXPECT_EQ(-EPERM, (int)f.write(g_buf, 1, 4 * PAGE_SIZE));
  KEXPECT_EQ(4 * (loff_t)PAGE_SIZE, f.inode->i_size);
  KEXPECT_EQ(-EPERM, (int)shmem_fallocate(f.f, 0, 4 * PAGE_SIZE - 1, 2));
  KEXPECT_EQ(0, (int)shmem_fallocate(f.f, FALLOC_FL_KEEP_SIZE, 0, 4 * PAGE_SIZE));
  KEXPECT_EQ(0, shmem_setsize(f.inode, 0));
  KEXPECT_EQ(0ul, f.allocated());
  info->seals = 0;
}

// Eviction gives everything back: blocks, the mount's block count, committed memory (for the
// whole size, or page by page for a no-reserve file).
KTEST_LATE(shmem_data, eviction_gives_back) {
  instance in(64);
  KASSERT_TRUE(in.ok);
  memset(g_buf, 2, sizeof(g_buf));
  static const unsigned long flags[] = {0, SHMEM_NORESERVE};
  for (unsigned long fl : flags) {
    unsigned long before = committed();
    tfile f(in, 5 * PAGE_SIZE, fl);
    KASSERT_TRUE(f.ok);
    KEXPECT_EQ(before + (fl ? 0 : 5), committed());
    KEXPECT_EQ(3 * 4096, f.write(g_buf, 3 * 4096, 0));
    KEXPECT_EQ(before + (fl ? 3 : 5), committed());
    KEXPECT_EQ(3, (int)in.used_blocks());
    // A resize re-charges an inode charged for its size.
    KEXPECT_EQ(0, shmem_setsize(f.inode, 7 * PAGE_SIZE));
    KEXPECT_EQ(before + (fl ? 3 : 7), committed());
    f.close();
    KEXPECT_EQ(0, (int)in.used_blocks());
    KEXPECT_EQ(before, committed());
  }
}

// Without swap, or for a locked segment, writepage keeps the page: dirty, and still locked for
// reclaim to activate; without the for-reclaim mark it unlocks it.
KTEST_LATE(shmem_data, writepage_without_swap) {
  instance in;
  KASSERT_TRUE(in.ok);
  tfile f(in, PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  struct page *page = nullptr;
  KASSERT_EQ(0, shmem_getpage(f.inode, 0, &page, SGP_CACHE));
  ClearPageDirty(page);
  struct writeback_control wbc = {};
  wbc.flags = WBC_FOR_RECLAIM;
  KEXPECT_EQ(AOP_WRITEPAGE_ACTIVATE, shmem_writepage(page, &wbc));
  KEXPECT_TRUE(PageLocked(page) && PageDirty(page) && f.cached(0) == page);
  put_page(page);  // cached's reference

  SHMEM_I(f.inode)->flags |= SHMEM_LOCKED;
  ClearPageDirty(page);
  KEXPECT_EQ(AOP_WRITEPAGE_ACTIVATE, shmem_writepage(page, &wbc));
  KEXPECT_TRUE(PageLocked(page) && PageDirty(page));
  SHMEM_I(f.inode)->flags &= ~SHMEM_LOCKED;

  wbc.flags = 0;
  KEXPECT_EQ(0, shmem_writepage(page, &wbc));
  KEXPECT_TRUE(!PageLocked(page) && PageDirty(page));
  put_page(page);
  KEXPECT_EQ(1ul, f.allocated());
}

// Locking a segment marks its mapping unevictable; unlocking by its user clears both.
KTEST_LATE(shmem_data, lock_segment) {
  instance in;
  KASSERT_TRUE(in.ok);
  tfile f(in, 3 * PAGE_SIZE, 0);
  KASSERT_TRUE(f.ok);
  struct user_struct *user = current_cred()->user;
  KEXPECT_EQ(0, shmem_lock(f.f, 1, user));
  KEXPECT_TRUE((SHMEM_I(f.inode)->flags & SHMEM_LOCKED) && mapping_unevictable(f.mapping));
  // Unlocking without a user (the segment's removal) leaves it locked.
  KEXPECT_EQ(0, shmem_lock(f.f, 0, nullptr));
  KEXPECT_TRUE(SHMEM_I(f.inode)->flags & SHMEM_LOCKED);
  KEXPECT_EQ(0, shmem_lock(f.f, 0, user));
  KEXPECT_TRUE(!(SHMEM_I(f.inode)->flags & SHMEM_LOCKED) && !mapping_unevictable(f.mapping));
  shmem_unlock_mapping(f.mapping);
}

// A page on swap: its entry in the slot counts as data, survives invalidation (only tmpfs
// removes it), and truncation frees it and the inode's swapped count.
KTEST_LATE(shmem_data, swap_entries) {
  instance in;
  KASSERT_TRUE(in.ok);
  tfile f(in, 3 * PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  memset(g_buf, 3, 4096);
  KEXPECT_EQ(4096, f.write(g_buf, 4096, 0));
  // Page 1 as writepage leaves it after a write to swap.
  swp_entry_t entry = {0x1234};
  void *radswap = swp_to_radix_entry(entry);
  KEXPECT_EQ(0x48d2ul, (unsigned long)radswap);
  spin_lock_irq(&f.mapping->tree_lock);
  int error = radix_tree_insert(&f.mapping->page_tree, 1, radswap);
  spin_unlock_irq(&f.mapping->tree_lock);
  KASSERT_EQ(0, error);
  struct shmem_inode *info = SHMEM_I(f.inode);
  spin_lock_irq(&info->lock);
  info->allocated++;
  info->swapped++;
  spin_unlock_irq(&info->lock);
  spin_lock(&f.inode->i_lock);
  f.inode->i_blocks += 8;
  spin_unlock(&f.inode->i_lock);

  KEXPECT_EQ(4096ll, shmem_file_llseek(f.f, 4096, SEEK_DATA));
  KEXPECT_EQ(8192ll, shmem_file_llseek(f.f, 4096, SEEK_HOLE));
  invalidate_mapping_pages(f.mapping, 0, ~0ul);
  KEXPECT_EQ(radswap, radix_tree_lookup(&f.mapping->page_tree, 1));
  KEXPECT_EQ(0ul, f.mapping->nrexceptional);
  // A reader of the slot finds no page.
  KEXPECT_TRUE(!f.cached(1));

  KEXPECT_EQ(0, shmem_setsize(f.inode, 0));
  KEXPECT_TRUE(radix_tree_lookup(&f.mapping->page_tree, 1) == nullptr);
  KEXPECT_EQ(0ul, f.swapped());
  KEXPECT_EQ(0ul, f.allocated());
  KEXPECT_EQ(0ull, f.blocks());
}

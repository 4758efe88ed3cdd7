// Faults on a page-cache file, called directly with a hand-built area and fault record: the end
// of file, read-around and its access hints, the miss count, the first write to a shared page,
// fault-around over cached neighbours, and mmap's checks.
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/ktest.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/printk.h>

#include "filemap_rw_fixture.h"

using namespace filemap_rw;

namespace {

struct fault_area {
  struct vm_area_struct vma = {};
  struct vm_fault vmf = {};
  explicit fault_area(rw_file &f, unsigned long vm_flags = VM_READ | VM_MAYREAD) {
    vma.vm_mm = &init_mm;
    vma.vm_start = 0x10000000;
    vma.vm_end = 0x10000000 + 64 * PAGE_SIZE;
    vma.vm_flags = vm_flags;
    vma.vm_file = f.f;
    vma.vm_ops = &generic_file_vm_ops;
  }
  // Faults page `pgoff`; a returned page is unlocked and released here.
  int fault(unsigned long pgoff, unsigned int flags = 0) {
    vmf = {};
    vmf.flags = flags;
    vmf.pgoff = pgoff;
    vmf.gfp_mask = GFP_KERNEL;
    int ret = filemap_fault(&vma, &vmf);
    if (ret & VM_FAULT_LOCKED) {
      unlock_page(vmf.page);
      put_page(vmf.page);
    }
    return ret;
  }
};

int cached(struct address_space *mapping) { return (int)mapping->nrpages; }

}  // namespace

// The size rounded up to a page ends the mapping: beyond it a bus error, and no read.
KTEST_LATE(filemap_fault, beyond_the_end_is_a_bus_error) {
  rw_file f(2 * PAGE_SIZE + 1);
  KASSERT_TRUE(f.ok);
  fault_area a(f);
  KEXPECT_EQ(VM_FAULT_SIGBUS, a.fault(3));
  KEXPECT_EQ(VM_FAULT_SIGBUS, a.fault(100));
  KEXPECT_EQ(0, rec.total_reads);
  KEXPECT_EQ(VM_FAULT_MAJOR | VM_FAULT_LOCKED, a.fault(2));
  // Cached now: a minor fault.
  KEXPECT_EQ(VM_FAULT_LOCKED, a.fault(2));
}

// A miss reads around the fault as the area's hints say.
KTEST_LATE(filemap_fault, read_around_follows_the_hints) {
  static const struct {
    const char *what;
    unsigned long vm_flags;
    unsigned int mmap_miss;
    int pages_read;
    unsigned int miss_after;
  } cases[] = {
      {"randread", VM_RAND_READ, 0, 1, 0},
      {"seqread", VM_SEQ_READ, 0, 32, 0},      // ra_pages from the fault on
      {"default", 0, 0, 32, 1},                // 16 before the fault, 16 from it
      {"just under the limit", 0, 99, 32, 100},
      {"over the limit", 0, 100, 1, 101},
      {"capped", 0, 1000, 1, 1000},
  };
  for (const auto &c : cases) {
    rw_file f(64 * PAGE_SIZE);
    KASSERT_TRUE(f.ok);
    fault_area a(f, VM_READ | c.vm_flags);
    f.f->f_ra.mmap_miss = c.mmap_miss;
    KEXPECT_EQ(VM_FAULT_MAJOR | VM_FAULT_LOCKED, a.fault(20));
    if (cached(f.mapping) != c.pages_read) printk("case %s\n", c.what);
    KEXPECT_EQ(c.pages_read, cached(f.mapping));
    KEXPECT_EQ(c.miss_after, f.f->f_ra.mmap_miss);
    KEXPECT_EQ(1, rec.reads[20]);
    if (c.pages_read == 32) {
      // The window: [4, 36) around the fault, or [20, 52) read ahead of it.
      unsigned long first = c.vm_flags & VM_SEQ_READ ? 20 : 4;
      KEXPECT_EQ(1, rec.reads[first]);
      KEXPECT_EQ(1, rec.reads[first + 31]);
      KEXPECT_EQ(0, rec.reads[first + 32]);
    }
  }
}

// Hits pay misses back: after 101 misses only hits re-enable read-around.
KTEST_LATE(filemap_fault, hits_bring_the_miss_count_back) {
  rw_file f(64 * PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  fault_area a(f);
  f.f->f_ra.mmap_miss = 101;
  KEXPECT_EQ(VM_FAULT_MAJOR | VM_FAULT_LOCKED, a.fault(40));
  KEXPECT_EQ(1, cached(f.mapping));
  KEXPECT_EQ(102u, f.f->f_ra.mmap_miss);
  // Three hits: 99.
  for (int i = 0; i < 3; i++) KEXPECT_EQ(VM_FAULT_LOCKED, a.fault(40));
  KEXPECT_EQ(99u, f.f->f_ra.mmap_miss);
  // A retried fault is no second hit.
  KEXPECT_EQ(VM_FAULT_LOCKED, a.fault(40, FAULT_FLAG_TRIED));
  KEXPECT_EQ(99u, f.f->f_ra.mmap_miss);
  KEXPECT_EQ(VM_FAULT_MAJOR | VM_FAULT_LOCKED, a.fault(10));
  KEXPECT_EQ(1 + 32, cached(f.mapping));
  // A "randread" hit does not count.
  a.vma.vm_flags |= VM_RAND_READ;
  KEXPECT_EQ(VM_FAULT_LOCKED, a.fault(10));
  KEXPECT_EQ(100u, f.f->f_ra.mmap_miss);
}

// A page that cannot be read: one synchronous retry, then a bus error and a quarter of the
// readahead size.
KTEST_LATE(filemap_fault, unreadable_page_is_a_bus_error) {
  rw_file f(8 * PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  fault_area a(f, VM_READ | VM_RAND_READ);
  rec.fail_index = 5;
  KEXPECT_EQ(VM_FAULT_SIGBUS, a.fault(5));
  KEXPECT_EQ(8u, f.f->f_ra.ra_pages);
  KEXPECT_EQ(2, rec.reads[5]);
  // It reads once the device recovers.
  rec.fail_index = -1;
  KEXPECT_EQ(VM_FAULT_LOCKED, a.fault(5));
  KEXPECT_EQ(3, rec.reads[5]);
}

// The page lock taken by someone else: with retry allowed but no waiting, the fault asks for a
// retry and holds nothing.
KTEST_LATE(filemap_fault, locked_page_asks_for_retry) {
  rw_file f(PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  fault_area a(f);
  KEXPECT_EQ(VM_FAULT_MAJOR | VM_FAULT_LOCKED, a.fault(0));
  struct page *p = find_lock_page(f.mapping, 0);
  KASSERT_TRUE(p);
  int refs = page_count(p);
  KEXPECT_EQ(VM_FAULT_RETRY, a.fault(0, FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT));
  KEXPECT_EQ(refs, page_count(p));
  unlock_page(p);
  put_page(p);
}

// The first write to a shared page: dirty and locked, or "no page" when it was truncated.
KTEST_LATE(filemap_fault, page_mkwrite_dirties_or_sees_truncation) {
  rw_file f(2 * PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  fault_area a(f, VM_READ | VM_WRITE | VM_SHARED | VM_MAYWRITE);
  struct page *p = read_cache_page_gfp(f.mapping, 0, GFP_KERNEL);
  KASSERT_TRUE(!IS_ERR(p));
  a.vmf = {};
  a.vmf.page = p;
  a.vmf.pgoff = 0;
  a.vmf.flags = FAULT_FLAG_WRITE;
  KEXPECT_EQ(VM_FAULT_LOCKED, filemap_page_mkwrite(&a.vma, &a.vmf));
  KEXPECT_TRUE(PageLocked(p));
  KEXPECT_TRUE(PageDirty(p));
  ClearPageDirty(p);
  // Truncated between the fault and the write notification.
  delete_from_page_cache(p);
  unlock_page(p);
  KEXPECT_EQ(VM_FAULT_NOPAGE, filemap_page_mkwrite(&a.vma, &a.vmf));
  KEXPECT_TRUE(!PageLocked(p));
  KEXPECT_TRUE(!PageDirty(p));
  put_page(p);
}

namespace {
struct offered {
  struct page *pages[32];
  int nr;
};
bool record_pte(void *data, void *args, long *answer) {
  auto *o = static_cast<offered *>(data);
  o->pages[o->nr++] = static_cast<struct page *>(args);
  *answer = 0;
  return true;
}
// Records the page but answers as when another fault filled the entry first.
bool refuse_pte(void *data, void *args, long *answer) {
  auto *o = static_cast<offered *>(data);
  o->pages[o->nr++] = static_cast<struct page *>(args);
  *answer = VM_FAULT_NOPAGE;
  return true;
}
}  // namespace

// Fault-around maps only cached pages that are up to date, unlocked, unmarked and inside the
// file, and moves the address with each.
KTEST_LATE(filemap_fault, map_pages_offers_ready_pages) {
  rw_file f(20 * PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  for (unsigned long i = 0; i < 16; i++) {
    struct page *p = read_cache_page_gfp(f.mapping, i, GFP_KERNEL);
    KASSERT_TRUE(!IS_ERR(p));
    put_page(p);
  }
  struct page *locked = find_lock_page(f.mapping, 3);
  struct page *stale = find_get_page(f.mapping, 7);
  struct page *marked = find_get_page(f.mapping, 9);
  KASSERT_TRUE(locked && stale && marked);
  ClearPageUptodate(stale);
  f.f->f_ra.mmap_miss = 20;

  static offered o;
  o.nr = 0;
  KASSERT_EQ(0, fault_point_arm("mm.alloc_set_pte", record_pte, &o));
  fault_area a(f);
  struct fault_env fc = {};
  fc.vma = &a.vma;
  fc.address = a.vma.vm_start;
  filemap_map_pages(&fc, 0, 15);
  KEXPECT_EQ(14, o.nr);
  bool skipped = true;
  for (int i = 0; i < o.nr; i++) skipped &= o.pages[i] != locked && o.pages[i] != stale;
  KEXPECT_TRUE(skipped);
  KEXPECT_EQ(a.vma.vm_start + 15 * PAGE_SIZE, fc.address);
  KEXPECT_EQ(6u, f.f->f_ra.mmap_miss);  // each page mapped was a hit
  // A page carrying the readahead marker is left to the fault, which starts the next window.
  SetPageReadahead(marked);
  int before = o.nr;
  fc.address = a.vma.vm_start + 8 * PAGE_SIZE;
  filemap_map_pages(&fc, 8, 10);
  KEXPECT_EQ(2, o.nr - before);
  KEXPECT_EQ(a.vma.vm_start + 10 * PAGE_SIZE, fc.address);
  ClearPageReadahead(marked);
  fault_point_disarm("mm.alloc_set_pte");

  for (int i = 0; i < o.nr; i++) {
    KEXPECT_TRUE(!PageLocked(o.pages[i]));
    put_page(o.pages[i]);  // the reference an entry would hold
  }
  unlock_page(locked);
  put_page(locked);
  put_page(stale);
  put_page(marked);
}

// Pages past the end of the file are not mapped, and an unarmed install drops the reference.
KTEST_LATE(filemap_fault, map_pages_stops_at_the_size) {
  rw_file f(4 * PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  for (unsigned long i = 0; i < 4; i++) {
    struct page *p = read_cache_page_gfp(f.mapping, i, GFP_KERNEL);
    KASSERT_TRUE(!IS_ERR(p));
    put_page(p);
  }
  struct page *p3 = find_get_page(f.mapping, 3);
  KASSERT_TRUE(p3);
  int refs = page_count(p3);
  f.inode->i_size = 2 * PAGE_SIZE + 1;  // page 3 lies beyond
  static offered o;
  o.nr = 0;
  KASSERT_EQ(0, fault_point_arm("mm.alloc_set_pte", record_pte, &o));
  fault_area a(f);
  struct fault_env fc = {};
  fc.vma = &a.vma;
  fc.address = a.vma.vm_start + PAGE_SIZE;
  filemap_map_pages(&fc, 1, 15);
  fault_point_disarm("mm.alloc_set_pte");
  KEXPECT_EQ(2, o.nr);
  KEXPECT_EQ(a.vma.vm_start + 2 * PAGE_SIZE, fc.address);
  for (int i = 0; i < o.nr; i++) put_page(o.pages[i]);
  KEXPECT_EQ(refs, page_count(p3));
  // Entries already taken (the install refuses each page): no reference kept.
  struct page *inside[3];
  int inside_refs[3];
  for (int i = 0; i < 3; i++) {
    inside[i] = find_get_page(f.mapping, i);
    KASSERT_TRUE(inside[i]);
    inside_refs[i] = page_count(inside[i]);
  }
  o.nr = 0;
  KASSERT_EQ(0, fault_point_arm("mm.alloc_set_pte", refuse_pte, &o));
  fc.address = a.vma.vm_start;
  filemap_map_pages(&fc, 0, 3);
  fault_point_disarm("mm.alloc_set_pte");
  KEXPECT_EQ(3, o.nr);
  for (int i = 0; i < 3; i++) {
    KEXPECT_EQ(inside_refs[i], page_count(inside[i]));
    KEXPECT_TRUE(!PageLocked(inside[i]));
    put_page(inside[i]);
  }
  KEXPECT_EQ(refs, page_count(p3));
  // A window over a hole, cached pages only beyond it: nothing offered, and the walk ends.
  struct page *p1 = find_lock_page(f.mapping, 1);
  KASSERT_TRUE(p1);
  delete_from_page_cache(p1);
  unlock_page(p1);
  put_page(p1);
  o.nr = 0;
  KASSERT_EQ(0, fault_point_arm("mm.alloc_set_pte", record_pte, &o));
  filemap_map_pages(&fc, 1, 1);
  fault_point_disarm("mm.alloc_set_pte");
  KEXPECT_EQ(0, o.nr);
  KEXPECT_EQ(refs, page_count(p3));
  put_page(p3);
}

KTEST_LATE(filemap_fault, mmap_checks) {
  rw_file f(PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  struct vm_area_struct vma = {};
  vma.vm_flags = VM_READ | VM_SHARED | VM_MAYWRITE;
  KEXPECT_EQ(-EINVAL, generic_file_readonly_mmap(f.f, &vma));
  KEXPECT_TRUE(vma.vm_ops == nullptr);
  vma.vm_flags = VM_READ | VM_SHARED;
  KEXPECT_EQ(0, generic_file_readonly_mmap(f.f, &vma));
  KEXPECT_TRUE(vma.vm_ops == &generic_file_vm_ops);
  vma.vm_ops = nullptr;
  vma.vm_flags = VM_READ | VM_WRITE | VM_MAYWRITE;  // private: copy-on-write, never the file
  KEXPECT_EQ(0, generic_file_readonly_mmap(f.f, &vma));
  KEXPECT_TRUE(generic_file_vm_ops.fault == filemap_fault && generic_file_vm_ops.map_pages == filemap_map_pages &&
               generic_file_vm_ops.page_mkwrite == filemap_page_mkwrite);
  // Without readpage nothing can fill a mapping; without direct_IO a direct request is refused.
  static const struct address_space_operations no_readpage = {};
  f.mapping->a_ops = &no_readpage;
  vma.vm_ops = nullptr;
  KEXPECT_EQ(-ENOEXEC, generic_file_mmap(f.f, &vma));
  KEXPECT_TRUE(vma.vm_ops == nullptr);
  u8 buf[4];
  KEXPECT_EQ(-EINVAL, f.read(buf, 4, 0, IOCB_DIRECT));
  KEXPECT_EQ(-EINVAL, f.write(buf, 4, 0, IOCB_DIRECT));
  f.mapping->a_ops = &rec_aops;
}

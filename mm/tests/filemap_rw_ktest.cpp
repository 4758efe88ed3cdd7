// Buffered and direct reads and writes through the page cache, on a file whose page operations
// record their calls: the end-of-file arithmetic, the previous-position rule, read errors and
// their readahead cut, readpage retries, blocks smaller than a page, direct reads and writes with
// their buffered continuation, and the kernel's own page reads.
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/ktest.h>
#include <vorex/page-flags.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <asm/pgtable.h>
#include <asm/thread_info.h>
#include <asm/thread_info_offsets.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <vorex/completion.h>
#include <vorex/smp.h>
#include <vorex/timer.h>
#include <vorex/writeback.h>

#include "cpu_thread.h"
#include "filemap_rw_fixture.h"

using namespace filemap_rw;

namespace {

bool matches(const u8 *buf, loff_t pos, size_t len) {
  for (size_t i = 0; i < len; i++) {
    loff_t p = pos + (loff_t)i;
    if (buf[i] != pattern((unsigned long)(p >> PAGE_SHIFT), (unsigned long)(p & (PAGE_SIZE - 1)))) return false;
  }
  return true;
}

}  // namespace

KTEST_LATE(filemap_rw, read_stops_at_the_end_of_file) {
  rw_file f(4097);
  KASSERT_TRUE(f.ok);
  u8 buf[16];
  loff_t end;
  // Ten bytes asked across the end: the two that exist.
  KEXPECT_EQ(2, f.read(buf, 10, 4095, 0, &end));
  KEXPECT_TRUE(matches(buf, 4095, 2));
  KEXPECT_EQ(4097, end);
  KEXPECT_EQ(1, rec.reads[0]);
  KEXPECT_EQ(1, rec.reads[1]);

  // At and beyond the end: nothing, yet the read still counts as an access.
  f.inode->i_atime = f.inode->i_mtime = {0, 0};
  f.f->f_ra.prev_pos = 777;
  KEXPECT_EQ(0, f.read(buf, 10, 4097, 0, &end));
  KEXPECT_EQ(4097, end);
  KEXPECT_EQ(777, f.f->f_ra.prev_pos);
  KEXPECT_TRUE(f.inode->i_atime.tv_sec != 0 || f.inode->i_atime.tv_nsec != 0);
  KEXPECT_EQ(0, f.read(buf, 10, 100000, 0, &end));
  KEXPECT_EQ(100000, end);

  // O_NOATIME leaves the access time alone.
  f.inode->i_atime = {0, 0};
  f.f->f_flags |= O_NOATIME;
  KEXPECT_EQ(2, f.read(buf, 10, 4095));
  KEXPECT_TRUE(f.inode->i_atime.tv_sec == 0 && f.inode->i_atime.tv_nsec == 0);
  // An empty file reads nothing and asks for no page.
  f.inode->i_size = 0;
  KEXPECT_EQ(0, f.read(buf, 10, 0));
  KEXPECT_EQ(1, rec.reads[0]);
}

// The previous position names the last page copied and the in-page offset after the copy: a
// whole page 5 leaves 20480, not 24576. Reads within one page go to the cache once.
KTEST_LATE(filemap_rw, previous_position_after_whole_page) {
  rw_file f(8 * PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  u8 *buf = static_cast<u8 *>(kmalloc(2 * PAGE_SIZE, GFP_KERNEL));
  KASSERT_TRUE(buf);
  loff_t end;
  KEXPECT_EQ((ssize_t)PAGE_SIZE, f.read(buf, PAGE_SIZE, 5 * PAGE_SIZE, 0, &end));
  KEXPECT_EQ(20480, f.f->f_ra.prev_pos);
  KEXPECT_EQ(24576, end);
  KEXPECT_TRUE(matches(buf, 20480, PAGE_SIZE));
  // Part of a page: the offset after the copy.
  KEXPECT_EQ(100, f.read(buf, 100, 6 * PAGE_SIZE + 10));
  KEXPECT_EQ(6 * 4096 + 110, f.f->f_ra.prev_pos);
  // Across page boundaries: each page read from the device once.
  KEXPECT_EQ(8000, f.read(buf, 8000, 2 * PAGE_SIZE + 2000, 0, &end));
  KEXPECT_TRUE(matches(buf, 2 * PAGE_SIZE + 2000, 8000));
  KEXPECT_EQ(2 * 4096 + 10000, end);
  KEXPECT_EQ(4 * 4096 + 1808, f.f->f_ra.prev_pos);
  for (int i = 2; i <= 6; i++) KEXPECT_EQ(1, rec.reads[i]);
  // Readahead may bring in more of the file, but never a page twice.
  for (int i = 0; i < 8; i++) KEXPECT_TRUE(rec.reads[i] <= 1);
  kfree(buf);
}

// A page readpage leaves not up to date: -EIO and a quarter of the readahead size, rounded
// down; bytes copied before it are returned instead of the error.
KTEST_LATE(filemap_rw, read_error_cuts_readahead) {
  static const struct {
    unsigned int ra_pages, after;
    loff_t pos;
    ssize_t result;
  } cases[] = {{32, 8, 0, -EIO}, {3, 0, 0, -EIO}, {32, 8, 100, (ssize_t)PAGE_SIZE - 100}};
  for (const auto &c : cases) {
    rw_file f(4 * PAGE_SIZE);
    KASSERT_TRUE(f.ok);
    f.f->f_ra.ra_pages = c.ra_pages;
    rec.fail_index = c.pos ? 1 : 0;
    u8 *buf = static_cast<u8 *>(kmalloc(2 * PAGE_SIZE, GFP_KERNEL));
    KASSERT_TRUE(buf);
    KEXPECT_EQ(c.result, f.read(buf, 2 * PAGE_SIZE, c.pos));
    KEXPECT_EQ(c.after, f.f->f_ra.ra_pages);
    // The failed page stays cached, not up to date, with its error flag cleared for the retry
    // and set again by it.
    struct page *p = find_get_page(f.mapping, (unsigned long)rec.fail_index);
    KASSERT_TRUE(p);
    KEXPECT_TRUE(!PageUptodate(p));
    KEXPECT_TRUE(PageError(p));
    put_page(p);
    kfree(buf);
  }
}

// AOP_TRUNCATED_PAGE: the reader drops the page and looks the index up again.
KTEST_LATE(filemap_rw, truncated_readpage_looks_again) {
  rw_file f(2 * PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  f.f->f_ra.ra_pages = 0;  // the read loop reads the page itself
  rec.truncated_index = 1;
  u8 buf[64];
  KEXPECT_EQ(64, f.read(buf, 64, PAGE_SIZE + 8));
  KEXPECT_TRUE(matches(buf, PAGE_SIZE + 8, 64));
  KEXPECT_EQ(2, rec.reads[1]);
}

// Blocks of 1 KB: a page that is not up to date may still hold the blocks asked for.
KTEST_LATE(filemap_rw, partially_up_to_date_page) {
  rw_file f(PAGE_SIZE, 10);
  KASSERT_TRUE(f.ok);
  struct page *page = alloc_page(GFP_KERNEL);
  KASSERT_TRUE(page);
  KASSERT_EQ(0, add_to_page_cache_lru(page, f.mapping, 0, GFP_KERNEL));
  u8 *p = static_cast<u8 *>(page_address(page));
  for (unsigned long i = 0; i < 2048; i++) p[i] = pattern(0, i);
  page->private_ = 0x3;  // blocks 0 and 1
  unlock_page(page);

  u8 buf[200];
  KEXPECT_EQ(200, f.read(buf, 200, 1000));
  KEXPECT_TRUE(matches(buf, 1000, 200));
  KEXPECT_EQ(0, rec.total_reads);
  // Block 2 is not valid: the page is read whole.
  KEXPECT_EQ(200, f.read(buf, 200, 2000));
  KEXPECT_TRUE(matches(buf, 2000, 200));
  KEXPECT_EQ(1, rec.total_reads);
  KEXPECT_TRUE(PageUptodate(page));
  // With page-sized blocks the bitmap is never asked.
  page->private_ = 0;
  put_page(page);
}

// A direct read that stops short of the end goes on through the cache; one that reaches the end
// does not.
KTEST_LATE(filemap_rw, direct_read_continues_buffered) {
  static const struct {
    size_t limit;
    loff_t size;
    int buffered_reads;
  } cases[] = {{PAGE_SIZE, 3 * PAGE_SIZE, 2}, {~0u, 2 * PAGE_SIZE + 100, 0}, {0, 3 * PAGE_SIZE, 3}};
  for (const auto &c : cases) {
    rw_file f(c.size);
    KASSERT_TRUE(f.ok);
    rec.direct_limit = c.limit;
    u8 *buf = static_cast<u8 *>(kmalloc(3 * PAGE_SIZE, GFP_KERNEL));
    KASSERT_TRUE(buf);
    loff_t end;
    ssize_t want = (ssize_t)(c.size < 3 * (loff_t)PAGE_SIZE ? c.size : 3 * PAGE_SIZE);
    KEXPECT_EQ(want, f.read(buf, 3 * PAGE_SIZE, 0, IOCB_DIRECT, &end));
    KEXPECT_TRUE(matches(buf, 0, (size_t)want));
    KEXPECT_EQ((loff_t)want, end);
    KEXPECT_EQ(1, rec.direct_calls);
    KEXPECT_EQ(c.buffered_reads, rec.total_reads);
    kfree(buf);
  }
}

// The kernel's page reads: the filler runs only for a missing or failed page, and its errors
// come back as error pointers.
KTEST_LATE(filemap_rw, read_cache_page_fills_once) {
  rw_file f(4 * PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  struct page *p = read_cache_page_gfp(f.mapping, 2, GFP_KERNEL);
  KASSERT_TRUE(!IS_ERR(p));
  KEXPECT_TRUE(PageUptodate(p));
  KEXPECT_TRUE(matches(static_cast<u8 *>(page_address(p)), 2 * PAGE_SIZE, PAGE_SIZE));
  put_page(p);
  p = read_cache_page_gfp(f.mapping, 2, GFP_KERNEL);
  KASSERT_TRUE(!IS_ERR(p));
  put_page(p);
  KEXPECT_EQ(1, rec.reads[2]);

  // A page the filler leaves not up to date: -EIO, now and again (each call retries).
  rec.fail_index = 3;
  KEXPECT_EQ(-EIO, PTR_ERR(read_cache_page_gfp(f.mapping, 3, GFP_KERNEL)));
  KEXPECT_EQ(-EIO, PTR_ERR(read_cache_page_gfp(f.mapping, 3, GFP_KERNEL)));
  KEXPECT_EQ(2, rec.reads[3]);
  // It reads once the device recovers.
  rec.fail_index = -1;
  p = read_cache_page_gfp(f.mapping, 3, GFP_KERNEL);
  KASSERT_TRUE(!IS_ERR(p));
  put_page(p);

  // A filler's error is returned and the page is not left locked.
  auto failing = [](void *, struct page *page) -> int {
    unlock_page(page);
    return -ENOSPC;
  };
  KEXPECT_EQ(-ENOSPC, PTR_ERR(read_cache_page(f.mapping, 0, failing, nullptr)));
  p = find_get_page(f.mapping, 0);
  KASSERT_TRUE(p);
  KEXPECT_TRUE(!PageLocked(p));
  put_page(p);
}

// ---- Writes ----

KTEST_LATE(filemap_rw, buffered_write_reads_back) {
  rw_file f(0);
  KASSERT_TRUE(f.ok);
  u8 *src = static_cast<u8 *>(kmalloc(3 * PAGE_SIZE, GFP_KERNEL));
  u8 *dst = static_cast<u8 *>(kmalloc(3 * PAGE_SIZE, GFP_KERNEL));
  KASSERT_TRUE(src && dst);
  for (unsigned i = 0; i < 3 * PAGE_SIZE; i++) src[i] = (u8)(i * 13 + 5);
  loff_t end;
  KEXPECT_EQ(5000, f.write(src, 5000, 100, 0, &end));
  KEXPECT_EQ(5100, end);
  KEXPECT_EQ(5100, f.inode->i_size);
  KEXPECT_EQ(5100, f.read(dst, 3 * PAGE_SIZE, 0));
  bool zero_head = true;
  for (int i = 0; i < 100; i++) zero_head &= dst[i] == 0;
  KEXPECT_TRUE(zero_head);
  KEXPECT_EQ(0, memcmp(dst + 100, src, 5000));
  // Appending lands at the size, whatever the position says.
  KEXPECT_EQ(10, f.write(src, 10, 0, IOCB_APPEND, &end));
  KEXPECT_EQ(5110, end);
  KEXPECT_EQ(5110, f.inode->i_size);
  // Dirty and up to date, both pages; nothing read from the "device" for a written file.
  struct page *p = find_get_page(f.mapping, 1);
  KASSERT_TRUE(p);
  KEXPECT_TRUE(PageDirty(p) && PageUptodate(p));
  put_page(p);
  KEXPECT_EQ(0, rec.total_reads);
  kfree(src);
  kfree(dst);
}

// O_DSYNC syncs exactly the range written, data only unless O_SYNC.
KTEST_LATE(filemap_rw, dsync_write_syncs_the_range) {
  rw_file f(0);
  KASSERT_TRUE(f.ok);
  u8 src[300] = {1};
  KEXPECT_EQ(300, f.write(src, 300, 1000, IOCB_DSYNC));
  KEXPECT_EQ(1, rec.fsync_calls);
  KEXPECT_EQ(1000, rec.fsync_start);
  KEXPECT_EQ(1299, rec.fsync_end);
  KEXPECT_EQ(1, rec.fsync_datasync);
  KEXPECT_EQ(300, f.write(src, 300, 0, IOCB_DSYNC | IOCB_SYNC));
  KEXPECT_EQ(0, rec.fsync_datasync);
  KEXPECT_EQ(300, f.write(src, 300, 0));
  KEXPECT_EQ(2, rec.fsync_calls);
}

namespace {
void set_fatal_signal(bool on) {
  volatile u32 *ti_flags = (volatile u32 *)((char *)current->stack + TI_FLAGS);
  if (on) {
    current->pending.signal.sig[0] |= 1ul << (SIGKILL - 1);
    *ti_flags = *ti_flags | (1u << TIF_SIGPENDING);
  } else {
    current->pending.signal.sig[0] &= ~(1ul << (SIGKILL - 1));
    *ti_flags = *ti_flags & ~(1u << TIF_SIGPENDING);
  }
}
}  // namespace

// A writer with SIGKILL pending stops before locking a page.
KTEST_LATE(filemap_rw, killed_writer_stops) {
  rw_file f(0);
  KASSERT_TRUE(f.ok);
  u8 src[100] = {};
  set_fatal_signal(true);
  ssize_t ret = f.write(src, 100, 0);
  set_fatal_signal(false);
  KEXPECT_EQ(-EINTR, ret);
  KEXPECT_EQ(0ul, f.mapping->nrpages);
  KEXPECT_EQ(0, f.inode->i_size);
}

// A direct write whose range holds a page that cannot be invalidated (dirty, and the mapping
// cannot launder) falls back to the cache: direct_IO is not called and the data is cached.
KTEST_LATE(filemap_rw, direct_write_falls_back_over_dirty_page) {
  rw_file f(0);
  KASSERT_TRUE(f.ok);
  u8 src[PAGE_SIZE / 2];
  for (unsigned i = 0; i < sizeof(src); i++) src[i] = (u8)(i + 3);
  KEXPECT_EQ(10, f.write(src, 10, 0));  // page 0 cached and dirty

  struct kvec kv = {src, sizeof(src)};
  struct iov_iter it;
  iov_iter_kvec(&it, WRITE | ITER_KVEC, &kv, 1, sizeof(src));
  struct kiocb iocb = {};
  iocb.ki_filp = f.f;
  iocb.ki_pos = 100;
  iocb.ki_flags = IOCB_DIRECT;
  KEXPECT_EQ(0, generic_file_direct_write(&iocb, &it));
  KEXPECT_EQ(0, rec.direct_calls);
  KEXPECT_EQ((u32)sizeof(src), iov_iter_count(&it));

  loff_t end;
  KEXPECT_EQ((ssize_t)sizeof(src), f.write(src, sizeof(src), 100, IOCB_DIRECT, &end));
  KEXPECT_EQ(100 + (loff_t)sizeof(src), end);
  KEXPECT_EQ(0, rec.direct_calls);
  struct page *p = find_get_page(f.mapping, 0);
  KASSERT_TRUE(p);
  KEXPECT_EQ(0, memcmp(static_cast<u8 *>(page_address(p)) + 100, src, sizeof(src)));
  put_page(p);

  // A clean range goes straight to direct_IO, and the size follows the write.
  KEXPECT_EQ(200, f.write(src, 200, 3 * PAGE_SIZE, IOCB_DIRECT, &end));
  KEXPECT_EQ(1, rec.direct_calls);
  KEXPECT_EQ(3 * (loff_t)PAGE_SIZE + 200, f.inode->i_size);

  // A short direct write: the rest goes through the cache, and the total is returned.
  rec.direct_limit = 100;
  KEXPECT_EQ(300, f.write(src, 300, 5 * PAGE_SIZE, IOCB_DIRECT, &end));
  KEXPECT_EQ(5 * (loff_t)PAGE_SIZE + 300, end);
  KEXPECT_EQ(2, rec.direct_calls);
  KEXPECT_EQ(5 * (loff_t)PAGE_SIZE + 300, f.inode->i_size);
  p = find_get_page(f.mapping, 5);
  KASSERT_TRUE(p);
  KEXPECT_EQ(0, memcmp(static_cast<u8 *>(page_address(p)) + 100, src + 100, 200));
  put_page(p);
}

// ---- A user buffer whose second page is not mapped ----

namespace {

alignas(4096) pgd_t guard_dir[PTRS_PER_PGD];
alignas(4096) pte_t guard_ptes[PTRS_PER_PTE];
alignas(4096) u8 guard_page[4096];
constexpr unsigned long kUserBuf = 0x00400000ul;

struct guarded_write {
  rw_file *f;
  ssize_t result;
  struct completion done;
};

// On one CPU throughout: the user directory is this CPU's current one only while the write runs.
int write_from_guarded_buffer(void *arg) {
  auto *w = static_cast<guarded_write *>(arg);
  pgd_init(guard_dir);
  pgd_init(guard_dir + PTRS_PER_PGD / 2);
  memset(guard_ptes, 0, sizeof(guard_ptes));
  guard_dir[pgd_index(kUserBuf)] = (pgd_t)guard_ptes;
  guard_ptes[0] = ((u32)(unsigned long)guard_page & 0x1FFFFFFFu) | _PAGE_PRESENT | _PAGE_VALID;
  // guard_ptes[1] stays empty: 0x401000 faults.

  u32 *limit = (u32 *)((unsigned long)current_thread_info() + TI_ADDR_LIMIT);
  u32 saved_limit = *limit;
  unsigned long saved_dir = pgd_current[smp_processor_id()];
  *limit = 0x80000000u;
  pgd_current[smp_processor_id()] = (unsigned long)guard_dir;
  local_flush_tlb_all();

  struct iovec iov = {(void *)kUserBuf, 2 * PAGE_SIZE};
  struct iov_iter it;
  iov_iter_init(&it, WRITE, &iov, 1, 2 * PAGE_SIZE);
  struct kiocb iocb = {};
  iocb.ki_filp = w->f->f;
  w->result = generic_file_write_iter(&iocb, &it);

  pgd_current[smp_processor_id()] = saved_dir;
  *limit = saved_limit;
  local_flush_tlb_all();
  complete(&w->done);
  return 0;
}

}  // namespace

// The first page of the source is written; the unreadable second ends the write with the bytes
// so far, and nothing of it reaches the file.
KTEST_LATE(filemap_rw, write_stops_at_unmapped_source_page) {
  rw_file f(0);
  KASSERT_TRUE(f.ok);
  for (unsigned i = 0; i < PAGE_SIZE; i++) guard_page[i] = (u8)(i * 3 + 1);
  static guarded_write w;
  w.f = &f;
  w.result = 0;
  init_completion(&w.done);
  KASSERT_TRUE(!IS_ERR(ktest_cpu::start_on(0, write_from_guarded_buffer, &w, "filemap-guard")));
  wait_for_completion(&w.done);
  KEXPECT_EQ((ssize_t)PAGE_SIZE, w.result);
  KEXPECT_EQ((loff_t)PAGE_SIZE, f.inode->i_size);
  KEXPECT_EQ(1ul, f.mapping->nrpages);
  struct page *p = find_get_page(f.mapping, 0);
  KASSERT_TRUE(p);
  KEXPECT_EQ(0, memcmp(page_address(p), guard_page, PAGE_SIZE));
  put_page(p);
}

// ---- Dirtying ----

namespace {
int g_spd_calls;
int counting_set_page_dirty(struct page *page) {
  g_spd_calls++;
  return __set_page_dirty_no_writeback(page);
}
int end_writeback_later(void *arg) {
  schedule_timeout_uninterruptible(3);
  end_page_writeback(static_cast<struct page *>(arg));
  return 0;
}
}  // namespace

// set_page_dirty goes to the mapping's slot (clearing the reclaim flag first); a page without a
// mapping only gets the flag, once.
KTEST_LATE(filemap_rw, set_page_dirty_dispatch) {
  struct page *bare = alloc_page(GFP_KERNEL);
  KASSERT_TRUE(bare);
  KEXPECT_EQ(1, set_page_dirty(bare));
  KEXPECT_EQ(0, set_page_dirty(bare));
  KEXPECT_TRUE(PageDirty(bare));
  cancel_dirty_page(bare);
  KEXPECT_TRUE(!PageDirty(bare));
  put_page(bare);

  rw_file f(PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  static struct address_space_operations counting;
  counting = rec_aops;
  counting.set_page_dirty = counting_set_page_dirty;
  f.mapping->a_ops = &counting;
  g_spd_calls = 0;
  struct page *p = read_cache_page_gfp(f.mapping, 0, GFP_KERNEL);
  KASSERT_TRUE(!IS_ERR(p));
  SetPageReclaim(p);
  KEXPECT_EQ(1, set_page_dirty(p));
  KEXPECT_EQ(0, set_page_dirty(p));
  KEXPECT_EQ(2, g_spd_calls);
  KEXPECT_TRUE(!PageReclaim(p));
  // Not accounted: the flag only, and the inode is not marked for its pages.
  KEXPECT_TRUE(!(f.inode->i_state & IST_DIRTY_PAGES));
  cancel_dirty_page(p);
  KEXPECT_TRUE(!PageDirty(p));
  put_page(p);
  f.mapping->a_ops = &rec_aops;
}

// A device that needs stable pages makes the writer wait for writeback; others do not.
KTEST_LATE(filemap_rw, stable_pages_wait_for_writeback) {
  rw_file f(PAGE_SIZE);
  KASSERT_TRUE(f.ok);
  struct page *p = read_cache_page_gfp(f.mapping, 0, GFP_KERNEL);
  KASSERT_TRUE(!IS_ERR(p));
  SetPageWriteback(p);
  wait_for_stable_page(p);  // the test device writes without needing stable pages
  KEXPECT_TRUE(PageWriteback(p));

  static struct backing_dev_info stable;
  stable.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK | BDI_CAP_STABLE_WRITES;
  struct backing_dev_info *saved = f.inode->i_sb->s_bdi;
  f.inode->i_sb->s_bdi = &stable;
  KASSERT_TRUE(!IS_ERR(ktest_cpu::start_on(ktest_cpu::other_cpu(), end_writeback_later, p, "filemap-wb")));
  wait_for_stable_page(p);
  KEXPECT_TRUE(!PageWriteback(p));
  f.inode->i_sb->s_bdi = saved;
  put_page(p);
}

// Recorded write errors are reported once, -EIO before -ENOSPC; an empty file's wait looks at
// none of them.
KTEST_LATE(filemap_rw, write_errors_reported_once) {
  rw_file f(0);
  KASSERT_TRUE(f.ok);
  mapping_set_error(f.mapping, -ENOSPC);
  mapping_set_error(f.mapping, -EIO);
  KEXPECT_EQ(0, filemap_fdatawait(f.mapping));
  KEXPECT_EQ(-EIO, filemap_check_errors(f.mapping));
  KEXPECT_EQ(0, filemap_check_errors(f.mapping));
  mapping_set_error(f.mapping, -ENOSPC);
  f.inode->i_size = 1;
  KEXPECT_EQ(-ENOSPC, filemap_fdatawait(f.mapping));
  KEXPECT_EQ(0, filemap_fdatawait(f.mapping));
  // A direct read sees the error before it starts.
  mapping_set_error(f.mapping, -EIO);
  u8 buf[8];
  KEXPECT_EQ(-EIO, f.read(buf, 1, 0, IOCB_DIRECT));
  KEXPECT_EQ(0, rec.direct_calls);
}

// The page cache: a mapping's pages by index, their insertion, removal and lock-free lookups, and
// the page lock and flag waits.
#pragma once

#include <vorex/gfp.h>
#include <vorex/page-flags.h>
#include <vorex/types.h>

struct address_space;
struct mm_struct;
struct page;
struct wait_queue_head;
struct wait_queue_entry;

// ---- The mapping's flags word: allocation mask below bit 26, state bits above ----
enum mapping_flags {
  AS_EIO = 26,     // an asynchronous write failed with an I/O error
  AS_ENOSPC = 27,  // an asynchronous write failed for lack of space
  AS_MM_ALL_LOCKS = 28,  // i_mmap_rwsem taken by mm_take_all_locks
  AS_UNEVICTABLE = 29,  // pages stay on the unevictable list (a locked tmpfs file)
  AS_EXITING = 30, // final truncation: the inode is going away
};
static_assert(AS_EIO == 26 && AS_ENOSPC == 27 && AS_UNEVICTABLE == 29 && AS_EXITING == 30);
bool mapping_unevictable(struct address_space *mapping);
void mapping_set_unevictable(struct address_space *mapping);
void mapping_clear_unevictable(struct address_space *mapping);
#define MAPPING_GFP_MASK_BITS 0x3ffffffu
static_assert(MAPPING_GFP_MASK_BITS == (1u << AS_EIO) - 1, "the allocation mask ends where the state bits start");

void mapping_set_error(struct address_space *mapping, int error);
void mapping_set_exiting(struct address_space *mapping);
bool mapping_exiting(struct address_space *mapping);
gfp_t mapping_gfp_mask(struct address_space *mapping);
void mapping_set_gfp_mask(struct address_space *mapping, gfp_t mask);

// Tags of the page-cache tree.
#define PAGECACHE_TAG_DIRTY 0
#define PAGECACHE_TAG_WRITEBACK 1
#define PAGECACHE_TAG_TOWRITE 2

// Results of the page operations with a meaning of their own.
#define AOP_WRITEPAGE_ACTIVATE 0x80000
#define AOP_TRUNCATED_PAGE 0x80001
static_assert(AOP_WRITEPAGE_ACTIVATE == 0x80000 && AOP_TRUNCATED_PAGE == 0x80001);

// write_begin flags.
#define AOP_FLAG_UNINTERRUPTIBLE 0x0001
#define AOP_FLAG_NOFS 0x0004

// Lookup flags of pagecache_get_page.
#define FGP_ACCESSED 0x00000001
#define FGP_LOCK 0x00000002
#define FGP_CREAT 0x00000004
#define FGP_WRITE 0x00000008
#define FGP_NOFS 0x00000010
#define FGP_NOWAIT 0x00000020
static_assert(FGP_ACCESSED == 1 && FGP_LOCK == 2 && FGP_CREAT == 4 && FGP_WRITE == 8 && FGP_NOFS == 16 &&
              FGP_NOWAIT == 32);

// ---- Insertion and removal ----
// Inserts a locked new page at `offset`: 0, -EEXIST (a page is cached there), -ENOMEM or the
// memory group's charge error. On failure the page's mapping is cleared and its index kept.
int add_to_page_cache_locked(struct page *page, struct address_space *mapping, unsigned long offset, gfp_t gfp_mask);
// The same for an unlocked new page, which leaves locked, cached and on its LRU list; a shadow
// entry it replaces may activate it at once.
int add_to_page_cache_lru(struct page *page, struct address_space *mapping, unsigned long offset, gfp_t gfp_mask);
// Tree lock held with interrupts off, page locked: removes the page, leaving `shadow` (or
// nothing) in its slot. The caller drops the cache's reference.
void __delete_from_page_cache(struct page *page, void *shadow);
// Page locked: removes it, calls the mapping's freepage and drops the cache's reference.
void delete_from_page_cache(struct page *page);
// Both locked, `newpage` without a mapping: `newpage` takes the place of `old`. 0 or -ENOMEM.
int replace_page_cache_page(struct page *old, struct page *newpage, gfp_t gfp_mask);
// Page locked: frees its private data so it can leave the cache; non-zero when released.
int try_to_release_page(struct page *page, gfp_t gfp_mask);

// ---- Lookups: each page returned carries a new reference ----
struct page *find_get_entry(struct address_space *mapping, unsigned long offset);
struct page *find_lock_entry(struct address_space *mapping, unsigned long offset);
struct page *pagecache_get_page(struct address_space *mapping, unsigned long offset, int fgp_flags, gfp_t gfp_mask);
static inline struct page *find_get_page(struct address_space *mapping, unsigned long offset) {
  return pagecache_get_page(mapping, offset, 0, 0);
}
static inline struct page *find_lock_page(struct address_space *mapping, unsigned long offset) {
  return pagecache_get_page(mapping, offset, FGP_LOCK, 0);
}
struct page *grab_cache_page_write_begin(struct address_space *mapping, unsigned long index, unsigned int flags);
unsigned int find_get_entries(struct address_space *mapping, unsigned long start, unsigned int nr_entries,
                              struct page **entries, unsigned long *indices);
unsigned int find_get_pages(struct address_space *mapping, unsigned long start, unsigned int nr_pages,
                            struct page **pages);
unsigned int find_get_pages_contig(struct address_space *mapping, unsigned long start, unsigned int nr_pages,
                                   struct page **pages);
unsigned int find_get_pages_tag(struct address_space *mapping, unsigned long *index, int tag, unsigned int nr_pages,
                                struct page **pages);
unsigned int find_get_entries_tag(struct address_space *mapping, unsigned long start, int tag,
                                  unsigned int nr_entries, struct page **entries, unsigned long *indices);
unsigned long page_cache_next_hole(struct address_space *mapping, unsigned long index, unsigned long max_scan);
unsigned long page_cache_prev_hole(struct address_space *mapping, unsigned long index, unsigned long max_scan);
bool mapping_tagged(struct address_space *mapping, int tag);

// ---- Page locks and flag waits ----
struct wait_queue_head *page_waitqueue(struct page *page);
void add_page_wait_queue(struct page *page, struct wait_queue_entry *waiter);

// Takes the page lock without sleeping: true when this caller got it.
static inline bool trylock_page(struct page *page) {
  page = compound_head(page);
  return !(__atomic_fetch_or(&page->flags, 1u << PG_locked, __ATOMIC_ACQUIRE) & (1u << PG_locked));
}
void __lock_page(struct page *page);
int __lock_page_killable(struct page *page);
// 1 with the page locked; 0 when the fault is to be retried (the mmap lock may be released).
int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags);
// Sleeps uninterruptibly until this task holds the page lock.
static inline void lock_page(struct page *page) {
  if (!trylock_page(page)) __lock_page(page);
}
// 0 with the lock held, -EINTR when a fatal signal came first.
static inline int lock_page_killable(struct page *page) {
  if (!trylock_page(page)) return __lock_page_killable(page);
  return 0;
}
// Releases the page lock and wakes its waiters.
void unlock_page(struct page *page);
void wait_on_page_bit(struct page *page, int bit_nr);
int wait_on_page_bit_killable(struct page *page, int bit_nr);
// 0, -EINTR, or -EAGAIN once `timeout` jiffies passed with the bit still set.
int wait_on_page_bit_killable_timeout(struct page *page, int bit_nr, unsigned long timeout);
static inline void wait_on_page_locked(struct page *page) {
  if (PageLocked(page)) wait_on_page_bit(compound_head(page), PG_locked);
}
static inline void wait_on_page_writeback(struct page *page) {
  if (PageWriteback(page)) wait_on_page_bit(page, PG_writeback);
}
void end_page_writeback(struct page *page);
void page_endio(struct page *page, bool is_write, int err);

struct address_space;
// Writes the mapping's dirty pages in [lstart, lend] and waits for them: 0 or the first error.
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend);
// Starts writing the mapping's dirty pages in [start, end] (sync_mode WB_SYNC_NONE: no waiting
// for pages already under writeback): 0 or the first error.
int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode);
// Waits for the mapping's pages under writeback in [start, end] and reports the mapping's recorded
// write error (cleared): 0 or a negative errno.
int filemap_fdatawait_range(struct address_space *mapping, loff_t start, loff_t end);
// Waits for the mapping's pages under writeback over the whole file and reports the mapping's
// recorded write error (cleared): 0 or a negative errno.
int filemap_fdatawait(struct address_space *mapping);
// Tests and clears the mapping's error bits: -EIO before -ENOSPC, else 0.
int filemap_check_errors(struct address_space *mapping);

// ---- Dirtying ----
// The page-dirtying slot of mappings whose pages are never written back: the flag only.
int __set_page_dirty_no_writeback(struct page *page);
// A writer dirtied pages of `mapping`: throttles it when the dirty limits are exceeded.
void balance_dirty_pages_ratelimited(struct address_space *mapping);

// Readahead: see <vorex/mm.h>.

// ---- Generic reads, writes and file mappings ----
// A new page for the cache (not yet inserted).
static inline struct page *__page_cache_alloc(gfp_t gfp) { return alloc_pages(gfp, 0); }
struct kiocb;
struct iov_iter;
struct vm_area_struct;
struct vm_fault;
struct fault_env;
// read_iter of page-cache files: bytes read, or a negative errno when nothing was read.
ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter);
// Applies O_APPEND and the size limits to a write: the bytes that may be written (the iterator is
// shortened to them), 0 for an empty write, or -EFBIG (with SIGXFSZ for the resource limit).
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from);
// Copies the iterator into the page cache at `pos` through write_begin and write_end: bytes
// written, or a negative errno when none were.
ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos);
// A write past the cache: bytes written, 0 to ask for a buffered write, or a negative errno.
ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from);
// The write without the lock and checks: inode lock held, generic_write_checks done.
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
// write_iter of page-cache files: takes the inode lock, checks, writes, syncs for O_DSYNC.
ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);

// The fault handlers of page-cache files.
extern const struct vm_operations_struct generic_file_vm_ops;
int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf);
void filemap_map_pages(struct fault_env *fc, unsigned long start_pgoff, unsigned long end_pgoff);
int filemap_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf);
// mmap of page-cache files: 0, -ENOEXEC without readpage; the read-only form refuses a shared
// mapping that may become writable with -EINVAL.
int generic_file_mmap(struct file *file, struct vm_area_struct *vma);
int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma);

// An up-to-date page of the mapping, read through `filler` (or readpage) when needed, with a
// reference; an error pointer when it cannot be read.
struct page *read_cache_page(struct address_space *mapping, unsigned long index,
                             int (*filler)(void *data, struct page *page), void *data);
struct page *read_cache_page_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp);
// The mapping's write_begin and write_end, for callers outside a file system.
int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                          unsigned flags, struct page **pagep, void **fsdata);
int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                        unsigned copied, struct page *page, void *fsdata);

// Memory management: page size, the zone lists and page allocator start-up, the other memory
// start-up steps, and the boot-time services of the page allocator.
#pragma once

#include <asm/pgtable.h>
#include <vorex/gfp.h>
#include <vorex/pfn.h>
#include <vorex/types.h>

struct page;
struct zone;
struct pglist_data;

void build_all_zonelists(struct pglist_data *pgdat, struct zone *zone);
void page_alloc_init();
void page_alloc_init_late();
void setup_per_cpu_pageset();
// The architecture's part: hand the free memory to the page allocator, free the init sections,
// set up the kernel page tables.
void mem_init();
void free_initmem();
void paging_init();
// Clears the boot task's address-space CPU mask.
void init_mm_cpumask_clear();
void anon_vma_init();
void page_writeback_init();
void shmem_init();

struct file;
struct page;
struct task_struct;
struct mm_struct;
struct vm_area_struct;
// The kernel address of a page (there is no high memory).
void *page_address(const struct page *page);
// Takes a reference on a page.
void get_page(struct page *page);
// Drops a reference (on the head of a compound page); the last one takes the page off its LRU
// list and frees it.
void put_page(struct page *page);

// ---- What a page is mapped by ----
struct anon_vma;
struct address_space;
// The mapping word's low bits: bit 0 anonymous memory (the word is then an anon_vma), bit 1 with
// it a page of kernel same-page merging.
#define PAGE_MAPPING_ANON 0x1ul
#define PAGE_MAPPING_MOVABLE 0x2ul
#define PAGE_MAPPING_FLAGS (PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE)
// The page cache or swap cache holding the page, or null (anonymous, slab, no owner).
struct address_space *page_mapping(struct page *page);
// The head's mapping word without its flag bits, and the anon_vma of an anonymous page (or null).
void *page_rmapping(struct page *page);
struct anon_vma *page_anon_vma(struct page *page);
// Whether any page table maps the page (or, for a compound page, any page of it).
bool page_mapped(const struct page *page);
// The mappings of one page of a compound page.
int __page_mapcount(struct page *page);
// Pins nr_pages user pages from start (page aligned) into pages; returns how many, or a negative
// errno.
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
// The same without sleeping (interrupts off): how many leading pages are present (and writable
// when asked) in the current page tables, each pinned.
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
// The sleeping pinning path of the generic memory code.
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, int write, int force, struct page **pages);
// Pins nr_pages pages of mm (not necessarily the current task's) from start, faulting in what is
// missing; with force a write may break copy-on-write in a mapping without write permission, as
// a debugger's write does. The caller holds mm->mmap_sem for reading. Pages pinned, or a negative
// errno when none was.
long get_user_pages_remote(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                           unsigned long nr_pages, int write, int force, struct page **pages,
                           struct vm_area_struct **vmas);

// ---- Page faults as the generic memory code serves them ----
#define FAULT_FLAG_WRITE 0x01u
#define FAULT_FLAG_ALLOW_RETRY 0x04u
#define FAULT_FLAG_RETRY_NOWAIT 0x08u
#define FAULT_FLAG_KILLABLE 0x10u
#define FAULT_FLAG_TRIED 0x20u
#define FAULT_FLAG_USER 0x40u
#define FAULT_FLAG_REMOTE 0x80u
#define VM_FAULT_OOM 0x001
#define VM_FAULT_SIGBUS 0x002
#define VM_FAULT_MAJOR 0x004
#define VM_FAULT_SIGSEGV 0x040
#define VM_FAULT_NOPAGE 0x100  // nothing to install: the handler did it, or another thread did
#define VM_FAULT_LOCKED 0x200  // the page returned is locked
#define VM_FAULT_RETRY 0x400
#define VM_FAULT_ERROR 0x873
static_assert(VM_FAULT_NOPAGE == 0x100 && VM_FAULT_LOCKED == 0x200 && VM_FAULT_RETRY == 0x400);

struct mem_cgroup;
struct spinlock;
// The state of one fault in the generic fault code, passed on to map_pages.
struct fault_env {
  struct vm_area_struct *vma;
  unsigned long address;  // the faulting address, low bits included
  unsigned int flags;
  pgd_t *pmd;             // the directory entry covering the address
  pte_t *pte;             // set once the table lock is held
  struct spinlock *ptl;
  pte_t *prealloc_pte;
};
// Installs the entry for `page` (its reference held by the caller) at the fault's address,
// taking the table lock and leaving it held: 0, VM_FAULT_NOPAGE or VM_FAULT_OOM.
int alloc_set_pte(struct fault_env *fc, struct mem_cgroup *memcg, struct page *page);
struct mm_struct;
struct vm_area_struct;
// The first area ending above addr, or NULL.
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
// Grows a grows-down area down to address; 0 or a negative errno.
int expand_stack(struct vm_area_struct *vma, unsigned long address);
// A free user range of len bytes (near addr when given): its address or a negative errno.
unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags);
// Maps an area at the fixed address addr of the current address space (anonymous without a file):
// addr or a negative errno. mmap_sem held for writing.
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff);
// Installs a mapping of mm backed by the record's pages: the area or an error pointer. mmap_sem held
// for writing.
struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
                                                unsigned long vm_flags, const struct vm_special_mapping *spec);
// Maps the physical frames from pfn into vma at addr with protection prot (PTE bits): 0 or a
// negative errno.
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    unsigned long prot);
// Serves a fault in vma; VM_FAULT_* bits. With VM_FAULT_RETRY the mmap lock has been released.
int handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags);
// A user fault that ran out of memory: let the out-of-memory handler act, the access retries.
void pagefault_out_of_memory();
// Prints the mapping holding ip after prefix (file name, start and size).
void print_vma_addr(const char *prefix, unsigned long ip);
// Copies up to buflen bytes of the task's argument area into buffer; returns the bytes copied.
int get_cmdline(struct task_struct *task, char *buffer, int buflen);
// Inserts a kernel page into a user mapping at addr; 0 or a negative errno.
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
// __pte_alloc_kernel (a PTE table for a kernel directory slot) is declared in <asm/pgtable.h>.

// ---- Address-space copy and teardown ----
// Copies the page tables of vma (of src_mm) into dst_mm, making private pages copy-on-write in
// both: 0 or -ENOMEM.
int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma);
// Tears down every area and page table of a space whose last user left.
void exit_mmap(struct mm_struct *mm);
// Charges pages to the committed-memory limit: 0 or -ENOMEM. vm_unacct_memory returns a charge.
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
void vm_unacct_memory(long pages);

// ---- mlock's page calls ----
// Marks a page mapped in a "locked" area "mlocked" (and moves it out of reclaim's reach).
void mlock_vma_page(struct page *page);
// The page's last locked mapping went: clears "mlocked".
void clear_page_mlock(struct page *page);

// Pages above the high watermarks of all zones.
unsigned long nr_free_pagecache_pages();
// Pages under the page allocator's control, all zones.
extern unsigned long totalram_pages;
// Address-space randomisation: 0 off, 1 stack and mappings, 2 also the heap.
extern int randomize_va_space;


// Marks the page records of [start, end) (physical addresses) reserved.
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end);
// Adds `count` to the page's zone's managed pages and to totalram_pages.
void adjust_managed_page_count(struct page *page, long count);
// Returns the whole pages of [start, end) (kernel addresses) to the page allocator, filling
// them with `poison` first when it is 0-255; prints "Freeing <s> memory" when `s` is given.
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);

// Boot-time hash tables. HASH_EARLY: from the boot allocator; HASH_SMALL: tables smaller than a
// page are allowed (the caller's shift holds the minimum).
#define HASH_EARLY 0x00000001
#define HASH_SMALL 0x00000002
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
                              unsigned long numentries, int scale, int flags,
                              unsigned int *_hash_shift, unsigned int *_hash_mask,
                              unsigned long low_limit, unsigned long high_limit);

// Makes kernel mappings made since boot visible to every address space; nothing to do on this
// system, whose kernel space is unmapped.
void vmalloc_sync_all();

// ---- Memory figures, reports, watermarks and their tunables ----

// Totals for sysinfo and /proc/meminfo, in units of mem_unit bytes.
struct sysinfo {
  long uptime;
  unsigned long loads[3];
  unsigned long totalram;
  unsigned long freeram;
  unsigned long sharedram;
  unsigned long bufferram;
  unsigned long totalswap;
  unsigned long freeswap;
  unsigned short procs;
  unsigned short pad;
  unsigned long totalhigh;
  unsigned long freehigh;
  unsigned int mem_unit;
  char _f[20 - 2 * sizeof(long) - sizeof(int)];  // pads the user record to 64 bytes
};
void si_meminfo(struct sysinfo *val);
// Pages available for new work without swapping (never negative).
long si_mem_available();
unsigned long nr_free_buffer_pages();
// Prints the "Memory: ..." summary once boot memory is handed over; `str` is appended.
void mem_init_print_info(const char *str);
// The free-area report (filter bit 1: only the current task's allowed nodes), and the memory
// report around it.
#define SHOW_MEM_FILTER_NODES 0x0001u
void show_free_areas(unsigned int filter);
void show_mem(unsigned int filter);
// Pages kept back from applications (high watermarks plus reserves).
extern unsigned long totalreserve_pages;

extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int watermark_scale_factor;
extern int sysctl_lowmem_reserve_ratio[1];  // Normal against requests that could use Movable
void setup_per_zone_wmarks();
void __setup_per_zone_wmarks();
void setup_per_zone_lowmem_reserve();
void calculate_totalreserve_pages();
int init_per_zone_wmark_min();
struct ctl_table;
int min_free_kbytes_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int watermark_scale_factor_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                          loff_t *ppos);
int lowmem_reserve_ratio_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                        loff_t *ppos);
int percpu_pagelist_fraction_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                            loff_t *ppos);

// Reclaim's neighbours, as the page allocator sees them (lru_add_drain_cpu is in swap.h).
// The swap-cache summary line of the memory report.
void show_swap_cache_info();

// ---- Where new user mappings go ----
// The free-range search of an address space: `length` bytes between the limits whose start,
// minus `align_offset`, is a multiple of `align_mask` + 1 (0: any page). TOPDOWN takes the
// highest fit, otherwise the lowest. The address found, or -ENOMEM as an address.
#define VM_UNMAPPED_AREA_TOPDOWN 1ul
struct vm_unmapped_area_info {
  unsigned long flags;
  unsigned long length;
  unsigned long low_limit;
  unsigned long high_limit;
  unsigned long align_mask;
  unsigned long align_offset;
};
unsigned long unmapped_area(struct vm_unmapped_area_info *info);
unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info);
static inline unsigned long vm_unmapped_area(struct vm_unmapped_area_info *info) {
  return (info->flags & VM_UNMAPPED_AREA_TOPDOWN) ? unmapped_area_topdown(info) : unmapped_area(info);
}
// Non-zero: new programs get the bottom-up layout ("legacy_va_layout").
extern int sysctl_legacy_va_layout;

struct file;
struct mm_struct;
// The architecture's layout (current's address space): searches for a free range honouring the
// data-cache colour of shared and file mappings, bottom-up or top-down with a bottom-up
// fall-back. An address, or -ENOMEM / -EINVAL as an address.
unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags);
// A random page-aligned offset of the mmap base, 0 .. 0xFFF000.
unsigned long arch_mmap_rnd();
// Chooses a new program's mmap base and search for mm (from current's limits and personality).
void arch_pick_mmap_layout(struct mm_struct *mm);
// A randomised, page-aligned heap start at or above mm's brk.
unsigned long arch_randomize_brk(struct mm_struct *mm);

// ---- Truncation and invalidation of cached file pages ----
struct address_space;
struct inode;
// Removes every page and shadow entry of bytes [lstart, lend] (lend -1: to the end of the file);
// zeroes the parts of the pages that straddle either end. Waits for busy pages; may sleep.
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
// Drops every page of a mapping whose inode is being evicted, and marks the mapping exiting.
void truncate_inode_pages_final(struct address_space *mapping);
// Page locked: takes it out of the cache for truncation. 0, or -EIO when it left the mapping.
int truncate_inode_page(struct address_space *mapping, struct page *page);
// Page locked: removes a page whose memory is damaged. -EINVAL without a mapping, -EIO unless
// the host is a regular file.
int generic_error_remove_page(struct address_space *mapping, struct page *page);
// Page locked: drops the file system's private data of bytes [offset, offset + length).
void do_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
// The page-cache side of a size change: unmaps and truncates beyond `newsize`.
void truncate_pagecache(struct inode *inode, loff_t newsize);
// Sets the size, then as above (the setattr of most file systems).
void truncate_setsize(struct inode *inode, loff_t newsize);
// Punches bytes [lstart, lend] out of the cache and of every mapping (private copies stay).
void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend);
// After the size grew from `from` to `to`: write-protects the page straddling `from` when a new
// block inside it became part of the file, so a write through a mapping faults and allocates it.
void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to);
// Drops the clean, unmapped, unlocked pages of [start, end]: the number dropped.
unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long end);
// Page locked: 1 when the clean, unused page left the cache.
int invalidate_inode_page(struct page *page);
// Removes every page of [start, end], laundering dirty ones: 0, -EBUSY when a page stayed, or
// the laundering error (the last failure wins; the walk always covers the whole range).
int invalidate_inode_pages2_range(struct address_space *mapping, unsigned long start, unsigned long end);
int invalidate_inode_pages2(struct address_space *mapping);
// Runs every shrinker until they free little ("drop_caches" 2).
void drop_slab();

// Unmaps file pages [holebegin, holebegin + holelen) (holelen 0: to the end) from every address
// space; even_cows also removes private copies of them.
void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows);

// ---- Dirtying ----
// Page-cache services of in-memory file systems: dirtying a page, and clearing a page's dirty
// state when its data is dropped.
int set_page_dirty(struct page *page);
void cancel_dirty_page(struct page *page);

// ---- Readahead ----
struct file;
struct file_ra_state;
struct list_head;
// Readahead pages are allocated with the mapping's flags plus these: cold, no hard retries, no
// warnings (readahead is a guess and gives up first).
#define READAHEAD_GFP_EXTRA (__GFP_COLD | __GFP_NORETRY | __GFP_NOWARN)
static_assert(READAHEAD_GFP_EXTRA == 0x1300);
// The largest chunk of one forced readahead step, in pages (2 MB).
#define MAX_FORCED_READAHEAD_PAGES 512
// The state of a newly opened file: the device's window limit, no previous position.
void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);
// A reader missed `req_size` pages at `offset`: reads the window that the access pattern asks for.
void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
                               unsigned long offset, unsigned long req_size);
// A reader met the readahead mark on `page`: reads the next window unless the device is busy.
void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
                                struct page *page, unsigned long offset, unsigned long req_size);
// Reads nr_to_read pages from `offset` whatever the window says, in chunks of at most 512:
// 0, -EINVAL for a mapping that cannot read pages, or the first negative result.
int force_page_cache_readahead(struct address_space *mapping, struct file *filp, unsigned long offset,
                               unsigned long nr_to_read);
// Allocates and submits the pages of [offset, offset + nr_to_read) that are not cached and lie
// within the file, marking the one `lookahead_size` from the end; the number submitted.
int __do_page_cache_readahead(struct address_space *mapping, struct file *filp, unsigned long offset,
                              unsigned long nr_to_read, unsigned long lookahead_size);
// For file systems whose readpages fills pages one by one: inserts each new page of `pages` and
// calls filler(data, page). 0 or the first filler error (the pages not reached are released).
int read_cache_pages(struct address_space *mapping, struct list_head *pages,
                     int (*filler)(void *data, struct page *page), void *data);

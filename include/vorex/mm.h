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
// Sets up tmpfs (its inode cache, the type and the internal instance) once: 0 or the error.
int shmem_init();
// Fills a new tmpfs super block from its option text: 0, -EINVAL or -ENOMEM.
struct super_block;
int shmem_fill_super(struct super_block *sb, void *data, int silent);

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
// The mappings of a page: __page_mapcount for a page of a compound page, else its own count.
int page_mapcount(struct page *page);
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
// The pinning loop all the variants share: flags are GUP_* values. Pages done, or a negative errno
// when none was. With nonblocking a fault may drop mm->mmap_sem; *nonblocking is then set to 0.
long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                      unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                      struct vm_area_struct **vmas, int *nonblocking);
// Pins pages of the current address space; the caller holds mmap_sem for reading.
long get_user_pages(unsigned long start, unsigned long nr_pages, int write, int force, struct page **pages,
                    struct vm_area_struct **vmas);
// The same, but a fault may drop mmap_sem: *locked is then 0 on return and the caller's critical
// section was broken.
long get_user_pages_locked(unsigned long start, unsigned long nr_pages, int write, int force, struct page **pages,
                           int *locked);
// Takes and releases mm->mmap_sem itself; gup_flags are added to the ones write and force give.
long __get_user_pages_unlocked(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                               unsigned long nr_pages, int write, int force, struct page **pages,
                               unsigned int gup_flags);
// Faults in address of mm as a user access with fault_flags (FAULT_FLAG_*) would, for kernel code
// that met a fault with page faults disabled. The caller holds mmap_sem for reading; with unlocked
// given the fault may drop and retake it, and *unlocked is then set. 0 or a negative errno.
int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
                     unsigned int fault_flags, bool *unlocked);
// The page at addr of the current address space for a core dump, referenced, or null for a hole.
struct page *get_dump_page(unsigned long addr);
// Copies up to len bytes between buf and mm (task may be null) at addr, pinning with force so
// read-only pages can be read and, for a debugger, written: the bytes transferred.
int __access_remote_vm(struct task_struct *tsk, struct mm_struct *mm, unsigned long addr, void *buf, int len,
                       int write);
int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, int write);
// The same for the task's address space: 0 for a task without one.
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, int write);
// A kernel thread adopts mm as its address space, and gives it back (the page tables stay in
// use until the next switch).
void use_mm(struct mm_struct *mm);
void unuse_mm(struct mm_struct *mm);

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
#define FAULT_FLAG_MKWRITE 0x02u
#define VM_FAULT_WRITE 0x008
#define VM_FAULT_HWPOISON 0x010
#define VM_FAULT_HWPOISON_LARGE 0x020
#define VM_FAULT_FALLBACK 0x800
#define VM_FAULT_ENTRY_LOCKED 0x1000  // a locked mapping entry instead of a page (nothing produces it)
static_assert(VM_FAULT_ERROR == (VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | VM_FAULT_HWPOISON |
                                 VM_FAULT_HWPOISON_LARGE | VM_FAULT_FALLBACK));
static_assert((FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE | FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT |
               FAULT_FLAG_KILLABLE | FAULT_FLAG_TRIED | FAULT_FLAG_USER | FAULT_FLAG_REMOTE) == 0xFFu);
// Results that end a fault step: an error, no page to install, or a retry; and the two the
// write-notification paths test.
#define VM_FAULT_STOP_MASK (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)
#define VM_FAULT_NOTIFY_MASK (VM_FAULT_ERROR | VM_FAULT_NOPAGE)
static_assert(VM_FAULT_STOP_MASK == 0x0D73 && VM_FAULT_NOTIFY_MASK == 0x0973);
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
// Maps the physical range [start, start + len) (start need not be page aligned) over the whole
// of vma, vm_pgoff pages into it, with vm_page_prot: 0, or -EINVAL when it wraps or the area is
// longer than what remains of the range.
int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len);
// The entry of addr in mm with mm->page_table_lock held (returned in *ptl), making its table as
// needed; null without memory for the table.
struct spinlock;
pte_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, struct spinlock **ptl);
// Inserts a page (not anonymous, referenced) into a user mapping at addr, making the area
// "mixedmap" (then mmap_sem must be held for writing): 0, -EFAULT outside the area, -EINVAL,
// -EBUSY when the entry is taken, -ENOMEM.
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
// Inserts a raw frame (no page reference) into a "pfnmap" or "mixedmap" area and loads it into
// the TLB: 0, -EFAULT, -EBUSY or -ENOMEM. vm_insert_pfn uses the area's vm_page_prot.
int vm_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long prot);
int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
// Inserts a frame into a "mixedmap" area: a frame with a page descriptor as a page, any other
// as a raw frame. The flag word of pfn is ignored.
int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn);
// Called by apply_to_page_range for each entry: the entry, the page of its table, the address,
// the caller's data; non-zero stops the walk.
typedef int (*pte_fn_t)(pte_t *pte, struct page *token, unsigned long addr, void *data);
// Runs fn over every entry of [addr, addr + size) of mm in address order, making tables as
// needed (a user mm's under page_table_lock): 0, fn's first non-zero result, -ENOMEM, or -EINVAL
// (with a warning) for an empty or wrapping range.
int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data);
// The frame behind addr of an "io" or "pfnmap" area: 0, or -EINVAL for another area or no
// present entry.
int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn);
// __pte_alloc_kernel (a PTE table for a kernel directory slot) is declared in <asm/pgtable.h>.

// VMA merging, splitting and adjusting
// All of these run with mm->mmap_sem held for writing.
struct anon_vma;
// Makes [addr, end) (flags, anon_vma, file, pgoff describing it) part of prev or of the area
// after it where their attributes allow: the merged area, or null when nothing merged (or an
// adjustment failed). prev is the area before addr, or null.
struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
                                 unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
                                 struct file *file, unsigned long pgoff);
// Sets vma's bounds and offset, shifting, swallowing or inserting (insert) its successor under the
// file and anon_vma locks: 0, or -ENOMEM with nothing changed.
int vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
               struct vm_area_struct *insert);
// Cuts vma in two at addr (new_below: the new area is the lower part): 0 or -errno.
// __split_vma skips the map-count check (munmap makes it itself).
int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below);
int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below);
// Gives [start, end) of vma an area of its own for new flags: merged into a neighbour that
// already has them, else split off vma. *vma and *prev become the area that covers the range
// (vma itself when a split fails); 0 or the split's error.
int vma_isolate_range(struct vm_area_struct **vma, struct vm_area_struct **prev, unsigned long start,
                      unsigned long end, unsigned long newflags);
// The destination area of a move of *vmap to [addr, addr + len) at pgoff: merged into a
// neighbour or a new linked copy; null on overlap or without memory. *vmap may become the merged
// area; *need_rmap_locks tells the mover whether reverse-mapping walkers may see the pages twice.
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
                                unsigned long pgoff, bool *need_rmap_locks);
// May a range ending at vma's start (after its end) join it?
bool can_vma_merge_before(struct vm_area_struct *vma, unsigned long vm_flags, struct anon_vma *anon_vma,
                          struct file *file, unsigned long vm_pgoff);
bool can_vma_merge_after(struct vm_area_struct *vma, unsigned long vm_flags, struct anon_vma *anon_vma,
                         struct file *file, unsigned long vm_pgoff);
// The protection of flags, keeping old's uncached or write-combining cache attribute.
unsigned long vm_pgprot_modify(unsigned long oldprot, unsigned long vm_flags);
// Must writes to this shared area's present pages fault first (to track dirtying)?
bool vma_wants_writenotify(struct vm_area_struct *vma);
// Recomputes vm_page_prot from vm_flags (read-only entries when writes must be notified).
void vma_set_page_prot(struct vm_area_struct *vma);
// Rewrites the present entries of [start, end) in vma with protection newprot, leaving written
// pages writable when dirty_accountable: the number of entries changed.
unsigned long change_protection(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                                unsigned long newprot, int dirty_accountable, int prot_numa);
// Gives [start, end) of vma the flags newflags, splitting or merging areas; *pprev becomes the
// area that holds the range. 0 or a negative errno.
int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
                   unsigned long end, unsigned long newflags);
// Moves the entries of [old_addr, old_addr + len) of vma to new_addr in new_vma, with the
// reverse-mapping locks held around each step when need_rmap_locks: the bytes handled (short
// when a page table could not be allocated).
unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr, struct vm_area_struct *new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks);
// The highest number of areas a space may hold ("max_map_count").
extern int sysctl_max_map_count;

// ---- Stack growth and special mappings ----
// The area containing addr, after growing a stack below it down to addr; null when none.
struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr);
// A special mapping over a null-terminated page array (legacy operations): 0 or -ENOMEM.
int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                            struct page **pages);
struct vm_operations_struct;
// The common body of both: the area or an error pointer.
struct vm_area_struct *__install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
                                                 unsigned long vm_flags, const struct vm_operations_struct *ops,
                                                 void *priv);
// The operations of special mappings: over a descriptor, and over a bare page array.
extern const struct vm_operations_struct special_mapping_vmops, legacy_special_mapping_vmops;

// ---- Address-space copy and teardown ----
// Tears down every area and page table of a space whose last user left.
void exit_mmap(struct mm_struct *mm);
// Charges pages to the committed-memory limit: 0 or -ENOMEM. vm_unacct_memory returns a charge.
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
void vm_unacct_memory(long pages);

// ---- Creating and removing mappings ----
// The mmap body (mmap_sem held for writing): checks the request, picks the range and creates the
// area. The address or a negative errno; *populate is the length the caller must fault in after
// dropping the lock (0: none).
unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, unsigned long vm_flags, unsigned long pgoff, unsigned long *populate);
// do_mmap for the current task under its mmap_sem (killable: -EINTR), with population. vm_mmap
// takes a byte offset, which must be page aligned.
unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff);
unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, unsigned long offset);
// Removes the mappings of [start, start + len) (mmap_sem held for writing): 0 or a negative errno.
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len);
// The same for the current task, taking its mmap_sem (killable: -EINTR).
int vm_munmap(unsigned long start, size_t len);
// Zaps the pages and frees the page tables of the detached run starting at vma; prev is the area
// before the run (or null), [start, end) the range unmapped.
void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
                  unsigned long start, unsigned long end);
// Closes and frees a detached area, dropping its file reference: the area that followed it.
struct vm_area_struct *remove_vma(struct vm_area_struct *vma);
// Anonymous heap memory at [addr, addr + len) (mmap_sem held for writing): 0 or a negative errno.
int do_brk(unsigned long addr, unsigned long len);
// do_brk for the current task under its mmap_sem, populating when new areas are locked.
int vm_brk(unsigned long addr, unsigned long len);
// May mm grow by npages of an area with these flags (address-space and data limits)?
bool may_expand_vm(struct mm_struct *mm, unsigned long flags, unsigned long npages);
// Adds npages to total_vm and to the counter of the area's class (exec, stack or data).
void vm_stat_account(struct mm_struct *mm, unsigned long flags, long npages);
// Does the task's saved user stack pointer lie in vma?
bool vma_is_stack_for_task(struct vm_area_struct *vma, struct task_struct *t);
// Faults in [start, start + len) of the current address space (MAP_POPULATE, locked areas).
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, int *nonblocking);
// Unlocks the pages of [start, end) of vma as the area stops being locked.
void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
// May the current task lock memory at all (a non-zero RLIMIT_MEMLOCK or CAP_IPC_LOCK)?
bool can_do_mlock();
// Charges a System V segment of `size` bytes to the user's locked memory: false when over the
// limit. user_shm_unlock returns the charge.
struct user_struct;
bool user_shm_lock(size_t size, struct user_struct *user);
void user_shm_unlock(size_t size, struct user_struct *user);
// Gives an anonymous shared area a tmpfs object of its size: 0 or a negative errno.
int shmem_zero_setup(struct vm_area_struct *vma);
// The free-range search of tmpfs objects (large pages aligned where they could be used).
unsigned long shmem_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
                                      unsigned long pgoff, unsigned long flags);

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


// ---- Dirtying ----
// Page-cache services of in-memory file systems: dirtying a page, and clearing a page's dirty
// state when its data is dropped.
int set_page_dirty(struct page *page);
// set_page_dirty under the page lock, for pages reached through a pin rather than a mapping.
int set_page_dirty_lock(struct page *page);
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

// ---- User page tables, faults and copy-on-write ----
struct mem_cgroup;
struct zap_details;
struct spinlock;

// The state of one fault, on the stack of handle_mm_fault; map_pages gets it too.
struct fault_env {
  struct vm_area_struct *vma;
  unsigned long address;  // the faulting address, low bits included
  unsigned int flags;     // FAULT_FLAG_*
  pgd_t *pmd;             // the directory entry covering address
  pte_t *pte;             // the entry; set after the table lock was taken means the lock is held
  struct spinlock *ptl;    // vma->vm_mm->page_table_lock
  pte_t *prealloc_pte;    // a table page allocated ahead by fault-around, or null
};

// Resident counters of an address space (added once per table by copy and zap).
void add_mm_counter(struct mm_struct *mm, int member, long value);
long get_mm_counter(struct mm_struct *mm, int member);
// The counter a mapped page belongs to: anonymous, shared memory or file.
int mm_counter(struct page *page);
// Anonymous, file and shared-memory pages: the resident size in pages.
unsigned long get_mm_rss(struct mm_struct *mm);

// Installs the entry for page (one reference held by the caller) at fe->address: 0,
// VM_FAULT_NOPAGE (the entry is taken) or VM_FAULT_OOM. Leaves the table lock held and fe->pte set
// once it got as far as locking.
int alloc_set_pte(struct fault_env *fe, struct mem_cgroup *memcg, struct page *page);
// Write to a present, write-protected entry: table lock held on entry, released on return.
int do_wp_page(struct fault_env *fe, pte_t orig_pte);
// Calls vma's fault operation for pgoff; the page comes back locked in *page (or an entry in
// *entry with VM_FAULT_ENTRY_LOCKED).
int __do_fault(struct fault_env *fe, unsigned long pgoff, struct page *cow_page, struct page **page, void **entry);
// Tells the owner of a shared file mapping that page is about to become writable: 0 (page
// truncated, retry), an error/NOPAGE result, or the result with VM_FAULT_LOCKED (page locked).
int do_page_mkwrite(struct vm_area_struct *vma, struct page *page, unsigned long address);
// The fault-around window in bytes (a power of two, 4096 = off) and its debugfs write handler:
// 0 or -EINVAL.
extern unsigned long fault_around_bytes;
int fault_around_bytes_set(void *data, u64 val);
int fault_around_bytes_get(void *data, u64 *val);
// The frame number of the first zero page; a frame is a zero page when within its colour block.
extern unsigned long zero_pfn;
static inline bool is_zero_pfn(unsigned long pfn) { return pfn - zero_pfn <= (zero_page_mask >> PAGE_SHIFT); }
// The zero page of address's colour, as a frame number.
unsigned long my_zero_pfn(unsigned long addr);
int init_zero_pfn();
// Stack growth leaves this much below a grows-down area unreachable by a fault at its start
// (one page; a large frame may still jump past it).
inline constexpr unsigned long stack_guard_gap = 4096;

// Page-table pages of user space (counted in nr_page_table_pages and mm->nr_ptes) and of the
// kernel: 0 or -ENOMEM; someone else installing one first is no error.
int __pte_alloc(struct mm_struct *mm, pgd_t *pmd, unsigned long address);
// The page descriptor behind a present entry, or null (zero page, raw frame, corrupt frame).
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte);
// Fork: copies vma's entries from src into dst (write-protecting private writable ones in
// both): 0 or -ENOMEM.
int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma);

// The pages one teardown unmapped, freed only once the TLB has been flushed.
#define MMU_GATHER_BUNDLE 8
#define MAX_GATHER_BATCH ((PAGE_SIZE - 3 * sizeof(void *)) / sizeof(void *))
#define MAX_GATHER_BATCH_COUNT 9
#if !defined(VOREX_NATIVE)
static_assert(MAX_GATHER_BATCH == 1021, "an extra batch is one page");
#endif
// An extra batch is one whole page; the embedded first one has the same head and 8 slots.
struct mmu_gather_batch {
  struct mmu_gather_batch *next;
  unsigned int nr;
  unsigned int max;
  struct page *pages[MAX_GATHER_BATCH];
};
#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct mmu_gather_batch) == PAGE_SIZE);
#endif
struct mmu_gather_local_batch {
  struct mmu_gather_batch *next;
  unsigned int nr;
  unsigned int max;
  struct page *pages[MMU_GATHER_BUNDLE];
};
struct mmu_gather {
  struct mm_struct *mm;
  unsigned long start, end;
  unsigned int fullmm : 1;
  unsigned int need_flush_all : 1;
  struct mmu_gather_batch *active;
  struct mmu_gather_local_batch local;
  unsigned int batch_count;
  unsigned long addr;
  unsigned int page_size;
};
// What a zap may leave alone: another mapping's pages (private copies), dirty file pages, swap
// entries.
struct zap_details {
  struct address_space *check_mapping;
  unsigned long first_index, last_index;
  bool ignore_dirty;
  bool check_swap_entries;
};
void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end);
bool __tlb_remove_page_size(struct mmu_gather *tlb, struct page *page, unsigned int page_size);
void tlb_flush_mmu(struct mmu_gather *tlb);
void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end);
void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr, unsigned long end,
                      struct zap_details *details);
void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr,
                unsigned long end_addr);
void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size, struct zap_details *details);
void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size,
                           struct zap_details *details);
// For drivers: unmaps [address, address + size) of a raw-frame area; 0, or -1 outside the area or
// for an area without "pfnmap".
int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size);
// Unmaps the file range [holebegin, holebegin + holelen) (bytes; 0 length: to the end) from every
// area mapping it; with even_cows also the private copies.
void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows);
// Frees the page tables of the detached areas from vma on, within (floor, ceiling).
void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor, unsigned long ceiling);
void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling);
// Entry operations of faults and reverse mapping.
int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry, int dirty);
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
// Bad directory entries and corrupt entries: reported (rate-limited), the walk goes on.
void pgd_clear_bad(pgd_t *pgd);
void pud_clear_bad(pgd_t *pud);
void pmd_clear_bad(pgd_t *pmd);
void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page);

// Takes a page out of the locked state of an area ("mlocked" cleared, nr_mlock down).
void munlock_vma_page(struct page *page);
// Swap-in of an entry holding a swap slot (entered without the table lock).
int do_swap_page(struct fault_env *fe, pte_t orig_pte);
// Grows a grows-down area down to address: 0 or a negative errno.
int expand_downwards(struct vm_area_struct *vma, unsigned long address);

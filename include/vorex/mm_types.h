// Page records and address spaces. The address-space records hold only the fields used so far,
// in their final order.
#pragma once

#include <vorex/atomic.h>
#include <vorex/list.h>
#include <vorex/types.h>
#include <vorex/workqueue.h>

struct address_space;
struct mem_cgroup;

// The descriptor of one 4 KB page frame: nine 32-bit words on the kernel. Several words are
// overlaid by the page's current owner (compound tails, slab pages), as the comments say.
struct page {
  // Bits 0-20 the page flags (page-flags.h); bit 24 the zone index; bits 25-31 the section.
  u32 flags;
  union {
    // Page-cache owner; bit 0 set: anonymous-memory data. 0x400 on compound tail pages.
    struct address_space *mapping;
    // On the first tail page of a compound page: its mappings minus one.
    atomic_t compound_mapcount;
  };
  // Page-cache offset or swap entry; the migrate type while the page is free on a per-CPU list
  // and right after the buddy lists hand it out.
  unsigned long index;
  // Page-table mappings minus one; PAGE_BUDDY_MAPCOUNT marks the head of a free buddy block.
  atomic_t page_map_count;
  // References; 0 for free pages and compound tails.
  atomic_t _refcount;
  union {
    struct list_head lru;
    struct {
      // On a tail page: the head page's address plus 1.
      unsigned long compound_head;
      // On the first tail page: index into compound_page_dtors, and the order.
      unsigned short compound_dtor;
      unsigned short compound_order;
    };
  };
  // The block order while free in the buddy lists; owner data otherwise.
  unsigned long private_;
  struct mem_cgroup *mem_cgroup;
};

#define PAGE_BUDDY_MAPCOUNT (-128)
#define PAGE_KMEMCG_MAPCOUNT (-512)
#define TAIL_MAPPING ((struct address_space *)0x400)

#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct page) == 36, "the page record is nine 32-bit words");
static_assert(__builtin_offsetof(struct page, mapping) == 4 && __builtin_offsetof(struct page, index) == 8);
static_assert(__builtin_offsetof(struct page, page_map_count) == 12 &&
              __builtin_offsetof(struct page, _refcount) == 16);
static_assert(__builtin_offsetof(struct page, lru) == 20 && __builtin_offsetof(struct page, compound_dtor) == 24 &&
              __builtin_offsetof(struct page, compound_order) == 26);
static_assert(__builtin_offsetof(struct page, private_) == 28 && __builtin_offsetof(struct page, mem_cgroup) == 32);
#endif

#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <vorex/cpumask.h>
#include <vorex/rbtree.h>
#include <vorex/rwsem.h>
#include <vorex/spinlock.h>

struct task_struct;
struct file;
struct anon_vma;
struct vm_operations_struct;
struct vorex_binfmt;

// Resident-set counters.
enum { MM_FILEPAGES, MM_ANONPAGES, MM_SWAPENTS, MM_SHMEMPAGES, NR_MM_COUNTERS };

struct mm_struct {
  // ---- The areas: an ascending list and an address tree augmented with the largest gap ----
  struct vm_area_struct *vma_list;  // lowest area, head of the vm_next list
  struct rb_root mm_rb;
  u32 vmacache_seqnum;  // generation of the per-thread lookup caches
  // Where new mappings go: the search hook the layout chose and its base.
  unsigned long (*get_unmapped_area)(struct file *filp, unsigned long addr, unsigned long len,
                                     unsigned long pgoff, unsigned long flags);
  unsigned long mmap_base;
  unsigned long highest_vm_end;  // vm_end of the highest area, 0 when there is none
  pgd_t *pgd;
  atomic_t mm_users;  // tasks and temporary users keeping the mappings alive
  atomic_t mm_count;  // holders of the record; all users together hold one
  atomic_long_t nr_ptes;
  int map_count;  // number of areas
  spinlock_t page_table_lock;  // page-table pages; stack growth's vm_start/vm_pgoff updates
  struct rw_semaphore mmap_sem;  // the area list and the page tables below it
  struct list_head mmlist;  // in the list of spaces with swapped-out pages, under mmlist_lock
  // ---- Sizes, in pages ----
  unsigned long hiwater_rss;
  unsigned long hiwater_vm;
  unsigned long total_vm;
  unsigned long locked_vm;
  unsigned long pinned_vm;
  unsigned long data_vm;
  unsigned long exec_vm;
  unsigned long stack_vm;
  unsigned long def_flags;  // added to every new area ("locked" after mlockall(MCL_FUTURE))
  unsigned long start_code, end_code, start_data, end_data;
  unsigned long start_brk, brk, start_stack;
  unsigned long arg_start, arg_end, env_start, env_end;
  atomic_long_t rss_stat[NR_MM_COUNTERS];
  mm_context_t context;
  struct cpumask cpu_vm_mask;
  unsigned long flags;  // core-dump filter and others
  struct task_struct *owner;
  struct file *exe_file;
  struct vorex_binfmt *binfmt;  // the program-format handler that built this space
  struct work_struct async_put_work;  // mmput_async's teardown in process context
  // The auxiliary vector the program was started with, (type, value) pairs ending in AT_NULL.
  u32 saved_auxv[44];
};

// The kernel's own address space: kernel threads borrow it, and every new space copies the
// kernel half of its page directory.
extern struct mm_struct init_mm;

struct vm_operations_struct;
struct vm_area_struct {
  unsigned long vm_start;  // first byte, page aligned
  unsigned long vm_end;    // first byte after the area, page aligned
  struct vm_area_struct *vm_next, *vm_prev;  // the address-ordered list of vm_mm
  struct rb_node vm_rb;
  unsigned long rb_subtree_gap;  // largest gap below any area of this node's subtree
  struct mm_struct *vm_mm;
  unsigned long vm_page_prot;  // entry bits for the area's pages (a protection_map value)
  unsigned long vm_flags;
  // The node in the interval tree of vm_file's mapping, with the subtree's highest last index.
  struct {
    struct rb_node rb;
    unsigned long rb_subtree_last;
  } shared;
  struct list_head anon_vma_chain;  // this area's reverse-map links
  struct anon_vma *anon_vma;        // null until the first anonymous page
  const struct vm_operations_struct *vm_ops;
  unsigned long vm_pgoff;  // file offset of vm_start in pages (vm_start >> PAGE_SHIFT if anonymous)
  struct file *vm_file;    // holds a file reference
  void *vm_private_data;
};

// The request handed to an area's fault and write-notification operations.
struct vm_fault {
  unsigned int flags;        // FAULT_FLAG_*
  gfp_t gfp_mask;            // allocations of the handler
  unsigned long pgoff;       // file page index of the address
  unsigned long virtual_address;  // the faulting address rounded down to the page
  struct page *cow_page;     // a page offered for a private copy, or null
  struct page *page;         // the page the handler returns, one reference for the caller
  void *entry;               // a locked mapping entry instead of a page (unused here)
};

struct fault_env;

// An area owner's operations. The fifth, eighth and eleventh slots keep their places; no table
// fills them (the eighth would serve write faults on frames without a page record).
struct vm_operations_struct {
  void (*open)(struct vm_area_struct *area);
  void (*close)(struct vm_area_struct *area);
  int (*mremap)(struct vm_area_struct *area);
  int (*fault)(struct vm_area_struct *vma, struct vm_fault *vmf);
  void *unused_slot5;
  void (*map_pages)(struct fault_env *fe, unsigned long start_pgoff, unsigned long end_pgoff);
  int (*page_mkwrite)(struct vm_area_struct *vma, struct vm_fault *vmf);
  int (*pfn_mkwrite)(struct vm_area_struct *vma, struct vm_fault *vmf);
  int (*access)(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
  const char *(*name)(struct vm_area_struct *vma);
  void *unused_slot11;
};
#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct vm_operations_struct) == 11 * 4, "eleven one-word slots");
static_assert(__builtin_offsetof(struct vm_operations_struct, map_pages) == 5 * 4 &&
              __builtin_offsetof(struct vm_operations_struct, page_mkwrite) == 6 * 4 &&
              __builtin_offsetof(struct vm_operations_struct, access) == 8 * 4 &&
              __builtin_offsetof(struct vm_operations_struct, name) == 9 * 4);
#endif

// The kernel's own address space (its directory is the reference for the vmalloc area).
extern struct mm_struct init_mm;

// A mapping the kernel provides (the vDSO and its data page): a name for the maps file, the pages
// behind it (null-terminated; null: the owner fills the mapping itself), and optional hooks that
// serve every fault instead of the pages and hear of (or refuse) a move of the area.
struct vm_fault;
struct vm_special_mapping {
  const char *name;
  struct page **pages;
  int (*fault)(const struct vm_special_mapping *sm, struct vm_area_struct *vma, struct vm_fault *vmf);
  int (*mremap)(const struct vm_special_mapping *sm, struct vm_area_struct *new_vma);
};
#if !defined(VOREX_NATIVE)
static_assert(__builtin_offsetof(struct vm_special_mapping, pages) == 4 &&
              __builtin_offsetof(struct vm_special_mapping, fault) == 8 &&
              __builtin_offsetof(struct vm_special_mapping, mremap) == 12);
#endif

static inline struct cpumask *mm_cpumask(struct mm_struct *mm) { return &mm->cpu_vm_mask; }

#define VM_READ 0x1ul
#define VM_WRITE 0x2ul
#define VM_EXEC 0x4ul
#define VM_SHARED 0x8ul
#define VM_MAYREAD 0x10ul
#define VM_MAYWRITE 0x20ul
#define VM_MAYEXEC 0x40ul
#define VM_MAYSHARE 0x80ul
#define VM_GROWSDOWN 0x100ul
#define VM_PFNMAP 0x400ul
#define VM_DENYWRITE 0x800ul
#define VM_UFFD_WP 0x1000ul
#define VM_LOCKED 0x2000ul
#define VM_SEQ_READ 0x8000ul    // madvise: sequential access expected
#define VM_RAND_READ 0x10000ul  // madvise: random access expected
#define VM_IO 0x4000ul
#define VM_SEQ_READ 0x8000ul
#define VM_RAND_READ 0x10000ul
#define VM_DONTCOPY 0x20000ul
#define VM_DONTEXPAND 0x40000ul
#define VM_LOCKONFAULT 0x80000ul
#define VM_ACCOUNT 0x100000ul
#define VM_NORESERVE 0x200000ul
#define VM_UFFD_MISSING 0x200ul
#define VM_DONTDUMP 0x04000000ul  // left out of core dumps
#define VM_MIXEDMAP 0x10000000ul
// Areas whose pages the generic code must not treat as ordinary memory.
#define VM_SPECIAL (VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)
static_assert((VM_LOCKED | VM_SPECIAL) == 0x10046400ul);

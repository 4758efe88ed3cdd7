// Allocation flags: the request word every allocator takes, and how the page allocator derives
// a zone and a migrate type from it.
#pragma once

#include <vorex/types.h>

#define __GFP_DMA 0x01u
#define __GFP_HIGHMEM 0x02u
#define __GFP_DMA32 0x04u
#define __GFP_MOVABLE 0x08u
#define __GFP_RECLAIMABLE 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_COLD 0x100u
#define __GFP_NOWARN 0x200u
#define __GFP_REPEAT 0x400u
#define __GFP_NOFAIL 0x800u
#define __GFP_NORETRY 0x1000u
#define __GFP_MEMALLOC 0x2000u
#define __GFP_COMP 0x4000u
#define __GFP_ZERO 0x8000u
#define __GFP_NOMEMALLOC 0x10000u
#define __GFP_HARDWALL 0x20000u
#define __GFP_THISNODE 0x40000u
#define __GFP_ATOMIC 0x80000u
#define __GFP_ACCOUNT 0x100000u
#define __GFP_NOTRACK 0x200000u
#define __GFP_DIRECT_RECLAIM 0x400000u
#define __GFP_OTHER_NODE 0x800000u
#define __GFP_WRITE 0x1000000u
#define __GFP_KSWAPD_RECLAIM 0x2000000u
#define __GFP_RECLAIM (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)
#define __GFP_BITS_SHIFT 26
#define __GFP_BITS_MASK ((1u << __GFP_BITS_SHIFT) - 1)
#define GFP_ZONEMASK (__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE)
#define GFP_MOVABLE_MASK (__GFP_RECLAIMABLE | __GFP_MOVABLE)
#define GFP_MOVABLE_SHIFT 3

#define GFP_ATOMIC (__GFP_HIGH | __GFP_ATOMIC | __GFP_KSWAPD_RECLAIM)
#define GFP_KERNEL (__GFP_RECLAIM | __GFP_IO | __GFP_FS)
#define GFP_KERNEL_ACCOUNT (GFP_KERNEL | __GFP_ACCOUNT)
#define GFP_NOWAIT (__GFP_KSWAPD_RECLAIM)
#define GFP_NOIO (__GFP_RECLAIM)
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)
#define GFP_TEMPORARY (GFP_KERNEL | __GFP_RECLAIMABLE)
#define GFP_USER (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HARDWALL)
#define GFP_DMA __GFP_DMA
#define GFP_DMA32 __GFP_DMA32
#define GFP_HIGHUSER (GFP_USER | __GFP_HIGHMEM)
#define GFP_HIGHUSER_MOVABLE (GFP_HIGHUSER | __GFP_MOVABLE)
#define GFP_TRANSHUGE_LIGHT \
  ((GFP_HIGHUSER_MOVABLE | __GFP_COMP | __GFP_NOMEMALLOC | __GFP_NOWARN) & ~__GFP_RECLAIM)
#define GFP_TRANSHUGE (GFP_TRANSHUGE_LIGHT | __GFP_DIRECT_RECLAIM)

static_assert(GFP_KERNEL == 0x24000c0u);
static_assert(GFP_ATOMIC == 0x2080020u);
static_assert(GFP_TEMPORARY == 0x24000d0u);
static_assert(GFP_KERNEL_ACCOUNT == 0x25000c0u);
static_assert(GFP_NOFS == 0x2400040u && GFP_NOIO == 0x2400000u && GFP_NOWAIT == 0x2000000u);
static_assert(GFP_USER == 0x24200c0u && GFP_HIGHUSER == 0x24200c2u && GFP_HIGHUSER_MOVABLE == 0x24200cau);
static_assert(GFP_TRANSHUGE_LIGHT == 0x342cau && GFP_TRANSHUGE == 0x4342cau);

static inline bool gfpflags_allow_blocking(gfp_t flags) { return flags & __GFP_DIRECT_RECLAIM; }

// The allocation flags that may be honoured. Boot value 0x01bfff3f: nothing does I/O, enters a
// file system or reclaims until start-up sets all 26 bits once sleeping is possible.
#define GFP_BOOT_MASK (__GFP_BITS_MASK & ~(__GFP_RECLAIM | __GFP_IO | __GFP_FS))
static_assert(GFP_BOOT_MASK == 0x01bfff3fu);
extern unsigned int gfp_allowed_mask;

// The zone a request may reach at most: only __GFP_HIGHMEM | __GFP_MOVABLE exactly, in the zone
// modifier bits, gives the Movable zone (1); every other combination gives Normal (0).
static inline int gfp_zone(gfp_t flags) { return (0x400u >> (flags & 0xf)) & 1; }

// The migrate type of a request (see mmzone.h). __GFP_MOVABLE together with __GFP_RECLAIMABLE
// is a caller's mistake that would name the HighAtomic reserve, which has no per-CPU list: it
// is reported once and served as Movable.
int gfpflags_to_migratetype(gfp_t flags);

// 2^order contiguous pages: their kernel address, or 0.
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
#define __get_free_page(gfp) __get_free_pages((gfp), 0)
// Frees what __get_free_pages returned; 0 is ignored.
void free_pages(unsigned long addr, unsigned int order);
#define free_page(addr) free_pages((addr), 0)

struct page;
struct zonelist;
// The allocation path: a block of 2^order pages or NULL.
struct page *__alloc_pages_nodemask(gfp_t gfp, unsigned int order, struct zonelist *zonelist,
                                    void *nodemask);
struct page *alloc_pages(gfp_t gfp, unsigned int order);
#define alloc_page(gfp) alloc_pages((gfp), 0)
// Drops a reference; the last one frees the block to the page allocator.
void __free_pages(struct page *page, unsigned int order);
#define __free_page(page) __free_pages((page), 0)
void free_hot_cold_page(struct page *page, bool cold);

// Exactly `size` bytes of whole pages (the unused tail of the power-of-two block is freed);
// their kernel address or NULL. free_pages_exact frees the same range.
void *alloc_pages_exact(size_t size, gfp_t gfp);
void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp);
void free_pages_exact(void *virt, size_t size);
// Turns a non-compound block of 2^order pages into independent pages.
void split_page(struct page *page, unsigned int order);

// One zeroed page's address, or 0.
unsigned long get_zeroed_page(gfp_t gfp);
// May this request ignore the watermarks (it is reclaiming, or asked for the reserves)?
bool gfp_pfmemalloc_allowed(gfp_t gfp);
// The rate-limited report of a failed allocation, with an optional message first.
void warn_alloc_failed(gfp_t gfp, unsigned int order, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Per-CPU page lists: free a list of single pages (linked through lru), drain this CPU's
// cache (one zone, or every zone for NULL), drain every CPU's.
struct list_head;
struct zone;
void free_hot_cold_page_list(struct list_head *list, bool cold);
void drain_local_pages(struct zone *zone);
void drain_all_pages(struct zone *zone);

// Page fragments: small buffers carved downwards out of one page (or an order-3 block) that
// goes back to the page allocator when its last fragment is freed.
struct frag_cache {
  void *va;
  u16 offset;
  u16 size;
  u32 bias;
  bool pfmemalloc;
};
void *__alloc_page_frag(struct frag_cache *nc, unsigned int fragsz, gfp_t gfp);
void __free_page_frag(void *addr);

// Suspend: no I/O or file-system calls from allocations until resume.
void pm_restrict_gfp_mask();
void pm_restore_gfp_mask();
bool pm_suspended_storage();

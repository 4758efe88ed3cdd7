// zsmalloc. Objects of one size class sit back to back in a zspage of one to four pages, so an
// object may straddle two pages; it is reached through a handle whose 4-byte slot holds the
// object's location, which lets compaction move objects between zspages.
//
// Location word: ((page frame number << 8) | object index) << 1; bit 0 of the handle slot is the
// pin bit. A normal object starts with a 4-byte header: (handle | 1) while allocated, the next
// free object's index << 1 while free. A huge object (the 4096-byte class) has no header: its
// page's index word holds (handle | 1).
#include <vorex/bitops.h>
#include <vorex/bug.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/init.h>
#include <vorex/interrupt.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/notifier.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>
#include <vorex/vmstat.h>

#include "zsmalloc_internal.h"

// The location word is shifted left by this many bits, so bit 0 stays free for the pin bit in a
// handle slot and the allocated tag in an object header. Example: page frame 0x1234, index 5 gives
// ((0x1234 << 8) | 5) << 1 = 0x24680A.
#define OBJ_TAG_BITS 1
#define OBJ_ALLOCATED_TAG 1u
#define OBJ_INDEX_BITS 8
#define OBJ_INDEX_MASK ((1u << OBJ_INDEX_BITS) - 1)
#define HANDLE_PIN_BIT 0
// Bit 0 of the end marker is clear, so the last free object of a chain never passes the
// OBJ_ALLOCATED_TAG test in find_alloced_obj.
#define FREE_END_WORD 0xFFFFFFFEu

// Stays 0 until zs_init succeeds; while it is 0, for_each_distinct_class visits nothing, so
// compaction and the shrinker's count do nothing.
static unsigned int zs_size_classes;

// ---- Page chaining ----

static struct zspage *get_zspage(struct page *page) {
  // create_page_chain stores the zspage pointer in private_ of every page of the zspage, so any
  // page of an object leads back to its zspage.
  struct zspage *zspage = reinterpret_cast<struct zspage *>(page->private_);
  VX_ASSERT(zspage->magic == ZSPAGE_MAGIC);
  return zspage;
}
// Set only on the first page of a zspage of one page holding one object.
static bool is_huge_page(struct page *page) { return page_flag_test(page, PG_owner_priv_1); }
// A huge page's index word holds the handle rather than a next-page pointer, so it is checked
// before index is read as a link; the last page's index is 0, which ends the chain.
static struct page *get_next_page(struct page *page) {
  if (is_huge_page(page)) return nullptr;
  return reinterpret_cast<struct page *>(page->index);
}
// The field holds the in-page offset of the first object that starts in this page, written by
// init_zspage and reset by page_mapcount_reset in __free_zspage.
static unsigned int get_first_obj_offset(struct page *page) { return (unsigned int)atomic_read(&page->page_map_count); }
static void set_first_obj_offset(struct page *page, unsigned int offset) { atomic_set(&page->page_map_count, (int)offset); }
static char *page_kaddr(struct page *page) { return static_cast<char *>(page_address(page)); }

static unsigned long location_to_obj(struct page *page, unsigned int obj_idx) {
  unsigned long obj = (page_to_pfn(page) << OBJ_INDEX_BITS) | (obj_idx & OBJ_INDEX_MASK);
  return obj << OBJ_TAG_BITS;
}
static void obj_to_location(unsigned long obj, struct page **page, unsigned int *obj_idx) {
  obj >>= OBJ_TAG_BITS;
  *page = pfn_to_page(obj >> OBJ_INDEX_BITS);
  *obj_idx = obj & OBJ_INDEX_MASK;
}

// ---- Handles ----

static u32 *handle_slot(unsigned long handle) { return reinterpret_cast<u32 *>(handle); }
// Masks off the pin bit, so the location can be read while the handle is pinned; the acquire load
// pairs with the release store in record_obj.
static unsigned long handle_to_obj(unsigned long handle) {
  return __atomic_load_n(handle_slot(handle), __ATOMIC_ACQUIRE) & ~(u32)(1u << HANDLE_PIN_BIT);
}
static void record_obj(unsigned long handle, unsigned long obj) {
  __atomic_store_n(handle_slot(handle), (u32)obj, __ATOMIC_RELEASE);
}
// test_and_set_bit_lock returns the bit's old value, so the pin is taken only when it was clear.
static bool trypin_tag(unsigned long handle) { return !test_and_set_bit_lock(HANDLE_PIN_BIT, handle_slot(handle)); }
static void pin_tag(unsigned long handle) {
  while (!trypin_tag(handle)) barrier();
}
static void unpin_tag(unsigned long handle) { clear_bit_unlock(HANDLE_PIN_BIT, handle_slot(handle)); }

// Strips the highmem and movable flags that the caller's gfp may carry for zspage pages, since the
// handle slot is accessed through a plain kernel pointer.
static unsigned long cache_alloc_handle(struct zs_pool *pool, gfp_t gfp) {
  return (unsigned long)kmem_cache_alloc(pool->handle_cachep, gfp & ~(__GFP_HIGHMEM | __GFP_MOVABLE));
}
static void cache_free_handle(struct zs_pool *pool, unsigned long handle) {
  kmem_cache_free(pool->handle_cachep, reinterpret_cast<void *>(handle));
}

// ---- Classes and fullness ----

int get_size_class_index(int size) {
  // Rounds up, so the class size is never below the request: a size up to ZS_MIN_ALLOC_SIZE maps
  // to 0, ZS_MIN_ALLOC_SIZE + 1 to 1; indices past the table clamp to the last class.
  int idx = 0;
  if (size > ZS_MIN_ALLOC_SIZE) idx = (size - ZS_MIN_ALLOC_SIZE + ZS_SIZE_CLASS_DELTA - 1) / ZS_SIZE_CLASS_DELTA;
  return idx < ZS_SIZE_CLASSES - 1 ? idx : ZS_SIZE_CLASSES - 1;
}

// The zspage size (1 to 4 pages) that wastes the least of its tail, the smallest on ties.
static int get_pages_per_zspage(int class_size) {
  int max_usedpc = 0, max_usedpc_order = 1;
  // Example for a class size of 3072: one page uses 75%, two 75%, three 100%, four 93%, so three
  // pages are chosen; the strict > keeps the smaller count on a tie.
  for (int i = 1; i <= ZS_MAX_PAGES_PER_ZSPAGE; i++) {
    int zspage_size = i * 4096;
    int waste = zspage_size % class_size;
    int usedpc = (zspage_size - waste) * 100 / zspage_size;
    if (usedpc > max_usedpc) {
      max_usedpc = usedpc;
      max_usedpc_order = i;
    }
  }
  return max_usedpc_order;
}

// Example with 8 objects per zspage: 0 in use is empty, 1 to 6 almost empty (6 <= 3*8/4), 7 almost
// full, 8 full.
static enum fullness_group get_fullness_group(struct size_class *c, struct zspage *zspage) {
  unsigned int inuse = zspage->inuse, max = (unsigned int)c->objs_per_zspage;
  if (inuse == 0) return ZS_EMPTY;
  if (inuse == max) return ZS_FULL;
  if (inuse <= 3 * max / 4) return ZS_ALMOST_EMPTY;
  return ZS_ALMOST_FULL;
}

// Zspages with more objects in use come first in their list.
static void insert_zspage(struct size_class *c, struct zspage *zspage, enum fullness_group fullness)
    VX_REQUIRES(c->lock) {
  // This slot counts zspages in the group, not objects.
  c->stats.objs[fullness]++;
  struct list_head *head = &c->fullness_list[fullness];
  if (list_empty(head)) {
    list_add(&zspage->list, head);
    return;
  }
  struct zspage *first = list_first_entry(head, struct zspage, list);
  // Only the head is compared, so the list is not fully sorted: a zspage with fewer objects in use
  // goes second, not to its sorted place.
  if (zspage->inuse >= first->inuse)
    list_add(&zspage->list, head);
  else
    list_add(&zspage->list, &first->list);
}

static void remove_zspage(struct size_class *c, struct zspage *zspage, enum fullness_group fullness)
    VX_REQUIRES(c->lock) {
  list_del_init(&zspage->list);
  c->stats.objs[fullness]--;
}

static enum fullness_group fix_fullness_group(struct size_class *c, struct zspage *zspage) VX_REQUIRES(c->lock) {
  VX_ASSERT(zspage->magic == ZSPAGE_MAGIC);
  enum fullness_group currfg = (enum fullness_group)zspage->fullness;
  enum fullness_group newfg = get_fullness_group(c, zspage);
  if (newfg == currfg) return newfg;
  // An isolated zspage is in no list; only its recorded group changes, and putback_zspage inserts
  // it later.
  if (!zspage->isolated) {
    remove_zspage(c, zspage, currfg);
    insert_zspage(c, zspage, newfg);
  }
  zspage->fullness = newfg;
  return newfg;
}

// ---- Objects ----

// The page holding byte `offset` of the zspage.
static struct page *page_at(struct zspage *zspage, unsigned long offset) {
  struct page *page = zspage->first_page;
  // Follows offset / 4096 links from the first page; byte 5000 of the zspage is in the second
  // page.
  for (unsigned long n = offset / 4096; n; n--) page = get_next_page(page);
  return page;
}

static u32 *obj_word(struct page *page, unsigned long offset_in_page) {
  return reinterpret_cast<u32 *>(page_kaddr(page) + offset_in_page);
}

static unsigned long obj_malloc(struct size_class *c, struct zspage *zspage, unsigned long handle)
    VX_REQUIRES(c->lock) {
  // Takes the head of the free chain; the header holds the next free index shifted left by one, so
  // >> OBJ_TAG_BITS recovers it.
  unsigned int obj_idx = zspage->freeobj;
  unsigned long offset = (unsigned long)obj_idx * (unsigned long)c->size;
  struct page *m_page = page_at(zspage, offset);
  u32 *link = obj_word(m_page, offset % 4096);
  zspage->freeobj = *link >> OBJ_TAG_BITS;
  // Handles live in kernel memory, whose addresses fit the 4-byte header.
  VX_ASSERT((unsigned long)(u32)handle == handle);
  // A huge object has no header: the handle goes into the page's index word, and find_alloced_obj
  // reads it there.
  if (is_huge_page(zspage->first_page))
    zspage->first_page->index = handle | OBJ_ALLOCATED_TAG;
  else
    *link = (u32)handle | OBJ_ALLOCATED_TAG;
  zspage->inuse++;
  c->stats.objs[OBJ_USED]++;
  // m_page is the page where the object starts, which is what obj_to_location and the mapping code
  // expect.
  return location_to_obj(m_page, obj_idx);
}

static void obj_free(struct size_class *c, unsigned long obj) VX_REQUIRES(c->lock) {
  struct page *f_page;
  unsigned int f_objidx;
  obj_to_location(obj, &f_page, &f_objidx);
  struct zspage *zspage = get_zspage(f_page);
  // The in-page offset of the object's start, within f_page as decoded from the location.
  unsigned long f_offset = ((unsigned long)f_objidx * (unsigned long)c->size) % 4096;
  *obj_word(f_page, f_offset) = zspage->freeobj << OBJ_TAG_BITS;
  // A freed huge object must not look allocated to compaction's scan.
  if (is_huge_page(f_page)) f_page->index = 0;
  zspage->freeobj = f_objidx;
  zspage->inuse--;
  c->stats.objs[OBJ_USED]--;
}

// ---- Zspages ----

static void __free_zspage(struct zs_pool *pool, struct size_class *c, struct zspage *zspage) VX_REQUIRES(c->lock) {
  VX_ASSERT(zspage->magic == ZSPAGE_MAGIC);
  struct page *page = zspage->first_page;
  // The next page is read before index is cleared, since index holds the link. Each page is
  // unlocked here, so every page must have been locked by trylock_zspage first.
  do {
    struct page *next = get_next_page(page);
    page_flag_clear(page, PG_private);
    page_flag_clear(page, PG_private_2);
    page_flag_clear(page, PG_owner_priv_1);
    page->private_ = 0;
    page_mapcount_reset(page);
    page->index = 0;
    unlock_page(page);
    mod_zone_page_state(page_zone(page), NR_ZSPAGES, -1);
    put_page(page);
    page = next;
  } while (page);
  kmem_cache_free(pool->zspage_cachep, zspage);
  // Undoes the per-zspage additions zs_malloc made to the class and pool counters.
  c->stats.objs[OBJ_ALLOCATED] -= (unsigned long)c->objs_per_zspage;
  atomic_long_add(-c->pages_per_zspage, &pool->pages_allocated);
}

// Locks every page of the zspage without sleeping; on failure none stays locked.
static bool trylock_zspage(struct zspage *zspage) {
  for (struct page *cursor = zspage->first_page; cursor; cursor = get_next_page(cursor)) {
    if (trylock_page(cursor)) continue;
    // Unlocks only the pages before cursor, those this call locked.
    for (struct page *p = zspage->first_page; p != cursor; p = get_next_page(p)) unlock_page(p);
    return false;
  }
  return true;
}

// Class lock held; the zspage is empty and in no list.
static void free_zspage(struct zs_pool *pool, struct size_class *c, struct zspage *zspage) VX_REQUIRES(c->lock) {
  VX_ASSERT(zspage->inuse == 0 && list_empty(&zspage->list));
  __free_zspage(pool, c, zspage);
}

// Builds the zspage's free chain over every object: the next index << 1, the end marker last.
static void init_zspage(struct size_class *c, struct zspage *zspage) {
  unsigned int nr = (unsigned int)c->objs_per_zspage;
  unsigned long off = 0;
  // Example for class size 3072 over three pages: objects start at 0, 3072, 6144 and 9216, so the
  // pages' first-object offsets are 0, 2048 and 1024; object 1 straddles pages 0 and 1, and the
  // chain words are 2, 4, 6 and the end marker.
  for (struct page *page = zspage->first_page; page; page = get_next_page(page)) {
    set_first_obj_offset(page, (unsigned int)(off % 4096));
    unsigned long page_end = (off / 4096 + 1) * 4096;
    // Objects are 16-byte aligned, so a header never straddles two pages.
    for (; off < page_end; off += (unsigned long)c->size) {
      unsigned int idx = (unsigned int)(off / (unsigned long)c->size);
      u32 word = idx + 1 < nr ? (idx + 1) << OBJ_TAG_BITS : FREE_END_WORD;
      // The walk can step into a page's tail past the last object. Example for size 2000 in one
      // page: offset 4000 gives index 2, beyond the 2 objects, so nothing is written there.
      if (idx < nr) *obj_word(page, off % 4096) = word;
    }
  }
  zspage->freeobj = 0;
}

// The first page gets PG_private and the last PG_private_2; each page's index links to the next
// one, and the last page's index stays 0.
static void create_page_chain(struct size_class *c, struct zspage *zspage, struct page **pages) {
  int nr = c->pages_per_zspage;
  for (int i = 0; i < nr; i++) {
    struct page *page = pages[i];
    page->private_ = reinterpret_cast<unsigned long>(zspage);
    page->index = 0;
    if (i == 0) {
      zspage->first_page = page;
      page_flag_set(page, PG_private);
      // A one-page, one-object zspage is marked huge, which makes its objects headerless.
      if (c->objs_per_zspage == 1 && c->pages_per_zspage == 1) page_flag_set(page, PG_owner_priv_1);
    } else {
      pages[i - 1]->index = reinterpret_cast<unsigned long>(page);
    }
    if (i == nr - 1) page_flag_set(page, PG_private_2);
  }
}

static struct zspage *alloc_zspage(struct zs_pool *pool, struct size_class *c, gfp_t gfp) {
  // The zspage record comes from the pool's cache, so the same flags are stripped from gfp as for
  // handles.
  struct zspage *zspage =
      static_cast<struct zspage *>(kmem_cache_alloc(pool->zspage_cachep, gfp & ~(__GFP_HIGHMEM | __GFP_MOVABLE)));
  if (!zspage) return nullptr;
  memset(zspage, 0, sizeof(*zspage));
  INIT_LIST_HEAD(&zspage->list);
  zspage->magic = ZSPAGE_MAGIC;

  struct page *pages[ZS_MAX_PAGES_PER_ZSPAGE];
  for (int i = 0; i < c->pages_per_zspage; i++) {
    struct page *page = alloc_page(gfp);
    if (!page) {
      // On a failed page allocation the pages already taken are returned and their NR_ZSPAGES
      // counts undone, so nothing of a half-built zspage stays.
      while (--i >= 0) {
        mod_zone_page_state(page_zone(pages[i]), NR_ZSPAGES, -1);
        __free_page(pages[i]);
      }
      kmem_cache_free(pool->zspage_cachep, zspage);
      return nullptr;
    }
    mod_zone_page_state(page_zone(page), NR_ZSPAGES, 1);
    pages[i] = page;
  }
  // The result is in no fullness list; zs_malloc inserts it after taking its first object.
  create_page_chain(c, zspage, pages);
  init_zspage(c, zspage);
  return zspage;
}

static struct zspage *find_get_zspage(struct size_class *c) {
  // Almost-full zspages are preferred so that objects pack together; a full zspage is never
  // returned, and an empty one only as a last resort.
  static const int order[] = {ZS_ALMOST_FULL, ZS_ALMOST_EMPTY, ZS_EMPTY};
  for (int fg : order) {
    if (!list_empty(&c->fullness_list[fg])) return list_first_entry(&c->fullness_list[fg], struct zspage, list);
  }
  return nullptr;
}

// ---- Allocation and freeing ----

unsigned long zs_malloc(struct zs_pool *pool, size_t size, gfp_t gfp) {
  // 0 is the failure handle, for a zero size, an oversize request or a failed handle allocation.
  if (!size || size > ZS_MAX_ALLOC_SIZE) return 0;
  unsigned long handle = cache_alloc_handle(pool, gfp);
  if (!handle) return 0;

  // The header shares the object's space, so the class is chosen for payload plus header.
  size += ZS_HANDLE_SIZE;
  struct size_class *c = pool->size_class[get_size_class_index((int)size)];

  spin_lock(&c->lock);
  struct zspage *zspage = find_get_zspage(c);
  if (zspage) {
    unsigned long obj = obj_malloc(c, zspage, handle);
    fix_fullness_group(c, zspage);
    // The handle learns the location while the class lock is still held.
    record_obj(handle, obj);
    spin_unlock(&c->lock);
    return handle;
  }
  // The class lock is dropped so the page allocation runs without it; the new zspage is used even
  // if another thread frees space in between.
  spin_unlock(&c->lock);

  zspage = alloc_zspage(pool, c, gfp);
  if (!zspage) {
    cache_free_handle(pool, handle);
    return 0;
  }

  spin_lock(&c->lock);
  unsigned long obj = obj_malloc(c, zspage, handle);
  enum fullness_group newfg = get_fullness_group(c, zspage);
  insert_zspage(c, zspage, newfg);
  zspage->fullness = newfg;
  // class_idx is how zs_free and the mapping code find the class from a page.
  zspage->class_idx = c->index;
  record_obj(handle, obj);
  atomic_long_add(c->pages_per_zspage, &pool->pages_allocated);
  c->stats.objs[OBJ_ALLOCATED] += (unsigned long)c->objs_per_zspage;
  spin_unlock(&c->lock);
  return handle;
}

void zs_free(struct zs_pool *pool, unsigned long handle) {
  if (!handle) return;
  // The pin keeps compaction from moving the object between reading its location and freeing it.
  pin_tag(handle);
  unsigned long obj = handle_to_obj(handle);
  struct page *f_page;
  unsigned int f_objidx;
  obj_to_location(obj, &f_page, &f_objidx);
  struct zspage *zspage = get_zspage(f_page);
  struct size_class *c = pool->size_class[zspage->class_idx];

  spin_lock(&c->lock);
  obj_free(c, obj);
  enum fullness_group fullness = fix_fullness_group(c, zspage);
  // An isolated zspage belongs to compaction, which frees it if it is empty at putback.
  if (fullness == ZS_EMPTY && !zspage->isolated) {
    // A zspage whose pages cannot all be locked now stays on the empty list for later use.
    if (trylock_zspage(zspage)) {
      remove_zspage(c, zspage, ZS_EMPTY);
      free_zspage(pool, c, zspage);
    }
  }
  spin_unlock(&c->lock);
  // The pin is released before the handle slot goes back to the cache.
  unpin_tag(handle);
  cache_free_handle(pool, handle);
}

// ---- Mapping ----

struct mapping_area {
  char *vm_buf;   // 4096 bytes for objects that straddle two pages
  char *vm_addr;  // the in-page address of the current mapping
  enum zs_mapmode vm_mm;
};
// Holds one buffer and mapping state per CPU; zs_map_object uses it with preemption off.
static DEFINE_PER_CPU(struct mapping_area, zs_map_area);

// Copies the object's two parts into the buffer.
static void *__zs_map_object(struct mapping_area *area, struct page *pages[2], unsigned int off, int size) {
  // For a write-only mapping the old contents are not read. Example: size 3072 at offset 2048
  // copies 2048 bytes from the first page and 1024 from the second.
  char *buf = area->vm_buf;
  if (area->vm_mm == ZS_MM_WO) return buf;
  unsigned int sizes0 = 4096 - off;
  memcpy(buf, page_kaddr(pages[0]) + off, sizes0);
  memcpy(buf + sizes0, page_kaddr(pages[1]), (size_t)size - sizes0);
  return buf;
}

// Copies the buffer back without the header, which never changes through a mapping.
static void __zs_unmap_object(struct mapping_area *area, struct page *pages[2], unsigned int off, int size) {
  if (area->vm_mm == ZS_MM_RO) return;
  // Skipping the header moves the split point: with the offset 2048 example, 2044 bytes go to the
  // first page.
  char *buf = area->vm_buf + ZS_HANDLE_SIZE;
  size -= (int)ZS_HANDLE_SIZE;
  off += ZS_HANDLE_SIZE;
  unsigned int sizes0 = 4096 - off;
  memcpy(page_kaddr(pages[0]) + off, buf, sizes0);
  memcpy(page_kaddr(pages[1]), buf + sizes0, (size_t)size - sizes0);
}

void *zs_map_object(struct zs_pool *pool, unsigned long handle, enum zs_mapmode mm) {
  // The per-CPU buffer cannot serve an interrupt that lands inside another mapping.
  WARN_ON_ONCE(in_interrupt());
  // The handle stays pinned until zs_unmap_object, so compaction cannot move the object while it
  // is mapped.
  pin_tag(handle);
  unsigned long obj = handle_to_obj(handle);
  struct page *page;
  unsigned int obj_idx;
  obj_to_location(obj, &page, &obj_idx);
  struct zspage *zspage = get_zspage(page);
  struct size_class *c = pool->size_class[zspage->class_idx];
  unsigned int off = (unsigned int)(((unsigned long)c->size * obj_idx) % 4096);

  // Preemption stays off until zs_unmap_object, which must run on the same CPU to find the same
  // mapping area.
  preempt_disable();
  struct mapping_area *area = this_cpu_ptr(&zs_map_area);
  area->vm_mm = mm;
  char *ret;
  // An object inside one page is returned in place; only a straddling one goes through the buffer.
  if (off + (unsigned int)c->size <= 4096) {
    pagefault_disable();
    area->vm_addr = page_kaddr(page);
    ret = area->vm_addr + off;
  } else {
    struct page *pages[2] = {page, get_next_page(page)};
    VX_ASSERT(pages[1]);
    pagefault_disable();
    ret = static_cast<char *>(__zs_map_object(area, pages, off, c->size));
  }
  // A huge object has no header, so its data starts at the object's first byte.
  if (!is_huge_page(page)) ret += ZS_HANDLE_SIZE;
  return ret;
}

void zs_unmap_object(struct zs_pool *pool, unsigned long handle) {
  // The location is still valid because the handle is pinned by zs_map_object.
  unsigned long obj = handle_to_obj(handle);
  struct page *page;
  unsigned int obj_idx;
  obj_to_location(obj, &page, &obj_idx);
  struct zspage *zspage = get_zspage(page);
  struct size_class *c = pool->size_class[zspage->class_idx];
  unsigned int off = (unsigned int)(((unsigned long)c->size * obj_idx) % 4096);

  struct mapping_area *area = this_cpu_ptr(&zs_map_area);
  if (off + (unsigned int)c->size <= 4096) {
    area->vm_addr = nullptr;
  } else {
    struct page *pages[2] = {page, get_next_page(page)};
    VX_ASSERT(pages[1]);
    __zs_unmap_object(area, pages, off, c->size);
  }
  // Re-enables page faults and preemption in the reverse order of zs_map_object, then drops the
  // pin.
  pagefault_enable();
  preempt_enable();
  unpin_tag(handle);
}

unsigned long zs_get_total_pages(struct zs_pool *pool) { return (unsigned long)atomic_long_read(&pool->pages_allocated); }

// ---- Compaction ----

struct zs_compact_control {
  struct page *s_page;  // source page being scanned
  struct page *d_page;  // first page of the destination zspage
  int obj_idx;          // next object to look at in s_page, counted from its first object
};

// The handle of the next allocated object of the page from *obj_idx on that could be pinned
// without waiting, or 0; *obj_idx is left at that object.
static unsigned long find_alloced_obj(struct size_class *c, struct page *page, int *obj_idx) {
  // obj_idx counts from the first object that starts in this page, so the offset starts from the
  // page's first-object offset; objects starting past 4096 belong to the next page.
  unsigned long offset = get_first_obj_offset(page) + (unsigned long)c->size * (unsigned long)*obj_idx;
  int index = *obj_idx;
  unsigned long handle = 0;
  for (; offset < 4096; offset += (unsigned long)c->size, index++) {
    // A huge page's handle is in its index word, not in a header.
    unsigned long head = is_huge_page(page) ? page->index : *obj_word(page, offset);
    if (!(head & OBJ_ALLOCATED_TAG)) continue;
    handle = head & ~(unsigned long)OBJ_ALLOCATED_TAG;
    // On success the handle is returned still pinned; the caller must unpin it.
    if (trypin_tag(handle)) break;
    // Pinned: being mapped or freed right now; it stays where it is.
    handle = 0;
  }
  *obj_idx = index;
  return handle;
}

// Copies c->size bytes between two objects, either of which may straddle two pages.
static void zs_object_copy(struct size_class *c, unsigned long dst, unsigned long src) {
  struct page *s_page, *d_page;
  unsigned int s_idx, d_idx;
  obj_to_location(src, &s_page, &s_idx);
  obj_to_location(dst, &d_page, &d_idx);
  unsigned long s_off = ((unsigned long)c->size * s_idx) % 4096;
  unsigned long d_off = ((unsigned long)c->size * d_idx) % 4096;
  unsigned long left = (unsigned long)c->size;
  while (left) {
    // Each chunk stops at whichever page ends first. Example for size 3072, source offset 2048,
    // destination offset 0: 2048 bytes, then the source moves to its next page and 1024 more.
    unsigned long n = left;
    if (n > 4096 - s_off) n = 4096 - s_off;
    if (n > 4096 - d_off) n = 4096 - d_off;
    memcpy(page_kaddr(d_page) + d_off, page_kaddr(s_page) + s_off, n);
    left -= n;
    s_off += n;
    d_off += n;
    if (left && s_off == 4096) s_page = get_next_page(s_page), s_off = 0;
    if (left && d_off == 4096) d_page = get_next_page(d_page), d_off = 0;
  }
}

static bool zspage_full(struct size_class *c, struct zspage *zspage) {
  return zspage->inuse == (unsigned int)c->objs_per_zspage;
}

// Moves objects from the source into the destination: 0 when the source has none left,
// -ENOMEM when the destination filled up first.
static int migrate_zspage(struct size_class *c, struct zs_compact_control *cc) VX_REQUIRES(c->lock) {
  struct page *s_page = cc->s_page;
  struct zspage *dst = get_zspage(cc->d_page);
  int obj_idx = cc->obj_idx;
  int ret = 0;
  for (;;) {
    // With no object left in this page, the scan moves to the next page of the source zspage; the
    // end of the chain means the source is drained.
    unsigned long handle = find_alloced_obj(c, s_page, &obj_idx);
    if (!handle) {
      s_page = get_next_page(s_page);
      if (!s_page) break;
      obj_idx = 0;
      continue;
    }
    if (zspage_full(c, dst)) {
      // The destination is full: the pin taken by find_alloced_obj is released and the object
      // stays.
      unpin_tag(handle);
      ret = -ENOMEM;
      break;
    }
    unsigned long used_obj = handle_to_obj(handle);
    unsigned long free_obj = obj_malloc(c, dst, handle);
    // The copy includes the header, which carries the same handle | 1 that obj_malloc just wrote.
    zs_object_copy(c, free_obj, used_obj);
    obj_idx++;
    // The object stays pinned until its new place is recorded.
    record_obj(handle, free_obj | (1u << HANDLE_PIN_BIT));
    unpin_tag(handle);
    // The old slot is freed only after the handle points to the new one.
    obj_free(c, used_obj);
  }
  // cc keeps the scan position so the next destination continues where this one stopped.
  cc->s_page = s_page;
  cc->obj_idx = obj_idx;
  return ret;
}

// Takes a zspage out of its list: a source prefers sparse zspages, a destination dense ones.
static struct zspage *isolate_zspage(struct size_class *c, bool source) VX_REQUIRES(c->lock) {
  // Empty and full zspages are never taken. The zspage leaves its list but keeps its recorded
  // fullness.
  static const int src_order[] = {ZS_ALMOST_EMPTY, ZS_ALMOST_FULL};
  static const int dst_order[] = {ZS_ALMOST_FULL, ZS_ALMOST_EMPTY};
  const int *order = source ? src_order : dst_order;
  for (int i = 0; i < 2; i++) {
    struct list_head *head = &c->fullness_list[order[i]];
    if (list_empty(head)) continue;
    struct zspage *zspage = list_first_entry(head, struct zspage, list);
    remove_zspage(c, zspage, (enum fullness_group)zspage->fullness);
    return zspage;
  }
  return nullptr;
}

static enum fullness_group putback_zspage(struct size_class *c, struct zspage *zspage) VX_REQUIRES(c->lock) {
  // The group is recomputed, since migration changed inuse.
  enum fullness_group fullness = get_fullness_group(c, zspage);
  insert_zspage(c, zspage, fullness);
  zspage->fullness = fullness;
  return fullness;
}

// Pages the class could free by packing its objects tightly.
static unsigned long zs_can_compact(struct size_class *c) VX_REQUIRES(c->lock) {
  unsigned long allocated = c->stats.objs[OBJ_ALLOCATED], used = c->stats.objs[OBJ_USED];
  if (allocated <= used) return 0;
  // Counts whole zspages only. Example: 40 allocated, 25 in use, 8 per zspage, 3 pages each gives
  // 15 / 8 = 1 zspage, so 3 pages.
  return (allocated - used) / (unsigned long)c->objs_per_zspage * (unsigned long)c->pages_per_zspage;
}

static void __zs_compact(struct zs_pool *pool, struct size_class *c) {
  spin_lock(&c->lock);
  struct zspage *src;
  while ((src = isolate_zspage(c, true))) {
    // Breaking here leaves src isolated; the putback after the loop returns it.
    if (!zs_can_compact(c)) break;
    struct zs_compact_control cc = {src->first_page, nullptr, 0};
    struct zspage *dst;
    while ((dst = isolate_zspage(c, false))) {
      cc.d_page = dst->first_page;
      // migrate_zspage returns 0 when the source is drained; then dst is still held and is put
      // back below.
      if (!migrate_zspage(c, &cc)) break;
      putback_zspage(c, dst);
    }
    // No destination left: the source goes back with what it still holds.
    if (!dst) break;
    putback_zspage(c, dst);
    if (putback_zspage(c, src) == ZS_EMPTY) {
      if (trylock_zspage(src)) {
        remove_zspage(c, src, ZS_EMPTY);
        free_zspage(pool, c, src);
      }
      // The count grows once the source is empty, also when its pages cannot all be locked and it
      // stays on the empty list.
      pool->stats.pages_compacted += (unsigned long)c->pages_per_zspage;
    }
    // Cleared so the putback after the loop does not insert it a second time.
    src = nullptr;
    // The lock is dropped between sources so other work on the class can run.
    spin_unlock(&c->lock);
    _cond_resched();
    spin_lock(&c->lock);
  }
  if (src) putback_zspage(c, src);
  spin_unlock(&c->lock);
}

// Distinct class records, largest index first.
#define for_each_distinct_class(pool, c, i)                                            \
  for (int i = (int)zs_size_classes - 1; i >= 0; i--)                                  \
    if (((c) = (pool)->size_class[i]) == nullptr || (c)->index != (unsigned int)i) { \
    } else

// Visits only distinct records: a shared record's index is the largest slot it fills, so lower
// slots sharing it fail the index check. Returns the pool's running total, not this call's pages.
unsigned long zs_compact(struct zs_pool *pool) {
  struct size_class *c;
  for_each_distinct_class(pool, c, i) __zs_compact(pool, c);
  return pool->stats.pages_compacted;
}

void zs_pool_stats(struct zs_pool *pool, struct zs_pool_stats *stats) { memcpy(stats, &pool->stats, sizeof(*stats)); }

static struct zs_pool *shrinker_pool(struct shrinker *shrinker) {
  // The shrinker is embedded in the pool, so subtracting its offset recovers the pool.
  return reinterpret_cast<struct zs_pool *>(reinterpret_cast<char *>(shrinker) - __builtin_offsetof(struct zs_pool, shrinker));
}

unsigned long zs_shrinker_scan(struct shrinker *shrinker, struct shrink_control *) {
  struct zs_pool *pool = shrinker_pool(shrinker);
  unsigned long before = pool->stats.pages_compacted;
  // The difference in the running total is what this call compacted.
  unsigned long freed = zs_compact(pool) - before;
  return freed ? freed : SHRINK_STOP;
}

unsigned long zs_shrinker_count(struct shrinker *shrinker, struct shrink_control *) {
  struct zs_pool *pool = shrinker_pool(shrinker);
  unsigned long pages = 0;
  struct size_class *c;
  for_each_distinct_class(pool, c, i) {
    // zs_can_compact reads the class counters, which are changed under this lock.
    spin_guard g(&c->lock);
    pages += zs_can_compact(c);
  }
  return pages;
}

// ---- Pools ----

static void zs_unregister_shrinker(struct zs_pool *pool) {
  // Unregisters only a shrinker that registered, so a pool whose registration failed is destroyed
  // the same way.
  if (pool->shrinker_enabled) {
    unregister_shrinker(&pool->shrinker);
    pool->shrinker_enabled = false;
  }
}

static void destroy_cache(struct zs_pool *pool) {
  if (pool->handle_cachep) kmem_cache_destroy(pool->handle_cachep);
  if (pool->zspage_cachep) kmem_cache_destroy(pool->zspage_cachep);
}

void zs_destroy_pool(struct zs_pool *pool) {
  zs_unregister_shrinker(pool);
  // Copes with a partly built pool from zs_create_pool's error path: no class array, missing
  // classes, and shared records, freed once through the index check.
  if (pool->size_class) {
    for (int i = 0; i < ZS_SIZE_CLASSES; i++) {
      struct size_class *c = pool->size_class[i];
      if (!c || c->index != (unsigned int)i) continue;
      for (int fg = ZS_EMPTY; fg < NR_ZS_FULLNESS; fg++) {
        // Non-empty lists are reported; their zspages are not freed here.
        if (!list_empty(&c->fullness_list[fg]))
          printk(KERN_INFO "zsmalloc: Freeing non-empty class with size %db, fullness group %d\n", c->size, fg);
      }
      kfree(c);
    }
  }
  destroy_cache(pool);
  kfree(pool->size_class);
  kfree(pool->name);
  kfree(pool);
}

struct zs_pool *zs_create_pool(const char *name) {
  struct zs_pool *pool = static_cast<struct zs_pool *>(kzalloc(sizeof(*pool), GFP_KERNEL));
  if (!pool) return nullptr;
  pool->size_class =
      static_cast<struct size_class **>(kcalloc(ZS_SIZE_CLASSES, sizeof(struct size_class *), GFP_KERNEL));
  if (!pool->size_class) {
    kfree(pool);
    return nullptr;
  }
  pool->name = kstrdup(name, GFP_KERNEL);
  if (!pool->name) goto err;
  pool->handle_cachep = kmem_cache_create("zs_handle", ZS_HANDLE_SIZE, 0, 0, nullptr);
  pool->zspage_cachep = kmem_cache_create("zspage", sizeof(struct zspage), 0, 0, nullptr);
  if (!pool->handle_cachep || !pool->zspage_cachep) goto err;

  {
    struct size_class *prev_class = nullptr;
    // Neighbouring sizes whose zspages hold the same pages and objects share one record: the
    // larger size serves them all, wasting the difference inside each object.
    for (int i = ZS_SIZE_CLASSES - 1; i >= 0; i--) {
      int size = ZS_MIN_ALLOC_SIZE + i * ZS_SIZE_CLASS_DELTA;
      if (size > ZS_MAX_ALLOC_SIZE) size = ZS_MAX_ALLOC_SIZE;
      int pages_per_zspage = get_pages_per_zspage(size);
      // Example: a class of 3072 takes 3 pages and holds 12288 / 3072 = 4 objects.
      int objs_per_zspage = pages_per_zspage * 4096 / size;
      if (prev_class && prev_class->pages_per_zspage == pages_per_zspage &&
          prev_class->objs_per_zspage == objs_per_zspage) {
        pool->size_class[i] = prev_class;
        continue;
      }
      struct size_class *c = static_cast<struct size_class *>(kzalloc(sizeof(*c), GFP_KERNEL));
      if (!c) goto err;
      c->size = size;
      c->index = (unsigned int)i;
      c->pages_per_zspage = pages_per_zspage;
      c->objs_per_zspage = objs_per_zspage;
      spin_lock_init(&c->lock);
      for (auto &l : c->fullness_list) INIT_LIST_HEAD(&l);
      pool->size_class[i] = c;
      prev_class = c;
    }
  }

  pool->shrinker.scan_objects = zs_shrinker_scan;
  pool->shrinker.count_objects = zs_shrinker_count;
  pool->shrinker.batch = 0;
  pool->shrinker.seeks = DEFAULT_SEEKS;
  // Without a shrinker the pool still works; it is only compacted on request.
  pool->shrinker_enabled = register_shrinker(&pool->shrinker) == 0;
  return pool;

err:
  zs_destroy_pool(pool);
  return nullptr;
}

// ---- CPU buffers and start-up ----

int zs_cpu_notifier(struct notifier_block *, unsigned long action, void *pcpu) {
  // The buffer size is the largest object, so any straddling object fits in it.
  int cpu = (int)(long)pcpu;
  struct mapping_area *area = per_cpu_ptr(&zs_map_area, cpu);
  switch (action) {
  case CPU_UP_PREPARE:
    // A buffer that already exists is kept, so a repeated up-prepare for a CPU allocates nothing
    // new.
    if (area->vm_buf) return NOTIFY_OK;
    area->vm_buf = static_cast<char *>(kmalloc(ZS_MAX_ALLOC_SIZE, GFP_KERNEL));
    if (!area->vm_buf) return notifier_from_errno(-ENOMEM);
    return NOTIFY_OK;
  case CPU_DEAD:
  case CPU_UP_CANCELED:
    kfree(area->vm_buf);
    area->vm_buf = nullptr;
    return NOTIFY_OK;
  default:
    return NOTIFY_OK;
  }
}

static struct notifier_block zs_cpu_nb = {zs_cpu_notifier, nullptr, 0};

static void zs_unregister_cpu_notifier() {
  cpu_maps_update_begin();
  int cpu;
  // Each online CPU's buffer is freed as if the CPU had died, then the notifier is removed, all
  // inside the CPU-map section.
  for_each_online_cpu(cpu) zs_cpu_notifier(nullptr, CPU_DEAD, (void *)(long)cpu);
  __unregister_cpu_notifier(&zs_cpu_nb);
  cpu_maps_update_done();
}

int zs_init() {
  cpu_maps_update_begin();
  // Registration and the buffer allocation for online CPUs run in one CPU-map section, so no CPU
  // comes up between them without a buffer.
  __register_cpu_notifier(&zs_cpu_nb);
  int cpu;
  for_each_online_cpu(cpu) {
    if (notifier_to_errno(zs_cpu_notifier(nullptr, CPU_UP_PREPARE, (void *)(long)cpu))) {
      // The section is left first, because zs_unregister_cpu_notifier enters it itself.
      cpu_maps_update_done();
      zs_unregister_cpu_notifier();
      return -ENOMEM;
    }
  }
  cpu_maps_update_done();
  // Set only on success, which lets the class walks in compaction and the shrinker's count run.
  zs_size_classes = ZS_SIZE_CLASSES;
  return 0;
}

void zs_exit() { zs_unregister_cpu_notifier(); }

#if !defined(VOREX_NATIVE)
device_initcall(zs_init);
#endif

// The vmalloc front end: kernel page tables of the window, the vmalloc family, vmap, freeing
// (deferred from interrupt context), reads and writes for /dev/kmem and /proc/kcore, user
// mappings of vmalloc memory and the /proc/vmallocinfo lines.
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorex/bitops.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/proc_fs.h>
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/kernel.h>
#include <vorex/llist.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/percpu.h>
#include <vorex/pfn.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/seq_file.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>
#include <vorex/workqueue.h>

#include "vmalloc_internal.h"

// Kernel mappings: cachable, present, writable, global, valid, dirty.
static unsigned long page_kernel() { return _page_cachable_default | 0x1cful; }

// Set on the user vma by remap_vmalloc_range_partial, and only once every page of the range has
// been inserted.
#define VM_DONTEXPAND_DONTDUMP 0x4040000ul
// True when no bit below the page boundary is set: with 4096-byte pages, 0x5000 passes and 0x5010
// fails.
#define PAGE_ALIGNED(a) (((unsigned long)(a) & ~PAGE_MASK) == 0)
#define SHMLBA 0x40000ul  // the cache-alias distance

// --- Page tables.

static void set_kernel_pte(pte_t *pte, pte_t val) {
  *pte = val;
  // Both halves of a TLB pair must be global for the pair to be.
  if (val & _PAGE_GLOBAL) {
    // XOR with the entry size flips between the two entries of a pair: with 4-byte entries, the
    // entry at offset 0x10 pairs with 0x14 and 0x14 pairs with 0x10.
    pte_t *buddy = (pte_t *)((unsigned long)pte ^ sizeof(pte_t));
    // Only an empty buddy gets the bit. The OR is atomic, so bits stored into the buddy at the
    // same moment are kept.
    if (*buddy == 0) __atomic_fetch_or(buddy, _PAGE_GLOBAL, __ATOMIC_SEQ_CST);
  }
}

// Maps pages[0], pages[1], and so on, one per page of [start, end), into init_mm's two-level
// tables. A PTE table is allocated where the pgd still points at invalid_pte_table. Returns the
// number of pages mapped or -ENOMEM. Neither the cache nor the TLB is flushed here; callers do
// that.
static int vmap_page_range_noflush(unsigned long start, unsigned long end, unsigned long prot, struct page **pages) {
  BUG_ON(start >= end);
  int nr = 0;
  for (unsigned long addr = start; addr < end; addr += PAGE_SIZE, nr++) {
    pgd_t *pgd = init_mm.pgd + pgd_index(addr);
    // If the table allocation fails, the pages already mapped by earlier iterations stay mapped.
    if (*pgd == (pgd_t)invalid_pte_table && __pte_alloc_kernel(pgd, addr)) return -ENOMEM;
    pte_t *pte = (pte_t *)*pgd + pte_index(addr);
    struct page *page = pages[nr];
    // Any bit besides global means the entry is in use, so the page is not mapped over it.
    if (WARN_ON(*pte & ~_PAGE_GLOBAL)) return -ENOMEM;
    if (WARN_ON(!page)) return -ENOMEM;
    set_kernel_pte(pte, (pte_t)(page_to_pfn(page) << _PFN_SHIFT) | (pte_t)prot);
  }
  // The count is returned rather than 0: a range of three pages gives 3. map_vm_area turns a
  // positive count into 0.
  return nr;
}

// Clears entries one pgd span at a time. It frees no PTE table and flushes nothing;
// unmap_kernel_range adds the flushes.
static void vunmap_page_range(unsigned long addr, unsigned long end) {
  BUG_ON(addr >= end);
  while (addr < end) {
    pgd_t *pgd = init_mm.pgd + pgd_index(addr);
    // This is the start of the next pgd span: with a 4 MB PGDIR_SIZE, 0x00401000 gives 0x00800000.
    // The value is 0 when the span is the last one below the top of the address space, so it is
    // clamped to end.
    unsigned long next = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
    if (next > end || next == 0) next = end;
    if (*pgd == (pgd_t)invalid_pte_table) {
      addr = next;
      continue;
    }
    // A pgd with bits below the page mask is not a table pointer, so it is reset instead of being
    // walked.
    if (*pgd & ~PAGE_MASK) {
      printk(KERN_ERR "bad pgd %08lx at %08lx\n", (unsigned long)*pgd, addr);
      *pgd = (pgd_t)invalid_pte_table;
      addr = next;
      continue;
    }
    for (; addr < next; addr += PAGE_SIZE) {
      pte_t *pte = (pte_t *)*pgd + pte_index(addr);
      pte_t old = *pte;
      *pte = old & _PAGE_GLOBAL;
      // Warns when an entry held bits other than global but was not present.
      WARN_ON((old & ~_PAGE_GLOBAL) && !(old & _PAGE_PRESENT));
    }
  }
}

// Returns the page count on success, not 0.
int map_kernel_range_noflush(unsigned long addr, unsigned long size, unsigned long prot, struct page **pages) {
  return vmap_page_range_noflush(addr, addr + size, prot, pages);
}

void unmap_kernel_range_noflush(unsigned long addr, unsigned long size) { vunmap_page_range(addr, addr + size); }

// The cache is flushed while the range is still mapped. The TLB is flushed only after the entries
// are cleared, so no old translation survives.
void unmap_kernel_range(unsigned long addr, unsigned long size) {
  unsigned long end = addr + size;
  flush_cache_vunmap(addr, end);
  vunmap_page_range(addr, end);
  flush_tlb_kernel_range(addr, end);
}

// Maps get_vm_area_size(area) bytes, so pages must hold that many page pointers. A failure can
// leave part of the range mapped.
int map_vm_area(struct vm_struct *area, unsigned long prot, struct page **pages) {
  unsigned long addr = (unsigned long)area->addr;
  unsigned long end = addr + get_vm_area_size(area);
  int err = vmap_page_range_noflush(addr, end, prot, pages);
  flush_cache_vmap(addr, end);
  return err > 0 ? 0 : err;
}

// Walks init_mm's two levels. It returns null when the pgd has no table or the entry is not
// present.
struct page *vmalloc_to_page(const void *vmalloc_addr) {
  unsigned long addr = (unsigned long)vmalloc_addr;
  pgd_t pgd = init_mm.pgd[pgd_index(addr)];
  if (pgd == (pgd_t)invalid_pte_table) return nullptr;
  pte_t pte = ((pte_t *)pgd)[pte_index(addr)];
  if (!(pte & _PAGE_PRESENT)) return nullptr;
  // This undoes the shift in vmap_page_range_noflush.
  return pfn_to_page(pte >> _PFN_SHIFT);
}

unsigned long vmalloc_to_pfn(const void *vmalloc_addr) { return page_to_pfn(vmalloc_to_page(vmalloc_addr)); }

// --- Freeing.

// Frees from interrupt context wait on a lock-free list for this CPU's work item.
struct vfree_deferred {
  // Addresses waiting to be freed. Each node is the first word of the vmalloc area itself.
  struct llist_head list;
  // The work item that runs free_work for this CPU's list.
  struct work_struct wq;
};
// Indexed by smp_processor_id() in vfree and set up in vmalloc_init.
static struct vfree_deferred vfree_deferred[NR_CPUS];

// Removes the area, which unmaps it and frees its range lazily. Only then are the pages freed,
// when deallocate_pages is nonzero, followed by the page array and the descriptor. Unmapping first
// means no kernel mapping is left pointing at freed pages.
static void __vunmap(const void *addr, int deallocate_pages) {
  if (!addr) return;
  if (WARN(!PAGE_ALIGNED(addr), "Trying to vfree() bad address (%p)\n", addr)) return;

  struct vm_struct *area = remove_vm_area(addr);
  if (unlikely(!area)) {
    WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
    return;
  }
  // vunmap passes 0, because the pages behind a vmap belong to its caller.
  if (deallocate_pages) {
    for (unsigned int i = 0; i < area->nr_pages; i++) {
      struct page *page = area->pages[i];
      BUG_ON(!page);
      __free_pages(page, 0);
    }
    // kvfree is used because a large page array comes from vmalloc itself.
    kvfree(area->pages);
  }
  kfree(area);
}

// Takes the whole list in one exchange, so frees added meanwhile start a new batch.
static void free_work(struct work_struct *w) {
  struct vfree_deferred *p = container_of(w, struct vfree_deferred, wq);
  struct llist_node *t = llist_del_all(&p->list);
  while (t) {
    // The link is read before __vunmap frees the memory that holds it.
    struct llist_node *next = t->next;
    __vunmap(t, 1);
    t = next;
  }
}

void vfree(const void *addr) {
  // NMI context is refused outright. Interrupt context is deferred to process context through this
  // CPU's work item.
  BUG_ON(in_nmi());
  if (!addr) return;
  if (unlikely(in_interrupt())) {
    // llist_add returns true only when the list was empty, so one schedule_work covers every free
    // queued before free_work runs.
    struct vfree_deferred *p = &vfree_deferred[smp_processor_id()];
    // The freed memory's first word links it into the list.
    if (llist_add((struct llist_node *)addr, &p->list)) schedule_work(&p->wq);
  } else {
    __vunmap(addr, 1);
  }
}

void vunmap(const void *addr) {
  // Only the mapping and the range are released; the pages stay with the caller.
  BUG_ON(in_interrupt());
  if (addr) __vunmap(addr, 0);
}

void kvfree(const void *addr) {
  // The choice follows the address: inside the vmalloc window means vfree, anything else means
  // kfree.
  if (is_vmalloc_addr(addr))
    vfree(addr);
  else
    kfree(addr);
}

// --- Mapping pages and allocating memory.

void *vmap(struct page **pages, unsigned int count, unsigned long flags, unsigned long prot) {
  // A request for more pages than there is RAM fails before any range is reserved. The byte size
  // is count << PAGE_SHIFT, for example 3 pages give 12288 with 4096-byte pages.
  if (count > totalram_pages) return nullptr;
  struct vm_struct *area = get_vm_area_caller((unsigned long)count << PAGE_SHIFT, flags, __builtin_return_address(0));
  if (!area) return nullptr;
  if (map_vm_area(area, prot, pages)) {
    // vunmap releases the range and the descriptor but leaves the caller's pages alone.
    vunmap(area->addr);
    return nullptr;
  }
  return area->addr;
}

// Fills a reserved area in three steps: the page-pointer array, each page, then the mapping. Any
// failure after the array exists ends in vfree, which releases the pages obtained so far, the
// array, the range and the descriptor.
static void *__vmalloc_area_node(struct vm_struct *area, gfp_t gfp_mask, unsigned long prot, int node) {
  // The array keeps only the reclaim bits of the caller's mask and is zeroed, so slots not yet
  // filled are null.
  const gfp_t nested_gfp = (gfp_mask & GFP_RECLAIM_MASK) | __GFP_ZERO;
  // Single-page failures stay quiet, because the fail path reports the whole allocation once.
  const gfp_t alloc_mask = gfp_mask | __GFP_NOWARN;
  unsigned int nr_pages = (unsigned int)(get_vm_area_size(area) >> PAGE_SHIFT);
  unsigned long array_size = (unsigned long)nr_pages * sizeof(struct page *);
  struct page **pages;

  area->nr_pages = nr_pages;
  // An array larger than a page comes from vmalloc recursively: with 4096-byte pages and 4-byte
  // pointers, that is any area of more than 1024 pages.
  if (array_size > PAGE_SIZE) {
    pages = (struct page **)__vmalloc_node_range(array_size, 1, VMALLOC_START, VMALLOC_END, nested_gfp | __GFP_HIGHMEM,
                                                 page_kernel(), 0, node, area->caller);
  } else {
    pages = (struct page **)kmalloc(array_size, nested_gfp);
  }
  area->pages = pages;
  // No pages exist yet, so the range and the descriptor are released directly instead of through
  // vfree.
  if (!area->pages) {
    remove_vm_area(area->addr);
    kfree(area);
    return nullptr;
  }

  for (unsigned int i = 0; i < area->nr_pages; i++) {
    struct page *page = alloc_pages(alloc_mask, 0);
    if (unlikely(!page)) {
      area->nr_pages = i;  // only these are freed
      goto fail;
    }
    area->pages[i] = page;
    // Yields between pages only when the caller's mask allows sleeping.
    if (gfp_mask & __GFP_DIRECT_RECLAIM) _cond_resched();
  }

  // On a mapping failure nr_pages is still the full count, so vfree frees every page.
  if (map_vm_area(area, prot, pages)) goto fail;
  return area->addr;

fail:
  warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure, allocated %ld of %ld bytes\n",
                    (long)area->nr_pages * (long)PAGE_SIZE, (long)area->size);
  vfree(area->addr);
  return nullptr;
}

// Rounds the size up to whole pages, for example 5000 bytes to 8192 with 4096-byte pages, and
// rejects 0 or more pages than RAM. The range is reserved with VM_UNINITIALIZED, and that flag is
// cleared only after the pages are mapped.
void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                           gfp_t gfp_mask, unsigned long prot, unsigned long vm_flags, int node, const void *caller) {
  unsigned long real_size = size;
  size = PFN_ALIGN(size);
  if (!size || (size >> PAGE_SHIFT) > totalram_pages) goto fail;
  {
    struct vm_struct *area = vmalloc_get_area_node(size, align, VM_ALLOC | VM_UNINITIALIZED | vm_flags, start, end,
                                                   node, gfp_mask, caller);
    if (!area) goto fail;
    void *addr = __vmalloc_area_node(area, gfp_mask, prot, node);
    // __vmalloc_area_node has already warned and released everything.
    if (!addr) return nullptr;
    // A reader that sees the flag clear sees the whole page array.
    smp_wmb();
    area->flags &= ~VM_UNINITIALIZED;
    return addr;
  }
fail:
  warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure: %lu bytes\n", real_size);
  return nullptr;
}

static void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, unsigned long prot, int node,
                            const void *caller) {
  return __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp_mask, prot, 0, node, caller);
}

// Each wrapper records the address of its own caller, which /proc/vmallocinfo prints.
#define RET_IP __builtin_return_address(0)

void *__vmalloc(unsigned long size, gfp_t gfp_mask, unsigned long prot) {
  return __vmalloc_node(size, 1, gfp_mask, prot, -1, RET_IP);
}
// The wrappers differ only in the gfp bits, the node and the alignment. The z variants add
// __GFP_ZERO, and those without __GFP_HIGHMEM keep pages out of high memory.
void *vmalloc(unsigned long size) { return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM, page_kernel(), -1, RET_IP); }
void *vzalloc(unsigned long size) {
  return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, page_kernel(), -1, RET_IP);
}
void *vmalloc_node(unsigned long size, int node) {
  return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM, page_kernel(), node, RET_IP);
}
void *vzalloc_node(unsigned long size, int node) {
  return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, page_kernel(), node, RET_IP);
}
// Uses the same protection as vmalloc.
void *vmalloc_exec(unsigned long size) {
  return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM, page_kernel(), -1, RET_IP);
}
// Without __GFP_HIGHMEM, the pages come from low memory.
void *vmalloc_32(unsigned long size) { return __vmalloc_node(size, 1, GFP_KERNEL, page_kernel(), -1, RET_IP); }

// Memory a user mapping may show: marked so that remap_vmalloc_range accepts it.
static void *mark_usermap(void *ret) {
  // A null result from the allocator is passed through unchanged. For a non-null one, find_vm_area
  // finds the area that was just reserved.
  if (ret) {
    struct vm_struct *area = find_vm_area(ret);
    area->flags |= VM_USERMAP;
  }
  return ret;
}
void *vmalloc_user(unsigned long size) {
  // Zeroed, so no earlier kernel data reaches the user mapping, and aligned to SHMLBA.
  return mark_usermap(__vmalloc_node_range(size, SHMLBA, VMALLOC_START, VMALLOC_END,
                                           GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, page_kernel(), 0, -1, RET_IP));
}
void *vmalloc_32_user(unsigned long size) {
  // Zeroed and low memory, with only page alignment.
  return mark_usermap(__vmalloc_node(size, 1, GFP_KERNEL | __GFP_ZERO, page_kernel(), -1, RET_IP));
}

// A range with page tables but nothing mapped: the caller fills the entries it is handed.
struct vm_struct *alloc_vm_area(size_t size, u32 **ptes) {
  // VM_IOREMAP gives the power-of-two alignment worked out in __get_vm_area_node and makes vread
  // show the range as zeros.
  struct vm_struct *area = get_vm_area_caller(size, VM_IOREMAP, RET_IP);
  if (!area) return nullptr;
  unsigned long addr = (unsigned long)area->addr;
  // The size is not rounded here: 5000 bytes visit addr and addr + 4096, so ptes must have room
  // for two entries.
  for (unsigned long a = addr; a < addr + size; a += PAGE_SIZE) {
    pgd_t *pgd = init_mm.pgd + pgd_index(a);
    if (*pgd == (pgd_t)invalid_pte_table && __pte_alloc_kernel(pgd, a)) {
      // PTE tables allocated for earlier pages stay in place.
      free_vm_area(area);
      return nullptr;
    }
    // ptes may be null; then only the tables are built.
    if (ptes) *ptes++ = (pte_t *)*pgd + pte_index(a);
  }
  return area;
}

// --- Reading and writing for /dev/kmem and /proc/kcore.

// Copies between buf and the pages behind [addr, addr + count), page by page: a read gives
// zeros where nothing is mapped, a write skips such pages.
static void aligned_vcopy(char *buf, char *addr, unsigned long count, bool write) {
  // Splits the copy at page boundaries: offset 0xf00 with count 0x300 gives a 0x100-byte piece and
  // then a 0x200-byte piece.
  while (count) {
    unsigned long offset = (unsigned long)addr & ~PAGE_MASK;
    unsigned long length = PAGE_SIZE - offset;
    if (length > count) length = count;
    struct page *p = vmalloc_to_page(addr);
    char *map = p ? (char *)page_address(p) + offset : nullptr;
    if (map) {
      // Faults are disabled during the copy, which runs under vmap_area_lock.
      pagefault_disable();
      if (write)
        memcpy(map, buf, length);
      else
        memcpy(buf, map, length);
      pagefault_enable();
    } else if (!write) {
      memset(buf, 0, length);
    }
    addr += length;
    buf += length;
    count -= length;
  }
}

// Walks [addr, addr + count) over the mapped areas in address order, under vmap_area_lock: the
// bytes before each area go to gap(buf, n), each piece inside an area to piece(vm, buf, addr, n);
// the walk stops at the end of the last area. The caller's clamped count is returned in *len.
template <typename Gap, typename Piece>
static char *walk_vm_areas(char *buf, char *addr, unsigned long count, unsigned long *len, Gap gap, Piece piece) {
  // -(unsigned long)addr is the distance to the top of the address space. With 32-bit longs, addr
  // 0xfffff000 with count 0x2000 becomes count 0x1000.
  if ((unsigned long)addr + count < count) count = -(unsigned long)addr;
  *len = count;

  // The lock is held for the whole walk, so no area is removed while it is being copied.
  spin_guard guard(&vmap_area_lock);
  struct vmap_area *va;
  list_for_each_entry(va, &vmap_area_list, list) {
    if (!count) break;
    // Areas without a descriptor are skipped, so their bytes are treated as gap or tail.
    if (!(va->flags & VM_VM_AREA)) continue;
    struct vm_struct *vm = va->vm;
    char *vaddr = (char *)vm->addr;
    if (addr >= vaddr + get_vm_area_size(vm)) continue;
    // If the gap before this area reaches past the request, the rest is gap and the walk ends.
    if (addr < vaddr) {
      unsigned long skip = (unsigned long)(vaddr - addr);
      if (skip >= count) {
        gap(buf, count);
        return buf + count;
      }
      gap(buf, skip);
      buf += skip;
      addr += skip;
      count -= skip;
    }
    // n is the number of bytes left in this area from addr, cut down to what remains of the
    // request.
    unsigned long n = (unsigned long)(vaddr + get_vm_area_size(vm) - addr);
    if (n > count) n = count;
    piece(vm, buf, addr, n);
    buf += n;
    addr += n;
    count -= n;
  }
  // Returns the position after the last byte handled. Bytes beyond the last area are left to the
  // caller.
  return buf;
}

// Returns 0 when count is 0 or no area lies at or above addr. Otherwise it returns the clamped
// count, with gaps and the tail read as zeros.
long vread(char *buf, char *addr, unsigned long count) {
  unsigned long buflen;
  char *end = walk_vm_areas(
      buf, addr, count, &buflen, [](char *b, unsigned long n) { memset(b, 0, n); },
      [](struct vm_struct *vm, char *b, char *a, unsigned long n) {
        if (!(vm->flags & VM_IOREMAP))
          aligned_vcopy(b, a, n, false);
        else
          memset(b, 0, n);  // device memory reads as a hole
      });
  if (end == buf) return 0;
  // Zero-fills the part beyond the last area, so the whole buflen is defined.
  if (end != buf + buflen) memset(end, 0, buflen - (unsigned long)(end - buf));
  return (long)buflen;
}

// Gaps and ioremap areas are skipped. The clamped count is returned if at least one piece was
// written, and 0 otherwise; a range that touches only an ioremap area gives 0.
long vwrite(char *buf, char *addr, unsigned long count) {
  unsigned long buflen;
  int copied = 0;
  walk_vm_areas(buf, addr, count, &buflen, [](char *, unsigned long) {},
                [&copied](struct vm_struct *vm, char *b, char *a, unsigned long n) {
                  if (!(vm->flags & VM_IOREMAP)) {
                    aligned_vcopy(b, a, n, true);
                    copied++;
                  }
                });
  return copied ? (long)buflen : 0;
}

// --- User mappings of vmalloc memory.

int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long size) {
  // Rounds the size up to whole pages: 100 bytes maps one page.
  size = PFN_ALIGN(size);
  if (!PAGE_ALIGNED(uaddr) || !PAGE_ALIGNED(kaddr)) return -EINVAL;
  struct vm_struct *area = find_vm_area(kaddr);
  if (!area) return -EINVAL;
  // Only areas marked by mark_usermap, that is from vmalloc_user or vmalloc_32_user, may be mapped
  // into user space.
  if (!(area->flags & VM_USERMAP)) return -EINVAL;
  // The rounded range must end inside the area, or nothing is inserted.
  if ((unsigned long)kaddr + size > (unsigned long)area->addr + get_vm_area_size(area)) return -EINVAL;

  while (size) {
    struct page *page = vmalloc_to_page(kaddr);
    int ret = vm_insert_page(vma, uaddr, page);
    // A failed insert returns at once, and the pages inserted before it stay in the vma.
    if (ret) return ret;
    uaddr += PAGE_SIZE;
    kaddr = (char *)kaddr + PAGE_SIZE;
    size -= PAGE_SIZE;
  }
  vma->vm_flags |= VM_DONTEXPAND_DONTDUMP;
  return 0;
}

int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff) {
  // Maps the whole vma, starting pgoff pages into the allocation: pgoff 2 with 4096-byte pages
  // starts 8192 bytes in.
  return remap_vmalloc_range_partial(vma, vma->vm_start, (char *)addr + (pgoff << PAGE_SHIFT),
                                     vma->vm_end - vma->vm_start);
}

// --- /proc/vmallocinfo.

// The lock is held from start to stop, across the reads in between.
static void *s_start(struct seq_file *, loff_t *pos) VX_ACQUIRE(vmap_area_lock) {
  // Walks to the *pos-th area. The lock is taken even when this returns null, because s_stop
  // releases it either way.
  loff_t n = *pos;
  spin_lock(&vmap_area_lock);
  struct vmap_area *va;
  list_for_each_entry(va, &vmap_area_list, list) {
    if (n == 0) return va;
    n--;
  }
  return nullptr;
}

static void *s_next(struct seq_file *, void *p, loff_t *pos) VX_REQUIRES(vmap_area_lock) {
  struct vmap_area *va = (struct vmap_area *)p;
  ++*pos;
  // Returns null after the last area in the list.
  return va->list.next == &vmap_area_list ? nullptr : list_entry(va->list.next, struct vmap_area, list);
}

static void s_stop(struct seq_file *, void *) VX_RELEASE(vmap_area_lock) { spin_unlock(&vmap_area_lock); }

int vmalloc_info_show(struct seq_file *m, void *p) {
  struct vmap_area *va = (struct vmap_area *)p;
  // Areas being torn down, and vm_map_ram blocks, carry no descriptor.
  if (!(va->flags & VM_VM_AREA)) return 0;
  struct vm_struct *v = va->vm;
  seq_printf(m, "0x%pK-0x%pK %7ld", v->addr, (char *)v->addr + v->size, (long)v->size);
  if (v->caller) seq_printf(m, " %pS", v->caller);
  if (v->nr_pages) seq_printf(m, " pages=%d", (int)v->nr_pages);
  if (v->phys_addr) seq_printf(m, " phys=%llx", (unsigned long long)v->phys_addr);
  if (v->flags & VM_IOREMAP) seq_puts(m, " ioremap");
  if (v->flags & VM_ALLOC) seq_puts(m, " vmalloc");
  if (v->flags & VM_MAP) seq_puts(m, " vmap");
  if (v->flags & VM_USERMAP) seq_puts(m, " user");
  // Marks areas whose page array came from vmalloc, that is arrays larger than a page.
  if (is_vmalloc_addr(v->pages)) seq_puts(m, " vpages");
  seq_putc(m, '\n');
  return 0;
}

// Positional, in the order of the seq_operations fields: start, stop, next, show.
const struct seq_operations vmalloc_op = {s_start, s_stop, s_next, vmalloc_info_show};

// /proc/vmallocinfo: the areas with their callers' addresses, for root only.
static int vmalloc_open(struct inode *, struct file *file) { return seq_open(file, &vmalloc_op); }

static constinit const struct file_operations proc_vmalloc_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = vmalloc_open,
    .release = seq_release,
};

static int __init proc_vmalloc_init() {
  proc_create("vmallocinfo", 0400, nullptr, &proc_vmalloc_operations);
  return 0;
}
module_init(proc_vmalloc_init);

// --- Boot.

void vmalloc_init() {
  // vmap_areas_init runs last because it sets vmap_initialized, after which vm_area_add_early is
  // refused.
  vmap_block_queues_init();
  for (int cpu = 0; cpu < NR_CPUS; cpu++) {
    init_llist_head(&vfree_deferred[cpu].list);
    INIT_WORK(&vfree_deferred[cpu].wq, free_work);
  }
  vmap_areas_init();
}

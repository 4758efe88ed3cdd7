// Kernel virtual areas in the vmalloc window: address ranges, vmalloc memory, vmap and the small
// per-CPU mappings of vm_map_ram.
#pragma once

#include <vorex/gfp.h>
#include <vorex/list.h>
#include <vorex/llist.h>
#include <vorex/rbtree.h>
#include <vorex/rcupdate.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

struct notifier_block;
struct page;
struct seq_file;
struct seq_operations;
struct vm_area_struct;

// Area flags (the words /proc/vmallocinfo prints for the first four).
#define VM_IOREMAP 0x00000001ul       // device register window, aligned by size
#define VM_ALLOC 0x00000002ul         // vmalloc memory, pages owned by the area
#define VM_MAP 0x00000004ul           // pages mapped with vmap
#define VM_USERMAP 0x00000008ul       // may be mapped into user space
#define VM_UNINITIALIZED 0x00000020ul // being populated
#define VM_NO_GUARD 0x00000040ul      // no trailing guard page

// The window's bounds (kernel virtual addresses). Modules share it.
#define VMALLOC_START 0xE0000000ul
#define VMALLOC_END 0xFF1ED000ul

// The largest ioremap alignment (2^19) and the smallest (one page).
#define IOREMAP_MAX_ORDER 19

struct vm_struct {
  struct vm_struct *next;  // boot-time vmlist only
  void *addr;
  unsigned long size;  // including the guard page after the area
  unsigned long flags;
  struct page **pages;
  unsigned int nr_pages;
  phys_addr_t phys_addr;
  const void *caller;
};

// vmap_area.flags: the range carries a vm_struct.
#define VM_VM_AREA 0x04ul

struct vmap_area {
  unsigned long va_start;
  unsigned long va_end;  // the guard page, when there is one, is inside
  unsigned long flags;
  struct rb_node rb_node;  // in vmap_area_root, by start address
  struct list_head list;   // in vmap_area_list, address order (RCU readers)
  struct llist_node purge_list;
  struct vm_struct *vm;
  struct rcu_head rcu_head;
};

// The usable size of an area: without its guard page.
static inline unsigned long get_vm_area_size(const struct vm_struct *area) {
  return (area->flags & VM_NO_GUARD) ? area->size : area->size - 4096;
}

// --- Allocating and freeing memory.
void *__vmalloc(unsigned long size, gfp_t gfp_mask, unsigned long prot);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_user(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *vmalloc_exec(unsigned long size);
void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                           gfp_t gfp_mask, unsigned long prot, unsigned long vm_flags, int node, const void *caller);
// vmalloc, vzalloc, vfree and kvfree are declared in <vorex/slab.h>.

// Maps count existing pages; vunmap undoes it without freeing the pages.
void *vmap(struct page **pages, unsigned int count, unsigned long flags, unsigned long prot);
void vunmap(const void *addr);

int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long size);
int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff);

struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
long vread(char *buf, char *addr, unsigned long count);
long vwrite(char *buf, char *addr, unsigned long count);

// --- Reserving ranges (no pages).
struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end);
struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
                                       unsigned long end, const void *caller);
struct vm_struct *find_vm_area(const void *addr);
// Unlists the area that starts at addr, clears its page tables and returns its descriptor (the
// caller frees it), or NULL.
struct vm_struct *remove_vm_area(const void *addr);
void free_vm_area(struct vm_struct *area);
// A range of page tables without pages: ptes (when given) receives a pointer per entry.
struct vm_struct *alloc_vm_area(size_t size, u32 **ptes);

// --- Page tables of the window.
int map_kernel_range_noflush(unsigned long start, unsigned long size, unsigned long prot, struct page **pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
void unmap_kernel_range(unsigned long addr, unsigned long size);
int map_vm_area(struct vm_struct *area, unsigned long prot, struct page **pages);

// --- Short mappings from per-CPU blocks.
void *vm_map_ram(struct page **pages, unsigned int count, int node, unsigned long prot);
void vm_unmap_ram(const void *mem, unsigned int count);
void vm_unmap_aliases();

// --- Per-CPU chunks: nr_vms ranges at offsets[i] from one common base, sizes[i] long.
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align);
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);

// --- Address-space bookkeeping.
int register_vmap_purge_notifier(struct notifier_block *nb);
int unregister_vmap_purge_notifier(struct notifier_block *nb);
void set_iounmap_nonlazy();
int is_vmalloc_or_module_addr(const void *x);
static inline bool is_vmalloc_addr(const void *x) {
  unsigned long a = (unsigned long)x;
  return a >= VMALLOC_START && a < VMALLOC_END;
}
void vm_area_add_early(struct vm_struct *vm);
void vm_area_register_early(struct vm_struct *vm, size_t align);
void vmalloc_init();

// The /proc/vmallocinfo line of one area (the file itself is registered with /proc).
int vmalloc_info_show(struct seq_file *m, void *p);
extern const struct seq_operations vmalloc_op;

// Kernel virtual areas in the vmalloc window.
#pragma once

#include <vorex/types.h>

#define VM_IOREMAP 0x00000001ul

// The window's bounds (kernel virtual addresses).
#define VMALLOC_START 0xE0000000ul
#define VMALLOC_END 0xFF1ED000ul

struct page;

struct vm_struct {
  struct vm_struct *next;
  void *addr;
  unsigned long size;  // including the guard page after the area
  unsigned long flags;
  phys_addr_t phys_addr;
};

// Reserves size bytes (rounded up to pages) of the window, plus a guard page; NULL when full.
struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
// Unlists the area that starts at addr and returns its descriptor (the caller frees it), or NULL.
struct vm_struct *remove_vm_area(const void *addr);
// Unmaps and releases the area that starts at addr.
void vunmap(const void *addr);

// The page mapped at a window address, or NULL.
struct page *vmalloc_to_page(const void *addr);

// --- Page tables of the window.
int map_kernel_range_noflush(unsigned long start, unsigned long size, unsigned long prot, struct page **pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);

// --- Per-CPU chunks: nr_vms ranges at offsets[i] from one common base, sizes[i] long.
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align);
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);

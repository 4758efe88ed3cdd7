// Kernel virtual areas in the vmalloc window.
#pragma once

#include <vorex/types.h>

#define VM_IOREMAP 0x00000001ul

// The window's bounds (kernel virtual addresses).
#define VMALLOC_START 0xE0000000ul
#define VMALLOC_END 0xFF1ED000ul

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

// Page records and address spaces. The address-space records hold only the fields used so far,
// in their final order.
#pragma once

#include <vorex/atomic.h>
#include <vorex/list.h>
#include <vorex/types.h>

struct address_space;
struct mem_cgroup;

// The record of one page frame: nine 32-bit words on the kernel.
struct page {
  unsigned long flags;  // bits 0-20 page flags, bit 24 zone index, bits 25-31 section number
  struct address_space *mapping;
  unsigned long index;
  atomic_t page_map_count;  // page-table mappings minus one; -128 marks a free buddy block
  atomic_t _refcount;
  struct list_head lru;
  unsigned long private_;
  struct mem_cgroup *mem_cgroup;
};
#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct page) == 36, "the page record is nine 32-bit words");
static_assert(__builtin_offsetof(struct page, _refcount) == 16);
static_assert(__builtin_offsetof(struct page, lru) == 20);
#endif

#if !defined(VOREX_NATIVE)
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <vorex/cpumask.h>

struct mm_struct {
  pgd_t *pgd;
  mm_context_t context;
  struct cpumask cpu_vm_mask;
};

struct vm_area_struct {
  struct mm_struct *vm_mm;
  unsigned long vm_start, vm_end;
  unsigned long vm_flags;
};

static inline struct cpumask *mm_cpumask(struct mm_struct *mm) { return &mm->cpu_vm_mask; }

#define VM_READ 0x1ul
#define VM_WRITE 0x2ul
#define VM_EXEC 0x4ul
#define VM_SHARED 0x8ul
#endif

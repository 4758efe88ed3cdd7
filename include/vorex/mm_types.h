// Address spaces and their areas. The records hold only the fields used so far, in their final
// order.
#pragma once

#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <vorex/cpumask.h>
#include <vorex/types.h>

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

struct page;

static inline struct cpumask *mm_cpumask(struct mm_struct *mm) { return &mm->cpu_vm_mask; }

#define VM_READ 0x1ul
#define VM_WRITE 0x2ul
#define VM_EXEC 0x4ul
#define VM_SHARED 0x8ul

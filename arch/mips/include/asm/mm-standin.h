// STANDIN: the least of the generic address-space types that the TLB and cache code need,
// until the memory-management core brings the real ones.
#pragma once

#include <asm/pgtable.h>
#include <vorex/cpumask.h>
#include <vorex/types.h>

typedef struct {
  u32 asid[NR_CPUS];  // per CPU: generation above bit 7, hardware ASID in bits 7..0; 0 = none
  unsigned long vdso;
} mm_context_t;

struct mm_struct {
  pgd_t *pgd;
  mm_context_t context;
  struct cpumask cpu_vm_mask;
};

#define VM_READ 0x1ul
#define VM_WRITE 0x2ul
#define VM_EXEC 0x4ul
#define VM_SHARED 0x8ul

struct vm_area_struct {
  struct mm_struct *vm_mm;
  unsigned long vm_start, vm_end;
  unsigned long vm_flags;
};

struct page;

static inline struct cpumask *mm_cpumask(struct mm_struct *mm) { return &mm->cpu_vm_mask; }

// STANDIN: the current task's active address space on this CPU (the scheduler's).
struct mm_struct *current_active_mm();
void set_current_active_mm(struct mm_struct *mm);

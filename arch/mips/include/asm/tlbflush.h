// TLB operations on the calling CPU (the cross-CPU forms live with the SMP code).
#pragma once

#include <vorex/mm_types.h>
#include <vorex/sched.h>
#include <vorex/types.h>

void local_flush_tlb_all();
void local_flush_tlb_mm(struct mm_struct *mm);
void local_flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void local_flush_tlb_kernel_range(unsigned long start, unsigned long end);
void local_flush_tlb_page(struct vm_area_struct *vma, unsigned long page);
void local_flush_tlb_one(unsigned long page);
void __update_tlb(struct vm_area_struct *vma, unsigned long address, pte_t pte);
void add_wired_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                     unsigned long pagemask);
int add_temporary_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                        unsigned long pagemask);
void tlb_init();

// The same operations on every CPU that may hold the entries (SMP core).
void flush_tlb_all();
void flush_tlb_mm(struct mm_struct *mm);
void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void flush_tlb_page(struct vm_area_struct *vma, unsigned long page);
void flush_tlb_one(unsigned long vaddr);

// The hibernation image's restore code (assembly) flushes this CPU's TLB through this.
extern "C" void swsusp_flush_tlb();

// The "ntlb=" boot option (0: not given).
extern int ntlb;
extern int temp_tlb_entry;

// Test hooks of the generic memory code's stand-ins: until address spaces have areas, tests
// hand find_vma and handle_mm_fault their own answers (null: the stand-in's own).
#pragma once

struct mm_struct;
struct vm_area_struct;

extern struct vm_area_struct *(*find_vma_test_hook)(struct mm_struct *mm, unsigned long addr);
extern int (*handle_mm_fault_test_hook)(struct vm_area_struct *vma, unsigned long address, unsigned int flags);
// How often a user fault that ran out of memory handed over to the out-of-memory handler.
extern int pagefault_out_of_memory_calls;

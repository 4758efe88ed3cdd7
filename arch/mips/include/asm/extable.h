// The exception fix-up table: instructions that may fault on a bad address, each with the address
// where execution continues when it does.
//
// Every access to user memory (or to any address that may be bad) is a single instruction listed
// here. When it faults, the fault handler finds the instruction's address in the table and resumes
// at the continuation instead of reporting a kernel fault; the continuation computes the routine's
// error result.
#pragma once

#ifdef __ASSEMBLY__

// EX(fixup, insn): emit insn and list it with its continuation `fixup`. Continuation stubs
// usually live in .fixup, apart from the straight-line code. Keep listed instructions out of
// delay slots, so that the table names the instruction itself.
#define EX(fixup, insn...) \
  9: insn;                \
  .section __ex_table, "a"; \
  .word 9b, fixup;        \
  .previous

#else

#include <vorex/types.h>

struct exception_table_entry {
  u32 insn;      // address of an instruction that may fault
  u32 nextinsn;  // where execution continues when it does
};
static_assert(sizeof(struct exception_table_entry) == 8, "table entries are two words");
static_assert(__builtin_offsetof(struct exception_table_entry, insn) == 0);
static_assert(__builtin_offsetof(struct exception_table_entry, nextinsn) == 4);

struct pt_regs;

// Applies the fix-up of the frame's faulting instruction (EPC, or EPC + 4 in a delay slot):
// EPC becomes its continuation. 1 when one was found, 0 otherwise.
int fixup_exception(struct pt_regs *regs);
// Orders [start, end) by instruction address (unsigned).
void sort_extable(struct exception_table_entry *start, struct exception_table_entry *end);
// -1, 0 or 1 by the unsigned order of insn.
int cmp_ex(const void *a, const void *b);
// Drops the entries in [init_base, init_base + init_size) from both ends of a sorted table of
// *num entries starting at *start (a module's init code, which lies apart from its core).
void trim_init_extable_range(const struct exception_table_entry **start, unsigned int *num,
                             unsigned long init_base, unsigned long init_size);

// The kernel's own table, collected by the linker script.
extern const struct exception_table_entry __start___ex_table[];
extern const struct exception_table_entry __stop___ex_table[];

// Binary search of the sorted range [first, last] (both inclusive) for the entry of the
// instruction at `addr`; nullptr when there is none (also for an empty range, first > last).
static inline const struct exception_table_entry *search_extable(
    const struct exception_table_entry *first, const struct exception_table_entry *last,
    unsigned long addr) {
  long lo = 0, hi = last - first;
  while (lo <= hi) {
    long mid = lo + (hi - lo) / 2;
    if (first[mid].insn < (u32)addr)
      lo = mid + 1;
    else if (first[mid].insn > (u32)addr)
      hi = mid - 1;
    else
      return &first[mid];
  }
  return nullptr;
}

#endif

// The exception fix-up table: the fix-up decision for a frame, and sorting and trimming tables.
#include <asm/extable.h>
#include <asm/ptrace.h>
#include <vorex/extable.h>
#include <vorex/sort.h>

int fixup_exception(struct pt_regs *regs) {
  // A fault in a delay slot resumes at the continuation instead of the branch and its slot.
  const struct exception_table_entry *e = search_exception_tables(exception_epc(regs));
  if (!e) return 0;
  regs->cp0_epc = e->nextinsn;
  return 1;
}

int cmp_ex(const void *a, const void *b) {
  u32 x = ((const struct exception_table_entry *)a)->insn;
  u32 y = ((const struct exception_table_entry *)b)->insn;
  return x < y ? -1 : x > y ? 1 : 0;
}

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *end) {
  sort(start, (size_t)(end - start), sizeof(*start), cmp_ex, nullptr);
}

void trim_init_extable_range(const struct exception_table_entry **start, unsigned int *num,
                             unsigned long init_base, unsigned long init_size) {
  auto in_init = [&](const struct exception_table_entry *e) {
    return (u32)(e->insn - (u32)init_base) < (u32)init_size;  // 32-bit addresses
  };
  while (*num && in_init(*start)) {
    (*start)++;
    (*num)--;
  }
  while (*num && in_init(*start + *num - 1)) (*num)--;
}

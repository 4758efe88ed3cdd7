// The kernel's exception table (fix-ups of faulting user accesses).
#pragma once

struct exception_table_entry;

// Sorts the kernel's table by instruction address (the linker collects it in link order).
void sort_main_extable();
// The entry of the instruction at `addr` in the kernel's table (then the modules'), or nullptr.
const struct exception_table_entry *search_exception_tables(unsigned long addr);

// The kernel's own exception table: sorted once at boot, then searched by the fault handlers.
#include <asm/extable.h>
#include <vorex/extable.h>
#include <vorex/init.h>

// The linker collects the entries in link order; the binary search needs them sorted.
void __init sort_main_extable() {
  sort_extable(const_cast<struct exception_table_entry *>(__start___ex_table),
               const_cast<struct exception_table_entry *>(__stop___ex_table));
}

// Module tables are searched here too once modules can be loaded.
const struct exception_table_entry *search_exception_tables(unsigned long addr) {
  long n = __stop___ex_table - __start___ex_table;
  if (n <= 0) return nullptr;
  return search_extable(__start___ex_table, __start___ex_table + (n - 1), addr);
}

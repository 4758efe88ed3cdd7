// The kernel's exception table, searched together with the loaded modules' tables, and the
// questions "is this address kernel code or data".
#include <asm/extable.h>
#include <asm/sections.h>
#include <vorex/extable.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/module.h>

// The linker collects the entries in link order; the binary search needs them sorted.
void __init sort_main_extable() {
  sort_extable(const_cast<struct exception_table_entry *>(__start___ex_table),
               const_cast<struct exception_table_entry *>(__stop___ex_table));
}

const struct exception_table_entry *search_exception_tables(unsigned long addr) {
  long n = __stop___ex_table - __start___ex_table;
  const struct exception_table_entry *e = n > 0 ? search_extable(__start___ex_table, __start___ex_table + (n - 1), addr) : nullptr;
  return e ? e : search_module_extables(addr);
}

namespace {

bool init_kernel_text(unsigned long addr) {
  return addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext;
}

}  // namespace

bool core_kernel_text(unsigned long addr) {
  if (addr >= (unsigned long)_text && addr < (unsigned long)_etext) return true;
  // Start-up code counts only while it may still run.
  return system_state == SYSTEM_BOOTING && init_kernel_text(addr);
}

bool core_kernel_data(unsigned long addr) { return addr >= (unsigned long)_sdata && addr < (unsigned long)_edata; }

bool __kernel_text_address(unsigned long addr) {
  // Saved return addresses into freed start-up code still name kernel code in traces.
  return core_kernel_text(addr) || is_module_text_address(addr) || init_kernel_text(addr);
}

bool kernel_text_address(unsigned long addr) { return core_kernel_text(addr) || is_module_text_address(addr); }

bool func_ptr_is_kernel_text(void *ptr) { return kernel_text_address((unsigned long)ptr); }

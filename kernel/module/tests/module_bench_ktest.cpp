// Benchmarks ("ktest=bench_module", make bench): the loader's costs in emulated instructions,
// each averaged over many runs in one boot. Count runs at half the instruction rate.
#include <asm/extable.h>
#include <asm/mipsregs.h>
#include <vorex/extable.h>
#include <vorex/ktest.h>
#include <vorex/module.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>

#include "kernel/module/internal.h"

extern "C" const char ktmod_image[], ktmod_image_end[];

namespace {

// The count register ticks once per two instructions, hence the factor 2; unsigned subtraction
// also survives one wrap of the register.
u32 insns_since(u32 count0) { return (read_c0_count() - count0) * 2; }

// Loads the built-in image with an empty argument string and no flags.
int load_ktmod() { return load_module_image(ktmod_image, (unsigned long)(ktmod_image_end - ktmod_image), "", 0); }

unsigned long export_value(const char *name) {
  preempt_disable();
  // Preemption stays off across find_symbol, as the loader's own callers do; 0 means not found.
  const struct kernel_symbol *sym = find_symbol(name, nullptr);
  preempt_enable();
  return sym ? sym->value : 0;
}

}  // namespace

KTEST_ALONE(bench_module, load_and_remove) {
  constexpr u32 runs = 20;
  u32 c0 = read_c0_count();
  // Each pair is a full load and unload; a failed assert ends the test.
  for (u32 i = 0; i < runs; i++) {
    KASSERT_EQ(0, load_ktmod());
    KASSERT_EQ(0, delete_module_by_name("ktmod"));
  }
  printk("ktest: bench module load and remove %u instructions per pair\n", insns_since(c0) / runs);
}

KTEST_ALONE(bench_module, references_and_fixup_search) {
  constexpr u32 runs = 1000;
  KASSERT_EQ(0, load_ktmod());
  struct module *mod;
  {
    mutex_guard guard(&module_mutex);
    mod = find_module("ktmod");
  }
  KASSERT_TRUE(mod != nullptr);
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < runs; i++) {
    // A refused get ends the loop early; the refcount check below shows the gets and puts stayed
    // balanced.
    if (!try_module_get(mod)) break;
    module_put(mod);
  }
  u32 refs = insns_since(c0) / runs;
  KEXPECT_EQ(0, module_refcount(mod));

  unsigned long insn = export_value("ktmod_ex_insn");
  const struct exception_table_entry *e = nullptr;
  c0 = read_c0_count();
  // Searches the kernel's tables and the modules' for an address that only the module's table
  // holds.
  for (u32 i = 0; i < runs; i++) e = search_exception_tables(insn);
  u32 search = insns_since(c0) / runs;
  KEXPECT_TRUE(e != nullptr);
  KEXPECT_EQ(0, delete_module_by_name("ktmod"));
  printk("ktest: bench module try_module_get + module_put %u instructions per pair\n", refs);
  printk("ktest: bench module search_exception_tables in a module %u instructions per search\n", search);
}

// The loader from kernel code: a module's symbols while it is coming and once live, address
// lookups of its text and data, its exception and bus-error tables, and the module list of
// reports after it is gone.
#include <asm/extable.h>
#include <asm/module.h>
#include <asm/sections.h>
#include <vorex/errno.h>
#include <vorex/extable.h>
#include <vorex/kallsyms.h>
#include <vorex/ktest.h>
#include <vorex/module.h>
#include <vorex/notifier.h>
#include <vorex/preempt.h>
#include <vorex/string.h>

#include "kernel/module/internal.h"
#include "log_scan.h"

extern "C" const char ktmod_image[], ktmod_image_end[];

namespace {

// Starts non-null so the check fails if the COMING event never arrives.
void *got_while_coming = (void *)1;
int coming_events, going_events;

// Ignores every module but ktmod; on COMING, the module is listed but its init has not yet
// succeeded, so __symbol_get must return null.
int on_module(struct notifier_block *, unsigned long state, void *data) {
  auto *mod = static_cast<struct module *>(data);
  if (strcmp(mod->name, "ktmod") != 0) return 0;
  if (state == MODULE_STATE_COMING) {
    coming_events++;
    // Visible, but nobody may bind to it before its init has succeeded.
    got_while_coming = __symbol_get("ktmod_fn");
  }
  if (state == MODULE_STATE_GOING) going_events++;
  return 0;
}

struct notifier_block ktmod_nb = {on_module, nullptr, 0};

unsigned long export_value(const char *name) {
  preempt_disable();
  const struct kernel_symbol *sym = find_symbol(name, nullptr);
  preempt_enable();
  return sym ? sym->value : 0;
}

}  // namespace

KTEST_LATE(module, load_lookup_unload) {
  KASSERT_EQ(0, register_module_notifier(&ktmod_nb));
  u64 from = log_seq_now();
  KASSERT_EQ(0, load_module_image(ktmod_image, (unsigned long)(ktmod_image_end - ktmod_image), "", 0));
  KEXPECT_EQ(1, coming_events);
  KEXPECT_TRUE(got_while_coming == nullptr);

  struct module *mod;
  {
    mutex_guard guard(&module_mutex);
    mod = find_module("ktmod");
  }
  KASSERT_TRUE(mod != nullptr);
  // 0 means the load's own reference, taken in module_unload_init, is gone once init has finished.
  KEXPECT_EQ(0, module_refcount(mod));
  KEXPECT_EQ(0u, mod->init_layout.size);

  // Live: the address, and one more reference.
  auto fn = reinterpret_cast<int (*)(int)>(__symbol_get("ktmod_fn"));
  KASSERT_TRUE(fn != nullptr);
  KEXPECT_EQ(1, module_refcount(mod));
  // 3 plus ktmod_data, 42.
  KEXPECT_EQ(45, fn(3));
  __symbol_put("ktmod_fn");
  KEXPECT_EQ(0, module_refcount(mod));
  KEXPECT_TRUE(__symbol_get("no_such_symbol_anywhere") == nullptr);
  KEXPECT_EQ(0, module_refcount(mod));

  unsigned long text = (unsigned long)fn, data = export_value("ktmod_data");
  KASSERT_TRUE(data != 0);
  // The __module_* lookups walk the module list, so preemption stays off around them.
  preempt_disable();
  bool text_is_text = __module_text_address(text) == mod, data_is_module = __module_address(data) == mod,
       data_is_text = __module_text_address(data) != nullptr;
  preempt_enable();
  KEXPECT_TRUE(text_is_text);
  KEXPECT_TRUE(data_is_module);
  KEXPECT_TRUE(!data_is_text);
  KEXPECT_TRUE(kernel_text_address(text));
  KEXPECT_TRUE(!kernel_text_address(data));
  // Module text is kernel text in the wide sense but not core kernel text.
  KEXPECT_TRUE(!core_kernel_text(text));

  // Its fix-up tables are searched with the kernel's.
  const struct exception_table_entry *e = search_exception_tables(export_value("ktmod_ex_insn"));
  KEXPECT_TRUE(e != nullptr && e->nextinsn == export_value("ktmod_ex_fixup"));
  // The fix-up address has no entry of its own.
  KEXPECT_TRUE(search_exception_tables(export_value("ktmod_ex_fixup")) == nullptr);
  const struct exception_table_entry *d = search_module_dbetables(export_value("ktmod_dbe_insn"));
  KEXPECT_TRUE(d != nullptr && d->nextinsn == export_value("ktmod_dbe_fixup"));
  // Saved now, because the export cannot be found after the unload.
  unsigned long dbe_insn = export_value("ktmod_dbe_insn");

  KEXPECT_EQ(0, delete_module_by_name("ktmod"));
  KEXPECT_EQ(1, going_events);
  KEXPECT_TRUE(__symbol_get("ktmod_fn") == nullptr);
  KEXPECT_TRUE(search_module_dbetables(dbe_insn) == nullptr);
  KEXPECT_TRUE(!is_module_address(text));
  print_modules();
  // Assumes the log entry of print_modules names the module just removed.
  KEXPECT_TRUE(log_has(from, " [last unloaded: ktmod]"));
  // A second delete finds nothing.
  KEXPECT_EQ(-ENOENT, delete_module_by_name("ktmod"));
  unregister_module_notifier(&ktmod_nb);
}

// Init text counts as core text only while booting; __kernel_text_address accepts it in both
// states, kernel_text_address only while booting. system_state is restored afterwards.
KTEST_LATE(module, init_text_counts_while_booting) {
  unsigned long init_addr = (unsigned long)_sinittext;
  enum system_states saved = system_state;
  system_state = SYSTEM_BOOTING;
  KEXPECT_TRUE(core_kernel_text(init_addr));
  KEXPECT_TRUE(__kernel_text_address(init_addr));
  system_state = SYSTEM_RUNNING;
  KEXPECT_TRUE(!core_kernel_text(init_addr));
  KEXPECT_TRUE(__kernel_text_address(init_addr));
  KEXPECT_TRUE(!kernel_text_address(init_addr));
  system_state = saved;
  KEXPECT_TRUE(core_kernel_data((unsigned long)&modules));
  KEXPECT_TRUE(!core_kernel_data((unsigned long)_text));
}

// find_symbol's binary search needs the kernel table strictly sorted; a duplicate name counts as
// unordered too.
KTEST_LATE(module, kernel_exports_are_sorted_and_unique) {
  long n = __stop___ksymtab - __start___ksymtab;
  KASSERT_TRUE(n > 10);
  int unordered = 0;
  for (long i = 1; i < n; i++)
    if (strcmp(__start___ksymtab[i - 1].name, __start___ksymtab[i].name) >= 0) unordered++;
  KEXPECT_EQ(0, unordered);
  // Preset to non-null so the test sees find_symbol write null for a kernel symbol.
  struct module *owner = (struct module *)1;
  preempt_disable();
  const struct kernel_symbol *sym = find_symbol("printk", &owner);
  preempt_enable();
  KEXPECT_TRUE(sym != nullptr && owner == nullptr);
}

// A loaded module's addresses print with its own names, its names find its addresses (also as
// "module:name"), and its records follow the kernel's in the symbol listing, marked exported
// where its export table agrees; after the unload nothing of it is found.
KTEST_LATE(module, symbol_names_of_a_loaded_module) {
  KASSERT_EQ(0, load_module_image(ktmod_image, (unsigned long)(ktmod_image_end - ktmod_image), "", 0));
  unsigned long fn = export_value("ktmod_fn");
  KASSERT_TRUE(fn != 0);

  char buf[KSYM_SYMBOL_LEN];
  sprint_symbol(buf, fn + 4);
  // 15 is the length of "ktmod_fn+0x4/0x": the offset, then the size in hex.
  KEXPECT_TRUE(!strncmp(buf, "ktmod_fn+0x4/0x", 15));
  size_t len = strlen(buf);
  // 8 is the length of " [ktmod]".
  KEXPECT_TRUE(len > 8 && !strcmp(buf + len - 8, " [ktmod]"));
  sprint_symbol_no_offset(buf, fn + 4);
  KEXPECT_TRUE(!strcmp("ktmod_fn [ktmod]", buf));

  char name[KSYM_NAME_LEN], modname[MODULE_NAME_LEN];
  unsigned long size = 0, offset = 0;
  KEXPECT_EQ(0, lookup_symbol_name(fn, name));
  KEXPECT_TRUE(!strcmp("ktmod_fn", name));
  KEXPECT_EQ(0, lookup_symbol_attrs(fn + 8, &size, &offset, modname, name));
  KEXPECT_TRUE(!strcmp("ktmod", modname));
  // The offset is counted from the symbol's start.
  KEXPECT_EQ(8ul, offset);
  KEXPECT_TRUE(size > 8);

  KEXPECT_EQ(fn, kallsyms_lookup_name("ktmod_fn"));
  KEXPECT_EQ(fn, kallsyms_lookup_name("ktmod:ktmod_fn"));
  // The prefix must be the whole module name; "ktmo" does not match.
  KEXPECT_EQ(0ul, kallsyms_lookup_name("ktmo:ktmod_fn"));
  KEXPECT_EQ(0ul, kallsyms_lookup_name("ktmod:no_such_symbol"));

  // The listing: the module's records after the kernel's, ending with -ERANGE.
  int found = 0, exported = 0, records = 0;
  // Indexes the records in order until module_get_kallsym returns a negative value.
  for (unsigned int i = 0;; i++) {
    unsigned long value;
    char type, modn[MODULE_NAME_LEN];
    int exp;
    if (module_get_kallsym(i, &value, &type, name, modn, &exp) < 0) break;
    records++;
    if (!strcmp(modn, "ktmod") && !strcmp(name, "ktmod_fn")) {
      found++;
      exported = exp;
      KEXPECT_EQ(fn, value);
      KEXPECT_TRUE(type == 't' || type == 'T');
    }
  }
  KEXPECT_EQ(1, found);
  KEXPECT_EQ(1, exported);
  KEXPECT_TRUE(records > 1);

  KEXPECT_EQ(0, delete_module_by_name("ktmod"));
  // Once the module is gone its addresses have no name.
  KEXPECT_EQ(-ERANGE, lookup_symbol_name(fn, name));
  KEXPECT_EQ(0ul, kallsyms_lookup_name("ktmod:ktmod_fn"));
  unsigned long value;
  char type, modn[MODULE_NAME_LEN];
  int exp;
  KEXPECT_EQ(-ERANGE, module_get_kallsym(0, &value, &type, name, modn, &exp));
}

// Exported symbols across the kernel and the loaded modules, the dependencies a binding records,
// and which module an address belongs to.
#include "internal.h"

#include <asm/extable.h>
#include <vorex/bsearch.h>
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/percpu.h>
#include <vorex/cpumask.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/string.h>

namespace {

// bsearch comparator: the key is a bare name string and the element a kernel_symbol, so every
// table searched must be sorted by name in strcmp order.
int cmp_name(const void *name, const void *sym) {
  return strcmp(static_cast<const char *>(name), static_cast<const kernel_symbol *>(sym)->name);
}

// Binary search over one sorted table; returns null when num is 0 or the name is absent, and if a
// name appears twice either copy may be returned.
const kernel_symbol *lookup_in(const kernel_symbol *syms, unsigned int num, const char *name) {
  return static_cast<const kernel_symbol *>(bsearch(name, syms, num, sizeof(kernel_symbol), cmp_name));
}

}  // namespace

// Searches the kernel's own table first, then each formed module in list order, and stops at the
// first hit, so a kernel export hides a module export of the same name; callers here hold
// preemption off or module_mutex around it.
const kernel_symbol *find_symbol(const char *name, module **owner) {
  const kernel_symbol *sym =
      lookup_in(__start___ksymtab, (unsigned int)(__stop___ksymtab - __start___ksymtab), name);
  module *found = nullptr;
  if (!sym) {
    for (module &mod : list_entries(&modules, module, list)) {
      // An unformed module is still being set up or torn down, so its table is not searched.
      if (READ_ONCE(mod.state) == MODULE_STATE_UNFORMED) continue;
      sym = lookup_in(mod.syms, mod.num_syms, name);
      if (sym) {
        found = &mod;
        break;
      }
    }
  }
  // owner is written only on success, and null means the symbol is the kernel's; on a miss the
  // caller's value is left as it was.
  if (sym && owner) *owner = found;
  return sym;
}

// name need not end in a NUL, since only len bytes are compared; checking the length first keeps a
// prefix from matching, so "ktmo" (len 4) does not find "ktmod", while "ktmod:fn" with len 5 does.
struct module *find_module_all(const char *name, size_t len, bool even_unformed) {
  for (module &mod : list_entries(&modules, module, list)) {
    if (!even_unformed && READ_ONCE(mod.state) == MODULE_STATE_UNFORMED) continue;
    if (strlen(mod.name) == len && memcmp(mod.name, name, len) == 0) return &mod;
  }
  return nullptr;
}

struct module *find_module(const char *name) { return find_module_all(name, strlen(name), false); }

// Returns the symbol's value holding a reference on its owning module; kernel symbols take none
// because their owner is null.
void *__symbol_get(const char *name) {
  preempt_guard guard;
  module *owner = nullptr;
  const kernel_symbol *sym = find_symbol(name, &owner);
  if (!sym) return nullptr;
  // A coming module refuses binding until its init has succeeded, and try_module_get fails once
  // removal has been decided; both cases read as "not found".
  if (owner && (READ_ONCE(owner->state) == MODULE_STATE_COMING || !try_module_get(owner))) return nullptr;
  return (void *)sym->value;
}

// Looks the name up again to find the owner; for a kernel symbol owner stays null and module_put
// returns at once.
void __symbol_put(const char *name) {
  preempt_guard guard;
  module *owner = nullptr;
  // A put without its get is a caller's fault that must not pass unnoticed.
  BUG_ON(!find_symbol(name, &owner));
  module_put(owner);
}

// Core kernel text has no reference to drop; any other address must lie in a module's text or this
// stops the kernel.
void symbol_put_addr(void *addr) {
  if (core_kernel_text((unsigned long)addr)) return;
  preempt_guard guard;
  module *mod = __module_text_address((unsigned long)addr);
  BUG_ON(!mod);
  module_put(mod);
}

namespace {

bool already_uses(module *a, module *b) {
  for (module_use &use : list_entries(&b->source_list, module_use, source_list))
    if (use.source == a) return true;
  return false;
}

}  // namespace

// Records that a uses b and holds one reference on b for it; a null b (a kernel symbol) and a
// repeated pair both return 0 without a second reference. The lists are changed under
// module_mutex, which resolve_symbol holds.
int ref_module(module *a, module *b) {
  if (!b || already_uses(a, b)) return 0;
  BUG_ON(b->state == MODULE_STATE_UNFORMED);
  // Binding waits until b's init has succeeded.
  if (b->state == MODULE_STATE_COMING) return -EBUSY;
  if (!try_module_get(b)) return -ENOENT;
  auto *use = static_cast<module_use *>(kmalloc(sizeof(module_use), GFP_ATOMIC));
  if (!use) {
    printk(KERN_WARNING "%s: out of memory loading\n", a->name);
    module_put(b);
    return -ENOMEM;
  }
  use->source = a;
  use->target = b;
  // b's source_list names its users, which block delete_module and show in /proc/modules; a's
  // target_list is walked to drop the references when a is freed.
  list_add(&use->source_list, &b->source_list);
  list_add(&use->target_list, &a->target_list);
  return 0;
}

// ownername gets "kernel" for kernel symbols and is filled even when binding fails; a failure
// comes back as an ERR_PTR, not null, which stays "no such symbol".
const kernel_symbol *resolve_symbol(module *mod, const load_info *, const char *name, char ownername[]) {
  mutex_guard guard(&module_mutex);
  module *owner = nullptr;
  const kernel_symbol *sym = find_symbol(name, &owner);
  if (!sym) return nullptr;
  int err = ref_module(mod, owner);
  strlcpy(ownername, owner ? owner->name : "kernel", MODULE_NAME_LEN);
  return err ? (const kernel_symbol *)ERR_PTR(err) : sym;
}

void module_unload_free(module *mod) {
  mutex_guard guard(&module_mutex);
  // The safe walk is needed because each entry is freed inside the loop; the target's reference is
  // dropped only after the entry is unlinked from both lists.
  for (module_use &use : list_entries_safe(&mod->target_list, module_use, target_list)) {
    module *target = use.target;
    list_del(&use.source_list);
    list_del(&use.target_list);
    kfree(&use);
    module_put(target);
  }
}

// ---- Addresses ----

namespace {

bool within(unsigned long addr, const module_layout *l, unsigned int size) {
  // Unsigned wrap makes one compare cover both ends: with base 0x1000 and size 0x100, 0x10ff gives
  // 0xff (inside), while 0x0fff wraps to a huge value (outside).
  return addr - (unsigned long)l->base < size;
}

}  // namespace

struct module *__module_address(unsigned long addr) {
  // Bounds over all modules reject most non-module addresses before the list walk.
  if (addr < module_addr_min || addr > module_addr_max) return nullptr;
  for (module &mod : list_entries(&modules, module, list)) {
    if (within(addr, &mod.core_layout, mod.core_layout.size) ||
        within(addr, &mod.init_layout, mod.init_layout.size)) {
      // A match inside an unformed module ends the search with null instead of trying later
      // modules.
      return READ_ONCE(mod.state) == MODULE_STATE_UNFORMED ? nullptr : &mod;
    }
  }
  return nullptr;
}

struct module *__module_text_address(unsigned long addr) {
  module *mod = __module_address(addr);
  // Text sizes are measured from each layout's base, so text is taken to be the start of the core
  // and init areas.
  if (mod && !within(addr, &mod->init_layout, mod->init_layout.text_size) &&
      !within(addr, &mod->core_layout, mod->core_layout.text_size))
    return nullptr;
  return mod;
}

bool is_module_address(unsigned long addr) {
  preempt_guard guard;
  return __module_address(addr) != nullptr;
}

bool is_module_text_address(unsigned long addr) {
  preempt_guard guard;
  return __module_text_address(addr) != nullptr;
}

bool is_module_percpu_address(unsigned long addr) {
  preempt_guard guard;
  for (module &mod : list_entries(&modules, module, list)) {
    if (READ_ONCE(mod.state) == MODULE_STATE_UNFORMED || !mod.percpu_size) continue;
    unsigned int cpu;
    // Every possible CPU's copy is a separate range of percpu_size bytes.
    for_each_possible_cpu(cpu) {
      unsigned long start = (unsigned long)per_cpu_ptr((char *)mod.percpu, cpu);
      if (addr - start < mod.percpu_size) return true;
    }
  }
  return false;
}

const exception_table_entry *search_module_extables(unsigned long addr) {
  preempt_guard guard;
  for (module &mod : list_entries(&modules, module, list)) {
    if (READ_ONCE(mod.state) == MODULE_STATE_UNFORMED || !mod.num_exentries) continue;
    // search_extable takes the first and last entry, both inclusive; modules with no entries were
    // skipped so the last pointer is never before the first.
    const exception_table_entry *e = search_extable(mod.extable, mod.extable + mod.num_exentries - 1, addr);
    if (e) return e;
  }
  return nullptr;
}

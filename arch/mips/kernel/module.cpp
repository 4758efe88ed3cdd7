// The loader's MIPS hooks: module memory, REL relocation sections, and the bus-error fix-up
// tables of loaded modules that the bus-error handler searches.
#include <asm/extable.h>
#include <asm/module.h>
#include <vorex/errno.h>
#include <vorex/list.h>
#include <vorex/module.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/vmalloc.h>

namespace {
// Modules with a bus-error table; searched from the bus-error exception.
DEFINE_SPINLOCK(dbe_lock);
LIST_HEAD(dbe_list);
}  // namespace

void *module_alloc(unsigned long size) { return vmalloc_exec(size); }

void module_memfree(void *addr) { vfree(addr); }

unsigned int arch_mod_section_prepend(module *, unsigned int) { return 0; }

void module_arch_freeing_init(module *) {}

int apply_relocate(elf32_shdr *sechdrs, const char *strtab, unsigned int symindex, unsigned int relsec,
                   module *me) {
  const elf32_shdr *relsec_hdr = &sechdrs[relsec];
  const elf32_shdr *target = &sechdrs[relsec_hdr->sh_info];
  return mips_apply_relocate_rel(me->name, &me->arch.r_mips_hi16_list, (const elf32_rel *)relsec_hdr->sh_addr,
                                 relsec_hdr->sh_size / sizeof(elf32_rel), (const elf32_sym *)sechdrs[symindex].sh_addr,
                                 strtab, (void *)target->sh_addr, target->sh_addr);
}

int module_finalize(const elf32_hdr *hdr, const elf32_shdr *sechdrs, module *me) {
  INIT_LIST_HEAD(&me->arch.dbe_list);
  const char *secstrings = (const char *)hdr + sechdrs[hdr->e_shstrndx].sh_offset;
  for (unsigned int i = 1; i < hdr->e_shnum; i++) {
    const elf32_shdr *s = &sechdrs[i];
    if (!(s->sh_flags & SHF_ALLOC) || strcmp("__dbe_table", secstrings + s->sh_name) != 0) continue;
    me->arch.dbe_start = (const exception_table_entry *)s->sh_addr;
    me->arch.dbe_end = (const exception_table_entry *)(s->sh_addr + s->sh_size);
    spin_guard_irqsave guard(&dbe_lock);
    list_add(&me->arch.dbe_list, &dbe_list);
    break;
  }
  return 0;
}

void module_arch_cleanup(module *mod) {
  spin_guard_irqsave guard(&dbe_lock);
  // A module without a table has a self-linked entry: the delete is harmless.
  if (mod->arch.dbe_list.next) list_del(&mod->arch.dbe_list);
}

const exception_table_entry *search_module_dbetables(unsigned long addr) {
  spin_guard_irqsave guard(&dbe_lock);
  for (module &m : list_entries(&dbe_list, module, arch.dbe_list)) {
    const exception_table_entry *e = search_extable(m.arch.dbe_start, m.arch.dbe_end - 1, addr);
    if (e) return e;
  }
  return nullptr;
}

// The module loader: init_module and finit_module check an image, lay its sections out in a
// core and an init area, bind its undefined symbols to exported ones, relocate it, publish it
// and run its init function.
//
// A load goes through the states unformed (in the list, invisible to lookups), coming (its
// symbols visible, binding to them waits) and live. Each step that fails undoes the earlier
// ones in reverse; the labels at the end of load_module are that order.
#include "internal.h"

#include <asm/cacheflush.h>
#include <asm/extable.h>
#include <asm/tlmips-core.h>
#include <vorex/async.h>
#include <vorex/binfmts.h>
#include <vorex/err.h>
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/timer.h>
#include <vorex/uaccess.h>
#include <vorex/vmalloc.h>

// Every module that is loaded or loading. Entries are added and removed only under module_mutex,
// with the RCU list helpers, so the lookup code can walk the list with preemption disabled.
LIST_HEAD(modules);
// Serializes changes to the module list, the same-name check in add_unformed_module, the
// duplicate-export check in complete_formation, and the switch from the init area in
// do_init_module.
DEFINE_MUTEX(module_mutex);
// Woken when a load finishes, whether it succeeded or failed, and when a module is unlinked. Both
// add_unformed_module, waiting on a load of the same name, and resolve_symbol_wait, waiting on a
// symbol owner's init, sleep here.
DECLARE_WAIT_QUEUE_HEAD(module_wq);
// Receives COMING, LIVE and GOING events, each with the module as data. It is a blocking chain, so
// its callbacks may sleep.
BLOCKING_NOTIFIER_HEAD(module_notify_list);
// Bounds over all areas ever added, widened in add_unformed_module and never narrowed here. Min
// starts at the largest value and max at zero, so the first area added sets both.
unsigned long module_addr_min = ~0ul, module_addr_max = 0;
// When nonzero, may_init_module refuses every load with -EPERM.
int modules_disabled;

// "module_blacklist=a,b": names that may not be loaded.
static char *module_blacklist;
// Readable by root only. blacklisted reads the value as a comma-separated list of exact names.
VX_PARAM("module_blacklist", &param_ops_charp, 0400, 0, &module_blacklist);
// "nomodule": no module may be loaded or removed.
VX_PARAM("nomodule", &param_ops_bint, 0, 0, &modules_disabled);

// "module.sig_enforce": no signature check is built, so a promise to enforce one would be
// false. Setting it is refused; it always reads N.
static bool sig_enforce;
static int param_set_sig_enforce(const char *, const struct kernel_param *) {
  printk(KERN_WARNING "module: no module signature check is built; module.sig_enforce refused\n");
  return -EPERM;
}
static constinit const struct kernel_param_ops param_ops_sig_enforce = {
    .flags = KERNEL_PARAM_OPS_FL_NOARG, .set = param_set_sig_enforce, .get = param_get_bool, .free = nullptr};
VX_PARAM("module.sig_enforce", &param_ops_sig_enforce, 0644, 0, &sig_enforce);

// Registers a callback that is given each module state change from load_module and do_init_module.
int register_module_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&module_notify_list, nb); }

int unregister_module_notifier(notifier_block *nb) {
  return blocking_notifier_chain_unregister(&module_notify_list, nb);
}

namespace {

// Caps both the file read in sys_finit_module and the length of the user argument string in
// load_module.
constexpr unsigned long MAX_MODULE_FILE = 2147483647;
// How long a load waits for the owner of a symbol to finish its init.
constexpr long SYMBOL_WAIT_JIFFIES = 30000;

// Both syscalls run this check before touching any user memory.
int may_init_module() {
  if (!capable(CAP_SYS_MODULE) || modules_disabled) return -EPERM;
  return 0;
}

// Records len even when the copy fails. On any error the buffer was either never allocated or has
// already been freed here, so sys_init_module just returns.
int copy_module_from_user(const void *umod, unsigned long len, load_info *info) {
  info->len = len;
  if (len < sizeof(elf32_hdr)) return -ENOEXEC;
  info->hdr = static_cast<elf32_hdr *>(vmalloc(len));
  if (!info->hdr) return -ENOMEM;
  // In chunks, with a chance to reschedule between them: images may be large.
  for (unsigned long done = 0; done < len;) {
    // The chunk is the remainder capped at 65536. For len 150000 the copies are 65536, 65536 and
    // 18928 bytes.
    unsigned long n = len - done < 65536 ? len - done : 65536;
    // A nonzero return means some bytes could not be read, and the whole load fails with -EFAULT.
    if (copy_from_user((char *)info->hdr + done, (const char *)umod + done, n)) {
      vfree(info->hdr);
      return -EFAULT;
    }
    done += n;
    _cond_resched();
  }
  return 0;
}

// Matches whole entries only. With "foo,barbaz" the name "bar" does not match, since the entry
// "barbaz" has length 6 and "bar" has length 3. A trailing comma ends the loop at the terminator.
bool blacklisted(const char *name) {
  if (!module_blacklist) return false;
  size_t len = strlen(name);
  for (const char *p = module_blacklist; *p;) {
    const char *comma = strchr(p, ',');
    size_t plen = comma ? (size_t)(comma - p) : strlen(p);
    if (plen == len && strncmp(p, name, len) == 0) return true;
    if (!comma) break;
    p = comma + 1;
  }
  return false;
}

// The version magic and the taints the module information asks for (into *taints).
int check_modinfo(load_info *info, unsigned long *taints, int flags) {
  // IGNORE_VERMAGIC throws away any magic that was found, so the forced path below runs even for a
  // matching file.
  const char *modmagic = get_modinfo(info, "vermagic");
  if (flags & MODULE_INIT_IGNORE_VERMAGIC) modmagic = nullptr;
  if (!modmagic) {
    // A file without the magic is not a module of this kernel unless the caller said so.
    if (!(flags & MODULE_INIT_IGNORE_VERMAGIC)) {
      printk(KERN_ERR "%s: no version magic, refusing\n", info->name);
      return -ENOEXEC;
    }
    // Warns only when the taint is not yet set. The taint is recorded in the module's own taints
    // every time.
    if (!test_taint(TAINT_FORCED_MODULE)) printk(KERN_WARNING "%s: %s: kernel tainted.\n", info->name, "bad vermagic");
    add_taint(TAINT_FORCED_MODULE, LOCKDEP_NOW_UNRELIABLE);
    *taints |= 1ul << TAINT_FORCED_MODULE;
  } else if (strcmp(modmagic, VERMAGIC_STRING) != 0) {
    printk(KERN_ERR "%s: version magic '%s' should be '%s'\n", info->name, modmagic, VERMAGIC_STRING);
    return -ENOEXEC;
  }
  // A module without the "intree" tag counts as out of tree.
  if (!get_modinfo(info, "intree")) {
    if (!test_taint(TAINT_OUT_OF_TREE))
      printk(KERN_WARNING "%s: loading out-of-tree module taints kernel.\n", info->name);
    add_taint(TAINT_OUT_OF_TREE, LOCKDEP_STILL_OK);
    *taints |= 1ul << TAINT_OUT_OF_TREE;
  }
  if (get_modinfo(info, "staging")) {
    add_taint(TAINT_STAGING, LOCKDEP_STILL_OK);
    *taints |= 1ul << TAINT_STAGING;
    printk(KERN_WARNING "%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
           info->name);
  }
  // A livepatch module is always refused here.
  if (get_modinfo(info, "livepatch")) {
    printk(KERN_ERR "%s: module is marked as livepatch module, but livepatch support is disabled", info->name);
    return -ENOEXEC;
  }
  return 0;
}

// Allocates both areas and copies the sections into them. Returns the module record in its
// final place, or an error pointer.
struct module *move_module(load_info *info, const module_layout *core, const module_layout *init) {
  // Zeroed because SHT_NOBITS sections are not copied below and must start as zero.
  void *cbase = module_alloc(core->size);
  if (!cbase) return (module *)ERR_PTR(-ENOMEM);
  memset(cbase, 0, core->size);
  void *ibase = nullptr;
  // An empty init layout gets no area, and ibase stays null. flush_module_icache checks that base
  // before flushing.
  if (init->size) {
    ibase = module_alloc(init->size);
    if (!ibase) {
      module_memfree(cbase);
      return (module *)ERR_PTR(-ENOMEM);
    }
    memset(ibase, 0, init->size);
  }
  for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
    elf32_shdr *s = &info->sechdrs[i];
    if (!(s->sh_flags & SHF_ALLOC)) continue;
    // sh_entsize is read as the section's offset within its area, and INIT_OFFSET_MASK selects the
    // init area. The mask is stripped before the offset is added to ibase.
    void *dest = (s->sh_entsize & INIT_OFFSET_MASK) ? (char *)ibase + (s->sh_entsize & ~INIT_OFFSET_MASK)
                                                   : (char *)cbase + s->sh_entsize;
    if (s->sh_type != SHT_NOBITS) memcpy(dest, (void *)s->sh_addr, s->sh_size);
    // sh_addr now holds the final address, so the record lookup just below, symbol binding and
    // relocation all use the moved copy instead of the image.
    s->sh_addr = (u32)(unsigned long)dest;
  }
  // The module record is itself an allocated section, so after the copy it lives inside one of the
  // areas.
  auto *mod = (module *)info->sechdrs[info->index.mod].sh_addr;
  // Only the name and the relocated init and exit words come from the file; everything else
  // the loader sets itself.
  char name[MODULE_NAME_LEN];
  memcpy(name, mod->name, sizeof(name));
  int (*initfn)() = mod->init;
  void (*exitfn)() = mod->exit;
  memset(mod, 0, sizeof(*mod));
  memcpy(mod->name, name, sizeof(name));
  mod->init = initfn;
  mod->exit = exitfn;
  mod->core_layout = *core;
  mod->core_layout.base = cbase;
  mod->init_layout = *init;
  mod->init_layout.base = ibase;
  INIT_LIST_HEAD(&mod->arch.dbe_list);
  // From here info->name is the name in the moved record, which outlives the image that
  // load_module frees before init runs.
  info->name = mod->name;
  return mod;
}

// The arch hook runs first, while both areas still exist. The init area is freed before the core.
void free_areas(module *mod) {
  module_arch_freeing_init(mod);
  void *core = mod->core_layout.base;
  module_memfree(mod->init_layout.base);
  module_memfree(core);
}

// Links the module into the list as unformed, after any earlier module of its name has
// finished loading or is gone.
int add_unformed_module(module *mod) {
  // Set before linking, so the lookup code, which skips unformed modules, ignores this one until
  // complete_formation.
  mod->state = MODULE_STATE_UNFORMED;
  for (;;) {
    mutex_lock(&module_mutex);
    // Passing true makes unformed modules count too, so two loads of one name cannot both get past
    // this point.
    module *old = find_module_all(mod->name, strlen(mod->name), true);
    if (!old) break;
    // A live or going module of the same name refuses the load. A coming or unformed one is waited
    // out, and then the check repeats from the top.
    if (old->state == MODULE_STATE_LIVE || old->state == MODULE_STATE_GOING) {
      mutex_unlock(&module_mutex);
      return -EEXIST;
    }
    mutex_unlock(&module_mutex);
    // Wait until no module of the name is coming or unformed.
    for (;;) {
      DEFINE_WAIT(wait);
      // The task is queued before the state is checked, so a wake_up_all that comes between the
      // check and schedule is not lost.
      prepare_to_wait(&module_wq, &wait, TASK_INTERRUPTIBLE);
      mutex_lock(&module_mutex);
      old = find_module_all(mod->name, strlen(mod->name), true);
      bool busy = old && (old->state == MODULE_STATE_COMING || old->state == MODULE_STATE_UNFORMED);
      mutex_unlock(&module_mutex);
      // Sleeps only while the other load is busy and no signal is pending. A signal ends the load
      // with -ERESTARTSYS.
      if (busy && !signal_pending(current)) schedule();
      finish_wait(&module_wq, &wait);
      if (signal_pending(current)) return -ERESTARTSYS;
      if (!busy) break;
    }
  }
  // The break above left module_mutex held, so the bounds and the list change together. For
  // example, a core area at 0x1000 of size 0x2000 on empty bounds sets min to 0x1000 and max to
  // 0x3000. An area without a base is skipped.
  auto widen = [](const module_layout *l) {
    if (!l->base) return;
    unsigned long lo = (unsigned long)l->base, hi = lo + l->size;
    if (lo < module_addr_min) module_addr_min = lo;
    if (hi > module_addr_max) module_addr_max = hi;
  };
  widen(&mod->core_layout);
  widen(&mod->init_layout);
  module_list_add_rcu(&mod->list, &modules);
  mutex_unlock(&module_mutex);
  return 0;
}

int percpu_modalloc(module *mod, load_info *info) {
  elf32_shdr *pcpusec = &info->sechdrs[info->index.pcpu];
  // With no per-cpu section (index 0) or an empty one, mod->percpu stays null, and post_relocation
  // checks for that before copying.
  if (!info->index.pcpu || !pcpusec->sh_size) return 0;
  // An alignment of 0 is treated as 1. Anything above 4096 is warned about and capped at 4096.
  unsigned long align = pcpusec->sh_addralign ? pcpusec->sh_addralign : 1;
  if (align > 4096) {
    printk(KERN_WARNING "%s: per-cpu alignment %li > %li\n", mod->name, (long)align, 4096l);
    align = 4096;
  }
  mod->percpu = __alloc_reserved_percpu(pcpusec->sh_size, align);
  if (!mod->percpu) {
    printk(KERN_WARNING "%s: Could not allocate %lu bytes percpu data\n", mod->name, (unsigned long)pcpusec->sh_size);
    return -ENOMEM;
  }
  mod->percpu_size = pcpusec->sh_size;
  return 0;
}

template <typename T>
T *section_objs(const load_info *info, const char *name, unsigned int *num) {
  // The count is the section size divided by the object size, so a 96-byte section of 24-byte
  // objects gives 4. A missing section (index 0) gives a null pointer.
  unsigned int sec = find_sec(info, name);
  *num = info->sechdrs[sec].sh_size / sizeof(T);
  return sec ? (T *)info->sechdrs[sec].sh_addr : nullptr;
}

// The pointers refer to sections already moved into the areas, so they stay valid after the image
// is freed.
void find_module_sections(module *mod, const load_info *info) {
  mod->kp = section_objs<kernel_param>(info, "__param", &mod->num_kp);
  mod->syms = section_objs<const kernel_symbol>(info, "__ksymtab", &mod->num_syms);
  mod->extable = section_objs<const exception_table_entry>(info, "__ex_table", &mod->num_exentries);
  if (find_sec(info, "__obsparm")) printk(KERN_WARNING "%s: Ignoring obsolete parameters\n", mod->name);
}

// Binds an undefined symbol, waiting while its owner is still running its init.
const kernel_symbol *resolve_symbol_wait(module *mod, const load_info *info, const char *name) {
  // resolve_symbol fills owner with the name of the module it found busy, and the wait and the
  // warning below use that name.
  char owner[MODULE_NAME_LEN] = "";
  long timeout = SYMBOL_WAIT_JIFFIES;
  for (;;) {
    const kernel_symbol *ksym = resolve_symbol(mod, info, name, owner);
    // Any result other than -EBUSY ends the loop, whether the symbol was found, is missing or gave
    // another error.
    if (ksym != (const kernel_symbol *)ERR_PTR(-EBUSY)) return ksym;
    // schedule_timeout returns the time left, so the limit covers all retries together. On timeout
    // or a signal, the -EBUSY pointer is returned.
    if (timeout <= 0 || signal_pending(current)) {
      printk(KERN_WARNING "%s: gave up waiting for init of module %s.\n", mod->name, owner);
      return ksym;
    }
    DEFINE_WAIT(wait);
    prepare_to_wait(&module_wq, &wait, TASK_INTERRUPTIBLE);
    // The owner may have finished between the lookup and the queueing.
    preempt_disable();
    // Preemption is off so the owner's record cannot be freed while its state is read.
    module *o = find_module_all(owner, strlen(owner), false);
    bool coming = o && READ_ONCE(o->state) == MODULE_STATE_COMING;
    preempt_enable();
    // Sleeps only while the owner is still coming. Otherwise the lookup is retried at once.
    if (coming) timeout = schedule_timeout(timeout);
    finish_wait(&module_wq, &wait);
  }
}

int simplify_symbols(module *mod, const load_info *info) {
  elf32_shdr *symsec = &info->sechdrs[info->index.sym];
  auto *sym = (elf32_sym *)symsec->sh_addr;
  unsigned long secbase;
  int ret = 0;
  // Entry 0 is the null symbol and is skipped. Errors do not stop the loop, so every bad symbol is
  // reported, and ret keeps the last error.
  for (unsigned int i = 1; i < symsec->sh_size / sizeof(elf32_sym); i++) {
    const char *name = info->strtab + sym[i].st_name;
    switch (sym[i].st_shndx) {
      case SHN_COMMON:
        // Common symbols fail the load, except those named with the "__gnu_lto" prefix.
        if (strncmp(name, "__gnu_lto", 9) == 0) break;
        printk(KERN_WARNING "%s: please compile with -fno-common\n", mod->name);
        ret = -ENOEXEC;
        break;
      case SHN_ABS:
      case SHN_LIVEPATCH:
        break;
      case SHN_UNDEF: {
        const kernel_symbol *ksym = resolve_symbol_wait(mod, info, name);
        if (ksym && !IS_ERR(ksym)) {
          sym[i].st_value = ksym->value;
          break;
        }
        // A null result means not found: a weak reference then stays unbound without error, and a
        // strong one fails with -ENOENT. An error pointer fails the load either way.
        if (!ksym && ELF32_ST_BIND(sym[i].st_info) == STB_WEAK) break;
        printk(KERN_WARNING "%s: Unknown symbol %s (err %li)\n", mod->name, name, ksym ? PTR_ERR(ksym) : 0l);
        ret = ksym ? (int)PTR_ERR(ksym) : -ENOENT;
        break;
      }
      default:
        // A defined symbol gets its section's final address added: a value of 0x10 in a section
        // now at 0xc0001000 becomes 0xc0001010. Per-cpu symbols use the per-cpu allocation
        // instead, because that section lost SHF_ALLOC and was never moved. Indices out of range
        // are left as they are.
        if (sym[i].st_shndx == info->index.pcpu)
          secbase = (unsigned long)mod->percpu;
        else if (sym[i].st_shndx < info->hdr->e_shnum)
          secbase = info->sechdrs[sym[i].st_shndx].sh_addr;
        else
          break;
        sym[i].st_value += secbase;
        break;
    }
  }
  return ret;
}

int apply_relocations(module *mod, const load_info *info) {
  for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
    const elf32_shdr *s = &info->sechdrs[i];
    // sh_info names the section being relocated. Sections whose target is out of range or not
    // allocated, and livepatch relocation sections, are skipped.
    unsigned int infosec = s->sh_info;
    if (infosec >= info->hdr->e_shnum || !(info->sechdrs[infosec].sh_flags & SHF_ALLOC) ||
        (s->sh_flags & SHF_RELA_LIVEPATCH))
      continue;
    int err = 0;
    // REL sections are applied and RELA sections are refused. Sections of other types pass. The
    // first failure stops the loop.
    if (s->sh_type == SHT_REL) {
      err = apply_relocate(info->sechdrs, info->strtab, info->index.sym, i, mod);
    } else if (s->sh_type == SHT_RELA) {
      printk(KERN_ERR "module %s: REL relocations only, RELA unsupported\n", mod->name);
      err = -ENOEXEC;
    }
    if (err < 0) return err;
  }
  return 0;
}

// The symbol tables for address lookups: the full one in the init area while init runs, the
// cut-down copy of the core symbols for the module's life.
void add_kallsyms(module *mod, const load_info *info) {
  elf32_shdr *symsec = &info->sechdrs[info->index.sym];
  // The full table sits in the init area and uses the moved symtab and strtab sections in place.
  // st_info is overwritten with the type letter from elf_type, which the lookup code reads back as
  // a char, with 'U' for undefined.
  mod->kallsyms = (mod_kallsyms *)((char *)mod->init_layout.base + info->init_typeoffs);
  mod->kallsyms->symtab = (elf32_sym *)symsec->sh_addr;
  mod->kallsyms->num_symtab = symsec->sh_size / sizeof(elf32_sym);
  mod->kallsyms->strtab = (char *)info->sechdrs[info->index.str].sh_addr;
  for (unsigned int i = 0; i < mod->kallsyms->num_symtab; i++)
    mod->kallsyms->symtab[i].st_info = (u8)elf_type(&mod->kallsyms->symtab[i], info);

  mod->core_kallsyms.symtab = (elf32_sym *)((char *)mod->core_layout.base + info->symoffs);
  mod->core_kallsyms.strtab = (char *)mod->core_layout.base + info->stroffs;
  elf32_sym *dst = mod->core_kallsyms.symtab;
  char *s = mod->core_kallsyms.strtab;
  unsigned int ndst = 0;
  for (unsigned int i = 0; i < mod->kallsyms->num_symtab; i++) {
    const elf32_sym *src = &mod->kallsyms->symtab[i];
    // Entry 0 is always kept, so the copy begins with the null symbol as an ELF table does. Other
    // entries are kept only when is_core_symbol says so.
    if (i != 0 && !is_core_symbol(src, info->sechdrs, info->hdr->e_shnum)) continue;
    dst[ndst] = *src;
    dst[ndst++].st_name = (u32)(s - mod->core_kallsyms.strtab);
    // Room was laid out for the whole name; a name longer than 127 is cut.
    size_t n = strlcpy(s, mod->kallsyms->strtab + src->st_name, 128);
    // strlcpy returns the source length: a 5-character name moves s by 6, and a 200-character name
    // is stored as 127 characters plus the terminator, moving s by 128.
    s += (n < 128 ? n : 127) + 1;
  }
  mod->core_kallsyms.num_symtab = ndst;
}

int post_relocation(module *mod, const load_info *info) {
  // Sorted once here so lookups in the exception table can rely on its order.
  sort_extable(const_cast<exception_table_entry *>(mod->extable),
               const_cast<exception_table_entry *>(mod->extable + mod->num_exentries));
  if (mod->percpu) {
    unsigned int cpu;
    // Runs after relocation, so every CPU's copy gets the relocated initial data, which is read
    // from the section still in the image.
    for_each_possible_cpu(cpu) {
      memcpy(per_cpu_ptr((char *)mod->percpu, cpu), (void *)info->sechdrs[info->index.pcpu].sh_addr,
             info->sechdrs[info->index.pcpu].sh_size);
    }
  }
  add_kallsyms(mod, info);
  return module_finalize(info->hdr, info->sechdrs, mod);
}

// Relocation wrote instructions into both areas. Flushing keeps stale bytes from being executed,
// and the init area is skipped when it is absent.
void flush_module_icache(const module *mod) {
  if (mod->init_layout.base)
    flush_icache_range((unsigned long)mod->init_layout.base,
                       (unsigned long)mod->init_layout.base + mod->init_layout.size);
  flush_icache_range((unsigned long)mod->core_layout.base,
                     (unsigned long)mod->core_layout.base + mod->core_layout.size);
}

// Refuses a module that exports a name someone else already exports, then makes it coming.
int complete_formation(module *mod) {
  // The lock keeps two loads from both passing the check while exporting the same name. An owner
  // left null by find_symbol is reported as the kernel.
  mutex_guard guard(&module_mutex);
  for (unsigned int i = 0; i < mod->num_syms; i++) {
    module *owner = nullptr;
    if (find_symbol(mod->syms[i].name, &owner)) {
      printk(KERN_ERR "%s: exports duplicate symbol %s (owned by %s)\n", mod->name, mod->syms[i].name,
             owner ? owner->name : "kernel");
      return -ENOEXEC;
    }
  }
  // Once coming, the module's exports become visible and other loads may bind to them.
  WRITE_ONCE(mod->state, MODULE_STATE_COMING);
  return 0;
}

// Receives parameters the module does not declare. It always returns 0, so an unknown name never
// fails the load. async_probe sets the flag that do_init_module reads.
int unknown_module_param_cb(char *param, char *, const char *modname, void *arg) {
  auto *mod = static_cast<module *>(arg);
  if (strcmp(param, "async_probe") == 0) {
    mod->async_probe_requested = true;
    return 0;
  }
  if (strstr(param, "dyndbg")) {
    printk(KERN_WARNING "dyndbg param is supported only in CONFIG_DYNAMIC_DEBUG builds\n");
    return 0;
  }
  printk(KERN_WARNING "%s: unknown parameter '%s' ignored\n", modname, param);
  return 0;
}

// Frees the init area once no reader can still be walking it.
struct mod_initfree {
  rcu_head rcu;
  void *module_init;
};

// Runs after an RCU-sched grace period, so any reader with preemption disabled that fetched the
// full table or an init address has finished.
void do_free_init(rcu_head *head) {
  auto *m = container_of(head, mod_initfree, rcu);
  module_memfree(m->module_init);
  kfree(m);
}

int do_init_module(module *mod) {
  int ret = 0;
  // Allocated before init runs, so nothing has to be allocated, and nothing can fail that way,
  // once the module is live.
  auto *freeinit = static_cast<mod_initfree *>(kmalloc(sizeof(mod_initfree), GFP_KERNEL));
  if (!freeinit) {
    ret = -ENOMEM;
    goto fail;
  }
  // The base is saved now because init_layout.base is cleared below, before the deferred free
  // runs.
  freeinit->module_init = mod->init_layout.base;

  // Cleared so that, after the call, the flag shows whether this module's init started async work.
  current->flags &= ~PF_USED_ASYNC;
  if (mod->init) ret = do_one_initcall(mod->init);
  if (ret < 0) goto fail_free_freeinit;
  // A positive return only gets a warning and a stack dump; the load still succeeds.
  if (ret > 0) {
    printk(KERN_WARNING "%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
           "%s: loading module anyway...\n",
           __func__, mod->name, ret, __func__);
    dump_stack();
  }

  WRITE_ONCE(mod->state, MODULE_STATE_LIVE);
  blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_LIVE, mod);
  // Waits for async work started by init, unless the module asked for async probing.
  if (!mod->async_probe_requested && (current->flags & PF_USED_ASYNC)) async_synchronize_full();

  mutex_lock(&module_mutex);
  module_put(mod);
  // Drops the exception entries that point into the init area before that area goes away.
  trim_init_extable_range(&mod->extable, &mod->num_exentries, (unsigned long)mod->init_layout.base,
                          mod->init_layout.size);
  // Lookups switch to the core copy before the init area goes.
  smp_wmb();
  WRITE_ONCE(mod->kallsyms, &mod->core_kallsyms);
  module_arch_freeing_init(mod);
  // With a zero size, within_area in the lookup code no longer matches the old init range, and
  // flush_module_icache skips it.
  mod->init_layout.base = nullptr;
  mod->init_layout.size = 0;
  mod->init_layout.ro_size = 0;
  mod->init_layout.ro_after_init_size = 0;
  mod->init_layout.text_size = 0;
  call_rcu_sched(&freeinit->rcu, do_free_init);
  mutex_unlock(&module_mutex);
  // Wakes loads waiting on this name or on symbols that this module exports.
  wake_up_all(&module_wq);
  return 0;

fail_free_freeinit:
  kfree(freeinit);
fail:
  WRITE_ONCE(mod->state, MODULE_STATE_GOING);
  // Waits out readers with preemption disabled that saw the module before it was marked going, and
  // only then runs the notifiers and free_module.
  synchronize_sched();
  module_put(mod);
  blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
  free_module(mod);
  wake_up_all(&module_wq);
  return ret;
}

// The shared path of both calls. Owns info->hdr and frees it. The arguments are in user memory
// unless kernel_args.
int load_module(load_info *info, const char *uargs, int flags, bool kernel_args) {
  module *mod;
  module_layout core = {}, init = {};
  unsigned long taints = 0;
  char *after_dashes;
  int err = module_check_image(info, flags);
  if (err) goto free_copy;

  // Sections read in place sit in the image until they are moved.
  info->sechdrs[0].sh_addr = 0;
  // A section at sh_offset 0x200 in an image at 0x8000 is read at 0x8200 until move_module moves
  // it.
  for (unsigned int i = 1; i < info->hdr->e_shnum; i++)
    info->sechdrs[i].sh_addr = (u32)(unsigned long)info->hdr + info->sechdrs[i].sh_offset;

  if (blacklisted(info->name)) {
    err = -EPERM;
    goto free_copy;
  }
  err = check_modinfo(info, &taints, flags);
  if (err) goto free_copy;
  err = module_frob_arch_sections(info->hdr, info->sechdrs, info->secstrings,
                                  (module *)info->sechdrs[info->index.mod].sh_addr);
  if (err < 0) goto free_copy;

  // Dropping SHF_ALLOC keeps the per-cpu section out of both areas. Its data goes to per-cpu
  // memory in post_relocation instead.
  info->sechdrs[info->index.pcpu].sh_flags &= ~SHF_ALLOC;
  {
    unsigned int ndx = find_sec(info, ".data..ro_after_init");
    // Tagged before layout_sections runs, so the layout can see the flag.
    if (ndx) info->sechdrs[ndx].sh_flags |= SHF_RO_AFTER_INIT;
  }
  // Both layout passes size the two areas, and move_module allocates them from these results.
  layout_sections(info, &core, &init);
  layout_symtab(info, &core, &init);

  mod = move_module(info, &core, &init);
  if (IS_ERR(mod)) {
    err = (int)PTR_ERR(mod);
    goto free_copy;
  }
  mod->taints = taints;

  // From here a failure must also take the module out of the list.
  err = add_unformed_module(mod);
  if (err) goto free_module_areas;

  err = percpu_modalloc(mod, info);
  if (err) goto unlink_mod;
  module_unload_init(mod);
  mutex_init(&mod->param_lock);
  find_module_sections(mod, info);
  setup_modinfo(mod, info);

  err = simplify_symbols(mod, info);
  if (err < 0) goto free_modinfo;
  err = apply_relocations(mod, info);
  if (err < 0) goto free_modinfo;
  err = post_relocation(mod, info);
  if (err < 0) goto free_modinfo;
  flush_module_icache(mod);

  // Kernel arguments are duplicated with kstrdup, and user arguments are copied with the
  // MAX_MODULE_FILE cap. A null result from kstrdup becomes -ENOMEM, so both paths fail through
  // one IS_ERR check.
  mod->args = kernel_args ? kstrdup(uargs, GFP_KERNEL) : strndup_user(uargs, (long)MAX_MODULE_FILE);
  if (!mod->args) mod->args = (char *)ERR_PTR(-ENOMEM);
  if (IS_ERR(mod->args)) {
    err = (int)PTR_ERR(mod->args);
    mod->args = nullptr;
    goto free_arch_cleanup;
  }

  err = complete_formation(mod);
  if (err) goto ddebug_cleanup;
  blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_COMING, mod);

  // Each parameter points back at its module before parse_args uses it.
  for (unsigned int i = 0; i < mod->num_kp; i++) mod->kp[i].mod = mod;
  // Names the module does not declare go to unknown_module_param_cb. Text after "--" comes back in
  // after_dashes and only gets a warning.
  after_dashes = parse_args(mod->name, mod->args, mod->kp, mod->num_kp, -32768, 32767, mod, unknown_module_param_cb);
  if (IS_ERR(after_dashes)) {
    err = (int)PTR_ERR(after_dashes);
    goto coming_cleanup;
  } else if (after_dashes) {
    printk(KERN_WARNING "%s: parameters '%s' after `--' ignored\n", mod->name, after_dashes);
  }

  err = mod_sysfs_setup(mod, info, mod->kp, mod->num_kp);
  if (err < 0) goto coming_cleanup;

  // Everything needed from the image has been moved out, so it is freed before init runs.
  vfree(info->hdr);
  return do_init_module(mod);

coming_cleanup:
  blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
  // Taking and dropping module_mutex waits for any current holder to release it before the
  // teardown goes on.
  mutex_lock(&module_mutex);
  mutex_unlock(&module_mutex);
ddebug_cleanup:
  // Waits out readers with preemption disabled that may have seen the module as coming.
  synchronize_sched();
  kfree(mod->args);
free_arch_cleanup:
  module_arch_cleanup(mod);
free_modinfo:
  free_modinfo(mod);
  module_unload_free(mod);
unlink_mod:
  // Unlinked under the mutex. Waiters on the name are woken, and synchronize_sched lets list
  // readers finish before the per-cpu memory and the areas are freed.
  mutex_lock(&module_mutex);
  module_list_del_rcu(&mod->list);
  wake_up_all(&module_wq);
  synchronize_sched();
  mutex_unlock(&module_mutex);
  free_percpu(mod->percpu);
free_module_areas:
  free_areas(mod);
free_copy:
  vfree(info->hdr);
  return err;
}

}  // namespace

// Passes flags of 0, so this call can never skip the version magic check.
extern "C" long sys_init_module(void *umod, unsigned long len, const char *uargs) {
  int err = may_init_module();
  if (err) return err;
  load_info info = {};
  err = copy_module_from_user(umod, len, &info);
  if (err) return err;
  return load_module(&info, uargs, 0, false);
}

extern "C" long sys_finit_module(int fd, const char *uargs, int flags) {
  int err = may_init_module();
  if (err) return err;
  // Only the two ignore flags are accepted. Any other bit gives -EINVAL before the file is read.
  if (flags & ~(MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC)) return -EINVAL;
  void *hdr = nullptr;
  loff_t size = 0;
  // The read caps the file at MAX_MODULE_FILE. From here load_module owns the buffer and frees it.
  err = kernel_read_file_from_fd(fd, &hdr, &size, (loff_t)MAX_MODULE_FILE, READING_MODULE);
  if (err) return err;
  load_info info = {};
  info.hdr = static_cast<elf32_hdr *>(hdr);
  info.len = (unsigned long)size;
  return load_module(&info, uargs, flags, false);
}

// Copies the image into fresh vmalloc memory, because load_module rewrites its section headers and
// frees hdr. The arguments are a kernel string.
int load_module_image(const void *image, unsigned long len, const char *args, int flags) {
  if (len < sizeof(elf32_hdr)) return -ENOEXEC;
  load_info info = {};
  info.hdr = static_cast<elf32_hdr *>(vmalloc(len));
  if (!info.hdr) return -ENOMEM;
  memcpy(info.hdr, image, len);
  info.len = len;
  return load_module(&info, args, flags, true);
}

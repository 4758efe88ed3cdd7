// /sys/module/<name> of a loaded module: its attribute files, "holders", "parameters",
// "sections" and "notes", made at load and removed before the module goes.
#include "internal.h"
#include "../params_sysfs.h"

#include <vorex/completion.h>
#include <vorex/errno.h>
#include <vorex/kobject.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/sysfs.h>

// The bound given to scnprintf by every show method in this file.
#define MOD_PAGE_SIZE 4096

// The "sections" group: one file per allocated section, holding its address.
struct module_sect_attr {
  // Embedded so module_sect_show can recover the whole record with container_of.
  struct module_attribute mattr;
  // Owned kstrdup copy; the sysfs attribute uses the same string as its file name.
  char *name;
  // The section's loaded address, from sh_addr.
  unsigned long address;
};
// One allocation with the records in attrs[]; grp.attrs is a separate NULL-ended pointer array
// into them.
struct module_sect_attrs {
  struct attribute_group grp;
  // Counts only records whose name was allocated, so free_sect_attrs frees exactly those.
  unsigned int nsections;
  struct module_sect_attr attrs[];
};

// The "notes" directory: one binary file per allocated note section, holding its bytes.
struct module_notes_attrs {
  // Null until the "notes" directory exists; free_notes_attrs uses it to tell whether files may
  // have been made.
  struct kobject *dir;
  // Number of records; free_notes_attrs frees this many names, and records never filled stay
  // zeroed from kzalloc.
  unsigned int notes;
  struct bin_attribute attrs[];
};

namespace {

// ---- The per-module attributes ----

ssize_t show_modinfo_version(module_attribute *, module_kobject *mk, char *buf) {
  return scnprintf(buf, MOD_PAGE_SIZE, "%s\n", mk->mod->version);
}
// Keeps its own copy; an absent entry or a failed copy leaves null, which makes the test hide the
// file.
void setup_modinfo_version(module *mod, const char *s) { mod->version = s ? kstrdup(s, GFP_KERNEL) : nullptr; }
int modinfo_version_exists(module *mod) { return mod->version != nullptr; }
void free_modinfo_version(module *mod) {
  kfree(mod->version);
  mod->version = nullptr;
}

ssize_t show_modinfo_srcversion(module_attribute *, module_kobject *mk, char *buf) {
  return scnprintf(buf, MOD_PAGE_SIZE, "%s\n", mk->mod->srcversion);
}
void setup_modinfo_srcversion(module *mod, const char *s) { mod->srcversion = s ? kstrdup(s, GFP_KERNEL) : nullptr; }
int modinfo_srcversion_exists(module *mod) { return mod->srcversion != nullptr; }
void free_modinfo_srcversion(module *mod) {
  kfree(mod->srcversion);
  mod->srcversion = nullptr;
}

ssize_t show_initstate(module_attribute *, module_kobject *mk, char *buf) {
  const char *state = "unknown";
  // An unformed module, or any other state, shows as "unknown".
  switch (READ_ONCE(mk->mod->state)) {
    case MODULE_STATE_LIVE: state = "live"; break;
    case MODULE_STATE_COMING: state = "coming"; break;
    case MODULE_STATE_GOING: state = "going"; break;
    default: break;
  }
  return scnprintf(buf, MOD_PAGE_SIZE, "%s\n", state);
}

ssize_t show_coresize(module_attribute *, module_kobject *mk, char *buf) {
  return scnprintf(buf, MOD_PAGE_SIZE, "%u\n", mk->mod->core_layout.size);
}

ssize_t show_initsize(module_attribute *, module_kobject *mk, char *buf) {
  return scnprintf(buf, MOD_PAGE_SIZE, "%u\n", mk->mod->init_layout.size);
}

ssize_t show_taint(module_attribute *, module_kobject *mk, char *buf) {
  // At most three letters plus the NUL; a module out of tree and from staging shows "OC".
  char flags[8];
  int l = 0;
  unsigned long t = mk->mod->taints;
  if (t & (1ul << TAINT_OUT_OF_TREE)) flags[l++] = 'O';
  if (t & (1ul << TAINT_FORCED_MODULE)) flags[l++] = 'F';
  if (t & (1ul << TAINT_STAGING)) flags[l++] = 'C';
  flags[l] = '\0';
  return scnprintf(buf, MOD_PAGE_SIZE, "%s\n", flags);
}

ssize_t show_refcnt(module_attribute *, module_kobject *mk, char *buf) {
  // module_refcount leaves out the base reference, so an idle live module shows 0.
  return scnprintf(buf, MOD_PAGE_SIZE, "%i\n", module_refcount(mk->mod));
}

struct module_attribute modinfo_version = {{"version", 0444}, show_modinfo_version, nullptr, setup_modinfo_version,
                                    modinfo_version_exists, free_modinfo_version};
struct module_attribute modinfo_srcversion = {{"srcversion", 0444}, show_modinfo_srcversion, nullptr,
                                       setup_modinfo_srcversion, modinfo_srcversion_exists, free_modinfo_srcversion};
struct module_attribute modinfo_initstate = {{"initstate", 0444}, show_initstate, nullptr, nullptr, nullptr, nullptr};
struct module_attribute modinfo_coresize = {{"coresize", 0444}, show_coresize, nullptr, nullptr, nullptr, nullptr};
struct module_attribute modinfo_initsize = {{"initsize", 0444}, show_initsize, nullptr, nullptr, nullptr, nullptr};
struct module_attribute modinfo_taint = {{"taint", 0444}, show_taint, nullptr, nullptr, nullptr, nullptr};
struct module_attribute modinfo_refcnt = {{"refcnt", 0444}, show_refcnt, nullptr, nullptr, nullptr, nullptr};

// setup_modinfo, free_modinfo and module_add_modinfo_attrs all walk this table.
struct module_attribute *const modinfo_attrs[] = {
    &module_uevent,     &modinfo_version,  &modinfo_srcversion, &modinfo_initstate,
    &modinfo_coresize,  &modinfo_initsize, &modinfo_taint,      &modinfo_refcnt,
};
constexpr unsigned int NUM_MODINFO_ATTRS = sizeof(modinfo_attrs) / sizeof(modinfo_attrs[0]);

int module_add_modinfo_attrs(module *mod) {
  auto *copies =
      static_cast<module_attribute *>(kcalloc(NUM_MODINFO_ATTRS + 1, sizeof(module_attribute), GFP_KERNEL));
  if (!copies) return -ENOMEM;
  mod->modinfo_attrs = copies;
  module_attribute *temp = copies;
  for (module_attribute *attr : modinfo_attrs) {
    // Attributes whose test returns 0 get no copy, so the copies stay packed.
    if (attr->test && !attr->test(mod)) continue;
    *temp = *attr;
    int err = sysfs_create_file(&mod->mkobj.kobj, &temp->attr);
    // The array stays in mod->modinfo_attrs; mod_sysfs_setup's error path removes what was made.
    if (err) return err;
    temp++;
  }
  return 0;
}

void module_remove_modinfo_attrs(module *mod) {
  // Null when the attributes were never added, or already removed.
  if (!mod->modinfo_attrs) return;
  // The copies end at the first empty slot.
  for (module_attribute *attr = mod->modinfo_attrs; attr->attr.name; attr++)
    sysfs_remove_file(&mod->mkobj.kobj, &attr->attr);
  kfree(mod->modinfo_attrs);
  mod->modinfo_attrs = nullptr;
}

// ---- sections and notes ----

ssize_t module_sect_show(module_attribute *mattr, module_kobject *, char *buf) {
  auto *sattr = container_of(mattr, module_sect_attr, mattr);
  // %pK lets the printk pointer rules decide whether the real address is shown.
  return scnprintf(buf, MOD_PAGE_SIZE, "0x%pK\n", (void *)sattr->address);
}

// Names are freed only up to nsections because records after a failed kstrdup have none.
void free_sect_attrs(module_sect_attrs *sect_attrs) {
  for (unsigned int i = 0; i < sect_attrs->nsections; i++) kfree(sect_attrs->attrs[i].name);
  kfree(sect_attrs->grp.attrs);
  kfree(sect_attrs);
}

// A section gets a file only if it is loaded and non-empty.
bool shown_section(const elf32_shdr *s) { return (s->sh_flags & SHF_ALLOC) && s->sh_size; }

// Counts first, then fills; any failure frees everything and leaves mod->sect_attrs null, and the
// load goes on without a "sections" directory.
void add_sect_attrs(module *mod, const load_info *info) {
  unsigned int nloaded = 0;
  for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
    if (shown_section(&info->sechdrs[i])) nloaded++;
  auto *sect_attrs = static_cast<module_sect_attrs *>(
      kzalloc(sizeof(module_sect_attrs) + nloaded * sizeof(module_sect_attr), GFP_KERNEL));
  if (!sect_attrs) return;
  sect_attrs->grp.name = "sections";
  // nloaded + 1 so the slot after the last record stays null and ends the group.
  sect_attrs->grp.attrs = static_cast<attribute **>(kcalloc(nloaded + 1, sizeof(attribute *), GFP_KERNEL));
  if (!sect_attrs->grp.attrs) {
    free_sect_attrs(sect_attrs);
    return;
  }
  module_sect_attr *sattr = sect_attrs->attrs;
  for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
    const elf32_shdr *s = &info->sechdrs[i];
    if (!shown_section(s)) continue;
    sattr->address = s->sh_addr;
    sattr->name = kstrdup(info->secstrings + s->sh_name, GFP_KERNEL);
    if (!sattr->name) {
      free_sect_attrs(sect_attrs);
      return;
    }
    sect_attrs->nsections++;
    sattr->mattr.show = module_sect_show;
    sattr->mattr.attr.name = sattr->name;
    sattr->mattr.attr.mode = 0444;
    // nsections was just raised, so this is the record's own slot.
    sect_attrs->grp.attrs[sect_attrs->nsections - 1] = &sattr->mattr.attr;
    sattr++;
  }
  if (sysfs_create_group(&mod->mkobj.kobj, &sect_attrs->grp)) {
    free_sect_attrs(sect_attrs);
    return;
  }
  mod->sect_attrs = sect_attrs;
}

void remove_sect_attrs(module *mod) {
  if (!mod->sect_attrs) return;
  sysfs_remove_group(&mod->mkobj.kobj, &mod->sect_attrs->grp);
  free_sect_attrs(mod->sect_attrs);
  mod->sect_attrs = nullptr;
}

ssize_t module_notes_read(file *, kobject *, bin_attribute *attr, char *buf, loff_t pos, size_t count) {
  // The file's size bounds pos and count.
  memcpy(buf, (char *)attr->priv + pos, count);
  return (ssize_t)count;
}

// created counts the files made so far, which are removed before the directory is dropped; every
// name is freed whether or not its file was made.
void free_notes_attrs(module_notes_attrs *notes_attrs, unsigned int created) {
  if (notes_attrs->dir) {
    for (unsigned int i = 0; i < created; i++) sysfs_remove_bin_file(notes_attrs->dir, &notes_attrs->attrs[i]);
    kobject_put(notes_attrs->dir);
  }
  for (unsigned int i = 0; i < notes_attrs->notes; i++) kfree(notes_attrs->attrs[i].attr.name);
  kfree(notes_attrs);
}

bool note_section(const elf32_shdr *s) { return shown_section(s) && s->sh_type == SHT_NOTE; }

void add_notes_attrs(module *mod, const load_info *info) {
  unsigned int notes = 0;
  // Starts at 1, skipping the ELF null section at index 0.
  for (unsigned int i = 1; i < info->hdr->e_shnum; i++)
    if (note_section(&info->sechdrs[i])) notes++;
  // A module with no note sections gets no "notes" directory.
  if (!notes) return;
  auto *notes_attrs = static_cast<module_notes_attrs *>(
      kzalloc(sizeof(module_notes_attrs) + notes * sizeof(bin_attribute), GFP_KERNEL));
  if (!notes_attrs) return;
  notes_attrs->notes = notes;
  bin_attribute *nattr = notes_attrs->attrs;
  for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
    const elf32_shdr *s = &info->sechdrs[i];
    if (!note_section(s)) continue;
    // The section names stay in the image, which goes once the load is done.
    nattr->attr.name = kstrdup(info->secstrings + s->sh_name, GFP_KERNEL);
    if (!nattr->attr.name) {
      free_notes_attrs(notes_attrs, 0);
      return;
    }
    nattr->attr.mode = 0444;
    nattr->size = s->sh_size;
    // The read method copies straight from this loaded address, so the file shows the module's
    // memory as it is now.
    nattr->priv = (void *)s->sh_addr;
    nattr->read = module_notes_read;
    nattr++;
  }
  notes_attrs->dir = kobject_create_and_add("notes", &mod->mkobj.kobj);
  if (!notes_attrs->dir) {
    free_notes_attrs(notes_attrs, 0);
    return;
  }
  for (unsigned int i = 0; i < notes; i++) {
    if (sysfs_create_bin_file(notes_attrs->dir, &notes_attrs->attrs[i])) {
      // Only the i files made before this one are removed.
      free_notes_attrs(notes_attrs, i);
      return;
    }
  }
  mod->notes_attrs = notes_attrs;
}

void remove_notes_attrs(module *mod) {
  if (!mod->notes_attrs) return;
  free_notes_attrs(mod->notes_attrs, mod->notes_attrs->notes);
  mod->notes_attrs = nullptr;
}

// ---- The directory ----

// Drops the module kobject and waits until its release ran: the record it lives in goes next.
void mod_kobject_put(module *mod) {
  // c lives on this stack, so the wait must not return before the release has signalled it.
  completion c;
  init_completion(&c);
  mod->mkobj.kobj_completion = &c;
  kobject_put(&mod->mkobj.kobj);
  wait_for_completion(&c);
}

// Refuses a name already in module_kset, dropping the reference the search took; zeroing mkobj
// leaves mp, drivers_dir and kobj_completion null for the teardown checks.
int mod_sysfs_init(module *mod) {
  if (!module_kset || !module_sysfs_initialized) {
    printk(KERN_ERR "%s: module sysfs not initialized\n", mod->name);
    return -EINVAL;
  }
  kobject *kobj = kset_find_obj(module_kset, mod->name);
  if (kobj) {
    printk(KERN_ERR "%s: module is already loaded\n", mod->name);
    kobject_put(kobj);
    return -EINVAL;
  }
  memset(&mod->mkobj, 0, sizeof(mod->mkobj));
  mod->mkobj.mod = mod;
  mod->mkobj.kobj.kset = module_kset;
  int err = kobject_init_and_add(&mod->mkobj.kobj, &module_ktype, nullptr, "%s", mod->name);
  // After kobject_init_and_add the kobject must be released with a put even when adding failed.
  if (err) mod_kobject_put(mod);
  return err;
}

void add_usage_links(module *mod) {
  mutex_guard guard(&module_mutex);
  // Each module this one uses gets a link named after this one in its holders directory; a failed
  // link is ignored.
  for (module_use &use : list_entries(&mod->target_list, module_use, target_list))
    sysfs_create_link(use.target->holders_dir, &mod->mkobj.kobj, mod->name);
}

void del_usage_links(module *mod) {
  mutex_guard guard(&module_mutex);
  for (module_use &use : list_entries(&mod->target_list, module_use, target_list))
    sysfs_remove_link(use.target->holders_dir, mod->name);
}

}  // namespace

void setup_modinfo(module *mod, const load_info *info) {
  // Null marks "not added" for module_remove_modinfo_attrs.
  mod->modinfo_attrs = nullptr;
  for (module_attribute *attr : modinfo_attrs)
    if (attr->setup) attr->setup(mod, get_modinfo(info, attr->attr.name));
}

void free_modinfo(module *mod) {
  for (module_attribute *attr : modinfo_attrs)
    if (attr->free) attr->free(mod);
}

// Each error label undoes the steps before it in reverse; sections and notes fail silently, and
// the uevent is sent only once every file exists.
int mod_sysfs_setup(module *mod, const load_info *info, kernel_param *kparam, unsigned int num_params) {
  int err = mod_sysfs_init(mod);
  if (err) return err;
  mod->holders_dir = kobject_create_and_add("holders", &mod->mkobj.kobj);
  if (!mod->holders_dir) {
    err = -ENOMEM;
    goto out_unreg;
  }
  err = module_kobject_param_setup(&mod->mkobj, kparam, num_params);
  if (err) goto out_unreg_holders;
  err = module_add_modinfo_attrs(mod);
  if (err) goto out_unreg_param;
  add_usage_links(mod);
  add_sect_attrs(mod, info);
  add_notes_attrs(mod, info);
  kobject_uevent(&mod->mkobj.kobj, KOBJ_ADD);
  return 0;

out_unreg_param:
  module_remove_modinfo_attrs(mod);
  // mp is set only if the parameter setup made a group.
  if (mod->mkobj.mp) {
    sysfs_remove_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
    free_module_param_attrs(&mod->mkobj);
  }
out_unreg_holders:
  kobject_put(mod->holders_dir);
  mod->holders_dir = nullptr;
out_unreg:
  mod_kobject_put(mod);
  return err;
}

void mod_sysfs_teardown(module *mod) {
  // A module whose load failed before its directory existed has nothing to remove.
  if (!mod->mkobj.kobj.state_in_sysfs) return;
  // Undoes mod_sysfs_setup roughly in reverse; the version strings are freed only after their
  // files are gone, since show reads them.
  del_usage_links(mod);
  module_remove_modinfo_attrs(mod);
  free_modinfo(mod);
  if (mod->mkobj.mp) {
    sysfs_remove_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
    free_module_param_attrs(&mod->mkobj);
  }
  kobject_put(mod->mkobj.drivers_dir);
  kobject_put(mod->holders_dir);
  remove_notes_attrs(mod);
  remove_sect_attrs(mod);
  // Last, because everything else lives under this directory.
  mod_kobject_put(mod);
}

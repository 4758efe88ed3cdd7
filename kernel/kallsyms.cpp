// The kernel's symbol table: names of kernel and module addresses, addresses of names, and
// /proc/kallsyms. The table itself is generated from the linked image (scripts/kallsyms-link)
// and only decoded here.
#include <asm/sections.h>
#include <vorex/ctype.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/kallsyms.h>
#include <vorex/module.h>
#include <vorex/printk.h>
#include <vorex/proc_fs.h>
#include <vorex/seq_file.h>

#include "kallsyms_table.h"

// The generated table (read-only, in the image's .kallsyms section).
extern "C" {
extern const uint32_t kallsyms_num_syms;
extern const uint32_t kallsyms_relative_base;
extern const uint32_t kallsyms_offsets[];
extern const uint8_t kallsyms_names[];
extern const uint32_t kallsyms_markers[];
extern const char kallsyms_token_table[];
extern const uint16_t kallsyms_token_index[];
}

namespace {

// A module name as /proc/kallsyms copies it: at most 59 characters.
constexpr int kallsyms_module_name_len = 60;

kallsyms_table image_table() {
  return {kallsyms_num_syms, kallsyms_relative_base, kallsyms_offsets,  kallsyms_names,
          kallsyms_markers,  kallsyms_token_table,  kallsyms_token_index};
}

bool is_kernel_text(unsigned long addr) {
  return addr >= (unsigned long)_text && addr <= (unsigned long)_etext;
}
bool is_kernel_inittext(unsigned long addr) {
  return addr >= (unsigned long)_sinittext && addr <= (unsigned long)_einittext;
}
// An address the kernel's table answers for (the table is empty only in the image's first link).
bool is_ksym_addr(unsigned long addr) {
  return kallsyms_num_syms && (is_kernel_text(addr) || is_kernel_inittext(addr));
}

// The kernel symbol covering addr (is_ksym_addr): its index, size and the offset of addr.
unsigned int get_symbol_pos(const kallsyms_table &t, unsigned long addr, unsigned long *size, unsigned long *offset) {
  unsigned long end = is_kernel_inittext(addr) ? (unsigned long)_einittext : (unsigned long)_etext;
  return kallsyms_symbol_pos(&t, addr, end, size, offset);
}

// The name of kernel symbol pos into namebuf (KSYM_NAME_LEN bytes).
void symbol_name(const kallsyms_table &t, unsigned int pos, char *namebuf) {
  kallsyms_expand_symbol(&t, kallsyms_name_offset(&t, pos), namebuf, KSYM_NAME_LEN);
}

}  // namespace

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
                            char **modname, char *namebuf) {
  namebuf[KSYM_NAME_LEN - 1] = '\0';
  namebuf[0] = '\0';
  if (is_ksym_addr(addr)) {
    kallsyms_table t = image_table();
    symbol_name(t, get_symbol_pos(t, addr, symbolsize, offset), namebuf);
    if (modname) *modname = nullptr;
    return namebuf;
  }
  return module_address_lookup(addr, symbolsize, offset, modname, namebuf);
}

int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset) {
  if (is_ksym_addr(addr)) {
    kallsyms_table t = image_table();
    get_symbol_pos(t, addr, symbolsize, offset);
    return 1;
  }
  char namebuf[KSYM_NAME_LEN];
  return module_address_lookup(addr, symbolsize, offset, nullptr, namebuf) != nullptr;
}

int lookup_symbol_name(unsigned long addr, char *symname) {
  symname[0] = '\0';
  symname[KSYM_NAME_LEN - 1] = '\0';
  if (is_ksym_addr(addr)) {
    kallsyms_table t = image_table();
    symbol_name(t, get_symbol_pos(t, addr, nullptr, nullptr), symname);
    return 0;
  }
  return lookup_module_symbol_name(addr, symname);
}

int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname, char *name) {
  name[0] = '\0';
  name[KSYM_NAME_LEN - 1] = '\0';
  if (is_ksym_addr(addr)) {
    kallsyms_table t = image_table();
    symbol_name(t, get_symbol_pos(t, addr, size, offset), name);
    modname[0] = '\0';
    return 0;
  }
  return lookup_module_symbol_attrs(addr, size, offset, modname, name);
}

unsigned long kallsyms_lookup_name(const char *name) {
  kallsyms_table t = image_table();
  int pos = kallsyms_find_name(&t, name);
  if (pos >= 0) return kallsyms_sym_address(&t, (unsigned int)pos);
  return module_kallsyms_lookup_name(name);
}

int kallsyms_on_each_symbol(int (*fn)(void *data, const char *name, struct module *mod, unsigned long addr),
                            void *data) {
  kallsyms_table t = image_table();
  char namebuf[KSYM_NAME_LEN];
  unsigned int off = 0;
  for (unsigned int i = 0; i < t.num_syms; i++) {
    off = kallsyms_expand_symbol(&t, off, namebuf, sizeof(namebuf));
    int ret = fn(data, namebuf, nullptr, kallsyms_sym_address(&t, i));
    if (ret) return ret;
  }
  return module_kallsyms_on_each_symbol(fn, data);
}

void __print_symbol(const char *fmt, unsigned long address) {
  char buffer[KSYM_SYMBOL_LEN];
  sprint_symbol(buffer, address);
  printk(fmt, buffer);
}

// ---- /proc/kallsyms ----

namespace {

// The state of one open /proc/kallsyms.
struct kallsym_iter {
  loff_t pos;             // the next kernel symbol the remembered name offset decodes
  unsigned long value;
  unsigned int nameoff;   // offset in the names of symbol pos
  char type;
  char name[KSYM_NAME_LEN];
  char module_name[kallsyms_module_name_len];
  int exported;
};
static_assert(sizeof(kallsym_iter::name) == 128 && sizeof(kallsym_iter::module_name) == 60,
              "the /proc/kallsyms record's name buffers");

void reset_iter(kallsym_iter *iter, loff_t new_pos) {
  kallsyms_table t = image_table();
  iter->name[0] = '\0';
  iter->nameoff = kallsyms_name_offset(&t, (unsigned int)new_pos);
  iter->pos = new_pos;
}

// Decodes the kernel symbol at iter->pos and steps past it.
void get_ksymbol_core(kallsym_iter *iter) {
  kallsyms_table t = image_table();
  iter->module_name[0] = '\0';
  iter->value = kallsyms_sym_address(&t, (unsigned int)iter->pos);
  iter->type = kallsyms_symbol_type(&t, iter->nameoff);
  iter->nameoff = kallsyms_expand_symbol(&t, iter->nameoff, iter->name, sizeof(iter->name));
  iter->pos++;
}

// Positions at record pos: false past the last one.
bool update_iter(kallsym_iter *iter, loff_t pos) {
  if (pos < 0) return false;
  if (pos >= (loff_t)kallsyms_num_syms) {
    // Module symbols: random access through the module lists.
    iter->pos = pos;
    return module_get_kallsym((unsigned int)(pos - kallsyms_num_syms), &iter->value, &iter->type, iter->name,
                              iter->module_name, &iter->exported) >= 0;
  }
  // Reading on from the record just read continues the decoding where it stopped.
  if (pos != iter->pos) reset_iter(iter, pos);
  get_ksymbol_core(iter);
  return true;
}

void *s_start(struct seq_file *m, loff_t *pos) {
  return update_iter(static_cast<kallsym_iter *>(m->priv), *pos) ? m->priv : nullptr;
}

void *s_next(struct seq_file *m, void *p, loff_t *pos) {
  (*pos)++;
  return update_iter(static_cast<kallsym_iter *>(m->priv), *pos) ? p : nullptr;
}

void s_stop(struct seq_file *, void *) {}

int s_show(struct seq_file *m, void *p) {
  kallsym_iter *iter = static_cast<kallsym_iter *>(p);
  if (!iter->name[0]) return 0;
  if (iter->module_name[0]) {
    // An exported module symbol shows its type in upper case, any other in lower case.
    char type = iter->exported ? (char)toupper(iter->type) : (char)tolower(iter->type);
    seq_printf(m, "%pK %c %s\t[%s]\n", (void *)iter->value, type, iter->name, iter->module_name);
  } else {
    seq_printf(m, "%pK %c %s\n", (void *)iter->value, iter->type, iter->name);
  }
  return 0;
}

constinit const struct seq_operations kallsyms_op = {
    .start = s_start,
    .stop = s_stop,
    .next = s_next,
    .show = s_show,
};

int kallsyms_open(struct inode *, struct file *file) {
  kallsym_iter *iter = static_cast<kallsym_iter *>(__seq_open_private(file, &kallsyms_op, sizeof(*iter)));
  if (!iter) return -ENOMEM;
  if (kallsyms_num_syms) reset_iter(iter, 0);
  return 0;
}

constinit const struct file_operations kallsyms_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = kallsyms_open,
    .release = seq_release_private,
};

int kallsyms_init() {
  proc_create("kallsyms", 0444, nullptr, &kallsyms_operations);
  return 0;
}

}  // namespace

device_initcall(kallsyms_init);

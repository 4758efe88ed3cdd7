// Decoding the compressed symbol table. Nothing here allocates, locks or sleeps: an oops report
// names its addresses with it, in any context.
#include "kallsyms_table.h"

unsigned long kallsyms_sym_address(const struct kallsyms_table *t, unsigned int idx) {
  return (unsigned long)(uint32_t)(t->relative_base + t->offsets[idx]);
}

unsigned int kallsyms_name_offset(const struct kallsyms_table *t, unsigned int pos) {
  unsigned int off = t->markers[pos / KALLSYMS_MARKER_STRIDE];
  // Each entry is its length byte and that many token numbers.
  for (unsigned int i = 0; i < pos % KALLSYMS_MARKER_STRIDE; i++) off += t->names[off] + 1u;
  return off;
}

unsigned int kallsyms_expand_symbol(const struct kallsyms_table *t, unsigned int off, char *result,
                                    size_t maxlen) {
  const uint8_t *data = &t->names[off];
  unsigned int len = *data++;
  unsigned int next = off + len + 1;
  bool skipped_type = false;
  size_t out = 0;
  for (; len; len--) {
    const char *tok = &t->token_table[t->token_index[*data++]];
    for (; *tok; tok++) {
      if (!skipped_type) {
        skipped_type = true;
        continue;
      }
      if (out + 1 < maxlen) result[out++] = *tok;
    }
  }
  if (maxlen) result[out] = '\0';
  return next;
}

char kallsyms_symbol_type(const struct kallsyms_table *t, unsigned int off) {
  if (!t->names[off]) return '?';
  return t->token_table[t->token_index[t->names[off + 1]]];
}

unsigned int kallsyms_symbol_pos(const struct kallsyms_table *t, unsigned long addr, unsigned long range_end,
                                 unsigned long *symbolsize, unsigned long *offset) {
  unsigned int low = 0, high = t->num_syms;
  while (high - low > 1) {
    unsigned int mid = low + (high - low) / 2;
    if (kallsyms_sym_address(t, mid) <= addr)
      low = mid;
    else
      high = mid;
  }
  // Of several names at one address the first in the table answers.
  while (low > 0 && kallsyms_sym_address(t, low - 1) == kallsyms_sym_address(t, low)) low--;
  unsigned long start = kallsyms_sym_address(t, low);
  unsigned long end = range_end;
  for (unsigned int i = low + 1; i < t->num_syms; i++) {
    if (kallsyms_sym_address(t, i) > start) {
      // A later symbol beyond the range (init text after the kernel text) does not stretch the
      // last symbol of the range past its end.
      if (kallsyms_sym_address(t, i) < range_end || range_end <= start) end = kallsyms_sym_address(t, i);
      break;
    }
  }
  if (symbolsize) *symbolsize = end - start;
  if (offset) *offset = addr - start;
  return low;
}

int kallsyms_find_name(const struct kallsyms_table *t, const char *name) {
  // KSYM_NAME_LEN: names are kept to 127 characters, so a longer one never matches.
  char buf[128];
  unsigned int off = 0;
  for (unsigned int i = 0; i < t->num_syms; i++) {
    off = kallsyms_expand_symbol(t, off, buf, sizeof(buf));
    const char *a = buf, *b = name;
    while (*a && *a == *b) a++, b++;
    if (*a == *b) return (int)i;
  }
  return -1;
}

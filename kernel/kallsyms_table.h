// The compressed symbol table: its layout in the image, and the decoder that reads it. The build
// generates the table from the linked image (scripts/kallsyms); the kernel only decodes. Portable:
// the host generator's check and the native tests decode tables with the same code.
#pragma once

// Only the fixed-width types: the host generator compiles this next to its C library.
#include <stddef.h>
#include <stdint.h>

// Markers index every 256th name; the token numbers in a name are bytes, so there are 256 tokens.
#define KALLSYMS_MARKER_STRIDE 256
#define KALLSYMS_TOKENS 256

// One table, as pointers to its arrays (all little-endian, as the target is):
//   offsets[i]  address of symbol i minus relative_base, ascending
//   names       per symbol a length byte L and L token numbers; the text's first character is the
//               type letter, the rest the name
//   markers[i]  offset in names of symbol 256 * i
//   token_table 256 NUL-terminated strings back to back; token_index[t] is token t's offset
struct kallsyms_table {
  uint32_t num_syms;
  uint32_t relative_base;
  const uint32_t *offsets;
  const uint8_t *names;
  const uint32_t *markers;
  const char *token_table;
  const uint16_t *token_index;
};
static_assert(sizeof(uint32_t) == 4 && sizeof(uint16_t) == 2 && sizeof(uint8_t) == 1, "table element sizes");

// The address of symbol idx (idx < num_syms).
unsigned long kallsyms_sym_address(const struct kallsyms_table *t, unsigned int idx);
// The offset in names of symbol pos's entry: from its marker, skipping at most 255 entries.
unsigned int kallsyms_name_offset(const struct kallsyms_table *t, unsigned int pos);
// Decodes the name (type letter dropped) of the entry at off into result, at most maxlen - 1
// characters and NUL-terminated; returns the offset of the next entry.
unsigned int kallsyms_expand_symbol(const struct kallsyms_table *t, unsigned int off, char *result,
                                    size_t maxlen);
// The type letter of the entry at off.
char kallsyms_symbol_type(const struct kallsyms_table *t, unsigned int off);
// The index of the symbol covering addr: the last one at or below it, the first of several at one
// address (symbol 0 for an address below every symbol). Its end is the next higher symbol address,
// or range_end when none is higher or the next lies beyond range_end. The table must not be empty.
unsigned int kallsyms_symbol_pos(const struct kallsyms_table *t, unsigned long addr, unsigned long range_end,
                                 unsigned long *symbolsize, unsigned long *offset);
// The index of the first symbol called name, or -1.
int kallsyms_find_name(const struct kallsyms_table *t, const char *name);

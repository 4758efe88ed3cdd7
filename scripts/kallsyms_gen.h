// The symbol-table generator's library: reads the linked image's symbols (`nm -n`), keeps the
// kernel-text and init-text ones under their demangled names, and builds the token-compressed
// table the kernel decodes. Host code; the same input always gives the same bytes.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "kernel/kallsyms_table.h"

namespace kallsyms_gen {

// Names are kept to this many characters (the kernel's name buffers hold one more).
constexpr size_t max_name = 127;

// One line of `nm -n`: address, type letter and the raw (mangled) name.
struct nm_symbol {
  uint32_t addr;
  char type;
  std::string name;
};

// One symbol of the table: address, type letter and display name.
struct symbol {
  uint32_t addr;
  char type;
  std::string name;
};

// Parses `nm -n` output; symbols without an address (undefined ones) are skipped. False with
// err set (naming the line) on a malformed line.
bool parse_nm(std::istream &in, std::vector<nm_symbol> &out, std::string &err);

// The name as the table holds it: demangled without the parameter list (a compiler clone's
// suffix kept as ".constprop.0"), at most max_name characters.
std::string display_name(const std::string &raw);

// The bounds of the text ranges, from the linker's marks.
struct ranges {
  uint32_t text, etext, sinittext, einittext;
};
// Finds _text, _etext, _sinittext and _einittext: false with err set when one is missing, or when
// the list is empty (found then stays false and the table is empty).
bool find_ranges(const std::vector<nm_symbol> &syms, ranges &r, bool &found, std::string &err);

// The symbols of the table: those in the kernel text or the init text (bounds inclusive), except
// mapping symbols ("$t"), local labels (".L") and unnamed ones; in address order, input order
// kept among equal addresses.
std::vector<symbol> select_symbols(const std::vector<nm_symbol> &syms, const ranges &r);

// The table's arrays, as the image holds them.
struct table {
  uint32_t num_syms = 0;
  uint32_t relative_base = 0;
  std::vector<uint32_t> offsets;
  std::vector<uint8_t> names;
  std::vector<uint32_t> markers;
  std::vector<char> token_table;
  std::vector<uint16_t> token_index;
};

// Builds the table with base as the relative base (every symbol at or above it).
table build_table(const std::vector<symbol> &syms, uint32_t base);

// The decoder's view of t (valid while t lives).
kallsyms_table view(const table &t);

// The table as an assembly source defining the kallsyms_* objects in read-only data.
std::string emit_assembly(const table &t);

}  // namespace kallsyms_gen

// kallsyms: the kernel's symbol table from the linked image's symbols.
//
//   kallsyms -o OUT.S NMLIST
//       writes the table of the symbols in NMLIST (the output of `nm -n IMAGE`; an empty list
//       gives an empty table, for the first link) as an assembly source. OUT.S is rewritten only
//       when its bytes change, so an unchanged table relinks nothing.
//   kallsyms --check IMAGE NMLIST [NAME...]
//       checks the table inside IMAGE (an ELF32 little-endian file) against NMLIST, the image's
//       own symbols: every function in the kernel text or the init text is found at its address
//       under its name, with a size no larger than the distance to nm's next higher symbol, and
//       every NAME is found by name at nm's address for it.
// Exit status 0, 1 on a failed check or bad input, 2 on bad usage.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "kallsyms_gen.h"

using namespace kallsyms_gen;

namespace {

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%08x", v);
  return buf;
}

int fail(const std::string &msg) {
  std::cerr << "kallsyms: " << msg << "\n";
  return 1;
}

bool read_file(const char *path, std::string &data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  data = s.str();
  return true;
}

bool read_nm(const char *path, std::vector<nm_symbol> &syms, std::string &err) {
  std::ifstream in(path);
  if (!in) {
    err = std::string("cannot read ") + path;
    return false;
  }
  if (!parse_nm(in, syms, err)) {
    err = std::string(path) + ": " + err;
    return false;
  }
  return true;
}

int generate(const char *out_path, const char *nm_path) {
  std::vector<nm_symbol> nm;
  std::string err;
  ranges r{};
  bool found;
  if (!read_nm(nm_path, nm, err) || !find_ranges(nm, r, found, err)) return fail(err);
  std::vector<symbol> syms;
  if (found) syms = select_symbols(nm, r);
  std::string text = emit_assembly(build_table(syms, found ? r.text : 0));
  std::string old;
  if (read_file(out_path, old) && old == text) return 0;
  std::string tmp = std::string(out_path) + ".tmp";
  std::ofstream out(tmp, std::ios::binary);
  out << text;
  out.close();
  if (!out || std::rename(tmp.c_str(), out_path) != 0) return fail(std::string("cannot write ") + out_path);
  return 0;
}

// The bytes of an ELF32 little-endian image's loaded sections, by address.
struct elf_image {
  std::string data;
  struct section {
    uint32_t addr, offset, size;
  };
  std::vector<section> sections;

  uint32_t word(size_t at) const {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = v << 8 | (uint8_t)data[at + i];
    return v;
  }
  uint16_t half(size_t at) const { return (uint16_t)((uint8_t)data[at] | (uint8_t)data[at + 1] << 8); }

  bool load(const char *path, std::string &err) {
    if (!read_file(path, data)) {
      err = std::string("cannot read ") + path;
      return false;
    }
    if (data.size() < 52 || data.compare(0, 4, "\x7f" "ELF") != 0 || data[4] != 1 || data[5] != 1) {
      err = std::string(path) + ": not an ELF32 little-endian file";
      return false;
    }
    uint32_t shoff = word(32);
    uint16_t shentsize = half(46), shnum = half(48);
    if (shentsize < 40 || (uint64_t)shoff + (uint64_t)shnum * shentsize > data.size()) {
      err = std::string(path) + ": bad section header table";
      return false;
    }
    for (unsigned i = 0; i < shnum; i++) {
      size_t sh = shoff + (size_t)i * shentsize;
      uint32_t type = word(sh + 4), flags = word(sh + 8);
      section s{word(sh + 12), word(sh + 16), word(sh + 20)};
      // Allocated sections with contents (not .bss).
      if (!(flags & 2) || type == 8) continue;
      if ((uint64_t)s.offset + s.size > data.size()) {
        err = std::string(path) + ": section beyond the file's end";
        return false;
      }
      sections.push_back(s);
    }
    return true;
  }

  // The bytes at addr up to the end of its section, or null.
  const char *at(uint32_t addr, uint32_t *left) const {
    for (const auto &s : sections)
      if (addr >= s.addr && addr - s.addr < s.size) {
        *left = s.size - (addr - s.addr);
        return data.data() + s.offset + (addr - s.addr);
      }
    return nullptr;
  }
};

int check(const char *image_path, const char *nm_path, char **required, int nrequired) {
  std::vector<nm_symbol> nm;
  std::string err;
  ranges r{};
  bool found;
  if (!read_nm(nm_path, nm, err) || !find_ranges(nm, r, found, err)) return fail(err);
  if (!found) return fail(std::string(nm_path) + ": no symbols");
  elf_image elf;
  if (!elf.load(image_path, err)) return fail(err);

  std::map<std::string, uint32_t> objects;
  for (const auto &s : nm) objects.emplace(s.name, s.addr);
  auto object = [&](const char *name, uint32_t min_size, uint32_t *left) -> const char * {
    auto it = objects.find(name);
    const char *p = it == objects.end() ? nullptr : elf.at(it->second, left);
    if (p && *left < min_size) p = nullptr;
    if (!p) err = std::string("no ") + name + " in " + image_path;
    return p;
  };
  // Copies keep the arrays aligned for the decoder.
  uint32_t left;
  const char *p;
  uint32_t num, base;
  if (!(p = object("kallsyms_num_syms", 4, &left))) return fail(err);
  std::memcpy(&num, p, 4);
  if (!(p = object("kallsyms_relative_base", 4, &left))) return fail(err);
  std::memcpy(&base, p, 4);
  uint32_t nmarkers = (num + KALLSYMS_MARKER_STRIDE - 1) / KALLSYMS_MARKER_STRIDE;
  std::vector<uint32_t> offsets(num), markers(nmarkers);
  std::vector<uint16_t> token_index(KALLSYMS_TOKENS);
  if (!(p = object("kallsyms_offsets", num * 4, &left))) return fail(err);
  std::memcpy(offsets.data(), p, num * 4);
  if (!(p = object("kallsyms_markers", nmarkers * 4, &left))) return fail(err);
  std::memcpy(markers.data(), p, nmarkers * 4);
  if (!(p = object("kallsyms_token_index", KALLSYMS_TOKENS * 2, &left))) return fail(err);
  std::memcpy(token_index.data(), p, KALLSYMS_TOKENS * 2);
  if (!(p = object("kallsyms_names", 1, &left))) return fail(err);
  std::vector<uint8_t> names(p, p + left);
  if (!(p = object("kallsyms_token_table", 1, &left))) return fail(err);
  std::vector<char> token_table(p, p + left);
  token_table.push_back('\0');
  // The decoder trusts the table: bound what it will index before handing it over.
  for (uint16_t ti : token_index)
    if (ti >= token_table.size()) return fail("token index beyond the token table");
  for (uint32_t m : markers)
    if (m >= names.size()) return fail("marker beyond the names");
  uint32_t off = 0;
  for (uint32_t i = 0; i < num; i++) {
    if (off >= names.size() || off + names[off] >= names.size()) return fail("names cut short");
    if (i % KALLSYMS_MARKER_STRIDE == 0 && markers[i / KALLSYMS_MARKER_STRIDE] != off)
      return fail("marker " + std::to_string(i / KALLSYMS_MARKER_STRIDE) + " does not point at its symbol");
    off += names[off] + 1;
  }
  kallsyms_table t{num, base, offsets.data(), names.data(), markers.data(), token_table.data(), token_index.data()};

  std::vector<symbol> want = select_symbols(nm, r);
  if (want.size() != num)
    return fail("the image's table holds " + std::to_string(num) + " symbols, its symbol list " +
                std::to_string(want.size()));
  int bad = 0;
  auto report = [&](const std::string &msg) {
    if (bad++ < 20) std::cerr << "kallsyms: " << image_path << ": " << msg << "\n";
  };
  char buf[KALLSYMS_TOKENS];
  for (size_t k = 0; k < nm.size(); k++) {
    const nm_symbol &s = nm[k];
    if (!std::strchr("TtWw", s.type)) continue;
    bool in_text = s.addr >= r.text && s.addr < r.etext;
    bool in_init = s.addr >= r.sinittext && s.addr < r.einittext;
    if (!in_text && !in_init) continue;
    std::string name = display_name(s.name);
    unsigned long size, offset;
    unsigned idx = kallsyms_symbol_pos(&t, s.addr, in_init ? r.einittext : r.etext, &size, &offset);
    // The lookup answers with the first name at the address: this one must be among those there.
    bool named = false;
    for (unsigned i = idx; i < num && kallsyms_sym_address(&t, i) == s.addr && !named; i++) {
      kallsyms_expand_symbol(&t, kallsyms_name_offset(&t, i), buf, sizeof(buf));
      named = name == buf;
    }
    uint32_t next = in_init ? r.einittext : r.etext;
    for (size_t j = k + 1; j < nm.size(); j++)
      if (nm[j].addr > s.addr) {
        next = std::min(next, nm[j].addr);
        break;
      }
    if (offset != 0 || kallsyms_sym_address(&t, idx) != s.addr)
      report(s.name + " at " + hex(s.addr) + " is found at " + hex((uint32_t)kallsyms_sym_address(&t, idx)));
    else if (!named)
      report("no name " + name + " at the address of " + s.name);
    else if (size > next - s.addr)
      report(name + ": size " + std::to_string(size) + " beyond nm's next symbol, " + std::to_string(next - s.addr) +
             " bytes on");
  }
  // By name, the first symbol of that (display) name in address order answers.
  for (int i = 0; i < nrequired; i++) {
    auto it = std::find_if(want.begin(), want.end(), [&](const symbol &s) { return s.name == required[i]; });
    int idx = kallsyms_find_name(&t, required[i]);
    if (it == want.end() || idx < 0 || kallsyms_sym_address(&t, (unsigned)idx) != it->addr)
      report(std::string("the table does not find ") + required[i] + " at its address");
  }
  if (bad) return fail(std::to_string(bad) + " symbols differ between " + image_path + " and its table");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && !std::strcmp(argv[1], "-o")) return generate(argv[2], argv[3]);
  if (argc >= 4 && !std::strcmp(argv[1], "--check")) return check(argv[2], argv[3], argv + 4, argc - 4);
  std::cerr << "usage: kallsyms -o OUT.S NMLIST | kallsyms --check IMAGE NMLIST [NAME...]\n";
  return 2;
}

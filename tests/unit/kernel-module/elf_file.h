// Module files from the cross build, read whole, and their sections by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vorex/module_elf.h>

struct elf_file {
  std::vector<uint8_t> bytes;
  elf32_hdr *hdr() { return reinterpret_cast<elf32_hdr *>(bytes.data()); }
  elf32_shdr *sections() { return reinterpret_cast<elf32_shdr *>(bytes.data() + hdr()->e_shoff); }
  const char *section_name(unsigned i) {
    return reinterpret_cast<const char *>(bytes.data() + sections()[hdr()->e_shstrndx].sh_offset + sections()[i].sh_name);
  }
  // The index of the section called name; 0 when none.
  unsigned find(const std::string &name) {
    for (unsigned i = 1; i < hdr()->e_shnum; i++)
      if (name == section_name(i)) return i;
    return 0;
  }
  uint8_t *data(unsigned i) { return bytes.data() + sections()[i].sh_offset; }
};

// The file NAME of the test modules' build directory; fails the test when it is missing.
elf_file load_test_module(const std::string &name);

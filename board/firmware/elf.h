// Reading the kernel image: ELF32 little-endian MIPS executables (segments and symbols) or raw
// binaries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vxb {

struct ImageSegment {
  uint32_t paddr;  // physical load address
  uint32_t vaddr;
  std::vector<uint8_t> data;  // file bytes
  uint32_t memsz;             // >= data.size(); the rest is zero-filled
};

struct ImageSymbol {
  uint32_t addr, size;
  std::string name;
};

struct Image {
  bool is_elf = false;
  uint32_t entry = 0;
  std::vector<ImageSegment> segments;
  std::vector<ImageSymbol> symbols;  // functions and objects, sorted by address

  // "name+0xoff" for an address inside a known symbol, else "".
  std::string symbolize(uint32_t addr) const;
  uint32_t lookup(const std::string &name) const;  // 0 when absent
};

// Parses `bytes`. A file that does not start with the ELF magic is a raw image loaded at
// `raw_addr` (a KSEG0 address) and entered there. Returns "" or an error message.
std::string parse_image(const std::vector<uint8_t> &bytes, uint32_t raw_addr, Image *out);

}  // namespace vxb

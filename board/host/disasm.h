// MIPS32 (little-endian) disassembly of single instruction words, for traces and fatal reports.
#pragma once

#include <cstdint>
#include <string>

namespace vxb {

class Disassembler {
 public:
  Disassembler();
  ~Disassembler();
  Disassembler(const Disassembler &) = delete;
  Disassembler &operator=(const Disassembler &) = delete;
  // "mnemonic operands", or "(unknown)" for a word the disassembler does not know.
  std::string text(uint32_t word, uint32_t pc) const;

 private:
  size_t handle_ = 0;
  bool ok_ = false;
};

}  // namespace vxb

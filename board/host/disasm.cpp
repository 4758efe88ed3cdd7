/*
 * Wraps one capstone handle opened for little-endian MIPS32. If opening fails, the object still
 * works, text() reports that there is no disassembler, and the destructor closes nothing.
 */
#include "disasm.h"

#include <capstone/capstone.h>

namespace vxb {

Disassembler::Disassembler() {
  csh h;
  ok_ = cs_open(CS_ARCH_MIPS, static_cast<cs_mode>(CS_MODE_MIPS32 | CS_MODE_LITTLE_ENDIAN), &h) ==
        CS_ERR_OK;
  if (ok_) handle_ = h;
}

Disassembler::~Disassembler() {
  if (ok_) {
    csh h = handle_;
    cs_close(&h);
  }
}

std::string Disassembler::text(uint32_t word, uint32_t pc) const {
  if (!ok_) return "(no disassembler)";
  // The bytes are laid out in target order, lowest first.
  uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                      static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
  cs_insn *insn = nullptr;
  size_t n = cs_disasm(handle_, bytes, sizeof bytes, pc, 1, &insn);
  if (n == 0) return "(unknown)";
  std::string s = insn[0].mnemonic;
  if (insn[0].op_str[0]) s += std::string(" ") + insn[0].op_str;
  cs_free(insn, n);
  return s;
}

}  // namespace vxb

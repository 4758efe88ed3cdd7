// NAND controller. Only its chip-select control word is modelled so far: bit 8 + j marks chip
// select j as NAND. The command, address and cache registers are not, so they read 0 and log.
#include "reg_bank.h"

namespace vxb::soc {

std::unique_ptr<Block> make_nand_ctrl(Ctx &) {
  return std::make_unique<RegBank>(0x400, std::initializer_list<RegSpec>{{0x014}});
}

}  // namespace vxb::soc

// Clock generator: the gate and PLL words the power code toggles. They are plain storage, except
// the two PLL lock flags, which the kernel polls without a limit and so always read locked.
#include "reg_bank.h"

namespace vxb::soc {

std::unique_ptr<Block> make_clkgen(Ctx &) {
  return std::make_unique<RegBank>(0x400, std::initializer_list<RegSpec>{
      {0x0bc}, {0x0c4}, {0x0c8}, {0x0f8}, {0x0fc},
      {.off = 0x114, .ones = 1},  // PLL locked
      {0x11c}, {0x120}, {.off = 0x130, .count = 3},
      {.off = 0x14c, .ones = 1},  // PLL locked
      {0x154}, {0x158}, {.off = 0x210, .count = 3}, {0x298}, {0x338}, {0x33c}, {0x348},
  });
}

}  // namespace vxb::soc

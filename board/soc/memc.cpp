// Memory controller and DDR PHY words (0x3b1000-0x3b6fff). The power code saves and restores the
// controller block and polls two status bits: the controller is always ready, and the PHY is
// never in power-down (the kernel spins on that bit at every boot).
#include "reg_bank.h"

namespace vxb::soc {

std::unique_ptr<Block> make_memc(Ctx &) {
  return std::make_unique<RegBank>(0x6000, std::initializer_list<RegSpec>{
      {.off = 0x0004, .count = 128},  // controller block, saved around S3
      {.off = 0x1020},                // PHY: idle time-out, automatic power-down enable
      {.off = 0x1028, .zeros = 0x2},  // PHY: bit 1 = in power-down
      {.off = 0x5010, .ones = 0x1},   // controller ready
      {.off = 0x50a4},                // self-refresh control before S3
  });
}

}  // namespace vxb::soc

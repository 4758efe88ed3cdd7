// USB control block. Bits 4-5 of the setup word (over-current and power-enable polarity) are set
// as the boot firmware leaves them; without them the kernel warns that they were not set.
#include "reg_bank.h"

namespace vxb::soc {

std::unique_ptr<Block> make_usb_ctrl(Ctx &) {
  return std::make_unique<RegBank>(0x14, std::initializer_list<RegSpec>{
      {.off = 0x00, .reset = 0x30}, {0x04}, {0x0c}, {0x10},
  });
}

}  // namespace vxb::soc

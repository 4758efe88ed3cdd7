// External bus interface: base and configuration words of chip selects 0-4 and the SPI select
// word. The firmware describes the board's flash here; the kernel reads it and restores it
// after S3. All zero means no flash.
#include "reg_bank.h"

namespace vxb::soc {

std::unique_ptr<Block> make_ebi(Ctx &) {
  return std::make_unique<RegBank>(0x124, std::initializer_list<RegSpec>{
      {.off = 0x000, .count = 10},  // base, configuration for chip selects 0-4
      {.off = 0x120},               // SPI select
  });
}

}  // namespace vxb::soc

// Chip identification, strap word and the reset controller (0x404000 onwards).
#include "reg_bank.h"
#include "vorex/talmerid.h"

namespace vxb::soc {

namespace {
enum : uint32_t { kChipId = 0x000, kStraps = 0x030, kReset0 = 0x304, kReset1 = 0x308 };
}

std::unique_ptr<Block> make_chip_ctrl(Ctx &ctx) {
  return std::make_unique<RegBank>(0x30c, std::initializer_list<RegSpec>{
      {.off = kChipId, .reset = ctx.cfg.chip_id ? ctx.cfg.chip_id : TLMD_CHIP_ID_VALUE, .ro = ~0u},
      {.off = kStraps, .reset = ctx.cfg.straps, .ro = ~0u},
      {.off = kReset0},
      // Bit 0 here with bit 0 of the first word already set resets the chip.
      {.off = kReset1,
       .write = [&ctx](RegBank &b, uint32_t, uint32_t, uint32_t now) {
         if ((b.at(kReset0) & 1) && (now & 1)) ctx.host.chip_reset();
       }},
  });
}

}  // namespace vxb::soc

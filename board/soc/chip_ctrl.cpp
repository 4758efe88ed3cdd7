// Chip identification, strap word and the reset controller (0x404000 onwards).
#include "soc_block.h"
#include "vorex/talmerid.h"

namespace vxb::soc {

namespace {

class ChipCtrl : public Block {
 public:
  explicit ChipCtrl(Ctx &ctx) : ctx_(ctx) {}
  enum : uint32_t { kChipId = 0x000, kStraps = 0x030, kReset0 = 0x304, kReset1 = 0x308 };

  bool read(uint32_t off, uint32_t, uint32_t *val) override {
    switch (off) {
      case kChipId: *val = ctx_.cfg.chip_id ? ctx_.cfg.chip_id : TLMD_CHIP_ID_VALUE; return true;
      case kStraps: *val = ctx_.cfg.straps; return true;
      case kReset0: *val = reset_[0]; return true;
      case kReset1: *val = reset_[1]; return true;
      default: return false;
    }
  }
  bool write(uint32_t off, uint32_t val, uint32_t mask) override {
    switch (off) {
      case kChipId: case kStraps: return true;  // read-only
      case kReset0: reset_[0] = merge(reset_[0], val, mask); return true;
      case kReset1:
        reset_[1] = merge(reset_[1], val, mask);
        // Bit 0 here with bit 0 of the first word already set resets the chip. The host may
        // reset this model from inside the call, so nothing touches state after it.
        if ((reset_[0] & 1) && (reset_[1] & 1)) ctx_.host.chip_reset();
        return true;
      default: return false;
    }
  }
  void reset(bool) override { reset_[0] = reset_[1] = 0; }

 private:
  Ctx &ctx_;
  uint32_t reset_[2] = {0, 0};
};

}  // namespace

std::unique_ptr<Block> make_chip_ctrl(Ctx &ctx) { return std::make_unique<ChipCtrl>(ctx); }

}  // namespace vxb::soc

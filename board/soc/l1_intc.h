// The level-1 interrupt controller: one register block per CPU over the same 96 line levels.
#pragma once

#include "soc_block.h"

namespace vxb::soc {

// Supplies the current level of every L1 line.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual const LineSet &levels() = 0;
};

class L1Intc : public Block {
 public:
  static constexpr uint32_t kSize = 0x30;
  explicit L1Intc(LineSource &src) : src_(src) {}

  bool read(uint32_t off, uint32_t mask, uint32_t *val) override;
  bool write(uint32_t off, uint32_t val, uint32_t mask) override;
  void reset(bool keep_always_on) override;
  // The block's output: any line that is high and unmasked here.
  bool output(const LineSet &lv) const {
    return ((lv.w[0] & ~mask_[0]) | (lv.w[1] & ~mask_[1]) | (lv.w[2] & ~mask_[2])) != 0;
  }

 private:
  LineSource &src_;
  uint32_t mask_[3] = {~0u, ~0u, ~0u};
};

}  // namespace vxb::soc

// The model's test register block (present only with --test-block): drives any L1 line from a
// register word, so in-kernel tests can raise lines in every word and on either CPU's block at
// will, and reads back how many software interrupts each hardware thread has taken.
#include "soc_block.h"

namespace vxb::soc {

namespace {

// +0x00/+0x04/+0x08: levels of lines 1-32, 33-64 and 65-96 (read/write).
// +0x10/+0x14: software interrupts taken by thread 0 / thread 1 since the word was last
// written (any value restarts the count).
enum : uint32_t { kLines = 0x00, kSoftIrqs = 0x10 };

class TestBlock : public Block {
 public:
  explicit TestBlock(Ctx &ctx) : ctx_(ctx) {}

  bool read(uint32_t off, uint32_t, uint32_t *val) override {
    if (off < kLines + 12) *val = lines_.w[off / 4];
    else if (off == kSoftIrqs || off == kSoftIrqs + 4) *val = taken(off) - base_[(off - kSoftIrqs) / 4];
    else if (off == 0x0c) *val = 0;
    else return false;
    return true;
  }

  bool write(uint32_t off, uint32_t val, uint32_t mask) override {
    if (off < kLines + 12) lines_.w[off / 4] = merge(lines_.w[off / 4], val, mask);
    else if (off == kSoftIrqs || off == kSoftIrqs + 4) base_[(off - kSoftIrqs) / 4] = taken(off);
    else if (off != 0x0c) return false;
    return true;
  }

  void reset(bool) override {
    lines_ = LineSet{};
    base_[0] = ctx_.host.soft_irqs_taken(0);
    base_[1] = ctx_.host.soft_irqs_taken(1);
  }

  void lines(LineSet &out) const override {
    for (int w = 0; w < 3; w++) out.w[w] |= lines_.w[w];
  }

 private:
  uint32_t taken(uint32_t off) const { return ctx_.host.soft_irqs_taken((int)(off - kSoftIrqs) / 4); }

  Ctx &ctx_;
  LineSet lines_;
  uint32_t base_[2] = {0, 0};
};

}  // namespace

std::unique_ptr<Block> make_test_block(Ctx &ctx) { return std::make_unique<TestBlock>(ctx); }

}  // namespace vxb::soc

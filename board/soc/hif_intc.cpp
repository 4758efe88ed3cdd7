// Host-interface second-level interrupt controller (0x411000). Its only source so far would be
// the NAND controller's "done" (bit 24), which is not modelled; the output feeds L1 line 31.
#include "l2_intc.h"
#include "soc_block.h"

namespace vxb::soc {

namespace {

constexpr unsigned kLine = 31;

class HifIntc : public Block {
 public:
  bool read(uint32_t off, uint32_t, uint32_t *val) override { return intc_.read(off, val); }
  bool write(uint32_t off, uint32_t val, uint32_t) override { return intc_.write(off, val); }
  void reset(bool) override { intc_.reset(); }
  void lines(LineSet &out) const override { out.set(kLine, intc_.output()); }

 private:
  L2Intc intc_;
};

}  // namespace

std::unique_ptr<Block> make_hif_intc(Ctx &) { return std::make_unique<HifIntc>(); }

}  // namespace vxb::soc

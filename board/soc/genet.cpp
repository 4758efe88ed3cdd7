// Ethernet MAC register file (0x430000, 0x5000 bytes). There is no wire behind it yet: every word
// is storage, with the hardware behaviour a driver's probe, open and close wait for:
//  - the MDIO command starts on bit 29 and completes at once; with no PHY on the bus a read
//    reports failure (bit 28);
//  - a DMA block's status bit 0 reads 1 while its DMA enable bit is clear;
//  - the two interrupt controllers latch, clear and mask like every second-level controller;
//    their outputs drive lines 25 and 26;
//  - the receive buffer reports wake-up mode ready as soon as the magic-packet detector is on.
#include <algorithm>
#include <vector>

#include "l2_intc.h"
#include "soc_block.h"

namespace vxb::soc {

namespace {

constexpr uint32_t kSize = 0x5000;
constexpr uint32_t kIntc0 = 0x200, kIntc1 = 0x240;
constexpr uint32_t kRbufWakeStatus = 0x30c;
constexpr uint32_t kMacCore = 0x800;
constexpr uint32_t kMagicCtrl = kMacCore + 0x620;
constexpr uint32_t kMdio = kMacCore + 0x614;
constexpr uint32_t kRdma = 0x3800, kTdma = 0x4800;
constexpr uint32_t kDmaCtrl = 0x444, kDmaStatus = 0x448;
constexpr unsigned kLine0 = 25, kLine1 = 26;

constexpr uint32_t kMdioStart = 1u << 29, kMdioFail = 1u << 28, kMdioRead = 1u << 27;

class Genet : public Block {
 public:
  Genet() : regs_(kSize / 4, 0) {}

  bool read(uint32_t off, uint32_t, uint32_t *val) override {
    if (off >= kSize) return false;
    if (off >= kIntc0 && off < kIntc0 + L2Intc::kSize) return intc_[0].read(off - kIntc0, val);
    if (off >= kIntc1 && off < kIntc1 + L2Intc::kSize) return intc_[1].read(off - kIntc1, val);
    switch (off) {
      case kRdma + kDmaStatus: *val = dma_disabled(kRdma); return true;
      case kTdma + kDmaStatus: *val = dma_disabled(kTdma); return true;
      case kRbufWakeStatus: *val = regs_[off / 4] | (regs_[kMagicCtrl / 4] & 1); return true;
      default: *val = regs_[off / 4]; return true;
    }
  }

  bool write(uint32_t off, uint32_t val, uint32_t mask) override {
    if (off >= kSize) return false;
    if (off >= kIntc0 && off < kIntc0 + L2Intc::kSize) return intc_[0].write(off - kIntc0, val);
    if (off >= kIntc1 && off < kIntc1 + L2Intc::kSize) return intc_[1].write(off - kIntc1, val);
    uint32_t &r = regs_[off / 4];
    switch (off) {
      case kRdma + kDmaStatus: case kTdma + kDmaStatus: return true;  // read-only
      case kMdio:
        r = merge(r, val, mask);
        if (r & kMdioStart) {
          // No PHY answers: a read fails with no data; a write goes nowhere.
          r &= ~(kMdioStart | kMdioFail);
          if (r & kMdioRead) r = (r & ~0xffffu) | kMdioFail;
        }
        return true;
      default: r = merge(r, val, mask); return true;
    }
  }

  void reset(bool) override {
    std::fill(regs_.begin(), regs_.end(), 0);
    intc_[0].reset();
    intc_[1].reset();
  }

  void lines(LineSet &out) const override {
    out.set(kLine0, intc_[0].output());
    out.set(kLine1, intc_[1].output());
  }

 private:
  uint32_t dma_disabled(uint32_t block) const {
    return (regs_[(block + kDmaCtrl) / 4] & 1) ? 0 : 1;
  }
  std::vector<uint32_t> regs_;
  L2Intc intc_[2];
};

}  // namespace

std::unique_ptr<Block> make_genet(Ctx &) { return std::make_unique<Genet>(); }

}  // namespace vxb::soc

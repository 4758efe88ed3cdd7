// The 0x406600 block: the interrupt routing word the kernel sets at boot and after S3 (stored),
// and the general-purpose 27 MHz timer the standby code waits with.
#include "soc_block.h"

namespace vxb::soc {

namespace {

class SysTimer : public Block {
 public:
  explicit SysTimer(Ctx &ctx) : ctx_(ctx) {}
  enum : uint32_t { kRouting = 0x00, kTimerCtrl = 0x8c, kTimerCount = 0x9c, kSize = 0xa0 };
  static constexpr uint32_t kEnable = 0x80000000u, kLimit = 0x3fffffffu;

  bool read(uint32_t off, uint32_t, uint32_t *val) override {
    switch (off) {
      case kRouting: *val = routing_; return true;
      case kTimerCtrl: *val = ctrl_; return true;
      case kTimerCount: *val = count(); return true;
      default: return false;
    }
  }
  bool write(uint32_t off, uint32_t val, uint32_t mask) override {
    switch (off) {
      case kRouting: routing_ = merge(routing_, val, mask); return true;
      case kTimerCtrl: {
        // Setting the enable bit (re)starts the count at 0; clearing it stops and clears it.
        uint32_t old = ctrl_;
        ctrl_ = merge(ctrl_, val, mask);
        if ((ctrl_ & kEnable) && !(old & kEnable)) start_ = ctx_.now_ticks();
        return true;
      }
      case kTimerCount: return true;  // read-only
      default: return false;
    }
  }
  void reset(bool) override { routing_ = ctrl_ = 0; start_ = 0; }

 private:
  // Counts 27 MHz ticks up to the limit in the control word's bits 0-29, then holds.
  uint32_t count() const {
    if (!(ctrl_ & kEnable)) return 0;
    uint64_t n = ctx_.now_ticks() - start_, limit = ctrl_ & kLimit;
    return static_cast<uint32_t>(n < limit ? n : limit);
  }
  Ctx &ctx_;
  uint32_t routing_ = 0, ctrl_ = 0;
  uint64_t start_ = 0;
};

}  // namespace

std::unique_ptr<Block> make_sys_timer(Ctx &ctx) { return std::make_unique<SysTimer>(ctx); }

}  // namespace vxb::soc

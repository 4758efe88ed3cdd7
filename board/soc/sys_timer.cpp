// The 0x406600 block: the interrupt routing word the kernel sets at boot and after S3 (stored),
// and the general-purpose 27 MHz timer the standby code waits with.
#include "reg_bank.h"

namespace vxb::soc {

namespace {

enum : uint32_t { kRouting = 0x00, kTimerCtrl = 0x8c, kTimerCount = 0x9c, kSize = 0xa0 };
constexpr uint32_t kEnable = 0x80000000u, kLimit = 0x3fffffffu;

class SysTimer : public RegBank {
 public:
  explicit SysTimer(Ctx &ctx)
      : RegBank(kSize, {
            {.off = kRouting},
            // Setting the enable bit (re)starts the count at 0; clearing it stops and clears it.
            {.off = kTimerCtrl,
             .write = [this](RegBank &, uint32_t, uint32_t old, uint32_t now) {
               if ((now & kEnable) && !(old & kEnable)) start_ = ctx_.now_ticks();
             }},
            // Counts 27 MHz ticks up to the limit in the control word's bits 0-29, then holds.
            {.off = kTimerCount, .ro = ~0u,
             .read = [this](RegBank &b, uint32_t, uint32_t) -> uint32_t {
               uint32_t ctrl = b.at(kTimerCtrl);
               if (!(ctrl & kEnable)) return 0;
               uint64_t n = ctx_.now_ticks() - start_, limit = ctrl & kLimit;
               return static_cast<uint32_t>(n < limit ? n : limit);
             }},
        }),
        ctx_(ctx) {}
  void reset(bool warm) override {
    RegBank::reset(warm);
    start_ = 0;
  }

 private:
  Ctx &ctx_;
  uint64_t start_ = 0;
};

}  // namespace

std::unique_ptr<Block> make_sys_timer(Ctx &ctx) { return std::make_unique<SysTimer>(ctx); }

}  // namespace vxb::soc

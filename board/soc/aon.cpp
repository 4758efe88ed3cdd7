// Always-on block (0x408000): power-down requests, scratch words that survive power-down, the
// wake-up controller (two copies) and the 27 MHz wake-up timer with its seconds alarm.
//
// The timer runs from power-on. Its prescaler counts down from reload - 1 to 0 once per second
// and the seconds counter steps when it wraps, so seconds x reload + (reload - value) grows by one
// every tick. The alarm fires when the counter steps onto the alarm value: it latches the timer
// event and bit 3 of both wake-up controller copies, whose outputs drive L1 line 51.
#include "l2_intc.h"
#include "soc_block.h"

namespace vxb::soc {

namespace {

constexpr unsigned kWakeLine = 51;
constexpr uint32_t kAlarmBit = 1u << 3;
constexpr uint32_t kReloadMask = 0x1ffffff;
constexpr uint32_t kPowerStandby = 0x0b, kPowerS3 = 0x33, kPowerOff = 0x1b;

class Aon : public Block {
 public:
  explicit Aon(Ctx &ctx)
      : ctx_(ctx), alarm_event_([this](uint64_t now) {
          sync(ctx_.clock.ticks(now));
          ctx_.lines_dirty = true;
        }) {
    reset(false);
  }

  enum : uint32_t {
    kControl = 0x000, kPowerReq = 0x004, kEventClear = 0x010, kHandshake0 = 0x088,
    kHandshake1 = 0x08c, kScratch = 0x200, kScratchEnd = 0x228, kWake1 = 0x440, kWake2 = 0x458,
    kTimerEvent = 0xe80, kCounter = 0xe84, kAlarm = 0xe88, kReload = 0xe8c, kPrescaler = 0xe90,
  };

  bool read(uint32_t off, uint32_t, uint32_t *val) override {
    sync(ctx_.now_ticks());
    if (off >= kScratch && off < kScratchEnd) {
      *val = scratch_[(off - kScratch) / 4];
      return true;
    }
    if (off >= kWake1 && off < kWake1 + L2Intc::kSize) return wake_[0].read(off - kWake1, val);
    if (off >= kWake2 && off < kWake2 + L2Intc::kSize) return wake_[1].read(off - kWake2, val);
    uint64_t t = ctx_.now_ticks();
    switch (off) {
      case kControl: *val = control_; return true;
      case kPowerReq: *val = power_req_; return true;
      case kEventClear: *val = event_clear_; return true;
      case kHandshake0: *val = handshake_[0]; return true;
      case kHandshake1: *val = handshake_[1]; return true;
      case kTimerEvent: *val = event_; return true;
      case kCounter: *val = seconds(t); return true;
      case kAlarm: *val = alarm_; return true;
      case kReload: *val = reload_word_; return true;
      case kPrescaler: *val = reload() - 1 - phase(t); return true;
      default: return false;
    }
  }

  bool write(uint32_t off, uint32_t val, uint32_t mask) override {
    uint64_t t = ctx_.now_ticks();
    sync(t);
    if (off >= kScratch && off < kScratchEnd) {
      uint32_t &w = scratch_[(off - kScratch) / 4];
      w = merge(w, val, mask);
      return true;
    }
    if (off >= kWake1 && off < kWake1 + L2Intc::kSize) return wake_[0].write(off - kWake1, val);
    if (off >= kWake2 && off < kWake2 + L2Intc::kSize) return wake_[1].write(off - kWake2, val);
    switch (off) {
      case kControl: control_ = merge(control_, val, mask); return true;
      case kEventClear: event_clear_ = merge(event_clear_, val, mask); return true;
      case kHandshake0: handshake_[0] = merge(handshake_[0], val, mask); return true;
      case kHandshake1: handshake_[1] = merge(handshake_[1], val, mask); return true;
      case kTimerEvent: event_ &= ~(val & 1); return true;
      case kCounter: {
        // Keeps the phase within the second; only the count of seconds changes.
        uint32_t s = merge(seconds(t), val, mask);
        base_tick_ = t - phase(t);
        base_sec_ = s;
        rearm(t);
        return true;
      }
      case kAlarm: alarm_ = merge(alarm_, val, mask); rearm(t); return true;
      case kReload: {
        uint32_t s = seconds(t);
        uint64_t p = phase(t);
        reload_word_ = merge(reload_word_, val, mask);
        // Restart the current second under the new reload, clamping the phase into it.
        base_tick_ = t - (p < reload() ? p : reload() - 1);
        base_sec_ = s;
        rearm(t);
        return true;
      }
      case kPrescaler: return true;  // read-only
      case kPowerReq: {
        power_req_ = merge(power_req_, val, mask);
        // The host may stop or reset the machine from inside the call: nothing follows it.
        uint32_t code = power_req_;
        if (code == kPowerStandby || code == kPowerS3 || code == kPowerOff)
          ctx_.host.power_request(code);
        return true;
      }
      default: return false;
    }
  }

  void reset(bool keep_always_on) override {
    control_ = power_req_ = event_clear_ = handshake_[0] = handshake_[1] = 0;
    wake_[0].reset();
    wake_[1].reset();
    if (keep_always_on) return;  // the timer, its alarm and event and the scratch words live on
    for (uint32_t &w : scratch_) w = 0;
    event_ = 0;
    alarm_ = 0;
    reload_word_ = static_cast<uint32_t>(kXtalHz);
    base_tick_ = ctx_.now_ticks();
    base_sec_ = 0;
    rearm(base_tick_);
  }

  void lines(LineSet &out) const override {
    out.set(kWakeLine, wake_[0].output() || wake_[1].output());
  }
  bool reads_change_lines() const override { return true; }

 private:
  uint64_t reload() const {
    uint32_t r = reload_word_ & kReloadMask;
    return r ? r : 1;
  }
  uint64_t phase(uint64_t t) const { return (t - base_tick_) % reload(); }
  uint32_t seconds(uint64_t t) const {
    return base_sec_ + static_cast<uint32_t>((t - base_tick_) / reload());
  }

  // The tick at which the counter next steps onto the alarm value. An alarm equal to the
  // counter would need a full wrap of the seconds counter (136 years): never.
  void rearm(uint64_t t) {
    uint32_t d = alarm_ - seconds(t);
    fire_tick_ = d == 0 ? UINT64_MAX : t - phase(t) + static_cast<uint64_t>(d) * reload();
    ctx_.schedule(alarm_event_,
                  fire_tick_ == UINT64_MAX ? UINT64_MAX : ctx_.clock.cycle_of_tick(fire_tick_));
  }

  void sync(uint64_t t) {
    if (t < fire_tick_) return;
    event_ |= 1;
    wake_[0].raise(kAlarmBit);
    wake_[1].raise(kAlarmBit);
    fire_tick_ = UINT64_MAX;
    ctx_.schedule(alarm_event_, UINT64_MAX);
  }

  Ctx &ctx_;
  uint32_t control_ = 0, power_req_ = 0, event_clear_ = 0, handshake_[2] = {0, 0};
  uint32_t scratch_[10] = {};
  L2Intc wake_[2];
  uint32_t event_ = 0, alarm_ = 0, reload_word_ = 0;
  uint64_t base_tick_ = 0;   // start of a second at which the counter read base_sec_
  uint32_t base_sec_ = 0;
  uint64_t fire_tick_ = UINT64_MAX;
  Event alarm_event_;
};

}  // namespace

std::unique_ptr<Block> make_aon(Ctx &ctx) { return std::make_unique<Aon>(ctx); }

}  // namespace vxb::soc

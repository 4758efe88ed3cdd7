// What every SoC block model shares: the register-access interface the dispatcher calls, the
// virtual clock conversions and the interrupt-line helpers. A block that changes state on its
// own (a timer, a transfer in flight) owns an Event and schedules it through Ctx; its handler
// sets Ctx::lines_dirty when the block's interrupt outputs may have changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "soc.h"

namespace vxb::soc {

// The wake-up timer's crystal; every SoC timer derives from it.
constexpr uint64_t kXtalHz = 27000000;

// Converts between CPU cycles and 27 MHz ticks exactly (integer arithmetic only, so a program
// that waits N ticks sees the same virtual time on every run).
class Clock {
 public:
  explicit Clock(uint64_t cpu_hz) : cpu_hz_(cpu_hz ? cpu_hz : 100000000) {}
  uint64_t cpu_hz() const { return cpu_hz_; }
  // Whole 27 MHz ticks elapsed at `cycles`.
  uint64_t ticks(uint64_t cycles) const {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(cycles) * kXtalHz / cpu_hz_);
  }
  // The first cycle at which ticks() reaches `tick` (saturating).
  uint64_t cycle_of_tick(uint64_t tick) const {
    unsigned __int128 c = (static_cast<unsigned __int128>(tick) * cpu_hz_ + kXtalHz - 1) / kXtalHz;
    return c > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(c);
  }
  // CPU cycles taken by `n` periods of a clock at `hz` (rounded up, saturating).
  uint64_t cycles_of(uint64_t n, uint64_t hz) const {
    unsigned __int128 c = (static_cast<unsigned __int128>(n) * cpu_hz_ + hz - 1) / hz;
    return c > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(c);
  }

 private:
  uint64_t cpu_hz_;
};

// Shared by all blocks of one SoC.
struct Ctx {
  SocHost &host;
  SocConfig cfg;
  Clock clock;
  bool lines_dirty = true;  // some block's interrupt outputs may have changed
  uint64_t now() const { return host.now_cycles(); }
  uint64_t now_ticks() const { return clock.ticks(host.now_cycles()); }
  // (Re)schedules a block's event; UINT64_MAX cancels it.
  void schedule(Event &e, uint64_t at) { host.events().schedule(e, at); }
};

// Interrupt-line levels, one bit per L1 line (line n = word (n-1)/32, bit (n-1)%32).
struct LineSet {
  uint32_t w[3] = {0, 0, 0};
  void set(unsigned line, bool level) {
    if (level && line >= 1 && line <= 96) w[(line - 1) / 32] |= 1u << ((line - 1) % 32);
  }
};

inline uint32_t merge(uint32_t old, uint32_t val, uint32_t mask) {
  return (old & ~mask) | (val & mask);
}

// One register block. Offsets are relative to the block's base and 32-bit aligned; `mask`
// selects the byte lanes of a narrow access (a write passes its value already shifted into
// place, with zeros outside the lanes). read and write return false for an offset the block
// does not implement; the dispatcher logs it and, in strict mode, reports a bus error.
class Block {
 public:
  virtual ~Block() = default;
  virtual bool read(uint32_t off, uint32_t mask, uint32_t *val) = 0;
  virtual bool write(uint32_t off, uint32_t val, uint32_t mask) = 0;
  // Power-on (false) or warm (true: S3 and chip reset) reset; the always-on block keeps its
  // state across the latter.
  virtual void reset(bool keep_always_on) = 0;
  // OR the block's interrupt outputs into `out`.
  virtual void lines(LineSet & /*out*/) const {}
  // Whether a read may change the block's interrupt outputs (status reads that acknowledge,
  // timers brought up to date on access).
  virtual bool reads_change_lines() const { return false; }
};

// Factories of the blocks (one source file each).
std::unique_ptr<Block> make_chip_ctrl(Ctx &ctx);
std::unique_ptr<Block> make_clkgen(Ctx &ctx);
std::unique_ptr<Block> make_memc(Ctx &ctx);
std::unique_ptr<Block> make_ddr_phy(Ctx &ctx);
std::unique_ptr<Block> make_m2m_dma(Ctx &ctx);
std::unique_ptr<Block> make_ebi(Ctx &ctx);
std::unique_ptr<Block> make_nand_ctrl(Ctx &ctx);
std::unique_ptr<Block> make_usb_ctrl(Ctx &ctx);
std::unique_ptr<Block> make_genet(Ctx &ctx);
std::unique_ptr<Block> make_hif_intc(Ctx &ctx);
std::unique_ptr<Block> make_sys_timer(Ctx &ctx);
std::unique_ptr<Block> make_aon(Ctx &ctx);
std::unique_ptr<Block> make_test_block(Ctx &ctx);

}  // namespace vxb::soc

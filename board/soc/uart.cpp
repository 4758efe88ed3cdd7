// 16550A UART model. Registers are 32 bits wide and 4 bytes apart; only the low byte counts.
#include "uart.h"

#include <algorithm>

namespace vxb::soc {

namespace {
constexpr uint64_t kUartClockHz = 81000000;  // the UARTs' input clock (16 x 5,062,500)
constexpr unsigned kFirstLine = 62;
constexpr uint8_t kTriggerBytes[4] = {1, 4, 8, 14};
// Modem input lines when not in loop-back: the host end is always ready (CTS, DSR, CD).
constexpr uint8_t kHostLines = 0xb0;
}  // namespace

Uart16550::Uart16550(Ctx &ctx, int port)
    : ctx_(ctx), port_(port), lost_thre_((ctx.cfg.uart_lost_thre >> port) & 1), timeout_event_([this](uint64_t now) {
        advance(now);
        ctx_.lines_dirty = true;
      }) {
  reset();
}

void Uart16550::reschedule() {
  // A divisor written after the last byte can put the deadline behind us: it is due now.
  uint64_t t = next_event();
  ctx_.schedule(timeout_event_, t == UINT64_MAX ? t : std::max(t, ctx_.now()));
}

void Uart16550::reset() {
  clear_rx();
  ier_ = fcr_ = lcr_ = mcr_ = scr_ = dll_ = dlm_ = 0;
  lsr_err_ = 0;
  msr_ = modem_lines();
  thre_int_ = timeout_ = thre_spent_ = false;
  rx_activity_ = ctx_.now();
  reschedule();
}

uint8_t Uart16550::modem_lines() const {
  if (!(mcr_ & kMcrLoop)) return kHostLines;
  // Loop-back wires RTS to CTS, DTR to DSR, OUT1 to RI and OUT2 to CD.
  return static_cast<uint8_t>(((mcr_ & 0x02) ? 0x10 : 0) | ((mcr_ & 0x01) ? 0x20 : 0) |
                              ((mcr_ & 0x04) ? 0x40 : 0) | ((mcr_ & 0x08) ? 0x80 : 0));
}

void Uart16550::set_modem_lines(uint8_t now) {
  uint8_t old = msr_ & 0xf0, delta = 0;
  if ((old ^ now) & 0x10) delta |= 0x01;
  if ((old ^ now) & 0x20) delta |= 0x02;
  if ((old & 0x40) && !(now & 0x40)) delta |= 0x04;  // RI reports its trailing edge only
  if ((old ^ now) & 0x80) delta |= 0x08;
  msr_ = static_cast<uint8_t>(now | (msr_ & 0x0f) | delta);
}

unsigned Uart16550::trigger() const {
  return (fcr_ & 1) ? kTriggerBytes[fcr_ >> 6] : 1;
}

uint64_t Uart16550::char_timeout() const {
  unsigned bits = 1 + 5 + (lcr_ & 3) + ((lcr_ & 0x08) ? 1 : 0) + ((lcr_ & 0x04) ? 2 : 1);
  unsigned divisor = (static_cast<unsigned>(dlm_) << 8) | dll_;
  if (divisor == 0) divisor = 1;
  return ctx_.clock.cycles_of(4ull * bits * 16 * divisor, kUartClockHz);
}

// Interrupt identification, highest priority first: line status, received data at the trigger
// level, character time-out, THR empty, modem status.
uint8_t Uart16550::iir() const {
  uint8_t fifo = (fcr_ & 1) ? 0xc0 : 0x00;
  if ((ier_ & kIerLs) && (lsr_err_ || top_break())) return fifo | 0x06;
  if ((ier_ & kIerRx) && rx_count_ >= trigger()) return fifo | 0x04;
  if ((ier_ & kIerRx) && timeout_ && rx_count_) return fifo | 0x0c;
  if ((ier_ & kIerThre) && thre_int_) return fifo | 0x02;
  if ((ier_ & kIerMs) && (msr_ & 0x0f)) return fifo | 0x00;
  return fifo | 0x01;
}

void Uart16550::receive(uint8_t byte, bool brk) {
  if (rx_count_ >= capacity()) {
    // Overrun: a full FIFO keeps its bytes and loses the new one; the single holding register
    // of the non-FIFO mode is overwritten.
    lsr_err_ |= kLsrOe;
    if (!(fcr_ & 1)) {
      rx_[rx_head_] = byte;
      rx_brk_[rx_head_] = brk;
    }
  } else {
    rx_[(rx_head_ + rx_count_) % kFifo] = byte;
    rx_brk_[(rx_head_ + rx_count_) % kFifo] = brk;
    rx_count_++;
  }
  rx_activity_ = ctx_.now();
  timeout_ = false;
}

bool Uart16550::input(uint8_t byte) {
  // In loop-back the receiver is cut off from the line; the host retries later.
  if ((mcr_ & kMcrLoop) || rx_count_ >= capacity()) return false;
  receive(byte);
  return true;
}

bool Uart16550::input_break() {
  if ((mcr_ & kMcrLoop) || rx_count_ >= capacity()) return false;
  receive(0, true);
  return true;
}

uint8_t Uart16550::read(unsigned reg) {
  switch (reg) {
    case 0: {
      if (lcr_ & kLcrDlab) return dll_;
      if (!rx_count_) return 0;
      uint8_t b = rx_[rx_head_];
      rx_head_ = (rx_head_ + 1) % kFifo;
      rx_count_--;
      rx_activity_ = ctx_.now();
      timeout_ = false;
      return b;
    }
    case 1: return (lcr_ & kLcrDlab) ? dlm_ : ier_;
    case 2: {
      uint8_t v = iir();
      if ((v & 0x0f) == 0x02) thre_int_ = false;  // reading the THRE identification clears it
      return v;
    }
    case 3: return lcr_;
    case 4: return mcr_;
    case 5: {
      uint8_t v = static_cast<uint8_t>((rx_count_ ? kLsrDr : 0) | lsr_err_ | (top_break() ? kLsrBi : 0) |
                                       kLsrThre | kLsrTemt);
      // Reading LSR clears the error bits, the break indication of the top byte among them.
      lsr_err_ = 0;
      if (top_break()) rx_brk_[rx_head_] = false;
      return v;
    }
    case 6: {
      uint8_t v = msr_;
      msr_ &= 0xf0;
      return v;
    }
    default: return scr_;
  }
}

void Uart16550::write(unsigned reg, uint8_t val) {
  switch (reg) {
    case 0:
      if (lcr_ & kLcrDlab) {
        dll_ = val;
        break;
      }
      if (mcr_ & kMcrLoop)
        receive(val);
      else
        ctx_.host.uart_output(port_, val);
      // The byte left at once: THR is empty again, which raises THRE anew (unless this UART
      // loses THRE).
      thre_int_ = (ier_ & kIerThre) != 0 && !lost_thre_;
      break;
    case 1:
      if (lcr_ & kLcrDlab) {
        dlm_ = val;
        break;
      }
      // Enabling the THRE interrupt while THR is empty raises it at once; a UART that loses
      // THRE does so only the first time after reset.
      if (!(ier_ & kIerThre) && (val & kIerThre) && !(lost_thre_ && thre_spent_)) {
        thre_int_ = true;
        thre_spent_ = true;
      }
      ier_ = val & 0x0f;
      if (!(ier_ & kIerThre)) thre_int_ = false;
      break;
    case 2:
      if ((val ^ fcr_) & 1) clear_rx();  // switching the FIFOs on or off empties them
      if (val & 1) {
        if (val & 0x02) clear_rx();
        fcr_ = val & 0xc9;
      } else {
        fcr_ = 0;
      }
      if (!rx_count_) timeout_ = false;
      break;
    case 3: lcr_ = val; break;
    case 4:
      mcr_ = val & 0x1f;
      set_modem_lines(modem_lines());
      break;
    case 7: scr_ = val; break;
    default: break;  // LSR and MSR ignore writes
  }
}

void Uart16550::advance(uint64_t now) {
  if ((fcr_ & 1) && rx_count_ && !timeout_ && now >= rx_activity_ + char_timeout())
    timeout_ = true;
  reschedule();
}

uint64_t Uart16550::next_event() const {
  if (!(fcr_ & 1) || !rx_count_ || timeout_) return UINT64_MAX;
  uint64_t t = char_timeout();
  return rx_activity_ > UINT64_MAX - t ? UINT64_MAX : rx_activity_ + t;
}

UartBank::UartBank(Ctx &ctx) : ctx_(ctx), port_{{ctx, 0}, {ctx, 1}, {ctx, 2}} {}

bool UartBank::read(uint32_t off, uint32_t mask, uint32_t *val) {
  unsigned p = off / kStride, reg = (off % kStride) / 4;
  if (p >= kPorts || reg > 7) return false;
  if (!(mask & 0xff)) {  // upper bytes only: nothing there, and no side effect
    *val = 0;
    return true;
  }
  port_[p].advance(ctx_.now());
  *val = port_[p].read(reg);
  port_[p].reschedule();
  return true;
}

bool UartBank::write(uint32_t off, uint32_t val, uint32_t mask) {
  unsigned p = off / kStride, reg = (off % kStride) / 4;
  if (p >= kPorts || reg > 7) return false;
  if (mask & 0xff) {
    port_[p].advance(ctx_.now());
    port_[p].write(reg, static_cast<uint8_t>(val));
    port_[p].reschedule();
  }
  return true;
}

void UartBank::reset(bool) {
  for (auto &u : port_) u.reset();
}

void UartBank::lines(LineSet &out) const {
  for (unsigned i = 0; i < kPorts; i++) out.set(kFirstLine + i, port_[i].irq());
}

bool UartBank::input(int port, uint8_t byte) {
  if (port < 0 || port >= static_cast<int>(kPorts)) return false;
  port_[port].advance(ctx_.now());
  bool taken = port_[port].input(byte);
  port_[port].reschedule();
  return taken;
}

bool UartBank::input_break(int port) {
  if (port < 0 || port >= static_cast<int>(kPorts)) return false;
  port_[port].advance(ctx_.now());
  bool taken = port_[port].input_break();
  port_[port].reschedule();
  return taken;
}

}  // namespace vxb::soc

// The three 16550A UARTs (0x406800, 0x406840, 0x406880; lines 62-64).
#pragma once

#include <cstdint>

#include "soc_block.h"

namespace vxb::soc {

// One 16550A. Transmission is instantaneous: a byte written to THR goes to the host at once, so
// THR and the transmitter are always empty. Received bytes come from the host (or, in loop-back
// mode, from THR) into a 16-byte FIFO, or a single holding register with the FIFOs off.
class Uart16550 {
 public:
  Uart16550(Ctx &ctx, int port);
  void reset();
  // Registers by index (offset / 4).
  uint8_t read(unsigned reg);
  void write(unsigned reg, uint8_t val);
  bool input(uint8_t byte);
  // A break on the line: a 0 byte that LSR reports with BI when it reaches the top of the FIFO.
  bool input_break();
  void advance(uint64_t now);
  uint64_t next_event() const;
  // Puts the character time-out on the event queue after any change of the receive state.
  void reschedule();
  bool irq() const { return (iir() & 1) == 0; }

 private:
  static constexpr unsigned kFifo = 16;
  enum : uint8_t {
    kLsrDr = 0x01, kLsrOe = 0x02, kLsrBi = 0x10, kLsrThre = 0x20, kLsrTemt = 0x40,
    kIerRx = 0x01, kIerThre = 0x02, kIerLs = 0x04, kIerMs = 0x08,
    kLcrDlab = 0x80, kMcrLoop = 0x10,
  };
  uint8_t iir() const;
  unsigned capacity() const { return (fcr_ & 1) ? kFifo : 1; }
  unsigned trigger() const;
  void receive(uint8_t byte, bool brk = false);
  bool top_break() const { return rx_count_ && rx_brk_[rx_head_]; }
  void clear_rx() { rx_head_ = rx_count_ = 0; }
  uint8_t modem_lines() const;
  void set_modem_lines(uint8_t lines);
  uint64_t char_timeout() const;  // four character times, in cycles

  Ctx &ctx_;
  int port_;
  uint8_t rx_[kFifo] = {};
  bool rx_brk_[kFifo] = {};  // the byte came from a break
  unsigned rx_head_ = 0, rx_count_ = 0;
  uint8_t ier_ = 0, fcr_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, dll_ = 0, dlm_ = 0;
  uint8_t lsr_err_ = 0;    // latched overrun, cleared by reading LSR
  uint8_t msr_ = 0;        // lines in bits 4-7, change bits 0-3
  bool thre_int_ = false;  // THRE interrupt latched (cleared by IIR read or THR write)
  bool timeout_ = false;   // character time-out pending
  bool lost_thre_;         // THRE is raised by the first enable after reset only
  bool thre_spent_ = false;
  uint64_t rx_activity_ = 0;  // cycle of the last byte received or read
  Event timeout_event_;
};

class UartBank : public Block {
 public:
  static constexpr uint32_t kStride = 0x40, kPorts = 3;
  explicit UartBank(Ctx &ctx);
  bool read(uint32_t off, uint32_t mask, uint32_t *val) override;
  bool write(uint32_t off, uint32_t val, uint32_t mask) override;
  void reset(bool keep_always_on) override;
  void lines(LineSet &out) const override;
  bool reads_change_lines() const override { return true; }
  bool input(int port, uint8_t byte);
  bool input_break(int port);

 private:
  Ctx &ctx_;
  Uart16550 port_[kPorts];
};

}  // namespace vxb::soc

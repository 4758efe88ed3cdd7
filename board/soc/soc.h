// The SoC's register window, as the machine sees it: every block below physical 0x20000000 that
// is not RAM, the firmware call gate or the core register block. One model per SoC block lives
// beside this file; Soc dispatches offsets to them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../events.h"

namespace vxb {

// What the SoC needs from the rest of the machine.
class SocHost {
 public:
  virtual ~SocHost() = default;
  // Virtual time: CPU cycles since power-on (one clock for CPU counters and SoC timers).
  virtual uint64_t now_cycles() const = 0;
  // Bus-master access to physical memory (DMA engines). False when the range is not all RAM.
  // Writes invalidate decoded instructions and LL reservations on the bytes they touch.
  virtual bool dma_read(uint32_t pa, void *dst, uint32_t len) = 0;
  virtual bool dma_write(uint32_t pa, const void *src, uint32_t len) = 0;
  // A byte UART `port` (0-2) transmitted.
  virtual void uart_output(int port, uint8_t byte) = 0;
  // Chip reset requested through the reset controller.
  virtual void chip_reset() = 0;
  // The always-on block's power-down requests: code 0x0B standby, 0x33 S3 warm boot,
  // 0x1B cold boot (power off until the alarm, if one is armed).
  virtual void power_request(uint32_t code) = 0;
  // Diagnostics (unmapped accesses and the like), one line without newline.
  virtual void log(const std::string &line) = 0;
  // Interrupt exceptions hardware thread `thread` has taken with its software interrupt
  // pending and enabled (the test register block reads them).
  virtual uint32_t soft_irqs_taken(int /*thread*/) const { return 0; }
  // The board's event queue: blocks schedule what they do on their own (a time-out, the end
  // of a DMA transfer) there, and the run loop fires it at its cycle.
  virtual EventQueue &events() = 0;
};

// Host backends of the devices. The command line fills the part of a device when its model
// arrives; until then each stays empty (no device behind the block).
struct NandBackend {
  std::string image;               // flash contents, pages with their spare bytes
  uint32_t page_bytes = 2048, spare_bytes = 64, pages_per_block = 64;
};
struct DiskBackend {
  std::string image;
  bool optical = false;            // an optical drive rather than a disk
};
struct NetBackend {
  enum class Kind { None, Slirp, Tap } kind = Kind::None;
  std::string tap;                 // interface name for Kind::Tap
};
struct UsbBackend {
  enum class Kind { Storage, Keyboard } kind = Kind::Storage;
  std::string image;               // for Kind::Storage
};

// The SoC's part of the board's configuration: every block's factory gets it (through its
// Ctx). A new device adds its backend here, its block file beside soc.cpp and one line in the
// block list there.
struct SocConfig {
  uint64_t cpu_hz = 100000000;     // CPU clock; the 27 MHz timers derive from the same clock
  uint32_t chip_id = 0;            // 0x404000; 0 = the build's own (vorex/talmerid.h)
  uint32_t straps = (1u << 21) | (1u << 27);  // 0x404030: no SATA, no USB until modelled
  bool strict = false;             // unmapped offsets fail (bus error) instead of reading 0
  bool test_block = false;         // the model's test register block at 0x4FF000
  uint32_t uart_lost_thre = 0;     // UARTs (bit n = UART n) that do not re-assert THRE
  NandBackend nand;
  std::vector<DiskBackend> disks;
  NetBackend net;
  std::vector<UsbBackend> usb;
};

class Soc {
 public:
  Soc(SocHost &host, const SocConfig &cfg);
  ~Soc();
  Soc(const Soc &) = delete;
  Soc &operator=(const Soc &) = delete;

  // Register access at `off` = physical address - 0x10000000, size 1, 2 or 4 (naturally
  // aligned). Registers are 32-bit; narrower accesses see/replace the addressed bytes. Returns
  // false only when the offset is unmapped and the model is strict (the CPU raises a bus error).
  bool read(uint32_t off, unsigned size, uint32_t *val);
  bool write(uint32_t off, unsigned size, uint32_t val);

  // Cause.IP bits (bit 2 = IP2 ... bit 6 = IP6) the SoC drives for hardware thread `thread`.
  // IP2 is the output of L1 block 0, IP3 of L1 block 1; both reach both threads.
  uint32_t ip_lines(int thread) const;

  // Interrupt levels may have changed outside a register access (an event fired).
  void lines_changed();

  // Host input for UART `port`; false when its receive FIFO is full (try again later).
  bool uart_input(int port, uint8_t byte);
  // A break from the host on UART `port`: a 0 byte with BI; false when the FIFO is full.
  bool uart_break(int port);

  // Reset every block except the always-on block's scratch registers and alarm (S3 and reset).
  // Without `keep_always_on`, a power-on reset: the SoC is as a new one (its diagnostics too).
  void reset(bool keep_always_on);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vxb

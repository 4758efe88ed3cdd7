// A SocHost for the SoC tests: settable virtual time, a small RAM for the DMA engine, and
// records of everything the SoC reports.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "soc.h"

namespace vxb::test {

class FakeHost : public SocHost {
 public:
  explicit FakeHost(uint32_t ram_bytes = 1 << 20) : ram(ram_bytes, 0) {}

  uint64_t now_cycles() const override { return now; }
  bool dma_read(uint32_t pa, void *dst, uint32_t len) override {
    if (!in_ram(pa, len)) return false;
    std::memcpy(dst, ram.data() + pa, len);
    return true;
  }
  bool dma_write(uint32_t pa, const void *src, uint32_t len) override {
    if (!in_ram(pa, len)) return false;
    std::memcpy(ram.data() + pa, src, len);
    return true;
  }
  void uart_output(int port, uint8_t byte) override { out[port].push_back(static_cast<char>(byte)); }
  void chip_reset() override { resets++; }
  void power_request(uint32_t code) override { power.push_back(code); }
  void log(const std::string &line) override { logs.push_back(line); }
  EventQueue &events() override { return queue; }
  uint32_t soft_irqs_taken(int thread) const override { return soft[thread]; }

  void put32(uint32_t pa, uint32_t v) { std::memcpy(ram.data() + pa, &v, 4); }

  uint64_t now = 0;
  EventQueue queue;
  std::vector<uint8_t> ram;
  std::string out[3];
  int resets = 0;
  uint32_t soft[2] = {0, 0};
  std::vector<uint32_t> power;
  std::vector<std::string> logs;

 private:
  bool in_ram(uint32_t pa, uint32_t len) const {
    return static_cast<uint64_t>(pa) + len <= ram.size();
  }
};

// Register helpers over a Soc, failing the test on a bus error.
struct SocRig {
  explicit SocRig(SocConfig cfg = {}) : soc(host, cfg) {}
  uint32_t rd(uint32_t off, unsigned size = 4) {
    uint32_t v = 0xdeadbeef;
    EXPECT_TRUE(soc.read(off, size, &v)) << std::hex << off;
    return v;
  }
  void wr(uint32_t off, uint32_t v, unsigned size = 4) {
    EXPECT_TRUE(soc.write(off, size, v)) << std::hex << off;
  }
  // Fires the events due at host.now, as the run loop does at a round start.
  void advance() {
    host.queue.run_due(host.now);
    soc.lines_changed();
  }
  uint64_t next_event() const { return host.queue.next(); }
  FakeHost host;
  Soc soc;
};

}  // namespace vxb::test

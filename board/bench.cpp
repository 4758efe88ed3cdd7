// board-bench: emulated instructions per host second on fixed integer loops.
// Prints "board-bench WORKLOAD INSNS insns SECONDS s RATE Minsn/s" per workload.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "machine.h"

using namespace vxb;

namespace {

// A few encoders, enough for the loops below.
uint32_t R(uint32_t fn, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
  return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn;
}
uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
enum { T0 = 8, T1, T2, T3, T4, T5, T6, T7, S0 = 16 };

class NullFirmware : public Firmware {
 public:
  void call(Cpu &) override {}
};

// The loop: load, add, xor, store, shifts, an indexed store over a 1 KB window, a taken branch
// with a filled delay slot: 12 instructions per iteration.
std::vector<uint32_t> loop_code(uint32_t data_hi) {
  std::vector<uint32_t> w;
  w.push_back(I(0x0F, 0, S0, data_hi));          // lui s0, data_hi
  w.push_back(I(0x09, 0, T0, 0));                // addiu t0, zero, 0
  w.push_back(I(0x0F, 0, T1, 0x7FFF));           // lui t1, 0x7fff
  // loop:
  w.push_back(I(0x23, S0, T2, 0));               // lw t2, 0(s0)
  w.push_back(R(0x21, T2, T0, T2));              // addu t2, t2, t0
  w.push_back(R(0x26, T2, T1, T3));              // xor t3, t2, t1
  w.push_back(I(0x2B, S0, T2, 4));               // sw t2, 4(s0)
  w.push_back(R(0x00, 0, T3, T4, 3));            // sll t4, t3, 3
  w.push_back(I(0x09, T0, T0, 1));               // addiu t0, t0, 1
  w.push_back(I(0x0C, T0, T5, 0xFF));            // andi t5, t0, 0xff
  w.push_back(R(0x00, 0, T5, T5, 2));            // sll t5, t5, 2
  w.push_back(R(0x21, S0, T5, T6));              // addu t6, s0, t5
  w.push_back(I(0x2B, T6, T3, 8));               // sw t3, 8(t6)
  w.push_back(I(0x05, T0, T1, (uint32_t)-10));   // bne t0, t1, loop
  w.push_back(I(0x23, T6, T7, 8));               // lw t7, 8(t6)  (delay slot)
  w.push_back(I(0x04, 0, 0, (uint32_t)-1));      // b .
  w.push_back(0);
  return w;
}

double run(const char *name, bool mapped, uint64_t insns) {
  MachineConfig cfg;
  cfg.dram0_mb = 64;
  cfg.cpus = 1;
  cfg.max_cycles = insns;
  Machine m(cfg);
  NullFirmware fw;
  m.firmware = &fw;
  std::vector<uint32_t> code = loop_code(mapped ? 0x0040 : 0x8010);
  memcpy(m.ram_ptr(0x1000), code.data(), code.size() * 4);
  Cpu &c = *m.cpu[0];
  c.running = true;
  c.status = ST_CU0;
  mode_changed(c);
  c.pc = 0x80001000;
  if (mapped) {
    // Kernel-mode accesses to 0x00400000 through a TLB entry onto physical 0x00100000.
    c.entryhi = 0x00400000;
    c.entrylo[0] = ((0x00100000u >> 12) << 6) | 0x1F;
    c.entrylo[1] = ((0x00101000u >> 12) << 6) | 0x1F;
    c.pagemask = 0;
    tlb_write(c, 0);
  }
  double t0 = host_seconds();
  m.run();
  double dt = host_seconds() - t0;
  double rate = (double)m.insns / dt / 1e6;
  // The figures only count if the loop ran as written: no exception, still in the loop.
  if (c.exc_seq != 0 || c.pc < 0x8000100C || c.pc > 0x8000103C) {
    fprintf(stderr, "board-bench %s: the loop did not run as written (pc %08x)\n", name, c.pc);
    exit(1);
  }
  printf("board-bench %s %llu insns %.3f s %.1f Minsn/s\n", name, (unsigned long long)m.insns, dt,
         rate);
  return rate;
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t n = argc > 1 ? strtoull(argv[1], nullptr, 0) : 400000000ull;
  run("unmapped", false, n);
  run("mapped", true, n);
  return 0;
}

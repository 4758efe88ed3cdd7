// board-bench: emulated instructions per host second.
// Prints "board-bench WORKLOAD INSNS insns SECONDS s RATE Minsn/s" per workload:
//   unmapped   a 12-instruction ALU/load/store/branch loop in KSEG0
//   mapped     the same loop with code and data both through the TLB, crossing pages
//   kernel     the test image running its in-kernel suites (when its path is given), then the
//              same under the plain interpreter ("kernel-interp") and "board-bench kernel-ratio"
//   resets     a guest that resets the chip at once: resets per host second, the board reset
//              in place as `--on-reboot boot` does ("resets"), and a new board built for every
//              boot as before that existed ("resets-new"), with "board-bench resets-ratio"
// and, when qemu-system-mipsel is installed, "board-bench qemu-ratio RATIO": the unmapped loop's
// rate here over qemu's on the same loop. Every ratio is taken within this one run.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "firmware/elf.h"
#include "firmware/qbl.h"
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
// with a filled delay slot: 12 instructions per iteration. The data window starts 512 bytes
// below a page boundary, so the indexed accesses cross it.
constexpr int kLoopStart = 3;  // words before the loop
std::vector<uint32_t> loop_code(uint32_t data_hi, uint32_t data_lo, uint32_t iterations) {
  std::vector<uint32_t> w;
  w.push_back(I(0x0F, 0, S0, data_hi));          // lui s0, data_hi
  w.push_back(I(0x0D, S0, S0, data_lo));         // ori s0, s0, data_lo
  w.push_back(I(0x09, 0, T0, 0));                // addiu t0, zero, 0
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
  (void)iterations;
  return w;
}
constexpr uint32_t kLoopInsns = 12;

struct Rate {
  uint64_t insns;
  double seconds;
  double mips() const { return (double)insns / seconds / 1e6; }
};

void print(const char *name, const Rate &r) {
  printf("board-bench %s %llu insns %.3f s %.1f Minsn/s\n", name, (unsigned long long)r.insns,
         r.seconds, r.mips());
  fflush(stdout);
}

// The loop's code starts 24 bytes before a page boundary, so the loop body crosses it.
constexpr uint32_t kCodePa = 0x00001FE8;

Rate run_loop(const char *name, bool mapped, uint64_t insns) {
  MachineConfig cfg;
  cfg.dram0_mb = 64;
  cfg.cpus = 1;
  cfg.max_cycles = insns;
  Machine m(cfg);
  NullFirmware fw;
  m.firmware = &fw;
  // Data at 0x80100E00 (unmapped) or 0x00400E00 mapped onto physical 0x00100E00.
  std::vector<uint32_t> code = loop_code(mapped ? 0x0040 : 0x8010, 0x0E00, 0);
  code.push_back(I(0x04, 0, 0, (uint32_t)-1));  // b .
  code.push_back(0);
  memcpy(m.ram_ptr(kCodePa), code.data(), code.size() * 4);
  Cpu &c = *m.cpu[0];
  c.running = true;
  c.status = ST_CU0;
  mode_changed(c);
  c.r[T1] = 0x7FFF0000;  // far more iterations than the run lasts
  uint32_t base = mapped ? 0x00200000u : 0x80000000u;
  if (mapped) {
    // Kernel-mode code at 0x00200000 onto physical 0 (four pages) and data at 0x00400000 onto 0x00100000,
    // two 4 KB pages per entry.
    c.pagemask = 0;
    for (uint32_t k = 0; k < 2; k++) {
      c.entryhi = 0x00200000 + k * 0x2000;
      c.entrylo[0] = ((k * 0x2000u >> 12) << 6) | 0x1F;
      c.entrylo[1] = (((k * 0x2000u + 0x1000u) >> 12) << 6) | 0x1F;
      tlb_write(c, 2 + (int)k);
    }
    c.entryhi = 0x00400000;
    c.entrylo[0] = ((0x00100000u >> 12) << 6) | 0x1F;
    c.entrylo[1] = ((0x00101000u >> 12) << 6) | 0x1F;
    tlb_write(c, 1);
  }
  c.pc = base + kCodePa;
  double t0 = host_seconds();
  m.run();
  double dt = host_seconds() - t0;
  // The figures only count if the loop ran as written: no exception, still in the loop.
  uint32_t lo = base + kCodePa + kLoopStart * 4, hi = lo + kLoopInsns * 4;
  if (c.exc_seq != 0 || c.pc < lo || c.pc >= hi) {
    fprintf(stderr, "board-bench %s: the loop did not run as written (pc %08x)\n", name, c.pc);
    exit(1);
  }
  Rate r{m.insns, dt};
  print(name, r);
  return r;
}

bool read_file(const std::string &path, std::vector<uint8_t> *out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// The test image with every in-kernel suite, as `make test` boots it.
Rate run_kernel(const char *name, const std::string &path, bool interp) {
  std::vector<uint8_t> bytes;
  Image img;
  if (!read_file(path, &bytes) || !parse_image(bytes, kRawLoadAddr, &img).empty()) {
    fprintf(stderr, "board-bench: cannot load %s\n", path.c_str());
    exit(1);
  }
  Environment env;
  env.set_assignment("BOOT_FLAGS=ktest=all", true);
  MachineConfig cfg;
  cfg.dram0_mb = env.dram0_mb();
  cfg.max_cycles = 240 * cfg.cpu_hz;  // the bound the seeded run of every suite has
  cfg.interp = interp;
  Machine m(cfg);
  Qbl qbl(m, env);
  std::string out;
  qbl.console = [&](const uint8_t *p, size_t n) { out.append((const char *)p, n); };
  m.on_uart = [&](int port, uint8_t b) {
    if (port == 0) out += (char)b;
  };
  m.firmware = &qbl;
  if (!qbl.load(img).empty()) exit(1);
  qbl.hand_over();
  double t0 = host_seconds();
  Stop why = m.run();
  double dt = host_seconds() - t0;
  if (why != Stop::Exit || m.exit_code != 0 || out.find("ktest: done,") == std::string::npos ||
      out.find("ktest: FAIL") != std::string::npos) {
    fprintf(stderr, "board-bench %s: the test image did not pass its suites\n", name);
    exit(1);
  }
  Rate r{m.insns, dt};
  print(name, r);
  return r;
}

// A guest that writes both reset words at once; `in_place` resets the board as a reboot with
// `--on-reboot boot` does, otherwise a new board is built for every boot. Each boot loads the
// code again through the same path an image takes (RAM written with note_write).
double run_resets(const char *name, bool in_place, int count) {
  MachineConfig cfg;  // the default board: 512 MB, two threads
  const uint32_t code[] = {
      I(0x0F, 0, T0, 0xB040),        // lui t0, 0xb040
      I(0x09, 0, T1, 1),             // addiu t1, zero, 1
      I(0x2B, T0, T1, 0x4304),       // sw t1, 0x4304(t0)
      I(0x2B, T0, T1, 0x4308),       // sw t1, 0x4308(t0)
      I(0x04, 0, 0, (uint32_t)-1),   // b .
      0,
  };
  NullFirmware fw;
  std::unique_ptr<Machine> m;
  uint64_t insns = 0;
  double t0 = host_seconds();
  for (int k = 0; k < count; k++) {
    if (!m || !in_place) {
      m.reset();
      m = std::make_unique<Machine>(cfg);
    } else {
      m->reset();
    }
    m->firmware = &fw;
    // Touch some RAM as a loaded image and a short boot would.
    for (uint32_t pa = 0x100000; pa < 0x140000; pa += 0x1000) m->ram_ptr(pa)[0] = 1;
    memcpy(m->ram_ptr(kCodePa), code, sizeof code);
    m->note_write(kCodePa, sizeof code, -1);
    Cpu &c = *m->cpu[0];
    c.running = true;
    c.pc = 0x80000000u + kCodePa;
    if (m->run() != Stop::Reboot) {
      fprintf(stderr, "board-bench %s: the guest did not reset the chip\n", name);
      exit(1);
    }
    insns += m->insns;
  }
  double dt = host_seconds() - t0;
  printf("board-bench %s %d resets %.3f s %.1f resets/s\n", name, count, dt, count / dt);
  fflush(stdout);
  (void)insns;
  return count / dt;
}

// ---- qemu on the same loop

int sh(const std::string &cmd) {
  int st = system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Builds a malta flash image: the loop for `iterations`, then a write to the reset register. The
// board swaps the bytes of each flash word for a little-endian CPU, so the image holds them
// swapped.
bool qemu_image(const std::string &dir, uint32_t iterations, std::string *bin) {
  std::string s = dir + "/loop.S", o = dir + "/loop.o", e = dir + "/loop.elf";
  *bin = dir + "/loop-" + std::to_string(iterations) + ".bin";
  FILE *f = fopen(s.c_str(), "w");
  if (!f) return false;
  // The board shows its revision word at flash offset 0x10: jump over it.
  fprintf(f, ".set noreorder\n.text\n.globl _start\n_start:\n  b 2f\n  nop\n  .org 0x40\n2:\n");
  fprintf(f, "  lui $t1, %u\n  ori $t1, $t1, %u\n", iterations >> 16, iterations & 0xFFFF);
  for (uint32_t w : loop_code(0x8010, 0x0E00, iterations)) fprintf(f, "  .word 0x%08x\n", w);
  // The malta board's reset register (0x1F000500) takes 0x42.
  fprintf(f, "  lui $t0, 0xbf00\n  ori $t0, $t0, 0x500\n  ori $t1, $zero, 0x42\n  sw $t1, 0($t0)\n");
  fprintf(f, "1: b 1b\n  nop\n");
  fclose(f);
  return sh("mipsel-linux-gnu-as -mips32r2 -EL -o " + o + " " + s) == 0 &&
         sh("mipsel-linux-gnu-ld -EL -Ttext=0xbfc00000 -e _start -o " + e + " " + o) == 0 &&
         sh("mipsel-linux-gnu-objcopy -O binary -j .text --reverse-bytes=4 " + e + " " + *bin) == 0;
}

double qemu_seconds(const std::string &bin) {
  double best = 1e9;
  for (int k = 0; k < 3; k++) {
    double t0 = host_seconds();
    if (sh("qemu-system-mipsel -M malta -nographic -no-reboot -monitor none -serial null -net none "
           "-vga none -bios " +
           bin + " >/dev/null 2>&1 </dev/null") != 0)
      return -1;
    best = std::min(best, host_seconds() - t0);
  }
  return best;
}

void qemu_ratio(uint64_t insns) {
  if (sh("command -v qemu-system-mipsel >/dev/null 2>&1") != 0) return;
  char tmpl[] = "/tmp/board-bench.XXXXXX";
  if (!mkdtemp(tmpl)) return;
  std::string dir = tmpl, big, small;
  uint32_t iters = (uint32_t)(insns / kLoopInsns);
  if (!qemu_image(dir, iters, &big) || !qemu_image(dir, 1, &small)) {
    fprintf(stderr, "board-bench: cannot build the qemu loop\n");
    return;
  }
  double tb = qemu_seconds(big), ts = qemu_seconds(small);
  // The model on the same loop, the same iterations, best of 3.
  double best = 1e9;
  for (int k = 0; k < 3; k++) best = std::min(best, run_loop("unmapped", false, (uint64_t)iters * kLoopInsns).seconds);
  sh("rm -rf " + dir);
  if (tb <= 0 || ts < 0 || tb <= ts) {
    fprintf(stderr, "board-bench: qemu did not run the loop (%.3f s, start-up %.3f s)\n", tb, ts);
    return;
  }
  double q_rate = (double)iters * kLoopInsns / (tb - ts);
  double m_rate = (double)iters * kLoopInsns / best;
  printf("board-bench qemu %.1f Minsn/s\n", q_rate / 1e6);
  printf("board-bench qemu-ratio %.3f\n", m_rate / q_rate);
}

}  // namespace

int main(int argc, char **argv) {
  std::string kernel = argc > 1 ? argv[1] : "";
  uint64_t n = argc > 2 ? strtoull(argv[2], nullptr, 0) : 400000000ull;
  Rate u = run_loop("unmapped", false, n);
  Rate m = run_loop("mapped", true, n);
  printf("board-bench mapped-ratio %.3f\n", m.mips() / u.mips());
  if (!kernel.empty()) {
    Rate k = run_kernel("kernel", kernel, false);
    Rate ki = run_kernel("kernel-interp", kernel, true);
    printf("board-bench kernel-ratio %.3f\n", k.mips() / ki.mips());
  }
  double r = run_resets("resets", true, 2000);
  double rn = run_resets("resets-new", false, 200);
  printf("board-bench resets-ratio %.1f\n", r / rn);
  qemu_ratio(n);
  return 0;
}

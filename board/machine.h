// The machine: RAM, the physical memory map, both hardware threads, the SoC, the virtual clock
// and the run loop that interleaves the threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alias_check.h"
#include "cpu/cpu.h"
#include "events.h"
#include "soc/soc.h"

namespace vxb {

class Jit;

// Physical layout.
constexpr uint32_t kLowRamLimit = 0x10000000;   // DRAM0's first 256 MB
constexpr uint32_t kUpperRamBase = 0x20000000;  // DRAM0 beyond 256 MB
constexpr uint32_t kUpperRamMax = 0x30000000;   // at most 768 MB more
constexpr uint32_t kSocBase = 0x10000000;
constexpr uint32_t kSocEnd = 0x20000000;
constexpr uint32_t kGatePa = 0x1FC00000;        // firmware call gate (fetch intercept)
constexpr uint32_t kCoreBlockPa = 0x1FF00000;   // core register block, 256 KB
constexpr uint32_t kCoreBlockSize = 0x40000;
constexpr uint32_t kRelocOff[2] = {0x30000, 0x38000};

// Most RAM the model backs: DRAM0's first 256 MB and 768 MB above 0x20000000.
constexpr uint32_t kMaxDramMb = 1024;

constexpr int64_t kDefaultQuantum = 1000;  // cycles per round with two running threads

struct MachineConfig {
  uint32_t dram0_mb = 512;       // capped at kMaxDramMb
  int cpus = 2;
  uint64_t cpu_hz = 100000000;
  bool strict = false;
  bool host_time = false;
  bool interp = false;           // plain interpreter: no chaining between decoded instructions
  bool alias_check = false;      // report data-cache aliases (alias_check.h); every access takes the slow path
  uint64_t max_cycles = 0;       // 0 = no limit (virtual time-out)
  double max_host_seconds = 0;   // 0 = no limit
  double host_start = 0;         // host time the host limit counts from (0 = construction)
  int64_t quantum = kDefaultQuantum;
  // With `seeded`, each round's quantum is drawn from 1..quantum by a generator seeded with
  // `seed`: another interleaving of the threads per seed, the same one on every run.
  bool seeded = false;
  uint64_t seed = 0;
  SocConfig soc;
};

// Host input as the run loop sees it (the console implements it). Input is taken only at
// points of virtual time the loop chooses the same way on every run, so a run that gets the
// same input at the same cycles repeats exactly.
class HostInput {
 public:
  virtual ~HostInput() = default;
  // Delivers what is due at cycle `now` to the SoC.
  virtual void poll(uint64_t now) = 0;
  // Whether more input can still come.
  virtual bool open() const = 0;
  // The cycle at which input is due without the host's help (a scripted or replayed byte);
  // `now` when it is due already; UINT64_MAX when it waits on the guest or on a person.
  virtual uint64_t next_due(uint64_t now) const = 0;
  // A person at the host may type: wait up to `seconds` for it (the guest is idle and nothing
  // else can wake it, so virtual time stands still meanwhile).
  virtual bool live() const = 0;
  virtual void wait(double seconds) = 0;
};

// Why the run loop returned.
enum class Stop { None, Exit, Reboot, Timeout, Fatal, Break };

// Firmware hooks, served natively by QBL.
class Firmware {
 public:
  virtual ~Firmware() = default;
  // The thread fetched from the call gate.
  virtual void call(Cpu &c) = 0;
};

class Machine : public SocHost {
 public:
  explicit Machine(const MachineConfig &cfg);
  ~Machine() override;
  // Puts the board back in its power-on state in place, as a new Machine with the same
  // configuration would be (the run's limits in `cfg` may change first): RAM reads zero again,
  // decoded and translated code, LL watches, both threads, the core registers, the SoC and the
  // clock start over. Far cheaper than a new Machine: only the RAM pages the guest touched are
  // cleared, and nothing is mapped or allocated again.
  void reset();

  // ---- configuration and parts ----
  MachineConfig cfg;
  Cpu *cpu[2];
  std::unique_ptr<Soc> soc;
  Firmware *firmware = nullptr;
  std::function<void(int port, uint8_t)> on_uart;           // console output
  std::function<void(const std::string &)> on_log;          // model diagnostics
  HostInput *input = nullptr;                               // host input, if any
  // Called before each instruction when set (tracing, debugging); returning false stops the
  // machine before the instruction runs.
  std::function<bool(Cpu &, uint32_t word)> on_trace;
  // Called before each slice of a thread when set (a trace window opens and closes there).
  std::function<void()> before_slice;

  // ---- RAM ----
  std::unique_ptr<AliasChecker> alias;  // with cfg.alias_check
  uint8_t *ram = nullptr;
  uint64_t ram_size = 0;
  // Host address of physical `pa` when it is RAM (len bytes must stay inside one page), else null.
  uint8_t *ram_ptr(uint32_t pa);
  // Decoded instructions of a physical RAM page (created on first fetch).
  Insn *code_page(uint32_t pa);
  bool page_has_code(uint32_t pa) const {
    uint32_t i = ram_page_index(pa);
    return i != UINT32_MAX && code_pages_[i] != nullptr;
  }
  // A write to physical RAM bytes [pa, pa+len): forget decoded instructions there and break
  // other threads' LL reservations on the words touched. `writer` is -1 for DMA.
  void note_write(uint32_t pa, uint32_t len, int writer);
  bool page_is_watched(uint32_t pa) const;  // stores must take the slow path
  void watch_ll(Cpu &c, uint32_t pa);

  // ---- physical accesses (slow paths) ----
  // Returns false when the access must raise a bus error.
  bool phys_read(Cpu *c, uint32_t pa, unsigned size, uint32_t *val);
  bool phys_write(Cpu *c, uint32_t pa, unsigned size, uint32_t val);
  // Debug access (gdb, firmware): RAM only, through a thread's translation without exceptions.
  bool virt_read(Cpu &c, uint32_t va, void *dst, uint32_t len);
  bool virt_write(Cpu &c, uint32_t va, const void *src, uint32_t len);
  // Walks [addr, addr + len) one RAM page at a time (translated through `c` when given), calling
  // fn(host pointer, physical address, bytes, offset into the range); false at the first byte
  // that is not RAM or does not translate.
  template <class F> bool each_ram_chunk(Cpu *c, uint32_t addr, uint32_t len, F fn);

  // Core register block (shared): +0x30000/+0x38000 are the threads' relocation words.
  uint32_t core_block[kCoreBlockSize / 4] = {};
  uint32_t reloc_word(int thread) const { return core_block[kRelocOff[thread] / 4]; }

  // Core-wide CP0 register 22 selects.
  uint32_t r22[8] = {};
  // Shared software-interrupt latches: SW0 belongs to thread 0, SW1 to thread 1.
  uint32_t sw_latch = 0;

  // ---- time ----
  uint64_t now() const { return clock_; }  // cycles at the start of the current slice
  uint64_t now_cycles() const override;
  uint64_t cycles_run() const { return clock_; }
  uint64_t insns = 0;                       // instructions executed by all threads
  uint64_t exceptions[32] = {};             // exceptions taken by all threads, by Cause code

  // ---- running ----
  void release_thread1();
  // Runs until something stops the machine.
  Stop run();
  // Request a stop (from firmware, SoC hooks, fatal errors).
  void stop(Stop why, int code, const std::string &msg = "");
  Stop stop_reason = Stop::None;
  int exit_code = 0;
  std::string stop_message;
  // Cut the current slice short (an instruction changed interrupt state or stopped the machine).
  void end_slice(Cpu &c);
  // Called by the interpreter for the planted stop word and similar model-level faults.
  void fatal(Cpu &c, const std::string &msg);
  bool reboot_requested = false;

  // SocHost.
  bool dma_read(uint32_t pa, void *dst, uint32_t len) override;
  bool dma_write(uint32_t pa, const void *src, uint32_t len) override;
  void uart_output(int port, uint8_t byte) override;
  void chip_reset() override;
  void power_request(uint32_t code) override;
  void log(const std::string &line) override;
  EventQueue &events() override { return events_; }
  uint32_t soft_irqs_taken(int thread) const override { return soft_irqs_[thread & 1]; }

  // Translated code (the default engine; created on first use).
  std::unique_ptr<Jit> jit;

  // The special decoded page every fetch from the call gate's page uses.
  Insn gate_page[kInsnPerPage + 1];

  // Drop every cached write translation of every thread (a page gained code or a watch).
  void flush_write_caches();

 private:
  uint32_t ram_page_index(uint32_t pa) const;
  void clear_touched_ram();
  void run_thread_slice(Cpu &c, int64_t len);
  uint64_t next_timer_event() const;
  void idle_forward();
  void poll_input();
  void run_events();
  int64_t next_quantum(int running);
  bool host_time_out();
  EventQueue events_;
  uint64_t clock_ = 0;
  uint64_t next_poll_ = 0;
  uint64_t ahead_[2] = {0, 0};     // cycles each thread ran past the end of the last round
  uint64_t rng_ = 0;               // quantum generator state (seeded runs)
  int unpopulated_logged_ = 0;
  Cpu *current_ = nullptr;  // the thread executing now, if any
  uint64_t soc_clock_ = 0;  // monotonic view given to the SoC
  uint32_t soft_irqs_[2] = {0, 0};  // see soft_irqs_taken
  std::vector<Insn *> code_pages_;
  std::vector<uint32_t> code_page_list_;  // indexes of the decoded pages that exist
  std::vector<unsigned char> resident_;   // mincore's answer (kept: a reset allocates nothing)
  std::vector<uint8_t> watched_;
  double host_start_ = 0;
  uint64_t host_time_base_cycles_ = 0;
};

double host_seconds();

}  // namespace vxb

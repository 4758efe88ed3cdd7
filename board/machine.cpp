// The machine: physical memory map, RAM with its decoded-instruction pages, the shared core state
// and the run loop.
//
// Time: one virtual clock in CPU cycles. Each running thread executes one instruction per cycle.
// The loop advances the clock in rounds; within a round every running thread executes the same
// span of cycles in turn (thread 0 first), so runs are repeatable. A round is cut short at the
// next event on the queue (and each thread's slice at its Count/Compare crossing), so those
// happen at exact cycles. When every thread waits, the clock jumps to the next event. The
// round's length is the quantum, or with a seed a pseudo-random draw from 1..quantum, which
// changes how the threads interleave but stays the same from run to run.
#include "machine.h"

#include "cpu/jit.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cstring>

namespace vxb {

constexpr int64_t kQuantumSolo = 20000;   // cycles per round with one running thread
constexpr uint64_t kPollCycles = 200000;  // host input polling period

double host_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

Machine::Machine(const MachineConfig &c) : cfg(c) {
  if (cfg.dram0_mb > kMaxDramMb) cfg.dram0_mb = kMaxDramMb;  // 256 MB low + 768 MB upper
  ram_size = (uint64_t)cfg.dram0_mb << 20;
  if (cfg.quantum < 1) cfg.quantum = 1;
  rng_ = cfg.seed;
  events_.on_error = [this](const std::string &msg) { stop(Stop::Fatal, 126, msg); };
  if (cfg.alias_check) alias = std::make_unique<AliasChecker>(ram_size);
  void *p = mmap(nullptr, ram_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS |
                 MAP_NORESERVE, -1, 0);
  ram = p == MAP_FAILED ? nullptr : (uint8_t *)p;
  code_pages_.assign(ram_size >> 12, nullptr);
  watched_.assign(ram_size >> 12, 0);
  for (auto &g : gate_page) insn_gate(g);
  for (int t = 0; t < 2; t++) {
    cpu[t] = new Cpu;
    cpu_reset(*cpu[t], t, this);
  }
  r22[0] = 0x40;
  r22[6] = kCoreBlockPa;
  SocConfig sc = cfg.soc;
  sc.cpu_hz = cfg.cpu_hz;
  sc.strict = cfg.strict;
  soc = std::make_unique<Soc>(*this, sc);
  host_start_ = cfg.host_start > 0 ? cfg.host_start : host_seconds();
}

void Machine::clear_touched_ram() {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> &resident = resident_;
  resident.resize((ram_size + page - 1) / page);
  if (mincore(ram, ram_size, resident.data()) != 0) {
    madvise(ram, ram_size, MADV_DONTNEED);
    return;
  }
  for (size_t i = 0; i < resident.size();) {
    if (!(resident[i] & 1)) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < resident.size() && (resident[j] & 1)) j++;
    memset(ram + i * page, 0, (j - i) * page);
    i = j;
  }
}

void Machine::reset() {
  // RAM reads zero again. Only the pages the last boot touched (resident ones) hold anything:
  // they are cleared in place and stay mapped, since a page fault costs far more than clearing
  // a page (on a virtual machine a fault can cost a hundred times as much). Without mincore the
  // pages go back to the host instead.
  if (ram) clear_touched_ram();
  if (alias) alias = std::make_unique<AliasChecker>(ram_size);
  for (uint32_t i : code_page_list_) {
    delete[] code_pages_[i];
    code_pages_[i] = nullptr;
  }
  code_page_list_.clear();
  std::fill(watched_.begin(), watched_.end(), 0);
  if (jit) jit->reset();
  events_.clear();
  clock_ = next_poll_ = soc_clock_ = 0;
  ahead_[0] = ahead_[1] = 0;
  rng_ = cfg.seed;
  unpopulated_logged_ = 0;
  current_ = nullptr;
  soft_irqs_[0] = soft_irqs_[1] = 0;
  host_time_base_cycles_ = 0;
  insns = 0;
  std::fill(std::begin(exceptions), std::end(exceptions), 0);
  stop_reason = Stop::None;
  exit_code = 0;
  stop_message.clear();
  reboot_requested = false;
  for (int t = 0; t < 2; t++) cpu_reset(*cpu[t], t, this);
  std::fill(std::begin(core_block), std::end(core_block), 0);
  std::fill(std::begin(r22), std::end(r22), 0);
  r22[0] = 0x40;
  r22[6] = kCoreBlockPa;
  sw_latch = 0;
  soc->reset(false);
}

Machine::~Machine() {
  soc.reset();
  jit.reset();
  for (auto *p : code_pages_) delete[] p;
  for (auto *c : cpu) delete c;
  if (ram) munmap(ram, ram_size);
}

// ---------------------------------------------------------------- memory

uint32_t Machine::ram_page_index(uint32_t pa) const {
  uint64_t off;
  if (pa < kLowRamLimit) {
    uint64_t low = std::min<uint64_t>(ram_size, kLowRamLimit);
    off = pa % low;  // a small DRAM0 wraps like its controller does
  } else if (pa >= kUpperRamBase && ram_size > kLowRamLimit &&
             pa - kUpperRamBase < ram_size - kLowRamLimit) {
    off = kLowRamLimit + (pa - kUpperRamBase);
  } else {
    return UINT32_MAX;
  }
  return (uint32_t)(off >> 12);
}

uint8_t *Machine::ram_ptr(uint32_t pa) {
  uint32_t i = ram_page_index(pa);
  if (i == UINT32_MAX || !ram) return nullptr;
  return ram + ((uint64_t)i << 12) + (pa & 0xFFF);
}

Insn *Machine::code_page(uint32_t pa) {
  uint32_t i = ram_page_index(pa);
  Insn *&p = code_pages_[i];
  if (!p) {
    code_page_list_.push_back(i);
    p = new Insn[kInsnPerPage + 1]();
    for (uint32_t k = 0; k < kInsnPerPage; k++) insn_undecoded(p[k]);
    insn_page_end(p[kInsnPerPage]);
    // Stores to this page must now reach note_write().
    flush_write_caches();
  }
  return p;
}

void Machine::flush_write_caches() {
  for (Cpu *c : cpu) drop_write_xlat(*c);
}

bool Machine::page_is_watched(uint32_t pa) const {
  uint32_t i = ram_page_index(pa);
  return i != UINT32_MAX && watched_[i];
}

// A thread linked (or, with pa = UINT32_MAX, dropped its link). Pages holding a linked word are
// "watched": stores to them take the slow path so they can break other threads' links.
void Machine::watch_ll(Cpu &c, uint32_t pa) {
  for (Cpu *t : cpu) {
    if (t->llbit) {
      uint32_t i = ram_page_index(t->lladdr_pa);
      if (i != UINT32_MAX && !watched_[i]) {
        watched_[i] = 1;
        flush_write_caches();
      }
    }
  }
  (void)c;
  (void)pa;
}

void Machine::note_write(uint32_t pa, uint32_t len, int writer) {
  uint32_t end = pa + len;
  for (uint32_t a = pa; a < end;) {
    uint32_t page_end = (a & ~0xFFFu) + 0x1000;
    uint32_t stop = std::min(end, page_end);
    uint32_t i = ram_page_index(a);
    if (i != UINT32_MAX) {
      if (Insn *p = code_pages_[i]) {
        // From the word before: a branch's decoded form depends on its delay slot too.
        uint32_t first = (a & 0xFFF) >> 2;
        for (uint32_t w = first ? first - 1 : 0; w <= ((stop - 1) & 0xFFF) >> 2; w++)
          insn_undecoded(p[w]);
        if (jit) jit->forget(i, first, ((stop - 1) & 0xFFF) >> 2);
      }
      if (watched_[i]) {
        bool still = false;
        for (Cpu *t : cpu) {
          if (!t->llbit) continue;
          if (t->id != writer && t->lladdr_pa >= (a & ~3u) && t->lladdr_pa < stop) t->llbit = false;
          if (t->llbit && ram_page_index(t->lladdr_pa) == i) still = true;
        }
        if (!still) watched_[i] = 0;
      }
    }
    a = stop;
  }
}

static void put_bytes(uint32_t *word, uint32_t pa, unsigned size, uint32_t val) {
  unsigned sh = (pa & 3) * 8;
  uint32_t mask = (size == 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1)) << sh;
  *word = (*word & ~mask) | ((val << sh) & mask);
}
static uint32_t get_bytes(uint32_t word, uint32_t pa, unsigned size) {
  unsigned sh = (pa & 3) * 8;
  return size == 4 ? word : (word >> sh) & ((1u << (size * 8)) - 1);
}

bool Machine::phys_read(Cpu *c, uint32_t pa, unsigned size, uint32_t *val) {
  (void)c;
  if (uint8_t *p = ram_ptr(pa)) {
    uint32_t v = 0;
    memcpy(&v, p, size);
    *val = v;
    return true;
  }
  if (pa >= kCoreBlockPa && pa < kCoreBlockPa + kCoreBlockSize) {
    uint32_t off = pa - kCoreBlockPa;
    // +0x00 controls a read-ahead cache the model does not have.
    *val = off < 4 ? 0 : get_bytes(core_block[off / 4], pa, size);
    return true;
  }
  if ((pa & ~0xFFFFFu) == (kGatePa & ~0xFFFFFu) && pa < kCoreBlockPa) {
    *val = 0;
    return true;
  }
  if (pa >= kSocBase && pa < kSocEnd) return soc->read(pa - kSocBase, size, val);
  if (unpopulated_logged_ < 20) {
    unpopulated_logged_++;
    char b[96];
    snprintf(b, sizeof b, "read from unpopulated physical address 0x%08x", pa);
    log(b);
  }
  *val = 0;
  return !cfg.strict;
}

bool Machine::phys_write(Cpu *c, uint32_t pa, unsigned size, uint32_t val) {
  (void)c;
  if (uint8_t *p = ram_ptr(pa)) {
    memcpy(p, &val, size);
    note_write(pa, size, c ? c->id : -1);
    return true;
  }
  if (pa >= kCoreBlockPa && pa < kCoreBlockPa + kCoreBlockSize) {
    put_bytes(&core_block[(pa - kCoreBlockPa) / 4], pa, size, val);
    return true;
  }
  if ((pa & ~0xFFFFFu) == (kGatePa & ~0xFFFFFu) && pa < kCoreBlockPa) return !cfg.strict;
  if (pa >= kSocBase && pa < kSocEnd) return soc->write(pa - kSocBase, size, val);
  if (unpopulated_logged_ < 20) {
    unpopulated_logged_++;
    char b[96];
    snprintf(b, sizeof b, "write to unpopulated physical address 0x%08x", pa);
    log(b);
  }
  return !cfg.strict;
}

template <class F> bool Machine::each_ram_chunk(Cpu *c, uint32_t addr, uint32_t len, F fn) {
  uint32_t done = 0;
  while (done < len) {
    uint32_t a = addr + done, pa = a;
    if (c && translate(*c, a, Access::Load, &pa, true)) return false;
    uint32_t n = std::min<uint32_t>(len - done, 0x1000 - (a & 0xFFF));
    uint8_t *p = ram_ptr(pa);
    if (!p) return false;
    fn(p, pa, n, done);
    done += n;
  }
  return true;
}

bool Machine::virt_read(Cpu &c, uint32_t va, void *dst, uint32_t len) {
  return each_ram_chunk(&c, va, len, [&](uint8_t *p, uint32_t, uint32_t n, uint32_t off) {
    memcpy((uint8_t *)dst + off, p, n);
  });
}

bool Machine::virt_write(Cpu &c, uint32_t va, const void *src, uint32_t len) {
  return each_ram_chunk(&c, va, len, [&](uint8_t *p, uint32_t pa, uint32_t n, uint32_t off) {
    memcpy(p, (const uint8_t *)src + off, n);
    note_write(pa, n, -1);
  });
}

// ---------------------------------------------------------------- SocHost

uint64_t Machine::now_cycles() const {
  uint64_t t = clock_;
  if (current_) t = std::max(t, cpu_now(*current_));
  auto *self = const_cast<Machine *>(this);
  self->soc_clock_ = std::max(soc_clock_, t);
  return soc_clock_;
}

bool Machine::dma_read(uint32_t pa, void *dst, uint32_t len) {
  return each_ram_chunk(nullptr, pa, len, [&](uint8_t *p, uint32_t, uint32_t n, uint32_t off) {
    memcpy((uint8_t *)dst + off, p, n);
  });
}

bool Machine::dma_write(uint32_t pa, const void *src, uint32_t len) {
  return each_ram_chunk(nullptr, pa, len, [&](uint8_t *p, uint32_t at, uint32_t n, uint32_t off) {
    memcpy(p, (const uint8_t *)src + off, n);
    note_write(at, n, -1);
  });
}

void Machine::uart_output(int port, uint8_t byte) {
  if (on_uart) on_uart(port, byte);
}

void Machine::chip_reset() {
  reboot_requested = true;
  stop(Stop::Reboot, 0, "chip reset");
}

void Machine::power_request(uint32_t code) {
  if (code == 0x1B) stop(Stop::Exit, 0, "power off");
  // Standby (0x0B) needs nothing here: the thread's WAIT waits for the wake-up line.
  // S3 (0x33) is not modelled yet: log it.
  else if (code == 0x33)
    log("S3 warm boot requested: not modelled, the threads keep running");
}

void Machine::log(const std::string &line) {
  if (on_log) on_log(line);
}

// ---------------------------------------------------------------- running

void Machine::stop(Stop why, int code, const std::string &msg) {
  if (stop_reason != Stop::None) return;
  stop_reason = why;
  exit_code = code;
  stop_message = msg;
  for (Cpu *c : cpu) end_slice(*c);
}

void Machine::end_slice(Cpu &c) {
  // Shorten the slice to what has run so far; the clock stays exact.
  c.slice_len -= c.budget;
  c.budget = 0;
}

void Machine::fatal(Cpu &c, const std::string &msg) {
  char b[64];
  snprintf(b, sizeof b, " (thread %d, pc 0x%08x)", c.id, c.pc);
  stop(Stop::Fatal, 126, msg + b);
}

void Machine::release_thread1() {
  if (cfg.cpus < 2) return;
  Cpu &c = *cpu[1];
  if (c.running) return;
  cpu_reset(c, 1, this);
  c.running = true;
  uint32_t w = reloc_word(1);
  c.pc = (w & (1u << 19)) ? (w & 0xFFF00000u) : 0xBFC00000u;
  c.slice_start = clock_;
  c.count_off = 0u - (uint32_t)(clock_ >> 1);  // Count starts at 0
  timer_rearm(c);
}

uint64_t Machine::next_timer_event() const {
  uint64_t t = UINT64_MAX;
  for (Cpu *c : cpu)
    if (c->running) t = std::min(t, c->timer_at);
  return t;
}

void Machine::run_events() {
  events_.run_due(now_cycles());
  soc->lines_changed();
}

void Machine::poll_input() {
  input->poll(clock_);
  next_poll_ = clock_ + kPollCycles;
}

// splitmix64: a small generator whose whole state is the seed, so a run can be repeated.
int64_t Machine::next_quantum(int running) {
  if (running < 2) return kQuantumSolo;
  if (!cfg.seeded) return cfg.quantum;
  uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return 1 + (int64_t)(z % (uint64_t)cfg.quantum);
}

bool Machine::host_time_out() {
  return cfg.max_host_seconds > 0 && host_seconds() - host_start_ >= cfg.max_host_seconds;
}

void Machine::run_thread_slice(Cpu &c, int64_t len) {
  uint64_t end = clock_ + (uint64_t)len;
  // A slice can end an instruction past its budget (a branch runs its delay slot with it): the
  // thread is that much ahead, and its next slice starts there, so its Count keeps pace with
  // the instructions it ran.
  uint64_t t = clock_ + ahead_[c.id];
  current_ = &c;
  while (t < end && stop_reason == Stop::None) {
    c.slice_start = t;
    c.slice_len = 0;
    c.budget = 0;
    if (t != clock_) run_events();  // the slice was cut short: bring devices up to now
    if (c.waiting) {
      if (!irq_pending(c)) break;
      c.waiting = false;
    }
    if (irq_enabled(c) && irq_pending(c)) {
      if (cause_now(c) & c.status & (0x100u << c.id)) soft_irqs_[c.id]++;
      take_exception(c, EXC_INT);
    }
    uint64_t limit = std::min(end, std::max(c.timer_at, t + 1));
    // With the divider on, each instruction takes 2^shift cycles: enough instructions to reach
    // the limit (the last may pass it; the thread is then ahead, as above). A change of the
    // divider is a CP0 write, which ends the slice, so the next one runs at the new speed.
    c.div_shift = divider_shift(*this);
    uint64_t step = 1ull << c.div_shift;
    c.slice_len = (int64_t)((limit - t + step - 1) >> c.div_shift);
    c.budget = c.slice_len;
    if (before_slice) before_slice();
    run_slice(c);
    int64_t done = c.slice_len - c.budget;
    if (done < 0) done = 0;
    t += (uint64_t)done << c.div_shift;
    insns += (uint64_t)done;
    c.slice_start = t;
    c.div_shift = 0;
    c.slice_len = 0;
    c.budget = 0;
    timer_update(c);
    if (c.waiting) break;
  }
  ahead_[c.id] = t > end ? t - end : 0;
  c.slice_start = clock_;
  c.slice_len = 0;
  c.budget = 0;
  current_ = nullptr;
}

void Machine::idle_forward() {
  uint64_t next = std::min(next_timer_event(), events_.next());
  if (cfg.max_cycles) next = std::min(next, cfg.max_cycles);
  uint64_t due = input ? input->next_due(clock_) : UINT64_MAX;
  if (due != UINT64_MAX && due <= next) {
    // Scripted or replayed input is what comes next: deliver it at its cycle.
    if (due > clock_) clock_ = due;
    for (Cpu *c : cpu) c->slice_start = clock_;
    poll_input();
    return;
  }
  if (next == UINT64_MAX) {
    // Nothing will ever wake the threads, unless a person at the host types something. Wait
    // for it without letting virtual time pass (it passes with the host's under --host-time).
    if (input && input->open() && input->live()) {
      input->wait(0.01);
      if (cfg.host_time) {
        uint64_t host_c = (uint64_t)((host_seconds() - host_start_) * (double)cfg.cpu_hz);
        if (host_c > clock_) clock_ = host_c;
        for (Cpu *c : cpu) c->slice_start = clock_;
      }
      poll_input();
      return;
    }
    stop(Stop::Fatal, 126, "every thread waits and no event can wake them");
    return;
  }
  if (cfg.host_time) {
    // Sleep until the host clock reaches the event (input may cut it short).
    double at = host_start_ + (double)next / (double)cfg.cpu_hz;
    double now = host_seconds();
    if (at > now) {
      if (input && input->live())
        input->wait(std::min(0.01, at - now));
      else
        usleep((useconds_t)std::min(10000.0, (at - now) * 1e6));
      uint64_t host_c = (uint64_t)((host_seconds() - host_start_) * (double)cfg.cpu_hz);
      next = std::min(next, std::max(clock_, host_c));
    }
  }
  if (next > clock_) clock_ = next;
  for (Cpu *c : cpu) c->slice_start = clock_;  // idle threads read Count from the clock
}

Stop Machine::run() {
  next_poll_ = clock_;
  double next_host_check = 0;
  while (stop_reason == Stop::None) {
    for (Cpu *c : cpu) c->slice_start = clock_;
    run_events();
    if (input && clock_ >= next_poll_) poll_input();
    if (stop_reason != Stop::None) break;
    if (cfg.max_cycles && clock_ >= cfg.max_cycles) {
      stop(Stop::Timeout, 124, "virtual time limit reached");
      break;
    }
    if (cfg.max_host_seconds > 0 || cfg.host_time) {
      double h = host_seconds();
      if (h >= next_host_check) {
        next_host_check = h + 0.01;
        if (host_time_out()) {
          stop(Stop::Timeout, 124, "host time limit reached");
          break;
        }
        if (cfg.host_time) {
          // Do not run ahead of the host clock by more than a few milliseconds.
          double ahead = (double)clock_ / (double)cfg.cpu_hz - (h - host_start_);
          if (ahead > 0.005) usleep((useconds_t)(ahead * 1e6));
        }
      }
    }
    bool any_active = false;
    int running = 0;
    for (Cpu *c : cpu)
      if (c->running) {
        running++;
        if (!c->waiting || irq_pending(*c)) any_active = true;
      }
    if (!any_active) {
      idle_forward();
      continue;
    }
    int64_t q = next_quantum(running);
    uint64_t ev = events_.next();
    if (ev > clock_ && ev - clock_ < (uint64_t)q) q = (int64_t)(ev - clock_);
    if (cfg.max_cycles && cfg.max_cycles - clock_ < (uint64_t)q) q = (int64_t)(cfg.max_cycles - clock_);
    if (q <= 0) q = 1;
    for (Cpu *c : cpu)
      if (c->running) run_thread_slice(*c, q);
    clock_ += (uint64_t)q;
  }
  return stop_reason;
}

}  // namespace vxb

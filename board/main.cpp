// vorex-board: the Talmerid board model. See board/README.md for options and exit codes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "firmware/elf.h"
#include "firmware/qbl.h"
#include "host/console.h"
#include "host/disasm.h"
#include "host/gdbstub.h"
#include "host/report.h"
#include "machine.h"
#include "options.h"

using namespace vxb;

namespace {

// Runner-chosen codes for how a run ends; a guest exit returns instead the low byte of the guest's
// own code, so these values can also come from the guest.
constexpr int kExitTimeout = 124;
constexpr int kExitUsage = 125;
constexpr int kExitFatal = 126;
constexpr int kExitReboot = 123;
constexpr int kExitQuit = 130;

// The whole of a regular file; "" or what went wrong.
std::string read_file(const std::string &path, std::vector<uint8_t> *out) {
  int fd = ::open(path.c_str(), O_RDONLY);
  // An open failure reports errno's text, which the caller prints after the path.
  if (fd < 0) return strerror(errno);
  struct stat st;
  // Only regular files are read, so a directory or pipe is refused before st_size is trusted as
  // the length.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "not a regular file";
  }
  out->assign(static_cast<size_t>(st.st_size), 0);
  size_t got = 0;
  while (got < out->size()) {
    ssize_t n = ::read(fd, out->data() + got, out->size() - got);
    // A signal interrupting read retries it rather than failing the load.
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte read before the expected size means the file shrank after fstat; the partly
    // filled buffer is not returned as success.
    if (n <= 0) {
      std::string e = n < 0 ? strerror(errno) : "file shrank while being read";
      ::close(fd);
      return e;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // The empty string is the success signal every caller tests with err.empty().
  return "";
}

// Seconds to cycles: a positive limit is at least one cycle.
uint64_t limit_cycles(double seconds, uint64_t hz) {
  // Zero (or less) means no limit, returned as 0, which the run loop reads as unlimited.
  if (seconds <= 0) return 0;
  // Rounded up so a fraction of a cycle still counts: 1.5e-9 s at 100 MHz is 0.15 cycles, which
  // ceil makes 1.
  double c = std::ceil(seconds * static_cast<double>(hz));
  return c < 1 ? 1 : static_cast<uint64_t>(c);
}

// Host input of every serial line, as the run loop sees it: UART 0's console and, when given,
// UART 1's script.
class Lines : public HostInput {
 public:
  // Indexed by UART number; main always fills slot 0 with the console and fills slots 1 and 2 only
  // for UARTs given a file or script.
  Console *line[3] = {nullptr, nullptr, nullptr};
  void poll(uint64_t now) override {
    for (Console *c : line)
      if (c) c->poll(now);
  }
  bool open() const override {
    for (Console *c : line)
      if (c && c->open()) return true;
    return false;
  }
  // The earliest time any present line reports as due; UINT64_MAX when no line is present beyond
  // those reporting nothing sooner.
  uint64_t next_due(uint64_t now) const override {
    uint64_t at = UINT64_MAX;
    for (Console *c : line)
      if (c) at = std::min(at, c->next_due(now));
    return at;
  }
  // These two go to slot 0 alone, so line[0] must be set before the board runs.
  bool live() const override { return line[0]->live(); }  // only the console reads a person
  void wait(double seconds) override { line[0]->wait(seconds); }
};

// The instruction trace (--trace): every instruction and exception, a window of them
// (--trace-from, --trace-count) or the last N (--trace-last, kept raw and written at exit, so a
// long run costs no formatting).
class Tracer {
 public:
  // left_ counts instructions still to print; a trace_count of 0 becomes UINT64_MAX, so a window
  // with only --trace-from runs to the end.
  Tracer(FILE *f, const Image &img, Disassembler &dis, const Options &o)
      : f_(f), img_(img), dis_(dis), from_(o.trace_from), left_(o.trace_count ? o.trace_count : UINT64_MAX),
        windowed_(o.trace_from || o.trace_count) {
    // A nonempty ring switches hook and log from printing to recording, and finish then writes it
    // out.
    if (o.trace_last) ring_.resize(o.trace_last);
  }

  // Before each slice of a thread: opens or closes the window (`done` = instructions run so far).
  void before_slice(Machine &m, uint64_t done) {
    // The window opens once, at the first slice whose running total reaches from_; taking both
    // threads' current exc_seq as already seen keeps exceptions from before the window off its
    // first line.
    if (!m.on_trace && !started_ && done >= from_) {
      started_ = true;
      seen_exc_[0] = m.cpu[0]->exc_seq;
      seen_exc_[1] = m.cpu[1]->exc_seq;
      hook(m);
    } else if (m.on_trace && !left_) {
      m.on_trace = nullptr;
    }
  }
  bool windowed() const { return windowed_; }

  // A new boot: exceptions count from zero again.
  void boot(Machine &m) {
    seen_exc_[0] = seen_exc_[1] = 0;
    // The hook is reinstalled for the new board unless a window is pending (before_slice will
    // install it) or already used up.
    if (!windowed_ || (started_ && left_)) hook(m);
  }

  void log(const std::string &l) {
    if (!ring_.empty()) {
      // Each log is stamped with n_, the record it precedes; entries older than the ring's oldest
      // record are dropped, keeping at least one. With 4 slots and n_ = 10, an entry at 5 goes (5
      // + 4 < 10) while one at 6 stays.
      logs_.push_back({n_, l});
      while (logs_.size() > 1 && logs_.front().first + ring_.size() < n_) logs_.erase(logs_.begin());
    } else if (!windowed_ || (started_ && left_)) {
      // Outside ring mode a log line appears inline only while instructions would be printed too.
      fprintf(f_, "# %s\n", l.c_str());
    }
  }

  // Writes what the ring holds.
  void finish() {
    if (ring_.empty()) return;
    // The oldest record still held: with 4 slots and n_ = 10, records 6 to 9 are written from
    // slots 2, 3, 0 and 1.
    uint64_t first = n_ > ring_.size() ? n_ - ring_.size() : 0;
    size_t li = 0;
    for (uint64_t i = first; i < n_; i++) {
      // Logs stamped at or before record i come out before it; those stamped before the oldest
      // kept record are skipped.
      for (; li < logs_.size() && logs_[li].first <= i; li++)
        if (logs_[li].first >= first) fprintf(f_, "# %s\n", logs_[li].second.c_str());
      const Rec &r = ring_[i % ring_.size()];
      if (r.exc >= 0) fprintf(f_, "%d exception %d epc %08x\n", r.id, r.exc, r.epc);
      line(r.id, r.pc, r.word);
    }
    // Logs after the last record are still written.
    for (; li < logs_.size(); li++) fprintf(f_, "# %s\n", logs_[li].second.c_str());
  }

 private:
  struct Rec {
    uint32_t pc, word, epc;
    int8_t exc;  // exception taken before this instruction, or -1
    uint8_t id;
  };

  // An exception shows as a change in the thread's exc_seq since its last traced instruction; its
  // code is bits 2 to 6 of cause, a value from 0 to 31. c.id indexes seen_exc_, which has one slot
  // for each of the two threads.
  void hook(Machine &m) {
    m.on_trace = [this](Cpu &c, uint32_t word) {
      int exc = -1;
      if (c.exc_seq != seen_exc_[c.id]) {
        seen_exc_[c.id] = c.exc_seq;
        exc = (int)((c.cause >> 2) & 31);
      }
      if (!ring_.empty()) {
        // Ring mode overwrites the oldest slot and ignores left_, since --trace-last excludes a
        // window.
        ring_[n_++ % ring_.size()] = {c.pc, word, c.epc, (int8_t)exc, (uint8_t)c.id};
        return true;
      }
      if (!left_) return true;
      left_--;
      if (exc >= 0) fprintf(f_, "%d exception %d epc %08x\n", c.id, exc, c.epc);
      line(c.id, c.pc, word);
      return true;
    };
  }

  void line(int id, uint32_t pc, uint32_t word) {
    std::string sym = img_.symbolize(pc);
    fprintf(f_, "%d %08x %08x  %-32s%s\n", id, pc, word, dis_.text(word, pc).c_str(), sym.c_str());
  }

  FILE *f_;
  const Image &img_;
  Disassembler &dis_;
  uint64_t from_, left_;
  bool windowed_, started_ = false;
  uint32_t seen_exc_[2] = {0, 0};
  std::vector<Rec> ring_;
  uint64_t n_ = 0;  // instructions recorded in the ring
  std::vector<std::pair<uint64_t, std::string>> logs_;
};

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  std::string err = parse_options(argc, argv, &opt);
  // Help is checked before the error, so --help without an image prints the help and exits 0.
  if (opt.help) {
    fputs(option_help().c_str(), stdout);
    return 0;
  }
  if (!err.empty()) {
    fprintf(stderr, "vorex-board: %s\n%s", err.c_str(), option_help().c_str());
    return kExitUsage;
  }
  // Both would become the console's one input source.
  if (!opt.replay.empty() && !opt.input.empty()) {
    fprintf(stderr, "vorex-board: --input and --replay both feed the console; give one\n");
    return kExitUsage;
  }
  std::vector<uint8_t> bytes;
  err = read_file(opt.image, &bytes);
  if (!err.empty()) {
    fprintf(stderr, "vorex-board: cannot read %s: %s\n", opt.image.c_str(), err.c_str());
    return kExitUsage;
  }
  Image img;
  err = parse_image(bytes, kRawLoadAddr, &img);
  if (!err.empty()) {
    fprintf(stderr, "vorex-board: %s: %s\n", opt.image.c_str(), err.c_str());
    return kExitUsage;
  }
  std::vector<uint8_t> initrd;
  if (!opt.initrd.empty()) {
    err = read_file(opt.initrd, &initrd);
    if (!err.empty()) {
      fprintf(stderr, "vorex-board: cannot read %s: %s\n", opt.initrd.c_str(), err.c_str());
      return kExitUsage;
    }
  }
  MachineConfig cfg = opt.machine;
  // The RAM size comes from the firmware environment, not from the machine options.
  cfg.dram0_mb = opt.env.dram0_mb();
  const uint64_t max_cycles = limit_cycles(opt.max_time, cfg.cpu_hz);
  cfg.max_host_seconds = opt.max_host_time;
  cfg.host_start = host_seconds();  // both limits span every boot of the run

  Console console;
  // The second argument is true only when neither a script nor a replay feeds UART 0.
  if (!console.open(opt.console, opt.input.empty() && opt.replay.empty(), &err)) {
    fprintf(stderr, "vorex-board: %s\n", err.c_str());
    return kExitUsage;
  }
  if (!opt.input.empty() || !opt.replay.empty()) {
    auto src = opt.input.empty() ? make_replay_input(opt.replay, &err)
                                 : make_script_input(opt.input, cfg.cpu_hz, &err);
    if (!src) {
      fprintf(stderr, "vorex-board: %s\n", err.c_str());
      return kExitUsage;
    }
    console.set_source(std::move(src));
  }
  if (!opt.record.empty() && !console.record(opt.record, &err)) {
    fprintf(stderr, "vorex-board: %s\n", err.c_str());
    return kExitUsage;
  }
  // UARTs 1 and 2: output to their files; UART 1's input from a script (its "wait" lines read
  // UART 1's own output, which goes nowhere else when no file is given).
  Lines lines;
  lines.line[0] = &console;
  std::unique_ptr<Console> uart[3];
  // UARTs 1 and 2 get a Console only when given a file or (UART 1 only) a script; port 2 never has
  // a script.
  for (int port = 1; port <= 2; port++) {
    const std::string &script = port == 1 ? opt.uart1_input : std::string();
    if (opt.uart_file[port].empty() && script.empty()) continue;
    uart[port] = std::make_unique<Console>(port);
    std::string target = opt.uart_file[port].empty() ? "/dev/null" : opt.uart_file[port];
    // The name stdio is refused for UARTs 1 and 2, as is any file that cannot be opened.
    if (target == "stdio" || !uart[port]->open(target, false, &err)) {
      fprintf(stderr, "vorex-board: --uart%d: cannot write %s\n", port, target.c_str());
      return kExitUsage;
    }
    std::unique_ptr<InputSource> src;
    if (!script.empty() && !(src = make_script_input(script, cfg.cpu_hz, &err))) {
      fprintf(stderr, "vorex-board: %s\n", err.c_str());
      return kExitUsage;
    }
    uart[port]->set_source(std::move(src));
    lines.line[port] = uart[port].get();
  }
  FILE *trace = nullptr;
  if ((opt.trace_from || opt.trace_count || opt.trace_last) && opt.trace.empty()) {
    fprintf(stderr, "vorex-board: --trace-from, --trace-count and --trace-last need --trace\n");
    return kExitUsage;
  }
  if (opt.trace_last && (opt.trace_from || opt.trace_count)) {
    fprintf(stderr, "vorex-board: --trace-last keeps the end of the run: give it alone\n");
    return kExitUsage;
  }
  if (!opt.trace.empty() && !(trace = fopen(opt.trace.c_str(), "w"))) {
    fprintf(stderr, "vorex-board: cannot open trace file %s\n", opt.trace.c_str());
    return kExitUsage;
  }
  Disassembler dis;
  std::unique_ptr<Tracer> tracer;
  if (trace) tracer = std::make_unique<Tracer>(trace, img, dis, opt);
  // A reboot resets the board in place; VOREX_BOARD_RESET=new builds a new one for every boot
  // instead (the tests compare the two).
  const char *how = getenv("VOREX_BOARD_RESET");
  // Any other value, or none, keeps the default of resetting the board in place.
  const bool new_board_per_boot = how && !strcmp(how, "new");

  int code = 0;
  uint64_t total_insns = 0, total_cycles = 0;
  uint64_t total_exceptions[32] = {};
  int64_t reboots = 0;
  std::unique_ptr<Machine> board;
  for (;;) {
    // Checked before every boot, so reboots share one virtual time budget.
    if (max_cycles && total_cycles >= max_cycles) {
      fprintf(stderr, "vorex-board: virtual time limit reached, stopping\n");
      code = kExitTimeout;
      break;
    }
    // Each boot gets what is left: a 1000-cycle limit with 600 cycles already run gives the next
    // boot 400.
    cfg.max_cycles = max_cycles ? max_cycles - total_cycles : 0;
    if (!board || new_board_per_boot) {
      // The old board is freed before the new one is built, so two boards' RAM is never held at
      // once.
      board.reset();
      board = std::make_unique<Machine>(cfg);
      if (!board->ram) {
        fprintf(stderr, "vorex-board: cannot allocate %u MB of RAM\n", cfg.dram0_mb);
        return kExitUsage;
      }
    } else {
      // An in-place reset keeps its own cfg, so the remaining budget is copied into it first.
      board->cfg.max_cycles = cfg.max_cycles;
      board->reset();
    }
    Machine &m = *board;
    // The firmware object lives only for this iteration; m.firmware is cleared after the run,
    // before qbl goes out of scope.
    Qbl qbl(m, opt.env);
    qbl.seal = !opt.no_seal;
    qbl.console = [&](const uint8_t *p, size_t n) { console.output(p, n); };
    m.firmware = &qbl;
    m.on_uart = [&](int port, uint8_t b) {
      if (port == 0) console.output(b);
      else if (uart[port]) uart[port]->output(b);
    };
    m.on_log = [&](const std::string &l) {
      // Pending console output is flushed first, so a log line on stderr lands after the guest
      // output that preceded it.
      console.flush();
      fprintf(stderr, "vorex-board: %s\n", l.c_str());
      if (tracer) tracer->log(l);
    };
    // Lines are attached with the cycles run by earlier boots, so their timing continues across
    // reboots.
    console.attach(m.soc.get(), total_cycles);
    for (auto &u : uart)
      if (u) u->attach(m.soc.get(), total_cycles);
    console.on_quit = [&] { m.stop(Stop::Exit, kExitQuit, "quit from the console"); };
    m.input = &lines;
    if (tracer) {
      tracer->boot(m);
      if (tracer->windowed())
        m.before_slice = [&, base = total_insns] { tracer->before_slice(m, base + m.insns); };
    }
    err = qbl.load(img);
    if (!err.empty()) {
      fprintf(stderr, "vorex-board: %s: %s\n", opt.image.c_str(), err.c_str());
      return kExitUsage;
    }
    if (!opt.initrd.empty()) {
      err = qbl.load_initrd(img, initrd);
      if (!err.empty()) {
        fprintf(stderr, "vorex-board: %s: %s\n", opt.initrd.c_str(), err.c_str());
        return kExitUsage;
      }
    }
    qbl.hand_over();
    std::unique_ptr<GdbStub> gdb;
    Stop why;
    if (opt.gdb_port) {
      gdb = std::make_unique<GdbStub>(m, opt.gdb_port);
      // This blocks until a debugger connects; the board runs under the stub's control after that.
      if (!gdb->wait_for_client(&err)) {
        fprintf(stderr, "vorex-board: gdb: %s\n", err.c_str());
        return kExitUsage;
      }
      why = gdb->run();
    } else {
      why = m.run();
    }
    // Output is flushed and lines detached from the board's SoC before a reset or a new board
    // replaces it.
    console.flush();
    console.attach(nullptr, 0);
    for (auto &u : uart)
      if (u) {
        u->flush();
        u->attach(nullptr, 0);
      }
    m.firmware = nullptr;
    total_insns += m.insns;
    for (int i = 0; i < 32; i++) total_exceptions[i] += m.exceptions[i];
    total_cycles += m.cycles_run();
    // A reboot loops only with --on-reboot boot and while the console has not quit; otherwise it
    // falls to the switch and exits 123.
    if (why == Stop::Reboot && opt.reboot_boots && !console.quit()) {
      // max_reboots of -1 never stops; 0 reports the limit at the first reboot.
      if (opt.max_reboots < 0 || reboots < opt.max_reboots) {
        reboots++;
        fprintf(stderr, "vorex-board: reboot\n");
        continue;
      }
      fprintf(stderr, "vorex-board: reboot limit reached after %lld reboots\n", (long long)reboots);
    }
    switch (why) {
      // Only the low 8 bits survive, as a process exit status holds no more.
      case Stop::Exit: code = m.exit_code & 0xFF; break;
      case Stop::Reboot:
        fprintf(stderr, "vorex-board: the system asked to reboot (%s)\n", m.stop_message.c_str());
        code = kExitReboot;
        break;
      case Stop::Timeout:
        fprintf(stderr, "vorex-board: %s, stopping\n", m.stop_message.c_str());
        code = kExitTimeout;
        break;
      case Stop::Fatal:
      default:
        fprintf(stderr, "vorex-board: fatal: %s\n%s", m.stop_message.c_str(),
                machine_report(m, &img, opt.ring, &dis).c_str());
        code = kExitFatal;
        break;
    }
    break;
  }
  // Only the last board's counter is reported; early returns inside the loop skip this and the
  // statistics.
  if (board && board->alias)
    fprintf(stderr, "vorex-board: alias-check: %llu reports\n", (unsigned long long)board->alias->reports);
  if (opt.stats) {
    fprintf(stderr, "vorex-board: %llu insns, %.6f s virtual\n", (unsigned long long)total_insns,
            (double)total_cycles / (double)cfg.cpu_hz);
    // Exceptions taken, by Cause code (only the codes that occurred): "CODE=COUNT" in code order.
    fprintf(stderr, "vorex-board: exceptions");
    for (int i = 0; i < 32; i++)
      if (total_exceptions[i]) fprintf(stderr, " %d=%llu", i, (unsigned long long)total_exceptions[i]);
    fprintf(stderr, "\n");
  }
  // The ring is written here, at exit, and must come before the file is closed.
  if (tracer) tracer->finish();
  if (trace) fclose(trace);
  return code;
}

// vorex-board: the Talmerid board model. See board/README.md for options and exit codes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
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

constexpr int kExitTimeout = 124;
constexpr int kExitUsage = 125;
constexpr int kExitFatal = 126;
constexpr int kExitReboot = 123;
constexpr int kExitQuit = 130;

// The whole of a regular file; "" or what went wrong.
std::string read_file(const std::string &path, std::vector<uint8_t> *out) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return strerror(errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "not a regular file";
  }
  out->assign(static_cast<size_t>(st.st_size), 0);
  size_t got = 0;
  while (got < out->size()) {
    ssize_t n = ::read(fd, out->data() + got, out->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string e = n < 0 ? strerror(errno) : "file shrank while being read";
      ::close(fd);
      return e;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return "";
}

// Seconds to cycles: a positive limit is at least one cycle.
uint64_t limit_cycles(double seconds, uint64_t hz) {
  if (seconds <= 0) return 0;
  double c = std::ceil(seconds * static_cast<double>(hz));
  return c < 1 ? 1 : static_cast<uint64_t>(c);
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  std::string err = parse_options(argc, argv, &opt);
  if (opt.help) {
    fputs(option_help().c_str(), stdout);
    return 0;
  }
  if (!err.empty()) {
    fprintf(stderr, "vorex-board: %s\n%s", err.c_str(), option_help().c_str());
    return kExitUsage;
  }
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
  MachineConfig cfg = opt.machine;
  cfg.dram0_mb = opt.env.dram0_mb();
  const uint64_t max_cycles = limit_cycles(opt.max_time, cfg.cpu_hz);
  cfg.max_host_seconds = opt.max_host_time;
  cfg.host_start = host_seconds();  // both limits span every boot of the run

  Console console;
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
  FILE *trace = nullptr;
  if (!opt.trace.empty() && !(trace = fopen(opt.trace.c_str(), "w"))) {
    fprintf(stderr, "vorex-board: cannot open trace file %s\n", opt.trace.c_str());
    return kExitUsage;
  }
  Disassembler dis;

  int code = 0;
  uint64_t total_insns = 0, total_cycles = 0;
  uint64_t total_exceptions[32] = {};
  for (;;) {
    if (max_cycles && total_cycles >= max_cycles) {
      fprintf(stderr, "vorex-board: virtual time limit reached, stopping\n");
      code = kExitTimeout;
      break;
    }
    cfg.max_cycles = max_cycles ? max_cycles - total_cycles : 0;
    Machine m(cfg);
    if (!m.ram) {
      fprintf(stderr, "vorex-board: cannot allocate %u MB of RAM\n", cfg.dram0_mb);
      return kExitUsage;
    }
    Qbl qbl(m, opt.env);
    qbl.seal = !opt.no_seal;
    qbl.console = [&](const uint8_t *p, size_t n) { console.output(p, n); };
    m.firmware = &qbl;
    m.on_uart = [&](int port, uint8_t b) {
      if (port == 0) console.output(b);
    };
    m.on_log = [&](const std::string &l) {
      console.flush();
      fprintf(stderr, "vorex-board: %s\n", l.c_str());
      if (trace) fprintf(trace, "# %s\n", l.c_str());
    };
    console.attach(m.soc.get(), total_cycles);
    console.on_quit = [&] { m.stop(Stop::Exit, kExitQuit, "quit from the console"); };
    m.input = &console;
    if (trace) {
      uint32_t seen_exc[2] = {0, 0};
      m.on_trace = [&, seen_exc](Cpu &c, uint32_t word) mutable {
        if (c.exc_seq != seen_exc[c.id]) {
          seen_exc[c.id] = c.exc_seq;
          fprintf(trace, "%d exception %u epc %08x\n", c.id, (c.cause >> 2) & 31, c.epc);
        }
        std::string s = img.symbolize(c.pc);
        fprintf(trace, "%d %08x %08x  %-32s%s\n", c.id, c.pc, word, dis.text(word, c.pc).c_str(),
                s.c_str());
        return true;
      };
    }
    err = qbl.load(img);
    if (!err.empty()) {
      fprintf(stderr, "vorex-board: %s: %s\n", opt.image.c_str(), err.c_str());
      return kExitUsage;
    }
    qbl.hand_over();
    std::unique_ptr<GdbStub> gdb;
    Stop why;
    if (opt.gdb_port) {
      gdb = std::make_unique<GdbStub>(m, opt.gdb_port);
      if (!gdb->wait_for_client(&err)) {
        fprintf(stderr, "vorex-board: gdb: %s\n", err.c_str());
        return kExitUsage;
      }
      why = gdb->run();
    } else {
      why = m.run();
    }
    console.flush();
    console.attach(nullptr, 0);
    total_insns += m.insns;
    for (int i = 0; i < 32; i++) total_exceptions[i] += m.exceptions[i];
    total_cycles += m.cycles_run();
    if (why == Stop::Reboot && opt.reboot_boots && !console.quit()) {
      fprintf(stderr, "vorex-board: reboot\n");
      continue;
    }
    switch (why) {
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
  if (opt.stats) {
    fprintf(stderr, "vorex-board: %llu insns, %.6f s virtual\n", (unsigned long long)total_insns,
            (double)total_cycles / (double)cfg.cpu_hz);
    // Exceptions taken, by Cause code (only the codes that occurred): "CODE=COUNT" in code order.
    fprintf(stderr, "vorex-board: exceptions");
    for (int i = 0; i < 32; i++)
      if (total_exceptions[i]) fprintf(stderr, " %d=%llu", i, (unsigned long long)total_exceptions[i]);
    fprintf(stderr, "\n");
  }
  if (trace) fclose(trace);
  return code;
}

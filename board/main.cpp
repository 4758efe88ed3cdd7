// vorex-board: the Talmerid board model. See board/README.md for options and exit codes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "firmware/elf.h"
#include "firmware/qbl.h"
#include "host/console.h"
#include "host/gdbstub.h"
#include "host/report.h"
#include "machine.h"

using namespace vxb;

namespace {

constexpr int kExitTimeout = 124;
constexpr int kExitUsage = 125;
constexpr int kExitFatal = 126;
constexpr int kExitReboot = 123;
constexpr int kExitQuit = 130;

void usage(FILE *f) {
  fputs(
      "usage: vorex-board [options] IMAGE\n"
      "  --env NAME=VALUE         set a firmware variable (repeatable; replaces)\n"
      "  --append-env NAME=VALUE  append to a variable's value with one space\n"
      "  --max-time SECONDS       stop after this much virtual time (exit 124)\n"
      "  --max-host-time SECONDS  stop after this much host time (exit 124)\n"
      "  --console stdio|FILE     where UART 0 and the firmware console go (default stdio)\n"
      "  --trace FILE             write every instruction and exception to FILE\n"
      "  --gdb PORT               wait for gdb's remote protocol on PORT before running\n"
      "  --host-time              tie the virtual clock to the host's\n"
      "  --cpus 1|2               hardware threads (default 2)\n"
      "  --cpu-mhz N              CPU clock (default 100)\n"
      "  --interp                 plain interpreter (one dispatch per instruction)\n"
      "  --strict                 unmapped register and memory accesses raise bus errors\n"
      "  --no-seal                hand over without the firmware seal in a3\n"
      "  --on-reboot exit|boot    a reboot exits with code 123 (default) or boots again\n"
      "  --stats                  print instruction count and virtual time at exit (stderr)\n"
      "  --ring N                 recent control transfers shown in a fatal report (default 64)\n",
      f);
}

bool parse_seconds(const char *s, double *out) {
  char *end;
  double v = strtod(s, &end);
  if (*end || v < 0) return false;
  *out = v;
  return true;
}

bool read_file(const std::string &path, std::vector<uint8_t> *out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Environment env;
  MachineConfig cfg;
  std::string console_target = "stdio", trace_path, image_path;
  double max_time = 0, max_host = 0;
  int gdb_port = 0, ring = 64;
  bool no_seal = false, stats = false, reboot_boots = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto need = [&](const char *what) -> const char * {
      if (i + 1 >= argc) {
        fprintf(stderr, "vorex-board: %s needs %s\n", a.c_str(), what);
        exit(kExitUsage);
      }
      return argv[++i];
    };
    if (a == "--env" || a == "--append-env") {
      if (!env.set_assignment(need("NAME=VALUE"), a == "--append-env")) {
        fprintf(stderr, "vorex-board: %s wants NAME=VALUE\n", a.c_str());
        return kExitUsage;
      }
    } else if (a == "--max-time" || a == "--max-host-time") {
      if (!parse_seconds(need("SECONDS"), a == "--max-time" ? &max_time : &max_host)) {
        fprintf(stderr, "vorex-board: bad number of seconds for %s\n", a.c_str());
        return kExitUsage;
      }
    } else if (a == "--console") {
      console_target = need("stdio or a file");
    } else if (a == "--trace") {
      trace_path = need("a file");
    } else if (a == "--gdb") {
      gdb_port = atoi(need("a port"));
      if (gdb_port <= 0 || gdb_port > 65535) {
        fprintf(stderr, "vorex-board: bad gdb port\n");
        return kExitUsage;
      }
    } else if (a == "--host-time") {
      cfg.host_time = true;
    } else if (a == "--cpus") {
      std::string v = need("1 or 2");
      if (v != "1" && v != "2") {
        fprintf(stderr, "vorex-board: --cpus takes 1 or 2\n");
        return kExitUsage;
      }
      cfg.cpus = v == "1" ? 1 : 2;
    } else if (a == "--cpu-mhz") {
      long v = atol(need("a number"));
      if (v <= 0 || v > 10000) {
        fprintf(stderr, "vorex-board: bad --cpu-mhz\n");
        return kExitUsage;
      }
      cfg.cpu_hz = (uint64_t)v * 1000000;
    } else if (a == "--interp") {
      cfg.interp = true;
    } else if (a == "--strict") {
      cfg.strict = true;
    } else if (a == "--no-seal") {
      no_seal = true;
    } else if (a == "--stats") {
      stats = true;
    } else if (a == "--on-reboot") {
      std::string v = need("exit or boot");
      if (v != "exit" && v != "boot") {
        fprintf(stderr, "vorex-board: --on-reboot takes exit or boot\n");
        return kExitUsage;
      }
      reboot_boots = v == "boot";
    } else if (a == "--ring") {
      ring = atoi(need("a number"));
    } else if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      fprintf(stderr, "vorex-board: unknown option %s\n", a.c_str());
      usage(stderr);
      return kExitUsage;
    } else if (image_path.empty()) {
      image_path = a;
    } else {
      fprintf(stderr, "vorex-board: more than one image given\n");
      return kExitUsage;
    }
  }
  if (image_path.empty()) {
    usage(stderr);
    return kExitUsage;
  }
  std::vector<uint8_t> bytes;
  if (!read_file(image_path, &bytes)) {
    fprintf(stderr, "vorex-board: cannot read %s\n", image_path.c_str());
    return kExitUsage;
  }
  Image img;
  std::string err = parse_image(bytes, kRawLoadAddr, &img);
  if (!err.empty()) {
    fprintf(stderr, "vorex-board: %s: %s\n", image_path.c_str(), err.c_str());
    return kExitUsage;
  }
  cfg.dram0_mb = env.dram0_mb();
  cfg.max_cycles = (uint64_t)(max_time * (double)cfg.cpu_hz);
  cfg.max_host_seconds = max_host;

  Console console;
  if (!console.open(console_target, &err)) {
    fprintf(stderr, "vorex-board: %s\n", err.c_str());
    return kExitUsage;
  }
  FILE *trace = nullptr;
  if (!trace_path.empty() && !(trace = fopen(trace_path.c_str(), "w"))) {
    fprintf(stderr, "vorex-board: cannot open trace file %s\n", trace_path.c_str());
    return kExitUsage;
  }

  int code = 0;
  uint64_t total_insns = 0, total_cycles = 0;
  for (;;) {
    Machine m(cfg);
    if (!m.ram) {
      fprintf(stderr, "vorex-board: cannot allocate %u MB of RAM\n", cfg.dram0_mb);
      return kExitUsage;
    }
    Qbl qbl(m, env);
    qbl.seal = !no_seal;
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
    bool quit = false;
    m.host_input_open = true;
    m.on_poll = [&] {
      m.host_input_open = console.input_open();
      if (console.poll(*m.soc)) {
        quit = true;
        m.stop(Stop::Exit, kExitQuit, "quit from the console");
      }
      m.host_input_open = console.input_open();
    };
    if (trace) {
      uint32_t seen_exc[2] = {0, 0};
      m.on_trace = [&, seen_exc](Cpu &c, uint32_t word) mutable {
        if (c.exc_seq != seen_exc[c.id]) {
          seen_exc[c.id] = c.exc_seq;
          fprintf(trace, "%d exception %u epc %08x\n", c.id, (c.cause >> 2) & 31, c.epc);
        }
        std::string s = img.symbolize(c.pc);
        fprintf(trace, "%d %08x %08x%s%s\n", c.id, c.pc, word, s.empty() ? "" : " ", s.c_str());
        return true;
      };
    }
    err = qbl.load(img);
    if (!err.empty()) {
      fprintf(stderr, "vorex-board: %s: %s\n", image_path.c_str(), err.c_str());
      return kExitUsage;
    }
    qbl.hand_over();
    std::unique_ptr<GdbStub> gdb;
    Stop why;
    if (gdb_port) {
      gdb = std::make_unique<GdbStub>(m, gdb_port);
      if (!gdb->wait_for_client(&err)) {
        fprintf(stderr, "vorex-board: gdb: %s\n", err.c_str());
        return kExitUsage;
      }
      why = gdb->run();
    } else {
      why = m.run();
    }
    console.flush();
    total_insns += m.insns;
    total_cycles += m.cycles_run();
    if (why == Stop::Reboot && reboot_boots && !quit) {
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
                machine_report(m, &img, ring).c_str());
        code = kExitFatal;
        break;
    }
    break;
  }
  if (stats)
    fprintf(stderr, "vorex-board: %llu insns, %.6f s virtual\n", (unsigned long long)total_insns,
            (double)total_cycles / (double)cfg.cpu_hz);
  if (trace) fclose(trace);
  return code;
}

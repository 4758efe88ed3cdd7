/*
 * Builds the command line from a single table of option specs. Each entry's name, metavariable and
 * help text feed both the help screen and the long-option array given to getopt_long, and each
 * entry's apply lambda checks its value and stores it into Options. parse_options maps every code
 * getopt_long returns back to its table entry and stops at the first error with a message naming
 * the option. It then takes the one remaining argument as the image. Numeric values go through
 * parse_uint and parse_seconds, which accept the whole string only when it is within a range.
 */
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace vxb {

namespace {
// The bound keeps a time limit convertible to cycles: 1e9 s at the highest clock --cpu-mhz allows
// (1e10 Hz) is 1e19 cycles, still below UINT64_MAX (about 1.8e19).
constexpr double kMaxSeconds = 1e9;  // about 31 years: far beyond any run, and safe in cycles
}

bool parse_uint(const char *s, uint64_t lo, uint64_t hi, uint64_t *out) {
  // Signs are refused here because strtoull would accept "-1" and wrap it to a huge value, and
  // leading space is refused because strtoull would silently skip it. Base 0 takes "16", "0x10"
  // and octal "020" alike.
  if (!s || !*s || *s == '-' || *s == '+' || isspace(static_cast<unsigned char>(*s))) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 0);
  // *end rejects trailing text such as "12abc", errno catches ERANGE overflow, and the range check
  // applies the caller's inclusive [lo, hi].
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool parse_seconds(const char *s, double *out) {
  if (!s || !*s || isspace(static_cast<unsigned char>(*s))) return false;
  char *end = nullptr;
  errno = 0;
  double v = strtod(s, &end);
  // strtod also accepts "inf", "nan" and hex floats; isfinite drops the first two, and a leading
  // minus survives parsing only to fail v < 0.
  if (errno || *end || !std::isfinite(v) || v < 0 || v > kMaxSeconds) return false;
  *out = v;
  return true;
}

const std::vector<OptionSpec> &option_table() {
  // Built once on first use and shared by the help text and the parser; an entry's position i is
  // also its getopt code (256 + i), so the order here ties the two together.
  static const std::vector<OptionSpec> table = {
      {"env", "NAME=VALUE", "set a firmware variable (repeatable; replaces)",
       [](Options &o, const char *v) {
         // The second argument picks the mode: false replaces the variable's value, true appends
         // to it, as the two help texts say.
         return o.env.set_assignment(v, false) ? "" : std::string("wants NAME=VALUE");
       }},
      {"append-env", "NAME=VALUE", "append to a variable's value with one space",
       [](Options &o, const char *v) {
         return o.env.set_assignment(v, true) ? "" : std::string("wants NAME=VALUE");
       }},
      {"initrd", "FILE", "place FILE as the initial RAM disk, page-aligned, ending at 64 MB",
       [](Options &o, const char *v) {
         o.initrd = v;
         return std::string(*v ? "" : "wants a file");
       }},
      {"max-time", "SECONDS", "stop after this much virtual time (exit 124)",
       [](Options &o, const char *v) {
         return parse_seconds(v, &o.max_time) ? "" : std::string("wants seconds from 0 to 1e9");
       }},
      {"max-host-time", "SECONDS", "stop after this much host time (exit 124)",
       [](Options &o, const char *v) {
         return parse_seconds(v, &o.max_host_time) ? "" : std::string("wants seconds from 0 to 1e9");
       }},
      {"console", "stdio|FILE", "where UART 0 and the firmware console go (default stdio)",
       [](Options &o, const char *v) {
         o.console = v;
         return std::string(*v ? "" : "wants stdio or a file");
       }},
      {"input", "FILE", "feed UART 0 from a script of \"wait TEXT\", \"send TEXT\", \"at SECONDS\"",
       [](Options &o, const char *v) {
         // No check on empty here: an empty value leaves the option as if it were not given, since
         // main tests these strings with empty().
         o.input = v;
         return std::string();
       }},
      {"record", "FILE", "write every input byte with the cycle it entered the model to FILE",
       [](Options &o, const char *v) {
         o.record = v;
         return std::string();
       }},
      {"replay", "FILE", "feed the input of a run recorded with --record",
       [](Options &o, const char *v) {
         o.replay = v;
         return std::string();
       }},
      {"trace", "FILE", "write every instruction (disassembled) and exception to FILE",
       [](Options &o, const char *v) {
         o.trace = v;
         return std::string();
       }},
      {"trace-from", "N", "start the trace at the first thread switch after N instructions",
       [](Options &o, const char *v) {
         // 0 is accepted but is indistinguishable from the default, so --trace-from 0 alone does
         // not make the trace windowed.
         return parse_uint(v, 0, UINT64_MAX, &o.trace_from) ? "" : std::string("wants a number");
       }},
      {"trace-count", "N", "trace at most N instructions (from --trace-from)",
       [](Options &o, const char *v) {
         // The range starts at 1 because 0 in Options means no count limit.
         return parse_uint(v, 1, UINT64_MAX, &o.trace_count) ? ""
                                                             : std::string("wants a number from 1");
       }},
      {"trace-last", "N", "write only the last N instructions of the run to the trace",
       [](Options &o, const char *v) {
         // The cap bounds the ring that the tracer allocates up front, one record per instruction
         // kept.
         return parse_uint(v, 1, 100000000, &o.trace_last)
                    ? "" : std::string("wants a number from 1 to 100000000");
       }},
      {"uart1", "FILE", "write what UART 1 transmits to FILE",
       [](Options &o, const char *v) {
         o.uart_file[1] = v;
         return std::string(*v ? "" : "wants a file");
       }},
      {"uart2", "FILE", "write what UART 2 transmits to FILE",
       [](Options &o, const char *v) {
         o.uart_file[2] = v;
         return std::string(*v ? "" : "wants a file");
       }},
      {"uart1-input", "FILE", "feed UART 1 from a script in the --input format",
       [](Options &o, const char *v) {
         o.uart1_input = v;
         return std::string(*v ? "" : "wants a file");
       }},
      {"gdb", "PORT", "wait for gdb's remote protocol on PORT before running",
       [](Options &o, const char *v) {
         uint64_t n;
         if (!parse_uint(v, 1, 65535, &n)) return std::string("wants a port from 1 to 65535");
         o.gdb_port = static_cast<int>(n);
         return std::string();
       }},
      {"host-time", nullptr, "tie the virtual clock to the host's",
       [](Options &o, const char *) {
         o.machine.host_time = true;
         return std::string();
       }},
      {"cpus", "1|2", "hardware threads (default 2)",
       [](Options &o, const char *v) {
         uint64_t n;
         if (!parse_uint(v, 1, 2, &n)) return std::string("wants 1 or 2");
         o.machine.cpus = static_cast<int>(n);
         return std::string();
       }},
      {"cpu-mhz", "N", "CPU clock in MHz (default 100)",
       [](Options &o, const char *v) {
         uint64_t n;
         if (!parse_uint(v, 1, 10000, &n)) return std::string("wants a number from 1 to 10000");
         // MHz becomes Hz here: 10000 gives 1e10, which fits easily in uint64_t.
         o.machine.cpu_hz = n * 1000000;
         return std::string();
       }},
      {"quantum", "N", "cycles a thread runs before the other gets its turn (default 1000)",
       [](Options &o, const char *v) {
         uint64_t n;
         if (!parse_uint(v, 1, 1000000, &n)) return std::string("wants a number from 1 to 1000000");
         o.machine.quantum = static_cast<int64_t>(n);
         return std::string();
       }},
      {"seed", "S", "draw each quantum from 1..N with a generator seeded with S",
       [](Options &o, const char *v) {
         uint64_t n;
         if (!parse_uint(v, 0, UINT64_MAX, &n)) return std::string("wants a number");
         o.machine.seed = n;
         // A separate flag marks the seed as given, so seed 0 is usable rather than meaning none.
         o.machine.seeded = true;
         return std::string();
       }},
      {"interp", nullptr, "plain interpreter (one dispatch per instruction)",
       [](Options &o, const char *) {
         o.machine.interp = true;
         return std::string();
       }},
      {"strict", nullptr, "unmapped register and memory accesses raise bus errors",
       [](Options &o, const char *) {
         o.machine.strict = true;
         return std::string();
       }},
      {"chip-id", "N", "chip ID register word (default: the build's own)",
       [](Options &o, const char *v) {
         uint64_t n;
         if (!parse_uint(v, 1, UINT32_MAX, &n)) return std::string("wants a 32-bit number, not 0");
         o.machine.soc.chip_id = static_cast<uint32_t>(n);
         return std::string();
       }},
      {"straps", "N", "strap word (default 0x08200000: no SATA, no USB)",
       [](Options &o, const char *v) {
         uint64_t n;
         if (!parse_uint(v, 0, UINT32_MAX, &n)) return std::string("wants a 32-bit number");
         o.machine.soc.straps = static_cast<uint32_t>(n);
         return std::string();
       }},
      {"test-block", nullptr, "add the model's test register block (raises L1 lines, counts IPIs)",
       [](Options &o, const char *) {
         o.machine.soc.test_block = true;
         return std::string();
       }},
      {"uart-lost-thre", "N", "UART N (0-2) does not re-assert THRE after its first enable (repeatable)",
       [](Options &o, const char *v) {
         uint64_t n;
         if (!parse_uint(v, 0, 2, &n)) return std::string("wants a UART number from 0 to 2");
         // Each occurrence sets one bit, so the option accumulates: giving 0 and then 2 leaves the
         // mask 0b101 (5).
         o.machine.soc.uart_lost_thre |= 1u << n;
         return std::string();
       }},
      {"no-seal", nullptr, "hand over without the firmware seal in a3",
       [](Options &o, const char *) {
         o.no_seal = true;
         return std::string();
       }},
      {"on-reboot", "exit|boot", "a reboot exits with code 123 (default) or boots again",
       [](Options &o, const char *v) {
         std::string s = v;
         // Any other word is refused; "exit" clears reboot_boots, so the last occurrence on the
         // line wins.
         if (s != "exit" && s != "boot") return std::string("wants exit or boot");
         o.reboot_boots = s == "boot";
         return std::string();
       }},
      {"max-reboots", "N", "with --on-reboot boot, boot again at most N times (then exit 123)",
       [](Options &o, const char *v) {
         uint64_t n;
         // 0 is allowed: with --on-reboot boot, the very first reboot then reports the limit and
         // exits 123.
         if (!parse_uint(v, 0, 1000000000, &n)) return std::string("wants a number from 0 to 1e9");
         o.max_reboots = static_cast<int64_t>(n);
         return std::string();
       }},
      {"alias-check", nullptr,
       "report loads of a RAM line through the other cache colour (virtual address bit 12) than its last "
       "store without a CACHE write-back in between (stderr; slower: no fast memory path)",
       [](Options &o, const char *) {
         o.machine.alias_check = true;
         return std::string();
       }},
      {"stats", nullptr, "print instruction count and virtual time at exit (stderr)",
       [](Options &o, const char *) {
         o.stats = true;
         return std::string();
       }},
      {"ring", "N", "recent control transfers shown in a fatal report (default 64)",
       [](Options &o, const char *v) {
         uint64_t n;
         // The upper bound is Cpu::kRing, so a fatal report never asks for more control transfers
         // than that constant.
         if (!parse_uint(v, 0, Cpu::kRing, &n)) return std::string("wants a number from 0 to 4096");
         o.ring = static_cast<int>(n);
         return std::string();
       }},
      {"help", nullptr, "print this help",
       [](Options &o, const char *) {
         o.help = true;
         return std::string();
       }},
  };
  return table;
}

std::string option_help() {
  std::string s = "usage: vorex-board [options] IMAGE\n";
  for (const OptionSpec &o : option_table()) {
    // The left column is padded to 27 characters: "  --env NAME=VALUE" is 18 long and gets 9
    // spaces; a column of 27 or more gets two spaces instead.
    std::string left = std::string("  --") + o.name + (o.arg ? std::string(" ") + o.arg : "");
    if (left.size() < 27) left.resize(27, ' ');
    else left += "  ";
    s += left + o.help + "\n";
  }
  return s;
}

std::string parse_options(int argc, char **argv, Options *out) {
  const auto &table = option_table();
  std::vector<option> longs;
  for (size_t i = 0; i < table.size(); i++)
    longs.push_back({table[i].name, table[i].arg ? required_argument : no_argument, nullptr,
                     static_cast<int>(256 + i)});
  longs.push_back({nullptr, 0, nullptr, 0});
  optind = 0;  // a fresh scan (also resets getopt's own state between calls)
  // opterr = 0 keeps getopt_long from printing its own messages, and the leading ':' in the
  // optstring makes a missing value return ':' instead of '?'.
  opterr = 0;
  for (;;) {
    int c = getopt_long(argc, argv, ":h", longs.data(), nullptr);
    if (c == -1) break;
    if (c == 'h') {
      out->help = true;
      continue;
    }
    // argv[optind - 1] is used to name the offending argument in messages; "?" covers an optind
    // out of range.
    const char *given = optind > 0 && optind - 1 < argc ? argv[optind - 1] : "?";
    if (c == '?') return std::string("unknown option ") + given;
    if (c == ':') return std::string(given) + " needs a value";
    const OptionSpec &o = table[static_cast<size_t>(c - 256)];
    if (o.arg && !optarg) return std::string("--") + o.name + " needs " + o.arg;
    std::string err = o.apply(*out, optarg);
    if (!err.empty())
      return std::string("--") + o.name + ": '" + (optarg ? optarg : "") + "': " + err;
  }
  // Non-option arguments left from optind on are the image; a second one is an error, not silently
  // ignored.
  for (int i = optind; i < argc; i++) {
    if (!out->image.empty()) return "more than one image given";
    out->image = argv[i];
  }
  // --help needs no image, so "vorex-board --help" parses cleanly.
  if (!out->help && out->image.empty()) return "no image given";
  return "";
}

}  // namespace vxb

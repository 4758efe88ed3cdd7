// The command line of vorex-board: one table of options, from which the parser (getopt_long:
// "--name=value" and "--name value" alike) and the help text are made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "firmware/qbl.h"
#include "machine.h"

namespace vxb {

// Everything the command line sets.
struct Options {
  MachineConfig machine;
  Environment env;
  std::string image, console = "stdio", trace, record, replay, input;
  std::string initrd;         // --initrd: a file the firmware places as the initial RAM disk
  std::string uart_file[3];   // --uart1, --uart2: where UARTs 1 and 2 write ([0] is unused)
  std::string uart1_input;    // --uart1-input: a script feeding UART 1
  double max_time = 0, max_host_time = 0;  // seconds; 0 = no limit
  int64_t max_reboots = -1;   // boots again at most this often with --on-reboot boot; -1 = always
  // A window of the trace: from the first slice at or after `trace_from` instructions, at most
  // `trace_count` instructions (0 = to the end); or only the last `trace_last` instructions.
  uint64_t trace_from = 0, trace_count = 0, trace_last = 0;
  int gdb_port = 0, ring = 64;
  bool no_seal = false, stats = false, reboot_boots = false, help = false;
};

struct OptionSpec {
  const char *name;
  const char *arg;   // metavariable shown in the help; null for a flag
  const char *help;
  // Applies the value; returns "" or what is wrong with it (the caller names the option).
  std::function<std::string(Options &, const char *value)> apply;
};

const std::vector<OptionSpec> &option_table();
std::string option_help();
// Parses argv into *out. Returns "" or a message naming the offending option.
std::string parse_options(int argc, char **argv, Options *out);

// Strict number parsing for option values (the whole text, finite, within [lo, hi]).
bool parse_uint(const char *s, uint64_t lo, uint64_t hi, uint64_t *out);
bool parse_seconds(const char *s, double *out);

}  // namespace vxb

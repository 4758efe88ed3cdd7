// Names of the bits of a flag word, for printing.
#pragma once

struct trace_print_flags {
  unsigned long mask;
  const char *name;
};

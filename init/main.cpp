// The kernel's start-up sequence.
#include <vorex/types.h>

u64 jiffies_64;

// STANDIN: the start-up sequence arrives with the boot work; until then stop at once with a trap
// the board model reports.
extern "C" [[noreturn]] void start_kernel() {
  for (;;) __builtin_trap();
}

// The portable pieces of the status files: state names and signal-set rendering.
#include <vorex/sched_signal.h>
#include <vorex/seq_file.h>

#include "internal.h"

// Indexed by the position of the highest state bit (0 for running).
const char *const task_state_array[TASK_STATE_NAMES] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)", "X (dead)", "Z (zombie)",
};
static_assert(TASK_INTERRUPTIBLE == 1 << 0 && TASK_UNINTERRUPTIBLE == 1 << 1 && TASK_STOPPED == 1 << 2 &&
              TASK_TRACED == 1 << 3 && EXIT_DEAD == 1 << 4 && EXIT_ZOMBIE == 1 << 5 && TASK_PARKED == 0x200);

unsigned int task_state_index(long state, int exit_state) {
  // A parked kernel thread waits like any sleeper.
  if (state == TASK_PARKED) state = TASK_INTERRUPTIBLE;
  unsigned int bits = (unsigned int)(state | exit_state) & 0x3f;
  return bits ? 32u - (unsigned int)__builtin_clz(bits) : 0u;
}

void render_sigset_t(struct seq_file *m, const char *header, const kernel_sigset_t *set) {
  seq_puts(m, header);
  // Signal n is bit n - 1 of the little-endian set: a byte holds eight signals, its high nibble
  // the upper four. Highest signals first.
  const auto *bytes = reinterpret_cast<const unsigned char *>(set->sig);
  for (int i = _NSIG / 8 - 1; i >= 0; i--) seq_printf(m, "%x%x", bytes[i] >> 4, bytes[i] & 0xf);
  seq_putc(m, '\n');
}
static_assert(_NSIG == 128 && sizeof(kernel_sigset_t) == 16, "32 digits of four signals");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "signal n sits in byte (n - 1) / 8");

// Oops reports print while other CPUs may hold the console: oops_in_progress lets printk and the
// consoles break their locks; ending it unblanks the consoles and wakes the log readers.
#include <vorex/console.h>
#include <vorex/debug_locks.h>
#include <vorex/printk.h>

int oops_in_progress;

void bust_spinlocks(int yes) {
  if (yes) {
    ++oops_in_progress;
    return;
  }
  console_unblank();
  if (--oops_in_progress == 0) wake_up_klogd();
}

// Planted fault on a real record: a line's output stopped without its flow lock.
#include <vorex/tty.h>

void planted_stop(struct tty_struct *tty) { tty->stopped = 1; }

// Whether lock debugging is still trusted: after an oops or a taint it reports nothing more.
#include <vorex/debug_locks.h>

int debug_locks = 1;

int debug_locks_off() { return __atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST) != 0; }

// Planted fault on a real record: a per-CPU counter's shared count changed without its lock.
#include <vorex/percpu_counter.h>

void planted_fold(struct percpu_counter *fbc, s64 delta) { fbc->count += delta; }

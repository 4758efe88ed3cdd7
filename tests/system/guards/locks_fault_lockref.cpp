// Planted fault on a real record: a lockref marked dead without its spin lock held.
#include <vorex/lockref.h>

void planted_mark_dead(struct lockref *ref) { lockref_mark_dead(ref); }

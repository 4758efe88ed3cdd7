// Planted fault on a real record: the first node of a klist read without the list's lock.
#include <vorex/klist.h>

struct list_head *planted_first(struct klist *k) { return k->list.next; }

// Planted fault on a real record: the newest attribute of an in-memory store read without the
// store's lock.
#include <vorex/xattr.h>

struct list_head *planted_newest(struct simple_xattrs *x) { return x->head.next; }

// Planted faults on real records: an ID allocator's reserve count, and an ida's spare leaf,
// read without the allocator's lock.
#include <vorex/idr.h>

int planted_reserve(struct idr *idp) { return idp->free_count; }
bool planted_spare(struct ida *ida) { return ida->spare_leaf != nullptr; }

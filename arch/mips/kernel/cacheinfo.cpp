// The cache-information hooks: the architecture does not describe its caches to the generic
// code, so no CPU gets a "cache" directory.
#include <vorex/cacheinfo.h>
#include <vorex/errno.h>

int init_cache_level(unsigned int) { return -ENOENT; }
int populate_cache_leaves(unsigned int) { return -ENOENT; }

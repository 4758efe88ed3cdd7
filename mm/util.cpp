// Memory-management utilities: string duplicates in allocated memory.
#include <vorex/mm.h>
#include <vorex/slab.h>
#include <vorex/string.h>

char *kstrdup(const char *s, gfp_t gfp) {
  if (!s)
    return nullptr;
  size_t len = strlen(s) + 1;
  char *p = static_cast<char *>(kmalloc(len, gfp));
  if (p)
    memcpy(p, s, len);
  return p;
}

// Kernel space is not mapped through page tables here, so there is nothing to propagate.
void vmalloc_sync_all() {}

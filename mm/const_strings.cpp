// Strings that may be constants: a string in the kernel's read-only data lives as long as the
// kernel, so it is handed out as it is and never freed; any other string is copied.
#include <asm/sections.h>
#include <vorex/slab.h>
#include <vorex/string.h>

namespace {

bool is_kernel_rodata(const void *p) {
  return (const char *)p >= __start_rodata && (const char *)p < __end_rodata;
}

}  // namespace

const char *kstrdup_const(const char *s, gfp_t gfp) {
  if (is_kernel_rodata(s))
    return s;
  return kstrdup(s, gfp);
}

void kfree_const(const void *s) {
  if (!is_kernel_rodata(s))
    kfree(s);
}

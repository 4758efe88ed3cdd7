// Formatting into newly allocated strings.
#include <vorex/bug.h>
#include <vorex/kasprintf.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap) {
  va_list aq;
  va_copy(aq, ap);
  unsigned int first = (unsigned int)vsnprintf(nullptr, 0, fmt, aq);
  va_end(aq);

  char *p = static_cast<char *>(kmalloc(first + 1, gfp));
  if (!p)
    return nullptr;

  // The arguments may have changed between the two passes (a string another CPU rewrites); the
  // result is still terminated inside the allocation.
  unsigned int second = (unsigned int)vsnprintf(p, first + 1, fmt, ap);
  WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)", first, second,
       fmt);
  return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *p = kvasprintf(gfp, fmt, ap);
  va_end(ap);
  return p;
}

const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap) {
  if (!strchr(fmt, '%'))
    return kstrdup_const(fmt, gfp);
  if (!strcmp(fmt, "%s"))
    return kstrdup_const(va_arg(ap, const char *), gfp);
  return kvasprintf(gfp, fmt, ap);
}

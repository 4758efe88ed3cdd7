// The %p conversion: the pointer value in hexadecimal, and the extension letters that print the
// pointed-to object.
#include "vsprintf.h"

#include <stdint.h>

namespace {

// The plain form: lower-case hexadecimal, eight zero-padded digits unless a width was given.
char *plain_pointer(char *buf, char *end, const void *ptr, struct conv_spec spec) {
  spec.flags |= F_LOWER;
  if (spec.field_width == -1) {
    spec.field_width = 2 * (int)sizeof(u32);
    spec.flags |= F_ZEROPAD;
  }
  spec.base = 16;
  return number(buf, end, (unsigned long long)(uintptr_t)ptr, spec);
}

}  // namespace

char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct conv_spec spec) {
  if (!ptr && *fmt != 'K') {
    // Right-aligned in the width of a pointer unless the caller chose one.
    if (spec.field_width == -1)
      spec.field_width = 2 * (int)sizeof(u32);
    return string(buf, end, "(null)", spec);
  }
  switch (*fmt) {
  default:
    // STANDIN: the extension letters (symbols, resources, addresses, buffers, bitmaps, names,
    // %pK...) print the plain pointer until their formatters exist.
    return plain_pointer(buf, end, ptr, spec);
  }
}

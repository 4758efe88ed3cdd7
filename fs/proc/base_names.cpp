// Process and descriptor numbers from /proc names.
#include "internal.h"

unsigned int proc_name_to_int(const char *name, unsigned int len) {
  // One spelling per number: "07" would alias "7" in the dentry cache.
  if (len > 1 && name[0] == '0') return PROC_NAME_NOT_NUMBER;
  unsigned int n = 0;
  for (unsigned int i = 0; i < len; i++) {
    unsigned int c = (unsigned char)name[i] - '0';
    if (c > 9) return PROC_NAME_NOT_NUMBER;
    // Stop before n * 10 + 9 could pass the largest unsigned value.
    if (n >= (~0u - 9) / 10) return PROC_NAME_NOT_NUMBER;
    n = n * 10 + c;
  }
  return n;
}
static_assert((~0u - 9) / 10 == 429496728u);

// What callers of the %p extensions need: the nested-format record of %pV and the %pK setting.
#pragma once

#include <stdarg.h>

// %pV prints fmt with the arguments of *va, which it copies and does not consume.
struct nested_format {
  const char *fmt;
  va_list *va;
};

// How %pK prints kernel addresses: 0 as plain pointers; 1 only for a task holding CAP_SYSLOG
// with unchanged ids (and never from interrupt context); 2 never. Written by the sysctl code.
extern int kptr_restrict;

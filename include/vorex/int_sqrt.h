// Integer square root.
#pragma once

#include <vorex/types.h>

// floor(sqrt(x)).
u32 int_sqrt(u32 x);

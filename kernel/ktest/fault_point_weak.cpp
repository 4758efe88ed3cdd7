// The product image arms no fault point: every point answers "not taken".
#include <vorex/fault_point.h>

__attribute__((weak)) bool fault_point(const char *, void *, long *) { return false; }

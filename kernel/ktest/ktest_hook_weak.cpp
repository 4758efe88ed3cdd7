// The product image has no test cases: the start-up hook does nothing there.
#include <vorex/ktest.h>

__attribute__((weak)) void ktest_boot_hook() {}
__attribute__((weak)) void ktest_late_hook() {}

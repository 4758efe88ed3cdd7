// Kernel code builds on its own vx:: subset and never on the standard library. The kernel's
// compile command includes this header ahead of every C++ source (cmake/kernel-flags.cmake), so
// the name `std` is an error from the first line of the source and in every header it pulls in.
// Only the compiler's freestanding C headers are reachable from kernel code, and none of them
// names `std`.
#pragma once

#pragma GCC poison std

// System-wide limits.
#pragma once

#define PATH_MAX 4096  // bytes in a path name, with its terminating zero

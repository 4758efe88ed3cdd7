// Shared by the resource tree and its /proc files and boot options.
#pragma once

#include <vorex/rwlock.h>

// Guards both trees: changes take it for writing, walks for reading.
extern rwlock_t resource_lock;

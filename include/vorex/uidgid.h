// Kernel user and group ids. There is one user namespace, so they map to themselves.
#pragma once

#include <vorex/types.h>

typedef struct {
  u32 val;
} kuid_t;
typedef struct {
  u32 val;
} kgid_t;
static_assert(sizeof(kuid_t) == 4 && sizeof(kgid_t) == 4);

static inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
static inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }
// The id that maps to nobody: an inode owned by it cannot be stated or changed faithfully.
// The superuser's ids.
#define GLOBAL_ROOT_UID (kuid_t{0})
#define GLOBAL_ROOT_GID (kgid_t{0})
static inline bool uid_valid(kuid_t a) { return a.val != (u32)-1; }
static inline bool gid_valid(kgid_t a) { return a.val != (u32)-1; }

// Directory entries. The records hold only the fields used so far, in their final order.
#pragma once

#include <vorex/types.h>

struct qstr {
  u32 hash;
  u32 len;
  const unsigned char *name;
};

struct dentry {
  struct dentry *d_parent;
  struct qstr d_name;
};

// What the super-block stand-ins recorded, and the block devices they serve, for the tests of
// the super-block code. Goes with the stand-ins.
#pragma once

#include <vorex/fs.h>

// A block device a test makes openable by path: opens and exclusive claims are counted.
struct standin_bdev {
  struct block_device bdev;
  void *holder;
  int holders;
  int opens;
};
// Registers `dev` under `path`; a null dev removes the path's device.
void standin_bdev_register(const char *path, struct standin_bdev *dev);

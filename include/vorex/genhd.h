// Disks and their partitions. The records hold only the fields used so far, in their final order.
#pragma once

#include <vorex/types.h>

struct gendisk {
  char disk_name[32];
};

struct hd_struct {
  int partno;
};

// ---- Finding disks by name, as the root-device names need ----

// With partno 0: the disk or partition registered under `name` (a "/" in a disk's name is spelled
// "!"). With partno > 0: partition partno of the disk called `name`, even one that only appears
// once the disk is revalidated. 0 when there is none.
dev_t blk_lookup_devt(const char *name, int partno);
// The first disk or partition whose partition UUID equals the `len` characters at `uuid`,
// ignoring case; with a non-zero `offset`, the partition of the same disk whose number is that
// one's plus `offset`. 0 when there is none.
dev_t blk_lookup_partuuid(const char *uuid, size_t len, int offset);
// The block layer's spelling of a device number ("sda1", "unknown-block(8,1)"); buf holds
// BDEVNAME_SIZE bytes. Returns buf.
#define BDEVNAME_SIZE 32
char *__bdevname(dev_t dev, char *buf);
// Prints every registered partition, one line each.
void printk_all_partitions();

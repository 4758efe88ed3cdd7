// Disks and their partitions. The records hold only the fields used so far, in their final order.
#pragma once

struct gendisk {
  char disk_name[32];
};

struct hd_struct {
  int partno;
};

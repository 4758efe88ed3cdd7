// Containers: devices grouped so that they can be taken offline together
// (/sys/devices/system/container).
#pragma once

#include <vorex/device.h>

struct container_dev {
  struct device dev;
  int (*offline)(struct container_dev *cdev);  // 0 or a negative errno
};

extern struct bus_type container_subsys;

// Start-up of the driver model, before any initcall registers a bus, class or device.
#include <vorex/device.h>
#include <vorex/init.h>

#include "base.h"

void __init driver_init() {
  devices_init();
  buses_init();
}

// The driver core.
#pragma once

void driver_init();

// Delay-loop calibration at boot.
#pragma once

void calibrate_delay();

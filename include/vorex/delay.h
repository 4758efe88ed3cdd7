// Delay-loop calibration at boot.
#pragma once

void calibrate_delay();

// Loops of __delay per tick, of the CPU that calibrated last.
extern unsigned long loops_per_jiffy;

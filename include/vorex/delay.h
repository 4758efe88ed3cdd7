// Delay-loop calibration at boot.
#pragma once

void calibrate_delay();
// Platform hooks around the calibration (weak defaults: nothing known in advance, nothing to do
// afterwards): a known loops-per-jiffy value (0 for none), and the end of the calibration.
unsigned long calibrate_delay_is_known();
void calibration_delay_done();

// Loops of __delay per tick, of the CPU that calibrated last.
extern unsigned long loops_per_jiffy;

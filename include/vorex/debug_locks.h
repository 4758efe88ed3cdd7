// Lock debugging on or off, and the spin-lock busting of oops reports.
#pragma once

// 1 while lock debugging is trusted; an oops or a taint switches it off for good.
extern int debug_locks;
// Switches lock debugging off; 1 when this call switched it off.
int debug_locks_off();
// With 1 an oops report starts (locks may be broken to print it); with 0 it has ended.
void bust_spinlocks(int yes);

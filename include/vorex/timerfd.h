// Timer file descriptors, as far as the clock code calls them.
#pragma once

// The wall clock was set: wake the absolute real-time timers armed with cancel-on-set.
void timerfd_clock_was_set();

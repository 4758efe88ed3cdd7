// The scheduler clock.
#pragma once

void sched_clock_postinit();
void sched_clock_init();

// CPU sets: start-up before and after the other CPUs come up.
#pragma once

void cpuset_init();
void cpuset_init_smp();

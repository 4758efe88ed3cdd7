// CPU sets: start-up before and after the other CPUs come up.
#pragma once

void cpuset_init();
void cpuset_init_smp();
// True once a cpuset other than the root restricts some task.
bool cpusets_enabled();

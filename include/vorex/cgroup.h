// Control groups: the two start-up steps.
#pragma once

void cgroup_init_early();
void cgroup_init();

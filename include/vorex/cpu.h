// CPU hot-plug core: the boot CPU's masks and state.
#pragma once

void boot_cpu_init();
void boot_cpu_state_init();

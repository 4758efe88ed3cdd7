// CPU hot-plug core: the boot CPU's masks and state.
#pragma once

void boot_cpu_init();
void boot_cpu_state_init();

struct notifier_block;
// Adds the block to the CPU hot-plug chain; it is called with (block, event, CPU number).
int register_cpu_notifier(struct notifier_block *nb);

// The CPU-hotplug read lock: CPUs neither come nor go while it is held.
void get_online_cpus();
void put_online_cpus();

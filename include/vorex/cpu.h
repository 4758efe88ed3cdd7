// CPU hot-plug core: the boot CPU's masks and state.
#pragma once

void boot_cpu_init();
void boot_cpu_state_init();

struct notifier_block;
// Adds the block to the CPU hot-plug chain; it is called with (block, event, CPU number).
int register_cpu_notifier(struct notifier_block *nb);
// The CPU maps lock: no CPU comes up or goes down while it is held. The __ forms add or remove a
// notifier under it (the caller holds it).
void cpu_maps_update_begin();
void cpu_maps_update_done();
int __register_cpu_notifier(struct notifier_block *nb);
void __unregister_cpu_notifier(struct notifier_block *nb);

// The CPU-hotplug read lock: CPUs neither come nor go while it is held.
void get_online_cpus();
void put_online_cpus();

// Events of the CPU hot-plug chain; the frozen forms (suspend) add CPU_TASKS_FROZEN.
#define CPU_ONLINE 0x0002
#define CPU_UP_PREPARE 0x0003
#define CPU_UP_CANCELED 0x0004
#define CPU_DOWN_PREPARE 0x0005
#define CPU_DOWN_FAILED 0x0006
#define CPU_DEAD 0x0007
#define CPU_TASKS_FROZEN 0x0010

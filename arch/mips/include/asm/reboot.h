// Machine restart, halt and power-off hooks.
#pragma once

#include <vorex/reboot.h>

extern void (*_machine_restart)(char *command);
extern void (*_machine_halt)();
extern void (*pm_power_off)();

void tlmd_machine_restart_mips(char *command);
void tlmd_machine_restart(const char *command);
void tlmd_machine_halt();

// Machine restart, halt and power-off, and the restart-handler chain.
#pragma once

// The machine's end points: none returns.
[[noreturn]] void machine_restart(char *cmd);
[[noreturn]] void machine_halt();
[[noreturn]] void machine_power_off();

// Runs the registered restart handlers; returns when none restarted the machine.
void do_kernel_restart(char *cmd);

// Console registration as the boot code needs it.
#pragma once

int add_preferred_console(const char *name, int idx, const char *options);
void setup_dummy_console();
extern int panic_timeout;

// Start-up of the console drivers.
void console_init();

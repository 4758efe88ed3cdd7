// Symbol names of kernel addresses.
#pragma once

#define KSYM_NAME_LEN 128
#define KSYM_SYMBOL_LEN 128

// Name of the symbol covering addr, without offset, into buf (at least KSYM_NAME_LEN + module).
int sprint_symbol_no_offset(char *buffer, unsigned long address);

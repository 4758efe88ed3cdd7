// Hooks through which the ELF core writer asks the architecture for extra program headers and
// data.
#pragma once

#include <vorex/types.h>

struct coredump_params;

// Extra program headers the architecture adds.
int elf_core_extra_phdrs();
// Writes them at `offset`; 1 on success, 0 to abandon the dump.
int elf_core_write_extra_phdrs(struct coredump_params *cprm, loff_t offset);
// Writes the extra data; 1 on success, 0 to abandon the dump.
int elf_core_write_extra_data(struct coredump_params *cprm);
// Bytes of extra data.
size_t elf_core_extra_data_size();

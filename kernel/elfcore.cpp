// Architecture hooks of the ELF core writer: this system adds no program headers or data of its
// own. The writers answer 1 (success) because the core writer abandons a dump on 0.
#include <vorex/elfcore.h>

int elf_core_extra_phdrs() { return 0; }
int elf_core_write_extra_phdrs(struct coredump_params *, loff_t) { return 1; }
int elf_core_write_extra_data(struct coredump_params *) { return 1; }
size_t elf_core_extra_data_size() { return 0; }

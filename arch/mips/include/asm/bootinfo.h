// The boot memory map and the architecture set-up.
#pragma once

#include <asm/tlmd.h>
#include <vorex/types.h>

#define BOOT_MEM_MAP_MAX 32
#define BOOT_MEM_RAM 1
#define BOOT_MEM_ROM_DATA 2
#define BOOT_MEM_RESERVED 3
#define BOOT_MEM_INIT_RAM 4

struct boot_mem_map_entry {
  u32 addr;  // physical start
  u32 size;  // bytes
  long type;
};

struct boot_mem_map {
  int nr_map;
  struct boot_mem_map_entry map[BOOT_MEM_MAP_MAX];
};

extern struct boot_mem_map boot_mem_map;
extern int usermem;
extern char builtin_cmdline[COMMAND_LINE_SIZE];
extern char boot_command_line[COMMAND_LINE_SIZE];
extern unsigned long initrd_start, initrd_end;
extern int initrd_below_start_ok;
extern unsigned long min_low_pfn, max_low_pfn, max_pfn;

void setup_arch(char **cmdline_p);
void add_memory_region(phys_addr_t start, phys_addr_t size, long type);
void detect_memory_region(phys_addr_t start, phys_addr_t sz_min, phys_addr_t sz_max);
void arch_mem_addpart(phys_addr_t start, phys_addr_t end, int type);
void print_memory_map();
const char *mips_get_machine_name();
void mips_set_machine_name(const char *name);

// Early options of the architecture set-up.
int early_parse_mem(char *p);
int rd_start_early(char *p);
int rd_size_early(char *p);

// Platform hooks the firmware set-up installs (into asm/traps.h's board hooks).
void tlmips_ebase_setup();
void tlmdstb_cpu_setup();

// Frees a range of boot memory back to the boot allocator (the platform's memory set-up).
void tlmd_free_bootmem(phys_addr_t start, phys_addr_t size);
extern unsigned int nr_cpu_ids;

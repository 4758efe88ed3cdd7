// Memory management: page size, the zone lists and page allocator start-up, and the other
// memory start-up steps.
#pragma once

#include <asm/page.h>

void build_all_zonelists();
void page_alloc_init();
void page_alloc_init_late();
void setup_per_cpu_pageset();
// The architecture's part: hand the free memory to the page allocator, free the init sections,
// set up the kernel page tables.
void mem_init();
void free_initmem();
void paging_init();
// Clears the boot task's address-space CPU mask.
void init_mm_cpumask_clear();
void vmalloc_init();
void anon_vma_init();
void page_writeback_init();
void shmem_init();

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

struct page;
struct task_struct;
// The kernel address of a page (there is no high memory).
void *page_address(const struct page *page);
// Takes a reference on a page.
void get_page(struct page *page);
// Pins nr_pages user pages from start (page aligned) into pages; returns how many, or a negative
// errno.
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
// Copies up to buflen bytes of the task's argument area into buffer; returns the bytes copied.
int get_cmdline(struct task_struct *task, char *buffer, int buflen);

// Makes kernel mappings made since boot visible to every address space; nothing to do on this
// system, whose kernel space is unmapped.
void vmalloc_sync_all();

// The boot summary of memory, printed once boot memory has been handed to the page allocator:
// free and present memory and the kernel image's section sizes from the link.
#include <asm/sections.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/printk.h>
#include <vorex/vmstat.h>

// No contiguous-memory area exists in this system.
static const unsigned long totalcma_pages = 0;

void mem_init_print_info(const char *str) {
  unsigned long physpages = contig_page_data.node_present_pages;
  unsigned long codesize = (unsigned long)(_etext - _text);
  unsigned long datasize = (unsigned long)(_edata - _sdata);
  // Everything between the code and the writable data is read-only: constants, the exception
  // table and the parameter records.
  unsigned long rosize = (unsigned long)(_sdata - _etext);
  unsigned long bss_size = (unsigned long)(__bss_stop - __bss_start);
  unsigned long init_data_size = (unsigned long)(__init_end - __init_begin);
  printk(KERN_INFO
         "Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
         "%luK reserved, %luK cma-reserved%s%s)\n",
         global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10), codesize >> 10,
         datasize >> 10, rosize >> 10, init_data_size >> 10, bss_size >> 10,
         (physpages - totalram_pages - totalcma_pages) << (PAGE_SHIFT - 10), totalcma_pages << (PAGE_SHIFT - 10),
         str ? ", " : "", str ? str : "");
}

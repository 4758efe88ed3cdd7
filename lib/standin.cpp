// Stand-ins for the core library's memory report, whose summary of page counts arrives with the
// memory initialisation. Each goes when its real definition lands.
#include <vorex/mm.h>
#include <vorex/printk.h>
#include <vorex/standin.h>

// The report's head and the free-area report; the page totals that follow come later.
VX_STANDIN(lib) void show_mem(unsigned int filter) {
  printk("Mem-Info:\n");
  show_free_areas(filter);
}

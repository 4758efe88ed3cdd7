// /proc/meminfo: the memory counters, one record of 34 lines in kB.
#include <vorex/init.h>
#include <vorex/mm.h>
#include <vorex/mman.h>
#include <vorex/mmzone.h>
#include <vorex/percpu_counter.h>
#include <vorex/proc_fs.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>

#include "single_file.h"

// The size of the kernel's vmalloc area, in kB: fixed by the memory layout.
#define VMALLOC_TOTAL_KB 509876ul
static_assert(VMALLOC_TOTAL_KB == 509876);

namespace {

// Converts pages to kB by shifting by PAGE_SHIFT - 10. With PAGE_SHIFT 12, for example, 3 pages
// become 3 << 2 = 12 kB.
unsigned long K(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

// A global counter that reads negative is clamped to 0, so the cast to unsigned never turns it
// into a huge value.
unsigned long node_pages(enum node_stat_item item) {
  long v = (long)global_node_page_state(item);
  return v < 0 ? 0 : (unsigned long)v;
}

// The zone counters get the same clamping as the node counters.
unsigned long zone_pages(enum zone_stat_item item) {
  long v = (long)global_page_state(item);
  return v < 0 ? 0 : (unsigned long)v;
}

int meminfo_proc_show(struct seq_file *m, void *) {
  struct sysinfo i;
  si_meminfo(&i);
  si_swapinfo(&i);
  long committed = percpu_counter_read_positive(&vm_committed_as);
  // Cached is file pages minus swap-cache pages minus buffers. For example, 1000 file pages, 50
  // swap-cache and 100 buffer pages give 850; a negative difference is shown as 0.
  long cached = (long)node_pages(NR_FILE_PAGES) - (long)total_swapcache_pages() - (long)i.bufferram;
  if (cached < 0) cached = 0;
  unsigned long pages[NR_LRU_LISTS];
  // Each list's counter is read as NR_INACTIVE_ANON plus the list index. This only works while the
  // node counters keep the same order as the LRU lists.
  for (int lru = LRU_INACTIVE_ANON; lru < NR_LRU_LISTS; lru++)
    pages[lru] = node_pages((enum node_stat_item)(NR_INACTIVE_ANON + lru));
  long available = si_mem_available();
  // Slab is printed as the sum of these two, so Slab always equals SReclaimable plus SUnreclaim.
  unsigned long reclaimable = zone_pages(NR_SLAB_RECLAIMABLE), unreclaimable = zone_pages(NR_SLAB_UNRECLAIMABLE);

  // The arguments follow the labels one for one. Every value goes through K except KernelStack,
  // whose counter is already in kB, and the three Vmalloc values; VmallocUsed and VmallocChunk are
  // always printed as 0.
  seq_printf(m,
             "MemTotal:       %8lu kB\n"
             "MemFree:        %8lu kB\n"
             "MemAvailable:   %8lu kB\n"
             "Buffers:        %8lu kB\n"
             "Cached:         %8lu kB\n"
             "SwapCached:     %8lu kB\n"
             "Active:         %8lu kB\n"
             "Inactive:       %8lu kB\n"
             "Active(anon):   %8lu kB\n"
             "Inactive(anon): %8lu kB\n"
             "Active(file):   %8lu kB\n"
             "Inactive(file): %8lu kB\n"
             "Unevictable:    %8lu kB\n"
             "Mlocked:        %8lu kB\n"
             "SwapTotal:      %8lu kB\n"
             "SwapFree:       %8lu kB\n"
             "Dirty:          %8lu kB\n"
             "Writeback:      %8lu kB\n"
             "AnonPages:      %8lu kB\n"
             "Mapped:         %8lu kB\n"
             "Shmem:          %8lu kB\n"
             "Slab:           %8lu kB\n"
             "SReclaimable:   %8lu kB\n"
             "SUnreclaim:     %8lu kB\n"
             "KernelStack:    %8lu kB\n"
             "PageTables:     %8lu kB\n"
             "NFS_Unstable:   %8lu kB\n"
             "Bounce:         %8lu kB\n"
             "WritebackTmp:   %8lu kB\n"
             "CommitLimit:    %8lu kB\n"
             "Committed_AS:   %8lu kB\n"
             "VmallocTotal:   %8lu kB\n"
             "VmallocUsed:    %8lu kB\n"
             "VmallocChunk:   %8lu kB\n",
             K(i.totalram), K(i.freeram), K((unsigned long)available), K(i.bufferram), K((unsigned long)cached),
             K(total_swapcache_pages()), K(pages[LRU_ACTIVE_ANON] + pages[LRU_ACTIVE_FILE]),
             K(pages[LRU_INACTIVE_ANON] + pages[LRU_INACTIVE_FILE]), K(pages[LRU_ACTIVE_ANON]),
             K(pages[LRU_INACTIVE_ANON]), K(pages[LRU_ACTIVE_FILE]), K(pages[LRU_INACTIVE_FILE]),
             K(pages[LRU_UNEVICTABLE]), K(zone_pages(NR_MLOCK)), K(i.totalswap), K(i.freeswap),
             K(node_pages(NR_FILE_DIRTY)), K(node_pages(NR_WRITEBACK)), K(node_pages(NR_ANON_MAPPED)),
             K(node_pages(NR_FILE_MAPPED)), K(i.sharedram), K(reclaimable + unreclaimable), K(reclaimable),
             K(unreclaimable), zone_pages(NR_KERNEL_STACK_KB), K(zone_pages(NR_PAGETABLE)),
             K(node_pages(NR_UNSTABLE_NFS)), K(zone_pages(NR_BOUNCE)), K(node_pages(NR_WRITEBACK_TEMP)),
             K(vm_commit_limit()), K((unsigned long)committed), VMALLOC_TOTAL_KB, 0ul, 0ul);
  return 0;
}
// meminfo_proc_fops, used when the entry is created below, comes from this line.
PROC_SINGLE_FILE(meminfo, meminfo_proc_show);

int __init proc_meminfo_init() {
  proc_create("meminfo", 0, nullptr, &meminfo_proc_fops);
  return 0;
}

}  // namespace

fs_initcall(proc_meminfo_init);

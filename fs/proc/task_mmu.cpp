// The memory figures of the status files: the Vm lines of status, statm's counts and stat's size.
#include <vorex/atomic.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/pfn.h>
#include <vorex/seq_file.h>

#include "internal.h"

namespace {

// Pages from the page holding the first code byte to the one holding the last.
unsigned long text_pages(const struct mm_struct *mm) {
  return (PFN_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
}

unsigned long max_ul(unsigned long a, unsigned long b) { return a > b ? a : b; }

}  // namespace

void task_mem(struct seq_file *m, struct mm_struct *mm) {
  constexpr unsigned int kb = PAGE_SHIFT - 10;
  unsigned long anon = (unsigned long)get_mm_counter(mm, MM_ANONPAGES);
  unsigned long file = (unsigned long)get_mm_counter(mm, MM_FILEPAGES);
  unsigned long shmem = (unsigned long)get_mm_counter(mm, MM_SHMEMPAGES);
  unsigned long swap = (unsigned long)get_mm_counter(mm, MM_SWAPENTS);
  unsigned long rss = anon + file + shmem;
  unsigned long text = text_pages(mm) << kb;
  unsigned long exec = mm->exec_vm << kb;
  // The code segment is one of the executable mappings; the rest are libraries.
  unsigned long lib = exec > text ? exec - text : 0;
  // One page of entries per page-table page; there is no middle level.
  unsigned long ptes = (unsigned long)atomic_long_read(&mm->nr_ptes) << kb;
  seq_printf(m,
             "VmPeak:\t%8lu kB\nVmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmPin:\t%8lu kB\nVmHWM:\t%8lu kB\n"
             "VmRSS:\t%8lu kB\nRssAnon:\t%8lu kB\nRssFile:\t%8lu kB\nRssShmem:\t%8lu kB\nVmData:\t%8lu kB\n"
             "VmStk:\t%8lu kB\nVmExe:\t%8lu kB\nVmLib:\t%8lu kB\nVmPTE:\t%8lu kB\nVmPMD:\t%8lu kB\n"
             "VmSwap:\t%8lu kB\n",
             max_ul(mm->hiwater_vm, mm->total_vm) << kb, mm->total_vm << kb, mm->locked_vm << kb,
             mm->pinned_vm << kb, max_ul(mm->hiwater_rss, rss) << kb, rss << kb, anon << kb, file << kb,
             shmem << kb, mm->data_vm << kb, mm->stack_vm << kb, text, lib, ptes, 0ul, swap << kb);
}

unsigned long task_vsize(struct mm_struct *mm) { return PAGE_SIZE * mm->total_vm; }

unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
                         unsigned long *resident) {
  *shared = (unsigned long)(get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_SHMEMPAGES));
  *text = text_pages(mm);
  *data = mm->data_vm + mm->stack_vm;
  *resident = *shared + (unsigned long)get_mm_counter(mm, MM_ANONPAGES);
  return mm->total_vm;
}

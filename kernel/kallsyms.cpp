// The kernel's symbol table: names and extents of kernel text addresses.
#include <asm/sections.h>
#include <vorex/completion.h>
#include <vorex/kallsyms.h>
#include <vorex/mutex.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/semaphore.h>
#include <vorex/string.h>
#include <vorex/timer.h>
#include <vorex/ww_mutex.h>

// VX_STANDIN(kernel): the image carries no symbol table yet. The scheduler's sleeping functions
// (the ones marked __sched, all of them listed here, and nothing else lies in their text section)
// are known by name and address, so that the wait-channel walk can analyse their frames. A
// function's size is the distance to the next one or to the section's end: an upper bound the
// real table, which does not count the alignment padding, never exceeds.
namespace {
struct sched_symbol {
  const char *name;
  unsigned long addr;
};
#define VX_SCHED_SYM(f) {#f, (unsigned long)(f)}
const sched_symbol sched_symbols[] = {
    VX_SCHED_SYM(__schedule),
    VX_SCHED_SYM(schedule),
    VX_SCHED_SYM(schedule_preempt_disabled),
    VX_SCHED_SYM(preempt_schedule_irq),
    VX_SCHED_SYM(yield),
    VX_SCHED_SYM(yield_to),
    VX_SCHED_SYM(io_schedule_timeout),
    VX_SCHED_SYM(schedule_timeout),
    VX_SCHED_SYM(schedule_timeout_interruptible),
    VX_SCHED_SYM(schedule_timeout_killable),
    VX_SCHED_SYM(schedule_timeout_uninterruptible),
    VX_SCHED_SYM(schedule_timeout_idle),
    VX_SCHED_SYM(wait_for_completion),
    VX_SCHED_SYM(wait_for_completion_timeout),
    VX_SCHED_SYM(wait_for_completion_io),
    VX_SCHED_SYM(wait_for_completion_io_timeout),
    VX_SCHED_SYM(wait_for_completion_interruptible),
    VX_SCHED_SYM(wait_for_completion_interruptible_timeout),
    VX_SCHED_SYM(wait_for_completion_killable),
    VX_SCHED_SYM(wait_for_completion_killable_timeout),
    VX_SCHED_SYM(mutex_lock),
    VX_SCHED_SYM(mutex_lock_interruptible),
    VX_SCHED_SYM(mutex_lock_killable),
    VX_SCHED_SYM(__ww_mutex_lock),
    VX_SCHED_SYM(__ww_mutex_lock_interruptible),
    VX_SCHED_SYM(down),
    VX_SCHED_SYM(down_interruptible),
    VX_SCHED_SYM(down_killable),
    VX_SCHED_SYM(down_timeout),
    VX_SCHED_SYM(down_read),
    VX_SCHED_SYM(down_write),
    VX_SCHED_SYM(down_write_killable),
};
#undef VX_SCHED_SYM
}  // namespace

int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
                                                   unsigned long *offset) {
  unsigned long end = (unsigned long)__sched_text_end;
  if (addr < (unsigned long)__sched_text_start || addr >= end) return 0;
  unsigned long start = 0;
  for (const auto &sym : sched_symbols) {
    if (sym.addr <= addr && sym.addr > start) start = sym.addr;
    if (sym.addr > addr && sym.addr < end) end = sym.addr;
  }
  if (!start) return 0;
  if (symbolsize) *symbolsize = end - start;
  if (offset) *offset = addr - start;
  return 1;
}
unsigned long kallsyms_lookup_name(const char *name) {
  for (const auto &sym : sched_symbols)
    if (!strcmp(sym.name, name)) return sym.addr;
  return 0;
}



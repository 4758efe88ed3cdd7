// The CPU's part of hibernation: the processor state kept across the snapshot, and the frames
// the snapshot must not save (the no-save data section, which holds what restoring uses).
#include <asm/mipsregs.h>
#include <asm/addrspace.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>
#include <vorex/suspend.h>
#include <vorex/types.h>

extern "C" char __nosave_begin[], __nosave_end[];

static u32 saved_status;

// Where swsusp_arch_suspend keeps s0-s7, gp, sp, fp and ra (exception-frame layout); in the
// no-save section, so restoring the image does not overwrite it while it is read.
extern "C" {
__attribute__((section(".data..nosave"), aligned(8))) u32 saved_regs[PT_SIZE / 4];
}

// VX_STANDIN(arch/mips/kernel): the live FPU and DSP registers are saved into the current task
// once the thread code keeps that state; this core has neither an FPU nor the DSP extension.
void save_processor_state() { saved_status = read_c0_status(); }

void restore_processor_state() { write_c0_status(saved_status); }

bool pfn_is_nosave(unsigned long pfn) {
  unsigned long begin = __pa(__nosave_begin) >> PAGE_SHIFT;
  unsigned long end = (__pa(__nosave_end) + PAGE_SIZE - 1) >> PAGE_SHIFT;
  return pfn >= begin && pfn < end;
}

// The TLB flush before the image's pages are copied home, for the assembly.
extern "C" void swsusp_flush_tlb() { local_flush_tlb_all(); }

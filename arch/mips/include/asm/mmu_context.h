// Address-space identifiers and the address-space switch.
//
// Each CPU hands out ASIDs from its asid_counter: the low 8 bits are the hardware ASID written
// to EntryHi, the bits above are a generation. An address space's stored value for a CPU is
// current only while its generation equals the counter's; any other value (0 = never had one,
// 1 = made stale by a cross-CPU flush) gets a fresh ASID at the next switch.
#pragma once

#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <vorex/mm_types.h>
#include <vorex/sched.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <vorex/irqflags.h>

#define cpu_context(cpu, mm) ((mm)->context.asid[cpu])
#define asid_cache(cpu) (cpu_data[cpu].asid_counter)
#define cpu_asid(cpu, mm) (cpu_context((cpu), (mm)) & cpu_asid_mask())
#define asid_version_mask(cpu) (~cpu_asid_mask())

// New ASID for `mm` on `cpu`; a generation roll-over flushes the whole TLB first.
// Interrupts disabled.
void get_new_mmu_context(struct mm_struct *mm, unsigned long cpu);

// A fresh address space has no ASID on any CPU and no delay-slot frame in use. No other thread
// can see the space yet, so its frame state is set without the lock.
static inline int init_new_context(struct mm_struct *mm) VX_NO_THREAD_SAFETY_ANALYSIS {
  for (int i = 0; i < NR_CPUS; i++) cpu_context(i, mm) = 0;
  spin_lock_init(&mm->context.dsemul_lock);
  mm->context.dsemul_allocmap = nullptr;
  init_waitqueue_head(&mm->context.dsemul_waitq);
  return 0;
}

// The architecture's part of an address space's teardown.
void arch_exit_mmap(struct mm_struct *mm);

// Switch this CPU from `prev` to `next`: ASID into EntryHi, directory to the refill handler,
// CPU masks. Takes interrupts off itself.
void switch_mm(struct mm_struct *prev, struct mm_struct *next);

// Forget `mm`'s ASID on this CPU (all its TLB entries become unreachable). Interrupts disabled.
void drop_mmu_context(struct mm_struct *mm, unsigned int cpu);

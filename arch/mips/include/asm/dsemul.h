// Delay-slot emulation frames: running the non-FP instruction in the delay slot of an emulated
// FP branch from a per-process page, followed by a break that brings the thread back.
#pragma once

#include <vorex/types.h>

struct mm_struct;
struct pt_regs;
struct task_struct;

// The frame page: 512 frames of two words at a fixed user address, just below the kernel.
inline constexpr unsigned long DSEMUL_PAGE = 0x7FFFF000ul;
inline constexpr int DSEMUL_FRAMES = 512;
inline constexpr u32 BREAK_MATH = 0x0202000Du;  // break 514, the frame's second word
struct emuframe {
  u32 emul;     // the delay-slot instruction
  u32 badinst;  // BREAK_MATH
};
static_assert(sizeof(struct emuframe) == 8 && DSEMUL_FRAMES * sizeof(struct emuframe) == 4096);
static_assert(DSEMUL_PAGE + 4096 == 0x80000000ul);
static_assert((BREAK_MATH & 0xFC00003Fu) == 0x0D && ((BREAK_MATH >> 16) & 0x3FF) == 514);

// Called by the breakpoint handler for break 514: true when the current thread was running its
// frame (EPC is then the continuation address and the frame free), false for a break 514 of
// the program's own.
bool do_dsemulret(struct pt_regs *regs);
// Frees tsk's frame if it holds one; true if it did. Called at thread exit and by do_dsemulret.
// Takes tsk's own lock.
bool dsemul_thread_cleanup(struct task_struct *tsk);
// Signal delivery's step before a signal frame is built: when the current thread is stopped in
// its frame, gives the frame up and moves EPC back to the branch (slot not run yet) or on to the
// continuation (slot run). True when it did.
bool dsemul_thread_rollback(struct pt_regs *regs);
// Frees mm's frame bitmap; the space is being torn down.
void dsemul_mm_cleanup(struct mm_struct *mm);
// Releases frame idx of mm and wakes every thread waiting for a frame. Takes dsemul_lock.
void free_emuframe(int idx, struct mm_struct *mm);

// The statistics getter of the "fpuemustats" debugfs files: data is the counter's byte offset
// in the per-CPU record; *val is its sum over the online CPUs. Always 0.
int fpuemu_stat_get(void *data, u64 *val);

// The vDSO: a one-page image of user code mapped into every program (the signal-return
// trampolines and the clock functions), and directly below it a read-only page of the
// timekeeper's state, which those functions read under a sequence count.
//
// This header is shared with the image's own sources (user code): plain C types only.
#pragma once

// The data page, as user space reads it. The timekeeper's writer makes seq_count odd around an
// update; a reader retries while it is odd or changed during its read.
struct vdso_data {
  unsigned long long xtime_sec;    // wall-clock seconds
  unsigned long long xtime_nsec;   // wall-clock nanoseconds << cs_shift
  unsigned int wall_to_mono_sec;   // wall-to-monotonic offset
  unsigned int wall_to_mono_nsec;
  unsigned int seq_count;
  unsigned int cs_shift;
  unsigned char clock_mode;        // 0: the counter is not for user space, use the system calls
  unsigned int cs_mult;            // the fields below only when clock_mode is not 0
  unsigned long long cs_cycle_last;
  unsigned long long cs_mask;
  int tz_minuteswest;              // sys_tz, only when clock_mode is not 0
  int tz_dsttime;
};
static_assert(__builtin_offsetof(struct vdso_data, xtime_sec) == 0);
static_assert(__builtin_offsetof(struct vdso_data, xtime_nsec) == 8);
static_assert(__builtin_offsetof(struct vdso_data, wall_to_mono_sec) == 16);
static_assert(__builtin_offsetof(struct vdso_data, wall_to_mono_nsec) == 20);
static_assert(__builtin_offsetof(struct vdso_data, seq_count) == 24);
static_assert(__builtin_offsetof(struct vdso_data, cs_shift) == 28);
static_assert(__builtin_offsetof(struct vdso_data, clock_mode) == 32);
static_assert(__builtin_offsetof(struct vdso_data, cs_mult) == 36);
static_assert(__builtin_offsetof(struct vdso_data, cs_cycle_last) == 40);
static_assert(__builtin_offsetof(struct vdso_data, cs_mask) == 48);
static_assert(__builtin_offsetof(struct vdso_data, tz_minuteswest) == 56);
static_assert(__builtin_offsetof(struct vdso_data, tz_dsttime) == 60);
static_assert(sizeof(struct vdso_data) <= 4096);

// The image: one page; the real-time signal return at +0x540, the plain one at +0x548.
#define VDSO_SIZE 4096
#define VDSO_OFF_RT_SIGRETURN 0x540
#define VDSO_OFF_SIGRETURN 0x548
// Their words: li v0, rt_sigreturn (4193) or sigreturn (4119), then syscall.
#define VDSO_INSN_LI_RT_SIGRETURN 0x24021061u
#define VDSO_INSN_LI_SIGRETURN 0x24021017u
#define VDSO_INSN_SYSCALL 0x0000000Cu
static_assert(VDSO_INSN_LI_RT_SIGRETURN == (0x24020000u | 4193) && VDSO_INSN_LI_SIGRETURN == (0x24020000u | 4119));

#if defined(__cplusplus) && !defined(VDSO_USER)
#include <vorex/mm_types.h>
#include <vorex/types.h>

struct vorex_binprm;

struct vdso_image {
  void *data;         // the image (page-aligned, in the kernel)
  unsigned long size; // a multiple of the page size
  unsigned long off_sigreturn;
  unsigned long off_rt_sigreturn;
  struct vm_special_mapping mapping;  // "[vdso]" and its pages
};
extern struct vdso_image vdso_image;
// The data page the kernel writes: a page of its own (page-aligned, static), so that nothing
// else becomes readable to user space with it.
union vdso_data_store {
  struct vdso_data data;
  u8 page[4096];
};
static_assert(sizeof(union vdso_data_store) == 4096);
extern union vdso_data_store vdso_data;
extern struct vm_special_mapping vdso_vvar_mapping;

// Publishing to the data page after a time zone change (update_vsyscall, after each timekeeper
// update, is the timekeeper's hook).
void update_vsyscall_tz();
// Maps the delay-slot frame page, the data page and the image into the current (new) address
// space; 0 or a negative errno (-EINTR when a fatal signal came while taking the lock).
int arch_setup_additional_pages(struct vorex_binprm *bprm, int uses_interp);
// Fills the image's page list.
int init_vdso();
#endif

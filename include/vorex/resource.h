// Resource usage: the record getrusage and the wait calls fill.
#pragma once

#include <vorex/types.h>

struct task_struct;

#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_BOTH (-2)  // self and children, for the wait calls
#define RUSAGE_THREAD 1

struct timeval_o32 {
  s32 tv_sec;
  s32 tv_usec;
};

// The o32 record: times, then fourteen long counters.
struct rusage {
  struct timeval_o32 ru_utime;
  struct timeval_o32 ru_stime;
  s32 ru_maxrss;  // kilobytes
  s32 ru_ixrss, ru_idrss, ru_isrss;
  s32 ru_minflt, ru_majflt;
  s32 ru_nswap;
  s32 ru_inblock, ru_oublock;
  s32 ru_msgsnd, ru_msgrcv;
  s32 ru_nsignals;
  s32 ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(struct rusage) == 72);
static_assert(__builtin_offsetof(struct rusage, ru_maxrss) == 16);
static_assert(__builtin_offsetof(struct rusage, ru_minflt) == 32);
static_assert(__builtin_offsetof(struct rusage, ru_majflt) == 36);
static_assert(__builtin_offsetof(struct rusage, ru_nvcsw) == 64);
static_assert(__builtin_offsetof(struct rusage, ru_nivcsw) == 68);

// Fills the user record `ru` with p's usage as `who` sees it; 0 or -EFAULT.
int getrusage(struct task_struct *p, int who, struct rusage *ru);

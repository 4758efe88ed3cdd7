// Resource limits, resource usage and process priorities: the user records and the kernel calls
// the exec, wait and /proc code share.
#pragma once

#include <vorex/jiffies.h>
#include <vorex/sched_signal.h>
#include <vorex/time64.h>
#include <vorex/types.h>

// Resource numbers (the MIPS numbering) past those of <vorex/sched_signal.h>.
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_CORE 4
#define RLIMIT_NOFILE 5
#define RLIMIT_AS 6
#define RLIMIT_RSS 7
#define RLIMIT_MEMLOCK 9
#define RLIMIT_LOCKS 10
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define RLIMIT_RTTIME 15
static_assert(RLIMIT_CPU == 0 && RLIMIT_STACK == 3 && RLIMIT_NPROC == 8 && RLIMIT_SIGPENDING == 11 &&
              RLIM_NLIMITS == 16 && RLIM_INFINITY == 0x7fffffff);

// prlimit64's record: all ones is infinity.
struct rlimit64 {
  u64 rlim_cur;
  u64 rlim_max;
};
#define RLIM64_INFINITY (~0ull)

#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_BOTH (-2)  // the wait code's: the task's own and its children's
#define RUSAGE_THREAD 1

struct rusage {
  struct timeval ru_utime;
  struct timeval ru_stime;
  long ru_maxrss;  // kilobytes
  long ru_ixrss, ru_idrss, ru_isrss;
  long ru_minflt, ru_majflt;
  long ru_nswap;
  long ru_inblock, ru_oublock;
  long ru_msgsnd, ru_msgrcv, ru_nsignals;
  long ru_nvcsw, ru_nivcsw;
};

struct tms {
  long tms_utime, tms_stime, tms_cutime, tms_cstime;
};

#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct rlimit) == 8 && sizeof(struct rlimit64) == 16);
static_assert(sizeof(struct rusage) == 72 && __builtin_offsetof(struct rusage, ru_maxrss) == 16 &&
              __builtin_offsetof(struct rusage, ru_minflt) == 32 && __builtin_offsetof(struct rusage, ru_majflt) == 36 &&
              __builtin_offsetof(struct rusage, ru_inblock) == 44 && __builtin_offsetof(struct rusage, ru_nvcsw) == 64 &&
              __builtin_offsetof(struct rusage, ru_nivcsw) == 68);
static_assert(sizeof(struct tms) == 16);
#endif

#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2
#define MIN_NICE (-20)
#define MAX_NICE 19

// Changes or reads limit `resource` of `tsk`'s thread group (either record may be NULL): 0,
// -EINVAL (bad resource, soft above hard), -EPERM (raising the hard limit without
// CAP_SYS_RESOURCE, or a file-count hard limit above the ceiling), -ESRCH (the task is exiting).
int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim);
// The usage of `p` for `who` (RUSAGE_SELF, RUSAGE_CHILDREN, RUSAGE_THREAD, RUSAGE_BOTH) into *r.
void getrusage(struct task_struct *p, int who, struct rusage *r);

// The restart record of a system call interrupted by a signal: the signal-return path restarts
// the call through `fn` when the handler returned -ERESTART_RESTARTBLOCK.
#pragma once

#include <vorex/time64.h>
#include <vorex/types.h>

struct timespec;
struct pollfd;

struct restart_block {
  long (*fn)(struct restart_block *);
  union {
    // hrtimer_nanosleep: the absolute end on the clock, and where the time left goes.
    struct {
      int clockid;
      struct timespec *rmtp;
      ktime_t expires;
    } nanosleep;
    // futex_wait: the word, the value waited for, the absolute expiry and the flags.
    struct {
      u32 *uaddr;
      u32 val;
      u32 flags;
      u32 bitset;
      s64 time;
    } futex;
    // poll: the records and, with has_timeout, the absolute end (monotonic).
    struct {
      struct pollfd *ufds;
      int nfds;
      int has_timeout;
      unsigned long tv_sec;
      unsigned long tv_nsec;
    } poll;
  };
};

// The record's function when there is nothing to restart: the call fails with EINTR.
long do_no_restart_syscall(struct restart_block *restart);

// The current thread's restart record.
struct restart_block *current_restart_block();

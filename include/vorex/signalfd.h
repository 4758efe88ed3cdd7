// Signal descriptors: reading one takes the reader's pending signals of a chosen set, each as a
// 128-byte record, instead of running a handler.
#pragma once

#include <vorex/fcntl.h>
#include <vorex/types.h>

struct sighand_struct;

#define SFD_CLOEXEC O_CLOEXEC
#define SFD_NONBLOCK O_NONBLOCK
static_assert(SFD_CLOEXEC == 0x80000 && SFD_NONBLOCK == 0x80);

// The record a read returns, in native byte order; fields a signal's class does not fill are 0.
struct signalfd_siginfo {
  u32 ssi_signo;
  s32 ssi_errno;
  s32 ssi_code;  // the low 16 bits of the kernel's code, sign-extended
  u32 ssi_pid;
  u32 ssi_uid;
  s32 ssi_fd;
  u32 ssi_tid;
  u32 ssi_band;
  u32 ssi_overrun;
  u32 ssi_trapno;
  s32 ssi_status;
  s32 ssi_int;
  u64 ssi_ptr;
  u64 ssi_utime;
  u64 ssi_stime;
  u64 ssi_addr;
  u16 ssi_addr_lsb;
  u8 __pad[46];
};
static_assert(sizeof(struct signalfd_siginfo) == 128);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_signo) == 0 &&
              __builtin_offsetof(struct signalfd_siginfo, ssi_errno) == 4 &&
              __builtin_offsetof(struct signalfd_siginfo, ssi_code) == 8 &&
              __builtin_offsetof(struct signalfd_siginfo, ssi_pid) == 12 &&
              __builtin_offsetof(struct signalfd_siginfo, ssi_uid) == 16 &&
              __builtin_offsetof(struct signalfd_siginfo, ssi_fd) == 20 &&
              __builtin_offsetof(struct signalfd_siginfo, ssi_tid) == 24 &&
              __builtin_offsetof(struct signalfd_siginfo, ssi_band) == 28 &&
              __builtin_offsetof(struct signalfd_siginfo, ssi_overrun) == 32 &&
              __builtin_offsetof(struct signalfd_siginfo, ssi_trapno) == 36 &&
              __builtin_offsetof(struct signalfd_siginfo, ssi_status) == 40 &&
              __builtin_offsetof(struct signalfd_siginfo, ssi_int) == 44 &&
              __builtin_offsetof(struct signalfd_siginfo, ssi_ptr) == 48 &&
              __builtin_offsetof(struct signalfd_siginfo, ssi_utime) == 56 &&
              __builtin_offsetof(struct signalfd_siginfo, ssi_stime) == 64 &&
              __builtin_offsetof(struct signalfd_siginfo, ssi_addr) == 72 &&
              __builtin_offsetof(struct signalfd_siginfo, ssi_addr_lsb) == 80);

// Called before a signal-handler table is freed: anyone still hooked on its signal-descriptor
// queue (an epoll watch of a descriptor polled through it) is woken with POLLHUP|POLLFREE and
// unhooks.
void signalfd_cleanup(struct sighand_struct *sighand);

extern "C" {
long sys_signalfd4(int ufd, const void *user_mask, size_t sizemask, int flags);
long sys_signalfd(int ufd, const void *user_mask, size_t sizemask);
}

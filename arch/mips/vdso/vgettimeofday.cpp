// The vDSO's clock functions: glibc calls them in place of the system calls. They read the
// kernel's data page (the page below the image) under its sequence count; while the clock mode
// byte is 0 the counter is not for user space and they make the system call instead.
#define VDSO_USER 1
#include <asm/vdso.h>

namespace {

// Every helper is inlined: a call between functions would go through the GOT, whose entries hold
// link-time addresses that nothing relocates.
#define VDSO_INLINE [[gnu::always_inline]] inline

typedef unsigned int u32;
typedef unsigned long long u64;

struct user_timespec {
  long tv_sec;
  long tv_nsec;
};
struct user_timeval {
  long tv_sec;
  long tv_usec;
};

constexpr long NR_gettimeofday = 4078, NR_clock_gettime = 4263, NR_clock_getres = 4264;
constexpr int CLOCK_REALTIME = 0, CLOCK_MONOTONIC = 1;
constexpr u32 NSEC_PER_SEC = 1000000000u;

// An o32 system call with two arguments: a3 set on return marks v0 as an error number.
VDSO_INLINE long syscall2(long nr, long a0, long a1) {
  register long v0 __asm__("$2") = nr;
  register long r4 __asm__("$4") = a0;
  register long r5 __asm__("$5") = a1;
  register long r7 __asm__("$7");
  __asm__ volatile("syscall"
                   : "+r"(v0), "+r"(r4), "+r"(r5), "=r"(r7)
                   :
                   : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25",
                     "hi", "lo", "memory");
  return r7 ? -v0 : v0;
}

// The image's own load address, found from the code without a relocation: the data page is the
// page below it.
VDSO_INLINE const volatile struct vdso_data *data_page() {
  unsigned long here;
  __asm__(".set push\n\t.set noreorder\n\t"
          "bal 1f\n\t"
          " nop\n\t"
          ".word __vdso_image_base - .\n"
          "1:\tlw %0, 0($31)\n\t"
          "addu %0, %0, $31\n\t"
          ".set pop"
          : "=r"(here)
          :
          : "$31");
  return (const volatile struct vdso_data *)(here - 4096);
}

VDSO_INLINE u32 read_begin(const volatile struct vdso_data *d) {
  u32 seq;
  while ((seq = d->seq_count) & 1) {
  }
  __asm__ volatile("sync" ::: "memory");
  return seq;
}
VDSO_INLINE bool read_retry(const volatile struct vdso_data *d, u32 seq) {
  __asm__ volatile("sync" ::: "memory");
  return d->seq_count != seq;
}

VDSO_INLINE u32 read_counter() {
  u32 count;
  __asm__ volatile(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(count));
  return count;
}

// Adds ns (below a few seconds) to a normalised time without a 64-bit division.
VDSO_INLINE void add_ns(struct user_timespec *ts, u64 sec, u64 ns) {
  while (ns >= NSEC_PER_SEC) {
    ns -= NSEC_PER_SEC;
    sec++;
  }
  ts->tv_sec = (long)sec;
  ts->tv_nsec = (long)ns;
}

// 0 with *ts filled from the data page, or -1 when the system call must answer.
VDSO_INLINE int from_data(int clock, struct user_timespec *ts) {
  if (clock != CLOCK_REALTIME && clock != CLOCK_MONOTONIC) return -1;
  const volatile struct vdso_data *d = data_page();
  u32 seq;
  u64 sec, ns;
  do {
    seq = read_begin(d);
    if (d->clock_mode == 0) return -1;
    const u64 cycles = (read_counter() - d->cs_cycle_last) & d->cs_mask;
    ns = (d->xtime_nsec + cycles * d->cs_mult) >> d->cs_shift;
    sec = d->xtime_sec;
    if (clock == CLOCK_MONOTONIC) {
      sec += d->wall_to_mono_sec;
      ns += d->wall_to_mono_nsec;
    }
  } while (read_retry(d, seq));
  add_ns(ts, sec, ns);
  return 0;
}

}  // namespace

extern "C" {
int __vdso_clock_gettime(int clock, struct user_timespec *ts);
int __vdso_gettimeofday(struct user_timeval *tv, void *tz);
int __vdso_clock_getres(int clock, struct user_timespec *res);
}

int __vdso_clock_gettime(int clock, struct user_timespec *ts) {
  if (from_data(clock, ts) == 0) return 0;
  return (int)syscall2(NR_clock_gettime, clock, (long)ts);
}

int __vdso_gettimeofday(struct user_timeval *tv, void *tz) {
  struct user_timespec ts;
  if (tz || from_data(CLOCK_REALTIME, &ts) != 0) return (int)syscall2(NR_gettimeofday, (long)tv, (long)tz);
  if (tv) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return 0;
}

int __vdso_clock_getres(int clock, struct user_timespec *res) {
  return (int)syscall2(NR_clock_getres, clock, (long)res);
}

// Poll: the event bits (this system's MIPS values) and the table a poll operation registers
// its wait queues with.
#pragma once

#include <vorex/types.h>

struct file;
struct wait_queue_head;

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLRDBAND 0x0080
#define POLLWRNORM POLLOUT
#define POLLWRBAND 0x0100
#define POLLMSG 0x0400
#define POLLRDHUP 0x2000
// Sent by the owner of a wait queue that is about to be freed: every hooked entry must unhook.
#define POLLFREE 0x4000

struct poll_table_struct;
typedef void (*poll_queue_proc)(struct file *file, struct wait_queue_head *q, struct poll_table_struct *p);

struct poll_table_struct {
  poll_queue_proc _qproc;
  unsigned long _key;
};
typedef struct poll_table_struct poll_table;

static inline void poll_wait(struct file *filp, struct wait_queue_head *q, poll_table *p) {
  if (p && p->_qproc && q) p->_qproc(filp, q, p);
}

// The busy-poll request bit a poll slot may also answer, and the sets select asks for.
#define POLL_BUSY_LOOP 0x8000
#define POLLIN_SET (POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR)
#define POLLOUT_SET (POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR)
#define POLLEX_SET (POLLPRI)
// What a file without a poll slot is: always readable and writable.
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM)
static_assert(POLLIN_SET == 0xd9 && POLLOUT_SET == 0x10c && POLLEX_SET == 0x2 && DEFAULT_POLLMASK == 0x45);
static_assert(POLLRDNORM == 0x40 && POLLRDBAND == 0x80 && POLLWRBAND == 0x100 && POLLNVAL == 0x20);

#if !defined(VOREX_NATIVE)
#include <vorex/wait.h>
#endif
#include <vorex/time64.h>

struct task_struct;

// One registration of a poll call on a wait queue: it holds a reference on the file.
struct poll_table_entry {
  struct file *filp;
  unsigned long key;  // the events it waits for
#if !defined(VOREX_NATIVE)
  struct wait_queue_entry wait;
  struct wait_queue_head *wait_address;
#endif
};

// A page of further registrations (newest first).
struct poll_table_page {
  struct poll_table_page *next;
  struct poll_table_entry *entry;  // the next free one
  struct poll_table_entry entries[];
};

#define N_INLINE_POLL_ENTRIES 18
#define POLL_TABLE_PAGE_ENTRIES ((4096 - sizeof(struct poll_table_page)) / sizeof(struct poll_table_entry))

// The state of one select or poll call, on the caller's stack.
struct poll_wqueues {
  poll_table pt;
  struct poll_table_page *table;
  struct task_struct *polling_task;
  int triggered;
  int error;
  int inline_index;
  struct poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};
#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct poll_table_entry) == 32 && POLL_TABLE_PAGE_ENTRIES == 127,
              "127 registrations fill a page after its two pointers");
#endif

static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc) {
  pt->_qproc = qproc;
  pt->_key = ~0ul;
}

void poll_initwait(struct poll_wqueues *pwq);
void poll_freewait(struct poll_wqueues *pwq);
// Sleeps until a registration is woken (-EINTR), `expires` passes (0) or, without `expires`,
// forever; state is the sleep state. Returns at once when a wake-up already came.
int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack);

// ---- Time-outs and buffers (portable arithmetic: select_time.cpp) ----------------------------
// Slack of a sleep of `remaining` (negative: 0) for a task of `nice`, real-time or not, whose own
// timer slack is `task_slack`: 0.1% of the time (0.5% for a positive nice), at most 100 ms, at
// least the task's slack; 0 for a real-time task.
u64 poll_slack_estimate(struct timespec64 remaining, int nice, bool rt, u64 task_slack);
// The end time `now` + (sec, nsec), saturating: -EINVAL for sec < 0 or nsec not below 10^9; a
// zero end time (no waiting) for (0, 0).
int poll_end_time(struct timespec64 *end, struct timespec64 now, s64 sec, s64 nsec);
// What is left of `end` at `now`, never negative.
struct timespec64 poll_remaining(struct timespec64 end, struct timespec64 now);
// The absolute expiry of an end time in nanoseconds, saturating at the largest time.
ktime_t poll_end_to_ktime(struct timespec64 end);
// The bytes of one select bitmap for n descriptors, and whether six of them fit the on-stack
// buffer of 256 bytes.
#define SELECT_STACK_ALLOC 256
static inline unsigned int select_bitmap_bytes(int n) { return 4 * (((unsigned int)n + 31) / 32); }
static inline bool select_bitmaps_on_stack(unsigned int bytes) { return bytes <= SELECT_STACK_ALLOC / 6; }
// Records of poll: 31 in the on-stack chunk, then chunks of at most 511.
#define POLL_STACK_ENTRIES 31
#define POLL_CHUNK_ENTRIES 511
// Busy polling: the deadline of a setting of `usecs` microseconds started at `now_ns`, in the
// clock's 1024-ns units; whether to go on polling at `now_ns`.
unsigned long busy_loop_deadline(unsigned long now_ns, unsigned int usecs);
bool busy_loop_timeout(unsigned long deadline, unsigned long now_ns);
// The network's busy-poll setting in microseconds (0: no busy polling).
extern unsigned int sysctl_net_busy_poll;
static inline bool net_busy_loop_on(unsigned int setting) { return setting != 0; }

// ---- The calls -------------------------------------------------------------------------------
struct timespec64;
// The slack of a sleep until `end` for the current task.
u64 select_estimate_accuracy(struct timespec64 *end);
int poll_select_set_timeout(struct timespec64 *end, s64 sec, s64 nsec);

// The six bitmaps of select: three asked, three answered.
struct fd_set_bits {
  unsigned long *in, *out, *ex;
  unsigned long *res_in, *res_out, *res_ex;
};
int do_select(int n, struct fd_set_bits *fds, struct timespec64 *end);
int core_sys_select(int n, unsigned long *inp, unsigned long *outp, unsigned long *exp, struct timespec64 *end);

// The o32 poll record.
struct pollfd {
  int fd;
  short events;
  short revents;
};
static_assert(sizeof(struct pollfd) == 8 && __builtin_offsetof(struct pollfd, events) == 4 &&
              __builtin_offsetof(struct pollfd, revents) == 6);
int do_sys_poll(struct pollfd *ufds, unsigned int nfds, struct timespec64 *end);

struct timeval;
struct timespec;
extern "C" {
long sys_select(int n, unsigned long *inp, unsigned long *outp, unsigned long *exp, struct timeval *tvp);
long sys_pselect6(int n, unsigned long *inp, unsigned long *outp, unsigned long *exp, struct timespec *tsp,
                  void *sig);
long sys_poll(struct pollfd *ufds, unsigned int nfds, int timeout_msecs);
long sys_ppoll(struct pollfd *ufds, unsigned int nfds, struct timespec *tsp, const void *sigmask,
               size_t sigsetsize);
}

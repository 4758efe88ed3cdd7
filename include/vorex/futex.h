// Futexes: 32-bit words in user memory on which user space builds its locks, condition variables
// and semaphores; the kernel only queues the contended waiters and wakes them. Also the
// priority-inheritance futexes and the robust lists that the kernel walks when a thread dies.
#pragma once

#include <vorex/errno.h>
#include <vorex/types.h>

struct task_struct;
struct mm_struct;
struct timespec;

// Commands of the futex system call (the op word without its two flag bits).
#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_FD 2  // removed: ENOSYS
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12

#define FUTEX_PRIVATE_FLAG 128
#define FUTEX_CLOCK_REALTIME 256
#define FUTEX_CMD_MASK (~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME))
#define FUTEX_BITSET_MATCH_ANY 0xffffffffu

// The word of a priority-inheritance futex.
#define FUTEX_WAITERS 0x80000000u
#define FUTEX_OWNER_DIED 0x40000000u
#define FUTEX_TID_MASK 0x3fffffffu

// The wake-op encoding (val3): op << 28 | cmp << 24 | oparg << 12 | cmparg.
#define FUTEX_OP_SET 0
#define FUTEX_OP_ADD 1
#define FUTEX_OP_OR 2
#define FUTEX_OP_ANDN 3
#define FUTEX_OP_XOR 4
#define FUTEX_OP_OPARG_SHIFT 8  // with op: the argument is 1 << (oparg mod 32)
#define FUTEX_OP_CMP_EQ 0
#define FUTEX_OP_CMP_NE 1
#define FUTEX_OP_CMP_LT 2
#define FUTEX_OP_CMP_LE 3
#define FUTEX_OP_CMP_GT 4
#define FUTEX_OP_CMP_GE 5

// The robust-list head in user memory (o32: 12 bytes). Bit 0 of a next or pending pointer marks
// the entry it points to as a priority-inheritance futex.
struct robust_list {
  struct robust_list *next;
};
struct robust_list_head {
  struct robust_list list;
  long futex_offset;
  struct robust_list *list_op_pending;
};
#if !defined(VOREX_NATIVE)  // the host tests build this header with 64-bit pointers
static_assert(sizeof(struct robust_list_head) == 12, "the o32 robust-list head is 12 bytes");
static_assert(__builtin_offsetof(struct robust_list_head, list) == 0);
static_assert(__builtin_offsetof(struct robust_list_head, futex_offset) == 4);
static_assert(__builtin_offsetof(struct robust_list_head, list_op_pending) == 8);
#endif

// The exit walk visits at most this many entries (long or circular lists end there).
#define ROBUST_LIST_LIMIT 2048

static_assert(FUTEX_TID_MASK == 0x3fffffffu && FUTEX_OWNER_DIED == 0x40000000u && FUTEX_WAITERS == 0x80000000u);
static_assert(EDEADLK == 45 && ETIMEDOUT == 145 && EAGAIN == 11 && ENOSYS == 89);
static_assert(ERESTARTSYS == 512 && ERESTARTNOINTR == 513 && ERESTART_RESTARTBLOCK == 516);

// Set at boot when compare-and-exchange on user memory works; without it the PI commands, the
// robust-list calls and the exit walks are off.
extern bool futex_cmpxchg_enabled;

// ---- Argument decoding (portable: futex_decode.cpp) ----

// A decoded wake-op: the operation on the second word and the comparison of its old value.
struct futex_op_code {
  int op;      // FUTEX_OP_SET..FUTEX_OP_XOR
  u32 oparg;   // already shifted when FUTEX_OP_OPARG_SHIFT was given
  int cmp;     // FUTEX_OP_CMP_EQ..FUTEX_OP_CMP_GE
  int cmparg;  // signed 12 bits
};
// 0, or -ENOSYS for an operation or comparison outside the table (nothing is to be changed then).
[[nodiscard]] int futex_decode_op(u32 encoded_op, struct futex_op_code *out);
// The new value of the word for `old`.
u32 futex_op_apply(const struct futex_op_code *op, u32 old);
// The comparison of the word's old value with the comparison argument (signed).
bool futex_op_compare(const struct futex_op_code *op, u32 old);
// Buckets for `possible_cpus` CPUs before the allocator's rounding: 256 per CPU, a power of two.
unsigned long futex_hash_size(unsigned int possible_cpus);
// Checks the command word: 0, or -ENOSYS for command 2, an unknown command, the real-time clock
// flag on a command that does not wait, or a PI command without compare-and-exchange.
[[nodiscard]] int futex_check_cmd(int op, bool cmpxchg_enabled);
// Whether the command reads a time value from its fourth argument (else that is a count).
bool futex_cmd_has_timeout(int cmd);
// Converts the time value of `cmd` to an absolute expiry in ns: FUTEX_WAIT's is relative to `now`
// (the sum saturates), the others' absolute. -EINVAL for negative seconds or nanoseconds not
// below 10^9.
[[nodiscard]] int futex_timeout_ns(int cmd, s32 tv_sec, s32 tv_nsec, s64 now, s64 *expires);

// ---- Kernel interface ----
long do_futex(u32 *uaddr, int op, u32 val, s64 *timeout, u32 *uaddr2, u32 val2, u32 val3);
// Boot: the hash table and the compare-and-exchange probe.
int futex_init();
// Exit and exec: the dying thread's robust futexes are marked owner-died and one waiter woken;
// the PI futexes it owns pass to their top waiters.
void exit_robust_list(struct task_struct *curr);
void exit_pi_state_list(struct task_struct *curr);
// Marks the futex at uaddr dead when `curr` owns it: 0, or -1 when the word cannot be accessed.
int handle_futex_death(u32 *uaddr, struct task_struct *curr, int pi);

extern "C" long sys_futex(u32 *uaddr, int op, u32 val, struct timespec *utime, u32 *uaddr2, u32 val3);
extern "C" long sys_set_robust_list(struct robust_list_head *head, size_t len);
extern "C" long sys_get_robust_list(int pid, struct robust_list_head **head_ptr, size_t *len_ptr);

/* The futex system call as user space drives it directly: argument checks, waits and wakes
 * between threads, requeue and wake-op, bitsets, shared keys across fork, the PI commands and the
 * robust lists. */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

/* The futex call's commands, flags, word bits, wake-op encoding and robust-list records, as the
 * kernel's system-call interface defines them (the test keeps its own copy). */
enum {
  FUTEX_WAIT = 0, FUTEX_WAKE = 1, FUTEX_REQUEUE = 3, FUTEX_CMP_REQUEUE = 4, FUTEX_WAKE_OP = 5,
  FUTEX_LOCK_PI = 6, FUTEX_UNLOCK_PI = 7, FUTEX_TRYLOCK_PI = 8, FUTEX_WAIT_BITSET = 9,
  FUTEX_WAKE_BITSET = 10, FUTEX_WAIT_REQUEUE_PI = 11, FUTEX_CMP_REQUEUE_PI = 12,
  FUTEX_PRIVATE_FLAG = 128, FUTEX_CLOCK_REALTIME = 256,
};
#define FUTEX_WAIT_PRIVATE (FUTEX_WAIT | FUTEX_PRIVATE_FLAG)
#define FUTEX_WAKE_PRIVATE (FUTEX_WAKE | FUTEX_PRIVATE_FLAG)
#define FUTEX_CMP_REQUEUE_PRIVATE (FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG)
#define FUTEX_WAKE_OP_PRIVATE (FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG)
#define FUTEX_LOCK_PI_PRIVATE (FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG)
#define FUTEX_UNLOCK_PI_PRIVATE (FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG)
#define FUTEX_TRYLOCK_PI_PRIVATE (FUTEX_TRYLOCK_PI | FUTEX_PRIVATE_FLAG)
#define FUTEX_WAIT_BITSET_PRIVATE (FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG)
#define FUTEX_WAKE_BITSET_PRIVATE (FUTEX_WAKE_BITSET | FUTEX_PRIVATE_FLAG)
#define FUTEX_WAIT_REQUEUE_PI_PRIVATE (FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE_FLAG)
#define FUTEX_CMP_REQUEUE_PI_PRIVATE (FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG)
#define FUTEX_BITSET_MATCH_ANY 0xffffffffu
#define FUTEX_WAITERS 0x80000000u
#define FUTEX_OWNER_DIED 0x40000000u
#define FUTEX_TID_MASK 0x3fffffffu
enum { FUTEX_OP_SET = 0, FUTEX_OP_ADD = 1, FUTEX_OP_OR = 2, FUTEX_OP_ANDN = 3, FUTEX_OP_XOR = 4 };
#define FUTEX_OP_OPARG_SHIFT 8
enum { FUTEX_OP_CMP_EQ = 0, FUTEX_OP_CMP_NE = 1, FUTEX_OP_CMP_LT = 2, FUTEX_OP_CMP_LE = 3,
       FUTEX_OP_CMP_GT = 4, FUTEX_OP_CMP_GE = 5 };
#define FUTEX_OP(op, oparg, cmp, cmparg) \
  ((((op) & 0xf) << 28) | (((cmp) & 0xf) << 24) | (((oparg) & 0xfff) << 12) | ((cmparg) & 0xfff))
struct robust_list {
  struct robust_list *next;
};
struct robust_list_head {
  struct robust_list list;
  long futex_offset;
  struct robust_list *list_op_pending;
};

static long futex(volatile uint32_t *uaddr, int op, uint32_t val, const void *t, volatile uint32_t *uaddr2,
                  uint32_t val3) {
  return syscall(SYS_futex, uaddr, op, val, t, uaddr2, val3);
}

static pid_t gettid_(void) { return (pid_t)syscall(SYS_gettid); }

/* Spins (yielding) until *p reaches want, at most ~2 s of sleeps. */
static int wait_for(volatile int *p, int want) {
  for (int i = 0; i < 20000 && __atomic_load_n(p, __ATOMIC_SEQ_CST) < want; i++) usleep(100);
  return __atomic_load_n(p, __ATOMIC_SEQ_CST) >= want;
}

UTEST(futex, argument_errors) {
  static uint32_t w[2] __attribute__((aligned(8)));
  struct timespec bad[] = {{-1, 0}, {0, 1000000000}};
  for (unsigned i = 0; i < 2; i++) UEXPECT_ERRNO(EINVAL, futex(w, FUTEX_WAIT_PRIVATE, 0, &bad[i], 0, 0));
  /* Misaligned, outside user space, and the commands that do not exist or take no clock. */
  UEXPECT_ERRNO(EINVAL, futex((uint32_t *)((char *)w + 2), FUTEX_WAKE, 1, 0, 0, 0));
  UEXPECT_ERRNO(EFAULT, futex((uint32_t *)0x80000000u, FUTEX_WAKE_PRIVATE, 1, 0, 0, 0));
  static const int nosys[] = {FUTEX_WAKE | FUTEX_CLOCK_REALTIME, 2, 13, 0x7f};
  for (unsigned i = 0; i < sizeof(nosys) / sizeof(nosys[0]); i++) UEXPECT_ERRNO(ENOSYS, futex(w, nosys[i], 1, 0, 0, 0));
  UEXPECT_ERRNO(EINVAL, futex(w, FUTEX_WAIT_BITSET_PRIVATE, 0, 0, 0, 0));
  UEXPECT_ERRNO(EINVAL, futex(w, FUTEX_WAKE_BITSET_PRIVATE, 1, 0, 0, 0));
  /* The 64-bit time variant is not in this system's table: glibc falls back from it. */
  UEXPECT_ERRNO(ENOSYS, syscall(4422, w, FUTEX_WAKE_PRIVATE, 1, 0, 0, 0));
}

UTEST(futex, wait_returns_at_once) {
  static uint32_t w = 5;
  UEXPECT_ERRNO(EAGAIN, futex(&w, FUTEX_WAIT_PRIVATE, 4, 0, 0, 0));
  struct timespec zero = {0, 0}, t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  UEXPECT_ERRNO(ETIMEDOUT, futex(&w, FUTEX_WAIT_PRIVATE, 5, &zero, 0, 0));
  struct timespec ms20 = {0, 20000000};
  UEXPECT_ERRNO(ETIMEDOUT, futex(&w, FUTEX_WAIT_PRIVATE, 5, &ms20, 0, 0));
  clock_gettime(CLOCK_MONOTONIC, &t1);
  long long ns = (t1.tv_sec - t0.tv_sec) * 1000000000ll + (t1.tv_nsec - t0.tv_nsec);
  UEXPECT_TRUE(ns >= 20000000 && ns < 60000000);
  /* Nobody waits: a wake wakes nobody, whatever the count. */
  UEXPECT_EQ(0, futex(&w, FUTEX_WAKE_PRIVATE, 0, 0, 0, 0));
}

/* Waiter threads: each waits on word (private) with its bitset, then counts itself out. */
struct waiter_arg {
  volatile uint32_t *word;
  uint32_t bitset;
  volatile int *started, *done;
  long ret;
};

static void *waiter(void *p) {
  struct waiter_arg *a = p;
  __atomic_add_fetch(a->started, 1, __ATOMIC_SEQ_CST);
  a->ret = futex(a->word, FUTEX_WAIT_BITSET_PRIVATE, 0, 0, 0, a->bitset);
  __atomic_add_fetch(a->done, 1, __ATOMIC_SEQ_CST);
  return 0;
}

UTEST(futex, cmp_requeue_moves_the_rest) {
  enum { N = 20 };
  static uint32_t w1, w2;
  static volatile int started, done;
  pthread_t t[N];
  struct waiter_arg a[N];
  for (int i = 0; i < N; i++) {
    a[i] = (struct waiter_arg){&w1, FUTEX_BITSET_MATCH_ANY, &started, &done, -2};
    UASSERT_EQ(0, pthread_create(&t[i], 0, waiter, &a[i]));
  }
  UASSERT_TRUE(wait_for(&started, N));
  usleep(20000); /* all of them asleep in the kernel */
  /* A stale expected value moves nobody. */
  UEXPECT_ERRNO(EAGAIN, futex(&w1, FUTEX_CMP_REQUEUE_PRIVATE, 1, (void *)10, &w2, 1));
  UEXPECT_EQ(0, done);
  UEXPECT_EQ(11, futex(&w1, FUTEX_CMP_REQUEUE_PRIVATE, 1, (void *)10, &w2, 0));
  UEXPECT_TRUE(wait_for(&done, 1));
  usleep(20000);
  UEXPECT_EQ(1, done);
  /* The ten moved ones answer only to the second word now. */
  UEXPECT_EQ(10, futex(&w2, FUTEX_WAKE_PRIVATE, 100, 0, 0, 0));
  UEXPECT_TRUE(wait_for(&done, 11));
  /* And the nine left on the first word. */
  UEXPECT_EQ(9, futex(&w1, FUTEX_WAKE_PRIVATE, 100, 0, 0, 0));
  for (int i = 0; i < N; i++) pthread_join(t[i], 0);
  for (int i = 0; i < N; i++) UEXPECT_EQ(0, a[i].ret);
}

UTEST(futex, wake_bitset_picks_its_waiters) {
  static uint32_t w;
  static volatile int started, done;
  pthread_t t[4];
  struct waiter_arg a[4];
  static const uint32_t sets[4] = {0x1, 0x2, 0x3, 0x4};
  for (int i = 0; i < 4; i++) {
    a[i] = (struct waiter_arg){&w, sets[i], &started, &done, -2};
    UASSERT_EQ(0, pthread_create(&t[i], 0, waiter, &a[i]));
  }
  UASSERT_TRUE(wait_for(&started, 4));
  usleep(20000);
  UEXPECT_EQ(2, futex(&w, FUTEX_WAKE_BITSET_PRIVATE, 10, 0, 0, 0x1));
  UEXPECT_TRUE(wait_for(&done, 2));
  UEXPECT_EQ(2, futex(&w, FUTEX_WAKE_PRIVATE, 10, 0, 0, 0));
  for (int i = 0; i < 4; i++) pthread_join(t[i], 0);
}

UTEST(futex, wake_op_encodings) {
  static uint32_t w1, w2;
  static volatile int started, done;
  pthread_t t;
  struct waiter_arg a = {&w2, FUTEX_BITSET_MATCH_ANY, &started, &done, -2};
  UASSERT_EQ(0, pthread_create(&t, 0, waiter, &a));
  UASSERT_TRUE(wait_for(&started, 1));
  usleep(20000);
  /* ADD 1, compare GT 0 on 0: the word becomes 1 and the comparison is false: nobody woken. */
  UEXPECT_EQ(0, futex(&w1, FUTEX_WAKE_OP_PRIVATE, 1, (void *)1, &w2, FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_GT, 0)));
  UEXPECT_EQ(1, w2);
  /* SET 0, compare EQ 1 on 1: true, the waiter on the second word (its value changed back) goes. */
  UEXPECT_EQ(1, futex(&w1, FUTEX_WAKE_OP_PRIVATE, 1, (void *)1, &w2, FUTEX_OP(FUTEX_OP_SET, 0, FUTEX_OP_CMP_EQ, 1)));
  UEXPECT_TRUE(wait_for(&done, 1));
  pthread_join(t, 0);
  /* The shifted argument is taken modulo 32: 1 << 33 is 2. */
  w2 = 0;
  UEXPECT_EQ(0, futex(&w1, FUTEX_WAKE_OP_PRIVATE, 1, (void *)1, &w2,
                      FUTEX_OP((FUTEX_OP_OR | FUTEX_OP_OPARG_SHIFT), 33, FUTEX_OP_CMP_EQ, 0)));
  UEXPECT_EQ(2, w2);
  /* An operation or comparison outside the table changes nothing. */
  UEXPECT_ERRNO(ENOSYS, futex(&w1, FUTEX_WAKE_OP_PRIVATE, 1, (void *)1, &w2, (5u << 28) | (1 << 12)));
  UEXPECT_ERRNO(ENOSYS, futex(&w1, FUTEX_WAKE_OP_PRIVATE, 1, (void *)1, &w2, (1u << 28) | (6u << 24) | (1 << 12)));
  UEXPECT_EQ(2, w2);
}

/* Rounds of "set the word and wake" against "wait on the old value": a lost wake-up hangs. */
static volatile uint32_t pp_word;
static void *pingpong_peer(void *p) {
  long rounds = (long)p;
  for (long i = 0; i < rounds; i++) {
    while (__atomic_load_n(&pp_word, __ATOMIC_SEQ_CST) == 2 * i) futex(&pp_word, FUTEX_WAIT_PRIVATE, 2 * i, 0, 0, 0);
    __atomic_store_n(&pp_word, 2 * i + 2, __ATOMIC_SEQ_CST);
    futex(&pp_word, FUTEX_WAKE_PRIVATE, 1, 0, 0, 0);
  }
  return 0;
}

UTEST(futex, ping_pong_loses_no_wake) {
  enum { ROUNDS = 2000 };
  pthread_t t;
  UASSERT_EQ(0, pthread_create(&t, 0, pingpong_peer, (void *)(long)ROUNDS));
  for (long i = 0; i < ROUNDS; i++) {
    __atomic_store_n(&pp_word, 2 * i + 1, __ATOMIC_SEQ_CST);
    futex(&pp_word, FUTEX_WAKE_PRIVATE, 1, 0, 0, 0);
    while (__atomic_load_n(&pp_word, __ATOMIC_SEQ_CST) == 2 * i + 1)
      futex(&pp_word, FUTEX_WAIT_PRIVATE, 2 * i + 1, 0, 0, 0);
  }
  pthread_join(t, 0);
  UEXPECT_EQ(2 * ROUNDS, pp_word);
}

UTEST(futex, stop_and_continue_keep_the_first_deadline) {
  /* A child's 100 ms wait is stopped and continued on the way: the restarted wait still ends
   * 100 ms after it began. */
  pid_t pid = fork();
  UASSERT_TRUE(pid >= 0);
  if (pid == 0) {
    static uint32_t w;
    struct timespec t0, t1, rel = {0, 100000000};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    long r = futex(&w, FUTEX_WAIT_PRIVATE, 0, &rel, 0, 0);
    int err = errno;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    long long ns = (t1.tv_sec - t0.tv_sec) * 1000000000ll + (t1.tv_nsec - t0.tv_nsec);
    _exit(r == -1 && err == ETIMEDOUT ? (ns >= 100000000 && ns < 102000000 ? 0 : 2) : 1);
  }
  usleep(30000);
  kill(pid, SIGSTOP);
  usleep(20000);
  kill(pid, SIGCONT);
  int status = -1;
  UEXPECT_EQ(pid, waitpid(pid, &status, 0));
  UEXPECT_TRUE(WIFEXITED(status));
  UEXPECT_EQ(0, WEXITSTATUS(status));
}

UTEST(futex, shared_anonymous_key_across_fork) {
  /* The page is at different addresses in parent and child: the key is the page, not the address. */
  uint32_t *p = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  UASSERT_TRUE(p != MAP_FAILED);
  p[1] = 0;
  pid_t pid = fork();
  UASSERT_TRUE(pid >= 0);
  if (pid == 0) {
    uint32_t *q = mmap(0, 4096 * 3, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    (void)q;
    __atomic_store_n(&p[1], 1, __ATOMIC_SEQ_CST);
    long r = futex(&p[0], FUTEX_WAIT, 0, 0, 0, 0);
    _exit(r == 0 ? 0 : 1);
  }
  while (__atomic_load_n(&p[1], __ATOMIC_SEQ_CST) == 0) usleep(1000);
  usleep(20000);
  /* The private form names the parent's own key only. */
  UEXPECT_EQ(0, futex(&p[0], FUTEX_WAKE_PRIVATE, 1, 0, 0, 0));
  UEXPECT_EQ(1, futex(&p[0], FUTEX_WAKE, 1, 0, 0, 0));
  int status = -1;
  UEXPECT_EQ(pid, waitpid(pid, &status, 0));
  UEXPECT_EQ(0, status);
}

/* ---- PI futexes ---- */

UTEST(futex, pi_word_rules) {
  static uint32_t w;
  uint32_t tid = gettid_();
  w = tid;
  UEXPECT_ERRNO(EDEADLK, futex(&w, FUTEX_LOCK_PI_PRIVATE, 0, 0, 0, 0));
  /* Unowned with only flag bits: the kernel takes it; the owner-died bit stays. */
  w = FUTEX_WAITERS;
  UEXPECT_EQ(0, futex(&w, FUTEX_LOCK_PI_PRIVATE, 0, 0, 0, 0));
  UEXPECT_EQ(tid, w);
  UEXPECT_EQ(0, futex(&w, FUTEX_UNLOCK_PI_PRIVATE, 0, 0, 0, 0));
  UEXPECT_EQ(0, w);
  w = FUTEX_OWNER_DIED;
  UEXPECT_EQ(0, futex(&w, FUTEX_LOCK_PI_PRIVATE, 0, 0, 0, 0));
  UEXPECT_EQ(tid | FUTEX_OWNER_DIED, w);
  /* Unlock drops the owner-died bit. */
  UEXPECT_EQ(0, futex(&w, FUTEX_UNLOCK_PI_PRIVATE, 0, 0, 0, 0));
  UEXPECT_EQ(0, w);
  /* Not the owner. */
  w = getppid();
  UEXPECT_ERRNO(EPERM, futex(&w, FUTEX_UNLOCK_PI_PRIVATE, 0, 0, 0, 0));
  /* Owned by another: trylock does not sleep. */
  UEXPECT_ERRNO(EAGAIN, futex(&w, FUTEX_TRYLOCK_PI_PRIVATE, 0, 0, 0, 0));
  /* No such owner. */
  w = 0x3ffffff0;
  UEXPECT_ERRNO(ESRCH, futex(&w, FUTEX_LOCK_PI_PRIVATE, 0, 0, 0, 0));
  /* Bad requeue-PI arguments. */
  static uint32_t w2;
  UEXPECT_ERRNO(EINVAL, futex(&w, FUTEX_CMP_REQUEUE_PI_PRIVATE, 2, (void *)1, &w2, w));
  UEXPECT_ERRNO(EINVAL, futex(&w, FUTEX_CMP_REQUEUE_PI_PRIVATE, 1, (void *)1, &w, w));
  UEXPECT_ERRNO(EINVAL, futex(&w, FUTEX_WAIT_REQUEUE_PI_PRIVATE, 0, 0, &w, 0));
}

static uint32_t pi_word;
static volatile int pi_phase;
static long pi_waiter_ret = -2;
static void *pi_waiter(void *p) {
  (void)p;
  pi_phase = 1;
  pi_waiter_ret = futex(&pi_word, FUTEX_LOCK_PI_PRIVATE, 0, 0, 0, 0);
  pi_phase = 2;
  return 0;
}
static pid_t pi_waiter_tid;
static void *pi_waiter_tid_first(void *p) {
  pi_waiter_tid = gettid_();
  return pi_waiter(p);
}

UTEST(futex, pi_unlock_hands_over) {
  uint32_t tid = gettid_();
  pi_word = tid;
  pthread_t t;
  UASSERT_EQ(0, pthread_create(&t, 0, pi_waiter_tid_first, 0));
  UASSERT_TRUE(wait_for(&pi_phase, 1));
  for (int i = 0; i < 1000 && !(__atomic_load_n(&pi_word, __ATOMIC_SEQ_CST) & FUTEX_WAITERS); i++) usleep(1000);
  usleep(10000);
  UEXPECT_EQ(tid | FUTEX_WAITERS, pi_word);
  /* A plain wake meeting a PI waiter is an error. */
  UEXPECT_ERRNO(EINVAL, futex(&pi_word, FUTEX_WAKE_PRIVATE, 1, 0, 0, 0));
  UEXPECT_EQ(0, futex(&pi_word, FUTEX_UNLOCK_PI_PRIVATE, 0, 0, 0, 0));
  UEXPECT_TRUE(wait_for(&pi_phase, 2));
  UEXPECT_EQ(0, pi_waiter_ret);
  UEXPECT_EQ((uint32_t)pi_waiter_tid | FUTEX_WAITERS, pi_word);
  pthread_join(t, 0);
}

UTEST(futex, pi_owner_rewritten_under_a_waiter) {
  uint32_t tid = gettid_();
  pi_word = tid;
  pi_phase = 0;
  pthread_t t;
  UASSERT_EQ(0, pthread_create(&t, 0, pi_waiter, 0));
  UASSERT_TRUE(wait_for(&pi_phase, 1));
  for (int i = 0; i < 1000 && !(__atomic_load_n(&pi_word, __ATOMIC_SEQ_CST) & FUTEX_WAITERS); i++) usleep(1000);
  usleep(10000);
  /* User space breaks the protocol: the next locker's attach finds the owner inconsistent. */
  uint32_t saved = pi_word;
  pi_word = (uint32_t)getppid() | FUTEX_WAITERS;
  UEXPECT_ERRNO(EINVAL, futex(&pi_word, FUTEX_TRYLOCK_PI_PRIVATE, 0, 0, 0, 0));
  pi_word = saved;
  UEXPECT_EQ(0, futex(&pi_word, FUTEX_UNLOCK_PI_PRIVATE, 0, 0, 0, 0));
  UEXPECT_TRUE(wait_for(&pi_phase, 2));
  pthread_join(t, 0);
}

/* ---- Robust lists ---- */

struct robust_lock {
  struct robust_list link;
  uint32_t word;
};

UTEST(futex, robust_list_calls) {
  struct robust_list_head *head;
  size_t len = 0;
  UEXPECT_EQ(0, syscall(SYS_get_robust_list, 0, &head, &len));
  UEXPECT_EQ(12, len);
  /* glibc registered its head at start-up. */
  UEXPECT_TRUE(head != 0);
  UEXPECT_ERRNO(EINVAL, syscall(SYS_set_robust_list, head, 8));
  UEXPECT_ERRNO(ESRCH, syscall(SYS_get_robust_list, 0x3ffffff0, &head, &len));
  UEXPECT_ERRNO(EFAULT, syscall(SYS_get_robust_list, 0, (void *)0x80000000u, &len));
}

/* A child thread that dies holding `n` robust futexes of the list (the pending one too). */
static struct robust_lock *locks;
static struct robust_list_head child_head;
static int nlocks, circular;
static void *die_holding(void *p) {
  (void)p;
  uint32_t tid = gettid_();
  child_head.list.next = nlocks ? &locks[0].link : &child_head.list;
  child_head.futex_offset = offsetof(struct robust_lock, word);
  for (int i = 0; i < nlocks; i++) {
    locks[i].word = tid | (i == 0 ? FUTEX_WAITERS : 0u);
    locks[i].link.next = i + 1 < nlocks ? &locks[i + 1].link : circular ? &locks[0].link : &child_head.list;
  }
  /* A pending entry outside the list. */
  static struct robust_lock pending;
  pending.word = tid;
  child_head.list_op_pending = &pending.link;
  syscall(SYS_set_robust_list, &child_head, sizeof(child_head));
  syscall(SYS_exit, 0);
  return 0;
}

static int robust_run(int n, int circ, uint32_t **pending_word) {
  nlocks = n;
  circular = circ;
  pthread_t t;
  if (pthread_create(&t, 0, die_holding, 0)) return -1;
  pthread_join(t, 0);
  *pending_word = &((struct robust_lock *)child_head.list_op_pending)->word;
  return 0;
}

UTEST(futex, robust_exit_walk) {
  static struct robust_lock many[3000];
  locks = many;
  uint32_t *pending;
  /* A list of 3000: the first 2048 entries and the pending one are marked, no more. */
  UASSERT_EQ(0, robust_run(3000, 0, &pending));
  UEXPECT_EQ(FUTEX_WAITERS | FUTEX_OWNER_DIED, many[0].word);
  UEXPECT_EQ(FUTEX_OWNER_DIED, many[2047].word);
  UEXPECT_TRUE(!(many[2048].word & FUTEX_OWNER_DIED));
  UEXPECT_EQ(FUTEX_OWNER_DIED, *pending);
  /* A circular list of 10 ends at the limit, every entry marked. */
  UASSERT_EQ(0, robust_run(10, 1, &pending));
  for (int i = 1; i < 10; i++) UEXPECT_EQ(FUTEX_OWNER_DIED, many[i].word);
  UEXPECT_EQ(FUTEX_OWNER_DIED, *pending);
}

static volatile uint32_t go_word;
static void *hold_then_die(void *p) {
  struct robust_lock *l = p;
  __atomic_store_n(&l->word, (uint32_t)gettid_() | FUTEX_WAITERS, __ATOMIC_SEQ_CST);
  child_head.list.next = &l->link;
  l->link.next = &child_head.list;
  child_head.futex_offset = offsetof(struct robust_lock, word);
  child_head.list_op_pending = 0;
  syscall(SYS_set_robust_list, &child_head, sizeof(child_head));
  while (!go_word) futex(&go_word, FUTEX_WAIT_PRIVATE, 0, 0, 0, 0);
  syscall(SYS_exit, 0);
  return 0;
}
static void *wait_on_owned(void *p) {
  struct waiter_arg *a = p;
  uint32_t v;
  while (!((v = __atomic_load_n(a->word, __ATOMIC_SEQ_CST)) & FUTEX_TID_MASK)) usleep(1000);
  __atomic_add_fetch(a->started, 1, __ATOMIC_SEQ_CST);
  a->ret = futex(a->word, FUTEX_WAIT, v, 0, 0, 0);
  __atomic_add_fetch(a->done, 1, __ATOMIC_SEQ_CST);
  return 0;
}

UTEST(futex, robust_owner_death_wakes_a_waiter) {
  /* A thread dies holding a robust (non-PI) futex with a waiter: the word keeps the waiters bit,
   * gains owner-died, and the waiter is woken. */
  static struct robust_lock l;
  static volatile int started, done;
  struct waiter_arg a = {&l.word, FUTEX_BITSET_MATCH_ANY, &started, &done, -2};
  pthread_t d, w;
  UASSERT_EQ(0, pthread_create(&d, 0, hold_then_die, &l));
  UASSERT_EQ(0, pthread_create(&w, 0, wait_on_owned, &a));
  UASSERT_TRUE(wait_for(&started, 1));
  usleep(20000);
  go_word = 1;
  futex(&go_word, FUTEX_WAKE_PRIVATE, 1, 0, 0, 0);
  pthread_join(d, 0);
  UEXPECT_TRUE(wait_for(&done, 1));
  UEXPECT_EQ(0, a.ret);
  UEXPECT_EQ(FUTEX_WAITERS | FUTEX_OWNER_DIED, l.word);
  pthread_join(w, 0);
}
